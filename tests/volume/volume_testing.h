// Helpers of the volume tests: a fixture that gives every test fresh
// settings and library state, output capture, and crafted boot sectors.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/volume.h"

namespace vt {

using wt::captured;

class LibraryTest : public testing::Test {
  protected:
    // Fresh settings (raw console, so output bytes are code-page bytes) and
    // the library's process-wide state as a program starts with it.
    void settings(std::map<std::string, std::string> vars = {}) {
        cache_shutdown();
        env_.reset();
        vars.emplace("WENDEL_CONSOLE", "raw");
        env_ = std::make_unique<wt::ScopedEnv>(vars);
        use_extended_io = 1;
        no_locking = 0;
        cache_disabled = 0;
        use_virtual_memory = 1;
        cache_write_failures = 0;
        for (uint16_t& size : drive_sector_size) size = 0;
    }
    void SetUp() override { settings(); }
    void TearDown() override {
        cache_shutdown();
        env_.reset();
    }

    std::unique_ptr<wt::ScopedEnv> env_;
};

// The fields of a crafted boot sector.
struct BootSector {
    uint16_t bytes_per_sector = 512;
    uint8_t sectors_per_cluster = 4;
    uint16_t reserved = 1;
    uint8_t fats = 2;
    uint16_t root_entries = 512;
    uint16_t total16 = 0;
    uint8_t media = 0xF8;
    uint16_t fat_sectors16 = 200;
    uint32_t total32 = 100000;
    uint32_t fat_sectors32 = 0;
    uint32_t root_cluster = 0;
    uint16_t fsinfo = 0;
    std::string name54 = "FAT16   ";
    std::string name82;
    std::string label = "CRAFTED    ";
};

inline void put16(std::vector<uint8_t>& image, size_t at, uint16_t v) {
    image[at] = uint8_t(v);
    image[at + 1] = uint8_t(v >> 8);
}

inline void put32(std::vector<uint8_t>& image, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) image[at + i] = uint8_t(v >> (8 * i));
}

// An image of `sectors` sectors whose sector 0 holds the boot sector.
inline std::vector<uint8_t> boot_image(const BootSector& b, size_t sectors = 16) {
    size_t size = b.bytes_per_sector >= 128 && b.bytes_per_sector <= 4096 ? b.bytes_per_sector : 512;
    std::vector<uint8_t> image(std::max<size_t>(sectors * size, 1024), 0);
    image[0] = 0xEB;
    image[1] = 0x3C;
    image[2] = 0x90;
    put16(image, 11, b.bytes_per_sector);
    image[13] = b.sectors_per_cluster;
    put16(image, 14, b.reserved);
    image[16] = b.fats;
    put16(image, 17, b.root_entries);
    put16(image, 19, b.total16);
    image[21] = b.media;
    put16(image, 22, b.fat_sectors16);
    put32(image, 32, b.total32);
    put32(image, 36, b.fat_sectors32);
    if (b.name82.empty()) {
        std::memcpy(&image[43], b.label.data(), 11);
        std::memcpy(&image[54], b.name54.data(), b.name54.size());
    } else {
        put32(image, 44, b.root_cluster);
        put16(image, 48, b.fsinfo);
        std::memcpy(&image[71], b.label.data(), 11);
        std::memcpy(&image[82], b.name82.data(), b.name82.size());
    }
    image[510] = 0x55;
    image[511] = 0xAA;
    return image;
}

// A FAT32 boot sector: 32 reserved sectors, 2 FATs of 1000 sectors, 8
// sectors per cluster, FSInfo in sector 1.
inline BootSector fat32_boot(uint32_t root_cluster = 2) {
    BootSector b;
    b.sectors_per_cluster = 8;
    b.reserved = 32;
    b.root_entries = 0;
    b.fat_sectors16 = 0;
    b.fat_sectors32 = 1000;
    b.total32 = 200000;
    b.root_cluster = root_cluster;
    b.fsinfo = 1;
    b.name54 = "";
    b.name82 = "FAT32   ";
    return b;
}

// Writes the FSInfo structure into sector `sector` of a 512-byte-sector image.
inline void put_fsinfo(std::vector<uint8_t>& image, uint32_t sector, uint32_t next_free, uint32_t trail = 0xAA550000) {
    size_t at = sector * 512;
    put32(image, at + 0, 0x41615252);
    put32(image, at + 484, 0x61417272);
    put32(image, at + 488, 0xFFFFFFFF);
    put32(image, at + 492, next_free);
    put32(image, at + 508, trail);
}

}  // namespace vt
