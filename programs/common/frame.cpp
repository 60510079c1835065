/*
 * Holds what small directory and rename programs share: their texts, the sorting of arguments into
 * options and names, the mount of the drive, the splitting and resolving of paths, and the ending
 * of a run. A program takes its names first, so that an option ends it before a drive is touched,
 * then mounts, locks the drive and resolves paths against the mounted volume. After a change,
 * finish_with decides between success and failure by whether the kept sectors reached the drive.
 */
#include "common/frame.h"

#include <cstring>

#include "cache/cache.h"
#include "common/habits.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/fat_layout.h"
#include "volume/messages.h"

const char tools_version[] = "1.79";

const ProgramFrame bimrel_frame = {
    "Brenk's Md f\x81r lange Dateinamen %s\n",
    "MD [Laufwerk:][Pfad\\]Verzeichnisname [/?]\n\n",
    "Neues Verzeichnis erstellen.\n",
    "Geben Sie den Namen des Verzeichnisses an!",
};

const ProgramFrame fentor_frame = {
    "Brenk's Rd f\x81r lange Dateinamen %s\n",
    "RD [Laufwerk:][Pfad\\]Verzeichnis [/?]\n\n",
    "Entfernt ein Verzeichnis.\n",
    "Geben Sie ein Verzeichnis an!",
};

const ProgramFrame dorvik_frame = {
    "Brenk's Ren f\x81r lange Dateinamen %s\n",
    "DORVIK [Laufwerk:][Pfad]Dateiname Neuername [/?]\n\n",
    "Umbenennen einer Datei. Dateien k\x94nnen nicht verschoben werden.\n",
    "Zu wenig Parameter!",
};

const char cdrom_refused_text[] = "CD-ROM nicht unterst\x81tzt!\n";
// The o-umlaut is written in octal (\224 is \x94) because a hex escape would take the following
// 'c' as a further digit.
const char path_too_long_text[] = "Pfad zu lang! Ein Pfad darf h\224chstens 259 Zeichen haben.\n";
const char forbidden_chars_text[] = "Ein Dateiname darf keines der folgenden Zeichen enthalten /\\:*?\"<>|\n";

void print_usage(const ProgramFrame& frame) {
    con_printf(frame.banner, tools_version);
    // The notice line between the banner and the usage line has no text.
    con_puts(frame.usage_line);
    con_puts(frame.description_line);
    con_puts("Es gibt keine Optionen.\n");
    dos_exit(0);
}

// Does not return: both ways end in dos_exit, with code 0 after the help and 1 otherwise. Only the
// character after the '/' counts, so "/help" works like "/h", and a lone "/" is an unknown option.
void check_options(const ProgramFrame& frame, const char* argument) {
    char letter = argument[0] == '/' ? argument[1] : '\0';
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter == '?' || letter == 'H') print_usage(frame);
    con_puts("Unbekannte Option.\n");
    dos_exit(1);
}

std::vector<std::string> name_arguments(const ProgramFrame& frame, const std::vector<std::string>& args) {
    std::vector<std::string> names;
    for (const std::string& arg : read_host_habits(args, {frame.banner, true, nullptr})) {
        if (!arg.empty() && arg[0] == '/')
            check_options(frame, arg.c_str());
        else
            names.push_back(arg);
    }
    return names;
}

int mount_fat_drive(const char* path, Volume& volume, uint8_t& drive) {
    // The cache stays in conventional memory: these programs touch only a
    // few directory and FAT sectors.
    use_virtual_memory = 0;
    library_start();
    drive = drive_from_path(path);
    if (mount_volume(drive, volume) == 1) return 1;
    if (volume.is_cdrom) {
        con_puts(cdrom_refused_text);
        return 1;
    }
    return 0;
}

// The parent keeps its backslash or colon, so parent + name gives the argument again: "d:\a\b"
// splits into "d:\a\" and "b", "d:b" into "d:" and "b". A trailing backslash leaves the name
// empty.
SplitPath split_path(const std::string& argument) {
    SplitPath split;
    uint16_t k = find_last_char(argument.c_str(), '\\');
    if (k != char_not_found && k < argument.size()) {
        split.parent = argument.substr(0, k + 1u);
        split.name = argument.substr(k + 1u);
    } else if (argument.size() >= 2 && argument[1] == ':') {
        split.parent = argument.substr(0, 2);
        split.name = argument.substr(2);
    } else {
        split.name = argument;
    }
    return split;
}

bool resolve_entry(Volume& volume, const char* path, EntryInfo& found) {
    char long_path[path_max] = {};
    char* short_path = resolve_path(volume, path, long_path, found, scan_exact);
    if (!short_path) return false;
    // Only the entry in found is wanted; the returned path is the caller's to free.
    far_free(short_path);
    return true;
}

bool has_forbidden_char(const std::string& name) {
    for (char c : name)
        if (is_forbidden_name_char(static_cast<uint8_t>(c))) return true;
    return false;
}

std::string without_trailing_dots(const std::string& name) {
    // For "Alt.." the last other character is at 2, so three characters stay; dots alone give an
    // empty name, which callers must check for.
    std::size_t end = name.find_last_not_of('.');
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

bool is_dot_name(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

int finish_with(uint8_t drive, const char* ok_text) {
    // Written back before the success text, so that "Ok." is not printed for changes that failed
    // to reach the drive. The lock is released either way, and a refused unlock still makes the
    // exit code 1.
    if (write_back_all() != 0) {
        unlock_drive(drive);
        return 1;
    }
    con_puts(ok_text);
    return unlock_drive(drive);
}
