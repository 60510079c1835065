// The FAT type at the cluster counts where it changes: volumes made by
// mkfs.fat and cut to 4084/4085 and 65524/65525 data clusters (the type name
// made the generic "FAT     "), each listed, filled by a file with a chain
// over all but the last two clusters, then written into those last two by
// the copy program; mtools reads the copy back and fsck.fat finds nothing.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

struct ImageFile {
    std::fstream f;
    explicit ImageFile(const std::string& path) : f(path, std::ios::in | std::ios::out | std::ios::binary) {}
    uint32_t get(uint64_t at, int width) {
        uint8_t b[4] = {};
        f.seekg(std::streamoff(at));
        f.read(reinterpret_cast<char*>(b), width);
        uint32_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = v << 8 | b[i];
        return v;
    }
    void put(uint64_t at, int width, uint32_t v) {
        uint8_t b[4];
        for (int i = 0; i < width; ++i) b[i] = uint8_t(v >> (8 * i));
        f.seekp(std::streamoff(at));
        f.write(reinterpret_cast<const char*>(b), width);
    }
    void put_text(uint64_t at, const std::string& s) {
        f.seekp(std::streamoff(at));
        f.write(s.data(), std::streamsize(s.size()));
    }
};

struct Boundary {
    const char* what;
    int bits;
    int per_cluster;
    int reserved;
    int root_entries;       // 0 on FAT32
    uint32_t made_sectors;  // what mkfs.fat is given (it keeps a margin from the bounds)
    uint32_t clusters;      // what the volume is cut to
};

// A file that takes every cluster from the first free one up to the last
// `keep` clusters: its FAT chain and its entry's size patched, on every FAT
// copy. Returns its cluster count.
uint32_t fill_but_last(const std::string& image, const std::string& host_file, const Boundary& c, uint32_t keep) {
    wt::write_file(host_file, "x");
    wt::mtools_ok(image, "mcopy", wt::quote(host_file) + " ::/FILL");
    ImageFile f(image);
    const uint32_t bps = f.get(11, 2);
    const uint32_t fat_sectors = f.get(22, 2) ? f.get(22, 2) : f.get(36, 4);
    const uint32_t fats = f.get(16, 1);
    const uint32_t first_fat = f.get(14, 2);
    const uint32_t root_sectors = (f.get(17, 2) * 32 + bps - 1) / bps;
    const uint64_t first_data = uint64_t{first_fat} + fats * fat_sectors + root_sectors;
    const uint64_t root =
        c.bits == 32 ? first_data + uint64_t{f.get(44, 4) - 2} * c.per_cluster : first_data - root_sectors;
    // FILL is the only entry of the fresh root: an 8.3 name, no long name.
    const uint64_t entry = root * bps;
    EXPECT_EQ(f.get(entry, 4), 0x4C4C4946u);  // "FILL"
    const uint32_t first = f.get(entry + 26, 2) | f.get(entry + 20, 2) << 16;
    const uint32_t last = c.clusters + 1 - keep;
    const uint32_t end = c.bits == 12 ? 0xFFF : c.bits == 16 ? 0xFFFF : 0x0FFFFFFF;
    for (uint32_t n = 0; n < fats; ++n) {
        const uint64_t fat = (uint64_t{first_fat} + n * fat_sectors) * bps;
        for (uint32_t k = first; k <= last; ++k) {
            uint32_t next = k == last ? end : k + 1;
            if (c.bits == 12) {
                uint64_t at = fat + k * 3 / 2;
                uint32_t pair = f.get(at, 2);
                pair = k & 1 ? (pair & 0x000F) | next << 4 : (pair & 0xF000) | next;
                f.put(at, 2, pair);
            } else {
                f.put(fat + uint64_t{k} * (c.bits / 8), c.bits / 8, next);
            }
        }
    }
    const uint32_t count = last - first + 1;
    f.put(entry + 28, 4, count * c.per_cluster * bps);
    if (c.bits == 32) {
        // FSInfo and its copy: two clusters (the last ones) free.
        for (uint32_t sector : {f.get(48, 2), f.get(48, 2) + 6u}) {
            f.put(uint64_t{sector} * bps + 488, 4, keep);
            f.put(uint64_t{sector} * bps + 492, 4, last + 1);
        }
    }
    return count;
}

// Makes the volume: mkfs.fat on a little more room than wanted, then the
// boot sector (and its FAT32 copy) cut to the cluster count with the generic
// type name, and the file cut to the new size.
void make_boundary_volume(const std::string& image, const Boundary& c) {
    fs::remove(image);
    { std::ofstream(image, std::ios::binary).close(); }
    fs::resize_file(image, uint64_t{c.made_sectors} * 512);
    std::string options = "-F " + std::to_string(c.bits) + " -s " + std::to_string(c.per_cluster) + " -R " +
                          std::to_string(c.reserved) + " -f 2 -a";
    if (c.root_entries) options += " -r " + std::to_string(c.root_entries);
    wt::CommandResult made = wt::sh("mkfs.fat " + options + " " + wt::quote(image));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    uint64_t total = 0;
    {
        ImageFile f(image);
        const uint32_t fat_sectors = f.get(22, 2) ? f.get(22, 2) : f.get(36, 4);
        total = c.reserved + 2ull * fat_sectors + uint64_t(c.root_entries) * 32 / 512 +
                uint64_t{c.clusters} * c.per_cluster;
        for (uint64_t boot : c.bits == 32 ? std::vector<uint64_t>{0, 6 * 512} : std::vector<uint64_t>{0}) {
            f.put(boot + 19, 2, 0);
            f.put(boot + 32, 4, uint32_t(total));
            f.put_text(boot + (c.bits == 32 ? 82 : 54), "FAT     ");
        }
        if (c.bits == 32) {
            for (uint32_t sector : {f.get(48, 2), f.get(48, 2) + 6u}) f.put(sector * 512ull + 488, 4, c.clusters - 1);
        }
    }
    fs::resize_file(image, total * 512);
    std::string report;
    ASSERT_TRUE(wt::fsck_clean(image, &report)) << report;
    ASSERT_NE(
        wt::sh("fsck.fat -n -v " + wt::quote(image)).out.find(" " + std::to_string(c.clusters) + " data clusters"),
        std::string::npos);
}

TEST(FatType, BoundaryVolumesAreReadListedAndWrittenToTheirLastClusters) {
    const std::vector<Boundary> cases = {
        {"FAT12 of 4084 clusters", 12, 1, 1, 224, 4100, 4084},
        {"FAT16 of 4085 clusters of 32 KiB", 16, 64, 1, 512, 262000, 4085},
        {"FAT16 of 65524 clusters", 16, 1, 1, 512, 66000, 65524},
        {"FAT32 of 65525 clusters", 32, 1, 32, 0, 67000, 65525},
    };
    wt::ScratchDir dir;
    const std::string source = dir.file("source.img");
    wt::make_fat_image(source, 12, 1440);
    for (const Boundary& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string image = dir.file("v.img");
        make_boundary_volume(image, c);
        if (HasFatalFailure()) return;
        const uint32_t cluster_bytes = 512u * c.per_cluster;
        const uint32_t filled = fill_but_last(image, dir.file("fill"), c, 2);
        std::string report;
        ASSERT_TRUE(wt::fsck_clean(image, &report)) << report;

        std::string bytes(2 * cluster_bytes - 100, '\0');
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 509);
        wt::write_file(dir.file("last.bin"), bytes);
        wt::mtools_ok(source, "mcopy", "-o " + wt::quote(dir.file("last.bin")) + " ::/LAST.BIN");

        const std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", image}, {"WENDEL_DRIVE_D", source}};
        wt::CommandResult listed = wt::run_program("sirvan", {"C:\\", "/b"}, env);
        EXPECT_EQ(listed.exit_code, 0) << listed.out;
        EXPECT_NE(listed.out.find("\nFILL\n         1 Dateien\t" + std::to_string(uint64_t{filled} * cluster_bytes) +
                                  " Bytes\n"),
                  std::string::npos)
            << listed.out;
        wt::CommandResult copied = wt::run_program("pelkon", {"D:\\LAST.BIN", "C:\\"}, env);
        EXPECT_EQ(copied.exit_code, 0) << copied.out;

        EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
        EXPECT_EQ(wt::image_file(image, "/LAST.BIN"), bytes);
        EXPECT_EQ(wt::image_file(image, "/FILL").size(), uint64_t{filled} * cluster_bytes);
        const std::string last = std::to_string(c.clusters + 1);
        const std::string chain = wt::mtools(image, "mshowfat", "::/LAST.BIN").out;
        EXPECT_NE(chain.find("<" + std::to_string(c.clusters) + "-" + last + ">"), std::string::npos) << chain;
        wt::CommandResult full = wt::run_program("pelkon", {"D:\\LAST.BIN", "C:\\MORE.BIN"}, env);
        EXPECT_EQ(full.exit_code, 1) << full.out;
        EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
    }
}

// Volumes beyond what the programs support say why on standard error, after
// message 50 on standard output, and no program touches them.
TEST(FatType, RefusedVolumesSayWhy) {
    struct Case {
        int bits;
        int kib;
        const char* options;
        std::string why;
    };
    const std::vector<Case> cases = {
        {12, 8192, "-S 4096", "Sektoren von 4096 Bytes werden nicht unterst\x81tzt (nur 256 und 512 Bytes)"},
        {12, 1440, "-S 1024", "Sektoren von 1024 Bytes werden nicht unterst\x81tzt (nur 256 und 512 Bytes)"},
        {16, 300000, "-s 128",
         "Ein Stammverzeichnis mit 2048 Eintr\x84gen wird nicht unterst\x81tzt (h\224chstens 2047, ganze Sektoren)"},
    };
    wt::ScratchDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string image = dir.file("big.img");
        wt::make_fat_image(image, c.bits, c.kib, c.options);
        const std::string before = wt::read_file(image).substr(0, 1 << 20);
        for (const char* program : {"mevort", "sirvan", "bimrel"}) {
            std::vector<std::string> args = {"C:\\"};
            if (std::string(program) == "bimrel") args = {"C:\\Neu"};
            wt::CommandResult r = wt::run_program(program, args, {{"WENDEL_DRIVE_C", image}});
            EXPECT_EQ(r.exit_code, 1) << program;
            EXPECT_EQ(r.out, "DPB unglaubw\x81rdig!(50)\n") << program;
            EXPECT_EQ(r.err, std::string(program) + ": " + c.why + "\n") << program;
        }
        EXPECT_TRUE(wt::read_file(image).substr(0, 1 << 20) == before);
    }
}

}  // namespace
