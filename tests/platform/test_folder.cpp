// Host folders as redirected drives: the long-file-name services on a host
// directory. Names and their alternate names, paths that try to leave the
// folder, symbolic links, the temporary file of a write, times, attributes,
// and the write protection of the drive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>

#include "platform/platform.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;

// A search result copied out of LfnFindData, so it stays valid when the next search call fills the
// same structure again.
struct Found {
    std::string long_name, short_name;
    // UTF-16 units as delivered, not checked for being well formed: a host byte that is no UTF-8
    // arrives as a lone surrogate.
    std::u16string unicode;
    uint8_t attributes;
    uint64_t size;
    // Packed as DOS does it: the date is years since 1980, month and day in 7, 4 and 5 bits, the
    // time is hours, minutes and seconds halved in 5, 6 and 5 bits.
    uint16_t date, time;
};

Found found_of(const LfnFindData& d) {
    Found f{d.long_name, d.short_name, {}, d.attributes, d.size, d.write_date, d.write_time};
    // The name ends at the first zero unit; surrogates are copied one unit at a time.
    for (int i = 0; d.unicode_name[i]; ++i) f.unicode += char16_t(d.unicode_name[i]);
    return f;
}

// Every entry that a search of the pattern gives, in its order.
std::vector<Found> find_all(const std::string& pattern, uint8_t allowed = 0x16) {
    std::vector<Found> out;
    LfnFindData d{};
    uint16_t handle = 0, error = 0;
    // A search that finds nothing and one that fails both give an empty list.
    if (dos_lfn_find_first(pattern.c_str(), allowed, 0, handle, d, error)) return out;
    // The first entry already came with dos_lfn_find_first, so it is stored before the next one is
    // asked for.
    do out.push_back(found_of(d));
    while (!dos_lfn_find_next(handle, d, error));
    // The search must end because the entries ran out; another error would mean a list cut short.
    EXPECT_EQ(error, dos_error_no_more_files);
    dos_lfn_find_close(handle);
    return out;
}

std::vector<std::string> long_names(const std::vector<Found>& found) {
    std::vector<std::string> names;
    for (const Found& f : found) names.push_back(f.long_name);
    return names;
}

// Lower-case letters are refused. A second dot falls into the extension and is refused there, as
// the dot is not among the permitted characters. "README~1.TXT" passes with 8 and 3 characters.
bool is_valid_8_3(const std::string& name) {
    size_t dot = name.find('.');
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3) return false;
    for (char c : base + ext)
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'()-@^_`{}~", c))) return false;
    return true;
}

// Writes a whole file through the services: created, written, closed.
uint16_t write_through(const std::string& path, const std::string& bytes, uint8_t attributes = 0x20,
                       const uint16_t* unicode = nullptr) {
    uint16_t handle = 0, taken = 0, error = 0, done = 0;
    // Create and replace together accept a missing name as well as an existing one.
    if (dos_lfn_open(path.c_str(), unicode, 1, attributes, lfn_create | lfn_replace, handle, taken, error))
        return error;
    // An empty file is only opened and closed. The count is 16 bits wide, so the content must stay
    // below 64 KiB.
    if (!bytes.empty() && dos_write(handle, bytes.data(), uint16_t(bytes.size()), done, error)) {
        dos_close(handle, error);
        return error ? error : 1;
    }
    return dos_close(handle, error) ? error : 0;
}

std::string read_through(const std::string& path) {
    uint16_t handle = 0, taken = 0, error = 0, done = 0;
    // The marker keeps a file that cannot be opened apart from an empty one, which gives an empty
    // string.
    if (dos_lfn_open(path.c_str(), nullptr, 0, 0, lfn_open, handle, taken, error)) return "<error>";
    std::string out;
    char buffer[4096];
    while (!dos_read(handle, buffer, sizeof buffer, done, error) && done > 0) out.append(buffer, done);
    dos_close(handle, error);
    return out;
}

// Looks at the host directory itself, past the drive, so it also sees temporary files and links
// that the services hide. Sorted, because directory_iterator promises no order.
std::vector<std::string> host_names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The folder mapped as a drive and, beside it, a directory that must stay out of reach. Both lie
// in one parent, so a path that got out through ".." would really find secret.txt. The order of
// the members matters: scratch must exist before the two paths are made from it.
struct FolderDrive {
    wt::ScratchDir scratch;
    std::string root = scratch.file("root");
    std::string outside = scratch.file("outside");
    FolderDrive() {
        fs::create_directories(root);
        fs::create_directories(outside);
        wt::write_file(outside + "/secret.txt", "outside");
    }
};

TEST(PlatformFolder, SettingsRefuseWhatIsNoDirectory) {
    FolderDrive f;
    wt::write_file(f.scratch.file("plain"), "x");
    // Called only inside EXPECT_EXIT, so the variables it sets vanish with the child process.
    auto init = [](const std::map<std::string, std::string>& vars) {
        for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
        platform_init();
        // Reached only when platform_init accepts the settings; exit code 0 therefore means
        // accepted, 1 refused.
        std::exit(0);
    };
    EXPECT_EXIT(init({{"WENDEL_FOLDER_E", f.scratch.file("plain")}}), testing::ExitedWithCode(1),
                "WENDEL_FOLDER_E: '.*plain' is not a directory");
    EXPECT_EXIT(init({{"WENDEL_FOLDER_E", f.scratch.file("missing")}}), testing::ExitedWithCode(1),
                "WENDEL_FOLDER_E: cannot open");
    EXPECT_EXIT(init({{"WENDEL_FOLDER_E", f.root}, {"WENDEL_CDROM_E", f.root}}), testing::ExitedWithCode(1),
                "WENDEL_FOLDER_E and WENDEL_CDROM_E both set");
    // Write protection, unlike a CD-ROM on the same letter, may be combined with a folder.
    EXPECT_EXIT(init({{"WENDEL_FOLDER_E", f.root}, {"WENDEL_READONLY_E", "1"}}), testing::ExitedWithCode(0), "");
}

TEST(PlatformFolder, DriveIsRemoteWithoutLockOrSectors) {
    FolderDrive f;
    wt::ScopedEnv env({{"WENDEL_FOLDER_E", f.root}});
    uint16_t attribute = 0;
    // E: is 5 for the calls that count from A: as 1, and 4 for dos_absolute_read, which counts
    // from 0.
    ASSERT_FALSE(dos_device_attribute(5, attribute));
    EXPECT_EQ(attribute, 0x1000);
    EXPECT_TRUE(dos_lock_volume(5));
    uint8_t sector[512];
    EXPECT_TRUE(dos_absolute_read(4, 0, 1, sector));
    LfnVolumeInfo info{};
    uint16_t error = 0;
    ASSERT_FALSE(dos_lfn_volume_info("E:\\", info, error));
    EXPECT_TRUE(info.flags & 0x4000);
    EXPECT_EQ(info.max_name, 255);
}

TEST(PlatformFolder, NamesInTheCodePageWithTheirUnicodeAndAlternateNames) {
    FolderDrive f;
    // 251 characters and ".txt" make 255, the longest name that the volume information promises.
    const std::string long255(251, 'x');
    // README.TXT and readme.txt must be two files, so the scratch directory has to lie on a file
    // system that tells case apart.
    const std::vector<std::string> names = {"README.TXT",
                                            "readme.txt",
                                            "Lies mich zuerst.txt",
                                            "Gr\xC3\xBC\xC3\237e.doc",
                                            "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt",
                                            "bad\xFF\xFEname",
                                            ".profile",
                                            "trail.",
                                            long255 + ".txt",
                                            "a:b",
                                            "emoji\xF0\x9F\x98\x80"};
    // Each file holds its own host name, so reading one tells which entry a path has found.
    for (const std::string& n : names) wt::write_file(f.root + "/" + n, n);
    fs::create_directories(f.root + "/Sub dir");
    wt::ScopedEnv env({{"WENDEL_FOLDER_E", f.root}, {"WENDEL_CODEPAGE", "850"}});
    std::vector<Found> all = find_all("E:\\*");
    // One more than the files, for "Sub dir"; the root adds no dot entries.
    ASSERT_EQ(all.size(), names.size() + 1);

    // Sorted by the host's bytes; alternate names valid and unique.
    std::vector<std::string> sorted = names;
    sorted.push_back("Sub dir");
    // std::string compares its bytes as unsigned, so this order equals the drive's order and index
    // i means the same entry in both lists.
    std::sort(sorted.begin(), sorted.end());
    std::set<std::string> alternates;
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_TRUE(is_valid_8_3(all[i].short_name)) << all[i].short_name;
        EXPECT_TRUE(alternates.insert(all[i].short_name).second) << all[i].short_name;
        std::string bytes;
        for (char16_t c : all[i].unicode) {
            // Undoes the mapping of bytes that are no UTF-8: 0xDCFF less 0xDC00 is the byte FF
            // again.
            if (c >= 0xDC80 && c < 0xDD00)
                bytes += char(c - 0xDC00);
            else if (c < 0x80)
                bytes += char(c);
        }
        // Only plain ASCII names without a colon are compared here; where char is signed, bytes
        // from 0x80 up are negative and drop out. The other names are checked one by one below.
        if (std::all_of(sorted[i].begin(), sorted[i].end(), [](char c) { return c > 0 && c != ':'; })) {
            EXPECT_EQ(bytes, sorted[i]);
        }
    }
    // The name must be in the sorted list: a missing one would give an index behind the last
    // entry.
    auto by_host = [&](const std::string& host) {
        auto at = std::find(sorted.begin(), sorted.end(), host);
        return all[size_t(at - sorted.begin())];
    };
    // A name that is already valid 8.3 keeps it as its alternate name. readme.txt would come to
    // the same in upper case and has to take another.
    EXPECT_EQ(by_host("README.TXT").short_name, "README.TXT");
    EXPECT_NE(by_host("readme.txt").short_name, "README.TXT");
    EXPECT_EQ(by_host("Gr\xC3\xBC\xC3\237e.doc").long_name, "Gr\x81\341e.doc");
    const Found cyrillic = by_host("\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt");
    // One underscore for each character that 850 lacks, not for each byte: twelve bytes of UTF-8
    // become six underscores.
    EXPECT_EQ(cyrillic.long_name, "______.txt");
    EXPECT_EQ(cyrillic.unicode, u"\u041F\u0440\u0438\u0432\u0435\u0442.txt");
    const Found bad = by_host("bad\xFF\xFEname");
    EXPECT_EQ(bad.long_name, "bad__name");
    EXPECT_EQ(bad.unicode, std::u16string(u"bad\xDCFF\xDCFEname"));
    // The colon separates the drive letter in a DOS path, so the code-page name replaces it while
    // the Unicode name keeps it.
    EXPECT_EQ(by_host("a:b").long_name, "a_b");
    EXPECT_EQ(by_host("a:b").unicode, u"a:b");
    EXPECT_EQ(by_host("emoji\xF0\x9F\x98\x80").unicode, u"emoji\U0001F600");
    EXPECT_EQ(by_host(long255 + ".txt").long_name, long255 + ".txt");
    EXPECT_TRUE(by_host(".profile").attributes & 0x02);
    EXPECT_TRUE(by_host("Sub dir").attributes & 0x10);

    // The same alternate names on every run, whatever else the folder holds.
    fs::remove(f.root + "/README.TXT");
    wt::write_file(f.root + "/another one.txt", "");
    wt::ScopedEnv again({{"WENDEL_FOLDER_E", f.root}});
    EXPECT_EQ(found_of([&] {
                  LfnFindData d{};
                  uint16_t h, e;
                  EXPECT_FALSE(dos_lfn_find_first("E:\\readme.txt", 0x16, 0, h, d, e));
                  dos_lfn_find_close(h);
                  return d;
              }())
                  .short_name,
              by_host("readme.txt").short_name);

    // Every name is reachable by its alternate name, in either case.
    for (const Found& e : all) {
        // This file was deleted above, so its name would find nothing of its own.
        if (e.long_name == "README.TXT") continue;
        std::string lower = e.short_name;
        for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
        // The list must hold exactly one entry: an alternate name that also matched a second file
        // would fail here.
        EXPECT_EQ(long_names(find_all("E:\\" + lower)), std::vector<std::string>{e.long_name}) << e.short_name;
    }
    // A long name in another case; the host's exact name first.
    EXPECT_EQ(read_through("E:\\LIES MICH ZUERST.TXT"), "Lies mich zuerst.txt");
    EXPECT_EQ(read_through("E:\\readme.txt"), "readme.txt");
}

// Names that meet in their code-page form: that form finds the first of
// them, the Unicode name given beside it finds its own entry, and a
// Unicode name that is not there finds nothing.
TEST(PlatformFolder, TheUnicodeNameFindsItsOwnEntry) {
    FolderDrive f;
    const std::string moskva = "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0.txt";
    const std::string privet = "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt";
    wt::write_file(f.root + "/" + moskva, "moskva");
    wt::write_file(f.root + "/" + privet, "privet");
    wt::write_file(f.root + "/Frage?", "frage");
    wt::ScopedEnv env({{"WENDEL_FOLDER_E", f.root}, {"WENDEL_CODEPAGE", "850"}});
    // Searches with a Unicode name beside the path, or without one when the pointer is null, and
    // gives the Unicode name found. An empty result means that nothing was found.
    auto find = [](const char* path, const char16_t* unicode) {
        std::vector<uint16_t> name;
        for (const char16_t* c = unicode; c && *c; ++c) name.push_back(uint16_t(*c));
        name.push_back(0);
        LfnFindData d{};
        uint16_t handle = 0, error = 0;
        if (dos_lfn_find_first(path, 0x16, 0, handle, d, error, unicode ? name.data() : nullptr))
            return std::u16string();
        dos_lfn_find_close(handle);
        return found_of(d).unicode;
    };
    // Without a Unicode name the first in host order wins: D0 9C sorts before D0 9F.
    EXPECT_EQ(find("E:\\______.txt", nullptr), u"\u041C\u043E\u0441\u043A\u0432\u0430.txt");
    EXPECT_EQ(find("E:\\______.txt", u"\u041F\u0440\u0438\u0432\u0435\u0442.txt"),
              u"\u041F\u0440\u0438\u0432\u0435\u0442.txt");
    EXPECT_EQ(find("E:\\______.txt", u"\u041C\u043E\u0441\u043A\u0432\u0430.txt"),
              u"\u041C\u043E\u0441\u043A\u0432\u0430.txt");
    EXPECT_EQ(find("E:\\Frage_", u"Frage?"), u"Frage?");
    // The code-page form fits the entry, but the Unicode name given is not the entry's own, so the
    // search must not fall back to it.
    EXPECT_EQ(find("E:\\Frage_", u"Frage_"), u"");
    EXPECT_EQ(find("E:\\______.txt", u"\u041F\u0440\u0438\u0432\u0435\u0442.doc"), u"");
}

TEST(PlatformFolder, DotEntriesAndWildcards) {
    FolderDrive f;
    fs::create_directories(f.root + "/sub");
    for (const char* n : {"a.txt", "b.doc", "c.txt", "noext"}) wt::write_file(f.root + "/sub/" + n, "");
    wt::write_file(f.root + "/.hidden", "");
    wt::ScopedEnv env({{"WENDEL_FOLDER_E", f.root}});
    EXPECT_EQ(long_names(find_all("E:\\sub\\*")),
              (std::vector<std::string>{".", "..", "a.txt", "b.doc", "c.txt", "noext"}));
    // "*.*" also takes names without a dot, so all six entries come.
    EXPECT_EQ(long_names(find_all("E:\\sub\\*.*")).size(), 6u);
    EXPECT_EQ(long_names(find_all("E:\\sub\\*.TXT")), (std::vector<std::string>{"a.txt", "c.txt"}));
    EXPECT_EQ(long_names(find_all("E:\\sub\\?.doc")), (std::vector<std::string>{"b.doc"}));
    // 0x06 allows hidden and system entries but lacks the directory bit 0x10, so the two dot
    // entries drop out as well.
    EXPECT_EQ(long_names(find_all("E:\\sub\\*", 0x06)), (std::vector<std::string>{"a.txt", "b.doc", "c.txt", "noext"}));
    // The root has no dot entries; hidden entries only when asked for.
    EXPECT_EQ(long_names(find_all("E:\\*", 0x10)), (std::vector<std::string>{"sub"}));
    EXPECT_EQ(long_names(find_all("E:\\*", 0x12)), (std::vector<std::string>{".hidden", "sub"}));
}

TEST(PlatformFolder, NothingOutsideTheFolderIsReached) {
    // The drive has two ways to resolve a path, and both must hold the same border, so the whole
    // test runs once for each.
    for (bool walk : {false, true}) {
        SCOPED_TRACE(walk ? "component by component" : "openat2");
        FolderDrive f;
        fs::create_directories(f.root + "/sub");
        wt::write_file(f.root + "/sub/inside.txt", "inside");
        // Three links lead out: a directory and a file in the root, and a directory one level
        // down, where the link is not the first component.
        fs::create_directory_symlink(f.outside, f.root + "/linkdir");
        fs::create_symlink(f.outside + "/secret.txt", f.root + "/link.txt");
        fs::create_directory_symlink(f.outside, f.root + "/sub/deeper");
        // The current directory is given in upper case though the host's is "sub", so it has to be
        // found without regard to case.
        wt::ScopedEnv env({{"WENDEL_FOLDER_E", f.root}, {"WENDEL_CWD_E", "\\SUB"}});
        platform_folder_component_walk(walk);

        // The links are not even listed.
        EXPECT_EQ(long_names(find_all("E:\\*")), (std::vector<std::string>{"sub"}));
        for (const char* path : {"E:\\linkdir\\secret.txt", "E:\\link.txt", "E:\\sub\\deeper\\secret.txt",
                                 "E:\\..\\outside\\secret.txt", "E:\\sub\\..\\..\\outside\\secret.txt",
                                 "E:..\\..\\..\\outside\\secret.txt", "E:\\..\\..\\sub\\..\\..\\outside\\secret.txt"})
            EXPECT_EQ(read_through(path), "<error>") << path;
        // ".." at the root stays there; the current directory is \SUB.
        EXPECT_EQ(read_through("E:\\..\\..\\sub\\inside.txt"), "inside");
        EXPECT_EQ(read_through("E:inside.txt"), "inside");
        // From \SUB the first ".." reaches the root and the second stays there, so the path comes
        // to \sub\inside.txt.
        EXPECT_EQ(read_through("E:..\\..\\sub\\inside.txt"), "inside");
        // Writes through a link do not reach the target either.
        uint16_t error = 0;
        EXPECT_NE(write_through("E:\\linkdir\\new.txt", "x"), 0);
        EXPECT_NE(write_through("E:\\link.txt", "x"), 0);
        EXPECT_TRUE(dos_lfn_mkdir("E:\\linkdir\\made", nullptr, error));
        EXPECT_TRUE(dos_lfn_delete("E:\\link.txt", error));
        EXPECT_TRUE(dos_lfn_rename("E:\\sub\\inside.txt", "E:\\linkdir\\moved.txt", nullptr, error));
        // Looked at on the host, because a refusal reported by the services would not prove that
        // nothing was made or moved outside.
        EXPECT_EQ(host_names(f.outside), std::vector<std::string>{"secret.txt"});
        EXPECT_EQ(wt::read_file(f.outside + "/secret.txt"), "outside");
        EXPECT_TRUE(fs::is_symlink(f.root + "/link.txt"));
        // The switch is global and has to be set back, or later tests would also walk by
        // component.
        platform_folder_component_walk(false);
    }
}

TEST(PlatformFolder, WritesAppearWholeWhenClosed) {
    FolderDrive f;
    wt::write_file(f.root + "/old.txt", "old content");
    wt::ScopedEnv env({{"WENDEL_FOLDER_E", f.root}});
    uint16_t handle = 0, taken = 0, error = 0, done = 0;
    ASSERT_FALSE(dos_lfn_open("E:\\old.txt", nullptr, 1, 0x20, lfn_replace, handle, taken, error));
    // 3 reports that an existing file was replaced.
    EXPECT_EQ(taken, 3);
    ASSERT_FALSE(dos_write(handle, "new", 3, done, error));
    // Until the close the old file stands, and the temporary is not listed.
    EXPECT_EQ(wt::read_file(f.root + "/old.txt"), "old content");
    // The old file and the temporary that takes the new bytes.
    EXPECT_EQ(host_names(f.root).size(), 2u);
    EXPECT_EQ(long_names(find_all("E:\\*", 0x16)), std::vector<std::string>{"old.txt"});
    // The time is set on the open handle and must survive the close that puts the file in place.
    // Seconds are halved, so 15 means 30; year 44 is 2024.
    ASSERT_FALSE(dos_set_file_time(handle, uint16_t(13 << 11 | 14 << 5 | 15), uint16_t(44 << 9 | 5 << 5 | 6), error));
    ASSERT_FALSE(dos_close(handle, error));
    EXPECT_EQ(host_names(f.root), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(wt::read_file(f.root + "/old.txt"), "new");
    std::vector<Found> found = find_all("E:\\old.txt");
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].date, 44 << 9 | 5 << 5 | 6);  // 2024-05-06 13:14:30
    EXPECT_EQ(found[0].time, 13 << 11 | 14 << 5 | 15);
    EXPECT_EQ(found[0].size, 3u);

    // A file opened but never closed leaves nothing once the run ends.
    ASSERT_FALSE(dos_lfn_open("E:\\never.txt", nullptr, 1, 0x20, lfn_create, handle, taken, error));
    ASSERT_FALSE(dos_write(handle, "part", 4, done, error));
    // Starting the platform again drops the open handle together with its temporary file.
    platform_init();
    EXPECT_EQ(host_names(f.root), std::vector<std::string>{"old.txt"});

    // Create-only fails on an existing name; open-only on a missing one.
    EXPECT_TRUE(dos_lfn_open("E:\\OLD.TXT", nullptr, 1, 0x20, lfn_create, handle, taken, error));
    EXPECT_EQ(error, dos_error_file_exists);
    EXPECT_TRUE(dos_lfn_open("E:\\missing", nullptr, 0, 0, lfn_open, handle, taken, error));
    EXPECT_EQ(error, dos_error_file_not_found);
    // A missing directory on the way gives "path not found", a missing last component "file not
    // found".
    EXPECT_TRUE(dos_lfn_open("E:\\nodir\\x", nullptr, 0, 0, lfn_open, handle, taken, error));
    EXPECT_EQ(error, dos_error_path_not_found);
}

// In a child: the host takes no more than 64 KiB of a file; the third
// 32 KiB write fails as on a full disk, and the close is then quiet.
void fill_a_small_file_system(const std::string& root) {
    // By default this signal ends the process at the size limit; ignored, it lets the write return
    // an error instead.
    std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {
        65536, 65536
    };
    // The limit holds for the whole process, and a lowered hard limit cannot be raised again
    // without privilege. This is why the function must run in a child.
    setrlimit(RLIMIT_FSIZE, &limit);
    wt::ScopedEnv env({{"WENDEL_FOLDER_E", root}});
    // Two chunks of 32768 bytes fill the 65536 exactly, so the third is the first to fail.
    std::string chunk(32768, 'z');
    uint16_t handle = 0, taken = 0, error = 0, done = 0;
    if (dos_lfn_open("E:\\keep.txt", nullptr, 1, 0x20, lfn_replace, handle, taken, error)) std::exit(2);
    int failed_at = 0;
    for (int i = 1; i <= 4 && !failed_at; ++i)
        if (dos_write(handle, chunk.data(), uint16_t(chunk.size()), done, error)) failed_at = i;
    // Kept aside because dos_close writes to the same variable.
    const uint16_t write_error = error;
    const bool closed_ok = !dos_close(handle, error);
    // Exit code 2 means that the file could not be opened, 3 that a write or the close went
    // otherwise than expected.
    std::exit(failed_at == 3 && write_error == dos_error_disk_full && closed_ok ? 0 : 3);
}

TEST(PlatformFolder, AFailedWriteLeavesNoPart) {
    FolderDrive f;
    wt::write_file(f.root + "/keep.txt", "kept");
    // A host file system that takes no more than 64 KiB of a file.
    EXPECT_EXIT(fill_a_small_file_system(f.root), testing::ExitedWithCode(0), "");
    EXPECT_EQ(host_names(f.root), std::vector<std::string>{"keep.txt"});
    // The replacement was closed without an error, yet after the failed write it must not take the
    // old file's place.
    EXPECT_EQ(wt::read_file(f.root + "/keep.txt"), "kept");
}

TEST(PlatformFolder, DirectoriesRenamesAttributesAndTheUnicodeName) {
    FolderDrive f;
    wt::ScopedEnv env({{"WENDEL_FOLDER_E", f.root}});
    uint16_t error = 0;
    // Three letters against six underscores in the path: the host name comes from the Unicode
    // name, not from the path's last component.
    const uint16_t cyrillic[] = {0x041F, 0x0440, 0x0438, '.', 't', 'x', 't', 0};
    ASSERT_EQ(write_through("E:\\______.txt", "privet", 0x20, cyrillic), 0);
    // The unit DCFF becomes the single byte FF on the host, the reverse of what a search delivers
    // for such a byte.
    const uint16_t raw[] = {'r', 0xDCFF, 'w', 0};
    ASSERT_EQ(write_through("E:\\r_w", "raw", 0x20, raw), 0);
    EXPECT_EQ(host_names(f.root), (std::vector<std::string>{"r\xFFw", "\xD0\x9F\xD1\x80\xD0\xB8.txt"}));

    ASSERT_FALSE(dos_lfn_mkdir("E:\\Neuer Ordner", nullptr, error));
    // Differs from the existing directory only in case, so it counts as the same name.
    EXPECT_TRUE(dos_lfn_mkdir("E:\\neuer ordner", nullptr, error));
    ASSERT_FALSE(dos_lfn_rename("E:\\r_w", "E:\\Neuer Ordner\\moved.txt", nullptr, error));
    EXPECT_EQ(wt::read_file(f.root + "/Neuer Ordner/moved.txt"), "raw");
    // The new name already finds a file, but it is the very file being renamed; a change of case
    // alone must therefore go through.
    ASSERT_FALSE(dos_lfn_rename("E:\\neuer ordner\\moved.txt", "E:\\neuer ordner\\MOVED.TXT", nullptr, error));
    EXPECT_EQ(host_names(f.root + "/Neuer Ordner"), std::vector<std::string>{"MOVED.TXT"});
    ASSERT_EQ(write_through("E:\\other.txt", "o"), 0);
    // Here the name belongs to a different file, which a rename must not overwrite.
    EXPECT_TRUE(dos_lfn_rename("E:\\other.txt", "E:\\Neuer Ordner\\moved.txt", nullptr, error));
    EXPECT_EQ(error, dos_error_access_denied);
    // A directory cannot be moved into itself.
    EXPECT_TRUE(dos_lfn_rename("E:\\Neuer Ordner", "E:\\Neuer Ordner\\inside", nullptr, error));

    // Refused while the directory still holds a file; the same call succeeds once that is deleted.
    EXPECT_TRUE(dos_lfn_rmdir("E:\\Neuer Ordner", error));
    ASSERT_FALSE(dos_lfn_delete("E:\\Neuer Ordner\\MOVED.TXT", error));
    ASSERT_FALSE(dos_lfn_rmdir("E:\\Neuer Ordner", error));
    EXPECT_FALSE(fs::exists(f.root + "/Neuer Ordner"));

    // Read-only is the owner's write permission; a read-only file is not
    // deleted. Hidden, system and archive are kept where the host keeps
    // extended attributes.
    uint8_t attributes = 0;
    ASSERT_FALSE(dos_lfn_set_attributes("E:\\other.txt", 0x01 | 0x02 | 0x04, error));
    EXPECT_EQ(fs::status(f.root + "/other.txt").permissions() & fs::perms::owner_write, fs::perms::none);
    ASSERT_FALSE(dos_lfn_get_attributes("E:\\other.txt", attributes, error));
    char value;
    // Asks for the one byte directly, to learn whether this file system keeps the attribute.
    // Without it only the read-only bit can come back, as that lives in the permissions: 0x01
    // instead of 0x07.
    const bool xattrs = getxattr((f.root + "/other.txt").c_str(), "user.dos.attributes", &value, 1) == 1;
    EXPECT_EQ(attributes, xattrs ? 0x07 : 0x01);
    EXPECT_TRUE(dos_lfn_delete("E:\\other.txt", error));
    EXPECT_EQ(error, dos_error_access_denied);
    // Leaving out 0x01 gives the owner the write permission back.
    ASSERT_FALSE(dos_lfn_set_attributes("E:\\other.txt", 0x20, error));
    ASSERT_FALSE(dos_lfn_get_attributes("E:\\other.txt", attributes, error));
    EXPECT_EQ(attributes, 0x20);

    // Times before 1980 show as 1980-01-01 00:00.
    struct timespec old[2] = {{0, UTIME_OMIT}, {315000000, 0}};  // 1979-12-25
    // UTIME_OMIT leaves the access time alone; only the modification time moves to before the DOS
    // range.
    utimensat(AT_FDCWD, (f.root + "/other.txt").c_str(), old, 0);
    wt::ScopedEnv again({{"WENDEL_FOLDER_E", f.root}});
    std::vector<Found> found = find_all("E:\\other.txt");
    ASSERT_EQ(found.size(), 1u);
    // Year 0, month 1, day 1: the lowest date the packed form can hold.
    EXPECT_EQ(found[0].date, 1 << 5 | 1);
    EXPECT_EQ(found[0].time, 0);
}

TEST(PlatformFolder, AReadOnlyDriveRefusesEveryWrite) {
    FolderDrive f;
    wt::write_file(f.root + "/a.txt", "a");
    fs::create_directories(f.root + "/d");
    wt::ScopedEnv env({{"WENDEL_FOLDER_E", f.root}, {"WENDEL_READONLY_E", "1"}});
    uint16_t error = 0;
    // The helper returns the error code itself, so the protection shows as its own code and not
    // merely as a failure.
    EXPECT_EQ(write_through("E:\\b.txt", "b"), dos_error_write_protected);
    EXPECT_TRUE(dos_lfn_mkdir("E:\\x", nullptr, error));
    EXPECT_EQ(error, dos_error_write_protected);
    for (bool refused :
         {dos_lfn_delete("E:\\a.txt", error), dos_lfn_rmdir("E:\\d", error),
          dos_lfn_rename("E:\\a.txt", "E:\\c.txt", nullptr, error), dos_lfn_set_attributes("E:\\a.txt", 0x01, error),
          dos_lfn_set_write_time("E:\\a.txt", 0, 0x21, error)}) {
        EXPECT_TRUE(refused);
        EXPECT_EQ(error, dos_error_write_protected);
    }
    // Reading stays possible.
    EXPECT_EQ(read_through("E:\\a.txt"), "a");
    // Seen from the host, nothing was created, renamed or removed.
    EXPECT_EQ(host_names(f.root), (std::vector<std::string>{"a.txt", "d"}));
}

}  // namespace
