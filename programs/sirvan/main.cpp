// Sirvan: lists one directory, or with /s a whole tree, with the long names
// of FAT volumes and the Joliet names of CD-ROMs beside the 8.3 names,
// sizes, dates and times, with per-directory totals and, for a tree, a grand
// total. It only reads: the drive is never locked and nothing is written.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cdrom/cdrom.h"
#include "common/habits.h"
#include "fat/fat.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

// Options, set once from the command line.
uint16_t show_hidden = 0;    // /a
uint16_t brief = 0;          // /b
uint16_t recurse = 0;        // /s
uint16_t paged = 0;          // /p
uint16_t show_clusters = 0;  // /x

// Lines printed since the last page pause; carries over between directories.
uint32_t line_count = 0;

uint32_t total_files = 0;
uint64_t total_bytes = 0;  // 64 bits: a tree, or one CD-ROM file, may pass 4 GiB
uint32_t total_dirs = 0;

// Byte 0 of the DOS country information: 0 MDY, 1 DMY, 2 YMD.
uint8_t date_order = 0;

Volume volume;

const char usage_text[] = "SIRVAN [Laufwerk:][Pfad][Dateiname] [/a][/b][/s][/p][/c][/i][/tn][/?]\n\n";
const char not_found_text[] = "Datei nicht gefunden.\n";
// "Datei nicht gefunden." was printed: the run ends with exit code 1, so
// that a script sees that nothing matched.
bool nothing_found = false;

void say_not_found() {
    con_puts(not_found_text);
    nothing_found = true;
}

const char no_memory_text[] = "Zuwenig Speicher! N\204chste Datei...\n";
const char path_too_long_text[] = "Pfad zu lang! Verzeichnis \201bersprungen: %s\n";

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One option argument: '/' and a letter, repeated ('/a/s'). Parsing stops at
// the first position after an option that is not a '/'. A track number is
// read from the characters after the t; parsing then goes on one character
// behind the number's first digit, so only a one-digit number can be
// followed by a further option in the same argument.
void parse_listing_option(const std::string& arg) {
    std::size_t i = 0;
    while (i < arg.size() && arg[i] == '/') {
        char letter = i + 1 < arg.size() ? lower_ascii(arg[i + 1]) : '\0';
        switch (letter) {
            case 'a': show_hidden = 1; break;
            case 'b': brief = 1; break;
            case 's': recurse = 1; break;
            case 'p': paged = 1; break;
            case 'x': show_clusters = 1; break;
            case 'c': cache_disabled = 1; break;
            case 'i': iso_only = 1; break;
            case 't': {
                uint32_t track = 0;
                std::size_t j = i + 2;
                while (j < arg.size() && is_digit(arg[j])) {
                    track = track * 10 + static_cast<uint32_t>(arg[j] - '0');
                    if (track > 0xFFFF) track = 0xFFFF;
                    ++j;
                }
                cd_track = static_cast<uint16_t>(track);
                i += (j > i + 2) ? 3 : 2;
                continue;
            }
            case '?':
            case 'h': con_puts(usage_text); dos_exit(0);
            default: con_puts("Unbekannte Option.\n"); dos_exit(1);
        }
        i += 2;
    }
}

void count_line_and_pause() {
    if (!paged) return;
    if (line_count > 24) con_puts("!!!! >24 !!!!");
    if (line_count >= 24) {
        con_puts("--- Taste dr\201cken ---");
        line_count = 0;
        con_flush();
        kbd_read_key(false);
        con_puts("\r                                         \r");
    }
}

void count_line() {
    ++line_count;
    count_line_and_pause();
}

// One entry line, put together by hand and given to the console in one
// piece: the very bytes of the printf forms "%.8s.%.3s <DIR>       " or
// "%.8s.%.3s %10lu  ", the date, "%02u:%02u  ", "%lu " and "%s\n". A
// listing of many entries spends most of its time formatting them.
struct EntryLine {
    char text[long_name_max + 128];
    std::size_t n = 0;

    // %.Ns: at most max bytes, up to a NUL.
    void put(const char* s, std::size_t max) {
        const std::size_t length = strnlen(s, max);
        std::memcpy(text + n, s, length);
        n += length;
    }
    void put(const char* s) { put(s, long_name_max); }
    // A literal of the forms, its length known.
    template <std::size_t size>
    void literal(const char (&s)[size]) {
        std::memcpy(text + n, s, size - 1);
        n += size - 1;
    }
    // %Wu and %0Wu (pad ' ' or '0'), %u with width 0.
    void number(uint64_t v, int width, char pad) {
        char digits[24];
        int k = 0;
        do {
            digits[k++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        for (int i = k; i < width; ++i) text[n++] = pad;
        while (k > 0) text[n++] = digits[--k];
    }
};

void print_entry_line(const EntryInfo& e, uint32_t& files, uint32_t& dirs, uint64_t& bytes) {
    unsigned year = (e.write_date >> 9) + 1980u;
    unsigned month = (e.write_date >> 5) & 0x0Fu;
    unsigned day = e.write_date & 0x1Fu;
    EntryLine line;
    if (e.attributes & attr_directory) {
        if (!brief) {
            line.put(e.short_base, 8);
            line.literal(".");
            line.put(e.short_ext, 3);
            line.literal(" <DIR>       ");
        }
        ++dirs;
    } else {
        if (!brief) {
            line.put(e.short_base, 8);
            line.literal(".");
            line.put(e.short_ext, 3);
            line.literal(" ");
            line.number(entry_size(e), 10, ' ');
            line.literal("  ");
        }
        ++files;
        bytes += entry_size(e);
    }
    if (!brief) {
        auto date = [&line](unsigned a, int wa, char pa, unsigned b, int wb, char pb, unsigned c, int wc, char pc) {
            line.number(a, wa, pa);
            line.literal(".");
            line.number(b, wb, pb);
            line.literal(".");
            line.number(c, wc, pc);
            line.literal("  ");
        };
        switch (date_order) {
            case 0: date(month, 2, '0', day, 2, '0', year, 4, ' '); break;
            case 1: date(day, 2, '0', month, 2, '0', year, 4, ' '); break;
            case 2: date(year, 4, ' ', month, 2, '0', day, 2, '0'); break;
            default: break;
        }
        line.number(static_cast<unsigned>(e.write_time >> 11), 2, '0');
        line.literal(":");
        line.number(static_cast<unsigned>((e.write_time >> 5) & 0x3F), 2, '0');
        line.literal("  ");
    }
    if (show_clusters) {
        line.number(e.start_cluster, 0, ' ');
        line.literal(" ");
    }
    line.put(e.long_name);
    line.literal("\n");
    con_write(line.text, line.n);
    count_line();
}

void list_directory(const EntryInfo* directory, const char* pattern, const char* display_path) {
    if (!directory) return;
    const uint16_t flags = name_scan_flags(volume, *directory, pattern);
    DirCursor cursor = fresh_cursor(*directory);
    bool first = true;
    uint32_t files = 0, dirs = 0;
    uint64_t bytes = 0;
    for (;;) {
        EntryInfo e = read_dir_entry(volume, pattern, &cursor, flags);
        if (e.long_name[0] == '\0') break;
        if (!show_hidden && (e.attributes & attr_hidden)) continue;
        if (first) {
            con_puts("\n");
            count_line();
            char letter = static_cast<char>(volume.drive + 'A');
            if (volume.label[0] == ' ')
                con_printf("Datentr\x84ger in Laufwerk %c hat keinen Namen\n", letter);
            else
                con_printf("Datentr\x84ger in Laufwerk %c: mit Namen %.11s\n", letter, volume.label);
            count_line();
            con_printf(" Verzeichnis %s\n", display_path);
            count_line();
            con_puts("\n");
            count_line();
            first = false;
        }
        print_entry_line(e, files, dirs, bytes);
    }
    if (first && !recurse) say_not_found();
    count_line();
    if (!first) {
        con_printf("%10lu Dateien\t%llu Bytes\n", static_cast<unsigned long>(files),
                   static_cast<unsigned long long>(bytes));
        count_line();
        con_printf("%10lu Verzeichnisse\n", static_cast<unsigned long>(dirs));
        count_line();
    }
    total_files += files;
    total_bytes += bytes;
    total_dirs += dirs;
}

bool is_dot_name(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

WalkPath tree_walk;  // the directory being listed and those above it

void list_tree(const EntryInfo* directory, const char* pattern, const char* display_path) {
    if (!show_hidden && (directory->attributes & attr_hidden)) return;
    list_directory(directory, pattern, display_path);

    FarPtr<EntryInfo> entry = far_new<EntryInfo>();
    FarPtr<uint8_t[]> path_buffer = far_bytes(path_max);
    if (!entry || !path_buffer) {
        con_puts(no_memory_text);
        count_line();
        return;
    }
    char* path = reinterpret_cast<char*>(path_buffer.get());
    std::size_t base_length = std::strlen(display_path);
    bool has_backslash = base_length > 0 && display_path[base_length - 1] == '\\';

    DirCursor cursor = fresh_cursor(*directory);
    for (;;) {
        read_dir_entry_into(*entry, volume, nullptr, &cursor, scan_directories_only);
        if (entry->long_name[0] == '\0') break;
        if (!(entry->attributes & attr_directory) || is_dot_name(entry->long_name)) continue;
        // The path of a subdirectory must fit its buffer; a subtree whose
        // path would not fit (or a damaged directory that loops back on an
        // ancestor and makes the path grow without end) is skipped.
        std::size_t name_length = std::strlen(entry->long_name);
        std::size_t length = base_length + (has_backslash ? 0 : 1) + name_length + 1;
        if (length >= static_cast<std::size_t>(path_max) || tree_walk.depth >= walk_depth_max) {
            con_printf(path_too_long_text, entry->long_name);
            count_line();
            continue;
        }
        if (walk_would_loop(volume, tree_walk, entry->start_cluster)) {
            con_printf("Verzeichnis '%s' besch\204digt! ScanDisk aufrufen!\n", entry->long_name);
            count_line();
            continue;
        }
        std::memcpy(path, display_path, base_length);
        std::size_t at = base_length;
        if (!has_backslash) path[at++] = '\\';
        std::memcpy(path + at, entry->long_name, name_length);
        at += name_length;
        path[at++] = '\\';
        path[at] = '\0';
        walk_enter(tree_walk, entry->start_cluster);
        list_tree(entry.get(), pattern, path);
        walk_leave(tree_walk);
    }
}

// The short paths handed out by the path resolution.
struct ShortPath {
    char* text = nullptr;
    ~ShortPath() {
        if (text) far_free(text);
    }
};

// What a listing lists: the directory, the pattern, and the path shown for
// it (one of the two long paths).
struct Listing {
    EntryInfo directory{};
    EntryInfo whole{};
    char long_path[path_max] = {};
    char whole_long_path[path_max] = {};
    ShortPath chosen, resolved_whole;
    std::string pattern = "*";
    const char* display_path = long_path;
    Listing() = default;
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
};

// Resolves what the path (or, without one, the current directory) names:
// a directory to list whole, or a pattern in a directory. -1 when the
// listing goes on, else the exit code (the cache written back).
int choose_listing(Listing& l, bool have_path, const std::string& path_text, const char* path) {
    if (!have_path) {
        l.chosen.text = resolve_path(volume, nullptr, l.long_path, l.directory, scan_wildcards);
        // The current directory names nothing (the resolution has said so
        // on standard error): nothing is listed.
        if (!l.chosen.text) {
            flush_cache();
            return 1;
        }
    } else {
        std::size_t length = path_text.size();
        // A path that cannot fit the resolution's buffers names nothing.
        if (length >= static_cast<std::size_t>(path_max)) {
            if (!recurse) say_not_found();
            flush_cache();
            return nothing_found ? 1 : 0;
        }
        l.resolved_whole.text = resolve_path(volume, path, l.whole_long_path, l.whole, scan_wildcards);
        uint16_t k = find_last_char(path, '\\');
        if (k == char_not_found) k = find_last_char(path, ':');
        const char* last = (k == char_not_found) ? path : path + k + 1;
        // A pattern resolves to its first match, whose path may be too long
        // although other matches' are not: the directory is listed then.
        if (!l.resolved_whole.text && !recurse && !has_wildcard(last)) {
            say_not_found();
            flush_cache();
            return 1;
        }
        bool ends_with_separator = length > 0 && (path[length - 1] == '\\' || path[length - 1] == ':');

        if (ends_with_separator ||
            (!has_wildcard(last) && l.resolved_whole.text && (l.whole.attributes & attr_directory))) {
            if (!l.resolved_whole.text) {
                flush_cache();
                return 1;
            }
            l.directory = l.whole;
            l.display_path = l.whole_long_path;
            l.chosen.text = l.resolved_whole.text;
            l.resolved_whole.text = nullptr;
        } else {
            l.pattern = last;
            if (k == char_not_found) {
                l.chosen.text = resolve_path(volume, nullptr, l.long_path, l.directory, scan_wildcards);
            } else {
                // The separator stays where it is a drive colon ('C:') or the
                // backslash of a root ('\', 'C:\').
                bool keep = path[k] == ':' || k == 0 || (k == 2 && path[1] == ':');
                std::string directory_part = path_text.substr(0, keep ? k + 1u : k);
                l.chosen.text = resolve_path(volume, directory_part.c_str(), l.long_path, l.directory, scan_wildcards);
            }
            if (!l.chosen.text) {
                if (!l.resolved_whole.text && !recurse) say_not_found();
                flush_cache();
                return 1;
            }
        }
        // A path that goes on below a file resolves to that file; its data
        // is no directory and is never read as one.
        if (!(l.directory.attributes & attr_directory)) {
            if (!recurse) say_not_found();
            flush_cache();
            return nothing_found ? 1 : 0;
        }
    }

    return -1;
}

// Lists, with the totals of a tree, writes the cache back and gives the
// exit code.
int list_and_finish(Listing& l) {
    total_files = total_bytes = total_dirs = 0;
    if (recurse) {
        walk_begin(tree_walk, l.directory);
        list_tree(&l.directory, l.pattern.c_str(), l.display_path);
        line_count += 2;
        count_line_and_pause();
        con_printf("\nTotal:\n %10lu Dateien\t%llu Bytes\n%10lu Verzeichnisse\n",
                   static_cast<unsigned long>(total_files), static_cast<unsigned long long>(total_bytes),
                   static_cast<unsigned long>(total_dirs));
        line_count += 2;
        count_line_and_pause();
    } else {
        list_directory(&l.directory, l.pattern.c_str(), l.display_path);
    }

    flush_cache();
    if (show_clusters) con_printf("%u swaps", static_cast<unsigned>(block_loads));
    return nothing_found ? 1 : 0;
}

}  // namespace

int sirvan_main(const std::vector<std::string>& args) {
    show_hidden = brief = recurse = paged = show_clusters = 0;
    nothing_found = false;
    use_virtual_memory = 0;
    line_count = 0;

    bool have_path = false;
    std::string path_text;
    const std::vector<std::string> arguments =
        read_host_habits(args, {"Brenk's Dir f\x81r lange Dateinamen %s\n", true, nullptr});
    for (const std::string& arg : arguments) {
        if (!arg.empty() && arg[0] == '/')
            parse_listing_option(arg);
        else {
            path_text = arg;
            have_path = true;
        }
    }
    note_paths_used(path_arguments(arguments), {path_text});
    const char* path = have_path ? path_text.c_str() : nullptr;

    date_order = dos_get_date_order();
    library_start();

    volume = Volume{};
    if (mount_volume(drive_from_path(path), volume) == 1) return 1;

    Listing listing;
    const int chosen = choose_listing(listing, have_path, path_text, path);
    if (chosen >= 0) return chosen;
    return list_and_finish(listing);
}

int main(int argc, char** argv) { return run_program(argc, argv, sirvan_main); }
