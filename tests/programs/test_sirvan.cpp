// The listing program as a process on FAT images that mkfs.fat and mtools
// made: header, entry, total and grand-total lines byte for byte, the
// options, the page pause, the country date order, and a cross-check of the
// entries against mdir of the same image.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Time stamp of every directory mtools makes here (2000-01-03 09:05:00 UTC).
const char dir_epoch[] = "946890300";

// The string ends in a blank because mt and the mdir call append the tool name straight to it.
// SOURCE_DATE_EPOCH and TZ pin the directory times that the expected listings spell out, and
// MTOOLSRC=/dev/null keeps a configuration file of the host from changing the result.
std::string mtools_env() {
    return std::string("TZ=UTC LANG=C.UTF-8 SOURCE_DATE_EPOCH=") + dir_epoch +
           " MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null ";
}

// args goes to the shell as it is, so callers quote names with blanks themselves; only the image
// path is quoted here. The ASSERT leaves just this function on failure: the test is marked failed,
// but the caller runs on.
void mt(const std::string& image, const std::string& tool, const std::string& args) {
    wt::CommandResult r = wt::sh(mtools_env() + tool + " -i " + wt::quote(image) + " " + args);
    ASSERT_EQ(r.exit_code, 0) << tool << " " << args << "\n" << r.out << r.err;
}

// Copies one file of the given size and modification time into the image.
void put_file(const std::string& image, const std::string& work, const std::string& target_dir, const std::string& name,
              std::size_t size, const std::string& stamp) {
    // The host file carries the name wanted in the image because mcopy is given a directory as its
    // target and takes the name from the source.
    std::string host = work + "/" + name;
    wt::write_file(host, std::string(size, 'x'));
    wt::CommandResult r = wt::sh("TZ=UTC touch -d " + wt::quote(stamp) + " " + wt::quote(host));
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // An empty target_dir gives "::/", the root of the image. -m makes mcopy keep the time set by
    // touch; without it the entry would not show the given stamp.
    mt(image, "mcopy", "-m " + wt::quote(host) + " " + wt::quote("::" + target_dir + "/"));
    fs::remove(host);
}

// Listed as "03.02.2001  04:05" in day-month-year order; the seconds do not appear in a listing.
const char file_stamp[] = "2001-02-03 04:05:06";

// The listing fixture:
//   \Lange Namen\Lange Datei.txt (1234 bytes, 24.12.1999 13:45)
//   \README.TXT, \NONAME, \Versteckt.txt (hidden)
//   \Baum\A.TXT, \Baum\Unter\B.TXT, \Baum\Unter\Nur hier.dat,
//   \Baum\Geheim (hidden)\C.TXT
//   \Viele\F01.TXT .. F14.TXT
void build_listing_image(const std::string& image, const std::string& work) {
    // The order of the calls below is part of the expected text: Unter is made before Geheim, and
    // PagePause expects the two entries in that order, which is not alphabetical.
    wt::make_fat_image(image, 12, 1440, "-n 'MEINE PLATT' -i 12345678");
    mt(image, "mmd", "'::/Lange Namen'");
    put_file(image, work, "/Lange Namen", "Lange Datei.txt", 1234, "1999-12-24 13:45:10");
    put_file(image, work, "", "README.TXT", 10, file_stamp);
    put_file(image, work, "", "NONAME", 5, file_stamp);
    put_file(image, work, "", "Versteckt.txt", 7, file_stamp);
    mt(image, "mattrib", "+h ::/Versteckt.txt");
    mt(image, "mmd", "::/Baum");
    put_file(image, work, "/Baum", "A.TXT", 3, file_stamp);
    mt(image, "mmd", "::/Baum/Unter ::/Baum/Geheim");
    put_file(image, work, "/Baum/Unter", "B.TXT", 4, file_stamp);
    put_file(image, work, "/Baum/Unter", "Nur hier.dat", 6, file_stamp);
    put_file(image, work, "/Baum/Geheim", "C.TXT", 8, file_stamp);
    mt(image, "mattrib", "+h ::/Baum/Geheim");
    mt(image, "mmd", "::/Viele");
    // Fourteen one-byte files give the "14 Dateien, 14 Bytes" totals in PagePause and bring that
    // listing close to a full page, so a change in their number moves the page break.
    for (int i = 1; i <= 14; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "F%02d.TXT", i);
        put_file(image, work, "/Viele", name, 1, file_stamp);
    }
}

// Nothing is put between the parts, so each one has to bring its own newline.
std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

// Code page 850 bytes: \x84 is the a-umlaut. The hex escape ends by itself here because the
// following "g" is no hex digit. This constant must stay above the listings below, which call
// header() while the file's globals are still being initialised in order.
const std::string label_line = "Datentr\x84ger in Laufwerk C: mit Namen MEINE PLATT\n";
// The path goes in exactly as the program is expected to show it, with or without a trailing
// backslash, since the program's header differs in this between its cases.
std::string header(const std::string& path) { return join({"\n", label_line, " Verzeichnis " + path + "\n", "\n"}); }
// The time is dir_epoch in UTC: 946890300 is 205500 seconds after 2000-01-01 00:00, that is 2
// days, 9 hours and 5 minutes.
const std::string dots =
    ".       .    <DIR>       03.01.2000  09:05  .\n"
    "..      .    <DIR>       03.01.2000  09:05  ..\n";
// The u-umlaut is written in octal because a hex escape would swallow the "c" after it. After the
// key the program wipes the prompt: back to column one, 41 blanks over the 21 characters, and back
// again, so the next output starts on a clean line.
const std::string prompt = std::string("--- Taste dr\201cken ---") + "\r" + std::string(41, ' ') + "\r";
const std::string not_found = "Datei nicht gefunden.\n";

// The two directories counted are "." and "..". The 8.3 name is padded to eight and three columns
// around its dot, and the long name stands last.
const std::string lange_namen_listing = join({
    header("C:\\Lange Namen"),
    dots,
    "LANGED~1.TXT       1234  24.12.1999  13:45  Lange Datei.txt\n",
    "         1 Dateien\t1234 Bytes\n",
    "         2 Verzeichnisse\n",
});

// The start directory's header has no trailing backslash, while that of the walked subdirectory
// has one. Geheim is hidden, so it is neither listed nor counted: the 3 directories are ".", ".."
// and Unter.
const std::string baum_tree = join({
    header("C:\\Baum"),
    dots,
    "A       .TXT          3  03.02.2001  04:05  A.TXT\n",
    "UNTER   .    <DIR>       03.01.2000  09:05  Unter\n",
    "         1 Dateien\t3 Bytes\n",
    "         3 Verzeichnisse\n",
    header("C:\\Baum\\Unter\\"),
    dots,
    "B       .TXT          4  03.02.2001  04:05  B.TXT\n",
    "NURHIE~1.DAT          6  03.02.2001  04:05  Nur hier.dat\n",
    "         2 Dateien\t10 Bytes\n",
    "         2 Verzeichnisse\n",
});

// The file count is one column further right than the directory count, because of the extra blank
// before the first %10u. For baum_tree the sums are 1+2 files, 3+10 bytes and 3+2 directories,
// hence grand_total(3, 13, 5).
std::string grand_total(unsigned files, unsigned bytes, unsigned dirs) {
    char text[128];
    std::snprintf(text, sizeof text, "\nTotal:\n %10u Dateien\t%u Bytes\n%10u Verzeichnisse\n", files, bytes, dirs);
    return text;
}

// Runs the program against one image that is built once and shared by the tests of the suite. They
// must leave it unchanged; a test that needs a damaged or different volume makes its own in a
// ScratchDir.
class SirvanTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        // The process id keeps test processes that run side by side out of each other's directory;
        // the removal clears what an earlier run with the same id may have left behind.
        work = std::string(WENDEL_FIXTURE_DIR) + "/sirvan." + std::to_string(getpid());
        fs::remove_all(work);
        fs::create_directories(work);
        image = work + "/list.img";
        build_listing_image(image, work);
    }
    static void TearDownTestSuite() { fs::remove_all(work); }

    static wt::CommandResult sirvan(const std::vector<std::string>& args, std::map<std::string, std::string> env = {},
                                    const std::string& input = "") {
        // emplace does nothing when the key is already there, so a value from the test case wins
        // over these defaults. A case with WENDEL_DATE_ORDER "0" keeps "0" and does not get "1".
        env.emplace("WENDEL_DRIVE_C", image);
        env.emplace("WENDEL_DATE_ORDER", "1");
        return wt::run_program("sirvan", args, env, input);
    }

    static std::string work;
    static std::string image;
};
std::string SirvanTest::work;
std::string SirvanTest::image;

// One run of the program: what labels a failure, env adds to or overrides the defaults of
// sirvan(), and expected is the whole output, from which the test also derives the exit code.
struct ListingCase {
    const char* what;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string expected;
};

TEST_F(SirvanTest, ListingsByteForByte) {
    // The current directory is given by its 8.3 name, yet the expected headers show "Lange Namen":
    // the program has to look up the long name.
    const std::map<std::string, std::string> in_lange_namen = {{"WENDEL_CWD_C", "\\LANGEN~1"}};
    // Several cases swap only the header: substr cuts the one at the front of lange_namen_listing
    // and the rest is reused. For "c:\lange namen\" the drive letter stays as typed, the directory
    // name takes its spelling from the disk and the trailing backslash is kept.
    const std::vector<ListingCase> cases = {
        {"directory by long name", {"C:\\Lange Namen"}, {}, lange_namen_listing},
        {"trailing backslash lists the directory",
         {"c:\\lange namen\\"},
         {},
         join({header("c:\\Lange Namen\\"), lange_namen_listing.substr(header("C:\\Lange Namen").size())})},
        {"one file under the header of its directory",
         {"C:\\Lange Namen\\LANGE DATEI.TXT"},
         {},
         join({header("C:\\Lange Namen"), "LANGED~1.TXT       1234  24.12.1999  13:45  Lange Datei.txt\n",
               "         1 Dateien\t1234 Bytes\n", "         0 Verzeichnisse\n"})},
        {"pattern in the root, hidden file left out",
         {"C:\\*.TXT"},
         {},
         join({header("C:\\"), "README  .TXT         10  03.02.2001  04:05  README.TXT\n",
               "         1 Dateien\t10 Bytes\n", "         0 Verzeichnisse\n"})},
        {"/a lists the hidden file",
         {"/A", "\\*.txt"},
         {},
         join({header("\\"), "README  .TXT         10  03.02.2001  04:05  README.TXT\n",
               "VERSTE~1.TXT          7  03.02.2001  04:05  Versteckt.txt\n", "         2 Dateien\t17 Bytes\n",
               "         0 Verzeichnisse\n"})},
        {"*.* skips names without a dot",
         {"C:\\*.*"},
         {},
         join({header("C:\\"), "README  .TXT         10  03.02.2001  04:05  README.TXT\n",
               "         1 Dateien\t10 Bytes\n", "         0 Verzeichnisse\n"})},
        {"only hidden matches: not found", {"C:\\Versteckt.txt"}, {}, not_found},
        {"missing name", {"C:\\NIX.TXT"}, {}, not_found},
        {"missing directory", {"C:\\Nirgends\\*.TXT"}, {}, not_found},
        {"trailing backslash after a file is no directory", {"C:\\README.TXT\\"}, {}, not_found},
        {"path below a file is no directory", {"C:\\README.TXT\\X"}, {}, not_found},
        {"no path: current directory of the current drive",
         {},
         in_lange_namen,
         join({header("C:\\Lange Namen\\"), lange_namen_listing.substr(header("C:\\Lange Namen").size())})},
        {"drive colon: current directory of that drive",
         {"C:"},
         in_lange_namen,
         join({header("C:\\Lange Namen\\"), lange_namen_listing.substr(header("C:\\Lange Namen").size())})},
        {"pattern after the drive colon in the current directory",
         {"C:*.TXT"},
         in_lange_namen,
         join({header("C:\\Lange Namen\\"), "LANGED~1.TXT       1234  24.12.1999  13:45  Lange Datei.txt\n",
               "         1 Dateien\t1234 Bytes\n", "         0 Verzeichnisse\n"})},
        {"relative directory path",
         {"Unter"},
         {{"WENDEL_CWD_C", "\\BAUM"}},
         join({header("C:\\Baum\\Unter"), dots, "B       .TXT          4  03.02.2001  04:05  B.TXT\n",
               "NURHIE~1.DAT          6  03.02.2001  04:05  Nur hier.dat\n", "         2 Dateien\t10 Bytes\n",
               "         2 Verzeichnisse\n"})},
        {"brief format",
         {"/b", "C:\\Lange Namen"},
         {},
         join({header("C:\\Lange Namen"), ".\n", "..\n", "Lange Datei.txt\n", "         1 Dateien\t1234 Bytes\n",
               "         2 Verzeichnisse\n"})},
        {"date order month-day-year",
         {"C:\\Lange Namen\\Lange*"},
         {{"WENDEL_DATE_ORDER", "0"}},
         join({header("C:\\Lange Namen"), "LANGED~1.TXT       1234  12.24.1999  13:45  Lange Datei.txt\n",
               "         1 Dateien\t1234 Bytes\n", "         0 Verzeichnisse\n"})},
        {"date order year-month-day",
         {"C:\\Lange Namen\\Lange*"},
         {{"WENDEL_DATE_ORDER", "2"}},
         join({header("C:\\Lange Namen"), "LANGED~1.TXT       1234  1999.12.24  13:45  Lange Datei.txt\n",
               "         1 Dateien\t1234 Bytes\n", "         0 Verzeichnisse\n"})},
        {"tree with grand total, hidden directory not walked",
         {"/s", "C:\\Baum"},
         {},
         baum_tree + grand_total(3, 13, 5)},
        {"tree: name found only in a subdirectory",
         {"C:\\Baum\\Nur hier.dat", "/s"},
         {},
         join({header("C:\\Baum\\Unter\\"), "NURHIE~1.DAT          6  03.02.2001  04:05  Nur hier.dat\n",
               "         1 Dateien\t6 Bytes\n", "         0 Verzeichnisse\n", grand_total(1, 6, 0)})},
        {"tree: nothing found anywhere", {"/s", "C:\\Baum\\NIX"}, {}, grand_total(0, 0, 0)},
        {"/a/s in one argument walks the hidden directory",
         {"/a/s", "C:\\Baum\\C.TXT"},
         {},
         join({header("C:\\Baum\\Geheim\\"), "C       .TXT          8  03.02.2001  04:05  C.TXT\n",
               "         1 Dateien\t8 Bytes\n", "         0 Verzeichnisse\n", grand_total(1, 8, 0)})},
    };
    for (const auto& c : cases) {
        wt::CommandResult r = sirvan(c.args, c.env);
        // Scripts see "nothing matched" in the exit code.
        const bool found = c.expected.find("Datei nicht gefunden.") == std::string::npos;
        // The exit code follows from the expected text. A tree walk without a match prints a grand
        // total of zeros instead of the message, so that case expects 0.
        EXPECT_EQ(r.exit_code, found ? 0 : 1) << c.what << "\n" << r.err;
        // Both sides are converted to UTF-8 so that umlauts are readable when the comparison
        // fails.
        EXPECT_EQ(wt::cp850_to_utf8(r.out), wt::cp850_to_utf8(c.expected)) << c.what;
    }
}

TEST_F(SirvanTest, StartClustersAndSwapCount) {
    // With /x each brief line starts with the start cluster of its entry, and the output ends in a
    // swap count.
    wt::CommandResult r = sirvan({"/b/x", "C:\\Lange Namen"});
    EXPECT_EQ(r.exit_code, 0);
    // ".." of a first-level directory names the root: cluster 0. "." names
    // the directory itself, which mdir's view of the parent confirms below.
    std::smatch m;
    // Group 1 is the directory's own cluster and group 2 that of the file. The matches point into
    // r.out, so r must stay untouched until the last use of m further down.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex("\n(\\d+) \\.\n0 \\.\\.\n(\\d+) Lange Datei\\.txt\n"))) << r.out;
    EXPECT_NE(m[1].str(), "0");
    EXPECT_NE(m[2].str(), "0");
    EXPECT_NE(m[1].str(), m[2].str());
    // The length is tested first because size() - 7 would wrap round on a shorter output.
    EXPECT_TRUE(r.out.size() >= 7 && r.out.compare(r.out.size() - 7, 7, "0 swaps") == 0) << r.out;

    // The entry in the root must name the same cluster as the directory's own "." entry.
    wt::CommandResult root = sirvan({"/x", "C:\\Lange*"});
    EXPECT_NE(root.out.find(" " + m[1].str() + " Lange Namen\n"), std::string::npos) << root.out;
}

TEST_F(SirvanTest, PagePause) {
    // /p /a /s C:\Baum: 12 lines for Baum, 11 for Unter; the blank line that
    // opens Geheim is the 24th.
    std::string geheim =
        join({header("C:\\Baum\\Geheim\\"), dots, "C       .TXT          8  03.02.2001  04:05  C.TXT\n",
              "         1 Dateien\t8 Bytes\n", "         2 Verzeichnisse\n"});
    // With /a the hidden directory appears, so the expected text is made from baum_tree: a row for
    // Geheim goes in before the file count, and the directory count rises from 3 to 4.
    std::string baum_all = baum_tree;
    baum_all.replace(baum_all.find("         1 Dateien\t3 Bytes"), 0,
                     "GEHEIM  .    <DIR>       03.01.2000  09:05  Geheim\n");
    // 24 is the length of the replaced text: nine blanks, the digit, a blank and the 13 letters of
    // "Verzeichnisse".
    baum_all.replace(baum_all.find("         3 Verzeichnisse"), 24, "         4 Verzeichnisse");
    // The blank line that opens Geheim comes out before the prompt, so it is written here and cut
    // from geheim by substr(1). The totals are 1+2+1 files, 3+10+8 bytes and 4+2+2 directories.
    std::string expected = baum_all + "\n" + prompt + geheim.substr(1) + grand_total(4, 21, 8);
    // Typed keys and an input that is already at its end must give the same output: keys are not
    // echoed, and the pause does not hang when there is nothing to read.
    for (const std::string input : {"xyz", ""}) {
        wt::CommandResult r = sirvan({"/p", "/a", "/s", "C:\\Baum"}, {}, input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(wt::cp850_to_utf8(r.out), wt::cp850_to_utf8(expected)) << "input '" << input << "'";
    }

    // Without /a the grand total's first count reaches exactly 24.
    wt::CommandResult r = sirvan({"/s/p", "C:\\Baum"});
    // Here the prompt follows 20 newlines, while in the cases before and after it follows 22. The
    // program's line count is therefore not a plain count of newlines; keep that in mind when the
    // fixture changes.
    EXPECT_EQ(wt::cp850_to_utf8(r.out), wt::cp850_to_utf8(baum_tree + prompt + grand_total(3, 13, 5)));

    // 23 lines before the grand total: it jumps past 24 and says so.
    std::string viele = header("C:\\Viele") + ".\n..\n";
    for (int i = 1; i <= 14; ++i) viele += "F" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ".TXT\n";
    viele += "        14 Dateien\t14 Bytes\n         2 Verzeichnisse\n";
    r = sirvan({"/s", "/b", "/p", "C:\\Viele"});
    // The warning and the prompt stand before the blank line that opens the grand total, and no
    // newline separates them.
    EXPECT_EQ(wt::cp850_to_utf8(r.out), wt::cp850_to_utf8(viele + "!!!! >24 !!!!" + prompt + grand_total(14, 14, 2)));
}

TEST_F(SirvanTest, OptionsUsageAndErrors) {
    const std::string usage = "SIRVAN [Laufwerk:][Pfad][Dateiname] [/a][/b][/s][/p][/c][/i][/tn][/?]\n\n";
    // The first argument serves as the failure label, so each case needs at least one. Help is
    // recognised after a path and inside a joined option such as "/a/?", and a lone "/" counts as
    // an unknown option.
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string out;
    } cases[] = {
        {{"/?"}, 0, usage},
        {{"C:\\", "/H"}, 0, usage},
        {{"/a/?"}, 0, usage},
        {{"/z"}, 1, "Unbekannte Option.\n"},
        {{"/a/q", "C:\\"}, 1, "Unbekannte Option.\n"},
        {{"/"}, 1, "Unbekannte Option.\n"},
    };
    for (const auto& c : cases) {
        wt::CommandResult r = sirvan(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }

    // The cache switched off, a CD track given: a FAT listing is unchanged.
    wt::CommandResult r = sirvan({"/c/t2", "C:\\Lange Namen"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, lange_namen_listing);

    // A drive with nothing mapped: the mount's message, exit code 1.
    r = sirvan({"D:\\"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out, "");
}

TEST_F(SirvanTest, NeverWritesTheImage) {
    std::string before = wt::read_file(image);
    sirvan({"/s/a", "C:\\"});
    sirvan({"/c/s", "C:\\*.TXT"});
    // Compared as a bool because EXPECT_EQ would print both images in full on a failure.
    EXPECT_TRUE(wt::read_file(image) == before);
}

TEST(SirvanLabel, BlankLabelHasNoName) {
    wt::ScratchDir dir;
    std::string image = dir.file("blank.img");
    // The volume starts with the label X, which dd then overwrites with blanks. conv=notrunc is
    // needed, or dd would cut the image off after byte 54, the end of the field.
    wt::make_fat_image(image, 16, 16384, "-n X");
    // Label field of a FAT16 boot sector: 11 bytes at offset 43.
    ASSERT_EQ(
        wt::sh("printf '           ' | dd of=" + wt::quote(image) + " bs=1 seek=43 conv=notrunc status=none").exit_code,
        0);
    put_file(image, dir.path, "", "LEER.TXT", 0, file_stamp);
    // The brief format shows no dates, so no date order has to be set.
    wt::CommandResult r = wt::run_program("sirvan", {"/b", "C:\\"}, {{"WENDEL_DRIVE_C", image}});
    EXPECT_EQ(r.exit_code, 0);
    // Without a label the drive letter has no colon after it, so header() cannot build this text.
    // The empty file still counts as one file with 0 bytes.
    EXPECT_EQ(wt::cp850_to_utf8(r.out),
              wt::cp850_to_utf8("\nDatentr\x84ger in Laufwerk C hat keinen Namen\n Verzeichnis C:\\\n\n"
                                "LEER.TXT\n         1 Dateien\t0 Bytes\n         0 Verzeichnisse\n"));
}

// One entry as both listers show it: 8.3 name, size (or -1 for a
// directory), date, time, long name.
using Row = std::tuple<std::string, long, std::string, std::string, std::string>;

// Only ASCII letters change, whatever the locale; bytes of umlauts pass through as they are.
std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

std::string trim_right(std::string s) {
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Undoes the column padding: "A       " and "TXT" give "A.TXT", and an empty extension gives the
// bare name without a dot, as for "OHNE".
std::string dotted(const std::string& base, const std::string& ext) {
    std::string b = trim_right(base), e = trim_right(ext);
    return e.empty() ? b : b + "." + e;
}

// Entry lines of a listing in date order 2 ("YYYY.MM.DD  HH:MM  "), read
// from the code-page bytes (one byte per character) and given as UTF-8.
std::multiset<Row> sirvan_rows(const std::string& out) {
    // A multiset ignores the order in which the two listers print, but still notices an entry that
    // is missing or listed twice.
    std::multiset<Row> rows;
    std::istringstream in(out);
    std::string line;
    // The name columns are counted in bytes, so the match has to run before the conversion to
    // UTF-8, where an umlaut takes two bytes.
    const std::regex entry(R"(^(.{8})\.(.{3}) (?:<DIR>      | *(\d+) ) (\d{4})\.(\d\d)\.(\d\d)  (\d\d):(\d\d)  (.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        // Header, total and blank lines do not fit the pattern and drop out here.
        if (!std::regex_match(line, m, entry)) continue;
        // A <DIR> entry leaves group 3 unmatched and becomes -1, which keeps it apart from an
        // empty file of size 0.
        long size = m[3].matched ? std::stol(m[3].str()) : -1;
        rows.insert({wt::cp850_to_utf8(upper(dotted(m[1], m[2]))), size, m[4].str() + m[5].str() + m[6].str(),
                     m[7].str() + m[8].str(), wt::cp850_to_utf8(m[9].str())});
    }
    return rows;
}

std::multiset<Row> mdir_rows(const std::string& out) {
    std::multiset<Row> rows;
    std::istringstream in(out);
    std::string line;
    // mdir pads by characters, not bytes, so the fields are found by spaces.
    const std::regex entry(R"(^(\S+) +(?:(\S{1,3}) +)?(<DIR>|\d+) +(\d{4})-(\d\d)-(\d\d) +(\d+):(\d\d)\s*(.*)$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_match(line, m, entry)) continue;
        // The 8.3 name is put in upper case on both sides, so a difference in how the listers
        // print its case does not count.
        std::string short_name = upper(dotted(m[1], m[2]));
        std::string long_name = trim_right(m[9].str());
        long size = m[3] == "<DIR>" ? -1 : std::stol(m[3].str());
        char hour[4];
        // Pads a one-digit hour: "9" becomes "09", the form that sirvan_rows delivers.
        std::snprintf(hour, sizeof hour, "%02d", std::stoi(m[7].str()));
        // Where mdir prints no long name, the short name stands in for it, in the case mdir
        // printed and not in upper case, because sirvan fills its last column for such entries
        // too.
        rows.insert({short_name, size, m[4].str() + m[5].str() + m[6].str(), hour + m[8].str(),
                     long_name.empty() ? dotted(m[1], m[2]) : long_name});
    }
    return rows;
}

// Names that fill a long-name entry exactly (13), spill into a second one
// (14), reach the longest legal length (255), carry code-page letters, and
// enough of them that the directory spans several clusters.
TEST(SirvanCrossCheck, EntriesAgreeWithMdir) {
    const struct {
        int fat_bits;
        int size_kib;
    } volumes[] = {{12, 1440}, {16, 16384}, {32, 40000}};
    for (const auto& v : volumes) {
        wt::ScratchDir dir;
        std::string image = dir.file("cross.img");
        wt::make_fat_image(image, v.fat_bits, v.size_kib, "-n QUER");
        mt(image, "mmd", "'::/Ein Ordner' '::/Ein Ordner/Tiefer'");
        // Host names are UTF-8 here, unlike the code-page bytes in the expected listings. The last
        // byte of the sharp s is written in octal because the "e" after it would be read as a hex
        // digit.
        std::vector<std::string> names = {"Dreizehn.Zeic",
                                          "Vierzehn.Zeich",
                                          std::string(251, 'L') + ".txt",
                                          "Gr\xC3\xB6\xC3\237e.txt",
                                          "klein.txt",
                                          "MIXED.Txt",
                                          "OHNE"};
        // These names share their first letters, so their 8.3 forms collide and need numbered
        // tails.
        for (int i = 0; i < 24; ++i) names.push_back("Datei Nummer " + std::to_string(i) + ".dat");
        int n = 0;
        for (const auto& name : names) {
            char stamp[32];
            // Each field is kept in its valid range, with the day at most 28 so that it exists in
            // any month. For n = 25 this gives 2006-02-26 01:55.
            std::snprintf(stamp, sizeof stamp, "20%02d-%02d-%02d %02d:%02d:00", 1 + n % 20, 1 + n % 12, 1 + n % 28,
                          n % 24, (n * 7) % 60);
            // The sizes differ between the two directories, so a listing of the wrong one shows
            // up: n = 25 gives 925 bytes here and 76 in the root. With n = 0 this copy is an empty
            // file.
            put_file(image, dir.path, "/Ein Ordner", name, static_cast<std::size_t>(n * 37), stamp);
            put_file(image, dir.path, "", name, static_cast<std::size_t>(n * 3 + 1), stamp);
            ++n;
        }
        mt(image, "mattrib", "+h '::/Ein Ordner/OHNE'");

        for (const std::string path : {"C:\\", "C:\\Ein Ordner", "C:\\Ein Ordner\\Tiefer"}) {
            // sirvan_rows reads only date order 2. /a here and -a for mdir make both show the
            // hidden OHNE.
            wt::CommandResult r =
                wt::run_program("sirvan", {"/a", path}, {{"WENDEL_DRIVE_C", image}, {"WENDEL_DATE_ORDER", "2"}});
            ASSERT_EQ(r.exit_code, 0) << path;
            // "C:\Ein Ordner" becomes "::/Ein Ordner", the form mtools expects.
            std::string dos_path = "::" + path.substr(2);
            for (char& c : dos_path)
                if (c == '\\') c = '/';
            wt::CommandResult m = wt::sh(mtools_env() + "mdir -a -i " + wt::quote(image) + " " + wt::quote(dos_path));
            ASSERT_EQ(m.exit_code, 0) << m.err;
            std::multiset<Row> ours = sirvan_rows(r.out);
            EXPECT_EQ(ours, mdir_rows(m.out)) << "FAT" << v.fat_bits << " " << path << "\n" << r.out << m.out;
            // Guards against two empty sets comparing equal because neither pattern matched a
            // line. Tiefer holds just "." and "..", hence 2.
            EXPECT_GE(ours.size(), path == "C:\\Ein Ordner\\Tiefer" ? 2u : names.size()) << path;
        }
    }
}

// A damaged directory entry that names the root as its first cluster makes
// the tree loop back on itself: the walk names it and does not enter it.
TEST(SirvanDamage, LoopingTreeEnds) {
    wt::ScratchDir dir;
    std::string image = dir.file("loop.img");
    wt::make_fat_image(image, 12, 1440, "-n LOOP");
    mt(image, "mmd", "::/SCHLEIFE");
    std::string bytes = wt::read_file(image);
    // Finds the raw directory entry: the name padded to eight, three blanks for the extension,
    // then the attribute byte 0x10 for a directory. The attribute keeps the search from stopping
    // at a mere occurrence of the name.
    std::size_t at = bytes.find("SCHLEIFE   \x10");
    ASSERT_NE(at, std::string::npos);
    // Bytes 26 and 27 of a FAT directory entry hold the low word of the start cluster; 0 stands
    // for the root.
    bytes[at + 26] = 0;
    bytes[at + 27] = 0;
    wt::write_file(image, bytes);

    wt::CommandResult r = wt::run_program("sirvan", {"/s/b", "C:\\"}, {{"WENDEL_DRIVE_C", image}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Verzeichnis 'SCHLEIFE' besch\204digt! ScanDisk aufrufen!\n"), std::string::npos) << r.out;
    // This message would mean that the walk had followed the loop until memory ran out.
    EXPECT_EQ(r.out.find("Zuwenig Speicher"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("SCHLEIFE\\SCHLEIFE"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nTotal:\n"), std::string::npos);
}

}  // namespace

namespace {

// Each far allocation in turn fails. Where a level of the tree walk cannot
// get its records, that subtree is skipped with the message and the walk
// goes on: the run still ends with the grand total.
TEST_F(SirvanTest, OutOfMemoryInTheWalkSkipsOneSubtree) {
    // The undisturbed output is the yardstick: a run that equals it was not affected by the
    // failing allocation.
    const std::string normal = sirvan({"/c/s/b", "C:\\Lange Namen"}).out;
    int seen = 0;
    bool failed_before = false;
    for (int n = 1; n < 2000; ++n) {
        wt::CommandResult r = sirvan({"/c/s/b", "C:\\Lange Namen"}, {{"WENDEL_FAIL_ALLOC", std::to_string(n)}});
        if (r.exit_code == 0 && r.out == normal) {
            // An unchanged run ends the loop only after some run has differed. Earlier ones are
            // passed over, since a failed allocation need not show in the output.
            if (failed_before) break;  // n is past the last allocation of the run
            continue;
        }
        failed_before = true;
        // Failures outside the tree walk may end the program in other ways, and this test makes no
        // demand on them.
        if (r.out.find("Zuwenig Speicher! N\204chste Datei...\n") == std::string::npos) continue;
        ++seen;
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("\nTotal:\n"), std::string::npos) << r.out;
    }
    // Without this the test would pass even if no failure ever reached the tree walk.
    EXPECT_GE(seen, 1);
}

// A Joliet CD-ROM lists with its long names; /i takes the ISO 9660 names.
TEST(SirvanCdRom, JolietAndIsoNames) {
    wt::ScratchDir dir;
    std::string content = dir.file("cd");
    fs::create_directories(content + "/Ein Ordner");
    wt::write_file(content + "/Ein Ordner/Lange Datei.txt", "12345");
    std::string iso = dir.file("cd.iso");
    wt::CommandResult made =
        wt::sh("genisoimage -quiet -J -V WENDELCD -o " + wt::quote(iso) + " " + wt::quote(content));
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::map<std::string, std::string> env = {{"WENDEL_CDROM_E", iso}};

    wt::CommandResult r = wt::run_program("sirvan", {"/s/b", "E:\\"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Datentr\x84ger in Laufwerk E: mit Namen WENDELCD"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" Verzeichnis E:\\Ein Ordner\\\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nLange Datei.txt\n"), std::string::npos) << r.out;
    // The text stops before the directory count, which this test leaves open. The 5 bytes are the
    // content "12345".
    EXPECT_NE(r.out.find("\nTotal:\n          1 Dateien\t5 Bytes\n"), std::string::npos) << r.out;

    r = wt::run_program("sirvan", {"/s/b/i", "E:\\"}, env);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.find("Lange Datei.txt"), std::string::npos) << r.out;
    // The unchanged totals show that the file is still found under /i, so the missing long name
    // above is not due to an empty listing.
    EXPECT_NE(r.out.find("\nTotal:\n          1 Dateien\t5 Bytes\n"), std::string::npos) << r.out;
}

}  // namespace
