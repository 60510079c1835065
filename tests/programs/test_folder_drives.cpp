// Host folders as drives, through the programs: the listing of a folder
// against the listing of the same tree copied into a FAT image by mcopy,
// the drive report of a drive without sectors, and the current directory of
// a folder drive in alternate names.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

// Given to the runs whose listings show times. The trees are stamped in UTC, so the programs must
// convert in UTC as well, or the expected 04:05 would shift with the zone of the host.
const std::map<std::string, std::string> utc = {{"TZ", "UTC"}};

// ASSERT_EQ needs a function returning void and leaves only this helper: after a failed touch the
// failure is recorded, but the calling loop and test run on.
void touch(const std::string& path, const std::string& stamp) {
    wt::CommandResult r = wt::sh("TZ=UTC touch -d " + wt::quote(stamp) + " " + wt::quote(path));
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

// A tree of names of every kind, with fixed times:
//   Lies mich zuerst.txt (5 bytes), Grüße.doc, .versteckt (hidden: a dot),
//   Baum/Tief/Blatt.dat (3000 bytes), Baum/Leer/
std::string build_tree(const std::string& root) {
    fs::create_directories(root + "/Baum/Tief");
    fs::create_directories(root + "/Baum/Leer");
    wt::write_file(root + "/Lies mich zuerst.txt", "Hallo");
    // The last byte of the sharp s is written in octal because a hex escape takes every hex digit
    // after it: \x9F followed by "e" would be read as one number, while \237 ends after three
    // digits.
    wt::write_file(root + "/Gr\xC3\xBC\xC3\237e.doc", "gruss");
    wt::write_file(root + "/.versteckt", "");
    wt::write_file(root + "/Baum/Tief/Blatt.dat", std::string(3000, 'b'));
    // Stamping comes after everything is created, since a new entry sets the time of its directory
    // anew. A file added to the tree has to be written above this loop.
    for (const char* p : {"/Lies mich zuerst.txt", "/Gr\xC3\xBC\xC3\237e.doc", "/.versteckt", "/Baum/Tief/Blatt.dat",
                          "/Baum/Tief", "/Baum/Leer", "/Baum"})
        touch(root + p, "2001-02-03 04:05:06");
    return root;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty line at the end, and empty text gives no lines.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of a listing without the 8.3 column (the alternate names of a
// folder are not FAT's aliases) and without "." and "..", sorted.
std::vector<std::string> entry_lines(const std::string& listing) {
    std::vector<std::string> out;
    for (const std::string& line : lines_of(listing)) {
        // The 8.3 column is twelve wide: eight for the name, the dot at index 8, three for the
        // extension. A blank follows at index 12, so the rest starts at 13; the size check comes
        // first to keep both indexes in range.
        if (line.size() > 13 && line[8] == '.' && line[12] == ' ') {
            std::string rest = line.substr(13);
            // The two blanks belong to the gap before the name column, so a long name that merely
            // ends in a dot stays in.
            if (rest.ends_with("  .") || rest.ends_with("  ..")) continue;
            out.push_back(rest);
        } else if (line.find("Dateien") != std::string::npos || line.find("Verzeichnisse") != std::string::npos ||
                   line.find("Verzeichnis ") != std::string::npos) {
            // Headings and totals are kept whole. A line that fits neither branch is dropped,
            // among them the volume line, which differs between the two drives.
            out.push_back(line);
        }
    }
    // Sorting makes the comparison independent of the order in which a drive delivers its entries.
    // Repeated lines stay repeated, so a missing duplicate is still noticed.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(FolderDrive, ListsAsTheSameTreeOnFat) {
    wt::ScratchDir dir;
    const std::string root = build_tree(dir.file("root"));
    const std::string image = dir.file("c.img");
    wt::make_fat_image(image, 12, 1440);
    wt::CommandResult copied =
        wt::sh("TZ=UTC MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -s -m -i " + wt::quote(image) + " " +
               wt::quote(root) + "/* " + wt::quote(root) + "/.versteckt ::/");
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    // On the folder the leading dot makes the file hidden; FAT knows no such rule, so the
    // attribute is set by hand to make both trees equal for runs with and without /a.
    wt::CommandResult attrib =
        wt::sh("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mattrib -i " + wt::quote(image) + " +h ::/.versteckt");
    ASSERT_EQ(attrib.exit_code, 0) << attrib.err;

    std::map<std::string, std::string> env = utc;
    env["WENDEL_FOLDER_E"] = root;
    env["WENDEL_DRIVE_C"] = image;
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"/s"}, {"/a"}, {"/s", "/a"}, {"/b", "/s", "/a"}}) {
        std::vector<std::string> on_folder{"E:\\*"}, on_fat{"C:\\*"};
        on_folder.insert(on_folder.end(), options.begin(), options.end());
        on_fat.insert(on_fat.end(), options.begin(), options.end());
        wt::CommandResult folder = wt::run_program("sirvan", on_folder, env);
        wt::CommandResult fat = wt::run_program("sirvan", on_fat, env);
        ASSERT_EQ(folder.exit_code, 0) << folder.out << folder.err;
        std::string fat_out = fat.out;
        // Paths in the output are brought to one drive letter before comparing. The loop ends
        // because the replacement never contains the text searched for.
        for (size_t at; (at = fat_out.find("C:\\")) != std::string::npos;) fat_out.replace(at, 3, "E:\\");
        if (std::find(options.begin(), options.end(), "/b") != options.end()) {
            // All but the volume line (the image has a label, the folder none).
            std::vector<std::string> a = lines_of(folder.out), b = lines_of(fat_out);
            for (auto* v : {&a, &b}) std::erase_if(*v, [](const std::string& l) { return l.starts_with("Datentr"); });
            std::sort(a.begin(), a.end());
            std::sort(b.begin(), b.end());
            EXPECT_EQ(a, b) << folder.out << "\n---\n" << fat_out;
        } else {
            EXPECT_EQ(entry_lines(folder.out), entry_lines(fat_out)) << folder.out << "\n---\n" << fat_out;
        }
    }

    // One line in full: the alternate name, size, date and time, long name.
    wt::CommandResult one = wt::run_program("sirvan", {"E:\\Lies*"}, env);
    // The size is that of "Hallo", and the stamp 2001-02-03 04:05:06 appears as day, month, year
    // without the seconds.
    EXPECT_NE(one.out.find("         5  03.02.2001  04:05  Lies mich zuerst.txt\n"), std::string::npos) << one.out;
    // The programs write code page 850, where \x84 is the a umlaut.
    EXPECT_NE(one.out.find("Datentr\x84ger in Laufwerk E hat keinen Namen\n"), std::string::npos) << one.out;
    const size_t lies = one.out.find("Lies mich");
    ASSERT_NE(lies, std::string::npos) << one.out;
    // Goes back from the long name to the newline before it and takes the twelve columns of the
    // alternate name. On the very first line rfind gives npos, and npos + 1 is 0, the start of the
    // text.
    const std::string alias = one.out.substr(one.out.rfind('\n', lies) + 1, 12);
    EXPECT_EQ(alias.substr(2, 1), "~") << one.out;
    // A listing's pattern is matched against long names, on a folder as on
    // a FAT volume: a pattern of the alternate name (in either case) finds
    // nothing on both, and says so with exit code 1.
    std::string lower = alias;
    // The cast is needed because tolower is undefined for negative values, which a plain char
    // above 0x7F can have.
    for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    // Cutting at the first blank removes the padding of a short name together with its extension:
    // "ab~1    .txt" becomes the pattern "ab~1*". Without a blank the whole column is used.
    wt::CommandResult by_alias = wt::run_program("sirvan", {"E:\\" + lower.substr(0, lower.find(' ')) + "*"}, env);
    wt::CommandResult fat_one = wt::run_program("sirvan", {"C:\\Lies*"}, env);
    const size_t fat_lies = fat_one.out.find("Lies mich");
    ASSERT_NE(fat_lies, std::string::npos) << fat_one.out;
    std::string fat_alias = fat_one.out.substr(fat_one.out.rfind('\n', fat_lies) + 1, 12);
    for (char& c : fat_alias) c = char(std::tolower(static_cast<unsigned char>(c)));
    wt::CommandResult fat_by_alias =
        wt::run_program("sirvan", {"C:\\" + fat_alias.substr(0, fat_alias.find(' ')) + "*"}, env);
    EXPECT_EQ(by_alias.exit_code, fat_by_alias.exit_code);
    // Compared without replacing the drive letter, so the output must name neither the drive nor
    // the pattern.
    EXPECT_EQ(by_alias.out, fat_by_alias.out);
}

TEST(FolderDrive, TheCurrentDirectoryIsGivenInAlternateNames) {
    wt::ScratchDir dir;
    const std::string root = build_tree(dir.file("root"));
    std::map<std::string, std::string> env = utc;
    env["WENDEL_FOLDER_E"] = root;
    wt::CommandResult top = wt::run_program("sirvan", {"E:\\*", "/b"}, env);
    wt::CommandResult full = wt::run_program("sirvan", {"E:\\Baum"}, env);
    // The two blanks pin the match to the name column.
    const size_t at = full.out.find("  Tief");
    ASSERT_NE(at, std::string::npos) << full.out;
    const size_t line = full.out.rfind('\n', at) + 1;
    std::string tief = full.out.substr(line, 12);
    // Strips the padding of a name without extension: "ABCD    .   " becomes "ABCD". With an
    // extension the inner blanks would remain, so this suits only names like Tief and Baum.
    tief.erase(tief.find_last_not_of(". ") + 1);
    wt::CommandResult baum = wt::run_program("sirvan", {"E:\\*"}, env);
    const size_t b = baum.out.find("  Baum");
    ASSERT_NE(b, std::string::npos);
    std::string baum_alt = baum.out.substr(baum.out.rfind('\n', b) + 1, 12);
    baum_alt.erase(baum_alt.find_last_not_of(". ") + 1);

    // The directory is given from the root and without drive letter, built from both alternate
    // names; the program has to find its way back to Baum/Tief on the host.
    env["WENDEL_CWD_E"] = "\\" + baum_alt + "\\" + tief;
    env["WENDEL_CURRENT_DRIVE"] = "E";
    // Four ways to reach the current directory: no path, the bare drive, a pattern relative to the
    // drive, and a path through the parent. The first and last name no drive and so depend on
    // WENDEL_CURRENT_DRIVE.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"/b"}, {"E:", "/b"}, {"E:*.dat", "/b"}, {"..\\Tief\\*", "/b"}}) {
        wt::CommandResult r = wt::run_program("sirvan", args, env);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("Blatt.dat\n"), std::string::npos) << args[0] << "\n" << r.out;
    }
}

// Every path below the root of a host tree, directories with a trailing '/'.
std::set<std::string> host_paths(const std::string& root) {
    std::set<std::string> out;
    // The "::/" prefix and the trailing slash give the paths the form of wt::image_tree, with
    // which this set is compared. Only names and kinds count, not contents.
    for (const auto& e : fs::recursive_directory_iterator(root))
        out.insert("::/" + fs::relative(e.path(), root).string() + (e.is_directory() ? "/" : ""));
    return out;
}

// The directory programs on a folder drive answer as on a FAT drive: the
// same steps on the same tree give the same output, exit codes and tree.
TEST(FolderDrive, DirectoryProgramsDoAsOnFat) {
    wt::ScratchDir dir;
    const std::string root = dir.file("root"), image = dir.file("c.img");
    fs::create_directories(root + "/Baum/Ast");
    wt::write_file(root + "/Datei.txt", "d");
    wt::write_file(root + "/Baum/Eins.txt", "1");
    wt::write_file(root + "/Baum/Ast/Zwei.txt", "2");
    wt::write_file(root + "/Baum/Ast/Bleibt.dat", "b");
    wt::write_file(root + "/Fest.txt", "f");
    wt::make_fat_image(image, 12, 1440);
    wt::CommandResult copied = wt::sh("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -s -i " + wt::quote(image) + " " +
                                      wt::quote(root) + "/* ::/");
    ASSERT_EQ(copied.exit_code, 0) << copied.err;
    wt::sh("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mattrib -i " + wt::quote(image) + " +r ::/Fest.txt");
    // The counterpart of the +r attribute set on the image: without any write bit Fest.txt is
    // read-only on the host too.
    fs::permissions(root + "/Fest.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    struct Step {
        const char* program;
        std::vector<std::string> args;  // "X:" stands for the drive
        const char* input;
    };
    // Both trees live through the whole table, so each step starts from what the earlier ones
    // left: dorvik's second row names Umbenannt.txt, the target of its first. Moving or inserting
    // a row changes what later rows test. No results are listed, as the FAT drive supplies the
    // expected ones.
    const Step steps[] = {
        {"bimrel", {"X:\\Neu"}, ""},
        {"bimrel", {"X:\\neu"}, ""},
        {"bimrel", {"X:\\Fehlt\\Neu"}, ""},
        {"bimrel", {"X:\\bad*name"}, ""},
        {"dorvik", {"X:\\Datei.txt", "Umbenannt.txt"}, ""},
        {"dorvik", {"X:\\Umbenannt.txt", "Fest.txt"}, ""},
        {"dorvik", {"X:\\Umbenannt.txt", "UMBENANNT.TXT"}, ""},
        {"dorvik", {"X:\\Fehlt.txt", "Neu.txt"}, ""},
        {"fentor", {"X:\\Baum"}, ""},
        {"fentor", {"X:\\Neu"}, ""},
        {"fentor", {"X:\\Fest.txt"}, ""},
        {"fentor", {"X:\\Fehlt"}, ""},
        {"rasmet", {"X:\\Baum\\*.txt", "/s"}, ""},
        {"rasmet", {"X:\\nix.txt"}, ""},
        {"rasmet", {"X:\\Fest.txt"}, ""},
        {"rasmet", {"X:\\Fest.txt", "/a"}, ""},
        {"rasmet", {"X:\\Baum\\*", "/s", "/p"}, "j\nn\nj\nj\n"},
    };
    std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", image}, {"WENDEL_FOLDER_E", root}};
    for (const Step& step : steps) {
        // Runs the step on one drive. Only arguments beginning with "X:" get the letter; bare new
        // names and options pass unchanged.
        auto on = [&](char letter) {
            std::vector<std::string> args = step.args;
            for (std::string& a : args)
                if (a.starts_with("X:")) a[0] = letter;
            wt::CommandResult r = wt::run_program(step.program, args, env, step.input);
            // Turns the letter back into X, so "E:\Neu" and "C:\Neu" compare equal. Each pass
            // removes one match, which ends the loop.
            for (size_t at; (at = r.out.find(std::string(1, letter) + ":")) != std::string::npos;) r.out[at] = 'X';
            return r;
        };
        wt::CommandResult fat = on('C'), folder = on('E');
        SCOPED_TRACE(std::string(step.program) + " " + step.args[0]);
        EXPECT_EQ(folder.out, fat.out);
        EXPECT_EQ(folder.exit_code, fat.exit_code);
        std::vector<std::string> tree = wt::image_tree(image);
        // Checked after every step, so a difference shows at the step that caused it and not only
        // at the end.
        EXPECT_EQ(host_paths(root), std::set<std::string>(tree.begin(), tree.end()));
    }
    EXPECT_TRUE(wt::fsck_clean(image));
}

TEST(FolderDrive, TheDriveReportSaysThereIsNoDirectAccess) {
    wt::ScratchDir dir;
    fs::create_directories(dir.file("root"));
    wt::CommandResult r = wt::run_program("mevort", {"E:"}, {{"WENDEL_FOLDER_E", dir.file("root")}});
    EXPECT_EQ(r.exit_code, 1);
    // The whole output is compared, banner included, so a change to the banner also fails here.
    // \x81 is the u umlaut in code page 850.
    EXPECT_EQ(r.out,
              "Brenk's Info f\x81r lange Dateinamen 1.79\n"
              "DOS Version: FF-7.10\tCode page: 850\n"
              "Das Laufwerk erlaubt kein direktes I/O!(51)\n");
}

}  // namespace
