// Command lines as a Unix shell user writes them: the long help and version
// options, '-' as a second switch character, paths split by the shell at
// their spaces and host paths given where DOS paths belong. Processes on
// images made by mkfs.fat and mtools, read back with mtools, every changed
// image checked with fsck.fat -n.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

const std::vector<std::string> all_programs = {"pelkon", "rasmet", "sirvan", "mevort", "dorvik", "bimrel", "fentor"};

// C: with \Brief.txt, \Dokumente\Brief.txt (older text), \Meine Dateien\a.txt
// and \Neue\ (an empty directory whose name is the first word of a path
// with a space).
struct Fixture {
    std::shared_ptr<wt::ScratchDir> dir;
    std::string image;
    std::string pristine;

    Fixture() : dir(std::make_shared<wt::ScratchDir>()), image(dir->file("c.img")) {
        wt::make_fat_image(image, 12, 1440, "-n HABITS");
        wt::write_file(dir->file("brief.txt"), "Neu\r\n");
        wt::write_file(dir->file("alt.txt"), "Alt\r\n");
        wt::mtools_ok(image, "mmd", "'::/Dokumente' '::/Meine Dateien' ::/Neue");
        wt::mtools_ok(image, "mcopy", wt::quote(dir->file("brief.txt")) + " ::/Brief.txt");
        wt::mtools_ok(image, "mcopy", wt::quote(dir->file("alt.txt")) + " ::/Dokumente/Brief.txt");
        wt::mtools_ok(image, "mcopy", wt::quote(dir->file("alt.txt")) + " '::/Meine Dateien/a.txt'");
        pristine = wt::read_file(image);
    }
    // A fresh image of the same contents beside this one (mkfs.fat and
    // mtools run once per test).
    Fixture copy(const std::string& name) const {
        Fixture other(*this);
        other.image = dir->file(name + ".img");
        wt::write_file(other.image, pristine);
        return other;
    }
    wt::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "") const {
        return wt::run_program(program, args, {{"WENDEL_DRIVE_C", image}}, input);
    }
    bool unchanged() const { return wt::read_file(image) == pristine; }
    void expect_clean() const {
        std::string report;
        EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
    }
};

TEST(Habits, HelpOptionsShowTheUsageTextAndVersionTheBanner) {
    Fixture f;
    const std::map<std::string, std::string> banners = {
        {"pelkon", "Brenk's Copy f\x81r lange Dateinamen 1.79\n"},
        {"rasmet", "Brenk's Del f\x81r lange Dateinamen 1.79\n"},
        {"sirvan", "Brenk's Dir f\x81r lange Dateinamen 1.79\n"},
        {"mevort", "Brenk's Info f\x81r lange Dateinamen 1.79\n"},
        {"dorvik", "Brenk's Ren f\x81r lange Dateinamen 1.79\n"},
        {"bimrel", "Brenk's Md f\x81r lange Dateinamen 1.79\n"},
        {"fentor", "Brenk's Rd f\x81r lange Dateinamen 1.79\n"},
    };
    for (const std::string& program : all_programs) {
        SCOPED_TRACE(program);
        wt::CommandResult version = f.run(program, {"--version"});
        EXPECT_EQ(version.exit_code, 0);
        EXPECT_EQ(version.out, banners.at(program));
        EXPECT_EQ(version.err, "");
        if (program == "mevort") continue;
        wt::CommandResult usage = f.run(program, {"/?"});
        ASSERT_FALSE(usage.out.empty());
        // As the last of several names too: options act where they stand.
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"-H"}, {"-?"}, {"C:\\Neue", "--help"}}) {
            SCOPED_TRACE(args.back());
            wt::CommandResult r = f.run(program, args);
            EXPECT_EQ(r.out, usage.out);
            EXPECT_EQ(r.exit_code, usage.exit_code);
        }
    }
    // The drive report has no usage text: the banner, and a short help for
    // people on standard error.
    wt::CommandResult help = f.run("mevort", {"--help"});
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out, banners.at("mevort"));
    EXPECT_EQ(help.err, "mevort: usage: mevort [drive:]  reports on the drive (see mevort(1))\n");
    EXPECT_TRUE(f.unchanged());
}

TEST(Habits, DashIsASecondSwitchCharacter) {
    // The same command with '/' and with '-': the same output, exit code and
    // image.
    struct Case {
        std::string program;
        std::vector<std::string> slash, dash;
        std::string input;
    };
    const std::vector<Case> cases = {
        {"pelkon", {"C:\\Brief.txt", "C:\\Dokumente", "/y"}, {"C:\\Brief.txt", "C:\\Dokumente", "-y"}, ""},
        {"pelkon", {"C:\\*.txt", "C:\\Neue", "/a/s"}, {"C:\\*.txt", "C:\\Neue", "-a-s"}, ""},
        {"sirvan", {"/b", "C:\\"}, {"-B", "C:\\"}, ""},
        {"sirvan", {"/t1/b", "C:\\"}, {"-t1-b", "C:\\"}, ""},
        {"rasmet", {"C:\\Dokumente\\*.txt", "/p"}, {"C:\\Dokumente\\*.txt", "-p"}, "j\n"},
    };
    const Fixture base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.dash.back());
        Fixture slash = base.copy("slash"), dash = base.copy("dash");
        wt::CommandResult a = slash.run(c.program, c.slash, c.input);
        wt::CommandResult b = dash.run(c.program, c.dash, c.input);
        EXPECT_EQ(b.exit_code, a.exit_code);
        EXPECT_EQ(b.out, a.out);
        EXPECT_EQ(b.err, "");
        EXPECT_EQ(wt::image_tree(dash.image), wt::image_tree(slash.image));
        dash.expect_clean();
    }
    // The copy with -y replaced the file in C:\Dokumente, not made C:\-y.
    Fixture f = base.copy("y");
    ASSERT_EQ(f.run("pelkon", {"C:\\Brief.txt", "C:\\Dokumente", "-y"}).exit_code, 0);
    EXPECT_EQ(wt::image_file(f.image, "/Dokumente/Brief.txt"), "Neu\r\n");
    f.expect_clean();
}

TEST(Habits, UnknownDashOptionsChangeNothing) {
    Fixture f;
    for (const std::string& program : all_programs) {
        for (const char* option : {"-z", "--HELP", "--force", "-"}) {
            SCOPED_TRACE(program + " " + std::string(option));
            std::vector<std::string> args = {option, "C:\\Neu"};
            if (program == "dorvik") args = {"C:\\Brief.txt", "C:\\Neu", option};
            wt::CommandResult r = f.run(program, args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "Unbekannte Option.\n");
            EXPECT_TRUE(f.unchanged());
        }
    }
}

// A path with an unquoted space reaches the program as two arguments.
TEST(Habits, SeveralPathsAreRefusedByTheRemovingPrograms) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string listed;
    };
    const std::vector<Case> cases = {
        {"rasmet", {"C:\\Meine", "Dateien\\*.txt"}, "'C:\\Meine' 'Dateien\\*.txt'"},
        {"rasmet", {"/s", "C:\\Meine", "Dateien\\*.txt"}, "'C:\\Meine' 'Dateien\\*.txt'"},
        {"fentor", {"C:\\Neue", "Projekte"}, "'C:\\Neue' 'Projekte'"},
    };
    const Fixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.listed);
        wt::CommandResult r = f.run(c.program, c.args, "j\n");
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.program + ": several paths given (" + c.listed +
                             "); a path with spaces needs quotes, as in \"C:\\Neue Projekte\"; nothing was "
                             "changed\n");
        EXPECT_TRUE(f.unchanged());
    }
}

TEST(Habits, SeveralPathsNameThePathUsed) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"bimrel",
         {"C:\\Neue", "Projekte"},
         "several paths given ('C:\\Neue' 'Projekte'; a path with "
         "spaces needs quotes); using 'Projekte'"},
        {"sirvan",
         {"/b", "C:\\Meine", "C:\\Neue"},
         "several paths given ('C:\\Meine' 'C:\\Neue'; a path "
         "with spaces needs quotes); using 'C:\\Neue'"},
        {"pelkon",
         {"C:\\Brief.txt", "C:\\Neue", "C:\\Dokumente", "/y"},
         "several paths given ('C:\\Brief.txt' 'C:\\Neue' 'C:\\Dokumente'; a path with spaces needs "
         "quotes); using 'C:\\Brief.txt' 'C:\\Dokumente'"},
        {"dorvik",
         {"C:\\Brief.txt", "Mein", "Brief.txt"},
         "several paths given ('C:\\Brief.txt' 'Mein' "
         "'Brief.txt'; a path with spaces needs "
         "quotes); using 'C:\\Brief.txt' 'Brief.txt'"},
        {"mevort", {"C:", "D:"}, "several paths given ('C:' 'D:'; a path with spaces needs quotes); using 'C:'"},
    };
    const Fixture base;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        Fixture plain = base.copy("plain"), split = base.copy("split");
        // What the program does is what it does with the path it used alone.
        std::vector<std::string> alone;
        for (const std::string& a : c.args)
            if (a[0] == '/' || c.line.find("'" + a + "'", c.line.find("using")) != std::string::npos)
                alone.push_back(a);
        wt::CommandResult expected = plain.run(c.program, alone);
        wt::CommandResult r = split.run(c.program, c.args);
        EXPECT_EQ(r.err, c.program + ": " + c.line + "\n");
        EXPECT_EQ(r.out, expected.out);
        EXPECT_EQ(r.exit_code, expected.exit_code);
        EXPECT_EQ(wt::image_tree(split.image), wt::image_tree(plain.image));
        split.expect_clean();
    }
}

TEST(Habits, HostPathsGetAHintOnce) {
    const std::string hint_tail =
        "': DOS paths use \\ and drive letters (C:\\DIR\\FILE.TXT); a host folder becomes a drive "
        "with WENDEL_FOLDER_<L>=<folder>, see wendel(7)\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string hinted;  // empty: no hint
    };
    const std::vector<Case> cases = {
        // The shell made ~/out.txt a host path; pelkon reads it as /h.
        {"pelkon", {"C:\\Brief.txt", "/home/anna/out.txt", "/tmp/x/y"}, "/home/anna/out.txt"},
        {"sirvan", {"C:/Dokumente"}, "C:/Dokumente"},
        {"bimrel", {"Neue/Projekte"}, "Neue/Projekte"},
        {"sirvan", {"/a/s", "/t1/b", "C:\\"}, ""},
        {"sirvan", {"/home", "C:\\"}, ""},
    };
    const Fixture f;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + c.args[1 % c.args.size()]);
        wt::CommandResult r = f.run(c.program, c.args);
        EXPECT_EQ(r.err, c.hinted.empty() ? "" : c.program + ": '" + c.hinted + hint_tail);
    }
}

// A message without a line end ends its line on a terminal; a pipe gets the
// bytes as printed.
TEST(Habits, TerminalGetsTheLastLineEnded) {
    wt::ScratchDir dir;
    const std::string dorvik = std::string(WENDEL_BIN_DIR) + "/dorvik";
    wt::CommandResult tty =
        wt::sh("WENDELRC=/dev/null WENDEL_CONSOLE=raw script -qec " + wt::quote(wt::quote(dorvik)) + " /dev/null");
    EXPECT_EQ(tty.exit_code, 1);
    EXPECT_EQ(tty.out, "Zu wenig Parameter!\r\n");
    wt::CommandResult pipe = wt::run_program("dorvik", {});
    EXPECT_EQ(pipe.out, "Zu wenig Parameter!");
}

// DOS holds the current directory in 8.3 names; a long name there names no
// directory, and the programs say so instead of listing nothing.
TEST(Hints, CurrentDirectoryThatDoesNotResolve) {
    const Fixture f;
    const std::string hint =
        ": the current directory of drive C: (WENDEL_CWD_C=\\Meine Dateien) is no directory there; DOS "
        "holds it in 8.3 names, for example \\LANGEN~1\\SUB\n";
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string out;
    };
    const std::vector<Case> cases = {
        {"sirvan", {}, ""},
        {"sirvan", {"*.txt"}, "Datei nicht gefunden.\n"},
        {"bimrel", {"Neu"}, "Pfad nicht gefunden!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program + " " + (c.args.empty() ? "" : c.args[0]));
        wt::CommandResult r =
            wt::run_program(c.program, c.args, {{"WENDEL_DRIVE_C", f.image}, {"WENDEL_CWD_C", "\\Meine Dateien"}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.program + hint);
        EXPECT_TRUE(f.unchanged());
    }
    // Its 8.3 name is the current directory DOS would hold.
    wt::CommandResult r =
        wt::run_program("sirvan", {"/b"}, {{"WENDEL_DRIVE_C", f.image}, {"WENDEL_CWD_C", "\\MEINED~1"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    std::string listed = r.out;
    for (char& ch : listed) ch = char(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_NE(listed.find("a.txt\n"), std::string::npos) << r.out;
}

// A refused lock says why on a host, where "Wendel Tools laufen nicht unter
// Windows!" is seldom the reason.
TEST(Hints, LockRefusalsNameTheirReason) {
    const Fixture f;
    const std::string refused =
        "Konnte Laufwerk C nicht sperren (Level 0)!(5)\nWendel Tools laufen nicht unter Windows!\n";
    const std::string bimrel = wt::quote(std::string(WENDEL_BIN_DIR) + "/bimrel");
    struct Case {
        std::string what;
        std::string command;  // a shell command line
        std::string line;
    };
    const std::vector<Case> cases = {
        {"read-only setting", "WENDEL_READONLY_C=1 " + bimrel + " 'C:\\Neu'",
         "bimrel: drive C: is write-protected by WENDEL_READONLY_C=1\n"},
        {"windows", "WENDEL_WINDOWS=1 " + bimrel + " 'C:\\Neu'",
         "bimrel: drive C: every lock is refused, as under Windows, because WENDEL_WINDOWS=1\n"},
        // flock(1) holds the image's lock while the program runs.
        {"held", "flock " + wt::quote(f.image) + " " + bimrel + " 'C:\\Neu'",
         "bimrel: drive C: another program holds the lock on '" + f.image +
             "' (it is writing there); try again when it has ended\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wt::CommandResult r =
            wt::sh("WENDELRC=/dev/null WENDEL_CONSOLE=raw WENDEL_DRIVE_C=" + wt::quote(f.image) + " " + c.command);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, refused);
        EXPECT_EQ(r.err, c.line);
        EXPECT_TRUE(f.unchanged());
    }
}

// An image of the other kind: the refusal of the volume, and a line that
// says what the image is and which setting maps it.
TEST(Hints, ImageOfTheOtherKind) {
    const Fixture f;
    const std::string iso = f.dir->file("cd.iso");
    ASSERT_EQ(
        wt::sh("mkdir -p " + wt::quote(f.dir->file("cd")) + " && printf x > " + wt::quote(f.dir->file("cd/a.txt")) +
               " && xorriso -as mkisofs -quiet -J -o " + wt::quote(iso) + " " + wt::quote(f.dir->file("cd")))
            .exit_code,
        0);
    struct Case {
        std::map<std::string, std::string> env;
        std::string path, out, line;
    };
    const std::vector<Case> cases = {
        {{{"WENDEL_DRIVE_C", iso}},
         "C:\\",
         "DPB unglaubw\x81rdig!(50)\n",
         "sirvan: '" + iso + "' is an ISO 9660 CD image: map it with WENDEL_CDROM_C= instead of WENDEL_DRIVE_C=\n"},
        {{{"WENDEL_CDROM_E", f.image}},
         "E:\\",
         "Fehler beim Lesen von CD-ROM (15)\n",
         "sirvan: '" + f.image + "' is a FAT disk image: map it with WENDEL_DRIVE_E= instead of WENDEL_CDROM_E=\n"},
        // Another refused volume gets no such line.
        {{{"WENDEL_DRIVE_C", f.dir->file("alt.txt")}}, "C:\\", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        wt::CommandResult r = wt::run_program("sirvan", {c.path}, c.env);
        EXPECT_EQ(r.exit_code, 1);
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        // The line comes first; the refusal may give its own reason after it.
        if (c.line.empty()) {
            EXPECT_EQ(r.err.find("image: map it with"), std::string::npos) << r.err;
        } else {
            EXPECT_EQ(r.err.substr(0, c.line.size()), c.line);
        }
    }
}

}  // namespace
