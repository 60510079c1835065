// Shared frame of the writing tests: a drive C: on an image made by
// mkfs.fat, mounted in-process; helpers to make records, read raw slots and
// FAT entries back from the image file, and to read the result with mtools.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "fat/fat.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace fatwrite {

constexpr const char* fixed_now = "2024-05-17 12:34:56";

using wt::captured;

// A UTF-8 name in code page 850 bytes, for the few letters the tests use.
inline std::string cp850(const std::string& utf8) {
    static const std::map<std::string, char> letters = {
        {"\xC3\xA4", '\x84'}, {"\xC3\xB6", '\x94'}, {"\xC3\xBC", '\x81'}, {"\xC3\x84", '\x8E'},
        {"\xC3\x96", '\x99'}, {"\xC3\x9C", '\x9A'}, {"\xC3\x9F", '\xE1'}};
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        if (i + 1 < utf8.size()) {
            auto it = letters.find(utf8.substr(i, 2));
            if (it != letters.end()) {
                out += it->second;
                i += 2;
                continue;
            }
        }
        out += utf8[i++];
    }
    return out;
}

class WriteTest : public testing::Test {
  protected:
    wt::ScratchDir dir;
    Volume volume{};
    std::string image;

    void TearDown() override { unmount(); }

    std::string make_image(int fat_bits, int size_kib, const std::string& options = "") {
        std::string path = dir.file("fat" + std::to_string(fat_bits) + ".img");
        wt::make_fat_image(path, fat_bits, size_kib, "-i 12345678 " + options);
        return path;
    }

    void mount(const std::string& path, std::map<std::string, std::string> vars = {}) {
        unmount();
        image = path;
        vars["WENDEL_DRIVE_C"] = path;
        vars.emplace("WENDEL_NOW", fixed_now);
        vars.emplace("WENDEL_CONSOLE", "raw");
        env_ = std::make_unique<wt::ScopedEnv>(vars);
        cache_disabled = 0;
        fat_entry_split = 0;
        library_start();
        ASSERT_EQ(mount_volume(2, volume), 0);
    }

    // Writes the cache back (the end of a run) and lets go of the drive.
    void unmount() {
        cache_shutdown();
        env_.reset();
    }

    void expect_clean() {
        unmount();
        std::string report;
        EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
    }

    static EntryInfo root() {
        EntryInfo e{};
        e.attributes = attr_directory;
        return e;
    }

    // A new file record as the programs fill it: long name in both forms,
    // no alias offered.
    static EntryInfo file_record(const std::string& name, uint8_t attributes = attr_archive) {
        EntryInfo e{};
        snprintf(e.long_name, sizeof e.long_name, "%s", name.c_str());
        oem_to_ucs2(e.long_name, e.unicode_name);
        e.attributes = attributes;
        stamp_now(e);
        return e;
    }

    // A plain 8.3 record without long name ("NAME", "EXT").
    static EntryInfo short_record(const std::string& base, const std::string& ext, uint8_t attributes = attr_archive) {
        EntryInfo e{};
        memset(e.short_base, ' ', 8);
        memset(e.short_ext, ' ', 3);
        memcpy(e.short_base, base.data(), base.size());
        memcpy(e.short_ext, ext.data(), ext.size());
        std::string name = ext.empty() ? base : base + "." + ext;
        snprintf(e.long_name, sizeof e.long_name, "%s", name.c_str());
        e.attributes = attributes;
        stamp_now(e);
        return e;
    }

    // Plain 8.3 entries (one slot each) named F0000.TXT and on.
    void fill_short(const EntryInfo& directory, int n, int from = 0) {
        for (int i = from; i < from + n; i++) {
            char base[16];
            snprintf(base, sizeof base, "F%04d", i % 10000);
            EntryInfo e = short_record(base, "TXT");
            ASSERT_EQ(create_entry(volume, directory, e, overwrite_never), create_ok);
        }
    }

    // A file with data: a chain of `clusters` clusters from the first free
    // one, and its entry.
    EntryInfo file_with_data(const EntryInfo& directory, const std::string& name, uint32_t clusters) {
        EntryInfo e = file_record(name);
        e.start_cluster = find_free_cluster(volume);
        ChainPosition p{e.start_cluster, cluster_to_sector(volume, e.start_cluster)};
        uint32_t taken = allocate_chain(volume, p, clusters, kind_file_data);
        EXPECT_EQ(taken, clusters);
        e.file_size = taken * volume.sectors_per_cluster * volume.bytes_per_sector;
        EXPECT_EQ(create_entry(volume, directory, e, overwrite_never), create_ok);
        return e;
    }

    // Looks an entry up by long name; the cursor is left behind its 8.3 slot.
    EntryInfo find(const EntryInfo& directory, const std::string& name, DirCursor* where = nullptr) {
        DirCursor cursor = fresh_cursor(directory);
        EntryInfo e = read_dir_entry(volume, name.c_str(), &cursor, 1);
        if (where) *where = cursor;
        return e;
    }

    std::string alias_of(const EntryInfo& e) { return format_short_name(e); }

    // Raw bytes of the image file (after unmount, or for what reached it).
    std::vector<uint8_t> image_bytes(uint64_t offset, size_t n) const {
        std::vector<uint8_t> out(n);
        std::ifstream in(image, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(offset));
        in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
        return out;
    }

    std::vector<uint8_t> sector_bytes(uint32_t sector) const {
        return image_bytes(static_cast<uint64_t>(sector) * volume.bytes_per_sector, volume.bytes_per_sector);
    }

    void poke(uint64_t offset, const std::vector<uint8_t>& bytes) const {
        std::fstream f(image, std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(static_cast<std::streamoff>(offset));
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }

    // FAT entry as stored in copy k of the image file (all 32 bits on FAT32).
    uint32_t fat_entry_on_disk(uint32_t cluster, uint32_t copy = 0) const {
        uint64_t base =
            (static_cast<uint64_t>(volume.reserved_sectors) + copy * volume.sectors_per_fat) * volume.bytes_per_sector;
        if (volume.fat_type == fat12) {
            std::vector<uint8_t> b = image_bytes(base + cluster * 3 / 2, 2);
            uint32_t v = b[0] | (b[1] << 8);
            return (cluster & 1) ? v >> 4 : v & 0xFFF;
        }
        if (volume.fat_type == fat16) {
            std::vector<uint8_t> b = image_bytes(base + cluster * 2, 2);
            return b[0] | (b[1] << 8);
        }
        std::vector<uint8_t> b = image_bytes(base + cluster * 4, 4);
        return b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
    }

    void set_fat_entry_on_disk(uint32_t cluster, uint32_t value) const {
        for (uint32_t copy = 0; copy < volume.fat_count; copy++) {
            uint64_t base = (static_cast<uint64_t>(volume.reserved_sectors) + copy * volume.sectors_per_fat) *
                            volume.bytes_per_sector;
            if (volume.fat_type == fat12) {
                std::vector<uint8_t> b = image_bytes(base + cluster * 3 / 2, 2);
                uint32_t v = b[0] | (b[1] << 8);
                v = (cluster & 1) ? ((v & 0x000F) | (value << 4)) : ((v & 0xF000) | (value & 0xFFF));
                poke(base + cluster * 3 / 2, {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)});
            } else if (volume.fat_type == fat16) {
                poke(base + cluster * 2, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8)});
            } else {
                poke(base + cluster * 4, {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                          static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)});
            }
        }
    }

    wt::CommandResult mtools(const std::string& tool, const std::string& args) const {
        return wt::mtools(image, tool, args);
    }

    // "mdir -b" of a directory: one full long path per line.
    std::string listing(const std::string& path = "::/") const { return mtools("mdir", "-b " + wt::quote(path)).out; }

  private:
    std::unique_ptr<wt::ScopedEnv> env_;
};

}  // namespace fatwrite
