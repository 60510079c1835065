// The map of how many FAT entries name each cluster (see links.h).
#include "fat/links.h"

#include <cstring>

#include "cache/cache.h"
#include "fat/fat.h"
#include "fat/fat_watch.h"
#include "fat/fat_window.h"
#include "fat/peek.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/fat_layout.h"
#include "volume/quiet_io.h"

namespace {

// The map is made for a FAT of up to 4096 sectors (2 MiB: every FAT12 and
// FAT16 volume, FAT32 volumes of up to about 512 Ki clusters; a map of at
// most 128 KiB). A larger FAT32 volume goes without it: reading its whole
// FAT would cost far more than the operations that read a few of its
// sectors (32 GiB of 16 KiB clusters have a FAT of 8 MiB).
constexpr uint32_t map_fat_sectors = 4096;

// The map and what it was made from: the volume's FAT and a state of the
// cache (a fresh mount, a flush: the disk may have been read afresh).
struct LinkMap {
    FarPtr<uint8_t[]> counts;
    bool tried = false;  // made, or found not to be made, for the fields below
    uint32_t generation = 0;
    FatShape shape;
};

LinkMap map;

bool made_for(const Volume& v) { return map.tried && map.generation == cache_generation && same_fat(map.shape, v); }

uint8_t get(uint32_t cluster) { return (map.counts[cluster / 4] >> (2 * (cluster % 4))) & 3u; }

void put(uint32_t cluster, uint8_t n) {
    uint8_t& byte = map.counts[cluster / 4];
    const unsigned shift = 2 * (cluster % 4);
    byte = static_cast<uint8_t>((byte & ~(3u << shift)) | (uint32_t{n} << shift));
}

void count_reference(uint32_t cluster) {
    const uint8_t n = get(cluster);
    if (n < 2) put(cluster, static_cast<uint8_t>(n + 1));
}

// Where the walk of one directory stands: the slot to look at next.
struct DirWalk {
    uint32_t cluster;  // 0: the fixed root area of FAT12/16
    uint32_t sector;   // within the cluster (the root area)
    uint32_t slot;     // within the sector
    ChainGuard guard;
};

// The directory entries' first clusters count as references too: a file
// whose first cluster the FAT marks free is still named by its entry, and a
// chain that another entry names in its middle is shared. The walk goes
// through every directory it reaches from the root, down to the depth a
// path can name, past the cache as the FAT pass does. A directory is
// entered only where its first cluster had no reference yet, so that a loop
// or a directory named twice is walked once. Every slot of a directory's
// clusters is looked at, also behind its end mark. What the walk cannot
// read or reach is left uncounted: the map then knows less, and the checks
// that use it refuse less.
void count_directory_entries(const Volume& volume, FatWindow& peek, uint8_t* bytes) {
    static DirWalk stack[walk_depth_max + 1];
    const bool fixed_root = volume.fat_type != fat32;
    if (!fixed_root && !is_data_cluster(volume, volume.root_cluster)) return;
    const uint32_t eps = volume.dir_entries_per_sector;
    int depth = 0;
    stack[0] = DirWalk{fixed_root ? 0 : volume.root_cluster, 0, 0, ChainGuard{}};
    uint32_t held = 0;  // the sector in `bytes` (0: none; sector 0 is the boot sector)
    while (depth >= 0) {
        DirWalk& w = stack[depth];
        if (w.slot >= eps) {
            w.slot = 0;
            ++w.sector;
        }
        if (w.sector >= (w.cluster == 0 ? volume.root_sectors : volume.sectors_per_cluster)) {
            // On along the directory's chain, where it goes on.
            uint32_t v = 0;
            const bool on = w.cluster != 0 && fat_window_read(volume, peek, w.cluster, v) &&
                            is_data_cluster(volume, v & fat_entry_mask) &&
                            chain_guard_step(volume, w.guard, v & fat_entry_mask);
            if (!on) {
                --depth;
                continue;
            }
            w.cluster = v & fat_entry_mask;
            w.sector = 0;
        }
        const uint32_t sector =
            (w.cluster == 0 ? volume.first_root_sector : cluster_to_sector(volume, w.cluster)) + w.sector;
        if (held != sector) {
            held = 0;
            if (!peek_sector(volume, sector, bytes)) {
                --depth;
                continue;
            }
            held = sector;
        }
        const uint8_t* e = bytes + w.slot * dir_entry_bytes;
        ++w.slot;
        // A slot that marks the end of the directory does not end the walk:
        // one damaged into an end mark hides the entries behind it from the
        // scan, not from fsck.fat, and their clusters are still theirs.
        const uint8_t attributes = e[dir_attributes];
        if (e[0] == 0 || e[0] == deleted_mark || e[0] == '.' || attributes == attr_long_name ||
            (attributes & attr_volume_label))
            continue;
        uint32_t first = load_le16(e + dir_cluster_low);
        if (volume.fat_type == fat32) first |= uint32_t{load_le16(e + dir_cluster_high)} << 16;
        if (!is_data_cluster(volume, first)) continue;
        const bool unseen = get(first) == 0;
        count_reference(first);
        if ((attributes & attr_directory) && unseen && depth < walk_depth_max)
            stack[++depth] = DirWalk{first, 0, 0, ChainGuard{}};
    }
}

// The first FAT is read in runs of this many bytes.
constexpr uint32_t fat_run_bytes = 32768;

// Sectors first .. first + count - 1 as a read through the cache would give
// them, read past it in one transfer (nothing taken, nothing written back,
// no message); a sector the cache holds comes from its page, which may be
// newer than the disk.
bool peek_sector_run(const Volume& volume, uint32_t first, uint16_t count, uint8_t* bytes) {
    if (read_sectors_quiet(volume.drive, first, count, bytes) != 0) return false;
    for (uint16_t k = 0; k < count; ++k) {
        const int page = cache_lookup(volume.drive, first + k);
        if (page < 0) continue;
        const CachePage* p = cache_page(page);
        if (!p) return false;
        std::memcpy(bytes + std::size_t{k} * volume.bytes_per_sector, p->data, volume.bytes_per_sector);
    }
    return true;
}

// Every FAT entry from cluster 2 on counts a reference to the cluster it
// names. False when a sector cannot be read.
bool count_fat_links(const Volume& volume, uint8_t* run) {
    const uint32_t bps = volume.bytes_per_sector;
    const uint32_t limit = volume.cluster_limit;
    const bool fat12_table = volume.fat_type == fat12;
    const uint32_t width = volume.fat_type == fat16 ? 2 : 4;
    const uint32_t table_bytes = fat12_table ? (limit * 3 + 1) / 2 : limit * width;
    uint32_t sectors = (table_bytes + bps - 1) / bps;
    if (sectors > volume.sectors_per_fat) sectors = volume.sectors_per_fat;
    const uint32_t per_run = fat_run_bytes / bps > 0 ? fat_run_bytes / bps : 1;
    // A FAT12 table (at most 6,128 bytes) is read whole: its entries
    // straddle sectors.
    if (fat12_table && sectors > per_run) return false;
    for (uint32_t s = 0; s < sectors; s += per_run) {
        const uint32_t n = sectors - s < per_run ? sectors - s : per_run;
        if (!peek_sector_run(volume, volume.reserved_sectors + s, static_cast<uint16_t>(n), run)) return false;
        const uint32_t end_byte = n * bps;
        if (fat12_table) {
            for (uint32_t c = 2; c < limit && c * 3 / 2 + 1 < end_byte; ++c) {
                const uint8_t* p = run + c * 3 / 2;
                const uint32_t v = (c & 1) ? (p[0] >> 4 | uint32_t{p[1]} << 4) : (p[0] | (p[1] & 0x0Fu) << 8);
                if (is_data_cluster(volume, v)) count_reference(v);
            }
            continue;
        }
        const uint32_t first = s * bps / width;
        for (uint32_t c = first < 2 ? 2 : first; c < limit && (c - first) * width < end_byte; ++c) {
            const uint8_t* p = run + (c - first) * width;
            const uint32_t v = (width == 2 ? load_le16(p) : load_le32(p)) & fat_entry_mask;
            if (is_data_cluster(volume, v)) count_reference(v);
        }
    }
    return true;
}

// One pass over the first FAT and one walk of the tree, past the cache's
// pages: a FAT sector that cannot be read leaves the run without a map,
// and the ordinary code meets the failure where it reads that sector
// itself.
void make(const Volume& volume, uint16_t no_memory_message) {
    map.counts.reset();
    map.tried = true;
    map.generation = cache_generation;
    map.shape = fat_shape_of(volume);
    if (volume.fat_type != fat12 && volume.fat_type != fat16 && volume.fat_type != fat32) return;
    if (volume.cluster_limit < 2 || volume.sectors_per_fat > map_fat_sectors) return;
    FarPtr<uint8_t[]> counts = far_bytes((volume.cluster_limit + 3) / 4);
    FarPtr<PeekWindow> peek = far_new<PeekWindow>();
    FarPtr<uint8_t[]> run =
        far_bytes(fat_run_bytes > volume.bytes_per_sector ? fat_run_bytes : volume.bytes_per_sector);
    if (!counts || !peek || !run) lib_fatal(no_memory_message);
    map.counts = std::move(counts);
    if (!count_fat_links(volume, run.get())) {
        map.counts.reset();
        return;
    }
    count_directory_entries(volume, peek->fat, run.get());
}

bool ready(const Volume& volume, uint16_t no_memory_message) {
    if (!made_for(volume)) make(volume, no_memory_message);
    return map.counts != nullptr;
}

}  // namespace

uint8_t cluster_links(const Volume& volume, uint32_t cluster, uint16_t no_memory_message) {
    if (!is_data_cluster(volume, cluster) || !ready(volume, no_memory_message)) return links_unknown;
    return get(cluster);
}

// The counts stop at 2, "two or more": such a count stays, since one link
// fewer may still leave two. Only a map already made is kept up to date; one
// made later reads the change from the FAT.
void note_link_added(const Volume& volume, uint32_t to) {
    if (!made_for(volume) || !map.counts || !is_data_cluster(volume, to)) return;
    const uint8_t n = get(to);
    if (n < 2) put(to, static_cast<uint8_t>(n + 1));
}

void note_link_removed(const Volume& volume, uint32_t to) {
    if (!made_for(volume) || !map.counts || !is_data_cluster(volume, to)) return;
    const uint8_t n = get(to);
    if (n == 1) put(to, 0);
}
