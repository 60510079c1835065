// Where an ISO 9660 disc (ECMA-119) names itself, which the host side reads
// too, to tell a CD image mapped as a FAT drive: the volume descriptors
// begin behind the 16 blocks of the system area (6.2.1, 6.7.1), each with
// the standard identifier "CD001" at its second byte (8.1.2). The rest of
// the ISO layout is in cdrom/iso_layout.h, which includes this one.
#pragma once

#include <cstdint>
#include <cstring>

constexpr uint32_t vd_first_block = 16;  // of 2048 bytes, counted from the session's start
constexpr int vd_standard_id = 1;        // 8.1.2: 5 bytes
constexpr char vd_standard_id_value[] = "CD001";
constexpr int vd_standard_id_bytes = 5;

// Whether a volume descriptor carries the standard identifier.
inline bool has_standard_id(const uint8_t* descriptor) {
    return std::memcmp(descriptor + vd_standard_id, vd_standard_id_value, vd_standard_id_bytes) == 0;
}
