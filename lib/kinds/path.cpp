// Path resolution: a path typed with long names (or 8.3 names, or
// wildcards) is walked one directory level at a time, from the root or from
// DOS's current directory of the drive. The result is the entry of the last
// component, the path in long names and the path in 8.3 names that DOS
// understands.
#include <cstring>
#include <string>

#include "kinds/kinds.h"
#include "platform/platform.h"

namespace {

constexpr size_t work_bytes = 256;  // component, current directory with the rest appended
static_assert(work_bytes >= cd_path_max, "a translated current directory fits the work buffers");

// Bounded text in a fixed buffer: an append that does not fit fails and
// leaves the text as it was.
struct PathText {
    char* text;
    size_t capacity;  // bytes, terminator included
    size_t length;

    bool append(const char* s, size_t n) {
        if (length + n + 1 > capacity) return false;
        memcpy(text + length, s, n);
        length += n;
        text[length] = 0;
        return true;
    }
    bool append(const char* s) { return append(s, strlen(s)); }
    void assign(const char* s) {
        length = 0;
        text[0] = 0;
        append(s);
    }
};

// DOS's current directory of the volume's drive as a path with drive prefix
// that ends in a backslash ("C:\LANGEN~1\SUB\"); false when it does not fit.
bool current_directory(const Volume& volume, char out[work_bytes]) {
    std::string dir;
    if (dos_get_current_directory(static_cast<uint8_t>(volume.drive + 1), dir)) dir.clear();
    std::string full = std::string(1, static_cast<char>('A' + volume.drive)) + ":\\" + dir;
    if (full.back() != '\\') full += '\\';
    if (full.size() + 1 > work_bytes) return false;
    memcpy(out, full.c_str(), full.size() + 1);
    return true;
}

void upper_ascii(char* text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z') *text = static_cast<char>(*text - 'a' + 'A');
}

}  // namespace

char* resolve_path(Volume& volume, const char* path, char* long_path, EntryInfo& found, uint16_t flags) {
    if (!path) {
        char current[work_bytes];
        if (!current_directory(volume, current)) return nullptr;
        char joliet[work_bytes];
        EntryInfo ignored;
        if (!translate_current_directory(volume, current, joliet, ignored))
            return resolve_path(volume, current, long_path, found, scan_exact | scan_short_name);
        if (joliet[0] == 0) return nullptr;
        return resolve_path(volume, joliet, long_path, found, scan_exact);
    }

    long_path[0] = 0;
    // Owned here until it is handed out: a fatal error in a directory read
    // below ends the call by an exception and must not leak it.
    FarPtr<char[]> owned(static_cast<char*>(far_alloc(path_max)));
    char* short_text = owned.get();
    if (!short_text) return nullptr;
    short_text[0] = 0;
    PathText short_path{short_text, path_max, 0};
    PathText long_out{long_path, path_max, 0};
    auto fail = [&]() -> char* { return nullptr; };

    const char* text = path;
    size_t p = 0;
    if (path[0] != 0 && path[1] == ':') {
        short_path.append(path, 2);
        long_out.append(path, 2);
        p = 2;
    }
    short_path.append("\\");
    long_out.append("\\");

    char joined[work_bytes];  // current directory with the rest of the input
    DirCursor cursor{};
    const bool absolute = text[p] == '\\';
    if (absolute) {
        ++p;
        cursor = volume.is_cdrom ? cd_cursor(volume.root_cluster, volume.root_entries) : fat_cursor(volume.root_cluster);
    } else {
        if (!current_directory(volume, joined)) return fail();
        char joliet[work_bytes];
        if (translate_current_directory(volume, joined, joliet, found)) {
            if (joliet[0] == 0) return fail();
            long_out.assign(joliet);
        } else {
            // A current directory that does not resolve to a directory must
            // not be replaced by whatever was found on the way: the path
            // would then be taken in another directory.
            char* inner = resolve_path(volume, joined, long_path, found, scan_exact | scan_short_name);
            if (!inner) return fail();
            far_free(inner);
            long_out.length = strlen(long_path);
            if (!(found.attributes & attr_directory)) return fail();
        }
        cursor = fresh_cursor(found);
        short_path.assign(joined);
        // Parsing goes on in the joined text, just behind the current
        // directory.
        const size_t behind = strlen(joined);
        const size_t rest = strlen(text + p);
        if (behind + rest + 1 > work_bytes) return fail();
        memcpy(joined + behind, text + p, rest + 1);
        text = joined;
        p = behind;
    }

    char component[work_bytes];
    auto take_component = [&]() -> bool {
        const int16_t n = find_char_or_end(text + p, path_max, '\\');
        if (static_cast<size_t>(n) >= work_bytes) return false;
        memcpy(component, text + p, static_cast<size_t>(n));
        component[n] = 0;
        p += static_cast<size_t>(n);
        return true;
    };
    if (!take_component()) return fail();

    bool resolved_any = false;
    DirCursor directory_start = cursor;
    while (component[0] != 0) {
        EntryInfo e = read_dir_entry(volume, component, &cursor, flags);
        if (e.long_name[0] == 0 && flags == scan_exact) {
            // Paths may be typed in 8.3 names too: an exact long name that is
            // not there is looked up once more as an alias.
            cursor = directory_start;
            e = read_dir_entry(volume, component, &cursor, scan_exact | scan_short_name);
        }
        if (e.long_name[0] == 0) return fail();
        found = e;
        resolved_any = true;
        if (!short_path.append(format_short_name(e)) || !long_out.append(e.long_name)) return fail();
        if (text[p] == '\\') {
            if (!short_path.append("\\") || !long_out.append("\\")) return fail();
            ++p;
        }
        // A path that goes on below a file resolves to that file.
        if (text[p] == 0 || !(e.attributes & attr_directory)) break;
        cursor = fresh_cursor(e);
        directory_start = cursor;
        if (!take_component()) return fail();
    }

    if (!resolved_any && absolute) {
        // The path named the root, which has no entry of its own.
        EntryInfo root{};
        root.attributes = attr_directory;
        root.start_cluster = cursor.cluster;
        root.file_size = volume.is_cdrom ? cursor.extent_length : 0;
        found = root;
    }

    upper_ascii(short_text);
    return owned.release();
}
