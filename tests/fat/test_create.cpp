// Entry creation: long-name entry bytes, time stamps, the overwrite modes,
// free-slot runs and directory growth, the full root and the full disk, and
// new directories, each read back with mtools and checked by fsck.fat.
#include "kinds/kinds.h"
#include "write_fixture.h"

namespace fatwrite {
namespace {

// A name of n characters, UCS-2 and code page 850 alike: letters with a
// u-umlaut at position 3.
struct TestName {
    std::string oem;
    std::u16string wide;
};

// Both spellings are built in step, so position 3 is byte 0x81 in code page 850 and U+00FC in
// UCS-2. Letters repeat after z, and a name of fewer than 4 characters has no umlaut. A shorter
// test name is the beginning of a longer one.
TestName test_name(size_t n) {
    TestName t;
    for (size_t i = 0; i < n; i++) {
        if (i == 3) {
            t.oem += '\x81';
            t.wide += u'\u00FC';
        } else {
            char c = static_cast<char>('a' + i % 26);
            t.oem += c;
            t.wide += static_cast<char16_t>(c);
        }
    }
    return t;
}

// Covers one- and two-byte sequences, enough for code points below 0x800. U+00FC gives 0xC0 | 3 =
// C3 and 0x80 | 0x3C = BC.
std::string utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// Joins the bytes in little-endian order by hand, so the pointer needs no alignment and the host's
// byte order doesn't matter.
uint16_t u16_at(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

// The long-name entries of name at slot first of the raw directory bytes,
// followed by its 8.3 entry.
void expect_long_entries(const std::vector<uint8_t>& slots, size_t first, const std::u16string& name) {
    // Byte offsets of the 13 characters in a 32-byte entry, in groups of 5, 6 and 2. The gaps hold
    // the attribute, type and checksum at 11 to 13 and the cluster field at 26, which are tested
    // separately.
    static const int offset[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
    // Rounds up to whole entries: 13 characters need 1, 14 need 2 and 255 need 20.
    const size_t count = (name.size() + 12) / 13;
    const uint8_t* short_entry = slots.data() + (first + count) * 32;
    char name11[11];
    memcpy(name11, short_entry, 11);
    // Computed from the 8.3 name as stored in the directory, so the test needn't know which alias
    // was chosen.
    const uint8_t checksum = short_name_checksum(name11);
    for (size_t k = 0; k < count; k++) {
        const uint8_t* e = slots.data() + (first + k) * 32;
        // The entries lie on the disk in reverse: the slot at first holds the end of the name and
        // the highest number, and number 1 stands right before the 8.3 entry.
        const size_t number = count - k;
        SCOPED_TRACE("long-name entry " + std::to_string(number));
        EXPECT_EQ(e[0], k == 0 ? (0x40 | number) : number);
        EXPECT_EQ(e[11], 0x0F);
        EXPECT_EQ(e[12], 0);
        EXPECT_EQ(e[13], checksum);
        EXPECT_EQ(u16_at(e + 26), 0);
        for (int j = 0; j < 13; j++) {
            size_t pos = 13 * (number - 1) + j;
            // A 14-character name has its last character at position 13, the terminator at 14 and
            // 0xFFFF from 15 to 25. A name of exactly 13 or 26 characters fills its entries and
            // gets no terminator.
            uint16_t want = pos < name.size() ? name[pos] : (pos == name.size() ? 0x0000 : 0xFFFF);
            EXPECT_EQ(u16_at(e + offset[j]), want) << "character " << pos;
        }
    }
    // Shows that the run ends after count entries and that the checksum above was taken from a
    // real 8.3 entry.
    EXPECT_NE(short_entry[11], 0x0F);
}

class Create : public WriteTest {
  protected:
    // Returns the record after create_entry has worked on it, so that callers can look at the
    // alias or the number of long-name entries. The check has to be EXPECT, because gtest's ASSERT
    // macros return without a value.
    EntryInfo create(const EntryInfo& directory, const std::string& name, uint16_t mode = overwrite_never,
                     uint8_t attributes = attr_archive) {
        EntryInfo e = file_record(name, attributes);
        EXPECT_EQ(create_entry(volume, directory, e, mode), create_ok) << name;
        return e;
    }

    // Hands back the record that make_directory filled in; the tests use its start_cluster to look
    // at the directory's raw bytes.
    EntryInfo subdirectory(const EntryInfo& parent, const std::string& name) {
        EntryInfo d{};
        EXPECT_EQ(make_directory(volume, parent, name.c_str(), d), 0);
        return d;
    }

    // The sector number is widened before the multiplication so that the byte offset is computed
    // in 64 bits. The tests call this after expect_clean.
    std::vector<uint8_t> cluster_bytes(uint32_t cluster) const {
        return image_bytes(static_cast<uint64_t>(cluster_to_sector(volume, cluster)) * volume.bytes_per_sector,
                           static_cast<size_t>(volume.sectors_per_cluster) * volume.bytes_per_sector);
    }

    // Reads the fixed root area of FAT12 and FAT16. A FAT32 root is a cluster chain and has to be
    // read with cluster_bytes instead.
    std::vector<uint8_t> root_bytes() const {
        return image_bytes(static_cast<uint64_t>(volume.first_root_sector) * volume.bytes_per_sector,
                           static_cast<size_t>(volume.root_sectors) * volume.bytes_per_sector);
    }
};

TEST_F(Create, LongNameEntriesOf13To255Characters) {
    mount(make_image(12, 1440));
    // 13 and 26 fill their last entry exactly, 14 just spills into a second one, and 254 and 255
    // both need 20 entries with different padding.
    const size_t lengths[] = {13, 14, 254, 255, 26, 1};
    std::vector<size_t> first_slot;
    size_t slot = 0;
    for (size_t n : lengths) {
        TestName t = test_name(n);
        EntryInfo e = create(root(), t.oem);
        EXPECT_EQ(long_entry_count(e), (n + 12) / 13);
        first_slot.push_back(slot);
        // One more slot for the 8.3 entry. The names therefore start at slots 0, 2, 5, 26, 47 and
        // 50, provided that the root was empty and nothing is left between them.
        slot += (n + 12) / 13 + 1;
    }
    expect_clean();
    std::vector<uint8_t> raw = root_bytes();
    std::string names = listing();
    for (size_t i = 0; i < std::size(lengths); i++) {
        TestName t = test_name(lengths[i]);
        SCOPED_TRACE("name of " + std::to_string(lengths[i]));
        expect_long_entries(raw, first_slot[i], t.wide);
        // The path in front and the line break behind make this a whole-line match; otherwise the
        // 13-character name would also be found inside the 14-character one.
        EXPECT_NE(names.find("::/" + utf8(t.wide) + "\n"), std::string::npos) << names;
    }
    // 20 long-name entries for 255 characters, the highest with 0x40.
    EXPECT_EQ(raw[first_slot[3] * 32], 0x40 | 20);
    // Stamped with the fixed clock; mtools shows the same date.
    EXPECT_NE(mtools("mdir", "-a ::/").out.find("2024-05-17  12:34"), std::string::npos);
}

// The cases are the first and last day of the range 1980 to 2079 and both sides of the turn of the
// century. 1999-12-31 packs as 19 << 9 | 12 << 5 | 31 = 0x279F, and seconds are halved, rounding
// down: 59 is stored as 29 and 1 as 0.
TEST_F(Create, StampNowFollowsTheTwoDigitYear) {
    const struct {
        const char* now;
        uint16_t date, time;
    } cases[] = {{"1999-12-31 23:59:58", 0x279F, 0xBF7D},
                 {"2000-01-01 00:00:00", 0x2821, 0x0000},
                 {"2079-12-31 00:00:01", static_cast<uint16_t>((99 << 9) | (12 << 5) | 31), 0},
                 {"1980-01-01 12:00:59", 0x0021, static_cast<uint16_t>((12 << 11) | 29)}};
    for (const auto& c : cases) {
        // Lives for one pass of the loop, so each case sets its own clock.
        wt::ScopedEnv env(std::map<std::string, std::string>{{"WENDEL_NOW", c.now}});
        EntryInfo e{};
        stamp_now(e);
        EXPECT_EQ(e.write_date, c.date) << c.now;
        EXPECT_EQ(e.write_time, c.time) << c.now;
    }
}

TEST_F(Create, TrailingDotsAreStripped) {
    mount(make_image(16, 8192, "-s 2"));
    create(root(), "abc...");
    // Nothing is left of this name once the dots are gone, so the entry has an empty long name and
    // can be found by its generated alias alone.
    EntryInfo dots = create(root(), "...");
    EXPECT_EQ(dots.long_name[0], 0);
    EXPECT_EQ(alias_of(dots), "~1");
    expect_clean();
    std::string names = listing();
    EXPECT_NE(names.find("::/abc\n"), std::string::npos) << names;
    EXPECT_NE(names.find("::/~1\n"), std::string::npos) << names;
    // The dots must not survive in the directory either, where a name with a dot at its end would
    // be listed as "abc.".
    EXPECT_EQ(names.find("abc."), std::string::npos) << names;
}

// Existing entry README.TXT (plain 8.3, made by mtools, 3 clusters of data)
// with the attributes of the case; new entry readme.txt in each mode.
TEST_F(Create, OverwriteModes) {
    struct Case {
        const char* attrib;  // mattrib flags, or "dir" for a directory
        uint16_t result[4];  // by mode 0 to 3
    };
    const Case cases[] = {
        {"", {0, 0, 0, 4}}, {"+r", {0, 3, 3, 3}}, {"+h", {0, 2, 0, 2}}, {"+s", {0, 2, 0, 2}}, {"dir", {2, 2, 2, 4}},
    };
    std::string data(1500, 'x');
    wt::write_file(dir.file("data"), data);
    for (const Case& c : cases) {
        for (uint16_t mode = 0; mode < 4; mode++) {
            SCOPED_TRACE(std::string(c.attrib) + " mode " + std::to_string(mode));
            unmount();
            image = make_image(12, 1440);
            if (std::string(c.attrib) == "dir") {
                ASSERT_EQ(mtools("mmd", "::/README.TXT").exit_code, 0);
            } else {
                ASSERT_EQ(mtools("mcopy", wt::quote(dir.file("data")) + " ::/README.TXT").exit_code, 0);
                if (*c.attrib) {
                    ASSERT_EQ(mtools("mattrib", std::string(c.attrib) + " ::/README.TXT").exit_code, 0);
                }
            }
            mount(image);
            EntryInfo e = file_record("readme.txt");
            EXPECT_EQ(create_entry(volume, root(), e, mode), c.result[mode]);
            expect_clean();
            std::string dir_listing = mtools("mdir", "-a ::/").out;
            bool replaced = c.result[mode] == 0;
            // A replaced file keeps its entry, its name and its alias; only
            // its contents (here: none) are the new file's.
            EXPECT_EQ(dir_listing.find("readme.txt"), std::string::npos) << dir_listing;
            EXPECT_EQ(dir_listing.find("1 file ") != std::string::npos, true) << dir_listing;
            if (std::string(c.attrib) != "dir") {
                EXPECT_EQ(mtools("mtype", "::/README.TXT").out, replaced ? "" : data);
            }
        }
    }
}

// A second entry of the same name, "*" and the empty name are not taken as
// patterns by the existing-name rule.
TEST_F(Create, ExistingNameRuleComparesLiterally) {
    mount(make_image(12, 1440));
    create(root(), "erste");
    create(root(), "zweite");
    // As a search pattern "*" would match "erste", and overwrite_files would then replace that
    // file.
    EntryInfo star = file_record("*");
    EXPECT_EQ(create_entry(volume, root(), star, overwrite_files), create_ok);
    // The dots are stripped and an empty name remains. read_dir_entry takes an empty pattern as
    // matching the first entry, so this too could cost an unrelated file.
    EntryInfo empty = file_record("..");
    EXPECT_EQ(create_entry(volume, root(), empty, overwrite_files), create_ok);
    expect_clean();
    std::string names = listing();
    EXPECT_NE(names.find("::/erste\n"), std::string::npos) << names;
    EXPECT_NE(names.find("::/zweite\n"), std::string::npos) << names;
}

// Two entries of one name (a damaged directory): the first is replaced
// where it stands, the second one stops the run with message 42.
TEST_F(Create, SecondEntryOfTheReplacedNameGivesMessage42) {
    mount(make_image(12, 1440));
    create(root(), "doppelt");
    create(root(), "doppelu");
    unmount();
    // Slot 2 is the long-name entry of "doppelu"; its 7th character is at
    // offset 16 of the entry.
    poke(static_cast<uint64_t>(volume.first_root_sector) * 512 + 2 * 32 + 16, {'t', 0});
    mount(image);
    int code = 0;
    std::string out = captured(
        [&] {
            EntryInfo e = file_record("doppelt");
            create_entry(volume, root(), e, overwrite_files);
        },
        &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Verzeichnis besch\204digt: doppelter Dateiname, erster wurde gel\x94scht!(42)\n");
    unmount();
    EXPECT_EQ(listing(), "::/doppelt\n::/doppelt\n");
}

TEST_F(Create, FreeRunAcrossClustersGrowsTheDirectory) {
    mount(make_image(16, 8192, "-s 1"));
    EntryInfo sub = subdirectory(root(), "Unterverzeichnis");
    fill_short(sub, 12);  // with "." and "..": 14 of 16 slots used
    DirCursor cursor = fresh_cursor(sub);
    // Result 2: a free run begins at the end of the directory, but it is too short and the chain
    // has to grow to complete it. Result 0 means that the run fits, as below.
    EXPECT_EQ(find_free_slots(volume, cursor, 3), 2);
    EXPECT_EQ(cursor.entry_index, 14);
    // The search moves the cursor, so the second query starts with a new one.
    cursor = fresh_cursor(sub);
    EXPECT_EQ(find_free_slots(volume, cursor, 2), 0);

    TestName t = test_name(20);  // two long-name entries and the 8.3 entry
    create(sub, t.oem);
    ChainPosition p{sub.start_cluster, cluster_to_sector(volume, sub.start_cluster)};
    // next_cluster returns 0 after moving p to the following cluster and 1 at the end of the
    // chain, so the two calls together prove a chain of exactly two clusters.
    ASSERT_EQ(next_cluster(volume, p), 0);
    const uint32_t second = p.cluster;
    EXPECT_EQ(next_cluster(volume, p), 1);
    fill_short(sub, 20, 100);  // fills the second cluster and grows again
    expect_clean();

    std::vector<uint8_t> a = cluster_bytes(sub.start_cluster);
    std::vector<uint8_t> b = cluster_bytes(second);
    // The new name has its long-name entries in slots 14 and 15 of the first cluster and its 8.3
    // entry in slot 0 of the second. The clusters needn't be neighbours on the disk, so they are
    // joined in chain order first.
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    expect_long_entries(joined, 14, t.wide);
    std::string names = listing("::/Unterverzeichnis");
    EXPECT_NE(names.find(utf8(t.wide)), std::string::npos) << names;
    // The files are numbered from 100, so the last of the 20 is F0119. 15 of them fit behind the
    // 8.3 entry in the second cluster, and 5 go into a third.
    EXPECT_NE(names.find("F0119.TXT"), std::string::npos) << names;
}

TEST_F(Create, NewClusterIsZeroFilledAndTakenWhenNoSlotIsFree) {
    mount(make_image(16, 16384, "-s 4"));
    EntryInfo sub = subdirectory(root(), "sub");
    // The checks below count on the directory growing into this cluster, so nothing in between may
    // allocate one.
    uint32_t spare = find_free_cluster(volume);
    // Rubbish in the cluster that the directory will grow into.
    unmount();
    poke(static_cast<uint64_t>(cluster_to_sector(volume, spare)) * 512, std::vector<uint8_t>(4 * 512, 0xAA));
    mount(image);
    fill_short(sub, 62);  // 64 slots: the first cluster is full
    DirCursor cursor = fresh_cursor(sub);
    // Result 1: not even the end of the directory has a free slot, so the whole run has to lie in
    // the new cluster.
    EXPECT_EQ(find_free_slots(volume, cursor, 1), 1);
    create(sub, "neue Datei");
    expect_clean();
    std::vector<uint8_t> grown = cluster_bytes(spare);
    expect_long_entries(grown, 0, u"neue Datei");
    // The new name uses two slots, 64 bytes. Rubbish left behind them would be read as further
    // directory entries, since the end mark is a zero byte.
    for (size_t i = 64; i < grown.size(); i++) ASSERT_EQ(grown[i], 0) << i;
    EXPECT_NE(listing("::/sub").find("::/sub/neue Datei\n"), std::string::npos);
}

TEST_F(Create, DeletedSlotsAreReusedWhenTheRunIsLongEnough) {
    mount(make_image(12, 1440));
    create(root(), "kurz");                 // slots 0-1
    create(root(), "ein etwas laengerer");  // slots 2-4
    create(root(), "bleibt");               // slots 5-6
    unmount();
    ASSERT_EQ(mtools("mdel", "::/kurz").exit_code, 0);
    ASSERT_EQ(mtools("mdel", wt::quote("::/ein etwas laengerer")).exit_code, 0);
    mount(image);
    create(root(), "dritter langer Name");        // 3 slots: the run 0-4 holds them
    create(root(), "x");                          // 2 slots: 3-4
    create(root(), "weit hinten, fast zwanzig");  // 3 slots: after "bleibt"
    expect_clean();
    std::vector<uint8_t> raw = root_bytes();
    expect_long_entries(raw, 0, u"dritter langer Name");
    expect_long_entries(raw, 3, u"x");
    expect_long_entries(raw, 7, u"weit hinten, fast zwanzig");
}

TEST_F(Create, FullFixedRootEndsWithMessage43AndChangesNothing) {
    mount(make_image(12, 1440));
    ASSERT_EQ(volume.root_entries, 224u);
    fill_short(root(), 223);
    EntryInfo readme = short_record("README", "TXT");
    ASSERT_EQ(create_entry(volume, root(), readme, overwrite_never), create_ok);
    unmount();
    std::string before = mtools("mdir", "-a ::/").out;
    mount(image);

    int code = 0;
    // A new name, a copy's chain and a new directory: none of them may cost
    // a file or leave a cluster allocated.
    std::string out = captured(
        [&] {
            EntryInfo e = file_record("noch eine");
            create_entry(volume, root(), e, overwrite_never);
        },
        &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Kein Platz mehr im Hauptverzeichnis! Maximal 224 Eintr\x84ge m\x94glich.(43)\n");

    out = captured(
        [&] {
            EntryInfo e = file_record("kopie");
            e.start_cluster = find_free_cluster(volume);
            ChainPosition p{e.start_cluster, cluster_to_sector(volume, e.start_cluster)};
            ASSERT_EQ(allocate_chain(volume, p, 3, kind_file_data), 3u);
            e.file_size = 3 * 512;
            create_owned_entry(volume, root(), e, overwrite_never);
        },
        &code);
    EXPECT_EQ(code, 1);

    out = captured(
        [&] {
            EntryInfo d{};
            make_directory(volume, root(), "Neu", d);
        },
        &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Kein Platz mehr im Hauptverzeichnis! Maximal 224 Eintr\x84ge m\x94glich.(43)\n");

    expect_clean();
    EXPECT_EQ(mtools("mdir", "-a ::/").out, before);

    // A replacement needs no room: the file is replaced in its own entry.
    mount(image);
    EntryInfo e = file_record("readme.txt");
    EXPECT_EQ(create_entry(volume, root(), e, overwrite_files), create_ok);
    expect_clean();
    EXPECT_EQ(mtools("mtype", "::/README.TXT").out, "");
}

TEST_F(Create, FullDiskEndsWithMessage45AndChangesNothing) {
    mount(make_image(12, 1440));
    EntryInfo sub = subdirectory(root(), "voll");
    fill_short(sub, 14);  // the directory's one cluster is full
    // Everything else on the disk goes to one file.
    EntryInfo big = file_record("gross");
    big.start_cluster = find_free_cluster(volume);
    ChainPosition p{big.start_cluster, cluster_to_sector(volume, big.start_cluster)};
    uint32_t taken = allocate_chain(volume, p, 100000, kind_file_data);
    EXPECT_GT(taken, 2000u);
    EXPECT_EQ(find_free_cluster(volume), 0u);
    big.file_size = taken * 512;
    ASSERT_EQ(create_entry(volume, root(), big, overwrite_never), create_ok);
    unmount();
    std::string before = mtools("mdir", "-a ::/voll").out;
    mount(image);
    sub = find(root(), "voll");

    int code = 0;
    std::string out = captured(
        [&] {
            EntryInfo e = file_record("passt nicht");
            create_entry(volume, sub, e, overwrite_never);
        },
        &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Laufwerk voll!(45)\n");
    EntryInfo d{};
    EXPECT_EQ(make_directory(volume, sub, "neu", d), 1);
    expect_clean();
    EXPECT_EQ(mtools("mdir", "-a ::/voll").out, before);
}

// A directory whose chain ends in a free cluster is not grown (the
// allocation could take that very cluster and clear it): message 32 before
// anything is touched.
TEST_F(Create, DamagedDirectoryChainIsNotGrown) {
    mount(make_image(16, 8192, "-s 1"));
    EntryInfo sub = subdirectory(root(), "sub");
    fill_short(sub, 13);
    EntryInfo old = short_record("ALT", "");
    ASSERT_EQ(create_entry(volume, sub, old, overwrite_never), create_ok);
    unmount();
    set_fat_entry_on_disk(sub.start_cluster, 0);
    std::vector<uint8_t> before = image_bytes(0, 8192 * 1024);
    mount(image);
    int code = 0;
    std::string out = captured(
        [&] {
            EntryInfo e = file_record("neu");
            create_entry(volume, sub, e, overwrite_files);
        },
        &code);
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out, "Die FAT ist wahrscheinlich besch\204digt!(32)\n");
    unmount();
    EXPECT_TRUE(image_bytes(0, 8192 * 1024) == before);
}

// The FAT32 root given by start cluster 0 grows like any other directory
// (and FAT entry 0 stays as it is).
TEST_F(Create, Fat32RootGrowsFromStartClusterZero) {
    // 34 MB in clusters of 512 bytes gives over 65,525 clusters, the number from which a volume
    // counts as FAT32. A cluster holds 16 slots.
    mount(make_image(32, 34 * 1024, "-s 1"));
    // Taking the start cluster 0 literally would link the new cluster into FAT entry 0, which is
    // reserved.
    const uint32_t entry0 = fat_entry_on_disk(0);
    fill_short(root(), 16);
    create(root(), "nach dem ersten Cluster");
    EntryInfo d = subdirectory(root(), "Verzeichnis im Stamm");
    expect_clean();
    EXPECT_EQ(fat_entry_on_disk(0), entry0);
    std::string names = listing();
    EXPECT_NE(names.find("::/nach dem ersten Cluster\n"), std::string::npos) << names;
    EXPECT_NE(names.find("::/F0015.TXT\n"), std::string::npos) << names;
    // ".." of a directory in the root names cluster 0.
    std::vector<uint8_t> raw = cluster_bytes(d.start_cluster);
    EXPECT_EQ(std::string(raw.begin() + 32, raw.begin() + 43), "..         ");
    // The start cluster is split: the high half at offset 20 and the low half at 26.
    EXPECT_EQ(u16_at(raw.data() + 32 + 26) | (u16_at(raw.data() + 32 + 20) << 16), 0);
}

TEST_F(Create, MakeDirectoryWritesDotEntries) {
    for (int bits : {12, 16, 32}) {
        SCOPED_TRACE("FAT" + std::to_string(bits));
        unmount();
        image = bits == 32 ? make_image(32, 34 * 1024, "-s 1") : make_image(bits, bits == 12 ? 1440 : 8192, "-s 2");
        mount(image);
        EntryInfo top_root = root();
        // The root may be given as cluster 0 or by its real number; in both cases ".." of a
        // directory in it has to hold 0, which is checked below.
        if (bits == 32) top_root.start_cluster = volume.root_cluster;  // as path resolution gives it
        EntryInfo top = subdirectory(top_root, "Lange Namen");
        EntryInfo inner = subdirectory(top, "Grosses Verzeichnis");
        // "." and ".." don't count as contents.
        EXPECT_EQ(is_directory_empty(volume, inner), 1);
        EntryInfo again{};
        // The existing name is found regardless of case and refused with 2. The same result comes
        // for a name of 256 characters, one more than a long name may have.
        EXPECT_EQ(make_directory(volume, top, "GROSSES VERZEICHNIS", again), 2);
        std::string too_long(256, 'n');
        EXPECT_EQ(make_directory(volume, top, too_long.c_str(), again), 2);
        expect_clean();
        std::vector<uint8_t> a = cluster_bytes(top.start_cluster);
        std::vector<uint8_t> b = cluster_bytes(inner.start_cluster);
        auto start_of = [](const std::vector<uint8_t>& raw, int slot) {
            return u16_at(raw.data() + slot * 32 + 26) | (u16_at(raw.data() + slot * 32 + 20) << 16);
        };
        EXPECT_EQ(std::string(a.begin(), a.begin() + 11), ".          ");
        EXPECT_EQ(a[11], attr_directory);
        // "." points to the directory's own cluster and ".." to its parent's, so inner must name
        // top while top, lying in the root, names 0.
        EXPECT_EQ(static_cast<uint32_t>(start_of(a, 0)), top.start_cluster);
        EXPECT_EQ(start_of(a, 1), 0);
        EXPECT_EQ(static_cast<uint32_t>(start_of(b, 0)), inner.start_cluster);
        EXPECT_EQ(static_cast<uint32_t>(start_of(b, 1)), top.start_cluster);
        std::string names = mtools("mdir", "-b -s ::/").out;
        EXPECT_NE(names.find("::/Lange Namen/Grosses Verzeichnis/\n"), std::string::npos) << names;
    }
}

}  // namespace
}  // namespace fatwrite
