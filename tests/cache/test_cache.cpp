// The sector cache against an in-memory drive whose transfers the platform
// counts: coherence, write-back points, eviction, failures, both modes.
#include <gtest/gtest.h>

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

namespace {

using wt::captured;

constexpr uint32_t image_sectors = 1200;

class Cache : public testing::Test {
  protected:
    // Drive C: of 512-byte sectors; every sector starts with its number.
    void start(std::map<std::string, std::string> vars = {}, uint16_t virtual_memory = 0) {
        cache_shutdown();
        env_.reset();
        vars.emplace("WENDEL_CONSOLE", "raw");
        env_ = std::make_unique<wt::ScopedEnv>(vars);
        image_.assign(image_sectors * 512, 0);
        for (uint32_t s = 0; s < image_sectors; ++s) std::memcpy(&image_[s * 512], &s, 4);
        platform_map_memory_drive(2, &image_);
        use_extended_io = 1;
        cache_disabled = 0;
        use_virtual_memory = virtual_memory;
        cache_write_failures = 0;
        cache_start();
    }
    void TearDown() override {
        cache_shutdown();
        env_.reset();
    }
    uint32_t disk_word(uint32_t sector) const {
        uint32_t v;
        std::memcpy(&v, &image_[sector * 512], 4);
        return v;
    }
    uint32_t read_word(uint32_t sector) {
        uint8_t buffer[512];
        EXPECT_EQ(cached_read(2, sector, 1, buffer), 0);
        uint32_t v;
        std::memcpy(&v, buffer, 4);
        return v;
    }
    void write_word(uint32_t sector, uint32_t value) {
        uint8_t buffer[512] = {};
        std::memcpy(buffer, &value, 4);
        EXPECT_EQ(cached_write(2, sector, 1, buffer, kind_directory), 0);
    }
    DriveIoCounters io() const { return platform_io_counters(2); }

    std::unique_ptr<wt::ScopedEnv> env_;
    std::vector<uint8_t> image_;
};

// 0: conventional memory; 1: virtual memory with a manager that copies each
// block in and out (extended memory); 2: virtual memory with a manager that
// maps the block itself (expanded memory).
class BothModes : public Cache, public testing::WithParamInterface<uint16_t> {
  protected:
    uint16_t virtual_memory() const { return GetParam() == 0 ? 0 : 1; }
    void start_mode(std::map<std::string, std::string> vars) {
        vars["WENDEL_VM_COPIES"] = GetParam() == 2 ? "0" : "1";
        start(vars, virtual_memory());
    }
};

TEST_P(BothModes, WritesStayInMemoryUntilWrittenBack) {
    start_mode({{"WENDEL_VM_BLOCKS", "3"}});
    EXPECT_EQ(use_virtual_memory, virtual_memory());
    EXPECT_EQ(total_pages, virtual_memory() ? 3 * 91 : 256);

    write_word(10, 0xC0FFEE);
    EXPECT_EQ(read_word(10), 0xC0FFEEu);
    EXPECT_EQ(read_word(11), 11u);
    EXPECT_EQ(read_word(11), 11u);
    EXPECT_EQ(io().reads, 1u);
    EXPECT_EQ(io().writes, 0u);
    EXPECT_EQ(disk_word(10), 10u);

    EXPECT_EQ(flush_cache(), 0);
    EXPECT_EQ(disk_word(10), 0xC0FFEEu);
    EXPECT_EQ(io().writes, 1u);
    EXPECT_EQ(free_pages, total_pages);
    EXPECT_EQ(cache_ready, 1);

    write_word(12, 0xBEEF);
    EXPECT_EQ(cache_shutdown(), 0);
    EXPECT_EQ(disk_word(12), 0xBEEFu);
    EXPECT_EQ(cache_ready, 0);
    // Off: straight to the disk.
    write_word(13, 0xD00D);
    EXPECT_EQ(disk_word(13), 0xD00Du);
}

// Many more sectors than pages, changed and read in turns, so that pages
// are evicted and blocks mapped over and over: every value must survive.
TEST_P(BothModes, CoherentThroughEvictions) {
    start_mode({{"WENDEL_VM_BLOCKS", "2"}});
    for (uint32_t s = 0; s < 1000; ++s) {
        if (s % 3 == 0) write_word(s, s * 7 + 1);
        if (s % 5 == 0) {
            ASSERT_EQ(read_word(s / 2), (s / 2) % 3 == 0 ? (s / 2) * 7 + 1 : s / 2) << s;
        }
    }
    for (uint32_t s = 0; s < 1000; ++s) ASSERT_EQ(read_word(s), s % 3 == 0 ? s * 7 + 1 : s) << s;
    flush_cache();
    for (uint32_t s = 0; s < 1000; ++s) ASSERT_EQ(disk_word(s), s % 3 == 0 ? s * 7 + 1 : s) << s;
    EXPECT_EQ(cache_write_failures, 0u);
    EXPECT_EQ(free_pages, total_pages);
    // Every page is free for good: nothing is written again.
    uint64_t writes = io().writes;
    flush_cache();
    EXPECT_EQ(io().writes, writes);
}

// A full cache: the next miss releases the fifth of the pages used longest
// ago (51 of 256 in conventional memory, 54 of the 273 pages of three
// blocks), writing back the changed ones, and lands in the page released
// last; the misses after it take the other released pages and evict nothing.
TEST_P(BothModes, FullCacheReleasesTheOldestFifth) {
    start_mode({{"WENDEL_VM_BLOCKS", "3"}});
    const uint32_t pages = virtual_memory() ? 3 * 91 : 256, batch = pages / 5;
    ASSERT_EQ(uint32_t(total_pages), pages);
    for (uint32_t s = 0; s < 10; ++s) write_word(s, 1000 + s);  // oldest, changed
    for (uint32_t s = 10; s < pages; ++s) read_word(s);
    EXPECT_EQ(free_pages, 0);
    const int page_of_last = cache_lookup(2, batch - 1);
    ASSERT_GE(page_of_last, 0);

    EXPECT_EQ(read_word(pages), pages);
    // The ten changed sectors are adjacent: one transfer writes them.
    EXPECT_EQ(io().sectors_written, 10u);
    EXPECT_EQ(io().writes, 1u);
    for (uint32_t s = 0; s < 10; ++s) EXPECT_EQ(disk_word(s), 1000 + s);
    for (uint32_t s = 0; s < batch; ++s) EXPECT_EQ(cache_lookup(2, s), -1) << s;
    EXPECT_GE(cache_lookup(2, batch), 0);
    EXPECT_EQ(cache_lookup(2, pages), page_of_last);
    EXPECT_EQ(uint32_t(free_pages), batch - 1);

    for (uint32_t s = pages + 1; s < pages + batch; ++s) read_word(s);
    EXPECT_EQ(free_pages, 0);
    EXPECT_GE(cache_lookup(2, batch), 0) << "the next misses evict nothing";
    EXPECT_EQ(io().reads, pages - 10 + batch);
}

TEST_P(BothModes, FailedReadWritesBackAndEmpties) {
    start_mode({{"WENDEL_FAIL_READ_C", "21"}});
    write_word(5, 0x55);
    uint8_t buffer[3 * 512] = {};
    int result = 0;
    std::string out = captured([&] { result = cached_read(2, 20, 3, buffer); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "Lesefehler Laufwerk 2 Sektoren 21 - 21!(0)\n");
    uint32_t first;
    std::memcpy(&first, buffer, 4);
    EXPECT_EQ(first, 20u);
    EXPECT_EQ(disk_word(5), 0x55u);
    EXPECT_EQ(free_pages, total_pages);
}

TEST_P(BothModes, FailedWriteBackIsCounted) {
    start_mode({{"WENDEL_FAIL_WRITE_C", "7"}});
    write_word(7, 0x77);
    write_word(8, 0x88);
    int result = 0;
    std::string out = captured([&] { result = flush_cache(); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "Schreibfehler Laufwerk 2 Sektoren 7 - 7!(2)\n");
    EXPECT_EQ(cache_write_failures, 1u);
    EXPECT_EQ(disk_word(8), 8u) << "nothing is written after a failed write";
    EXPECT_EQ(free_pages, total_pages);
    EXPECT_EQ(flush_cache(), 0) << "the failed page was dropped";
}

TEST_F(Cache, DisabledCachePassesEverythingThrough) {
    start();
    cache_shutdown();
    for (uint16_t& size : drive_sector_size) size = 0;
    cache_disabled = 1;
    cache_start();
    EXPECT_EQ(cache_ready, 0);
    EXPECT_EQ(drive_sector_size[2], 0);
    write_word(30, 0x3030);
    EXPECT_EQ(disk_word(30), 0x3030u);
    EXPECT_EQ(io().writes, 1u);
    EXPECT_EQ(flush_cache(), 0);
    EXPECT_EQ(io().writes, 1u);
    cache_disabled = 0;
}

TEST_P(BothModes, SmallSectorsCopyTheirOwnSize) {
    start_mode({});
    EXPECT_EQ(drive_sector_size[2], 512);
    // A drive of 256-byte sectors, as a mount would record it.
    std::vector<uint8_t> small(64 * 256);
    for (size_t s = 0; s < 64; ++s) std::memset(&small[s * 256], int(s), 256);
    small[11] = 0x00;
    small[12] = 0x01;
    platform_map_memory_drive(3, &small);
    drive_sector_size[3] = 256;
    uint8_t buffer[2 * 256];
    ASSERT_EQ(cached_read(3, 4, 2, buffer), 0);
    EXPECT_EQ(buffer[0], 4);
    EXPECT_EQ(buffer[255], 4);
    EXPECT_EQ(buffer[256], 5);
    std::memset(buffer, 0xAB, sizeof buffer);
    ASSERT_EQ(cached_write(3, 10, 2, buffer, kind_fat), 0);
    flush_cache();
    EXPECT_EQ(small[10 * 256], 0xAB);
    EXPECT_EQ(small[11 * 256 + 255], 0xAB);
    EXPECT_EQ(small[12 * 256], 12) << "nothing beyond the two sectors";
}

INSTANTIATE_TEST_SUITE_P(Modes, BothModes, testing::Values(0, 1, 2));

TEST_F(Cache, VirtualMemoryStartUp) {
    struct Case {
        std::map<std::string, std::string> vars;
        uint16_t pages;
        uint16_t vm_after;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{}, 50 * 91, 1, ""},
        {{{"WENDEL_VM_BLOCKS", "7"}}, 7 * 91, 1, ""},
        {{{"WENDEL_VM_BLOCKS", "0"}}, 256, 0, "Zuwenig virtueller Speicher (EMS,XMS) (52)\n"},
        {{{"WENDEL_VIRTUAL_MEMORY", "0"}}, 256, 0, ""},
    };
    for (const Case& c : cases) {
        std::string out = captured([&] { start(c.vars, 1); });
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(total_pages, c.pages);
        EXPECT_EQ(free_pages, c.pages);
        EXPECT_EQ(use_virtual_memory, c.vm_after);
        EXPECT_EQ(cache_ready, 1);
    }
}

TEST_F(Cache, BlockLoadsCountRealChangesOnly) {
    start({{"WENDEL_VM_BLOCKS", "3"}}, 1);
    uint16_t loads = block_loads;
    read_word(1);  // lands in the mapped last block: no load
    EXPECT_EQ(block_loads, loads);
    cache_map_block(0);
    EXPECT_EQ(block_loads, loads + 1);
    cache_map_block(0);
    cache_page(5);
    EXPECT_EQ(block_loads, loads + 1);
    cache_page(91);
    EXPECT_EQ(block_loads, loads + 2);
    // The page of sector 1 lives in block 2; a hit maps it again.
    EXPECT_EQ(cache_lookup(2, 1), 2 * 91);
    EXPECT_EQ(read_word(1), 1u);
    EXPECT_EQ(block_loads, loads + 3);
}

TEST_F(Cache, StartUpAndMappingFailuresEndTheProgram) {
    struct Case {
        std::map<std::string, std::string> vars;
        uint16_t virtual_memory;
        std::string message;
    };
    const std::vector<Case> cases = {
        {{{"WENDEL_FAIL_ALLOC", "1"}}, 0, "Nicht gen\x81gend Speicher f\x81r Cache. (4)\n"},
        {{{"WENDEL_FAIL_ALLOC", "200"}}, 0, "Nicht gen\x81gend Speicher f\x81r Cache. (4)\n"},
        {{{"WENDEL_FAIL_ALLOC", "1"}}, 1, "Nicht gen\x81gend Speicher f\x81r Cache. (4)\n"},
    };
    for (const Case& c : cases) {
        int code = 0;
        std::string out = captured([&] { start(c.vars, c.virtual_memory); }, &code);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out, c.message);
        EXPECT_EQ(cache_ready, 0);
    }
    start({{"WENDEL_VM_BLOCKS", "2"}}, 1);
    int code = 0;
    std::string out = captured([] { cache_map_block(2); }, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Virtueller Speicher Fehler (53)\n");
    EXPECT_EQ(cache_ready, 0);
}

}  // namespace
