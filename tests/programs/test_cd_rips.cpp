// The listing and copy programs on discs as people rip and master them:
// files of 4 GiB and more in several extents (their data left sparse),
// recording dates outside the years DOS dates hold, byte totals past 4 GiB
// on FAT32 too. Discs the mastering tools will not make are written by
// tests/cdrom/make_disc.py; xorriso and isoinfo read them back as oracles,
// and mtools and fsck.fat check every target.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "../cdrom/cd_fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// A disc from a make_disc.py description.
std::string make_disc(const wt::ScratchDir& work, const std::string& name, const std::string& json) {
    const std::string description = work.file(name + ".json"), image = work.file(name + ".iso");
    wt::write_file(description, json);
    cdt::must("python3 " + wt::quote(std::string(WENDEL_SOURCE_DIR) + "/tests/cdrom/make_disc.py") + " " +
              wt::quote(description) + " " + wt::quote(image));
    return image;
}

// make_disc.py's pattern data.
std::string pattern(size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + i / 2048) & 0xFF);
    return s;
}

// The file as xorriso extracts it from the disc.
std::string xorriso_file(const wt::ScratchDir& work, const std::string& image, const std::string& path) {
    const std::string out = work.file("extracted");
    fs::remove(out);
    cdt::must("xorriso -osirrox on -indev " + wt::quote(image) + " -extract " + wt::quote(path) + " " + wt::quote(out) +
              " 2>&1");
    return wt::read_file(out);
}

void expect_clean(const std::string& image) {
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

wt::CommandResult pelkon(const std::vector<std::string>& args, const Env& env) {
    Env e = env;
    e["WENDEL_NOW"] = "2024-05-06 07:08:10";
    return wt::run_program("pelkon", args, e);
}

// ---------------------------------------------------------------------------
// Files in several extents

// BIG.DAT: 4,299,161,600 bytes in two sections (as ISO level 3 records a
// file past 4 GiB), sparse; MULTI.DAT: 9192 bytes in three sections;
// APART.DAT: two sections with a block between them; CUT.DAT: one section
// that announces another that never comes.
const char* multi_extent_disc = R"({"volume": "BIGDISC", "root": {"entries": [
  {"name": "BIG.DAT;1", "data": {"sparse": 4299161600}, "sections": [4294965248, 4196352]},
  {"name": "MULTI.DAT;1", "data": {"pattern": 9192}, "sections": [4096, 4096, 1000]},
  {"name": "SMALL.TXT;1", "data": "klein\n"}
]}})";

struct MultiExtent : ::testing::Test {
    wt::ScratchDir work;
    std::string iso, c = work.file("c.img");
    void SetUp() override {
        iso = make_disc(work, "big", multi_extent_disc);
        // The oracles see one file of each name with its whole size.
        wt::CommandResult ls = wt::sh("xorriso -indev " + wt::quote(iso) + " -lsl / 2>/dev/null");
        ASSERT_NE(ls.out.find(" 4299161600 "), std::string::npos) << ls.out;
        ASSERT_EQ(xorriso_file(work, iso, "/MULTI.DAT"), pattern(9192));
        wt::make_fat_image(c, 32, 40000);
    }
    void TearDown() override { fs::remove(iso); }
};

TEST_F(MultiExtent, ListedOnceWithTheWholeSizeAndA64BitTotal) {
    wt::CommandResult r = wt::run_program("sirvan", {"E:\\"}, {{"WENDEL_CDROM_E", iso}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("BIG     .DAT 4299161600  "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("MULTI   .DAT       9192  "), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("4294965248"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("         3 Dateien\t4299170798 Bytes\n"), std::string::npos) << r.out;
    wt::CommandResult tree = wt::run_program("sirvan", {"/s", "/b", "E:\\"}, {{"WENDEL_CDROM_E", iso}});
    EXPECT_NE(tree.out.find("Total:\n          3 Dateien\t4299170798 Bytes\n"), std::string::npos) << tree.out;
}

TEST_F(MultiExtent, TooLargeForFatIsRefusedTheRestCopiedWhole) {
    wt::CommandResult r = pelkon({"E:*", "C:\\", "/s", "/y"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", c}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(
        r.out.find("BIG.DAT\nDatei gr\x94sser als 4 GB - 1 Byte, auf FAT nicht m\x94glich. BIG.DAT nicht kopiert.\n"),
        std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("2 Datei(en) kopiert\n"), std::string::npos) << r.out;
    EXPECT_EQ(wt::mdir_names(c, ""), (std::set<std::string>{"MULTI.DAT", "SMALL.TXT"}));
    EXPECT_EQ(wt::image_file(c, "/MULTI.DAT"), pattern(9192));
    expect_clean(c);
}

// ISO 9660 level 3 lets the sections of a file lie anywhere: SHUFFLE.DAT's
// three sections lie on the disc in the order third, first, second, and
// their records stand on both sides of a block's end; APART.DAT leaves a
// block between its two. Damaged ones: CUT.DAT announces a section that
// never comes, BEYOND.DAT's second section lies past the volume's end,
// RAGGED.DAT's first section does not fill its blocks.
TEST(MultiExtentScattered, SectionsAnywhereAreReadDamagedOnesRefused) {
    wt::ScratchDir work;
    std::string entries;
    for (int i = 0; i < 41; ++i)
        entries += "{\"name\": \"F" + std::to_string(10000 + i) + ".TXT;1\", \"data\": \"x\"},";
    entries += R"(
      {"name": "SHUFFLE.DAT;1", "data": {"pattern": 7144}, "sections": [4096, 2048, 1000], "section_order": [2, 0, 1]},
      {"name": "APART.DAT;1", "data": {"pattern": 5000}, "sections": [4096, 904], "section_gap": 1},
      {"name": "OK.TXT;1", "data": "gut\n"})";
    const std::string sound = make_disc(work, "apart", "{\"root\": {\"entries\": [" + entries + "]}}");
    const std::string dir = wt::read_file(sound).substr(20 * 2048, 2 * 2048);
    ASSERT_LT(dir.find("SHUFFLE.DAT;1"), 2048u);
    ASSERT_GE(dir.rfind("SHUFFLE.DAT;1"), 2048u);
    // The oracle reads the scattered files whole.
    ASSERT_EQ(xorriso_file(work, sound, "/SHUFFLE.DAT"), pattern(7144));
    ASSERT_EQ(xorriso_file(work, sound, "/APART.DAT"), pattern(5000));
    const std::string damaged = make_disc(work, "damaged", R"({"root": {"entries": [
      {"name": "CUT.DAT;1", "data": {"pattern": 3000}, "flags": 128},
      {"name": "BEYOND.DAT;1", "data": {"pattern": 3048}, "sections": [2048, 1000], "section_at": [null, 100000]},
      {"name": "RAGGED.DAT;1", "data": {"pattern": 2000}, "sections": [1000, 1000]},
      {"name": "OK.TXT;1", "data": "gut\n"}]}})");

    struct Case {
        std::string disc;
        std::vector<std::string> rows;  // as the listing shows them
        int exit_code;
        std::string copied;                // the copy's count line
        std::vector<std::string> refused;  // "Source damaged."
    };
    const std::vector<Case> cases = {
        {sound, {"SHUFFLE .DAT       7144  ", "APART   .DAT       5000  "}, 0, "44 file(s) copied\n", {}},
        {damaged,
         {"CUT     .DAT       3000  ", "BEYOND  .DAT       3048  ", "RAGGED  .DAT       2000  "},
         1,
         "1 file(s) copied\n",
         {"CUT.DAT", "BEYOND.DAT", "RAGGED.DAT"}},
    };
    for (const Case& k : cases) {
        const Env env = {{"WENDEL_CDROM_E", k.disc}};
        wt::CommandResult list = wt::run_program("sirvan", {"E:\\"}, env);
        EXPECT_EQ(list.exit_code, 0);
        for (const std::string& row : k.rows)
            EXPECT_NE(list.out.find(row), std::string::npos) << row << "\n" << list.out;
        for (int fat : {12, 32}) {
            SCOPED_TRACE(k.disc + " onto FAT" + std::to_string(fat));
            const std::string c = work.file("c.img");
            wt::make_fat_image(c, fat, fat == 12 ? 1440 : 40000);
            Env copy_env = env;
            copy_env["WENDEL_DRIVE_C"] = c;
            wt::CommandResult r = pelkon({"E:*", "C:\\", "/y"}, copy_env);
            EXPECT_EQ(r.exit_code, k.exit_code) << r.out;
            EXPECT_NE(r.out.find(k.copied), std::string::npos) << r.out;
            const std::set<std::string> names = wt::mdir_names(c, "");
            for (const std::string& name : k.refused) {
                EXPECT_NE(r.out.find("Source damaged. " + name + " not copied.\n"), std::string::npos) << r.out;
                EXPECT_EQ(names.count(name), 0u) << name;
            }
            if (k.disc == sound) {
                EXPECT_EQ(names.size(), 44u);
                EXPECT_EQ(wt::image_file(c, "/SHUFFLE.DAT"), pattern(7144));
                EXPECT_EQ(wt::image_file(c, "/APART.DAT"), pattern(5000));
            }
            EXPECT_EQ(wt::image_file(c, "/OK.TXT"), "gut\n");
            expect_clean(c);
        }
        // Onto a host folder the sections are read the same way.
        const std::string folder = work.file("folder");
        fs::remove_all(folder);
        fs::create_directories(folder);
        wt::CommandResult r = pelkon({"E:*", "D:\\", "/y"}, {{"WENDEL_CDROM_E", k.disc}, {"WENDEL_FOLDER_D", folder}});
        EXPECT_EQ(r.exit_code, k.exit_code) << r.out;
        EXPECT_NE(r.out.find(k.copied), std::string::npos) << r.out;
        for (const std::string& name : k.refused) EXPECT_FALSE(fs::exists(folder + "/" + name)) << name;
        if (k.disc == sound) {
            EXPECT_EQ(wt::read_file(folder + "/SHUFFLE.DAT"), pattern(7144));
            EXPECT_EQ(wt::read_file(folder + "/APART.DAT"), pattern(5000));
        }
    }
}

// The records of one file's sections standing on both sides of a block's
// end: the walk reads on into the next block, and the files behind follow.
TEST(MultiExtentAcrossBlocks, OneEntryAndTheFilesBehindIt) {
    wt::ScratchDir work;
    std::string entries;
    for (int i = 0; i < 41; ++i)
        entries += "{\"name\": \"F" + std::to_string(10000 + i) + ".TXT;1\", \"data\": \"x\"},";
    entries += R"({"name": "MULTI.DAT;1", "data": {"pattern": 9192}, "sections": [4096, 4096, 1000]},)";
    entries += R"({"name": "BEHIND.TXT;1", "data": "dahinter\n"})";
    const std::string iso = make_disc(work, "cross", "{\"root\": {\"entries\": [" + entries + "]}}");
    // The sections' records begin in the first block and end in the second.
    const std::string dir = wt::read_file(iso).substr(20 * 2048, 2 * 2048);
    const size_t first = dir.find("MULTI.DAT;1"), last = dir.rfind("MULTI.DAT;1");
    ASSERT_LT(first, 2048u);
    ASSERT_GE(last, 2048u);

    const std::string c = work.file("c.img");
    wt::make_fat_image(c, 12, 1440);
    wt::CommandResult r = pelkon({"E:*", "C:\\", "/y"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", c}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("43 file(s) copied\n"), std::string::npos) << r.out;
    EXPECT_EQ(wt::image_file(c, "/MULTI.DAT"), xorriso_file(work, iso, "/MULTI.DAT"));
    EXPECT_EQ(wt::image_file(c, "/BEHIND.TXT"), "dahinter\n");
    expect_clean(c);
}

// A FAT32 tree whose files hold more than 4 GiB together: two directory
// entries of 3 GiB each (their sizes set in the entries mtools wrote; the
// listing reads no data).
TEST(LargeTotals, Fat32TreeTotalsPast4GiB) {
    wt::ScratchDir work;
    const std::string c = work.file("c.img");
    wt::make_fat_image(c, 32, 40000);
    wt::write_file(work.file("ONE.BIN"), "1");
    wt::write_file(work.file("TWO.BIN"), "2");
    wt::mtools_ok(c, "mmd", "::/SUB");
    wt::mtools_ok(c, "mcopy", wt::quote(work.file("ONE.BIN")) + " ::/ONE.BIN");
    wt::mtools_ok(c, "mcopy", wt::quote(work.file("TWO.BIN")) + " ::/SUB/TWO.BIN");
    std::string bytes = wt::read_file(c);
    for (const char* name : {"ONE     BIN", "TWO     BIN"}) {
        size_t at = bytes.find(name);
        ASSERT_NE(at, std::string::npos);
        const uint32_t size = 0xC0000000u;  // 3 GiB
        for (int i = 0; i < 4; ++i) bytes[at + 28 + i] = static_cast<char>(size >> (8 * i));
    }
    wt::write_file(c, bytes);
    wt::CommandResult r = wt::run_program("sirvan", {"/s", "C:\\"}, {{"WENDEL_DRIVE_C", c}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Total:\n          2 Dateien\t6442450944 Bytes\n"), std::string::npos) << r.out;
}

// ---------------------------------------------------------------------------
// Recording dates

TEST(CdDates, OutsideTheDosYearsClampedInListingAndCopy) {
    wt::ScratchDir work;
    // Years since 1900: 70 (1970), 79 (1979), 80, 207 (2107), 208, 250 (2150).
    const std::string iso = make_disc(work, "dates", R"({"root": {"entries": [
      {"name": "Y1970.TXT;1", "data": "a", "date": [70, 6, 15, 10, 20, 30]},
      {"name": "Y1979.TXT;1", "data": "b", "date": [79, 12, 31, 23, 59, 59]},
      {"name": "Y1980.TXT;1", "data": "c", "date": [80, 1, 1, 0, 0, 0]},
      {"name": "Y2107.TXT;1", "data": "d", "date": [207, 12, 31, 23, 59, 58]},
      {"name": "Y2108.TXT;1", "data": "e", "date": [208, 1, 1, 0, 0, 0]},
      {"name": "Y2150.TXT;1", "data": "f", "date": [250, 6, 1, 12, 0, 0]}
    ]}})");
    const std::string c = work.file("c.img");
    wt::make_fat_image(c, 12, 1440);
    const std::map<std::string, std::string> expected = {{"Y1970", "1980-01-01 00:00"}, {"Y1979", "1980-01-01 00:00"},
                                                         {"Y1980", "1980-01-01 00:00"}, {"Y2107", "2107-12-31 23:59"},
                                                         {"Y2108", "2107-12-31 23:59"}, {"Y2150", "2107-12-31 23:59"}};

    wt::CommandResult list = wt::run_program("sirvan", {"E:\\"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_DATE_ORDER", "2"}});
    ASSERT_EQ(list.exit_code, 0);
    for (const auto& [name, when] : expected) {
        std::regex line(name + R"(\s+\.TXT\s+1\s+(\d{4})\.(\d\d)\.(\d\d)\s+(\d\d):(\d\d))");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(list.out, m, line)) << name << "\n" << list.out;
        EXPECT_EQ(m[1].str() + "-" + m[2].str() + "-" + m[3].str() + " " + m[4].str() + ":" + m[5].str(), when) << name;
    }

    wt::CommandResult r = pelkon({"E:*", "C:\\", "/y"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", c}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    wt::CommandResult dir = wt::mtools(c, "mdir", "::/");
    for (const auto& [name, when] : expected) {
        std::regex line(name + R"(\s+TXT\s+1 (\d{4}-\d\d-\d\d)\s+(\d+):(\d\d))");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(dir.out, m, line)) << name << "\n" << dir.out;
        std::string hour = m[2].str().size() == 1 ? "0" + m[2].str() : m[2].str();
        EXPECT_EQ(m[1].str() + " " + hour + ":" + m[3].str(), when) << name;
    }
    // The seconds: 23:59:58 is the last time a DOS entry holds.
    std::string bytes = wt::read_file(c);
    size_t at = bytes.find("Y2150   TXT");
    ASSERT_NE(at, std::string::npos);
    const uint16_t time = static_cast<uint8_t>(bytes[at + 22]) | static_cast<uint8_t>(bytes[at + 23]) << 8;
    EXPECT_EQ(time, (23 << 11) | (59 << 5) | 29);
    expect_clean(c);
}

}  // namespace

// ---------------------------------------------------------------------------
// Joliet names with characters FAT long names may not hold

TEST(JolietNames, QuotesAnglesAndBarsBecomeUnderscoresOnTheCopy) {
    wt::ScratchDir work;
    const std::string src = work.file("src"), c = work.file("c.img");
    cdt::put(src + "/a\"b.txt", "one\n");
    cdt::put(src + "/x<y>.txt", "two\n");
    cdt::put(src + "/d|ir/p|q.txt", "three\n");
    cdt::put(src + "/plain.txt", "four\n");
    const std::string iso = cdt::make_iso(work.path, "j.iso", src, "xorriso", "-J");
    // The oracle reads the names as they are.
    cdt::Listing joliet = cdt::isoinfo_listing(iso, true);
    ASSERT_EQ(joliet.count("/d|ir/"), 1u);
    wt::make_fat_image(c, 12, 1440);

    wt::CommandResult list = wt::run_program("sirvan", {"/s", "/b", "E:\\"}, {{"WENDEL_CDROM_E", iso}});
    EXPECT_NE(list.out.find("a\"b.txt\n"), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" Verzeichnis E:\\d|ir\\\n"), std::string::npos) << list.out;

    wt::CommandResult r = pelkon({"E:*", "C:\\", "/s", "/y"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", c}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("Source damaged"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("4 Datei(en) kopiert\n"), std::string::npos) << r.out;
    EXPECT_EQ(wt::mdir_names(c, ""), (std::set<std::string>{"a_b.txt", "x_y_.txt", "plain.txt", "d_ir"}));
    const std::map<std::string, std::string> copied = {
        {"/a_b.txt", "/a\"b.txt"}, {"/x_y_.txt", "/x<y>.txt"}, {"/d_ir/p_q.txt", "/d|ir/p|q.txt"}};
    for (const auto& [on_fat, on_cd] : copied)
        EXPECT_EQ(wt::image_file(c, on_fat), xorriso_file(work, iso, on_cd)) << on_fat;
    // The aliases follow from the changed names.
    wt::CommandResult dir = wt::mtools(c, "mdir", "::/");
    EXPECT_NE(dir.out.find("A_B      TXT"), std::string::npos) << dir.out;
    EXPECT_NE(dir.out.find("X_Y_     TXT"), std::string::npos) << dir.out;
    expect_clean(c);
}

// ---------------------------------------------------------------------------
// The Joliet twin of the current directory (DOS holds it in ISO 9660 names)

TEST(JolietTwin, ProvenTwinOrMessage49) {
    wt::ScratchDir work;
    // xorriso -J: siblings holding only empty files and subdirectories,
    // in another order in the two trees (ZETA before _ALPHA, _alpha before
    // zeta).
    const std::string a = work.file("a");
    for (const char* d : {"/_alpha/inner", "/zeta/deeper"}) fs::create_directories(a + d);
    for (const char* f : {"/_alpha/e1", "/zeta/e2", "/zeta/deeper/e3"}) cdt::put(a + f, "");
    const std::string siblings = cdt::make_iso(work.path, "siblings.iso", a, "xorriso", "-J");
    // genisoimage, SECRET hidden from the Joliet tree beside ZZZ.
    const std::string b = work.file("b");
    cdt::put(b + "/SECRET/s.txt", "geheim\n");
    cdt::put(b + "/ZZZ/z.txt", "zzz\n");
    const std::string hidden = cdt::make_iso(work.path, "hidden.iso", b, "genisoimage", "-J -hide-joliet SECRET");
    // Twelve levels with -J -R: the ISO 9660 tree moves the deep ones into
    // RR_MOVED, which the Joliet tree does not have.
    std::string deep = work.file("c");
    cdt::put(deep + "/level01/top.txt", "oben\n");
    std::string p = deep;
    for (int i = 1; i <= 12; ++i) p += (i < 10 ? "/level0" : "/level") + std::to_string(i);
    cdt::put(p + "/deep.txt", "tief\n");
    const std::string relocated = cdt::make_iso(work.path, "deep.iso", deep, "genisoimage", "-J -R");
    ASSERT_EQ(cdt::isoinfo_listing(relocated, false).count("/RR_MOVED/LEVEL08/"), 1u);

    const std::string msg49 = "Joliet und ISO9660 Dateisysteme sind verschieden!(49)\n";
    struct Case {
        std::string image, cwd;
        int exit_code;
        std::string shown;  // the directory line, or the whole output on exit 1
    };
    const std::vector<Case> cases = {
        {siblings, "\\ZETA", 0, " Verzeichnis E:\\zeta\\\n"},
        {siblings, "\\_ALPHA", 0, " Verzeichnis E:\\_alpha\\\n"},
        {siblings, "\\ZETA\\DEEPER", 0, " Verzeichnis E:\\zeta\\deeper\\\n"},
        {hidden, "\\SECRET", 1, msg49},
        {hidden, "\\ZZZ", 0, " Verzeichnis E:\\ZZZ\\\n"},
        {relocated, "\\RR_MOVED\\LEVEL08", 1, msg49},
        {relocated, "\\RR_MOVED", 1, msg49},
        {relocated, "\\LEVEL01\\LEVEL02", 0, " Verzeichnis E:\\level01\\level02\\\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.image + " " + k.cwd);
        wt::CommandResult r =
            wt::run_program("sirvan", {"/b", "E:"}, {{"WENDEL_CDROM_E", k.image}, {"WENDEL_CWD_E", k.cwd}});
        EXPECT_EQ(r.exit_code, k.exit_code) << r.out;
        if (k.exit_code == 1)
            EXPECT_EQ(r.out, k.shown);
        else
            EXPECT_NE(r.out.find(k.shown), std::string::npos) << r.out;
    }

    // The copy takes the files of the proven twin, or nothing.
    const std::string c = work.file("c.img");
    wt::make_fat_image(c, 12, 1440);
    wt::CommandResult refused = pelkon(
        {"E:*", "C:\\", "/y"}, {{"WENDEL_CDROM_E", hidden}, {"WENDEL_CWD_E", "\\SECRET"}, {"WENDEL_DRIVE_C", c}});
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_EQ(refused.out, msg49);
    wt::CommandResult copied =
        pelkon({"E:*", "C:\\", "/y"}, {{"WENDEL_CDROM_E", hidden}, {"WENDEL_CWD_E", "\\ZZZ"}, {"WENDEL_DRIVE_C", c}});
    EXPECT_EQ(copied.exit_code, 0) << copied.out;
    EXPECT_EQ(wt::mdir_names(c, ""), (std::set<std::string>{"z.txt"}));
    EXPECT_EQ(wt::image_file(c, "/z.txt"), "zzz\n");
    expect_clean(c);
}

// Empty siblings whose names mangle alike ("a b", "a_b" and "a.b" all to
// A_B, numbered by the tool) share no files that would prove the twin; the
// recording date, which the tools give a directory in both trees, does.
// Siblings of the same date too stay unproven: the listing would show the
// other one's name.
TEST(JolietTwin, EmptySiblingsNamedAlikeTellApartByTheirDates) {
    wt::ScratchDir work;
    const std::string src = work.file("src");
    const std::vector<std::pair<std::string, std::string>> dirs = {{"a b", "2001-01-01 10:00:00"},
                                                                   {"a_b", "2002-02-02 11:00:00"},
                                                                   {"a.b", "2003-03-03 12:00:00"},
                                                                   {"x y", "2004-04-04 04:04:04"},
                                                                   {"x_y", "2004-04-04 04:04:04"}};
    for (const auto& [name, date] : dirs) {
        fs::create_directories(src + "/" + name);
        cdt::must("touch -d '" + date + "' " + wt::quote(src + "/" + name));
    }
    const std::string by_xorriso = cdt::make_iso(work.path, "x.iso", src, "xorriso", "-J");
    const std::string by_genisoimage = cdt::make_iso(work.path, "g.iso", src, "genisoimage", "-J");
    // The ISO 9660 names each tool gave, with the dates the twins share.
    const cdt::Listing x = cdt::isoinfo_listing(by_xorriso, false), g = cdt::isoinfo_listing(by_genisoimage, false);
    ASSERT_EQ(x.count("/A_B0/") + x.count("/A_B1/") + x.count("/A.B/") + x.count("/X_Y0/") + x.count("/X_Y1/"), 5u);
    ASSERT_EQ(g.count("/A_B/") + g.count("/A_B000/") + g.count("/A.B/") + g.count("/X_Y/") + g.count("/X_Y000/"), 5u);

    const std::string msg49 = "Joliet und ISO9660 Dateisysteme sind verschieden!(49)\n";
    struct Case {
        std::string image, cwd, shown;  // the directory line, or message 49
    };
    const std::vector<Case> cases = {
        {by_xorriso, "\\A_B0", " Verzeichnis E:\\a b\\\n"},
        {by_xorriso, "\\A_B1", " Verzeichnis E:\\a_b\\\n"},
        {by_xorriso, "\\A.B", " Verzeichnis E:\\a.b\\\n"},
        {by_xorriso, "\\X_Y0", msg49},
        {by_xorriso, "\\X_Y1", msg49},
        {by_genisoimage, "\\A_B", " Verzeichnis E:\\a b\\\n"},
        {by_genisoimage, "\\A_B000", " Verzeichnis E:\\a_b\\\n"},
        {by_genisoimage, "\\A.B", " Verzeichnis E:\\a.b\\\n"},
        {by_genisoimage, "\\X_Y", msg49},
        {by_genisoimage, "\\X_Y000", msg49},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.image + " " + k.cwd);
        wt::CommandResult r =
            wt::run_program("sirvan", {"/b", "E:"}, {{"WENDEL_CDROM_E", k.image}, {"WENDEL_CWD_E", k.cwd}});
        if (k.shown == msg49) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, msg49);
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_NE(r.out.find(k.shown), std::string::npos) << r.out;
        }
    }
}

// ---------------------------------------------------------------------------
// Rock Ridge names on discs without Joliet

std::string hex(const std::string& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// SUSP entries as make_disc.py takes them.
const std::string sp_entry = "53500701beef00";
std::string nm_entry(const std::string& name, int flags = 0) {
    return "4e4d" + hex(std::string(1, static_cast<char>(5 + name.size()))) + "01" +
           hex(std::string(1, static_cast<char>(flags))) + hex(name);
}
std::string ce_entry(const std::string& block, uint32_t offset, uint32_t length) {
    auto both = [](uint32_t v) {
        std::string le, be;
        for (int i = 0; i < 4; ++i) le += static_cast<char>(v >> (8 * i));
        for (int i = 3; i >= 0; --i) be += static_cast<char>(v >> (8 * i));
        return hex(le + be);
    };
    return "43451c01" + (block[0] == '@' ? block : both(static_cast<uint32_t>(std::stoul(block)))) + both(offset) +
           both(length);
}

TEST(RockRidge, NamesAndRelocatedDirectoriesWhereTheyBelong) {
    wt::ScratchDir work;
    const std::string src = work.file("src");
    cdt::put(src + "/Gro\xc3\237e Datei/tiefer ordner/Lies mich bitte.txt", "tief drin\n");
    cdt::put(src + "/kurz.txt", "kurz\n");
    std::string deep = src;
    for (int i = 1; i <= 10; ++i) deep += "/Ebene " + std::to_string(i);
    cdt::put(deep + "/ganz unten.txt", "unten\n");
    const std::string iso = cdt::make_iso(work.path, "rr.iso", src, "genisoimage", "-R");
    ASSERT_EQ(cdt::isoinfo_listing(iso, false).count("/RR_MOVED/"), 1u);
    const std::string extracted = work.file("x");
    cdt::must("xorriso -osirrox on -indev " + wt::quote(iso) + " -extract / " + wt::quote(extracted) + " 2>&1");

    const Env env = {{"WENDEL_CDROM_E", iso}, {"WENDEL_CONSOLE", "utf8"}};
    wt::CommandResult list = wt::run_program("sirvan", {"/s", "/b", "E:\\"}, env);
    ASSERT_EQ(list.exit_code, 0) << list.out;
    EXPECT_NE(list.out.find(" Verzeichnis E:\\Gro\xc3\237e Datei\\tiefer ordner\\\n\n.\n..\nLies mich bitte.txt\n"),
              std::string::npos)
        << list.out;
    EXPECT_NE(list.out.find("Ebene 9\\Ebene 10\\\n\n.\n..\nganz unten.txt\n"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("RR_MOVED"), std::string::npos) << list.out;
    EXPECT_EQ(list.out.find("rr_moved"), std::string::npos) << list.out;
    // /i: the ISO 9660 names, the relocation as it is recorded.
    wt::CommandResult iso_names = wt::run_program("sirvan", {"/s", "/b", "/i", "E:\\"}, env);
    EXPECT_NE(iso_names.out.find(" Verzeichnis E:\\RR_MOVED\\"), std::string::npos) << iso_names.out;
    EXPECT_NE(iso_names.out.find("KURZ.TXT\n"), std::string::npos) << iso_names.out;

    const std::string c = work.file("c.img"), copy = work.file("copy");
    wt::make_fat_image(c, 32, 40000);
    Env copy_env = env;
    copy_env["WENDEL_DRIVE_C"] = c;
    wt::CommandResult r = pelkon({"E:*", "C:\\", "/s", "/y"}, copy_env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    fs::create_directories(copy);
    wt::mtools_ok(c, "mcopy", "-s -n ::/* " + wt::quote(copy));
    // xorriso shows the directory that holds the relocated ones; it is hidden here.
    const std::string diff = "diff -r -x rr_moved " + wt::quote(extracted) + " " + wt::quote(copy);
    EXPECT_EQ(wt::sh(diff).exit_code, 0) << wt::sh(diff).out;
    expect_clean(c);

    // A disc with Joliet keeps the Joliet names (cut at 64 characters,
    // where the Rock Ridge name goes on).
    const std::string both_src = work.file("both");
    const std::string long_name(70, 'n');
    cdt::put(both_src + "/" + long_name + ".txt", "lang\n");
    const std::string both = cdt::make_iso(work.path, "both.iso", both_src, "genisoimage", "-J -R -joliet-long");
    wt::CommandResult joliet = wt::run_program("sirvan", {"/b", "E:\\"}, {{"WENDEL_CDROM_E", both}});
    cdt::Listing oracle = cdt::isoinfo_listing(both, true);
    ASSERT_EQ(oracle["/"].size(), 3u);
    EXPECT_NE(joliet.out.find("\n" + oracle["/"][2].name + "\n"), std::string::npos) << joliet.out;
}

// DOS holds the current directory in ISO 9660 names, so on a disc read
// with its Rock Ridge names it may lie inside RR_MOVED: it resolves to
// where the relocated directory belongs, as the listing shows it. A path
// through the placeholder (as the listing shows the tree) resolves alike;
// RR_MOVED itself is no directory of the tree the listing shows.
TEST(RockRidge, CurrentDirectoryInsideRelocatedDirectories) {
    wt::ScratchDir work;
    const std::string src = work.file("src");
    cdt::put(src + "/a/oben.txt", "oben\n");
    cdt::put(src + "/a/b/c/d/e/f/g/h/i/Tief unten.txt", "tief\n");
    const std::string iso = cdt::make_iso(work.path, "deep.iso", src, "genisoimage", "-R");
    ASSERT_EQ(cdt::isoinfo_listing(iso, false).count("/RR_MOVED/H/I/"), 1u);

    const std::string deep = " Verzeichnis E:\\a\\b\\c\\d\\e\\f\\g\\h\\i\\\n";
    struct Case {
        std::string cwd;
        int exit_code;
        std::string shown;  // the directory line, or the whole output on exit 1
    };
    const std::vector<Case> cases = {
        {"\\RR_MOVED\\H\\I", 0, deep},
        {"\\RR_MOVED\\H", 0, " Verzeichnis E:\\a\\b\\c\\d\\e\\f\\g\\h\\\n"},
        {"\\A\\B\\C\\D\\E\\F\\G\\H\\I", 0, deep},
        {"\\a\\b", 0, " Verzeichnis E:\\a\\b\\\n"},
        {"\\", 0, " Verzeichnis E:\\\n"},
        {"\\RR_MOVED", 1, "Datei nicht gefunden.\n"},
        {"\\RR_MOVED\\X", 1, "Datei nicht gefunden.\n"},
        {"\\A\\OBEN.TXT", 1, "Datei nicht gefunden.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.cwd);
        wt::CommandResult r =
            wt::run_program("sirvan", {"/b", "E:"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_CWD_E", k.cwd}});
        EXPECT_EQ(r.exit_code, k.exit_code) << r.out;
        if (k.exit_code == 1) {
            EXPECT_EQ(r.out, k.shown);
            EXPECT_NE(r.err.find("WENDEL_CWD_E=" + k.cwd + ") is no directory there"), std::string::npos) << r.err;
        } else {
            EXPECT_NE(r.out.find(k.shown), std::string::npos) << r.out;
        }
    }

    // A relative path goes on from there; the copy takes its files.
    const std::string c = work.file("c.img");
    wt::make_fat_image(c, 12, 1440);
    const Env env = {{"WENDEL_CDROM_E", iso}, {"WENDEL_CWD_E", "\\RR_MOVED\\H"}, {"WENDEL_DRIVE_C", c}};
    wt::CommandResult r = pelkon({"E:i\\*", "C:\\", "/y"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(wt::mdir_names(c, ""), (std::set<std::string>{"Tief unten.txt"}));
    EXPECT_EQ(wt::image_file(c, "/Tief unten.txt"), "tief\n");
    expect_clean(c);
}

TEST(RockRidge, SystemUseAreasReadWithEveryLengthChecked) {
    wt::ScratchDir work;
    struct Case {
        std::string name, file_su, blocks;  // blocks: make_disc.py's "blocks" members
        int exit_code;
        std::string holds;
    };
    const std::string msg26 = "Verzeichnis konnte nicht gelesen werden!(26)\n";
    const std::vector<Case> cases = {
        {"name", nm_entry("Langer Name.txt"), "", 0, "Langer Name.txt\n"},
        {"name in two pieces", nm_entry("Langer ", 1) + nm_entry("Name.txt"), "", 0, "Langer Name.txt\n"},
        {"name in a continuation area", ce_entry("@C@", 0, 20), "\"C\": \"" + nm_entry("Weiter.txt") + "\"", 0,
         "Weiter.txt\n"},
        {"padding after the entries", nm_entry("Mit Rest.txt") + "000000000000", "", 0, "Mit Rest.txt\n"},
        {"entry overruns its area", "4e4d40010041", "", 1, msg26},
        {"entry shorter than its header", "4e4d0201" + hex("xyzw"), "", 1, msg26},
        {"continuation loops", ce_entry("@L@", 0, 28), "\"L\": \"" + ce_entry("@L@", 0, 28) + "\"", 1, msg26},
        {"continuations in a ring", ce_entry("@A@", 0, 28),
         "\"A\": \"" + ce_entry("@B@", 0, 28) + "\", \"B\": \"" + ce_entry("@A@", 0, 28) + "\"", 1, msg26},
        {"continuation outside the disc", ce_entry("99999", 0, 28), "", 1, msg26},
        {"continuation past its block", ce_entry("@C@", 2040, 28), "\"C\": \"00\"", 1, msg26},
    };
    int n = 0;
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const std::string json = "{\"volume\": \"RR\", \"blocks\": {" + k.blocks + "}, \"root\": {\"su\": \"" +
                                 sp_entry + "\", \"entries\": [" +
                                 "{\"name\": \"FILE.TXT;1\", \"data\": \"inhalt\\n\", \"su\": \"" + k.file_su +
                                 "\"}]}}";
        const std::string iso = make_disc(work, "su" + std::to_string(n++), json);
        wt::CommandResult r = wt::run_program("sirvan", {"/b", "E:\\"}, {{"WENDEL_CDROM_E", iso}});
        EXPECT_EQ(r.exit_code, k.exit_code) << r.out;
        EXPECT_NE(r.out.find(k.holds), std::string::npos) << r.out;
        // /i reads no system use area.
        wt::CommandResult plain = wt::run_program("sirvan", {"/b", "/i", "E:\\"}, {{"WENDEL_CDROM_E", iso}});
        EXPECT_EQ(plain.exit_code, 0) << plain.out;
        EXPECT_NE(plain.out.find("\nFILE.TXT\n"), std::string::npos) << plain.out;
    }
}
