// The judge of the power-cut and fault sweeps, held to what a user would
// check: images that a cut run could leave are made by hand from a FAT16
// image that mtools filled, and the judge must pass the harmless ones and
// name every loss. A judge that lets a file vanish under both of its names
// proves nothing about the write order it is asked about.
#include <gtest/gtest.h>

#include <functional>

#include "robust_support.h"

namespace {

// The fixed root of the image: its bytes, and slot by 8.3 name.
struct Root {
    std::string image;
    std::size_t first = 0, slots = 0, fat = 0;
    std::size_t slot_of(const std::string& name11) const {
        for (std::size_t i = 0; i < slots; ++i)
            if (image.compare(first + i * 32, 11, name11) == 0) return first + i * 32;
        ADD_FAILURE() << "no slot " << name11;
        return first;
    }
    std::size_t free_slot() const {
        for (std::size_t i = 0; i < slots; ++i)
            if (image[first + i * 32] == 0) return first + i * 32;
        return first;
    }
    void set16(std::size_t at, uint16_t v) {
        image[at] = char(v & 0xFF);
        image[at + 1] = char(v >> 8);
    }
    // Sets FAT entry c in both copies.
    void set_fat(uint32_t c, uint16_t v, uint32_t fat_bytes) {
        set16(fat + c * 2, v);
        set16(fat + fat_bytes + c * 2, v);
    }
};

TEST(Judge, PassesWhatACutMayLeaveAndNamesEveryLoss) {
    wt::ScratchDir dir;
    const std::string base = dir.file("base.img");
    wt::make_fat_image(base, 16, 8192, "-s 1 -S 512");
    ASSERT_EQ(rb::populate(base, dir.file("staging"),
                           {{"/KURZ.TXT", rb::content(3000, 1)},
                            {"/BESTAND.TXT", rb::content(700, 2)},
                            {"/ANDERE.TXT", rb::content(900, 3)}}),
              "");
    Root r;
    r.image = wt::read_file(base);
    const uint32_t reserved = rb::le(r.image, 14, 2), fats = rb::le(r.image, 16, 1), spf = rb::le(r.image, 22, 2);
    r.fat = std::size_t(reserved) * 512;
    r.first = std::size_t(reserved + fats * spf) * 512;
    r.slots = rb::le(r.image, 17, 2);
    const uint32_t fat_bytes = spf * 512;
    const Root pristine = r;
    const rb::Files before = rb::walk_image(base).nodes;

    // The run that went through: KURZ.TXT renamed to NEU.TXT in its slot.
    Root renamed = pristine;
    renamed.image.replace(renamed.slot_of("KURZ    TXT"), 11, "NEU     TXT");
    wt::write_file(dir.file("after.img"), renamed.image);
    const rb::Files after = rb::walk_image(dir.file("after.img")).nodes;
    const rb::Intent rename{{{"/KURZ.TXT", "/NEU.TXT"}}};

    struct Case {
        const char* what;
        std::function<void(Root&)> cut;  // from the image before the run
        rb::Intent intent;
        const char* found;  // "" when the judge must pass it
    };
    const uint32_t kurz_first = rb::le(pristine.image, pristine.slot_of("KURZ    TXT") + 26, 2);
    const std::vector<Case> cases = {
        {"nothing done yet", [](Root&) {}, rename, ""},
        {"the new name written, the old not yet deleted: both names on one chain",
         [](Root& x) {
             const std::size_t to = x.free_slot();
             x.image.replace(to, 32, x.image.substr(x.slot_of("KURZ    TXT"), 32));
             x.image.replace(to, 11, "NEU     TXT");
         },
         rename, ""},
        {"the same two names, but the run renames nothing",
         [](Root& x) {
             const std::size_t to = x.free_slot();
             x.image.replace(to, 32, x.image.substr(x.slot_of("KURZ    TXT"), 32));
             x.image.replace(to, 11, "NEU     TXT");
         },
         {},
         "cross-linked"},
        {"the old name deleted before the new one was written",
         [](Root& x) { x.image[x.slot_of("KURZ    TXT")] = char(0xE5); }, rename,
         "/KURZ.TXT: lost under its old and its new name /NEU.TXT"},
        {"an untouched file deleted", [](Root& x) { x.image[x.slot_of("BESTAND TXT")] = char(0xE5); }, rename,
         "/BESTAND.TXT: an untouched entry is gone"},
        {"a file that is there, with other bytes",
         [&](Root& x) { x.image[x.first + std::size_t(x.slots) * 32 + (kurz_first - 2) * 512] ^= 0x55; }, rename,
         "neither the old nor the new contents"},
        {"a cluster that no entry owns", [&](Root& x) { x.set_fat(4000, 0xFFF8, fat_bytes); }, rename, ""},
        {"another file cross-linked into the renamed one's chain",
         [&](Root& x) { x.set16(x.slot_of("ANDERE  TXT") + 26, uint16_t(kurz_first + 1)); }, rename, "cross-linked"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Root x = pristine;
        c.cut(x);
        const std::string image = dir.file("cut.img");
        wt::write_file(image, x.image);
        const std::string verdict = rb::judge(image, before, after, c.intent);
        if (std::string(c.found).empty())
            EXPECT_EQ(verdict, "");
        else
            EXPECT_NE(verdict.find(c.found), std::string::npos) << verdict;
    }
}

}  // namespace
