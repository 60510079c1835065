// Host folders as redirected drives: the long-file-name services of DOS
// (INT 21h 714Eh/714Fh/71A1h, 716Ch, 3Fh/40h/42h/3Eh, 5701h, 7139h, 713Ah,
// 7141h, 7156h, 7143h, 71A0h, 7147h, 7303h) on a host directory.
//
// Nothing outside the folder is ever reached: every directory is opened
// beneath the folder's descriptor without following a symbolic link
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, else component by
// component with O_NOFOLLOW), ".." never climbs above the root, and the
// names that reach the host are single components without '/' or NUL.
// Symbolic links, devices and pipes in a folder are not listed.
//
// A file being written lives under a temporary name in its directory and
// takes its place only when it is complete and synced.
#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/host.h"

using namespace host;

namespace {

// DOS attribute bits.
constexpr uint8_t a_read_only = 0x01, a_hidden = 0x02, a_system = 0x04, a_directory = 0x10, a_archive = 0x20;
constexpr uint8_t kept_in_xattr = a_hidden | a_system | a_archive;
// Hidden, system and archive, where the host keeps extended attributes.
constexpr const char attribute_xattr[] = "user.dos.attributes";
// Temporary files of writes in progress: never listed.
constexpr const char temp_prefix[] = ".wendel-tmp-";

// ---------------------------------------------------------------------------
// Names

uint32_t fnv1a(const std::string& bytes, uint32_t salt) {
    uint32_t h = 2166136261u ^ salt;
    for (unsigned char c : bytes) h = (h ^ c) * 16777619u;
    return h;
}

bool is_8_3_char(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || std::strchr("!#$%&'()-@^_`{}", c) != nullptr;
}

// A host name that is already a valid upper-case 8.3 name without '~' is its
// own alternate name; mangled names always hold a '~', so the two kinds
// never meet.
bool is_plain_8_3(const std::string& name) {
    size_t dot = name.find('.');
    if (dot == 0) return false;
    std::string base = name.substr(0, dot), ext = dot == std::string::npos ? "" : name.substr(dot + 1);
    if (base.empty() || base.size() > 8 || ext.size() > 3 || ext.find('.') != std::string::npos) return false;
    if (dot != std::string::npos && ext.empty()) return false;
    for (unsigned char c : base + ext)
        if (!is_8_3_char(c)) return false;
    return true;
}

void take_8_3_chars(const std::string& from, size_t most, std::string& out) {
    for (unsigned char c : from) {
        if (out.size() >= most) break;
        if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
        if (c < 0x80 && is_8_3_char(c)) out += static_cast<char>(c);
    }
}

// The alternate name of a host name: the same on every run, made from the
// name alone (as network servers mangle names): up to two characters of the
// name, '~', five characters of a hash of its bytes, and up to three
// characters of its extension. salt > 0 only where two names of one
// directory meet on a hash.
std::string mangle(const std::string& host_name, uint32_t salt) {
    if (salt == 0 && is_plain_8_3(host_name)) return host_name;
    size_t start = host_name.find_first_not_of('.');
    std::string body = start == std::string::npos ? "" : host_name.substr(start);
    size_t dot = body.rfind('.');
    std::string base;
    take_8_3_chars(dot == std::string::npos ? body : body.substr(0, dot), 2, base);
    uint32_t h = fnv1a(host_name, salt) % 60466176u;  // 36^5
    std::string hash(5, '0');
    for (int i = 4; i >= 0; --i, h /= 36) hash[size_t(i)] = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ"[h % 36];
    std::string alt = base + "~" + hash;
    std::string ext;
    if (dot != std::string::npos) take_8_3_chars(body.substr(dot + 1), 3, ext);
    if (!ext.empty()) alt += "." + ext;
    return alt;
}

// Code-page byte of each BMP character ('_' where the code page has none).
struct ReverseTable {
    uint16_t code_page = 0;
    std::vector<uint8_t> byte_of;  // 65536 entries
};
ReverseTable reverse;

const std::vector<uint8_t>& reverse_table() {
    if (reverse.code_page != settings.code_page || reverse.byte_of.empty()) {
        reverse.code_page = settings.code_page;
        reverse.byte_of.assign(65536, '_');
        const uint16_t* table = console_unicode_table();
        for (unsigned b = 255; b >= 0x20; --b) {
            uint16_t c = table ? table[b] : uint16_t(b < 0x80 ? b : 0xFFFD);
            if (b < 0x80) c = uint16_t(b);
            reverse.byte_of[c] = uint8_t(b);
        }
    }
    return reverse.byte_of;
}

uint16_t unicode_of_byte(uint8_t b) {
    if (b < 0x80) return b;
    const uint16_t* table = console_unicode_table();
    return table ? table[b] : 0xFFFD;
}

bool forbidden_in_long_names(uint32_t c) { return c < 0x20 || (c < 0x80 && std::strchr("\\/:*?\"<>|", int(c))); }

// UTF-8 host name to UTF-16 (bytes that are no UTF-8 as U+DC00 + byte) and
// to the code page.
void host_to_names(const std::string& host, std::u16string& unicode, std::string& shown) {
    const std::vector<uint8_t>& to_byte = reverse_table();
    unicode.clear();
    shown.clear();
    for (size_t i = 0; i < host.size();) {
        const auto b = static_cast<unsigned char>(host[i]);
        uint32_t c = 0;
        size_t len = 0;
        if (b < 0x80)
            c = b, len = 1;
        else if ((b & 0xE0) == 0xC0)
            c = b & 0x1Fu, len = 2;
        else if ((b & 0xF0) == 0xE0)
            c = b & 0x0Fu, len = 3;
        else if ((b & 0xF8) == 0xF0)
            c = b & 0x07u, len = 4;
        bool good = len > 0 && i + len <= host.size();
        for (size_t k = 1; good && k < len; ++k) {
            const auto n = static_cast<unsigned char>(host[i + k]);
            if ((n & 0xC0) != 0x80) good = false;
            c = c << 6 | (n & 0x3Fu);
        }
        if (good) {
            static const uint32_t least[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (c < least[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) good = false;
        }
        if (!good) {
            unicode += char16_t(0xDC00 + b);
            shown += '_';
            ++i;
            continue;
        }
        i += len;
        // A character that no FAT long name holds stays in the Unicode name
        // (another folder can hold it); only the code-page form shows '_'.
        if (c >= 0x10000) {
            unicode += char16_t(0xD800 + ((c - 0x10000) >> 10));
            unicode += char16_t(0xDC00 + ((c - 0x10000) & 0x3FF));
            shown += '_';
        } else {
            unicode += char16_t(c);
            shown += forbidden_in_long_names(c) ? '_' : char(c < 0x80 ? uint8_t(c) : to_byte[c]);
        }
    }
}

void put_utf8(std::string& out, uint32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += char(0xC0 | c >> 6);
        out += char(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += char(0xE0 | c >> 12);
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    } else {
        out += char(0xF0 | c >> 18);
        out += char(0x80 | (c >> 12 & 0x3F));
        out += char(0x80 | (c >> 6 & 0x3F));
        out += char(0x80 | (c & 0x3F));
    }
}

// UTF-16 (as LfnFindData carries it) to the host's bytes.
std::string unicode_to_host(const uint16_t* u) {
    std::string out;
    for (size_t i = 0; u[i]; ++i) {
        uint32_t c = u[i];
        if (c >= 0xD800 && c < 0xDC00 && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00u);
            ++i;
        } else if (c >= 0xDC80 && c < 0xDD00) {
            out += char(c - 0xDC00);  // a host byte that was no UTF-8
            continue;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = '_';
        }
        put_utf8(out, c);
    }
    return out;
}

std::string code_page_to_host(const std::string& name) {
    std::string out;
    for (unsigned char b : name) put_utf8(out, unicode_of_byte(b));
    return out;
}

// A name the host can hold as one component.
bool usable_host_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." && name.size() <= 255 && name.find('/') == std::string::npos &&
           name.find('\0') == std::string::npos && name.compare(0, sizeof temp_prefix - 1, temp_prefix) != 0;
}

std::string fold(const std::string& name) {
    const CodePageTables* t = code_page_tables(settings.code_page);
    std::string out = name;
    for (char& ch : out) {
        const auto c = static_cast<unsigned char>(ch);
        if (c >= 'a' && c <= 'z')
            ch = char(c - 'a' + 'A');
        else if (c >= 0x80 && t)
            ch = char(t->upper[c]);
    }
    return out;
}

// DOS wildcards on one folded name: '*' any run, '?' any one character;
// "*.*" matches every name, with or without a dot.
bool wild_match(const char* p, const char* n) {
    for (;; ++p, ++n) {
        if (*p == '*') {
            while (*p == '*') ++p;
            if (!*p) return true;
            if (p[0] == '.' && p[1] == '*' && !p[2]) return true;
            for (; *n; ++n)
                if (wild_match(p, n)) return true;
            return wild_match(p, n);
        }
        if (!*p) return !*n;
        if (!*n) return p[0] == '.' && (!p[1] || (p[1] == '*' && !p[2]));
        if (*p != '?' && *p != *n) return false;
    }
}

// ---------------------------------------------------------------------------
// Times

void dos_from_time(time_t t, uint16_t& date, uint16_t& time) {
    struct tm tm {};
    if (!localtime_r(&t, &tm) || tm.tm_year < 80) {
        date = (0 << 9) | (1 << 5) | 1;  // 1980-01-01 00:00
        time = 0;
        return;
    }
    if (tm.tm_year > 207) {
        date = uint16_t((127 << 9) | (12 << 5) | 31);
        time = uint16_t((23 << 11) | (59 << 5) | 29);
        return;
    }
    date = uint16_t((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
    time = uint16_t(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

// The start of the local hour of a DOS date and hour; mktime looks the
// time zone up again on every call, so the last hour asked for is kept
// (the clocks of every zone change on a full hour).
time_t local_hour_start(uint16_t date, unsigned hour) {
    static uint32_t kept_key = 0xFFFFFFFF;
    static time_t kept_start = 0;
    const uint32_t key = uint32_t(date) << 5 | hour;
    if (key == kept_key) return kept_start;
    struct tm tm {};
    tm.tm_year = 80 + (date >> 9);
    tm.tm_mon = ((date >> 5) & 15) - 1;
    tm.tm_mday = date & 31;
    tm.tm_hour = int(hour);
    tm.tm_isdst = -1;
    kept_start = mktime(&tm);
    kept_key = key;
    return kept_start;
}

struct timespec time_from_dos(uint16_t date, uint16_t time) {
    struct timespec ts {};
    ts.tv_sec = local_hour_start(date, time >> 11) + ((time >> 5) & 63) * 60 + (time & 31) * 2;
    return ts;
}

// ---------------------------------------------------------------------------
// Listings

struct Entry {
    std::string host;
    std::string shown;
    std::u16string unicode;
    std::string alt;
    uint8_t attributes = 0;
    uint16_t date = 0, time = 0;
    uint64_t size = 0;
};

struct Listing {
    std::map<std::string, Entry> entries;                   // by host name: the stable order
    std::unordered_map<std::string, std::string> by_alt;    // folded alternate name -> host name
    std::unordered_map<std::string, std::string> by_shown;  // folded long name -> first host name
    uint16_t date = 0, time = 0;                            // the directory's own time (its "." entry)
};

struct FolderState {
    int drive = -1;
    bool xattrs = true;                                 // the host file system keeps extended attributes
    std::unordered_map<std::string, Listing> listings;  // by path below the root ("" = root)
    size_t listed_entries = 0;
    std::unordered_map<std::string, int> dir_fds;
    // The directory part of the last path resolved ("\\SUB\\DIR" as given)
    // and where it led; a copy names one directory for many files.
    bool resolved = false;
    std::string resolved_dos, resolved_rel;
};
FolderState folder_state[26];
bool component_walk = false;
mode_t creation_mask = 022;

void forget_fds(FolderState& f) {
    for (auto& [path, fd] : f.dir_fds) ::close(fd);
    f.dir_fds.clear();
}

// Drops what is kept of the directory and of everything below it.
void forget_below(FolderState& f, const std::string& rel) {
    for (auto it = f.listings.begin(); it != f.listings.end();) {
        if (it->first == rel || (it->first.size() > rel.size() && it->first.compare(0, rel.size(), rel) == 0 &&
                                 (rel.empty() || it->first[rel.size()] == '/'))) {
            f.listed_entries -= it->second.entries.size();
            it = f.listings.erase(it);
        } else {
            ++it;
        }
    }
    forget_fds(f);
    f.resolved = false;
}

uint16_t error_of(int e, uint16_t missing = dos_error_file_not_found) {
    switch (e) {
        case ENOENT:
        case ENOTDIR: return missing;
        case EEXIST: return dos_error_file_exists;
        case ENOSPC:
        case EDQUOT:
        case EFBIG: return dos_error_disk_full;
        case EROFS: return dos_error_write_protected;
        case EMFILE:
        case ENFILE: return dos_error_too_many_files;
        case ENOMEM: return dos_error_no_memory;
        case EIO: return dos_error_general_failure;
        default: return dos_error_access_denied;
    }
}

int open_beneath(int root, const std::string& rel) {
    if (rel.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    if (!component_walk) {
        struct open_how how {};
        how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != EINVAL)) return int(fd);
    }
    // Component by component, none of them followed if it is a link; the
    // names are listed entries, never "." or "..".
    int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    size_t at = 0;
    while (fd >= 0 && at <= rel.size()) {
        size_t slash = rel.find('/', at);
        if (slash == std::string::npos) slash = rel.size();
        std::string part = rel.substr(at, slash - at);
        int next = -1;
        if (part == "." || part == ".." || part.empty())
            errno = EACCES;
        else
            next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int saved = errno;
        ::close(fd);
        errno = saved;
        fd = next;
        at = slash + 1;
    }
    return fd;
}

// The descriptor of a directory below the root, kept for later calls.
int dir_fd(FolderState& f, const std::string& rel) {
    auto it = f.dir_fds.find(rel);
    if (it != f.dir_fds.end()) return it->second;
    if (f.dir_fds.size() >= 32) forget_fds(f);
    int fd = open_beneath(drives[f.drive].fd, rel);
    if (fd >= 0) f.dir_fds.emplace(rel, fd);
    return fd;
}

std::string join(const std::string& rel, const std::string& name) { return rel.empty() ? name : rel + "/" + name; }

// Hidden, system and archive where no extended attribute gives them: a
// name with a leading dot is hidden, a file has its archive bit.
uint8_t default_attributes(const std::string& name, bool directory) {
    return uint8_t((name[0] == '.' ? a_hidden : 0) | (directory ? 0 : a_archive));
}

bool proc_fd_usable() {
    static const int usable = ::access("/proc/self/fd", X_OK) == 0 ? 1 : 0;
    return usable != 0;
}

// getxattrat (Linux 6.13): an extended attribute of a name beneath a
// directory descriptor, in one call without a path through /proc.
#ifndef SYS_getxattrat
#define SYS_getxattrat 464
#endif
struct XattrArgs {
    uint64_t value;
    uint32_t size;
    uint32_t flags;
};
bool getxattrat_missing = false;

// The kept attributes of an entry of a directory, 0xFF when it has none.
// Read beneath the directory's descriptor (getxattrat, else through the
// descriptor in /proc: one call, the last component not followed), else by
// opening the entry.
uint8_t kept_attributes(FolderState& f, int parent, const std::string& name) {
    if (!f.xattrs) return 0xFF;
    uint8_t value = 0;
    ssize_t n = -1;
    if (!getxattrat_missing) {
        XattrArgs args{reinterpret_cast<uintptr_t>(&value), 1, 0};
        n = ::syscall(SYS_getxattrat, parent, name.c_str(), AT_SYMLINK_NOFOLLOW, attribute_xattr, &args, sizeof args);
        if (n < 0 && (errno == ENOSYS || errno == EINVAL)) getxattrat_missing = true;
    }
    if (getxattrat_missing && proc_fd_usable()) {
        char path[320];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d/%s", parent, name.c_str());
        n = ::lgetxattr(path, attribute_xattr, &value, 1);
    } else if (getxattrat_missing) {
        int fd = ::openat(parent, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) return 0xFF;
        n = ::fgetxattr(fd, attribute_xattr, &value, 1);
        int saved = errno;
        ::close(fd);
        errno = saved;
    }
    if (n == 1) return value & kept_in_xattr;
    if (n < 0 && errno == ENOTSUP) f.xattrs = false;
    return 0xFF;
}

// The entry of one host name from its status and kept attributes.
void entry_from_stat(const std::string& name, const struct stat& st, uint8_t kept, Entry& e) {
    e.host = name;
    host_to_names(name, e.unicode, e.shown);
    const bool directory = S_ISDIR(st.st_mode);
    e.size = directory ? 0 : uint64_t(st.st_size);
    dos_from_time(st.st_mtim.tv_sec, e.date, e.time);
    if (kept == 0xFF) kept = default_attributes(name, directory);
    e.attributes = uint8_t(kept | (directory ? a_directory : 0) | ((st.st_mode & S_IWUSR) ? 0 : a_read_only));
}

bool make_entry(FolderState& f, int parent, const std::string& name, Entry& e) {
    struct stat st;
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return false;
    entry_from_stat(name, st, kept_attributes(f, parent, name), e);
    return true;
}

void index_entry(Listing& l, const Entry& e) {
    std::string alt;
    for (uint32_t salt = 0;; ++salt) {
        alt = mangle(e.host, salt);
        auto it = l.by_alt.find(alt);
        if (it == l.by_alt.end() || it->second == e.host) break;
    }
    Entry& kept = l.entries[e.host];
    kept = e;
    kept.alt = alt;
    l.by_alt[alt] = e.host;
    auto shown = l.by_shown.find(fold(e.shown));
    if (shown == l.by_shown.end() || shown->second > e.host) l.by_shown[fold(e.shown)] = e.host;
}

void unindex_entry(FolderState& f, Listing& l, const std::string& host) {
    auto it = l.entries.find(host);
    if (it == l.entries.end()) return;
    l.by_alt.erase(it->second.alt);
    std::string key = fold(it->second.shown);
    l.entries.erase(it);
    --f.listed_entries;
    auto s = l.by_shown.find(key);
    if (s != l.by_shown.end() && s->second == host) {
        l.by_shown.erase(s);
        for (auto& [name, other] : l.entries)
            if (fold(other.shown) == key) {
                l.by_shown[key] = name;
                break;
            }
    }
}

// The listing of a directory below the root; null with error set.
Listing* listing(FolderState& f, const std::string& rel, uint16_t& error) {
    auto it = f.listings.find(rel);
    if (it != f.listings.end()) return &it->second;
    int fd = dir_fd(f, rel);
    if (fd < 0) {
        error = error_of(errno, dos_error_path_not_found);
        return nullptr;
    }
    int scan = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* d = scan >= 0 ? ::fdopendir(scan) : nullptr;
    if (!d) {
        if (scan >= 0) ::close(scan);
        error = error_of(errno, dos_error_path_not_found);
        return nullptr;
    }
    if (f.listed_entries > 200000) {
        f.listings.clear();
        f.listed_entries = 0;
        f.resolved = false;
    }
    Listing& l = f.listings[rel];
    std::vector<std::string> names;
    while (struct dirent* de = ::readdir(d)) {
        std::string name = de->d_name;
        if (usable_host_name(name)) names.push_back(name);
    }
    ::closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        Entry e;
        if (!make_entry(f, fd, name, e)) continue;
        index_entry(l, e);
        ++f.listed_entries;
    }
    struct stat st;
    if (::fstat(fd, &st) == 0) dos_from_time(st.st_mtim.tv_sec, l.date, l.time);
    return &l;
}

// The entry of a DOS name in a listing: the host name itself, then an
// alternate name, then a long name, case folded.
const Entry* lookup(Listing& l, const std::string& dos_name) {
    std::string host = code_page_to_host(dos_name);
    auto it = l.entries.find(host);
    if (it != l.entries.end()) return &it->second;
    std::string key = fold(dos_name);
    for (auto* map : {&l.by_alt, &l.by_shown}) {
        auto m = map->find(key);
        if (m != map->end()) {
            auto e = l.entries.find(m->second);
            if (e != l.entries.end()) return &e->second;
        }
    }
    return nullptr;
}

void put_entry(FolderState& f, Listing& l, const Entry& e) {
    unindex_entry(f, l, e.host);
    index_entry(l, e);
    ++f.listed_entries;
}

// Brings one name of a directory up to date in its listing (if listed).
void refresh_entry(FolderState& f, const std::string& rel, const std::string& host) {
    auto it = f.listings.find(rel);
    if (it == f.listings.end()) return;
    Listing& l = it->second;
    int fd = dir_fd(f, rel);
    Entry e;
    if (fd >= 0 && make_entry(f, fd, host, e))
        put_entry(f, l, e);
    else
        unindex_entry(f, l, host);
}

// ---------------------------------------------------------------------------
// Paths

struct HostPath {
    FolderState* folder = nullptr;
    std::string dir;               // the parent directory below the root ("" = root)
    std::string name;              // host name of the last component ("" = the root itself)
    std::string dos_last;          // the last component as given
    const Entry* entry = nullptr;  // the last component, when it exists
    Listing* parent = nullptr;
};

bool has_wildcard(const std::string& s) { return s.find_first_of("*?") != std::string::npos; }

// The last component of a path in its directory (out.dir).
bool find_last(FolderState& f, const std::string& name, bool last_wild, HostPath& out, uint16_t& error) {
    out.dos_last = name;
    if (has_wildcard(out.dos_last) && !last_wild) {
        error = dos_error_path_not_found;
        return true;
    }
    out.parent = listing(f, out.dir, error);
    if (!out.parent) return true;
    out.entry = has_wildcard(out.dos_last) ? nullptr : lookup(*out.parent, out.dos_last);
    out.name = out.entry ? out.entry->host : code_page_to_host(out.dos_last);
    return false;
}

// A DOS path on a folder drive to the host. The components before the last
// must exist and be directories; the last may be missing (entry null).
bool host_path(const char* path, HostPath& out, uint16_t& error, bool last_wild = false) {
    std::string p = path ? path : "";
    unsigned drive = settings.current_drive;
    if (p.size() >= 2 && p[1] == ':') {
        char letter = p[0];
        if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
        if (letter < 'A' || letter > 'Z') {
            error = dos_error_invalid_drive;
            return true;
        }
        drive = unsigned(letter - 'A');
        p = p.substr(2);
    }
    if (drive >= 26 || drives[drive].kind != DriveKind::folder) {
        error = dos_error_invalid_drive;
        return true;
    }
    FolderState& f = folder_state[drive];
    f.drive = int(drive);
    out.folder = &f;
    for (char& c : p)
        if (c == '/') c = '\\';
    if (p.empty() || p[0] != '\\') p = settings.cwd[drive] + "\\" + p;
    // A plain last name in the directory resolved last: only that name is
    // looked up.
    const size_t last = p.rfind('\\');
    const char* last_name = p.c_str() + last + 1;
    const bool plain_last = last != std::string::npos && *last_name && std::strcmp(last_name, ".") != 0 &&
                            std::strcmp(last_name, "..") != 0;
    if (plain_last && f.resolved && p.compare(0, last, f.resolved_dos) == 0 && f.resolved_dos.size() == last) {
        out.dir = f.resolved_rel;
        return find_last(f, last_name, last_wild, out, error);
    }
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= p.size()) {
        size_t slash = p.find('\\', at);
        if (slash == std::string::npos) slash = p.size();
        std::string part = p.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();  // never above the root
            continue;
        }
        parts.push_back(part);
    }
    std::string rel;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        if (has_wildcard(parts[i])) {
            error = dos_error_path_not_found;
            return true;
        }
        Listing* l = listing(f, rel, error);
        if (!l) return true;
        const Entry* e = lookup(*l, parts[i]);
        if (!e || !(e->attributes & a_directory)) {
            error = dos_error_path_not_found;
            return true;
        }
        rel = join(rel, e->host);
    }
    out.dir = rel;
    if (parts.empty()) return false;  // the root
    if (plain_last) {
        f.resolved = true;
        f.resolved_dos.assign(p, 0, last);
        f.resolved_rel = rel;
    }
    return find_last(f, parts.back(), last_wild, out, error);
}

bool write_protected(const HostPath& hp, uint16_t& error) {
    if (!drives[hp.folder->drive].read_only) return false;
    error = dos_error_write_protected;
    return true;
}

bool fail(uint16_t& error, uint16_t code) {
    error = code;
    return true;
}

// The host name of a new last component: the Unicode name when given, else
// the code-page name.
// A last component given with its Unicode name is that host name exactly,
// whatever entry its code-page form (with '_' for missing characters)
// would find.
void take_unicode_name(HostPath& hp, const uint16_t* unicode_name) {
    if (!unicode_name || !unicode_name[0] || !hp.parent) return;
    hp.name = unicode_to_host(unicode_name);
    auto it = hp.parent->entries.find(hp.name);
    hp.entry = it == hp.parent->entries.end() ? nullptr : &it->second;
}

// The host name of a new entry. A name the folder does not list (a
// symbolic link, a device) is not free either: the creation that puts a
// new name in place never replaces anything (mkdirat, renameat2 with
// RENAME_NOREPLACE).
bool new_name(HostPath& hp, const uint16_t* unicode_name, uint16_t& error) {
    if (unicode_name && unicode_name[0]) hp.name = unicode_to_host(unicode_name);
    return usable_host_name(hp.name) ? false : fail(error, dos_error_path_not_found);
}

void copy_name(char* out, size_t room, const std::string& name) {
    const size_t n = std::min(name.size(), room - 1);
    std::memcpy(out, name.data(), n);
    out[n] = 0;
}

void fill_find(const Entry& e, LfnFindData& out) {
    out.attributes = e.attributes;
    out.write_date = e.date;
    out.write_time = e.time;
    out.size = e.size;
    copy_name(out.long_name, sizeof out.long_name, e.shown);
    copy_name(out.short_name, sizeof out.short_name, e.alt);
    size_t n = std::min(e.unicode.size(), size_t(lfn_path_max - 1));
    for (size_t i = 0; i < n; ++i) out.unicode_name[i] = e.unicode[i];
    out.unicode_name[n] = 0;
}

void fill_dot(const char* name, uint16_t date, uint16_t time, LfnFindData& out) {
    out = LfnFindData{};
    out.attributes = a_directory;
    out.write_date = date;
    out.write_time = time;
    std::snprintf(out.long_name, sizeof out.long_name, "%s", name);
    std::snprintf(out.short_name, sizeof out.short_name, "%s", name);
    for (size_t i = 0; name[i]; ++i) out.unicode_name[i] = uint8_t(name[i]);
}

// renameat2 with RENAME_NOREPLACE; where the file system lacks it, a look
// first (a name that appears between the two is then replaced).
int rename_no_replace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    long r = ::syscall(SYS_renameat2, from_dir, from.c_str(), to_dir, to.c_str(), unsigned(RENAME_NOREPLACE));
    if (r == 0 || (errno != EINVAL && errno != ENOSYS)) return int(r);
    struct stat st;
    if (::fstatat(to_dir, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return ::renameat(from_dir, from.c_str(), to_dir, to.c_str());
}

// ---------------------------------------------------------------------------
// Handles

struct FindHandle {
    bool used = false;
    int drive = 0;
    std::string dir;
    std::string pattern;  // folded
    uint8_t allowed = 0, required = 0;
    int dots = 0;  // "." and ".." still to come
    bool started = false;
    std::string last;  // host name of the entry found last
    uint64_t stamp = 0;
};
std::vector<FindHandle> find_handles;
uint64_t find_clock = 0;
constexpr size_t find_handles_max = 256;

struct FileHandle {
    bool used = false;
    int drive = 0;
    int fd = -1;
    bool writing = false;  // under a temporary name until the close
    bool failed = false;   // a write failed: the temporary is gone
    std::string dir, name, temp;
    uint8_t attributes = a_archive;
    bool holes = false;      // zeros skipped: the length is set at the close
    bool replacing = false;  // the close replaces a listed file of the name
    bool time_set = false;
    uint16_t date = 0, time = 0;
};
std::vector<FileHandle> file_handles;
constexpr uint16_t first_file_handle = 5;  // after the standard handles
uint64_t temp_counter = 0;

FileHandle* handle_of(uint16_t h) {
    if (h < first_file_handle || size_t(h - first_file_handle) >= file_handles.size()) return nullptr;
    FileHandle& fh = file_handles[h - first_file_handle];
    return fh.used ? &fh : nullptr;
}

void drop_temp(FileHandle& fh) {
    if (fh.fd >= 0) ::close(fh.fd);
    fh.fd = -1;
    if (fh.writing && !fh.temp.empty()) {
        int d = dir_fd(folder_state[fh.drive], fh.dir);
        if (d >= 0) ::unlinkat(d, fh.temp.c_str(), 0);
    }
    fh.temp.clear();
}

bool entry_matches(const FindHandle& h, const Entry& e) {
    if ((e.attributes & ~h.allowed & (a_hidden | a_system | a_directory)) != 0) return false;
    if ((e.attributes & h.required) != h.required) return false;
    return wild_match(h.pattern.c_str(), fold(e.shown).c_str()) || wild_match(h.pattern.c_str(), e.alt.c_str());
}

bool find_step(FindHandle& h, LfnFindData& out, uint16_t& error) {
    FolderState& f = folder_state[h.drive];
    Listing* l = listing(f, h.dir, error);
    if (!l) return true;
    h.stamp = ++find_clock;
    while (h.dots > 0) {
        const char* name = h.dots == 2 ? "." : "..";
        --h.dots;
        if (wild_match(h.pattern.c_str(), name) && (h.allowed & a_directory)) {
            fill_dot(name, l->date, l->time, out);
            return false;
        }
    }
    auto it = h.started ? l->entries.upper_bound(h.last) : l->entries.begin();
    h.started = true;
    for (; it != l->entries.end(); ++it) {
        if (!entry_matches(h, it->second)) continue;
        h.last = it->first;
        fill_find(it->second, out);
        return false;
    }
    h.last = l->entries.empty() ? h.last : l->entries.rbegin()->first;
    return fail(error, dos_error_no_more_files);
}

// Removes a name from the directory's listing after the host lost it.
void forget_name(FolderState& f, const std::string& dir, const std::string& name) {
    auto it = f.listings.find(dir);
    if (it != f.listings.end()) unindex_entry(f, it->second, name);
}

}  // namespace

// ---------------------------------------------------------------------------
// Drive table

void host::open_folder(HostDrive& d, char letter) {
    std::string setting = std::string("WENDEL_FOLDER_") + letter;
    int fd = ::open(d.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR) refuse(setting + ": '" + d.path + "' is not a directory");
        refuse(setting + ": cannot open '" + d.path + "': " + std::strerror(errno));
    }
    d.fd = fd;
    mode_t m = ::umask(0);
    ::umask(m);
    creation_mask = m;
    FolderState& f = folder_state[letter - 'A'];
    f = FolderState();
    f.drive = letter - 'A';
}

void host::close_folders() {
    for (FileHandle& fh : file_handles)
        if (fh.used) drop_temp(fh);
    file_handles.clear();
    find_handles.clear();
    for (FolderState& f : folder_state) {
        forget_fds(f);
        f = FolderState();
    }
}

void platform_folder_component_walk(bool on) { component_walk = on; }

// ---------------------------------------------------------------------------
// Find

bool dos_lfn_find_first(const char* path, uint8_t allowed, uint8_t required, uint16_t& handle, LfnFindData& found,
                        uint16_t& error, const uint16_t* unicode_name) {
    HostPath hp;
    if (host_path(path, hp, error, true)) return true;
    if (!has_wildcard(hp.dos_last)) take_unicode_name(hp, unicode_name);
    if (hp.name.empty() && hp.dos_last.empty()) return fail(error, dos_error_file_not_found);
    size_t slot = find_handles.size();
    for (size_t i = 0; i < find_handles.size(); ++i)
        if (!find_handles[i].used) {
            slot = i;
            break;
        }
    if (slot == find_handles.size()) {
        if (find_handles.size() < find_handles_max) {
            find_handles.emplace_back();
        } else {
            // A search never closed: the one found longest ago makes room.
            slot = 0;
            for (size_t i = 1; i < find_handles.size(); ++i)
                if (find_handles[i].stamp < find_handles[slot].stamp) slot = i;
        }
    }
    FindHandle& h = find_handles[slot];
    h = FindHandle();
    h.used = true;
    h.drive = hp.folder->drive;
    h.dir = hp.dir;
    h.pattern = fold(hp.dos_last);
    if (h.pattern == "*.*") h.pattern = "*";
    h.allowed = allowed;
    h.required = required;
    h.dots = hp.dir.empty() ? 0 : 2;
    if (!has_wildcard(hp.dos_last)) {
        // One name: looked up, not searched for.
        h.used = false;
        if (hp.dos_last == "." || hp.dos_last == "..") return fail(error, dos_error_file_not_found);
        if (unicode_name && unicode_name[0]) h.pattern = "*";  // found by the host's own name
        if (!hp.entry || !entry_matches(h, *hp.entry)) return fail(error, dos_error_file_not_found);
        fill_find(*hp.entry, found);
        h.used = true;
        h.started = true;
        h.last = hp.entry->host;
        h.pattern = fold(hp.entry->shown);
        h.dots = 0;
        handle = uint16_t(slot + 1);
        return false;
    }
    if (find_step(h, found, error)) {
        h.used = false;
        if (error == dos_error_no_more_files) error = dos_error_file_not_found;
        return true;
    }
    handle = uint16_t(slot + 1);
    return false;
}

bool dos_lfn_find_next(uint16_t handle, LfnFindData& found, uint16_t& error) {
    if (handle == 0 || handle > find_handles.size() || !find_handles[handle - 1].used)
        return fail(error, dos_error_invalid_handle);
    FindHandle& h = find_handles[handle - 1];
    if (!has_wildcard(h.pattern)) return fail(error, dos_error_no_more_files);
    return find_step(h, found, error);
}

bool dos_lfn_find_close(uint16_t handle) {
    if (handle == 0 || handle > find_handles.size() || !find_handles[handle - 1].used) return true;
    find_handles[handle - 1].used = false;
    return false;
}

// ---------------------------------------------------------------------------
// Files

bool dos_lfn_open(const char* path, const uint16_t* unicode_name, uint16_t mode, uint8_t attributes, uint16_t action,
                  uint16_t& handle, uint16_t& taken, uint16_t& error) {
    HostPath hp;
    if (host_path(path, hp, error)) return true;
    if (hp.dos_last.empty()) return fail(error, dos_error_access_denied);
    take_unicode_name(hp, unicode_name);
    FolderState& f = *hp.folder;
    const bool exists = hp.entry != nullptr;
    if (exists && (hp.entry->attributes & a_directory)) return fail(error, dos_error_access_denied);
    if (exists && !(action & (lfn_open | lfn_replace))) return fail(error, dos_error_file_exists);
    if (!exists && !(action & lfn_create)) return fail(error, dos_error_file_not_found);
    const bool writing = (mode & 3) != 0;
    const bool replacing = exists && (action & lfn_replace);
    if (writing && exists && !replacing) return fail(error, dos_error_invalid_access);
    if (!writing && !exists) return fail(error, dos_error_invalid_access);
    if (writing && write_protected(hp, error)) return true;
    if (replacing && (hp.entry->attributes & a_read_only)) return fail(error, dos_error_access_denied);
    if (!exists && new_name(hp, unicode_name, error)) return true;

    int parent = dir_fd(f, hp.dir);
    if (parent < 0) return fail(error, error_of(errno, dos_error_path_not_found));
    FileHandle fh;
    fh.used = true;
    fh.drive = f.drive;
    fh.dir = hp.dir;
    fh.name = hp.name;
    if (!writing) {
        fh.fd = ::openat(parent, hp.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        struct stat st;
        if (fh.fd < 0) return fail(error, error_of(errno));
        if (::fstat(fh.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fh.fd);
            return fail(error, dos_error_access_denied);
        }
        taken = 1;
    } else {
        // The new content lives under a temporary name until the close.
        for (int tries = 0; tries < 100 && fh.fd < 0; ++tries) {
            char temp[64];
            static const long pid = long(::getpid());
            std::snprintf(temp, sizeof temp, "%s%ld-%llu", temp_prefix, pid,
                          static_cast<unsigned long long>(++temp_counter));
            // A read-only file gets its mode at the close, after its
            // extended attribute (which needs the write permission).
            const mode_t mode = (attributes & a_read_only) ? 0600 : (0666 & ~creation_mask);
            fh.fd = ::openat(parent, temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fh.fd >= 0)
                fh.temp = temp;
            else if (errno != EEXIST)
                break;
        }
        if (fh.fd < 0) return fail(error, error_of(errno, dos_error_path_not_found));
        fh.writing = true;
        fh.replacing = replacing;
        fh.attributes = attributes & (a_read_only | kept_in_xattr);
        taken = replacing ? 3 : 2;
    }
    size_t slot = 0;
    while (slot < file_handles.size() && file_handles[slot].used) ++slot;
    if (slot == file_handles.size()) {
        if (file_handles.size() >= 250) {
            FileHandle doomed = fh;
            drop_temp(doomed);
            return fail(error, dos_error_too_many_files);
        }
        file_handles.emplace_back();
    }
    file_handles[slot] = fh;
    handle = uint16_t(slot + first_file_handle);
    return false;
}

bool dos_read(uint16_t handle, void* buffer, uint16_t count, uint16_t& done, uint16_t& error) {
    FileHandle* fh = handle_of(handle);
    if (!fh || fh->failed) return fail(error, dos_error_invalid_handle);
    ssize_t n;
    do n = ::read(fh->fd, buffer, count);
    while (n < 0 && errno == EINTR);
    if (n < 0) return fail(error, dos_error_general_failure);
    done = uint16_t(n);
    return false;
}

bool dos_write(uint16_t handle, const void* buffer, uint16_t count, uint16_t& done, uint16_t& error) {
    FileHandle* fh = handle_of(handle);
    if (!fh || fh->failed) return fail(error, dos_error_invalid_handle);
    if (!fh->writing) return fail(error, dos_error_access_denied);
    const auto* p = static_cast<const uint8_t*>(buffer);
    size_t left = count;
    // A whole buffer of zeros is left as a hole in the new file (a sparse
    // file stays sparse); the close gives the file its length.
    if (count > 0 && p[0] == 0 && std::memcmp(p, p + 1, count - 1) == 0) {
        if (::lseek(fh->fd, off_t(count), SEEK_CUR) < 0) return fail(error, dos_error_access_denied);
        fh->holes = true;
        done = count;
        return false;
    }
    while (left > 0) {
        ssize_t n = ::write(fh->fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that cannot be completed ends the file: no part of it
            // is ever left.
            error = n < 0 ? error_of(errno) : uint16_t(dos_error_disk_full);
            drop_temp(*fh);
            fh->failed = true;
            return true;
        }
        p += n;
        left -= size_t(n);
    }
    done = count;
    return false;
}

bool dos_seek(uint16_t handle, uint8_t origin, int64_t offset, uint64_t& position, uint16_t& error) {
    FileHandle* fh = handle_of(handle);
    if (!fh || fh->failed) return fail(error, dos_error_invalid_handle);
    if (origin > 2) return fail(error, dos_error_invalid_function);
    static const int whence[3] = {SEEK_SET, SEEK_CUR, SEEK_END};
    off_t r = ::lseek(fh->fd, off_t(offset), whence[origin]);
    if (r < 0) return fail(error, dos_error_access_denied);
    position = uint64_t(r);
    return false;
}

bool dos_set_file_time(uint16_t handle, uint16_t time, uint16_t date, uint16_t& error) {
    FileHandle* fh = handle_of(handle);
    if (!fh || fh->failed) return fail(error, dos_error_invalid_handle);
    if (!fh->writing) {
        if (drives[fh->drive].read_only) return fail(error, dos_error_write_protected);
        struct timespec ts[2] = {{0, UTIME_OMIT}, time_from_dos(date, time)};
        if (::futimens(fh->fd, ts) != 0) return fail(error, error_of(errno));
        refresh_entry(folder_state[fh->drive], fh->dir, fh->name);
        return false;
    }
    fh->time_set = true;
    fh->time = time;
    fh->date = date;
    return false;
}

bool dos_close(uint16_t handle, uint16_t& error) {
    FileHandle* fh = handle_of(handle);
    if (!fh) return fail(error, dos_error_invalid_handle);
    FileHandle h = *fh;
    *fh = FileHandle();
    if (h.failed) return false;
    if (!h.writing) {
        ::close(h.fd);
        return false;
    }
    FolderState& f = folder_state[h.drive];
    bool ok = true;
    if (ok && h.holes) {
        const off_t end = ::lseek(h.fd, 0, SEEK_CUR);
        struct stat st;
        ok = end >= 0 && ::fstat(h.fd, &st) == 0 && (st.st_size >= end || ::ftruncate(h.fd, end) == 0);
    }
    if (ok && h.time_set) {
        struct timespec ts[2] = {{0, UTIME_OMIT}, time_from_dos(h.date, h.time)};
        ok = ::futimens(h.fd, ts) == 0;
    }
    // Only what the name alone would not give needs the extended attribute.
    const uint8_t kept = h.attributes & kept_in_xattr;
    if (ok && f.xattrs && kept != default_attributes(h.name, false)) {
        if (::fsetxattr(h.fd, attribute_xattr, &kept, 1, 0) != 0 && errno == ENOTSUP) f.xattrs = false;
    }
    if (ok && (h.attributes & a_read_only)) ok = ::fchmod(h.fd, (0444 & ~creation_mask) | S_IRUSR) == 0;
    struct stat st;
    if (ok) ok = ::fsync(h.fd) == 0 && ::fstat(h.fd, &st) == 0;
    int saved = errno;
    int parent = dir_fd(f, h.dir);
    if (ok && parent >= 0) {
        ok = h.replacing ? ::renameat(parent, h.temp.c_str(), parent, h.name.c_str()) == 0
                         : rename_no_replace(parent, h.temp, parent, h.name) == 0;
        saved = errno;
        if (ok) h.temp.clear();
    } else if (parent < 0) {
        ok = false;
        saved = errno;
    }
    if (!ok) {
        drop_temp(h);
        return fail(error, error_of(saved, dos_error_path_not_found));
    }
    ::close(h.fd);
    auto listed = f.listings.find(h.dir);
    if (listed != f.listings.end()) {
        Entry e;
        entry_from_stat(h.name, st, f.xattrs && kept != default_attributes(h.name, false) ? kept : 0xFF, e);
        put_entry(f, listed->second, e);
    }
    return false;
}

bool dos_close_discard(uint16_t handle) {
    FileHandle* fh = handle_of(handle);
    if (!fh) return true;
    FileHandle h = *fh;
    *fh = FileHandle();
    if (!h.failed) drop_temp(h);
    return false;
}

// ---------------------------------------------------------------------------
// Directories, names, attributes

bool dos_lfn_mkdir(const char* path, const uint16_t* unicode_name, uint16_t& error) {
    HostPath hp;
    if (host_path(path, hp, error)) return true;
    take_unicode_name(hp, unicode_name);
    if (hp.dos_last.empty() || hp.entry) return fail(error, dos_error_access_denied);
    if (write_protected(hp, error) || new_name(hp, unicode_name, error)) return true;
    int parent = dir_fd(*hp.folder, hp.dir);
    if (parent < 0 || ::mkdirat(parent, hp.name.c_str(), 0777) != 0)
        return fail(error, error_of(errno, dos_error_path_not_found));
    hp.folder->resolved = false;  // a path may now lead to the new directory
    refresh_entry(*hp.folder, hp.dir, hp.name);
    return false;
}

bool dos_lfn_rmdir(const char* path, uint16_t& error) {
    HostPath hp;
    if (host_path(path, hp, error)) return true;
    if (!hp.entry) return fail(error, hp.dos_last.empty() ? dos_error_access_denied : dos_error_path_not_found);
    if (!(hp.entry->attributes & a_directory)) return fail(error, dos_error_path_not_found);
    if (write_protected(hp, error)) return true;
    int parent = dir_fd(*hp.folder, hp.dir);
    if (parent < 0 || ::unlinkat(parent, hp.name.c_str(), AT_REMOVEDIR) != 0)
        return fail(error, error_of(errno, dos_error_path_not_found));
    const std::string gone = join(hp.dir, hp.name);
    forget_name(*hp.folder, hp.dir, hp.name);
    forget_below(*hp.folder, gone);
    return false;
}

bool dos_lfn_delete(const char* path, uint16_t& error) {
    HostPath hp;
    if (host_path(path, hp, error)) return true;
    if (!hp.entry) return fail(error, hp.dos_last.empty() ? dos_error_access_denied : dos_error_file_not_found);
    if (hp.entry->attributes & (a_directory | a_read_only)) return fail(error, dos_error_access_denied);
    if (write_protected(hp, error)) return true;
    int parent = dir_fd(*hp.folder, hp.dir);
    if (parent < 0 || ::unlinkat(parent, hp.name.c_str(), 0) != 0) return fail(error, error_of(errno));
    forget_name(*hp.folder, hp.dir, hp.name);
    return false;
}

bool dos_lfn_rename(const char* from, const char* to, const uint16_t* unicode_name, uint16_t& error) {
    HostPath a, b;
    if (host_path(from, a, error)) return true;
    if (!a.entry) return fail(error, a.dos_last.empty() ? dos_error_access_denied : dos_error_file_not_found);
    const std::string old_host = a.entry->host;
    const bool directory = (a.entry->attributes & a_directory) != 0;
    if (host_path(to, b, error)) return true;
    take_unicode_name(b, unicode_name);
    if (a.folder != b.folder) return fail(error, 17);  // not the same device
    if (b.dos_last.empty()) return fail(error, dos_error_access_denied);
    if (write_protected(a, error)) return true;
    // The same entry under another case of its name is a rename too.
    const bool same = b.entry && b.dir == a.dir && b.entry->host == old_host;
    if (b.entry && !same) return fail(error, dos_error_access_denied);
    b.name = code_page_to_host(b.dos_last);
    if (new_name(b, unicode_name, error)) return true;
    if (directory) {
        const std::string moved = join(a.dir, old_host) + "/";
        if ((b.dir + "/").compare(0, moved.size(), moved) == 0) return fail(error, dos_error_access_denied);
    }
    FolderState& f = *a.folder;
    int src = dir_fd(f, a.dir);
    if (src < 0) return fail(error, error_of(errno, dos_error_path_not_found));
    src = ::fcntl(src, F_DUPFD_CLOEXEC, 0);  // the cache of descriptors may drop it
    int dst = dir_fd(f, b.dir);
    int r = -1;
    if (dst >= 0) {
        r = same ? ::renameat(src, old_host.c_str(), dst, b.name.c_str())
                 : rename_no_replace(src, old_host, dst, b.name);
    }
    int saved = errno;
    ::close(src);
    if (r != 0) return fail(error, saved == EEXIST ? uint16_t(dos_error_access_denied) : error_of(saved));
    forget_name(f, a.dir, old_host);
    if (directory) forget_below(f, join(a.dir, old_host));
    f.resolved = false;
    refresh_entry(f, b.dir, b.name);
    return false;
}

bool dos_lfn_get_attributes(const char* path, uint8_t& attributes, uint16_t& error) {
    HostPath hp;
    if (host_path(path, hp, error)) return true;
    if (hp.dos_last.empty()) {
        attributes = a_directory;
        return false;
    }
    if (!hp.entry) return fail(error, dos_error_file_not_found);
    attributes = hp.entry->attributes;
    return false;
}

bool dos_lfn_set_attributes(const char* path, uint8_t attributes, uint16_t& error) {
    HostPath hp;
    if (host_path(path, hp, error)) return true;
    if (!hp.entry) return fail(error, hp.dos_last.empty() ? dos_error_access_denied : dos_error_file_not_found);
    if (write_protected(hp, error)) return true;
    FolderState& f = *hp.folder;
    int parent = dir_fd(f, hp.dir);
    if (parent < 0) return fail(error, error_of(errno, dos_error_path_not_found));
    const bool directory = hp.entry->attributes & a_directory;
    int fd = ::openat(parent, hp.name.c_str(),
                      O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | (directory ? O_DIRECTORY : 0));
    if (fd < 0) return fail(error, error_of(errno));
    struct stat st;
    bool ok = ::fstat(fd, &st) == 0;
    if (ok) {
        mode_t mode = st.st_mode & 07777;
        mode = (attributes & a_read_only) ? mode & ~mode_t(0222) : mode | S_IWUSR;
        ok = ::fchmod(fd, mode) == 0;
    }
    if (ok && f.xattrs) {
        const uint8_t kept = attributes & kept_in_xattr;
        if (::fsetxattr(fd, attribute_xattr, &kept, 1, 0) != 0 && errno == ENOTSUP) f.xattrs = false;
    }
    int saved = errno;
    ::close(fd);
    refresh_entry(f, hp.dir, hp.name);
    return ok ? false : fail(error, error_of(saved));
}

bool dos_lfn_set_write_time(const char* path, uint16_t time, uint16_t date, uint16_t& error) {
    HostPath hp;
    if (host_path(path, hp, error)) return true;
    if (!hp.entry) return fail(error, hp.dos_last.empty() ? dos_error_access_denied : dos_error_file_not_found);
    if (write_protected(hp, error)) return true;
    int parent = dir_fd(*hp.folder, hp.dir);
    struct timespec ts[2] = {{0, UTIME_OMIT}, time_from_dos(date, time)};
    if (parent < 0 || ::utimensat(parent, hp.name.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(error, error_of(errno));
    refresh_entry(*hp.folder, hp.dir, hp.name);
    return false;
}

bool dos_lfn_volume_info(const char* root, LfnVolumeInfo& info, uint16_t& error) {
    HostPath hp;
    if (host_path(root, hp, error)) return true;
    info = LfnVolumeInfo{};
    std::snprintf(info.file_system, sizeof info.file_system, "%s", "HOSTDIR");
    info.flags = 0x4000 | 0x0002;  // long-name services; case kept in names
    info.max_name = 255;
    info.max_path = lfn_path_max;
    return false;
}

bool dos_lfn_get_current_directory(uint8_t drive1, std::string& out, uint16_t& error) {
    if (dos_get_current_directory(drive1, out)) return fail(error, dos_error_invalid_drive);
    return false;
}

bool dos_get_free_space(const char* root, DosFreeSpace& space, uint16_t& error) {
    HostPath hp;
    if (host_path(root, hp, error)) return true;
    struct statvfs sv;
    if (::fstatvfs(drives[hp.folder->drive].fd, &sv) != 0) return fail(error, dos_error_general_failure);
    const uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
    space.bytes_per_sector = 512;
    space.sectors_per_cluster = uint32_t(unit >= 512 ? unit / 512 : 1);
    const uint64_t per = uint64_t(space.bytes_per_sector) * space.sectors_per_cluster;
    auto clusters = [&](uint64_t blocks) {
        uint64_t n = blocks * unit / per;
        return uint32_t(n > 0xFFFFFFFFu ? 0xFFFFFFFFu : n);
    };
    space.free_clusters = clusters(sv.f_bavail);
    space.total_clusters = clusters(sv.f_blocks);
    return false;
}
