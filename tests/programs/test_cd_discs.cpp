// The listing and copy programs as processes on CD images of three kinds
// that genisoimage makes: a Joliet disc whose ISO 9660 tree has directories
// without a Joliet twin (the current directory of the drive is given in ISO
// 9660 names, so it must be translated), a two-session disc with its cue
// sheet (the session chosen with /t), and an ISO 9660:1999 disc whose names
// are longer than 127 bytes; and a Joliet directory name that ends in a
// dot. Listings are checked against isoinfo, copies against mtools and
// fsck.fat.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "../cdrom/cd_fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

const std::string msg49 = "Joliet und ISO9660 Dateisysteme sind verschieden!(49)\n";
const std::string cache_line = "Cache schreiben...\n";

wt::CommandResult sirvan(const std::vector<std::string>& args, const Env& env) {
    return wt::run_program("sirvan", args, env);
}

wt::CommandResult pelkon(const std::vector<std::string>& args, Env env) {
    env["WENDEL_NOW"] = "2024-05-06 07:08:10";
    return wt::run_program("pelkon", args, env);
}

// The names of a "sirvan /s/b" run by directory, in the isoinfo form
// ("/", "/Alte Dateien/"), "." and ".." included.
std::map<std::string, std::vector<std::string>> brief_listing(const std::string& out) {
    std::map<std::string, std::vector<std::string>> dirs;
    std::istringstream in(out);
    std::string line, current;
    bool in_dir = false;
    while (std::getline(in, line)) {
        if (line.rfind(" Verzeichnis E:", 0) == 0) {
            current = line.substr(std::string(" Verzeichnis E:").size());
            std::replace(current.begin(), current.end(), '\\', '/');
            dirs[current];
            in_dir = true;
        } else if (line.empty() || line[0] == ' ' || line.rfind("Datentr", 0) == 0 || line == "Total:") {
            if (!line.empty() && line[0] == ' ') in_dir = false;
        } else if (in_dir) {
            dirs[current].push_back(line);
        }
    }
    return dirs;
}

std::map<std::string, std::vector<std::string>> names_of(const cdt::Listing& listing) {
    std::map<std::string, std::vector<std::string>> dirs;
    for (const auto& [dir, records] : listing) {
        auto& names = dirs[dir];
        for (const cdt::ListedRecord& r : records) names.push_back(r.name);
    }
    return dirs;
}

void expect_clean(const std::string& image) {
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

// ---------------------------------------------------------------------------
// Directories without a Joliet twin

// The ISO 9660 tree holds NURISO (with a file and a subdirectory), LEER
// (empty) and SICHTBAR\VERSTECK, none of which the Joliet tree has; the
// Joliet tree holds Sichtbar with its file only.
struct MissingJolietTwin : ::testing::Test {
    wt::ScratchDir work;
    std::string iso = work.file("h.iso"), c = work.file("c.img");
    void SetUp() override {
        const std::string src = work.file("src");
        cdt::put(src + "/Sichtbar/a.txt", "sichtbar\n");
        cdt::put(src + "/Sichtbar/Versteckt drin/v.txt", "versteckt\n");
        cdt::put(src + "/NURISO/b.txt", "nur im ISO-Baum\n");
        cdt::put(src + "/NURISO/Innen/c.txt", "innen\n");
        fs::create_directories(src + "/LEER");
        cdt::must("genisoimage -quiet -J -hide-joliet NURISO -hide-joliet LEER -hide-joliet " +
                  wt::quote(src + "/Sichtbar/Versteckt drin") + " -o " + wt::quote(iso) + " " + wt::quote(src) +
                  " 2>&1");
        // The oracle agrees that the Joliet tree lacks them.
        cdt::Listing joliet = cdt::isoinfo_listing(iso, true);
        ASSERT_EQ(names_of(joliet), (std::map<std::string, std::vector<std::string>>{
                                        {"/", {".", "..", "Sichtbar"}}, {"/Sichtbar/", {".", "..", "a.txt"}}}));
        ASSERT_EQ(cdt::isoinfo_listing(iso, false).count("/SICHTBAR/VERSTECK/"), 1u);
        wt::make_fat_image(c, 12, 1440);
    }
};

TEST_F(MissingJolietTwin, CurrentDirectoryWithoutTwinEndsWithMessage49) {
    struct Case {
        std::string program, cwd;
        std::vector<std::string> args;
        int exit_code;
        std::string out;  // the whole output; empty: only checked to hold `holds`
        std::string holds;
    };
    const std::vector<Case> cases = {
        {"sirvan", "\\NURISO", {"E:"}, 1, msg49, ""},
        {"sirvan", "\\NURISO\\INNEN", {"E:*"}, 1, msg49, ""},
        {"sirvan", "\\LEER", {"/b", "E:"}, 1, msg49, ""},
        {"sirvan", "\\SICHTBAR\\VERSTECK", {"/s", "E:"}, 1, msg49, ""},
        {"pelkon", "\\NURISO", {"E:*", "C:\\", "/s"}, 1, msg49, ""},
        {"pelkon", "\\SICHTBAR\\VERSTECK", {"E:*", "C:\\"}, 1, msg49, ""},
        // The twins that exist are found; with /i nothing is translated.
        {"sirvan", "\\SICHTBAR", {"/b", "E:"}, 0, "", " Verzeichnis E:\\Sichtbar\\\n\n.\n..\na.txt\n"},
        {"sirvan", "\\NURISO", {"/b/i", "E:"}, 0, "", " Verzeichnis E:\\NURISO\\\n\n.\n..\nB.TXT\nINNEN\n"},
        {"pelkon", "\\SICHTBAR", {"E:*", "C:\\"}, 0, "a.txt\n1 file(s) copied\n" + cache_line, ""},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.program + " in " + k.cwd);
        wt::make_fat_image(c, 12, 1440);
        const std::string before = wt::read_file(c);
        wt::CommandResult r =
            k.program == "sirvan"
                ? sirvan(k.args, {{"WENDEL_CDROM_E", iso}, {"WENDEL_CWD_E", k.cwd}})
                : pelkon(k.args, {{"WENDEL_CDROM_E", iso}, {"WENDEL_CWD_E", k.cwd}, {"WENDEL_DRIVE_C", c}});
        EXPECT_EQ(r.exit_code, k.exit_code);
        if (!k.out.empty()) {
            EXPECT_EQ(r.out, k.out);
        }
        if (!k.holds.empty()) {
            EXPECT_NE(r.out.find(k.holds), std::string::npos) << r.out;
        }
        if (k.program == "pelkon" && k.exit_code != 0) {
            EXPECT_TRUE(wt::read_file(c) == before) << "nothing reaches the target";
        }
        if (k.program == "pelkon" && k.exit_code == 0) {
            EXPECT_EQ(wt::image_file(c, "/a.txt"), "sichtbar\n");
            expect_clean(c);
        }
    }
}

// ---------------------------------------------------------------------------
// A two-session disc

// Session 1 holds ERST.TXT and "Alte Dateien\alt.txt"; session 2 adds
// ZWEIT.TXT and takes the first session's tree over (genisoimage -M, with
// Rock Ridge so that the old long names reach the new Joliet tree). The cue
// sheet puts session 2 at 11400 sectors behind session 1's end; the same
// layout flat in one file lets isoinfo read either session.
struct TwoSessionDisc : ::testing::Test {
    wt::ScratchDir work;
    std::string cue, flat = work.file("flat.iso");
    uint32_t second = 0;
    void SetUp() override {
        cue = cdt::make_two_session_disc(work.path, second, "-R -J");
        const std::string s1 = work.file("s1.iso"), s2 = work.file("s2.iso");
        std::string bytes = wt::read_file(s1);
        bytes.resize(static_cast<size_t>(second) * 2048, '\0');
        bytes += wt::read_file(s2);
        wt::write_file(flat, bytes);
    }
    // isoinfo's view of one session: Joliet or ISO 9660 names.
    std::map<std::string, std::vector<std::string>> session(int n, bool joliet) const {
        std::string cmd = "isoinfo -i " + wt::quote(flat) + (n == 2 ? " -T " + std::to_string(second) : "") +
                          (joliet ? " -J -j cp850" : "") + " -l";
        wt::CommandResult r = wt::sh(cmd);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // Names without their version suffix, by directory.
        std::map<std::string, std::vector<std::string>> dirs;
        std::istringstream in(r.out);
        std::string line, current;
        while (std::getline(in, line)) {
            if (line.rfind("Directory listing of ", 0) == 0) {
                current = line.substr(21);
                dirs[current];
                continue;
            }
            const size_t at = line.find("]  ");
            if (at == std::string::npos) continue;
            std::string name = line.substr(at + 3);
            if (!name.empty() && name.back() == ' ') name.pop_back();
            if (auto semi = name.find(';'); semi != std::string::npos) name.resize(semi);
            dirs[current].push_back(name);
        }
        return dirs;
    }
};

TEST_F(TwoSessionDisc, SirvanListsTheChosenSession) {
    // The oracle sees the two sessions differ as built.
    ASSERT_EQ(session(1, true)["/"], (std::vector<std::string>{".", "..", "Alte Dateien", "ERST.TXT"}));
    ASSERT_EQ(session(2, true)["/"], (std::vector<std::string>{".", "..", "Alte Dateien", "ERST.TXT", "ZWEIT.TXT"}));
    struct Case {
        std::string options;
        int session;  // 0: the run ends with out
        bool joliet;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"/s/b", 2, true, ""},  // the last session by default
        {"/s/b/t0", 2, true, ""},
        {"/s/b/t1", 1, true, ""},
        {"/s/b/t2", 2, true, ""},
        {"/t1/s/b/i", 1, false, ""},
        {"/s/b/i/t2", 2, false, ""},
        {"/s/b/t3", 0, true, "Gew\x81nschter Track (3) ist ausserhalb des Bereichs!(10)\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.options);
        wt::CommandResult r = sirvan({k.options, "E:\\"}, {{"WENDEL_CDROM_E", cue}});
        if (k.session == 0) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, k.out);
            continue;
        }
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(brief_listing(r.out), session(k.session, k.joliet)) << r.out;
        const std::string label = "mit Namen SESSION" + std::to_string(k.session);
        EXPECT_NE(r.out.find(label), std::string::npos) << r.out;
        const std::string total = k.session == 1 ? "\nTotal:\n          2 Dateien\t5025 Bytes\n"
                                                 : "\nTotal:\n          3 Dateien\t5051 Bytes\n";
        EXPECT_NE(r.out.find(total), std::string::npos) << r.out;
    }
}

TEST_F(TwoSessionDisc, PelkonCopiesTheChosenSession) {
    const std::string d = work.file("d.img");
    struct Case {
        std::string option;
        std::vector<std::string> tree;
    };
    const std::vector<Case> cases = {
        {"/t1", {"::/Alte Dateien/", "::/Alte Dateien/alt.txt", "::/ERST.TXT"}},
        {"/t2", {"::/Alte Dateien/", "::/Alte Dateien/alt.txt", "::/ERST.TXT", "::/ZWEIT.TXT"}},
        {"", {"::/Alte Dateien/", "::/Alte Dateien/alt.txt", "::/ERST.TXT", "::/ZWEIT.TXT"}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.option);
        wt::make_fat_image(d, 12, 1440);
        std::vector<std::string> args = {"E:\\*", "C:\\", "/s"};
        if (!k.option.empty()) args.push_back(k.option);
        wt::CommandResult r = pelkon(args, {{"WENDEL_CDROM_E", cue}, {"WENDEL_DRIVE_C", d}});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(wt::image_tree(d), k.tree);
        EXPECT_EQ(wt::image_file(d, "/ERST.TXT"), "Daten der ersten Sitzung\n");
        EXPECT_EQ(wt::image_file(d, "/Alte Dateien/alt.txt"), std::string(5000, 'a'));
        if (k.tree.size() == 4) {
            EXPECT_EQ(wt::image_file(d, "/ZWEIT.TXT"), "Daten der zweiten Sitzung\n");
        }
        expect_clean(d);
    }
}

// ---------------------------------------------------------------------------
// ISO 9660 names longer than 127 bytes

// genisoimage -iso-level 4 (ISO 9660:1999) keeps names of up to 207 bytes
// in the ISO 9660 tree; its Joliet tree (-joliet-long) cuts them at 103
// characters. The tree: a 207-byte file name in the root, a 147-byte
// directory holding a 153-byte file name, and a 200-byte directory with a
// 120-byte one inside, whose path no longer fits a 260-byte path.
struct LongIsoNames : ::testing::Test {
    wt::ScratchDir work;
    std::string iso = work.file("long.iso");
    std::string top = std::string(246, 'G') + ".txt";  // cut to 207 on the disc
    std::string dir = std::string(140, 'D') + " Ordner";
    std::string inner = "Innen Datei mit langem Namen " + std::string(120, 'i') + ".dat";
    std::string deep = std::string(200, 'd'), deeper = std::string(120, 'e');
    cdt::Listing plain;
    void SetUp() override {
        const std::string src = work.file("src");
        cdt::put(src + "/" + top, "oben\n");
        cdt::put(src + "/" + dir + "/" + inner, "innen\n");
        cdt::put(src + "/" + deep + "/" + deeper + "/tief.txt", "ganz tief\n");
        cdt::put(src + "/" + deep + "/mitte.txt", "mitte\n");
        cdt::must("genisoimage -quiet -J -joliet-long -iso-level 4 -o " + wt::quote(iso) + " " + wt::quote(src) +
                  " 2>&1");
        plain = cdt::isoinfo_listing(iso, false);
        top.resize(207 - 4);
        top += ".txt";
        ASSERT_EQ(names_of(plain)["/"], (std::vector<std::string>{".", "..", dir, top, deep})) << "as the tool made it";
    }
};

TEST_F(LongIsoNames, SirvanListsTheWholeNames) {
    wt::CommandResult r = sirvan({"/s/b/i", "E:\\"}, {{"WENDEL_CDROM_E", iso}});
    EXPECT_EQ(r.exit_code, 0);
    auto listed = brief_listing(r.out);
    auto expected = names_of(plain);
    // Every directory whose path fits is listed with the names isoinfo shows.
    for (const std::string& path : {std::string("/"), "/" + dir + "/", "/" + deep + "/"}) {
        SCOPED_TRACE(path.substr(0, 40));
        EXPECT_EQ(listed[path], expected[path]);
    }
    // The subtree whose path would pass 260 bytes is skipped with its own
    // message; the walk goes on and the totals count the rest.
    EXPECT_EQ(listed.count("/" + deep + "/" + deeper + "/"), 0u);
    EXPECT_NE(r.out.find("\nmitte.txt\n         1 Dateien\t6 Bytes\n         3 Verzeichnisse\n"
                         "Pfad zu lang! Verzeichnis \201bersprungen: " +
                         deeper + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nTotal:\n          3 Dateien\t17 Bytes\n"), std::string::npos) << r.out;

    // The full lines: the long name beside its alias, and a path argument
    // that names one long file.
    r = sirvan({"/i", "E:\\" + dir + "\\"}, {{"WENDEL_CDROM_E", iso}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(" Verzeichnis E:\\" + dir + "\\\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  " + inner + "\n"), std::string::npos) << r.out;
    r = sirvan({"/b/i", "E:\\" + top}, {{"WENDEL_CDROM_E", iso}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find(" Verzeichnis E:\\\n\n" + top + "\n         1 Dateien\t5 Bytes\n"), std::string::npos)
        << r.out;

    // Without /i the Joliet tree is listed, with its names as the tool cut them.
    r = sirvan({"/b", "E:\\"}, {{"WENDEL_CDROM_E", iso}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(brief_listing(r.out)["/"], names_of(cdt::isoinfo_listing(iso, true))["/"]);
}

TEST_F(LongIsoNames, PelkonCopiesTheWholeNames) {
    const std::string d = work.file("d.img");
    wt::make_fat_image(d, 16, 16384);
    wt::CommandResult r = pelkon({"E:\\*", "C:\\", "/s", "/i"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", d}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("4 Datei(en) kopiert\n" + cache_line), std::string::npos) << r.out;
    // The copy engine walks by directory entry, not by path: the deep file
    // arrives too, under its whole names.
    std::vector<std::string> expected = {"::/" + dir + "/",
                                         "::/" + dir + "/" + inner,
                                         "::/" + deep + "/",
                                         "::/" + deep + "/" + deeper + "/",
                                         "::/" + deep + "/" + deeper + "/tief.txt",
                                         "::/" + deep + "/mitte.txt",
                                         "::/" + top};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(wt::image_tree(d), expected);
    EXPECT_EQ(wt::image_file(d, "/" + top), "oben\n");
    EXPECT_EQ(wt::image_file(d, "/" + dir + "/" + inner), "innen\n");
    EXPECT_EQ(wt::image_file(d, "/" + deep + "/" + deeper + "/tief.txt"), "ganz tief\n");
    expect_clean(d);
}

// ---------------------------------------------------------------------------
// A Joliet directory name that ends in a dot

// FAT entries never end in a dot: "Archiv." is made as "Archiv", so a target
// that already holds Archiv is where its files go, whether or not it is
// there before the copy.
TEST(TrailingDotDirectory, CopiesIntoTheDirectoryOfTheNameWithoutTheDot) {
    wt::ScratchDir work;
    const std::string src = work.file("src"), iso = work.file("dot.iso");
    cdt::put(src + "/Archiv./neu.txt", "neu\n");
    cdt::must("xorriso -as mkisofs -quiet -J -o " + wt::quote(iso) + " " + wt::quote(src) + " 2>&1");
    ASSERT_EQ(names_of(cdt::isoinfo_listing(iso, true))["/"], (std::vector<std::string>{".", "..", "Archiv."}));
    for (const bool there : {false, true}) {
        SCOPED_TRACE(there ? "Archiv on the target" : "empty target");
        const std::string c = work.file(there ? "there.img" : "empty.img");
        wt::make_fat_image(c, 12, 1440);
        if (there) {
            ASSERT_EQ(wt::mtools(c, "mmd", "::/Archiv").exit_code, 0);
            ASSERT_EQ(
                wt::sh("printf alt | MTOOLS_SKIP_CHECK=1 mcopy -i " + wt::quote(c) + " - ::/Archiv/alt.txt").exit_code,
                0);
        }
        wt::CommandResult r = pelkon({"/s", "E:\\*", "C:\\"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", c}});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find("1 Datei(en) kopiert\n"), std::string::npos) << r.out;
        std::vector<std::string> expected = {"::/Archiv/", "::/Archiv/neu.txt"};
        if (there) expected.insert(expected.begin() + 1, "::/Archiv/alt.txt");
        EXPECT_EQ(wt::image_tree(c), expected);
        EXPECT_EQ(wt::image_file(c, "/Archiv/neu.txt"), "neu\n");
        expect_clean(c);
    }
}

}  // namespace
