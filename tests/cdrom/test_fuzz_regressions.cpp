// Faults that fuzzing the CD-ROM layer found, kept as tests: each fault
// rebuilt on a disc that genisoimage made and the test then damaged, checked
// directly and replayed through the fuzz target with all its checks.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cd_fixtures.h"
#include "cdrom/cdrom.h"
#include "harness.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t drive_e = 4;
constexpr size_t block = 2048;

uint32_t le32(const std::string& d, size_t at) {
    return static_cast<uint32_t>(static_cast<uint8_t>(d[at])) |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(d[at + 3])) << 24;
}

// A both-endian 32-bit field (ECMA-119 7.3.3).
void put_both32(std::string& d, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        d[at + i] = static_cast<char>(v >> (8 * i));
        d[at + 7 - i] = static_cast<char>(v >> (8 * i));
    }
}

// Offsets of the directory records of the directory at extent, first block.
std::vector<size_t> records(const std::string& d, uint32_t extent) {
    std::vector<size_t> out;
    for (size_t p = extent * block; p < (extent + 1) * block && d[p] != 0; p += static_cast<uint8_t>(d[p]))
        out.push_back(p);
    return out;
}

std::string identifier(const std::string& d, size_t record) {
    return d.substr(record + 33, static_cast<uint8_t>(d[record + 32]));
}

// Directory records that lead back to their own directory, level after
// level: the search for a directory's Joliet twin entered the directory
// again through each of them, down to eight levels (3^8 walks here, many
// more on a disc with more such records, never ending in practice). Now it
// enters each directory once and finds the twin by its place.
TEST(CdFuzzRegressions, RecordsThatLeadBackToTheirDirectoryEndTheTwinSearch) {
    wt::ScratchDir dir;
    const std::string tree = dir.file("tree");
    fs::create_directories(tree + "/Ordner D/A");
    fs::create_directories(tree + "/Ordner D/B");
    fs::create_directories(tree + "/Ordner D/C");
    const std::string iso = cdt::make_iso(dir.path, "loop.iso", tree, "genisoimage", "-J");

    // In the ISO 9660 tree, A, B and C become D itself.
    std::string d = wt::read_file(iso);
    const uint32_t root = le32(d, 16 * block + 156 + 2);
    uint32_t folder = 0, folder_length = 0;
    for (size_t r : records(d, root))
        if (identifier(d, r) == "ORDNER_D") {
            folder = le32(d, r + 2);
            folder_length = le32(d, r + 10);
        }
    ASSERT_NE(folder, 0u);
    int patched = 0;
    for (size_t r : records(d, folder)) {
        const std::string id = identifier(d, r);
        if (id != "A" && id != "B" && id != "C") continue;
        put_both32(d, r + 2, folder);
        put_both32(d, r + 10, folder_length);
        ++patched;
    }
    ASSERT_EQ(patched, 3);
    wt::write_file(iso, d);

    wt::ScopedEnv env({{"WENDEL_CDROM_E", iso}, {"WENDEL_CONSOLE", "raw"}});
    // Every block of a walk from the disc itself, so the reads count the work.
    cache_disabled = 1;
    library_start();
    Volume v{};
    ASSERT_EQ(mount_volume(drive_e, v), 0);
    ASSERT_EQ(v.cd_format, cd_joliet);
    const uint64_t before = platform_io_counters(drive_e).reads;
    char joliet_path[cd_path_max];
    EntryInfo twin = cd_iso_path_to_joliet(v, "E:\\ORDNER_D\\", joliet_path);
    const uint64_t reads = platform_io_counters(drive_e).reads - before;
    cache_disabled = 0;

    EXPECT_STREQ(twin.long_name, "Ordner D");
    EXPECT_STREQ(joliet_path, "E:\\Ordner D\\");
    EXPECT_LT(reads, 100u);

    // The fuzz target's run over the disc, with D as DOS's current directory.
    std::string input(wfuzz::cd_read_header_bytes, '\0');
    std::memcpy(&input[1], "ORDNER_D", 8);
    input += d;
    fuzz_cd_read(reinterpret_cast<const uint8_t*>(input.data()), input.size());
    std::string found;
    for (const std::string& f : wfuzz::findings()) found += f + "\n";
    EXPECT_TRUE(found.empty()) << found;
}

}  // namespace
