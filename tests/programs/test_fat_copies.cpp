// FAT copies that disagree: a writing program never carries the damage of
// the first copy into the second. Where the first copy of the FAT sector it
// writes holds values no sound FAT holds and the second differs, it stops
// with message 32 before either copy changes, so fsck.fat can still fall
// back on the second; where only the second copy is damaged, or the copies
// merely differ (a copy left behind by a cut), it writes as always and the
// copies agree again.
#include <gtest/gtest.h>

#include "robust_support.h"

namespace {

struct Geometry {
    uint32_t reserved = 0, sectors_per_fat = 0;
    uint32_t fat(int copy) const { return (reserved + copy * sectors_per_fat) * 512; }  // byte offset
};

Geometry geometry_of(const std::string& bytes) {
    return {rb::le(bytes, 14, 2), rb::le(bytes, 22, 2) ? rb::le(bytes, 22, 2) : rb::le(bytes, 36, 4)};
}

enum class Damage {
    first_copy_garbage,  // the first 64 bytes of the first copy's sector 0: entry 0 and clusters past the volume
    first_copy_media,    // entry 0 of the first copy with a byte that is no media byte
    second_copy_garbage,
    second_copy_behind,  // the second copy lacks the last file's chain, as after a cut between the copies
};

struct Program {
    std::string name;
    std::vector<std::string> args;
    std::string input;
};

const Program programs[] = {
    {"bimrel", {"C:\\Neu"}, ""},
    {"rasmet", {"C:\\G.BIN"}, ""},
    {"pelkon", {"D:\\Q.TXT", "C:\\"}, ""},
    {"pelkon", {"/c", "D:\\Q.TXT", "C:\\"}, ""},
};

TEST(FatCopies, TheDamageOfTheFirstCopyIsNeverCopied) {
    wt::ScratchDir work;
    const std::string base = work.file("base.img");
    for (const int bits : {16, 32}) {
        SCOPED_TRACE("FAT" + std::to_string(bits));
        wt::make_fat_image(base, bits, bits == 16 ? 8192 : 34 * 1024, "-s 1 -S 512");
        ASSERT_EQ(
            rb::populate(base, work.file("staging.tmp"),
                         {{"/G.BIN", rb::content(5000, 1)}, {"/Alt/", ""}, {"/Letzte.txt", rb::content(3000, 2)}}),
            "");
        const std::string source = work.file("source.img");
        wt::make_fat_image(source, 12, 1440, "-s 1 -S 512");
        ASSERT_EQ(rb::populate(source, work.file("staging.tmp"), {{"/Q.TXT", rb::content(1500, 3)}}), "");
        const std::string sound = wt::read_file(base);
        const Geometry g = geometry_of(sound);

        for (const Damage damage : {Damage::first_copy_garbage, Damage::first_copy_media, Damage::second_copy_garbage,
                                    Damage::second_copy_behind}) {
            std::string damaged = sound;
            const bool first_damaged = damage == Damage::first_copy_garbage || damage == Damage::first_copy_media;
            if (damage == Damage::first_copy_media) {
                damaged[g.fat(0)] = '\xE7';
            } else if (damage == Damage::second_copy_behind) {
                // The clusters of the last file, free in the second copy.
                const rb::Files files = rb::walk_image(base).nodes;
                const uint32_t width = bits == 16 ? 2 : 4;
                const rb::Node& last = files.at("/Letzte.txt");
                for (uint32_t c = last.first_cluster, n = 0; n < 6; ++c, ++n)
                    damaged.replace(g.fat(1) + c * width, width, std::string(width, '\0'));
            } else {
                const uint32_t at = g.fat(damage == Damage::first_copy_garbage ? 0 : 1);
                damaged.replace(at, 64, std::string(64, '\x5A'));
            }
            const std::string image = work.file("run.img");
            wt::write_file(image, damaged);
            const rb::FsckVerdict fsck_before = rb::fsck(image);
            ASSERT_NE(fsck_before.report.find("FATs differ"), std::string::npos) << fsck_before.report;

            for (const Program& p : programs) {
                SCOPED_TRACE(p.name + (p.args[0] == "/c" ? " /c" : "") + " damage " + std::to_string(int(damage)));
                wt::write_file(image, damaged);
                const wt::CommandResult r =
                    rb::run(p.name, p.args, {{"WENDEL_DRIVE_C", image}, {"WENDEL_DRIVE_D", source}}, p.input);
                const std::string after = wt::read_file(image);
                const rb::FsckVerdict verdict = rb::fsck(image);
                EXPECT_EQ(verdict.report.find("Both FATs appear to be corrupt"), std::string::npos) << verdict.report;
                if (first_damaged) {
                    EXPECT_EQ(r.exit_code, 1) << r.out;
                    // 32 where the copies are compared; a chain that the
                    // damage breaks is refused before that (37).
                    EXPECT_TRUE(r.out.find("Die FAT ist wahrscheinlich besch\204digt!(32)") != std::string::npos ||
                                r.out.find("FAT besch\204digt! ScanDisk aufrufen!(37)") != std::string::npos)
                        << r.out;
                    // Neither copy of the FAT changed; the sound one still shows every file.
                    EXPECT_EQ(after.substr(g.fat(0), 2 * (g.fat(1) - g.fat(0))),
                              damaged.substr(g.fat(0), 2 * (g.fat(1) - g.fat(0))));
                    EXPECT_NE(verdict.report.find("using second FAT"), std::string::npos) << verdict.report;
                } else {
                    EXPECT_EQ(r.exit_code, 0) << r.out;
                    // The first copy went over the second where the run wrote.
                    EXPECT_EQ(after.substr(g.fat(0), 512), after.substr(g.fat(1), 512));
                    EXPECT_TRUE(verdict.tolerable) << verdict.report;
                }
            }
        }
    }
}

}  // namespace
