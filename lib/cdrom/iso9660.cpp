// ISO 9660 and Joliet volumes: descriptor scan, mount, directory blocks
// through the sector cache, directory records as EntryInfo records, the
// directory walk, and the translation of ISO 9660 paths into the Joliet tree.
#include <cstring>

#include "cache/cache.h"
#include "cdrom/cdrom.h"
#include "cdrom/iso_layout.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/messages.h"

namespace {

bool is_joliet_descriptor(const uint8_t* d) {
    if (d[vd_type] != vd_type_supplementary) return false;
    if (std::memcmp(d + vd_standard_id, "CD001", 5) != 0) return false;
    if (d[vd_flags] & vd_flag_unregistered_escapes) return false;
    return vd_escapes_name_ucs2(d);
}

void clear_entry(EntryInfo& entry) { entry = EntryInfo{}; }

bool is_dot_name(const char* name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

// Length of the record at offset off of a block of B bytes whose first byte
// is byte block_base of the directory, or 0 when no usable record starts
// there. A length of 0 marks the unused rest of a block; a record that is
// too short for its identifier, runs past the block or past the
// directory's data length is damaged and ends the block's records too.
uint32_t usable_record(const uint8_t* block, uint32_t B, uint32_t off, uint64_t block_base,
                       uint32_t extent_length) {
    if (off + dr_fixed_bytes > B) return 0;
    uint32_t length = block[off + dr_length];
    if (length < dr_fixed_bytes + 1) return 0;
    if (off + length > B) return 0;
    if (block_base + off + length > extent_length) return 0;
    uint32_t id_length = block[off + dr_id_length];
    if (id_length == 0 || dr_fixed_bytes + id_length > length) return 0;
    return length;
}

// What a walk is looking for.
struct WalkTest {
    const char* pattern;  // name test (pattern non-null)
    uint16_t flags;
    bool by_extent;       // extent test
    uint32_t extent;
    bool directories_only;  // skip "." and ".." and files (twin search)
};

bool passes(const EntryInfo& entry, const WalkTest& test) {
    // A record whose identifier gives no name cannot be named by anyone and
    // must not look like the end of the directory.
    if (entry.long_name[0] == 0) return false;
    if (test.directories_only)
        return (entry.attributes & attr_directory) && !is_dot_name(entry.long_name);
    if (test.by_extent) return entry.start_cluster == test.extent;
    return match_entry_name(entry, test.pattern, test.flags) != 0;
}

void read_block_or_end(Volume& volume, const DirCursor& cursor, uint8_t* block) {
    if (cd_read_cached(volume, cursor.cluster + cursor.sector_index, 1, block))
        lib_fatal(msg_directory_unreadable_26);
}

// Walks the directory of the cursor from its position to the next record
// that passes the test, using block (bytes_per_sector bytes) as the work
// buffer. Returns the entry with the cursor just behind it, or the empty
// record when the directory is exhausted.
EntryInfo walk(Volume& volume, DirCursor& cursor, const WalkTest& test, uint8_t* block) {
    EntryInfo entry;
    clear_entry(entry);
    const uint32_t B = volume.bytes_per_sector;
    if (B == 0) return entry;
    const uint32_t last = cursor.extent_length == 0 ? 0 : (cursor.extent_length - 1) / B;
    if (cursor.sector_index > last) return entry;
    uint32_t off = cursor.entry_index;
    if (off >= B) {
        if (cursor.sector_index == last) return entry;
        cursor.sector_index += 1;
        cursor.entry_index = 0;
        off = 0;
    }
    read_block_or_end(volume, cursor, block);
    for (;;) {
        uint64_t base = static_cast<uint64_t>(cursor.sector_index) * B;
        uint32_t length = usable_record(block, B, off, base, cursor.extent_length);
        if (length != 0) {
            cd_record_to_entry(volume, block + off, entry, &cursor.file_counter, &cursor.dir_counter);
            off += length;
            cursor.entry_index = static_cast<uint16_t>(off);
            if (passes(entry, test)) return entry;
            if (off < B) continue;
        }
        // The rest of this block holds no further record.
        if (cursor.sector_index == last) break;
        cursor.sector_index += 1;
        cursor.entry_index = 0;
        off = 0;
        read_block_or_end(volume, cursor, block);
    }
    clear_entry(entry);
    return entry;
}

FarPtr<uint8_t[]> walk_buffer(const Volume& volume) {
    auto block = far_bytes(volume.bytes_per_sector);
    if (!block) lib_fatal(msg_no_memory_24);
    return block;
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors and mount

int cd_scan_descriptors(uint8_t* buffer2048, Volume& volume) {
    volume.cd_format = 0;
    bool joliet = false;
    for (uint32_t n = 17; n < 16 + cd_descriptor_scan_limit; ++n) {
        if (cd_read_sectors(volume, volume.session_start + n, 1, buffer2048)) return 1;
        if (is_joliet_descriptor(buffer2048)) {
            joliet = true;
            break;
        }
        if (buffer2048[vd_type] == vd_type_terminator) break;
    }
    if (joliet && iso_only == 0) {
        volume.cd_format = cd_joliet;
        return 0;
    }
    // The primary descriptor: its type byte is not examined.
    if (cd_read_sectors(volume, volume.session_start + 16, 1, buffer2048)) return 1;
    if (std::memcmp(buffer2048 + vd_standard_id, "CD001", 5) != 0) return 1;
    volume.cd_format = cd_iso9660;
    return 0;
}

void cd_mount(uint8_t drive, Volume& volume) {
    volume.is_cdrom = 1;
    volume.drive = drive;
    volume.fat_type = fat_cdrom;
    volume.session_start = cd_choose_data_track(drive);

    uint8_t descriptor[cd_block_bytes];
    if (cd_scan_descriptors(descriptor, volume)) {
        platform_hint_image_kind(drive);
        lib_fatal_no_flush(msg_cd_descriptors_unreadable);
    }
    // Every buffer and the cache's unit arithmetic assume the logical block
    // size of ordinary discs.
    uint16_t block_size = load_le16(descriptor + vd_block_size);
    if (block_size != cd_block_bytes) lib_fatal_no_flush(msg_cd_descriptors_unreadable);

    const uint8_t* root = descriptor + vd_root_record;
    uint32_t root_extent = load_le32(root + dr_extent);
    uint32_t root_length = load_le32(root + dr_data_length);
    uint32_t space = load_le32(descriptor + vd_space_size);

    volume.bytes_per_sector = block_size;
    if (drive < 26) drive_sector_size[drive] = block_size;
    volume.sectors_per_cluster = 1;
    volume.reserved_sectors = 0;
    volume.fat_count = 0;
    volume.next_free_hint = 0;
    volume.root_entries = root_length;
    volume.media_descriptor = 0xF8;
    volume.sectors_per_fat = 0;
    volume.first_data_sector = 0;
    volume.root_sectors = 0;
    volume.fat_entries_per_sector = 0;
    volume.dir_entries_per_sector = 0;
    volume.fsinfo_sector = 0;
    volume.first_root_sector = root_extent;
    volume.root_cluster = root_extent;
    volume.total_sectors = space;
    volume.cluster_limit = space;

    if (volume.cd_format == cd_iso9660) {
        // Space padded as on the disc; not terminated when all 32 are used.
        const uint8_t* id = descriptor + vd_volume_id;
        std::size_t k = 0;
        for (; k < sizeof volume.label && id[k] != 0; ++k) volume.label[k] = static_cast<char>(id[k]);
        for (; k < sizeof volume.label; ++k) volume.label[k] = '\0';
        volume.iso_root_extent = root_extent;
        return;
    }

    uint16_t name[17] = {};
    for (int i = 0; i < 16; ++i) {
        const uint8_t* c = descriptor + vd_volume_id + 2 * i;
        uint16_t ch = static_cast<uint16_t>((c[0] << 8) | c[1]);
        if (ch == 0) break;
        name[i] = ch;
    }
    std::memset(volume.label, 0, sizeof volume.label);
    ucs2_to_oem(name, volume.label);

    // The extension driver knows only the ISO 9660 tree; keep its root for
    // translating DOS's current directory.
    if (cd_read_sectors(volume, volume.session_start + 16, 1, descriptor))
        lib_fatal_no_flush(msg_cd_descriptors_unreadable);
    volume.iso_root_extent = load_le32(descriptor + vd_root_record + dr_extent);
    volume.iso_root_length = load_le32(descriptor + vd_root_record + dr_data_length);
}

// ---------------------------------------------------------------------------
// Directory blocks through the sector cache

CdReadResult cd_read_cached(const Volume& volume, uint32_t first, uint16_t count, void* buffer) {
    if (cache_disabled || !cache_ready) return cd_read_sectors(volume, first, count, buffer);

    const uint32_t B = volume.bytes_per_sector;
    const uint32_t units = B > cache_page_bytes ? B / cache_page_bytes : 1;
    const uint32_t unit_bytes = B < cache_page_bytes ? B : cache_page_bytes;
    uint8_t* out = static_cast<uint8_t*>(buffer);

    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t block = first + i;
        uint8_t* block_out = out + static_cast<size_t>(i) * B;
        for (uint32_t j = 0; j < units; ++j) {
            const uint32_t unit = block * units + j;
            int page = cache_lookup(volume.drive, unit);
            const CachePage* hit = page >= 0 ? cache_page(page) : nullptr;
            if (hit) {
                std::memcpy(block_out + j * unit_bytes, hit->data, unit_bytes);
                cache_touch(page);
                continue;
            }
            auto temp = far_bytes(B);
            if (!temp) {
                // No room to stage the block: read it straight into place
                // and leave it uncached.
                if (cd_read_sectors(volume, block, 1, block_out)) {
                    flush_cache();
                    return cd_read_failed;
                }
                break;
            }
            if (cd_read_sectors(volume, block, 1, temp.get())) {
                flush_cache();
                return cd_read_failed;
            }
            for (uint32_t k = 0; k < units; ++k) {
                const uint32_t other = block * units + k;
                if (cache_lookup(volume.drive, other) >= 0) continue;
                int slot = cache_take_free();
                if (slot < 0) slot = cache_evict_lru();
                if (slot < 0) break;
                CachePage* p = cache_claim_page(slot, volume.drive, other, page_clean);
                if (!p) break;
                std::memcpy(p->data, temp.get() + k * unit_bytes, unit_bytes);
            }
            std::memcpy(block_out + j * unit_bytes, temp.get() + j * unit_bytes, unit_bytes);
        }
    }
    return cd_read_done;
}

// ---------------------------------------------------------------------------
// Directory records

void cd_record_to_entry(Volume& volume, const uint8_t* record, EntryInfo& entry,
                        uint32_t* file_counter, uint32_t* dir_counter) {
    clear_entry(entry);
    // The identifier never reaches past the record's own length.
    uint32_t length = record[dr_length];
    uint32_t id_length = record[dr_id_length];
    if (length < dr_fixed_bytes) id_length = 0;
    else if (id_length > length - dr_fixed_bytes) id_length = length - dr_fixed_bytes;
    const uint8_t* id = record + dr_id;

    char name[long_name_max + 1] = {};
    if (volume.cd_format == cd_iso9660 || volume.cd_format == cd_joliet) {
        if (id_length == 1 && id[0] == 0) {
            std::strcpy(name, ".");
        } else if (id_length == 1 && id[0] == 1) {
            std::strcpy(name, "..");
        } else if (volume.cd_format == cd_iso9660) {
            for (uint32_t i = 0; i < id_length && i < long_name_max && id[i] != 0; ++i) name[i] = static_cast<char>(id[i]);
        } else {
            // UCS-2 big-endian, read from the record without changing it.
            uint32_t chars = id_length / 2;
            uint32_t n = 0;
            for (; n < chars && n < long_name_max; ++n) {
                uint16_t ch = static_cast<uint16_t>((id[2 * n] << 8) | id[2 * n + 1]);
                if (ch == 0) break;
                entry.unicode_name[n] = ch;
            }
            entry.unicode_name[n] = 0;
            ucs2_to_oem(entry.unicode_name, name);
            for (uint32_t i = 0; i < n; ++i)
                if (entry.unicode_name[i] == ';') {
                    entry.unicode_name[i] = 0;
                    break;
                }
        }
    } else {
        lib_message(msg_unknown_cd_format);
    }

    // Cut the version suffix ";1"; a trailing dot stays (README. from README.;1).
    char* semicolon = std::strchr(name, ';');
    if (semicolon) *semicolon = 0;
    std::strcpy(entry.long_name, name);

    entry.start_cluster = load_le32(record + dr_extent);
    entry.file_size = load_le32(record + dr_data_length);

    uint8_t flags = record[dr_flags];
    entry.attributes = 0;
    if (flags & dr_flag_directory) entry.attributes |= attr_directory;
    if (flags & dr_flag_hidden) entry.attributes |= attr_hidden;

    const uint8_t* d = record + dr_date;
    entry.write_date = static_cast<uint16_t>((((d[0] + 48) % 128) << 9) | (d[1] << 5) | d[2]);
    entry.write_time = static_cast<uint16_t>((d[3] << 11) | (d[4] << 5) | (d[5] / 2));

    make_cd_alias(volume, entry, *file_counter, *dir_counter);
    if (entry.attributes & attr_directory)
        *dir_counter += 2;
    else
        *file_counter += 2;
}

// ---------------------------------------------------------------------------
// Enumeration

EntryInfo cd_read_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags) {
    if (!volume.is_cdrom || !cursor) {
        EntryInfo none;
        clear_entry(none);
        return none;
    }
    if (!pattern || !pattern[0]) pattern = "*";
    auto block = walk_buffer(volume);
    return walk(volume, *cursor, WalkTest{pattern, flags, false, 0, false}, block.get());
}

void cd_find_by_extent(Volume& volume, EntryInfo& entry, uint32_t extent, DirCursor& cursor) {
    if (!volume.is_cdrom) {
        clear_entry(entry);
        return;
    }
    auto block = walk_buffer(volume);
    entry = walk(volume, cursor, WalkTest{nullptr, 0, true, extent, false}, block.get());
}

// ---------------------------------------------------------------------------
// ISO 9660 path to Joliet path

namespace {

// ISO 9660 allows eight directory levels; the content searches go no deeper.
constexpr int tree_depth_limit = 8;

// The directories one content search has entered. On a damaged disc many
// records of a directory can lead back to it, or to one and the same other
// directory, level after level: entered each time, the eight levels would
// take longer than anyone waits. A directory answers the same every time, so
// none is entered twice; and no search enters more directories than the disc
// has blocks (or than it can mark, on a disc that claims fewer).
constexpr uint32_t search_mark_count = 1024;
struct SearchMarks {
    uint32_t extent[search_mark_count];
    uint32_t marked = 0;
    uint32_t entered = 0;
};

bool enter_directory(const Volume& volume, SearchMarks& marks, uint32_t extent) {
    const uint32_t most = volume.cluster_limit > search_mark_count ? volume.cluster_limit : search_mark_count;
    if (++marks.entered > most) return false;
    for (uint32_t i = 0; i < marks.marked; ++i)
        if (marks.extent[i] == extent) return false;
    if (marks.marked < search_mark_count) marks.extent[marks.marked++] = extent;
    return true;
}

// Extent of the first file with data in the directory's subtree (its own
// files first, then its subdirectories in record order), or 0 when it holds
// none. Files share their data between the two trees, so this extent
// identifies the directory in both. Every walk reads its block afresh, so
// one buffer serves all levels.
uint32_t first_file_extent(Volume& volume, uint32_t extent, uint32_t length, uint8_t* block, int depth,
                           SearchMarks& marks) {
    if (!enter_directory(volume, marks, extent)) return 0;
    DirCursor cursor = cd_cursor(extent, length);
    for (;;) {
        EntryInfo e = walk(volume, cursor, WalkTest{"*", 1, false, 0, false}, block);
        if (e.long_name[0] == 0) break;
        if (!(e.attributes & attr_directory) && e.file_size != 0) return e.start_cluster;
    }
    if (depth >= tree_depth_limit) return 0;
    cursor = cd_cursor(extent, length);
    for (;;) {
        EntryInfo e = walk(volume, cursor, WalkTest{nullptr, 0, false, 0, true}, block);
        if (e.long_name[0] == 0) return 0;
        uint32_t found = first_file_extent(volume, e.start_cluster, e.file_size, block, depth + 1, marks);
        if (found) return found;
    }
}

bool holds_file_extent(Volume& volume, uint32_t extent, uint32_t length, uint32_t file_extent, uint8_t* block,
                       int depth, SearchMarks& marks) {
    if (!enter_directory(volume, marks, extent)) return false;
    DirCursor cursor = cd_cursor(extent, length);
    for (;;) {
        EntryInfo e = walk(volume, cursor, WalkTest{nullptr, 0, true, file_extent, false}, block);
        if (e.long_name[0] == 0) break;
        if (!(e.attributes & attr_directory)) return true;
    }
    if (depth >= tree_depth_limit) return false;
    cursor = cd_cursor(extent, length);
    for (;;) {
        EntryInfo e = walk(volume, cursor, WalkTest{nullptr, 0, false, 0, true}, block);
        if (e.long_name[0] == 0) return false;
        if (holds_file_extent(volume, e.start_cluster, e.file_size, file_extent, block, depth + 1, marks)) return true;
    }
}

// Place of a subdirectory among the subdirectories of its parent.
int directory_ordinal(Volume& volume, const DirCursor& parent, uint32_t extent, uint8_t* block) {
    DirCursor cursor = cd_cursor(parent.cluster, parent.extent_length);
    for (int n = 0;; ++n) {
        EntryInfo e = walk(volume, cursor, WalkTest{nullptr, 0, false, 0, true}, block);
        if (e.long_name[0] == 0) return -1;
        if (e.start_cluster == extent) return n;
    }
}

// The two trees give one directory different extents. Its Joliet twin is
// the subdirectory whose subtree holds the same file data, the one at the
// same place among its siblings when several do; a subtree without any file
// data is matched by its place among its siblings alone.
EntryInfo directory_twin(Volume& volume, const DirCursor& iso_parent, const EntryInfo& iso_entry,
                         const DirCursor& joliet_parent, uint8_t* iso_block, uint8_t* joliet_block) {
    EntryInfo none;
    clear_entry(none);
    volume.cd_format = cd_iso9660;
    int ordinal = directory_ordinal(volume, iso_parent, iso_entry.start_cluster, iso_block);
    SearchMarks marks;
    uint32_t signature = first_file_extent(volume, iso_entry.start_cluster, iso_entry.file_size, iso_block, 0, marks);
    volume.cd_format = cd_joliet;

    EntryInfo by_content = none;
    DirCursor cursor = cd_cursor(joliet_parent.cluster, joliet_parent.extent_length);
    for (int n = 0;; ++n) {
        EntryInfo candidate = walk(volume, cursor, WalkTest{nullptr, 0, false, 0, true}, joliet_block);
        if (candidate.long_name[0] == 0) break;
        bool same;
        marks = SearchMarks();
        if (signature != 0)
            same = holds_file_extent(volume, candidate.start_cluster, candidate.file_size, signature, iso_block, 0,
                                     marks);
        else
            same = n == ordinal &&
                   first_file_extent(volume, candidate.start_cluster, candidate.file_size, iso_block, 0, marks) == 0;
        if (!same) continue;
        if (n == ordinal) return candidate;
        if (by_content.long_name[0] == 0) by_content = candidate;
    }
    return by_content;
}

// The Joliet record of "." or ".." of a directory.
EntryInfo dot_twin(Volume& volume, const DirCursor& joliet_dir, const char* name, uint8_t* block) {
    DirCursor cursor = cd_cursor(joliet_dir.cluster, joliet_dir.extent_length);
    return walk(volume, cursor, WalkTest{name, 1, false, 0, false}, block);
}

bool append_text(char* path, const char* text) {
    size_t have = std::strlen(path), add = std::strlen(text);
    if (have + add + 1 > cd_path_max) return false;
    std::memcpy(path + have, text, add + 1);
    return true;
}

}  // namespace

EntryInfo cd_iso_path_to_joliet(Volume& volume, const char* iso_path, char* joliet_path) {
    auto iso_block = far_bytes(volume.bytes_per_sector);
    auto joliet_block = far_bytes(volume.bytes_per_sector);
    if (!iso_block || !joliet_block) lib_fatal(msg_no_memory_47);
    const uint16_t format = volume.cd_format;

    EntryInfo result;
    clear_entry(result);
    result.attributes = attr_directory;
    result.start_cluster = volume.first_root_sector;
    result.file_size = volume.root_entries;

    char path[cd_path_max] = {};
    path[0] = static_cast<char>('A' + volume.drive);
    path[1] = ':';
    path[2] = '\\';

    DirCursor iso_dir = cd_cursor(volume.iso_root_extent, volume.iso_root_length);
    DirCursor joliet_dir = cd_cursor(volume.first_root_sector, volume.root_entries);

    // The first piece is the drive letter and colon.
    const char* p = iso_path ? std::strchr(iso_path, '\\') : nullptr;
    bool found = true;
    while (p && *p) {
        ++p;
        const char* end = std::strchr(p, '\\');
        size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        const char* next = end;
        if (n == 0) {
            p = next;
            continue;
        }
        char component[long_name_max + 1];
        if (n > long_name_max) {
            found = false;
            break;
        }
        std::memcpy(component, p, n);
        component[n] = 0;
        p = next;

        volume.cd_format = cd_iso9660;
        DirCursor cursor = cd_cursor(iso_dir.cluster, iso_dir.extent_length);
        EntryInfo iso_entry = walk(volume, cursor, WalkTest{component, 3, false, 0, false}, iso_block.get());
        volume.cd_format = cd_joliet;
        if (iso_entry.long_name[0] == 0) {
            found = false;
            break;
        }

        EntryInfo twin;
        if (is_dot_name(iso_entry.long_name)) {
            twin = dot_twin(volume, joliet_dir, iso_entry.long_name, joliet_block.get());
        } else {
            cursor = cd_cursor(joliet_dir.cluster, joliet_dir.extent_length);
            twin = walk(volume, cursor, WalkTest{nullptr, 0, true, iso_entry.start_cluster, false}, joliet_block.get());
            if (twin.long_name[0] == 0 && (iso_entry.attributes & attr_directory))
                twin = directory_twin(volume, iso_dir, iso_entry, joliet_dir, iso_block.get(), joliet_block.get());
        }
        if (twin.long_name[0] == 0) lib_fatal(msg_joliet_differs);

        if (!append_text(path, twin.long_name) || !append_text(path, "\\")) {
            found = false;
            break;
        }
        result = twin;
        // A path that goes on below a file ends at that file.
        if (!(iso_entry.attributes & attr_directory) || !(twin.attributes & attr_directory)) break;
        iso_dir = cd_cursor(iso_entry.start_cluster, iso_entry.file_size);
        joliet_dir = cd_cursor(twin.start_cluster, twin.file_size);
    }
    volume.cd_format = format;

    if (!found) {
        path[0] = 0;
        result.long_name[0] = 0;
    }
    if (joliet_path) std::memcpy(joliet_path, path, std::strlen(path) + 1);
    return result;
}

CdDescriptorRead cd_describe_descriptor(const Volume& volume, uint32_t index, CdDescriptorSummary& out) {
    uint8_t d[cd_block_bytes];
    if (cd_read_sectors(volume, volume.session_start + 16 + index, 1, d)) return CdDescriptorRead::read_failed;
    if (d[vd_type] == vd_type_terminator) return CdDescriptorRead::terminator;
    out = CdDescriptorSummary{};
    out.type = d[vd_type];
    std::memcpy(out.standard_id, d + vd_standard_id, 5);
    if (d[vd_flags] & vd_flag_unregistered_escapes)
        std::strcpy(out.encoding, "ASC");
    else if (vd_escapes_name_ucs2(d))
        std::strcpy(out.encoding, "Uni");
    else
        std::memcpy(out.encoding, d + vd_escapes, 3);
    out.root_extent = load_le32(d + vd_root_record + dr_extent);
    return CdDescriptorRead::described;
}
