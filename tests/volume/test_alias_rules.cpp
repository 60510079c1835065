// The 8.3 alias rules without a directory: the first candidate of a long
// name and the numeric tails written into it (code page 850).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "volume/codepage.h"
#include "volume/entry.h"
#include "volume_testing.h"

namespace {

class AliasRules : public vt::LibraryTest {
  protected:
    void SetUp() override {
        settings({{"WENDEL_CODEPAGE", "850"}});
        select_code_page();
    }

    static std::string name11(const EntryInfo& e) { return std::string(e.short_base, 8) + std::string(e.short_ext, 3); }
};

TEST_F(AliasRules, FirstCandidateOfALongName) {
    struct Case {
        const char* long_name;  // code page 850
        const char* candidate;  // the 11 bytes of base and extension
        int base_length;
        int counter;  // the tail tried next
    };
    const Case cases[] = {
        {"readme.txt", "README  TXT", 6, 1},
        {"ABCDEFGH", "ABCDEFGH   ", 8, 1},
        {"ABCDEFGHI", "ABCDEF~1   ", 6, 2},
        {"a.b.c", "AB~1    C  ", 2, 2},
        {".profile", "~1      PRO", 0, 2},
        {"abc.defg", "ABC~1   DEF", 3, 2},
        {"a+b.tar.gz", "A_BTAR~1GZ ", 6, 2},
        {"Mein Brief.doc", "MEINBR~1DOC", 6, 2},
        {"x[1];y=2", "X_1__Y~1   ", 6, 2},
        {"\"*?\" <|>", "~1         ", 0, 2},
        {"", "~1         ", 0, 2},
        // Umlauts are upper-cased through the code page: u-umlaut 0x81 is
        // 0x9A; sharp s 0xE1 stays.
        {"gr\x81\341e.txt", "GR\x9A\341E   TXT", 5, 1},
        {"\201ber alles", "\232BERAL~1   ", 6, 2},
        // A first byte 0xE5 (O-tilde, its own upper case) would read as the
        // deleted mark: it is stored as 0x05.
        {"\xE5neu.txt", "\x05NEU    TXT", 4, 1},
    };
    for (const Case& c : cases) {
        EntryInfo e{};
        const AliasStart start = first_alias_candidate(c.long_name, e);
        EXPECT_EQ(name11(e), c.candidate) << c.long_name;
        EXPECT_EQ(start.base_length, c.base_length) << c.long_name;
        EXPECT_EQ(start.counter, c.counter) << c.long_name;
    }
}

TEST_F(AliasRules, NumericTailCutsTheBaseToEndWithinEightBytes) {
    struct Case {
        const char* long_name;
        int counter;
        const char* alias;
        int base_length;  // what write_tail returns
    };
    const Case cases[] = {
        {"abcdefgh 1", 2, "ABCDEF~2   ", 6},
        {"abcdefgh 1", 9, "ABCDEF~9   ", 6},
        {"abcdefgh 1", 10, "ABCDE~10   ", 5},
        {"abcdefgh 1", 100, "ABCD~100   ", 4},
        {"abcdefgh 1", 10000, "AB~10000   ", 2},
        {"ab cd.txt", 10, "ABCD~10 TXT", 4},
        // A short base keeps its bytes; the digits follow it.
        {"a b", 123, "AB~123     ", 2},
    };
    for (const Case& c : cases) {
        EntryInfo e{};
        const AliasStart start = first_alias_candidate(c.long_name, e);
        const int base_length = write_tail(e, start.base_length, static_cast<int16_t>(c.counter));
        EXPECT_EQ(name11(e), c.alias) << c.long_name << " ~" << c.counter;
        EXPECT_EQ(base_length, c.base_length) << c.long_name << " ~" << c.counter;
    }
}

}  // namespace
