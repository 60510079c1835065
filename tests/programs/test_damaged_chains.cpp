// Chains that loop, run into clusters that live directories hold, or share
// clusters with another chain or entry: the delete programs refuse them as
// damaged (message 37) before anything is freed, so a damaged volume never
// loses a directory or another file's clusters to a delete; the copy
// refuses a looping source as it refuses the other damage. The allocation
// never hands out a free cluster that a damaged chain or an entry still
// names, and no entry is written into a subdirectory that does not begin
// with its "." and ".." entries. Each image is made by mkfs.fat and mtools, then one FAT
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
    void set_first(const std::string& name11, uint32_t c) {
        const std::size_t at = bytes.find(name11);
        bytes[at + 26] = char(c);
        bytes[at + 27] = char(c >> 8);
        if (r.bits == 32) {
            bytes[at + 20] = char(c >> 16);
            bytes[at + 21] = char(c >> 24);
        }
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

const std::string fat_damaged = "FAT besch\204digt! ScanDisk aufrufen!(37)";
const std::string directory_damaged = "Verzeichnis besch\204digt! ScanDisk aufrufen!(35)";
const std::vector<rb::Item> two_files = {{"/A.TXT", rb::content(1500, 1)}, {"/B.TXT", rb::content(1500, 2)}};

TEST(DamagedChains, DeletesRefuseChainsIntoLiveDirectoriesAndFreeNothing) {
    std::vector<rb::Item> crowded = {{"/P/", ""}, {"/P/LEER/", ""}};
    for (int i = 0; i < 20; ++i) crowded.push_back({"/P/F" + std::to_string(i) + ".TXT", rb::content(10, unsigned(i))});
    const std::vector<Case> cases = {
        {"an empty directory whose chain runs into the FAT32 root",
         32,
         34 * 1024,
         {{"/LEER/", ""}},
         [](Image& m) { m.link_last(m.first_of("LEER       \x10"), m.r.root_cluster); },
         "fentor",
         {"C:\\LEER"},
         fat_damaged},
        {"a file whose chain runs into the FAT32 root",
         32,
         34 * 1024,
         {{"/A.TXT", rb::content(1000, 1)}},
         [](Image& m) { m.link_last(m.first_of("A       TXT"), m.r.root_cluster); },
         "rasmet",
         {"C:\\A.TXT"},
         fat_damaged},
        {"a file whose last cluster leads back to its first",
         16,
         8192,
         {{"/DIR/", ""}, {"/DIR/B.TXT", rb::content(1500, 2)}},
         [](Image& m) { m.link_last(m.first_of("B       TXT"), m.first_of("B       TXT")); },
         "rasmet",
         {"C:\\DIR\\B.TXT"},
         fat_damaged},
        {"a file whose chain runs into the directory that holds it",
         16,
         8192,
         {{"/DIR/", ""}, {"/DIR/B.TXT", rb::content(1500, 2)}},
         [](Image& m) { m.link_last(m.first_of("B       TXT"), m.first_of("DIR        \x10")); },
         "rasmet",
         {"C:\\DIR\\B.TXT"},
         fat_damaged},
        {"a file deep in a tree walk whose chain runs into a directory above",
         12,
         1440,
         {{"/OBEN/", ""}, {"/OBEN/UNTEN/", ""}, {"/OBEN/UNTEN/C.TXT", rb::content(1200, 3)}},
         [](Image& m) { m.link_last(m.first_of("C       TXT"), m.first_of("OBEN       \x10")); },
         "rasmet",
         {"/s", "C:\\OBEN\\*.TXT"},
         fat_damaged},
        {"an empty directory whose chain runs into its parent's second cluster",
         16,
         8192,
         crowded,
         [](Image& m) {
             const std::vector<uint32_t> parent = m.chain(m.first_of("P          \x10"));
             ASSERT_GE(parent.size(), 2u);
             m.link_last(m.first_of("LEER       \x10"), parent[1]);
         },
         "fentor",
         {"C:\\P\\LEER"},
         fat_damaged},
        // Shared with another file: freeing either chain would free the
        // other's clusters.
        {"a file whose chain runs into the middle of another file's",
         16,
         8192,
         two_files,
         [](Image& m) { m.link_last(m.first_of("A       TXT"), m.chain(m.first_of("B       TXT"))[1]); },
         "rasmet",
         {"C:\\A.TXT"},
         fat_damaged},
        {"a file whose middle another file's chain runs into",
         16,
         8192,
         two_files,
         [](Image& m) { m.link_last(m.first_of("A       TXT"), m.chain(m.first_of("B       TXT"))[1]); },
         "rasmet",
         {"C:\\B.TXT"},
         fat_damaged},
        {"a file whose middle another entry names as its first cluster",
         32,
         34 * 1024,
         two_files,
         [](Image& m) { m.set_first("A       TXT", m.chain(m.first_of("B       TXT"))[1]); },
         "rasmet",
         {"C:\\B.TXT"},
         fat_damaged},
        {"a file whose first cluster another entry names too",
         12,
         1440,
         two_files,
         [](Image& m) { m.set_first("A       TXT", m.first_of("B       TXT")); },
         "rasmet",
         {"C:\\B.TXT"},
         fat_damaged},
        {"a file whose chain runs into a file whose entry lies behind an end mark",
         16,
         8192,
         {{"/DIR/", ""},
          {"/DIR/A.TXT", rb::content(1500, 1)},
          {"/DIR/Y.TXT", ""},
          {"/DIR/B.TXT", rb::content(1500, 2)}},
         [](Image& m) {
             m.link_last(m.first_of("A       TXT"), m.first_of("B       TXT"));
             // Y's slot an end mark: B behind it is seen by no scan now.
             ASSERT_EQ(m.bytes.substr(m.bytes.find("A       TXT") + 32, 11), "Y       TXT");
             m.bytes[m.bytes.find("Y       TXT")] = 0;
         },
         "rasmet",
         {"C:\\DIR\\A.TXT"},
         fat_damaged},
        // A subdirectory that does not begin with "." and "..": its entry
        // leads into other clusters, where nothing is written.
        {"a new directory in a directory whose first slot is not \".\"",
         16,
         8192,
         {{"/DIR/", ""}, {"/DIR/A.TXT", rb::content(100, 1)}},
         [](Image& m) { m.set_first("DIR        \x10", m.first_of("A       TXT")); },
         "bimrel",
         {"C:\\DIR\\NEU"},
         directory_damaged},
        {"a rename in a directory whose first slot is not \".\"",
         32,
         34 * 1024,
         {{"/DIR/", ""}, {"/DIR/A.TXT", rb::content(100, 1)}},
         [](Image& m) { m.bytes[m.bytes.find(".          \x10")] = 'X'; },
         "dorvik",
         {"C:\\DIR\\A.TXT", "Ein langer neuer Name.txt"},
         directory_damaged},
        {"a delete in a directory whose first slot is not \".\"",
         12,
         1440,
         {{"/DIR/", ""}, {"/DIR/A.TXT", rb::content(100, 1)}},
         [](Image& m) { m.bytes[m.bytes.find(".          \x10") + 1] = 'P'; },
         "rasmet",
         {"C:\\DIR\\A.TXT"},
         directory_damaged},
        {"a directory to be removed whose \".\" names another cluster",
         16,
         8192,
         {{"/LEER/", ""}},
         [](Image& m) {
             const std::size_t dot = m.r.cluster_offset(m.first_of("LEER       \x10"));
             ASSERT_EQ(m.bytes.substr(dot, 11), ".          ");
             m.bytes[dot + 26] = char(m.bytes[dot + 26] + 5);
         },
         "fentor",
         {"C:\\LEER"},
         directory_damaged},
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

// Free clusters that are still named: the second cluster of a file whose
// first cluster's entry was damaged to "free" (the chain runs into it), and
// the only cluster of a file whose own entry was. A new directory and a
// copied file take other clusters: taken, these would join the new chain
// to the damaged file.
TEST(DamagedChains, AllocationLeavesFreeClustersThatAreStillNamedAlone) {
    for (int bits : {12, 16}) {
        for (const std::string program : {"bimrel", "pelkon"}) {
            SCOPED_TRACE("FAT" + std::to_string(bits) + " " + program);
            wt::ScratchDir dir;
            const std::string image = dir.file("c.img"), source = dir.file("d.img");
            wt::make_fat_image(image, bits, bits == 16 ? 8192 : 1440, "-s 1 -S 512");
            wt::make_fat_image(source, 12, 1440);
            ASSERT_EQ(rb::populate(image, dir.file("staging"),
                                   {{"/A.TXT", rb::content(1500, 1)}, {"/B.TXT", rb::content(100, 2)}}),
                      "");
            ASSERT_EQ(rb::populate(source, dir.file("staging"), {{"/Q.TXT", rb::content(3000, 3)}}), "");
            Image m;
            ASSERT_TRUE(m.r.load(image));
            m.bytes = m.r.img;
            const std::vector<uint32_t> a = m.chain(m.first_of("A       TXT"));
            const uint32_t b = m.first_of("B       TXT");
            ASSERT_EQ(a.size(), 3u);
            m.set_fat(a[1], 0);
            m.set_fat(b, 0);
            wt::write_file(image, m.bytes);
            const rb::Env env = {{"WENDEL_DRIVE_C", image}, {"WENDEL_DRIVE_D", source}};
            const wt::CommandResult r = program == "bimrel" ? rb::run("bimrel", {"C:\\NEU"}, env, "", 20)
                                                            : rb::run("pelkon", {"D:\\Q.TXT", "C:\\"}, env, "", 20);
            EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
            Image after;
            ASSERT_TRUE(after.r.load(image));
            after.bytes = after.r.img;
            EXPECT_EQ(after.entry(a[1]), 0u) << "the free cluster A's chain runs into was taken";
            EXPECT_EQ(after.entry(b), 0u) << "the free cluster B's entry names was taken";
        }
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
