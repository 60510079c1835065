// FAT drives of the host stand-in: partitions and offsets, the volume's
// bounds, the sector-size rule, write protection, the level-0 lock between
// processes, fault injection and the power-cut simulation.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using Env = std::map<std::string, std::string>;

void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = char(v >> (8 * i));
}

// A hard-disk image: MBR, partition 1 a FAT16 volume at LBA 64, partition 2
// a FAT12 volume right behind it, then a tail that belongs to no volume.
struct PartitionedDisk {
    std::string path, p1, p2;
    uint32_t p1_start = 64, p1_sectors = 0, p2_start = 0, p2_sectors = 0;
};

PartitionedDisk make_disk(const wt::ScratchDir& dir) {
    PartitionedDisk d;
    d.path = dir.file("disk.img");
    std::string f1 = dir.file("p1.img"), f2 = dir.file("p2.img");
    wt::make_fat_image(f1, 16, 20480, "-n PART1");
    wt::make_fat_image(f2, 12, 1440, "-n PART2");
    d.p1 = wt::read_file(f1);
    d.p2 = wt::read_file(f2);
    d.p1_sectors = uint32_t(d.p1.size() / 512);
    d.p2_start = d.p1_start + d.p1_sectors;
    d.p2_sectors = uint32_t(d.p2.size() / 512);
    std::string mbr(512, '\0');
    mbr[446 + 4] = 0x06;
    put32(mbr, 446 + 8, d.p1_start);
    put32(mbr, 446 + 12, d.p1_sectors);
    mbr[462 + 4] = 0x01;
    put32(mbr, 462 + 8, d.p2_start);
    put32(mbr, 462 + 12, d.p2_sectors);
    mbr[510] = char(0x55);
    mbr[511] = char(0xAA);
    std::string disk =
        mbr + std::string((d.p1_start - 1) * 512, '\0') + d.p1 + d.p2 + std::string(16 * 512, char(0xEE));
    wt::write_file(d.path, disk);
    return d;
}

std::string read_c(uint8_t drive0, uint32_t first, uint16_t count, size_t sector = 512) {
    std::string buf(count * sector, '\0');
    if (dos_absolute_read(drive0, first, count, buf.data())) return "FAILED";
    return buf;
}

TEST(PlatformDrives, PartitionAndOffsetMapTheVolumeAndItsBounds) {
    wt::ScratchDir dir;
    PartitionedDisk d = make_disk(dir);
    std::string before = wt::read_file(d.path);
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", d.path},
                          {"WENDEL_PARTITION_C", "1"},
                          {"WENDEL_DRIVE_D", d.path},
                          {"WENDEL_PARTITION_D", "2"},
                          {"WENDEL_DRIVE_E", d.path},
                          {"WENDEL_OFFSET_E", std::to_string(uint64_t(d.p2_start) * 512)}});
    EXPECT_EQ(read_c(2, 0, 1), d.p1.substr(0, 512));
    EXPECT_EQ(read_c(3, 0, 1), d.p2.substr(0, 512));
    EXPECT_EQ(read_c(4, 0, 1), d.p2.substr(0, 512));
    // The last sector of a partition is inside, the next one is not, though
    // the image goes on behind it.
    EXPECT_EQ(read_c(2, d.p1_sectors - 2, 2), d.p1.substr(d.p1.size() - 1024));
    EXPECT_EQ(read_c(2, d.p1_sectors - 1, 2), "FAILED");
    EXPECT_EQ(read_c(2, d.p1_sectors, 1), "FAILED");
    EXPECT_EQ(read_c(2, 0xFFFFFFFFu, 1), "FAILED");
    // An offset volume reaches to the end of the image.
    EXPECT_NE(read_c(4, d.p2_sectors + 15, 1), "FAILED");
    EXPECT_EQ(read_c(4, d.p2_sectors + 16, 1), "FAILED");

    // Writes that reach outside fail and write nothing, also not the part
    // of the run that lies inside.
    std::string ones(2 * 512, char(0x11));
    EXPECT_TRUE(dos_absolute_write(2, d.p1_sectors - 1, 2, ones.data()));
    EXPECT_TRUE(dos_absolute_write(3, d.p2_sectors, 1, ones.data()));
    uint16_t error = 0;
    EXPECT_TRUE(dos_extended_absolute_io(3, d.p1_sectors - 1, 2, ones.data(), 0x6001, error));
    EXPECT_NE(error, 1);
    EXPECT_EQ(wt::read_file(d.path), before);
    // A write inside lands at the partition's place in the image.
    EXPECT_FALSE(dos_absolute_write(3, d.p2_sectors - 1, 1, ones.data()));
    std::string after = wt::read_file(d.path);
    EXPECT_EQ(after.substr((uint64_t(d.p2_start) + d.p2_sectors - 1) * 512, 512), ones.substr(0, 512));
    before.replace((uint64_t(d.p2_start) + d.p2_sectors - 1) * 512, 512, ones.substr(0, 512));
    EXPECT_EQ(after, before);

    DriveIoCounters c = platform_io_counters(3);
    EXPECT_EQ(c.writes, 1u);
    EXPECT_EQ(c.sectors_written, 1u);
    EXPECT_EQ(c.reads, 1u);
}

TEST(PlatformDrives, MissingOrExtendedPartitionIsRefused) {
    wt::ScratchDir dir;
    PartitionedDisk d = make_disk(dir);
    auto init_with = [](const std::string& img, const char* n) {
        setenv("WENDEL_DRIVE_C", img.c_str(), 1);
        setenv("WENDEL_PARTITION_C", n, 1);
        platform_init();
    };
    EXPECT_EXIT(init_with(d.path, "3"), testing::ExitedWithCode(1), "partition 3 of .* does not exist");
    std::string disk = wt::read_file(d.path);
    disk[462 + 4] = 0x05;
    wt::write_file(d.path, disk);
    EXPECT_EXIT(init_with(d.path, "2"), testing::ExitedWithCode(1), "extended partition");
    std::string plain = dir.file("plain.img");
    wt::make_fat_image(plain, 12, 1440);
    std::string bytes = wt::read_file(plain);
    bytes[510] = 0;
    wt::write_file(plain, bytes);
    EXPECT_EXIT(init_with(plain, "1"), testing::ExitedWithCode(1), "has no MBR partition table");
}

TEST(PlatformDrives, SectorSizeComesFromTheFirstSector) {
    wt::ScratchDir dir;
    std::string big = dir.file("big.img"), odd = dir.file("odd.img");
    wt::make_fat_image(big, 12, 4096, "-S 2048");
    std::string bytes(8 * 1024, '\0');
    bytes[11] = char(1000 & 0xFF);  // 1000 is no power of two: 512
    bytes[12] = char(1000 >> 8);
    for (size_t i = 512; i < bytes.size(); ++i) bytes[i] = char(i / 512);
    wt::write_file(odd, bytes);
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", big}, {"WENDEL_DRIVE_D", odd}});
    std::string img = wt::read_file(big);
    EXPECT_EQ(read_c(2, 1, 2, 2048), img.substr(2048, 4096));
    EXPECT_EQ(read_c(3, 3, 1), std::string(512, char(3)));
    EXPECT_EQ(read_c(3, 15, 1), std::string(512, char(15)));
    EXPECT_EQ(read_c(3, 16, 1), "FAILED");
}

TEST(PlatformDrives, ReadOnlyDriveRefusesWritesAndTheLock) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 12, 1440);
    std::string before = wt::read_file(img);
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", img}, {"WENDEL_READONLY_C", "1"}});
    std::string buf(512, 'x');
    EXPECT_TRUE(dos_absolute_write(2, 10, 1, buf.data()));
    uint16_t error = 0;
    EXPECT_TRUE(dos_extended_absolute_io(3, 10, 1, buf.data(), 0x4001, error));
    EXPECT_EQ(error, 19);  // write-protected
    EXPECT_FALSE(dos_extended_absolute_io(3, 10, 1, buf.data(), 0, error));
    EXPECT_TRUE(dos_lock_volume(3));
    EXPECT_EQ(wt::read_file(img), before);
}

TEST(PlatformDrives, ExtendedAccessFollowsVersionAndSwitch) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 12, 1440);
    struct Case {
        const char* version;
        const char* extended;
        bool supported;
    };
    for (const Case& c :
         {Case{"7.10", "1", true}, Case{"7.0", "1", false}, Case{"6.22", "1", false}, Case{"7.10", "0", false}}) {
        wt::ScopedEnv env(
            Env{{"WENDEL_DRIVE_C", img}, {"WENDEL_DOS_VERSION", c.version}, {"WENDEL_EXTENDED_IO", c.extended}});
        std::string buf(512, '\0');
        uint16_t error = 0;
        bool carry = dos_extended_absolute_io(3, 0, 1, buf.data(), 0, error);
        EXPECT_EQ(carry, !c.supported) << c.version << " " << c.extended;
        if (!c.supported) {
            EXPECT_EQ(error, 1);
        }
        // INT 25h works on every version.
        EXPECT_FALSE(dos_absolute_read(2, 0, 1, buf.data()));
    }
}

TEST(PlatformDrives, DeviceAttributeTellsDriveKinds) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img"), iso = dir.file("e.iso");
    wt::make_fat_image(img, 12, 1440);
    wt::write_file(iso, std::string(20 * 2048, '\0'));
    wt::ScopedEnv env(
        Env{{"WENDEL_DRIVE_C", img}, {"WENDEL_DRIVE_D", img}, {"WENDEL_SUBST_D", "1"}, {"WENDEL_CDROM_E", iso}});
    uint16_t a = 0xFFFF;
    EXPECT_FALSE(dos_device_attribute(3, a));
    EXPECT_EQ(a, 0);
    EXPECT_FALSE(dos_device_attribute(4, a));
    EXPECT_EQ(a, 0x8000);
    EXPECT_FALSE(dos_device_attribute(5, a));
    EXPECT_EQ(a, 0x1000);
    EXPECT_TRUE(dos_device_attribute(6, a));
    EXPECT_TRUE(dos_device_attribute(27, a));
    // Sector access and the lock do not reach a CD-ROM drive.
    std::string buf(512, '\0');
    EXPECT_TRUE(dos_absolute_read(4, 0, 1, buf.data()));
    EXPECT_TRUE(dos_lock_volume(5));
}

// Runs fn in a child process; its exit code.
template <class Fn>
int in_child(Fn fn) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PlatformDrives, LevelZeroLockIsExclusiveBetweenProcesses) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 12, 1440);
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", img}});
    auto child_locks = [] {
        platform_init();
        return dos_lock_volume(3) ? 1 : 0;
    };
    EXPECT_EQ(in_child(child_locks), 0);
    EXPECT_FALSE(dos_lock_volume(3));
    EXPECT_EQ(in_child(child_locks), 1);
    EXPECT_FALSE(dos_unlock_volume(3));
    EXPECT_EQ(in_child(child_locks), 0);
    {
        wt::ScopedEnv windows(Env{{"WENDEL_WINDOWS", "1"}});
        EXPECT_TRUE(dos_lock_volume(3));
    }
    EXPECT_TRUE(dos_lock_volume(4));  // D: has nothing mapped
}

TEST(PlatformDrives, InjectedFaultsFailTheTransfersThatTouchThem) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 16, 20480);
    std::string before = wt::read_file(img);
    wt::ScopedEnv env(
        Env{{"WENDEL_DRIVE_C", img}, {"WENDEL_FAIL_READ_C", "100-103,7000"}, {"WENDEL_FAIL_WRITE_C", "50"}});
    struct Case {
        uint32_t first;
        uint16_t count;
        bool fails;
    };
    for (const Case& c :
         {Case{99, 1, false}, Case{96, 4, false}, Case{97, 4, true}, Case{100, 1, true}, Case{103, 1, true},
          Case{102, 5, true}, Case{104, 3, false}, Case{7000, 1, true}, Case{6999, 1, false}, Case{7001, 1, false}}) {
        std::string buf(c.count * 512, '\0');
        EXPECT_EQ(dos_absolute_read(2, c.first, c.count, buf.data()), c.fails) << c.first << "+" << c.count;
        uint16_t error = 0;
        EXPECT_EQ(dos_extended_absolute_io(3, c.first, c.count, buf.data(), 0, error), c.fails);
    }
    std::string buf(4 * 512, 'w');
    EXPECT_TRUE(dos_absolute_write(2, 48, 4, buf.data()));
    EXPECT_EQ(wt::read_file(img), before);                    // nothing of the failed run written
    EXPECT_FALSE(dos_absolute_write(2, 100, 4, buf.data()));  // read faults do not hit writes
}

TEST(PlatformDrives, FailAllocHitsTheNthAllocationOrEveryOneFromIt) {
    auto pattern = [] {
        std::string p;
        for (int i = 0; i < 6; ++i) {
            void* m = far_alloc(16);
            p += m ? '+' : '-';
            far_free(m);
        }
        return p;
    };
    {
        wt::ScopedEnv env(Env{{"WENDEL_FAIL_ALLOC", "3"}});
        EXPECT_EQ(pattern(), "++-+++");
    }
    {
        wt::ScopedEnv env(Env{{"WENDEL_FAIL_ALLOC", "3+"}});
        EXPECT_EQ(pattern(), "++----");
    }
    wt::ScopedEnv env(Env{});
    EXPECT_EQ(pattern(), "++++++");
    FarPtr<uint8_t[]> b = far_bytes(100);
    ASSERT_TRUE(b);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b[i], 0);
}

// Blocks given back are handed out again for requests of their size: each
// comes out cleared, whatever was left in it, and no block is handed out
// twice at once; more sizes and blocks than are kept, and sizes above the
// kept ones, go back to the C heap.
TEST(PlatformFarHeap, BlocksGivenBackComeOutClearedAndApart) {
    wt::ScopedEnv env(Env{});
    const std::vector<std::size_t> sizes = {1, 16, 100, 512, 513, 800, 1024, 2048, 4096, 4097, 48000, 7, 9};
    for (int round = 0; round < 3; ++round) {
        std::vector<std::pair<uint8_t*, std::size_t>> live;
        for (std::size_t size : sizes)
            for (int k = 0; k < 12; ++k) {
                auto* p = static_cast<uint8_t*>(far_alloc(size));
                ASSERT_NE(p, nullptr);
                for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(p[i], 0) << size << " round " << round;
                std::memset(p, 0xAB, size);
                live.emplace_back(p, size);
            }
        std::sort(live.begin(), live.end());
        for (std::size_t i = 1; i < live.size(); ++i)
            EXPECT_LE(live[i - 1].first + live[i - 1].second, live[i].first) << "two blocks overlap";
        for (auto& [p, size] : live) far_free(p);
    }
    far_free(nullptr);
}

TEST(PlatformDrives, PowerCutEndsRightAfterTheNthSectorWrite) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 12, 1440);
    std::string before = wt::read_file(img);
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", img}, {"WENDEL_CRASH_AFTER_WRITES", "3"}});
    auto writes = [] {
        std::string a(2 * 512, 'a'), b(2 * 512, 'b');
        dos_absolute_write(2, 100, 2, a.data());
        uint16_t error;
        dos_extended_absolute_io(3, 200, 2, b.data(), 0x4001, error);
        std::exit(0);  // not reached
    };
    EXPECT_EXIT(writes(), testing::ExitedWithCode(137), "");
    std::string after = wt::read_file(img);
    EXPECT_EQ(after.substr(100 * 512, 1024), std::string(1024, 'a'));
    EXPECT_EQ(after.substr(200 * 512, 512), std::string(512, 'b'));
    EXPECT_EQ(after.substr(201 * 512, 512), before.substr(201 * 512, 512));
}

// Small reads are served from a read-ahead window; it must never answer
// with bytes older than a write of this process, nor with what was on the
// disk before a lock (another process may have written since).
TEST(PlatformDrives, ReadAheadNeverAnswersWithOldBytes) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 16, 20480);
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", img}, {"WENDEL_FAIL_READ_C", "105"}});
    const std::string old = wt::read_file(img);
    auto sector = [&](const std::string& bytes, uint32_t s) { return bytes.substr(size_t(s) * 512, 512); };
    ASSERT_EQ(read_c(2, 100, 1), sector(old, 100));  // fills the window from 100 on
    EXPECT_EQ(read_c(2, 105, 1), "FAILED");          // a failing sector fails inside the window too
    // Written through the drive, singly and as a run of pieces.
    std::string a(512, 'a'), b(2 * 512, 'b');
    ASSERT_FALSE(dos_absolute_write(2, 101, 1, a.data()));
    EXPECT_EQ(read_c(2, 101, 1), a);
    ASSERT_EQ(read_c(2, 102, 1), sector(old, 102));
    SectorPiece piece{b.data(), 2};
    ASSERT_FALSE(host_absolute_io_pieces(2, false, true, 102, &piece, 1));
    EXPECT_EQ(read_c(2, 103, 1), std::string(512, 'b'));
    // Written by another process before the lock, and again before the unlock.
    ASSERT_EQ(read_c(2, 110, 1), sector(old, 110));
    auto other_writes = [&](uint32_t s, char c) {
        std::string bytes = wt::read_file(img);
        bytes.replace(size_t(s) * 512, 512, std::string(512, c));
        wt::write_file(img, bytes);
    };
    other_writes(111, 'x');
    ASSERT_FALSE(dos_lock_volume(3));
    EXPECT_EQ(read_c(2, 111, 1), std::string(512, 'x'));
    ASSERT_FALSE(dos_unlock_volume(3));
    other_writes(112, 'y');
    EXPECT_EQ(read_c(2, 112, 1), std::string(512, 'y'));
}

// Deletions leave from the highest sector down: under a power cut after
// one sector, the highest of the run is the one on the disk.
TEST(PlatformDrives, DescendingWriteKeepsItsOrderUnderAPowerCut) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 12, 1440);
    const std::string before = wt::read_file(img);
    std::string run(3 * 512, '\0');
    for (int k = 0; k < 3; ++k) std::memset(&run[size_t(k) * 512], 'p' + k, 512);
    {
        wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", img}});
        ASSERT_FALSE(host_absolute_write_descending(2, false, 40, 3, run.data()));
        EXPECT_EQ(wt::read_file(img).substr(40 * 512, run.size()), run);
        EXPECT_EQ(platform_io_counters(2).sectors_written, 3u);
    }
    wt::write_file(img, before);
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", img}, {"WENDEL_CRASH_AFTER_WRITES", "1"}});
    auto writes = [&] {
        host_absolute_write_descending(2, false, 40, 3, run.data());
        std::exit(0);  // not reached
    };
    EXPECT_EXIT(writes(), testing::ExitedWithCode(137), "");
    const std::string after = wt::read_file(img);
    EXPECT_EQ(after.substr(40 * 512, 1024), before.substr(40 * 512, 1024));
    EXPECT_EQ(after.substr(42 * 512, 512), std::string(512, 'r'));
}

// A copy inside the host is an absolute read and an absolute write of the
// same sectors: the bytes, the counters and the read-ahead windows say so.
// Where the ordinary path has something to meet (a failing sector, the
// bounds, write protection, a power cut to count) or the runs overlap in one
// image file, the host refuses and writes nothing.
TEST(PlatformDrives, HostCopyIsAReadAndAWriteOrRefusedWithoutWriting) {
    wt::ScratchDir dir;
    PartitionedDisk d = make_disk(dir);  // C: partition 1, D: partition 2; E: partition 2 again
    const std::string other = dir.file("f.img");
    wt::make_fat_image(other, 12, 1440);
    std::string disk = wt::read_file(d.path);
    for (uint32_t k = 0; k < 8; ++k) std::memset(&disk[(d.p1_start + 100 + k) * 512], 'a' + k, 512);
    wt::write_file(d.path, disk);
    const std::string source = disk.substr((d.p1_start + 100) * 512, 8 * 512);
    const Env drives{{"WENDEL_DRIVE_C", d.path},  {"WENDEL_PARTITION_C", "1"}, {"WENDEL_DRIVE_D", d.path},
                     {"WENDEL_PARTITION_D", "2"}, {"WENDEL_DRIVE_E", d.path},  {"WENDEL_PARTITION_E", "2"},
                     {"WENDEL_DRIVE_F", other}};
    {
        wt::ScopedEnv env(drives);
        const std::string old = read_c(5, 40, 1);  // fills a window of F: over sector 40
        ASSERT_FALSE(host_absolute_copy(false, 2, 100, 5, 40, 8));
        EXPECT_EQ(read_c(5, 40, 8), source);
        EXPECT_EQ(wt::read_file(other).substr(40 * 512, 8 * 512), source);
        EXPECT_EQ(platform_io_counters(2).sectors_read, 8u);
        EXPECT_EQ(platform_io_counters(5).sectors_written, 8u);
        EXPECT_EQ(platform_io_counters(5).writes, 1u);
        // Within one image file, between two partitions, and within one.
        ASSERT_FALSE(host_absolute_copy(false, 2, 100, 3, 30, 8));
        EXPECT_EQ(read_c(3, 30, 8), source);
        ASSERT_FALSE(host_absolute_copy(false, 3, 30, 4, 38, 8));
        EXPECT_EQ(read_c(4, 38, 8), source);
    }
    const std::string image = wt::read_file(d.path), floppy = wt::read_file(other);
    struct Refusal {
        std::string what;
        Env extra;
        uint8_t source, target;
        uint32_t from, to, count;
    };
    const std::vector<Refusal> refusals = {
        {"failing read", {{"WENDEL_FAIL_READ_C", "107"}}, 2, 5, 100, 60, 8},
        {"failing write", {{"WENDEL_FAIL_WRITE_F", "60"}}, 2, 5, 100, 60, 8},
        {"write-protected", {{"WENDEL_READONLY_F", "1"}}, 2, 5, 100, 60, 8},
        {"power cut to count", {{"WENDEL_CRASH_AFTER_WRITES", "100"}}, 2, 5, 100, 60, 8},
        {"source run outside", {}, 2, 5, d.p1_sectors - 4, 60, 8},
        {"target run outside", {}, 2, 5, 100, 2880 - 4, 8},
        {"runs overlap in one file", {}, 3, 4, 30, 34, 8},
        {"extended access unknown", {{"WENDEL_DOS_VERSION", "6.22"}}, 2, 5, 100, 60, 8},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.what);
        Env env = drives;
        for (const auto& [k, v] : r.extra) env[k] = v;
        wt::ScopedEnv scoped(env);
        EXPECT_TRUE(host_absolute_copy(r.what.rfind("extended", 0) == 0, r.source, r.from, r.target, r.to, r.count));
        EXPECT_EQ(platform_io_counters(r.target).sectors_written, 0u);
        EXPECT_TRUE(wt::read_file(d.path) == image);
        EXPECT_TRUE(wt::read_file(other) == floppy);
    }
    // Between drives in memory, as memmove; a drive in memory and one on a
    // file have no shortcut.
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_F", other}});
    std::vector<uint8_t> a(64 * 512, 'x'), b(64 * 512, 0);
    a[11] = b[11] = 0;
    platform_map_memory_drive(0, &a);
    platform_map_memory_drive(1, &b);
    ASSERT_FALSE(host_absolute_copy(false, 0, 10, 1, 20, 4));
    EXPECT_EQ(std::string(b.begin() + 20 * 512, b.begin() + 24 * 512), std::string(4 * 512, 'x'));
    ASSERT_FALSE(host_absolute_copy(false, 1, 20, 1, 22, 4));
    EXPECT_EQ(std::string(b.begin() + 22 * 512, b.begin() + 26 * 512), std::string(4 * 512, 'x'));
    EXPECT_TRUE(host_absolute_copy(false, 0, 10, 5, 20, 4));
    EXPECT_TRUE(wt::read_file(other) == floppy);
    platform_map_memory_drive(0, nullptr);
    platform_map_memory_drive(1, nullptr);
}

TEST(PlatformDrives, MemoryDriveKeepsToItsVector) {
    wt::ScopedEnv env(Env{});
    std::vector<uint8_t> image(64 * 512, 0);
    image[11] = 0;  // no sector size in the first sector: 512
    platform_map_memory_drive(0, &image);
    std::string buf(1024, 'm');
    EXPECT_FALSE(dos_absolute_write(0, 63, 1, buf.data()));
    EXPECT_EQ(image[63 * 512], 'm');
    EXPECT_TRUE(dos_absolute_write(0, 63, 2, buf.data()));
    EXPECT_EQ(image.size(), 64u * 512);
    EXPECT_FALSE(dos_lock_volume(1));
    EXPECT_FALSE(dos_unlock_volume(1));
    platform_map_memory_drive(0, nullptr);
    uint16_t a;
    EXPECT_TRUE(dos_device_attribute(1, a));
}

}  // namespace
