// What the FAT layer keeps between calls besides the sector cache, and the
// one watch over the cache's writes that keeps it true: the index of the
// directory entries are created in (dir_index.h), and how far from cluster
// 2 on the FAT is known to hold no free cluster.
#pragma once

#include <cstdint>

#include "volume/volume.h"

// Puts the watch in place (once); every user calls it before relying on
// what it keeps.
void fat_watch_start();

// The directory index's part of the watch (dir_index.cpp).
void dir_index_observe(uint8_t drive, uint32_t first, uint16_t count, const void* data, uint16_t kind);

// The first cluster that may be free: every cluster from 2 up to it was
// read (without a failure) and found in use, and no FAT write since has
// freed one of them. 2 when nothing is known.
uint32_t used_clusters_end(const Volume& volume);
// A scan from cluster 2 (or from used_clusters_end) has read every cluster
// below `end` and found it in use.
void note_used_clusters_end(const Volume& volume, uint32_t end);

// The fields of a volume that what the FAT layer keeps about its FAT was
// found on: kept where it is remembered, compared before it is used.
struct FatShape {
    uint8_t drive = 0;
    uint16_t fat_type = 0;
    uint16_t reserved_sectors = 0;
    uint16_t bytes_per_sector = 0;
    uint32_t sectors_per_fat = 0;
    uint32_t cluster_limit = 0;
    uint16_t fat_entries_per_sector = 0;
};
FatShape fat_shape_of(const Volume& volume);
bool same_fat(const FatShape& shape, const Volume& volume);
