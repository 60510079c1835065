// Code-page tables against iconv, the upper-case rule, the conversions and
// the refusal of an unsupported code page.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cache/cache.h"
#include "kinds/start.h"
#include "volume/codepage.h"
#include "volume_testing.h"

namespace {

using vt::captured;

// Checks the code-page tables for 437, 850, 852 and 866 and the conversions that use them. The
// tests go from the raw tables, compared with iconv, to the active tables that select() switches
// through the settings, and then to a whole library start. The active tables and the reverse map
// are shared state, so a test that converts text selects its page first.
class CodePages : public vt::LibraryTest {
  protected:
    void select(unsigned cp) {
        settings({{"WENDEL_CODEPAGE", std::to_string(cp)}});
        select_code_page();
    }
};

TEST_F(CodePages, UnicodeTablesAgreeWithIconv) {
    wt::ScratchDir dir;
    std::string all;
    for (int c = 0; c < 256; ++c) all += char(c);
    wt::write_file(dir.file("bytes"), all);
    for (unsigned cp : {437u, 850u, 852u, 866u}) {
        const CodePageTables* t = find_code_page(uint16_t(cp));
        ASSERT_NE(t, nullptr);
        wt::CommandResult r =
            wt::sh("iconv -f IBM" + std::to_string(cp) + " -t UCS-2LE " + wt::quote(dir.file("bytes")));
        // Two output bytes per input byte. The loop below reads up to index 511, so a shorter
        // answer has to stop the test here.
        ASSERT_EQ(r.out.size(), 512u) << cp;
        for (int c = 0; c < 256; ++c) {
            // Low byte first; without the uint8_t casts a signed char would spread its sign over
            // the high half. For 0xD5 in page 850 the bytes 0x31 and 0x01 give 0x0131.
            uint16_t u = uint16_t(uint8_t(r.out[2 * c]) | uint8_t(r.out[2 * c + 1]) << 8);
            EXPECT_EQ(t->unicode[c], u) << cp << " byte " << c;
        }
    }
    EXPECT_EQ(find_code_page(850)->unicode[0xD5], 0x0131);
    EXPECT_EQ(find_code_page(1252), nullptr);
}

TEST_F(CodePages, UpperCaseRuleAndItsExceptions) {
    struct Case {
        uint16_t cp;
        uint8_t c;
        uint8_t upper;
    };
    // Bytes that stay as they are matter as much as the changed ones: 0x83 stays in 437 but
    // becomes 0xB6 in 850.
    const std::vector<Case> cases = {
        {437, 'a', 'A'},   {437, 0x83, 0x83}, {437, 0x84, 0x8E}, {437, 0xE1, 0xE1},
        {437, 0x98, 0x98},  // y diaeresis: no capital in 437
        {437, 0xE5, 0xE5}, {437, 0xED, 0xED}, {850, 0x84, 0x8E}, {850, 0x9B, 0x9D},
        {850, 0x83, 0xB6}, {850, 0xD0, 0xD0}, {850, 0xD5, 0xD5}, {850, 0xE7, 0xE7},
        {852, 0x88, 0x9D}, {852, 0xAB, 0x8D}, {852, 0x8D, 0x8D}, {852, 0x92, 0x92},
        {866, 0xA0, 0x80}, {866, 0xEF, 0x9F}, {866, 'z', 'Z'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(find_code_page(c.cp)->upper[c.c], c.upper) << c.cp << " " << int(c.c);
    }
    for (const CodePageTables& t : code_page_directory) {
        for (int c = 0; c < 256; ++c) EXPECT_LT(t.upper[c], 256) << t.code_page;
    }
}

TEST_F(CodePages, EveryByteRoundTrips) {
    for (unsigned cp : {437u, 850u, 852u, 866u}) {
        select(cp);
        EXPECT_EQ(active_unicode_table, find_code_page(uint16_t(cp))->unicode);
        EXPECT_EQ(active_upper_table, find_code_page(uint16_t(cp))->upper);
        std::string all;
        // Byte 0 is left out since it ends the string; 255 characters and the terminator just fill
        // both buffers. Two bytes sharing one Unicode value could not both come back.
        for (int c = 1; c < 256; ++c) all += char(c);
        uint16_t wide[256];
        char back[256];
        EXPECT_EQ(oem_to_ucs2(all.c_str(), wide), 255);
        EXPECT_EQ(ucs2_to_oem(wide, back), 255);
        EXPECT_EQ(std::string(back), all) << cp;
    }
}

TEST_F(CodePages, Conversions) {
    struct Case {
        uint16_t cp;
        uint16_t u;
        uint8_t oem;
    };
    const std::vector<Case> cases = {
        {850, 0x00E4, 0x84}, {866, 0x00E4, '_'}, {850, 0x4E2D, '_'},  {850, 0x005F, 0x5F},
        {850, 0x0131, 0xD5}, {850, 0x2552, '_'}, {437, 0x2552, 0xD5}, {866, 0x044F, 0xEF},
    };
    // A reverse map kept from the page before would show: 0x00E4 gives 0x84 in 850 and must give
    // the underscore right after, in 866.
    for (const Case& c : cases) {
        select(c.cp);
        EXPECT_EQ(uint8_t(ucs2_char_to_oem(c.u)), c.oem) << c.cp << " " << c.u;
    }
    select(850);
    // The index is the high byte of the character. Page 850 has nothing in 0x4Exx, so 0x4E2D has
    // to become the underscore without a table to look in.
    EXPECT_EQ(reverse_map[0x4E], nullptr);
    EXPECT_EQ(oem_char_to_ucs2(0xD5), 0x0131);
    const uint16_t empty[1] = {0};
    char out[4] = {'x', 'x', 'x', 'x'};
    EXPECT_EQ(ucs2_to_oem(empty, out), 0);
    EXPECT_EQ(out[0], 0);
    uint16_t wide[4] = {9, 9, 9, 9};
    EXPECT_EQ(oem_to_ucs2("", wide), 0);
    EXPECT_EQ(wide[0], 0);
    const uint16_t name[] = {'G', 0x00FC, 0x4E2D, 'n', 0};
    char text[8];
    EXPECT_EQ(ucs2_to_oem(name, text), 4);
    EXPECT_EQ(std::string(text), "G\x81_n");
}

// The code page is refused before the cache takes any memory.
TEST_F(CodePages, UnsupportedCodePageEndsTheStart) {
    settings({{"WENDEL_CODEPAGE", "1252"}});
    use_virtual_memory = 0;
    int code = 0;
    std::string out = captured([] { library_start(); }, &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Codepage 1252 not supported\n");
    EXPECT_EQ(cache_ready, 0);

    // A refused start must not stand in the way of a later one in the same process.
    settings({{"WENDEL_CODEPAGE", "852"}});
    use_virtual_memory = 0;
    library_start();
    EXPECT_EQ(cache_ready, 1);
    EXPECT_EQ(active_unicode_table, find_code_page(852)->unicode);
}

}  // namespace
