// The on-disk layout of FAT volumes: the boot sector with its BIOS parameter
// block, the FAT32 file-system information sector, the 32-byte directory
// entry and the long-name entry. Byte offsets from the start of each
// structure; fields are little-endian (platform/bytes.h).
#pragma once

#include <cstdint>

#include "platform/boot_layout.h"
#include "platform/bytes.h"

// ---------------------------------------------------------------------------
// Boot sector (sector 0); its first fields are in platform/boot_layout.h

constexpr int bpb_root_entries = 17;       // 16 bits
constexpr int bpb_total_sectors16 = 19;    // 16 bits, 0 = use the 32-bit field
constexpr int bpb_media = 21;              // 8 bits
constexpr int bpb_sectors_per_fat16 = 22;  // 16 bits, 0 = use the FAT32 field
constexpr int bpb_total_sectors32 = 32;    // 32 bits
constexpr int bpb_sectors_per_fat32 = 36;  // 32 bits, FAT32
constexpr int bs_label = 43;               // 11 bytes, FAT12/16
constexpr int bpb_root_cluster = 44;       // 32 bits, FAT32
constexpr int bpb_fsinfo_sector = 48;      // 16 bits, FAT32
constexpr int bs_type_name = 54;           // 5 bytes "FAT12"/"FAT16"
constexpr int bs_label32 = 71;             // 11 bytes, FAT32
constexpr int bs_type_name32 = 82;         // 5 bytes "FAT32"

// ---------------------------------------------------------------------------
// FAT32 file-system information sector

constexpr int fsi_lead_signature = 0;      // fsinfo_lead_value
constexpr int fsi_struct_signature = 484;  // fsinfo_struct_value
constexpr int fsi_free_count = 488;        // free clusters, or free_count_unknown
constexpr int fsi_next_free = 492;         // where to look for a free cluster
constexpr int fsi_trail_signature = 508;   // fsinfo_trail_value
constexpr int fsi_bytes = 512;             // the structure, whatever the sector size

constexpr uint32_t fsinfo_lead_value = 0x41615252;    // "RRaA"
constexpr uint32_t fsinfo_struct_value = 0x61417272;  // "rrAa"
constexpr uint32_t fsinfo_trail_value = 0xAA550000;
constexpr uint32_t free_count_unknown = 0xFFFFFFFF;

// True when the sector (at least fsi_bytes) holds the structure: its three
// signatures decide.
inline bool fsinfo_signatures_hold(const uint8_t* sector) {
    return load_le32(sector + fsi_lead_signature) == fsinfo_lead_value &&
           load_le32(sector + fsi_struct_signature) == fsinfo_struct_value &&
           load_le32(sector + fsi_trail_signature) == fsinfo_trail_value;
}

// ---------------------------------------------------------------------------
// FAT entries

// The bits of an entry that number a cluster: FAT32 entries have 28, their
// top four are reserved and kept as they are on every write; FAT12 and
// FAT16 values lie within the mask.
constexpr uint32_t fat_entry_mask = 0x0FFFFFFF;
constexpr uint32_t fat32_reserved_bits = 0xF0000000;

// ---------------------------------------------------------------------------
// The 32-byte directory entry

constexpr int dir_entry_bytes = 32;
constexpr int dir_name = 0;  // 8 bytes base name, 3 bytes extension
constexpr int dir_ext = 8;
constexpr int dir_attributes = 11;
constexpr int dir_creation = 12;      // 8 bytes: reserved byte to last-access date
constexpr int dir_cluster_high = 20;  // 16 bits, FAT32
constexpr int dir_write_time = 22;
constexpr int dir_write_date = 24;
constexpr int dir_cluster_low = 26;
constexpr int dir_size = 28;  // 32 bits

// The reserved byte of an 8.3 entry (the first of dir_creation): the
// lower-case bits of its name, as Windows NT and Linux store them.
constexpr int dir_case_flags = dir_creation;
constexpr uint8_t lower_case_base = 0x08;
constexpr uint8_t lower_case_ext = 0x10;

// First name bytes with a meaning of their own.
constexpr uint8_t entry_end = 0x00;     // this slot and all behind it are unused
constexpr uint8_t deleted_mark = 0xE5;  // a deleted slot
constexpr uint8_t escaped_e5 = 0x05;    // a name that really begins with 0xE5

// ---------------------------------------------------------------------------
// The long-name entry: 13 UCS-2 characters of a long name, in front of its
// 8.3 entry, the part that ends the name first

constexpr int long_order = 0;             // part number, long_last_part on the first slot
constexpr int long_attributes = 11;       // attr_long_name
constexpr int long_type = 12;             // 0
constexpr int long_checksum = 13;         // checksum of the 8.3 name it belongs to
constexpr int long_cluster = 26;          // 16 bits, 0
constexpr uint8_t long_last_part = 0x40;  // in long_order: the part that ends the name
constexpr uint8_t long_part_mask = 0x3F;  // in long_order: the part's number, from 1

constexpr int long_chars_per_entry = 13;
// Offsets of the characters: 5 at byte 1, 6 at byte 14, 2 at byte 28.
constexpr int long_name_char_offsets[long_chars_per_entry] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};

constexpr bool long_name_chars_fit() {
    for (int i = 0; i < long_chars_per_entry; ++i) {
        const int at = long_name_char_offsets[i];
        if (at < 1 || at + 2 > dir_entry_bytes) return false;
        if (i > 0 && at < long_name_char_offsets[i - 1] + 2) return false;
        const int fixed[5] = {long_attributes, long_type, long_checksum, long_cluster, long_cluster + 1};
        for (int field : fixed)
            if (field == at || field == at + 1) return false;
    }
    return true;
}
static_assert(long_name_chars_fit(), "the 13 characters lie in order in the 32 bytes, clear of the fixed fields");
