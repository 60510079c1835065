// Sector I/O with the extended-access fallback, its messages, the drive
// lock, and the small DOS helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "volume/volume.h"
#include "volume_testing.h"

namespace {

using vt::captured;

// Fixture whose disk is image_, a buffer the test owns: the platform layer gets its address, so a
// test can check what reached the disk by reading image_ directly, without going through the
// library or its cache.
class SectorIo : public vt::LibraryTest {
  protected:
    // A drive C: of 256 sectors, sector k filled with the byte k.
    void map_numbered_image() {
        image_.assign(256 * 512, 0);
        // 256 sectors is the most that one byte can number uniquely. A sector k that nobody wrote
        // still starts with k, so a single byte check shows whether it was touched.
        for (size_t k = 0; k < 256; ++k) std::memset(&image_[k * 512], int(k), 512);
        platform_map_memory_drive(2, &image_);
    }
    std::vector<uint8_t> image_;
};

TEST_F(SectorIo, DriveFromPath) {
    // Drives count from A as 0, so E is 4, the answer expected for each path without a drive
    // letter, including the empty and the null one.
    settings({{"WENDEL_CURRENT_DRIVE", "E"}});
    struct Case {
        const char* path;
        uint8_t drive;
    };
    for (const Case& c : {Case{"d:\\X", 3}, Case{"D:", 3}, Case{"c:", 2}, Case{"\\TEMP", 4}, Case{"NAME.TXT", 4},
                          Case{"", 4}, Case{nullptr, 4}}) {
        EXPECT_EQ(drive_from_path(c.path), c.drive) << (c.path ? c.path : "null");
    }
}

TEST_F(SectorIo, UnknownExtendedFunctionFallsBackForTheRun) {
    settings({{"WENDEL_EXTENDED_IO", "0"}});
    map_numbered_image();
    std::vector<uint8_t> buffer(2 * 512);
    // settings() leaves use_extended_io at 1, so this read tries the extended access first. The
    // refusal must stay silent and the retry must deliver both sectors, 7 and 8.
    std::string out = captured([&] { EXPECT_EQ(read_sectors(2, 7, 2, buffer.data()), 0); });
    EXPECT_EQ(out, "");
    EXPECT_EQ(buffer[0], 7);
    EXPECT_EQ(buffer[512], 8);
    // The flag is process-wide, so the write below starts with the plain access.
    EXPECT_EQ(use_extended_io, 0);
    std::vector<uint8_t> data(512, 0xEE);
    EXPECT_EQ(write_sectors(2, 9, 1, data.data(), kind_fat), 0);
    EXPECT_EQ(image_[9 * 512], 0xEE);
}

TEST_F(SectorIo, FailedTransfersNameDriveFirstAndLastSector) {
    settings({{"WENDEL_FAIL_READ_C", "100-103"}, {"WENDEL_FAIL_WRITE_C", "50"}});
    map_numbered_image();
    std::vector<uint8_t> buffer(4 * 512);
    struct Case {
        uint16_t extended;
        bool write;
        uint32_t first;
        uint16_t count;
        std::string message;
    };
    // The number in parentheses tells the access that failed: 0 extended read, 1 plain read, 2
    // extended write, 3 plain write.
    const std::vector<Case> cases = {
        {1, false, 100, 4, "Lesefehler Laufwerk 2 Sektoren 100 - 103!(0)\n"},
        {0, false, 100, 4, "Lesefehler Laufwerk 2 Sektoren 100 - 103!(1)\n"},
        // Outside the volume: one sector at 70000 is first and last.
        {0, false, 70000, 1, "Lesefehler Laufwerk 2 Sektoren 70000 - 70000!(1)\n"},
        {1, true, 49, 2, "Schreibfehler Laufwerk 2 Sektoren 49 - 50!(2)\n"},
        {0, true, 50, 1, "Schreibfehler Laufwerk 2 Sektoren 50 - 50!(3)\n"},
    };
    for (const Case& c : cases) {
        use_extended_io = c.extended;
        int result = 0;
        std::string out = captured([&] {
            result = c.write ? write_sectors(2, c.first, c.count, buffer.data(), kind_file_data)
                             : read_sectors(2, c.first, c.count, buffer.data());
        });
        EXPECT_EQ(result, 1);
        EXPECT_EQ(out, c.message);
        // A failure other than "unknown function" keeps the extended access.
        EXPECT_EQ(use_extended_io, c.extended);
    }
    // Only sector 50 is set to fail, yet the request for 49 - 50 fails as a whole. The buffer
    // holds zeros, so a partial write would have turned this 49 into 0.
    EXPECT_EQ(image_[49 * 512], 49) << "nothing of the failed write reached the disk";
}

TEST_F(SectorIo, RefusedLockEndsWithoutWriteBack) {
    settings({{"WENDEL_WINDOWS", "1"}});
    map_numbered_image();
    // Has to follow settings(), which sets it back to 1.
    use_virtual_memory = 0;
    cache_start();
    std::vector<uint8_t> data(512, 0x77);
    cached_write(2, 3, 1, data.data(), kind_directory);
    int code = 0;
    // The refusal ends the program inside lock_drive, so captured hands over the exit code through
    // its second argument.
    std::string out = captured([&] { lock_drive(2); }, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Konnte Laufwerk C nicht sperren (Level 0)!(5)\nWendel Tools laufen nicht unter Windows!\n");
    EXPECT_EQ(image_[3 * 512], 3);

    // With locking off nothing is asked of DOS, and the unlock still writes
    // the cache back.
    no_locking = 1;
    EXPECT_EQ(lock_drive(2), 0);
    EXPECT_EQ(unlock_drive(2), 0);
    // The 0x77 sector cached before the refused lock was still pending and is written only now.
    EXPECT_EQ(image_[3 * 512], 0x77);
}

TEST_F(SectorIo, UnlockReportsAFailedWriteBack) {
    settings({{"WENDEL_FAIL_WRITE_C", "4"}});
    map_numbered_image();
    use_virtual_memory = 0;
    cache_start();
    EXPECT_EQ(lock_drive(2), 0);
    std::vector<uint8_t> data(512, 0x66);
    cached_write(2, 4, 1, data.data(), kind_directory);
    cached_write(2, 5, 1, data.data(), kind_directory);
    int result = 0;
    std::string out = captured([&] { result = unlock_drive(2); });
    EXPECT_EQ(out, "Schreibfehler Laufwerk 2 Sektoren 4 - 4!(2)\n");
    EXPECT_EQ(result, 1);
    // Sector 5 was pending too, but the write back stops at sector 4, so one failure is counted
    // and one message appears.
    EXPECT_EQ(cache_write_failures, 1u);
    EXPECT_EQ(image_[5 * 512], 5) << "nothing is written after a failed write";
}

TEST_F(SectorIo, DirectAccessRefusal) {
    settings({{"WENDEL_SUBST_D", "1"}});
    std::vector<uint8_t> c_image(4096), d_image(4096);
    platform_map_memory_drive(2, &c_image);
    platform_map_memory_drive(3, &d_image);
    EXPECT_EQ(drive_refuses_direct_io(2), 0);
    EXPECT_EQ(drive_refuses_direct_io(3), 0x8000);
    // Drive 7 (H) has no image mapped. Its refusal value differs from the 0x8000 of the
    // substituted drive.
    EXPECT_EQ(drive_refuses_direct_io(7), 1);
}

}  // namespace
