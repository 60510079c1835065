// Entry creation: the rule for an existing name, the free-slot search, the
// long-name entries and the 8.3 entry, directory growth, and whole new
// directories with their "." and ".." entries.

#include <cstring>

#include "cache/cache.h"
#include "fat/dir_index.h"
#include "fat/fat.h"
#include "fat/fat_window.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/fat_layout.h"

namespace {

// Two names are the same when they agree without regard to case
// (name_case_key), compared in their UCS-2 forms where they have them: a
// code page shows many different characters as the same '_'. No pattern
// characters: "*" and the empty name match only themselves.
bool same_name(const EntryInfo& existing, const EntryInfo& entry) {
    // A name taken from another volume keeps its Unicode form, with the
    // characters the code page lacks; a typed name has only its code-page
    // form.
    if (entry.unicode_name[0] == 0) return same_plain_name(existing, entry.long_name);
    if (existing.unicode_name[0] == 0) return same_plain_name(entry, existing.long_name);
    for (int i = 0; i <= long_name_max; i++) {
        const uint16_t x = existing.unicode_name[i], y = entry.unicode_name[i];
        if (x != y && name_case_key(x) != name_case_key(y)) return false;
        if (x == 0) return true;
    }
    return true;
}

bool find_same_name(Volume& volume, DirCursor& cursor, const EntryInfo& entry, EntryInfo& found) {
    for (;;) {
        found = read_fat_dir_entry(volume, nullptr, &cursor, scan_exact);
        if (found.long_name[0] == 0) return false;
        if (same_name(found, entry)) return true;
    }
}

bool is_dot_name(const EntryInfo& entry) {
    char name11[11];
    memcpy(name11, entry.short_base, 8);
    memcpy(name11 + 8, entry.short_ext, 3);
    return memcmp(name11, ".          ", 11) == 0 || memcmp(name11, "..         ", 11) == 0;
}

// Slot numbers counted from the first slot of the directory that are to be
// taken as free although they are not yet (the slots of an entry about to
// be replaced).
struct FreedSlots {
    bool active;
    uint32_t first;
    uint32_t last;
};

struct FreeRun {
    uint16_t result;   // as find_free_slots
    uint16_t pending;  // result 2: free slots at the end of the chain
};

FreeRun scan_free_run(Volume& volume, DirCursor& cursor, uint16_t wanted, const FreedSlots& freed) {
    DirCursor w = cursor;
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_39);
    w.cluster = chain_start(volume, w.cluster);
    const bool fixed = is_fixed_root(volume, w.cluster);
    const uint32_t eps = volume.dir_entries_per_sector;
    const uint32_t sectors = fixed ? volume.root_sectors : volume.sectors_per_cluster;
    if (!fixed && !is_data_cluster(volume, w.cluster)) lib_fatal(msg_fat_probably_damaged);

    ChainPosition pos{w.cluster, fixed ? volume.first_root_sector : cluster_to_sector(volume, w.cluster)};
    uint32_t cluster_base = 0;  // slot number of the first slot of the current cluster
    uint16_t remaining = wanted;
    ChainGuard guard;
    for (;;) {
        for (; w.sector_index < sectors; w.sector_index++, w.entry_index = 0) {
            if (cached_read(volume.drive, pos.first_sector + w.sector_index, 1, buffer.get()) != 0)
                lib_fatal(msg_directory_unreadable_40);
            for (uint32_t i = w.entry_index; i < eps; i++) {
                uint32_t slot = cluster_base + w.sector_index * eps + i;
                uint8_t first = buffer[i * dir_entry_bytes];
                bool free =
                    first == 0 || first == deleted_mark || (freed.active && slot >= freed.first && slot <= freed.last);
                if (!free) {
                    remaining = wanted;
                    continue;
                }
                if (remaining == wanted) {
                    cursor = w;
                    cursor.entry_index = static_cast<uint16_t>(i);
                }
                if (--remaining == 0) return FreeRun{0, 0};
            }
        }
        if (fixed) return FreeRun{1, 0};
        if (next_cluster(volume, pos) != 0)
            return remaining == wanted ? FreeRun{1, 0} : FreeRun{2, static_cast<uint16_t>(wanted - remaining)};
        if (!chain_guard_step(volume, guard, pos.cluster)) lib_fatal(msg_fat_probably_damaged);
        w.cluster = pos.cluster;
        w.sector_index = 0;
        w.entry_index = 0;
        cluster_base += eps * volume.sectors_per_cluster;
    }
}

// Slot number (from the directory's first slot) of the slot at `at`, or
// false when its cluster is not on the directory's chain.
bool slot_number(Volume& volume, const EntryInfo& directory, const DirCursor& at, uint32_t& slot) {
    const uint32_t eps = volume.dir_entries_per_sector;
    uint32_t here = chain_start(volume, at.cluster);
    if (is_fixed_root(volume, here)) {
        slot = at.sector_index * eps + at.entry_index;
        return true;
    }
    uint32_t first = chain_start(volume, directory.start_cluster);
    if (!is_data_cluster(volume, first)) return false;
    ChainPosition pos{first, cluster_to_sector(volume, first)};
    ChainGuard guard;
    uint32_t ordinal = 0;
    while (pos.cluster != here) {
        if (next_cluster(volume, pos) != 0 || !chain_guard_step(volume, guard, pos.cluster)) return false;
        ordinal++;
    }
    slot = (ordinal * volume.sectors_per_cluster + at.sector_index) * eps + at.entry_index;
    return true;
}

// Clusters of a chain, counted up to `up_to`.
uint32_t chain_length_up_to(Volume& volume, uint32_t first, uint32_t up_to) {
    if (!is_data_cluster(volume, first) || up_to == 0) return 0;
    ChainPosition pos{first, cluster_to_sector(volume, first)};
    ChainGuard guard;
    uint32_t n = 1;
    while (n < up_to && next_cluster(volume, pos) == 0 && chain_guard_step(volume, guard, pos.cluster)) n++;
    return n;
}

// Whether the chain that holds `from` ends in an end-of-chain mark; a
// directory is grown only from a sound end, since a damaged one (a free
// cluster, a bad-cluster mark) may name a cluster that the allocation would
// then clear.
bool chain_end_is_sound(Volume& volume, uint32_t from) {
    if (!is_data_cluster(volume, from)) return false;
    ChainPosition pos{from, cluster_to_sector(volume, from)};
    ChainGuard guard;
    while (next_cluster(volume, pos) == 0)
        if (!chain_guard_step(volume, guard, pos.cluster)) return false;
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_44);
    FatWindow fat{FatRead::copy, buffer.get()};
    return is_end_of_chain(volume, fat_window_entry(volume, fat, pos.cluster));
}

// The free-run search from the directory's start, through its index when
// it has one.
FreeRun first_free_run(Volume& volume, DirIndex* index, DirCursor& cursor, uint16_t wanted) {
    if (!index) return scan_free_run(volume, cursor, wanted, FreedSlots{false, 0, 0});
    FreeRun run{0, 0};
    run.result = dir_index_free_run(index, volume, cursor, wanted, run.pending);
    if (run.result == dir_index_no_answer) return scan_free_run(volume, cursor, wanted, FreedSlots{false, 0, 0});
    return run;
}

// The slots of the entry at `at` (its 8.3 slot) as slot numbers; inactive
// when they cannot be counted.
FreedSlots slots_of(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry) {
    uint32_t slot = 0;
    if (!slot_number(volume, directory, at, slot)) return FreedSlots{false, 0, 0};
    uint32_t n = long_entry_count(entry);
    return slot >= n ? FreedSlots{true, slot - n, slot} : FreedSlots{false, 0, 0};
}

// chain_freed: the replaced entry's clusters are released for the new one
// (a replaced file), not kept by it (a renamed one). extra_clusters: free
// clusters the caller needs besides (a new directory's own).
EntryRoom room_for(Volume& volume, const EntryInfo& directory, uint16_t slots, const DirCursor* replaced_at,
                   const EntryInfo* replaced, DirIndex* index = nullptr, bool chain_freed = true,
                   uint32_t extra_clusters = 0) {
    FreedSlots freed{false, 0, 0};
    if (replaced_at && replaced) freed = slots_of(volume, directory, *replaced_at, *replaced);
    DirCursor cursor = fresh_cursor(directory);
    FreeRun run = index && !freed.active ? first_free_run(volume, index, cursor, slots)
                                         : scan_free_run(volume, cursor, slots, freed);
    if (run.result == 0) {
        if (extra_clusters == 0 || count_free_clusters(volume, extra_clusters) >= extra_clusters)
            return room_in_directory;
        return no_room_on_disk;
    }
    if (is_fixed_root(volume, directory.start_cluster)) return no_room_in_root;
    uint32_t per_cluster = volume.dir_entries_per_sector * volume.sectors_per_cluster;
    uint32_t missing = run.result == 2 ? slots - run.pending : slots;
    uint32_t needed = (missing + per_cluster - 1) / per_cluster + extra_clusters;
    // The index knows the chain's last cluster: the walk to the end starts
    // there (the same end as from the chain's start).
    const uint32_t last = index ? dir_index_last_cluster(index) : 0;
    if (!chain_end_is_sound(volume, last ? last : chain_start(volume, directory.start_cluster)))
        return no_room_chain_damaged;
    uint32_t available = count_free_clusters(volume, needed);
    if (available < needed && chain_freed && replaced && replaced->start_cluster != 0)
        available += chain_length_up_to(volume, replaced->start_cluster, needed - available);
    return available >= needed ? room_in_directory : no_room_on_disk;
}

void fill_long_entry(uint8_t* e, const EntryInfo& entry, uint16_t number, uint16_t count, uint8_t checksum) {
    size_t length = strnlen(entry.long_name, long_name_max);
    e[long_order] = static_cast<uint8_t>(number == count ? (number | long_last_part) : number);
    e[long_attributes] = attr_long_name;
    e[long_type] = 0;
    e[long_checksum] = checksum;
    store_le16(e + long_cluster, 0);
    for (int j = 0; j < long_chars_per_entry; j++) {
        size_t pos = static_cast<size_t>(long_chars_per_entry * (number - 1) + j);
        uint16_t c = pos < length ? entry.unicode_name[pos] : (pos == length ? 0x0000 : 0xFFFF);
        store_le16(e + long_name_char_offsets[j], c);
    }
}

void fill_short_entry(uint8_t* e, const EntryInfo& entry) {
    memcpy(e, entry.short_base, 8);
    memcpy(e + dir_ext, entry.short_ext, 3);
    e[dir_attributes] = entry.attributes;
    memcpy(e + dir_creation, entry.creation_info, 8);
    store_le16(e + dir_cluster_high, static_cast<uint16_t>(entry.start_cluster >> 16));
    store_le16(e + dir_write_time, entry.write_time);
    store_le16(e + dir_write_date, entry.write_date);
    store_le16(e + dir_cluster_low, static_cast<uint16_t>(entry.start_cluster));
    store_le32(e + dir_size, entry.file_size);
}

// Ends the program with message why (43, 45, or 32 for a directory chain
// that cannot be grown); a chain allocated for this entry alone would be
// lost with it.
[[noreturn]] void no_room(Volume& volume, uint16_t why, EntryInfo& entry, bool release_on_no_room) {
    if (release_on_no_room && entry.start_cluster != 0) release_chain(volume, entry);
    if (why == 43) lib_fatal(msg_root_full, static_cast<unsigned>(volume.root_entries));
    lib_fatal(why);
}

// One cluster more at the end of the chain that holds `from`, zero-filled.
uint32_t grow_directory(Volume& volume, uint32_t from) {
    ChainPosition p{from, cluster_to_sector(volume, from)};
    if (allocate_chain(volume, p, 1, kind_directory) < 1) lib_fatal(msg_drive_full);
    return p.cluster;
}

// Every change so far is on the disk: the cache written back, and no write
// of the run has failed (after one, the cache lets none of the kinds of
// change out that may depend on it).
bool written_back() { return cache_write_back() == 0 && cache_write_failures == 0; }

// Where the slots of a new entry went, in the order written.
struct WrittenSlots {
    uint16_t count = 0;
    uint32_t sector[saved_run_slots] = {};
    uint16_t index[saved_run_slots] = {};
};

// Writes the count long-name entries and the 8.3 entry from the cursor on,
// sector by sector in ascending order, growing the chain where it ends.
// With `old` (an entry that this one replaces, whose slots stay live until
// the new entry is on the disk) the sector that gets the 8.3 entry also
// gets the deleted marks of the old slots that lie in it, so that one write
// both makes the new entry and takes the old one away; and each sector
// before it goes to the disk before the next is written, so that a write
// that fails stops the entry before its 8.3 slot. True when every sector
// write went through.
bool write_slots(Volume& volume, DirCursor& cursor, const EntryInfo& entry, uint16_t count, uint8_t checksum,
                 uint8_t* buffer, const SavedEntryRun* old, WrittenSlots* written) {
    const uint32_t eps = volume.dir_entries_per_sector;
    const bool fixed = is_fixed_root(volume, cursor.cluster);
    uint32_t held = 0;
    bool have = false;
    bool ok = true;
    uint16_t first_in_held = 0;  // the first slot of the held sector that this entry takes
    for (uint16_t k = 0; k <= count; k++) {
        if (cursor.entry_index >= eps) {
            cursor.entry_index = 0;
            cursor.sector_index++;
            if (!fixed && cursor.sector_index >= volume.sectors_per_cluster) {
                cursor.sector_index = 0;
                ChainPosition p{cursor.cluster, cluster_to_sector(volume, cursor.cluster)};
                if (next_cluster(volume, p) != 0) p.cluster = grow_directory(volume, cursor.cluster);
                if (!is_data_cluster(volume, p.cluster)) lib_fatal(msg_fat_probably_damaged);
                cursor.cluster = p.cluster;
            }
        }
        uint32_t sector =
            (fixed ? volume.first_root_sector : cluster_to_sector(volume, cursor.cluster)) + cursor.sector_index;
        if (!have || held != sector) {
            if (have && cached_write(volume.drive, held, 1, buffer, kind_directory) != 0) ok = false;
            if (have && old && (!ok || !written_back())) return false;
            have = false;
            if (cached_read(volume.drive, sector, 1, buffer) != 0) lib_fatal(msg_directory_unreadable_40);
            held = sector;
            have = true;
            first_in_held = cursor.entry_index;
        }
        uint8_t* e = buffer + cursor.entry_index * dir_entry_bytes;
        if (k < count) {
            fill_long_entry(e, entry, static_cast<uint16_t>(count - k), count, checksum);
        } else {
            fill_short_entry(e, entry);
            for (uint16_t i = 0; old && i < old->count; i++)
                if (old->sector[i] == held && (old->index[i] < first_in_held || old->index[i] > cursor.entry_index))
                    buffer[old->index[i] * dir_entry_bytes] = deleted_mark;
        }
        if (written) {
            written->sector[written->count] = sector;
            written->index[written->count] = cursor.entry_index;
            written->count++;
        }
        cursor.entry_index++;
    }
    if (cached_write(volume.drive, held, 1, buffer, kind_directory) != 0) ok = false;
    return ok;
}

// The clusters of the chain from `first` as the FAT holds them now (on the
// disk, with the cache off), up to `limit`; 0 when the chain runs into a
// free cluster, leaves the data area, loops or cannot be read.
uint32_t sound_chain_length(Volume& volume, uint32_t first, uint32_t limit, uint8_t* buffer) {
    if (!is_data_cluster(volume, first)) return 0;
    ChainGuard guard;
    uint32_t length = 0;
    FatWindow fat{FatRead::copy, buffer};
    for (uint32_t c = first; length < limit;) {
        // Every entry is read afresh.
        fat_window_drop(fat);
        uint32_t v = 0;
        if (!fat_window_read(volume, fat, c, v)) return 0;
        v &= fat_entry_mask;
        length++;
        if (is_end_of_chain(volume, v)) return length;
        if (!is_data_cluster(volume, v) || !chain_guard_step(volume, guard, v)) return 0;
        c = v;
    }
    return 0;
}

// A write of this run failed: what would follow depends on it (the old
// chain freed under an entry that still names it), so the run ends here,
// after the sector layer's message, through the library's one fatal door;
// after the failure the cache lets nothing more out, so the volume stays as
// the writes before left it.
[[noreturn]] void stop_after_failed_write() { lib_end_reported(); }

// Replaces an existing file by the new one (its chain allocated and its
// data written) where its entry stands: the 8.3 slot is switched to the new
// chain, size, times and attributes, keeping the name, its long-name slots
// and its alias; only once that is on the disk is the old chain freed. A
// cut at any point leaves the name on the whole old file or the whole new
// one; a removal followed by a new entry would leave neither in between.
uint16_t replace_in_place(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& old,
                          EntryInfo& entry) {
    // The old chain is checked before anything changes (a damaged one ends
    // the run with the entry as it was).
    check_entry_chain(volume, directory, at, old);
    // Everything the steps after the switch need is taken before it: memory
    // that runs out must not end the run between them.
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_44);
    FarPtr<EntryInfo> other = far_new<EntryInfo>();
    if (!other) lib_fatal(msg_no_memory_41);
    // The new chain must be on the disk as allocated: a FAT write that
    // failed with the cache off would leave the entry on free clusters.
    if (entry.start_cluster != 0) {
        const uint32_t per_cluster = uint32_t{volume.sectors_per_cluster} * volume.bytes_per_sector;
        const uint32_t needed = entry.file_size == 0 ? 1 : (entry.file_size - 1) / per_cluster + 1;
        if (sound_chain_length(volume, entry.start_cluster, needed + 1, buffer.get()) != needed)
            stop_after_failed_write();
    }

    const uint32_t here = chain_start(volume, at.cluster);
    const uint32_t sector =
        (is_fixed_root(volume, here) ? volume.first_root_sector : cluster_to_sector(volume, here)) + at.sector_index;
    if (at.entry_index >= volume.dir_entries_per_sector) lib_fatal(msg_directory_damaged_35);
    if (cached_read(volume.drive, sector, 1, buffer.get()) != 0) lib_fatal(msg_directory_unreadable_40);
    uint8_t* e = buffer.get() + at.entry_index * dir_entry_bytes;
    if (memcmp(e, old.short_base, 8) != 0 || memcmp(e + 8, old.short_ext, 3) != 0) lib_fatal(msg_directory_damaged_35);

    memcpy(entry.long_name, old.long_name, sizeof entry.long_name);
    memcpy(entry.unicode_name, old.unicode_name, sizeof entry.unicode_name);
    memcpy(entry.short_base, old.short_base, 8);
    memcpy(entry.short_ext, old.short_ext, 3);
    entry.short_checksum = old.short_checksum;
    fill_short_entry(e, entry);
    if (cached_write(volume.drive, sector, 1, buffer.get(), kind_directory) != 0) stop_after_failed_write();
    // The switch (and the new chain before it) reaches the disk before any
    // FAT sector frees the old chain: the two may share FAT sectors.
    if (!written_back()) stop_after_failed_write();

    release_chain_using(volume, old, buffer.get());
    DirCursor again = at;
    again.entry_index = static_cast<uint16_t>(again.entry_index + 1);
    if (find_same_name(volume, again, entry, *other)) lib_fatal(msg_duplicate_name);
    return create_ok;
}

}  // namespace

uint16_t overwrite_refusal(uint8_t a, uint16_t mode) {
    uint8_t protect;
    switch (mode) {
        case overwrite_files: protect = attr_directory | attr_volume_label; break;
        case overwrite_plain:
            protect = attr_read_only | attr_hidden | attr_system | attr_volume_label | attr_directory;
            break;
        case overwrite_unprotected: protect = attr_read_only | attr_volume_label | attr_directory; break;
        default:
            if (a & attr_read_only) return create_exists_read_only;
            if (a & (attr_hidden | attr_system)) return create_exists_protected;
            return create_exists;
    }
    if (a & protect) return (a & attr_read_only) ? create_exists_read_only : create_exists_protected;
    return create_ok;
}

namespace {

uint16_t insert(Volume& volume, const EntryInfo& directory, EntryInfo& entry, uint16_t mode, bool release_on_no_room) {
    if (!is_dot_name(entry)) check_directory_head(volume, directory);
    FarPtr<DirCursor> cursor = far_new<DirCursor>();
    if (!cursor) lib_fatal(msg_no_memory_41);
    *cursor = fresh_cursor(directory);

    FarPtr<EntryInfo> old = far_new<EntryInfo>();
    if (!old) lib_fatal(msg_no_memory_41);
    // The directory's index answers the searches below as the scans from
    // its start would, without scanning it again for every entry made.
    DirIndex* index = dir_index_of(volume, directory);
    const int indexed = index ? dir_index_find_name(index, volume, same_name, entry, *old, *cursor) : -1;
    if (indexed < 0) *cursor = fresh_cursor(directory);
    bool found = indexed < 0 ? find_same_name(volume, *cursor, entry, *old) : indexed == 1;
    if (found) {
        DirCursor old_at{};
        const uint16_t refused = overwrite_refusal(old->attributes, mode);
        if (refused != create_ok) return refused;
        old_at = *cursor;
        old_at.entry_index = static_cast<uint16_t>(old_at.entry_index - 1);
        return replace_in_place(volume, directory, old_at, *old, entry);
    }

    EntryRoom room = indexed < 0 ? entry_room(volume, directory, entry, nullptr, nullptr)
                                 : room_for(volume, directory, static_cast<uint16_t>(long_entry_count(entry) + 1),
                                            nullptr, nullptr, index);
    if (room != room_in_directory) no_room(volume, room, entry, release_on_no_room);

    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_44);
    old.reset();

    if (!is_dot_name(entry)) make_short_alias(volume, directory, entry);
    char name11[11];
    memcpy(name11, entry.short_base, 8);
    memcpy(name11 + 8, entry.short_ext, 3);
    const uint8_t checksum = short_name_checksum(name11);
    const uint16_t count = long_entry_count(entry);

    *cursor = fresh_cursor(directory);
    index = dir_index_of(volume, directory);
    uint16_t r = first_free_run(volume, index, *cursor, static_cast<uint16_t>(count + 1)).result;
    if (r != 0 && is_fixed_root(volume, directory.start_cluster))
        no_room(volume, no_room_in_root, entry, release_on_no_room);

    // From here the index takes the growth and the slots written as its own.
    dir_index_begin_write(index);

    if (r == 2) {
        grow_directory(volume, cursor->cluster);
    } else if (r == 1) {
        const uint32_t last = index ? dir_index_last_cluster(index) : 0;
        uint32_t c = grow_directory(volume, last ? last : chain_start(volume, directory.start_cluster));
        cursor->cluster = c;
        cursor->sector_index = 0;
        cursor->entry_index = 0;
    }

    write_slots(volume, *cursor, entry, count, checksum, buffer.get(), nullptr, nullptr);
    dir_index_end_write(index, volume, static_cast<uint16_t>(count + 1));
    return create_ok;
}

}  // namespace

// Trailing dots go from both forms of the name.
void strip_trailing_dots(EntryInfo& entry) {
    size_t length = strnlen(entry.long_name, long_name_max);
    entry.long_name[length] = 0;
    size_t wide = 0;
    while (wide < static_cast<size_t>(long_name_max) && entry.unicode_name[wide] != 0) wide++;
    entry.unicode_name[wide] = 0;
    while (length > 0 && entry.long_name[length - 1] == '.') {
        entry.long_name[--length] = 0;
        if (wide > 0 && entry.unicode_name[wide - 1] == 0x002E) entry.unicode_name[--wide] = 0;
    }
}

void stamp_now(EntryInfo& entry) {
    DosDate d = dos_get_date();
    DosTime t = dos_get_time();
    // DOS gives the year as two digits here: 80 to 99 are 1980 to 1999,
    // 00 to 79 are 2000 to 2079.
    unsigned yy = d.year % 100;
    unsigned y = yy >= 80 ? yy - 80 : yy + 20;
    entry.write_date = static_cast<uint16_t>(d.day + 32 * d.month + 512 * y);
    entry.write_time = static_cast<uint16_t>(2048 * t.hour + 32 * t.minute + t.second / 2);
}

uint16_t find_free_slots(Volume& volume, DirCursor& cursor, uint16_t wanted) {
    return scan_free_run(volume, cursor, wanted, FreedSlots{false, 0, 0}).result;
}

EntryRoom entry_room(Volume& volume, const EntryInfo& directory, const EntryInfo& entry, const DirCursor* replaced_at,
                     const EntryInfo* replaced) {
    return room_for(volume, directory, static_cast<uint16_t>(long_entry_count(entry) + 1), replaced_at, replaced);
}

EntryRoom rename_room(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                      uint16_t slots) {
    return room_for(volume, directory, slots, &at, &entry, nullptr, false);
}

EntryRoom directory_room(Volume& volume, const EntryInfo& parent, uint16_t slots) {
    return room_for(volume, parent, slots, nullptr, nullptr, nullptr, true, 1);
}

uint16_t insert_entry(Volume& volume, const EntryInfo& directory, EntryInfo& entry, uint16_t mode) {
    return insert(volume, directory, entry, mode, false);
}

uint16_t create_entry(Volume& volume, const EntryInfo& directory, EntryInfo& entry, uint16_t mode) {
    strip_trailing_dots(entry);
    return insert(volume, directory, entry, mode, false);
}

uint16_t create_owned_entry(Volume& volume, const EntryInfo& directory, EntryInfo& entry, uint16_t mode) {
    strip_trailing_dots(entry);
    return insert(volume, directory, entry, mode, true);
}

uint16_t create_directory(Volume& volume, const EntryInfo& parent, EntryInfo& directory) {
    uint32_t c = find_free_cluster(volume);
    if (c == 0) return 1;
    // The record names the cluster before it is marked, so that a caller
    // that catches a fatal end inside the allocation can give it back.
    directory.start_cluster = c;
    ChainPosition p{c, cluster_to_sector(volume, c)};
    if (allocate_chain(volume, p, 1, kind_directory) < 1) {
        directory.start_cluster = 0;
        return 1;
    }
    directory.start_cluster = p.cluster;
    // "." and ".." go into the new cluster before the parent names it: the
    // directory is never on the disk without them.
    if (write_dot_entries(volume, parent, directory) != 0) {
        release_chain(volume, directory);
        return 3;
    }
    if (create_owned_entry(volume, parent, directory, overwrite_never) != create_ok) {
        // The cluster belongs to no entry: give it back.
        release_chain(volume, directory);
        return 2;
    }
    return 0;
}

uint16_t write_dot_entries(Volume& volume, const EntryInfo& parent, const EntryInfo& directory) {
    FarPtr<EntryInfo> dot = far_new<EntryInfo>();
    if (!dot) lib_fatal(msg_no_memory_41);
    EntryInfo& rec = *dot;
    strcpy(rec.long_name, ".");
    rec.unicode_name[0] = 0;
    memcpy(rec.short_base, ".       ", 8);
    memcpy(rec.short_ext, "   ", 3);
    rec.attributes = attr_directory;
    rec.reserved = 0;
    rec.short_checksum = 0;
    stamp_now(rec);
    rec.start_cluster = directory.start_cluster;
    rec.file_size = 0;
    memset(rec.creation_info, 0, sizeof rec.creation_info);
    if (insert_entry(volume, directory, rec, overwrite_never) != create_ok) return 1;

    strcpy(rec.long_name, "..");
    memcpy(rec.short_base, "..      ", 8);
    rec.start_cluster = parent.start_cluster == volume.root_cluster ? 0 : parent.start_cluster;
    return insert_entry(volume, directory, rec, overwrite_never) != create_ok ? 1 : 0;
}

uint16_t make_directory(Volume& volume, const EntryInfo& parent, const char* name, EntryInfo& out) {
    out = EntryInfo{};
    check_directory_head(volume, parent);
    // A long name holds at most 255 characters; a longer one is refused
    // before anything is allocated rather than cut to another name.
    if (strnlen(name, long_name_max + 1) > static_cast<size_t>(long_name_max)) return 2;
    strcpy(out.long_name, name);
    oem_to_ucs2(out.long_name, out.unicode_name);
    out.short_base[0] = 0;
    out.short_ext[0] = 0;
    out.attributes = attr_directory;
    out.reserved = 0;
    out.short_checksum = 0;
    stamp_now(out);
    out.file_size = 0;
    memset(out.creation_info, 0, sizeof out.creation_info);
    return create_directory(volume, parent, out);
}

namespace {

// Whether writing the new run from `place` would overwrite a slot of the
// old entry in a sector that goes out before the one with the new 8.3
// entry: between those writes neither entry would be whole.
bool overwrites_early(Volume& volume, DirCursor place, uint16_t wanted, const SavedEntryRun& old) {
    const uint32_t eps = volume.dir_entries_per_sector;
    const bool fixed = is_fixed_root(volume, chain_start(volume, place.cluster));
    place.cluster = chain_start(volume, place.cluster);
    uint32_t sector[saved_run_slots];
    uint16_t index[saved_run_slots];
    uint16_t n = 0;
    for (uint16_t k = 0; k < wanted; k++) {
        if (place.entry_index >= eps) {
            place.entry_index = 0;
            place.sector_index++;
            if (!fixed && place.sector_index >= volume.sectors_per_cluster) {
                ChainPosition p{place.cluster, cluster_to_sector(volume, place.cluster)};
                if (next_cluster(volume, p) != 0) break;  // the rest goes into a new cluster
                place.cluster = p.cluster;
                place.sector_index = 0;
            }
        }
        sector[n] = (fixed ? volume.first_root_sector : cluster_to_sector(volume, place.cluster)) + place.sector_index;
        index[n] = place.entry_index;
        n++;
        place.entry_index++;
    }
    // The sector of the 8.3 entry, when it lies in the chain as it is.
    const bool last_known = n == wanted;
    for (uint16_t k = 0; k < n; k++) {
        if (last_known && sector[k] == sector[n - 1]) continue;
        for (uint16_t i = 0; i < old.count; i++)
            if (old.sector[i] == sector[k] && old.index[i] == index[k]) return true;
    }
    return false;
}

// Marks the old entry's slots deleted that the new entry neither took nor
// marked in its own last sector, sector by sector from the old 8.3 slot's
// on (a cut in between leaves long-name slots that no entry owns). False
// when a write failed.
bool mark_old_slots(Volume& volume, const SavedEntryRun& old, const WrittenSlots& written, uint8_t* buffer) {
    const uint32_t last = written.sector[written.count - 1];
    auto remains = [&](uint16_t i) {
        if (old.sector[i] == last) return false;
        for (uint16_t k = 0; k < written.count; k++)
            if (written.sector[k] == old.sector[i] && written.index[k] == old.index[i]) return false;
        return true;
    };
    bool ok = true;
    for (int i = old.count - 1; i >= 0; i--) {
        if (!remains(static_cast<uint16_t>(i))) continue;
        bool first_of_sector = true;
        for (int j = old.count - 1; j > i; j--)
            if (old.sector[j] == old.sector[i] && remains(static_cast<uint16_t>(j))) first_of_sector = false;
        if (!first_of_sector) continue;
        if (cached_read(volume.drive, old.sector[i], 1, buffer) != 0) lib_fatal(msg_directory_unreadable_26);
        for (int j = i; j >= 0; j--)
            if (old.sector[j] == old.sector[i] && remains(static_cast<uint16_t>(j)))
                buffer[old.index[j] * dir_entry_bytes] = deleted_mark;
        if (cached_write(volume.drive, old.sector[i], 1, buffer, kind_directory) != 0) ok = false;
    }
    return ok;
}

}  // namespace

uint16_t rename_entry(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                      const char* new_name, EntryInfo& renamed) {
    check_directory_head(volume, directory);
    renamed = entry;
    const size_t length = strnlen(new_name, long_name_max);
    memcpy(renamed.long_name, new_name, length);
    renamed.long_name[length] = 0;
    oem_to_ucs2(renamed.long_name, renamed.unicode_name);
    renamed.short_base[0] = 0;  // a new alias is made
    renamed.short_checksum = 0;
    strip_trailing_dots(renamed);

    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_44);
    FarPtr<SavedEntryRun> old = far_new<SavedEntryRun>();
    FarPtr<EntryInfo> found = far_new<EntryInfo>();
    if (!old || !found) lib_fatal(msg_no_memory_41);
    save_entry_run(volume, directory, at, entry, *old, buffer.get());

    // The existing-name rule of mode 3, the renamed entry itself not counted
    // (a rename that changes only the case of letters).
    DirCursor cursor = fresh_cursor(directory);
    while (find_same_name(volume, cursor, renamed, *found)) {
        if (cursor_behind_slot(volume, cursor, at)) continue;
        if (found->attributes & attr_read_only) return create_exists_read_only;
        if (found->attributes & (attr_hidden | attr_system)) return create_exists_protected;
        return create_exists;
    }
    found.reset();

    const uint16_t count = long_entry_count(renamed);
    const uint16_t wanted = static_cast<uint16_t>(count + 1);
    const EntryRoom room = room_for(volume, directory, wanted, &at, &entry, nullptr, false);
    if (room != room_in_directory) no_room(volume, room, renamed, false);

    make_short_alias_besides(volume, directory, renamed, &at);
    char name11[11];
    memcpy(name11, renamed.short_base, 8);
    memcpy(name11 + 8, renamed.short_ext, 3);
    const uint8_t checksum = short_name_checksum(name11);

    // The first run of free slots, the old entry's counted free. Where the
    // new entry would overwrite old slots in a sector before its last, it
    // goes where it finds room with the old entry still there; only when
    // there is none (a full root area, a full drive) does it take those
    // slots, written from the first sector on, so that a cut in between
    // leaves the old entry under its alias.
    DirCursor place = fresh_cursor(directory);
    FreeRun run = scan_free_run(volume, place, wanted, slots_of(volume, directory, at, entry));
    if (run.result != 1 && overwrites_early(volume, place, wanted, *old) &&
        room_for(volume, directory, wanted, nullptr, nullptr) == room_in_directory) {
        place = fresh_cursor(directory);
        run = scan_free_run(volume, place, wanted, FreedSlots{false, 0, 0});
    }
    if (run.result == 2) {
        grow_directory(volume, chain_start(volume, place.cluster));
    } else if (run.result == 1) {
        place.cluster = grow_directory(volume, chain_start(volume, directory.start_cluster));
        place.sector_index = 0;
        place.entry_index = 0;
    }
    WrittenSlots written;
    if (!write_slots(volume, place, renamed, count, checksum, buffer.get(), old.get(), &written))
        return rename_not_written;
    // The new entry is on the disk before any old slot is marked deleted.
    if (!written_back()) return rename_not_written;
    if (!mark_old_slots(volume, *old, written, buffer.get())) return rename_not_written;
    return create_ok;
}
