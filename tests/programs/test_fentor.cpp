// The remove-directory program as a process on images made by mkfs.fat and
// mtools: results read back with mtools, every image checked with fsck.fat -n
// (which also checks the FAT32 free-cluster count).
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Runs the fentor binary against freshly built FAT12, FAT16 and FAT32 images and compares its exit
// code, its exact output, the parent's listing and the free space with what is expected. make_tree
// lays down the same directories for each FAT size, and the image reaches the program through its
// environment. The removal tests build a new image for each run, because a success changes it. The
// refusal test shares one image among its cases, because none of them may alter a byte.
int image_kib(int bits) { return bits == 12 ? 1440 : bits == 16 ? 16384 : 34000; }

// gtest's ASSERT macros need a function returning void, so make_tree, which returns a string,
// reaches them through this wrapper.
void mt(const std::string& image, const std::string& tool, const std::string& args) {
    ASSERT_NO_FATAL_FAILURE(wt::mtools_ok(image, tool, args));
}

std::set<std::string> names_in(const std::string& image, const std::string& dir) { return wt::mdir_names(image, dir); }

// Reads the number from the 20 characters before "bytes free" and keeps only the digits, so
// grouping blanks drop out: "1 457 664 " becomes 1457664. The phrase must be in the output with at
// least 20 characters before it.
long long free_bytes(const std::string& image) {
    wt::CommandResult info = wt::mtools(image, "mdir", "::/");
    std::string tail = info.out.substr(info.out.rfind("bytes free") - 20, 20);
    std::string digits;
    for (char ch : tail)
        if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
    return std::stoll(digits);
}

void expect_clean(const std::string& image) {
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

// An empty cwd leaves WENDEL_CWD_C unset; a value matters for arguments that do not start at the
// root.
wt::CommandResult fentor(const std::string& image, const std::vector<std::string>& args, const std::string& cwd = "") {
    std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", image}};
    if (!cwd.empty()) env["WENDEL_CWD_C"] = cwd;
    return wt::run_program("fentor", args, env);
}

const std::string long_dir = "Ein Verzeichnis mit sehr langem Namen " + std::string(160, 'v');

std::string make_tree(const wt::ScratchDir& scratch, int bits) {
    std::string image = scratch.file("c.img");
    // At one 512-byte sector per cluster, 1440 KiB stays below 2880 clusters, within FAT12's limit
    // of 4084, and 16384 KiB below 32768, within FAT16's range.
    wt::make_fat_image(image, bits, image_kib(bits), bits == 32 ? "" : "-s 1");
    wt::write_file(scratch.file("brief"), "Lieber Hans,\n");
    mt(image, "mcopy", wt::quote(scratch.file("brief")) + " ::/brief.txt");
    mt(image, "mmd", wt::quote("::/Alte Daten"));
    mt(image, "mmd", wt::quote("::/Alte Daten/Briefe 1999"));
    mt(image, "mmd", wt::quote("::/Voll"));
    mt(image, "mcopy", wt::quote(scratch.file("brief")) + " ::/Voll/brief.txt");
    mt(image, "mmd", wt::quote("::/Mit Unterordner"));
    mt(image, "mmd", wt::quote("::/Mit Unterordner/sub"));
    // A directory whose only other slots are deleted entries.
    mt(image, "mmd", wt::quote("::/Geleert"));
    mt(image, "mcopy", wt::quote(scratch.file("brief")) + " " + wt::quote("::/Geleert/Ein Brief an Hans.txt"));
    // Deleting only marks the slots: this 21-character name leaves two long-name entries and one
    // 8.3 entry behind, which must not count as content.
    mt(image, "mdel", wt::quote("::/Geleert/Ein Brief an Hans.txt"));
    // Names of 13 x 15 characters and more: the long-name entries of the next
    // one cross into the sector before its 8.3 slot.
    mt(image, "mmd", wt::quote("::/" + long_dir));
    mt(image, "mmd", wt::quote("::/" + long_dir + "2"));
    return image;
}

// The argument and cwd go to the program; dir and name serve the check through mtools. The name is
// the long one even where the argument uses the 8.3 form, and an empty dir means the root.
struct RemoveCase {
    const char* what;
    std::string argument;
    std::string cwd;
    std::string dir;   // parent, mtools form
    std::string name;  // the directory removed
};

TEST(Fentor, RemovesEmptyDirectories) {
    const std::vector<RemoveCase> cases = {
        {"long names", "C:\\Alte Daten\\Briefe 1999", "", "Alte Daten", "Briefe 1999"},
        {"8.3 names", "C:\\ALTEDA~1\\BRIEFE~1", "", "Alte Daten", "Briefe 1999"},
        {"mixed", "c:\\alte daten\\BRIEFE~1", "", "Alte Daten", "Briefe 1999"},
        {"current directory", "Briefe 1999", "\\ALTEDA~1", "Alte Daten", "Briefe 1999"},
        {"drive prefix", "C:Briefe 1999", "\\ALTEDA~1", "Alte Daten", "Briefe 1999"},
        {"only deleted slots", "C:\\Geleert", "", "", "Geleert"},
        {"long-name entries in two sectors", "C:\\" + long_dir + "2", "", "", long_dir + "2"},
        {"long-name entries in two sectors", "C:\\" + long_dir, "", "", long_dir},
    };
    for (int bits : {12, 16, 32}) {
        for (const RemoveCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", FAT" + std::to_string(bits));
            wt::ScratchDir scratch;
            std::string image = make_tree(scratch, bits);
            std::set<std::string> expected = names_in(image, c.dir);
            // Without this check, a name absent from the start would let a run that removes
            // nothing pass the listing comparison.
            ASSERT_EQ(expected.erase(c.name), 1u);
            long long free_before = free_bytes(image);

            wt::CommandResult r = fentor(image, {c.argument}, c.cwd);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "Ok.\n");
            EXPECT_EQ(names_in(image, c.dir), expected);
            // Only an increase is asked for, since the cluster size, and so the amount freed,
            // differs between the images.
            EXPECT_GT(free_bytes(image), free_before);
            expect_clean(image);
        }
    }
}

TEST(Fentor, RefusalsChangeNothing) {
    const std::string missing = "Verzeichnis existiert nicht!\n";
    const std::string cannot = "Dieses Verzeichnis kann nicht entfernt werden!\n";
    const std::string not_empty = "Das Verzeichnis ist nicht leer. L\x94schen Sie erst alle Dateien.\n";
    // An empty subdirectory counts as content just as a file does. "Briefe 1999" itself is empty
    // and removable, so its last three cases are refused purely for how the path ends.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "Geben Sie ein Verzeichnis an!"},
        {{"C:\\Voll"}, not_empty},
        {{"C:\\Mit Unterordner"}, not_empty},
        {{"C:\\brief.txt"}, "Das ist kein Verzeichnis!\n"},
        {{"C:\\brief.txt\\Alte Daten"}, missing},
        {{"C:\\fehlt"}, missing},
        {{"C:\\Alte Daten\\fehlt"}, missing},
        {{"C:\\"}, cannot},
        {{"C:"}, cannot},
        {{"C:\\Alte Daten\\Briefe 1999\\"}, cannot},
        {{"C:\\Alte Daten\\Briefe 1999\\."}, cannot},
        {{"C:\\Alte Daten\\Briefe 1999\\.."}, cannot},
    };
    // FAT12 keeps its root directory in a fixed area and FAT32 in a cluster chain, so the refusals
    // meet both layouts.
    for (int bits : {12, 32}) {
        wt::ScratchDir scratch;
        std::string image = make_tree(scratch, bits);
        std::string before = wt::read_file(image);
        for (const auto& [args, out] : cases) {
            SCOPED_TRACE((args.empty() ? std::string("(none)") : args[0]) + ", FAT" + std::to_string(bits));
            wt::CommandResult r = fentor(image, args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, out);
            // Comparing inside EXPECT_TRUE keeps gtest from printing two whole images on a
            // failure.
            EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";
        }
        // "." of the current directory, given alone.
        wt::CommandResult r = fentor(image, {"."}, "\\ALTEDA~1\\BRIEFE~1");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, cannot);
        EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";
        expect_clean(image);
    }
}

// A directory made by the make-directory program goes away again and gives
// its cluster back.
TEST(Fentor, RemovesWhatBimrelMade) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE("FAT" + std::to_string(bits));
        wt::ScratchDir scratch;
        std::string image = make_tree(scratch, bits);
        long long free_before = free_bytes(image);
        std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", image}};
        ASSERT_EQ(wt::run_program("bimrel", {"C:\\Alte Daten\\Neuer Ordner"}, env).exit_code, 0);
        // Shows that the new directory really took space; otherwise the equality after the removal
        // would prove nothing.
        EXPECT_LT(free_bytes(image), free_before);
        wt::CommandResult r = fentor(image, {"C:\\Alte Daten\\Neuer Ordner"});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Ok.\n");
        EXPECT_EQ(names_in(image, "Alte Daten"), (std::set<std::string>{"Briefe 1999"}));
        // Exact equality holds because the parent need not grow: ".", "..", two slots for "Briefe
        // 1999" and two for "Neuer Ordner" make 6 of the 16 slots in a 512-byte sector.
        EXPECT_EQ(free_bytes(image), free_before);
        expect_clean(image);
    }
}

}  // namespace
