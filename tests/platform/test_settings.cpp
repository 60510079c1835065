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

struct Refusal {
    const char* name;
    const char* value;
    const char* message;  // regular expression on standard error
};

// Run in a forked child: the refusal ends the process.
void init_with(const std::vector<std::pair<std::string, std::string>>& vars) {
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    platform_init();
}

TEST(PlatformSettings, MalformedValuesAreRefusedAtStart) {
    wt::ScratchDir dir;
    std::string img = dir.file("c.img");
    wt::make_fat_image(img, 12, 1440);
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
        EXPECT_EXIT(init_with({{"WENDEL_DRIVE_C", img}, {c.name, c.value}}), testing::ExitedWithCode(1),
                    c.message);
    }
    // One drive cannot be both kinds.
    EXPECT_EXIT(init_with({{"WENDEL_DRIVE_C", img}, {"WENDEL_CDROM_C", img}}), testing::ExitedWithCode(1),
                "both set");
}

// A FIFO named where an image belongs is refused at start;
// nothing may wait in open() or in a first read for a writer that never
// comes. The child gives up after a while, so a wait shows as a failure.
TEST(PlatformSettings, SettingsThatAreNotImagesAreRefusedWithoutWaiting) {
    wt::ScratchDir dir;
    std::string fifo = dir.file("pipe"), fifo_iso = dir.file("pipe.iso"), fifo_cue = dir.file("pipe.cue");
    for (const std::string& f : {fifo, fifo_iso, fifo_cue}) ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
    std::string sheet = dir.file("disc.cue");
    wt::write_file(sheet, "FILE \"pipe\" BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\n");
    const std::string refusal = "is neither an image file nor a block device";
    const std::vector<std::vector<std::pair<std::string, std::string>>> cases = {
        {{"WENDEL_DRIVE_C", fifo}},
        {{"WENDEL_DRIVE_C", fifo}, {"WENDEL_READONLY_C", "1"}},
        {{"WENDEL_CDROM_E", fifo_iso}},
        {{"WENDEL_CDROM_E", fifo_cue}},
        {{"WENDEL_CDROM_E", sheet}},
    };
    for (const auto& vars : cases) {
        SCOPED_TRACE(vars.front().first + "=" + vars.front().second + (vars.size() > 1 ? " read-only" : ""));
        auto init = [&] {
            alarm(20);
            init_with(vars);
        };
        EXPECT_EXIT(init(), testing::ExitedWithCode(1), refusal);
    }
}

TEST(PlatformSettings, RcFileGivesDefaultsThatTheEnvironmentOverrides) {
    wt::ScratchDir dir;
    std::string rc = dir.file("wendelrc");
    wt::write_file(rc,
                   "# defaults\n\nWENDEL_CODEPAGE=437\nWENDEL_DATE_ORDER = 2\n"
                   "WENDEL_CURRENT_DRIVE=D\n");
    {
        wt::ScopedEnv env(Env{{"WENDELRC", rc}, {"WENDEL_DATE_ORDER", "0"}});
        EXPECT_EQ(dos_get_code_page(), 437);
        EXPECT_EQ(dos_get_date_order(), 0);
        EXPECT_EQ(dos_get_current_drive(), 3);
    }
    // An empty value in the environment switches the rc file's value off.
    {
        wt::ScopedEnv env(Env{{"WENDELRC", rc}, {"WENDEL_CODEPAGE", ""}});
        EXPECT_EQ(dos_get_code_page(), 850);
    }
    wt::write_file(rc, "WENDEL_CODEPAGE 437\n");
    EXPECT_EXIT(init_with({{"WENDELRC", rc}}), testing::ExitedWithCode(1), "line 1: expected NAME=VALUE");
    wt::write_file(rc, "WENDEL_DRVE_C=x.img\n");
    EXPECT_EXIT(init_with({{"WENDELRC", rc}}), testing::ExitedWithCode(1), "unknown setting 'WENDEL_DRVE_C'");
    EXPECT_EXIT(init_with({{"WENDELRC", dir.file("missing")}}), testing::ExitedWithCode(1),
                "cannot read settings file");
}

TEST(PlatformSettings, DosStateComesFromTheSettings) {
    struct VersionCase {
        const char* text;
        uint8_t major, minor;
    };
    for (const VersionCase& c : {VersionCase{"7.10", 7, 10}, VersionCase{"7.0", 7, 0},
                                 VersionCase{"6.22", 6, 22}, VersionCase{"7.1", 7, 10}}) {
        wt::ScopedEnv env(Env{{"WENDEL_DOS_VERSION", c.text}, {"WENDEL_DOS_OEM", "0"}});
        DosVersionRegs v = dos_get_version();
        EXPECT_EQ(v.major, c.major) << c.text;
        EXPECT_EQ(v.minor, c.minor) << c.text;
        EXPECT_EQ(v.oem, 0);
    }
    {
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
    EXPECT_EQ(t.hundredths, 0);
    std::string cwd = "unchanged";
    EXPECT_FALSE(dos_get_current_directory(3, cwd));
    EXPECT_EQ(cwd, "LANGEN~1\\SUB");
    EXPECT_FALSE(dos_get_current_directory(4, cwd));
    EXPECT_EQ(cwd, "");
    EXPECT_FALSE(dos_get_current_directory(0, cwd));  // current drive D:
    EXPECT_EQ(cwd, "");
    EXPECT_TRUE(dos_get_current_directory(5, cwd));   // E: has nothing mapped
    EXPECT_TRUE(dos_get_current_directory(27, cwd));
}

}  // namespace
