// The mount of a FAT volume: boot sector and FSInfo sector into the Volume
// record.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "cache/cache.h"
#include "fat/dir_order.h"
#include "fat/fat.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/fat_layout.h"
#include "volume/messages.h"
#include "volume/volume.h"

namespace {

// Volumes with more clusters than this by the size rule are none of the
// three FAT types.
constexpr uint32_t largest_cluster_count = 0x10000000;

// The fewest data clusters of a FAT16 volume. A FAT16 layout with more
// clusters than its 16-bit entries can number is refused with the geometry.
constexpr uint64_t fat16_fewest_clusters = 4085;

bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Why the boot sector was found implausible, on standard error: message 50
// alone does not tell a volume made with 4096-byte sectors from a damaged
// one.
void say_why(const char* format, ...) __attribute__((format(printf, 1, 2)));
void say_why(const char* format, ...) {
    char line[160];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    con_error_line(line);
}

// The volume cannot be handled without divisions by zero or buffers too
// small for its sectors: it ends the program, message 50 printed once, the
// reason said after it.
template <typename... Args>
[[noreturn]] void refuse_volume(bool already_reported, const char* why, Args... args) {
    if (!already_reported) lib_message(msg_implausible_geometry);
    say_why(why, args...);
    lib_end_reported();
}

const char sector_size_why[] = "Sektoren von %u Bytes werden nicht unterst\x81tzt (nur 256 und 512 Bytes)";

// Entries the first FAT can hold, by the width of its entries.
uint64_t fat_capacity(const Volume& volume) {
    uint64_t bytes = uint64_t{volume.sectors_per_fat} * volume.bytes_per_sector;
    switch (volume.fat_type) {
        case fat12: return bytes * 2 / 3;
        case fat16: return bytes / 2;
        default: return bytes / 4;
    }
}

// The first entry value that marks a bad cluster: no cluster number may reach
// it, or a chain through that cluster would read as damaged or ended.
uint32_t first_reserved_value(const Volume& volume) {
    switch (volume.fat_type) {
        case fat12: return 0xFF7;
        case fat16: return 0xFFF7;
        default: return 0x0FFFFFF7;
    }
}

// The layout of a FAT12/16 volume: the fixed root area behind the FATs,
// then the data area. The area must be whole sectors, and its size in bytes
// a 16-bit value (at most 2047 entries), or the volume is refused.
void lay_out_fixed_root(Volume& volume, const Bpb& bpb, bool reported) {
    const uint16_t bps = volume.bytes_per_sector;
    if (volume.root_entries > 2047 || (volume.root_entries * 32) % bps != 0) {
        refuse_volume(reported,
                      "Ein Stammverzeichnis mit %lu Eintr\x84gen wird nicht unterst\x81tzt "
                      "(h\224chstens 2047, ganze Sektoren)",
                      static_cast<unsigned long>(volume.root_entries));
    }
    volume.root_sectors = static_cast<uint16_t>(volume.root_entries * 32 / bps);
    volume.first_root_sector = volume.reserved_sectors + uint32_t{volume.fat_count} * volume.sectors_per_fat;
    volume.first_data_sector = volume.first_root_sector + volume.root_sectors;
    volume.root_cluster = 0;
    std::memset(volume.label, 0, sizeof volume.label);
    std::memcpy(volume.label, bpb.label, 11);
}

// The layout of a FAT32 volume: the data area right behind the FATs, the
// root a chain in it.
void lay_out_fat32(Volume& volume, const Bpb& bpb) {
    volume.root_sectors = 0;
    volume.root_cluster = bpb.root_cluster;
    volume.first_data_sector = volume.reserved_sectors + uint32_t{volume.fat_count} * volume.sectors_per_fat;
    volume.fsinfo_sector = bpb.fsinfo_sector;
    volume.first_root_sector = (volume.root_cluster - 2) * volume.sectors_per_cluster + volume.first_data_sector;
    std::memset(volume.label, 0, sizeof volume.label);
    std::memcpy(volume.label, bpb.label32, 11);
}

}  // namespace

Bpb decode_bpb(const uint8_t* b) {
    Bpb bpb{};
    bpb.bytes_per_sector = load_le16(b + bpb_bytes_per_sector);
    bpb.sectors_per_cluster = b[bpb_sectors_per_cluster];
    bpb.reserved_sectors = load_le16(b + bpb_reserved_sectors);
    bpb.fat_count = b[bpb_fat_count];
    bpb.root_entries = load_le16(b + bpb_root_entries);
    bpb.media_descriptor = b[bpb_media];
    const uint16_t sectors_per_fat16 = load_le16(b + bpb_sectors_per_fat16);
    bpb.fat32_layout = sectors_per_fat16 == 0;
    bpb.sectors_per_fat = bpb.fat32_layout ? load_le32(b + bpb_sectors_per_fat32) : sectors_per_fat16;
    bpb.total_sectors = load_le16(b + bpb_total_sectors16);
    if (bpb.total_sectors == 0) bpb.total_sectors = load_le32(b + bpb_total_sectors32);
    bpb.root_cluster = load_le32(b + bpb_root_cluster);
    bpb.fsinfo_sector = load_le16(b + bpb_fsinfo_sector);
    std::memcpy(bpb.label, b + bs_label, 11);
    std::memcpy(bpb.label32, b + bs_label32, 11);
    // The type names are only labels: mkfs tools write the generic "FAT     "
    // and some write a name that disagrees with the volume.
    bpb.named = std::memcmp(b + bs_type_name, "FAT12", 5) == 0 || std::memcmp(b + bs_type_name, "FAT16", 5) == 0 ||
                std::memcmp(b + bs_type_name32, "FAT32", 5) == 0;
    return bpb;
}

// The type every FAT driver gives the volume: a boot sector without the
// 16-bit FAT size has the FAT32 layout; otherwise the number of clusters in
// the data area decides, fewer than 4085 being FAT12. Neither the type name
// nor the size of the whole volume decides: a FAT16 volume of 4085 clusters
// taken for FAT12 would have 12-bit entries written into its 16-bit FAT.
uint16_t fat_type_of(const Bpb& bpb) {
    if (bpb.fat32_layout) return fat32;
    if (bpb.bytes_per_sector == 0 || bpb.sectors_per_cluster == 0) return fat_unknown;
    uint64_t root_sectors = (uint64_t{bpb.root_entries} * 32 + bpb.bytes_per_sector - 1) / bpb.bytes_per_sector;
    uint64_t data_start = uint64_t{bpb.reserved_sectors} + uint64_t{bpb.fat_count} * bpb.sectors_per_fat + root_sectors;
    uint64_t clusters = data_start < bpb.total_sectors ? (bpb.total_sectors - data_start) / bpb.sectors_per_cluster : 0;
    return clusters < fat16_fewest_clusters ? fat12 : fat16;
}

namespace {

// The boot sector's fields as the record keeps them.
void take_bpb(uint8_t drive, Volume& volume, const Bpb& bpb) {
    volume.fat_type = fat_unknown;
    volume.drive = drive;
    volume.next_free_hint = 2;
    volume.bytes_per_sector = bpb.bytes_per_sector;
    volume.sectors_per_cluster = bpb.sectors_per_cluster;
    volume.reserved_sectors = bpb.reserved_sectors;
    volume.fat_count = bpb.fat_count;
    volume.root_entries = bpb.root_entries;
    volume.media_descriptor = bpb.media_descriptor;
    volume.sectors_per_fat = bpb.sectors_per_fat;
    volume.total_sectors = bpb.total_sectors;
}

// The sizes everything after divides by. Sectors must fit a cache page and
// the sector buffers (512 bytes), and both sizes must be powers of two, or
// the volume is refused. False (message 50 printed, reported set) when the
// sizes are usable but implausible: too small sectors, too many FATs.
bool plausible_sizes(uint8_t drive, const Volume& volume, bool& reported) {
    const uint16_t bps = volume.bytes_per_sector;
    if (!is_power_of_two(bps) || bps < 128 || bps > cache_page_bytes) {
        platform_hint_image_kind(drive);
        refuse_volume(false, sector_size_why, unsigned{bps});
    }
    if (!is_power_of_two(volume.sectors_per_cluster)) {
        refuse_volume(false, "%u Sektoren pro Cluster sind keine Zweierpotenz (1 bis 128)",
                      unsigned{volume.sectors_per_cluster});
    }
    drive_sector_size[drive] = bps;

    const bool plausible = bps >= 256 && bps % 256 == 0 && volume.sectors_per_cluster != 0 && volume.fat_count <= 8;
    if (!plausible) {
        platform_hint_image_kind(drive);
        lib_message(msg_implausible_geometry);
        reported = true;
        if (bps < 256 || bps % 256 != 0) say_why(sector_size_why, unsigned{bps});
        if (volume.fat_count > 8) say_why("%u FATs sind zu viele (h\224chstens 8)", unsigned{volume.fat_count});
    }
    return plausible;
}

// Where the FAT32 file-system information sector says to look for a free
// cluster: 0 when it does not hold the structure (or the volume is not
// FAT32). False when there is no memory for it (message 27 printed).
bool fsinfo_next_free(uint8_t drive, const Volume& volume, uint32_t& next_free) {
    next_free = 0;
    if (volume.fat_type != fat32) return true;
    // At least the 512 bytes of the structure, so that its signatures can
    // be looked at whatever the sector size.
    FarPtr<uint8_t[]> info = far_bytes(fsi_bytes);
    if (!info) {
        lib_message(msg_no_memory_27);
        return false;
    }
    // The signatures decide whether the sector holds the structure.
    cached_read(drive, volume.fsinfo_sector, 1, info.get());
    const uint8_t* f = info.get();
    if (fsinfo_signatures_hold(f)) next_free = load_le32(f + fsi_next_free);
    return true;
}

// The clusters of the data area and the entries per sector; false when
// there is no data area.
bool lay_out_clusters(Volume& volume, uint32_t next_free) {
    // A data area that begins at or beyond the end holds no cluster; the
    // difference would otherwise wrap around to a huge count. Its start is
    // taken in 64 bits: FAT copies of a huge claimed size would wrap the
    // 32-bit sum back to a start inside the FATs.
    const uint64_t data_start =
        uint64_t{volume.reserved_sectors} + uint64_t{volume.fat_count} * volume.sectors_per_fat + volume.root_sectors;
    const bool data_area_fits = data_start < volume.total_sectors;
    volume.cluster_limit =
        data_area_fits ? (volume.total_sectors - volume.first_data_sector) / volume.sectors_per_cluster + 2 : 2;

    if (next_free >= 2 && next_free < volume.cluster_limit) volume.next_free_hint = next_free;

    const uint16_t bps = volume.bytes_per_sector;
    switch (volume.fat_type) {
        case fat12: volume.fat_entries_per_sector = static_cast<uint16_t>(bps / 3 * 2); break;
        case fat16: volume.fat_entries_per_sector = static_cast<uint16_t>(bps / 2); break;
        default:
            volume.fat_entries_per_sector = static_cast<uint16_t>(bps / 4);
            volume.root_entries = 0;
            break;
    }
    volume.dir_entries_per_sector = static_cast<uint16_t>(bps / 32);
    return data_area_fits;
}

// Geometry that would send FAT or directory writes outside their areas: no
// FAT copy, a FAT over the boot sector, a FAT too small for the clusters
// (or clusters numbered into the reserved entry values), no data area, or a
// FAT32 root cluster that is not a cluster of the volume. False with
// message 50 (unless reported already) and the reason.
bool geometry_sound(uint8_t drive, const Volume& volume, bool data_area_fits, bool reported) {
    const bool sound =
        volume.reserved_sectors != 0 && volume.fat_count != 0 && data_area_fits &&
        fat_capacity(volume) >= volume.cluster_limit && volume.cluster_limit <= first_reserved_value(volume) &&
        (volume.fat_type != fat32 || (volume.root_cluster >= 2 && volume.root_cluster < volume.cluster_limit));
    if (sound) return true;
    if (!reported) {
        platform_hint_image_kind(drive);
        lib_message(msg_implausible_geometry);
    }
    if (volume.reserved_sectors == 0 || volume.fat_count == 0) {
        say_why("Keine FAT hinter dem Bootsektor (%u reservierte Sektoren, %u FATs)", unsigned{volume.reserved_sectors},
                unsigned{volume.fat_count});
    } else if (!data_area_fits) {
        say_why("Kein Datenbereich: FATs und Stammverzeichnis reichen bis ans Ende der %lu Sektoren",
                static_cast<unsigned long>(volume.total_sectors));
    } else if (fat_capacity(volume) < volume.cluster_limit || volume.cluster_limit > first_reserved_value(volume)) {
        say_why("Die FAT fasst die %lu Cluster des Datenbereichs nicht",
                static_cast<unsigned long>(volume.cluster_limit - 2));
    } else {
        say_why("Der erste Cluster des Stammverzeichnisses (%lu) liegt nicht im Datenbereich",
                static_cast<unsigned long>(volume.root_cluster));
    }
    return false;
}

}  // namespace

int mount_fat_volume(uint8_t drive, Volume& volume, uint8_t* boot) {
    // The cache orders the directory writes of this volume by what they do
    // to its entries.
    install_fat_directory_reader();
    volume.is_cdrom = 0;
    volume.session_start = 0;
    // Pages and the sector size left from an earlier mount of this drive
    // must not serve this one.
    if (cache_ready) {
        cache_drop_drive(drive);
        drive_sector_size[drive] = 512;
    }
    if (cached_read(drive, 0, 1, boot)) {
        lib_message(msg_boot_sector_unreadable);
        return 1;
    }

    const Bpb bpb = decode_bpb(boot);
    take_bpb(drive, volume, bpb);
    bool reported = false;
    bool plausible = plausible_sizes(drive, volume, reported);

    // A volume named by none of the type names is checked against the
    // largest cluster count.
    if (!bpb.named && volume.total_sectors / volume.sectors_per_cluster > largest_cluster_count) {
        lib_fatal(msg_unknown_file_system);
    }
    volume.fat_type = fat_type_of(bpb);

    if (volume.fat_type != fat32) {
        lay_out_fixed_root(volume, bpb, reported);
    } else {
        lay_out_fat32(volume, bpb);
    }
    uint32_t next_free = 0;
    if (!fsinfo_next_free(drive, volume, next_free)) return 1;
    volume.iso_root_extent = volume.first_root_sector;
    const bool data_area_fits = lay_out_clusters(volume, next_free);
    if (!geometry_sound(drive, volume, data_area_fits, reported)) plausible = false;
    return plausible ? 0 : 1;
}
