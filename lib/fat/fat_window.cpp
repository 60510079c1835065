// FAT entries in their sectors, and the window that walks the table (see
// fat_window.h).
#include "fat/fat_window.h"

#include <cstring>

#include "cache/cache.h"
#include "fat/fat.h"
#include "fat/peek.h"
#include "platform/bytes.h"
#include "volume/fat_layout.h"
#include "volume/messages.h"

namespace {

// Byte of a FAT12 entry within the first FAT: 3n/2, the half-byte of an odd
// entry rounded down. Within its sector the entry straddles the sector end
// when that byte is the sector's last.
uint32_t fat12_offset(uint32_t cluster) { return (cluster / 2) * 3 + (cluster & 1); }

// Where a FAT16 or FAT32 entry lies in its sector.
uint32_t wide_offset(const Volume& volume, uint32_t cluster) {
    return remainder_of(cluster, volume.fat_entries_per_sector) * (volume.fat_type == fat32 ? 4 : 2);
}

}  // namespace

uint32_t fat_entry_part(const Volume& volume, const uint8_t* bytes, uint32_t cluster, bool& straddles) {
    straddles = false;
    switch (volume.fat_type) {
        case fat12: {
            const uint32_t bps = volume.bytes_per_sector;
            if (bps == 0) return 0;
            const uint32_t r = remainder_of(fat12_offset(cluster), bps);
            straddles = r + 1 >= bps;
            if ((cluster & 1) == 0) {
                // Even entry: low 8 bits in byte r, high 4 in the low nibble of r+1.
                if (straddles) return bytes[r];
                return bytes[r] + ((bytes[r + 1] & 0x0Fu) << 8);
            }
            // Odd entry: low 4 bits in the high nibble of byte r, high 8 in r+1.
            if (straddles) return static_cast<uint32_t>(bytes[r] >> 4);
            return static_cast<uint32_t>(bytes[r] >> 4) + (static_cast<uint32_t>(bytes[r + 1]) << 4);
        }
        case fat16:
            if (volume.fat_entries_per_sector == 0) return 0;
            return load_le16(bytes + wide_offset(volume, cluster));
        case fat32:
            // Unmasked: the top 4 bits are reserved and must be kept on write.
            if (volume.fat_entries_per_sector == 0) return 0;
            return load_le32(bytes + wide_offset(volume, cluster));
        default: return 0;
    }
}

uint32_t straddle_joined(uint32_t cluster, uint32_t part, uint8_t next_first) {
    if ((cluster & 1) == 0) return part + ((next_first & 0x0Fu) << 8);
    return part + (static_cast<uint32_t>(next_first) << 4);
}

void store_fat_entry_part(const Volume& volume, uint8_t* bytes, uint32_t cluster, uint32_t value, bool& straddles) {
    straddles = false;
    switch (volume.fat_type) {
        case fat12: {
            const uint32_t bps = volume.bytes_per_sector;
            if (bps == 0) return;
            if ((value & 0xFFFF) == 0xFFFF) value = 0xFFF;
            const uint32_t r = remainder_of(fat12_offset(cluster), bps);
            straddles = r + 1 >= bps;
            if ((cluster & 1) == 0) {
                bytes[r] = static_cast<uint8_t>(value);
                if (!straddles) bytes[r + 1] = static_cast<uint8_t>((bytes[r + 1] & 0xF0) | ((value >> 8) & 0x0F));
            } else {
                bytes[r] = static_cast<uint8_t>((bytes[r] & 0x0F) | ((value & 0x0F) << 4));
                if (!straddles) bytes[r + 1] = static_cast<uint8_t>(value >> 4);
            }
            return;
        }
        case fat16:
            if (volume.fat_entries_per_sector == 0) return;
            store_le16(bytes + wide_offset(volume, cluster), static_cast<uint16_t>(value));
            return;
        case fat32:
            if (volume.fat_entries_per_sector == 0) return;
            store_le32(bytes + wide_offset(volume, cluster), value);
            return;
        default: return;
    }
}

bool fat_entry_straddles(const Volume& volume, uint32_t cluster) {
    const uint32_t bps = volume.bytes_per_sector;
    return volume.fat_type == fat12 && bps != 0 && remainder_of(fat12_offset(cluster), bps) == bps - 1;
}

uint8_t straddle_rest_stored(uint32_t cluster, uint32_t value, uint8_t next_first) {
    if ((cluster & 1) == 0) return static_cast<uint8_t>((next_first & 0xF0) | ((value >> 8) & 0x0F));
    return static_cast<uint8_t>(value >> 4);
}

namespace {

// The bytes of the held sector where the entry of `cluster` begins, for
// FAT16 and FAT32 (whose entries never straddle sectors); null when the
// window does not hold that sector.
const uint8_t* held_entry(const Volume& volume, const FatWindow& w, uint32_t cluster) {
    const uint32_t per = volume.fat_entries_per_sector;
    if (!w.bytes || per == 0 || cluster - w.first_cluster >= per) return nullptr;
    if (volume.fat_type == fat32) return w.bytes + (cluster - w.first_cluster) * 4;
    if (volume.fat_type == fat16) return w.bytes + (cluster - w.first_cluster) * 2;
    return nullptr;
}

// Takes `sector` into the window (the one held before written first when it
// changed). False when it cannot be read; the window then holds nothing,
// so that a stale buffer is never written back over the FAT in every copy.
bool window_load(const Volume& volume, FatWindow& w, uint32_t sector) {
    if (w.bytes && w.sector == sector) return true;
    fat_window_flush(volume, w);
    w.bytes = nullptr;
    switch (w.read) {
        case FatRead::copy:
            if (cached_read(volume.drive, sector, 1, w.buffer) != 0) return false;
            w.bytes = w.buffer;
            break;
        case FatRead::view: w.bytes = cached_view(volume.drive, sector, w.buffer); break;
        case FatRead::modify: w.bytes = cached_modify(volume.drive, sector, w.buffer); break;
        case FatRead::peek:
            if (!peek_sector(volume, sector, w.buffer)) return false;
            w.bytes = w.buffer;
            break;
    }
    if (!w.bytes) return false;
    w.sector = sector;
    w.first_cluster = (sector - volume.reserved_sectors) * uint32_t{volume.fat_entries_per_sector};
    return true;
}

// The rest of a straddling FAT12 entry whose part is `part`, from the
// sector after the held one.
bool join_straddle(const Volume& volume, FatWindow& w, uint32_t cluster, uint32_t& part) {
    if (w.read == FatRead::peek) {
        const uint32_t next = w.sector + 1;
        if (!w.next_held || w.next_sector != next) {
            w.next_held = false;
            if (!peek_sector(volume, next, w.next_buffer)) return false;
            w.next_sector = next;
            w.next_held = true;
        }
        part = straddle_joined(cluster, part, w.next_buffer[0]);
        return true;
    }
    // The other half comes through the cache: a sector held where the cache
    // keeps it is kept as a copy of the window's own from here.
    if (w.bytes != w.buffer) {
        std::memcpy(w.buffer, w.bytes, volume.bytes_per_sector);
        w.bytes = w.buffer;
    }
    part = complete_split_read(volume, cluster, part);
    return true;
}

}  // namespace

bool fat_window_read(const Volume& volume, FatWindow& w, uint32_t cluster, uint32_t& value) {
    if (const uint8_t* p = held_entry(volume, w, cluster)) {
        value = volume.fat_type == fat32 ? load_le32(p) : load_le16(p);
        return true;
    }
    if (!window_load(volume, w, fat_sector_of(volume, cluster))) return false;
    bool straddles = false;
    value = fat_entry_part(volume, w.bytes, cluster, straddles);
    return !straddles || join_straddle(volume, w, cluster, value);
}

uint32_t fat_window_entry(const Volume& volume, FatWindow& w, uint32_t cluster) {
    uint32_t value = 0;
    if (!fat_window_read(volume, w, cluster, value)) lib_end_reported();
    return value;
}

void fat_window_write(const Volume& volume, FatWindow& w, uint32_t cluster, uint32_t value, bool reached) {
    if (fat_entry_straddles(volume, cluster)) {
        // Both halves are written past the window, from the cache.
        fat_window_flush(volume, w);
        fat_window_drop(w);
        write_split_entry(volume, cluster, value, reached);
        return;
    }
    if (!held_entry(volume, w, cluster) && !window_load(volume, w, fat_sector_of(volume, cluster))) lib_end_reported();
    // The window's bytes are its buffer or a page taken to be changed.
    uint8_t* bytes = const_cast<uint8_t*>(w.bytes);
    if (volume.fat_type == fat32) {
        bool straddles = false;
        const uint32_t old = fat_entry_part(volume, bytes, cluster, straddles);
        value = (old & fat32_reserved_bits) | (value & fat_entry_mask);
    }
    bool straddles = false;
    store_fat_entry_part(volume, bytes, cluster, value, straddles);
    w.changed = true;
}

void fat_window_flush(const Volume& volume, FatWindow& w) {
    if (!w.changed || !w.bytes) return;
    write_fat_sector_in_place(volume, w.sector, w.bytes, w.buffer);
    w.changed = false;
}

void fat_window_drop(FatWindow& w) {
    w.bytes = nullptr;
    w.changed = false;
    w.next_held = false;
}
