// Settings of the host stand-in: malformed values are refused at start,
// good ones reach the DOS state services, the rc file gives defaults.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using Env = std::map<std::string, std::string>;

// One setting laid over an otherwise valid WENDEL_DRIVE_C. The message is searched for anywhere in
// the error output, so literal brackets and question marks in it need escaping.
struct Refusal {
    const char* name;
    const char* value;
    const char* message;  // regular expression on standard error
};

// Run in a forked child: the refusal ends the process.
void init_with(const std::vector<std::pair<std::string, std::string>>& vars) {
    // The last argument of 1 lets a pair replace an inherited value, and a later pair an earlier
    // one of the same name.
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    // If this returns, the child has not ended and EXPECT_EXIT reports a failure, so accepting a
    // bad value cannot pass unnoticed.
    platform_init();
}

TEST(PlatformSettings, MalformedValuesAreRefusedAtStart) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    // Drive C: needs an image that opens, otherwise its own refusal would come in place of the one
    // under test.
    wt::make_fat_image(img, 12, 1440);
    // Many values sit just outside the accepted form: 2021 is no leap year, so 2021-02-29 fails
    // while 2024-02-29 is accepted further down; 5-3 runs backwards; the last value reads \A\\B
    // once C++ has taken its escapes, with an empty name in the middle.
    const Refusal cases[] = {
        {"WENDEL_DRIVE_1", "x.img", "'1' is not a drive letter"},
        {"WENDEL_DRIVE_CC", "x.img", "'CC' is not a drive letter"},
        {"WENDEL_CDROM_c", "x.iso", "'c' is not a drive letter"},
        {"WENDEL_DRIVE_D", "/nonexistent/d.img", "WENDEL_DRIVE_D: cannot open"},
        {"WENDEL_OFFSET_C", "12x", "WENDEL_OFFSET_C: bad value '12x'"},
        {"WENDEL_OFFSET_C", "99999999", "lies beyond the end"},
        {"WENDEL_PARTITION_C", "5", "WENDEL_PARTITION_C: bad value '5'"},
        {"WENDEL_PARTITION_C", "0", "WENDEL_PARTITION_C: bad value '0'"},
        {"WENDEL_PARTITION_E", "1", "WENDEL_PARTITION_E set but drive E: has no WENDEL_DRIVE_E"},
        {"WENDEL_READONLY_C", "yes", "WENDEL_READONLY_C: bad value"},
        {"WENDEL_NOW", "2021-13-01 10:00:00", "WENDEL_NOW: bad value"},
        {"WENDEL_NOW", "2021-02-29 10:00:00", "WENDEL_NOW: bad value"},
        {"WENDEL_NOW", "yesterday", "WENDEL_NOW: bad value"},
        {"WENDEL_NOW", "2021-01-01 24:00:00", "WENDEL_NOW: bad value"},
        {"WENDEL_DOS_VERSION", "7", "WENDEL_DOS_VERSION: bad value"},
        {"WENDEL_DOS_VERSION", "7.100", "WENDEL_DOS_VERSION: bad value"},
        {"WENDEL_DOS_VERSION", "seven", "WENDEL_DOS_VERSION: bad value"},
        {"WENDEL_DOS_OEM", "FFF", "WENDEL_DOS_OEM: bad value"},
        {"WENDEL_DOS_OEM", "GG", "WENDEL_DOS_OEM: bad value"},
        {"WENDEL_CONSOLE", "latin1", "WENDEL_CONSOLE: bad value 'latin1' \\(expected utf8 or raw\\)"},
        {"WENDEL_DATE_ORDER", "3", "WENDEL_DATE_ORDER: bad value"},
        {"WENDEL_CURRENT_DRIVE", "1", "WENDEL_CURRENT_DRIVE: bad value"},
        {"WENDEL_CODEPAGE", "cp850", "WENDEL_CODEPAGE: bad value"},
        {"WENDEL_EXTENDED_IO", "2", "WENDEL_EXTENDED_IO: bad value"},
        {"WENDEL_VM_BLOCKS", "-1", "WENDEL_VM_BLOCKS: bad value"},
        {"WENDEL_FAIL_READ_C", "5-3", "WENDEL_FAIL_READ_C: bad value"},
        {"WENDEL_FAIL_WRITE_C", "1,,2", "WENDEL_FAIL_WRITE_C: bad value"},
        {"WENDEL_FAIL_ALLOC", "0", "WENDEL_FAIL_ALLOC: bad value"},
        {"WENDEL_FAIL_ALLOC", "3++", "WENDEL_FAIL_ALLOC: bad value"},
        {"WENDEL_CRASH_AFTER_WRITES", "-1", "WENDEL_CRASH_AFTER_WRITES: bad value"},
        {"WENDEL_CWD_C", "\\A\\\\B", "WENDEL_CWD_C: bad value"},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(c.name) + "=" + c.value);
        // The statement runs in the child alone, so what one case sets in the environment is gone
        // before the next.
        EXPECT_EXIT(init_with({{"WENDEL_DRIVE_C", img}, {c.name, c.value}}), testing::ExitedWithCode(1), c.message);
    }
    // One drive cannot be both kinds.
    EXPECT_EXIT(init_with({{"WENDEL_DRIVE_C", img}, {"WENDEL_CDROM_C", img}}), testing::ExitedWithCode(1), "both set");
}

// A FIFO named where an image belongs is refused at start;
// nothing may wait in open() or in a first read for a writer that never
// comes. The child gives up after a while, so a wait shows as a failure.
TEST(PlatformSettings, SettingsThatAreNotImagesAreRefusedWithoutWaiting) {
    wt::ScratchDir dir;
    std::string fifo = dir.file("pipe"), fifo_iso = dir.file("pipe.iso"), fifo_cue = dir.file("pipe.cue");
    // Nobody opens these for writing, so a plain blocking open for reading would hang. The three
    // names differ in their ending, to cover a disk image, an ISO and a cue sheet.
    for (const std::string& f : {fifo, fifo_iso, fifo_cue}) ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
    std::string sheet = dir.file("disc.cue");
    // The sheet itself is an ordinary file; only the track data it names, in the same directory,
    // is the FIFO. The refusal therefore has to cover files reached through a sheet too.
    wt::write_file(sheet, "FILE \"pipe\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n");
    const std::string refusal = "is neither an image file nor a block device";
    // The read-only case is not a repeat: on Linux a FIFO opened for reading and writing returns
    // at once, while one opened for reading alone waits for a writer.
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"WENDEL_DRIVE_C", fifo}},     {{"WENDEL_DRIVE_C", fifo}, {"WENDEL_READONLY_C", "1"}},
        {{"WENDEL_CDROM_E", fifo_iso}}, {{"WENDEL_CDROM_E", fifo_cue}},
        {{"WENDEL_CDROM_E", sheet}},
    };
    for (const auto& vars : cases) {
        SCOPED_TRACE(vars.front().first + "=" + vars.front().second + (vars.size() > 1 ? " read-only" : ""));
        auto init = [&] {
            // Set inside the child, so the test process keeps no alarm. SIGALRM ends the child by
            // signal, which ExitedWithCode(1) does not match.
            alarm(20);
            init_with(vars);
        };
        EXPECT_EXIT(init(), testing::ExitedWithCode(1), refusal);
    }
}

TEST(PlatformSettings, RcFileGivesDefaultsThatTheEnvironmentOverrides) {
    wt::ScratchDir dir;
    std::string rc = dir.file("wendelrc");
    // Comments, blank lines and spaces around the equals sign are all accepted here; the second
    // setting is written with spaces on purpose to show it.
    wt::write_file(rc,
                   "# defaults\n\nWENDEL_CODEPAGE=437\nWENDEL_DATE_ORDER = 2\n"
                   "WENDEL_CURRENT_DRIVE=D\n");
    {
        // WENDEL_DATE_ORDER is 2 in the file and 0 in the environment, and 0 must win; the other
        // two come from the file. These checks run in the test process itself, so the answers have
        // to follow each ScopedEnv.
        wt::ScopedEnv env(Env{{"WENDELRC", rc}, {"WENDEL_DATE_ORDER", "0"}});
        EXPECT_EQ(dos_get_code_page(), 437);
        EXPECT_EQ(dos_get_date_order(), 0);
        // Drives count from 0 for A: here, so D is 3.
        EXPECT_EQ(dos_get_current_drive(), 3);
    }
    // An empty value in the environment switches the rc file's value off.
    {
        // The result is the built-in 850, neither the file's 437 nor an error about an empty
        // number.
        wt::ScopedEnv env(Env{{"WENDELRC", rc}, {"WENDEL_CODEPAGE", ""}});
        EXPECT_EQ(dos_get_code_page(), 850);
    }
    wt::write_file(rc, "WENDEL_CODEPAGE 437\n");
    EXPECT_EXIT(init_with({{"WENDELRC", rc}}), testing::ExitedWithCode(1), "line 1: expected NAME=VALUE");
    wt::write_file(rc, "WENDEL_DRVE_C=x.img\n");
    // An unknown name in the rc file ends the program, whereas in the environment it only brings a
    // warning, as a later test checks.
    EXPECT_EXIT(init_with({{"WENDELRC", rc}}), testing::ExitedWithCode(1),
                "unknown setting 'WENDEL_DRVE_C'; did you mean WENDEL_DRIVE_C\\?");
    // A settings file named explicitly must exist; it is not skipped in silence.
    EXPECT_EXIT(init_with({{"WENDELRC", dir.file("missing")}}), testing::ExitedWithCode(1),
                "cannot read settings file");
}

TEST(PlatformSettings, DosStateComesFromTheSettings) {
    struct VersionCase {
        const char* text;
        uint8_t major, minor;
    };
    // A single digit after the point counts as tens: 7.1 gives minor 10, just like 7.10, while 7.0
    // gives 0.
    for (const VersionCase& c : {VersionCase{"7.10", 7, 10}, VersionCase{"7.0", 7, 0}, VersionCase{"6.22", 6, 22},
                                 VersionCase{"7.1", 7, 10}}) {
        wt::ScopedEnv env(Env{{"WENDEL_DOS_VERSION", c.text}, {"WENDEL_DOS_OEM", "0"}});
        DosVersionRegs v = dos_get_version();
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.oem, 0);
    }
    {
        // With nothing set, the built-in defaults show: version 7.10, OEM FF, code page 850,
        // current drive C: (2) and date order 1.
        wt::ScopedEnv env(Env{});
        DosVersionRegs v = dos_get_version();
        EXPECT_EQ(v.major, 7);
        EXPECT_EQ(v.minor, 10);
        EXPECT_EQ(v.oem, 0xFF);
        EXPECT_EQ(dos_get_code_page(), 850);
        EXPECT_EQ(dos_get_current_drive(), 2);
        EXPECT_EQ(dos_get_date_order(), 1);
    }
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 12, 1440);
    wt::ScopedEnv env(Env{{"WENDEL_NOW", "2024-02-29 23:59:58"},
                          {"WENDEL_DRIVE_C", img},
                          {"WENDEL_DRIVE_D", img},
                          {"WENDEL_CWD_C", "\\LANGEN~1\\SUB\\"},
                          {"WENDEL_CURRENT_DRIVE", "d:"}});
    DosDate d = dos_get_date();
    DosTime t = dos_get_time();
    EXPECT_EQ(d.year, 2024);
    EXPECT_EQ(d.month, 2);
    EXPECT_EQ(d.day, 29);
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.minute, 59);
    EXPECT_EQ(t.second, 58);
    // WENDEL_NOW goes no finer than seconds, so the hundredths are fixed at 0.
    EXPECT_EQ(t.hundredths, 0);
    // A starting text that no drive has, so a call that leaves the string alone is caught.
    std::string cwd = "unchanged";
    // False means success. Drives count from 1 here, with 0 for the current one, unlike
    // dos_get_current_drive: C: is 3, not 2. The backslashes at both ends of the setting are
    // dropped.
    EXPECT_FALSE(dos_get_current_directory(3, cwd));
    EXPECT_EQ(cwd, "LANGEN~1\\SUB");
    // D: has no WENDEL_CWD_D and so stands in its root, given as an empty string; the path left
    // from C: must be overwritten.
    EXPECT_FALSE(dos_get_current_directory(4, cwd));
    EXPECT_EQ(cwd, "");
    EXPECT_FALSE(dos_get_current_directory(0, cwd));  // current drive D:
    EXPECT_EQ(cwd, "");
    EXPECT_TRUE(dos_get_current_directory(5, cwd));  // E: has nothing mapped
    // Z: would be 26, so 27 is past the last drive letter.
    EXPECT_TRUE(dos_get_current_directory(27, cwd));
}

// A name of the environment that no setting has is no reason to stop (the
// environment is shared), but the setting meant is most likely missing: one
// warning line on standard error, output unchanged.
TEST(PlatformSettings, UnknownNamesInTheEnvironmentAreNamedWithTheNearestSetting) {
    wt::ScratchDir dir;
    const std::string img = dir.file("c.img");
    wt::make_fat_image(img, 12, 1440, "-n WARN");
    // The run without a stray name is the yardstick for standard output in every case below.
    const wt::CommandResult plain = wt::run_program("mevort", {"C:"}, {{"WENDEL_DRIVE_C", img}});
    ASSERT_EQ(plain.exit_code, 0);
    struct Case {
        const char* name;
        const char* line;  // empty: no warning
    };
    // The near misses are a missing letter, an extra underscore and two swapped letters, each with
    // the drive letter kept in the suggestion. COLOURS is close to nothing, so its line ends
    // without one.
    const Case cases[] = {
        {"WENDEL_DRVE_C", "mevort: WENDEL_DRVE_C: unknown setting; did you mean WENDEL_DRIVE_C?\n"},
        {"WENDEL_READ_ONLY_D", "mevort: WENDEL_READ_ONLY_D: unknown setting; did you mean WENDEL_READONLY_D?\n"},
        {"WENDEL_CODEPAEG", "mevort: WENDEL_CODEPAEG: unknown setting; did you mean WENDEL_CODEPAGE?\n"},
        {"WENDEL_COLOURS", "mevort: WENDEL_COLOURS: unknown setting\n"},
        // Read by the project's test tools, not by the programs.
        {"WENDEL_MODEL_SEED", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        wt::CommandResult r = wt::run_program("mevort", {"C:"}, {{"WENDEL_DRIVE_C", img}, {c.name, "1"}});
        EXPECT_EQ(r.exit_code, 0);
        // Compared whole, so a second warning or any other text on standard error fails too.
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(r.out, plain.out);
    }
}

// The rc file's values: quotes around a value are removed, and a path that
// begins with ~ is taken in the home directory.
TEST(PlatformSettings, RcFilePathsTakeQuotesAndTheHomeDirectory) {
    wt::ScratchDir dir;
    wt::sh("mkdir -p " + wt::quote(dir.file("Meine Bilder")));
    const std::string c_img = dir.file("c.img"), d_img = dir.file("Meine Bilder/d.img");
    wt::make_fat_image(c_img, 12, 1440, "-n HOMEDISK");
    wt::make_fat_image(d_img, 12, 1440, "-n QUOTED");
    const std::string rc = dir.file("wendelrc");
    // HOME is the scratch directory in the runs below, so ~/c.img is c_img. D: has a space in its
    // path and double quotes around it; its directory is a single backslash in single quotes.
    wt::write_file(rc, "WENDEL_DRIVE_C=~/c.img\nWENDEL_DRIVE_D=\"" + d_img + "\"\nWENDEL_CWD_D='\\'\n");
    for (const char* drive : {"C:", "D:"}) {
        SCOPED_TRACE(drive);
        wt::CommandResult r = wt::run_program("mevort", {drive}, {{"WENDELRC", rc}, {"HOME", dir.path}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // Each image carries its own volume label, which proves that the right file was opened and
        // not merely some file.
        EXPECT_NE(r.out.find(std::string("Bezeichnung: ") + (drive[0] == 'C' ? "HOMEDISK" : "QUOTED")),
                  std::string::npos)
            << r.out;
    }
    // ~ stays what it is where it is no path, and inside a path.
    wt::write_file(rc, "WENDEL_DRIVE_C=" + dir.path + "/~/c.img\n");
    wt::CommandResult r = wt::run_program("mevort", {"C:"}, {{"WENDELRC", rc}, {"HOME", dir.path}});
    EXPECT_EQ(r.exit_code, 1);
    // No directory called ~ exists there, so the open fails, and the message must show the path
    // with its ~ unchanged.
    EXPECT_NE(r.err.find("cannot open '" + dir.path + "/~/c.img'"), std::string::npos) << r.err;
}

// SOURCE_DATE_EPOCH fixes every time stamp when WENDEL_NOW does not, in UTC
// whatever the time zone; mtools reads the stamps back.
TEST(PlatformSettings, SourceDateEpochGivesTheTimeOfEveryStamp) {
    wt::ScratchDir dir;
    const std::string img = dir.file("c.img");
    struct Case {
        std::map<std::string, std::string> env;
        const char* stamp;  // as mdir shows it
    };
    // 1700000000 is 22:13:20 UTC, which New York's clock would show as 17:13. Second 0 lies in
    // 1970, before FAT dates begin, and is raised to 1980-01-01. In the last case both are set and
    // WENDEL_NOW wins.
    const Case cases[] = {
        {{{"SOURCE_DATE_EPOCH", "1700000000"}, {"TZ", "America/New_York"}}, "2023-11-14  22:13"},
        {{{"SOURCE_DATE_EPOCH", "0"}}, "1980-01-01   0:00"},
        {{{"SOURCE_DATE_EPOCH", "1700000000"}, {"WENDEL_NOW", "2001-02-03 04:05:06"}}, "2001-02-03   4:05"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stamp);
        // Made anew for each case, since the directory created by the previous one would still be
        // there.
        wt::make_fat_image(img, 12, 1440);
        std::map<std::string, std::string> env = c.env;
        env["WENDEL_DRIVE_C"] = img;
        wt::CommandResult r = wt::run_program("bimrel", {"C:\\Neuer Ordner"}, env);
        ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        wt::CommandResult listing = wt::mtools(img, "mdir", "::/");
        // Stamp and name are sought as one piece, so a matching time on another entry does not
        // count.
        EXPECT_NE(listing.out.find(std::string(c.stamp) + "  Neuer Ordner"), std::string::npos) << listing.out;
        std::string report;
        EXPECT_TRUE(wt::fsck_clean(img, &report)) << report;
    }
    // The refusal holds for this variable as well, though it lacks the WENDEL_ prefix.
    EXPECT_EXIT(init_with({{"SOURCE_DATE_EPOCH", "yesterday"}}), testing::ExitedWithCode(1),
                "SOURCE_DATE_EPOCH: bad value 'yesterday'");
}

}  // namespace
