// Fuzz target: FAT mount and a full read of the volume.
//
// Input: a 256-byte script header, then the image (its zero tail may be left
// out: the frame pads the volume to the size the boot sector claims).
// Header byte 0: bits 0-1 flags for the path lookups (0, 1, 3, 3), bit 2
// cache off, bits 4-5 code page (850, 437, 852, 866), bits 3, 6 and 7 all
// set the cache in virtual memory (three blocks). Then NUL-separated
// strings: the DOS current directory of C:, then paths to resolve, up to an
// empty string.
//
// The run mounts C:, walks the whole tree with read_dir_entry, follows every
// chain with next_cluster, resolves the header's paths, the current
// directory and the long and short paths of what the walk found, and asks
// the read-only questions the writing programs ask before they write (room
// for an entry, an alias, emptiness, free clusters). Reading must never
// change the image, and no transfer may reach outside the volume.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/cache.h"
#include "harness.h"
#include "kinds/kinds.h"
#include "platform/platform.h"
#include "volume/codepage.h"

namespace {

constexpr uint16_t code_pages[4] = {850, 437, 852, 866};
constexpr uint16_t lookup_flags[4] = {0, 1, 3, 3};

// Paths of entries that the walk hands on to the lookups.
constexpr size_t lookups_per_walk = 16;

void resolve_and_free(Volume& volume, const char* path, uint16_t flags) {
    char long_path[path_max];
    EntryInfo found{};
    char* short_path = resolve_path(volume, path, long_path, found, flags);
    if (!short_path) return;
    if (strnlen(short_path, path_max) >= static_cast<size_t>(path_max))
        wfuzz::report_finding("short path not terminated");
    if (strnlen(long_path, path_max) >= static_cast<size_t>(path_max))
        wfuzz::report_finding("long path not terminated");
    // The short path names the same entry through the 8.3 names.
    char again_long[path_max];
    EntryInfo again{};
    char* again_short = resolve_path(volume, short_path, again_long, again, scan_exact | scan_short_name);
    if (again_short) far_free(again_short);
    far_free(short_path);
}

void read_volume(Volume& volume, const std::vector<std::string>& strings, uint16_t flags) {
    char root_long[path_max];
    EntryInfo root{};
    char* root_short = resolve_path(volume, "C:\\", root_long, root, scan_exact);
    if (!root_short) return;
    far_free(root_short);

    std::vector<std::string> found_paths;
    std::vector<EntryInfo> directories{root};
    wfuzz::walk_tree(volume, root, wfuzz::WalkLimits{}, [&](const EntryInfo& e, const std::string& path) {
        wfuzz::walk_chain(volume, e.start_cluster, volume.cluster_limit);
        if (found_paths.size() < lookups_per_walk) found_paths.push_back("C:" + path);
        if ((e.attributes & attr_directory) && !wfuzz::is_dot(e.long_name) && directories.size() < 16)
            directories.push_back(e);
    });

    for (size_t i = 1; i < strings.size(); ++i) resolve_and_free(volume, strings[i].c_str(), flags);
    resolve_and_free(volume, nullptr, flags);
    for (const std::string& p : found_paths) resolve_and_free(volume, p.c_str(), 1);

    // What the writers ask before they write, read-only all of it.
    const std::string name = strings.size() > 1 ? strings[1] : std::string("Neuer Ordner");
    for (const EntryInfo& dir : directories) {
        EntryInfo entry{};
        std::strncpy(entry.long_name, name.c_str(), long_name_max);
        oem_to_ucs2(entry.long_name, entry.unicode_name);
        entry_room(volume, dir, entry, nullptr, nullptr);
        make_short_alias(volume, dir, entry);
        if (dir.start_cluster != root.start_cluster) is_directory_empty(volume, dir);
    }
    count_free_clusters(volume, volume.cluster_limit);
    find_free_cluster(volume);
}

}  // namespace

int fuzz_fat_read(const uint8_t* data, size_t size) {
    if (size < wfuzz::fat_read_header_bytes + 64) return 0;
    const uint8_t mode = data[0];
    const std::vector<std::string> strings = wfuzz::header_strings(data + 1, wfuzz::fat_read_header_bytes - 1);
    // Kept between inputs: a volume of some MiB taken afresh from the heap
    // every time costs more than the run itself.
    static std::vector<uint8_t> image, before;
    image.assign(data + wfuzz::fat_read_header_bytes, data + size);
    const bool fitted = wfuzz::fit_fat_image(image);
    before = image;

    wfuzz::RunSettings settings;
    settings.cache_off = mode & 4;
    settings.virtual_memory = (mode & 0xC8) == 0xC8;
    settings.code_page = code_pages[(mode >> 4) & 3];
    settings.cwd = strings.empty() ? std::string() : strings[0];
    const uint16_t flags = lookup_flags[mode & 3];

    // Its number, as the boot sector gives it; the mount reads it also on a
    // volume that it then refuses.
    const uint16_t fsinfo = wfuzz::le16_at(image, 48);
    wfuzz::RunRecord run = wfuzz::run_on_image(settings, image, [&] {
        Volume volume{};
        if (mount_volume(settings.drive, volume) != 0) return;
        read_volume(volume, strings, flags);
    });

    if (image != before) wfuzz::report_finding("a read-only run changed the image");
    const wfuzz::FailedTransfers failed = wfuzz::failed_transfers(run.console);
    if (!failed.writes.empty()) wfuzz::report_finding("a read-only run wrote a sector");
    if (fitted) {
        // The FSInfo sector is read wherever the boot sector says it is, and
        // only its signatures decide; every other sector read lies inside
        // the volume.
        for (uint32_t s : failed.reads)
            if (s != fsinfo) wfuzz::report_finding("read outside the volume at sector " + std::to_string(s));
    }
    return 0;
}

#ifndef WENDEL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_fat_read(data, size);
    for (const std::string& f : wfuzz::findings()) std::fprintf(stderr, "finding: %s\n", f.c_str());
    if (!wfuzz::findings().empty()) std::abort();
    return 0;
}
#endif
