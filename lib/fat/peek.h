// Looking at sectors (and, through a peek window of fat_window.h, at FAT
// entries) without the side effects of a read through the cache: no
// message when the drive fails, no write-back of the cache, no page taken. For work that goes ahead of the ordinary
// code (a whole run of clusters in one transfer, an index of a directory) and that leaves every failure to the ordinary
// code, which then meets it and reports it as it always does.
#pragma once

#include <cstdint>

#include "volume/volume.h"

// The sector as a read through the cache would give it: the cached page
// when there is one, else the drive's. False when the drive fails.
bool peek_sector(const Volume& volume, uint32_t sector, uint8_t* buffer);
