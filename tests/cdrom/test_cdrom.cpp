// The CD-ROM layer in process: driver requests and the data-track choice on
// .iso and .cue discs, the mount, directories checked against isoinfo, the
// record conversion, damaged records, the cached block read and the
// translation of ISO 9660 paths into the Joliet tree.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>

#include "cache/cache.h"
#include "cd_fixtures.h"
#include "cdrom/cdrom.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

// Drive numbers count from A: as 0, so 2 is C:, 3 is D: and 4 is E:.
constexpr uint8_t drive_e = 4;

using cdt::Outcome;
using cdt::run;

// Fixture for tests that need a real disc behind E:. A test builds the disc in dir_, calls insert,
// sets the global options it wants and then mounts. The options are globals of the library, so
// whatever a test changes would leak into the next one without TearDown.
class CdTest : public testing::Test {
  protected:
    // Runs before the members are destroyed, so the cache ends while env_ still holds the platform
    // settings it was started under.
    void TearDown() override {
        cache_shutdown();
        iso_only = 0;
        cd_track = 0;
        cache_disabled = 0;
        use_virtual_memory = 1;
    }

    // Maps E: to a disc (a .iso or .cue) and starts the library.
    void insert(const std::string& disc, std::map<std::string, std::string> more = {}) {
        // The drive and console settings replace any the caller passed under the same names; other
        // settings in the map are kept.
        more["WENDEL_CDROM_E"] = disc;
        more["WENDEL_CONSOLE"] = "raw";
        // The cache lives in the platform's virtual memory: end it before
        // the platform is set up again.
        cache_shutdown();
        // The old environment has to be gone before the new one is built. Assigning make_unique
        // directly would build the new one first and destroy the old one after it.
        env_.reset();
        env_ = std::make_unique<wt::ScopedEnv>(more);
        library_start();
    }

    // A failed mount is recorded but does not stop the test, which goes on with the volume as it
    // was left.
    Volume mount() {
        Volume v;
        EXPECT_EQ(mount_volume(drive_e, v), 0);
        return v;
    }

    // Members are destroyed in reverse order, so env_ goes before the scratch directory that holds
    // the disc it names.
    wt::ScratchDir dir_;
    std::unique_ptr<wt::ScopedEnv> env_;
};

// Every record of a directory, in disc order.
std::vector<EntryInfo> list(Volume& v, uint32_t extent, uint32_t length) {
    std::vector<EntryInfo> out;
    // The cursor starts the alias counters at 6 for files and 1 for directories, the same values
    // RecordTest uses, and carries the position from call to call.
    DirCursor c{extent, 0, 0, 6, 1, length};
    // An entry with an empty long name is the normal end. The guard stops a directory that never
    // ends, so that the test fails on its contents instead of hanging.
    for (int guard = 0; guard < 100000; ++guard) {
        EntryInfo e = read_dir_entry(v, "*", &c, 0);
        if (e.long_name[0] == 0) break;
        out.push_back(e);
    }
    return out;
}

// Our view of the whole tree in the isoinfo form.
void walk_tree(Volume& v, const std::string& path, uint32_t extent, uint32_t length, cdt::Listing& out) {
    // This creates the entry even for a directory without records. The reference is used again
    // after recursive calls have added other paths to out, so Listing must be a container whose
    // references survive insertion.
    auto& records = out[path];
    for (const EntryInfo& e : list(v, extent, length)) {
        bool directory = e.attributes & attr_directory;
        records.push_back({e.long_name, e.file_size, e.start_cluster, directory});
        // The copy makes the comparisons below work on text; comparing a character array with a
        // literal would compare addresses.
        std::string name = e.long_name;
        // The dot records are listed but not entered: "." leads to the same directory and ".." to
        // its parent, so the recursion would not end.
        if (directory && name != "." && name != "..")
            walk_tree(v, path + name + "/", e.start_cluster, e.file_size, out);
    }
}

// A tree with what discs hold: long and mixed-case names, umlauts, a name
// without extension, a deep path and a directory of many blocks.
void make_rich_tree(const wt::ScratchDir& dir) {
    // Callers turn src into an image themselves, so the same tree serves for both mastering tools
    // and for discs with and without Joliet.
    std::string src = dir.file("src");
    cdt::put(src + "/README", "ohne Endung\n");
    cdt::put(src + "/readme.txt", "klein\n");
    // The name is UTF-8. Two bytes are written in octal because a hex escape takes in all hex
    // digits that follow: \x9Fe would swallow the e, while \237 ends after three digits.
    cdt::put(src + "/Gr\xC3\xB6\xC3\237e \xC3\234bersicht.txt", "Umlaute\n");
    // 3000 bytes do not fit one block of 2048, so this file takes two.
    cdt::put(src + "/Lange Namen/Datei mit einem wirklich langen Namen.text", std::string(3000, 'x'));
    cdt::put(src + "/Lange Namen/Sub/a.b.c", "1\n");
    std::string deep = src + "/Tief";
    // Tief and the seven levels make eight nested directories below the root.
    for (int i = 1; i <= 7; ++i) deep += "/Ebene " + std::to_string(i);
    cdt::put(deep + "/unten.txt", "ganz unten\n");
    // With its extension the name has 94 characters, more than the 64 that Joliet allows, so the
    // Joliet discs made from this tree need -joliet-long.
    cdt::put(src + "/Viele/" + std::string(90, 'L') + ".txt", "lang\n");
    // A name has 37 characters, 74 bytes in UCS-2, and its record at least 107 bytes with the
    // fixed part. 150 of them need more than seven blocks of 2048.
    for (int i = 0; i < 150; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/Viele/Datei Nummer %03d mit langem Namen.txt", i);
        cdt::put(src + name, std::to_string(i));
    }
}

// ---------------------------------------------------------------------------
// Driver requests and track choice

TEST(CdDriver, RedBookAddressToSector) {
    // A second has 75 frames and sector 0 lies at 0:02.00, so the sector is (minute * 60 + second)
    // * 75 + frame - 150. For 79:59.74 that is 4799 * 75 + 74 - 150 = 359849.
    struct Case {
        uint8_t minute, second, frame;
        uint32_t sector;
    } cases[] = {{0, 2, 0, 0}, {0, 2, 16, 16}, {0, 3, 0, 75}, {1, 0, 0, 4350}, {79, 59, 74, 359849}};
    for (const Case& c : cases) {
        // The address is stored from the smallest unit up: frame, second, minute, then an unused
        // byte.
        RedBookAddress a{c.frame, c.second, c.minute, 0};
        EXPECT_EQ(msf_to_sector(a), c.sector) << int(c.minute) << ":" << int(c.second) << "." << int(c.frame);
    }
}

TEST(CdDriver, IoctlInputRequestLayout) {
    uint8_t request[26];
    // The filler shows which bytes the function writes; over a zeroed buffer a stray zero in the
    // reserved bytes would go unnoticed.
    std::memset(request, 0xEE, sizeof request);
    CdDiskInfo info{};
    cd_ioctl_input_init(request, &info, 7, 0);
    // The header holds the request's length of 26, a zero, the IOCTL input command 3 and a cleared
    // status word.
    const uint8_t head[] = {26, 0, 3, 0, 0};
    EXPECT_EQ(std::memcmp(request, head, 5), 0);
    for (int i = 5; i < 13; ++i) EXPECT_EQ(request[i], 0xEE) << "reserved byte " << i << " written";
    EXPECT_EQ(request[13], 0);
    // Bytes 14 to 17 hold the transfer address. It is read back through mscdex_get_transfer and
    // not compared byte by byte.
    EXPECT_EQ(mscdex_get_transfer(request), &info);
    // From offset 18 comes the transfer size 7 as a word with the low byte first; the remaining
    // six bytes must be zero.
    const uint8_t tail[] = {7, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(request + 18, tail, 8), 0);
}

TEST_F(CdTest, DriveCheckNeedsTheDriverAndACdDrive) {
    cdt::put(dir_.file("src/A.TXT"), "a");
    std::string iso = cdt::make_iso(dir_.path, "a.iso", dir_.file("src"), "genisoimage", "");
    // A FAT drive at C: lets the check tell a drive that exists but is no CD-ROM (2) from one that
    // is not mapped (3).
    wt::make_fat_image(dir_.file("c.img"), 12, 1440);
    insert(iso, {{"WENDEL_DRIVE_C", dir_.file("c.img")}});
    EXPECT_NE(cd_drive_check(drive_e), 0);
    EXPECT_EQ(cd_drive_check(2), 0);
    EXPECT_EQ(cd_drive_check(3), 0);
    // Without any CD-ROM drive the driver is not installed at all.
    cache_shutdown();
    // The mapping of E: has to be gone before fat_only is built, or the platform would still find
    // a CD-ROM drive.
    env_.reset();
    wt::ScopedEnv fat_only({{"WENDEL_DRIVE_C", dir_.file("c.img")}});
    EXPECT_EQ(cd_drive_check(drive_e), 0);
    EXPECT_EQ(cd_drive_check(2), 0);
}

TEST_F(CdTest, TrackChoice) {
    uint32_t second = 0;
    std::string multi = cdt::make_two_session_disc(dir_.file("multi"), second);
    std::string mixed = cdt::make_mixed_mode_disc(dir_.file("mixed"), 300);
    std::string audio = cdt::make_audio_disc(dir_.file("audio"));
    // An exit code of -1 means that the call returned normally. The other cases end the program
    // with code 1 after their message, and run turns that into an Outcome.
    struct Case {
        std::string disc;
        uint16_t track;
        int exit_code;
        uint32_t start;
        std::string out;
    } cases[] = {
        {multi, 0, -1, second, ""},  // the last session
        {multi, 1, -1, 0, ""},
        {multi, 2, -1, second, ""},
        {multi, 3, 1, 0, "Gew\x81nschter Track (3) ist ausserhalb des Bereichs!(10)\n"},
        {mixed, 0, -1, 0, ""},  // data track 1 before the audio track
        {mixed, 2, 1, 0, "Gew\x81nschter Track (2) ist kein DATA Track!(11)\n"},
        {audio, 0, 1, 0, "Kein Datentrack auf Laufwerk E gefunden!(12)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.disc + " track " + std::to_string(c.track));
        insert(c.disc);
        // Track 0 asks for the automatic choice. The global keeps its value between rounds, so it
        // is set for each case.
        cd_track = c.track;
        uint32_t start = 0;
        Outcome o = run([&] { start = cd_choose_data_track(drive_e); });
        EXPECT_EQ(o.exit_code, c.exit_code);
        EXPECT_EQ(o.out, c.out);
        if (c.exit_code < 0) {
            // After an exit the assignment inside the lambda never happened and start is still 0,
            // so it is compared just for calls that returned.
            EXPECT_EQ(start, c.start);
        }
    }
}

TEST_F(CdTest, DiskAndTrackInformation) {
    std::string mixed = cdt::make_mixed_mode_disc(dir_.path, 300);
    // Track 1 is this image, so its block count is also the first sector of the audio track, and
    // the lead-out follows 300 sectors later.
    uint32_t data_blocks = cdt::image_blocks(dir_.file("data.iso"));
    insert(mixed);
    CdDiskInfo disk{};
    ASSERT_EQ(cd_disk_info(drive_e, 0, &disk), 1);
    EXPECT_EQ(disk.lowest_track, 1);
    EXPECT_EQ(disk.highest_track, 2);
    EXPECT_EQ(msf_to_sector(disk.lead_out), data_blocks + 300);
    CdTrackInfo t{};
    ASSERT_EQ(cd_track_info(drive_e, 0, 2, &t), 1);
    EXPECT_EQ(msf_to_sector(t.start), data_blocks);
    // Bit 0x40 of the control byte marks a data track; it must be clear for audio.
    EXPECT_EQ(t.control & 0x40, 0);
    // A track the disc does not have: the driver's error code in message 9.
    Outcome o = run([&] { EXPECT_EQ(cd_track_info(drive_e, 0, 7, &t), 0); });
    // rfind with position 0 tests for a prefix. The driver's error text between prefix and message
    // number is left open.
    EXPECT_EQ(o.out.rfind("Fehler beim Lesen der Track-Infos: ", 0), 0u) << o.out;
    EXPECT_NE(o.out.find("!(9)\n"), std::string::npos);
}

TEST_F(CdTest, ReadFailurePrintsMessage13) {
    cdt::put(dir_.file("src/A.TXT"), "a");
    insert(cdt::make_iso(dir_.path, "a.iso", dir_.file("src"), "genisoimage", ""), {{"WENDEL_FAIL_READ_E", "20"}});
    Volume v;
    // The volume is not mounted: a raw read gets along with the drive number here.
    v.drive = drive_e;
    uint8_t block[2048];
    Outcome o = run([&] { EXPECT_EQ(cd_read_sectors(v, 20, 1, block), 1); });
    EXPECT_EQ(o.out, "Kann nicht vom CD-ROM lesen.(13)\n");
    // The failure belongs to block 20 alone. Block 16, the first volume descriptor, still reads
    // and carries its CD001 mark from byte 1.
    EXPECT_EQ(cd_read_sectors(v, 16, 1, block), 0);
    EXPECT_EQ(std::memcmp(block + 1, "CD001", 5), 0);
}

// ---------------------------------------------------------------------------
// Mount and directories

TEST_F(CdTest, MountJolietAndIsoOnly) {
    make_rich_tree(dir_);
    std::string iso = cdt::make_iso(dir_.path, "rich.iso", dir_.file("src"), "xorriso", "-J -joliet-long -V Testdisc");
    cdt::Listing joliet = cdt::isoinfo_listing(iso, true);
    cdt::Listing plain = cdt::isoinfo_listing(iso, false);
    // The first record of a directory is ".", so its extent and size are those of the root itself.
    const uint32_t joliet_root = joliet["/"].at(0).extent, iso_root = plain["/"].at(0).extent;
    // With equal extents the checks below could not tell which tree was mounted.
    ASSERT_NE(joliet_root, iso_root);

    for (uint16_t only : {0, 1}) {
        SCOPED_TRACE(only ? "iso_only" : "Joliet");
        insert(iso);
        // The option must be set before the mount, since that is where the tree is chosen.
        iso_only = only;
        Volume v = mount();
        EXPECT_EQ(v.is_cdrom, 1);
        EXPECT_EQ(v.fat_type, fat_cdrom);
        EXPECT_EQ(v.cd_format, only ? cd_iso9660 : cd_joliet);
        EXPECT_EQ(v.bytes_per_sector, 2048);
        EXPECT_EQ(drive_sector_size[drive_e], 2048);
        EXPECT_EQ(v.session_start, 0u);
        EXPECT_EQ(v.total_sectors, cdt::image_blocks(iso));
        // On a CD a cluster is a block of 2048 bytes, so cluster numbers are block numbers of the
        // disc and end with it.
        EXPECT_EQ(v.cluster_limit, v.total_sectors);
        EXPECT_EQ(v.first_root_sector, only ? iso_root : joliet_root);
        EXPECT_EQ(v.root_cluster, v.first_root_sector);
        EXPECT_EQ(v.root_entries, (only ? plain : joliet)["/"].at(0).size);
        EXPECT_EQ(v.iso_root_extent, iso_root);
        // The identifier field has 32 bytes. In the primary descriptor that is 8 letters and 24
        // spaces; in Joliet it holds 16 UCS-2 characters, so 8 letters and 8 spaces remain.
        if (only) {
            // The primary volume identifier, space padded, not terminated.
            EXPECT_EQ(std::string(v.label, 32), "Testdisc" + std::string(24, ' '));
        } else {
            // Joliet pads with UCS-2 spaces.
            EXPECT_STREQ(v.label, "Testdisc        ");
            EXPECT_EQ(v.iso_root_length, plain["/"].at(0).size);
        }
        cdt::Listing ours;
        walk_tree(v, "/", v.first_root_sector, v.root_entries, ours);
        EXPECT_EQ(ours, only ? plain : joliet);
        // The 150 numbered files, the one with the long name and the two dot records make 153.
        // This keeps two equally incomplete listings from passing as equal.
        EXPECT_GT(ours[only ? "/VIELE/" : "/Viele/"].size(), 150u);
        cache_shutdown();
    }
}

TEST_F(CdTest, PlainIsoFromGenisoimage) {
    make_rich_tree(dir_);
    std::string iso = cdt::make_iso(dir_.path, "plain.iso", dir_.file("src"), "genisoimage", "-V PLAIN");
    insert(iso);
    Volume v = mount();
    // iso_only is 0 here; the disc has no Joliet tree, so the mount falls back to ISO 9660.
    EXPECT_EQ(v.cd_format, cd_iso9660);
    EXPECT_EQ(std::string(v.label, 32), "PLAIN" + std::string(27, ' '));
    cdt::Listing ours;
    walk_tree(v, "/", v.first_root_sector, v.root_entries, ours);
    cdt::Listing plain = cdt::isoinfo_listing(iso, false);
    EXPECT_EQ(ours, plain);
    // README;1 of ISO level 1 is README.;1 on the disc: the dot stays.
    bool dotted = false;
    for (const cdt::ListedRecord& r : ours["/"]) dotted = dotted || r.name == "README.";
    EXPECT_TRUE(dotted);
}

TEST_F(CdTest, AliasNumbersFollowRecordOrder) {
    cdt::put(dir_.file("src/Ein langer Name/x.txt"), "x");
    cdt::put(dir_.file("src/Ein langer Name.txt"), "1");
    cdt::put(dir_.file("src/zweite lange Datei.txt"), "2");
    insert(cdt::make_iso(dir_.path, "alias.iso", dir_.file("src"), "genisoimage", "-J"));
    Volume v = mount();
    std::vector<std::string> aliases;
    for (const EntryInfo& e : list(v, v.first_root_sector, v.root_entries)) aliases.push_back(format_short_name(e));
    // Both counters go up by 2 per record. The directories take 1 for ".", 3 for ".." and 5 for
    // the long name; the files take 6 and 8. So a directory has an odd number and a file an even
    // one, and they cannot clash.
    EXPECT_EQ(aliases, (std::vector<std::string>{".", "..", "EINLAN~5", "EINLAN~6.TXT", "ZWEITE~8.TXT"}));
}

TEST_F(CdTest, TwoSessionDiscMountsTheLastSession) {
    uint32_t second = 0;
    std::string cue = cdt::make_two_session_disc(dir_.path, second);
    insert(cue);
    Volume v = mount();
    EXPECT_EQ(v.session_start, second);
    EXPECT_EQ(v.cd_format, cd_joliet);
    EXPECT_STREQ(v.label, "SESSION2        ");
    std::map<std::string, EntryInfo> root;
    for (const EntryInfo& e : list(v, v.first_root_sector, v.root_entries)) root[e.long_name] = e;
    // Checked first because root[...] would silently create an empty entry for a missing name.
    ASSERT_TRUE(root.count("ERST.TXT") && root.count("ZWEIT.TXT"));
    // Old files keep their blocks in the first session.
    EXPECT_LT(root["ERST.TXT"].start_cluster, second);
    EXPECT_GT(root["ZWEIT.TXT"].start_cluster, second);
    std::vector<uint8_t> block(2048);
    // Extents count from the start of the disc, not of the session, so a block of the first
    // session can be read through a volume mounted on the last one.
    ASSERT_EQ(cd_read_sectors(v, root["ERST.TXT"].start_cluster, 1, block.data()), 0);
    EXPECT_EQ(std::string(block.begin(), block.begin() + root["ERST.TXT"].file_size), "Daten der ersten Sitzung\n");
    ASSERT_EQ(cd_read_sectors(v, root["ZWEIT.TXT"].start_cluster, 1, block.data()), 0);
    EXPECT_EQ(std::string(block.begin(), block.begin() + root["ZWEIT.TXT"].file_size), "Daten der zweiten Sitzung\n");
}

// ---------------------------------------------------------------------------
// Record conversion

// A directory record with the given identifier bytes and recording time.
std::vector<uint8_t> record(const std::string& id, uint8_t flags = 0,
                            std::array<uint8_t, 6> when = {100, 2, 29, 12, 34, 56}) {
    // The fixed part has 33 bytes, and a zero byte is added after an identifier of even length to
    // keep the record even. "README.TXT;1" has 12 bytes and gives 33 + 12 + 1 = 46.
    std::vector<uint8_t> r(33 + id.size() + (id.size() % 2 == 0 ? 1 : 0), 0);
    // The length is a single byte, so identifiers may have at most 221 bytes: 33 + 221 = 254.
    r[0] = static_cast<uint8_t>(r.size());
    r[2] = 0x34;  // extent 0x1234
    r[3] = 0x12;
    r[10] = 0x10;  // data length 0x10
    // The six bytes are the year since 1900, month, day, hour, minute and second. The time zone in
    // byte 24 stays 0.
    std::copy(when.begin(), when.end(), r.begin() + 18);
    r[25] = flags;
    r[32] = static_cast<uint8_t>(id.size());
    std::copy(id.begin(), id.end(), r.begin() + 33);
    return r;
}

// Joliet stores the high byte of each character first, whatever the order of the host.
std::string ucs2be(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        out += static_cast<char>(c >> 8);
        out += static_cast<char>(c & 0xFF);
    }
    return out;
}

// Tests the conversion without a disc: the volume gets just the fields set in SetUp, and the
// records come from record().
class RecordTest : public testing::Test {
  protected:
    void SetUp() override {
        env_ = std::make_unique<wt::ScopedEnv>(std::map<std::string, std::string>{{"WENDEL_CONSOLE", "raw"}});
        // Joliet names are converted into the code page, so it has to be selected before the first
        // conversion.
        select_code_page();
        volume_.is_cdrom = 1;
        volume_.fat_type = fat_cdrom;
        volume_.bytes_per_sector = 2048;
    }
    // The counters are members, so the numbering runs on through the calls of one test, as it does
    // through one directory.
    EntryInfo convert(const std::vector<uint8_t>& r, uint16_t format) {
        volume_.cd_format = format;
        EntryInfo e;
        cd_record_to_entry(volume_, r.data(), e, &files_, &dirs_);
        return e;
    }
    std::unique_ptr<wt::ScopedEnv> env_;
    Volume volume_;
    uint32_t files_ = 6, dirs_ = 1;
};

TEST_F(RecordTest, IsoNamesDatesAndAttributes) {
    // Flag bit 0 is hidden and becomes 0x02, bit 1 is directory and becomes 0x10; flags 3
    // therefore give 0x12. The identifiers with the single byte 0 or 1 stand for the directory
    // itself and its parent.
    struct Case {
        std::string id;
        uint8_t flags;
        std::string name;
        uint8_t attributes;
    } cases[] = {
        {"README.TXT;1", 0, "README.TXT", 0},
        {"README.;1", 0, "README.", 0},
        {std::string(1, '\0'), 2, ".", 0x10},
        {std::string(1, '\1'), 2, "..", 0x10},
        {"VERSTECK.TXT;1", 1, "VERSTECK.TXT", 0x02},
        {"DIR", 3, "DIR", 0x12},
        {"AB\0CD;1", 0, "AB", 0},  // an early NUL ends the name
    };
    for (const Case& c : cases) {
        EntryInfo e = convert(record(c.id, c.flags), cd_iso9660);
        EXPECT_STREQ(e.long_name, c.name.c_str());
        EXPECT_EQ(e.unicode_name[0], 0);
        EXPECT_EQ(e.attributes, c.attributes) << c.name;
        EXPECT_EQ(e.start_cluster, 0x1234u);
        EXPECT_EQ(e.file_size, 0x10u);
        // Year 100 is 2000, which is 20 years after 1980.
        EXPECT_EQ(e.write_date, (20 << 9) | (2 << 5) | 29);
        // DOS keeps the seconds in steps of two, so 56 is stored as 28.
        EXPECT_EQ(e.write_time, (12 << 11) | (34 << 5) | 28);
        EXPECT_EQ(e.reserved, 0);
    }
    // Directories count on one counter, files on the other.
    EXPECT_EQ(files_, 6u + 2 * 4);
    // Of the seven cases four are files, which takes their counter from 6 to 14, and three are
    // directories, from 1 to 7.
    EXPECT_EQ(dirs_, 1u + 2 * 3);
    // 1980 is year 0 of the DOS date.
    EXPECT_EQ(convert(record("A;1", 0, {80, 1, 1, 0, 0, 0}), cd_iso9660).write_date, (0 << 9) | (1 << 5) | 1);
}

TEST_F(RecordTest, JolietNamesAreConvertedFromACopy) {
    std::vector<uint8_t> r = record(ucs2be(u"\u00C4rger \u00FCber Gr\u00F6\u00DFe.txt;1"));
    const std::vector<uint8_t> before = r;
    EntryInfo first = convert(r, cd_joliet);
    // A conversion that swapped the bytes inside the record would give a wrong name the second
    // time. A record may sit in a cached block and be read again, so it must stay as it was.
    EntryInfo second = convert(r, cd_joliet);
    EXPECT_EQ(r, before);
    EXPECT_STREQ(first.long_name, "\x8Erger \201ber Gr\x94\341e.txt");
    EXPECT_STREQ(second.long_name, first.long_name);
    // unicode_name holds the characters in host order, ended by a zero and without the version
    // number.
    std::u16string wide(reinterpret_cast<const char16_t*>(first.unicode_name));
    EXPECT_EQ(wide, u"\u00C4rger \u00FCber Gr\u00F6\u00DFe.txt");
    EXPECT_EQ(convert(record(std::string(1, '\0')), cd_joliet).long_name, std::string("."));
}

TEST_F(RecordTest, IdentifiersStayInsideTheRecord) {
    // 103 UCS-2 characters, the longest Joliet names found on discs.
    std::u16string long_name(103, u'n');
    // 103 characters are 206 bytes, and the record has 33 + 206 + 1 = 240, still within its length
    // byte.
    EntryInfo e = convert(record(ucs2be(long_name)), cd_joliet);
    EXPECT_EQ(std::strlen(e.long_name), 103u);
    // An identifier length beyond the record's own length is cut to it.
    std::vector<uint8_t> r = record("ABCDEFGH;1");
    // The record's length stays 33 + 10 + 1 = 44, so the identifier may reach to byte 43 at most.
    // The Z bytes added behind it must not get into the name.
    r[32] = 200;
    r.resize(300, 'Z');
    e = convert(r, cd_iso9660);
    EXPECT_STREQ(e.long_name, "ABCDEFGH");
}

TEST_F(RecordTest, UnknownFormatPrintsMessage46) {
    // The conversion returns an entry with an empty name, the same sign that list takes for the
    // end of a directory.
    Outcome o = run([&] {
        EntryInfo e = convert(record("A.TXT;1"), 0);
        EXPECT_EQ(e.long_name[0], 0);
    });
    EXPECT_EQ(o.out, "Unbekanntes CD-ROM Format! (46)\n");
}

// ---------------------------------------------------------------------------
// Damaged discs, in memory

// A disc whose root directory fills two blocks in both trees, made by
// genisoimage, patched in memory.
class DamagedDiscTest : public CdTest {
  protected:
    void SetUp() override {
        // With the two files below there are 62 names of 8 characters. Each record needs at least
        // 44 bytes with its version number, 2728 in all, so the root runs into a second block.
        for (int i = 0; i < 60; ++i) cdt::put(dir_.file("src/F" + std::to_string(100 + i) + ".TXT"), "f");
        for (const char* n : {"EINS.TXT", "ZWEI.TXT"}) cdt::put(dir_.file(std::string("src/") + n), n);
        image_ = cdt::load(cdt::make_iso(dir_.path, "d.iso", dir_.file("src"), "genisoimage", "-J"));
    }
    uint32_t le32(size_t at) const {
        // The top byte is widened to unsigned before the shift, since shifting a byte of 0x80 or
        // more into the sign bit of an int would overflow.
        return image_[at] | image_[at + 1] << 8 | image_[at + 2] << 16 | static_cast<uint32_t>(image_[at + 3]) << 24;
    }
    // The records of a directory as the bytes hold them: byte offset in the
    // image of each record, block by block.
    std::vector<size_t> records(size_t descriptor) const {
        // The root's record lies at byte 156 of a descriptor, with its extent at 156 + 2 and its
        // length at 156 + 10.
        size_t first = static_cast<size_t>(le32(descriptor + 158)) * 2048;
        uint32_t length = le32(descriptor + 166);
        std::vector<size_t> out;
        // Records do not cross blocks: a zero length byte ends a block and the walk goes on at the
        // next. It trusts the length bytes, so the tests call it before they damage the image.
        for (size_t block = first; block < first + length; block += 2048)
            for (size_t off = block; off < block + 2048 && image_[off] != 0; off += image_[off]) out.push_back(off);
        return out;
    }
    std::string iso_name(size_t record) const {
        std::string id(reinterpret_cast<const char*>(&image_[record + 33]), image_[record + 32]);
        if (id == std::string(1, '\0')) return ".";
        if (id == std::string(1, '\1')) return "..";
        return id.substr(0, id.find(';'));
    }
    void map() {
        // insert must come first, because it sets up the platform and the drive; after that the
        // drive is switched to the bytes in image_. The tests patch image_ before they call this.
        insert(dir_.file("d.iso"));
        platform_map_memory_cdrom(drive_e, &image_);
    }
    std::vector<std::string> names(Volume& v) {
        std::vector<std::string> out;
        for (const EntryInfo& e : list(v, v.first_root_sector, v.root_entries)) out.push_back(e.long_name);
        return out;
    }
    std::vector<uint8_t> image_;
    // The volume descriptors start at block 16, the primary one first.
    static constexpr size_t pvd_ = 16 * 2048;
};

TEST_F(DamagedDiscTest, DamagedRecordsEndTheirBlock) {
    // Offsets are taken once from the intact image. They hold for all cases, because the image is
    // restored before each damage.
    const std::vector<size_t> recs = records(pvd_);
    const size_t root = static_cast<size_t>(le32(pvd_ + 158)) * 2048;
    size_t last_in_first = 0;  // index of the first block's last record
    while (recs[last_in_first + 1] < root + 2048) ++last_in_first;
    ASSERT_LT(last_in_first + 1, recs.size()) << "the root must fill two blocks";
    std::vector<std::string> all;
    for (size_t r : recs) all.push_back(iso_name(r));
    // Builds the expected names: a bad record costs itself and the rest of its block, while the
    // next block is read as usual.
    auto without = [&](size_t from, size_t to) {  // all but records [from, to)
        std::vector<std::string> v(all.begin(), all.begin() + from);
        v.insert(v.end(), all.begin() + to, all.end());
        return v;
    };
    const size_t second_block = last_in_first + 1;
    // The directory length of 80 shows the limit inside a block: "." and ".." take 34 bytes each,
    // 68 together, and the third record would run past 80, so two names remain. The length 0xFE
    // sits in the last record of the first block, so just that one is lost.
    struct Case {
        const char* what;
        std::function<void()> damage;
        std::vector<std::string> expected;
    } cases[] = {
        {"intact", [] {}, all},
        {"length past the block", [&] { image_[recs[last_in_first]] = 0xFE; }, without(last_in_first, second_block)},
        {"identifier past the record", [&] { image_[recs[2] + 32] = 0xF0; }, without(2, second_block)},
        {"record shorter than its fixed part", [&] { image_[recs[3]] = 20; }, without(3, second_block)},
        {"no identifier", [&] { image_[recs[3] + 32] = 0; }, without(3, second_block)},
        {"directory length ends inside a record",
         [&] { image_[pvd_ + 166] = 80, image_[pvd_ + 167] = 0, image_[pvd_ + 168] = 0, image_[pvd_ + 169] = 0; },
         without(2, all.size())},
    };
    const std::vector<uint8_t> intact = image_;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image_ = intact;
        c.damage();
        map();
        // The damage is done to the primary tree; a Joliet mount would not see it.
        iso_only = 1;
        Volume v = mount();
        EXPECT_EQ(names(v), c.expected);
        cache_shutdown();
    }
}

TEST_F(DamagedDiscTest, DescriptorChecks) {
    const size_t svd = 17 * 2048;
    // Type 2 is a supplementary descriptor, the one that carries the Joliet tree. The patches
    // below rely on it being block 17.
    ASSERT_EQ(image_[svd], 2);
    const std::vector<uint8_t> intact = image_;
    // Byte 90 ends the escape sequence that names the UCS-2 level, and bit 0 of byte 7 says that
    // the escapes are not registered. A type of 255 turns the descriptor into the end of the set,
    // so no Joliet tree is found. The block size is the word at byte 128, where 00 04 is 1024. A
    // bad Joliet mark falls back to ISO 9660; a bad block size or missing CD001 ends the program.
    struct Case {
        const char* what;
        std::function<void()> damage;
        int exit_code;
        uint16_t format;
    } cases[] = {
        {"UCS-2 level 3", [] {}, -1, cd_joliet},
        {"UCS-2 level 1", [&] { image_[svd + 90] = 0x40; }, -1, cd_joliet},
        {"UCS-2 level 2", [&] { image_[svd + 90] = 0x43; }, -1, cd_joliet},
        {"unknown escape", [&] { image_[svd + 90] = 0x41; }, -1, cd_iso9660},
        {"escapes not registered", [&] { image_[svd + 7] |= 1; }, -1, cd_iso9660},
        {"no CD001 at block 16", [&] { image_[svd] = 255, image_[pvd_ + 1] = 'X'; }, 1, 0},
        {"block size 1024", [&] { image_[svd + 128] = 0x00, image_[svd + 129] = 0x04; }, 1, 0},
        {"no Joliet, block size 0", [&] { image_[svd] = 255, image_[pvd_ + 128] = 0, image_[pvd_ + 129] = 0; }, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        image_ = intact;
        c.damage();
        map();
        // Declared outside the lambda so that the mounted format can still be checked after run.
        Volume v;
        Outcome o = run([&] { mount_volume(drive_e, v); });
        EXPECT_EQ(o.exit_code, c.exit_code);
        if (c.exit_code < 0)
            EXPECT_EQ(v.cd_format, c.format);
        else
            EXPECT_EQ(o.out, "Fehler beim Lesen von CD-ROM (15)\n");
        cache_shutdown();
    }
}

TEST_F(DamagedDiscTest, UnreadableDirectoryBlockIsFatal) {
    const uint32_t joliet_root = le32(17 * 2048 + 158);
    insert(dir_.file("d.iso"), {{"WENDEL_FAIL_READ_E", std::to_string(joliet_root)}});
    // The mount succeeds although the root block cannot be read, so the error first shows when the
    // directory is listed.
    Volume v = mount();
    Outcome o = run([&] { list(v, v.first_root_sector, v.root_entries); });
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "Kann nicht vom CD-ROM lesen.(13)\nVerzeichnis konnte nicht gelesen werden!(26)\n");
}

// ---------------------------------------------------------------------------
// Cached block read

TEST_F(CdTest, DirectoryBlocksAreReadOnceThroughTheCache) {
    make_rich_tree(dir_);
    std::string iso = cdt::make_iso(dir_.path, "rich.iso", dir_.file("src"), "genisoimage", "-J -joliet-long");
    struct Mode {
        const char* what;
        uint16_t disabled, virtual_memory;
    } modes[] = {{"virtual memory", 0, 1}, {"conventional", 0, 0}, {"cache off", 1, 1}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.what);
        // The old cache ends under the settings it was started with; the new ones must be in place
        // before insert starts the library again.
        cache_shutdown();
        cache_disabled = m.disabled;
        use_virtual_memory = m.virtual_memory;
        insert(iso);
        Volume v = mount();
        // Taken after the mount, so that its own reads do not count.
        uint64_t before = platform_io_counters(drive_e).reads;
        size_t n1 = list(v, v.first_root_sector, v.root_entries).size();
        uint64_t first = platform_io_counters(drive_e).reads - before;
        size_t n2 = list(v, v.first_root_sector, v.root_entries).size();
        uint64_t second = platform_io_counters(drive_e).reads - before - first;
        EXPECT_EQ(n1, n2);
        // The root fits one block; without the cache every call reads it.
        EXPECT_EQ(first, m.disabled ? n1 + 1 : 1u);
        // Without the cache there is one read per record and one more for the call that finds the
        // end; with it the second pass is served from memory.
        EXPECT_EQ(second, m.disabled ? n1 + 1 : 0u);
        if (!m.disabled) {
            // The cache counts in sectors of 512 bytes, so one CD block takes four consecutive
            // entries, starting at block * 4.
            for (uint32_t j = 0; j < 4; ++j) EXPECT_GE(cache_lookup(drive_e, v.first_root_sector * 4 + j), 0) << j;
        }
    }
    cache_shutdown();
    use_virtual_memory = 1;
}

// ---------------------------------------------------------------------------
// ISO 9660 paths in the Joliet tree

TEST_F(CdTest, IsoPathToJoliet) {
    make_rich_tree(dir_);
    // Two directories without any file data, matched by their place.
    std::filesystem::create_directories(dir_.file("src/Leer A"));
    // Files can be matched by the extent that both trees share, but a directory has separate
    // extents in each tree, and these two hold no file to compare.
    std::filesystem::create_directories(dir_.file("src/Leer B"));
    std::filesystem::create_directories(dir_.file("src/Nur Verzeichnisse/Innen/Tiefer"));
    cdt::put(dir_.file("src/Nur Verzeichnisse/Innen/Tiefer/f.txt"), "f");
    for (const char* tool : {"genisoimage", "xorriso"}) {
        SCOPED_TRACE(tool);
        std::string iso =
            cdt::make_iso(dir_.path, std::string(tool) + ".iso", dir_.file("src"), tool, "-J -joliet-long");
        cdt::Listing joliet = cdt::isoinfo_listing(iso, true);
        insert(iso);
        Volume v = mount();
        // The expected extents come from isoinfo and not from the code under test. Both returns
        // must give the same type, hence 0u.
        auto extent_of = [&](const std::string& parent, const std::string& name) {
            for (const cdt::ListedRecord& r : joliet[parent])
                if (r.name == name) return r.extent;
            return 0u;
        };
        // An extent of 0 marks a path that must not resolve. LEER_B is given without a closing
        // backslash and still comes back with one.
        struct Case {
            std::string iso_path, joliet_path;
            uint32_t extent;
        } cases[] = {
            {"E:\\", "E:\\", v.first_root_sector},
            {"E:\\LANGE_NA\\SUB\\", "E:\\Lange Namen\\Sub\\", extent_of("/Lange Namen/", "Sub")},
            {"E:\\LEER_A\\", "E:\\Leer A\\", extent_of("/", "Leer A")},
            {"E:\\LEER_B", "E:\\Leer B\\", extent_of("/", "Leer B")},
            {"E:\\NUR_VERZ\\INNEN\\TIEFER\\", "E:\\Nur Verzeichnisse\\Innen\\Tiefer\\",
             extent_of("/Nur Verzeichnisse/Innen/", "Tiefer")},
            {"E:\\TIEF\\EBENE_1\\EBENE_2\\EBENE_3\\", "E:\\Tief\\Ebene 1\\Ebene 2\\Ebene 3\\",
             extent_of("/Tief/Ebene 1/Ebene 2/", "Ebene 3")},
            {"E:\\GIBTSNICHT\\", "", 0},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.iso_path);
            char out[cd_path_max];
            // The filler shows an output that is not terminated, or not emptied for the path that
            // does not exist.
            std::memset(out, 'x', sizeof out);
            EntryInfo e = cd_iso_path_to_joliet(v, c.iso_path.c_str(), out);
            EXPECT_EQ(std::string(out), c.joliet_path);
            // The lookup has to walk the ISO 9660 tree too, but it must leave the volume set to
            // Joliet for the calls that follow.
            EXPECT_EQ(v.cd_format, cd_joliet);
            if (c.extent) {
                EXPECT_EQ(e.start_cluster, c.extent);
                EXPECT_TRUE(e.attributes & attr_directory);
            } else {
                EXPECT_EQ(e.long_name[0], 0);
            }
        }
        cache_shutdown();
    }
}

TEST_F(CdTest, CurrentDirectoryOfAJolietDiscResolves) {
    make_rich_tree(dir_);
    std::string iso = cdt::make_iso(dir_.path, "rich.iso", dir_.file("src"), "genisoimage", "-J -joliet-long");
    // The current directory is given by its ISO 9660 name. The relative path "E:Sub" resolves only
    // if that name is first translated into the Joliet tree.
    insert(iso, {{"WENDEL_CWD_E", "\\LANGE_NA"}});
    Volume v = mount();
    char long_path[path_max];
    EntryInfo found;
    char* short_path = resolve_path(v, "E:Sub", long_path, found, 1);
    ASSERT_NE(short_path, nullptr);
    // The caller owns the returned short path. long_path and found are the test's own storage and
    // stay valid after it is freed.
    far_free(short_path);
    EXPECT_STREQ(long_path, "E:\\Lange Namen\\Sub");
    EXPECT_STREQ(found.long_name, "Sub");
}

TEST_F(DamagedDiscTest, FileWithoutJolietTwinEndsWithMessage49) {
    // Move the Joliet record of EINS.TXT to another extent.
    size_t eins = 0;
    for (size_t r : records(17 * 2048))
        if (image_[r + 32] >= 16 && image_[r + 34] == 'E' && image_[r + 36] == 'I') eins = r;
    ASSERT_NE(eins, 0u);
    // Flips a bit in the low byte of the extent and so moves it by 64 blocks. The ISO 9660 record
    // keeps the old extent, and the two no longer match.
    image_[eins + 2] ^= 0x40;
    map();
    Volume v = mount();
    // A null path buffer is allowed when just the entry is wanted. ZWEI.TXT was not touched and
    // must still be found on the same disc.
    EntryInfo e = cd_iso_path_to_joliet(v, "E:\\ZWEI.TXT", nullptr);
    EXPECT_STREQ(e.long_name, "ZWEI.TXT");
    Outcome o = run([&] { cd_iso_path_to_joliet(v, "E:\\EINS.TXT", nullptr); });
    EXPECT_EQ(o.exit_code, 1);
    EXPECT_EQ(o.out, "Joliet und ISO9660 Dateisysteme sind verschieden!(49)\n");
}

}  // namespace
