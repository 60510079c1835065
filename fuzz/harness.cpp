#include "harness.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "cache/cache.h"
#include "cdrom/cdrom.h"
#include "kinds/kinds.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/codepage.h"

namespace wfuzz {

namespace {

std::vector<std::string> current_findings;

// The settings every run starts from; anything else in the environment
// (an rc file, a developer's drive letters) must not reach the run.

struct SavedEnv {
    std::map<std::string, std::pair<bool, std::string>> values;

    void set(const std::string& name, const std::string& value) {
        if (!values.count(name)) {
            const char* old = std::getenv(name.c_str());
            values[name] = old ? std::make_pair(true, std::string(old)) : std::make_pair(false, std::string());
        }
        setenv(name.c_str(), value.c_str(), 1);
    }
    void restore() {
        for (const auto& [k, v] : values) {
            if (v.first)
                setenv(k.c_str(), v.second.c_str(), 1);
            else
                unsetenv(k.c_str());
        }
        values.clear();
    }
};

// A DOS current directory as the platform accepts it: backslashes, no empty
// component, at most 63 bytes.
std::string dos_directory(const std::string& raw) {
    std::string out;
    for (char c : raw) {
        if (c == '/') c = '\\';
        if (c == '\\' && (out.empty() || out.back() == '\\')) continue;
        if (static_cast<unsigned char>(c) < 0x20) continue;
        out += c;
    }
    while (!out.empty() && out.back() == '\\') out.pop_back();
    if (out.size() > 63) out.resize(63);
    while (!out.empty() && out.back() == '\\') out.pop_back();
    return "\\" + out;
}

// Whether the libFuzzer driver runs us: the console then goes nowhere, so
// the millions of messages of a campaign cost no time, unless asked for.
bool show_console() {
    static const bool show = std::getenv("WENDEL_FUZZ_SHOW_CONSOLE") != nullptr;
    return show;
}

}  // namespace

RunRecord run_on_image(const RunSettings& s, std::vector<uint8_t>& image, const std::function<void()>& body) {
    current_findings.clear();
    RunRecord record;

    // Nothing of an earlier input (or test) may serve this one: its pages
    // belong to another image.
    cache_shutdown();
    fat_entry_split = 0;
    // A failed write of an earlier input stops every later write of the
    // process, and the FAT sectors it compared count as compared: both
    // belong to that input's run, not to this one.
    cache_write_failures = 0;
    ++cache_generation;

    SavedEnv env;
    env.set("WENDELRC", "/dev/null");
    env.set("WENDEL_CONSOLE", "raw");
    env.set("WENDEL_NOW", "2024-05-17 12:34:56");
    env.set("WENDEL_CODEPAGE", std::to_string(s.code_page));
    env.set("WENDEL_VIRTUAL_MEMORY", s.virtual_memory ? "1" : "0");
    // Few blocks: every lookup maps blocks in and out, and pages are evicted
    // early, as on a machine with little expanded memory.
    env.set("WENDEL_VM_BLOCKS", "3");
    // The manager that copies blocks and poisons what it unmaps: a stale
    // pointer into the cache reads garbage there.
    env.set("WENDEL_VM_COPIES", "1");
    const char letter = static_cast<char>('A' + s.drive);
    env.set(std::string("WENDEL_CWD_") + letter, dos_directory(s.cwd));
    platform_init();

    // The console into memory for the target's checks.
    std::fflush(stdout);
    FILE* saved_stdout = stdout;
    char* captured = nullptr;
    size_t captured_bytes = 0;
    FILE* memory = open_memstream(&captured, &captured_bytes);
    if (memory) stdout = memory;

    const uint16_t saved_cache_disabled = cache_disabled;
    const uint16_t saved_virtual = use_virtual_memory;
    const uint16_t saved_iso_only = iso_only;
    try {
        con_use_code_page_tables(find_code_page);
        select_code_page();
        cache_disabled = s.cache_off ? 1 : 0;
        use_virtual_memory = s.virtual_memory ? 1 : 0;
        iso_only = s.iso_only ? 1 : 0;
        cache_start();
        if (s.cdrom)
            platform_map_memory_cdrom(s.drive, &image);
        else
            platform_map_memory_drive(s.drive, &image);
        body();
    } catch (const DosExit& e) {
        record.exit_code = e.code;
    }
    // The end of a run: every changed page reaches the image.
    try {
        cache_shutdown();
    } catch (const DosExit& e) {
        if (record.exit_code < 0) record.exit_code = e.code;
    }
    if (s.cdrom)
        platform_map_memory_cdrom(s.drive, nullptr);
    else
        platform_map_memory_drive(s.drive, nullptr);
    cache_disabled = saved_cache_disabled;
    use_virtual_memory = saved_virtual;
    iso_only = saved_iso_only;

    if (memory) {
        std::fflush(memory);
        stdout = saved_stdout;
        std::fclose(memory);
        record.console.assign(captured ? captured : "", captured_bytes);
        std::free(captured);
    }
    if (show_console()) std::fwrite(record.console.data(), 1, record.console.size(), stderr);

    env.restore();
    platform_init();
    if (s.code_page != 850) {
        try {
            select_code_page();
        } catch (const DosExit&) {
        }
    }
    return record;
}

uint16_t le16_at(const std::vector<uint8_t>& image, size_t offset) {
    if (offset + 2 > image.size()) return 0;
    return load_le16(image.data() + offset);
}

uint32_t le32_at(const std::vector<uint8_t>& image, size_t offset) {
    if (offset + 4 > image.size()) return 0;
    return load_le32(image.data() + offset);
}

namespace {

bool fit_to(std::vector<uint8_t>& image, uint64_t bytes) {
    if (bytes == 0 || bytes > padded_volume_limit) return false;
    image.resize(bytes, 0);
    return true;
}

}  // namespace

bool fit_fat_image(std::vector<uint8_t>& image) {
    // The platform's rule for the sector size of a drive.
    uint32_t bps = le16_at(image, 11);
    if (bps < 128 || bps > 4096 || (bps & (bps - 1)) != 0) bps = 512;
    uint32_t total = le16_at(image, 19);
    if (total == 0) total = le32_at(image, 32);
    return fit_to(image, uint64_t{total} * bps);
}

bool fit_iso_image(std::vector<uint8_t>& image) {
    return fit_to(image, uint64_t{le32_at(image, 16 * 2048 + 80)} * 2048);
}

FailedTransfers failed_transfers(const std::string& console) {
    FailedTransfers out;
    for (const char* word : {"Lesefehler Laufwerk ", "Schreibfehler Laufwerk "}) {
        const bool read = word[0] == 'L';
        for (size_t at = console.find(word); at != std::string::npos; at = console.find(word, at + 1)) {
            unsigned drive = 0, first = 0, last = 0;
            if (std::sscanf(console.c_str() + at + std::strlen(word), "%u Sektoren %u - %u", &drive, &first, &last) ==
                3)
                (read ? out.reads : out.writes).push_back(first);
        }
    }
    return out;
}

std::vector<std::string> header_strings(const uint8_t* data, size_t bytes) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < bytes) {
        size_t j = i;
        while (j < bytes && data[j] != 0) ++j;
        if (j == i) break;
        out.emplace_back(reinterpret_cast<const char*>(data + i), j - i);
        i = j + 1;
    }
    return out;
}

bool is_dot(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

namespace {

void walk_level(Volume& volume, const EntryInfo& dir, const std::string& path, const WalkLimits& limits, int depth,
                std::vector<uint32_t>& above, int& calls,
                const std::function<void(const EntryInfo&, const std::string&)>& visit) {
    DirCursor cursor = fresh_cursor(dir);
    std::vector<EntryInfo> subdirectories;
    for (;;) {
        if (++calls > limits.max_calls) return;
        EntryInfo e = read_dir_entry(volume, "*", &cursor, scan_wildcards);
        if (e.long_name[0] == 0) break;
        // The record's own terminators: a name that runs past its field
        // would show as a sanitizer report at the copy below.
        const std::string name(e.long_name, strnlen(e.long_name, sizeof e.long_name));
        if (name.size() > static_cast<size_t>(long_name_max)) report_finding("long_name not terminated");
        const std::string here = path + "\\" + name;
        visit(e, here);
        if ((e.attributes & attr_directory) && !is_dot(e.long_name)) subdirectories.push_back(e);
    }
    if (depth >= limits.max_depth) return;
    for (const EntryInfo& sub : subdirectories) {
        const uint32_t c = sub.start_cluster;
        bool seen = c == 0 || (volume.fat_type == fat32 && c == volume.root_cluster);
        for (uint32_t a : above) seen = seen || a == c;
        if (seen) continue;
        above.push_back(c);
        walk_level(volume, sub, path + "\\" + sub.long_name, limits, depth + 1, above, calls, visit);
        above.pop_back();
        if (calls > limits.max_calls) return;
    }
}

}  // namespace

void walk_tree(Volume& volume, const EntryInfo& dir, const WalkLimits& limits,
               const std::function<void(const EntryInfo&, const std::string&)>& visit) {
    std::vector<uint32_t> above{dir.start_cluster};
    int calls = 0;
    walk_level(volume, dir, "", limits, 0, above, calls, visit);
}

uint32_t walk_chain(const Volume& volume, uint32_t first, uint32_t limit) {
    if (!is_data_cluster(volume, first)) return 0;
    ChainPosition position{first, cluster_to_sector(volume, first)};
    ChainGuard guard;
    uint32_t n = 1;
    while (n < limit && next_cluster(volume, position) == 0) {
        if (!chain_guard_step(volume, guard, position.cluster)) break;
        ++n;
    }
    return n;
}

void trace(const char* format, ...) {
    if (!show_console()) return;
    va_list args;
    va_start(args, format);
    std::fputs("[fuzz] ", stdout);
    std::vfprintf(stdout, format, args);
    std::fputs("\n", stdout);
    va_end(args);
}

void report_finding(const std::string& text) { current_findings.push_back(text); }

const std::vector<std::string>& findings() { return current_findings; }

}  // namespace wfuzz
