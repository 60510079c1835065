// Chains that loop or run into clusters that live directories hold: the
// delete programs refuse them as damaged (message 37) before anything is
// freed, so a damaged volume never loses a directory or another file's
// clusters to a delete; the copy refuses a looping source as it refuses the
// other damage. Each image is made by mkfs.fat and mtools, then one FAT
// entry (and for the copy the size) is changed by hand.
#include <gtest/gtest.h>

#include <functional>

#include "robust_support.h"

namespace {

// The image's bytes with the test's own reader over them.
struct Image {
    std::string bytes;
    rb::FatReader r;

    // First cluster of the entry with this 8.3 name (11 bytes as stored).
    uint32_t first_of(const std::string& name11) const {
        const std::size_t at = bytes.find(name11);
        EXPECT_NE(at, std::string::npos) << name11;
        if (at == std::string::npos) return 0;
        uint32_t c = rb::le(bytes, at + 26, 2);
        if (r.bits == 32) c |= rb::le(bytes, at + 20, 2) << 16;
        return c;
    }
    void set_size(const std::string& name11, uint32_t size) {
        const std::size_t at = bytes.find(name11);
        for (int i = 0; i < 4; ++i) bytes[at + 28 + i] = char(size >> (8 * i));
    }
    // The chain from first, as the FAT has it.
    std::vector<uint32_t> chain(uint32_t first) const {
        std::vector<uint32_t> out;
        for (uint32_t c = first; r.is_cluster(c) && out.size() <= r.clusters; c = entry(c)) {
            out.push_back(c);
            if (r.is_end(entry(c))) break;
        }
        return out;
    }
    uint32_t entry(uint32_t c) const {
        rb::FatReader x = r;
        x.img = bytes;
        return x.entry(c);
    }
    // FAT entry c = v in every copy.
    void set_fat(uint32_t c, uint32_t v) {
        for (uint32_t k = 0; k < r.fats; ++k) {
            const std::size_t base = std::size_t(r.reserved + k * r.fat_sectors) * r.bps;
            if (r.bits == 12) {
                const std::size_t at = base + c * 3 / 2;
                uint32_t w = rb::le(bytes, at, 2);
                w = (c & 1) ? (w & 0x000F) | (v & 0xFFF) << 4 : (w & 0xF000) | (v & 0xFFF);
                bytes[at] = char(w);
                bytes[at + 1] = char(w >> 8);
            } else {
                const int n = r.bits / 8;
                for (int i = 0; i < n; ++i) bytes[base + c * n + i] = char(v >> (8 * i));
            }
        }
    }
    // The last cluster of the chain from first leads on to `to`.
    void link_last(uint32_t first, uint32_t to) { set_fat(chain(first).back(), to); }
};

struct Case {
    const char* what;
    int fat_bits;
    int size_kib;
    std::vector<rb::Item> items;
    std::function<void(Image&)> damage;
    std::string program;
    std::vector<std::string> args;
    std::string expected;  // in the output
};

const std::string fat_damaged = "FAT besch\x84" "digt! ScanDisk aufrufen!(37)";

TEST(DamagedChains, DeletesRefuseChainsIntoLiveDirectoriesAndFreeNothing) {
    std::vector<rb::Item> crowded = {{"/P/", ""}, {"/P/LEER/", ""}};
    for (int i = 0; i < 20; ++i) crowded.push_back({"/P/F" + std::to_string(i) + ".TXT", rb::content(10, unsigned(i))});
    const std::vector<Case> cases = {
        {"an empty directory whose chain runs into the FAT32 root", 32, 34 * 1024, {{"/LEER/", ""}},
         [](Image& m) { m.link_last(m.first_of("LEER       \x10"), m.r.root_cluster); }, "fentor", {"C:\\LEER"},
         fat_damaged},
        {"a file whose chain runs into the FAT32 root", 32, 34 * 1024, {{"/A.TXT", rb::content(1000, 1)}},
         [](Image& m) { m.link_last(m.first_of("A       TXT"), m.r.root_cluster); }, "rasmet", {"C:\\A.TXT"},
         fat_damaged},
        {"a file whose last cluster leads back to its first", 16, 8192,
         {{"/DIR/", ""}, {"/DIR/B.TXT", rb::content(1500, 2)}},
         [](Image& m) { m.link_last(m.first_of("B       TXT"), m.first_of("B       TXT")); }, "rasmet",
         {"C:\\DIR\\B.TXT"}, fat_damaged},
        {"a file whose chain runs into the directory that holds it", 16, 8192,
         {{"/DIR/", ""}, {"/DIR/B.TXT", rb::content(1500, 2)}},
         [](Image& m) { m.link_last(m.first_of("B       TXT"), m.first_of("DIR        \x10")); }, "rasmet",
         {"C:\\DIR\\B.TXT"}, fat_damaged},
        {"a file deep in a tree walk whose chain runs into a directory above", 12, 1440,
         {{"/OBEN/", ""}, {"/OBEN/UNTEN/", ""}, {"/OBEN/UNTEN/C.TXT", rb::content(1200, 3)}},
         [](Image& m) { m.link_last(m.first_of("C       TXT"), m.first_of("OBEN       \x10")); }, "rasmet",
         {"/s", "C:\\OBEN\\*.TXT"}, fat_damaged},
        {"an empty directory whose chain runs into its parent's second cluster", 16, 8192, crowded,
         [](Image& m) {
             const std::vector<uint32_t> parent = m.chain(m.first_of("P          \x10"));
             ASSERT_GE(parent.size(), 2u);
             m.link_last(m.first_of("LEER       \x10"), parent[1]);
         },
         "fentor", {"C:\\P\\LEER"}, fat_damaged},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wt::ScratchDir dir;
        const std::string image = dir.file("c.img");
        wt::make_fat_image(image, c.fat_bits, c.size_kib, "-s 1 -S 512");
        ASSERT_EQ(rb::populate(image, dir.file("staging"), c.items), "");
        Image m;
        ASSERT_TRUE(m.r.load(image));
        m.bytes = m.r.img;
        c.damage(m);
        if (::testing::Test::HasFatalFailure()) return;
        wt::write_file(image, m.bytes);
        const wt::CommandResult r = rb::run(c.program, c.args, {{"WENDEL_DRIVE_C", image}}, "", 20);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.expected), std::string::npos) << r.out << r.err;
        EXPECT_EQ(r.out.find("Ok."), std::string::npos) << r.out;
        // Refused before anything was written: not one byte changed.
        EXPECT_TRUE(wt::read_file(image) == m.bytes) << "the refused run changed the image";
    }
}

// A file whose last cluster leads back to its first, with a size that the
// loop covers three times: copied, it would be the loop's data repeated.
TEST(DamagedChains, CopyRefusesALoopingSource) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE("FAT" + std::to_string(bits));
        wt::ScratchDir dir;
        const std::string source = dir.file("c.img"), target = dir.file("d.img");
        const int kib = bits == 32 ? 34 * 1024 : bits == 16 ? 8192 : 1440;
        wt::make_fat_image(source, bits, kib, "-s 1 -S 512");
        wt::make_fat_image(target, 12, 1440);
        ASSERT_EQ(rb::populate(source, dir.file("staging"),
                               {{"/SCHLEIFE.BIN", rb::content(1536, 4)}, {"/GUT.TXT", rb::content(700, 5)}}),
                  "");
        Image m;
        ASSERT_TRUE(m.r.load(source));
        m.bytes = m.r.img;
        const uint32_t first = m.first_of("SCHLEIFEBIN");
        ASSERT_EQ(m.chain(first).size(), 3u);
        m.link_last(first, first);
        m.set_size("SCHLEIFEBIN", 3 * 1536);
        wt::write_file(source, m.bytes);
        const wt::CommandResult r =
            rb::run("pelkon", {"C:\\*", "D:\\"}, {{"WENDEL_DRIVE_C", source}, {"WENDEL_DRIVE_D", target}}, "", 20);
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE(r.out.find("Source damaged. SCHLEIFE.BIN not copied."), std::string::npos) << r.out;
        EXPECT_EQ(wt::image_tree(target), std::vector<std::string>{"::/GUT.TXT"});
        EXPECT_EQ(wt::image_file(target, "/GUT.TXT"), rb::content(700, 5));
        std::string report;
        EXPECT_TRUE(wt::fsck_clean(target, &report)) << report;
        EXPECT_TRUE(wt::read_file(source) == m.bytes) << "the copy changed its source";
    }
}

}  // namespace
