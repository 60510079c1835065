// FAT entries of all three widths and the cluster chains they form.
//
// Entry n of the table lies at byte 3n/2 (FAT12), 2n (FAT16) or 4n (FAT32).
// A FAT12 entry at an odd half-byte position can straddle two sectors: its
// first byte is the last byte of one FAT sector and its second byte the first
// byte of the next one. The entry operations then handle the part in the
// caller's buffer and raise fat_entry_split; the completion operations deal
// with the part in the following sector. The library itself writes such an
// entry with write_split_entry, which orders the two sector writes so that
// what the disk holds between them does no harm. All FAT traffic goes through the
// sector cache; entries are read from the first FAT only and a changed FAT
// sector is written to every copy.
#include <cstring>
#include <initializer_list>

#include "cache/cache.h"
#include "fat/fat.h"
#include "fat/fat_window.h"
#include "fat/links.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/fat_layout.h"
#include "volume/messages.h"

uint16_t fat_entry_split = 0;

namespace {

bool known_fat_type(const Volume& volume) {
    return volume.fat_type == fat12 || volume.fat_type == fat16 || volume.fat_type == fat32;
}

void read_fat_sector(const Volume& volume, uint32_t sector, uint8_t* buffer) {
    if (cached_read(volume.drive, sector, 1, buffer) != 0) lib_end_reported();
}

}  // namespace

uint32_t fat_sector_of(const Volume& volume, uint32_t cluster) {
    switch (volume.fat_type) {
        case fat12:
            if (volume.bytes_per_sector == 0) return 0;
            return volume.reserved_sectors + quotient(3 * cluster / 2, volume.bytes_per_sector);
        case fat16:
        case fat32:
            if (volume.fat_entries_per_sector == 0) return 0;
            return volume.reserved_sectors + quotient(cluster, volume.fat_entries_per_sector);
        default: return 0;
    }
}

uint32_t get_fat_entry(const Volume& volume, const uint8_t* sector_buffer, uint32_t cluster) {
    bool straddles = false;
    const uint32_t value = fat_entry_part(volume, sector_buffer, cluster, straddles);
    if (straddles) fat_entry_split = 1;
    return value;
}

void set_fat_entry(const Volume& volume, uint8_t* sector_buffer, uint32_t cluster, uint32_t value) {
    bool straddles = false;
    store_fat_entry_part(volume, sector_buffer, cluster, value, straddles);
    if (straddles) fat_entry_split = 1;
}

uint32_t complete_split_read(const Volume& volume, uint32_t cluster, uint32_t partial) {
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_18);
    read_fat_sector(volume, fat_sector_of(volume, cluster) + 1, buffer.get());
    fat_entry_split = 0;
    return straddle_joined(cluster, partial, buffer[0]);
}

void complete_split_write(const Volume& volume, uint32_t cluster, uint32_t value) {
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_fat_damaged, volume.drive + 'A', cluster);
    const uint32_t sector = fat_sector_of(volume, cluster) + 1;
    // The other half of this byte belongs to the neighbouring entry: a buffer
    // that did not come from the disk must never be written over the FAT.
    read_fat_sector(volume, sector, buffer.get());
    buffer[0] = straddle_rest_stored(cluster, value, buffer[0]);
    write_fat_sector(volume, sector, buffer.get());
    fat_entry_split = 0;
}

namespace {

// A FAT12 entry that straddles two FAT sectors is written one sector at a
// time: between the two writes (a power cut, or a failed write that ends
// the run) the disk holds a value made of one new and one old half. Of an
// even entry the low 8 bits are the last byte of the first sector and the
// high 4 bits the low nibble of the next sector's first byte; of an odd
// entry the low 4 bits are the high nibble of that last byte and the high 8
// bits the next sector's first byte.
//
// What such a value may be depends on whether a directory entry on the
// disk reaches the cluster:
// - reached (a directory's last cluster while the directory grows): it
//   must end the chain; any cluster number would run the directory on into
//   clusters that may be another file's. Values that name no cluster end it
//   for every reader too, but fsck reports them.
// - not reached (a cluster just taken, or one whose entry was removed
//   before its chain): nobody follows it, and fsck reclaims it as lost
//   whatever cluster it names; free and end-of-chain say nothing more, while
//   1 and values past the last cluster fsck reports as out of range.
// The write is planned so that the worst value the disk can hold on the
// way is the least harmful one: both orders of the two halves are tried,
// and the ways through a third value (one half set to something else
// first, then the other half, then the first half again), whose detour
// can make, for instance, an end-of-chain mark of the first half written.
// Before a write that must reach the disk after the one before it, and
// that the cache would not write after it on its own (it writes FAT
// sectors in ascending order, and only the last bytes of a page), the
// cache is written back.
struct SplitHalves {
    uint32_t high;  // the part in the second sector
    uint32_t low;   // the part in the first sector
};

struct SplitStep {
    bool high;      // the second sector
    uint32_t part;  // its new part
};

struct SplitPlan {
    int count = 0;
    SplitStep steps[3];
    int risk = 0;
};

uint32_t split_value(bool odd, SplitHalves h) { return odd ? (h.high << 4 | h.low) : (h.high << 8 | h.low); }

// How harmful it is for the disk to hold the value for a while.
int split_risk(const Volume& volume, uint32_t value, bool reached) {
    const bool ends = value >= 0xFF8;
    const bool names_cluster = is_data_cluster(volume, value);
    if (reached) return ends ? 0 : names_cluster ? 3 : 1;
    if (ends || value == 0) return 0;
    return names_cluster || value == 0xFF7 ? 1 : 2;
}

SplitPlan plan_split_write(const Volume& volume, bool odd, SplitHalves from, SplitHalves to, bool reached) {
    SplitPlan best;
    if (from.high == to.high && from.low == to.low) return best;
    if (from.high == to.high || from.low == to.low) {
        best.count = 1;
        best.steps[0] = from.high == to.high ? SplitStep{false, to.low} : SplitStep{true, to.high};
        return best;
    }
    bool found = false;
    auto consider = [&](std::initializer_list<SplitStep> steps) {
        SplitPlan plan;
        SplitHalves at = from;
        for (const SplitStep& step : steps) {
            if (plan.count > 0) {
                const int r = split_risk(volume, split_value(odd, at), reached);
                if (r > plan.risk) plan.risk = r;
            }
            (step.high ? at.high : at.low) = step.part;
            plan.steps[plan.count++] = step;
        }
        if (!found || plan.risk < best.risk || (plan.risk == best.risk && plan.count < best.count)) best = plan;
        found = true;
    };
    // The first sector first: the order in which the cache writes them.
    consider({{false, to.low}, {true, to.high}});
    consider({{true, to.high}, {false, to.low}});
    const uint32_t high_parts = odd ? 256 : 16, low_parts = odd ? 16 : 256;
    for (uint32_t b = 0; b < high_parts; ++b)
        if (b != from.high && b != to.high) consider({{true, b}, {false, to.low}, {true, to.high}});
    for (uint32_t a = 0; a < low_parts; ++a)
        if (a != from.low && a != to.low) consider({{false, a}, {true, to.high}, {false, to.low}});
    return best;
}

SplitHalves split_halves(bool odd, uint32_t value) {
    if ((value & 0xFFFF) == 0xFFFF) value = 0xFFF;
    value &= 0xFFF;
    return odd ? SplitHalves{value >> 4, value & 0x0F} : SplitHalves{value >> 8, value & 0xFF};
}

}  // namespace

int split_write_risk(const Volume& volume, uint32_t cluster, uint32_t old_value, uint32_t value, bool reached) {
    const bool odd = (cluster & 1) != 0;
    return plan_split_write(volume, odd, split_halves(odd, old_value), split_halves(odd, value), reached).risk;
}

void write_split_entry(const Volume& volume, uint32_t cluster, uint32_t value, bool reached) {
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_fat_damaged, volume.drive + 'A', cluster);
    const uint32_t last = volume.bytes_per_sector - 1u;
    const uint32_t first_sector = fat_sector_of(volume, cluster);
    const bool odd = (cluster & 1) != 0;

    read_fat_sector(volume, first_sector, buffer.get());
    SplitHalves from{0, odd ? uint32_t{buffer[last]} >> 4 : uint32_t{buffer[last]}};
    read_fat_sector(volume, first_sector + 1, buffer.get());
    from.high = odd ? buffer[0] : buffer[0] & 0x0Fu;
    const SplitHalves to = split_halves(odd, value);

    const SplitPlan plan = plan_split_write(volume, odd, from, to, reached);
    for (int i = 0; i < plan.count; ++i) {
        const SplitStep& step = plan.steps[i];
        // The cache writes the first sector before the second; any other
        // order, and a sector written twice, needs the write-back between.
        if (i > 0 && !(plan.steps[i - 1].high == false && step.high)) cache_write_back();
        const uint32_t sector = first_sector + (step.high ? 1 : 0);
        read_fat_sector(volume, sector, buffer.get());
        if (step.high)
            buffer[0] = odd ? static_cast<uint8_t>(step.part) : static_cast<uint8_t>((buffer[0] & 0xF0) | step.part);
        else
            buffer[last] =
                odd ? static_cast<uint8_t>((buffer[last] & 0x0F) | step.part << 4) : static_cast<uint8_t>(step.part);
        write_fat_sector(volume, sector, buffer.get());
    }
}

namespace {

// Whether a value could stand at entry n of a sound FAT: entry 0 holds a
// media byte (0xF0, or 0xF8 and above) below bits that are all set
// (fsck.fat takes a FAT whose entry 0 is otherwise for corrupt); entry 1
// holds the end mark and the dirty flags; any other entry is free, a
// cluster of the volume, the bad mark or an end mark.
bool plausible_entry(const Volume& volume, uint32_t n, uint32_t value) {
    if (n == 1) return true;
    const uint32_t end = end_of_chain_mark(volume);
    if (n == 0) {
        const uint32_t high_bits = end & ~uint32_t{0xFF};
        const uint32_t media = value & 0xFFu;
        return (value & high_bits) == high_bits && (media == 0xF0 || media >= 0xF8);
    }
    value &= fat_entry_mask;
    return value == 0 || is_data_cluster(volume, value) || value >= end - 1;
}

// Entry n's value in the FAT sector `sector` (the table's byte `first` on),
// when both of its bytes lie in it.
bool entry_in_sector(const Volume& volume, const uint8_t* bytes, uint32_t sector, uint32_t first, uint32_t n,
                     uint32_t& value) {
    switch (volume.fat_type) {
        case fat12: {
            if (fat_sector_of(volume, n) != sector) return false;
            bool straddles = false;
            value = fat_entry_part(volume, bytes, n, straddles);
            return !straddles;
        }
        case fat16: value = load_le16(bytes + (n * 2 - first)); return true;
        default: value = load_le32(bytes + (n * 4 - first)); return true;
    }
}

// A changed FAT sector goes to every copy, and with it whatever the first
// copy holds there. Where a copy differs from the first in an entry and the
// first holds a value no sound FAT holds there, the first copy is the one
// damaged: written, its damage would replace the sound copy's entries, and
// fsck.fat could no longer fall back on it. The run stops before either copy
// changes (message 32). Entries that differ but are plausible in the first
// copy (a copy left behind by an earlier cut, or one that another system
// keeps apart) are written over as before.
//
// Once a sector has been compared and written, its copies differ only in
// what the run itself changed since, which is sound: each sector is
// compared once in a run (the last ones compared are remembered, until the
// cache reads the disk afresh).
struct ComparedSector {
    uint32_t generation;
    uint32_t sector;
    uint8_t drive;
    bool valid;
};
ComparedSector compared[16];

bool compared_already(const Volume& volume, uint32_t sector) {
    const ComparedSector& memo = compared[sector % 16];
    return memo.valid && memo.generation == cache_generation && memo.sector == sector && memo.drive == volume.drive;
}

void refuse_damaged_first_copy(const Volume& volume, uint32_t sector, const uint8_t* new_first) {
    static uint8_t other[512];
    const uint32_t bps = volume.bytes_per_sector;
    if (volume.fat_count < 2 || bps > sizeof other || sector < volume.reserved_sectors) return;
    if (compared_already(volume, sector)) return;
    const ComparedSector here{cache_generation, sector, volume.drive, true};
    const uint32_t first = (sector - volume.reserved_sectors) * bps;  // byte of the table
    const uint32_t width = volume.fat_type == fat12 ? 0 : volume.fat_type == fat16 ? 2 : 4;
    const uint32_t n_first = width ? first / width : first * 2 / 3;
    const uint32_t n_end = width ? (first + bps) / width : ((first + bps) * 2 + 2) / 3;
    for (uint32_t k = 1; k < volume.fat_count; ++k) {
        // An unreadable copy is only written, as before.
        const uint8_t* copy = cached_view(volume.drive, sector + k * volume.sectors_per_fat, other);
        if (!copy) continue;
        if (std::memcmp(copy, new_first, bps) == 0) continue;
        for (uint32_t n = n_first; n < n_end && n < volume.cluster_limit; ++n) {
            uint32_t mine, theirs;
            if (!entry_in_sector(volume, new_first, sector, first, n, mine) ||
                !entry_in_sector(volume, copy, sector, first, n, theirs))
                continue;
            if (mine != theirs && !plausible_entry(volume, n, mine)) lib_fatal(msg_fat_probably_damaged);
        }
    }
    compared[sector % 16] = here;
}

}  // namespace

void write_fat_sector(const Volume& volume, uint32_t sector, const uint8_t* sector_buffer) {
    refuse_damaged_first_copy(volume, sector, sector_buffer);
    for (uint32_t k = 0; k < volume.fat_count; ++k)
        cached_write(volume.drive, sector + k * volume.sectors_per_fat, 1, sector_buffer, kind_fat);
}

void write_fat_sector_in_place(const Volume& volume, uint32_t sector, const uint8_t* bytes, uint8_t* buffer) {
    // The comparison may take pages of the cache, the one of the bytes too.
    if (bytes == buffer || !compared_already(volume, sector)) {
        if (bytes != buffer) std::memcpy(buffer, bytes, volume.bytes_per_sector);
        write_fat_sector(volume, sector, buffer);
        return;
    }
    cached_write(volume.drive, sector, 1, bytes, kind_fat);
    if (volume.fat_count < 2) return;
    std::memcpy(buffer, bytes, volume.bytes_per_sector);
    for (uint32_t k = 1; k < volume.fat_count; ++k)
        cached_write(volume.drive, sector + k * volume.sectors_per_fat, 1, buffer, kind_fat);
}

uint32_t end_of_chain_mark(const Volume& volume) {
    switch (volume.fat_type) {
        case fat12: return 0xFF8;
        case fat16: return 0xFFF8;
        default: return 0x0FFFFFF8;
    }
}

bool is_end_of_chain(const Volume& volume, uint32_t value) {
    return (value & fat_entry_mask) >= end_of_chain_mark(volume);
}

bool is_data_cluster(const Volume& volume, uint32_t value) { return value >= 2 && value < volume.cluster_limit; }

bool chain_guard_step(const Volume& volume, ChainGuard& guard, uint32_t cluster) {
    // Brent's cycle test: the cluster reached at every power-of-two step is
    // remembered; a chain that loops comes back to it within a few rounds of
    // the loop, one that does not can never repeat a cluster.
    if (cluster == guard.mark && guard.steps > 0) return false;
    ++guard.steps;
    if (guard.steps > volume.cluster_limit) return false;
    if ((guard.steps & (guard.steps - 1)) == 0) guard.mark = cluster;
    return true;
}

uint32_t find_free_cluster(Volume& volume) {
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_20);
    if (!known_fat_type(volume)) {
        buffer.reset();
        lib_fatal(msg_unknown_fat_type_21);
    }
    FatWindow fat{FatRead::copy, buffer.get()};
    // Clusters 0 and 1 hold the media byte and the dirty flags, never data:
    // a hint below 2 (a damaged FSInfo sector) starts at 2.
    uint32_t start = volume.next_free_hint < 2 ? 2 : volume.next_free_hint;
    for (;;) {
        // Each pass reads its first FAT sector afresh.
        fat_window_drop(fat);
        for (uint32_t c = start; c < volume.cluster_limit; ++c) {
            const uint32_t v = fat_window_entry(volume, fat, c);
            if ((v & fat_entry_mask) == 0 && free_cluster_is_unlinked(volume, c, msg_no_memory_20)) {
                // The hint stays on the cluster returned, also when it is the
                // last one: the allocation that follows takes exactly this
                // cluster first, and the next search wraps on its own.
                volume.next_free_hint = c;
                return c;
            }
        }
        volume.next_free_hint = 2;
        if (start == 2) return 0;  // both passes found nothing: the volume is full
        start = 2;
    }
}

bool is_chain_link(const Volume& volume, uint32_t value) {
    value &= fat_entry_mask;
    return value != 0 && value < end_of_chain_mark(volume) && is_data_cluster(volume, value);
}

uint16_t next_cluster(const Volume& volume, ChainPosition& position) {
    if (!known_fat_type(volume)) lib_fatal(msg_unknown_fat_type_23);
    uint32_t v;
    {
        FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
        if (!buffer) lib_fatal(msg_no_memory_22);
        // Looked at where the cache keeps it: nothing else is read before
        // the entry is taken from it.
        FatWindow fat{FatRead::view, buffer.get()};
        v = fat_window_entry(volume, fat, position.cluster);
    }
    // 0 and the end marks end a chain. So does any other value that names no
    // data cluster (1, the reserved values, the bad-cluster mark, numbers past
    // the last cluster): followed, it would lead out of the data area.
    if (!is_chain_link(volume, v)) return 1;
    v &= fat_entry_mask;
    position.cluster = v;
    position.first_sector = cluster_to_sector(volume, v);
    return 0;
}
