// Fuzz target: the write path on a FAT image in memory.
//
// Input: a 512-byte script header, then the image (zero tail may be left
// out, as for the read target). Header byte 0: bit 0 the run once more with
// the cache the other way round (both must end alike), bit 2 cache off, bits
// 4-5 code page (850, 437, 852, 866), bits 3, 6 and 7 all set the cache in
// virtual memory (three blocks). From byte 1 on, operations until the header
// ends or an operation byte 0xFF:
//
//   0 make directory   dir, name
//   1 create file      dir, mode, clusters, attributes, name
//   2 delete file      dir, entry, style (0: delete_file, 1: remove_entry_and_chain at the entry)
//   3 rename           dir, entry, name
//   4 remove directory dir, entry
//   5 allocate and release a chain of clusters
//   6 replace          dir, entry, mode, clusters (create over an existing name)
//   7 make directory   dir, name (as 0, kept for a denser script)
//
// dir picks a directory of the tree (root first, in walk order), entry the
// n-th entry of it; both wrap around. A name is a length byte and bytes up to
// a NUL: with a length of 0 the bytes are the name, else they are repeated to
// that length. Every operation is done the way the programs do it (the same
// checks first, the same undo after a refusal); a fatal end stops the script.
//
// Afterwards only the FAT copies, the root area, the clusters of the data
// area and the FSInfo sector may have changed, and no transfer may have
// reached outside the volume.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cache/cache.h"
#include "fat/fat_window.h"
#include "harness.h"
#include "kinds/kinds.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/fat_layout.h"

namespace {

constexpr uint16_t code_pages[4] = {850, 437, 852, 866};
constexpr size_t max_operations = 24;
constexpr size_t max_directories = 32;

struct Script {
    const uint8_t* p;
    const uint8_t* end;

    bool done() const { return p >= end; }
    uint8_t byte() { return p < end ? *p++ : 0; }
    std::string name() {
        const uint8_t length = byte();
        std::string seed;
        while (p < end && *p != 0) seed += static_cast<char>(*p++);
        if (p < end) ++p;
        if (length == 0 || seed.empty()) return seed;
        std::string out;
        while (out.size() < length) out += seed[out.size() % seed.size()];
        return out;
    }
};

// A name as the programs accept it for a new entry: none of the characters
// DOS forbids, no trailing dots, 1 to 255 characters.
bool usable_name(std::string& name) {
    if (name.find_first_of("/\\:*?\"<>|") != std::string::npos) return false;
    const size_t end = name.find_last_not_of('.');
    if (end == std::string::npos) return false;
    name.resize(end + 1);
    return name.size() <= static_cast<size_t>(long_name_max);
}

struct Tree {
    std::vector<EntryInfo> directories;
};

Tree scan_tree(Volume& volume, const EntryInfo& root) {
    Tree t;
    t.directories.push_back(root);
    wfuzz::WalkLimits limits;
    limits.max_calls = 1500;
    wfuzz::walk_tree(volume, root, limits, [&](const EntryInfo& e, const std::string&) {
        if ((e.attributes & attr_directory) && !wfuzz::is_dot(e.long_name) && t.directories.size() < max_directories)
            t.directories.push_back(e);
    });
    return t;
}

// The n-th entry of a directory that passes the test, with the cursor just
// behind it (as read_dir_entry leaves it).
bool nth_entry(Volume& volume, const EntryInfo& dir, uint8_t n, bool (*test)(const EntryInfo&), EntryInfo& out,
               DirCursor& at) {
    std::vector<std::pair<EntryInfo, DirCursor>> seen;
    DirCursor cursor = fresh_cursor(dir);
    for (int calls = 0; calls < 600; ++calls) {
        EntryInfo e = read_dir_entry(volume, "*", &cursor, scan_wildcards);
        if (e.long_name[0] == 0) break;
        if (test(e)) seen.emplace_back(e, cursor);
        if (seen.size() > n) break;
    }
    if (seen.empty()) return false;
    out = seen[n % seen.size()].first;
    at = seen[n % seen.size()].second;
    return true;
}

bool is_file(const EntryInfo& e) { return !(e.attributes & (attr_directory | attr_volume_label)); }
bool is_subdirectory(const EntryInfo& e) { return (e.attributes & attr_directory) && !wfuzz::is_dot(e.long_name); }
bool is_named(const EntryInfo& e) { return !wfuzz::is_dot(e.long_name); }

uint32_t cluster_bytes(const Volume& volume) { return uint32_t{volume.sectors_per_cluster} * volume.bytes_per_sector; }

// As the copy program: the first cluster, the chain for the size, the entry;
// a refused entry gives its chain back.
void create_file(Volume& volume, const EntryInfo& dir, const std::string& name, uint8_t mode, uint8_t clusters,
                 uint8_t attributes, const EntryInfo* over) {
    EntryInfo created{};
    std::strncpy(created.long_name, name.c_str(), long_name_max);
    oem_to_ucs2(created.long_name, created.unicode_name);
    created.attributes =
        static_cast<uint8_t>(attr_archive | (attributes & (attr_read_only | attr_hidden | attr_system)));
    stamp_now(created);
    if (over) {
        std::memcpy(created.long_name, over->long_name, sizeof created.long_name);
        std::memcpy(created.unicode_name, over->unicode_name, sizeof created.unicode_name);
    }
    uint32_t first = 0;
    if (clusters > 0) {
        first = find_free_cluster(volume);
        if (first == 0) return;
        ChainPosition at{first, cluster_to_sector(volume, first)};
        const uint32_t appended = allocate_chain(volume, at, clusters, kind_file_data);
        wfuzz::trace("chain of %u clusters from %u for '%s': %u", clusters, static_cast<unsigned>(first),
                     created.long_name, static_cast<unsigned>(appended));
        created.start_cluster = first;
        if (appended < clusters) {
            if (appended > 0) release_chain(volume, created);
            return;
        }
        created.file_size = clusters * cluster_bytes(volume) - 1;
    }
    const EntryInfo offered = created;
    const uint16_t r = create_entry(volume, dir, created, mode & 3);
    wfuzz::trace("create '%s' mode %u: %u", created.long_name, mode & 3u, r);
    if (r != create_ok && first != 0) release_chain(volume, offered);
}

// As the rename program: the new entry must fit with the old slots counted
// free; then the library's rename, which refuses a name another entry has.
void rename_as_program(Volume& volume, const EntryInfo& dir, EntryInfo entry, DirCursor at, const std::string& name) {
    EntryInfo probe_entry = entry;
    std::strncpy(probe_entry.long_name, name.c_str(), long_name_max);
    probe_entry.long_name[long_name_max] = 0;
    oem_to_ucs2(probe_entry.long_name, probe_entry.unicode_name);
    DirCursor slot = at;
    slot.entry_index = static_cast<uint16_t>(slot.entry_index - 1);
    if (entry_room(volume, dir, probe_entry, &slot, &entry) != 0) return;
    wfuzz::trace("rename '%s' (cluster %u) to '%s'", entry.long_name, static_cast<unsigned>(entry.start_cluster),
                 name.c_str());
    EntryInfo renamed{};
    const uint16_t r = rename_entry(volume, dir, slot, entry, name.c_str(), renamed);
    wfuzz::trace("rename: %u", r);
}

void run_script(Volume& volume, const EntryInfo& root, Script script) {
    for (size_t n = 0; n < max_operations && !script.done(); ++n) {
        const uint8_t op = script.byte();
        if (op == 0xFF) break;
        Tree tree = scan_tree(volume, root);
        const EntryInfo dir = tree.directories[script.byte() % tree.directories.size()];
        EntryInfo entry{};
        DirCursor at{};
        wfuzz::trace("operation %u in directory '%s' (cluster %u)", op & 7u, dir.long_name,
                     static_cast<unsigned>(dir.start_cluster));
        switch (op & 7) {
            case 0:
            case 7: {
                std::string name = script.name();
                if (!usable_name(name)) break;
                EntryInfo made{};
                const uint16_t r = make_directory(volume, dir, name.c_str(), made);
                wfuzz::trace("make directory '%s': %u, cluster %u", name.c_str(), r,
                             static_cast<unsigned>(made.start_cluster));
                break;
            }
            case 1: {
                const uint8_t mode = script.byte(), clusters = script.byte(), attributes = script.byte();
                std::string name = script.name();
                if (!usable_name(name)) break;
                create_file(volume, dir, name, mode, clusters, attributes, nullptr);
                break;
            }
            case 2: {
                const uint8_t which = script.byte(), style = script.byte();
                if (!nth_entry(volume, dir, which, is_file, entry, at)) break;
                wfuzz::trace("delete '%s' (cluster %u) style %u", entry.long_name,
                             static_cast<unsigned>(entry.start_cluster), style & 1u);
                if (style & 1) {
                    // At the entry found, as the replacement of a file does:
                    // slots and chain are both checked before either changes.
                    DirCursor slot = at;
                    slot.entry_index = static_cast<uint16_t>(slot.entry_index - 1);
                    remove_entry_and_chain(volume, dir, slot, entry);
                } else {
                    delete_file(volume, entry.long_name, dir);
                }
                break;
            }
            case 3: {
                const uint8_t which = script.byte();
                std::string name = script.name();
                if (!usable_name(name)) break;
                if (!nth_entry(volume, dir, which, is_named, entry, at)) break;
                rename_as_program(volume, dir, entry, at, name);
                break;
            }
            case 4: {
                const uint8_t which = script.byte();
                if (!nth_entry(volume, dir, which, is_subdirectory, entry, at)) break;
                // The removal finds the entry again by its long name: it
                // must be this very directory.
                DirCursor cursor = fresh_cursor(dir);
                EntryInfo again = read_dir_entry(volume, entry.long_name, &cursor, scan_exact);
                if (again.long_name[0] == 0 || !same_entry(again, entry) || !(again.attributes & attr_directory)) break;
                if (is_directory_empty(volume, entry)) {
                    wfuzz::trace("remove directory '%s' (cluster %u)", entry.long_name,
                                 static_cast<unsigned>(entry.start_cluster));
                    delete_file(volume, entry.long_name, dir);
                }
                break;
            }
            case 5: {
                const uint8_t clusters = script.byte();
                const uint32_t first = find_free_cluster(volume);
                if (first == 0 || clusters == 0) break;
                ChainPosition position{first, cluster_to_sector(volume, first)};
                const uint32_t appended = allocate_chain(volume, position, clusters, kind_file_data);
                wfuzz::trace("chain of %u clusters from %u, released: %u", clusters, static_cast<unsigned>(first),
                             static_cast<unsigned>(appended));
                EntryInfo owner{};
                owner.start_cluster = first;
                if (appended > 0) release_chain(volume, owner);
                break;
            }
            case 6: {
                const uint8_t which = script.byte(), mode = script.byte(), clusters = script.byte();
                if (!nth_entry(volume, dir, which, is_file, entry, at)) break;
                create_file(volume, dir, entry.long_name, mode, clusters, 0, &entry);
                break;
            }
        }
    }
}

// The FAT entry of a cluster, read as the library reads it.
uint32_t fat_value(const Volume& volume, uint32_t cluster) {
    std::vector<uint8_t> buffer(volume.bytes_per_sector);
    FatWindow fat{FatRead::copy, buffer.data()};
    uint32_t v = 0;
    if (!fat_window_read(volume, fat, cluster, v)) return 1;
    return v & fat_entry_mask;
}

// Whether every slot behind the first end-of-directory mark (first byte
// 0x00) is free as well, as the format demands. A new entry is written at
// that mark, and whatever stands behind it becomes visible then: a
// directory with old entries there is damaged before any write.
bool directory_tail_clean(Volume& volume, uint32_t start) {
    const bool fixed = start == 0 && volume.fat_type != fat32;
    if (start == 0 && volume.fat_type == fat32) start = volume.root_cluster;
    if (!fixed && !is_data_cluster(volume, start)) return true;
    std::vector<uint8_t> sector(volume.bytes_per_sector);
    ChainPosition p{start, fixed ? volume.first_root_sector : cluster_to_sector(volume, start)};
    ChainGuard guard;
    bool ended = false;
    for (;;) {
        const uint32_t sectors = fixed ? volume.root_sectors : volume.sectors_per_cluster;
        for (uint32_t i = 0; i < sectors; ++i) {
            if (cached_read(volume.drive, p.first_sector + i, 1, sector.data()) != 0) return false;
            for (uint32_t k = 0; k < volume.bytes_per_sector; k += 32) {
                const uint8_t first = sector[k];
                if (first == 0)
                    ended = true;
                else if (ended && first != 0xE5)
                    return false;
            }
        }
        if (fixed || next_cluster(volume, p) != 0 || !chain_guard_step(volume, guard, p.cluster)) return true;
    }
}

// Whether the tree as the walk sees it is free of the two faults a writer
// must never make: an entry whose chain runs over a free cluster, and two
// entries that share a cluster. A volume that has either already is not
// judged.
enum class Chains { sound, broken, not_judged };

Chains check_chains(Volume& volume, const EntryInfo& root, std::string* why = nullptr) {
    std::vector<uint8_t> owner(volume.cluster_limit, 0);
    bool sound = true;
    std::string at = "the root";
    auto claim = [&](uint32_t c) {
        if (!is_data_cluster(volume, c)) return false;
        if (owner[c] || fat_value(volume, c) == 0) {
            if (sound && why)
                *why = "cluster " + std::to_string(c) + (owner[c] ? " shared" : " free") + " in the chain of " + at;
            sound = false;
        }
        owner[c] = 1;
        return sound;
    };
    if (volume.fat_type == fat32) {
        ChainPosition p{volume.root_cluster, cluster_to_sector(volume, volume.root_cluster)};
        ChainGuard guard;
        if (!claim(p.cluster)) return sound ? Chains::not_judged : Chains::broken;
        while (next_cluster(volume, p) == 0 && chain_guard_step(volume, guard, p.cluster))
            if (!claim(p.cluster)) return Chains::broken;
    }
    wfuzz::WalkLimits limits;
    limits.max_calls = 1500;
    bool complete = true;
    int entries = 0;
    bool tails_clean = directory_tail_clean(volume, root.start_cluster);
    wfuzz::walk_tree(volume, root, limits, [&](const EntryInfo& e, const std::string& path) {
        ++entries;
        if (wfuzz::is_dot(e.long_name) || e.start_cluster == 0 || !sound) return;
        if ((e.attributes & attr_directory) && tails_clean) tails_clean = directory_tail_clean(volume, e.start_cluster);
        at = path;
        ChainPosition p{e.start_cluster, cluster_to_sector(volume, e.start_cluster)};
        ChainGuard guard;
        if (!claim(p.cluster)) return;
        while (next_cluster(volume, p) == 0) {
            // A loop is damage of its own, not a shared cluster.
            if (!chain_guard_step(volume, guard, p.cluster)) {
                complete = false;
                return;
            }
            if (!claim(p.cluster)) return;
        }
    });
    if (!sound) return Chains::broken;
    // A loop, or a walk cut short by its limits, sees only part of the tree.
    if (!complete || entries >= 1000) return Chains::not_judged;
    return tails_clean ? Chains::sound : Chains::not_judged;
}

// Sectors a writing run may change: FAT copies, the fixed root area, the
// clusters of the data area, FSInfo.
bool may_change(const Volume& v, uint32_t sector) {
    if (sector >= v.reserved_sectors && sector < v.first_data_sector) return true;
    const uint64_t data_end = uint64_t{v.first_data_sector} + uint64_t{v.cluster_limit - 2} * v.sectors_per_cluster;
    if (sector >= v.first_data_sector && sector < data_end) return true;
    return v.fat_type == fat32 && sector == v.fsinfo_sector;
}

// One run of the script over the image as the programs would do it.
struct WriteRun {
    wfuzz::RunRecord record;
    Volume mounted{};
    bool ran = false;
};

WriteRun run_writes(const wfuzz::RunSettings& settings, std::vector<uint8_t>& image, const uint8_t* script) {
    WriteRun w;
    w.record = wfuzz::run_on_image(settings, image, [&] {
        Volume volume{};
        if (mount_volume(settings.drive, volume) != 0) return;
        w.mounted = volume;
        w.ran = true;
        lock_drive(settings.drive);
        char long_path[path_max];
        EntryInfo root{};
        char* root_short = resolve_path(volume, "C:\\", long_path, root, scan_exact);
        if (!root_short) return;
        far_free(root_short);
        const bool sound_before = check_chains(volume, root) == Chains::sound;
        wfuzz::trace("chains sound before the script: %s", sound_before ? "yes" : "no");
        // Also a run that the library ends (a full drive, a damaged
        // directory found on the way) may at worst lose clusters.
        int ended = -1;
        try {
            run_script(volume, root, Script{script, script + wfuzz::fat_write_header_bytes - 1});
        } catch (const DosExit& e) {
            ended = e.code;
        }
        std::string why;
        if (sound_before && check_chains(volume, root, &why) == Chains::broken)
            wfuzz::report_finding("the writes cross-linked a cluster or left an entry on a free cluster: " + why);
        if (ended >= 0) throw DosExit{ended};
        unlock_drive(settings.drive);
    });
    return w;
}

}  // namespace

int fuzz_fat_write(const uint8_t* data, size_t size) {
    if (size < wfuzz::fat_write_header_bytes + 64) return 0;
    const uint8_t mode = data[0];
    // Kept between inputs: a volume of some MiB taken afresh from the heap
    // every time costs more than the run itself.
    static std::vector<uint8_t> image, before, again;
    image.assign(data + wfuzz::fat_write_header_bytes, data + size);
    const bool fitted = wfuzz::fit_fat_image(image);
    before = image;

    wfuzz::RunSettings settings;
    settings.cache_off = mode & 4;
    settings.virtual_memory = (mode & 0xC8) == 0xC8;
    settings.code_page = code_pages[(mode >> 4) & 3];

    const WriteRun run = run_writes(settings, image, data + 1);
    if (!run.ran) {
        if (image != before) wfuzz::report_finding("a refused mount changed the image");
        return 0;
    }
    const Volume& mounted = run.mounted;
    const uint16_t fsinfo = wfuzz::le16_at(before, 48);

    const uint32_t bps = mounted.bytes_per_sector;
    size_t changed = 0;
    for (size_t s = 0; s * bps < image.size(); ++s) {
        const size_t from = s * bps, to = std::min(image.size(), from + bps);
        if (std::memcmp(image.data() + from, before.data() + from, to - from) == 0) continue;
        ++changed;
        if (!may_change(mounted, static_cast<uint32_t>(s))) {
            wfuzz::report_finding("sector " + std::to_string(s) + " outside the FAT, root and data areas changed");
            break;
        }
    }
    if (std::getenv("WENDEL_FUZZ_SHOW_CONSOLE"))
        std::fprintf(stderr, "sectors changed: %zu, exit code %d\n", changed, run.record.exit_code);
    if (fitted) {
        const wfuzz::FailedTransfers failed = wfuzz::failed_transfers(run.record.console);
        for (uint32_t s : failed.writes)
            wfuzz::report_finding("write outside the volume at sector " + std::to_string(s));
        for (uint32_t s : failed.reads)
            if (s != fsinfo) wfuzz::report_finding("read outside the volume at sector " + std::to_string(s));
    }

    // Header bit 0: the same script once more with the cache the other way
    // round. The cache (and what it keeps besides sectors) may change when
    // sectors reach the disk, never what the run does: the same image and
    // the same messages at the end.
    if (mode & 1) {
        const std::vector<std::string> first = wfuzz::findings();
        again = before;
        wfuzz::RunSettings other = settings;
        other.cache_off = !settings.cache_off;
        other.virtual_memory = false;
        const WriteRun second = run_writes(other, again, data + 1);
        for (const std::string& f : first) wfuzz::report_finding(f);
        // A transfer that fails (a volume that claims more sectors than the
        // image holds) is met at another time with the cache than without
        // it: without, a failed write is reported at once and the next read
        // of that sector comes from the disk; with it, the sector is read
        // from the cache and the write fails only at the write-back. Such
        // runs cannot agree and are not compared.
        const wfuzz::FailedTransfers failed_first = wfuzz::failed_transfers(run.record.console);
        const wfuzz::FailedTransfers failed_second = wfuzz::failed_transfers(second.record.console);
        const bool transfers_failed = !failed_first.reads.empty() || !failed_first.writes.empty() ||
                                      !failed_second.reads.empty() || !failed_second.writes.empty();
        if (transfers_failed) return 0;
        if (second.record.console != run.record.console)
            wfuzz::report_finding("with the cache " + std::string(other.cache_off ? "off" : "on") +
                                  " the run printed otherwise:\n" + second.record.console + "\ninstead of\n" +
                                  run.record.console);
        for (size_t s = 0; s * bps < image.size(); ++s) {
            const size_t from = s * bps, to = std::min(image.size(), from + bps);
            if (std::memcmp(image.data() + from, again.data() + from, to - from) != 0) {
                wfuzz::report_finding("with the cache " + std::string(other.cache_off ? "off" : "on") + " sector " +
                                      std::to_string(s) + " ends otherwise");
                break;
            }
        }
    }
    return 0;
}

#ifndef WENDEL_FUZZ_NO_ENTRY
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_fat_write(data, size);
    for (const std::string& f : wfuzz::findings()) std::fprintf(stderr, "finding: %s\n", f.c_str());
    if (!wfuzz::findings().empty()) std::abort();
    return 0;
}
#endif
