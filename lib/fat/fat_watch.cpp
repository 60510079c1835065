// The FAT layer's watch over the cache's writes (see fat_watch.h).
#include "fat/fat_watch.h"

#include <cstddef>

#include "cache/cache.h"
#include "fat/fat.h"
#include "volume/fat_layout.h"

namespace {

// What the free-cluster floor was found on.
struct UsedFloor {
    bool known = false;
    // The value of cache_generation when the floor was noted; used_clusters_end ignores the floor
    // once the two differ.
    uint32_t generation = 0;
    FatShape shape;
    uint32_t end = 2;
};

// One record for all drives: noting a floor for another volume replaces the one held here.
UsedFloor floor_of;
bool watching = false;

// A FAT sector written: a cluster below the floor that it marks free (or,
// on FAT12, may mark free) lowers the floor to it.
void floor_observe(uint8_t drive, uint32_t first, uint16_t count, const void* data) {
    UsedFloor& f = floor_of;
    if (!f.known || f.shape.drive != drive || f.shape.bytes_per_sector == 0) return;
    const uint32_t fat_end = uint32_t{f.shape.reserved_sectors} + f.shape.sectors_per_fat;
    for (uint32_t k = 0; k < count; ++k) {
        const uint32_t sector = first + k;
        // Only the first FAT copy counts. A write may begin before it or run past its end, so each
        // sector is tested by itself.
        if (sector < f.shape.reserved_sectors || sector >= fat_end) continue;
        const uint32_t index = sector - f.shape.reserved_sectors;
        if (f.shape.fat_type == fat12) {
            // Entries of 12 bits: those that touch this sector's bytes.
            const uint32_t low = (index * f.shape.bytes_per_sector * 2) / 3;
            if (low < f.end) f.end = low < 2 ? 2 : low;
            continue;
        }
        const uint32_t per = f.shape.fat_entries_per_sector;
        if (per == 0) continue;
        const uint32_t low = index * per;
        if (low >= f.end) continue;
        Volume v{};
        v.fat_type = f.shape.fat_type;
        v.bytes_per_sector = f.shape.bytes_per_sector;
        v.fat_entries_per_sector = f.shape.fat_entries_per_sector;
        const uint8_t* bytes = static_cast<const uint8_t*>(data) + std::size_t{k} * f.shape.bytes_per_sector;
        // Clusters 0 and 1 are no data clusters. Going upwards, the first free entry is the lowest
        // of this sector, so the search can stop there; later sectors are then measured against
        // the lowered floor.
        for (uint32_t c = low < 2 ? 2 : low; c < low + per && c < f.end; ++c) {
            // The mask leaves out the reserved top bits of a FAT32 entry, which may be set in a
            // free one.
            if ((get_fat_entry(v, bytes, c) & fat_entry_mask) == 0) {
                f.end = c;
                break;
            }
        }
    }
}

void observe(uint8_t drive, uint32_t first, uint16_t count, const void* data, uint16_t kind) {
    floor_observe(drive, first, count, data);
    dir_index_observe(drive, first, count, data, kind);
}

}  // namespace

void fat_watch_start() {
    if (watching) return;
    cache_write_observer = observe;
    watching = true;
}

uint32_t used_clusters_end(const Volume& volume) {
    fat_watch_start();
    const UsedFloor& f = floor_of;
    // A floor noted for another volume or cache generation proves nothing here, so the answer
    // falls back to 2, where a full scan begins.
    if (!cache_ready || cache_disabled || !f.known || f.generation != cache_generation || !same_fat(f.shape, volume))
        return 2;
    return f.end;
}

void note_used_clusters_end(const Volume& volume, uint32_t end) {
    fat_watch_start();
    // Without the cache no write would be observed to lower the floor, so none is recorded.
    if (!cache_ready || cache_disabled) return;
    UsedFloor f;
    f.known = true;
    f.generation = cache_generation;
    f.shape = fat_shape_of(volume);
    f.end = end < 2 ? 2 : end;
    floor_of = f;
}

FatShape fat_shape_of(const Volume& v) {
    return FatShape{v.drive,           v.fat_type,      v.reserved_sectors,      v.bytes_per_sector,
                    v.sectors_per_fat, v.cluster_limit, v.fat_entries_per_sector};
}

bool same_fat(const FatShape& f, const Volume& v) {
    return f.drive == v.drive && f.fat_type == v.fat_type && f.reserved_sectors == v.reserved_sectors &&
           f.bytes_per_sector == v.bytes_per_sector && f.sectors_per_fat == v.sectors_per_fat &&
           f.cluster_limit == v.cluster_limit && f.fat_entries_per_sector == v.fat_entries_per_sector;
}
