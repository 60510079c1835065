/*
 * Gives the tests their scratch directories, FAT images and program runs. Program and tool runs
 * meet in sh(): its callers build a command line, quote the variable parts with quote(), and get
 * back the exit status and both output streams. Images are made and read back with mkfs.fat,
 * mtools and fsck.fat rather than with the library under test, so a mistake in the library cannot
 * hide itself. captured() and ScopedEnv instead work inside the test process, on its stdout and
 * its environment, which the whole process shares.
 */
#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/platform.h"
#include "volume/codepage.h"

namespace fs = std::filesystem;

namespace {

// The console is handed its code-page tables as a program's frame hands them
// (run_program), before any test runs.
[[maybe_unused]] const bool console_has_code_pages = (con_use_code_page_tables(find_code_page), true);

}  // namespace

namespace wt {

std::string captured(const std::function<void()>& body, int* exit_code) {
    testing::internal::CaptureStdout();
    int code = -1;
    try {
        body();
    } catch (const DosExit& e) {
        code = e.code;
    }
    // Text the console still holds has to reach stdout before the capture ends, or it would be
    // missing from the result and turn up in later output.
    con_flush();
    if (exit_code) *exit_code = code;
    return testing::internal::GetCapturedStdout();
}

ScratchDir::ScratchDir() {
    // Null when no test is running, for example in suite-wide set-up; the directory then gets a
    // fixed name.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "scratch";
    // Names of parameterized tests contain slashes, which would otherwise nest directories.
    for (char& c : name)
        if (c == '/') c = '_';
    // The process id keeps apart test processes that run the same test at the same time.
    path = std::string(WENDEL_FIXTURE_DIR) + "/scratch/" + name + "." + std::to_string(getpid());
    fs::remove_all(path);
    fs::create_directories(path);
}

ScratchDir::~ScratchDir() {
    // The directory of a failed test stays, so that its images can be examined. Removal takes an
    // error code because an exception must not leave a destructor.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    if (!info || !info->result()->Failed()) {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
}

std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) {
        // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
        // added and the quoting reopened: it's becomes 'it'\''s'.
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

static std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

CommandResult sh(const std::string& command, const std::string& input) {
    // mkdtemp writes the final name into this array, so it cannot be a string literal. Each call
    // gets its own directory, which lets several threads run commands at once.
    char tmpl[] = "/tmp/wt_cmd_XXXXXX";
    std::string dir = mkdtemp(tmpl);
    std::string in_path = dir + "/in", out_path = dir + "/out", err_path = dir + "/err";
    {
        std::ofstream in(in_path, std::ios::binary);
        in << input;
    }
    // The parentheses make the redirections cover the whole command, also when it is a list or a
    // pipeline.
    std::string full = "( " + command + " ) <" + (input.empty() ? std::string("/dev/null") : in_path) + " >" +
                       out_path + " 2>" + err_path;
    int status = std::system(full.c_str());
    CommandResult r;
    // Death by a signal is reported as shells do it: signal 9 gives 137.
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = slurp(out_path);
    r.err = slurp(err_path);
    fs::remove_all(dir);
    return r;
}

CommandResult run_program(const std::string& name, const std::vector<std::string>& args,
                          const std::map<std::string, std::string>& env, const std::string& input) {
    // Defaults go in first, so that a value from the caller replaces them. The env command sets
    // the variables for the child alone; the test's own environment stays as it is.
    std::map<std::string, std::string> all = {{"WENDELRC", "/dev/null"}, {"WENDEL_CONSOLE", "raw"}};
    for (const auto& [k, v] : env) all[k] = v;
    std::string cmd = "env";
    for (const auto& [k, v] : all) cmd += " " + quote(k + "=" + v);
    cmd += " " + quote(std::string(WENDEL_BIN_DIR) + "/" + name);
    for (const auto& a : args) cmd += " " + quote(a);
    return sh(cmd, input);
}

void make_fat_image(const std::string& path, int fat_bits, int size_kib, const std::string& mkfs_options) {
    // mkfs.fat -C refuses to create an image over an existing file.
    fs::remove(path);
    std::string cmd = "mkfs.fat -C -F " + std::to_string(fat_bits) + " " + mkfs_options + " " + quote(path) + " " +
                      std::to_string(size_kib);
    CommandResult r = sh(cmd);
    if (r.exit_code != 0) throw std::runtime_error("mkfs.fat failed: " + cmd + "\n" + r.err + r.out);
}

CommandResult mtools(const std::string& image, const std::string& tool, const std::string& args) {
    return sh("MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + tool + " -i " + quote(image) + " " + args);
}

void mtools_ok(const std::string& image, const std::string& tool, const std::string& args) {
    CommandResult r = mtools(image, tool, args);
    // A failure here returns from this function only; the calling test goes on unless it checks
    // for it.
    ASSERT_EQ(r.exit_code, 0) << tool << " " << args << "\n" << r.out << r.err;
}

std::vector<std::string> image_tree(const std::string& image) {
    // Names in UTF-8 and times in UTC, whatever the test's environment.
    CommandResult r =
        sh("TZ=UTC LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mdir -i " + quote(image) + " -a -/ -b ::/");
    std::vector<std::string> paths;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) paths.push_back(line);
    std::sort(paths.begin(), paths.end());
    return paths;
}

std::string image_file(const std::string& image, const std::string& path) {
    CommandResult r = sh("TZ=UTC LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null mcopy -i " + quote(image) +
                         " -n " + quote("::" + path) + " -");
    // The marker tells an unreadable file from an empty one, which gives "".
    return r.exit_code == 0 ? r.out : "<missing>";
}

std::set<std::string> mdir_names(const std::string& image, const std::string& dir) {
    CommandResult r = mtools(image, "mdir", "-b -a " + quote("::/" + dir));
    std::set<std::string> names;
    std::string prefix = dir.empty() ? "::/" : "::/" + dir + "/";
    std::size_t at = 0;
    while (at < r.out.size()) {
        std::size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end - at);
        // A last line without a newline ends the loop here.
        at = end == std::string::npos ? r.out.size() : end + 1;
        if (line.rfind(prefix, 0) != 0) continue;
        // For dir "A" the line "::/A/B/" is cut to "B/" and then to "B"; a line naming "::/A/"
        // itself becomes empty and is dropped.
        line = line.substr(prefix.size());
        if (!line.empty() && line.back() == '/') line.pop_back();
        if (!line.empty()) names.insert(line);
    }
    return names;
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

std::string read_file(const std::string& path) { return slurp(path); }

bool fsck_clean(const std::string& image, std::string* report) {
    CommandResult r = sh("fsck.fat -n " + quote(image));
    if (report) *report = r.out + r.err;
    return r.exit_code == 0;
}

ScopedEnv::ScopedEnv(const std::map<std::string, std::string>& vars) {
    for (const auto& [k, v] : vars) {
        const char* old = getenv(k.c_str());
        // The flag tells a variable that was unset from one set to an empty string, so the
        // destructor knows which to unset.
        saved[k] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        setenv(k.c_str(), v.c_str(), 1);
    }
    platform_init();
}

ScopedEnv::~ScopedEnv() {
    for (const auto& [k, v] : saved) {
        if (v.first)
            setenv(k.c_str(), v.second.c_str(), 1);
        else
            unsetenv(k.c_str());
    }
    platform_init();
}

std::string cp850_to_utf8(const std::string& bytes) {
    // Only the letters the messages use; enough for readable expectations.
    std::string out;
    // Unsigned, because as a negative char a byte such as 0x84 would match no case.
    for (unsigned char c : bytes) {
        switch (c) {
            case 0x84: out += "\xC3\xA4"; break;
            case 0x94: out += "\xC3\xB6"; break;
            case 0x81: out += "\xC3\xBC"; break;
            case 0x8E: out += "\xC3\x84"; break;
            case 0x99: out += "\xC3\x96"; break;
            case 0x9A: out += "\xC3\x9C"; break;
            case 0xE1: out += "\xC3\x9F"; break;
            default: out += static_cast<char>(c);
        }
    }
    return out;
}

void make_full_subdirectory_image(const std::string& image, const std::string& scratch_file) {
    // One sector per cluster makes the directory's cluster 512 bytes, which is 16 slots of 32
    // bytes. The next entry made in it needs a second cluster.
    make_fat_image(image, 12, 1440, "-s 1");
    mtools_ok(image, "mmd", "::/voll");
    write_file(scratch_file, "");
    for (int i = 0; i < 14; ++i)  // with "." and "..": 16 slots, one 512-byte cluster
        mtools_ok(image, "mcopy", quote(scratch_file) + " ::/voll/f" + std::to_string(i) + ".txt");
}

}  // namespace wt
