// Names as other systems see them, on images that mkfs.fat and mtools made:
// 8.3 aliases typed wherever a name is, names shown with '_' for characters
// the code page lacks, and names that differ only in case. Every changed
// image is read back with mtools and checked with fsck.fat.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using Env = std::map<std::string, std::string>;

// Takes the fsck.fat output into the failure message. The check is not fatal, so a table-driven
// test goes on with its next case after a bad image.
void expect_clean(const std::string& image) {
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

// mtools with UTF-8 names on the host side.
void mt(const std::string& image, const std::string& tool, const std::string& args) {
    // LC_ALL makes mtools read the names as UTF-8, and the empty MTOOLSRC keeps the host's own
    // mtools settings out of the tests. Only the image path is quoted here: args goes to the shell
    // as it stands, so callers quote paths with spaces themselves.
    wt::CommandResult r = wt::sh("LANG=C.UTF-8 LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + tool + " -i " +
                                 wt::quote(image) + " " + args);
    // A fatal failure leaves only this helper, not the test that called it; the test runs on with
    // the image as it is then.
    ASSERT_EQ(r.exit_code, 0) << tool << " " << args << "\n" << r.out << r.err;
}

// A file with the given bytes at an image path ("/Dir/Name", UTF-8).
void put(const std::string& image, const wt::ScratchDir& work, const std::string& path, const std::string& bytes) {
    // Each call writes its bytes over the same host file, so put.tmp holds the last file only.
    // With -o, mcopy replaces a name that is already on the image without asking, and "::" stands
    // for the image given with -i.
    wt::write_file(work.file("put.tmp"), bytes);
    mt(image, "mcopy", "-o " + wt::quote(work.file("put.tmp")) + " " + wt::quote("::" + path));
}

// Names in a directory as mtools shows them (UTF-8).
std::set<std::string> names(const std::string& image, const std::string& dir) {
    // With -b mdir prints one full path per line, and with -a it includes hidden entries. The
    // result is a set, so tests compare which names exist, not their order in the directory.
    wt::CommandResult r = wt::sh("LANG=C.UTF-8 LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mdir -b -a -i " +
                                 wt::quote(image) + " " + wt::quote("::" + dir));
    std::set<std::string> out;
    size_t at = 0;
    while (at < r.out.size()) {
        size_t end = r.out.find('\n', at);
        // A last line without a line feed ends at the end of the text; at then moves past the size
        // and the loop stops.
        if (end == std::string::npos) end = r.out.size();
        std::string line = r.out.substr(at, end - at);
        at = end + 1;
        // The search starts before the last character so that the slash closing a directory line
        // is passed over. "::/Program Files/" has 17 characters: the search begins at index 15,
        // finds the slash at 2 and leaves "Program Files/", whose final slash is removed below.
        // Lines shorter than two characters start at 0, as the subtraction would wrap around.
        const size_t slash = line.find_last_of('/', line.size() >= 2 ? line.size() - 2 : 0);
        if (slash != std::string::npos) line = line.substr(slash + 1);
        if (!line.empty() && line.back() == '/') line.pop_back();
        if (!line.empty()) out.insert(line);
    }
    return out;
}

// Sets WENDEL_NOW to a fixed value first and lays the caller's variables over it, so a test gets
// the same value in every run unless it passes its own.
wt::CommandResult run(const std::string& program, const std::vector<std::string>& args, const Env& env,
                      const std::string& input = "") {
    Env all = {{"WENDEL_NOW", "2024-05-06 07:08:10"}};
    for (const auto& [k, v] : env) all[k] = v;
    return wt::run_program(program, args, all, input);
}

// C: holds "Program Files" (alias PROGRA~1) with "Liesmich zuerst.txt"
// (LIESMI~1.TXT) and "Liesmich danach.txt" (LIESMI~2.TXT), as mtools
// names them.
struct AliasVolume {
    // The order of the members matters: image is made from dir, and env from image, in their
    // initializers. The scratch directory must therefore stay first.
    wt::ScratchDir dir;
    std::string image = dir.file("c.img");
    Env env = {{"WENDEL_DRIVE_C", image}};
    AliasVolume() {
        wt::make_fat_image(image, 12, 1440);
        mt(image, "mmd", "'::/Program Files'");
        // The numbers in the aliases follow the order of creation, so "zuerst" has to be put
        // before "danach" to get ~1. The tests also rely on this order in the listings.
        put(image, dir, "/Program Files/Liesmich zuerst.txt", "zuerst\r\n");
        put(image, dir, "/Program Files/Liesmich danach.txt", "danach\r\n");
    }
};

TEST(Aliases, ListingTakesTheAliasesItShows) {
    AliasVolume v;
    // In directory order, which is the order of creation, not the alphabet.
    const std::string both = "Liesmich zuerst.txt\nLiesmich danach.txt\n";
    struct Case {
        std::string path;
        std::string listed;  // the entry lines of sirvan /b
    };
    // The alias is tried as the last part of a path, with and without a closing backslash, as a
    // part before a pattern, and for the file itself, in both cases of letters. In the third case
    // only the folder is an alias; "*.txt" matches the long names.
    const std::vector<Case> cases = {
        {"C:\\PROGRA~1\\", both},
        {"C:\\PROGRA~1", both},
        {"C:\\progra~1\\*.txt", both},
        {"C:\\PROGRA~1\\LIESMI~1.TXT", "Liesmich zuerst.txt\n"},
        {"C:\\Program Files\\liesmi~2.txt", "Liesmich danach.txt\n"},
        // A pattern matches long names only.
        {"C:\\Program Files\\LIESMI~*", ""},
        {"C:\\Program Files\\LIESMI~?.TXT", ""},
    };
    for (const Case& c : cases) {
        wt::CommandResult r = run("sirvan", {c.path, "/b"}, v.env);
        // Nothing listed because nothing matched: exit code 1.
        EXPECT_EQ(r.exit_code, c.listed.empty() ? 1 : 0) << c.path;
        // With no match the whole output must be the message. Otherwise the line feed before the
        // expected names ties them to the start of a line, whatever the program prints above them.
        if (c.listed.empty()) {
            EXPECT_EQ(r.out, "Datei nicht gefunden.\n") << c.path;
        } else {
            EXPECT_NE(r.out.find("\n" + c.listed), std::string::npos) << c.path << "\n" << r.out;
        }
    }
}

TEST(Aliases, CopyAndDeleteTakeTheAliases) {
    {
        AliasVolume v;
        wt::CommandResult r = run("pelkon", {"C:\\PROGRA~1\\LIESMI~1.TXT", "C:\\"}, v.env);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find("Liesmich zuerst.txt\n"), std::string::npos) << r.out;
        // The copy was asked for by alias but has to arrive under the long name, with its bytes
        // unchanged.
        EXPECT_EQ(wt::image_file(v.image, "/Liesmich zuerst.txt"), "zuerst\r\n");
        expect_clean(v.image);
    }
    struct Case {
        std::string path;
        std::set<std::string> left;
    };
    // The last case mirrors the listing test: a wildcard is compared with long names only, so
    // "LIESMI~?.TXT" deletes nothing although both aliases would fit it.
    const std::vector<Case> cases = {
        {"C:\\Program Files\\LIESMI~1.TXT", {"Liesmich danach.txt"}},
        {"C:\\PROGRA~1\\liesmi~2.txt", {"Liesmich zuerst.txt"}},
        {"C:\\PROGRA~1\\*.txt", {}},
        {"C:\\PROGRA~1\\LIESMI~?.TXT", {"Liesmich zuerst.txt", "Liesmich danach.txt"}},
    };
    for (const Case& c : cases) {
        // Each case deletes from a volume of its own, so what an earlier case removed cannot
        // affect what is left here.
        AliasVolume v;
        // The "j" on standard input is there in every case, for a question the program may ask
        // about a pattern.
        wt::CommandResult r = run("rasmet", {c.path}, v.env, "j\n");
        // Nothing deleted because nothing matched: exit code 1.
        EXPECT_EQ(r.exit_code, c.left.size() == 2 ? 1 : 0) << c.path << "\n" << r.out;
        EXPECT_EQ(names(v.image, "/Program Files"), c.left) << c.path << "\n" << r.out;
        expect_clean(v.image);
    }
}

// U+20AC is not in code page 850: the listing shows "Preis _.txt" twice.
TEST(ShownNames, PlainNameMatchesRealUnderscoresOnly) {
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> left;
    };
    // The euro sign is shown as '_' but is not one: a typed "Preis _.txt", in either case, takes
    // the file with the real underscore and leaves the other. '?' and '*' stand for any character,
    // so they take both files.
    const std::vector<Case> cases = {
        {{"C:\\Preis _.txt"}, {"Preis €.txt"}},
        {{"C:\\PREIS _.TXT"}, {"Preis €.txt"}},
        {{"C:\\Preis ?.txt"}, {}},
        {{"C:\\Preis *"}, {}},
    };
    for (const Case& c : cases) {
        wt::ScratchDir dir;
        const std::string image = dir.file("c.img");
        wt::make_fat_image(image, 12, 1440);
        put(image, dir, "/Preis €.txt", "euro");
        put(image, dir, "/Preis _.txt", "strich");
        const Env env = {{"WENDEL_DRIVE_C", image}};
        wt::CommandResult listed = run("sirvan", {"C:\\", "/b"}, env);
        // Both lines have to be there, one right after the other; this shows that the two files
        // look alike in the listing before the delete tells them apart.
        EXPECT_NE(listed.out.find("\nPreis _.txt\nPreis _.txt\n"), std::string::npos) << listed.out;
        wt::CommandResult r = run("rasmet", c.args, env, "j\n");
        EXPECT_EQ(r.exit_code, 0) << c.args[0] << "\n" << r.out;
        EXPECT_EQ(names(image, "/"), c.left) << c.args[0] << "\n" << r.out;
        expect_clean(image);
    }
    // The copy of the real underscore does not replace the euro sign.
    wt::ScratchDir dir;
    const std::string c = dir.file("c.img"), d = dir.file("d.img");
    wt::make_fat_image(c, 12, 1440);
    wt::make_fat_image(d, 12, 1440);
    put(c, dir, "/Preis €.txt", "euro");
    put(d, dir, "/Preis _.txt", "strich");
    // /y would let the copy overwrite a file of the same name. Two entries afterwards, with "euro"
    // still in the old one, prove that the shown name was not used for the comparison.
    wt::CommandResult r =
        run("pelkon", {"D:\\Preis _.txt", "C:\\", "/y"}, {{"WENDEL_DRIVE_C", c}, {"WENDEL_DRIVE_D", d}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(names(c, "/"), (std::set<std::string>{"Preis €.txt", "Preis _.txt"}));
    EXPECT_EQ(wt::image_file(c, "/Preis €.txt"), "euro");
    expect_clean(c);
}

// Ä 0x8E, ä 0x84, Ü 0x9A, ü 0x81, Ö 0x99, ö 0x94 in code page 850.
TEST(CaseOfNames, NamesThatDifferInCaseAreOneName) {
    const std::string existing = "Ärger über Öl.txt";
    struct Case {
        const char* what;
        std::string source_name;  // UTF-8, put on D: ("" for bimrel)
        std::vector<std::string> args;
        std::string target_existing;  // UTF-8 name on C: before
        std::string bytes_after;      // of the one file on C:
    };
    // The sources are picked with "*.txt" rather than typed, which also brings in names with
    // letters that code page 850 cannot express. In the last case there is no /y and no answer on
    // standard input: the old bytes stay, yet the exit code is 0.
    const std::vector<Case> cases = {
        {"copy, accents in lower case", "ärger ÜBER öl.txt", {"D:\\*.txt", "C:\\", "/y"}, existing, "neu"},
        {"copy, letters outside the code page", "ābc ŝ.txt", {"D:\\*.txt", "C:\\", "/y"}, "Ābc Ŝ.txt", "neu"},
        {"copy without /y", "ÄRGER ÜBER ÖL.TXT", {"D:\\*.txt", "C:\\"}, existing, "alt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wt::ScratchDir dir;
        const std::string ci = dir.file("c.img"), di = dir.file("d.img");
        wt::make_fat_image(ci, 12, 1440);
        wt::make_fat_image(di, 12, 1440);
        put(ci, dir, "/" + c.target_existing, "alt");
        put(di, dir, "/" + c.source_name, "neu");
        wt::CommandResult r = run("pelkon", c.args, {{"WENDEL_DRIVE_C", ci}, {"WENDEL_DRIVE_D", di}});
        EXPECT_EQ(r.exit_code, 0) << r.out;
        const std::set<std::string> after = names(ci, "/");
        // Fatal, because the next check dereferences the first element. The file is then read
        // under whatever spelling the image holds, so the case asks for one entry with the right
        // bytes and leaves open which spelling stays.
        ASSERT_EQ(after.size(), 1u) << r.out;
        EXPECT_EQ(wt::image_file(ci, "/" + *after.begin()), c.bytes_after) << r.out;
        expect_clean(ci);
    }
    wt::ScratchDir dir;
    const std::string ci = dir.file("c.img");
    wt::make_fat_image(ci, 12, 1440);
    mt(ci, "mmd", wt::quote("::/" + existing));
    const Env env = {{"WENDEL_DRIVE_C", ci}};
    // Arguments are bytes of the code page, not UTF-8. Ü is written in octal (\232 is 0x9A)
    // because a hex escape would swallow the following B and E as further digits; \x8e and \x99
    // are followed by letters that are no hex digits.
    wt::CommandResult made = run("bimrel", {"C:\\\x8eRGER \232BER \x99L.TXT"}, env);
    EXPECT_EQ(made.out, "Verzeichnis existiert bereits!\n");
    EXPECT_EQ(made.exit_code, 1);
    // The old name is typed in lower case throughout, with ü as octal \201 before the b, and still
    // has to find the directory.
    wt::CommandResult renamed = run("dorvik", {"C:\\\x84rger \201ber \x94l.txt", "Anders.txt"}, env);
    EXPECT_EQ(renamed.exit_code, 0) << renamed.out;
    EXPECT_EQ(names(ci, "/"), (std::set<std::string>{"Anders.txt"}));
    expect_clean(ci);
}

const std::string forbidden_text = "Ein Dateiname darf keines der folgenden Zeichen enthalten /\\:*?\"<>|\n";

TEST(ForbiddenCharacters, TypedNamesAreRefused) {
    // "\001" is octal for the same reason as elsewhere here: an octal escape ends after three
    // digits, while "\x01b" would be the single byte 0x1B. Separators, the colon and wildcards
    // named in the message are left out, as they have a meaning of their own in a typed path.
    const std::vector<std::string> bad = {"a<b>c.txt",     "a\"b.txt",       "a|b.txt",    "a\001b.txt",
                                          "Tab\tName.txt", "Zeile\nNeu.txt", "Esc\x1b.txt"};
    wt::ScratchDir dir;
    const std::string image = dir.file("c.img");
    wt::make_fat_image(image, 12, 1440);
    put(image, dir, "/Lies mich.txt", "lies");
    mt(image, "mmd", "::/Alt");
    // One image serves all 28 runs, seven names with four commands each. A refusal must write
    // nothing, so a single comparison with this set after the loops covers them all.
    const std::set<std::string> before = names(image, "/");
    const Env env = {{"WENDEL_DRIVE_C", image}};
    for (const std::string& name : bad) {
        struct Run {
            const char* program;
            std::vector<std::string> args;
        };
        // Covers a name as copy target, as new directory, and as new name for a directory and for
        // a file. For dorvik the new name is an argument of its own, without a path.
        for (const Run& run_of : {Run{"pelkon", {"C:\\Lies mich.txt", "C:\\" + name}}, Run{"bimrel", {"C:\\" + name}},
                                  Run{"dorvik", {"C:\\Alt", name}}, Run{"dorvik", {"C:\\Lies mich.txt", name}}}) {
            wt::CommandResult r = run(run_of.program, run_of.args, env);
            EXPECT_EQ(r.exit_code, 1) << run_of.program << " " << name << "\n" << r.out;
            EXPECT_NE(r.out.find(forbidden_text), std::string::npos) << run_of.program << " " << name << "\n" << r.out;
        }
    }
    EXPECT_EQ(names(image, "/"), before);
    expect_clean(image);
}

// Another system wrote '<', '|' and U+0001 into long names (patched into
// the entries that mtools made from '-', '+' and '=').
TEST(ForbiddenCharacters, NamesFromTheSourceGetUnderscores) {
    wt::ScratchDir dir;
    const std::string c = dir.file("c.img"), d = dir.file("d.img");
    wt::make_fat_image(c, 12, 1440);
    wt::make_fat_image(d, 12, 1440);
    mt(d, "mmd", "'::/Ordner+mit=Zeichen'");
    put(d, dir, "/Ordner+mit=Zeichen/drin.txt", "drin");
    put(d, dir, "/Datei-mit+und=.txt", "datei");
    std::string bytes = wt::read_file(d);
    for (auto [from, to] : {std::pair<char, char>{'-', '<'}, {'+', '|'}, {'=', '\x01'}}) {
        // Long names are stored in UTF-16, low byte first, so an ASCII character is its byte
        // followed by a zero. The search runs over the whole image; the test below narrows the
        // hits to name fields.
        for (size_t at = 0; (at = bytes.find(std::string{from, '\0'}, at)) != std::string::npos; at += 2) {
            // Only in long-name entries (attribute 0x0F at offset 11).
            const size_t entry = at / 32 * 32, offset = at - entry;
            const bool in_name = (offset < 11 && offset % 2 == 1) || (offset >= 14 && offset < 26 && offset % 2 == 0) ||
                                 offset == 28 || offset == 30;
            // Only the long name changes. The checksum in these entries is taken over the 8.3
            // name, so they still belong to their short entry after the patch.
            if (uint8_t(bytes[entry + 11]) == 0x0F && in_name) bytes[at] = to;
        }
    }
    wt::write_file(d, bytes);
    wt::CommandResult r = run("pelkon", {"D:\\*", "C:\\", "/s"}, {{"WENDEL_DRIVE_C", c}, {"WENDEL_DRIVE_D", d}});
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Characters that are refused when typed are replaced when they come from a source name, one
    // underscore for each, in files and directories alike.
    EXPECT_EQ(names(c, "/"), (std::set<std::string>{"Datei_mit_und_.txt", "Ordner_mit_Zeichen"})) << r.out;
    EXPECT_EQ(wt::image_file(c, "/Ordner_mit_Zeichen/drin.txt"), "drin");
    EXPECT_EQ(wt::image_file(c, "/Datei_mit_und_.txt"), "datei");
    expect_clean(c);
}

TEST(Aliases, CopyOntoItselfSpelledWithTheAliasIsSkipped) {
    const std::string skipped = "Datei existiert bereits. Nicht kopiert.\n";
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::string printed;  // after the source name's line
        std::set<std::string> names;
        std::string zuerst;  // bytes of "Liesmich zuerst.txt" after
    };
    const std::set<std::string> both = {"Liesmich zuerst.txt", "Liesmich danach.txt"};
    // The first two cases spell source and target differently for one file, so comparing the typed
    // paths would not reveal it. The third shows that a different file does replace the alias's
    // file, which keeps its long name. An empty file has no first cluster on FAT, so the last case
    // cannot be recognised by clusters.
    const std::vector<Case> cases = {
        {"alias of itself",
         {"C:\\Program Files\\Liesmich zuerst.txt", "C:\\PROGRA~1\\LIESMI~1.TXT", "/y"},
         skipped + "0 file(s) copied\n",
         both,
         "zuerst\r\n"},
        {"alias in lower case",
         {"C:\\PROGRA~1\\LIESMI~1.TXT", "C:\\Program Files\\liesmi~1.txt", "/y"},
         skipped + "0 file(s) copied\n",
         both,
         "zuerst\r\n"},
        {"another file onto the alias",
         {"C:\\Program Files\\Liesmich danach.txt", "C:\\PROGRA~1\\LIESMI~1.TXT", "/y"},
         "1 file(s) copied\n",
         both,
         "danach\r\n"},
        {"empty file onto itself",
         {"C:\\Program Files\\Leer.txt", "C:\\Program Files\\", "/y"},
         skipped + "0 file(s) copied\n",
         {"Liesmich zuerst.txt", "Liesmich danach.txt", "Leer.txt"},
         "zuerst\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AliasVolume v;
        std::set<std::string> expected = c.names;
        // The label steers the setup: the case whose text begins with "empty" gets the extra file.
        // Renaming that label would leave its source missing.
        if (std::string(c.what).rfind("empty", 0) == 0) put(v.image, v.dir, "/Program Files/Leer.txt", "");
        wt::CommandResult r = run("pelkon", c.args, v.env);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_NE(r.out.find("\n" + c.printed), std::string::npos) << r.out;
        EXPECT_EQ(names(v.image, "/Program Files"), expected);
        EXPECT_EQ(wt::image_file(v.image, "/Program Files/Liesmich zuerst.txt"), c.zuerst);
        expect_clean(v.image);
    }
}

// mtools, like Windows NT and Linux, stores "readme.txt" and "BASIS.txt" as
// 8.3 names with the lower-case flags of byte 12, without long-name entries.
TEST(CaseOfNames, LowerCaseFlagsOfShortNamesAreShownAndCopied) {
    wt::ScratchDir dir;
    const std::string c = dir.file("c.img"), d = dir.file("d.img");
    wt::make_fat_image(c, 12, 1440);
    wt::make_fat_image(d, 16, 20000);
    put(c, dir, "/readme.txt", "lies");
    put(c, dir, "/BASIS.txt", "basis");
    put(c, dir, "/klein.TXT", "klein");
    const std::string raw = wt::read_file(c);
    // Makes sure that the image holds what the test is about. The 13 bytes are eight of name,
    // three of extension, the attribute 0x20 (archive) and the flags 0x18, that is 0x08 for a
    // lower-case base plus 0x10 for a lower-case extension. "BASIS.txt" needs only the second flag
    // and "klein.TXT" only the first.
    ASSERT_NE(raw.find(std::string("README  TXT\x20\x18", 13)), std::string::npos);
    const Env env = {{"WENDEL_DRIVE_C", c}, {"WENDEL_DRIVE_D", d}};
    wt::CommandResult listed = run("sirvan", {"C:\\"}, env);
    // The alias column stays in capitals and padded; the name column applies the flags.
    for (const char* line : {"README  .TXT          4  ", "  readme.txt\n", "BASIS   .TXT", "  BASIS.txt\n",
                             "KLEIN   .TXT", "  klein.TXT\n"})
        EXPECT_NE(listed.out.find(line), std::string::npos) << line << "\n" << listed.out;
    wt::CommandResult r = run("pelkon", {"C:\\*", "D:\\"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // Compared as a whole, so the order counts too: the files come in the order in which they were
    // put on C:.
    EXPECT_EQ(r.out, "readme.txt\nBASIS.txt\nklein.TXT\n3 file(s) copied\nCache schreiben...\n");
    EXPECT_EQ(names(d, "/"), (std::set<std::string>{"readme.txt", "BASIS.txt", "klein.TXT"}));
    EXPECT_EQ(wt::image_file(d, "/readme.txt"), "lies");
    expect_clean(d);
    // The alias is what it was.
    wt::CommandResult by_alias = run("sirvan", {"D:\\README.TXT", "/b"}, env);
    EXPECT_NE(by_alias.out.find("\nreadme.txt\n"), std::string::npos) << by_alias.out;
}

// "C:\Gleiche\" has 11 characters: a name of 248 gives the longest path DOS
// takes (259 characters), one of 249 a path nothing could reach again.
TEST(PathLimit, NamesWhosePathWouldBeTooLongAreRefusedBeforeWriting) {
    // The message comes in the code page: \224 is octal for 0x94, the ö. A hex escape would take
    // the following c as a digit.
    const std::string too_long = "Pfad zu lang! Ein Pfad darf h\224chstens 259 Zeichen haben.\n";
    // 11 + 248 = 259 is still allowed, 11 + 249 = 260 is not.
    const std::string fits(248, 'x'), over(249, 'x');
    struct Case {
        const char* program;
        std::vector<std::string> args;
        bool refused;
    };
    // The refused cases include 255 characters, the most a long name can have. For dorvik the
    // argument itself is just the name, so the limit has to be worked out with the directory of
    // the old path.
    const std::vector<Case> cases = {
        {"bimrel", {"C:\\Gleiche\\" + over}, true},
        {"bimrel", {"C:\\GLEICHE\\" + std::string(255, 'y')}, true},
        {"dorvik", {"C:\\Gleiche\\a.txt", over}, true},
        {"pelkon", {"C:\\b.txt", "C:\\Gleiche\\" + over}, true},
        {"bimrel", {"C:\\Gleiche\\" + fits}, false},
        {"dorvik", {"C:\\Gleiche\\a.txt", fits}, false},
        {"pelkon", {"C:\\b.txt", "C:\\Gleiche\\" + fits}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + " " + c.args.back().substr(0, 14));
        wt::ScratchDir dir;
        const std::string image = dir.file("c.img");
        wt::make_fat_image(image, 16, 20000);
        mt(image, "mmd", "::/Gleiche");
        put(image, dir, "/Gleiche/a.txt", "a");
        put(image, dir, "/b.txt", "b");
        const std::set<std::string> before = names(image, "/Gleiche");
        const Env env = {{"WENDEL_DRIVE_C", image}};
        wt::CommandResult r = run(c.program, c.args, env);
        if (c.refused) {
            EXPECT_EQ(r.exit_code, 1) << r.out;
            EXPECT_NE(r.out.find(too_long), std::string::npos) << r.out;
            // The old names must be unchanged, with no half-made entry beside them.
            EXPECT_EQ(names(image, "/Gleiche"), before);
        } else {
            EXPECT_EQ(r.exit_code, 0) << r.out;
            EXPECT_TRUE(names(image, "/Gleiche").count(fits)) << r.out;
            // What was made can be reached again.
            const std::string made = "C:\\Gleiche\\" + fits;
            // bimrel made a directory, which fentor removes; the other two made a file, which
            // dorvik renames. Either way the program has to resolve the full 259 characters, and
            // the long name is gone afterwards.
            wt::CommandResult again = std::string(c.program) == "bimrel" ? run("fentor", {made}, env)
                                                                         : run("dorvik", {made, "zurueck.txt"}, env);
            EXPECT_EQ(again.exit_code, 0) << again.out;
            EXPECT_FALSE(names(image, "/Gleiche").count(fits));
        }
        expect_clean(image);
    }
}

TEST(PathLimit, ListingGoesOnPastPathsThatAreTooLong) {
    wt::ScratchDir dir;
    const std::string image = dir.file("c.img");
    wt::make_fat_image(image, 16, 20000);
    // 255 characters, the longest name possible; with "C:\Lang\" before it the path has 263, four
    // over the limit. It is created before L2kurz.txt, so the listing has to get past it to reach
    // the short name.
    const std::string long_dir = "L2" + std::string(253, 'd');
    mt(image, "mmd", "::/Lang");
    mt(image, "mmd", wt::quote("::/Lang/" + long_dir));
    put(image, dir, "/Lang/" + long_dir + "/drin.txt", "drin");
    put(image, dir, "/Lang/L2kurz.txt", "kurz");
    const Env env = {{"WENDEL_DRIVE_C", image}};
    wt::CommandResult listed = run("sirvan", {"C:\\Lang\\L2*", "/b"}, env);
    EXPECT_NE(listed.out.find("\n" + long_dir + "\nL2kurz.txt\n"), std::string::npos) << listed.out;
    // Listing the parent can still show the long entry, but /s would have to enter it. It must be
    // reported and skipped, and not mistaken for a lack of memory.
    wt::CommandResult walked = run("sirvan", {"C:\\", "/s", "/b"}, env);
    EXPECT_NE(walked.out.find("Pfad zu lang! Verzeichnis \201bersprungen: " + long_dir + "\n"), std::string::npos)
        << walked.out;
    EXPECT_EQ(walked.out.find("Zuwenig Speicher"), std::string::npos) << walked.out;
}

// The alias the listing shows beside a long name ("PROGRA~5.    <DIR> ...").
std::string listed_alias(const std::string& listing, const std::string& long_name) {
    const size_t end = listing.find("  " + long_name + "\n");
    if (end == std::string::npos) return "";
    // On the first line rfind finds no line feed and returns npos; adding 1 wraps to 0, the start
    // of the text.
    const std::string line = listing.substr(listing.rfind('\n', end) + 1, 12);
    auto trim = [](std::string t) { return t.substr(0, t.find_last_not_of(' ') + 1); };
    const std::string base = trim(line.substr(0, 8)), ext = trim(line.substr(9, 3));
    return ext.empty() ? base : base + "." + ext;
}

TEST(Aliases, CdRomAliasesAreTakenToo) {
    wt::ScratchDir dir;
    const std::string src = dir.file("src");
    std::filesystem::create_directories(src + "/Program Files");
    wt::write_file(src + "/Program Files/Liesmich zuerst.txt", "zuerst\n");
    wt::write_file(src + "/Program Files/Liesmich danach.txt", "danach\n");
    const std::string iso = dir.file("cd.iso"), c = dir.file("c.img");
    // -J adds the Joliet names, which keep the long names with their spaces and case.
    ASSERT_EQ(wt::sh("xorriso -as mkisofs -J -o " + wt::quote(iso) + " " + wt::quote(src) + " 2>/dev/null").exit_code,
              0);
    wt::make_fat_image(c, 12, 1440);
    const Env env = {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", c}};
    // The aliases on the CD are not fixed in this test as they are for the mtools volume. They are
    // read from the listing and then typed back, so the test holds whatever numbers are shown.
    const std::string folder = listed_alias(run("sirvan", {"E:\\"}, env).out, "Program Files");
    const std::string file = listed_alias(run("sirvan", {"E:\\Program Files"}, env).out, "Liesmich zuerst.txt");
    // An empty alias would turn the paths below into others that might still list something, so
    // the test stops here.
    ASSERT_FALSE(folder.empty());
    ASSERT_FALSE(file.empty());
    wt::CommandResult listed = run("sirvan", {"E:\\" + folder + "\\" + file, "/b"}, env);
    EXPECT_NE(listed.out.find("\nLiesmich zuerst.txt\n"), std::string::npos) << listed.out;
    wt::CommandResult copied = run("pelkon", {"E:\\" + folder + "\\" + file, "C:\\"}, env);
    EXPECT_EQ(copied.exit_code, 0) << copied.out;
    EXPECT_EQ(wt::image_file(c, "/Liesmich zuerst.txt"), "zuerst\n");
    expect_clean(c);
}

}  // namespace
