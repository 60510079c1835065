// The delete program as a process on FAT images that mkfs.fat and mtools
// made: what it prints, what is left afterwards (read back with mdir), and
// fsck.fat on every image it changed.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The string goes straight in front of a tool name, so its trailing space has to stay. UTC and the
// fixed SOURCE_DATE_EPOCH keep time stamps independent of the host, the UTF-8 locale lets names
// such as the one with the euro sign through, and MTOOLSRC=/dev/null shuts out a configuration
// file of the machine.
std::string mtools_env() {
    return "TZ=UTC LANG=C.UTF-8 SOURCE_DATE_EPOCH=946890300 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null ";
}

// args reaches the shell as it is, so that one call can name several paths; a caller quotes names
// with blanks or special characters itself. The ASSERT leaves only this helper: the test that
// called it is marked as failed but runs on.
void mt(const std::string& image, const std::string& tool, const std::string& args) {
    wt::CommandResult r = wt::sh(mtools_env() + tool + " -i " + wt::quote(image) + " " + args);
    ASSERT_EQ(r.exit_code, 0) << tool << " " << args << "\n" << r.out << r.err;
}

// target_dir starts with a slash and has none at its end; the empty string gives "::/", the root.
// mcopy takes the long name from the host file, which is why that file is first written under the
// very name it shall have on the image.
void put_file(const std::string& image, const std::string& work, const std::string& target_dir, const std::string& name,
              std::size_t size = 100) {
    std::string host = work + "/" + name;
    wt::write_file(host, std::string(size, 'd'));
    mt(image, "mcopy", wt::quote(host) + " " + wt::quote("::" + target_dir + "/"));
    std::remove(host.c_str());
}

// Every path on the image as mdir shows it (long names; directories end in
// a slash), or only the entries of the given directories.
std::set<std::string> tree(const std::string& image, const std::string& only_in = "") {
    // only_in is put into the command unquoted and may hold several directories, as in "::/
    // ::/TEMP". The default lists recursively from the root, which must not be used on an image
    // whose directories form a loop.
    std::string what = only_in.empty() ? "-/ ::/" : only_in;
    // -a lists hidden entries too; without it HID.BAK and HIDDIR would be absent from both the
    // before and the after set, and their loss would go unnoticed. -b prints one full path per
    // line.
    wt::CommandResult r = wt::sh(mtools_env() + "mdir -a -b -i " + wt::quote(image) + " " + what);
    std::set<std::string> paths;
    std::istringstream in(r.out);
    std::string line;
    // Lines that do not begin with "::/" are dropped, and the prefix goes: "::/TEMP/A.BAK" becomes
    // "TEMP/A.BAK", the form used in DeleteCase::gone.
    while (std::getline(in, line))
        if (line.rfind("::/", 0) == 0) paths.insert(line.substr(3));
    return paths;
}

// Works on its own copy of the set, so the caller's stays whole. A path that is misspelt or listed
// twice in gone erases nothing the second time and is reported here, apart from the comparison
// that follows.
std::set<std::string> without(std::set<std::string> paths, const std::vector<std::string>& gone) {
    for (const auto& g : gone) {
        EXPECT_EQ(paths.erase(g), 1u) << "not in the fixture: " << g;
    }
    return paths;
}

// \ALT.TXT
// \TEMP\A.BAK, Lange Sicherung.bak, B.BAK, KEEP.TXT, RO.BAK (read-only),
//       HID.BAK (hidden), SYS.BAK (system), NODOT, ALT.TXT
// \TEMP\Sub1\X.BAK            emptied by *.BAK
// \TEMP\Sub2\Y.BAK, Z.TXT     keeps Z.TXT
// \TEMP\Leer\                 empty from the start
// \TEMP\RODIR\W.BAK           read-only directory
// \TEMP\HIDDIR\V.BAK          hidden directory
void build_delete_image(const std::string& image, const std::string& work, int fat_bits) {
    // Sizes are in KiB and must suit the FAT width: FAT32 needs at least 65525 clusters, and 40000
    // KiB are 80000 sectors of 512 bytes, enough with one-sector clusters.
    int size = fat_bits == 12 ? 1440 : fat_bits == 16 ? 16384 : 40000;
    wt::make_fat_image(image, fat_bits, size, "-n WEG");
    put_file(image, work, "", "ALT.TXT");
    mt(image, "mmd", "::/TEMP");
    // The order of this list is the order of the entries in the directory, and the expected
    // outputs name the files in that order; moving a name here means changing them too. With 700
    // bytes a file is longer than one sector, so on one-sector clusters its chain has two clusters
    // to free.
    for (const char* name :
         {"A.BAK", "Lange Sicherung.bak", "B.BAK", "KEEP.TXT", "RO.BAK", "HID.BAK", "SYS.BAK", "NODOT", "ALT.TXT"})
        put_file(image, work, "/TEMP", name, 700);
    mt(image, "mattrib", "+r ::/TEMP/RO.BAK");
    mt(image, "mattrib", "+h ::/TEMP/HID.BAK");
    mt(image, "mattrib", "+s ::/TEMP/SYS.BAK");
    // Sub1, Sub2, Leer, RODIR, HIDDIR: the expected outputs of the /s cases visit the
    // subdirectories in this order.
    mt(image, "mmd", "::/TEMP/Sub1 ::/TEMP/Sub2 ::/TEMP/Leer ::/TEMP/RODIR ::/TEMP/HIDDIR");
    put_file(image, work, "/TEMP/Sub1", "X.BAK", 1500);
    put_file(image, work, "/TEMP/Sub2", "Y.BAK");
    put_file(image, work, "/TEMP/Sub2", "Z.TXT");
    put_file(image, work, "/TEMP/RODIR", "W.BAK");
    put_file(image, work, "/TEMP/HIDDIR", "V.BAK");
    mt(image, "mattrib", "+r ::/TEMP/RODIR");
    mt(image, "mattrib", "+h ::/TEMP/HIDDIR");
}

// The expected texts are in code page 850, as the program prints them: \x94 is the o umlaut. A hex
// escape runs on as long as hex digits follow, so the letter after it matters when a text is
// changed.
std::string del(const std::string& name) { return name + " gel\x94scht\n"; }
std::string del_dir(const std::string& name) { return name + "\\ gel\x94scht\n"; }
// Removed directories count as well, and the plural stands even for 1. With /s and *.BAK the files
// A, Lange Sicherung, B, X and Y and the directories Sub1 and Leer make 7.
std::string count(int n) { return std::to_string(n) + " Dateien gel\x94scht!\n"; }

// One run on a fresh image. out is the complete standard output in code page 850; since input is
// not echoed, the text after a question follows it without a line break.
struct DeleteCase {
    const char* what;
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::string> env;
    std::string out;
    std::vector<std::string> gone;  // paths removed, as mdir shows them
};

class RasmetTest : public ::testing::Test {
  protected:
    // Must be declared before image, whose initializer uses it.
    wt::ScratchDir dir;
    std::string image = dir.file("weg.img");

    wt::CommandResult rasmet(const std::vector<std::string>& args, const std::string& input = "",
                             std::map<std::string, std::string> env = {}) {
        // emplace leaves an existing entry alone, so a caller may map C: to something else through
        // env.
        env.emplace("WENDEL_DRIVE_C", image);
        return wt::run_program("rasmet", args, env, input);
    }

    // Each case gets a newly built image, so cases do not depend on each other's deletions. The
    // exit code is derived from the case: 0 as soon as it has input or a path in gone. A refused
    // "delete all" question ends with 1 despite its input and therefore belongs in
    // RefusalsLeaveTheImageAlone.
    void run_cases(const std::vector<DeleteCase>& cases, int fat_bits) {
        for (const auto& c : cases) {
            build_delete_image(image, dir.path, fat_bits);
            std::set<std::string> before = tree(image);
            wt::CommandResult r = rasmet(c.args, c.input, c.env);
            // Nothing matched: exit code 1, for scripts.
            EXPECT_EQ(r.exit_code, c.gone.empty() && c.input.empty() ? 1 : 0) << c.what << "\n" << r.err;
            EXPECT_EQ(wt::cp850_to_utf8(r.out), wt::cp850_to_utf8(c.out)) << c.what;
            // Equality of the whole sets also catches an entry that vanished without being listed
            // in gone.
            EXPECT_EQ(tree(image), without(before, c.gone)) << c.what;
            std::string report;
            EXPECT_TRUE(wt::fsck_clean(image, &report)) << c.what << "\n" << report;
        }
    }
};

TEST_F(RasmetTest, DeletesWhatThePatternAndOptionsAllow) {
    const std::string all_question = "Alle Dateien l\x94schen (j/n)?";
    // In the /p/s case the three answers go to Sub1 (walk it), X.BAK (delete it) and the removal
    // of Sub1 (keep it). The questions for Sub2 and Leer then meet the end of the input and count
    // as no, which leaves a total of 1. RODIR and HIDDIR are not even asked about without /a or
    // /f.
    const std::vector<DeleteCase> cases = {
        {"pattern in a directory",
         {"C:\\TEMP\\*.BAK"},
         "",
         {},
         del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + count(3),
         {"TEMP/A.BAK", "TEMP/Lange Sicherung.bak", "TEMP/B.BAK"}},
        {"/a also read-only",
         {"/a", "c:\\temp\\*.bak"},
         "",
         {},
         del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + del("RO.BAK") + count(4),
         {"TEMP/A.BAK", "TEMP/Lange Sicherung.bak", "TEMP/B.BAK", "TEMP/RO.BAK"}},
        {"/f also hidden and system",
         {"C:\\TEMP\\*.BAK", "/F"},
         "",
         {},
         del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + del("RO.BAK") + del("HID.BAK") + del("SYS.BAK") +
             count(6),
         {"TEMP/A.BAK", "TEMP/Lange Sicherung.bak", "TEMP/B.BAK", "TEMP/RO.BAK", "TEMP/HID.BAK", "TEMP/SYS.BAK"}},
        {"one long name",
         {"C:\\TEMP\\lange sicherung.BAK"},
         "",
         {},
         del("Lange Sicherung.bak") + count(1),
         {"TEMP/Lange Sicherung.bak"}},
        {"*.* spares names without a dot and does not ask",
         {"C:\\TEMP\\*.*"},
         "",
         {},
         del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + del("KEEP.TXT") + del("ALT.TXT") + count(5),
         {"TEMP/A.BAK", "TEMP/Lange Sicherung.bak", "TEMP/B.BAK", "TEMP/KEEP.TXT", "TEMP/ALT.TXT"}},
        {"* asks first, j deletes every plain file",
         {"C:\\TEMP\\*"},
         "j\n",
         {},
         all_question + del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + del("KEEP.TXT") + del("NODOT") +
             del("ALT.TXT") + count(6),
         {"TEMP/A.BAK", "TEMP/Lange Sicherung.bak", "TEMP/B.BAK", "TEMP/KEEP.TXT", "TEMP/NODOT", "TEMP/ALT.TXT"}},
        {"/p: n keeps, j and y delete",
         {"/p", "C:\\TEMP\\*.BAK"},
         "n\nJa\ny\n",
         {},
         "'A.BAK' l\x94schen (j/n)?'Lange Sicherung.bak' l\x94schen (j/n)?" + del("Lange Sicherung.bak") +
             "'B.BAK' l\x94schen (j/n)?" + del("B.BAK") + count(2),
         {"TEMP/Lange Sicherung.bak", "TEMP/B.BAK"}},
        {"name after a drive colon in the current directory",
         {"C:ALT.TXT"},
         "",
         {{"WENDEL_CWD_C", "\\TEMP"}},
         del("ALT.TXT") + count(1),
         {"TEMP/ALT.TXT"}},
        {"relative directory part",
         {"Sub2\\*.BAK"},
         "",
         {{"WENDEL_CWD_C", "\\TEMP"}},
         del("Y.BAK") + count(1),
         {"TEMP/Sub2/Y.BAK"}},
        {"nothing matches", {"C:\\TEMP\\NIX.*"}, "", {}, "Datei nicht gefunden!\n", {}},
        {"/s: emptied and empty subdirectories go, protected ones are not walked",
         {"/s", "C:\\TEMP\\*.BAK"},
         "",
         {},
         del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + del("X.BAK") + del_dir("Sub1") + del("Y.BAK") +
             del_dir("Leer") + count(7),
         {"TEMP/A.BAK", "TEMP/Lange Sicherung.bak", "TEMP/B.BAK", "TEMP/Sub1/X.BAK", "TEMP/Sub1/", "TEMP/Sub2/Y.BAK",
          "TEMP/Leer/"}},
        {"/s/f: protected directories are walked and removed too",
         {"/s/f", "C:\\TEMP\\*.BAK"},
         "",
         {},
         del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + del("RO.BAK") + del("HID.BAK") + del("SYS.BAK") +
             del("X.BAK") + del_dir("Sub1") + del("Y.BAK") + del_dir("Leer") + del("W.BAK") + del_dir("RODIR") +
             del("V.BAK") + del_dir("HIDDIR") + count(14),
         {"TEMP/A.BAK", "TEMP/Lange Sicherung.bak", "TEMP/B.BAK", "TEMP/RO.BAK", "TEMP/HID.BAK", "TEMP/SYS.BAK",
          "TEMP/Sub1/X.BAK", "TEMP/Sub1/", "TEMP/Sub2/Y.BAK", "TEMP/Leer/", "TEMP/RODIR/W.BAK", "TEMP/RODIR/",
          "TEMP/HIDDIR/V.BAK", "TEMP/HIDDIR/"}},
        {"/s/p: questions for files, directories and their removal; ended input answers no",
         {"/p/s", "C:\\TEMP\\X.BAK"},
         "j\nj\nn\n",
         {},
         std::string("'Sub1' durchsuchen (j/n)?'X.BAK' l\x94schen (j/n)?") + del("X.BAK") +
             "Verzeichnis 'Sub1' ist leer. L\x94schen (j/n)?'Sub2' durchsuchen (j/n)?"
             "'Leer' durchsuchen (j/n)?" +
             count(1),
         {"TEMP/Sub1/X.BAK"}},
        {"/s from the root: every empty subdirectory goes, whatever the pattern",
         {"/s", "C:\\Z.TXT"},
         "",
         {},
         del("Z.TXT") + del_dir("Leer") + count(2),
         {"TEMP/Sub2/Z.TXT", "TEMP/Leer/"}},
    };
    run_cases(cases, 12);
}

TEST_F(RasmetTest, TreeOnEveryFatWidth) {
    // Seven files in TEMP, then X.BAK, Sub1, Y.BAK, Z.TXT, Sub2, Leer, W.BAK and RODIR make 15. /a
    // opens the read-only file and directory; HID.BAK, SYS.BAK and HIDDIR stay, as they need /f.
    const std::vector<DeleteCase> cases = {
        {"/s/a * with the question",
         {"/s/a", "C:\\TEMP\\*"},
         "J\n",
         {},
         "Alle Dateien l\x94schen (j/n)?" + del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + del("KEEP.TXT") +
             del("RO.BAK") + del("NODOT") + del("ALT.TXT") + del("X.BAK") + del_dir("Sub1") + del("Y.BAK") +
             del("Z.TXT") + del_dir("Sub2") + del_dir("Leer") + del("W.BAK") + del_dir("RODIR") + count(15),
         {"TEMP/A.BAK", "TEMP/Lange Sicherung.bak", "TEMP/B.BAK", "TEMP/KEEP.TXT", "TEMP/RO.BAK", "TEMP/NODOT",
          "TEMP/ALT.TXT", "TEMP/Sub1/X.BAK", "TEMP/Sub1/", "TEMP/Sub2/Y.BAK", "TEMP/Sub2/Z.TXT", "TEMP/Sub2/",
          "TEMP/Leer/", "TEMP/RODIR/W.BAK", "TEMP/RODIR/"}},
    };
    for (int bits : {16, 32}) run_cases(cases, bits);
}

// Refusals change nothing on the image.
TEST_F(RasmetTest, RefusalsLeaveTheImageAlone) {
    // Printed when the arguments hold no file at all, only options or nothing. An argument that is
    // there but ends without a file name, such as "C:" or "C:\TEMP\", gets the shorter message
    // with the exclamation mark.
    const std::string must_name = "Sie m\x81ssen eine Datei angeben.\n/? f\x81r Hilfe\n";
    const std::string usage = std::string("Brenk's Del f\x81r lange Dateinamen 1.79\n") +
                              "RASMET [Laufwerk:][Pfad]Dateiname [/s][/p][/a][/f][/c][/?]\n\n"
                              "L\x94scht Dateien.\n"
                              "Optionen:\n"
                              "/s\tUnterverzeichnisse einbeziehen, leere Unterverzeichnisse entfernen\n"
                              "/p\tVor jedem L\x94schen nachfragen\n"
                              "/a\tauch schreibgesch\x81tzte Dateien l\x94schen\n"
                              "/f\tauch versteckte und System-Dateien l\x94schen (schlie\xE1t /a ein)\n"
                              "/c\tCache abschalten\n"
                              "/?\tDiese Hilfe anzeigen\n";
    // Only j agrees to this question: y refuses it, although y is a yes to the single questions of
    // /p. The end of the input refuses too.
    const std::string all_question = "Alle Dateien l\x94schen (j/n)?";
    const struct {
        std::vector<std::string> args;
        std::string input;
        std::map<std::string, std::string> env;
        std::string out;
    } cases[] = {
        {{}, "", {}, must_name},
        {{"/s", "/a"}, "", {}, must_name},
        {{"/?"}, "", {}, usage},
        {{"C:\\TEMP\\*.BAK", "/h"}, "", {}, usage},
        {{"/s/x", "C:\\TEMP\\*.BAK"}, "", {}, "Unbekannte Option.\n"},
        {{"C:\\TEMP\\"}, "", {}, "Sie m\x81ssen eine Datei angeben!\n"},
        {{"C:"}, "", {}, "Sie m\x81ssen eine Datei angeben!\n"},
        {{"C:\\NIX\\*.BAK"}, "", {}, "Pfad nicht gefunden!\n"},
        {{"C:\\TEMP\\KEEP.TXT\\*.BAK"}, "", {}, "Pfad nicht gefunden!\n"},
        {{"/s", "C:\\ALT.TXT\\*"}, "", {}, "Pfad nicht gefunden!\n"},
        {{"C:\\TEMP\\*"}, "n\n", {}, all_question},
        {{"C:\\TEMP\\*"}, "y\n", {}, all_question},
        {{"C:\\TEMP\\*"}, "", {}, all_question},
    };
    // Built once for all cases: as each must leave the image byte for byte as it was, the next one
    // starts from the same state.
    build_delete_image(image, dir.path, 12);
    const std::string original = wt::read_file(image);
    for (const auto& c : cases) {
        wt::CommandResult r = rasmet(c.args, c.input, c.env);
        std::string what = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(r.exit_code, 1) << what;
        EXPECT_EQ(wt::cp850_to_utf8(r.out), wt::cp850_to_utf8(c.out)) << what;
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images, 1440 KiB each, on
        // a mismatch.
        EXPECT_TRUE(wt::read_file(image) == original) << what;
    }

    // Lock refused (as under Windows): message 5 before anything is written.
    wt::CommandResult r = rasmet({"C:\\TEMP\\*.BAK"}, "", {{"WENDEL_WINDOWS", "1"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("(5)"), std::string::npos) << r.out;
    EXPECT_TRUE(wt::read_file(image) == original);

    // A drive with nothing mapped.
    r = rasmet({"D:\\*.BAK"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(wt::read_file(image) == original);
}

// Calls run_program directly, so no C: is mapped. A.TXT matches the pattern, which means the
// refusal comes from the kind of drive and not from a search without a result.
TEST_F(RasmetTest, CdRomRefused) {
    std::string content = dir.file("cd");
    ASSERT_EQ(wt::sh("mkdir -p " + wt::quote(content) + " && echo x > " + wt::quote(content + "/A.TXT")).exit_code, 0);
    std::string iso = dir.file("cd.iso");
    wt::CommandResult made = wt::sh("genisoimage -quiet -J -o " + wt::quote(iso) + " " + wt::quote(content));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    wt::CommandResult r = wt::run_program("rasmet", {"E:\\*.TXT"}, {{"WENDEL_CDROM_E", iso}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "CD-ROM nicht beschreibbar!\n");
}

// A subdirectory whose long name reads like the name of a file before it
// (the euro sign has no place in code page 850 and becomes '_'): the emptied
// directory is removed where it was found, and the file stays.
TEST_F(RasmetTest, EmptiedDirectoryRemovedAtItsOwnSlot) {
    wt::make_fat_image(image, 12, 1440, "-n WEG");
    // The file has to be created before the directory so that its entry comes first: a removal
    // that looked the directory up again by its converted name "Ordner_x" would meet the file.
    put_file(image, dir.path, "", "Ordner_x", 900);
    mt(image, "mmd", "'::/Ordner\xE2\x82\xACx'");
    put_file(image, dir.path, "/Ordner\xE2\x82\xACx", "a.bak");
    std::set<std::string> before = tree(image);

    wt::CommandResult r = rasmet({"/s", "C:\\*.BAK"});
    EXPECT_EQ(r.exit_code, 0);
    // mtools stores "a.bak" as an 8.3 name with its lower-case flags.
    EXPECT_EQ(wt::cp850_to_utf8(r.out), wt::cp850_to_utf8(del("a.bak") + del_dir("Ordner_x") + count(2)));
    EXPECT_EQ(tree(image), without(before, {"Ordner\xE2\x82\xACx/a.bak", "Ordner\xE2\x82\xACx/"}));
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
    // Reading the content back shows that the file's clusters are untouched too, not just its
    // entry.
    wt::CommandResult kept = wt::sh(mtools_env() + "mtype -i " + wt::quote(image) + " ::/Ordner_x");
    EXPECT_EQ(kept.out, std::string(900, 'd'));
}

// Damaged trees: a subdirectory entry whose first cluster names the root
// (0) or the directory that holds it. The walk must neither loop nor touch
// the files of the directory the entry points at.
TEST_F(RasmetTest, LoopingSubdirectoryIsNotWalked) {
    for (bool to_parent : {false, true}) {
        wt::make_fat_image(image, 12, 1440, "-n WEG");
        // Matches *.BAK but lies outside C:\TEMP. If the walk followed cluster 0 into the root,
        // this file would be deleted.
        put_file(image, dir.path, "", "WURZEL.BAK");
        mt(image, "mmd", "::/TEMP ::/TEMP/SCHLEIFE");
        put_file(image, dir.path, "/TEMP", "A.BAK");
        std::string bytes = wt::read_file(image);
        // A directory entry begins with the 8.3 name padded with blanks to 11 bytes, followed by
        // the attribute byte, 0x10 for a directory. The find therefore yields the offset of the
        // entry itself.
        std::size_t temp = bytes.find("TEMP       \x10");
        std::size_t loop = bytes.find("SCHLEIFE   \x10");
        ASSERT_NE(temp, std::string::npos);
        ASSERT_NE(loop, std::string::npos);
        // Bytes 26 and 27 of an entry are the low word of its first cluster, all that FAT12 uses.
        // The cluster that SCHLEIFE had before is now lost, so fsck_clean could not hold for this
        // image.
        bytes[loop + 26] = to_parent ? bytes[temp + 26] : '\0';
        bytes[loop + 27] = to_parent ? bytes[temp + 27] : '\0';
        wt::write_file(image, bytes);

        wt::CommandResult r = rasmet({"/s", "C:\\TEMP\\*.BAK"});
        EXPECT_EQ(r.exit_code, 0);
        // The a umlaut is written in octal because the d after it would be taken as a further
        // digit of a hex escape. The damaged directory is reported but not counted, and the run
        // still ends with 0.
        EXPECT_EQ(
            wt::cp850_to_utf8(r.out),
            wt::cp850_to_utf8(del("A.BAK") + "Verzeichnis 'SCHLEIFE' besch\204digt! ScanDisk aufrufen!\n" + count(1)))
            << to_parent;
        // mdir itself would follow the loop: look at the two directories only.
        std::set<std::string> left = tree(image, "::/ ::/TEMP");
        EXPECT_EQ(left.count("WURZEL.BAK"), 1u) << to_parent;
        EXPECT_EQ(left.count("TEMP/A.BAK"), 0u) << to_parent;
    }
}

}  // namespace

namespace {

// Every sector write fails: the deletions stay in the cache, the write-back
// reports its failure, and the run must not end as a success.
TEST_F(RasmetTest, FailedWriteBackIsNoSuccess) {
    build_delete_image(image, dir.path, 12);
    const std::string original = wt::read_file(image);
    // The range reaches past the end of the image: 1440 KiB are 2880 sectors.
    wt::CommandResult r = rasmet({"C:\\TEMP\\*.BAK"}, "", {{"WENDEL_FAIL_WRITE_C", "0-5000"}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    // Only the start of the output is compared: the deletions and their count are announced before
    // the write-back fails, and the error message comes after them.
    EXPECT_EQ(r.out.rfind(del("A.BAK") + del("Lange Sicherung.bak") + del("B.BAK") + count(3), 0), 0u) << r.out;
    EXPECT_TRUE(wt::read_file(image) == original);
}

// Each far allocation in turn fails. Where the program's own scan records
// cannot be had, it ends with its message and exit code 1, and what it
// deleted before is on the disk, consistent.
TEST_F(RasmetTest, OutOfMemoryEndsWithAConsistentVolume) {
    build_delete_image(image, dir.path, 12);
    const std::string original = wt::read_file(image);
    const std::set<std::string> before = tree(image);
    // This run deletes from the image, which is why the original bytes and the tree are taken
    // before it and the loop writes the original back for every n.
    const std::string normal = rasmet({"/s", "C:\\TEMP\\*.BAK"}).out;
    int seen = 0;
    bool failed_before = false;
    for (int n = 1; n < 2000; ++n) {
        wt::write_file(image, original);
        wt::CommandResult r = rasmet({"/s", "C:\\TEMP\\*.BAK"}, "", {{"WENDEL_FAIL_ALLOC", std::to_string(n)}});
        // A normal run before the first failing one means that the program got by without
        // allocation n, so the search goes on. The bound of 2000 only keeps the loop finite.
        if (r.exit_code == 0 && r.out == normal) {
            if (failed_before) break;  // n is past the last allocation of the run
            continue;
        }
        failed_before = true;
        // The library's own messages carry their number: "Zuwenig Speicher!(24)".
        std::size_t at = r.out.find("Zuwenig Speicher!\n");
        // The search text includes the line break, so "Zuwenig Speicher!(24)" does not match; runs
        // that end in such a way are not judged further.
        if (at == std::string::npos) continue;
        ++seen;
        EXPECT_EQ(r.exit_code, 1);
        // 18 is the length of the message with its line break: nothing may be printed after it.
        EXPECT_EQ(at + 18, r.out.size()) << r.out;
        std::string report;
        EXPECT_TRUE(wt::fsck_clean(image, &report)) << n << "\n" << report;
        // Counts the lines for single files and directories. The closing total has an exclamation
        // mark before its line break and does not match.
        std::size_t announced = 0;
        for (std::size_t p = r.out.find(" gel\x94scht\n"); p != std::string::npos;
             p = r.out.find(" gel\x94scht\n", p + 1))
            ++announced;
        // Ties the output to the disk: if two deletions were announced before the memory ran out,
        // exactly two paths must be missing.
        EXPECT_EQ(before.size() - tree(image).size(), announced) << n << "\n" << r.out;
    }
    // Without this the test would pass even if no allocation had ever led to the program's own
    // message.
    EXPECT_GE(seen, 2);
}

}  // namespace
