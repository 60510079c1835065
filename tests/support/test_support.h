// Shared test helpers: scratch directories, images made by the independent
// tools (mkfs.fat, mtools, xorriso), running the built programs with a drive
// table, and the fsck.fat check that every writing test ends with.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wt {

// A fresh directory under the build tree, removed when the test passes.
struct ScratchDir {
    ScratchDir();
    ~ScratchDir();
    std::string path;
    std::string file(const std::string& name) const { return path + "/" + name; }
};

struct CommandResult {
    int exit_code = -1;
    std::string out;  // standard output, bytes as printed
    std::string err;
};

// Runs a library call in process with standard output captured: what it
// printed; exit_code receives the code of a DosExit (-1 when the body
// returned).
std::string captured(const std::function<void()>& body, int* exit_code = nullptr);

// Runs a shell command line; stdin from the given text (empty: /dev/null).
CommandResult sh(const std::string& command, const std::string& input = "");

// Quotes one argument for the shell.
std::string quote(const std::string& s);

// Runs a built program (build/bin/<name>) with the environment of the test
// plus env (values replace), WENDELRC=/dev/null and WENDEL_CONSOLE=raw unless
// given. Arguments are passed unchanged.
CommandResult run_program(const std::string& name, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env = {}, const std::string& input = "");

// Makes a FAT image with mkfs.fat: fat_bits 12, 16 or 32, size in KiB,
// further mkfs.fat options (for example "-s 1 -S 512").
void make_fat_image(const std::string& path, int fat_bits, int size_kib, const std::string& mkfs_options = "");

// Runs an mtools command on the image: tool "mcopy", args "-s dir ::/";
// the image is passed with -i (MTOOLS_SKIP_CHECK on, no rc file).
CommandResult mtools(const std::string& image, const std::string& tool, const std::string& args);

// mtools, failing the test (with its output) when the tool fails.
void mtools_ok(const std::string& image, const std::string& tool, const std::string& args);

// A FAT12 floppy of one sector per cluster with a subdirectory "voll" whose
// one cluster is full (".", ".." and 14 empty files f0.txt ... f13.txt).
void make_full_subdirectory_image(const std::string& image, const std::string& scratch_file);

// Every path on the image, hidden ones too, as mdir -a -/ -b shows them
// ("::/Dir/", "::/Dir/Name"), sorted.
std::vector<std::string> image_tree(const std::string& image);

// The bytes of a file on the image ("/Dir/Name"); "<missing>" when mcopy
// cannot read it.
std::string image_file(const std::string& image, const std::string& path);

// Names in a directory of the image as mdir -b shows them (long name, else
// the 8.3 name); dir "" is the root, "A/B" a subdirectory.
std::set<std::string> mdir_names(const std::string& image, const std::string& dir);

// Writes a host file of the given bytes.
void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);

// fsck.fat -n on the image: true when it finds nothing to repair; the report
// is put into report.
bool fsck_clean(const std::string& image, std::string* report = nullptr);

// Sets environment variables for in-process tests and re-reads the platform
// settings; restores the previous values when destroyed.
struct ScopedEnv {
    explicit ScopedEnv(const std::map<std::string, std::string>& vars);
    ~ScopedEnv();
    std::map<std::string, std::pair<bool, std::string>> saved;
};

// Converts code-page 850 bytes to UTF-8 (for readable expectations).
std::string cp850_to_utf8(const std::string& bytes);

}  // namespace wt
