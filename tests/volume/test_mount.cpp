// The mount: geometry over images that mkfs.fat made (checked against what
// fsck.fat reads from them), crafted boot sectors for the rules and the
// refusals, the DOS-version rules and the direct-access test.
#include <gtest/gtest.h>

#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "kinds/kinds.h"
#include "volume/volume.h"
#include "volume_testing.h"

namespace {

using vt::boot_image;
using vt::BootSector;
using vt::captured;

// Mounts drive images and checks the resulting Volume record, the printed message and the way the
// mount ends. Images come from mkfs.fat or from a BootSector with a few fields changed, and reach
// mount_volume through a drive setting or as a memory drive. Three outcomes are told apart: 0 for
// a good volume, 1 with a message when the program goes on, and exit code 1 when the mount ends
// the program. The mount also sets shared state, namely the drive's sector size and the access
// flags, which the tests check as well.
class Mount : public vt::LibraryTest {
  protected:
    // Mounts drive C: from an in-memory image; output and exit code captured.
    int mount_image(std::vector<uint8_t>& image, Volume& volume, std::string* out = nullptr, int* exit_code = nullptr) {
        platform_map_memory_drive(2, &image);
        // Stays -1 when the mount ends the program instead of returning; callers that expect this
        // look at exit_code.
        int result = -1;
        std::string text = captured([&] { result = mount_volume(2, volume); }, exit_code);
        if (out) *out = text;
        return result;
    }
};

// Reads one number from the fsck.fat report: the pattern's first group, which must be digits. A
// missing match is recorded as a failure and gives 0, so the test runs on and shows the other
// fields too.
uint32_t field(const std::string& report, const std::string& pattern) {
    std::smatch m;
    if (!std::regex_search(report, m, std::regex(pattern))) {
        ADD_FAILURE() << "no match for " << pattern << " in\n" << report;
        return 0;
    }
    return uint32_t(std::stoul(m[1]));
}

TEST_F(Mount, GeometryOfMkfsImagesAgreesWithFsck) {
    struct Case {
        int bits;
        int kib;
        std::string options;
        uint16_t type;
    };
    const std::vector<Case> cases = {
        {12, 1440, "-n FLOPPY", fat12},
        {12, 720, "-f 1 -r 64 -s 2 -n SMALL", fat12},
        {16, 20000, "-s 4 -r 512 -n SIXTEEN", fat16},
        {32, 40000, "-s 1 -n THIRTYTWO", fat32},
        {32, 70000, "-s 8 -R 16", fat32},
    };
    wt::ScratchDir dir;
    for (const Case& c : cases) {
        std::string path = dir.file("v.img");
        wt::make_fat_image(path, c.bits, c.kib, c.options);
        std::string report = wt::sh("fsck.fat -n -v " + wt::quote(path)).out;
        // Every case reuses the same path, so the cache is started and shut down around each one;
        // sectors of the image before must not survive.
        settings({{"WENDEL_DRIVE_C", path}});
        use_virtual_memory = 0;
        cache_start();
        Volume v;
        std::string out;
        int result = -1;
        out = captured([&] { result = mount_volume(2, v); });
        SCOPED_TRACE(c.options);
        ASSERT_EQ(result, 0) << out;
        EXPECT_EQ(v.fat_type, c.type);
        EXPECT_EQ(v.bytes_per_sector, field(report, R"((\d+) bytes per logical sector)"));
        EXPECT_EQ(drive_sector_size[2], v.bytes_per_sector);
        EXPECT_EQ(v.reserved_sectors, field(report, R"((\d+) reserved sector)"));
        EXPECT_EQ(v.fat_count, field(report, R"((\d+) FATs)"));
        EXPECT_EQ(v.sectors_per_fat, field(report, R"(\(= (\d+) sectors\))"));
        EXPECT_EQ(v.total_sectors, field(report, R"((\d+) sectors total)"));
        EXPECT_EQ(v.first_data_sector, field(report, R"(Data area starts at byte \d+ \(sector (\d+)\))"));
        // Cluster numbers start at 2 and the limit is one past the last, so the difference is the
        // count.
        EXPECT_EQ(v.cluster_limit - 2, field(report, R"((\d+) data clusters)"));
        EXPECT_EQ(uint32_t(v.bytes_per_sector) * v.sectors_per_cluster, field(report, R"((\d+) bytes per cluster)"));
        EXPECT_EQ(v.dir_entries_per_sector, v.bytes_per_sector / 32);
        if (c.type == fat32) {
            EXPECT_EQ(v.root_cluster, field(report, R"(Root directory start at cluster (\d+))"));
            // The FAT32 root is an ordinary cluster chain: its sector follows from its cluster,
            // and there is no fixed entry count.
            EXPECT_EQ(v.first_root_sector, cluster_to_sector(v, v.root_cluster));
            EXPECT_EQ(v.root_entries, 0u);
            EXPECT_EQ(v.fsinfo_sector, 1);
        } else {
            EXPECT_EQ(v.first_root_sector, field(report, R"(Root directory starts at byte \d+ \(sector (\d+)\))"));
            EXPECT_EQ(v.root_entries, field(report, R"((\d+) root directory entries)"));
        }
        EXPECT_EQ(v.iso_root_extent, v.first_root_sector);
        cache_shutdown();
    }
}

TEST_F(Mount, Fat16RecordByTheBook) {
    auto image = boot_image(BootSector{});
    Volume v;
    ASSERT_EQ(mount_image(image, v), 0);
    EXPECT_EQ(v.fat_type, fat16);
    // One reserved sector and two FATs of 200 put the root at 401; 512 entries of 32 bytes take 32
    // sectors, so the data starts at 433.
    EXPECT_EQ(v.first_root_sector, 401u);
    EXPECT_EQ(v.root_sectors, 32);
    EXPECT_EQ(v.first_data_sector, 433u);
    EXPECT_EQ(v.fat_entries_per_sector, 256);
    EXPECT_EQ(v.dir_entries_per_sector, 16);
    // 99567 data sectors make 24891 whole clusters, the rest being dropped; the limit is therefore
    // 24893.
    EXPECT_EQ(v.cluster_limit, (100000u - 433) / 4 + 2);
    EXPECT_EQ(cluster_to_sector(v, 2), 433u);
    EXPECT_EQ(cluster_to_sector(v, 3), 437u);
    // Cluster 0 stands for the root directory here, not for a place in the data area.
    EXPECT_EQ(cluster_to_sector(v, 0), 401u);
    EXPECT_EQ(std::string(v.label), "CRAFTED    ");
    EXPECT_EQ(v.label[11], 0);
    EXPECT_EQ(v.next_free_hint, 2u);
    EXPECT_EQ(v.is_cdrom, 0);
}

// The clusters of the data area decide (433 sectors before it here), not the
// type name nor the size of the whole volume; without the 16-bit FAT size the
// boot sector has the FAT32 layout.
TEST_F(Mount, TypeByDataClusters) {
    struct Case {
        const char* name;
        uint32_t total;
        uint8_t per_cluster;
        uint16_t type;
    };
    // The cases with 64 sectors per cluster separate the data area from the whole volume: 433 +
    // 4084 * 64 is 261809 sectors, which taken whole would make 4090 clusters and FAT16, but the
    // data area has 4084 and is FAT12.
    const std::vector<Case> cases = {
        {"FAT16   ", 2000, 1, fat12},  // 1567 clusters
        {"FAT12   ", 8000, 1, fat16},  // 7567
        {"FAT12   ", 200000, 4, fat16},
        {"fat16   ", 32000, 8, fat12},
        {"FAT     ", 32000, 8, fat12},  // 3945
        {"FAT     ", 433 + 4084, 1, fat12},
        {"FAT     ", 433 + 4085, 1, fat16},
        {"FAT     ", 433 + 4084 * 64, 64, fat12},
        {"FAT     ", 433 + 4085 * 64, 64, fat16},  // the whole volume: 4091 clusters
        {"FAT     ", 65526, 1, fat16},             // 65093
    };
    for (const Case& c : cases) {
        BootSector b;
        b.name54 = c.name;
        b.total32 = c.total;
        b.sectors_per_cluster = c.per_cluster;
        auto image = boot_image(b);
        Volume v;
        // The result is left unchecked because the type is set even for a refused volume. The last
        // case has 65093 clusters, while 200 FAT sectors of 256 entries cover only 51200.
        mount_image(image, v);
        EXPECT_EQ(v.fat_type, c.type) << c.name << " " << c.total;
    }
    for (const char* name : {"FAT32   ", "FAT16   ", "FAT     "}) {
        BootSector b = vt::fat32_boot();
        b.name82 = name;
        b.name54 = name;
        auto image = boot_image(b);
        Volume v;
        EXPECT_EQ(mount_image(image, v), 0) << name;
        EXPECT_EQ(v.fat_type, fat32) << name;
    }
}

TEST_F(Mount, Fat32RecordAndFsInfo) {
    struct Case {
        uint32_t root_cluster;
        bool fsinfo;
        uint32_t next_free;
        uint32_t trail;
        uint32_t first_root;
        uint32_t hint;
    };
    const std::vector<Case> cases = {
        {2, false, 0, 0, 2032, 2},
        {5, true, 1234, 0xAA550000, 2056, 1234},
        {2, true, 1234, 0xAA551111, 2032, 2},        // broken trail signature
        {2, true, 0xFFFFFFFF, 0xAA550000, 2032, 2},  // unknown
        {2, true, 1, 0xAA550000, 2032, 2},           // not a cluster number
    };
    for (const Case& c : cases) {
        auto image = boot_image(vt::fat32_boot(c.root_cluster));
        if (c.fsinfo) vt::put_fsinfo(image, 1, c.next_free, c.trail);
        Volume v;
        ASSERT_EQ(mount_image(image, v), 0);
        EXPECT_EQ(v.fat_type, fat32);
        EXPECT_EQ(v.first_data_sector, 2032u);
        // Cluster 5 is three clusters of 8 sectors past the data start: 2032 + 24 = 2056.
        EXPECT_EQ(v.first_root_sector, c.first_root);
        EXPECT_EQ(v.root_cluster, c.root_cluster);
        EXPECT_EQ(v.root_entries, 0u);
        EXPECT_EQ(v.root_sectors, 0);
        EXPECT_EQ(v.fat_entries_per_sector, 128);
        // The stored hint counts only with a good trail signature and a usable cluster number;
        // otherwise 2 is used.
        EXPECT_EQ(v.next_free_hint, c.hint);
    }
}

TEST_F(Mount, Fat12EntriesPerSector) {
    BootSector b;
    b.name54 = "FAT12   ";
    b.total32 = 0;
    b.total16 = 2880;
    b.sectors_per_cluster = 1;
    b.fat_sectors16 = 9;
    b.root_entries = 224;
    auto image = boot_image(b);
    Volume v;
    ASSERT_EQ(mount_image(image, v), 0);
    // 340 is 170 whole three-byte groups of two entries; the bits alone, 4096 / 12, would give
    // 341.
    EXPECT_EQ(v.fat_entries_per_sector, 340);
    EXPECT_EQ(v.total_sectors, 2880u);
}

// Implausible volumes are mounted completely, report message 50 once and
// give 1, so that no program writes to them.
TEST_F(Mount, ImplausibleVolumes) {
    struct Case {
        const char* what;
        std::function<void(BootSector&)> change;
    };
    const std::vector<Case> cases = {
        {"nine FATs", [](BootSector& b) { b.fats = 9; }},
        {"128-byte sectors",
         [](BootSector& b) {
             // 128 bytes are odd but workable, with 4 directory entries per sector, so this mount
             // returns 1; 64 bytes end the program in UnusableGeometryIsFatal.
             b.bytes_per_sector = 128;
             b.root_entries = 16;
         }},
        {"no FAT", [](BootSector& b) { b.fats = 0; }},
        {"FAT over the boot sector", [](BootSector& b) { b.reserved = 0; }},
        {"FAT too small", [](BootSector& b) { b.fat_sectors16 = 20; }},
        {"data area beyond the end", [](BootSector& b) { b.total32 = 400; }},
        {"FAT16 with clusters up to the reserved values",
         [](BootSector& b) {
             // 545 is 1 reserved sector, 2 * 256 for the FATs and 32 for the root, leaving 65526
             // clusters. Their numbers reach 65527, or 0xFFF7, the bad-cluster mark of FAT16. The
             // FAT itself is large enough with 65536 entries, so only the numbers are the reason
             // for the refusal.
             b.sectors_per_cluster = 1;
             b.total32 = 545 + 65526;
             b.fat_sectors16 = 256;
         }},
    };
    for (const Case& c : cases) {
        BootSector b;
        c.change(b);
        auto image = boot_image(b);
        Volume v;
        std::string out;
        EXPECT_EQ(mount_image(image, v, &out), 1) << c.what;
        EXPECT_EQ(out, "DPB unglaubw\x81rdig!(50)\n") << c.what;
        EXPECT_EQ(v.dir_entries_per_sector, b.bytes_per_sector / 32) << c.what;
        EXPECT_GE(v.cluster_limit, 2u) << c.what;
    }
    // With nine FATs the record still holds them in its arithmetic.
    BootSector b;
    b.fats = 9;
    auto image = boot_image(b);
    Volume v;
    mount_image(image, v);
    EXPECT_EQ(v.first_root_sector, 1u + 9 * 200);
    // No cluster at all when the data area lies behind the end.
    b = BootSector{};
    b.total32 = 400;
    image = boot_image(b);
    mount_image(image, v);
    // In unsigned arithmetic 400 - 433 would wrap to a huge count, so the limit has to be held at
    // 2.
    EXPECT_EQ(v.cluster_limit, 2u);

    for (uint32_t root : {0u, 1u, 30000u}) {
        auto image32 = boot_image(vt::fat32_boot(root));
        std::string out;
        EXPECT_EQ(mount_image(image32, v, &out), 1) << root;
        EXPECT_EQ(out, "DPB unglaubw\x81rdig!(50)\n");
    }
    // FAT copies so large that their sum wraps in 32 bits back to a data
    // area that seems to begin inside the volume (on the FAT itself).
    for (uint32_t fat_sectors : {0x80000000u, 0x80000010u, 0xFFFFFFFFu}) {
        BootSector b32 = vt::fat32_boot();
        // Two copies of 0x80000000 sectors add up to 0 in 32 bits and two of 0x80000010 to 0x20;
        // only a wider sum shows the true size.
        b32.fat_sectors32 = fat_sectors;
        auto image32 = boot_image(b32);
        std::string out;
        EXPECT_EQ(mount_image(image32, v, &out), 1) << fat_sectors;
        EXPECT_EQ(out, "DPB unglaubw\x81rdig!(50)\n") << fat_sectors;
        EXPECT_EQ(v.cluster_limit, 2u) << fat_sectors;
    }
}

// Geometry the library cannot work with ends the program with message 50
// before any division by it.
TEST_F(Mount, UnusableGeometryIsFatal) {
    struct Case {
        const char* what;
        std::function<void(BootSector&)> change;
    };
    // Some cases break one rule only: 2048 entries fill whole sectors, so the count itself is
    // refused, while 17 entries are few enough but take 544 bytes.
    const std::vector<Case> cases = {
        {"sector size 0", [](BootSector& b) { b.bytes_per_sector = 0; }},
        {"sector size 384", [](BootSector& b) { b.bytes_per_sector = 384; }},
        {"sector size 1024", [](BootSector& b) { b.bytes_per_sector = 1024; }},
        {"sector size 64", [](BootSector& b) { b.bytes_per_sector = 64; }},
        {"0 sectors per cluster", [](BootSector& b) { b.sectors_per_cluster = 0; }},
        {"3 sectors per cluster", [](BootSector& b) { b.sectors_per_cluster = 3; }},
        {"2048 root entries", [](BootSector& b) { b.root_entries = 2048; }},
        {"root area not whole sectors", [](BootSector& b) { b.root_entries = 17; }},
        {"9 FATs and 0 sectors per cluster",
         [](BootSector& b) {
             // Nine FATs alone only make the mount return 1. Joined with unusable geometry, the
             // fatal end must win, and message 50 must still appear just once.
             b.fats = 9;
             b.sectors_per_cluster = 0;
         }},
        {"9 FATs and a broken root area",
         [](BootSector& b) {
             b.fats = 9;
             b.root_entries = 100;
         }},
    };
    for (const Case& c : cases) {
        BootSector b;
        c.change(b);
        auto image = boot_image(b);
        Volume v;
        std::string out;
        int code = 0;
        mount_image(image, v, &out, &code);
        EXPECT_EQ(code, 1) << c.what;
        EXPECT_EQ(out, "DPB unglaubw\x81rdig!(50)\n") << c.what;
    }
}

// Sectors larger than a page: the boot sector is read whole without
// overrunning a page or the mount's buffer, then the volume is refused.
TEST_F(Mount, LargeSectorImageIsRefused) {
    wt::ScratchDir dir;
    std::string path = dir.file("big.img");
    wt::make_fat_image(path, 16, 20000, "-S 1024");
    for (uint16_t virtual_memory : {0, 1}) {
        settings({{"WENDEL_DRIVE_C", path}});
        use_virtual_memory = virtual_memory;
        cache_start();
        Volume v;
        int code = 0;
        std::string out = captured([&] { mount_volume(2, v); }, &code);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out, "DPB unglaubw\x81rdig!(50)\n");
    }
}

TEST_F(Mount, TooManyClustersForAnyFat) {
    BootSector b;
    b.name54 = "XXXXX";
    b.sectors_per_cluster = 1;
    // About 268 million clusters of one sector each: this ends the program with message 17, unlike
    // the 65526-cluster FAT16 above, which returns 1 with message 50.
    b.total32 = 0x10000001;
    auto image = boot_image(b);
    Volume v;
    std::string out;
    int code = 0;
    mount_image(image, v, &out, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Unbekanntes Dateisystem!(17)\n");
}

TEST_F(Mount, UnreadableBootSector) {
    // Makes the read of sector 0 fail. Two lines follow, one from the failed read and one from the
    // mount, and the mount returns instead of ending the program.
    settings({{"WENDEL_FAIL_READ_C", "0"}});
    use_virtual_memory = 0;
    cache_start();
    auto image = boot_image(BootSector{});
    Volume v;
    std::string out;
    EXPECT_EQ(mount_image(image, v, &out), 1);
    EXPECT_EQ(out, "Lesefehler Laufwerk 2 Sektoren 0 - 0!(0)\nKonnte BPB nicht lesen!(16)\n");

    // An image that ends inside its boot sector reads as a failing disk.
    settings();
    // 100 bytes are less than one sector. The settings were renewed just before, so this failure
    // comes from the short image and not from the injected one.
    std::vector<uint8_t> stub(100, 0);
    EXPECT_EQ(mount_image(stub, v, &out), 1);
    EXPECT_EQ(out, "Lesefehler Laufwerk 2 Sektoren 0 - 0!(0)\nKonnte BPB nicht lesen!(16)\n");
}

TEST_F(Mount, DriveWithoutDirectAccess) {
    // Neither drive is given an image, so the direct-access test ends the program and no read
    // error is printed.
    for (uint8_t drive : {uint8_t(7), uint8_t(240)}) {
        Volume v;
        int code = 0;
        std::string out = captured([&] { mount_volume(drive, v); }, &code);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out, "Das Laufwerk erlaubt kein direktes I/O!(51)\n");
    }
}

TEST_F(Mount, DosVersionRulesSetTheAccessFlags) {
    struct Case {
        const char* version;
        const char* oem;
        uint16_t extended;
        uint16_t no_lock;
    };
    // Only 7.10 with FF gets extended access. The same version with FD is treated like 6.22: no
    // extended access and no locking.
    const std::vector<Case> cases = {
        {"7.10", "FF", 1, 0},
        {"7.0", "FF", 0, 0},
        {"6.22", "FF", 0, 1},
        {"7.10", "FD", 0, 1},
    };
    for (const Case& c : cases) {
        settings({{"WENDEL_DOS_VERSION", c.version}, {"WENDEL_DOS_OEM", c.oem}});
        auto image = boot_image(BootSector{});
        Volume v;
        ASSERT_EQ(mount_image(image, v), 0);
        EXPECT_EQ(use_extended_io, c.extended) << c.version << " " << c.oem;
        EXPECT_EQ(no_locking, c.no_lock) << c.version << " " << c.oem;
    }
}

// What the cache holds of a drive from an earlier mount (another image, or
// the sector size of a CD-ROM) must not serve the next mount of it.
TEST_F(Mount, NoStaleSectorSize) {
    for (uint16_t cache_off : {0, 1}) {
        settings();
        use_virtual_memory = 0;
        cache_disabled = cache_off;
        cache_start();
        BootSector small;
        small.bytes_per_sector = 256;
        // The smaller sector size keeps the volume plausible: 256 entries fill 32 sectors of 256
        // bytes, and 400 FAT sectors of 128 entries hold the same 51200 as 200 of 256.
        small.root_entries = 256;
        small.fat_sectors16 = 400;
        auto first = boot_image(small);
        Volume v;
        ASSERT_EQ(mount_image(first, v), 0);
        EXPECT_EQ(v.bytes_per_sector, 256);
        EXPECT_EQ(drive_sector_size[2], 256);

        // Acts as the size a CD-ROM left behind; the mount has to replace it with the 512 of the
        // boot sector.
        drive_sector_size[3] = 2048;
        auto second = boot_image(BootSector{});
        platform_map_memory_drive(3, &second);
        Volume w;
        std::string out;
        ASSERT_EQ(0, [&] {
            int r = -1;
            out = captured([&] { r = mount_volume(3, w); });
            return r;
        }()) << out;
        EXPECT_EQ(w.bytes_per_sector, 512);
        EXPECT_EQ(w.first_data_sector, 433u);

        auto third = boot_image(BootSector{});
        // Same drive as the first image and the cache still running: a boot sector served from the
        // cache would bring back 256 bytes.
        ASSERT_EQ(mount_image(third, v), 0);
        EXPECT_EQ(v.bytes_per_sector, 512);
        EXPECT_EQ(v.first_data_sector, 433u);
        EXPECT_EQ(drive_sector_size[2], 512);
        cache_shutdown();
    }
}

}  // namespace
