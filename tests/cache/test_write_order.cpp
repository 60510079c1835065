// The order in which the cache writes changed pages back: deletions in
// directory sectors, then cleared directory sectors of new clusters, then
// the FAT, then other sectors, then the rest of the directory sectors; a
// page never holds deletions and new entries at once; after a failed write
// the later classes are not written. Deletions marked where the cache keeps
// the sector (cached_mark_deleted) go the same way as those read, marked and
// written. The order is seen by cutting the
// write-back off after its k-th sector (in a child process, as a power cut
// ends it) and looking at what reached the image file.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "fat/dir_order.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/volume.h"

namespace {

constexpr uint32_t sectors = 400;
constexpr uint32_t fat_a = 5, other = 3, drop_low = 100, drop_high = 101, fresh = 200, add_low = 300, add_high = 301;

class WriteOrder : public testing::Test {
  protected:
    wt::ScratchDir dir;
    std::string image = dir.file("c.img");
    std::unique_ptr<wt::ScopedEnv> env;

    // Every sector holds one directory entry in slot 0, named after it.
    void SetUp() override {
        std::string bytes(sectors * 512, '\0');
        for (uint32_t s = 0; s < sectors; ++s) {
            char name[12];
            std::snprintf(name, sizeof name, "S%07uDAT", s);
            std::memcpy(&bytes[s * 512], name, 11);
            bytes[s * 512 + 11] = 0x20;
        }
        wt::write_file(image, bytes);
    }
    void TearDown() override {
        cache_shutdown();
        env.reset();
    }
    void start(std::map<std::string, std::string> vars = {}) {
        vars["WENDEL_DRIVE_C"] = image;
        vars["WENDEL_CONSOLE"] = "raw";
        env = std::make_unique<wt::ScopedEnv>(vars);
        cache_disabled = 0;
        use_virtual_memory = 0;
        cache_write_failures = 0;
        cache_start();
        // What the FAT mount installs: the cache reads the entries' changes.
        install_fat_directory_reader();
    }
    std::string disk(uint32_t s) { return wt::read_file(image).substr(s * 512, 512); }

    // Whether deletions are marked with cached_mark_deleted.
    static inline bool marks_in_place = false;

    static void change(uint32_t s, int slot, uint8_t first, uint16_t kind, bool read_first = true) {
        uint8_t buffer[512] = {};
        if (first == 0xE5 && marks_in_place) {
            const uint16_t index = static_cast<uint16_t>(slot);
            ASSERT_EQ(cached_mark_deleted(2, s, &index, 1, buffer), 0);
            return;
        }
        if (read_first) {
            ASSERT_EQ(cached_read(2, s, 1, buffer), 0);
        }
        buffer[slot * 32] = first;
        if (first != 0xE5) std::memcpy(buffer + slot * 32 + 1, "NEW    TXT", 10);
        ASSERT_EQ(cached_write(2, s, 1, buffer, kind), 0);
    }
    // One change of each class, made in an order unlike the write order.
    static void make_changes() {
        change(add_high, 1, 'N', kind_directory);
        change(add_low, 1, 'N', kind_directory);
        change(fat_a, 1, 0x77, kind_fat);
        change(other, 1, 0x66, kind_other);
        change(drop_low, 0, 0xE5, kind_directory);
        change(drop_high, 0, 0xE5, kind_directory);
        uint8_t zeros[512] = {};
        ASSERT_EQ(cached_write(2, fresh, 1, zeros, kind_directory), 0);
        change(fresh, 0, 'N', kind_directory);
    }
};

TEST_F(WriteOrder, ClassesAndSectorsGoOutInOrder) {
    const std::vector<uint32_t> order = {drop_high, drop_low, fresh, fat_a, other, add_low, add_high};
    const std::string before = wt::read_file(image);
    for (std::size_t run = 0; run < 2 * order.size(); ++run) {
        marks_in_place = run >= order.size();
        const std::size_t k = run % order.size() + 1;
        SCOPED_TRACE(marks_in_place ? "marked in place" : "read, marked and written");
        wt::write_file(image, before);
        EXPECT_EXIT(
            {
                start({{"WENDEL_CRASH_AFTER_WRITES", std::to_string(k)}});
                make_changes();
                flush_cache();
                std::exit(0);
            },
            testing::ExitedWithCode(137), "")
            << k;
        for (std::size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(disk(order[i]) != before.substr(order[i] * 512, 512), i < k)
                << "after " << k << " writes, sector " << order[i];
    }
}

TEST_F(WriteOrder, APageNeverHoldsDeletionsAndNewEntriesAtOnce) {
    for (const bool in_place : {false, true}) {
        SCOPED_TRACE(in_place ? "marked in place" : "read, marked and written");
        marks_in_place = in_place;
        SetUp();
        start();
        change(drop_low, 0, 0xE5, kind_directory);
        EXPECT_EQ(static_cast<uint8_t>(disk(drop_low)[0]), 'S');
        // A new entry in the same sector: the deletion goes out first, alone.
        change(drop_low, 1, 'N', kind_directory);
        EXPECT_EQ(static_cast<uint8_t>(disk(drop_low)[0]), 0xE5);
        EXPECT_EQ(disk(drop_low)[32], 0);
        // And a deletion where a new entry waits: the new entry first.
        change(add_low, 1, 'N', kind_directory);
        change(add_low, 0, 0xE5, kind_directory);
        EXPECT_EQ(disk(add_low)[32], 'N');
        EXPECT_EQ(disk(add_low)[0], 'S');
        EXPECT_EQ(flush_cache(), 0);
        EXPECT_EQ(disk(drop_low)[32], 'N');
        EXPECT_EQ(static_cast<uint8_t>(disk(add_low)[0]), 0xE5);
        // A slot marked already changes nothing: no write-back before the
        // new entry that follows it.
        change(drop_low, 0, 0xE5, kind_directory);
        change(drop_low, 2, 'N', kind_directory);
        EXPECT_EQ(disk(drop_low)[64], 0);
        TearDown();
    }
}

// A failed write is where the run stops writing: the pages before it in
// the order went, none after it does, not even one of its own class (the
// other half of a FAT12 entry, the second FAT copy, the rest of a long
// name), and nothing that the run changes later goes to the disk either.
TEST_F(WriteOrder, AfterAFailedWriteNothingMoreIsWritten) {
    marks_in_place = true;
    const std::string before = wt::read_file(image);
    constexpr uint32_t fat_b = fat_a + 1;  // the next FAT sector, of the same class
    start({{"WENDEL_FAIL_WRITE_C", std::to_string(fat_a)}});
    make_changes();
    change(fat_b, 1, 0x78, kind_fat);
    EXPECT_EQ(flush_cache(), 1);
    EXPECT_EQ(cache_write_failures, 1u);
    for (uint32_t s : {drop_high, drop_low, fresh}) EXPECT_NE(disk(s), before.substr(s * 512, 512)) << s;
    for (uint32_t s : {fat_a, fat_b, other, add_low, add_high}) EXPECT_EQ(disk(s), before.substr(s * 512, 512)) << s;
    // Later in the same run too.
    change(add_low, 2, 'M', kind_directory);
    change(drop_low, 3, 0xE5, kind_directory);
    EXPECT_EQ(flush_cache(), 0);
    EXPECT_EQ(disk(add_low), before.substr(add_low * 512, 512));
    EXPECT_EQ(static_cast<uint8_t>(disk(drop_low)[3 * 32]), static_cast<uint8_t>(before[drop_low * 512 + 3 * 32]));
}

}  // namespace
