// Redirected drives through the long-name services: the mount, directory
// scans as FAT scans look, and the paths that name their entries.
#include "folder/folder.h"

#include <cstring>
#include <unordered_map>
#include <vector>

#include "cdrom/cdrom.h"
#include "platform/platform.h"
#include "volume/codepage.h"

namespace {

// Scan positions past the end: an exact look-up that was answered, and a
// scan that has met the directory's end.
constexpr uint32_t position_answered = 0xFFFFFFFF;
// Entries a redirected drive may have: hidden, system and directories too.
constexpr uint8_t every_entry = attr_hidden | attr_system | attr_directory;

// The numbers that stand for paths: index + 1 into the list.
struct PathNumbers {
    std::vector<std::string> paths;
    std::unordered_map<std::string, uint32_t> numbers;
};
PathNumbers& path_numbers() {
    static PathNumbers numbers;
    return numbers;
}

uint32_t number_of(const std::string& path) {
    PathNumbers& n = path_numbers();
    auto it = n.numbers.find(path);
    if (it != n.numbers.end()) return it->second;
    n.paths.push_back(path);
    const auto number = static_cast<uint32_t>(n.paths.size());
    n.numbers.emplace(path, number);
    return number;
}

std::string drive_root(const Volume& volume) { return std::string(1, char('A' + volume.drive)) + ":\\"; }

// The path of a directory without its last backslash, for joining.
std::string directory_path(const Volume& volume, uint32_t id) {
    std::string path = folder_path(volume, id);
    if (path.size() > 3) return path;
    return path.substr(0, 2);
}

std::string parent_of(const std::string& path) {
    const size_t at = path.rfind('\\');
    return at == std::string::npos || at <= 2 ? std::string() : path.substr(0, at);
}

// The root is 0 ("E:" or "E:\\" as a path); every other directory its number.
uint32_t number_of_directory(const std::string& path) { return path.size() <= 3 ? 0 : number_of(path); }

void entry_from_find(const Volume& volume, uint32_t directory, const LfnFindData& found, EntryInfo& entry) {
    entry = EntryInfo{};
    std::strncpy(entry.long_name, found.long_name, long_name_max);
    entry.long_name[long_name_max] = 0;
    int n = 0;
    for (; n < long_name_max && found.unicode_name[n]; ++n) entry.unicode_name[n] = found.unicode_name[n];
    entry.unicode_name[n] = 0;
    std::memset(entry.short_base, ' ', 8);
    std::memset(entry.short_ext, ' ', 3);
    const bool dots = std::strcmp(found.short_name, ".") == 0 || std::strcmp(found.short_name, "..") == 0;
    const char* dot = dots ? nullptr : std::strchr(found.short_name, '.');
    const size_t base = dot ? size_t(dot - found.short_name) : std::strlen(found.short_name);
    std::memcpy(entry.short_base, found.short_name, base < 8 ? base : 8);
    if (dot) {
        const size_t ext = std::strlen(dot + 1);
        std::memcpy(entry.short_ext, dot + 1, ext < 3 ? ext : 3);
    }
    entry.attributes = found.attributes;
    entry.write_time = found.write_time;
    entry.write_date = found.write_date;
    entry.file_size = static_cast<uint32_t>(found.size);
    entry.file_size_high = static_cast<uint32_t>(found.size >> 32);
    if (std::strcmp(found.short_name, ".") == 0) {
        entry.start_cluster = directory;
    } else if (std::strcmp(found.short_name, "..") == 0) {
        entry.start_cluster = number_of_directory(parent_of(folder_path(volume, directory)));
    } else {
        entry.start_cluster = number_of(directory_path(volume, directory) + "\\" + found.short_name);
    }
}

bool entry_matches(const EntryInfo& entry, const char* pattern, uint16_t flags) {
    if ((flags & scan_directories_only) && !(entry.attributes & attr_directory)) return false;
    if (!pattern) return true;
    const char* tested = (flags & scan_short_name) ? format_short_name(entry) : entry.long_name;
    return (flags & scan_exact) ? match_exact(tested, pattern) != 0 : match_wildcard(tested, pattern) != 0;
}

// Searches kept open between the calls of a scan, found again by the
// directory and the position the scan's cursor stands at. A cursor that
// is dropped leaves its search here until a newer one takes its place.
struct OpenSearch {
    bool open = false;
    uint8_t drive = 0;
    uint32_t directory = 0;
    uint32_t position = 0;
    uint16_t handle = 0;
    uint64_t used = 0;
};
constexpr int open_searches_max = 16;
OpenSearch open_searches[open_searches_max];
uint64_t search_clock = 0;

OpenSearch& free_search() {
    OpenSearch* oldest = &open_searches[0];
    for (OpenSearch& s : open_searches) {
        if (!s.open) return s;
        if (s.used < oldest->used) oldest = &s;
    }
    dos_lfn_find_close(oldest->handle);
    oldest->open = false;
    return *oldest;
}

// The next entry of the directory at the scan's position, or false at its
// end (or when the directory cannot be read).
bool next_found(const Volume& volume, DirCursor& cursor, LfnFindData& found) {
    OpenSearch* search = nullptr;
    for (OpenSearch& s : open_searches)
        if (s.open && s.drive == volume.drive && s.directory == cursor.cluster && s.position == cursor.sector_index) {
            search = &s;
            break;
        }
    uint16_t error = 0;
    if (search) {
        if (dos_lfn_find_next(search->handle, found, error)) {
            dos_lfn_find_close(search->handle);
            search->open = false;
            return false;
        }
    } else {
        // A scan that starts, or one whose search was given up: it begins
        // anew and steps over what the cursor has passed.
        search = &free_search();
        const std::string pattern = directory_path(volume, cursor.cluster) + "\\*";
        if (dos_lfn_find_first(pattern.c_str(), every_entry, 0, search->handle, found, error)) return false;
        search->open = true;
        search->drive = volume.drive;
        search->directory = cursor.cluster;
        for (uint32_t k = 0; k < cursor.sector_index; ++k)
            if (dos_lfn_find_next(search->handle, found, error)) {
                dos_lfn_find_close(search->handle);
                search->open = false;
                return false;
            }
    }
    ++cursor.sector_index;
    search->position = cursor.sector_index;
    search->used = ++search_clock;
    return true;
}

void mark_empty(EntryInfo& entry) {
    entry.long_name[0] = 0;
    entry.unicode_name[0] = 0;
    entry.short_base[0] = 0;
    entry.short_ext[0] = 0;
}

bool same_unicode(const uint16_t* a, const uint16_t* b) {
    for (; *a == *b; ++a, ++b)
        if (!*a) return true;
    return false;
}

// The same name as DOS compares names: without regard to case.
bool same_unicode_any_case(const uint16_t* a, const uint16_t* b) {
    for (; *a == *b || name_case_key(*a) == name_case_key(*b); ++a, ++b)
        if (!*a) return true;
    return false;
}

// One name of a directory, looked up by the drive (not searched for): by
// its host form when unicode is given, else by its code-page form. The
// entry in result; an empty one when there is none.
void find_one(Volume& volume, uint32_t directory, const char* name, const uint16_t* unicode, EntryInfo& result) {
    mark_empty(result);
    LfnFindData found{};
    const std::string path = directory_path(volume, directory) + "\\" + name;
    uint16_t handle = 0, error = 0;
    if (dos_lfn_find_first(path.c_str(), every_entry, 0, handle, found, error, unicode)) return;
    dos_lfn_find_close(handle);
    entry_from_find(volume, directory, found, result);
}

}  // namespace

int folder_drive_check(uint8_t drive) {
    uint16_t attribute = 0;
    if (dos_device_attribute(static_cast<uint8_t>(drive + 1), attribute) || !(attribute & 0x1000)) return 0;
    if (cd_drive_check(drive)) return 0;
    LfnVolumeInfo info{};
    uint16_t error = 0;
    const std::string root = std::string(1, char('A' + drive)) + ":\\";
    return !dos_lfn_volume_info(root.c_str(), info, error) && (info.flags & 0x4000) ? 1 : 0;
}

void folder_mount(uint8_t drive, Volume& volume) {
    volume = Volume{};
    volume.drive = drive;
    volume.fat_type = fat_folder;
    // No label: the listing says the drive has no name.
    std::memset(volume.label, ' ', 11);
    volume.bytes_per_sector = 512;
    volume.sectors_per_cluster = 64;
    volume.dir_entries_per_sector = 16;
    DosFreeSpace space{};
    uint16_t error = 0;
    const std::string root = std::string(1, char('A' + drive)) + ":\\";
    if (!dos_get_free_space(root.c_str(), space, error)) {
        const uint64_t total = uint64_t{space.total_clusters} * space.sectors_per_cluster;
        volume.total_sectors = total > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
        volume.cluster_limit = volume.total_sectors / volume.sectors_per_cluster + 2;
    }
}

std::string folder_path(const Volume& volume, uint32_t id) {
    const PathNumbers& n = path_numbers();
    if (id == 0 || id > n.paths.size()) return drive_root(volume);
    return n.paths[id - 1];
}

std::string folder_child_path(const Volume& volume, const EntryInfo& directory, const char* name) {
    return directory_path(volume, directory.start_cluster) + "\\" + name;
}

EntryInfo folder_read_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags) {
    EntryInfo result;
    mark_empty(result);
    if (cursor->sector_index == position_answered) return result;
    LfnFindData found{};
    if (pattern && (flags & scan_exact) && !has_wildcard(pattern) && std::strcmp(pattern, ".") != 0 &&
        std::strcmp(pattern, "..") != 0) {
        cursor->sector_index = position_answered;
        find_one(volume, cursor->cluster, pattern, nullptr, result);
        if (result.long_name[0] && !entry_matches(result, pattern, flags)) mark_empty(result);
        return result;
    }
    while (next_found(volume, *cursor, found)) {
        entry_from_find(volume, cursor->cluster, found, result);
        if (entry_matches(result, pattern, flags)) return result;
    }
    cursor->sector_index = position_answered;
    mark_empty(result);
    return result;
}

bool folder_refresh(Volume& volume, const EntryInfo& parent, const char* name, EntryInfo& entry) {
    EntryInfo found;
    const uint16_t* unicode = entry.unicode_name[0] ? entry.unicode_name : nullptr;
    find_one(volume, parent.start_cluster, name, unicode, found);
    if (!found.long_name[0] || (unicode && !same_unicode(found.unicode_name, unicode))) return false;
    entry = found;
    return true;
}

bool folder_find_same_name(Volume& volume, const EntryInfo& parent, EntryInfo& entry) {
    if (folder_refresh(volume, parent, entry.long_name, entry)) return true;
    if (!entry.unicode_name[0]) return false;
    // Another case of the name: the code-page form finds it, unless two
    // names of the directory meet in that form; then the directory is read.
    EntryInfo found;
    find_one(volume, parent.start_cluster, entry.long_name, nullptr, found);
    if (!found.long_name[0]) return false;
    if (!same_unicode_any_case(found.unicode_name, entry.unicode_name)) {
        DirCursor cursor = fresh_cursor(parent);
        do found = folder_read_dir_entry(volume, nullptr, &cursor, scan_wildcards);
        while (found.long_name[0] && !same_unicode_any_case(found.unicode_name, entry.unicode_name));
        if (!found.long_name[0]) return false;
    }
    entry = found;
    return true;
}

uint16_t folder_make_directory(Volume& volume, const EntryInfo& parent, EntryInfo& directory, uint16_t& error) {
    const std::string path = folder_child_path(volume, parent, directory.long_name);
    if (dos_lfn_mkdir(path.c_str(), directory.unicode_name[0] ? directory.unicode_name : nullptr, error)) return 1;
    if (!folder_refresh(volume, parent, directory.long_name, directory)) {
        error = dos_error_path_not_found;
        return 1;
    }
    return 0;
}

uint16_t folder_remove(Volume& volume, const EntryInfo& entry, uint16_t& error) {
    const std::string path = folder_path(volume, entry.start_cluster);
    if ((entry.attributes & attr_read_only) &&
        dos_lfn_set_attributes(path.c_str(), static_cast<uint8_t>(entry.attributes & 0x26), error))
        return 1;
    const bool failed =
        (entry.attributes & attr_directory) ? dos_lfn_rmdir(path.c_str(), error) : dos_lfn_delete(path.c_str(), error);
    if (failed && (entry.attributes & attr_read_only)) {
        uint16_t ignored = 0;
        dos_lfn_set_attributes(path.c_str(), static_cast<uint8_t>(entry.attributes & 0x27), ignored);
    }
    return failed ? 1 : 0;
}

uint16_t folder_rename(Volume& volume, const EntryInfo& directory, const EntryInfo& entry, const char* new_name,
                       uint16_t& error) {
    const std::string from = folder_path(volume, entry.start_cluster);
    const std::string to = folder_child_path(volume, directory, new_name);
    return dos_lfn_rename(from.c_str(), to.c_str(), nullptr, error) ? 1 : 0;
}

void folder_print_error(uint16_t error) {
    const char* what;
    switch (error) {
        case dos_error_file_not_found: what = "Datei nicht gefunden"; break;
        case dos_error_path_not_found: what = "Pfad nicht gefunden"; break;
        case dos_error_access_denied: what = "Zugriff verweigert"; break;
        case dos_error_write_protected: what = "Laufwerk ist schreibgesch\x81tzt"; break;
        case dos_error_disk_full: what = "Laufwerk voll"; break;
        case dos_error_file_exists: what = "Datei existiert bereits"; break;
        default: what = "Fehler"; break;
    }
    con_printf("%s (DOS-Fehler %u)!\n", what, unsigned{error});
}
