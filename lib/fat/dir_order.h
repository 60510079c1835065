// What the cache's write-back order needs to know of FAT directory sectors:
// which writes only mark entries deleted, which clear a sector for a new
// directory, which make new entries. The cache keeps the bytes; the layout
// of the 32-byte entries is known here.
#pragma once

#include <cstdint>

// Installs the FAT reading of directory writes in the cache
// (cache_directory_reader); the mount of a FAT volume does it, before its
// first directory write.
void install_fat_directory_reader();

// What a write does to a directory sector (a DirectoryChange): cleared as a
// whole, or the kinds of change of its 32-byte slots; before is null when
// the sector comes into the cache with this write.
uint8_t fat_directory_change(const uint8_t* before, const uint8_t* after, uint16_t size);

// Marks slots of a directory sector deleted (first byte 0xE5): the same as a
// cached_read of the sector into `buffer` (one sector), the marks there and
// a cached_write of it as kind_directory, with the same effects; where the
// cache keeps the sector, the marks are made in its page, without the two
// copies and the comparison. slots: indexes of 32-byte slots, count >= 1.
// 1 when the read fails (nothing marked), else 0.
int cached_mark_deleted(uint8_t drive, uint32_t sector, const uint16_t* slots, uint16_t count, uint8_t* buffer);
