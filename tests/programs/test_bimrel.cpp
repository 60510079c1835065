// The make-directory program and the command-line frame it shares with the
// remove-directory and rename programs, as processes on images made by
// mkfs.fat, mtools and xorriso; every image checked with fsck.fat -n.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Sizes in KiB. FAT32 is told by its cluster count, at least 65525: 34000 KiB is 68000 sectors of
// 512 bytes, enough for that with one-sector clusters even after the FATs are taken off.
int image_kib(int bits) { return bits == 12 ? 1440 : bits == 16 ? 16384 : 34000; }

// The ASSERT macros need a void function, and a fatal failure returns from this helper only: the
// test counts as failed, but its caller runs on.
void mt(const std::string& image, const std::string& tool, const std::string& args) {
    ASSERT_NO_FATAL_FAILURE(wt::mtools_ok(image, tool, args));
}

std::set<std::string> names_in(const std::string& image, const std::string& dir) { return wt::mdir_names(image, dir); }

// Takes the first output line, keeps what follows its last slash and folds it to upper case, so a
// line ending in "/alt" gives "ALT".
std::string alias_of(const std::string& image, const std::string& path) {
    wt::CommandResult r = wt::mtools(image, "mshortname", wt::quote("::/" + path));
    std::string out = r.out.substr(0, r.out.find('\n'));
    // Without a slash rfind gives npos, and npos + 1 wraps to 0: the whole line is kept.
    out = out.substr(out.rfind('/') + 1);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

void expect_clean(const std::string& image) {
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

// Fills the volume with one file so that exactly keep clusters of 512 bytes
// stay free.
void fill_volume(const wt::ScratchDir& scratch, const std::string& image, int keep) {
    wt::CommandResult info = wt::mtools(image, "mdir", "::/");
    // The free space stands before the last "bytes free" with its digits in groups. The 20
    // characters in front of it are cut out and stripped to digits: "1 457 664" becomes 1457664.
    std::string tail = info.out.substr(info.out.rfind("bytes free") - 20, 20);
    std::string digits;
    for (char ch : tail)
        if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
    long long free_bytes = std::stoll(digits);
    // With 1457664 bytes free and keep 2 the file gets 1456640 bytes, a whole number of 512-byte
    // clusters, so no partly used cluster shifts the count.
    wt::write_file(scratch.file("fill"), std::string(free_bytes - 512LL * keep, 'f'));
    mt(image, "mcopy", wt::quote(scratch.file("fill")) + " ::/fill.bin");
}

// Runs a program with the image as drive C. An empty cwd leaves WENDEL_CWD_C unset instead of
// passing an empty path.
wt::CommandResult run(const std::string& program, const std::string& image, const std::vector<std::string>& args,
                      const std::string& cwd = "") {
    std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", image}};
    if (!cwd.empty()) env["WENDEL_CWD_C"] = cwd;
    return wt::run_program(program, args, env);
}

// Builds the usual start image: a root with the file brief.txt and the empty directory Projekte.
// The refusal cases count on both names being taken, and on brief.txt being a file.
std::string make_tree(const wt::ScratchDir& scratch, int bits) {
    std::string image = scratch.file("c.img");
    wt::make_fat_image(image, bits, image_kib(bits));
    wt::write_file(scratch.file("brief"), "Lieber Hans,\n");
    mt(image, "mcopy", wt::quote(scratch.file("brief")) + " ::/brief.txt");
    mt(image, "mmd", "::/Projekte");
    return image;
}

// ---------------------------------------------------------------------------
// The shared frame

struct FrameTexts {
    const char* program;
    // The complete expected output, compared for equality, so each blank and line end counts.
    std::string usage;
};

// Umlauts are written as DOS code page bytes, \x81 for u umlaut and \x94 for o umlaut, as the
// programs print them. The program names also serve as keys into the argument maps of the drive
// test.
const std::vector<FrameTexts> frame_texts = {
    {"bimrel",
     "Brenk's Md f\x81r lange Dateinamen 1.79\nMD [Laufwerk:][Pfad\\]Verzeichnisname [/?]\n\n"
     "Neues Verzeichnis erstellen.\nEs gibt keine Optionen.\n"},
    {"fentor",
     "Brenk's Rd f\x81r lange Dateinamen 1.79\nRD [Laufwerk:][Pfad\\]Verzeichnis [/?]\n\n"
     "Entfernt ein Verzeichnis.\nEs gibt keine Optionen.\n"},
    {"dorvik",
     "Brenk's Ren f\x81r lange Dateinamen 1.79\nDORVIK [Laufwerk:][Pfad]Dateiname Neuername [/?]\n\n"
     "Umbenennen einer Datei. Dateien k\x94nnen nicht verschoben werden.\nEs gibt keine Optionen.\n"},
};

// Options are judged from left to right and the first one decides: "/?" before "/x" prints the
// usage with exit code 0, while "/x" before "/?" is an error with exit code 1.
TEST(DirProgramFrame, OptionsActWhereTheyStand) {
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        bool usage;
    };
    // A lone "/" counts as an unknown option. Names in front of an option don't hide it: "x /?"
    // still prints the usage, and "x y /k" still fails on the option.
    const std::vector<Case> cases = {
        {{"/?"}, 0, true},       {{"/h"}, 0, true},        {{"/H"}, 0, true}, {{"x", "/?"}, 0, true},
        {{"/?", "/x"}, 0, true}, {{"/x", "/?"}, 1, false}, {{"/"}, 1, false}, {{"x", "y", "/k"}, 1, false},
    };
    for (const FrameTexts& f : frame_texts) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(f.program) + " " + c.args[0]);
            wt::CommandResult r = wt::run_program(f.program, c.args);
            EXPECT_EQ(r.exit_code, c.exit_code);
            EXPECT_EQ(r.out, c.usage ? f.usage : "Unbekannte Option.\n");
        }
    }
}

// Every program refuses a CD-ROM, ends on a refused lock with message 5 and
// on a drive without direct access with message 51, changing nothing.
TEST(DirProgramFrame, DrivesThatCannotBeWritten) {
    wt::ScratchDir scratch;
    std::string image = make_tree(scratch, 12);
    mt(image, "mmd", "::/Leer");
    // Taken after Leer is made and compared once after the loop, so a write by any of the nine
    // runs shows up there.
    std::string before = wt::read_file(image);

    std::string tree = scratch.file("cd");
    wt::sh("mkdir -p " + wt::quote(tree + "/DIR") + " && echo a > " + wt::quote(tree + "/A.TXT"));
    std::string iso = scratch.file("e.iso");
    wt::CommandResult made = wt::sh("xorriso -as mkisofs -quiet -J -V CD -o " + wt::quote(iso) + " " + wt::quote(tree));
    ASSERT_EQ(made.exit_code, 0) << made.err;

    // Requests that fit the tree: Leer is empty and can be removed, brief.txt exists and can be
    // renamed, Neu is not taken. The refusal thus has to come from the drive, not from the
    // arguments.
    const std::map<std::string, std::vector<std::string>> on_c = {
        {"bimrel", {"C:\\Neu"}}, {"fentor", {"C:\\Leer"}}, {"dorvik", {"C:\\brief.txt", "Brief.txt"}}};
    const std::map<std::string, std::vector<std::string>> on_e = {
        {"bimrel", {"E:\\NEU"}}, {"fentor", {"E:\\DIR"}}, {"dorvik", {"E:\\A.TXT", "B.TXT"}}};
    const std::map<std::string, std::vector<std::string>> on_q = {
        {"bimrel", {"Q:\\NEU"}}, {"fentor", {"Q:\\DIR"}}, {"dorvik", {"Q:\\A.TXT", "B.TXT"}}};
    for (const FrameTexts& f : frame_texts) {
        SCOPED_TRACE(f.program);
        wt::CommandResult r =
            wt::run_program(f.program, on_e.at(f.program), {{"WENDEL_DRIVE_C", image}, {"WENDEL_CDROM_E", iso}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "CD-ROM nicht unterst\x81tzt!\n");

        // WENDEL_WINDOWS brings about the refused lock; the same image is otherwise an ordinary
        // drive C.
        r = wt::run_program(f.program, on_c.at(f.program), {{"WENDEL_DRIVE_C", image}, {"WENDEL_WINDOWS", "1"}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Konnte Laufwerk C nicht sperren (Level 0)!(5)\nWendel Tools laufen nicht unter Windows!\n");

        // No variable describes drive Q, which makes it the drive without direct access.
        r = wt::run_program(f.program, on_q.at(f.program), {{"WENDEL_DRIVE_C", image}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Das Laufwerk erlaubt kein direktes I/O!(51)\n");
    }
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary images on a failure.
    EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";
}

// ---------------------------------------------------------------------------
// Bimrel

struct MakeCase {
    const char* what;
    std::vector<std::string> args;
    // Empty leaves the current directory unset.
    std::string cwd;
    // No leading slash; empty means the root.
    std::string dir;   // where the new directory appears, mtools form
    std::string name;  // its long name
    std::string alias;
};

TEST(Bimrel, MakesDirectories) {
    // 23 characters plus 232. A long-name entry holds 13 characters, so 255 need 20 entries. The
    // path "c:\" plus the name has 258 characters; below "C:\Projekte\" it would have 267.
    const std::string long_name = "Sehr langer Ordnername " + std::string(232, 'o');  // 255 characters
    // A name that fits 8.3 apart from its case gets a plain upper-case alias (Alt, ALT). "Neuer
    // Ordner" loses its blank, is cut to six letters and gets a number: NEUERO~1. "C:Alt" has no
    // backslash after the colon and so starts from the current directory.
    const std::vector<MakeCase> cases = {
        {"absolute", {"C:\\Neuer Ordner"}, "", "", "Neuer Ordner", "NEUERO~1"},
        {"current directory", {"Neuer Ordner"}, "\\PROJEKTE", "Projekte", "Neuer Ordner", "NEUERO~1"},
        {"drive prefix", {"C:Alt"}, "\\PROJEKTE", "Projekte", "Alt", "ALT"},
        {"in a subdirectory", {"C:\\Projekte\\Alt"}, "", "Projekte", "Alt", "ALT"},
        {"last name counts", {"C:\\a", "C:\\Projekte\\b"}, "", "Projekte", "b", "B"},
        {"fits 8.3", {"C:\\DATEN"}, "", "", "DATEN", "DATEN"},
        {"trailing dots", {"C:\\Neu.."}, "", "", "Neu", "NEU"},
        // In the root: in a subdirectory its path would pass 259 characters.
        {"255 characters, 20 long-name entries", {"c:\\" + long_name}, "", "", long_name, "SEHRLA~1"},
    };
    for (int bits : {12, 16, 32}) {
        for (const MakeCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", FAT" + std::to_string(bits));
            // A new image for each case keeps names of earlier cases from colliding or raising the
            // ~1 of the alias.
            wt::ScratchDir scratch;
            std::string image = make_tree(scratch, bits);
            // The names from before plus the new one: the set comparison below also fails if an
            // old entry vanishes or an extra one appears in that directory.
            std::set<std::string> expected = names_in(image, c.dir);
            expected.insert(c.name);

            wt::CommandResult r = run("bimrel", image, c.args, c.cwd);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "Ok.\n");
            EXPECT_EQ(names_in(image, c.dir), expected);
            std::string path = (c.dir.empty() ? "" : c.dir + "/") + c.name;
            EXPECT_EQ(alias_of(image, path), c.alias);
            wt::CommandResult inside = wt::mtools(image, "mdir", "-a " + wt::quote("::/" + path));
            // The line feed in the pattern ties the dot to the start of a line, and the blanks
            // after it keep the ".." line from matching.
            EXPECT_NE(inside.out.find("\n.            <DIR>"), std::string::npos) << inside.out;
            EXPECT_NE(inside.out.find("\n..           <DIR>"), std::string::npos) << inside.out;
            EXPECT_TRUE(names_in(image, path).empty());
            expect_clean(image);
        }
    }
}

TEST(Bimrel, RefusalsChangeNothing) {
    const std::string exists = "Verzeichnis existiert bereits!\n";
    const std::string no_parent = "Pfad nicht gefunden!\n";
    const std::string forbidden = "Ein Dateiname darf keines der folgenden Zeichen enthalten /\\:*?\"<>|\n";
    const std::string bad_name = "Ung\x81ltiger Verzeichnisname!\n";
    // Trailing dots are dropped before the name is judged: "Projekte." meets the existing
    // directory, and "..." leaves no name at all. A file of the same name blocks as a directory
    // does, a file cannot be a parent, and 256 characters are one too many. The message for no
    // argument has no line feed.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{}, "Geben Sie den Namen des Verzeichnisses an!"},
        {{"C:\\Projekte"}, exists},
        {{"C:\\PROJEKTE"}, exists},
        {{"C:\\Projekte."}, exists},
        {{"C:\\brief.txt"}, exists},
        {{"C:\\"}, exists},
        {{"C:\\Projekte\\"}, exists},
        {{"C:\\Projekte\\b\\c"}, no_parent},
        {{"C:\\fehlt\\neu"}, no_parent},
        {{"C:\\brief.txt\\Neu"}, no_parent},
        {{"C:\\a*b"}, forbidden},
        {{"C:\\Projekte\\x|y"}, forbidden},
        {{"C:\\..."}, bad_name},
        {{"C:\\" + std::string(256, 'x')}, bad_name},
    };
    for (int bits : {12, 32}) {
        // All cases of one FAT type share this image. That works because each must leave it byte
        // for byte as it was.
        wt::ScratchDir scratch;
        std::string image = make_tree(scratch, bits);
        std::string before = wt::read_file(image);
        for (const auto& [args, out] : cases) {
            SCOPED_TRACE((args.empty() ? std::string("(none)") : args[0].substr(0, 30)) + ", FAT" +
                         std::to_string(bits));
            wt::CommandResult r = run("bimrel", image, args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, out);
            EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";
        }
        expect_clean(image);
    }
}

TEST(Bimrel, FullRootArea) {
    wt::ScratchDir scratch;
    std::string image = scratch.file("c.img");
    // The option -r 16 gives the root 16 entries. A FAT12 root has a fixed size, so the sixteen
    // files fill it while the data area still has room.
    wt::make_fat_image(image, 12, 1440, "-r 16");
    wt::write_file(scratch.file("f"), "x");
    for (int i = 0; i < 16; ++i)
        mt(image, "mcopy", wt::quote(scratch.file("f")) + " ::/a" + std::to_string(i) + ".txt");
    std::string before = wt::read_file(image);
    wt::CommandResult r = run("bimrel", image, {"C:\\Neu"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Kein Platz mehr im Hauptverzeichnis! Maximal 16 Eintr\x84ge m\x94glich.(43)\n");
    EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";
    expect_clean(image);
}

// A FAT12 floppy of one sector per cluster with a subdirectory "voll" whose
// one cluster is full.
std::string full_subdirectory_image(const wt::ScratchDir& scratch) {
    std::string image = scratch.file("c.img");
    // A 512-byte cluster holds 16 entries of 32 bytes, the two dot entries included; one more
    // entry forces the directory to grow.
    wt::make_full_subdirectory_image(image, scratch.file("f"));
    return image;
}

// The new directory needs its own cluster, and a full parent one more to
// grow: short of either, nothing is allocated.
TEST(Bimrel, FullDrive) {
    struct Case {
        const char* parent;
        int free_clusters;
        bool made;
    };
    // The root has its own fixed area, so one free cluster is enough there. In voll one cluster
    // would do for the new directory but not for the grown parent, and the run must refuse without
    // using it.
    const std::vector<Case> cases = {
        {"C:\\", 0, false}, {"C:\\", 1, true}, {"C:\\voll\\", 1, false}, {"C:\\voll\\", 2, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.parent) + " with free clusters: " + std::to_string(c.free_clusters));
        wt::ScratchDir scratch;
        const std::string image = full_subdirectory_image(scratch);
        // The filling file's entry goes into the fixed root area and takes no cluster, so the
        // count of free clusters stays exact.
        fill_volume(scratch, image, c.free_clusters);

        std::string before = wt::read_file(image);
        wt::CommandResult r = run("bimrel", image, {std::string(c.parent) + "Neuer Ordner"});
        if (c.made) {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "Ok.\n");
            // "C:\" has three characters, so index 3 is the terminating zero for the root and the
            // "v" of voll otherwise.
            EXPECT_EQ(names_in(image, c.parent[3] ? "voll" : "").count("Neuer Ordner"), 1u);
        } else {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "Konnte Verzeichnis nicht erstellen. Laufwerk voll.\n");
            EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";
        }
        expect_clean(image);
    }
}

// A full subdirectory that must grow, whose chain ends in the bad-cluster
// mark instead of an end-of-chain mark: the room check of making a
// directory and of a rename says so (message 32) before anything changes.
TEST(Bimrel, DirectoryChainWithoutEndChangesNothing) {
    struct Case {
        const char* program;
        std::vector<std::string> args;
    };
    // The new name of the rename has 39 characters, three long-name entries of 13 plus the short
    // one. The single entry of f0.txt can't hold them, so the rename needs a larger directory too.
    const std::vector<Case> cases = {
        {"bimrel", {"C:\\voll\\Neuer Ordner"}},
        {"dorvik", {"C:\\voll\\f0.txt", "ein Name, der drei Eintr\x84ge braucht.txt"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        wt::ScratchDir scratch;
        const std::string image = full_subdirectory_image(scratch);
        // 1440 KiB, one sector per cluster: two FATs of 9 sectors behind the
        // boot sector, then the root; VOLL is the root's first entry.
        std::string bytes = wt::read_file(image);
        // 512 * 19 = 9728, the first byte of the root.
        const size_t root = 512 * (1 + 2 * 9);
        // Confirms the computed layout before bytes are patched at offsets derived from it.
        ASSERT_EQ(bytes.substr(root, 11), "VOLL       ");
        // Bytes 26 and 27 of an entry hold its first cluster, low byte first. The casts keep bytes
        // from 0x80 up from turning negative.
        const uint32_t cluster = static_cast<uint8_t>(bytes[root + 26]) | static_cast<uint8_t>(bytes[root + 27]) << 8;
        // Both FAT copies, at 512 and 5120, get the same mark, so they still agree with each
        // other.
        for (size_t fat : {size_t{512}, size_t{512 + 9 * 512}}) {
            // A FAT12 entry takes one and a half bytes: cluster 2 starts at byte 3, cluster 3 in
            // the middle of byte 4.
            const size_t at = fat + cluster * 3 / 2;
            uint8_t& lo = reinterpret_cast<uint8_t&>(bytes[at]);
            uint8_t& hi = reinterpret_cast<uint8_t&>(bytes[at + 1]);
            // An odd cluster owns the high nibble of the first byte and all of the second, an even
            // one the first byte and the low nibble of the second. The masks keep the nibble of
            // the neighbouring cluster.
            if (cluster & 1) {
                lo = static_cast<uint8_t>((lo & 0x0F) | 0x70);  // 0xFF7: low nibble 7, high byte 0xFF
                hi = 0xFF;
            } else {
                lo = 0xF7;
                hi = static_cast<uint8_t>((hi & 0xF0) | 0x0F);
            }
        }
        wt::write_file(image, bytes);

        wt::CommandResult r = run(c.program, image, c.args);
        EXPECT_EQ(r.exit_code, 1);
        // The octal escape is needed: a hexadecimal one would swallow the "d" that follows as
        // another digit.
        EXPECT_EQ(r.out, "Die FAT ist wahrscheinlich besch\204digt!(32)\n");
        // The reference is the patched image, already damaged on purpose, so fsck has no place in
        // this test.
        EXPECT_TRUE(wt::read_file(image) == bytes) << "the image changed";
    }
}

// Every allocation of a run may fail: the directory is then made whole or
// not at all, and the volume stays clean.
TEST(Bimrel, NoMemoryLeavesNoHalfMadeDirectory) {
    wt::ScratchDir scratch;
    std::string image = make_tree(scratch, 12);
    const std::string pristine = wt::read_file(image);
    // Puts the untouched image back first, so no run sees what an earlier one left behind.
    auto run_failing = [&](const std::string& fail) {
        wt::write_file(image, pristine);
        return wt::run_program("bimrel", {"C:\\Projekte\\Neuer Ordner"},
                               {{"WENDEL_DRIVE_C", image}, {"WENDEL_FAIL_ALLOC", fail}});
    };
    auto normal = [](const wt::CommandResult& r) { return r.exit_code == 0 && r.out == "Ok.\n"; };
    // Binary search for the smallest n with which "n+" still gives a normal run. high is always a
    // value that passed, and everything below low is taken to fail. If a run made ten allocations
    // and needed them all, low would end at 11 and the loop below would try 1 to 10.
    int low = 1, high = 4096;
    ASSERT_TRUE(normal(run_failing(std::to_string(high) + "+")));
    while (low < high) {
        int mid = (low + high) / 2;
        if (normal(run_failing(std::to_string(mid) + "+")))
            high = mid;
        else
            low = mid + 1;
    }
    // With low at 1 the loop below would have nothing to try and the test would pass without a
    // check.
    ASSERT_GT(low, 1);
    for (int n = 1; n < low; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " fails");
        // Without the plus sign just this one allocation fails, so the program can go on
        // allocating while it backs out or finishes.
        wt::CommandResult r = run_failing(std::to_string(n));
        // An unchanged image is a valid outcome whatever the program printed.
        if (wt::read_file(image) == pristine) continue;
        // If the name is there, the directory behind it must have its dot entries. If the image
        // changed without the name, fsck below still finds clusters that were taken and left
        // without an owner.
        if (names_in(image, "Projekte").count("Neuer Ordner")) {
            wt::CommandResult inside = wt::mtools(image, "mdir", "-a " + wt::quote("::/Projekte/Neuer Ordner"));
            EXPECT_NE(inside.out.find("\n..           <DIR>"), std::string::npos) << r.out << inside.out;
        }
        expect_clean(image);
    }
}

}  // namespace
