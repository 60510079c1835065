// Directory scanning: one EntryInfo per file or directory, with the VFAT long
// name put together from the long-name entries in front of the 8.3 entry.
//
// Long-name entries stand in front of their 8.3 entry, the part that ends the
// name first; each carries 13 UCS-2 characters and the checksum of the 8.3
// name it belongs to. A run whose checksum does not fit the 8.3 entry that
// follows belongs to an entry that is gone: the 8.3 entry then stands under
// its 8.3 name.
#include <bit>
#include <cstddef>
#include <cstring>

#include "cache/cache.h"
#include "fat/dir_index.h"
#include "fat/fat.h"
#include "fat/fat_window.h"
#include "fat/peek.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/fat_layout.h"
#include "volume/messages.h"

namespace {

// The long name gathered so far, in UCS-2; its code-page form is made when
// an 8.3 entry ends the run, character by character as ucs2_to_oem makes
// it (the same as making it part by part).
struct PendingName {
    // Filled from the back, so that a part goes in front of the others
    // without moving them: the name is chars[start..end), 0 at end.
    static constexpr size_t end = long_name_max + long_chars_per_entry;
    uint16_t chars[end + 1];
    size_t start;
    bool too_long;  // the run holds more than any name can: it is dropped

    const uint16_t* ucs2() const { return chars + start; }
    size_t length() const { return end - start; }

    void clear() {
        start = end;
        chars[end] = 0;
        too_long = false;
    }

    // Entries come last part first, so each part goes in front: the
    // characters of the entry up to the first 0x0000.
    void prepend(const uint8_t* long_entry) {
        if (too_long) return;
        // The entry's 13 characters, taken where they stand (5 at byte 1, 6
        // at byte 14, 2 at byte 28) up to the first 0x0000: a copy of them
        // on the stack first would be read back before it has left the
        // store buffer.
        size_t n = 0;
        while (n < long_chars_per_entry && load_le16(long_entry + long_name_char_offsets[n]) != 0) ++n;
        if (length() + n > static_cast<size_t>(long_name_max)) {
            // More long-name entries of one checksum than a name of 255
            // characters needs: damage, and nothing of it can be trusted.
            start = end;
            too_long = true;
            return;
        }
        start -= n;
        if constexpr (std::endian::native == std::endian::little) {
            const size_t first = n < 5 ? n : 5;
            const size_t second = n < 11 ? n - first : 6;
            memcpy(chars + start, long_entry + 1, first * sizeof(uint16_t));
            memcpy(chars + start + first, long_entry + 14, second * sizeof(uint16_t));
            memcpy(chars + start + first + second, long_entry + 28, (n - first - second) * sizeof(uint16_t));
        } else {
            for (size_t k = 0; k < n; ++k) chars[start + k] = load_le16(long_entry + long_name_char_offsets[k]);
        }
    }

    // The code-page form, with its terminator (ucs2_char_to_oem's rule: a
    // character without a byte in the code page becomes '_').
    void to_oem(char* out) const {
        const uint16_t* ucs2 = chars + start;
        const size_t length = end - start;
        if (reverse_map_keeps_ascii) {
            // Most names are ASCII through and through; both loops go a
            // vector at a time.
            uint16_t seen = 0;
            for (size_t k = 0; k < length; ++k) seen = static_cast<uint16_t>(seen | ucs2[k]);
            if (seen < 0x80) {
                for (size_t k = 0; k < length; ++k) out[k] = static_cast<char>(ucs2[k]);
                out[length] = 0;
                return;
            }
        }
        const uint8_t* const low = reverse_map[0];  // most names are Latin
        for (size_t i = 0; i < length; ++i) {
            const uint16_t c = ucs2[i];
            const uint8_t* page = c < 0x100 ? low : reverse_map[c >> 8];
            out[i] = static_cast<char>(page ? page[c & 0xFF] : '_');
        }
        out[length] = 0;
    }
};

// A scan sector, read through the cache; in a quiet scan only looked at.
// The bytes are the cache's own, valid until the cache is called again: the
// scan of a sector calls nothing that reads or writes.
const uint8_t* scan_sector(const Volume& volume, const DirCursor& cursor, uint32_t sector, uint8_t* buffer) {
    if (cursor.quiet) return peek_sector(volume, sector, buffer) ? buffer : nullptr;
    const uint8_t* bytes = cached_view(volume.drive, sector, buffer);
    if (!bytes) lib_fatal(msg_directory_unreadable_26);
    return bytes;
}

// next_cluster; in a quiet scan from a look at the FAT entry. 0 moved, 1
// the chain ends, 2 the FAT could not be looked at.
uint16_t scan_next_cluster(const Volume& volume, const DirCursor& cursor, ChainPosition& position) {
    if (!cursor.quiet) return next_cluster(volume, position);
    if (volume.fat_type != fat12 && volume.fat_type != fat16 && volume.fat_type != fat32) return 2;
    PeekWindow peek;
    uint32_t v = 0;
    if (!fat_window_read(volume, peek.fat, position.cluster, v)) return 2;
    v &= fat_entry_mask;
    if (!is_chain_link(volume, v)) return 1;
    position.cluster = v;
    position.first_sector = cluster_to_sector(volume, v);
    return 0;
}

void mark_empty(EntryInfo& entry) {
    entry.long_name[0] = 0;
    entry.unicode_name[0] = 0;
    entry.short_base[0] = 0;
    entry.short_ext[0] = 0;
}

}  // namespace

// Every return names one record, so that it
// is built in the caller's place rather than copied there.
namespace {

// A name like "readme.txt" that fits 8.3 is stored by Windows NT, Linux
// and mtools without long-name entries, the case of its base name and of
// its extension kept in two bits of the reserved byte: the name is shown as
// they wrote it. The 8.3 name itself stays as stored.
void show_lower_case(char* dotted, uint8_t flags) {
    if (!(flags & (lower_case_base | lower_case_ext))) return;
    bool in_ext = false;
    for (char* p = dotted; *p; ++p) {
        if (*p == '.') in_ext = true;
        const bool lower = in_ext ? (flags & lower_case_ext) : (flags & lower_case_base);
        if (lower && *p >= 'A' && *p <= 'Z') *p = static_cast<char>(*p - 'A' + 'a');
    }
}

// The two names are written up to their terminators by the scan; only the
// fixed fields behind them are cleared, not the 800 bytes of the whole
// record, which a scan would otherwise clear once for every entry.
void start_record(EntryInfo& result) {
    result.long_name[0] = 0;
    result.unicode_name[0] = 0;
    memset(result.short_base, 0, sizeof(EntryInfo) - offsetof(EntryInfo, short_base));
}

// The names of the 8.3 entry e: the long name assembled in front of it when
// its checksum matches (and it fitted), else the dotted 8.3 form.
void take_names(EntryInfo& result, const PendingName& pending, uint8_t last_checksum, const uint8_t* e) {
    pending.to_oem(result.long_name);
    memcpy(result.unicode_name, pending.ucs2(), (pending.length() + 1) * sizeof(uint16_t));
    memcpy(result.short_base, e + dir_name, 8);
    memcpy(result.short_ext, e + dir_ext, 3);
    result.short_checksum = short_name_checksum(reinterpret_cast<const char*>(e + dir_name));
    if ((last_checksum != 0 && last_checksum != result.short_checksum) || pending.too_long) {
        result.long_name[0] = 0;
        result.unicode_name[0] = 0;
    }
    if (result.long_name[0] == 0) {
        // The dotted 8.3 form is at most 12 characters.
        strcpy(result.long_name, format_short_name(result));
        show_lower_case(result.long_name, e[dir_case_flags]);
    }
}

// The fields of a matched 8.3 entry e besides its names.
void take_fields(EntryInfo& result, const uint8_t* e) {
    result.reserved = 0;
    result.attributes = e[dir_attributes];
    result.write_time = load_le16(e + dir_write_time);
    result.write_date = load_le16(e + dir_write_date);
    result.start_cluster =
        load_le16(e + dir_cluster_low) | (static_cast<uint32_t>(load_le16(e + dir_cluster_high)) << 16);
    result.file_size = load_le32(e + dir_size);
    memcpy(result.creation_info, e + dir_creation, 8);
}

// Moves the scan on to the next cluster of the directory's chain: false
// where the chain ends, cannot be looked at (a quiet scan: scan_failed) or
// loops back on itself, which would make the scan go round for ever.
bool step_to_next_cluster(const Volume& volume, DirCursor& cursor, ChainPosition& position) {
    cursor.sector_index = 0;
    const uint16_t moved = scan_next_cluster(volume, cursor, position);
    if (moved == 2) cursor.scan_failed = true;
    if (moved != 0) return false;
    if (!chain_guard_step(volume, cursor.chain_guard, position.cluster)) return false;
    cursor.cluster = position.cluster;
    return true;
}

}  // namespace

EntryInfo read_fat_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags) {
    EntryInfo result;
    start_record(result);
    if (!pattern || !*pattern) pattern = "*";
    if (!cursor) return result;

    // The buffers live on the stack: a scan makes one call per entry, and a
    // heap allocation for each call would cost more than the entry itself.
    if (volume.bytes_per_sector > largest_sector_bytes) lib_fatal(msg_no_memory_24);
    uint8_t sector_bytes[largest_sector_bytes];
    const uint8_t* sector = sector_bytes;
    const uint16_t per_sector = volume.bytes_per_sector / dir_entry_bytes;

    // On FAT32 the root is a cluster chain like any other directory; cluster
    // 0 (also the ".." of a first-level directory) stands for it.
    if (volume.fat_type == fat32 && cursor->cluster == 0) cursor->cluster = volume.root_cluster;
    const bool fixed_root = cursor->cluster == 0;
    // A start cluster from a damaged entry that names no data cluster would
    // point the scan at the FAT or past the volume.
    if (!fixed_root && !is_data_cluster(volume, cursor->cluster)) {
        mark_empty(result);
        return result;
    }
    ChainPosition position{cursor->cluster,
                           fixed_root ? volume.first_root_sector : cluster_to_sector(volume, cursor->cluster)};
    const uint32_t sector_limit = fixed_root ? volume.root_sectors : volume.sectors_per_cluster;

    PendingName pending;
    pending.clear();
    uint8_t last_checksum = 0;

    for (;;) {
        for (; cursor->sector_index < sector_limit; ++cursor->sector_index, cursor->entry_index = 0) {
            sector = scan_sector(volume, *cursor, position.first_sector + cursor->sector_index, sector_bytes);
            if (!sector) {
                cursor->scan_failed = true;
                mark_empty(result);
                return result;
            }
            for (uint16_t i = cursor->entry_index; i < per_sector; ++i) {
                const uint8_t* e = sector + i * dir_entry_bytes;
                cursor->entry_index = static_cast<uint16_t>(i + 1);
                if (e[dir_name] == entry_end) {
                    mark_empty(result);
                    return result;
                }

                if (e[dir_attributes] == attr_long_name) {
                    if (e[dir_name] == deleted_mark) continue;
                    if (last_checksum != 0 && last_checksum != e[long_checksum]) pending.clear();
                    pending.prepend(e);
                    last_checksum = e[long_checksum];
                    continue;
                }

                if (e[dir_name] == deleted_mark || (e[dir_attributes] & attr_volume_label) ||
                    ((flags & scan_directories_only) && !(e[dir_attributes] & attr_directory))) {
                    pending.clear();
                    continue;
                }
                take_names(result, pending, last_checksum, e);
                if (match_entry_name(result, pattern, flags)) {
                    take_fields(result, e);
                    return result;
                }
                pending.clear();
            }
        }
        if (fixed_root) {
            mark_empty(result);
            return result;
        }
        if (!step_to_next_cluster(volume, *cursor, position)) {
            mark_empty(result);
            return result;
        }
    }
}
