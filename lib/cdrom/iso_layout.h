// The on-disk layout of ISO 9660 discs (ECMA-119) and their Joliet
// supplement: the volume descriptor and the directory record. Byte offsets
// from the start of each structure (ECMA-119 counts byte positions from 1);
// "both-endian" fields hold the value little-endian, then big-endian, and
// the little-endian half is read (platform/bytes.h).
#pragma once

#include <cstdint>

#include "platform/iso_descriptor.h"

// ---------------------------------------------------------------------------
// Volume descriptor (ECMA-119 8.1, 8.4 primary, 8.5 supplementary; Joliet
// uses the supplementary descriptor with UCS-2 big-endian identifiers)

constexpr int vd_type = 0;           // 8.1.1
constexpr int vd_flags = 7;          // 8.5.3: bit 0, escape sequences not registered
constexpr int vd_volume_id = 40;     // 8.4.6: 32 bytes
constexpr int vd_space_size = 80;    // 8.4.8: both-endian 32 bits
constexpr int vd_escapes = 88;       // 8.5.6: 32 bytes, Joliet: 25 2F 40/43/45
constexpr int vd_block_size = 128;   // 8.4.12: both-endian 16 bits
constexpr int vd_root_record = 156;  // 8.4.18: the root's directory record, 34 bytes

constexpr uint8_t vd_type_boot = 0;           // 8.2
constexpr uint8_t vd_type_supplementary = 2;  // 8.5
constexpr uint8_t vd_type_terminator = 255;   // 8.3
constexpr uint8_t vd_flag_unregistered_escapes = 0x01;

// The escape sequences name a UCS-2 level of Joliet (25 2F 40, 43 or 45).
inline bool vd_escapes_name_ucs2(const uint8_t* descriptor) {
    const uint8_t* e = descriptor + vd_escapes;
    return e[0] == 0x25 && e[1] == 0x2F && (e[2] == 0x40 || e[2] == 0x43 || e[2] == 0x45);
}

// ---------------------------------------------------------------------------
// Directory record (ECMA-119 9.1)

constexpr int dr_length = 0;        // 9.1.1
constexpr int dr_extent = 2;        // 9.1.3: both-endian 32 bits
constexpr int dr_data_length = 10;  // 9.1.4: both-endian 32 bits
constexpr int dr_date = 18;         // 9.1.5: years since 1900, month, day, hour, minute, second, GMT offset
constexpr int dr_flags = 25;        // 9.1.6
constexpr int dr_id_length = 32;    // 9.1.10
constexpr int dr_id = 33;           // 9.1.11
constexpr int dr_fixed_bytes = 33;

constexpr uint8_t dr_flag_hidden = 0x01;        // 9.1.6 bit 0, existence
constexpr uint8_t dr_flag_directory = 0x02;     // 9.1.6 bit 1
constexpr uint8_t dr_flag_multi_extent = 0x80;  // 9.1.6 bit 7: further sections of the file follow
