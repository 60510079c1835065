// Volume access: DOS services, the two access flags, absolute sector I/O,
// the level-0 drive lock, the mount and the Volume record.
#pragma once

#include <cstdint>

#include "volume/messages.h"

// ---------------------------------------------------------------------------
// DOS services

struct DosVersion {
    uint8_t major;
    uint8_t minor;  // as DOS reports it: 10 for 7.10, 0 for 7.00, 22 for 6.22
    uint8_t oem;    // 0xFF = Microsoft's DOS
};

DosVersion query_dos_version();
uint16_t query_code_page();

// 0 when the drive may be accessed sector by sector; the device attribute
// word masked with 0x8100 otherwise (1 when DOS does not know the drive).
uint16_t drive_refuses_direct_io(uint8_t drive);

// Drive of a path ("d:..." gives 3); the current drive for null, for a
// path without "x:" and for a bare name. No range check.
uint8_t drive_from_path(const char* path);

// ---------------------------------------------------------------------------
// Access flags: they only ever move away from their initial values.

extern uint16_t use_extended_io;  // 1: try INT 21h/7305h first
extern uint16_t no_locking;       // 1: lock_drive/unlock_drive do not call DOS

// What the sectors of a write hold (INT 21h/7305h SI, bit 0 forced to 1).
enum DataKind : uint16_t {
    kind_fat = 0x2001,
    kind_directory = 0x4001,
    kind_file_data = 0x6001,
    kind_other = 0x0001,
};

// DOS block devices have sectors of at most 4096 bytes: a buffer that receives
// a sector whose size is not yet known (the boot sector) has this size.
constexpr int largest_sector_bytes = 4096;

// 0 = done; 1 = failed, message 0/1 (read) or 2/3 (write) already printed.
// The buffer holds count x the drive's sector size bytes.
int read_sectors(uint8_t drive, uint32_t first, uint16_t count, void* buffer);
int write_sectors(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind);

// 0; ends the program with message 5 (cache not written back) when refused.
int lock_drive(uint8_t drive);
// Writes the cache back first (also with locking off). 0 = unlocked, 1 =
// refused (message 6 printed).
int unlock_drive(uint8_t drive);

// ---------------------------------------------------------------------------
// The mounted volume

enum FatType : uint16_t {
    fat_unknown = 0,
    fat12 = 1,
    fat16 = 2,
    fat32 = 3,
    fat_cdrom = 4,
    // A redirected drive reached through DOS's long-name file services (a
    // host folder): no sectors, no FAT.
    fat_folder = 5,
};

enum CdFormat : uint16_t {
    cd_iso9660 = 1,
    cd_joliet = 2,
};

struct Volume {
    uint8_t drive = 0;
    uint8_t is_cdrom = 0;
    char label[32] = {};
    uint16_t bytes_per_sector = 0;
    uint8_t sectors_per_cluster = 0;
    uint16_t reserved_sectors = 0;
    uint8_t fat_count = 0;
    uint32_t cluster_limit = 0;  // one more than the highest cluster number
    uint32_t next_free_hint = 0;
    uint32_t root_entries = 0;  // CD: root directory length in bytes
    uint8_t media_descriptor = 0;
    uint32_t sectors_per_fat = 0;
    uint32_t total_sectors = 0;
    uint32_t first_data_sector = 0;
    uint32_t first_root_sector = 0;
    uint32_t root_cluster = 0;
    uint16_t root_sectors = 0;
    uint16_t fat_entries_per_sector = 0;
    uint16_t dir_entries_per_sector = 0;
    uint16_t fsinfo_sector = 0;
    uint16_t fat_type = 0;   // FatType
    uint16_t cd_format = 0;  // CdFormat
    uint32_t session_start = 0;
    uint32_t iso_root_extent = 0;
    uint32_t iso_root_length = 0;
    // ISO 9660 discs with Rock Ridge names (read unless ISO 9660 names are
    // asked for): the bytes each record's system use area skips first.
    uint8_t rock_ridge = 0;
    uint8_t susp_skip = 0;
};

// Cluster 0 stands for the root directory; on a CD-ROM a cluster is a block.
uint32_t cluster_to_sector(const Volume& volume, uint32_t cluster);
