// Checks before a program changes a directory: the slots an entry takes,
// whether it finds room (with clusters to spare), whether a cluster is in
// use, and whether two records name the same entry.
#include <cstddef>
#include <cstring>
#include <vector>

#include "cache/cache.h"
#include "fat/fat.h"
#include "fat/fat_window.h"
#include "platform/platform.h"
#include "volume/fat_layout.h"
#include "volume/messages.h"

uint16_t entry_slot_count(const char* long_name, bool with_long_name) {
    if (!with_long_name) return 1;
    std::size_t length = std::strlen(long_name);
    return static_cast<uint16_t>((length + 12) / 13 + 1);
}

bool same_entry(const EntryInfo& a, const EntryInfo& b) {
    return a.start_cluster == b.start_cluster && std::memcmp(a.short_base, b.short_base, 8) == 0 &&
           std::memcmp(a.short_ext, b.short_ext, 3) == 0;
}

namespace {

bool free_clusters_at_least(Volume& volume, uint32_t wanted) {
    return wanted == 0 || count_free_clusters(volume, wanted) >= wanted;
}

}  // namespace

bool cluster_in_use(Volume& volume, uint32_t cluster) {
    if (cluster < 2 || cluster >= volume.cluster_limit) return false;
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_20);
    // An unreadable FAT sector counts as "not in use": nothing is freed that
    // is not known to be allocated.
    FatWindow fat{FatRead::copy, buffer.get()};
    uint32_t value = 0;
    return fat_window_read(volume, fat, cluster, value) && (value & fat_entry_mask) != 0;
}

int check_entry_room(Volume& volume, const EntryInfo& directory, uint16_t slots,
                     const DirCursor* freed_at, uint16_t freed_count, uint32_t extra_clusters) {
    const uint16_t per_sector = volume.dir_entries_per_sector;
    const bool fixed_root = directory.start_cluster == 0 && volume.fat_type != fat32;
    uint32_t cluster = directory.start_cluster;
    if (cluster == 0 && volume.fat_type == fat32) cluster = volume.root_cluster;
    const uint32_t sectors = fixed_root ? volume.root_sectors : volume.sectors_per_cluster;

    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_39);

    // One flag per slot in directory order, as the free-run search of entry
    // creation sees the directory: 0x00 and 0xE5 slots are free.
    std::vector<uint8_t> free_slot;
    std::size_t freed_index = SIZE_MAX;
    ChainGuard guard;
    for (;;) {
        uint32_t first = fixed_root ? volume.first_root_sector : cluster_to_sector(volume, cluster);
        for (uint32_t s = 0; s < sectors; ++s) {
            if (cached_read(volume.drive, first + s, 1, buffer.get()) != 0)
                lib_fatal(msg_directory_unreadable_40);
            for (uint16_t e = 0; e < per_sector; ++e) {
                if (freed_at && freed_at->cluster == (fixed_root ? 0 : cluster) &&
                    freed_at->sector_index == s && freed_at->entry_index == e + 1u)
                    freed_index = free_slot.size();
                uint8_t first_byte = buffer[e * 32u];
                free_slot.push_back(first_byte == entry_end || first_byte == deleted_mark);
            }
        }
        if (fixed_root) break;
        ChainPosition position{cluster, first};
        if (next_cluster(volume, position) != 0) break;
        cluster = position.cluster;
        if (!chain_guard_step(volume, guard, cluster)) break;
    }
    if (freed_index != SIZE_MAX) {
        for (uint16_t i = 0; i < freed_count && i <= freed_index; ++i) free_slot[freed_index - i] = 1;
    }

    uint32_t run = 0;
    for (uint8_t is_free : free_slot) {
        run = is_free ? run + 1 : 0;
        if (run >= slots) return free_clusters_at_least(volume, extra_clusters) ? room_ok : room_drive_full;
    }
    if (fixed_root) return room_root_full;
    // The run at the end of the chain continues into appended clusters.
    const uint32_t per_cluster = static_cast<uint32_t>(per_sector) * volume.sectors_per_cluster;
    uint32_t grow = per_cluster ? (slots - run + per_cluster - 1) / per_cluster : 1;
    return free_clusters_at_least(volume, grow + extra_clusters) ? room_ok : room_drive_full;
}
