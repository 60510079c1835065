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

uint32_t allocate_chain(Volume& volume, ChainPosition& position, uint32_t count, uint16_t kind) {
    if (volume.fat_type != fat12 && volume.fat_type != fat16 && volume.fat_type != fat32)
        lib_fatal(msg_unknown_fat_type_28);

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

    FarPtr<uint8_t[]> fat_buffer = far_bytes(volume.bytes_per_sector);
    FarPtr<uint8_t[]> zeros = far_bytes(volume.bytes_per_sector);
    if (!fat_buffer || !zeros) lib_fatal(msg_no_memory_29);
    memset(zeros.get(), 0, volume.bytes_per_sector);
    FatWindow w{FatRead::copy, fat_buffer.get()};

    uint32_t appended = 0;
    uint32_t last = 0;
    bool end_reached = false;

    auto take = [&](uint32_t c) {
        volume.next_free_hint = c;
        uint32_t old = fat_window_entry(volume, w, c);
        fat_window_write(volume, w, c, (old & fat32_reserved_bits) | end_of_chain);
        last = c;
        const ChainPosition taken{c, cluster_to_sector(volume, c)};
        if (kind == kind_directory) {
            for (uint32_t s = 0; s < volume.sectors_per_cluster; s++)
                cached_write(volume.drive, taken.first_sector + s, 1, zeros.get(), kind_directory);
        }
        if (position.cluster != c) {
            // A directory that grows may be on the disk already: the new
            // cluster reaches the disk cleared and marked in use before the
            // link that makes it part of the directory, so that a power cut
            // never leaves the directory reaching a free cluster or stale
            // data.
            if (kind == kind_directory) {
                fat_window_flush(volume, w);
                cache_write_back();
            }
            uint32_t prev = fat_window_entry(volume, w, position.cluster);
            fat_window_write(volume, w, position.cluster, (prev & fat32_reserved_bits) | c, end_reached);
            note_link_added(volume, c);
        }
        end_reached = false;
        position = taken;
        appended++;
    };

    // Only a proper chain end is extended. The one exception is a chain just
    // begun: the cluster that find_free_cluster returned is still free, and
    // the hint names it, so the search below takes it first. Any other end
    // (free, a bad-cluster mark, a value that names no cluster) is a damaged
    // FAT: growing a directory from there could clear clusters in use.
    uint32_t end_value = fat_window_entry(volume, w, position.cluster) & fat_entry_mask;
    bool fresh = end_value == 0 && !walked && volume.next_free_hint == position.cluster;
    if (!fresh && !is_end_of_chain(volume, end_value)) lib_fatal(msg_fat_probably_damaged);
    // The end of a chain that was there before (a directory that grows) may
    // be reached from the disk; the clusters taken here are not until their
    // entry is written.
    end_reached = !fresh;

    // One pass from the hint to the end, then once from 2 up to the hint.
    uint32_t start = is_data_cluster(volume, volume.next_free_hint) ? volume.next_free_hint : 2;
    uint32_t stop = volume.cluster_limit;

    // A directory whose last FAT12 entry straddles two FAT sectors: while
    // the link to the new cluster is half written, the directory's chain
    // must end. Of every free cluster only some make the half written first
    // an end-of-chain mark (see write_split_entry), and the first such
    // cluster is taken, where there is one; the rest of the chain follows
    // as the search finds it.
    if (end_reached && count > 0 && fat_entry_straddles(volume, position.cluster)) {
        const uint32_t end_entry = fat_window_entry(volume, w, position.cluster);
        for (uint32_t n = 0, c = start; n + 2 < volume.cluster_limit;
             ++n, c = c + 1 < volume.cluster_limit ? c + 1 : 2) {
            if ((fat_window_entry(volume, w, c) & fat_entry_mask) != 0 ||
                !free_cluster_is_unlinked(volume, c, msg_no_memory_29))
                continue;
            if (split_write_risk(volume, position.cluster, end_entry, (end_entry & fat32_reserved_bits) | c, true) != 0)
                continue;
            take(c);
            break;
        }
    }
    bool second_pass = false;
    for (uint32_t c = start; appended < count;) {
        if (c >= stop) {
            if (second_pass || start == 2) break;
            second_pass = true;
            c = 2;
            stop = start;
            continue;
        }
        if ((fat_window_entry(volume, w, c) & fat_entry_mask) == 0 &&
            free_cluster_is_unlinked(volume, c, msg_no_memory_29))
            take(c);
        c++;
    }

    fat_window_flush(volume, w);
    fat_buffer.reset();
    zeros.reset();
    if (appended < count) {
        // Volume full: the chain so far is valid and ends with end of chain.
        update_fsinfo(volume, static_cast<int32_t>(appended), last);
        return appended;
    }
    uint32_t hint = find_free_cluster(volume);
    update_fsinfo(volume, static_cast<int32_t>(appended), hint);
    return appended;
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
