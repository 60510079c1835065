// Little- and big-endian fields of on-disk and driver structures, read and
// written a byte at a time: the structures are packed and their fields need
// not be aligned. The one place where such fields are put together.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t load_le32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The big-endian half of an ISO 9660 both-byte-order field.
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

inline void store_le16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_le32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Eight bytes as one word in the machine's own byte order: for comparing and
// testing runs of bytes a word at a time, never for a field.
inline uint64_t load_word64(const uint8_t* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// The bits of a load_word64 word that hold its first byte.
constexpr uint64_t word64_first_byte_bits = std::endian::native == std::endian::little ? 0xFF : 0xFF00000000000000ull;

inline bool bytes_all_zero(const uint8_t* p, uint16_t size) {
    uint16_t i = 0;
    for (; i + 8 <= size; i += 8)
        if (load_word64(p + i)) return false;
    for (; i < size; ++i)
        if (p[i]) return false;
    return true;
}
