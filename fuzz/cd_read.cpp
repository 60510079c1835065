// Fuzz target: CD-ROM mount, a full walk of both trees and the translation
// of ISO 9660 paths into the Joliet tree.
//
// Input: a 256-byte script header, then the ISO image (its zero tail may be
// left out: the frame pads it to the volume space size of its primary
// descriptor). Header byte 0: bit 0 ISO 9660 only, bit 2 cache off, bits
// 4-5 code page (850, 437, 852, 866), bits 3, 6 and 7 all set the cache in
// virtual memory (three blocks). Then
// NUL-separated strings: the DOS current directory of E: (ISO 9660 names),
// then paths to resolve, up to an empty string.
//
// The run mounts E: once with Joliet off to walk the ISO 9660 tree, then as
// the header says; it walks that tree, resolves the header's paths and the
// current directory, finds entries by extent, and translates every ISO 9660
// directory path the first walk found into the Joliet tree (or, on a disc
// read with Rock Ridge names, into that tree), and reads the runs of
// blocks of the files found.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cdrom/cdrom.h"
#include "harness.h"
#include "kinds/kinds.h"
#include "platform/platform.h"

namespace {

constexpr uint16_t code_pages[4] = {850, 437, 852, 866};
constexpr uint8_t drive_e = 4;
constexpr size_t translations_per_walk = 12;

void resolve_and_free(Volume& volume, const char* path, uint16_t flags) {
    char long_path[path_max];
    EntryInfo found{};
    char* short_path = resolve_path(volume, path, long_path, found, flags);
    if (short_path) far_free(short_path);
}

// A file's data run by run, as the copy reads it: the first block of each
// run is read (a run outside the volume shows as a transfer outside it).
constexpr uint32_t runs_read_max = 64;
void read_runs(Volume& volume, const EntryInfo& file) {
    CdFileRuns runs;
    if (cd_runs_start(volume, file, runs) != 0) return;
    uint64_t left = (entry_size(file) + cd_block_bytes - 1) / cd_block_bytes;
    static uint8_t block[cd_block_bytes];
    for (uint32_t n = 0; left > 0 && n < runs_read_max; ++n) {
        if (cd_runs_next(volume, runs) != 0) return;
        if (runs.blocks_left > left) wfuzz::report_finding("a file's runs give more blocks than its size");
        cd_read_sectors(volume, runs.block, 1, block);
        left -= runs.blocks_left;
        cd_runs_take(runs, runs.blocks_left);
    }
}

EntryInfo root_of(Volume& volume) {
    EntryInfo root{};
    char long_path[path_max];
    char* short_path = resolve_path(volume, "E:\\", long_path, root, scan_exact);
    if (short_path) far_free(short_path);
    return root;
}

}  // namespace

int fuzz_cd_read(const uint8_t* data, size_t size) {
    if (size < wfuzz::cd_read_header_bytes + 17 * 2048) return 0;
    const uint8_t mode = data[0];
    const std::vector<std::string> strings = wfuzz::header_strings(data + 1, wfuzz::cd_read_header_bytes - 1);
    // Kept between inputs: a volume of some MiB taken afresh from the heap
    // every time costs more than the run itself.
    static std::vector<uint8_t> image, before;
    image.assign(data + wfuzz::cd_read_header_bytes, data + size);
    wfuzz::fit_iso_image(image);
    before = image;

    wfuzz::RunSettings settings;
    settings.drive = drive_e;
    settings.cdrom = true;
    settings.cache_off = mode & 4;
    settings.virtual_memory = (mode & 0xC8) == 0xC8;
    settings.code_page = code_pages[(mode >> 4) & 3];
    settings.cwd = strings.empty() ? std::string() : strings[0];

    wfuzz::RunRecord run = wfuzz::run_on_image(settings, image, [&] {
        // The ISO 9660 tree first: its directory paths are what DOS holds
        // as the current directory of a CD-ROM drive.
        std::vector<std::string> iso_directories{"E:\\"};
        {
            const uint16_t saved = iso_only;
            iso_only = 1;
            Volume iso{};
            mount_volume(drive_e, iso);
            iso_only = saved;
            wfuzz::walk_tree(iso, root_of(iso), wfuzz::WalkLimits{}, [&](const EntryInfo& e, const std::string& path) {
                if ((e.attributes & attr_directory) && !wfuzz::is_dot(e.long_name) &&
                    iso_directories.size() < translations_per_walk)
                    iso_directories.push_back("E:" + path + "\\");
            });
        }

        Volume volume{};
        mount_volume(drive_e, volume);
        const EntryInfo root = root_of(volume);
        std::vector<std::string> found_paths;
        std::vector<EntryInfo> files;
        wfuzz::walk_tree(volume, root, wfuzz::WalkLimits{}, [&](const EntryInfo& e, const std::string& path) {
            if (found_paths.size() < translations_per_walk) found_paths.push_back("E:" + path);
            if (!(e.attributes & attr_directory) && files.size() < 8) files.push_back(e);
        });
        for (size_t i = 1; i < strings.size(); ++i) {
            resolve_and_free(volume, strings[i].c_str(), 0);
            resolve_and_free(volume, strings[i].c_str(), 1);
        }
        resolve_and_free(volume, nullptr, 0);
        for (const std::string& p : found_paths) resolve_and_free(volume, p.c_str(), 1);
        for (const EntryInfo& f : files) {
            DirCursor cursor = fresh_cursor(root);
            EntryInfo e{};
            cd_find_by_extent(volume, e, f.start_cluster, cursor);
            read_runs(volume, f);
        }
        if (volume.cd_format == cd_joliet) {
            char joliet_path[cd_path_max];
            for (const std::string& p : iso_directories) {
                EntryInfo e = cd_iso_path_to_joliet(volume, p.c_str(), joliet_path);
                if (strnlen(joliet_path, cd_path_max) >= static_cast<size_t>(cd_path_max))
                    wfuzz::report_finding("Joliet path not terminated");
                (void)e;
            }
            if (strings.size() > 1) cd_iso_path_to_joliet(volume, strings[1].c_str(), joliet_path);
        }
        if (volume.rock_ridge) {
            char rock_ridge_path[cd_path_max];
            for (const std::string& p : iso_directories) {
                cd_iso_path_to_rock_ridge(volume, p.c_str(), rock_ridge_path);
                if (strnlen(rock_ridge_path, cd_path_max) >= static_cast<size_t>(cd_path_max))
                    wfuzz::report_finding("Rock Ridge path not terminated");
            }
            if (strings.size() > 1) cd_iso_path_to_rock_ridge(volume, strings[1].c_str(), rock_ridge_path);
        }
    });

    if (image != before) wfuzz::report_finding("a CD-ROM run changed the image");
    if (!wfuzz::failed_transfers(run.console).writes.empty()) wfuzz::report_finding("a CD-ROM run wrote a sector");
    return 0;
}

#ifndef WENDEL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_cd_read(data, size);
    for (const std::string& f : wfuzz::findings()) std::fprintf(stderr, "finding: %s\n", f.c_str());
    if (!wfuzz::findings().empty()) std::abort();
    return 0;
}
#endif
