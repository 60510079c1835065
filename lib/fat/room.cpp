// Checks before a program changes a directory: the slots an entry takes,
// whether a cluster is in use, and whether two records name the same entry.
// (Whether the entry finds room is entry creation's own check, create.cpp.)
#include <cstddef>
#include <cstring>

#include "cache/cache.h"
#include "fat/fat.h"
#include "fat/fat_window.h"
#include "platform/bytes.h"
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

// A subdirectory begins with its "." and ".." entries, "." naming the
// directory's own first cluster. One that does not is not what its entry
// in the parent says: that entry is damaged, or the clusters are counted
// from a damaged boot sector. An entry written there would land in the
// bytes of another directory or of a file; the run stops before anything
// is written (message 35).
//
// The directory checked last is remembered until the cache reads the disk
// afresh: a run that makes or removes many entries in one directory looks
// at its head once. The run's own writes never change the two slots.
struct CheckedHead {
    uint32_t generation;
    uint32_t cluster;
    uint8_t drive;
    bool valid;
};
CheckedHead checked_head;

void check_directory_head(Volume& volume, const EntryInfo& directory) {
    const uint32_t first = chain_start(volume, directory.start_cluster);
    if (is_fixed_root(volume, directory.start_cluster) || (volume.fat_type == fat32 && first == volume.root_cluster))
        return;
    const CheckedHead here{cache_generation, first, volume.drive, true};
    if (checked_head.valid && checked_head.generation == here.generation && checked_head.cluster == first &&
        checked_head.drive == here.drive)
        return;
    if (!is_data_cluster(volume, first)) lib_fatal(msg_fat_probably_damaged);
    // A sector of its own: the check takes no memory that could run out
    // between the steps of its callers.
    static uint8_t fallback[largest_sector_bytes];
    if (volume.bytes_per_sector > sizeof fallback) lib_fatal(msg_directory_damaged_35);
    const uint8_t* s = cached_view(volume.drive, cluster_to_sector(volume, first), fallback);
    if (!s) lib_fatal(msg_directory_unreadable_40);
    auto names = [&](int slot, const char* name11) {
        const uint8_t* e = s + slot * dir_entry_bytes;
        return memcmp(e, name11, 11) == 0 && (e[dir_attributes] & attr_directory) != 0;
    };
    uint32_t dot = load_le16(s + dir_cluster_low);
    if (volume.fat_type == fat32) dot |= uint32_t{load_le16(s + dir_cluster_high)} << 16;
    if (volume.dir_entries_per_sector < 2 || !names(0, ".          ") || !names(1, "..         ") || dot != first)
        lib_fatal(msg_directory_damaged_35);
    checked_head = here;
}
