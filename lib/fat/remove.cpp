// Entry removal: marking an 8.3 entry and its long-name entries deleted,
// freeing a cluster chain in every FAT copy, the empty-directory test and
// deletion by name.

#include <cstring>

#include "cache/cache.h"
#include "fat/dir_order.h"
#include "fat/fat.h"
#include "fat/fat_window.h"
#include "fat/links.h"
#include "platform/platform.h"
#include "volume/fat_layout.h"
#include "volume/messages.h"

namespace {

constexpr int max_run = 21;  // 20 long-name entries for 255 characters, then the 8.3 entry

// Where one slot of an entry's run lies, and the message that a wrong
// sequence number there gives.
struct RunSlot {
    uint32_t sector;
    uint16_t index;
    uint16_t message;
};

// Finds the n long-name slots in front of the 8.3 slot at `at` and the 8.3
// slot itself, farthest first. The run may begin any number of sectors (and
// clusters) before the 8.3 slot.
void locate_run(Volume& volume, const EntryInfo& directory, const DirCursor& at, uint16_t n, RunSlot* slots,
                uint8_t* buffer) {
    const uint32_t eps = volume.dir_entries_per_sector;
    if (at.entry_index >= eps) lib_fatal(msg_directory_damaged_35);
    const uint32_t within = at.sector_index * eps + at.entry_index;

    if (is_fixed_root(volume, at.cluster)) {
        if (at.sector_index >= volume.root_sectors) lib_fatal(msg_directory_damaged_35);
        if (within < n) lib_fatal(msg_root_damaged);
        for (uint16_t i = 0; i <= n; i++) {
            uint32_t t = within - (n - i);
            const uint32_t in_root = quotient(t, eps);
            slots[i] = RunSlot{volume.first_root_sector + in_root, static_cast<uint16_t>(remainder_of(t, eps)),
                               static_cast<uint16_t>(in_root == at.sector_index ? 35 : 34)};
        }
        return;
    }

    const uint32_t here = chain_start(volume, at.cluster);
    const uint32_t per_cluster = eps * volume.sectors_per_cluster;
    if (!is_data_cluster(volume, here) || at.sector_index >= volume.sectors_per_cluster)
        lib_fatal(msg_directory_damaged_35);
    uint32_t back = within >= n ? 0 : quotient(n - within + per_cluster - 1, per_cluster);

    // clusters[back] is the 8.3 slot's cluster, clusters[0] the farthest one
    // back that the run reaches.
    uint32_t clusters[max_run + 1];
    clusters[back] = here;
    if (back > 0) {
        uint32_t ring[max_run + 1];
        uint32_t seen = 0;
        uint32_t first = chain_start(volume, directory.start_cluster);
        if (!is_data_cluster(volume, first)) lib_fatal(msg_fat_probably_damaged);
        // The directory's chain is walked with one FAT sector held: a
        // directory's clusters mostly share a few FAT sectors.
        FatWindow reader{FatRead::view, buffer};
        ChainGuard guard;
        for (uint32_t c = first; c != here;) {
            ring[seen % (max_run + 1)] = c;
            seen++;
            uint32_t v = fat_window_entry(volume, reader, c) & fat_entry_mask;
            if (!is_chain_link(volume, v) || !chain_guard_step(volume, guard, v)) lib_fatal(msg_fat_probably_damaged);
            c = v;
        }
        if (seen < back) lib_fatal(msg_fat_probably_damaged);
        for (uint32_t j = 0; j < back; j++) clusters[back - 1 - j] = ring[(seen - 1 - j) % (max_run + 1)];
    }

    for (uint16_t i = 0; i <= n; i++) {
        // Slot position counted from the start of clusters[0].
        uint32_t t = back * per_cluster + within - (n - i);
        uint32_t j = quotient(t, per_cluster);
        uint32_t offset = remainder_of(t, per_cluster);
        const uint32_t in_cluster = quotient(offset, eps);
        uint32_t sector = cluster_to_sector(volume, clusters[j]) + in_cluster;
        uint16_t message = j < back
                               ? msg_directory_damaged_33
                               : (in_cluster == at.sector_index ? msg_directory_damaged_35 : msg_directory_damaged_34);
        slots[i] = RunSlot{sector, static_cast<uint16_t>(remainder_of(offset, eps)), message};
    }
}

void read_directory_sector(const Volume& volume, uint32_t sector, uint8_t* buffer) {
    if (cached_read(volume.drive, sector, 1, buffer) != 0) lib_fatal(msg_directory_unreadable_26);
}

// Checks the sequence numbers of the run before anything is marked: from
// number n farthest away down to 1 next to the 8.3 slot.
void check_run(const Volume& volume, const RunSlot* slots, uint16_t n, uint8_t* buffer) {
    uint32_t held = 0;
    const uint8_t* bytes = nullptr;  // the sector held, where the cache keeps it
    for (uint16_t i = 0; i < n; i++) {
        if (!bytes || held != slots[i].sector) {
            bytes = cached_view(volume.drive, slots[i].sector, buffer);
            if (!bytes) lib_fatal(msg_directory_unreadable_26);
            held = slots[i].sector;
        }
        if ((bytes[slots[i].index * dir_entry_bytes + long_order] & long_part_mask) != n - i)
            lib_fatal(slots[i].message);
    }
}

void mark_sector(const Volume& volume, const RunSlot* slots, uint16_t n, uint32_t sector, uint8_t* buffer) {
    uint16_t marks[max_run];
    uint16_t count = 0;
    for (uint16_t i = 0; i <= n; i++)
        if (slots[i].sector == sector) marks[count++] = slots[i].index;
    if (cached_mark_deleted(volume.drive, sector, marks, count, buffer) != 0) lib_fatal(msg_directory_unreadable_26);
}

// Marks the run deleted sector by sector, the 8.3 slot's sector first: when
// the run spans two sectors and only one of them reaches the disk, what is
// left is long-name slots that no entry owns, never an entry that has lost
// the start of its long name.
void mark_run(const Volume& volume, const RunSlot* slots, uint16_t n, uint8_t* buffer) {
    mark_sector(volume, slots, n, slots[n].sector, buffer);
    for (uint16_t i = 0; i <= n; i++)
        if (slots[i].sector != slots[n].sector && (i == 0 || slots[i - 1].sector != slots[i].sector))
            mark_sector(volume, slots, n, slots[i].sector, buffer);
}

// Clusters that the operation knows to be in use by something else than
// the chain it frees: the directory that holds the entry (its first
// cluster and the one that holds the entry's slot), the directories above
// it on a tree walk, and on FAT32 the root's first cluster. A chain that
// reaches one of them is cross-linked into a live directory; freed, it
// would take that directory's clusters with it.
struct InUse {
    uint32_t cluster[4] = {};
    uint16_t count = 0;
    const WalkPath* walk = nullptr;
    uint16_t no_memory = msg_no_memory_36;  // for the map of references
};

void note_in_use(const Volume& volume, InUse& in_use, uint32_t cluster) {
    if (is_data_cluster(volume, cluster) && in_use.count < 4) in_use.cluster[in_use.count++] = cluster;
}

bool known_in_use(const Volume& volume, const InUse& in_use, uint32_t cluster) {
    if (volume.fat_type == fat32 && cluster == volume.root_cluster) return true;
    for (uint16_t i = 0; i < in_use.count; i++)
        if (in_use.cluster[i] == cluster) return true;
    if (in_use.walk)
        for (int i = 0; i <= in_use.walk->depth; i++)
            if (chain_start(volume, in_use.walk->start[i]) == cluster) return true;
    return false;
}

// Whether the map of references (links.h) shows the cluster shared with
// another chain or entry: a first cluster with more than its own entry's
// reference (none where the map's walk did not reach the entry), or a later
// one with more than the FAT entry before it.
bool linked_from_elsewhere(const Volume& volume, uint32_t cluster, bool first, uint16_t no_memory) {
    const uint8_t n = cluster_links(volume, cluster, no_memory);
    return n != links_unknown && (first ? n > 1 : n != 1);
}

// Walks the chain without changing it and returns its length; a free
// cluster, a value that names no cluster, a loop (found by Brent's cycle
// test, in constant memory), a cluster known to be in use elsewhere, or one
// that another chain runs into (the map of links) stops the program with
// message 37 before anything is freed.
uint32_t checked_chain_length(const Volume& volume, FatWindow& r, uint32_t first, const InUse& in_use) {
    if (!is_data_cluster(volume, first) || known_in_use(volume, in_use, first)) lib_fatal(msg_fat_damaged);
    if (linked_from_elsewhere(volume, first, true, in_use.no_memory)) lib_fatal(msg_fat_damaged);
    ChainGuard guard;
    uint32_t length = 0;
    for (uint32_t c = first;;) {
        uint32_t v = fat_window_entry(volume, r, c) & fat_entry_mask;
        length++;
        if (v == 0) lib_fatal(msg_fat_damaged);
        if (is_end_of_chain(volume, v)) return length;
        if (!is_data_cluster(volume, v) || !chain_guard_step(volume, guard, v) || known_in_use(volume, in_use, v) ||
            linked_from_elsewhere(volume, v, false, in_use.no_memory))
            lib_fatal(msg_fat_damaged);
        c = v;
    }
}

// A subdirectory that is removed shares no cluster with the directory that
// holds it: each cluster of its chain is looked for along the parent's
// chain (a directory that is removed is empty, so its chain is short). One
// reader serves both walks, so the check takes no memory of its own.
void check_apart_from_parent(const Volume& volume, const EntryInfo& directory, const EntryInfo& entry, uint32_t length,
                             uint8_t* buffer) {
    if (!(entry.attributes & attr_directory) || is_fixed_root(volume, directory.start_cluster)) return;
    const uint32_t parent = chain_start(volume, directory.start_cluster);
    if (!is_data_cluster(volume, parent)) return;
    FatWindow reader{FatRead::view, buffer};
    uint32_t c = entry.start_cluster;
    for (uint32_t i = 0; i < length; i++) {
        ChainGuard guard;
        for (uint32_t p = parent;;) {
            if (p == c) lib_fatal(msg_fat_damaged);
            const uint32_t v = fat_window_entry(volume, reader, p) & fat_entry_mask;
            if (!is_chain_link(volume, v) || !chain_guard_step(volume, guard, v)) break;
            p = v;
        }
        if (i + 1 < length) c = fat_window_entry(volume, reader, c) & fat_entry_mask;
    }
}

// Long names compared as the exact lookup does (ASCII letters without
// case), but literally: "*" and the empty name match only themselves.
bool same_long_name(const char* a, const char* b) {
    for (;; a++, b++) {
        uint8_t x = static_cast<uint8_t>(*a), y = static_cast<uint8_t>(*b);
        if (x >= 'a' && x <= 'z') x = static_cast<uint8_t>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<uint8_t>(y - 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
}

// The checks of free_chain alone: messages 38 and 37 before anything is
// changed; returns the chain's length (0: no chain).
uint32_t check_chain(const Volume& volume, const EntryInfo& entry, const InUse& in_use, uint8_t* buffer) {
    if (entry.start_cluster == 0) return 0;
    if (volume.fat_type != fat12 && volume.fat_type != fat16 && volume.fat_type != fat32)
        lib_fatal(msg_unknown_fat_type_38);
    FatWindow reader{FatRead::view, buffer};
    return checked_chain_length(volume, reader, entry.start_cluster, in_use);
}

uint16_t free_chain(Volume& volume, const EntryInfo& entry, uint8_t* buffer, uint32_t checked_length = 0);

void remove_slots(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                  bool with_chain, const WalkPath* walk = nullptr) {
    // Both the directory that holds the entry and a directory that is
    // removed must be what their entries say.
    check_directory_head(volume, directory);
    if (with_chain && (entry.attributes & attr_directory)) check_directory_head(volume, entry);
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_30);
    uint16_t n = long_entry_count(entry);
    RunSlot slots[max_run];
    locate_run(volume, directory, at, n, slots, buffer.get());
    check_run(volume, slots, n, buffer.get());
    // Slots and chain are both checked before anything changes, so a refused
    // removal never leaves a live entry on freed clusters. The entry goes
    // before its chain: a power cut in between leaves lost clusters, never
    // an entry on free ones.
    // Marking the run changes directory sectors only: the chain checked
    // stays as it was checked.
    uint32_t length = 0;
    if (with_chain) {
        InUse in_use;
        in_use.walk = walk;
        in_use.no_memory = msg_no_memory_30;
        note_in_use(volume, in_use, chain_start(volume, directory.start_cluster));
        if (!is_fixed_root(volume, at.cluster)) note_in_use(volume, in_use, chain_start(volume, at.cluster));
        length = check_chain(volume, entry, in_use, buffer.get());
        if (length > 0) check_apart_from_parent(volume, directory, entry, length, buffer.get());
    }
    mark_run(volume, slots, n, buffer.get());
    if (with_chain) free_chain(volume, entry, buffer.get(), length);
}

}  // namespace

uint16_t long_entry_count(const EntryInfo& entry) {
    if (entry.unicode_name[0] == 0) return 0;
    size_t length = strnlen(entry.long_name, long_name_max);
    return static_cast<uint16_t>((length + 12) / 13);
}

void remove_entry(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry) {
    remove_slots(volume, directory, at, entry, false);
}

void remove_entry_and_chain(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                            const WalkPath* walk) {
    remove_slots(volume, directory, at, entry, true, walk);
}

namespace {

// release_chain with a sector buffer of the caller's; checked_length is the
// length that checked_chain_length gave for this very chain (0: not yet
// checked).
uint16_t free_chain(Volume& volume, const EntryInfo& entry, uint8_t* buffer, uint32_t checked_length) {
    uint32_t c = entry.start_cluster;
    if (c == 0) return 1;
    if (volume.fat_type != fat12 && volume.fat_type != fat16 && volume.fat_type != fat32)
        lib_fatal(msg_unknown_fat_type_38);

    uint32_t length = checked_length;
    if (length == 0) {
        FatWindow reader{FatRead::view, buffer};
        length = checked_chain_length(volume, reader, c, InUse{});
    }

    // Each FAT sector is read once for the run of the chain's entries that
    // lie in it, and written to every FAT copy when the chain leaves it.
    // An entry that straddles two FAT12 sectors is written in both sectors
    // through the cache (write_split_entry): the held one goes out before
    // and is read anew after, so that each sector is always changed from its
    // latest bytes.
    // FAT16 and FAT32 sectors are changed where the cache keeps them: their
    // entries never straddle two sectors, so nothing else is read or written
    // between the read of a sector and its write. A FAT12 sector is changed
    // in the buffer.
    note_link_removed(volume, c);  // the entry that named the chain is gone
    FatWindow fat{volume.fat_type != fat12 ? FatRead::modify : FatRead::copy, buffer};
    uint32_t count = 0;
    while (count < length) {
        const uint32_t v = fat_window_entry(volume, fat, c);
        // Every FAT sector the chain passes through is written, the one
        // whose only entry of the chain straddles into the next too. The
        // entry goes free (a FAT32 entry keeps its top bits); a straddling
        // one is written in the order that keeps the value between its
        // halves harmless, and the chain's entry is gone from its directory
        // already, so nothing reaches it.
        fat.changed = true;
        fat_window_write(volume, fat, c, 0);
        count++;
        c = v & fat_entry_mask;
        if (is_end_of_chain(volume, c)) break;
        note_link_removed(volume, c);
    }
    fat_window_flush(volume, fat);
    update_fsinfo(volume, -static_cast<int32_t>(count), 0);
    return 0;
}

}  // namespace

void save_entry_run(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry,
                    SavedEntryRun& run, uint8_t* buffer) {
    const uint16_t n = long_entry_count(entry);
    RunSlot slots[max_run];
    locate_run(volume, directory, at, n, slots, buffer);
    check_run(volume, slots, n, buffer);
    run.count = static_cast<uint16_t>(n + 1);
    for (uint16_t i = 0; i <= n; i++) {
        if (i == 0 || slots[i].sector != slots[i - 1].sector) read_directory_sector(volume, slots[i].sector, buffer);
        run.sector[i] = slots[i].sector;
        run.index[i] = slots[i].index;
        std::memcpy(run.bytes[i], buffer + slots[i].index * dir_entry_bytes, dir_entry_bytes);
    }
}

void check_entry_chain(Volume& volume, const EntryInfo& directory, const DirCursor& at, const EntryInfo& entry) {
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_36);
    InUse in_use;
    note_in_use(volume, in_use, chain_start(volume, directory.start_cluster));
    if (!is_fixed_root(volume, at.cluster)) note_in_use(volume, in_use, chain_start(volume, at.cluster));
    const uint32_t length = check_chain(volume, entry, in_use, buffer.get());
    if (length > 0) check_apart_from_parent(volume, directory, entry, length, buffer.get());
}

uint16_t release_chain(Volume& volume, const EntryInfo& entry) {
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_36);
    return free_chain(volume, entry, buffer.get());
}

uint16_t release_chain_using(Volume& volume, const EntryInfo& entry, uint8_t* buffer) {
    return free_chain(volume, entry, buffer);
}

void delete_file(Volume& volume, const char* long_name, const EntryInfo& directory) {
    DirCursor cursor = fresh_cursor(directory);
    for (;;) {
        EntryInfo e = read_fat_dir_entry(volume, nullptr, &cursor, scan_exact);
        if (e.long_name[0] == 0) return;  // not there: nothing to delete
        if (!same_long_name(e.long_name, long_name)) continue;
        DirCursor at = cursor;
        at.entry_index = static_cast<uint16_t>(at.entry_index - 1);
        remove_entry_and_chain(volume, directory, at, e);
        return;
    }
}
