// The directory entry as both file systems hand it out (FAT directories and
// CD-ROM directories alike), the scan position, and the name helpers both
// use: the VFAT checksum, the dotted 8.3 form, the matchers, the string
// helpers for code-page and UCS-2 text and the character rules of 8.3
// aliases.
#pragma once

#include <cstddef>
#include <cstdint>

// Longest long name: 255 characters; the fields hold the terminator too.
constexpr int long_name_max = 255;

// Directory entry attributes.
enum Attribute : uint8_t {
    attr_read_only = 0x01,
    attr_hidden = 0x02,
    attr_system = 0x04,
    attr_volume_label = 0x08,
    attr_directory = 0x10,
    attr_archive = 0x20,
    attr_long_name = 0x0F,
};

// One directory entry as the library hands it out. An empty long_name is the
// empty record (no further entry).
struct EntryInfo {
    char long_name[long_name_max + 1];         // code page, NUL-terminated
    uint16_t unicode_name[long_name_max + 1];  // UCS-2, 0-terminated; empty without a long name
    char short_base[8];                        // as stored, space padded
    char short_ext[3];
    uint8_t attributes;
    uint8_t reserved;
    uint8_t short_checksum;
    uint16_t write_time;
    uint16_t write_date;
    uint32_t start_cluster;
    uint32_t file_size;
    uint8_t creation_info[8];  // entry bytes 12 to 19 as stored
    // The high 32 bits of a size past 4 GiB - 1: a file of a redirected
    // drive, or a CD-ROM file recorded in several extents; always 0 on FAT.
    uint32_t file_size_high = 0;
    // CD-ROM only, a file recorded in several extents (sections, which may
    // lie anywhere on the disc): where the record of its first section
    // stands (its directory's extent and data length, the record's byte
    // position in it), so that the sections can be read one after another;
    // and whether their records are damaged (the run breaks off, a section
    // reaches past the volume, one before the last is no whole number of
    // blocks).
    uint8_t in_sections = 0;
    uint8_t sections_damaged = 0;
    uint32_t sections_directory = 0;
    uint32_t sections_directory_length = 0;
    uint32_t sections_record = 0;
};

// The whole size of an entry: a file on a redirected drive, or one in
// several CD-ROM extents, may be larger than the 32 bits of a FAT entry.
inline uint64_t entry_size(const EntryInfo& entry) { return uint64_t{entry.file_size_high} << 32 | entry.file_size; }

// Guards a walk along a cluster chain against a FAT that loops back on
// itself: every cluster the walk steps to is passed to chain_guard_step.
struct ChainGuard {
    uint32_t steps = 0;  // clusters stepped to so far
    uint32_t mark = 0;   // cluster remembered at the last power-of-two step
};

// Position of a directory scan, owned by the caller.
struct DirCursor {
    uint32_t cluster;  // FAT: current cluster, 0 = root; CD: extent start
    uint32_t sector_index;
    uint16_t entry_index;         // FAT: next entry in the sector; CD: byte offset
    uint32_t file_counter;        // CD only
    uint32_t dir_counter;         // CD only
    uint32_t extent_length;       // CD only
    ChainGuard chain_guard = {};  // FAT: bounds the scan of a looping directory chain
    // FAT: a quiet scan (the directory index's own) only looks at sectors
    // and FAT entries, prints nothing and ends nothing; a sector or FAT
    // entry that cannot be looked at ends it with the empty record and sets
    // scan_failed.
    bool quiet = false;
    bool scan_failed = false;
};

// A scan from the start of a CD-ROM directory: its extent and its length in
// bytes. The running numbers of the CD-ROM aliases start at 6 for files and
// 1 for directories.
inline DirCursor cd_cursor(uint32_t extent, uint32_t length) { return DirCursor{extent, 0, 0, 6, 1, length}; }
// A scan from the start of a FAT directory (cluster 0: the fixed root).
inline DirCursor fat_cursor(uint32_t start_cluster) { return cd_cursor(start_cluster, 0); }
// A scan from the start of the directory an entry names, of either kind.
inline DirCursor fresh_cursor(const EntryInfo& directory) {
    return cd_cursor(directory.start_cluster, directory.file_size);
}

// Flags of a directory scan (and of a path resolution): the pattern is
// matched with wildcards unless scan_exact, against the long name unless
// scan_short_name; with scan_directories_only a FAT scan passes over every
// entry that is not a directory without making its names (a CD-ROM scan may
// still return them).
enum ScanFlags : uint16_t {
    scan_wildcards = 0,
    scan_exact = 1,
    scan_short_name = 2,
    scan_directories_only = 4,
};

// ---------------------------------------------------------------------------
// Name helpers

uint8_t short_name_checksum(const char name11[11]);
const char* format_short_name(const EntryInfo& entry);
int match_wildcard(const char* name, const char* pattern);
int match_exact(const char* name, const char* pattern);
bool has_wildcard(const char* text);  // holds '*' or '?'
// A character no long name may hold: \ / : * ? " < > | and those below 0x20.
bool is_forbidden_name_char(uint16_t c);
// Puts '_' in place of each such character of both forms of the long name;
// true when there was one.
bool replace_forbidden_name_chars(EntryInfo& entry);
// A name without wildcards against an entry's long name (its 8.3 name when
// it has none), without regard to case (name_case_key), the long name in its
// Unicode form; the lone "*" matches every entry.
int match_plain_name(const EntryInfo& entry, const char* name);
// The same comparison without the lone "*".
bool same_plain_name(const EntryInfo& entry, const char* name);
// The name test of a directory scan for its flags: the 8.3 name
// (scan_short_name) exactly (scan_exact) or with wildcards; else the long
// name, exactly or by a plain name with match_plain_name, a pattern with
// wildcards by match_wildcard on the name as shown.
int match_entry_name(const EntryInfo& entry, const char* pattern, uint16_t flags);
int16_t find_char_or_end(const char* text, int16_t n, char c);
void wide_append(uint16_t* destination, const uint16_t* source);
void wide_append_n(uint16_t* destination, const uint16_t* source, uint16_t n);
void swap_ucs2_n(uint16_t* text, uint16_t n);
// The "." or ".." entry of a directory, by its 8.3 name.
bool is_dot_entry(const EntryInfo& e);

// ---------------------------------------------------------------------------
// Character rules and building blocks of 8.3 aliases (the probing of a FAT
// directory for a free alias stays with the FAT layer)

constexpr uint16_t char_not_found = 0xFFFF;

uint16_t find_last_char(const char* text, uint8_t c);
int is_alias_char(uint8_t c);
int is_replaced_char(uint8_t c);
int fits_alias_chars(const char* text);
// Position of the first c, or -1.
int find_wide_char(const uint16_t* text, uint16_t c);

// The byte upper-cased through the active code page (ASCII before the
// library start).
uint8_t alias_upper(uint8_t c);
// Length of a name, at most long_name_max.
size_t alias_name_length(const char* name);
// True when the name can be its own alias: alias characters only, and either
// no dot and 1 to 8 bytes, or one dot with 1 to 8 bytes before it and at most
// 3 after it.
bool fits_short_form(const char* name, size_t length, uint16_t last_dot);
// Spaces from `from` to the end of a field of `size` bytes.
void pad_short_field(char* field, size_t from, size_t size);
// The alias of a name that fits the 8.3 form: its bytes upper-cased.
void fitting_alias(const char* name, size_t length, uint16_t last_dot, EntryInfo& entry);
// The first numeric-tail candidate: up to 6 base bytes from the name up to
// its last dot, "~1", up to 3 extension bytes from behind the last dot.
// Returns the number of base bytes taken.
int tail_alias(const char* name, size_t length, uint16_t last_dot, EntryInfo& entry);
// Writes "~counter" into the base, cutting the base so that the tail ends
// within 8 bytes; bytes behind the digits stay. Returns the new base length.
int write_tail(EntryInfo& entry, int base_length, int16_t counter);
// Where the probing for a free alias starts: the first candidate is in the
// entry, the base holds base_length bytes of the name, and the numeric tail
// to try next is counter.
struct AliasStart {
    int base_length;
    int16_t counter;
};
// The first 8.3 alias candidate of a long name by the alias rules alone (no
// directory looked at): the name itself upper-cased when it fits the 8.3
// form (next tail ~1), else up to six alias bytes with "~1" (next tail
// ~2); a first byte 0xE5 escaped. Sets short_base and short_ext.
AliasStart first_alias_candidate(const char* long_name, EntryInfo& entry);
// A first byte of 0xE5 (the deleted mark) is stored as 0x05.
void escape_first_byte(EntryInfo& entry);
// short_checksum from the 8.3 name.
void store_checksum(EntryInfo& entry);
