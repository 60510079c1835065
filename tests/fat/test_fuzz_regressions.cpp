// Faults that fuzzing the FAT layer found, kept as tests: each fault rebuilt
// in a few lines on an image that mkfs.fat and mtools made.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "cache/cache.h"
#include "fat/fat.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

// A drive C: on an image, mounted in-process with the given extra settings.
class FuzzFault : public testing::Test {
  protected:
    wt::ScratchDir dir;
    Volume volume{};

    void mount(const std::string& image, std::map<std::string, std::string> vars = {}) {
        vars["WENDEL_DRIVE_C"] = image;
        vars["WENDEL_CONSOLE"] = "raw";
        env_ = std::make_unique<wt::ScopedEnv>(vars);
        cache_disabled = 0;
        fat_entry_split = 0;
        library_start();
        ASSERT_EQ(mount_volume(2, volume), 0);
    }
    void TearDown() override {
        cache_shutdown();
        env_.reset();
    }

    // What body printed, and the exit code of a fatal end (-1: it returned).
    static std::string run(const std::function<void()>& body, int& exit_code) {
        testing::internal::CaptureStdout();
        exit_code = -1;
        try {
            body();
        } catch (const DosExit& e) {
            exit_code = e.code;
        }
        con_flush();
        return testing::internal::GetCapturedStdout();
    }

  private:
    std::unique_ptr<wt::ScopedEnv> env_;
};

// A directory sector that cannot be read ends a path lookup on the fatal
// path (an exception through resolve_path). The short-path buffer that the
// lookup holds must not be lost with it: the sanitizer suite's leak check
// sees one that is.
TEST_F(FuzzFault, PathLookupEndedByAnUnreadableDirectoryKeepsNoBuffer) {
    const std::string image = dir.file("c.img");
    wt::make_fat_image(image, 12, 1440, "-i 12345678");
    ASSERT_EQ(wt::mtools(image, "mmd", "::/Unterordner").exit_code, 0);
    // 1440 KiB FAT12 from mkfs.fat: 1 reserved sector, 2 FATs of 9, the root
    // directory from sector 19 on.
    mount(image, {{"WENDEL_FAIL_READ_C", "19-32"}});
    for (const char* path : {"C:\\Unterordner\\x", "Unterordner"}) {
        SCOPED_TRACE(path);
        int code = 0;
        char long_path[path_max];
        EntryInfo found{};
        char* short_path = nullptr;
        const std::string out = run([&] { short_path = resolve_path(volume, path, long_path, found, 1); }, code);
        EXPECT_EQ(short_path, nullptr);
        EXPECT_EQ(code, 1);
        EXPECT_NE(out.find("Verzeichnis konnte nicht gelesen werden!(26)\n"), std::string::npos) << out;
    }
}

}  // namespace
