// The FAT file-system layer: the mount, FAT entries and chains, directory
// scanning with long-name assembly, allocation, 8.3 aliases, creation and
// removal. EntryInfo and DirCursor, which the CD-ROM layer shares, are in
// volume/entry.h.
#pragma once

#include <bit>
#include <cstdint>

#include "volume/entry.h"
#include "volume/volume.h"

// Quotient and remainder by a divisor that is almost always a power of two
// (a sector size, entries or sectors per sector and cluster: the mount
// refuses sector sizes and cluster sizes that are not): a shift and a mask
// then, where a division takes tens of cycles. A divisor of 0 gives 0.
inline uint32_t quotient(uint32_t value, uint32_t divisor) {
    if (divisor == 0) return 0;
    if ((divisor & (divisor - 1)) == 0) return value >> std::countr_zero(divisor);
    return value / divisor;
}
inline uint32_t remainder_of(uint32_t value, uint32_t divisor) {
    if (divisor == 0) return 0;
    if ((divisor & (divisor - 1)) == 0) return value & (divisor - 1);
    return value % divisor;
}

// Cluster 0 names the root directory: on FAT12/16 the fixed root area
// (no chain), on FAT32 the chain from root_cluster.
inline bool is_fixed_root(const Volume& volume, uint32_t cluster) { return cluster == 0 && volume.fat_type != fat32; }
inline uint32_t chain_start(const Volume& volume, uint32_t cluster) {
    return (cluster == 0 && volume.fat_type == fat32) ? volume.root_cluster : cluster;
}

// Whether a scan cursor, just behind a match, stands behind the 8.3 slot
// at `slot`: the match is that entry.
inline bool cursor_behind_slot(const Volume& volume, const DirCursor& cursor, const DirCursor& slot) {
    auto start = [&](uint32_t c) { return c == 0 && volume.fat_type == fat32 ? volume.root_cluster : c; };
    return start(cursor.cluster) == start(slot.cluster) && cursor.sector_index == slot.sector_index &&
           cursor.entry_index == slot.entry_index + 1u;
}

struct ChainPosition {
    uint32_t cluster;
    uint32_t first_sector;
};

// ---------------------------------------------------------------------------
// The mount

// The fields of a boot sector as they are stored, nothing checked.
struct Bpb {
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint8_t fat_count;
    uint16_t root_entries;
    uint8_t media_descriptor;
    bool fat32_layout;         // the 16-bit FAT size is 0: the FAT32 fields follow
    uint32_t sectors_per_fat;  // the 16-bit field, or the FAT32 one
    uint32_t total_sectors;    // the 16-bit field, or the 32-bit one when it is 0
    uint32_t root_cluster;     // FAT32 fields, whatever the layout
    uint16_t fsinfo_sector;
    char label[11];    // where FAT12/16 keep it
    char label32[11];  // where FAT32 keeps it
    bool named;        // a type name "FAT12", "FAT16" or "FAT32" in its place
};
// Decodes the boot sector's parameter block (at least 90 bytes).
Bpb decode_bpb(const uint8_t* boot_sector);
// The FAT type by the cluster count of the data area (fat32 for the FAT32
// layout; fat_unknown when the sizes cannot be divided by).
uint16_t fat_type_of(const Bpb& bpb);

// Fills the record of a FAT drive from its boot sector (read into `boot`, a
// buffer of largest_sector_bytes) and FSInfo sector; the result and the
// fatal ends as mount_volume's.
int mount_fat_volume(uint8_t drive, Volume& volume, uint8_t* boot);

// ---------------------------------------------------------------------------
// FAT entries and chains

// Set by get_fat_entry/set_fat_entry when a FAT12 entry straddles a sector end.
extern uint16_t fat_entry_split;

uint32_t fat_sector_of(const Volume& volume, uint32_t cluster);
uint32_t get_fat_entry(const Volume& volume, const uint8_t* sector_buffer, uint32_t cluster);
void set_fat_entry(const Volume& volume, uint8_t* sector_buffer, uint32_t cluster, uint32_t value);
uint32_t complete_split_read(const Volume& volume, uint32_t cluster, uint32_t partial);
void complete_split_write(const Volume& volume, uint32_t cluster, uint32_t value);
// Writes one FAT sector (given as its number in the first FAT) to every copy.
// Where another copy differs from the first in an entry whose value in the
// first no sound FAT holds, nothing is written: message 32, fatal.
void write_fat_sector(const Volume& volume, uint32_t sector, const uint8_t* sector_buffer);
// write_fat_sector of bytes that may be the first copy's own page in the
// cache (cached_modify): that copy is marked changed in place, the others
// are written from a copy in `buffer` (one sector), since their writes may
// take pages of the cache. The same writes in the same order.
void write_fat_sector_in_place(const Volume& volume, uint32_t sector, const uint8_t* bytes, uint8_t* buffer);
// True when the cluster's FAT12 entry straddles two FAT sectors.
bool fat_entry_straddles(const Volume& volume, uint32_t cluster);
// Writes such an entry in both sectors of every FAT copy, in an order (and
// where needed by way of a third value) that keeps what the disk holds
// between the writes harmless; reached: a directory entry on the disk may
// reach the cluster. Reads both sectors through the cache afresh, so a
// caller that holds one of them writes its changes first and reads it anew
// after.
void write_split_entry(const Volume& volume, uint32_t cluster, uint32_t value, bool reached);
// How harmful the worst value is that the disk may hold while
// write_split_entry changes the entry from old_value to value: 0 none (the
// old or the new value, free, or an end of chain), 1 and more what fsck or a
// reader of the chain would have to take for a fault.
int split_write_risk(const Volume& volume, uint32_t cluster, uint32_t old_value, uint32_t value, bool reached);
// Smallest value that ends a chain for the volume's FAT width.
uint32_t end_of_chain_mark(const Volume& volume);
// True when value is an end-of-chain mark for the volume's FAT width.
bool is_end_of_chain(const Volume& volume, uint32_t value);

// True when value names a data cluster (2 to cluster_limit - 1).
bool is_data_cluster(const Volume& volume, uint32_t value);
// True when value (a FAT entry, masked or not) links on to a next cluster of
// its chain: not free, no end-of-chain mark, and a data cluster of the
// volume. Any other value ends a chain for every walk of it.
bool is_chain_link(const Volume& volume, uint32_t value);
// False once cluster is one the walk has already passed (the chain loops) or
// the walk has taken more steps than the volume has clusters.
bool chain_guard_step(const Volume& volume, ChainGuard& guard, uint32_t cluster);

uint32_t find_free_cluster(Volume& volume);  // 0 = full
// 0 moved, 1 end; a value that names no data cluster ends the chain too.
uint16_t next_cluster(const Volume& volume, ChainPosition& position);

// ---------------------------------------------------------------------------
// Directory scanning and name helpers

// read_dir_entry on a FAT volume (the scan of every kind of volume is
// read_dir_entry, kinds/kinds.h).
EntryInfo read_fat_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags);

// ---------------------------------------------------------------------------
// Paths

constexpr int path_max = 260;

// ---------------------------------------------------------------------------
// Tree walks

// A DOS path of 260 bytes cannot name a directory deeper than this below
// the one a walk starts in.
constexpr int walk_depth_max = path_max / 2;

// The directories on the way down from where a tree walk began, by start
// cluster (CD-ROM: extent). In a damaged tree a subdirectory entry can name
// the root or a directory above it; walked, such a loop repeats its subtree
// on every level, and a few of them make the walk grow beyond any end.
struct WalkPath {
    uint32_t start[walk_depth_max + 1];
    int depth;  // index of the directory being walked
};

inline void walk_begin(WalkPath& walk, const EntryInfo& top) {
    walk.depth = 0;
    walk.start[0] = top.start_cluster;
}

// Steps down into a subdirectory (it becomes the directory being walked)
// and back up again.
inline void walk_enter(WalkPath& walk, uint32_t start) { walk.start[++walk.depth] = start; }
inline void walk_leave(WalkPath& walk) { --walk.depth; }

// True when the subdirectory starts at the root or at a directory on the
// walk: it must not be entered.
inline bool walk_would_loop(const Volume& volume, const WalkPath& walk, uint32_t start) {
    if (start == volume.root_cluster || (start == 0 && !volume.is_cdrom)) return true;
    for (int i = 0; i <= walk.depth; ++i)
        if (walk.start[i] == start) return true;
    return false;
}

// ---------------------------------------------------------------------------
// Allocation and FSInfo

uint32_t allocate_chain(Volume& volume, ChainPosition& position, uint32_t count, uint16_t kind);
uint16_t update_fsinfo(Volume& volume, int32_t used_change, uint32_t next_free);

// What the FSInfo sector of a FAT32 volume says.
struct FsInfo {
    uint32_t free_count;  // free clusters, or free_count_unknown
    uint32_t next_free;   // where to look for a free cluster
};
enum class FsInfoRead : uint8_t {
    no_memory,  // message 27 printed
    invalid,    // the sector (of fewer than 512 bytes, or unreadable) lacks the signatures
    valid,
};
// Reads the FSInfo sector through the cache; a failed read leaves the
// signatures to decide (its message printed).
FsInfoRead read_fsinfo(const Volume& volume, FsInfo& info);
// Free clusters of the volume, counted up to up_to (the scan stops there).
uint32_t count_free_clusters(Volume& volume, uint32_t up_to);

// ---------------------------------------------------------------------------
// 8.3 aliases

void make_short_alias(Volume& volume, const EntryInfo& directory, EntryInfo& entry);
// As make_short_alias, the entry whose 8.3 slot is at `besides` not counted
// (an entry about to give up its name).
void make_short_alias_besides(Volume& volume, const EntryInfo& directory, EntryInfo& entry, const DirCursor* besides);

// ---------------------------------------------------------------------------
// Entry creation

enum OverwriteMode : uint16_t {
    overwrite_files = 0,        // replace unless directory or label
    overwrite_plain = 1,        // only plain files are replaced
    overwrite_unprotected = 2,  // plain, hidden and system files are replaced
    overwrite_never = 3,
};

enum CreateResult : uint16_t {
    create_ok = 0,
    create_exists_protected = 2,
    create_exists_read_only = 3,
    create_exists = 4,
};

// What entry creation answers for an existing entry of these attributes
// in the mode: create_ok when the entry may be replaced, else the refusal.
uint16_t overwrite_refusal(uint8_t attributes, uint16_t mode);

void stamp_now(EntryInfo& entry);
// Drops the dots that end the long name (and its UCS-2 form), as every
// entry this library makes is named: "abc." names the entry "abc".
void strip_trailing_dots(EntryInfo& entry);
uint16_t insert_entry(Volume& volume, const EntryInfo& directory, EntryInfo& entry, uint16_t mode);
uint16_t create_entry(Volume& volume, const EntryInfo& directory, EntryInfo& entry, uint16_t mode);
uint16_t find_free_slots(Volume& volume, DirCursor& cursor, uint16_t wanted);
uint16_t create_directory(Volume& volume, const EntryInfo& parent, EntryInfo& directory);
uint16_t write_dot_entries(Volume& volume, const EntryInfo& parent, const EntryInfo& directory);
uint16_t make_directory(Volume& volume, const EntryInfo& parent, const char* name, EntryInfo& out);
// As create_entry, for an entry whose chain (start_cluster) was allocated for
// it alone: when there is no room for the entry (messages 43 and 45) that
// chain is released before the program ends, so nothing stays allocated.
uint16_t create_owned_entry(Volume& volume, const EntryInfo& directory, EntryInfo& entry, uint16_t mode);
// Whether the entry would find room in the directory, checked without
// writing; the outcomes other than room_in_directory are the numbers of the
// messages that report them. With replaced_at (the cursor at its 8.3 slot)
// and replaced, that entry's slots and clusters count as free, as they are
// once it has been removed for the new one.
enum EntryRoom : uint16_t {
    room_in_directory = 0,
    no_room_in_root = msg_root_full,                   // the fixed root area has no free run
    no_room_on_disk = msg_drive_full,                  // the directory must grow and too few clusters are free
    no_room_chain_damaged = msg_fat_probably_damaged,  // it must grow; its chain ends in no end-of-chain mark
};
EntryRoom entry_room(Volume& volume, const EntryInfo& directory, const EntryInfo& entry, const DirCursor* replaced_at,
                     const EntryInfo* replaced);
// The same check before a program changes anything, for an entry of `slots`
// slots. rename_room: the entry whose 8.3 slot is at `at` gives its slots
// (not its clusters) to the new one. directory_room: a new directory, which
// needs one free cluster of its own besides.
EntryRoom rename_room(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                      uint16_t slots);
EntryRoom directory_room(Volume& volume, const EntryInfo& parent, uint16_t slots);

// ---------------------------------------------------------------------------
// Checks before a change (what the programs ask before they write)

// Slots an entry takes in its directory: its long-name entries and the 8.3
// entry. with_long_name false: the 8.3 entry alone.
uint16_t entry_slot_count(const char* long_name, bool with_long_name);

// The same directory entry: the same 8.3 name and the same first cluster.
bool same_entry(const EntryInfo& a, const EntryInfo& b);

// True while the FAT entry of cluster says the cluster is in use.
bool cluster_in_use(Volume& volume, uint32_t cluster);
// Ends the run with message 35 when a subdirectory does not begin with its
// "." (naming the directory itself) and ".." entries: it is not what its
// entry says, and nothing may be written into it or freed from it. The
// root passes.
void check_directory_head(Volume& volume, const EntryInfo& directory);

// ---------------------------------------------------------------------------
// Entry removal

void remove_entry(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry);
uint16_t release_chain(Volume& volume, const EntryInfo& entry);
// release_chain with a sector buffer of the caller's (taken before a step
// after which running out of memory must not end the run).
uint16_t release_chain_using(Volume& volume, const EntryInfo& entry, uint8_t* buffer);
void delete_file(Volume& volume, const char* long_name, const EntryInfo& directory);
// Number of long-name entries in front of the entry's 8.3 slot: 0 without a
// UCS-2 name, else the length of long_name / 13, rounded up.
uint16_t long_entry_count(const EntryInfo& entry);
// release_chain and remove_entry together, safely: the run of long-name
// entries and the chain are both checked before anything is changed, so a
// damaged directory or FAT (messages 31 to 35, 37) leaves the entry whole.
// A chain that loops, or that reaches a cluster of a live directory (the
// one that holds the entry, the FAT32 root, the directories of walk when
// one is given: a tree walk's way down), is damaged too (37).
void remove_entry_and_chain(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                            const WalkPath* walk = nullptr);

// The checks that removing the entry at `at` makes of its chain (messages
// 38 and 37): a chain that runs into a free cluster, out of the data area,
// into a loop or into its own directory ends the run before anything is
// changed.
void check_entry_chain(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry);

// Where the slots of an entry lie (its long-name slots, then its 8.3 slot)
// and what they hold, found and checked as remove_entry finds and checks
// them (messages 26, 31 to 35, 32 before anything is changed). buffer: one
// sector.
constexpr int saved_run_slots = 21;
struct SavedEntryRun {
    uint16_t count = 0;
    uint32_t sector[saved_run_slots] = {};
    uint16_t index[saved_run_slots] = {};
    uint8_t bytes[saved_run_slots][32] = {};
};
void save_entry_run(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                    SavedEntryRun& run, uint8_t* buffer);

// ---------------------------------------------------------------------------
// Rename

// Gives the entry whose 8.3 slot is at `at` in `directory` the long name
// new_name (trailing dots dropped) and a fresh alias, everything else kept;
// renamed receives the new entry. The existing-name rule and the alias
// choice see the directory without the renamed entry, and its slots count
// as free for the new one, as if it had been removed first. The new entry
// reaches the disk before the old slots are marked deleted, and where the
// two share a sector one write does both: a cut in between leaves both
// names on the one chain, never neither. Results: create_ok; 2, 3 or 4 as
// create_entry's mode 3 when another entry carries the name (nothing
// changed); rename_not_written when a sector write failed (the old name is
// kept, and maybe the new one beside it).
constexpr uint16_t rename_not_written = 5;
uint16_t rename_entry(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                      const char* new_name, EntryInfo& renamed);
