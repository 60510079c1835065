#include "common/frame.h"

#include <cstring>

#include "cache/cache.h"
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
const char forbidden_chars_text[] =
    "Ein Dateiname darf keines der folgenden Zeichen enthalten /\\:*?\"<>|\n";

void print_usage(const ProgramFrame& frame) {
    con_printf(frame.banner, tools_version);
    // The notice line between the banner and the usage line has no text.
    con_puts(frame.usage_line);
    con_puts(frame.description_line);
    con_puts("Es gibt keine Optionen.\n");
    dos_exit(0);
}

void check_options(const ProgramFrame& frame, const char* argument) {
    char letter = argument[0] == '/' ? argument[1] : '\0';
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    if (letter == '?' || letter == 'H') print_usage(frame);
    con_puts("Unbekannte Option.\n");
    dos_exit(1);
}

std::vector<std::string> name_arguments(const ProgramFrame& frame,
                                        const std::vector<std::string>& args) {
    std::vector<std::string> names;
    for (const std::string& arg : args) {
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
    far_free(short_path);
    return true;
}

bool has_forbidden_char(const std::string& name) {
    return name.find_first_of("/\\:*?\"<>|") != std::string::npos;
}

std::string without_trailing_dots(const std::string& name) {
    std::size_t end = name.find_last_not_of('.');
    return end == std::string::npos ? std::string() : name.substr(0, end + 1);
}

bool is_dot_name(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

uint16_t entry_slot_count(const char* long_name, bool with_long_name) {
    if (!with_long_name) return 1;
    std::size_t length = std::strlen(long_name);
    return static_cast<uint16_t>((length + 12) / 13 + 1);
}

bool same_entry(const EntryInfo& a, const EntryInfo& b) {
    return a.start_cluster == b.start_cluster && std::memcmp(a.short_base, b.short_base, 8) == 0 &&
           std::memcmp(a.short_ext, b.short_ext, 3) == 0;
}

namespace {

bool free_clusters_at_least(Volume& volume, uint32_t wanted) {
    return wanted == 0 || count_free_clusters(volume, wanted) >= wanted;
}

}  // namespace

bool cluster_in_use(Volume& volume, uint32_t cluster) {
    if (cluster < 2 || cluster >= volume.cluster_limit) return false;
    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_20);
    // An unreadable FAT sector counts as "not in use": nothing is freed that
    // is not known to be allocated.
    if (cached_read(volume.drive, fat_sector_of(volume, cluster), 1, buffer.get()) != 0) return false;
    uint32_t value = get_fat_entry(volume, buffer.get(), cluster);
    if (fat_entry_split) value = complete_split_read(volume, cluster, value);
    return (value & fat_entry_mask) != 0;
}

int check_entry_room(Volume& volume, const EntryInfo& directory, uint16_t slots,
                     const DirCursor* freed_at, uint16_t freed_count, uint32_t extra_clusters) {
    const uint16_t per_sector = volume.dir_entries_per_sector;
    const bool fixed_root = directory.start_cluster == 0 && volume.fat_type != fat32;
    uint32_t cluster = directory.start_cluster;
    if (cluster == 0 && volume.fat_type == fat32) cluster = volume.root_cluster;
    const uint32_t sectors = fixed_root ? volume.root_sectors : volume.sectors_per_cluster;

    FarPtr<uint8_t[]> buffer = far_bytes(volume.bytes_per_sector);
    if (!buffer) lib_fatal(msg_no_memory_39);

    // One flag per slot in directory order, as the free-run search of entry
    // creation sees the directory: 0x00 and 0xE5 slots are free.
    std::vector<uint8_t> free_slot;
    std::size_t freed_index = SIZE_MAX;
    ChainGuard guard;
    for (;;) {
        uint32_t first = fixed_root ? volume.first_root_sector : cluster_to_sector(volume, cluster);
        for (uint32_t s = 0; s < sectors; ++s) {
            if (cached_read(volume.drive, first + s, 1, buffer.get()) != 0)
                lib_fatal(msg_directory_unreadable_40);
            for (uint16_t e = 0; e < per_sector; ++e) {
                if (freed_at && freed_at->cluster == (fixed_root ? 0 : cluster) &&
                    freed_at->sector_index == s && freed_at->entry_index == e + 1u)
                    freed_index = free_slot.size();
                uint8_t first_byte = buffer[e * 32u];
                free_slot.push_back(first_byte == entry_end || first_byte == deleted_mark);
            }
        }
        if (fixed_root) break;
        ChainPosition position{cluster, first};
        if (next_cluster(volume, position) != 0) break;
        cluster = position.cluster;
        if (!chain_guard_step(volume, guard, cluster)) break;
    }
    if (freed_index != SIZE_MAX) {
        for (uint16_t i = 0; i < freed_count && i <= freed_index; ++i) free_slot[freed_index - i] = 1;
    }

    uint32_t run = 0;
    for (uint8_t is_free : free_slot) {
        run = is_free ? run + 1 : 0;
        if (run >= slots) return free_clusters_at_least(volume, extra_clusters) ? room_ok : room_drive_full;
    }
    if (fixed_root) return room_root_full;
    // The run at the end of the chain continues into appended clusters.
    const uint32_t per_cluster = static_cast<uint32_t>(per_sector) * volume.sectors_per_cluster;
    uint32_t grow = per_cluster ? (slots - run + per_cluster - 1) / per_cluster : 1;
    return free_clusters_at_least(volume, grow + extra_clusters) ? room_ok : room_drive_full;
}
