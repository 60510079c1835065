// Directory scanning and long-name assembly over images that mkfs.fat and
// mtools made; listings are checked against mdir of the same image, damaged
// directories are made by editing the entries byte by byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cdrom/cdrom.h"
#include "fat/fat.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

// mtools with host names in UTF-8.
wt::CommandResult mt(const std::string& image, const std::string& command) {
    // The tool with its options and operands comes first and the image option is added last, so
    // command can be a complete mtools call. An empty MTOOLSRC keeps the host's own mtools
    // settings from changing the result, and the UTF-8 locale lets names with umlauts come back as
    // the bytes the tests expect.
    return wt::sh("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + command + " -i " + wt::quote(image));
}

// ASSERT_EQ leaves only the function it stands in, which is why this returns void. After a failed
// tool call the test is marked failed, but the caller carries on with the image as it is.
void mt_ok(const std::string& image, const std::string& tool, const std::string& args) {
    const wt::CommandResult r = mt(image, tool + " " + args);
    ASSERT_EQ(r.exit_code, 0) << tool << " " << args << "\n" << r.err;
}

// Reads up to the zero terminator and encodes each 16-bit unit on its own, without joining
// surrogate pairs. For example 0x00E4 takes the two-byte branch: 0xC0 | 3 and 0x80 | 0x24 give C3
// A4.
std::string utf8_of(const uint16_t* ucs2) {
    std::string out;
    for (; *ucs2; ++ucs2) {
        const uint16_t c = *ucs2;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// One line of a listing: what mdir shows and what the scan gives.
struct Row {
    std::string name;     // long name, else the dotted 8.3 name (UTF-8)
    std::string unicode;  // long name from UCS-2, empty without one
    bool directory = false;
    uint32_t size = 0;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0;
    // Compares all fields, so rows from both sources must be filled by the same conventions:
    // directories have size 0, unicode is empty without a long name, and times stop at the minute
    // because mdir shows no seconds.
    bool operator==(const Row&) const = default;
};

// Lets googletest print readable rows when two listings differ. It has to stay in the namespace of
// Row to be found there.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.name << " | " << r.unicode << " | " << (r.directory ? "<DIR>" : std::to_string(r.size)) << " "
              << r.year << "-" << r.month << "-" << r.day << " " << r.hour << ":" << r.minute << "}";
}

// mdir -a -/ of the whole image: directory path (long names) -> rows.
std::map<std::string, std::vector<Row>> mdir_tree(const std::string& image) {
    // Parses the recursive listing line by line: a heading switches the current directory, and
    // each entry line after it becomes one row of that directory. Rows keep the order in which
    // mdir prints them, which is the order the scan is compared with.
    const wt::CommandResult r = mt(image, "mdir -a -/ ::/");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::vector<Row>> tree;
    std::istringstream in(r.out);
    std::string line, current;
    const std::regex heading("^Directory for ::(/.*)$");
    // Groups: 1 the 8.3 name in columns, 2 the size or <DIR>, 3 to 5 the date, 6 and 7 the time, 8
    // the long name if there is one. "DATEI    TXT        10 2021-03-04   5:06  Datei.txt" gives
    // "DATEI    TXT", "10", 2021, 03, 04, 5, 06 and "Datei.txt". A line without a long name still
    // needs the one blank after the minutes.
    const std::regex entry(R"(^(.*?) +(<DIR>|\d+) +(\d{4})-(\d{2})-(\d{2}) +(\d+):(\d{2}) (?: (.*))?$)");
    std::smatch m;
    while (std::getline(in, line)) {
        if (std::regex_match(line, m, heading)) {
            current = m[1];
            // Paths must be spelled as walk() builds them, without a slash at the end. The root is
            // only "/" and keeps it.
            if (current.size() > 1 && current.back() == '/') current.pop_back();
            // Creates the key even when no row follows, so that a directory without rows counts in
            // the comparison of tree sizes. walk() does the same.
            tree[current];
            continue;
        }
        // Skips the volume header in front of the first heading, and the totals and blank lines
        // between directories.
        if (current.empty() || !std::regex_match(line, m, entry)) continue;
        Row row;
        if (m[8].matched && m[8].length() > 0) {
            row.name = m[8];
            row.unicode = m[8];
        } else {
            // Without a long name the 8.3 columns are joined with a dot: "README   TXT" becomes
            // "README.TXT", while "." has no second part and stays as it is. unicode is left
            // empty, as the scan must give it for such an entry.
            std::istringstream parts(m[1].str());
            std::string base, ext;
            parts >> base >> ext;
            row.name = ext.empty() ? base : base + "." + ext;
        }
        row.directory = m[2] == "<DIR>";
        // The condition also keeps std::stoul away from "<DIR>", which it would answer with an
        // exception.
        row.size = row.directory ? 0 : static_cast<uint32_t>(std::stoul(m[2]));
        row.year = std::stoi(m[3]);
        row.month = std::stoi(m[4]);
        row.day = std::stoi(m[5]);
        row.hour = std::stoi(m[6]);
        row.minute = std::stoi(m[7]);
        tree[current].push_back(row);
    }
    return tree;
}

// Turns a scanned entry into the form mdir_tree() produces. The date word holds years since 1980
// from bit 9, the month in bits 5 to 8 and the day below; the time word holds hours from bit 11
// and minutes from bit 5. The two-second count in the low five bits is dropped, since mdir has
// nothing to compare it with.
Row row_of(const EntryInfo& e) {
    Row row;
    row.name = wt::cp850_to_utf8(e.long_name);
    row.unicode = utf8_of(e.unicode_name);
    row.directory = (e.attributes & attr_directory) != 0;
    row.size = row.directory ? 0 : e.file_size;
    row.year = 1980 + (e.write_date >> 9);
    row.month = (e.write_date >> 5) & 15;
    row.day = e.write_date & 31;
    row.hour = e.write_time >> 11;
    row.minute = (e.write_time >> 5) & 63;
    return row;
}

// The 32-byte entries of a FAT12/16 root area up to the end mark, as the
// boot sector places it.
struct RootArea {
    // Counted in bytes from the start of the image, not in sectors.
    size_t offset = 0;
    // Length of the whole area that the boot sector reserves, used or not.
    size_t bytes = 0;
};

uint16_t u16_at(const std::string& d, size_t o) {
    // The casts to uint8_t come first because char may be signed: a byte such as 0xF7 would
    // otherwise be sign-extended and spoil the high half of the result.
    return static_cast<uint16_t>(static_cast<uint8_t>(d[o]) | (static_cast<uint8_t>(d[o + 1]) << 8));
}

RootArea root_area(const std::string& image) {
    const std::string d = wt::read_file(image).substr(0, 512);
    // The root area follows the reserved sectors and the FAT copies. With 512-byte sectors, 1
    // reserved sector, 2 FATs of 9 sectors and 224 entries, it starts at (1 + 2 * 9) * 512 = 9728
    // and takes 224 * 32 = 7168 bytes. FAT32 keeps zeros in the fields at 17 and 22, so this works
    // for FAT12 and FAT16 only.
    const size_t bps = u16_at(d, 11), reserved = u16_at(d, 14), fats = static_cast<uint8_t>(d[16]);
    return RootArea{(reserved + fats * u16_at(d, 22)) * bps, u16_at(d, 17) * 32u};
}

std::vector<std::string> read_root(const std::string& image) {
    const RootArea area = root_area(image);
    const std::string d = wt::read_file(image);
    std::vector<std::string> entries;
    for (size_t o = 0; o < area.bytes; o += 32) {
        // A first byte of 0 ends the directory. Deleted entries start with 0xE5 and are therefore
        // kept in the list.
        if (d[area.offset + o] == 0) break;
        entries.push_back(d.substr(area.offset + o, 32));
    }
    return entries;
}

void write_root(const std::string& image, const std::vector<std::string>& entries) {
    const RootArea area = root_area(image);
    std::string d = wt::read_file(image);
    // Starting from zeros puts an end mark behind the last entry. Without it, a list shortened by
    // a test would leave old entries readable behind the new ones. A list that fills the area has
    // no end mark.
    std::string root(area.bytes, '\0');
    // The area cannot grow: a longer list would run over the data region that follows it, so it is
    // refused before the image is touched.
    ASSERT_LE(entries.size() * 32, area.bytes);
    for (size_t i = 0; i < entries.size(); ++i) root.replace(i * 32, 32, entries[i]);
    d.replace(area.offset, area.bytes, root);
    wt::write_file(image, d);
}

bool is_long_entry(const std::string& e) { return static_cast<uint8_t>(e[11]) == 0x0F; }

// Index of the 8.3 entry whose stored name is name11.
size_t short_index(const std::vector<std::string>& entries, const std::string& name11) {
    // name11 is the stored form: 11 characters, padded with blanks and without a dot, as in "PLAIN
    // TXT". Long-name entries are passed over because their first 11 bytes are not an 8.3 name.
    for (size_t i = 0; i < entries.size(); ++i)
        if (!is_long_entry(entries[i]) && entries[i].substr(0, 11) == name11) return i;
    // A miss marks the test as failed but does not stop it. The 0 returned is just a valid-looking
    // index, so later messages of the same test may be consequences of this one.
    ADD_FAILURE() << "no entry " << name11;
    return 0;
}

// First index of the long-name run in front of the 8.3 entry at i.
size_t run_start(const std::vector<std::string>& entries, size_t i) {
    while (i > 0 && is_long_entry(entries[i - 1])) --i;
    // Equals the index passed in when no long-name entry stands in front. Checksums and sequence
    // numbers are not looked at, so a stray run directly in front is counted too.
    return i;
}

// Fixture for one mounted image at a time. mount() connects an image file to drive C through
// environment variables and fills volume, which scan() and walk() then read through; populated()
// and add_files() build images with mkfs.fat and mtools beforehand. The library's settings and
// cache are global, so mount() and TearDown() both go through unmount() first.
class DirTest : public testing::Test {
  protected:
    void mount(const std::string& image, std::map<std::string, std::string> vars = {}) {
        unmount();
        // The image is set whatever the caller passed, while the console mode is only a default:
        // emplace leaves an existing value alone.
        vars["WENDEL_DRIVE_C"] = image;
        vars.emplace("WENDEL_CONSOLE", "raw");
        // The variables must be in place before library_start() and mount_volume(), and they stay
        // set until unmount() drops this object.
        env_ = std::make_unique<wt::ScopedEnv>(vars);
        // These are globals of the library. Setting them here keeps a value left by an earlier
        // test from carrying over into this one.
        cache_disabled = 0;
        use_virtual_memory = 1;
        library_start();
        // Drives count from 0 for A, so 2 is C. The assertion leaves only mount(), not the test
        // that called it.
        ASSERT_EQ(mount_volume(2, volume), 0);
    }
    void unmount() {
        // The cache is closed while the variables that name the image are still set. This runs
        // once more from TearDown() after a test has unmounted by itself, and resetting the empty
        // pointer is harmless.
        cache_shutdown();
        env_.reset();
    }
    void TearDown() override { unmount(); }

    // Start cluster 0 stands for the root on all three FAT types; on FAT32 the reader then follows
    // the root's cluster chain. Reading advances a cursor, so each scan needs a new one.
    DirCursor root_cursor() { return DirCursor{0, 0, 0, 6, 1, 0}; }

    // Reads on until an entry with an empty long_name comes back, which is how the reader reports
    // the end. The cursor is a copy, so the caller's own does not move. The limit makes a
    // directory chain that runs in a circle come back as a long list instead of hanging the test.
    std::vector<EntryInfo> scan(DirCursor cursor, const char* pattern = "*", uint16_t flags = 0,
                                size_t limit = 100000) {
        std::vector<EntryInfo> found;
        for (;;) {
            EntryInfo e = read_dir_entry(volume, pattern, &cursor, flags);
            if (e.long_name[0] == 0) break;
            found.push_back(e);
            if (found.size() >= limit) break;
        }
        return found;
    }

    std::vector<std::string> names(const std::vector<EntryInfo>& entries) {
        std::vector<std::string> out;
        for (const EntryInfo& e : entries) out.push_back(wt::cp850_to_utf8(e.long_name));
        return out;
    }

    void walk(DirCursor cursor, const std::string& path, std::map<std::string, std::vector<Row>>& tree) {
        tree[path];
        for (const EntryInfo& e : scan(cursor)) {
            tree[path].push_back(row_of(e));
            const std::string name = e.long_name;
            // "." and ".." are recorded as rows, as mdir lists them, but not entered: they lead
            // back to the same directory and its parent, and the recursion would not end.
            if ((e.attributes & attr_directory) && name != "." && name != "..")
                walk(fresh_cursor(e), (path == "/" ? "" : path) + "/" + wt::cp850_to_utf8(e.long_name), tree);
        }
    }

    // Host files with a fixed time, copied with mcopy -m.
    void add_files(const std::string& image, const std::string& target, const std::vector<std::string>& files,
                   const std::string& when = "2021-03-04 05:06:08") {
        const std::string host = dir.file("host");
        // Starts from an empty host directory, so that files of an earlier call are not left lying
        // beside the new ones.
        wt::sh("rm -rf " + wt::quote(host) + " && mkdir -p " + wt::quote(host));
        std::string args = "-m";
        for (size_t i = 0; i < files.size(); ++i) {
            const std::string path = host + "/" + files[i];
            // Sizes rise with the position, 10, 47, 84 and so on, so rows that were mixed up show
            // in the size as well as in the name.
            wt::write_file(path, std::string(10 + 37 * i, 'a' + static_cast<char>(i % 26)));
            // FAT stores seconds in steps of two, so tests that check the exact time word need an
            // even number of seconds here. The option -m makes mcopy take this time over instead
            // of the current one.
            wt::sh("touch -d " + wt::quote(when) + " " + wt::quote(path));
            args += " " + wt::quote(path);
        }
        mt_ok(image, "mcopy", args + " " + wt::quote(target));
    }

    // The same tree on every FAT type: long names of 13, 14 and 255
    // characters, umlauts, a hidden file, nested directories, a label, and
    // enough entries that a FAT32 root takes several clusters.
    std::string populated(int bits) {
        const std::string image = dir.file("fat" + std::to_string(bits) + ".img");
        // One sector per cluster keeps directories short of room, so that they spread over several
        // clusters, and gives the 40960 KiB image the more than 65525 clusters that FAT32 needs.
        wt::make_fat_image(image, bits, bits == 12 ? 1440 : bits == 16 ? 16384 : 40960, "-s 1 -n WENDEL");
        // The sharp s ends in the octal escape \237 because a hex escape has no fixed length and
        // would swallow the "e" behind it. 251 letters and ".txt" make the longest name allowed,
        // 255 characters.
        add_files(image, "::/",
                  {"Datei.txt", "README.TXT", "Thirteen_char", "Fourteen_chars", "Gr\xC3\xBC\xC3\237e.txt",
                   std::string(251, 'N') + ".txt", "Versteckt.sys", "\xC3\x84rger mit \xC3\x96l.doc"});
        mt_ok(image, "mattrib", "+h ::/Versteckt.sys");
        mt_ok(image, "mmd", wt::quote("::/Program Files"));
        mt_ok(image, "mmd", wt::quote("::/Lange Namen"));
        mt_ok(image, "mmd", wt::quote("::/Lange Namen/Sub dir"));
        mt_ok(image, "mmd", wt::quote("::/Lange Namen/Sub dir/Tiefer Ordner"));
        add_files(image, "::/Lange Namen/Sub dir/Tiefer Ordner", {"Ganz unten.txt", "ZWEITE.DAT"});
        add_files(image, "::/Program Files", {"Setup Programm.exe"}, "1999-12-31 23:59:58");
        std::vector<std::string> many;
        // Each of these names has 18 or 19 characters and takes two long-name entries and one 8.3
        // entry. 30 names fill 90 slots, and at 16 slots in a 512-byte cluster that is at least
        // six clusters.
        for (int i = 0; i < 30; ++i) many.push_back("Datei Nummer " + std::to_string(i) + ".txt");
        add_files(image, "::/", many, "2010-06-15 12:30:00");
        return image;
    }

    wt::ScratchDir dir;
    Volume volume;
    std::unique_ptr<wt::ScopedEnv> env_;
};

TEST_F(DirTest, WholeTreeMatchesMdirOnEveryFatType) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE(testing::Message() << "FAT" << bits);
        const std::string image = populated(bits);
        const auto expected = mdir_tree(image);
        mount(image);
        ASSERT_EQ(volume.fat_type, bits == 12 ? fat12 : bits == 16 ? fat16 : fat32);
        std::map<std::string, std::vector<Row>> tree;
        walk(root_cursor(), "/", tree);
        // Checked before the loop, because tree[path] there would quietly create a directory that
        // the scan had missed, and directories that only the scan found would not be visited at
        // all.
        ASSERT_EQ(tree.size(), expected.size());
        for (const auto& [path, rows] : expected) {
            SCOPED_TRACE(path);
            EXPECT_EQ(tree[path], rows);
        }
        // The names that fill one long-name entry exactly, or need 20.
        const auto root = scan(root_cursor());
        auto has = [&](const std::string& n) {
            for (const EntryInfo& e : root)
                if (n == e.long_name) return true;
            return false;
        };
        EXPECT_TRUE(has("Thirteen_char"));
        EXPECT_TRUE(has("Fourteen_chars"));
        EXPECT_TRUE(has(std::string(251, 'N') + ".txt"));
        if (bits == 32) {
            // Cursor 0 is the root chain; several clusters of it were read.
            DirCursor cursor = root_cursor();
            // Only the cursor is wanted, so the entries are dropped. Having left the root's first
            // cluster by the end proves that the chain was followed.
            while (read_dir_entry(volume, "*", &cursor, 0).long_name[0]) {
            }
            EXPECT_NE(cursor.cluster, volume.root_cluster);
        }
    }
}

TEST_F(DirTest, EntryFieldsAndCursorAfterAMatch) {
    const std::string image = populated(16);
    mount(image);
    DirCursor cursor = root_cursor();
    const EntryInfo e = read_dir_entry(volume, "Datei.txt", &cursor, 1);
    ASSERT_STREQ(e.long_name, "Datei.txt");
    EXPECT_EQ(std::string(e.short_base, 8), "DATEI   ");
    EXPECT_EQ(std::string(e.short_ext, 3), "TXT");
    EXPECT_EQ(e.short_checksum, short_name_checksum("DATEI   TXT"));
    EXPECT_EQ(e.file_size, 10u);
    // 2021-03-04 is (41 << 9) | (3 << 5) | 4 = 0x5264. In the time word below, the last 4 stands
    // for 8 seconds, stored in steps of two.
    EXPECT_EQ(e.write_date, ((2021 - 1980) << 9) | (3 << 5) | 4);
    EXPECT_EQ(e.write_time, (5 << 11) | (6 << 5) | 4);
    EXPECT_EQ(e.reserved, 0);
    EXPECT_EQ(e.attributes & attr_directory, 0);

    // The cursor stands just behind the 8.3 entry: that slot holds it, and
    // the slot before it the long-name entry with its checksum.
    const RootArea area = root_area(image);
    const std::string d = wt::read_file(image);
    // Slot number within the root: whole sectors already passed, plus the index in the current
    // one, minus one because the cursor stands behind the entry. Sector 2 and index 5 give 2 * 16
    // + 5 - 1 = 36. This works because a FAT16 root is one unbroken area.
    const size_t slot = ((cursor.sector_index * volume.bytes_per_sector) / 32) + cursor.entry_index - 1;
    const std::string sfn = d.substr(area.offset + slot * 32, 32);
    const std::string lfn = d.substr(area.offset + (slot - 1) * 32, 32);
    EXPECT_EQ(sfn.substr(0, 11), "DATEI   TXT");
    EXPECT_EQ(static_cast<uint8_t>(lfn[13]), e.short_checksum);
    EXPECT_EQ(std::memcmp(e.creation_info, sfn.data() + 12, 8), 0);
    // Offset 26 holds the low 16 bits of the start cluster, which is the whole number on FAT16.
    EXPECT_EQ(e.start_cluster, u16_at(sfn, 26));
}

TEST_F(DirTest, FlagsChooseTheNameAndTheTest) {
    const std::string image = populated(16);
    mount(image);
    struct Case {
        const char* pattern;
        uint16_t flags;
        const char* first;  // long_name of the first match, "" for none
    };
    // Flag 1 asks for an exact comparison instead of wildcards, and flag 2 lets the 8.3 name match
    // as well; 3 combines them. So "PROGRA~1" finds the directory with 3 but not with 1, and
    // "PROGRA~?" finds it with 2 but not with 0. The result carries the long name even when the
    // 8.3 name matched.
    const Case cases[] = {
        {"PROGRA~1", 3, "Program Files"},
        {"progra~1", 3, "Program Files"},
        {"PROGRA~1", 1, ""},  // an entry with a long name is found by it only
        {"program files", 1, "Program Files"},
        {"PROGRA~?", 2, "Program Files"},
        {"PROGRA~?", 0, ""},
        {"*Files", 0, "Program Files"},
        {"README.TXT", 1, "README.TXT"},
        {"readme.txt", 3, "README.TXT"},
        {"DATEI.TXT", 3, "Datei.txt"},
        {"*.TXT", 1, ""},  // exact: only "*" alone is special
        {"*", 1, "Datei.txt"},
        {nullptr, 0, "Datei.txt"},
        {"", 1, "Datei.txt"},
        {"\x8ERGER*", 0, "\x8Erger mit \x99l.doc"},
        {"Versteckt.sys", 1, "Versteckt.sys"},  // hidden entries are entries
        {"WENDEL", 3, ""},                      // the volume label is never returned
        {"NOSUCH*", 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.pattern ? c.pattern : "(null)") << " flags " << c.flags);
        DirCursor cursor = root_cursor();
        const EntryInfo e = read_dir_entry(volume, c.pattern, &cursor, c.flags);
        EXPECT_STREQ(e.long_name, c.first);
        if (!*c.first) {
            // A miss must leave the 8.3 fields empty too, not filled from the last entry that was
            // looked at.
            EXPECT_EQ(e.short_base[0], 0);
            EXPECT_EQ(e.short_ext[0], 0);
        }
    }
    // Without a cursor the reader returns an empty entry.
    EXPECT_EQ(read_dir_entry(volume, "*", nullptr, 0).long_name[0], 0);
}

TEST_F(DirTest, DamagedLongNames) {
    const std::string base = dir.file("base.img");
    wt::make_fat_image(base, 16, 16384, "-s 1");
    add_files(base, "::/",
              {"First long name.txt", "Second long name.txt", "PLAIN.TXT", "A name that needs three entries.txt"});
    const std::vector<std::string> original = read_root(base);
    const size_t first = short_index(original, "FIRSTL~1TXT");
    const size_t second = short_index(original, "SECOND~1TXT");
    const size_t plain = short_index(original, "PLAIN   TXT");
    const size_t three = short_index(original, "ANAMET~1TXT");
    // The name has 35 characters, and at 13 per entry that makes three entries. The cases below
    // that cut into this run or multiply it rely on that number.
    ASSERT_EQ(three - run_start(original, three), 3u);
    // mtools' checksums agree with ours.
    for (size_t i : {first, second, three})
        EXPECT_EQ(static_cast<uint8_t>(original[i - 1][13]), short_name_checksum(original[i].data()));

    const std::string f = "First long name.txt", s = "Second long name.txt", p = "PLAIN.TXT",
                      t = "A name that needs three entries.txt";
    using Entries = std::vector<std::string>;
    // Each case edits a copy of the root entries and names the listing expected from it. The
    // lambdas use indexes found in the undamaged list, so these hold only until a case inserts or
    // erases something in front of them.
    struct Case {
        const char* what;
        std::function<void(Entries&)> damage;
        std::vector<std::string> listing;
    };
    const std::vector<Case> cases = {
        {"intact", [](Entries&) {}, {f, s, p, t}},
        {"checksum that fits no entry",
         [&](Entries& e) {
             // XOR with a nonzero value changes each checksum byte for certain, whatever it was.
             // The reader must then drop the long name and show the 8.3 one.
             for (size_t i = run_start(e, first); i < first; ++i) e[i][13] = static_cast<char>(e[i][13] ^ 0x55);
         },
         {"FIRSTL~1.TXT", s, p, t}},
        {"checksum 0 is never compared",
         [&](Entries& e) {
             for (size_t i = run_start(e, first); i < first; ++i) e[i][13] = 0;
         },
         {f, s, p, t}},
        {"another name's long-name entries in front",
         [&](Entries& e) { e.erase(e.begin() + static_cast<long>(first)); },
         {s, p, t}},
        {"stray long-name entries in front of a plain entry",
         [&](Entries& e) {
             // A copy, not a pair of iterators into e: the insertion below may move the vector's
             // storage.
             const Entries run(e.begin() + static_cast<long>(run_start(e, first)),
                               e.begin() + static_cast<long>(first));
             // The insertion comes before the erasure because plain lies behind first: inserting
             // there leaves the index first valid, while erasing first would shift plain.
             e.insert(e.begin() + static_cast<long>(plain), run.begin(), run.end());
             // The + 1 takes the 8.3 entry along with its run, so that only the stray copy is left
             // of that file.
             e.erase(e.begin() + static_cast<long>(run_start(e, first)), e.begin() + static_cast<long>(first) + 1);
         },
         {s, p, t}},
        {"deleted long-name entry within a name",
         [&](Entries& e) {
             // The copy is marked deleted and placed between the last two long-name entries. The
             // reader has to step over it without losing the part of the name already collected.
             std::string deleted = e[three - 2];
             deleted[0] = static_cast<char>(0xE5);
             e.insert(e.begin() + static_cast<long>(three - 1), deleted);
         },
         {f, s, p, t}},
        {"deleted 8.3 entry takes its long name along",
         [&](Entries& e) { e[second][0] = static_cast<char>(0xE5); },
         {f, p, t}},
        {"more long-name entries than any name has",
         [&](Entries& e) {
             const Entries run(e.begin() + static_cast<long>(run_start(e, three)),
                               e.begin() + static_cast<long>(three));
             // Seven copies and the original make 8 * 3 = 24 long-name entries, more than the 20
             // that 255 characters need. The index three lies inside the grown run after the first
             // insertion, so run_start() finds the same beginning each time.
             for (int k = 0; k < 7; ++k)
                 e.insert(e.begin() + static_cast<long>(run_start(e, three)), run.begin(), run.end());
         },
         {f, s, p, "ANAMET~1.TXT"}},
    };
    const std::string image = dir.file("damaged.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wt::sh("cp " + wt::quote(base) + " " + wt::quote(image));
        // Starts again from the undamaged list, so the damage of one case does not reach the next.
        Entries entries = original;
        c.damage(entries);
        write_root(image, entries);
        mount(image);
        const auto found = scan(root_cursor());
        EXPECT_EQ(names(found), c.listing);
        // An entry under its 8.3 name has no UCS-2 name; one with a long name
        // has the same name in UCS-2.
        for (const EntryInfo& e : found)
            EXPECT_EQ(utf8_of(e.unicode_name), std::strchr(e.long_name, '~') || !std::strcmp(e.long_name, "PLAIN.TXT")
                                                   ? std::string()
                                                   : std::string(e.long_name));
    }
}

TEST_F(DirTest, FullSectorsEndWithTheChainOrTheRootArea) {
    // A subdirectory whose only cluster is full: no end mark anywhere.
    const std::string sub = dir.file("sub.img");
    wt::make_fat_image(sub, 16, 16384, "-s 1");
    mt_ok(sub, "mmd", "::/FULL");
    std::vector<std::string> files;
    // With "." and ".." these 14 make 16 entries, as many as a 512-byte cluster holds. The names
    // are plain 8.3 ones and need no long-name entries.
    for (int i = 1; i <= 14; ++i) files.push_back("F" + std::to_string(i) + ".TXT");
    add_files(sub, "::/FULL", files);
    mount(sub);
    DirCursor cursor = root_cursor();
    const EntryInfo full = read_dir_entry(volume, "FULL", &cursor, 1);
    ASSERT_STREQ(full.long_name, "FULL");
    cursor = fresh_cursor(full);
    std::vector<std::string> listed;
    // Written out instead of calling scan(), because the cursor has to be looked at right after
    // the sixteenth entry.
    for (;;) {
        const EntryInfo e = read_dir_entry(volume, "*", &cursor, 0);
        if (!e.long_name[0]) {
            EXPECT_EQ(e.unicode_name[0], 0);
            break;
        }
        listed.push_back(e.long_name);
        if (listed.size() == 16) {
            // The last entry of the sector: the cursor says the sector is done.
            EXPECT_EQ(cursor.entry_index, volume.bytes_per_sector / 32);
            EXPECT_EQ(cursor.sector_index, 0u);
        }
        // Also ends the loop if the reader runs past the full cluster and keeps returning entries.
        ASSERT_LE(listed.size(), 16u);
    }
    EXPECT_EQ(listed.size(), 16u);
    EXPECT_EQ(listed[0], ".");
    EXPECT_EQ(listed[1], "..");
    EXPECT_EQ(listed[15], "F14.TXT");

    // A fixed root of one sector, all 16 slots used.
    const std::string root = dir.file("root.img");
    // 16 root entries of 32 bytes are exactly one sector. No volume label is set, since it would
    // take one of the slots.
    wt::make_fat_image(root, 12, 1440, "-r 16");
    files.clear();
    for (int i = 1; i <= 16; ++i) files.push_back("R" + std::to_string(i) + ".TXT");
    add_files(root, "::/", files);
    mount(root);
    ASSERT_EQ(volume.root_sectors, 1);
    const auto entries = scan(root_cursor());
    ASSERT_EQ(entries.size(), 16u);
    EXPECT_STREQ(entries[15].long_name, "R16.TXT");
}

TEST_F(DirTest, DamagedDirectoryChainsEnd) {
    const std::string base = dir.file("chain.img");
    wt::make_fat_image(base, 16, 16384, "-s 1");
    mt_ok(base, "mmd", "::/LOOP");
    std::vector<std::string> files;
    for (int i = 1; i <= 20; ++i) files.push_back("F" + std::to_string(i) + ".TXT");
    add_files(base, "::/LOOP", files);
    const std::vector<std::string> root = read_root(base);
    // Start cluster of LOOP, and below it the cluster that c1's FAT entry links to. A FAT16 entry
    // has two bytes, so that of cluster n lies at fat + 2 * n.
    const uint16_t c1 = u16_at(root[short_index(root, "LOOP       ")], 26);
    const std::string bytes = wt::read_file(base);
    const size_t fat = u16_at(bytes, 14) * 512u;
    const uint16_t c2 = u16_at(bytes, fat + 2u * c1);
    ASSERT_GE(c2, 2);
    ASSERT_EQ(u16_at(bytes, fat + 2u * c2), 0xFFFF);  // two clusters: 22 entries

    struct Case {
        const char* what;
        uint16_t cluster, value;   // FAT entry changed
        size_t at_least, at_most;  // entries listed
    };
    // The first cluster is full and has no end mark, so its FAT entry alone decides whether
    // reading goes on. With an unusable link only its 16 of the 22 entries are left. The circular
    // chains may repeat entries for a few rounds but have to stop, hence the upper bounds.
    const Case cases[] = {
        {"intact", c2, 0xFFFF, 22, 22},
        {"second cluster back to the first", c2, c1, 22, 4 * 22},
        {"first cluster to itself", c1, c1, 16, 4 * 16},
        {"bad-cluster mark", c1, 0xFFF7, 16, 16},
        {"past the last cluster", c1, 0xFFF0, 16, 16},
        {"cluster 1", c1, 1, 16, 16},
    };
    const std::string image = dir.file("chain-damaged.img");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string d = bytes;
        // Low byte first, and only in the first copy of the FAT; the second keeps the intact
        // chain.
        d[fat + 2u * c.cluster] = static_cast<char>(c.value & 0xFF);
        d[fat + 2u * c.cluster + 1] = static_cast<char>(c.value >> 8);
        wt::write_file(image, d);
        mount(image);
        DirCursor cursor = root_cursor();
        const EntryInfo loop = read_dir_entry(volume, "LOOP", &cursor, 1);
        ASSERT_STREQ(loop.long_name, "LOOP");
        // The limit turns an endless chain into a list of 100000 entries, which then fails the
        // upper bound below.
        const auto found = scan(fresh_cursor(loop), "*", 0, 100000);
        EXPECT_GE(found.size(), c.at_least);
        EXPECT_LE(found.size(), c.at_most);
    }

    // A start cluster that names no data cluster gives nothing.
    mount(base);
    // Below the first data cluster 2, just past the last one, and an end-of-chain value. 0 is
    // missing because it means the root.
    for (uint32_t start : {1u, volume.cluster_limit, 0x0FFFFFF8u}) {
        DirCursor cursor{start, 0, 0, 6, 1, 0};
        EXPECT_EQ(read_dir_entry(volume, "*", &cursor, 0).long_name[0], 0);
    }
}

TEST_F(DirTest, UnreadableDirectorySectorIsFatal) {
    const std::string image = populated(16);
    // The fault is set once the volume is mounted; the settings are read
    // again then, which only a cache in conventional memory outlives.
    mount(image, {{"WENDEL_VIRTUAL_MEMORY", "0"}});
    const uint32_t root = volume.first_root_sector;
    flush_cache();
    wt::ScopedEnv faults({{"WENDEL_DRIVE_C", image},
                          {"WENDEL_CONSOLE", "raw"},
                          {"WENDEL_VIRTUAL_MEMORY", "0"},
                          {"WENDEL_FAIL_READ_C", std::to_string(root)}});
    testing::internal::CaptureStdout();
    // Not an exit code in use here, so a read that returns normally leaves -1 and fails the check
    // for 1.
    int code = -1;
    try {
        DirCursor cursor = root_cursor();
        read_dir_entry(volume, "*", &cursor, 0);
    } catch (const DosExit& e) {
        // A fatal error reaches the test as this exception, with the exit code in it, so the
        // message and the code can both be checked in the same process.
        code = e.code;
    }
    // Console text still held back has to be written before the capture ends, or the message would
    // be missing from out.
    con_flush();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, 1);
    EXPECT_NE(out.find("Verzeichnis konnte nicht gelesen werden!(26)\n"), std::string::npos) << out;
}

TEST_F(DirTest, CdRomVolumesAreHandedToTheCdReader) {
    const std::string tree = dir.file("cd");
    wt::sh("mkdir -p " + wt::quote(tree + "/Ein Ordner") + " && echo x > " + wt::quote(tree + "/Langer Dateiname.txt"));
    const std::string iso = dir.file("cd.iso");
    ASSERT_EQ(wt::sh("xorriso -as mkisofs -J -quiet -o " + wt::quote(iso) + " " + wt::quote(tree)).exit_code, 0);
    unmount();
    env_ = std::make_unique<wt::ScopedEnv>(
        std::map<std::string, std::string>{{"WENDEL_CDROM_D", iso}, {"WENDEL_CONSOLE", "raw"}});
    library_start();
    Volume cd;
    ASSERT_EQ(mount_volume(3, cd), 0);
    ASSERT_TRUE(cd.is_cdrom);
    // A CD needs the start and entry count of its own root instead of the zeros of root_cursor().
    // Both readers begin at the same place but advance separate cursors.
    DirCursor a{cd.root_cluster, 0, 0, 6, 1, cd.root_entries}, b = a;
    std::vector<std::string> via_fat, via_cd;
    for (int i = 0; i < 10; ++i) {
        const EntryInfo x = read_dir_entry(cd, "*", &a, 0);
        const EntryInfo y = cd_read_dir_entry(cd, "*", &b, 0);
        via_fat.push_back(x.long_name);
        via_cd.push_back(y.long_name);
        // Leaves after the empty name has been added to both lists, so the end of the directory is
        // compared too. The loop bound stops a reader that finds no end.
        if (!x.long_name[0]) break;
    }
    EXPECT_EQ(via_fat, via_cd);
    // Two lists that are equally wrong or empty would pass the comparison above; a known name
    // rules that out.
    EXPECT_NE(std::find(via_fat.begin(), via_fat.end(), "Langer Dateiname.txt"), via_fat.end());
}

// ---------------------------------------------------------------------------
// Name helpers

class NameTest : public testing::Test {
  protected:
    void SetUp() override {
        // The code page must be set before select_code_page() runs. The cases with bytes such as
        // \x84 and \x8E, small and capital a-umlaut in code page 850, depend on it.
        env_ = std::make_unique<wt::ScopedEnv>(std::map<std::string, std::string>{{"WENDEL_CODEPAGE", "850"}});
        select_code_page();
    }
    std::unique_ptr<wt::ScopedEnv> env_;
};

TEST_F(NameTest, WildcardMatching) {
    struct Case {
        std::string name, pattern;
        int match;
    };
    // A '*' takes any stretch, also an empty one, and the text after it is then searched for
    // literally. "A*B" fits "AB", but "DATA*TA" does not fit "DATA": the first four letters are
    // used up and no "TA" is left behind them. "*.*" wants a real dot, so "README" fails where "."
    // passes.
    const Case cases[] = {
        {"AB", "A*B", 1},
        {"AXB", "A*B", 1},
        {"aXb", "A*B", 1},
        {"README", "*.*", 0},
        {"README.TXT", "*.*", 1},
        {".", "*.*", 1},
        {"..", "*.*", 1},
        {"README", "*", 1},
        {"", "*", 1},
        {"README.TXT", "*.TX?", 0},  // the run after '*' is literal text
        {"README.TXT", "*.TXT", 1},
        {"README.TXT", "read*", 1},
        {"README.TXT", "R?ADME.TXT", 1},
        {"README.TXT", "README.TX", 0},
        {"README.TX", "README.TXT", 0},
        {"DATA", "DATA*TA", 0},  // the run is searched behind what matched
        {"DATATA", "DATA*TA", 1},
        {"A", "A*A", 0},
        {"ABA", "A*A", 1},
        {"AB", "AB?*", 0},  // '?' never matches the end of the name
        {"ABC", "AB?*", 1},
        {"AC", "A?C", 0},
        {"ABC", "A?C", 1},
        {"AB", "AB?", 0},
        {"\x84rger.txt", "\x8ERGER.*", 1},  // code-page letters through the upper-case table
        {"\x94l", "\x99L", 1},
        {"X", "", 0},
        {"", "", 1},
        {std::string(300, 'A'), "*", 0},  // longer than any name
        {"A", std::string(300, '*'), 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(match_wildcard(c.name.c_str(), c.pattern.c_str()), c.match)
            << "'" << c.name.substr(0, 20) << "' against '" << c.pattern.substr(0, 20) << "'";
}

TEST_F(NameTest, ExactMatchingAndHelpers) {
    struct Exact {
        const char* name;
        const char* pattern;
        int match;
    };
    // The whole name must agree, without regard to the case of ASCII letters. "*" is special only
    // when it is the entire pattern, so "a*" is compared as text.
    const Exact exact[] = {
        {"Program Files", "PROGRAM FILES", 1},
        {"abc", "*", 1},
        {"abc", "a*", 0},
        {"abc", "abcd", 0},
        {"abcd", "abc", 0},
        {"\x84", "\x8E", 0},  // ASCII letters only
        {"", "", 1},
    };
    for (const Exact& c : exact) EXPECT_EQ(match_exact(c.name, c.pattern), c.match) << c.name << " / " << c.pattern;

    struct Short {
        const char* base;
        const char* ext;
        const char* dotted;
    };
    // Both parts end at their first blank, so "A B" and "C D" give "A.C", and an empty extension
    // gives no dot. A first byte of 5 is passed on unchanged; it is written in octal because "BC"
    // would be read as further hex digits.
    const Short shorts[] = {
        {"README  ", "TXT", "README.TXT"},  {"FOLDER  ", "   ", "FOLDER"},       {".       ", "   ", "."},
        {"..      ", "   ", ".."},          {"ABCDEFGH", "IJK", "ABCDEFGH.IJK"}, {"A B     ", "C D", "A.C"},
        {"\005BC     ", "T  ", "\005BC.T"},
    };
    for (const Short& c : shorts) {
        EntryInfo e{};
        // The fields hold 8 and 3 characters with blank padding and no terminator, so they are
        // copied by length.
        std::memcpy(e.short_base, c.base, 8);
        std::memcpy(e.short_ext, c.ext, 3);
        EXPECT_STREQ(format_short_name(e), c.dotted);
    }

    // Gives the index of the character, else the length of the text, but no more than the limit. A
    // limit of zero or below gives 0.
    EXPECT_EQ(find_char_or_end("AB\\CD", 260, '\\'), 2);
    EXPECT_EQ(find_char_or_end("ABC", 260, '\\'), 3);
    EXPECT_EQ(find_char_or_end("ABCDEF", 4, '\\'), 4);
    EXPECT_EQ(find_char_or_end("ABC", 0, '\\'), 0);
    EXPECT_EQ(find_char_or_end("ABC", -5, '\\'), 0);

    // The three appends below end at 10 characters and the terminator, which fits into 16 units.
    uint16_t text[16] = {'A', 'B', 0};
    const uint16_t more[] = {'C', 'D', 'E', 0};
    wide_append(text, more);
    EXPECT_EQ(utf8_of(text), "ABCDE");
    wide_append_n(text, more, 2);
    EXPECT_EQ(utf8_of(text), "ABCDECD");
    // A count beyond the source stops at its terminator: three characters are added, not nine.
    wide_append_n(text, more, 9);
    EXPECT_EQ(utf8_of(text), "ABCDECDCDE");
    uint16_t joliet[] = {0x4100, 0xE400, 0x0000, 0x4200};
    // Swaps the two bytes of each unit, 0x4100 to 0x0041, and stops at the terminator even though
    // the count reaches past it. The second call shows the other limit, where the count ends
    // before the text does.
    swap_ucs2_n(joliet, 4);
    EXPECT_EQ(joliet[0], 'A');
    EXPECT_EQ(joliet[1], 0xE4);
    EXPECT_EQ(joliet[3], 0x4200);  // behind the terminator: untouched
    uint16_t two[] = {0x4100, 0x4200, 0x4300, 0};
    swap_ucs2_n(two, 2);
    EXPECT_EQ(two[2], 0x4300);
}

}  // namespace
