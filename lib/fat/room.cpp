// Checks before a program changes a directory: the slots an entry takes,
// whether a cluster is in use, and whether two records name the same entry.
// (Whether the entry finds room is entry creation's own check, create.cpp.)
#include <cstddef>
#include <cstring>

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
