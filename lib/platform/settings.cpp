// Settings of the host stand-in (environment over the rc file), the drive
// table they describe, and the DOS state services answered from them.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>

#include "platform/bytes.h"
#include "platform/host.h"

extern char** environ;

namespace host {

Settings settings;
// Index 0 is A: and index 25 is Z:. settings.current_drive and settings.cwd use the same
// numbering.
HostDrive drives[26];
uint64_t far_allocations = 0;
uint64_t sector_writes = 0;

// Ends the process with status 1 and never returns, so callers need no error path after it.
// std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
[[noreturn]] void refuse(const std::string& message) {
    con_flush();
    std::fprintf(stderr, "%s: %s\n", program_invocation_short_name, message.c_str());
    std::fflush(stderr);
    std::exit(1);
}

// Opens with O_NONBLOCK so that a path naming a FIFO or a similar file cannot hang the program
// before fstat has told what it is. Only regular files and block devices pass. Returns a
// descriptor the caller owns, or -1 with errno set for refuse_unopened.
int open_without_waiting(const std::string& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISBLK(st.st_mode))) {
        ::close(fd);
        // Set after the close, because close may itself change errno. refuse_unopened tells this
        // case from a failed open by this value.
        errno = ENODEV;  // any other kind of file: not an image
        return -1;
    }
    // Reads and writes of an image or a device wait for their bytes.
    int fl = ::fcntl(fd, F_GETFL);
    if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Reads errno as open_without_waiting left it, so nothing that could change errno may run between
// the failed open and this call.
[[noreturn]] void refuse_unopened(const std::string& setting, const std::string& path) {
    if (errno == ENODEV) refuse(setting + ": '" + path + "' is neither an image file nor a block device");
    refuse(setting + ": cannot open '" + path + "': " + std::strerror(errno));
}

// True when the sectors first to first+count-1 share at least one sector with a listed range, both
// ends included. With the range 100-103, a transfer of 4 sectors from 103 covers 103-106 and
// matches; one from 104 does not.
bool in_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t first, uint32_t count) {
    if (count == 0) return false;
    // Worked out in 64 bits, since first 0xFFFFFFFF with count 2 would wrap to 0 in 32 bits and
    // miss its range.
    uint64_t last = uint64_t(first) + count - 1;
    for (const auto& [lo, hi] : ranges)
        if (lo <= last && first <= hi) return true;
    return false;
}

// Clearing the lowest set bit leaves 0 only for a power of two: 512 & 511 is 0, but 96 & 95 is 64.
// Zero is ruled out separately, because it would pass the bit test.
bool power_of_two(unsigned v) { return v != 0 && (v & (v - 1)) == 0; }

// Tells a FAT boot sector from a partition table by a jump opcode and plausible BPB fields. A
// cluster size of 0 fails as well, since power_of_two refuses it. The caller must supply enough
// bytes to cover the BPB fields; the signature at the end is not looked at here.
bool looks_like_boot_sector(const uint8_t* s) {
    const unsigned bytes = load_le16(s + bpb_bytes_per_sector);
    const unsigned reserved = load_le16(s + bpb_reserved_sectors);
    return (s[boot_jump] == 0xEB || s[boot_jump] == 0xE9) && bytes >= 128 && bytes <= 4096 && power_of_two(bytes) &&
           power_of_two(s[bpb_sectors_per_cluster]) && reserved != 0 && s[bpb_fat_count] != 0;
}

void close_drives() {
    close_folders();
    for (HostDrive& d : drives) {
        if (d.fd >= 0) ::close(d.fd);
        close_cdrom(d);
        // Overwrites the descriptor just closed together with the path, flags and failure ranges,
        // so nothing of the old drive carries over into the next table.
        d = HostDrive();
    }
}

}  // namespace host

using namespace host;

namespace {

using SettingMap = std::map<std::string, std::string>;

// The name of a per-drive setting: prefix and drive letter. (Put together
// this way rather than with operator+, which GCC 12's link-time optimiser
// takes for a write past the short-string buffer and warns about.)
std::string drive_setting(const char* prefix, char letter) {
    std::string name(prefix);
    name.push_back(letter);
    return name;
}

// Strips blanks, tabs and line ends from both ends; a string of nothing else gives an empty one.
// Taking off \r lets an rc file with CR LF line ends read the same as one with LF.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t\r\n");
    if (a == std::string::npos) return "";
    size_t b = s.find_last_not_of(" \t\r\n");
    return s.substr(a, b - a + 1);
}

// Decimal digits only, no sign, no overflow past max.
bool parse_number(const std::string& s, uint64_t max, uint64_t& out) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        uint64_t digit = uint64_t(c - '0');
        // Tests before multiplying, so v never exceeds max or wraps. With max 255 and v 25, digit
        // 5 passes because (255-5)/10 is 25, while digit 6 fails because (255-6)/10 is 24. The
        // first test keeps max - digit from going below zero.
        if (digit > max || v > (max - digit) / 10) return false;
        v = v * 10 + digit;
    }
    out = v;
    return true;
}

// A per-drive setting has to be listed here, or the rc file reader refuses it and the environment
// reader warns and skips it. No entry is the start of another, so per_drive_prefix finds the same
// one in whatever order they stand.
const char* const per_drive_prefixes[] = {
    "WENDEL_DRIVE_", "WENDEL_PARTITION_", "WENDEL_OFFSET_",    "WENDEL_READONLY_",   "WENDEL_CDROM_",
    "WENDEL_CWD_",   "WENDEL_SUBST_",     "WENDEL_FAIL_READ_", "WENDEL_FAIL_WRITE_", "WENDEL_FOLDER_",
};

const char* const plain_names[] = {
    "WENDEL_DOS_VERSION", "WENDEL_DOS_OEM",
    "WENDEL_EXTENDED_IO", "WENDEL_CODEPAGE",
    "WENDEL_DATE_ORDER",  "WENDEL_CURRENT_DRIVE",
    "WENDEL_NOW",         "WENDEL_WINDOWS",
    "WENDEL_CONSOLE",     "WENDEL_VIRTUAL_MEMORY",
    "WENDEL_VM_BLOCKS",   "WENDEL_VM_COPIES",
    "WENDEL_FAIL_ALLOC",  "WENDEL_CRASH_AFTER_WRITES",
};

bool known_plain(const std::string& name) {
    for (const char* n : plain_names)
        if (name == n) return true;
    return false;
}

// The per-drive prefix a name starts with, or null. FAIL_READ_ and
// FAIL_WRITE_ are longer than any other prefix they could be confused with.
const char* per_drive_prefix(const std::string& name) {
    for (const char* p : per_drive_prefixes)
        if (name.compare(0, std::strlen(p), p) == 0) return p;
    return nullptr;
}

// Names of the project's own test tools, read by them and not by the
// programs: passed over without a warning.
const char* const tool_names[] = {
    "WENDEL_SOAK",         "WENDEL_MODEL_SEED",        "WENDEL_MODEL_STEPS", "WENDEL_DAMAGED_VARIANT",
    "WENDEL_FUZZ_SECONDS", "WENDEL_FUZZ_SHOW_CONSOLE",
};

// Levenshtein distance: the fewest single-character insertions, deletions and replacements that
// turn a into b. One row of the usual table is enough: before step i, row[j] holds the distance
// from the first i-1 characters of a to the first j of b, and it is overwritten from left to
// right. WENDEL_OFSET_C and WENDEL_OFFSET_C are 1 apart.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the diagonal neighbour of the next column, so it has to be saved
            // before the assignment below replaces it.
            const std::size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// "; did you mean WENDEL_DRIVE_C?" with the known name nearest to an unknown
// one (per-drive names with the unknown name's drive letter), or nothing
// when none is near.
std::string nearest_setting(const std::string& name) {
    const char last = name.empty() ? 0 : name.back();
    // When the unknown name does not end in a capital letter there is no drive to suggest, and the
    // text <L> stands in its place. It then counts in the distance like other characters.
    const std::string letter = last >= 'A' && last <= 'Z' ? std::string(1, last) : std::string("<L>");
    std::string best;
    std::size_t best_distance = 4;  // farther than three edits is no typo
    auto consider = [&](const std::string& candidate) {
        const std::size_t d = edit_distance(name, candidate);
        // Strictly less, so of several equally near names the first one considered wins, and plain
        // names are considered before per-drive ones.
        if (d < best_distance) {
            best_distance = d;
            best = candidate;
        }
    };
    for (const char* n : plain_names) consider(n);
    for (const char* p : per_drive_prefixes) consider(p + letter);
    return best.empty() ? std::string() : "; did you mean " + best + "?";
}

bool is_path_setting(const std::string& name) {
    for (const char* p : {"WENDEL_DRIVE_", "WENDEL_CDROM_", "WENDEL_FOLDER_"})
        if (name.compare(0, std::strlen(p), p) == 0) return true;
    return false;
}

// A value as the rc file gives it: quotes around it removed ("a b" or
// 'a b'), and for a path a leading ~ as the home directory.
std::string rc_value(const std::string& name, std::string value) {
    // The length test keeps a lone quote character from being taken as both the opening and the
    // closing one. Quotes that do not match stay part of the value.
    if (value.size() >= 2 && (value[0] == '"' || value[0] == '\'') && value.back() == value[0])
        value = value.substr(1, value.size() - 2);
    // Only ~ alone or ~/ is expanded: with HOME=/home/u, ~/c.img becomes /home/u/c.img, while
    // ~other/c.img stays as written. The quotes are already off, so a quoted ~ is expanded too.
    if (is_path_setting(name) && !value.empty() && value[0] == '~' && (value.size() == 1 || value[1] == '/')) {
        const char* home = std::getenv("HOME");
        if (!home || !*home) refuse(name + ": '" + value + "' starts with ~ but HOME is not set");
        value = home + value.substr(1);
    }
    return value;
}

// Reads NAME=VALUE lines into out; a later line for the same name replaces an earlier one.
// WENDELRC, when set and not empty, takes the place of ~/.wendelrc. A file named that way must be
// readable, whereas a missing ~/.wendelrc just means no settings.
void read_rc_file(SettingMap& out) {
    std::string path;
    bool named = false;
    if (const char* rc = std::getenv("WENDELRC"); rc && *rc) {
        path = rc;
        named = true;
    } else if (const char* home = std::getenv("HOME"); home && *home) {
        path = std::string(home) + "/.wendelrc";
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) return;
    } else {
        return;
    }
    std::ifstream in(path);
    if (!in) {
        if (named) refuse("WENDELRC: cannot read settings file '" + path + "'");
        refuse("cannot read settings file '" + path + "'");
    }
    std::string line;
    unsigned number = 0;
    while (std::getline(in, line)) {
        ++number;
        std::string t = trim(line);
        // A # starts a comment only at the beginning of a line; further on it belongs to the
        // value.
        if (t.empty() || t[0] == '#') continue;
        // The first = divides the line, so a value may contain more of them.
        size_t eq = t.find('=');
        std::string where = path + " line " + std::to_string(number);
        if (eq == std::string::npos) refuse(where + ": expected NAME=VALUE");
        std::string name = trim(t.substr(0, eq));
        // An unknown name stops the program here, unlike in the environment, because this file
        // holds nothing but these settings. That goes for the names in tool_names as well, which
        // only the environment reader passes over.
        if (!known_plain(name) && !per_drive_prefix(name))
            refuse(where + ": unknown setting '" + name + "'" + nearest_setting(name));
        out[name] = rc_value(name, trim(t.substr(eq + 1)));
    }
}

// Reads the rc file first and the environment second, so the environment's value replaces the
// file's. Environment values are taken as they stand: rc_value is not applied, so quotes and a
// leading ~ are left in them.
SettingMap gather_settings() {
    SettingMap m;
    read_rc_file(m);
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        if (!eq) continue;
        std::string name(*e, size_t(eq - *e));
        if (name.compare(0, 7, "WENDEL_") != 0) continue;
        if (!known_plain(name) && !per_drive_prefix(name)) {
            bool tool = false;
            for (const char* t : tool_names) tool = tool || name == t;
            if (!tool) {
                // Not a reason to stop: the environment is shared with
                // other programs. The setting meant is most likely unset.
                std::fprintf(stderr, "%s: %s: unknown setting%s\n", program_invocation_short_name, name.c_str(),
                             nearest_setting(name).c_str());
                std::fflush(stderr);
            }
            continue;
        }
        m[name] = eq + 1;
    }
    // An empty value stands for "not set", so that the environment can
    // switch off what the rc file sets.
    for (auto it = m.begin(); it != m.end();) it = it->second.empty() ? m.erase(it) : std::next(it);
    return m;
}

[[noreturn]] void bad_value(const std::string& name, const std::string& value, const std::string& expected) {
    refuse(name + ": bad value '" + value + "' (" + expected + ")");
}

// Accepts exactly 0 or 1. bad_value does not return, so there is no path that leaves without a
// result.
bool flag_value(const std::string& name, const std::string& v) {
    if (v == "0") return false;
    if (v == "1") return true;
    bad_value(name, v, "expected 0 or 1");
}

// The major number must be 1 to 99 and the minor must have one or two digits. Both go to settings
// only after the whole text has passed.
void parse_version(const std::string& v) {
    // major.minor as DOS reports it: "7.10" is minor 10, "6.22" minor 22;
    // a single minor digit reads as tenths ("7.1" = 7.10, "7.0" = 7.00).
    size_t dot = v.find('.');
    uint64_t major, minor;
    if (dot == std::string::npos || dot == 0 || !parse_number(v.substr(0, dot), 99, major) || major == 0 ||
        v.size() - dot - 1 < 1 || v.size() - dot - 1 > 2 || !parse_number(v.substr(dot + 1), 99, minor))
        bad_value("WENDEL_DOS_VERSION", v, "expected major.minor, for example 7.10 or 6.22");
    // One digit counts tenths: 7.1 gives minor 1, stored as 10, the same as 7.10. With two digits
    // the number stands as it is, so 7.01 gives minor 1.
    if (v.size() - dot - 1 == 1) minor *= 10;
    settings.dos_major = uint8_t(major);
    settings.dos_minor = uint8_t(minor);
}

bool leap(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

void parse_now(const std::string& v) {
    unsigned y, mo, d, h, mi, s;
    char tail;
    const char* expected = "expected YYYY-MM-DD HH:MM:SS";
    if (v.size() != 19 || v[4] != '-' || v[7] != '-' || v[10] != ' ' || v[13] != ':' || v[16] != ':')
        bad_value("WENDEL_NOW", v, expected);
    // Checked before sscanf, because %u would also take leading blanks and signs within the field
    // width.
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18})
        if (v[i] < '0' || v[i] > '9') bad_value("WENDEL_NOW", v, expected);
    if (std::sscanf(v.c_str(), "%4u-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6)
        bad_value("WENDEL_NOW", v, expected);
    static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // The DOS clock runs from 1980 to 2099.
    if (y < 1980 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > days[mo - 1] + (mo == 2 && leap(y) ? 1 : 0) ||
        h > 23 || mi > 59 || s > 59)
        bad_value("WENDEL_NOW", v, "no such date or time between 1980 and 2099");
    settings.fixed_now = true;
    settings.now_date = DosDate{uint16_t(y), uint8_t(mo), uint8_t(d)};
    settings.now_time = DosTime{uint8_t(h), uint8_t(mi), uint8_t(s), 0};
}

// SOURCE_DATE_EPOCH (seconds since 1970, UTC) as the fixed time of every
// time stamp, for images that come out the same on every run. Read in UTC,
// so that the same value gives the same stamps in every time zone; outside
// the DOS clock's years it is held at 1980-01-01 00:00:00 or 2099-12-31
// 23:59:58.
void parse_source_date_epoch(const std::string& v) {
    uint64_t seconds;
    if (!parse_number(v, UINT64_MAX, seconds))
        bad_value("SOURCE_DATE_EPOCH", v, "expected seconds since 1970-01-01 00:00:00 UTC");
    constexpr uint64_t dos_first = 315532800;  // 1980-01-01 00:00:00
    constexpr uint64_t dos_last = 4102444798;  // 2099-12-31 23:59:58
    // Clamped while still unsigned, since a huge value converted to time_t first could turn
    // negative.
    time_t t = time_t(seconds < dos_first ? dos_first : seconds > dos_last ? dos_last : seconds);
    struct tm utc;
    ::gmtime_r(&t, &utc);
    settings.fixed_now = true;
    // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
    settings.now_date = DosDate{uint16_t(utc.tm_year + 1900), uint8_t(utc.tm_mon + 1), uint8_t(utc.tm_mday)};
    settings.now_time = DosTime{uint8_t(utc.tm_hour), uint8_t(utc.tm_min), uint8_t(utc.tm_sec), 0};
}

// Appends one inclusive pair per item to out: 100-103,7000 gives (100,103) and (7000,7000). Blanks
// around numbers are allowed; a range that runs backwards is refused.
void parse_ranges(const std::string& name, const std::string& v, std::vector<std::pair<uint32_t, uint32_t>>& out) {
    const char* expected = "expected sector numbers and ranges such as 100-103,7000";
    size_t pos = 0;
    // The <= gives a trailing comma one more round: for "5," pos reaches 2, the item is empty and
    // parse_number refuses it. Without a trailing comma, pos ends one past the size and the loop
    // stops.
    while (pos <= v.size()) {
        size_t comma = v.find(',', pos);
        if (comma == std::string::npos) comma = v.size();
        std::string item = trim(v.substr(pos, comma - pos));
        size_t dash = item.find('-');
        uint64_t lo, hi;
        if (dash == std::string::npos) {
            if (!parse_number(item, 0xFFFFFFFFu, lo)) bad_value(name, v, expected);
            hi = lo;
        } else if (!parse_number(trim(item.substr(0, dash)), 0xFFFFFFFFu, lo) ||
                   !parse_number(trim(item.substr(dash + 1)), 0xFFFFFFFFu, hi) || hi < lo) {
            bad_value(name, v, expected);
        }
        out.emplace_back(uint32_t(lo), uint32_t(hi));
        pos = comma + 1;
    }
}

// Code-page bytes of a current directory: "\LANGEN~1\SUB" becomes
// "LANGEN~1\SUB"; '/' is taken for '\' as DOS does.
std::string parse_cwd(const std::string& name, const std::string& v) {
    std::string bytes = v;
    if (settings.console_utf8) {
        uint32_t bad = 0;
        if (!utf8_to_code_page(v, bytes, bad)) {
            char msg[96];
            std::snprintf(msg, sizeof msg, "character U+%04X cannot be written in code page %u", unsigned(bad),
                          unsigned(settings.code_page));
            bad_value(name, v, msg);
        }
    }
    for (char& c : bytes)
        if (c == '/') c = '\\';
    size_t a = bytes.find_first_not_of('\\');
    if (a == std::string::npos) return "";
    bytes = bytes.substr(a);
    while (!bytes.empty() && bytes.back() == '\\') bytes.pop_back();
    // DOS holds at most 64 bytes of current directory including the end.
    if (bytes.size() > 63 || bytes.find("\\\\") != std::string::npos)
        bad_value(name, v, "expected a DOS path such as \\LANGEN~1\\SUB, at most 63 bytes");
    return bytes;
}

// Gives the size in bytes, or 0 when it cannot be found out. A block device has to be asked by
// ioctl, because fstat does not report its capacity in st_size; block_device stays true even if
// that request fails.
uint64_t host_file_size(int fd, bool& block_device) {
    struct stat st;
    block_device = false;
    if (::fstat(fd, &st) != 0) return 0;
    if (S_ISBLK(st.st_mode)) {
        block_device = true;
        uint64_t bytes = 0;
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 0;
        return bytes;
    }
    return uint64_t(st.st_size);
}

// Offsets of the partition table of a master boot record.
constexpr int mbr_table = 446;
// Four entries of 16 bytes follow offset 446 and end at 510, just before the two signature bytes.
// Start and count are little-endian sector numbers, turned into bytes with 512 per sector.
constexpr int mbr_entry_bytes = 16;
constexpr int mbr_entry_status = 0;
constexpr int mbr_entry_type = 4;
constexpr int mbr_entry_start = 8;
constexpr int mbr_entry_count = 12;

// The partition types DOS gives a drive letter: FAT12, FAT16 (small and
// large, and LBA) and FAT32 (CHS and LBA).
bool is_fat_partition_type(uint8_t type) {
    return type == 0x01 || type == 0x04 || type == 0x06 || type == 0x0B || type == 0x0C || type == 0x0E;
}

// A hard-disk image given without WENDEL_PARTITION_<L> or WENDEL_OFFSET_<L>:
// when its first sector is a partition table and no boot sector, the drive
// is the first primary partition with a FAT type, as DOS makes C: of it.
void take_first_fat_partition(HostDrive& d, int fd, uint64_t size) {
    uint8_t s[512];
    if (::pread(fd, s, sizeof s, 0) != ssize_t(sizeof s) || !has_boot_signature(s) || looks_like_boot_sector(s)) return;
    for (int i = 0; i < 4; ++i) {
        const uint8_t status = s[mbr_table + mbr_entry_bytes * i + mbr_entry_status];
        // An entry's status byte is 0x00 or 0x80 (active). All four are checked before an entry is
        // used, since other data in this place would give meaningless start sectors.
        if (status != 0x00 && status != 0x80) return;  // no partition table either
    }
    for (int i = 0; i < 4; ++i) {
        const uint8_t* e = s + mbr_table + mbr_entry_bytes * i;
        const uint32_t start = load_le32(e + mbr_entry_start), count = load_le32(e + mbr_entry_count);
        // Widened to 64 bits before multiplying, as a 32-bit start sector times 512 can pass 4
        // GiB. An entry that is empty or starts past the end is skipped and the next one tried.
        if (!is_fat_partition_type(e[mbr_entry_type]) || start == 0 || count == 0 || uint64_t(start) * 512 >= size)
            continue;
        // Start sector 63, for example, gives byte offset 32256.
        d.offset = uint64_t(start) * 512;
        d.limit = uint64_t(count) * 512;
        d.partitioned = true;
        return;
    }
}

// Opens the image or device for drive letter and settles where in it the volume begins: at a
// chosen partition, at a byte offset, or at whatever take_first_fat_partition finds. Expects
// d.path and d.read_only to be filled in already. The descriptor is kept in d.fd until
// close_drives.
void open_fat_drive(HostDrive& d, char letter, const SettingMap& m) {
    std::string setting = drive_setting("WENDEL_DRIVE_", letter);
    int fd = d.read_only ? -1 : open_without_waiting(d.path, O_RDWR);
    // Falls back to reading only when the host denies writing. Other failures, such as a missing
    // file, keep their errno for the message below.
    if (fd < 0 && (d.read_only || errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd = open_without_waiting(d.path, O_RDONLY);
        if (fd >= 0) d.read_only = true;  // the host does not let us write: write-protected
    }
    if (fd < 0) refuse_unopened(setting, d.path);
    struct stat st;
    if (::fstat(fd, &st) != 0) refuse_unopened(setting, d.path);
    d.fd = fd;
    d.file_device = uint64_t(st.st_dev);
    d.file_inode = uint64_t(st.st_ino);
    uint64_t size = host_file_size(fd, d.block_device);
    if (d.block_device) d.device_bytes = size;

    std::string pname = drive_setting("WENDEL_PARTITION_", letter);
    std::string oname = drive_setting("WENDEL_OFFSET_", letter);
    auto part = m.find(pname);
    auto off = m.find(oname);
    if (part != m.end() && off != m.end()) refuse(pname + " and " + oname + " both set: give one of them");
    if (part != m.end()) {
        uint64_t n;
        if (!parse_number(part->second, 4, n) || n < 1)
            bad_value(pname, part->second, "expected a primary partition number 1 to 4");
        uint8_t mbr[512];
        if (::pread(fd, mbr, 512, 0) != 512 || !has_boot_signature(mbr))
            refuse(pname + ": '" + d.path + "' has no MBR partition table");
        // Partition numbers count from 1 and table entries from 0: partition 2 is the entry at 446
        // + 16 = 462.
        const uint8_t* e = mbr + mbr_table + mbr_entry_bytes * (n - 1);
        uint8_t type = e[mbr_entry_type];
        uint32_t start = load_le32(e + mbr_entry_start), count = load_le32(e + mbr_entry_count);
        if (type == 0 || count == 0 || start == 0)
            refuse(pname + ": partition " + std::to_string(n) + " of '" + d.path + "' does not exist");
        if (type == 0x05 || type == 0x0F || type == 0x85)
            refuse(pname + ": partition " + std::to_string(n) + " of '" + d.path +
                   "' is an extended partition; only primary partitions can be drives");
        if (type == 0xEE)
            refuse(pname + ": '" + d.path + "' is GPT-partitioned; give WENDEL_OFFSET_" + letter + " instead");
        if (uint64_t(start) * 512 >= size)
            refuse(pname + ": partition " + std::to_string(n) + " of '" + d.path +
                   "' starts beyond the end of the image");
        d.offset = uint64_t(start) * 512;
        d.limit = uint64_t(count) * 512;
        d.partitioned = true;
    } else if (off != m.end()) {
        uint64_t n;
        if (!parse_number(off->second, UINT64_MAX, n)) bad_value(oname, off->second, "expected a byte offset");
        // Offset 0 is let through for an empty image, where it would otherwise count as beyond the
        // end.
        if (n >= size && !(n == 0 && size == 0))
            refuse(oname + ": offset " + off->second + " lies beyond the end of '" + d.path + "'");
        // Giving an offset, even 0, also turns off the search for a FAT partition, so
        // WENDEL_OFFSET_C=0 makes the drive start at the first byte whatever is there.
        d.offset = n;
    } else {
        take_first_fat_partition(d, fd, size);
    }
}

// Works in two passes over the letters: the first checks combinations and parses values, the
// second opens files. The first pass also makes sure a letter has at most one of the image, CD-ROM
// and folder settings, so the order of the tests in the second does not decide anything.
void build_drive_table(const SettingMap& m) {
    // Every per-drive name must end in one drive letter.
    for (const auto& [name, value] : m) {
        const char* prefix = per_drive_prefix(name);
        if (!prefix) continue;
        std::string suffix = name.substr(std::strlen(prefix));
        if (suffix.size() != 1 || suffix[0] < 'A' || suffix[0] > 'Z')
            refuse(name + ": '" + suffix + "' is not a drive letter A to Z");
    }
    for (int i = 0; i < 26; ++i) {
        char letter = char('A' + i);
        // Returns a pointer into m, which stays valid because the map is const here, or null when
        // the setting is absent.
        auto get = [&](const char* prefix) -> const std::string* {
            auto it = m.find(drive_setting(prefix, letter));
            return it == m.end() ? nullptr : &it->second;
        };
        HostDrive& d = drives[i];
        const std::string* fat = get("WENDEL_DRIVE_");
        const std::string* cd = get("WENDEL_CDROM_");
        const std::string* folder = get("WENDEL_FOLDER_");
        if (fat && cd)
            refuse(drive_setting("WENDEL_DRIVE_", letter) + " and WENDEL_CDROM_" + letter +
                   " both set: a drive is one or the other");
        if (folder && (fat || cd))
            refuse(drive_setting("WENDEL_FOLDER_", letter) + " and " + (fat ? "WENDEL_DRIVE_" : "WENDEL_CDROM_") +
                   letter + " both set: a drive is one or the other");
        if (const std::string* v = get("WENDEL_SUBST_"))
            d.subst = flag_value(drive_setting("WENDEL_SUBST_", letter), *v);
        if (const std::string* v = get("WENDEL_READONLY_")) {
            // Has to be stored before the second pass, as open_fat_drive decides from it whether
            // to try opening for writing.
            d.read_only = flag_value(drive_setting("WENDEL_READONLY_", letter), *v);
            if (!fat && !cd && !folder)
                refuse(drive_setting("WENDEL_READONLY_", letter) + " set but drive " + letter +
                       ": has no WENDEL_DRIVE_" + letter);
        }
        for (const char* p : {"WENDEL_PARTITION_", "WENDEL_OFFSET_"})
            if (get(p) && !fat)
                refuse(drive_setting(p, letter) + " set but drive " + letter + ": has no WENDEL_DRIVE_" + letter);
        if (const std::string* v = get("WENDEL_FAIL_READ_"))
            parse_ranges(drive_setting("WENDEL_FAIL_READ_", letter), *v, d.fail_read);
        if (const std::string* v = get("WENDEL_FAIL_WRITE_"))
            parse_ranges(drive_setting("WENDEL_FAIL_WRITE_", letter), *v, d.fail_write);
        // Kept even when the letter has no drive; dos_get_current_directory checks the drive's
        // kind before it hands the value out.
        if (const std::string* v = get("WENDEL_CWD_"))
            settings.cwd[i] = parse_cwd(drive_setting("WENDEL_CWD_", letter), *v);
    }
    // Open the images only once every value has passed.
    for (int i = 0; i < 26; ++i) {
        char letter = char('A' + i);
        HostDrive& d = drives[i];
        if (auto it = m.find(drive_setting("WENDEL_DRIVE_", letter)); it != m.end()) {
            d.kind = DriveKind::fat;
            d.path = it->second;
            open_fat_drive(d, letter, m);
        } else if (auto c = m.find(drive_setting("WENDEL_CDROM_", letter)); c != m.end()) {
            d.kind = DriveKind::cdrom;
            d.path = c->second;
            // Overrides WENDEL_READONLY_<L>=0 from the first pass: a CD-ROM drive is read-only
            // whatever was set.
            d.read_only = true;
            open_cdrom(d, letter);
        } else if (auto f = m.find(drive_setting("WENDEL_FOLDER_", letter)); f != m.end()) {
            d.kind = DriveKind::folder;
            d.path = f->second;
            open_folder(d, letter);
        }
    }
}

// Handles the settings that belong to no drive. A setting that is absent leaves the default from
// Settings in place. A name added to plain_names needs its own branch here to have an effect.
void parse_plain(const SettingMap& m) {
    auto get = [&](const char* name) -> const std::string* {
        auto it = m.find(name);
        return it == m.end() ? nullptr : &it->second;
    };
    uint64_t n;
    if (const std::string* v = get("WENDEL_CONSOLE")) {
        std::string lower;
        for (char c : *v) lower += char(std::tolower(static_cast<unsigned char>(c)));
        if (lower == "utf8" || lower == "utf-8")
            settings.console_utf8 = true;
        else if (lower == "raw")
            settings.console_utf8 = false;
        else
            bad_value("WENDEL_CONSOLE", *v, "expected utf8 or raw");
    }
    if (const std::string* v = get("WENDEL_DOS_VERSION")) parse_version(*v);
    if (const std::string* v = get("WENDEL_DOS_OEM")) {
        std::string h = *v;
        if (h.size() > 2 && h[0] == '0' && (h[1] == 'x' || h[1] == 'X')) h = h.substr(2);
        char* end = nullptr;
        // 256 marks a text with no digits or too many, and the range test below refuses it. In
        // that case end stays null, which is why it is tested before being followed. 0xFF is cut
        // to FF and gives 255.
        unsigned long oem = h.empty() || h.size() > 2 ? 256 : std::strtoul(h.c_str(), &end, 16);
        if (oem > 255 || (end && *end)) bad_value("WENDEL_DOS_OEM", *v, "expected a hexadecimal byte such as FF");
        settings.dos_oem = uint8_t(oem);
    }
    if (const std::string* v = get("WENDEL_EXTENDED_IO")) settings.extended_io = flag_value("WENDEL_EXTENDED_IO", *v);
    if (const std::string* v = get("WENDEL_CODEPAGE")) {
        if (!parse_number(*v, 65535, n) || n == 0)
            bad_value("WENDEL_CODEPAGE", *v, "expected a code page number such as 850");
        settings.code_page = uint16_t(n);
    }
    if (const std::string* v = get("WENDEL_DATE_ORDER")) {
        if (!parse_number(*v, 2, n))
            bad_value("WENDEL_DATE_ORDER", *v, "expected 0 month-day-year, 1 day-month-year or 2 year-month-day");
        settings.date_order = uint8_t(n);
    }
    if (const std::string* v = get("WENDEL_CURRENT_DRIVE")) {
        std::string s = *v;
        // Accepts C as well as C:, in either case; c: ends up as index 2.
        if (s.size() == 2 && s[1] == ':') s.pop_back();
        char c = s.size() == 1 ? char(std::toupper(static_cast<unsigned char>(s[0]))) : 0;
        if (c < 'A' || c > 'Z') bad_value("WENDEL_CURRENT_DRIVE", *v, "expected a drive letter A to Z");
        settings.current_drive = uint8_t(c - 'A');
    }
    // WENDEL_NOW wins over SOURCE_DATE_EPOCH, which is not even parsed when both are set.
    if (const std::string* v = get("WENDEL_NOW"))
        parse_now(*v);
    else if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch)
        parse_source_date_epoch(epoch);
    if (const std::string* v = get("WENDEL_WINDOWS")) settings.windows = flag_value("WENDEL_WINDOWS", *v);
    if (const std::string* v = get("WENDEL_VIRTUAL_MEMORY"))
        settings.virtual_memory = flag_value("WENDEL_VIRTUAL_MEMORY", *v);
    if (const std::string* v = get("WENDEL_VM_COPIES")) settings.vm_copies = flag_value("WENDEL_VM_COPIES", *v);
    if (const std::string* v = get("WENDEL_VM_BLOCKS")) {
        if (!parse_number(*v, 65535, n)) bad_value("WENDEL_VM_BLOCKS", *v, "expected a number of blocks");
        settings.vm_blocks = uint32_t(n);
    }
    if (const std::string* v = get("WENDEL_FAIL_ALLOC")) {
        std::string s = *v;
        // 5+ sets fail_alloc to 5 with fail_alloc_onwards true, and 5 alone leaves it false. A
        // lone + becomes empty here and parse_number refuses it.
        settings.fail_alloc_onwards = !s.empty() && s.back() == '+';
        if (settings.fail_alloc_onwards) s.pop_back();
        if (!parse_number(s, UINT64_MAX, n) || n == 0)
            bad_value("WENDEL_FAIL_ALLOC", *v, "expected N or N+ with N from 1");
        settings.fail_alloc = n;
    }
    if (const std::string* v = get("WENDEL_CRASH_AFTER_WRITES")) {
        if (!parse_number(*v, UINT64_MAX, n) || n == 0)
            bad_value("WENDEL_CRASH_AFTER_WRITES", *v, "expected a number of sector writes from 1");
        settings.crash_after_writes = n;
    }
}

}  // namespace

// Must run before the dos_get_ functions can reflect the user's settings. It may be called again:
// drives, settings and counters are all reset first, so the second result depends only on the rc
// file and environment as they are then.
void platform_init() {
    con_flush();
    close_drives();
    settings = Settings();
    far_allocations = 0;
    sector_writes = 0;
    reset_virtual_memory();
    SettingMap m = gather_settings();
    parse_plain(m);
    reset_console();  // the code page is known now; the CWD values need its table
    build_drive_table(m);
}

// ---------------------------------------------------------------------------
// DOS state

DosVersionRegs dos_get_version() { return DosVersionRegs{settings.dos_major, settings.dos_minor, settings.dos_oem}; }

uint16_t dos_get_code_page() { return settings.code_page; }

uint8_t dos_get_current_drive() { return settings.current_drive; }

// Returns true on error and leaves out untouched. drive1 is 0 for the current drive, 1 for A: and
// so on, so 3 reads index 2. The path comes without a leading backslash, and the root is an empty
// string.
bool dos_get_current_directory(uint8_t drive1, std::string& out) {
    unsigned drive = drive1 == 0 ? settings.current_drive : unsigned(drive1) - 1;
    if (drive >= 26 || drives[drive].kind == DriveKind::none) return true;  // error 15
    out = settings.cwd[drive];
    return false;
}

uint8_t dos_get_date_order() { return settings.date_order; }

namespace {

// Fills both halves from a single clock reading in local time, or from the fixed time, which
// stands still and whose hundredths are 0.
void host_now(DosDate& date, DosTime& time) {
    if (settings.fixed_now) {
        date = settings.now_date;
        time = settings.now_time;
        return;
    }
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    time_t t = tv.tv_sec;
    struct tm lt;
    ::localtime_r(&t, &lt);
    date = DosDate{uint16_t(lt.tm_year + 1900), uint8_t(lt.tm_mon + 1), uint8_t(lt.tm_mday)};
    // A leap second may be reported as 60 and is held at 59. Microseconds become hundredths by
    // dropping the rest: 987654 gives 98.
    time = DosTime{uint8_t(lt.tm_hour), uint8_t(lt.tm_min), uint8_t(lt.tm_sec > 59 ? 59 : lt.tm_sec),
                   uint8_t(tv.tv_usec / 10000)};
}

}  // namespace

DosDate dos_get_date() {
    DosDate d;
    DosTime t;
    host_now(d, t);
    return d;
}

DosTime dos_get_time() {
    DosDate d;
    DosTime t;
    host_now(d, t);
    return t;
}
