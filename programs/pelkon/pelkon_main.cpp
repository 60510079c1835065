// Pelkon's front end: the usage text, the options, and the main sequence
// that checks the arguments, mounts the source and target drives, resolves
// both paths, locks the target and hands the work to the copy engine.

#include <cstring>
#include <string>

#include "cache/cache.h"
#include "cdrom/cdrom.h"
#include "common/habits.h"
#include "fat/fat.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "pelkon.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/volume.h"

// The family's messages for a name with a character no long name may hold
// and for a new name whose path would pass the DOS limit.
extern const char forbidden_chars_text[];
extern const char path_too_long_text[];

namespace {

constexpr const char* version = "1.79";
constexpr size_t name_max = 255;  // pattern and target file name: 256 bytes with the terminator

[[noreturn]] void print_usage() {
    con_printf("Brenk's Copy f\x81r lange Dateinamen %s\n", version);
    con_printf("\n");
    con_printf("PELKON [Laufwerk:][Pfad]Quelldatei [Laufwerk:][Pfad][Zieldatei][/?]\n\n");
    con_printf("Kopiert Dateien.\n");
    con_printf("Optionen:\n");
    con_printf("/a\tauch versteckte Dateien kopieren\n");
    con_printf("/s\tUnterverzeichnisse einbeziehen\n");
    con_printf(" /d\tKeine Unterverzeichnisse neu erstellen (/s)\n");
    con_printf(" /e\tKeine leeren Verzeichnisse kopieren\n");
    con_printf("/y\tKein Nachfragen wenn Zieldatei schon existiert\n");
    con_printf("/r\t\232berschreibt schreibgesch\x81tzte Dateien\n");
    con_printf("/k\tBeim Kopieren von CD kurze Namen von ISO-9660 / Joliet behalten\n");
    con_printf("/c\tCache abschalten\n");
    con_printf("/v\tKein XMS und EMS verwenden\n");
    con_printf("/b\tAbbrechen durch Tastendruck verhindern\n");
    con_printf("/i\tauf CD-ROMs immer ISO-9660 Dateisystem ben\x81tzen\n");
    con_printf("/tn\tBen\x81tze CD-Daten Track (Session) Nummer n\n");
    con_printf(
        "\n\nBen\x81tzen Sie einen einzelnen Stern (*) um alle Dateien zu kopieren.\n"
        "Um nur die Verzeichnisstruktur zu replizieren, ben\x81tzen Sie PELKON . <dest> /S\n");
    dos_exit(0);
}

// Called only before the target drive is locked, so there is no lock to release on this way out.
[[noreturn]] void fail(const char* message) {
    con_printf("%s", message);
    dos_exit(1);
}

// One option argument: '/' and a letter, repeated; parsing stops at the
// first position after an option that is not a '/'.
void parse_options(const std::string& argument) {
    // c_str() ends in a NUL, so a lone "/" reads letter 0 and ends in the default case instead of
    // running past the text.
    const char* a = argument.c_str();
    size_t i = 0;
    while (a[i] == '/') {
        char letter = a[i + 1];
        if (letter >= 'A' && letter <= 'Z') letter = char(letter - 'A' + 'a');
        // Steps over '/' and the letter: in "/s/y" parsing goes from 0 to 2, finds the next '/'
        // and takes y as well.
        size_t next = i + 2;
        switch (letter) {
            case '?':
            case 'h': print_usage();
            case 'a': copy_options.copy_hidden = 1; break;
            case 's': copy_options.recurse = 1; break;
            case 'b': copy_options.allow_abort = 0; break;
            case 'c':
                cache_disabled = 1;
                con_printf("Cache disabled.\n");
                break;
            case 'd': copy_options.flatten = 1; break;
            case 'e': copy_options.skip_empty_dirs = 1; break;
            case 'i': iso_only = 1; break;
            case 'k': copy_options.keep_cd_short_names = 1; break;
            case 'r': copy_options.overwrite_protected = 1; break;
            case 't': {
                // The number starts right after the letter; parsing goes on one
                // character after its first character.
                uint32_t track = 0;
                for (size_t k = i + 2; a[k] >= '0' && a[k] <= '9'; ++k) {
                    track = track * 10 + uint32_t(a[k] - '0');
                    // Capping at each digit keeps the sum from wrapping (at most 65535 * 10 + 9)
                    // and lets the value fit cd_track. Without digits the track is 0.
                    if (track > 0xFFFF) track = 0xFFFF;
                }
                cd_track = uint16_t(track);
                // "/t2/s" goes on at index 3, the second '/'. For a bare "/t" next stays at the
                // terminator, since one step more would leave the string.
                if (a[i + 2] != 0) next = i + 3;
                break;
            }
            case 'v':
                use_virtual_memory = 0;
                con_printf("Virtual cache disabled.\n");
                break;
            case 'y': copy_options.no_prompt = 1; break;
            default: fail("Unbekannte Option.\n");
        }
        i = next;
    }
}

bool has_wildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

bool has_forbidden_char(const std::string& name) {
    for (char c : name)
        if (is_forbidden_name_char(static_cast<uint8_t>(c))) return true;
    return false;
}

// A path split at its last backslash. Without one, a second character ':'
// means the current directory of that drive (a null path for resolve_path).
struct SplitPath {
    bool current_of_drive = false;
    std::string directory;
    std::string name;
};

// "C:\dir\*.txt" gives directory "C:\dir\" and name "*.txt"; "C:*.txt" sets current_of_drive and
// gives the name "*.txt". The directory keeps its backslash, so a root such as "C:\" remains a
// root.
SplitPath split_path(const std::string& path) {
    SplitPath split;
    const uint16_t at = find_last_char(path.c_str(), '\\');
    if (at != char_not_found) {
        split.directory = path.substr(0, size_t(at) + 1);
        split.name = path.substr(size_t(at) + 1);
    } else if (path.size() >= 2 && path[1] == ':') {
        split.current_of_drive = true;
        split.name = path.substr(2);
    } else {
        split.name = path;
    }
    return split;
}

// resolve_path on the directory part of a split path; true when it names a
// directory (a path that ends at a file is no place to copy from or to).
bool resolve_directory(Volume& volume, const SplitPath& split, EntryInfo& entry) {
    if (split.directory.size() >= size_t(path_max)) return false;
    char long_path[path_max] = {};
    char* short_path =
        resolve_path(volume, split.current_of_drive ? nullptr : split.directory.c_str(), long_path, entry, scan_exact);
    if (!short_path) return false;
    far_free(short_path);
    return (entry.attributes & attr_directory) != 0;
}

// The target directory (target_dir) and, where the target names a file in
// it, that file's name (empty when the target is the directory itself);
// every refusal ends the program.
std::string resolve_target(Volume& target, const std::string* target_arg, const std::string& pattern,
                           EntryInfo& target_dir) {
    std::string target_name;
    char long_path[path_max] = {};
    const bool fits = !target_arg || target_arg->size() < size_t(path_max);
    char* short_path =
        fits ? resolve_path(target, target_arg ? target_arg->c_str() : nullptr, long_path, target_dir, scan_exact)
             : nullptr;
    const bool is_directory = short_path && (target_dir.attributes & attr_directory);
    if (short_path) far_free(short_path);
    if (!is_directory) {
        if (!target_arg) fail("Zielpfad nicht gefunden!\n");
        const SplitPath target_split = split_path(*target_arg);
        if (!resolve_directory(target, target_split, target_dir) || target_split.name.size() > name_max)
            fail("Zielpfad nicht gefunden!\n");
        target_name = target_split.name;
        if (has_wildcard(target_name)) fail("Zielpfad darf keine Jokerzeichen enthalten!\n");
        if (has_forbidden_char(target_name)) fail(forbidden_chars_text);
        const char* target_directory = target_split.current_of_drive ? nullptr : target_split.directory.c_str();
        if (!target_name.empty() && !path_fits_with(target, target_directory, target_name.c_str()))
            fail(path_too_long_text);
        // A target typed as the alias of a file names that file.
        if (!target_name.empty() && name_scan_flags(target, target_dir, target_name.c_str()) == 3) {
            DirCursor cursor = fresh_cursor(target_dir);
            const EntryInfo aliased = read_dir_entry(target, target_name.c_str(), &cursor, 3);
            if (aliased.long_name[0]) target_name = aliased.long_name;
        }
        if (!target_name.empty() && has_wildcard(pattern))
            fail("Kann nicht mehrere Dateien in eine einzige kopieren\n");
    }
    return target_name;
}

}  // namespace

int pelkon_main(const std::vector<std::string>& args) {
    FarPtr<Volume> source = far_new<Volume>();
    FarPtr<Volume> target = far_new<Volume>();
    if (!source || !target) fail("Zuwenig Speicher!\n");
    copy_options = CopyOptions{};
    copy_failed = 0;
    sources_matched = 0;

    const std::string* source_arg = nullptr;
    const std::string* target_arg = nullptr;
    const std::vector<std::string> arguments =
        read_host_habits(args, {"Brenk's Copy f\x81r lange Dateinamen %s\n", true, nullptr});
    for (const std::string& argument : arguments) {
        if (!argument.empty() && argument[0] == '/')
            parse_options(argument);
        else if (!source_arg)
            source_arg = &argument;
        else
            target_arg = &argument;
    }
    if (!source_arg) fail("Sie m\x81ssen eine Quelldatei angeben.\n");
    note_paths_used(path_arguments(arguments), {*source_arg, target_arg ? *target_arg : std::string()});

    library_start();
    if (mount_volume(drive_from_path(source_arg->c_str()), *source) == 1) dos_exit(1);
    if (mount_volume(drive_from_path(target_arg ? target_arg->c_str() : nullptr), *target) == 1) dos_exit(1);
    if (target->is_cdrom) fail("CD-ROM nicht beschreibbar!\n");

    EntryInfo source_dir{};
    EntryInfo target_dir{};

    const SplitPath source_split = split_path(*source_arg);
    if (!resolve_directory(*source, source_split, source_dir)) fail("Quellpfad nicht gefunden!\n");
    const std::string& pattern = source_split.name;
    if (pattern.empty()) fail("Sie m\x81ssen eine Quelldatei angeben!\n");

    const std::string target_name = resolve_target(*target, target_arg, pattern, target_dir);

    // A redirected drive (a host folder) has no level-0 lock; DOS's own
    // file services keep it consistent.
    const bool folder_target = target->fat_type == fat_folder;
    if (!folder_target) lock_drive(target->drive);
    if (copy_options.recurse) {
        files_copied_total = 0;
        target_top_cluster = target_dir.start_cluster;
        static WalkPath walk;
        walk_begin(walk, source_dir);
        copy_tree(*source, source_dir, pattern.c_str(), *target, target_dir, target_name.c_str(), walk);
        con_printf("%lu Datei(en) kopiert\n", static_cast<unsigned long>(files_copied_total));
    } else {
        copy_directory(*source, source_dir, pattern.c_str(), *target, target_dir, target_name.c_str());
    }

    con_printf("Cache schreiben...\n");
    cache_shutdown();
    const int unlocked = folder_target ? 0 : unlock_drive(target->drive);
    return unlocked != 0 || copy_failed != 0 || cache_write_failures != 0 || sources_matched == 0 ? 1 : 0;
}
