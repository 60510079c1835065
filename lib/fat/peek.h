// Looking at sectors and FAT entries without the side effects of a read
// through the cache: no message when the drive fails, no write-back of the
// cache, no page taken. For work that goes ahead of the ordinary code (a
// whole run of clusters in one transfer, an index of a directory) and that
// leaves every failure to the ordinary code, which then meets it and
// reports it as it always does.
#pragma once

#include <cstdint>

#include "volume/volume.h"

// The sector as a read through the cache would give it: the cached page
// when there is one, else the drive's. False when the drive fails.
bool peek_sector(const Volume& volume, uint32_t sector, uint8_t* buffer);

// One FAT sector held for looking up entry after entry, with the sector
// that follows it when a FAT12 entry reaches into it.
struct FatPeek {
    uint32_t sector = 0;
    bool held = false;
    uint32_t first_cluster = 0;  // FAT16/32: the first cluster whose entry the held sector holds
    uint32_t next_sector = 0;
    bool next_held = false;
    uint8_t buffer[largest_sector_bytes];
    uint8_t next_buffer[largest_sector_bytes];
};

// The FAT entry of a cluster as get_fat_entry and complete_split_read
// give it (the top bits of a FAT32 entry included). False when a sector
// cannot be read.
bool peek_fat_entry(const Volume& volume, FatPeek& peek, uint32_t cluster, uint32_t& value);
