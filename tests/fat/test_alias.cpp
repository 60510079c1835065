// 8.3 aliases: the character classes, the alias of a long name written to a
// FAT directory (read back with mtools) and the alias of a CD-ROM name.
#include "write_fixture.h"

namespace fatwrite {
namespace {

// Pins down how names become 8.3 aliases, from single bytes up to whole directories. The byte and
// string helpers are checked without a volume. The FAT cases then run make_short_alias() or
// create_entry() on a mounted FAT16 image, where each created entry stays in the root directory
// and so changes the aliases that later names in the same test can get. The CD cases mount
// nothing, since make_cd_alias() takes its number from the caller instead of searching a
// directory.
TEST(AliasChars, ClassesOfEveryByte) {
    const std::string replaced = "+,;=[]";
    const std::string dropped = " \"*./:<>?\\|\x7F";
    for (int c = 0; c < 256; c++) {
        bool is_replaced = c != 0 && replaced.find(static_cast<char>(c)) != std::string::npos;
        // Bytes from 0x80 up fall into neither set, so the code page's accented letters count as
        // alias characters, and so do lower-case letters.
        bool is_dropped = c < 0x20 || (c != 0 && dropped.find(static_cast<char>(c)) != std::string::npos);
        EXPECT_EQ(is_replaced_char(static_cast<uint8_t>(c)), is_replaced ? 1 : 0) << c;
        EXPECT_EQ(is_alias_char(static_cast<uint8_t>(c)), (!is_replaced && !is_dropped) ? 1 : 0) << c;
    }
}

TEST(AliasChars, StringHelpers) {
    EXPECT_EQ(find_last_char("C:\\DIR\\NAME", '\\'), 6);
    EXPECT_EQ(find_last_char("NAME", '\\'), char_not_found);
    EXPECT_EQ(find_last_char("", '.'), char_not_found);
    EXPECT_EQ(find_last_char("a.b.c", '.'), 3);
    EXPECT_EQ(fits_alias_chars(""), 1);
    // '.' is no alias character in the class test above, yet a dotted name passes here as a whole.
    EXPECT_EQ(fits_alias_chars("READ.ME~1"), 1);
    EXPECT_EQ(fits_alias_chars("a b"), 0);
    EXPECT_EQ(fits_alias_chars("a+b"), 0);
    const uint16_t wide[] = {'a', 0x65E5, 'b', 0x65E5, 0};
    // The first match wins, unlike in find_last_char(): 0x65E5 stands at 1 and 3, and 1 is
    // returned.
    EXPECT_EQ(find_wide_char(wide, 0x65E5), 1);
    EXPECT_EQ(find_wide_char(wide, 'z'), -1);
}

struct AliasCase {
    const char* long_name;  // UTF-8, turned into code page 850
    const char* alias;      // dotted 8.3 form, UTF-8
};

class ShortAlias : public WriteTest {
  protected:
    void SetUp() override { mount(make_image(16, 8192, "-s 2")); }

    // Works out an alias without creating the entry, so the directory stays as it was and one case
    // cannot push the next to a higher tail. The checksum is recomputed over the 11 stored bytes,
    // padding included and without a dot, because long-name entries are tied to their short entry
    // by that sum.
    std::string alias(const std::string& name) {
        EntryInfo e = file_record(name);
        make_short_alias(volume, root(), e);
        char name11[11];
        memcpy(name11, e.short_base, 8);
        memcpy(name11 + 8, e.short_ext, 3);
        EXPECT_EQ(e.short_checksum, short_name_checksum(name11));
        return format_short_name(e);
    }

    // Leaves the new entry in the root directory, so its alias is taken for the calls that follow.
    EntryInfo create(const std::string& name) {
        EntryInfo e = file_record(name);
        EXPECT_EQ(create_entry(volume, root(), e, overwrite_never), create_ok) << name;
        return e;
    }
};

TEST_F(ShortAlias, FromLongNameInEmptyDirectory) {
    // The last dot splits off the extension and earlier dots vanish: 'a+b.tar.gz' gives A_BTAR and
    // GZ, then ~1. Any lost or replaced character forces a tail, even when the length fits:
    // 'x[1];y=2' would fill exactly eight places as X_1__Y_2 but becomes X_1__Y~1. A change of
    // case alone forces none.
    const AliasCase cases[] = {
        {"readme.txt", "README.TXT"},
        {"ABCDEFGH", "ABCDEFGH"},
        {"ABCDEFGHI", "ABCDEF~1"},
        {"a.b.c", "AB~1.C"},
        {"abc.defg", "ABC~1.DEF"},
        {".profile", "~1.PRO"},
        {".abc", "~1.ABC"},
        {"a+b.tar.gz", "A_BTAR~1.GZ"},
        {"Mein Brief.doc", "MEINBR~1.DOC"},
        {"Program Files", "PROGRA~1"},
        {"\"*?\" <|>", "~1"},
        {"", "~1"},
        {"x[1];y=2", "X_1__Y~1"},
        {"grüße.txt", "GRÜßE.TXT"},
        {"über alles", "ÜBERAL~1"},
    };
    for (const AliasCase& c : cases) EXPECT_EQ(alias(cp850(c.long_name)), cp850(c.alias)) << c.long_name;
}

TEST_F(ShortAlias, NumericTailCutsTheBaseAndNeverMovesRight) {
    std::vector<std::string> expected;
    for (int i = 1; i <= 9; i++) expected.push_back("PROGRA~" + std::to_string(i));
    expected.push_back("PROGR~10");
    // Names count from 0 but tails from 1, so 'Program Files 1' holds PROGRA~2 and 'Program Files
    // 9' holds PROGR~10; the checks at the end build on this shift.
    for (int i = 0; i < 10; i++) {
        EntryInfo e = create("Program Files " + std::to_string(i));
        EXPECT_EQ(alias_of(e), expected[i]);
    }
    // The tail takes its room from the base: ~9 leaves six letters, ~10 and ~99 five, ~100 four.
    // Only these steps are compared, but all 100 names must be created to use up the lower
    // numbers.
    const std::map<int, std::string> cut = {{9, "ABCDEF~9"}, {10, "ABCDE~10"}, {99, "ABCDE~99"}, {100, "ABCD~100"}};
    for (int i = 1; i <= 100; i++) {
        EntryInfo e = create("abcdefgh " + std::to_string(i));
        auto it = cut.find(i);
        if (it != cut.end()) {
            EXPECT_EQ(alias_of(e), it->second);
        }
    }
    // A fitting name whose alias another long name holds gets a tail too.
    EntryInfo other = file_record("Anderer Name");
    memcpy(other.short_base, "README  ", 8);
    memcpy(other.short_ext, "TXT", 3);
    ASSERT_EQ(create_entry(volume, root(), other, overwrite_never), create_ok);
    EXPECT_EQ(alias_of(other), "README.TXT");
    EXPECT_EQ(alias_of(create("readme.txt")), "README~1.TXT");
    // Case and the trailing dot do not make a new name, so this one collides with 'readme.txt'
    // itself and not just with its alias.
    EntryInfo again = file_record("Readme.txt.");
    EXPECT_EQ(create_entry(volume, root(), again, overwrite_never), create_exists);

    // A candidate held by an entry of the very same long name ends the
    // search with that entry's alias: PROGRA~1 belongs to another name.
    EntryInfo same = file_record("Program Files 1");
    // Called directly because the long name is already in the directory.
    make_short_alias(volume, root(), same);
    EXPECT_EQ(alias_of(same), "PROGRA~2");

    unmount();
    const std::pair<const char*, const char*> shown[] = {{"::/Program Files 9", "::/PROGR~10"},
                                                         {"::/abcdefgh 100", "::/ABCD~100"},
                                                         {"::/Anderer Name", "::/README.TXT"}};
    for (const auto& [name, alias] : shown)
        EXPECT_EQ(mtools("mshortname", wt::quote(name)).out, std::string(alias) + "\n");
    std::string dir = mtools("mdir", "-a ::/").out;
    size_t at = dir.find("README~1 TXT");
    ASSERT_NE(at, std::string::npos) << dir;
    // In mdir's row the long name starts 42 characters after the alias; it must come back in lower
    // case, as it was given.
    EXPECT_EQ(dir.substr(at, dir.find('\n', at) - at).substr(42), "readme.txt");
    expect_clean();
}

TEST_F(ShortAlias, GivenAliasKeptOnlyWhenFree) {
    EntryInfo a = file_record("erste Datei");
    memcpy(a.short_base, "FOO     ", 8);
    memcpy(a.short_ext, "BAR", 3);
    ASSERT_EQ(create_entry(volume, root(), a, overwrite_never), create_ok);
    EXPECT_EQ(alias_of(a), "FOO.BAR");

    EntryInfo b = file_record("zweite Datei");
    memcpy(b.short_base, "FOO     ", 8);
    memcpy(b.short_ext, "BAR", 3);
    // The taken FOO.BAR is dropped altogether: the new alias comes from the long name, not from
    // FOO with a tail.
    make_short_alias(volume, root(), b);
    EXPECT_EQ(alias_of(b), "ZWEITE~1");

    // A blank base (an ISO 9660 name '.TXT') is never kept.
    EntryInfo c = file_record("x.TXT");
    memcpy(c.short_base, "        ", 8);
    memcpy(c.short_ext, "TXT", 3);
    make_short_alias(volume, root(), c);
    EXPECT_EQ(alias_of(c), "X.TXT");

    expect_clean();
}

// Names that differ only in characters the code page cannot show are
// different names: the second one must not take over the first's alias
// (that would give two entries with one 8.3 name).
TEST_F(ShortAlias, SameCodePageTextDifferentUnicode) {
    // Both records share the code page text '__.txt'; only the UTF-16 names copied in below,
    // terminator included, tell them apart.
    EntryInfo a = file_record("__.txt");
    const uint16_t nihon[] = {0x65E5, 0x672C, '.', 't', 'x', 't', 0};
    const uint16_t china[] = {0x4E2D, 0x56FD, '.', 't', 'x', 't', 0};
    memcpy(a.unicode_name, nihon, sizeof nihon);
    ASSERT_EQ(create_entry(volume, root(), a, overwrite_never), create_ok);
    EntryInfo b = file_record("__.txt");
    memcpy(b.unicode_name, china, sizeof china);
    // Even with an overwriting mode the second name must get an entry of its own, which the ~1
    // tail and the two names in the listing show.
    ASSERT_EQ(create_entry(volume, root(), b, overwrite_plain), create_ok);
    EXPECT_EQ(alias_of(a), "__.TXT");
    EXPECT_EQ(alias_of(b), "__~1.TXT");
    unmount();
    std::string names = listing();
    EXPECT_NE(names.find("\xE6\x97\xA5\xE6\x9C\xAC.txt"), std::string::npos) << names;
    EXPECT_NE(names.find("\xE4\xB8\xAD\xE5\x9B\xBD.txt"), std::string::npos) << names;
    expect_clean();
}

// Code page 850 upper-cases o-tilde (0xE4) to O-tilde (0xE5), the deleted
// mark: the alias stores 0x05 instead, and the file stays visible.
TEST_F(ShortAlias, FirstByteE5IsStoredAs05) {
    // The escape is octal because it ends after three digits; a hex escape would swallow the 'd'
    // that follows as one more digit.
    EntryInfo a = create("\344dland.txt");
    EXPECT_EQ(std::string(a.short_base, 8), std::string("\005DLAND  "));
    // The uniqueness search must see the stored form to find the first ~1.
    EntryInfo b = create("\344dlandxyz.txt");
    EntryInfo c = create("\344dlandxyw.txt");
    EXPECT_EQ(std::string(b.short_base, 8), std::string("\005DLAND~1"));
    EXPECT_EQ(std::string(c.short_base, 8), std::string("\005DLAND~2"));
    unmount();
    std::string names = listing();
    for (const char* name : {"dland.txt", "dlandxyz.txt", "dlandxyw.txt"})
        EXPECT_NE(names.find(std::string("::/\xC3\xB5") + name), std::string::npos) << names;
    expect_clean();
}

class CdAlias : public testing::Test {
  protected:
    // A member, so the setting is in place before SetUp() selects the code page and lasts as long
    // as the fixture.
    wt::ScopedEnv env{std::map<std::string, std::string>{{"WENDEL_CODEPAGE", "850"}}};
    void SetUp() override { select_code_page(); }

    // Builds a bare CD-ROM volume and entry by hand. The '|' between base and extension keeps the
    // space padding visible in the comparison.
    std::string alias(uint16_t format, const std::string& name, uint8_t attributes, uint32_t file_number,
                      uint32_t dir_number, uint8_t* checksum = nullptr) {
        Volume v{};
        v.is_cdrom = 1;
        v.fat_type = fat_cdrom;
        v.cd_format = format;
        EntryInfo e{};
        snprintf(e.long_name, sizeof e.long_name, "%s", name.c_str());
        e.attributes = attributes;
        // A preset value that shows whether make_cd_alias() stored a new checksum or left the
        // field alone.
        e.short_checksum = 0xAB;
        make_cd_alias(v, e, file_number, dir_number);
        if (checksum) *checksum = e.short_checksum;
        return std::string(e.short_base, 8) + "|" + std::string(e.short_ext, 3);
    }
};

TEST_F(CdAlias, JolietAndIsoNames) {
    uint8_t sum = 0;
    EXPECT_EQ(alias(cd_joliet, "Ein langer Name.txt", 0, 6, 5, &sum), "EINLAN~6|TXT");
    EXPECT_EQ(sum, short_name_checksum("EINLAN~6TXT"));
    // A directory takes its tail from dir_number, here 5, where the file above took file_number 6.
    EXPECT_EQ(alias(cd_joliet, "Ein langer Name.txt", attr_directory, 6, 5), "EINLAN~5|TXT");
    EXPECT_EQ(alias(cd_joliet, "Ein langer Name.txt", 0, 10, 5), "EINLA~10|TXT");
    // The number is printed as a signed 16-bit value, so 0x8000 becomes -32768; with '~' that
    // fills seven places and leaves one letter of the base.
    EXPECT_EQ(alias(cd_joliet, "Ein langer Name.txt", 0, 0x8000, 5), "E~-32768|TXT");
    EXPECT_EQ(alias(cd_joliet, "readme.txt", 0, 6, 1, &sum), "README  |TXT");
    EXPECT_EQ(sum, 0xAB) << "a fitting name leaves the checksum alone";
    // The ISO 9660 form drops '+' where the FAT alias puts '_', and adds no tail for it.
    EXPECT_EQ(alias(cd_iso9660, "A+B.TXT", 0, 6, 1, &sum), "AB      |TXT");
    EXPECT_EQ(sum, 0xAB);
    EXPECT_EQ(alias(cd_iso9660, ".TXT", 0, 6, 1), "        |TXT");
    // ISO names are simply cut to eight and three characters, without a numeric tail.
    EXPECT_EQ(alias(cd_iso9660, "LONGFILENAME.TEXT", 0, 6, 1), "LONGFILE|TEX");
    // The dots of '.' and '..' are the name itself here, not the start of an extension.
    EXPECT_EQ(alias(cd_joliet, ".", attr_directory, 6, 1), ".       |   ");
    EXPECT_EQ(alias(cd_iso9660, "..", attr_directory, 6, 1), "..      |   ");
}

}  // namespace
}  // namespace fatwrite
