// Path resolution over trees that mtools made, on FAT16 and FAT32.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "fat/fat.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

// Runs one mtools command and fails the test if it exits nonzero. The command goes into a shell
// line as it stands, so callers quote their own names, and the image option is added at the end.
// ASSERT_EQ in a helper leaves only the helper: the caller goes on with the failure recorded.
void mt_ok(const std::string& image, const std::string& command) {
    // An empty configuration file keeps the settings of whoever runs the tests out of the result,
    // and the fixed locale does the same for how names are converted.
    const wt::CommandResult r =
        wt::sh("LC_ALL=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + command + " -i " + wt::quote(image));
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.err;
}

const std::string level1 = "Erste Ebene " + std::string(88, 'a');
const std::string level2 = "Zweite Ebene " + std::string(87, 'b');
const std::string level3 = "Dritte Ebene " + std::string(87, 'c');

class PathTest : public testing::Test {
  protected:
    // Can be called repeatedly in one test, each time replacing the mount before it. The current
    // directory reaches the library only as a setting, so another cwd needs another mount.
    void mount(const std::string& image, const std::string& cwd) {
        cache_shutdown();
        // Dropped before the new object is made: with the assignment alone, the old object's
        // destructor would run after the new one's constructor.
        env_.reset();
        env_ = std::make_unique<wt::ScopedEnv>(std::map<std::string, std::string>{
            {"WENDEL_DRIVE_C", image}, {"WENDEL_CWD_C", cwd}, {"WENDEL_CONSOLE", "raw"}});
        // Globals outlive a single test, so they are set anew before the library starts.
        cache_disabled = 0;
        use_virtual_memory = 1;
        library_start();
        ASSERT_EQ(mount_volume(2, volume), 0);
    }
    void TearDown() override {
        cache_shutdown();
        env_.reset();
    }

    // Builds a fresh image for the FAT type and returns its path. One sector per cluster keeps the
    // cluster count in range: 40960 KiB are 81920 sectors of 512 bytes, enough for the 65525
    // clusters FAT32 needs, while 16384 KiB give at most 32768, which is FAT16.
    std::string tree(int bits) {
        const std::string image = dir.file("fat" + std::to_string(bits) + ".img");
        wt::make_fat_image(image, bits, bits == 16 ? 16384 : 40960, "-s 1");
        const std::string host = dir.file("host");
        // Both FAT types share this host directory within one test, so it is emptied for each
        // image.
        wt::sh("rm -rf " + wt::quote(host) + " && mkdir -p " + wt::quote(host));
        for (const char* f : {"Datei.txt", "X.TXT", "FILE.TXT", "BRIEF.TXT"}) wt::write_file(host + "/" + f, f);
        auto put = [&](const std::string& file, const std::string& target) {
            mt_ok(image, "mcopy " + wt::quote(host + "/" + file) + " " + wt::quote(target));
        };
        // Parents come before their children, because mmd does not create missing parents.
        for (const std::string& d : std::vector<std::string>{
                 "::/Lange Namen", "::/Lange Namen/SUB", "::/Alte Daten", "::/Alte Daten/Briefe 2020", "::/" + level1,
                 "::/" + level1 + "/" + level2, "::/" + level1 + "/" + level2 + "/" + level3})
            mt_ok(image, "mmd " + wt::quote(d));
        // A file in the root serves both as a target behind ".." and as a path component that is
        // no directory.
        put("FILE.TXT", "::/");
        put("Datei.txt", "::/Lange Namen/");
        put("X.TXT", "::/Lange Namen/SUB/");
        put("BRIEF.TXT", "::/Alte Daten/Briefe 2020/");
        return image;
    }

    wt::ScratchDir dir;
    Volume volume;
    std::unique_ptr<wt::ScopedEnv> env_;
};

TEST_F(PathTest, ResolvesLongShortRelativeAndRootPaths) {
    constexpr const char* none = nullptr;
    struct Case {
        const char* cwd;
        const char* path;
        // With 0 the pattern *.TXT finds Datei.txt, with 1 it finds nothing; a lone * with 1 still
        // gives the first entry, ".".
        uint16_t flags;
        const char* short_path;  // none: not resolved
        std::string long_path;
        const char* entry;  // long_name of the entry output; "" the root
        bool directory;
    };
    // 3 + 100 + 1 + 100 + 1 + 100 = 305 bytes. The table keeps bare pointers into this string and
    // the next, so both must outlive it.
    const std::string deep = "C:\\" + level1 + "\\" + level2 + "\\" + level3;
    const std::string long_component = "C:\\" + std::string(300, 'A');
    // The rows also fix the form of the results: a path without a drive that starts at the root
    // stays without one, a relative path gets drive and current directory in front, ".." is kept
    // and not folded, and a trailing backslash survives. The typed case of the drive letter stays
    // in the long form only.
    const Case cases[] = {
        {"\\", "C:\\", 1, "C:\\", "C:\\", "", true},
        {"\\", "\\", 0, "\\", "\\", "", true},
        {"\\", "C:\\Lange Namen\\Datei.txt", 1, "C:\\LANGEN~1\\DATEI.TXT", "C:\\Lange Namen\\Datei.txt", "Datei.txt",
         false},
        {"\\", "c:\\lange namen\\datei.txt", 1, "C:\\LANGEN~1\\DATEI.TXT", "c:\\Lange Namen\\Datei.txt", "Datei.txt",
         false},
        {"\\", "C:\\Lange Namen\\", 1, "C:\\LANGEN~1\\", "C:\\Lange Namen\\", "Lange Namen", true},
        {"\\", "\\Lange Namen\\SUB\\X.TXT", 1, "\\LANGEN~1\\SUB\\X.TXT", "\\Lange Namen\\SUB\\X.TXT", "X.TXT", false},
        {"\\LANGEN~1", "SUB", 1, "C:\\LANGEN~1\\SUB", "C:\\Lange Namen\\SUB", "SUB", true},
        {"\\LANGEN~1", "C:SUB\\X.TXT", 1, "C:\\LANGEN~1\\SUB\\X.TXT", "C:\\Lange Namen\\SUB\\X.TXT", "X.TXT", false},
        {"\\LANGEN~1\\SUB", "..\\Datei.txt", 1, "C:\\LANGEN~1\\SUB\\..\\DATEI.TXT",
         "C:\\Lange Namen\\SUB\\..\\Datei.txt", "Datei.txt", false},
        {"\\LANGEN~1", nullptr, 0, "C:\\LANGEN~1\\", "C:\\Lange Namen\\", "Lange Namen", true},
        {"\\", nullptr, 0, "C:\\", "C:\\", "", true},
        {"\\LANGEN~1", "", 1, "C:\\LANGEN~1\\", "C:\\Lange Namen\\", "Lange Namen", true},
        {"\\", "C:\\Lange Namen\\..", 1, "C:\\LANGEN~1\\..", "C:\\Lange Namen\\..", "..", true},
        {"\\", "C:\\Lange Namen\\..\\FILE.TXT", 1, "C:\\LANGEN~1\\..\\FILE.TXT", "C:\\Lange Namen\\..\\FILE.TXT",
         "FILE.TXT", false},
        {"\\", "C:\\FILE.TXT\\MORE", 1, "C:\\FILE.TXT\\", "C:\\FILE.TXT\\", "FILE.TXT", false},
        {"\\", "C:\\Lange Namen\\*.TXT", 0, "C:\\LANGEN~1\\DATEI.TXT", "C:\\Lange Namen\\Datei.txt", "Datei.txt",
         false},
        {"\\", "C:\\Lange Namen\\*.TXT", 1, none, "C:\\Lange Namen\\", "Lange Namen", true},
        {"\\", "C:\\Lange Namen\\*", 1, "C:\\LANGEN~1\\.", "C:\\Lange Namen\\.", ".", true},
        {"\\", "C:\\Missing\\X.TXT", 1, none, "C:\\", "", false},
        // 8.3 names are taken where a name without wildcards matches no long
        // name, for exact and for wildcard lookups alike; a pattern does not
        // match them.
        {"\\", "C:\\ALTEDA~1\\BRIEFE~1", 1, "C:\\ALTEDA~1\\BRIEFE~1", "C:\\Alte Daten\\Briefe 2020", "Briefe 2020",
         true},
        {"\\", "C:\\Alte Daten\\BRIEFE~1\\BRIEF.TXT", 1, "C:\\ALTEDA~1\\BRIEFE~1\\BRIEF.TXT",
         "C:\\Alte Daten\\Briefe 2020\\BRIEF.TXT", "BRIEF.TXT", false},
        {"\\", "C:\\ALTEDA~1", 0, "C:\\ALTEDA~1", "C:\\Alte Daten", "Alte Daten", true},
        {"\\", "C:\\ALTEDA~1\\briefe~1\\Brief.txt", 0, "C:\\ALTEDA~1\\BRIEFE~1\\BRIEF.TXT",
         "C:\\Alte Daten\\Briefe 2020\\BRIEF.TXT", "BRIEF.TXT", false},
        {"\\", "C:\\ALTEDA~?", 0, none, "C:\\", "", false},
        // A current directory that is not there, or is a file, resolves nothing.
        {"\\NOPE", "SUB", 1, none, "", "", false},
        {"\\FILE.TXT", "SUB", 1, none, "", "", false},
        // Paths whose long form would not fit in 260 bytes are refused.
        {"\\", deep.c_str(), 1, none, "", "", false},
        {"\\", long_component.c_str(), 1, none, "C:\\", "", false},
    };
    for (int bits : {16, 32}) {
        const std::string image = tree(bits);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message()
                         << "FAT" << bits << " cwd " << c.cwd << " path "
                         << (c.path ? std::string(c.path).substr(0, 60) : "(null)") << " flags " << c.flags);
            mount(image, c.cwd);
            char long_path[path_max];
            // Filled with nonzero bytes, so the search for a terminator below can succeed only if
            // resolve_path wrote one, on refused paths too.
            std::memset(long_path, 0x7E, sizeof long_path);
            EntryInfo found{};
            // The root is reported with an empty name, which a zeroed struct would show anyway;
            // this marker proves that the name was really written.
            std::strcpy(found.long_name, "untouched");
            char* short_path = resolve_path(volume, c.path, long_path, found, c.flags);
            EXPECT_NE(std::memchr(long_path, 0, sizeof long_path), nullptr);
            if (!c.short_path) {
                EXPECT_EQ(short_path, nullptr) << short_path;
                if (!c.long_path.empty()) {
                    EXPECT_EQ(long_path, c.long_path);
                }
                // EXPECT_EQ does not leave the test, so a buffer returned against expectation is
                // still freed here.
                if (short_path) far_free(short_path);
                continue;
            }
            // Ends the whole test, remaining cases included. From here on the buffer belongs to
            // the caller, who gives it back with far_free.
            ASSERT_NE(short_path, nullptr);
            EXPECT_STREQ(short_path, c.short_path);
            EXPECT_EQ(long_path, c.long_path);
            EXPECT_STREQ(found.long_name, c.entry);
            EXPECT_EQ((found.attributes & attr_directory) != 0, c.directory);
            if (!*c.entry) {
                // The root: start cluster 0 on FAT16, the root cluster on FAT32.
                EXPECT_EQ(found.start_cluster, volume.root_cluster);
                // The root has no directory entry of its own on disk, so its names and size must
                // come out empty.
                EXPECT_EQ(found.short_base[0], 0);
                EXPECT_EQ(found.unicode_name[0], 0);
                EXPECT_EQ(found.file_size, 0u);
            }
            if (std::string(c.entry) == "..") {
                // The ".." of a first-level directory stores 0 even on FAT32, where the root has a
                // real cluster number, so root_cluster would be the wrong value to compare with.
                EXPECT_EQ(found.start_cluster, 0u);
                // Cluster 0 is the root on every FAT type.
                DirCursor cursor = fresh_cursor(found);
                EXPECT_STREQ(read_dir_entry(volume, "FILE.TXT", &cursor, 1).long_name, "FILE.TXT");
            }
            far_free(short_path);
        }
    }
}

TEST_F(PathTest, CurrentDirectoriesTooLongToJoinAreRefused) {
    const std::string image = tree(16);
    mount(image, "\\");
    // The 8.3 path of the deep directory, as DOS would hold it.
    char long_path[path_max];
    EntryInfo found{};
    const std::string two = "C:\\" + level1 + "\\" + level2;
    char* short_two = resolve_path(volume, two.c_str(), long_path, found, 1);
    ASSERT_NE(short_two, nullptr);
    // Cuts off "C:" to get the form that mount takes, like \LANGEN~1, and copies the text before
    // the buffer is freed.
    const std::string cwd = std::string(short_two).substr(2);
    far_free(short_two);

    mount(image, cwd);
    // The current directory alone still resolves; below it, the long form of
    // the third level no longer fits.
    char* here = resolve_path(volume, nullptr, long_path, found, 0);
    ASSERT_NE(here, nullptr);
    // 204 bytes and the closing backslash make 205, still within the limit of 260.
    EXPECT_EQ(std::string(long_path), two + "\\");
    far_free(here);
    // In 8.3 form the current directory is short enough for another 100 characters; it is the long
    // form, 205 + 100 = 305 bytes, that forces the refusal.
    EXPECT_EQ(resolve_path(volume, level3.c_str(), long_path, found, 1), nullptr);
    EXPECT_NE(std::memchr(long_path, 0, sizeof long_path), nullptr);
    // A rest that does not fit behind the current directory.
    const std::string rest = std::string(250, 'Z');
    EXPECT_EQ(resolve_path(volume, rest.c_str(), long_path, found, 1), nullptr);
}

}  // namespace
