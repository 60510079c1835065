// mevort as a process: the report on FAT12/16/32 images made by mkfs.fat
// (checked against minfo), the DOS version rules, the drive argument, the
// FAT32 information sector, and the CD-ROM listings on discs made by xorriso
// and genisoimage.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <tuple>

#include "../cdrom/cd_fixtures.h"
#include "test_support.h"

namespace {

// The bytes are DOS code page text: \x81 is ü, \x84 is ä and \x94 is ö in both 437 and 850. A hex
// escape takes in every hex digit that follows it, so strings with a 'c' after the umlaut use the
// octal \204 instead.
const std::string banner = "Brenk's Info f\x81r lange Dateinamen 1.79\n";
// The access and locking lines expected for OEM FF, version 7.10. expected_fat_report and cd_tail
// append them, so both suit runs that leave the DOS version and OEM unset.
const std::string flags_7_10 = "FAT32 kompatibler Zugriffsmodus wird ben\x81tzt\nLaufwerkssperrung wird ben\x81tzt\n";

// Drives, DOS version and memory reach the program through env. Tests that set no version, OEM or
// code page expect FF-7.10 and 850.
wt::CommandResult mevort(const std::vector<std::string>& args, std::map<std::string, std::string> env) {
    return wt::run_program("mevort", args, env);
}

// "key: value" and "key=value" lines of minfo.
std::map<std::string, std::string> minfo(const std::string& image) {
    // The image name may carry mtools' "@@offset" suffix, which the partition test uses to look at
    // a volume inside a disk image.
    wt::CommandResult r = wt::mtools(image, "minfo", "::");
    // The ASSERT_ macros return without a value and can't be used in a function that returns a
    // map. After a failed minfo the run goes on, and number() throws on the first missing key.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> out;
    std::istringstream in(r.out);
    std::string line;
    // The key ends at the first ": " or "=", so "sector size: 512 bytes" gives "sector size" and
    // "512 bytes". A line with neither separator, or with a colon and no blank after it, doesn't
    // match and is skipped.
    static const std::regex kv(R"(^([^:=]+?)(?:: |=)(.*)$)");
    while (std::getline(in, line)) {
        std::smatch m;
        // emplace keeps the value already stored, so the first line wins when a key is repeated.
        if (std::regex_match(line, m, kv)) out.emplace(m[1], m[2]);
    }
    return out;
}

unsigned long number(const std::map<std::string, std::string>& info, const std::string& key) {
    auto it = info.find(key);
    // Throwing makes googletest fail the test at once, where a default of 0 could slip into the
    // expected report or end up as a divisor.
    if (it == info.end()) throw std::runtime_error("minfo has no " + key);
    // Base 0 lets the prefix choose the base, and parsing stops at the first character that is no
    // digit: "512 bytes" gives 512, "0xf8" gives 248.
    return std::stoul(it->second, nullptr, 0);  // "512 bytes", "0xf8"
}

// The FAT part of the report as minfo's view of the boot sector gives it.
std::string expected_fat_report(const std::string& image, int bits) {
    auto info = minfo(image);
    unsigned long bps = number(info, "sector size"), spc = number(info, "cluster size");
    unsigned long reserved = number(info, "reserved (boot) sectors"), fats = number(info, "fats");
    unsigned long root_entries = number(info, "max available root directory slots");
    unsigned long spf = number(info, "sectors per fat");
    // FAT32 keeps 0 in the 16-bit FAT size and puts the real one in a 32-bit field.
    if (spf == 0) spf = number(info, "Big fatlen");
    unsigned long total = number(info, "small size");
    // The 16-bit total is 0 when the count doesn't fit: a 1440 KiB image has 2880 sectors and uses
    // it, a 65536 KiB one has 131072 and needs the 32-bit field.
    if (total == 0) total = number(info, "big size");
    unsigned long first_root, first_data, root_cluster = 0, root_sectors = 0;
    // FAT32 has its root directory in an ordinary cluster chain. Cluster numbers begin at 2, so
    // root cluster 2 lies exactly at first_data. FAT12 and FAT16 have a fixed root area between
    // the FATs and the data.
    if (bits == 32) {
        root_cluster = number(info, "rootCluster");
        first_data = reserved + fats * spf;
        first_root = (root_cluster - 2) * spc + first_data;
    } else {
        first_root = reserved + fats * spf;
        // A directory entry takes 32 bytes: 224 entries fill 14 sectors of 512 bytes.
        root_sectors = root_entries * 32 / bps;
        first_data = first_root + root_sectors;
    }
    // For FAT12 the division comes first, and the order matters: 512 / 3 * 2 is 340, while 512 * 2
    // / 3 would be 341. With 512-byte sectors FAT16 gives 256 and FAT32 gives 128.
    unsigned long per_sector = bits == 12 ? bps / 3 * 2 : bits == 16 ? bps / 2 : bps / 4;
    std::string label = info["disk label"];
    // Takes off the first and last character and keeps blanks inside the quotes. A missing label
    // is an empty string here, and substr(1) on it throws.
    label = label.substr(1, label.size() - 2);  // quoted
    char text[1024];
    // The cluster figure is the data clusters plus 2, which is one past the highest cluster
    // number. With 2880 sectors, data from sector 33 and one sector per cluster it is 2847 + 2 =
    // 2849. The media descriptor is printed in hex without a prefix, and FAT32 shows 0 root
    // entries.
    std::snprintf(text, sizeof text,
                  "Sektoren pro Cluster: %lu\n"
                  "Anzahl Clusters: %lu\n"
                  "Anzahl FATs: %lu   Anzahl Root Eintr\x84ge: %lu\n"
                  "Media Descriptor: %lx\n"
                  "Sektoren pro FAT: %lu\n"
                  "Sektoren / reserviert: %lu / %lu\n"
                  "Erster Datensektor: %lu\n"
                  "Erster Root Sektor/Cluster: %lu/%lu\n"
                  "Root Sektoren: %lu\n"
                  "FAT-Eintr\x84ge pro Sektor: %lu\n"
                  "Bezeichnung: %s\n"
                  "Dateisystem: FAT%d\n",
                  spc, (total - first_data) / spc + 2, fats, bits == 32 ? 0 : root_entries,
                  number(info, "media descriptor byte"), spf, total, reserved, first_data, first_root, root_cluster,
                  root_sectors, per_sector, label.c_str(), bits);
    std::string out = text;
    out += flags_7_10;
    // The free cluster line exists for FAT32 alone and follows the access flags, so it is the last
    // line of the report. What minfo calls the last allocated cluster is the same field of the
    // information sector that the report calls the next free one.
    if (bits == 32) {
        out += "Freie Cluster: " + info["free clusters"] +
               "   N\204chster freier Cluster: " + info["last allocated cluster"] + "\n";
    }
    return out;
}

TEST(Mevort, FatReportsAgreeWithMinfo) {
    wt::ScratchDir dir;
    // The cluster sizes keep each volume within the cluster range of its FAT type: 16384 KiB at 4
    // sectors is about 8190 clusters, above the FAT12 limit of 4084, and 65536 KiB at 1 sector is
    // well above the FAT16 limit of 65524.
    struct Case {
        int bits, kib;
        std::string options;
    } cases[] = {{12, 1440, "-n DISKETTE"}, {16, 16384, "-n MEINVOL -s 4"}, {32, 65536, "-n VOL32 -s 1"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        std::string image = dir.file("fat" + std::to_string(c.bits) + ".img");
        wt::make_fat_image(image, c.bits, c.kib, c.options);
        wt::CommandResult r = mevort({"c:"}, {{"WENDEL_DRIVE_C", image}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        // The whole output is compared, so an extra or missing line fails too. Drives count from
        // A: as 0, which makes C: drive 2.
        EXPECT_EQ(r.out, banner + "DOS Version: FF-7.10\tCode page: 850\nLaufwerk: 2\nBytes pro Sektor: 512\n" +
                             expected_fat_report(image, c.bits));
        EXPECT_TRUE(wt::fsck_clean(image));
    }
}

TEST(Mevort, DosVersionAndAccessFlags) {
    wt::ScratchDir dir;
    std::string image = dir.file("f.img");
    wt::make_fat_image(image, 16, 16384);
    // The expectations separate the two flags: FAT32 access needs OEM FF with 7.10, locking is
    // already there with FF-7.0, and another OEM number gets neither even at 7.10. A lower-case
    // "ee" is shown in capitals.
    struct Case {
        std::string version, oem, shown, access, locking;
    } cases[] = {
        {"7.10", "FF", "FF-7.10", "wird ben\x81tzt", "wird ben\x81tzt"},
        {"7.0", "FF", "FF-7.0", "wird nicht ben\x81tzt", "wird ben\x81tzt"},
        {"6.22", "FF", "FF-6.22", "wird nicht ben\x81tzt", "wird nicht ben\x81tzt"},
        {"7.10", "0", "0-7.10", "wird nicht ben\x81tzt", "wird nicht ben\x81tzt"},
        {"7.10", "ee", "EE-7.10", "wird nicht ben\x81tzt", "wird nicht ben\x81tzt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shown);
        // Code page 437 differs from the 850 that other tests expect unset, so the output shows
        // that the setting was taken up.
        wt::CommandResult r = mevort({"C:"}, {{"WENDEL_DRIVE_C", image},
                                              {"WENDEL_DOS_VERSION", c.version},
                                              {"WENDEL_DOS_OEM", c.oem},
                                              {"WENDEL_CODEPAGE", "437"}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_NE(r.out.find("\nDOS Version: " + c.shown + "\tCode page: 437\n"), std::string::npos) << r.out;
        // The leading and trailing newlines tie the match to two whole neighbouring lines; without
        // them "wird" texts could match in part.
        EXPECT_NE(
            r.out.find("\nFAT32 kompatibler Zugriffsmodus " + c.access + "\nLaufwerkssperrung " + c.locking + "\n"),
            std::string::npos)
            << r.out;
    }
}

TEST(Mevort, DriveFromTheArgument) {
    wt::ScratchDir dir;
    std::string image = dir.file("f.img");
    wt::make_fat_image(image, 12, 1440);
    // The first argument decides: its letter counts when a colon follows, with or without a path
    // behind it. With no argument, or one without a drive such as "ANY", the current drive D: is
    // used, which is number 3.
    struct Case {
        std::vector<std::string> args;
        std::string drive;
    } cases[] = {{{}, "3"}, {{"c:"}, "2"}, {{"C:\\ANY\\PATH"}, "2"}, {{"d:", "c:"}, "3"}, {{"ANY"}, "3"}};
    for (const Case& c : cases) {
        // C: and D: share one image, so the drive number is what tells the choices apart.
        wt::CommandResult r =
            mevort(c.args, {{"WENDEL_DRIVE_C", image}, {"WENDEL_DRIVE_D", image}, {"WENDEL_CURRENT_DRIVE", "D"}});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("\nLaufwerk: " + c.drive + "\n"), std::string::npos) << r.out;
    }
}

// A drive letter with nothing behind it ends the run with message 51;
// the hint that names the setting goes to standard error only.
TEST(Mevort, UnmappedDriveEndsTheRun) {
    wt::ScratchDir dir;
    std::string image = dir.file("f.img");
    wt::make_fat_image(image, 12, 1440);
    // C: is mapped in each case, so the failure comes from the chosen letter. The third case
    // reaches the unmapped drive through the current drive instead of an argument.
    struct Case {
        std::vector<std::string> args;
        std::string current;
        char letter;
    } cases[] = {{{"q:"}, "C", 'Q'}, {{"Z:\\ANY\\PATH"}, "C", 'Z'}, {{}, "D", 'D'}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.letter);
        wt::CommandResult r = mevort(c.args, {{"WENDEL_DRIVE_C", image}, {"WENDEL_CURRENT_DRIVE", c.current}});
        EXPECT_EQ(r.exit_code, 1);
        // Exact equality also shows that no banner is printed before the run ends.
        EXPECT_EQ(r.out, "Das Laufwerk erlaubt kein direktes I/O!(51)\n");
        // The hint names the variable with a capital letter, also for the argument "q:".
        EXPECT_NE(r.err.find(std::string("WENDEL_DRIVE_") + c.letter + "="), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
}

// Writes bytes into a file at an offset.
void patch(const std::string& path, size_t at, const std::string& bytes) {
    // Opening for both input and output keeps the existing contents; output alone would truncate
    // the image.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(at));
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Reading from standard input keeps the file name out of the result, so the digest depends on the
// contents alone.
std::string digest(const std::string& path) { return wt::sh("sha1sum < " + wt::quote(path)).out; }

TEST(Mevort, Fat32InformationSector) {
    wt::ScratchDir dir;
    std::string intact = dir.file("intact.img"), image = dir.file("f32.img");
    // 34000 KiB is 68000 sectors, and with one sector per cluster that leaves more than the 65525
    // clusters a FAT32 volume needs.
    wt::make_fat_image(intact, 32, 34000, "-s 1");
    const size_t info = 512;  // mkfs.fat puts it at sector 1
    // Stops here if the information sector isn't where the patches below expect it, since they
    // would then change other data.
    ASSERT_EQ(wt::read_file(intact).substr(info, 4), "RRaA");
    // The offsets count from the start of the information sector. A free count with all bits set
    // means unknown. The zero byte is built as std::string(1, '\0') because the literal "\0" would
    // turn into an empty string and patch nothing.
    struct Case {
        const char* what;
        size_t at;
        std::string bytes;
        std::string line;
    } cases[] = {
        {"unknown free count", 488, "\xFF\xFF\xFF\xFF", "Freie Cluster: unbekannt   N\204chster freier Cluster: 2\n"},
        {"trail signature", 510, std::string(1, '\0'), "Erweiterte Dateisystem Info-Signaturen ung\x81ltig!\n"},
        {"lead signature", 0, "X", "Erweiterte Dateisystem Info-Signaturen ung\x81ltig!\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from a fresh copy, otherwise the damage of one case would still be
        // there in the next.
        std::filesystem::copy_file(intact, image, std::filesystem::copy_options::overwrite_existing);
        patch(image, info + c.at, c.bytes);
        std::string before = digest(image);
        wt::CommandResult r = mevort({"c:"}, {{"WENDEL_DRIVE_C", image}});
        EXPECT_EQ(r.exit_code, 0);
        // Without this a shorter output would make the unsigned subtraction below wrap around.
        ASSERT_GE(r.out.size(), c.line.size());
        EXPECT_EQ(r.out.substr(r.out.size() - c.line.size()), c.line) << r.out;
        EXPECT_EQ(digest(image), before) << "the report only reads";
    }
}

// A FAT32 volume of 256-byte sectors: the information sector's signatures
// lie 484 and 508 bytes into it, past its one sector, so the report calls
// them invalid instead of reading them from beyond the sector. The volume
// is mkfs.fat's with the same bytes described in 256-byte sectors.
TEST(Mevort, Fat32WithSectorsUnder512Bytes) {
    wt::ScratchDir dir;
    const std::string image = dir.file("f32-256.img");
    wt::make_fat_image(image, 32, 34000, "-S 512 -s 2");
    std::string b = wt::read_file(image);
    // The casts to uint8_t stop bytes from 0x80 up from being sign-extended into the higher bits.
    auto u16 = [&](size_t at) { return uint32_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    auto put = [&](size_t at, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
    };
    // Halving the sector size means doubling each field counted in sectors: cluster size, reserved
    // sectors, total, FAT size, information sector and backup boot sector. Byte positions stay the
    // same: the information sector moves from number 1 to 2, and 1 * 512 equals 2 * 256. The
    // 16-bit total stays 0, as 68000 sectors don't fit it.
    put(11, 256, 2);
    b[13] = static_cast<char>(uint8_t(b[13]) * 2);
    put(14, u16(14) * 2, 2);
    put(32, u32(32) * 2, 4);
    put(36, u32(36) * 2, 4);
    put(48, u16(48) * 2, 2);
    put(50, u16(50) * 2, 2);
    wt::write_file(image, b);
    const std::string before = digest(image);
    wt::CommandResult r = mevort({"c:"}, {{"WENDEL_DRIVE_C", image}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Bytes pro Sektor: 256\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Dateisystem: FAT32\n"), std::string::npos) << r.out;
    const std::string line = "Erweiterte Dateisystem Info-Signaturen ung\x81ltig!\n";
    ASSERT_GE(r.out.size(), line.size());
    EXPECT_EQ(r.out.substr(r.out.size() - line.size()), line) << r.out;
    EXPECT_EQ(digest(image), before) << "the report only reads";
}

// Stores v with the low byte first, as the partition table wants it: 63 becomes 3F 00 00 00. The
// string must already reach to at + 4.
void put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// A hard-disk image: an MBR with a FAT16 primary partition at the classic
// LBA 63 and a FAT32 one behind it, both made in place by mkfs.fat, and a
// tail that belongs to neither. Each volume is reported as minfo sees it at
// its byte offset.
TEST(Mevort, PartitionsOfAnMbrDisk) {
    wt::ScratchDir dir;
    std::string disk = dir.file("disk.img");
    // The second partition follows the first without a gap, at sector 63 + 32768 = 32831.
    const uint32_t p1_start = 63, p1_sectors = 32768, p2_start = p1_start + p1_sectors, p2_sectors = 68000;
    std::string mbr(512, '\0');
    // Table entries begin at byte 446 and take 16 bytes, so the second is at 462. Within an entry,
    // byte 4 is the type (0x06 FAT16, 0x0C FAT32 with LBA), byte 8 the first sector and byte 12
    // the sector count.
    mbr[446 + 4] = 0x06;
    put32(mbr, 446 + 8, p1_start);
    put32(mbr, 446 + 12, p1_sectors);
    mbr[462 + 4] = 0x0C;
    put32(mbr, 462 + 8, p2_start);
    put32(mbr, 462 + 12, p2_sectors);
    mbr[510] = static_cast<char>(0x55);
    mbr[511] = static_cast<char>(0xAA);
    wt::write_file(disk, mbr);
    // Growing the file fills it with zeros up to 16 sectors behind the second partition. It has to
    // come before mkfs.fat, which formats inside the existing file.
    std::filesystem::resize_file(disk, (uint64_t(p2_start) + p2_sectors + 16) * 512);
    // mkfs.fat takes the offset in sectors but the size in KiB blocks, hence sectors / 2: 32768
    // sectors are 16384 blocks. -h records the partition's start as its hidden sectors.
    for (const auto& [bits, start, sectors, options] :
         {std::tuple{16, p1_start, p1_sectors, "-n PART1"}, std::tuple{32, p2_start, p2_sectors, "-s 1 -n PART2"}}) {
        wt::CommandResult made =
            wt::sh("mkfs.fat -F " + std::to_string(bits) + " " + options + " -h " + std::to_string(start) +
                   " --offset " + std::to_string(start) + " " + wt::quote(disk) + " " + std::to_string(sectors / 2));
        ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    }
    std::string before = digest(disk);
    // offset is where minfo looks for the volume the program should have picked: 63 * 512 = 32256
    // for the first partition, 32831 * 512 = 16809472 for the second.
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        uint64_t offset;
        int bits;
    } cases[] = {
        {"partition 1", {{"WENDEL_PARTITION_C", "1"}}, uint64_t(p1_start) * 512, 16},
        {"partition 2", {{"WENDEL_PARTITION_C", "2"}}, uint64_t(p2_start) * 512, 32},
        {"byte offset", {{"WENDEL_OFFSET_C", std::to_string(uint64_t(p2_start) * 512)}}, uint64_t(p2_start) * 512, 32},
        // Sector 0 is a partition table and no boot sector: the first
        // primary FAT partition, as DOS gives C: of it.
        {"no setting", {}, uint64_t(p1_start) * 512, 16},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.env["WENDEL_DRIVE_C"] = disk;
        wt::CommandResult r = mevort({"c:"}, c.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, banner + "DOS Version: FF-7.10\tCode page: 850\nLaufwerk: 2\nBytes pro Sektor: 512\n" +
                             expected_fat_report(disk + "@@" + std::to_string(c.offset), c.bits));
    }
    EXPECT_EQ(digest(disk), before) << "the report only reads";

    // A first partition of another system is passed over.
    std::string other = dir.file("other.img");
    // Byte 450 is the type of the first entry (446 + 4), and octal 203 is 0x83, a Linux partition.
    // conv=notrunc keeps dd from cutting the file off behind that byte.
    ASSERT_EQ(wt::sh("cp " + wt::quote(disk) + " " + wt::quote(other) +
                     " && printf '\\203' | dd of=" + wt::quote(other) + " bs=1 seek=450 conv=notrunc status=none")
                  .exit_code,
              0);
    wt::CommandResult r = mevort({"c:"}, {{"WENDEL_DRIVE_C", other}});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // The expectation can be read from disk, because the copy differs from it in the type byte
    // alone.
    EXPECT_EQ(r.out, banner + "DOS Version: FF-7.10\tCode page: 850\nLaufwerk: 2\nBytes pro Sektor: 512\n" +
                         expected_fat_report(disk + "@@" + std::to_string(uint64_t(p2_start) * 512), 32));
}

// Without a virtual-memory block the cache says so and runs in
// conventional memory; the report is the same.
TEST(Mevort, NoVirtualMemoryBlockStillReports) {
    wt::ScratchDir dir;
    std::string image = dir.file("f32.img");
    wt::make_fat_image(image, 32, 34000, "-s 1 -n VOL32");
    wt::CommandResult plain = mevort({"c:"}, {{"WENDEL_DRIVE_C", image}});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    // The baseline must start with the banner; a message in front of it would be carried into each
    // comparison below.
    ASSERT_EQ(plain.out.rfind(banner, 0), 0u) << plain.out;
    const std::string message52 = "Zuwenig virtueller Speicher (EMS,XMS) (52)\n";
    // Message 52 appears when there are no blocks, but not when the memory manager itself is
    // switched off, even with the block count at 0.
    struct Case {
        std::map<std::string, std::string> env;
        std::string first;
    } cases[] = {
        {{{"WENDEL_VM_BLOCKS", "0"}}, message52},
        {{{"WENDEL_VM_BLOCKS", "1"}}, ""},
        {{{"WENDEL_VM_BLOCKS", "0"}, {"WENDEL_VIRTUAL_MEMORY", "0"}}, ""},
    };
    for (Case& c : cases) {
        // The trace has to be built before the drive is added: WENDEL_DRIVE_C sorts first in the
        // map and raises its size above 1, so each case would show the image path and "without
        // manager".
        SCOPED_TRACE(c.env.begin()->second + (c.env.size() > 1 ? " without manager" : ""));
        c.env["WENDEL_DRIVE_C"] = image;
        wt::CommandResult r = mevort({"c:"}, c.env);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.first + plain.out);
    }
}

TEST(Mevort, ImplausibleBootSectorIsStillReported) {
    wt::ScratchDir dir;
    std::string image = dir.file("f.img");
    wt::make_fat_image(image, 16, 16384);
    // Byte 16 of the boot sector holds the number of FATs, which is 2 as a rule.
    patch(image, 16, "\x09");  // FAT copies
    wt::CommandResult r = mevort({"c:"}, {{"WENDEL_DRIVE_C", image}});
    EXPECT_EQ(r.exit_code, 0);
    // rfind with position 0 tests for a prefix: the warning comes before the banner, and the
    // report still follows with the odd count of 9.
    EXPECT_EQ(r.out.rfind("DPB unglaubw\x81rdig!(50)\n" + banner, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("\nAnzahl FATs: 9   "), std::string::npos);
    EXPECT_NE(r.out.find("\nDateisystem: FAT16\n"), std::string::npos);
}

TEST(Mevort, UnreadableBootSectorReportsZeros) {
    wt::ScratchDir dir;
    // 100 bytes are less than one sector, so reading sector 0 fails. Both error messages precede
    // the banner, the figures stay 0 and the exit code is still 0.
    wt::write_file(dir.file("short.img"), std::string(100, '\0'));
    wt::CommandResult r = mevort({"c:"}, {{"WENDEL_DRIVE_C", dir.file("short.img")}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out.rfind("Lesefehler Laufwerk 2 Sektoren 0 - 0!(0)\nKonnte BPB nicht lesen!(16)\n" + banner, 0), 0u)
        << r.out;
    EXPECT_NE(r.out.find("\nLaufwerk: 2\nBytes pro Sektor: 0\nSektoren pro Cluster: 0\n"), std::string::npos);
    EXPECT_NE(r.out.find("\nDateisystem: Unbekannt\n"), std::string::npos);
}

// ---------------------------------------------------------------------------
// CD-ROM drives

std::string volume_line(const std::string& image, const std::string& key) {
    wt::CommandResult r = wt::sh("isoinfo -d -i " + wt::quote(image));
    std::istringstream in(r.out);
    std::string line;
    // Returns what follows the key on the first line that starts with it, or an empty string if
    // there is none.
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return line.substr(key.size());
    return "";
}

// mm:ss.ff of a sector, as the track list prints it.
std::string msf(uint32_t sector) {
    // Disc time starts 150 frames before sector 0, at 75 frames a second and 4500 a minute: sector
    // 0 prints as 00:02.00, sector 300 as 00:06.00.
    uint32_t frames = sector + 150;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u.%02u", frames / 4500, frames / 75 % 60, frames % 75);
    return text;
}

std::string cd_tail(const std::string& label, const std::string& format) {
    return "Bezeichnung: " + label + "\nDateisystem: CD-ROM: " + format + "\n" + flags_7_10;
}

TEST(Mevort, JolietAndPlainDiscs) {
    wt::ScratchDir dir;
    cdt::put(dir.file("src/Ein langer Name.txt"), "text");
    cdt::put(dir.file("src/UNTER/DATEI.TXT"), "x");
    // Labels are compared with their padding. The 32-byte field holds 16 two-byte characters in
    // Joliet, so "Testdisc" gets 8 blanks, and 32 characters in plain ISO-9660, so "PLAIN" gets
    // 27.
    struct Case {
        std::string tool, options, label, format;
        bool joliet;
    } cases[] = {
        {"xorriso", "-J -V Testdisc", "Testdisc        ", "Microsoft Joliet", true},
        {"genisoimage", "-V PLAIN", "PLAIN" + std::string(27, ' '), "ISO-9660", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        std::string iso = cdt::make_iso(dir.path, c.tool + ".iso", dir.file("src"), c.tool, c.options);
        uint32_t iso_root = cdt::isoinfo_listing(iso, false)["/"].at(0).extent;
        // With Joliet the report's first root sector is that of the Joliet tree; a plain disc has
        // the one root for both places.
        uint32_t joliet_root = c.joliet ? cdt::isoinfo_listing(iso, true)["/"].at(0).extent : iso_root;
        std::string rows = "01\tCD001\t\t" + std::to_string(iso_root) + "\n";
        if (c.joliet) rows += "02\tCD001\tUni\t" + std::to_string(joliet_root) + "\n";
        wt::CommandResult r = mevort({"E:"}, {{"WENDEL_CDROM_E", iso}});
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, banner +
                             "DOS Version: FF-7.10\tCode page: 850\nLaufwerk: 4\nBytes pro Sektor: 2048\n"
                             "Physikalische Datei Systeme:\n#\tID\tEnc\tRoot\n" +
                             rows +
                             "CD-ROM Session Informationen:\nTracks: 1 - 1\nListe der Tracks:\n"
                             "Track #\tStart    Typ\n01\t00:02.00 DATA\n"
                             "Erster Root Sektor: " +
                             std::to_string(joliet_root) +
                             "\nSession Gr\x94sse: " + volume_line(iso, "Volume size is: ") + "\nSession Start: 0\n" +
                             cd_tail(c.label, c.format));
    }
}

TEST(Mevort, UnreadableDescriptorEndsOnlyTheListing) {
    wt::ScratchDir dir;
    cdt::put(dir.file("src/A.TXT"), "a");
    std::string iso = cdt::make_iso(dir.path, "j.iso", dir.file("src"), "genisoimage", "-J");
    // The mount stops at the Joliet descriptor (17); the listing goes on to
    // the terminator behind it.
    wt::CommandResult r = mevort({"e:"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_FAIL_READ_E", "18"}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\n02\tCD001\tUni\t"), std::string::npos) << r.out;
    // The error stands directly before the session part, so the listing is cut short there while
    // the rest of the report goes on.
    EXPECT_NE(r.out.find("\nKann nicht vom CD-ROM lesen.(13)\nCD-ROM Session Informationen:\n"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nDateisystem: CD-ROM: Microsoft Joliet\n"), std::string::npos);
}

TEST(Mevort, BootRecordRow) {
    wt::ScratchDir dir;
    // 2048 bytes are the four 512-byte sectors that -boot-load-size 4 asks for.
    cdt::put(dir.file("src/boot/boot.img"), std::string(2048, '\x90'));
    std::string iso = cdt::make_iso(dir.path, "boot.iso", dir.file("src"), "xorriso",
                                    "-J -b boot/boot.img -no-emul-boot -boot-load-size 4");
    wt::CommandResult r = mevort({"e:"}, {{"WENDEL_CDROM_E", iso}});
    EXPECT_EQ(r.exit_code, 0);
    // The El Torito record holds its boot system identifier from byte 7 on
    // (odd 'E': the flag bit of "ASC") and zeros where the other
    // descriptors keep the root extent.
    EXPECT_NE(r.out.find("\n01\tCD001\t\t"), std::string::npos) << r.out;
    // The boot record row stands between the primary and the Joliet descriptor, in disc order, and
    // shows "(boot)" in place of a root sector.
    EXPECT_NE(r.out.find("\n00\tCD001\tASC\t\t(boot)\n02\tCD001\tUni\t"), std::string::npos) << r.out;
}

TEST(Mevort, SessionsAndTracks) {
    wt::ScratchDir dir;
    // Receives the start sector of the second session, which the track list and the session start
    // are checked against.
    uint32_t second = 0;
    std::string multi = cdt::make_two_session_disc(dir.file("multi"), second);
    std::string mixed = cdt::make_mixed_mode_disc(dir.file("mixed"), 300);
    // The audio track begins right behind the data track, so the block count of the data image is
    // its start sector.
    uint32_t data_blocks = cdt::image_blocks(dir.file("mixed/data.iso"));
    std::string audio = cdt::make_audio_disc(dir.file("audio"));

    wt::CommandResult r = mevort({"e:"}, {{"WENDEL_CDROM_E", multi}});
    EXPECT_EQ(r.exit_code, 0);
    // The descriptors of the session in use, its root at an absolute block.
    std::string disc = wt::read_file(dir.file("multi/s2.iso"));
    // Reads a little-endian number by taking the highest byte first and shifting. The root
    // directory record starts at byte 156 of a descriptor and its extent 2 bytes later, hence 158
    // in the calls below.
    auto le32 = [&](size_t at) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(disc[at + i]);
        return std::to_string(v);
    };
    EXPECT_NE(r.out.find("#\tID\tEnc\tRoot\n01\tCD001\t\t" + le32(16 * 2048 + 158) + "\n02\tCD001\tUni\t" +
                         le32(17 * 2048 + 158) +
                         "\nCD-ROM Session Informationen:\nTracks: 1 - 2\n"
                         "Liste der Tracks:\nTrack #\tStart    Typ\n01\t00:02.00 DATA\n02\t" +
                         msf(second) + " DATA\nErster Root Sektor: " + le32(17 * 2048 + 158) + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nSession Start: " + std::to_string(second) + "\n"), std::string::npos);

    r = mevort({"e:"}, {{"WENDEL_CDROM_E", mixed}});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("\nTracks: 1 - 2\nListe der Tracks:\nTrack #\tStart    Typ\n01\t00:02.00 DATA\n02\t" +
                         msf(data_blocks) + " AUDIO\nErster Root Sektor: "),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nSession Start: 0\n"), std::string::npos);

    // An audio disc has nothing to mount: the mount ends the run.
    r = mevort({"e:"}, {{"WENDEL_CDROM_E", audio}});
    EXPECT_EQ(r.exit_code, 1);
    // The message is the whole output: the run ends before the banner.
    EXPECT_EQ(r.out, "Kein Datentrack auf Laufwerk E gefunden!(12)\n");
}

}  // namespace
