// Fentor: removes one empty subdirectory, given by its long-name path, from
// a FAT volume: its entry and long-name entries in the parent are marked
// deleted and its clusters are freed.
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/habits.h"
#include "fat/fat.h"
#include "folder/folder.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "volume/volume.h"

namespace {

const char missing_text[] = "Verzeichnis existiert nicht!\n";

}  // namespace

int fentor_main(const std::vector<std::string>& args) {
    std::vector<std::string> names = name_arguments(fentor_frame, args);
    if (names.empty()) {
        con_puts(fentor_frame.missing_name);
        return 1;
    }
    refuse_several_paths(names);
    const std::string& argument = names.back();

    Volume volume;
    uint8_t drive = 0;
    if (mount_fat_drive(argument.c_str(), volume, drive) != 0) return 1;
    lock_drive(drive);

    SplitPath split = split_path(argument);

    EntryInfo directory{};
    if (!resolve_entry(volume, argument.c_str(), directory)) {
        con_puts(missing_text);
        return 1;
    }
    // The parent must be a directory: a path that goes on below a file
    // resolves to that file, whose data must never be changed as slots.
    EntryInfo parent{};
    if (!resolve_entry(volume, split.parent.c_str(), parent) || !(parent.attributes & attr_directory)) {
        con_puts(missing_text);
        return 1;
    }

    if (!(directory.attributes & attr_directory)) {
        con_puts("Das ist kein Verzeichnis!\n");
        return 1;
    }
    // Only a subdirectory with an entry of its own in the parent: not the
    // root (no entry, empty long name), not "." or "..", not a path that
    // ends with a backslash.
    if (directory.long_name[0] == '\0' || split.name.empty() || is_dot_name(split.name.c_str()) ||
        is_dot_name(directory.long_name)) {
        con_puts("Dieses Verzeichnis kann nicht entfernt werden!\n");
        return 1;
    }
    // The removal finds the entry again by its long name: it must be this
    // very directory.
    DirCursor cursor = fresh_cursor(parent);
    EntryInfo again = read_dir_entry(volume, directory.long_name, &cursor, scan_exact);
    if (again.long_name[0] == '\0' || !same_entry(again, directory) || !(again.attributes & attr_directory)) {
        con_puts(missing_text);
        return 1;
    }

    if (is_directory_empty(volume, directory) == 0) {
        con_puts("Das Verzeichnis ist nicht leer. L\x94schen Sie erst alle Dateien.\n");
        return 1;
    }

    if (volume.fat_type == fat_folder) {
        uint16_t error = 0;
        if (folder_remove(volume, directory, error) != 0) {
            folder_print_error(error);
            return 1;
        }
        con_puts("Ok.\n");
        return 0;
    }
    delete_file(volume, directory.long_name, parent);
    return finish_with(drive, "Ok.\n");
}

int main(int argc, char** argv) { return run_program(argc, argv, fentor_main); }
