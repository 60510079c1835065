// Bimrel: makes one directory with a long name on a FAT volume. The parent
// is resolved by its long-name path; the new directory gets its entry with
// long-name entries and alias, its first cluster and its "." and "..".
#include <cstring>
#include <string>
#include <vector>

#include "common/frame.h"
#include "common/habits.h"
#include "fat/fat.h"
#include "folder/folder.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/messages.h"
#include "volume/volume.h"

namespace {

const char exists_text[] = "Verzeichnis existiert bereits!\n";
const char no_parent_text[] = "Pfad nicht gefunden!\n";
const char bad_name_text[] = "Ung\x81ltiger Verzeichnisname!\n";
const char drive_full_text[] = "Konnte Verzeichnis nicht erstellen. Laufwerk voll.\n";

// The parent path resolves to a directory. A path that goes on below a file
// resolves to that file, and its data must never be written as slots.
bool resolve_parent(Volume& volume, const std::string& parent_path, EntryInfo& parent) {
    return resolve_entry(volume, parent_path.c_str(), parent) && (parent.attributes & attr_directory);
}

// Takes back what a failed creation left: the entry in the parent (when it
// was written) and the new directory's cluster.
void undo_directory(Volume& volume, const EntryInfo& parent, const EntryInfo& made) {
    if (made.long_name[0] != '\0') {
        DirCursor cursor = fresh_cursor(parent);
        EntryInfo found = read_dir_entry(volume, made.long_name, &cursor, scan_exact);
        if (found.long_name[0] != '\0' && same_entry(found, made) && (found.attributes & attr_directory)) {
            delete_file(volume, made.long_name, parent);
            return;
        }
    }
    if (cluster_in_use(volume, made.start_cluster)) release_chain(volume, made);
}

// A folder drive makes the directory through its own services.
int make_on_folder(Volume& volume, const EntryInfo& parent, const std::string& name) {
    EntryInfo made{};
    std::memcpy(made.long_name, name.c_str(), name.size() + 1);
    oem_to_ucs2(made.long_name, made.unicode_name);
    uint16_t error = 0;
    if (folder_make_directory(volume, parent, made, error) != 0) {
        if (error == dos_error_disk_full)
            con_puts(drive_full_text);
        else if (error == dos_error_access_denied || error == dos_error_file_exists)
            con_puts(exists_text);
        else
            folder_print_error(error);
        return 1;
    }
    con_puts("Ok.\n");
    return 0;
}

// The first cluster is taken before the entry is written: make sure of the
// slots (and of the clusters to grow the parent) first, so that no cluster
// is left allocated without an entry. True when there is room; else the
// refusal is printed.
bool room_for_directory(Volume& volume, const EntryInfo& parent, const std::string& name) {
    const EntryRoom room = directory_room(volume, parent, entry_slot_count(name.c_str(), true));
    if (room == no_room_in_root)
        lib_message(msg_root_full, static_cast<unsigned>(volume.root_entries));
    else if (room == no_room_on_disk)
        con_puts(drive_full_text);
    else if (room == no_room_chain_damaged)
        lib_message(msg_fat_probably_damaged);
    return room == room_in_directory;
}

int make_on_fat(Volume& volume, uint8_t drive, const EntryInfo& parent, const std::string& name) {
    if (!room_for_directory(volume, parent, name)) return 1;
    EntryInfo made{};
    uint16_t result;
    try {
        result = make_directory(volume, parent, name.c_str(), made);
    } catch (const DosExit&) {
        // The fatal path (no memory, an unreadable sector) has printed its
        // message and written the cache back with the directory half made:
        // take back what it left, then end.
        try {
            undo_directory(volume, parent, made);
        } catch (const DosExit&) {
        }
        unlock_drive(drive);
        return 1;
    }
    if (result != 0) {
        switch (result) {
            case 1: con_puts(drive_full_text); break;
            case 2:
                // The entry was refused because the name exists; the cluster
                // taken for it is given back, so none is lost.
                if (cluster_in_use(volume, made.start_cluster)) release_chain(volume, made);
                con_puts(exists_text);
                break;
            default:
                undo_directory(volume, parent, made);
                con_puts("Konnte neues Verzeichnis nicht initialisieren! Neues Verzeichnis unbrauchbar!\n");
                break;
        }
        // Write back the consistent state and release the drive.
        unlock_drive(drive);
        return 1;
    }
    return finish_with(drive, "Ok.\n");
}

}  // namespace

int bimrel_main(const std::vector<std::string>& args) {
    std::vector<std::string> names = name_arguments(bimrel_frame, args);
    if (names.empty()) {
        con_puts(bimrel_frame.missing_name);
        return 1;
    }
    const std::string& argument = names.back();
    note_paths_used(names, {argument});

    Volume volume;
    uint8_t drive = 0;
    if (mount_fat_drive(argument.c_str(), volume, drive) != 0) return 1;
    lock_drive(drive);

    SplitPath split = split_path(argument);
    EntryInfo parent{};

    EntryInfo found{};
    if (resolve_entry(volume, argument.c_str(), found)) {
        con_puts(resolve_parent(volume, split.parent, parent) ? exists_text : no_parent_text);
        return 1;
    }

    if (has_forbidden_char(split.name)) {
        con_puts(forbidden_chars_text);
        return 1;
    }
    // Entry creation drops trailing dots: a name of dots alone would become
    // no name at all, and 'Alt.' is the directory 'Alt'.
    std::string name = without_trailing_dots(split.name);
    if (name.empty() || name.size() > static_cast<std::size_t>(long_name_max)) {
        con_puts(bad_name_text);
        return 1;
    }
    if (name != split.name && resolve_entry(volume, (split.parent + name).c_str(), found)) {
        con_puts(exists_text);
        return 1;
    }

    if (!resolve_parent(volume, split.parent, parent)) {
        con_puts(no_parent_text);
        return 1;
    }
    if (!path_fits_with(volume, split.parent.c_str(), name.c_str())) {
        con_puts(path_too_long_text);
        return 1;
    }

    if (volume.fat_type == fat_folder) return make_on_folder(volume, parent, name);
    return make_on_fat(volume, drive, parent, name);
}

int main(int argc, char** argv) { return run_program(argc, argv, bimrel_main); }
