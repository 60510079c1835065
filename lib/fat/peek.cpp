// Side-effect-free looks at sectors and FAT entries (see peek.h).
#include "fat/peek.h"

#include <cstring>

#include "cache/cache.h"
#include "fat/fat.h"
#include "platform/bytes.h"
#include "volume/quiet_io.h"

bool peek_sector(const Volume& volume, uint32_t sector, uint8_t* buffer) {
    if (volume.bytes_per_sector == 0 || volume.bytes_per_sector > largest_sector_bytes) return false;
    const int page = cache_lookup(volume.drive, sector);
    if (page >= 0) {
        const CachePage* p = cache_page(page);
        if (!p) return false;
        std::memcpy(buffer, p->data, volume.bytes_per_sector);
        return true;
    }
    return read_sectors_quiet(volume.drive, sector, 1, buffer) == 0;
}

bool peek_fat_entry(const Volume& volume, FatPeek& peek, uint32_t cluster, uint32_t& value) {
    // FAT16 and FAT32 entries never straddle sectors: an entry of the held
    // sector is read straight from it.
    const uint32_t per = volume.fat_entries_per_sector;
    if (peek.held && volume.fat_type != fat12 && per != 0 && cluster - peek.first_cluster < per) {
        const uint8_t* p = peek.buffer + (cluster - peek.first_cluster) * (volume.fat_type == fat32 ? 4 : 2);
        value = volume.fat_type == fat32 ? load_le32(p) : load_le16(p);
        return true;
    }
    const uint32_t sector = fat_sector_of(volume, cluster);
    if (!peek.held || peek.sector != sector) {
        peek.held = false;
        if (!peek_sector(volume, sector, peek.buffer)) return false;
        peek.sector = sector;
        peek.held = true;
        peek.first_cluster = per != 0 ? cluster - cluster % per : 0;
    }
    // get_fat_entry raises the split flag for an entry that straddles two
    // sectors; the flag is the caller's state and stays as it was.
    const uint16_t split_before = fat_entry_split;
    fat_entry_split = 0;
    value = get_fat_entry(volume, peek.buffer, cluster);
    const bool split = fat_entry_split != 0;
    fat_entry_split = split_before;
    if (!split) return true;
    if (!peek.next_held || peek.next_sector != sector + 1) {
        peek.next_held = false;
        if (!peek_sector(volume, sector + 1, peek.next_buffer)) return false;
        peek.next_sector = sector + 1;
        peek.next_held = true;
    }
    if ((cluster & 1) == 0)
        value += (peek.next_buffer[0] & 0x0Fu) << 8;
    else
        value += static_cast<uint32_t>(peek.next_buffer[0]) << 4;
    return true;
}
