// The library start shared by all seven programs, as processes on an image
// made by mkfs.fat and mtools: a code page without tables ends every program
// before it touches the drive.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// Each program with arguments that do their job on the fixture image: the
// control run without the code page setting shows that the refusal, not the
// arguments, is what stops the program.
struct Program {
    std::string name;
    std::vector<std::string> args;
    bool writes;
};

const std::vector<Program> programs = {
    {"mevort", {"C:"}, false},
    {"sirvan", {"C:\\"}, false},
    {"pelkon", {"C:\\Brief.txt", "C:\\Ziel\\"}, true},
    {"rasmet", {"C:\\Brief.txt"}, true},
    {"dorvik", {"C:\\Brief.txt", "Neuer Brief.txt"}, true},
    {"bimrel", {"C:\\Neuer Ordner"}, true},
    {"fentor", {"C:\\Leer"}, true},
};

TEST(Startup, UnsupportedCodePageEndsEveryProgram) {
    wt::ScratchDir dir;
    std::string base = dir.file("base.img"), image = dir.file("c.img");
    wt::make_fat_image(base, 16, 16384, "-n START");
    wt::write_file(dir.file("brief.txt"), "Hallo\r\n");
    ASSERT_NO_FATAL_FAILURE(wt::mtools_ok(base, "mcopy", wt::quote(dir.file("brief.txt")) + " ::/Brief.txt"));
    ASSERT_NO_FATAL_FAILURE(wt::mtools_ok(base, "mmd", "::/Leer ::/Ziel"));
    const std::string pristine = wt::read_file(base);

    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        // With no virtual-memory block to be had, a cache started before the
        // code page check would print message 52 ahead of the refusal.
        wt::write_file(image, pristine);
        wt::CommandResult r = wt::run_program(
            p.name, p.args, {{"WENDEL_DRIVE_C", image}, {"WENDEL_CODEPAGE", "1252"}, {"WENDEL_VM_BLOCKS", "0"}});
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "Codepage 1252 not supported\n");
        EXPECT_TRUE(wt::read_file(image) == pristine) << "the image changed";

        wt::write_file(image, pristine);
        r = wt::run_program(p.name, p.args, {{"WENDEL_DRIVE_C", image}});
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        EXPECT_EQ(wt::read_file(image) != pristine, p.writes) << r.out;
        std::string report;
        EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
    }
}

// The usage texts hold umlauts in code-page bytes; on a UTF-8 console each
// program prints them as UTF-8, the same text that iconv makes of the raw
// bytes. (mevort has no usage text.)
TEST(Startup, UsageTextsAreReadableOnAUtf8Console) {
    wt::ScratchDir dir;
    // sirvan's usage text is plain ASCII.
    for (const std::string name : {"pelkon", "rasmet", "sirvan", "dorvik", "bimrel", "fentor"}) {
        SCOPED_TRACE(name);
        wt::CommandResult raw = wt::run_program(name, {"/?"}, {{"WENDEL_CONSOLE", "raw"}});
        wt::CommandResult utf8 = wt::run_program(name, {"/?"}, {{"WENDEL_CONSOLE", "utf8"}});
        if (name != "sirvan") {
            ASSERT_NE(raw.out.find_first_of("\x81\x84\x94\xE1"), std::string::npos) << "no umlaut in the usage text";
        }
        wt::write_file(dir.file("raw.txt"), raw.out);
        wt::CommandResult converted = wt::sh("iconv -f CP850 -t UTF-8 " + wt::quote(dir.file("raw.txt")));
        ASSERT_EQ(converted.exit_code, 0) << converted.err;
        EXPECT_EQ(utf8.out, converted.out);
        EXPECT_EQ(utf8.exit_code, raw.exit_code);
    }
}

}  // namespace
