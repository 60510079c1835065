// Dorvik: gives one file or subdirectory of a FAT volume a new long name in
// its own directory: an entry with the new name, a fresh alias and
// everything else of the old entry is written, and then the old 8.3 entry
// and its long-name entries are marked deleted; the file's clusters are
// never touched.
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

const char not_found_text[] = "Datei nicht gefunden\n";
const char cannot_rename_text[] = "Dieses Verzeichnis kann nicht umbenannt werden!\n";
const char bad_name_text[] = "Ung\x81ltiger Dateiname!\n";
const char exists_text[] = "Datei existiert bereits. Abbruch.\n";

bool same_slot(const DirCursor& a, const DirCursor& b) {
    return a.cluster == b.cluster && a.sector_index == b.sector_index && a.entry_index == b.entry_index;
}

// The new name as entry creation takes it (trailing dots dropped; a name of
// dots alone would become no name at all), or the text that refuses it.
const char* refuse_new_name(Volume& volume, const std::string& directory_path, const std::string& target,
                            std::string& new_name) {
    if (has_forbidden_char(target)) return forbidden_chars_text;
    new_name = without_trailing_dots(target);
    if (new_name.empty() || new_name.size() > static_cast<std::size_t>(long_name_max)) return bad_name_text;
    if (!path_fits_with(volume, directory_path.c_str(), new_name.c_str())) return path_too_long_text;
    return nullptr;
}

// Finds the entry to rename in its directory (cursor: just behind its 8.3
// slot) and makes sure that no other entry has the new name: 0 when the
// rename may go on, else the exit code, the refusal printed.
int find_old_and_new(Volume& volume, uint8_t drive, const EntryInfo& directory, const EntryInfo& entry,
                     const std::string& new_name, DirCursor& cursor) {
    DirCursor target_cursor = fresh_cursor(directory);
    EntryInfo existing = read_dir_entry(volume, new_name.c_str(), &target_cursor, scan_exact);
    cursor = fresh_cursor(directory);
    EntryInfo old_entry = read_dir_entry(volume, entry.long_name, &cursor, scan_exact);
    if (old_entry.long_name[0] == '\0' || !same_entry(old_entry, entry)) {
        con_puts(not_found_text);
        return 1;
    }
    if (existing.long_name[0] == '\0') return 0;
    if (existing.start_cluster != old_entry.start_cluster) {
        con_puts("Es gibt schon eine Datei mit diesem Namen!\n");
        return 1;
    }
    // Another entry with the same first cluster (two empty files): the new
    // entry would be refused, so the old one is left as it is.
    if (!same_slot(target_cursor, cursor)) {
        con_puts(exists_text);
        unlock_drive(drive);
        return 1;
    }
    return 0;
}

// A folder drive renames through its own services, in one step.
int rename_on_folder(Volume& volume, const EntryInfo& directory, const EntryInfo& entry, const std::string& new_name) {
    uint16_t error = 0;
    if (folder_rename(volume, directory, entry, new_name.c_str(), error) != 0) {
        if (error == dos_error_access_denied || error == dos_error_file_exists)
            con_puts(exists_text);
        else
            folder_print_error(error);
        return 1;
    }
    con_puts("Ok\n");
    return 0;
}

// Makes sure first that the new entry will fit, counting the old slots as
// free, so that a full root area, a full drive or a directory chain that
// cannot grow is told before anything changes; then renames. at: the old
// entry's 8.3 slot.
int rename_on_fat(Volume& volume, uint8_t drive, const EntryInfo& directory, const DirCursor& at,
                  const EntryInfo& entry, const std::string& new_name) {
    const EntryRoom room = rename_room(volume, directory, at, entry, entry_slot_count(new_name.c_str(), true));
    if (room != room_in_directory) {
        if (room == no_room_in_root)
            lib_message(msg_root_full, static_cast<unsigned>(volume.root_entries));
        else
            lib_message(room);
        unlock_drive(drive);
        return 1;
    }

    EntryInfo renamed{};
    const uint16_t result = rename_entry(volume, directory, at, entry, new_name.c_str(), renamed);
    if (result == create_ok) return finish_with(drive, "Ok\n");
    // A failed write has been reported by the sector layer; the old name is
    // still there.
    if (result != rename_not_written) con_puts(exists_text);
    unlock_drive(drive);
    return 1;
}

}  // namespace

int dorvik_main(const std::vector<std::string>& args) {
    std::vector<std::string> names = name_arguments(dorvik_frame, args);
    if (names.size() < 2) {
        con_puts(dorvik_frame.missing_name);
        return 1;
    }
    const std::string& source = names.front();
    const std::string& target = names.back();
    note_paths_used(names, {source, target});

    Volume volume;
    uint8_t drive = 0;
    if (mount_fat_drive(source.c_str(), volume, drive) != 0) return 1;

    if (source.find_first_of("*?") != std::string::npos) {
        con_puts("Sorry, keine Jokerzeichen (?,*) erlaubt\n");
        return 1;
    }

    lock_drive(drive);

    EntryInfo entry{};  // the source as the path names it
    if (!resolve_entry(volume, source.c_str(), entry)) {
        con_puts(not_found_text);
        return 1;
    }

    SplitPath split = split_path(source);
    // Without a backslash the directory is the DOS current directory of the
    // drive, also after a drive prefix.
    std::string directory_path = split.parent.find('\\') == std::string::npos ? std::string() : split.parent;
    EntryInfo directory{};
    // A directory part that names a file would make its data be read and
    // written as directory slots.
    if (!resolve_entry(volume, directory_path.c_str(), directory) || !(directory.attributes & attr_directory)) {
        con_puts(not_found_text);
        return 1;
    }

    // Entry creation drops trailing dots; the name is taken in that form
    // for the existence test too.
    std::string new_name;
    if (const char* refusal = refuse_new_name(volume, directory_path, target, new_name)) {
        con_puts(refusal);
        unlock_drive(drive);
        return 1;
    }

    // The root directory has no entry of its own (its long name is empty, and
    // an empty pattern would match the first entry of the directory); "." and
    // ".." are the directory's own links.
    if (entry.long_name[0] == '\0' || is_dot_name(entry.long_name)) {
        con_puts(cannot_rename_text);
        return 1;
    }
    if (split.name.empty()) {  // ends with a backslash: not an entry of directory_path
        con_puts(not_found_text);
        return 1;
    }

    DirCursor cursor{};
    if (const int refused = find_old_and_new(volume, drive, directory, entry, new_name, cursor)) return refused;
    if (volume.fat_type == fat_folder) return rename_on_folder(volume, directory, entry, new_name);
    cursor.entry_index = static_cast<uint16_t>(cursor.entry_index - 1);
    return rename_on_fat(volume, drive, directory, cursor, entry, new_name);
}

int main(int argc, char** argv) { return run_program(argc, argv, dorvik_main); }
