// Side-effect-free looks at sectors and FAT entries (see peek.h).
#include "fat/peek.h"

#include <cstring>

#include "cache/cache.h"
#include "volume/quiet_io.h"

bool peek_sector(const Volume& volume, uint32_t sector, uint8_t* buffer) {
    // Refused before cache or drive is touched, so at most largest_sector_bytes are ever copied
    // from a page.
    if (volume.bytes_per_sector == 0 || volume.bytes_per_sector > largest_sector_bytes) return false;
    const int page = cache_lookup(volume.drive, sector);
    // Page 0 is a valid hit. The cache goes first because its page may hold changes not yet
    // written back to the drive.
    if (page >= 0) {
        const CachePage* p = cache_page(page);
        if (!p) return false;
        std::memcpy(buffer, p->data, volume.bytes_per_sector);
        return true;
    }
    return read_sectors_quiet(volume.drive, sector, 1, buffer) == 0;
}
