// Rasmet: deletes the files of one directory that match a pattern given with
// long names, and with /s the matching files of the whole tree below it,
// removing the subdirectories that are left empty. FAT volumes only; the
// drive is locked only for the deletion itself.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "common/habits.h"
#include "fat/fat.h"
#include "folder/folder.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

uint16_t delete_protected = 0;  // /a: read-only entries too
uint16_t delete_all = 0;        // /f: hidden and system entries too (implies /a)
uint16_t ask_each = 0;          // /p
uint16_t recurse = 0;           // /s
// Files and directories deleted. Kept wide so that a large tree can never
// wrap it to 0 and be reported as "nothing found".
uint32_t deleted_count = 0;
// Entries that matched and that the options allow to delete, whether the
// answer then was yes or no. None: the run ends with exit code 1.
uint32_t matched_count = 0;
uint16_t removal_failed = 0;  // a folder drive refused a removal

Volume volume;
uint8_t drive = 0;

const char must_name_file_text[] = "Sie m\x81ssen eine Datei angeben.\n/? f\x81r Hilfe\n";

void print_usage() {
    con_printf("Brenk's Del f\x81r lange Dateinamen %s\n", "1.79");
    con_puts("RASMET [Laufwerk:][Pfad]Dateiname [/s][/p][/a][/f][/c][/?]\n\n");
    con_puts("L\x94scht Dateien.\n");
    con_puts("Optionen:\n");
    con_puts("/s\tUnterverzeichnisse einbeziehen, leere Unterverzeichnisse entfernen\n");
    con_puts("/p\tVor jedem L\x94schen nachfragen\n");
    con_puts("/a\tauch schreibgesch\x81tzte Dateien l\x94schen\n");
    con_puts("/f\tauch versteckte und System-Dateien l\x94schen (schlie\xE1t /a ein)\n");
    con_puts("/c\tCache abschalten\n");
    con_puts("/?\tDiese Hilfe anzeigen\n");
}

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// One option argument: '/' and a letter, repeated ('/s/p'). Parsing stops at
// the first position after an option that is not a '/'.
void parse_delete_option(const std::string& arg) {
    std::size_t i = 0;
    while (i < arg.size() && arg[i] == '/') {
        char letter = i + 1 < arg.size() ? lower_ascii(arg[i + 1]) : '\0';
        switch (letter) {
            case 's': recurse = 1; break;
            case 'p': ask_each = 1; break;
            case 'a': delete_protected = 1; break;
            case 'f':
                delete_all = 1;
                delete_protected = 1;
                break;
            case 'c': cache_disabled = 1; break;
            case 'v': use_virtual_memory = 0; break;
            case '?':
            case 'h': print_usage(); dos_exit(1);
            default: con_puts("Unbekannte Option.\n"); dos_exit(1);
        }
        i += 2;
    }
}

// Prints the question and reads one line; its first character is the answer.
// An ended input answers no.
char ask(const char* question, const char* name) {
    if (name)
        con_printf(question, name);
    else
        con_puts(question);
    con_flush();
    std::string line = kbd_read_line();
    return line.empty() ? '\0' : line[0];
}

bool yes_for_entry(char answer) { return answer == 'j' || answer == 'J' || answer == 'y'; }

// Ends the run after a failed allocation: what was deleted so far is in the
// cache and is written back before the drive is unlocked.
[[noreturn]] void end_out_of_memory() {
    con_puts("Zuwenig Speicher!\n");
    flush_cache();
    unlock_drive(drive);
    dos_exit(1);
}

// The records of one pass: the entry found, the scan's cursor, and the
// cursor of the entry's 8.3 slot (the scan's cursor one slot back).
struct ScanRecords {
    EntryInfo entry;
    DirCursor cursor;
    DirCursor position;
};

FarPtr<ScanRecords> take_scan_records(const EntryInfo& directory) {
    FarPtr<ScanRecords> records = far_new<ScanRecords>();
    if (!records) end_out_of_memory();
    records->cursor = fresh_cursor(directory);
    return records;
}

bool is_dot_name(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// "%s gelöscht\n" and its kin, put together without a formatter: a delete
// of many files prints one line for each.
template <std::size_t tail_size>
void print_deleted(const char* name, const char (&tail)[tail_size]) {
    char line[long_name_max + 16];
    static_assert(tail_size <= 16);
    const std::size_t n = strnlen(name, long_name_max), t = tail_size - 1;
    std::memcpy(line, name, n);
    std::memcpy(line + n, tail, t);
    con_write(line, n + t);
}

// Removes the entry found at the position: through the drive's own
// services on a folder drive (a refusal is reported, and the run ends
// with exit code 1), else its slots and chain (walk as for
// remove_entry_and_chain). True when it is gone.
bool remove_found(const EntryInfo& directory, const DirCursor& position, const EntryInfo& e, const WalkPath* walk) {
    if (volume.fat_type == fat_folder) {
        uint16_t error = 0;
        if (folder_remove(volume, e, error) == 0) return true;
        con_printf("%s: ", e.long_name);
        folder_print_error(error);
        removal_failed = 1;
        return false;
    }
    remove_entry_and_chain(volume, directory, position, e, walk);
    return true;
}

// walk: the way down of a tree walk (the directory being scanned and those
// above it), whose clusters no freed chain may reach; null outside a walk.
void delete_files(const EntryInfo& directory, const char* pattern, const WalkPath* walk) {
    FarPtr<ScanRecords> scan = take_scan_records(directory);
    EntryInfo& e = scan->entry;
    const uint16_t flags = name_scan_flags(volume, directory, pattern);
    for (;;) {
        read_dir_entry_into(e, volume, pattern, &scan->cursor, flags);
        if (e.long_name[0] == '\0') break;
        scan->position = scan->cursor;
        scan->position.entry_index -= 1;
        if (e.attributes & attr_directory) continue;
        if (!delete_all && (e.attributes & (attr_hidden | attr_system | attr_volume_label))) continue;
        if (!delete_protected && (e.attributes & attr_read_only)) continue;
        ++matched_count;
        if (ask_each && !yes_for_entry(ask("'%s' l\x94schen (j/n)?", e.long_name))) continue;
        // Entry and chain are both checked before either is changed, so a
        // damaged directory never leaves a live entry on freed clusters.
        if (!remove_found(directory, scan->position, e, walk)) continue;
        ++deleted_count;
        print_deleted(e.long_name, " gel\x94scht\n");
    }
}

void delete_tree(const EntryInfo& directory, const char* pattern, WalkPath& walk) {
    delete_files(directory, pattern, &walk);

    FarPtr<ScanRecords> scan = take_scan_records(directory);
    EntryInfo& e = scan->entry;
    for (;;) {
        read_dir_entry_into(e, volume, nullptr, &scan->cursor, scan_directories_only);
        if (e.long_name[0] == '\0') break;
        scan->position = scan->cursor;
        scan->position.entry_index -= 1;
        if (!(e.attributes & attr_directory)) continue;
        if (!delete_all && (e.attributes & (attr_hidden | attr_system))) continue;
        if (is_dot_name(e.long_name)) continue;
        if (!delete_protected && (e.attributes & attr_read_only)) continue;
        if (walk_would_loop(volume, walk, e.start_cluster)) {
            con_printf("Verzeichnis '%s' besch\204digt! ScanDisk aufrufen!\n", e.long_name);
            continue;
        }
        if (walk.depth >= walk_depth_max) {
            con_printf("Verzeichnis '%s' zu tief verschachtelt, \201bersprungen!\n", e.long_name);
            continue;
        }
        if (ask_each && !yes_for_entry(ask("'%s' durchsuchen (j/n)?", e.long_name))) continue;

        walk_enter(walk, e.start_cluster);
        delete_tree(e, pattern, walk);
        walk_leave(walk);

        if (is_directory_empty(volume, e)) {
            ++matched_count;
            if (ask_each && !yes_for_entry(ask("Verzeichnis '%s' ist leer. L\x94schen (j/n)?", e.long_name))) continue;
            // Removed at the slot where it was found: a second lookup by its
            // long name could find a different entry whose name reads the
            // same in the code page.
            if (!remove_found(directory, scan->position, e, &walk)) continue;
            ++deleted_count;
            print_deleted(e.long_name, "\\ gel\x94scht\n");
        }
    }
}

struct ShortPath {
    char* text = nullptr;
    ~ShortPath() {
        if (text) far_free(text);
    }
};

// The path split at its last backslash (or, without one, behind the drive's
// colon): the pattern, and the directory part before it where there is one.
const char* split_pattern(const std::string& path_text, std::string& directory_part, bool& have_directory_part) {
    const char* path = path_text.c_str();
    uint16_t k = find_last_char(path, '\\');
    if (k != char_not_found) {
        directory_part = path_text.substr(0, k + 1u);
        have_directory_part = true;
        return path + k + 1;
    }
    uint16_t colon = find_last_char(path, ':');
    return colon != char_not_found ? path + colon + 1 : path;
}

// The deletion under the lock, its report, and the exit code: 1 when nothing
// matched, a removal failed, or the write-back or the unlock failed.
int delete_matches(const EntryInfo& directory, const char* pattern) {
    lock_drive(drive);
    deleted_count = 0;
    removal_failed = 0;
    if (recurse) {
        static WalkPath walk;
        walk_begin(walk, directory);
        delete_tree(directory, pattern, walk);
    } else {
        delete_files(directory, pattern, nullptr);
    }

    if (deleted_count == 0)
        con_puts("Datei nicht gefunden!\n");
    else
        con_printf("%lu Dateien gel\x94scht!\n", static_cast<unsigned long>(deleted_count));

    int result = matched_count == 0 || removal_failed ? 1 : 0;
    if (flush_cache() != 0) result = 1;
    if (unlock_drive(drive) != 0) result = 1;
    return result;
}

}  // namespace

int rasmet_main(const std::vector<std::string>& args) {
    delete_protected = delete_all = ask_each = recurse = 0;
    deleted_count = matched_count = 0;
    if (args.empty()) {
        con_puts(must_name_file_text);
        return 1;
    }

    bool have_path = false;
    std::string path_text;
    const std::vector<std::string> arguments =
        read_host_habits(args, {"Brenk's Del f\x81r lange Dateinamen %s\n", true, nullptr});
    for (const std::string& arg : arguments) {
        if (!arg.empty() && arg[0] == '/')
            parse_delete_option(arg);
        else {
            path_text = arg;
            have_path = true;
        }
    }
    // Deleting in a directory the user did not name is worse than nothing.
    refuse_several_paths(path_arguments(arguments));
    library_start();
    if (!have_path) {
        con_puts(must_name_file_text);
        return 1;
    }
    const char* path = path_text.c_str();

    drive = drive_from_path(path);
    volume = Volume{};
    if (mount_volume(drive, volume) == 1) return 1;
    if (volume.is_cdrom) {
        con_puts("CD-ROM nicht beschreibbar!\n");
        return 1;
    }

    // A path that cannot fit the resolution's buffers names no directory.
    if (path_text.size() >= static_cast<std::size_t>(path_max)) {
        con_puts("Pfad nicht gefunden!\n");
        return 1;
    }
    std::string directory_part;
    bool have_directory_part = false;
    const char* pattern = split_pattern(path_text, directory_part, have_directory_part);
    if (pattern[0] == '\0') {
        con_puts("Sie m\x81ssen eine Datei angeben!\n");
        return 1;
    }

    EntryInfo directory{};
    char long_path[path_max] = {};
    ShortPath resolved;
    resolved.text = resolve_path(volume, have_directory_part ? directory_part.c_str() : nullptr, long_path, directory,
                                 scan_wildcards);
    // Entries are only ever removed from a directory: a directory part that
    // names a file would have its data taken for directory entries.
    if (!resolved.text || !(directory.attributes & attr_directory)) {
        con_puts("Pfad nicht gefunden!\n");
        return 1;
    }

    if (std::strcmp(pattern, "*") == 0) {
        char answer = ask("Alle Dateien l\x94schen (j/n)?", nullptr);
        if (answer != 'j' && answer != 'J') return 1;
    }

    return delete_matches(directory, pattern);
}

int main(int argc, char** argv) { return run_program(argc, argv, rasmet_main); }
