// Cluster allocation: appending clusters to a chain in every FAT copy, and
// the upkeep of the FAT32 file-system information sector.

#include <cstring>

#include "cache/cache.h"
#include "fat/fat.h"
#include "fat/fat_watch.h"
#include "fat/fat_window.h"
#include "fat/links.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/fat_layout.h"

namespace {

constexpr uint32_t end_of_chain = 0x0FFFFFF8;  // FAT12/16 keep its low 12/16 bits

}  // namespace

namespace {

// One growth of a chain: where it stands, the FAT window its entries go
// through, and what has been taken so far.
struct Growth {
    Volume& volume;
    ChainPosition& position;
    uint16_t kind;
    FatWindow w;
    const uint8_t* zeros;
    uint32_t appended = 0;
    uint32_t last = 0;
    bool end_reached = false;
};

// Follows the chain from position to its last cluster; true when it had to
// go on from the first. A loop is a damaged FAT.
bool walk_to_chain_end(Volume& volume, ChainPosition& position) {
    // Start cluster 0 names the root directory; on FAT32 that is a chain
    // like any other, never FAT entry 0.
    if (position.cluster == 0 && volume.fat_type == fat32)
        position = ChainPosition{volume.root_cluster, cluster_to_sector(volume, volume.root_cluster)};
    if (!is_data_cluster(volume, position.cluster)) lib_fatal(msg_fat_probably_damaged);
    ChainGuard guard;
    bool walked = false;
    while (next_cluster(volume, position) == 0) {
        walked = true;
        if (!chain_guard_step(volume, guard, position.cluster)) lib_fatal(msg_fat_probably_damaged);
    }
    return walked;
}

// A cluster the FAT marks free and that nothing else still names.
bool takeable(Growth& g, uint32_t c) {
    return (fat_window_entry(g.volume, g.w, c) & fat_entry_mask) == 0 &&
           free_cluster_is_unlinked(g.volume, c, msg_no_memory_29);
}

// Marks c as the chain's new end and links it behind the old one.
void take(Growth& g, uint32_t c) {
    Volume& volume = g.volume;
    volume.next_free_hint = c;
    uint32_t old = fat_window_entry(volume, g.w, c);
    fat_window_write(volume, g.w, c, (old & fat32_reserved_bits) | end_of_chain);
    g.last = c;
    const ChainPosition taken{c, cluster_to_sector(volume, c)};
    if (g.kind == kind_directory) {
        for (uint32_t s = 0; s < volume.sectors_per_cluster; s++)
            cached_write(volume.drive, taken.first_sector + s, 1, g.zeros, kind_directory);
    }
    if (g.position.cluster != c) {
        // A directory that grows may be on the disk already: the new
        // cluster reaches the disk cleared and marked in use before the
        // link that makes it part of the directory, so that a power cut
        // never leaves the directory reaching a free cluster or stale
        // data.
        if (g.kind == kind_directory) {
            fat_window_flush(volume, g.w);
            cache_write_back();
        }
        uint32_t prev = fat_window_entry(volume, g.w, g.position.cluster);
        fat_window_write(volume, g.w, g.position.cluster, (prev & fat32_reserved_bits) | c, g.end_reached);
        note_link_added(volume, c);
    }
    g.end_reached = false;
    g.position = taken;
    g.appended++;
}

// A directory whose last FAT12 entry straddles two FAT sectors: while the
// link to the new cluster is half written, the directory's chain must end.
// Of every free cluster only some make the half written first an
// end-of-chain mark (see write_split_entry), and the first such cluster is
// taken, where there is one; the rest of the chain follows as the search
// finds it.
void take_straddle_safe_first(Growth& g, uint32_t start) {
    Volume& volume = g.volume;
    const uint32_t end_entry = fat_window_entry(volume, g.w, g.position.cluster);
    for (uint32_t n = 0, c = start; n + 2 < volume.cluster_limit; ++n, c = c + 1 < volume.cluster_limit ? c + 1 : 2) {
        if (!takeable(g, c)) continue;
        if (split_write_risk(volume, g.position.cluster, end_entry, (end_entry & fat32_reserved_bits) | c, true) != 0)
            continue;
        take(g, c);
        break;
    }
}

// One pass from start to the end, then once from 2 up to start.
void take_free_clusters(Growth& g, uint32_t start, uint32_t count) {
    uint32_t stop = g.volume.cluster_limit;
    bool second_pass = false;
    for (uint32_t c = start; g.appended < count;) {
        if (c >= stop) {
            if (second_pass || start == 2) break;
            second_pass = true;
            c = 2;
            stop = start;
            continue;
        }
        if (takeable(g, c)) take(g, c);
        c++;
    }
}

}  // namespace

uint32_t allocate_chain(Volume& volume, ChainPosition& position, uint32_t count, uint16_t kind) {
    if (volume.fat_type != fat12 && volume.fat_type != fat16 && volume.fat_type != fat32)
        lib_fatal(msg_unknown_fat_type_28);
    const bool walked = walk_to_chain_end(volume, position);

    FarPtr<uint8_t[]> fat_buffer = far_bytes(volume.bytes_per_sector);
    FarPtr<uint8_t[]> zeros = far_bytes(volume.bytes_per_sector);
    if (!fat_buffer || !zeros) lib_fatal(msg_no_memory_29);
    memset(zeros.get(), 0, volume.bytes_per_sector);
    Growth g{volume, position, kind, FatWindow{FatRead::copy, fat_buffer.get()}, zeros.get()};

    // Only a proper chain end is extended. The one exception is a chain just
    // begun: the cluster that find_free_cluster returned is still free, and
    // the hint names it, so the search below takes it first. Any other end
    // (free, a bad-cluster mark, a value that names no cluster) is a damaged
    // FAT: growing a directory from there could clear clusters in use.
    uint32_t end_value = fat_window_entry(volume, g.w, position.cluster) & fat_entry_mask;
    bool fresh = end_value == 0 && !walked && volume.next_free_hint == position.cluster;
    if (!fresh && !is_end_of_chain(volume, end_value)) lib_fatal(msg_fat_probably_damaged);
    // The end of a chain that was there before (a directory that grows) may
    // be reached from the disk; the clusters taken here are not until their
    // entry is written.
    g.end_reached = !fresh;

    const uint32_t start = is_data_cluster(volume, volume.next_free_hint) ? volume.next_free_hint : 2;
    if (g.end_reached && count > 0 && fat_entry_straddles(volume, position.cluster)) take_straddle_safe_first(g, start);
    take_free_clusters(g, start, count);

    fat_window_flush(volume, g.w);
    fat_buffer.reset();
    zeros.reset();
    if (g.appended < count) {
        // Volume full: the chain so far is valid and ends with end of chain.
        update_fsinfo(volume, static_cast<int32_t>(g.appended), g.last);
        return g.appended;
    }
    uint32_t hint = find_free_cluster(volume);
    update_fsinfo(volume, static_cast<int32_t>(g.appended), hint);
    return g.appended;
}

uint32_t count_free_clusters(Volume& volume, uint32_t up_to) {
    if (up_to == 0) return 0;
    if (volume.fat_type != fat12 && volume.fat_type != fat16 && volume.fat_type != fat32)
        lib_fatal(msg_unknown_fat_type_28);
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_29);
    FatWindow w{FatRead::copy, buffer.get()};
    uint32_t found = 0;
    // The clusters known to be in use from 2 on count nothing: the scan
    // starts behind them, and remembers how far the clusters in use go.
    uint32_t c = used_clusters_end(volume);
    uint32_t first_free = 0;
    for (; c < volume.cluster_limit && found < up_to; c++) {
        if ((fat_window_entry(volume, w, c) & fat_entry_mask) == 0 &&
            free_cluster_is_unlinked(volume, c, msg_no_memory_29)) {
            if (found++ == 0) first_free = c;
        }
    }
    note_used_clusters_end(volume, found > 0 ? first_free : c);
    return found;
}

FsInfoRead read_fsinfo(const Volume& volume, FsInfo& info) {
    auto sector = far_bytes(volume.bytes_per_sector);
    if (!sector) {
        lib_message(msg_no_memory_27);
        return FsInfoRead::no_memory;
    }
    cached_read(volume.drive, volume.fsinfo_sector, 1, sector.get());
    const uint8_t* s = sector.get();
    if (volume.bytes_per_sector < fsi_bytes || !fsinfo_signatures_hold(s)) return FsInfoRead::invalid;
    info.free_count = load_le32(s + fsi_free_count);
    info.next_free = load_le32(s + fsi_next_free);
    return FsInfoRead::valid;
}

uint16_t update_fsinfo(Volume& volume, int32_t used_change, uint32_t next_free) {
    if (volume.fat_type != fat32) return 1;
    if (used_change == 0) return 0;
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_27);
    // Changed where the cache keeps it (the buffer when the sector does not
    // go through the cache). The sector only advises other systems; one that
    // cannot be read is left as it is rather than overwritten with a guess.
    uint8_t* p = cached_modify(volume.drive, volume.fsinfo_sector, buffer.get());
    if (!p) return 0;
    if (volume.bytes_per_sector < fsi_bytes || !fsinfo_signatures_hold(p)) return 0;
    uint32_t free_count = load_le32(p + fsi_free_count);
    if (free_count != free_count_unknown)
        store_le32(p + fsi_free_count, free_count - static_cast<uint32_t>(used_change));
    if (next_free != 0) store_le32(p + fsi_next_free, next_free);
    cached_write(volume.drive, volume.fsinfo_sector, 1, p, kind_other);
    return 0;
}
