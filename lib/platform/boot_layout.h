// The first fields of a FAT boot sector, which the host side reads too: the
// sector size a mapped image answers with, and telling a boot sector from a
// master boot record. Byte offsets from the start of the sector; fields are
// little-endian (platform/bytes.h). The rest of the FAT layout is in
// volume/fat_layout.h, which includes this one.
#pragma once

#include <cstdint>

constexpr int boot_jump = 0;                 // 3 bytes, EB xx 90 or E9 xx xx
constexpr int bpb_bytes_per_sector = 11;     // 16 bits
constexpr int bpb_sectors_per_cluster = 13;  // 8 bits
constexpr int bpb_reserved_sectors = 14;     // 16 bits
constexpr int bpb_fat_count = 16;            // 8 bits
constexpr int boot_signature = 510;          // 16 bits, in a boot sector and a master boot record
constexpr uint16_t boot_signature_value = 0xAA55;
