// FAT entries and chains, over images made by mkfs.fat and filled by mtools.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "fat/fat.h"
#include "fat/fat_window.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/fat_layout.h"
#include "volume/volume.h"

namespace {

using wt::captured;

// Position-dependent file contents, so that a cluster read from the wrong
// place shows.
std::string pattern_bytes(size_t n, unsigned seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * seed + i / 512) % 251);
    return s;
}

class ChainTest : public testing::Test {
  protected:
    void mount(const std::string& image, std::map<std::string, std::string> vars = {}) {
        unmount();
        vars["WENDEL_DRIVE_C"] = image;
        vars.emplace("WENDEL_CONSOLE", "raw");
        env_ = std::make_unique<wt::ScopedEnv>(vars);
        cache_disabled = 0;
        use_virtual_memory = 1;
        fat_entry_split = 0;
        library_start();
        ASSERT_EQ(mount_volume(2, volume), 0);
    }
    void unmount() {
        cache_shutdown();
        env_.reset();
    }
    void TearDown() override { unmount(); }

    // A FAT12 floppy whose file D (501 clusters) runs 302..401 and then
    // 452..852, around C: its chain crosses both sector ends of the first
    // FAT (entries 341 and 682).
    std::string fragmented_floppy() {
        const std::string image = dir.file("f12.img");
        wt::make_fat_image(image, 12, 1440);
        wt::write_file(dir.file("a"), pattern_bytes(300 * 512, 3));
        wt::write_file(dir.file("b"), pattern_bytes(100 * 512, 5));
        wt::write_file(dir.file("c"), pattern_bytes(50 * 512, 7));
        wt::write_file(dir.file("d"), d_contents);
        for (const char* name : {"a", "b", "c"})
            EXPECT_EQ(wt::mtools(image, "mcopy", wt::quote(dir.file(name)) + " ::/").exit_code, 0);
        EXPECT_EQ(wt::mtools(image, "mdel", "::/B").exit_code, 0);
        EXPECT_EQ(wt::mtools(image, "mcopy", wt::quote(dir.file("d")) + " ::/").exit_code, 0);
        return image;
    }

    // Reads a FAT entry the way every user does: sector, entry, split.
    uint32_t entry_of(uint32_t cluster) {
        std::vector<uint8_t> buffer(volume.bytes_per_sector);
        EXPECT_EQ(cached_read(volume.drive, fat_sector_of(volume, cluster), 1, buffer.data()), 0);
        uint32_t v = get_fat_entry(volume, buffer.data(), cluster);
        if (fat_entry_split) v = complete_split_read(volume, cluster, v);
        return v;
    }

    // Puts a value into the entry of every FAT copy, also one that no sound
    // FAT holds (write_fat_sector refuses to write such a value over a copy
    // that differs).
    void put_entry(uint32_t cluster, uint32_t value) {
        std::vector<uint8_t> buffer(volume.bytes_per_sector);
        const uint32_t s = fat_sector_of(volume, cluster);
        ASSERT_EQ(cached_read(volume.drive, s, 1, buffer.data()), 0);
        set_fat_entry(volume, buffer.data(), cluster, value);
        if (fat_entry_split) complete_split_write(volume, cluster, value);
        for (uint32_t k = 0; k < volume.fat_count; ++k)
            cached_write(volume.drive, s + k * volume.sectors_per_fat, 1, buffer.data(), kind_fat);
    }

    wt::ScratchDir dir;
    Volume volume;
    std::unique_ptr<wt::ScopedEnv> env_;
    const std::string d_contents = pattern_bytes(500 * 512 + 100, 11);
};

TEST(FatEntries, EntryLocationAndWidths) {
    // 512-byte sectors, first FAT at sector 1.
    struct Case {
        uint16_t type;
        uint32_t cluster;
        uint32_t sector;   // fat_sector_of
        uint32_t written;  // value given to set_fat_entry
        uint32_t read;     // value get_fat_entry gives back
        bool split;
    };
    const Case cases[] = {
        {fat12, 2, 1, 0x123, 0x123, false},
        {fat12, 340, 1, 0xABC, 0xABC, false},  // bytes 510 and 511
        {fat12, 341, 1, 0x456, 0x6, true},     // bytes 511 and 512: low 4 bits here
        {fat12, 342, 2, 0x789, 0x789, false},  // bytes 513 and 514
        {fat12, 682, 2, 0x5DE, 0xDE, true},    // bytes 1023 and 1024: low 8 bits here
        {fat12, 683, 3, 0x321, 0x321, false},
        {fat12, 7, 1, 0xFFFF, 0xFFF, false},      // 0xFFFF is stored as 0xFFF
        {fat12, 8, 1, 0x0FFFFFF8, 0xFF8, false},  // the FAT32 end mark as 0xFF8
        {fat16, 255, 1, 0x1FFF8, 0xFFF8, false},
        {fat16, 256, 2, 0x1234, 0x1234, false},
        {fat32, 127, 1, 0xF0000005, 0xF0000005, false},  // all 32 bits, top 4 kept
        {fat32, 128, 2, 0x0FFFFFF8, 0x0FFFFFF8, false},
        {fat_unknown, 9, 0, 0x55, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << " cluster " << c.cluster);
        Volume v;
        v.fat_type = c.type;
        v.bytes_per_sector = 512;
        v.reserved_sectors = 1;
        v.fat_entries_per_sector = c.type == fat16 ? 256 : c.type == fat32 ? 128 : 340;
        EXPECT_EQ(fat_sector_of(v, c.cluster), c.sector);

        std::vector<uint8_t> buffer(512, 0xA5);
        const uint32_t before_prev = get_fat_entry(v, buffer.data(), c.cluster - 1);
        const uint32_t before_next = get_fat_entry(v, buffer.data(), c.cluster + 1);
        fat_entry_split = 0;  // a neighbour may straddle the sector end itself
        set_fat_entry(v, buffer.data(), c.cluster, c.written);
        EXPECT_EQ(fat_entry_split, c.split ? 1 : 0);
        fat_entry_split = 0;
        EXPECT_EQ(get_fat_entry(v, buffer.data(), c.cluster), c.read);
        EXPECT_EQ(fat_entry_split, c.split ? 1 : 0);
        fat_entry_split = 0;
        // The neighbours share bytes with a FAT12 entry; they keep their bits.
        EXPECT_EQ(get_fat_entry(v, buffer.data(), c.cluster - 1), before_prev);
        EXPECT_EQ(get_fat_entry(v, buffer.data(), c.cluster + 1), before_next);
        fat_entry_split = 0;
    }
}

TEST(FatEntries, ChainGuardStopsLoopsOnly) {
    Volume v;
    v.cluster_limit = 5000;
    struct Case {
        const char* what;
        uint32_t tail;  // clusters before the loop
        uint32_t loop;  // clusters in the loop, 0 = no loop
    };
    const Case cases[] = {
        {"cluster pointing at itself", 0, 1},     {"two clusters pointing at each other", 0, 2},
        {"long tail into a short loop", 1000, 3}, {"short tail into a long loop", 2, 2000},
        {"chain over every cluster", 4998, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clusters 2.. in order; the loop goes back to the first loop cluster.
        auto next = [&](uint32_t cl) {
            const uint32_t i = cl - 2;
            if (c.loop == 0) return cl + 1;
            if (i + 1 == c.tail + c.loop) return 2 + c.tail;
            return cl + 1;
        };
        ChainGuard guard;
        uint32_t cl = 2, steps = 0;
        bool stopped = false;
        const uint32_t length = c.loop ? c.tail + c.loop : c.tail;
        while (steps < 4 * v.cluster_limit) {
            if (c.loop == 0 && steps + 1 == length) break;  // end of a sound chain
            cl = next(cl);
            ++steps;
            if (!chain_guard_step(v, guard, cl)) {
                stopped = true;
                break;
            }
        }
        if (c.loop) {
            EXPECT_TRUE(stopped);
            EXPECT_LE(steps, 3 * (c.tail + c.loop) + 2);
        } else {
            EXPECT_FALSE(stopped);
        }
    }
}

TEST_F(ChainTest, FollowsFragmentedFat12ChainAcrossSectorEnds) {
    const std::string image = fragmented_floppy();
    mount(image);
    ASSERT_EQ(volume.fat_type, fat12);
    EXPECT_EQ(entry_of(341), 342u);  // low nibble in FAT sector 0, high byte in sector 1
    EXPECT_EQ(entry_of(682), 683u);  // low byte in sector 1, high nibble in sector 2
    EXPECT_EQ(fat_entry_split, 0);

    // The file's own bytes, cluster by cluster along the chain.
    ChainPosition position{302, cluster_to_sector(volume, 302)};
    std::string read;
    std::set<uint32_t> seen;
    std::vector<uint8_t> cluster(512);
    for (;;) {
        ASSERT_TRUE(seen.insert(position.cluster).second);
        ASSERT_EQ(read_sectors(volume.drive, position.first_sector, 1, cluster.data()), 0);
        read.append(reinterpret_cast<const char*>(cluster.data()), 512);
        const ChainPosition before = position;
        if (next_cluster(volume, position) != 0) {
            EXPECT_EQ(position.cluster, before.cluster);
            EXPECT_EQ(position.first_sector, before.first_sector);
            break;
        }
    }
    EXPECT_EQ(seen.size(), 501u);
    EXPECT_TRUE(seen.count(401) && seen.count(452) && !seen.count(402));
    read.resize(d_contents.size());
    EXPECT_TRUE(read == d_contents);
}

TEST_F(ChainTest, SplitFat12WritesChangeOnlyTheirOwnBitsInEveryCopy) {
    const std::string image = fragmented_floppy();
    const std::string original = wt::read_file(image);
    const size_t fat1 = 512, fat2 = 512 + 9 * 512;

    struct Case {
        uint32_t cluster;
        uint32_t value;
        size_t first_byte;                // the entry's two bytes in the FAT
        uint8_t keep_first, keep_second;  // masks of the bits that belong to neighbours
    };
    const Case cases[] = {
        {341, 0xABC, 511, 0x0F, 0x00},   // odd: high nibble of 511, all of 512
        {682, 0x5DE, 1023, 0x00, 0xF0},  // even: all of 1023, low nibble of 1024
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cluster);
        mount(image);
        const uint32_t old_value = entry_of(c.cluster);
        put_entry(c.cluster, c.value);
        EXPECT_EQ(fat_entry_split, 0);
        unmount();

        std::string expected = original;
        for (size_t fat : {fat1, fat2}) {
            uint8_t& b0 = reinterpret_cast<uint8_t&>(expected[fat + c.first_byte]);
            uint8_t& b1 = reinterpret_cast<uint8_t&>(expected[fat + c.first_byte + 1]);
            const uint8_t n0 = (c.cluster & 1) ? static_cast<uint8_t>(c.value << 4) : static_cast<uint8_t>(c.value);
            const uint8_t n1 =
                (c.cluster & 1) ? static_cast<uint8_t>(c.value >> 4) : static_cast<uint8_t>(c.value >> 8);
            b0 = static_cast<uint8_t>((b0 & c.keep_first) | (n0 & ~c.keep_first));
            b1 = static_cast<uint8_t>((b1 & c.keep_second) | (n1 & ~c.keep_second));
        }
        EXPECT_TRUE(wt::read_file(image) == expected);

        // Put the old value back: the image is as mtools left it.
        mount(image);
        EXPECT_EQ(entry_of(c.cluster), c.value);
        put_entry(c.cluster, old_value);
        unmount();
        EXPECT_TRUE(wt::read_file(image) == original);
    }
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

TEST_F(ChainTest, WindowReadsEveryEntryAsTheEntryOperationsDo) {
    // Every way of taking the sectors, entry after entry over the whole
    // table (both FAT12 sector ends included), and in the order of a chain
    // that jumps between sectors.
    mount(fragmented_floppy());
    std::vector<uint32_t> expected(volume.cluster_limit);
    for (uint32_t c = 2; c < volume.cluster_limit; ++c) expected[c] = entry_of(c);
    std::vector<uint8_t> buffer(volume.bytes_per_sector);
    PeekWindow peek;
    FatWindow copy{FatRead::copy, buffer.data()};
    FatWindow view{FatRead::view, buffer.data()};
    for (FatWindow* w : {&copy, &view, &peek.fat}) {
        SCOPED_TRACE(static_cast<int>(w->read));
        for (uint32_t c = 2; c < volume.cluster_limit; ++c) {
            uint32_t v = 0;
            ASSERT_TRUE(fat_window_read(volume, *w, c, v)) << c;
            EXPECT_EQ(v, expected[c]) << c;
        }
        uint32_t steps = 0;
        for (uint32_t c = 302; is_chain_link(volume, c) && steps < 600; ++steps)
            c = fat_window_entry(volume, *w, c) & fat_entry_mask;
        EXPECT_EQ(steps, 501u);  // file D
    }
    EXPECT_EQ(fat_entry_split, 0);
}

TEST_F(ChainTest, WindowWritesKeepNeighboursAndTheFat32TopBits) {
    // FAT32: a free entry whose reserved top bits are set keeps them through
    // an end mark and back to free; FAT12: an entry across the sector end is
    // written in both sectors, its neighbours kept.
    const std::string image32 = dir.file("f32.img");
    wt::make_fat_image(image32, 32, 34 * 1024);
    mount(image32);
    std::vector<uint8_t> buffer(volume.bytes_per_sector);
    const uint32_t c32 = volume.fat_entries_per_sector + 5;  // in the second FAT sector
    put_entry(c32, 0xF0000000);
    {
        FatWindow w{FatRead::copy, buffer.data()};
        fat_window_write(volume, w, c32, 0x0FFFFFF8);
        fat_window_write(volume, w, c32 + 1, 0);
        EXPECT_EQ(fat_window_entry(volume, w, c32), 0xFFFFFFF8u);
        fat_window_flush(volume, w);
    }
    EXPECT_EQ(entry_of(c32), 0xFFFFFFF8u);
    {
        FatWindow w{FatRead::copy, buffer.data()};
        fat_window_write(volume, w, c32, 0);
        fat_window_flush(volume, w);
    }
    EXPECT_EQ(entry_of(c32), 0xF0000000u);
    put_entry(c32, 0);
    unmount();
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image32, &report)) << report;

    const std::string image12 = fragmented_floppy();
    const std::string original = wt::read_file(image12);
    mount(image12);
    std::vector<uint8_t> buffer12(volume.bytes_per_sector);
    for (uint32_t c : {341u, 682u}) {
        SCOPED_TRACE(c);
        const uint32_t before = entry_of(c), prev = entry_of(c - 1), next = entry_of(c + 1);
        FatWindow w{FatRead::copy, buffer12.data()};
        fat_window_write(volume, w, c - 1, prev);  // the window holds the sector and has changed it
        fat_window_write(volume, w, c, 0xABC);
        EXPECT_EQ(fat_window_entry(volume, w, c), 0xABCu);
        fat_window_flush(volume, w);
        EXPECT_EQ(entry_of(c), 0xABCu);
        EXPECT_EQ(entry_of(c - 1), prev);
        EXPECT_EQ(entry_of(c + 1), next);
        fat_window_write(volume, w, c, before);
        fat_window_flush(volume, w);
    }
    unmount();
    EXPECT_TRUE(wt::read_file(image12) == original);
    EXPECT_TRUE(wt::fsck_clean(image12, &report)) << report;
}

TEST_F(ChainTest, NextClusterEndsOnEveryValueThatNamesNoCluster) {
    struct Case {
        int bits;
        uint32_t value;     // FAT entry of cluster 10
        uint32_t moved_to;  // 0 = end of chain
    };
    const Case cases[] = {
        {12, 11, 11},        {12, 0, 0},          {12, 0xFF8, 0},      {12, 0xFF7, 0},  // bad-cluster mark
        {12, 1, 0},          {16, 2000, 2000},    {16, 0xFFF8, 0},     {16, 0xFFFF, 0},
        {16, 0xFFF7, 0},     {16, 0xFFF0, 0},                           // reserved, past the last cluster
        {32, 0xF0000005, 5},                                            // the top 4 bits are not part of the number
        {32, 0xFFFFFFFF, 0}, {32, 0x0FFFFFF7, 0}, {32, 0x10000000, 0},  // 0 once masked
    };
    std::map<int, std::string> images;
    for (int bits : {12, 16, 32}) {
        images[bits] = dir.file("n" + std::to_string(bits) + ".img");
        wt::make_fat_image(images[bits], bits, bits == 12 ? 1440 : bits == 16 ? 16384 : 40960, "-s 1");
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "FAT" << c.bits << " value " << std::hex << c.value);
        mount(images[c.bits]);
        put_entry(10, c.value);
        ChainPosition position{10, cluster_to_sector(volume, 10)};
        const uint16_t r = next_cluster(volume, position);
        if (c.moved_to) {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(position.cluster, c.moved_to);
            EXPECT_EQ(position.first_sector, cluster_to_sector(volume, c.moved_to));
        } else {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(position.cluster, 10u);
        }
        if (c.bits == 16 && c.value == 2000) {
            // One past the last cluster names nothing either.
            put_entry(10, volume.cluster_limit);
            position = ChainPosition{10, cluster_to_sector(volume, 10)};
            EXPECT_EQ(next_cluster(volume, position), 1);
            put_entry(10, volume.cluster_limit - 1);
            EXPECT_EQ(next_cluster(volume, position), 0);
            EXPECT_EQ(position.cluster, volume.cluster_limit - 1);
        }
    }
}

TEST_F(ChainTest, FindFreeClusterSearchesFromTheHintAndWraps) {
    const std::string image = dir.file("free.img");
    wt::make_fat_image(image, 12, 1440);
    mount(image);
    const uint32_t data_clusters = volume.cluster_limit - 2;
    unmount();

    struct Case {
        const char* what;
        uint32_t gap_clusters;   // a first file, deleted again: a free gap from cluster 2
        uint32_t fill_clusters;  // a second file behind it
        uint32_t hint;
        uint32_t found;       // 0 = full; ~0u = the last cluster
        uint32_t hint_after;  // ~0u = the last cluster
    };
    const Case cases[] = {
        {"hint at the start", 0, 10, 2, 12, 12},
        {"hint past the end (FSInfo unknown)", 0, 10, 0xFFFFFFFF, 12, 12},
        {"hint below the first data cluster", 0, 10, 0, 12, 12},
        {"hint inside the used clusters", 0, 10, 5, 12, 12},
        {"search wraps to the gap", 5, data_clusters - 5, 100, 2, 2},
        {"only the last cluster free", 0, data_clusters - 1, 2, ~0u, ~0u},
        {"full volume", 0, data_clusters, 700, 0, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wt::make_fat_image(image, 12, 1440);
        wt::write_file(dir.file("gap"), std::string(c.gap_clusters * 512, 'g'));
        wt::write_file(dir.file("fill"), std::string(c.fill_clusters * 512, 'x'));
        if (c.gap_clusters) {
            ASSERT_EQ(wt::mtools(image, "mcopy", wt::quote(dir.file("gap")) + " ::/").exit_code, 0);
        }
        ASSERT_EQ(wt::mtools(image, "mcopy", wt::quote(dir.file("fill")) + " ::/").exit_code, 0);
        if (c.gap_clusters) {
            ASSERT_EQ(wt::mtools(image, "mdel", "::/GAP").exit_code, 0);
        }
        mount(image);
        const uint32_t last = volume.cluster_limit - 1;
        volume.next_free_hint = c.hint;
        EXPECT_EQ(find_free_cluster(volume), c.found == ~0u ? last : c.found);
        EXPECT_EQ(volume.next_free_hint, c.hint_after == ~0u ? last : c.hint_after);
        EXPECT_EQ(fat_entry_split, 0);
    }
}

TEST_F(ChainTest, FailuresEndTheProgramWithTheirMessage) {
    const std::string image = fragmented_floppy();
    struct Case {
        const char* what;
        std::map<std::string, std::string> vars;  // set after the mount
        uint16_t fat_type;                        // 0: keep the mounted one
        int operation;                            // 0 next_cluster at 341, 1 find_free_cluster
        const char* message;
    };
    const Case cases[] = {
        {"next_cluster, unknown FAT type", {}, 9, 0, "Unbekannter FAT Typ wird nicht unterst\x81tzt!(23)\n"},
        {"free search, unknown FAT type", {}, 9, 1, "Unbekannter FAT Typ wird nicht unterst\x81tzt!(21)\n"},
        {"next_cluster, no memory", {{"WENDEL_FAIL_ALLOC", "1"}}, 0, 0, "Zuwenig Speicher!(22)\n"},
        {"split read, no memory", {{"WENDEL_FAIL_ALLOC", "2"}}, 0, 0, "Zuwenig Speicher!(18)\n"},
        {"free search, no memory", {{"WENDEL_FAIL_ALLOC", "1"}}, 0, 1, "Zuwenig Speicher!(20)\n"},
        {"next_cluster, FAT unreadable",
         {{"WENDEL_FAIL_READ_C", "1-9"}},
         0,
         0,
         "Lesefehler Laufwerk 2 Sektoren 1 - 1!"},
        {"free search, FAT unreadable", {{"WENDEL_FAIL_READ_C", "1-9"}}, 0, 1, "Lesefehler Laufwerk 2 Sektoren 1 - 1!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The faults are set once the volume is mounted; the settings are
        // read again then, which only a cache in conventional memory outlives.
        mount(image, {{"WENDEL_VIRTUAL_MEMORY", "0"}});
        flush_cache();  // empty: the FAT is read from the drive
        std::map<std::string, std::string> vars = c.vars;
        vars["WENDEL_DRIVE_C"] = image;
        vars["WENDEL_CONSOLE"] = "raw";
        vars["WENDEL_VIRTUAL_MEMORY"] = "0";
        wt::ScopedEnv faults(vars);
        if (c.fat_type) volume.fat_type = c.fat_type;
        volume.next_free_hint = 2;
        int code = 0;
        const std::string out = captured(
            [&] {
                if (c.operation == 0) {
                    ChainPosition position{341, cluster_to_sector(volume, 341)};
                    next_cluster(volume, position);
                } else {
                    find_free_cluster(volume);
                }
            },
            &code);
        EXPECT_EQ(code, 1);
        EXPECT_NE(out.find(c.message), std::string::npos) << out;
        fat_entry_split = 0;
    }
}

}  // namespace
