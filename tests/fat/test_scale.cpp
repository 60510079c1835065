// Scale: a directory of 65,536 entries, a volume of 32 GiB and a file of
// 4 GiB - 1 byte work, and what an operation costs does not grow with the
// size of what is already there. Costs are counted, never timed: cache
// accesses (use_counter) and sectors read from the drive.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "write_fixture.h"

namespace {

using fatwrite::WriteTest;

class Scale : public WriteTest {};

// fsck.fat counts the length of a chain in 32 bits: a chain of exactly
// 4 GiB, which a file of 4 GiB - 1 byte always has, reads to it as 0 bytes
// long. That one report about that one file is the checker's own mistake;
// anything else it reports is not.
bool fsck_clean_but_for_the_largest_file(const std::string& image, const std::string& file, std::string* report) {
    if (wt::fsck_clean(image, report)) return true;
    const std::string known[] = {file, "  File size is 4294967295 bytes, cluster chain length is 0 bytes.",
                                 "  Truncating file to 0 bytes."};
    std::string rest;
    std::size_t at = 0;
    int seen = 0;
    while (at < report->size()) {
        std::size_t end = report->find('\n', at);
        if (end == std::string::npos) end = report->size();
        const std::string line = report->substr(at, end - at);
        at = end + 1;
        bool is_known = false;
        for (const std::string& k : known)
            if (line == k) is_known = true, ++seen;
        if (is_known || line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos)
            continue;
        rest += line + "\n";
    }
    return seen == 3 && rest.empty();
}

std::string tail_alias(unsigned k) {
    // "Bericht 00001": no dot, so the base comes from the whole name; the
    // tail cuts the base so that alias and tail fit in 8 bytes.
    const std::string digits = std::to_string(k);
    return std::string("BERICH").substr(0, 7 - digits.size() < 6 ? 7 - digits.size() : 6) + "~" + digits;
}

// 32,767 names that all begin alike, each with one long-name entry, fill a
// directory to 65,536 slots with "." and "..". Every entry costs about as
// many cache accesses as the first ones did, and every one gets the alias
// that the search through the numeric tails gives: the k-th "~k".
TEST_F(Scale, DirectoryOf65536EntriesCostsTheSameForEveryEntry) {
    mount(make_image(32, 256 * 1024));
    EntryInfo dir{};
    ASSERT_EQ(make_directory(volume, root(), "Viele", dir), 0);
    constexpr unsigned files = 32767;
    std::vector<uint32_t> cost;  // cache accesses of each batch of 1,000 entries
    uint32_t before = use_counter;
    for (unsigned k = 1; k <= files; ++k) {
        char name[32];
        std::snprintf(name, sizeof name, "Bericht %05u", k);
        EntryInfo e = file_record(name);
        ASSERT_EQ(create_entry(volume, dir, e, overwrite_never), create_ok) << name;
        ASSERT_EQ(alias_of(e), tail_alias(k)) << name;
        if (k % 1000 == 0) {
            cost.push_back(use_counter - before);
            before = use_counter;
        }
    }
    ASSERT_GE(cost.size(), 30u);
    // The first batch pays for taking the directory in; compare the second
    // with the last.
    EXPECT_LE(cost.back(), cost[1] * 2) << "first " << cost[1] << ", last " << cost.back();

    // The name of entry 32,767 is already there; one more of its kind would
    // need a 32,768th numeric tail.
    EntryInfo again = file_record("Bericht 32767");
    EXPECT_EQ(create_entry(volume, dir, again, overwrite_never), create_exists);

    expect_clean();
    const std::string listed = mtools("mdir", "-a ::/Viele").out;
    EXPECT_NE(listed.find("32769 files"), std::string::npos) << listed.substr(listed.size() - 200);
    EXPECT_NE(listed.find("BE~32767"), std::string::npos);
}

// A volume of 32 GiB (a sparse image file): making a directory and files
// with data reads a few sectors, not the FAT of the whole volume.
TEST_F(Scale, SparseVolumeOf32GiBIsNotReadWhole) {
    mount(make_image(32, 32 * 1024 * 1024));
    ASSERT_EQ(volume.fat_type, fat32);
    const uint32_t fat_sectors = volume.sectors_per_fat;
    ASSERT_GT(fat_sectors, 10000u);
    const DriveIoCounters start = platform_io_counters(2);
    EntryInfo dir{};
    ASSERT_EQ(make_directory(volume, root(), "Gross", dir), 0);
    for (int i = 0; i < 100; ++i) file_with_data(dir, "Datei mit Daten " + std::to_string(i) + ".bin", 4);
    flush_cache();
    const DriveIoCounters end = platform_io_counters(2);
    EXPECT_LT(end.sectors_read - start.sectors_read, 200u) << "of " << fat_sectors << " FAT sectors";
    expect_clean();
    EXPECT_EQ(wt::mdir_names(image, "Gross").size(), 100u);
}

// The largest file a FAT volume can hold, 4 GiB - 1 byte, made by writing
// its chain and entry into a sparse image: listed with its size and deleted,
// every cluster freed.
TEST_F(Scale, FileOf4GiBMinusOneIsListedAndDeleted) {
    const std::string path = make_image(32, 5 * 1024 * 1024, "-s 64");
    mount(path);
    const uint32_t cluster_bytes = volume.bytes_per_sector * volume.sectors_per_cluster;
    ASSERT_EQ(cluster_bytes, 32768u);
    const uint32_t clusters = 0xFFFFFFFFu / cluster_bytes + 1;
    const uint32_t first = volume.root_cluster + 1;
    const uint32_t first_sector = volume.first_data_sector;
    const uint32_t fsinfo = volume.fsinfo_sector;
    unmount();

    std::vector<uint8_t> chain(size_t{clusters} * 4);
    for (uint32_t j = 0; j < clusters; ++j) {
        const uint32_t v = j + 1 == clusters ? 0x0FFFFFFF : first + j + 1;
        for (int b = 0; b < 4; ++b) chain[size_t{j} * 4 + b] = static_cast<uint8_t>(v >> (8 * b));
    }
    for (uint32_t copy = 0; copy < volume.fat_count; ++copy)
        poke((uint64_t{volume.reserved_sectors} + copy * volume.sectors_per_fat) * volume.bytes_per_sector +
                 uint64_t{first} * 4,
             chain);
    // The entry GROSS.BIN in the root's first slot.
    std::vector<uint8_t> e(32, 0);
    std::memcpy(e.data(), "GROSS   BIN", 11);
    e[11] = attr_archive;
    e[20] = static_cast<uint8_t>(first >> 16);
    e[21] = static_cast<uint8_t>(first >> 24);
    e[24] = 0x21;  // 1980-01-01
    e[26] = static_cast<uint8_t>(first);
    e[27] = static_cast<uint8_t>(first >> 8);
    for (int b = 28; b < 32; ++b) e[b] = 0xFF;
    poke(uint64_t{first_sector} * volume.bytes_per_sector, e);
    // FSInfo: the clusters are taken.
    std::vector<uint8_t> info = image_bytes(uint64_t{fsinfo} * volume.bytes_per_sector, 512);
    uint32_t free_count = info[488] | info[489] << 8 | info[490] << 16 | static_cast<uint32_t>(info[491]) << 24;
    const uint32_t free_before = free_count;
    free_count -= clusters;
    for (int b = 0; b < 4; ++b) info[488 + b] = static_cast<uint8_t>(free_count >> (8 * b));
    poke(uint64_t{fsinfo} * volume.bytes_per_sector, info);
    std::string report;
    ASSERT_TRUE(fsck_clean_but_for_the_largest_file(path, "/GROSS.BIN", &report)) << report;

    const std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", path}};
    wt::CommandResult r = wt::run_program("sirvan", {"C:\\"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("GROSS   .BIN 4294967295  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("         1 Dateien\t4294967295 Bytes\n"), std::string::npos) << r.out;

    r = wt::run_program("rasmet", {"C:\\GROSS.BIN"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "GROSS.BIN gel\x94scht\n1 Dateien gel\x94scht!\n");
    ASSERT_TRUE(wt::fsck_clean(path, &report)) << report;
    EXPECT_EQ(fat_entry_on_disk(first), 0u);
    EXPECT_EQ(fat_entry_on_disk(first + clusters - 1, 1), 0u);
    info = image_bytes(uint64_t{fsinfo} * volume.bytes_per_sector, 512);
    EXPECT_EQ(info[488] | info[489] << 8 | info[490] << 16 | static_cast<uint32_t>(info[491]) << 24, free_before);
}

}  // namespace
