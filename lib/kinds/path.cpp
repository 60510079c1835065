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

// A path being walked: the text and where in it the next component
// starts, the directory it is looked up in, and both output paths so far.
struct PathWalk {
    const char* text;
    size_t p;
    DirCursor cursor;
    PathText& short_path;
    PathText& long_out;
    char component[work_bytes];

    // The next component into `component`; false when it is too long.
    bool take_component() {
        const int16_t n = find_char_or_end(text + p, path_max, '\\');
        if (static_cast<size_t>(n) >= work_bytes) return false;
        memcpy(component, text + p, static_cast<size_t>(n));
        component[n] = 0;
        p += static_cast<size_t>(n);
        return true;
    }
};

// A relative path starts in DOS's current directory of the drive: the walk
// goes on in `joined` (that directory with the rest of the path), from the
// current directory's entry (in found), with both output paths naming it.
bool start_in_current_directory(Volume& volume, PathWalk& walk, char* joined, char* long_path, EntryInfo& found) {
    // A current directory that names nothing: said on the host, where it
    // is a setting.
    auto no_current_directory = [&]() {
        platform_hint_current_directory(volume.drive);
        return false;
    };
    if (!current_directory(volume, joined)) return no_current_directory();
    char joliet[work_bytes];
    if (translate_current_directory(volume, joined, joliet, found)) {
        if (joliet[0] == 0) return no_current_directory();
        walk.long_out.assign(joliet);
    } else {
        // A current directory that does not resolve to a directory must
        // not be replaced by whatever was found on the way: the path
        // would then be taken in another directory.
        char* inner = resolve_path(volume, joined, long_path, found, scan_exact | scan_short_name);
        if (!inner) return no_current_directory();
        far_free(inner);
        walk.long_out.length = strlen(long_path);
        if (!(found.attributes & attr_directory)) return no_current_directory();
    }
    walk.cursor = fresh_cursor(found);
    walk.short_path.assign(joined);
    // Parsing goes on in the joined text, just behind the current
    // directory.
    const size_t behind = strlen(joined);
    const size_t rest = strlen(walk.text + walk.p);
    if (behind + rest + 1 > work_bytes) return false;
    memcpy(joined + behind, walk.text + walk.p, rest + 1);
    walk.text = joined;
    walk.p = behind;
    return true;
}

// Looks each component up in the directory the one before named, until the
// path ends or names a file; found is the entry of the last one looked up,
// resolved_any whether there was one. False when a component is not there
// or an output path would not fit.
bool walk_components(Volume& volume, PathWalk& walk, uint16_t flags, EntryInfo& found, bool& resolved_any) {
    if (!walk.take_component()) return false;
    DirCursor directory_start = walk.cursor;
    while (walk.component[0] != 0) {
        EntryInfo e = read_dir_entry(volume, walk.component, &walk.cursor, flags);
        if (e.long_name[0] == 0 &&
            (flags == scan_exact || (flags == scan_wildcards && !has_wildcard(walk.component)))) {
            // Paths may be typed in 8.3 names too, as the listing shows them:
            // a name that is no long name there is looked up once more as an
            // alias (a pattern matches long names only).
            walk.cursor = directory_start;
            e = read_dir_entry(volume, walk.component, &walk.cursor, scan_exact | scan_short_name);
        }
        if (e.long_name[0] == 0) return false;
        found = e;
        resolved_any = true;
        if (!walk.short_path.append(format_short_name(e)) || !walk.long_out.append(e.long_name)) return false;
        if (walk.text[walk.p] == '\\') {
            if (!walk.short_path.append("\\") || !walk.long_out.append("\\")) return false;
            ++walk.p;
        }
        // A path that goes on below a file resolves to that file.
        if (walk.text[walk.p] == 0 || !(e.attributes & attr_directory)) break;
        walk.cursor = fresh_cursor(e);
        directory_start = walk.cursor;
        if (!walk.take_component()) return false;
    }
    return true;
}

}  // namespace

char* resolve_path(Volume& volume, const char* path, char* long_path, EntryInfo& found, uint16_t flags) {
    if (!path) {
        char current[work_bytes];
        char* resolved = nullptr;
        char joliet[work_bytes];
        EntryInfo ignored;
        if (!current_directory(volume, current)) {
        } else if (!translate_current_directory(volume, current, joliet, ignored)) {
            resolved = resolve_path(volume, current, long_path, found, scan_exact | scan_short_name);
        } else if (joliet[0] != 0) {
            resolved = resolve_path(volume, joliet, long_path, found, scan_exact);
        }
        if (!resolved || !(found.attributes & attr_directory)) platform_hint_current_directory(volume.drive);
        return resolved;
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
    PathWalk walk{path, 0, DirCursor{}, short_path, long_out, {}};

    if (path[0] != 0 && path[1] == ':') {
        short_path.append(path, 2);
        long_out.append(path, 2);
        walk.p = 2;
    }
    short_path.append("\\");
    long_out.append("\\");

    char joined[work_bytes];  // current directory with the rest of the input
    const bool absolute = path[walk.p] == '\\';
    if (absolute) {
        ++walk.p;
        walk.cursor =
            volume.is_cdrom ? cd_cursor(volume.root_cluster, volume.root_entries) : fat_cursor(volume.root_cluster);
    } else if (!start_in_current_directory(volume, walk, joined, long_path, found)) {
        return nullptr;
    }

    bool resolved_any = false;
    if (!walk_components(volume, walk, flags, found, resolved_any)) return nullptr;

    if (!resolved_any && absolute) {
        // The path named the root, which has no entry of its own.
        EntryInfo root{};
        root.attributes = attr_directory;
        root.start_cluster = walk.cursor.cluster;
        root.file_size = volume.is_cdrom ? walk.cursor.extent_length : 0;
        found = root;
    }

    upper_ascii(short_text);
    return owned.release();
}

bool path_fits_with(Volume& volume, const char* directory_path, const char* name) {
    char long_path[path_max];
    EntryInfo directory{};
    char* short_path = resolve_path(volume, directory_path, long_path, directory, scan_exact);
    // A directory that does not resolve is reported by the caller as such.
    if (!short_path) return true;
    far_free(short_path);
    size_t length = strlen(long_path);
    if (length == 0 || long_path[length - 1] != '\\') ++length;
    return length + strlen(name) < path_max;
}

uint16_t name_scan_flags(Volume& volume, const EntryInfo& directory, const char* pattern) {
    if (!pattern || pattern[0] == 0 || has_wildcard(pattern)) return scan_wildcards;
    DirCursor cursor = fresh_cursor(directory);
    const EntryInfo e = read_dir_entry(volume, pattern, &cursor, scan_wildcards);
    return e.long_name[0] != 0 ? scan_wildcards : scan_exact | scan_short_name;
}
