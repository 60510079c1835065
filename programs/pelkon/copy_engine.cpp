// The copy engine: the files of one directory, the tree walk, and the
// transfer of file data. Entries and FAT changes go through the library and
// its sector cache; file data moves in whole clusters straight between the
// drives (one logical block per read on a CD-ROM), never through the cache.

#include <cstring>

#include "cache/cache.h"
#include "cdrom/cdrom.h"
#include "fat/fat.h"
#include "fat/fat_window.h"
#include "folder/folder.h"
#include "kinds/kinds.h"
#include "pelkon.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/fat_layout.h"
#include "volume/quiet_io.h"
#include "volume/volume.h"

CopyOptions copy_options;
uint32_t files_copied_total = 0;
uint32_t target_top_cluster = 0;
uint16_t copy_failed = 0;
uint32_t sources_matched = 0;

namespace {

constexpr uint32_t preferred_buffer_bytes = 32768;
constexpr int max_buffers = 20;

// A DOS path of 260 bytes holds fewer levels than this; a deeper walk can
// only come from a damaged source whose directory contains itself.
constexpr int max_tree_depth = 128;
static_assert(max_tree_depth <= walk_depth_max);

// Up to 20 buffers of one size, which is a whole number of source clusters
// and of target clusters (all sizes are powers of two).
struct CopyBuffers {
    FarPtr<uint8_t[]> buffer[max_buffers];
    int count = 0;
    uint32_t size = 0;
};

enum TransferResult {
    transfer_done,
    transfer_read_failed,
    transfer_write_failed,
    transfer_source_damaged,
};

// 32 bits: 128 sectors of 512 bytes make 65536.
uint32_t cluster_bytes(const Volume& volume) { return uint32_t(volume.bytes_per_sector) * volume.sectors_per_cluster; }

uint32_t units_for(uint32_t bytes, uint32_t unit) { return bytes / unit + (bytes % unit != 0 ? 1 : 0); }

bool is_folder(const Volume& volume) { return volume.fat_type == fat_folder; }

// Between two host folders a name is the host's own, whatever characters
// it holds that no FAT long name may ('?', ':', control bytes).
bool keeps_host_names(const Volume& source, const Volume& target) { return is_folder(source) && is_folder(target); }

// The attributes of a new file: read-only, hidden and system as the
// source has them (the other bits of a damaged entry are not carried over),
// and archive set, a file to back up. Between an image and a host folder
// the archive bit travels as it is, so that a file taken out to a folder
// and back keeps every attribute.
uint8_t copied_attributes(const Volume& source, const Volume& target, uint8_t attributes) {
    const bool archive_travels = !source.is_cdrom && (is_folder(source) || is_folder(target));
    return static_cast<uint8_t>((attributes & (attr_read_only | attr_hidden | attr_system)) |
                                (archive_travels ? attributes & attr_archive : attr_archive));
}

// The engine's way out after a failure it has reported: the target drive
// unlocked (the cache written back first), then the library's fatal door,
// exit code 1. Held buffers are released on the way out.
[[noreturn]] void engine_fatal(const Volume& target) {
    // A redirected drive is never locked.
    if (!is_folder(target)) unlock_drive(target.drive);
    lib_end_reported();
}

void take_buffers(const Volume& source, const Volume& target, CopyBuffers& buffers) {
    const uint32_t source_cluster = cluster_bytes(source);
    const uint32_t target_cluster = cluster_bytes(target);
    const uint32_t larger = source_cluster > target_cluster ? source_cluster : target_cluster;
    buffers.size = larger > preferred_buffer_bytes ? larger : preferred_buffer_bytes;
    buffers.buffer[0] = far_bytes(buffers.size);
    if (!buffers.buffer[0]) {
        if (larger < buffers.size) {
            buffers.size = larger;
            buffers.buffer[0] = far_bytes(buffers.size);
        }
        if (!buffers.buffer[0]) {
            con_printf("Nicht genug Speicher f\x81r einen einzigen Cluster!\n");
            engine_fatal(target);
        }
        con_printf("Wenig freier Speicher. Ben\x81tze kleinere Puffer von %u Bytes.\n", unsigned(buffers.size));
    }
    buffers.count = 1;
    while (buffers.count < max_buffers) {
        buffers.buffer[buffers.count] = far_bytes(buffers.size);
        if (!buffers.buffer[buffers.count]) break;
        ++buffers.count;
    }
}

// Reads keys with echo until J or N; an ended input answers N.
bool answer_is_yes() {
    for (;;) {
        const uint8_t key = kbd_read_key(true);
        if (key == 'j' || key == 'J') return true;
        if (key == 'n' || key == 'N') return false;
    }
}

// The name exists in the target directory (create result r in the given
// mode): the messages and the question. True when the entry was created
// after all.
// The messages and the question for a name that exists in the target
// directory (create result r in the given mode); true when the user wants
// it overwritten.
bool may_overwrite(uint16_t r, uint16_t mode) {
    if (mode == overwrite_files) {
        con_printf("Zieldatei nicht beschreibbar. Nicht kopiert.\n");
        con_printf("Zieldatei nicht beschreibbar (%u). Nicht kopiert.\n", unsigned(r));
        return false;
    }
    if (mode == overwrite_unprotected) return false;
    if (r == create_exists) {
        con_printf("Datei existiert bereits.");
    } else {
        con_printf("%s",
                   r == create_exists_read_only ? "Datei ist schreibgesch\x81tzt." : "Datei ist eine Systemdatei.");
        if (!copy_options.overwrite_protected) {
            con_printf(" Nicht kopiert.\n");
            return false;
        }
    }
    con_printf(" \232berschreiben? [j/n] ");
    const bool yes = answer_is_yes();
    con_printf("\n");
    return yes;
}

bool settle_existing(Volume& target, const EntryInfo& directory, const EntryInfo& offered, EntryInfo& created,
                     uint16_t r, uint16_t mode) {
    if (!may_overwrite(r, mode)) return false;
    created = offered;
    r = create_entry(target, directory, created, overwrite_files);
    if (r == create_ok) return true;
    con_printf("Zieldatei nicht beschreibbar (%u). Nicht kopiert.\n", unsigned(r));
    return false;
}

// True when the target directory on the source's own drive already holds
// this very file under the name: replacing it would free the clusters that
// the copy is about to read. An empty file has no clusters: it is the same
// when the directory is and the entry there has its 8.3 name.
bool is_same_file(const Volume& source, const EntryInfo& source_dir, const EntryInfo& file, Volume& target,
                  const EntryInfo& directory, const char* name) {
    if (source.is_cdrom || source.drive != target.drive) return false;
    if (file.start_cluster == 0 && source_dir.start_cluster != directory.start_cluster) return false;
    char wanted[long_name_max + 1];
    std::strncpy(wanted, name, long_name_max);
    wanted[long_name_max] = 0;
    // Entry creation looks the name up without its trailing dots.
    for (size_t n = std::strlen(wanted); n > 0 && wanted[n - 1] == '.'; --n) wanted[n - 1] = 0;
    if (!wanted[0]) return false;
    DirCursor cursor = fresh_cursor(directory);
    const EntryInfo found = read_dir_entry(target, wanted, &cursor, scan_exact);
    return found.long_name[0] != 0 && !(found.attributes & attr_directory) &&
           found.start_cluster == file.start_cluster &&
           (file.start_cluster != 0 || (std::memcmp(found.short_base, file.short_base, 8) == 0 &&
                                        std::memcmp(found.short_ext, file.short_ext, 3) == 0));
}

// Whether the FAT marks the cluster free (false when that cannot be read).
bool cluster_is_free(const Volume& volume, uint32_t cluster) {
    FarPtr<uint8_t[]> sector = far_bytes(volume.bytes_per_sector);
    if (!sector) return false;
    FatWindow fat{FatRead::copy, sector.get()};
    uint32_t value = 0;
    return fat_window_read(volume, fat, cluster, value) && (value & fat_entry_mask) == 0;
}

// Whether an entry of the directory names the chain from `first`: a file
// replaced in its own entry owns the new chain from the switch on, also
// when the run ends before the old chain is freed. True as well when the
// directory cannot be read (the chain then stays, lost at worst).
bool entry_names_chain(Volume& volume, const EntryInfo& directory, uint32_t first) {
    try {
        DirCursor cursor = fresh_cursor(directory);
        for (;;) {
            const EntryInfo e = read_dir_entry(volume, nullptr, &cursor, 0);
            if (!e.long_name[0]) return false;
            if (e.start_cluster == first && !(e.attributes & attr_directory)) return true;
        }
    } catch (const DosExit&) {
        return true;
    }
}

// The clusters from `cluster` on that follow one another in the chain and
// lie one after the other on the disk, up to `most` of them; `after`
// receives the FAT entry of the last of them as next_cluster reads it. 0
// when the FAT cannot be looked at (the ordinary code then meets that).
uint32_t contiguous_run(const Volume& volume, FatWindow& peek, uint32_t cluster, uint32_t most, uint32_t& after) {
    uint32_t n = 0;
    for (;;) {
        uint32_t v = 0;
        if (!fat_window_read(volume, peek, cluster + n, v)) return 0;
        ++n;
        v &= fat_entry_mask;
        if (n >= most || v != cluster + n || !is_data_cluster(volume, v)) {
            after = v;
            return n;
        }
    }
}

// contiguous_run for a file with `left` clusters still to go: the run's last
// cluster must lead on while the file goes on, else it is left out (to the
// cluster-by-cluster steps, which meet the broken chain there), and `after`
// is then the cluster behind the shortened run.
uint32_t usable_run(const Volume& volume, FatWindow& peek, uint32_t cluster, uint32_t most, uint32_t left,
                    uint32_t& after) {
    uint32_t n = contiguous_run(volume, peek, cluster, most, after);
    if (n > 0 && left > n && !is_chain_link(volume, after)) after = cluster + --n;
    return n;
}

// Where a position stands after the first n clusters of a run from
// `cluster`: on `after` while the file goes on (`left` clusters after the
// run), else on the file's last cluster.
ChainPosition past_run(const Volume& volume, uint32_t cluster, uint32_t n, uint32_t left, uint32_t after) {
    const uint32_t next = left > 0 ? after : cluster + n - 1;
    return ChainPosition{next, cluster_to_sector(volume, next)};
}

// Copies the data of one file onto the new chain that begins at
// first_cluster, in passes: every buffer is filled from the source before
// any is written, so that a copy within one drive does not alternate
// between source and target cluster by cluster. Exactly the clusters that
// the file's size needs are read from the source and written to the target.
//
// Clusters that lie one after the other on the disk move in one transfer,
// across the buffers of the pass (the host scatters and gathers them). That
// is only a shortcut through the cluster-by-cluster steps, taken where they
// would all go through without a fault: any failure of a larger transfer,
// and any chain that does not go on as the file's size needs, is left to
// those steps, which then meet it at the very cluster where they always
// have, with the same message.

// The slots g to g + n - 1 of a pass (slot g of the pass is slot g % per of
// buffer g / per) as pieces of one transfer.
int slot_pieces(const CopyBuffers& buffers, uint32_t g, uint32_t n, uint32_t per, uint32_t unit_bytes,
                uint16_t unit_sectors, SectorPiece* pieces) {
    int count = 0;
    while (n > 0) {
        const uint32_t within = g % per;
        const uint32_t k = per - within < n ? per - within : n;
        pieces[count++] =
            SectorPiece{buffers.buffer[g / per].get() + within * unit_bytes, static_cast<uint16_t>(k * unit_sectors)};
        g += k;
        n -= k;
    }
    return count;
}

// Between two FAT volumes whose clusters are of one size, the clusters
// that lie one after the other on both disks are copied by the host inside
// itself, without passing the buffers: the same sectors read and written as
// the passes would read and write them. The host refuses where a failing
// sector or a power cut is to be met, and the passes then take over, so
// that they meet it at the cluster where they always have. True when a run
// moved; from and to then stand where the passes would stand after it, and
// left counts the clusters still to go.
constexpr uint32_t direct_most = 1u << 20;  // clusters per copy: at most 2^27 sectors

bool copy_direct(const Volume& source, FatWindow& source_fat, ChainPosition& from, const Volume& target,
                 FatWindow& target_fat, ChainPosition& to, uint32_t& left) {
    if (!is_data_cluster(source, from.cluster) || !is_data_cluster(target, to.cluster)) return false;
    uint32_t after_source = 0;
    uint32_t after_target = 0;
    const uint32_t n =
        usable_run(source, source_fat, from.cluster, left < direct_most ? left : direct_most, left, after_source);
    if (n == 0) return false;
    const uint32_t m = usable_run(target, target_fat, to.cluster, n, left, after_target);
    if (m == 0) return false;
    if (m < n) after_source = from.cluster + m;
    if (copy_sectors_quiet(source.drive, from.first_sector, target.drive, to.first_sector,
                           m * source.sectors_per_cluster) != 0)
        return false;
    left -= m;
    from = past_run(source, from.cluster, m, left, after_source);
    to = past_run(target, to.cluster, m, left, after_target);
    return true;
}

// Writes the first `bytes` of the pass's buffers (whole clusters, slot
// after slot) along the target chain from `to`, runs of clusters that lie
// one after the other in one transfer; `to` and `target_left` move on.
int write_pass(const Volume& target, const CopyBuffers& buffers, uint32_t bytes, ChainPosition& to,
               uint32_t& target_left, FatWindow& target_fat, bool& write_runs) {
    const uint32_t target_cluster = cluster_bytes(target);
    const uint32_t target_slots = buffers.size / target_cluster;
    SectorPiece pieces[max_buffers];
    uint32_t writes = units_for(bytes, target_cluster);
    for (uint32_t h = 0; writes > 0 && target_left > 0;) {
        const uint32_t t = h % target_slots;
        const uint8_t* slot = buffers.buffer[h / target_slots].get() + t * target_cluster;
        const uint32_t most = writes < target_left ? writes : target_left;
        if (write_runs && most > 1 && is_data_cluster(target, to.cluster)) {
            uint32_t after = 0;
            const uint32_t n = usable_run(target, target_fat, to.cluster, most, target_left, after);
            if (n > 1) {
                const int count =
                    slot_pieces(buffers, h, n, target_slots, target_cluster, target.sectors_per_cluster, pieces);
                if (transfer_pieces_quiet(target.drive, true, to.first_sector, pieces, count) == 0) {
                    writes -= n;
                    target_left -= n;
                    to = past_run(target, to.cluster, n, target_left, after);
                    h += n;
                    continue;
                }
                write_runs = false;
            }
        }
        if (write_sectors(target.drive, to.first_sector, target.sectors_per_cluster, slot, kind_file_data) != 0)
            return transfer_write_failed;
        --writes;
        --target_left;
        ++h;
        if (target_left > 0 && next_cluster(target, to) != 0) return transfer_write_failed;
    }
    return transfer_done;
}

int transfer_file(const Volume& source, const EntryInfo& file, const Volume& target, uint32_t first_cluster,
                  CopyBuffers& buffers) {
    const uint32_t source_cluster = cluster_bytes(source);
    const uint32_t target_cluster = cluster_bytes(target);
    const uint32_t source_slots = buffers.size / source_cluster;
    const uint32_t pass_source_slots = source_slots * static_cast<uint32_t>(buffers.count);
    uint32_t source_left = units_for(file.file_size, source_cluster);
    uint32_t target_left = units_for(file.file_size, target_cluster);
    ChainPosition from{file.start_cluster, cluster_to_sector(source, file.start_cluster)};
    ChainPosition to{first_cluster, cluster_to_sector(target, first_cluster)};
    // Nothing writes a FAT while the data moves, so what is looked up once
    // holds for the whole file.
    PeekWindow source_peek;
    PeekWindow target_peek;
    FatWindow& source_fat = source_peek.fat;
    FatWindow& target_fat = target_peek.fat;
    bool read_runs = true;
    bool write_runs = true;
    SectorPiece pieces[max_buffers];
    bool direct =
        !source.is_cdrom && source_cluster == target_cluster && source.bytes_per_sector == target.bytes_per_sector;
    // A CD-ROM file's blocks, run by run (each section of a file recorded
    // in several extents is a run of its own).
    CdFileRuns runs;
    if (source.is_cdrom && cd_runs_start(source, file, runs) != 0) return transfer_source_damaged;

    // A file that takes long shows how far it is (on a terminal's standard
    // error only).
    platform_progress(file.long_name, 0, file.file_size);
    struct ProgressEnd {
        ~ProgressEnd() { platform_progress_end(); }
    } progress_end;
    const uint64_t cluster_total = uint64_t(units_for(file.file_size, source_cluster));
    while (source_left > 0) {
        const uint64_t done = (cluster_total - source_left) * source_cluster;
        if (done > 0) platform_progress(file.long_name, done < file.file_size ? done : file.file_size, file.file_size);
        if (direct) {
            if (copy_direct(source, source_fat, from, target, target_fat, to, source_left)) {
                target_left = source_left;
                continue;
            }
            direct = false;
        }
        uint32_t bytes = 0;
        for (uint32_t g = 0; g < pass_source_slots && source_left > 0;) {
            const uint32_t s = g % source_slots;
            uint8_t* slot = buffers.buffer[g / source_slots].get() + s * source_cluster;
            if (source.is_cdrom && cd_runs_next(source, runs) != 0) return transfer_source_damaged;
            if (read_runs && source.is_cdrom) {
                // The blocks of one run follow one another; one read fills
                // at most one buffer.
                uint32_t most = source_slots - s < source_left ? source_slots - s : source_left;
                if (most > runs.blocks_left) most = runs.blocks_left;
                if (most > 1) {
                    if (!mscdex_absolute_read(source.drive, runs.block, static_cast<uint16_t>(most), slot)) {
                        cd_runs_take(runs, most);
                        source_left -= most;
                        bytes += most * source_cluster;
                        g += most;
                        continue;
                    }
                    read_runs = false;
                }
            } else if (read_runs && is_data_cluster(source, from.cluster)) {
                const uint32_t most = pass_source_slots - g < source_left ? pass_source_slots - g : source_left;
                if (most > 1) {
                    uint32_t after = 0;
                    const uint32_t n = usable_run(source, source_fat, from.cluster, most, source_left, after);
                    if (n > 1) {
                        const int count = slot_pieces(buffers, g, n, source_slots, source_cluster,
                                                      source.sectors_per_cluster, pieces);
                        if (transfer_pieces_quiet(source.drive, false, from.first_sector, pieces, count) == 0) {
                            source_left -= n;
                            from = past_run(source, from.cluster, n, source_left, after);
                            bytes += n * source_cluster;
                            g += n;
                            continue;
                        }
                        read_runs = false;
                    }
                }
            }
            if (source.is_cdrom) {
                if (cd_read_sectors(source, runs.block, 1, slot) != 0) return transfer_read_failed;
                cd_runs_take(runs, 1);
            } else {
                // A link outside the data area is no cluster of this file.
                if (from.cluster < 2 || from.cluster >= source.cluster_limit) return transfer_source_damaged;
                if (read_sectors(source.drive, from.first_sector, source.sectors_per_cluster, slot) != 0)
                    return transfer_read_failed;
                // A chain that ends before the size is covered would leave
                // the rest of the copy to whatever the buffers hold.
                if (source_left > 1 && next_cluster(source, from) != 0) return transfer_source_damaged;
            }
            --source_left;
            bytes += source_cluster;
            ++g;
        }
        // The buffers before the last one of the pass are full, so the
        // target slots of the pass follow one another as the source slots do.
        if (write_pass(target, buffers, bytes, to, target_left, target_fat, write_runs) != transfer_done)
            return transfer_write_failed;
    }
    // from stands on the last cluster the size needs. A chain that goes on
    // past it must still come to an end: one that loops (a cluster that
    // leads back into the file) gave the loop over again as data. Brent's
    // test over the rest of the chain finds any loop, wherever it began.
    if (!source.is_cdrom) {
        ChainGuard guard;
        for (ChainPosition p = from; next_cluster(source, p) == 0;)
            if (!chain_guard_step(source, guard, p.cluster)) return transfer_source_damaged;
    }
    return transfer_done;
}

void report_not_copied(int result, const char* name) {
    switch (result) {
        case transfer_read_failed: con_printf("Read error. %s not copied.\n", name); break;
        case transfer_write_failed: con_printf("Write error. %s not copied.\n", name); break;
        default: con_printf("Source damaged. %s not copied.\n", name); break;
    }
}

// The abort question; true when the user answers J.
bool user_aborts() {
    con_printf("Abbrechen (j/n)?");
    return answer_is_yes();
}

// A name that no FAT directory may hold, as a damaged source directory can
// give it (an 8.3 entry that lost its long name and shows its damaged
// bytes): empty, dots alone, a control byte, or a character that long names
// never contain. Copied, it would make the healthy target damaged too.
bool unusable_long_name(const char* name) {
    bool only_dots = true;
    for (const char* p = name; *p; ++p) {
        const auto c = static_cast<uint8_t>(*p);
        if (c < 0x20 || std::strchr("\\/:*?\"<>|", c)) return true;
        if (c != '.') only_dots = false;
    }
    return only_dots;
}

// 8.3 name bytes, as the source stores them, that are no alias a FAT
// directory may hold (lower case, control bytes, forbidden characters, a
// blank or deleted-looking first byte). Such an alias is not kept; the
// target gets one made from the long name instead.
bool unusable_alias(const EntryInfo& entry) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(entry.short_base);
    if (bytes[0] == ' ' || bytes[0] == deleted_mark || bytes[0] == entry_end) return true;
    for (int i = 0; i < 11; ++i) {
        const uint8_t c = i < 8 ? bytes[i] : static_cast<uint8_t>(entry.short_ext[i - 8]);
        if (i == 0 && c == escaped_e5) continue;  // stored form of a first byte 0xE5
        if (c >= 0x80 || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ') continue;
        if (c != 0 && std::strchr("!#$%&'()-@^_`{}~", c)) continue;
        return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// Redirected drives (host folders): their files are read and written
// through DOS's file services, a buffer at a time.

// Bytes per read or write call of the file services (CX is 16 bits).
constexpr uint32_t service_bytes = 32768;

bool write_all(uint16_t handle, const uint8_t* bytes, uint64_t n, uint16_t& error) {
    while (n > 0) {
        const auto k = static_cast<uint16_t>(n > service_bytes ? service_bytes : n);
        uint16_t done = 0;
        if (dos_write(handle, bytes, k, done, error)) return false;
        bytes += k;
        n -= k;
    }
    return true;
}

// Reads exactly n bytes (false when the file ends before or a read fails).
bool read_all(uint16_t handle, uint8_t* bytes, uint64_t n) {
    while (n > 0) {
        const auto k = static_cast<uint16_t>(n > service_bytes ? service_bytes : n);
        uint16_t done = 0, error = 0;
        if (dos_read(handle, bytes, k, done, error) || done == 0) return false;
        bytes += done;
        n -= done;
    }
    return true;
}

bool open_folder_file(const Volume& volume, const EntryInfo& file, uint16_t& handle) {
    const std::string path = folder_path(volume, file.start_cluster);
    uint16_t taken = 0, error = 0;
    return !dos_lfn_open(path.c_str(), nullptr, 0, 0, lfn_open, handle, taken, error);
}

// The data of a file of any source into a file being written on a folder
// drive. write_error receives the DOS error of a failed write.
int transfer_to_folder(const Volume& source, const EntryInfo& file, uint16_t out, CopyBuffers& buffers,
                       uint16_t& write_error) {
    uint8_t* buffer = buffers.buffer[0].get();
    uint64_t left = entry_size(file);
    if (is_folder(source)) {
        uint16_t in = 0;
        if (!open_folder_file(source, file, in)) return transfer_read_failed;
        int result = transfer_done;
        while (left > 0 && result == transfer_done) {
            const uint64_t n = left < buffers.size ? left : buffers.size;
            if (!read_all(in, buffer, n))
                result = transfer_read_failed;
            else if (!write_all(out, buffer, n, write_error))
                result = transfer_write_failed;
            left -= n;
        }
        uint16_t error = 0;
        dos_close(in, error);
        return result;
    }
    if (source.is_cdrom) {
        // Run by run: each section of a file recorded in several extents
        // lies where its record says.
        CdFileRuns runs;
        if (cd_runs_start(source, file, runs) != 0) return transfer_source_damaged;
        const uint32_t per = buffers.size / cd_block_bytes;
        while (left > 0) {
            if (cd_runs_next(source, runs) != 0) return transfer_source_damaged;
            const uint64_t blocks = (left + cd_block_bytes - 1) / cd_block_bytes;
            uint32_t n = static_cast<uint32_t>(blocks < per ? blocks : per);
            if (n > runs.blocks_left) n = runs.blocks_left;
            if (cd_read_sectors(source, runs.block, static_cast<uint16_t>(n), buffer) != 0) return transfer_read_failed;
            const uint64_t bytes = left < uint64_t{n} * cd_block_bytes ? left : uint64_t{n} * cd_block_bytes;
            if (!write_all(out, buffer, bytes, write_error)) return transfer_write_failed;
            left -= bytes;
            cd_runs_take(runs, n);
        }
        return transfer_done;
    }
    // FAT: along the chain, clusters that lie one after the other in one read.
    const uint32_t cluster = cluster_bytes(source);
    const uint32_t per = buffers.size / cluster;
    uint32_t clusters_left = units_for(file.file_size, cluster);
    ChainPosition from{file.start_cluster, cluster_to_sector(source, file.start_cluster)};
    PeekWindow peek;
    while (clusters_left > 0) {
        // A link outside the data area is no cluster of this file.
        if (!is_data_cluster(source, from.cluster)) return transfer_source_damaged;
        uint32_t after = 0;
        uint32_t n =
            usable_run(source, peek.fat, from.cluster, clusters_left < per ? clusters_left : per, clusters_left, after);
        const bool run = n > 0;
        if (!run) n = 1;
        if (read_sectors(source.drive, from.first_sector, static_cast<uint16_t>(n * source.sectors_per_cluster),
                         buffer) != 0)
            return transfer_read_failed;
        const uint64_t bytes = left < uint64_t{n} * cluster ? left : uint64_t{n} * cluster;
        if (!write_all(out, buffer, bytes, write_error)) return transfer_write_failed;
        left -= bytes;
        clusters_left -= n;
        if (clusters_left == 0) break;
        if (run) {
            from = past_run(source, from.cluster, n, clusters_left, after);
        } else if (next_cluster(source, from) != 0) {
            // The chain ends before the size is covered.
            return transfer_source_damaged;
        }
    }
    return transfer_done;
}

// The data of a file of a folder drive onto the new chain of a FAT target:
// every buffer filled from the file, then the pass written as a FAT
// source's pass is.
int transfer_from_folder(const Volume& source, const EntryInfo& file, const Volume& target, uint32_t first_cluster,
                         CopyBuffers& buffers) {
    uint16_t in = 0;
    if (!open_folder_file(source, file, in)) return transfer_read_failed;
    const uint32_t cluster = cluster_bytes(target);
    uint32_t target_left = units_for(file.file_size, cluster);
    uint64_t left = file.file_size;
    ChainPosition to{first_cluster, cluster_to_sector(target, first_cluster)};
    PeekWindow target_peek;
    FatWindow& target_fat = target_peek.fat;
    bool write_runs = true;
    int result = transfer_done;
    while (target_left > 0 && result == transfer_done) {
        uint32_t bytes = 0;
        for (int b = 0; b < buffers.count && left > 0; ++b) {
            const uint32_t n = left < buffers.size ? static_cast<uint32_t>(left) : buffers.size;
            if (!read_all(in, buffers.buffer[b].get(), n)) {
                result = transfer_read_failed;
                break;
            }
            // The rest of the last cluster holds zeros, not an older file's bytes.
            const uint32_t whole = units_for(n, cluster) * cluster;
            std::memset(buffers.buffer[b].get() + n, 0, whole - n);
            bytes += whole;
            left -= n;
        }
        if (result != transfer_done) break;
        if (bytes == 0 || write_pass(target, buffers, bytes, to, target_left, target_fat, write_runs) != transfer_done)
            result = transfer_write_failed;
    }
    uint16_t error = 0;
    dos_close(in, error);
    return result;
}

// A Unicode name as a FAT long name may hold it: a host byte that was no
// UTF-8 (carried as U+DC80 to U+DCFF) and any other lone surrogate become '_'.
void fat_safe_unicode(uint16_t* name) {
    for (size_t i = 0; name[i]; ++i) {
        const uint16_t c = name[i];
        if (c >= 0xD800 && c < 0xDC00 && name[i + 1] >= 0xDC00 && name[i + 1] < 0xE000) {
            ++i;
        } else if (c >= 0xD800 && c < 0xE000) {
            name[i] = '_';
        }
    }
}

// The entry of a name in a directory of a folder drive, as DOS compares
// names; the Unicode name of `entry` (when it has one) tells apart names
// whose code-page forms meet.
bool folder_entry_named(Volume& volume, const EntryInfo& directory, EntryInfo& entry) {
    return folder_find_same_name(volume, directory, entry);
}

// Copies one file into a directory of a folder drive; true when it counts
// as copied. The target keeps the long name as the host holds it (its
// alternate name is the folder's), the bytes, the time and the attributes.
bool copy_file_to_folder(Volume& source, const EntryInfo& entry, Volume& target, const EntryInfo& target_dir,
                         const char* target_name, uint16_t mode, CopyBuffers& buffers) {
    EntryInfo created = entry;
    if (target_name[0]) {
        std::strncpy(created.long_name, target_name, long_name_max);
        created.long_name[long_name_max] = 0;
        created.unicode_name[0] = 0;
    }
    if (!created.unicode_name[0]) oem_to_ucs2(created.long_name, created.unicode_name);
    const uint8_t attributes = copied_attributes(source, target, entry.attributes);

    EntryInfo old = created;
    const bool exists = folder_entry_named(target, target_dir, old);
    if (exists && is_folder(source) && source.drive == target.drive && old.start_cluster == entry.start_cluster) {
        con_printf("Datei existiert bereits. Nicht kopiert.\n");
        return false;
    }
    if (exists) {
        const uint16_t r = overwrite_refusal(old.attributes, mode);
        if (r != create_ok) {
            if (!may_overwrite(r, mode)) return false;
            // Asked and answered yes: only what no file may replace stays.
            const uint16_t again = overwrite_refusal(old.attributes, overwrite_files);
            if (again != create_ok) {
                con_printf("Zieldatei nicht beschreibbar (%u). Nicht kopiert.\n", unsigned(again));
                return false;
            }
        }
    }
    uint16_t error = 0;
    const std::string path =
        exists ? folder_path(target, old.start_cluster) : folder_child_path(target, target_dir, created.long_name);
    // A read-only file gives up its protection to be replaced; it gets it
    // back when the copy fails.
    const bool unprotected = exists && (old.attributes & attr_read_only);
    if (unprotected)
        dos_lfn_set_attributes(path.c_str(), static_cast<uint8_t>(old.attributes & ~attr_read_only), error);
    auto protect_again = [&]() {
        if (unprotected) dos_lfn_set_attributes(path.c_str(), old.attributes & 0x27, error);
    };
    uint16_t handle = 0, taken = 0;
    if (dos_lfn_open(path.c_str(), exists ? nullptr : created.unicode_name, 1, attributes,
                     exists ? lfn_replace : lfn_create, handle, taken, error)) {
        protect_again();
        report_not_copied(transfer_write_failed, entry.long_name);
        copy_failed = 1;
        return false;
    }
    uint16_t write_error = 0;
    const int result = transfer_to_folder(source, entry, handle, buffers, write_error);
    if (result == transfer_done) {
        dos_set_file_time(handle, entry.write_time, entry.write_date, error);
        if (dos_close(handle, write_error)) {
            protect_again();
            report_not_copied(transfer_write_failed, entry.long_name);
            copy_failed = 1;
            if (write_error == dos_error_disk_full) engine_fatal(target);
            return false;
        }
        return true;
    }
    dos_close_discard(handle);
    protect_again();
    if (result == transfer_write_failed && write_error == dos_error_disk_full) {
        con_printf("Disk full. %s not copied.\n", entry.long_name);
        copy_failed = 1;
        engine_fatal(target);
    }
    report_not_copied(result, entry.long_name);
    copy_failed = 1;
    return false;
}

// Copies one file into the target directory; true when it counts as copied.
bool copy_file(Volume& source, const EntryInfo& source_dir, const EntryInfo& source_entry, Volume& target,
               const EntryInfo& target_dir, const char* target_name, uint16_t mode, CopyBuffers& buffers) {
    // A long name written by another system (or a CD-ROM's) may hold
    // characters that no long name here may hold: they become '_'.
    EntryInfo named = source_entry;
    if (named.unicode_name[0] && !keeps_host_names(source, target)) replace_forbidden_name_chars(named);
    const EntryInfo& entry = named;
    // A size without a first cluster: there is no data to copy, and an entry
    // that claimed some would be a damaged file on the target.
    if (entry.start_cluster == 0 && entry.file_size != 0) {
        report_not_copied(transfer_source_damaged, entry.long_name);
        copy_failed = 1;
        return false;
    }
    // The records of its sections are damaged.
    if (entry.sections_damaged) {
        report_not_copied(transfer_source_damaged, entry.long_name);
        copy_failed = 1;
        return false;
    }
    if (!target_name[0] && unusable_long_name(entry.long_name)) {
        report_not_copied(transfer_source_damaged, entry.long_name);
        copy_failed = 1;
        return false;
    }
    if (is_folder(target)) return copy_file_to_folder(source, entry, target, target_dir, target_name, mode, buffers);
    if (!fits_fat_file(entry)) {
        // A FAT entry holds sizes up to 4 GiB - 1 (a larger file of a folder,
        // or a CD-ROM file recorded in several extents): nothing is written.
        con_printf("Datei gr\x94sser als 4 GB - 1 Byte, auf FAT nicht m\x94glich. %s nicht kopiert.\n",
                   entry.long_name);
        copy_failed = 1;
        return false;
    }
    const bool has_data = entry.start_cluster != 0 && entry.file_size != 0;
    const char* name = target_name[0] ? target_name : entry.long_name;
    if (is_same_file(source, source_dir, entry, target, target_dir, name)) {
        con_printf("Datei existiert bereits. Nicht kopiert.\n");
        return false;
    }
    EntryInfo created = entry;
    if (source.is_cdrom && !copy_options.keep_cd_short_names) created.short_base[0] = 0;
    if (!source.is_cdrom && created.short_base[0] && unusable_alias(created)) created.short_base[0] = 0;
    // A folder's alternate names are its own; the FAT target makes its alias.
    if (is_folder(source)) {
        created.short_base[0] = 0;
        fat_safe_unicode(created.unicode_name);
    }
    created.start_cluster = 0;
    created.attributes = copied_attributes(source, target, created.attributes);
    created.short_checksum = 0;
    if (target_name[0]) {
        std::strncpy(created.long_name, target_name, long_name_max);
        created.long_name[long_name_max] = 0;
        created.unicode_name[0] = 0;
        created.short_base[0] = 0;
    }
    if (!created.unicode_name[0]) oem_to_ucs2(created.long_name, created.unicode_name);

    uint32_t first = 0;
    if (has_data) {
        first = find_free_cluster(target);
        if (first == 0) {
            con_printf("Disk full.\n");
            engine_fatal(target);
        }
        created.start_cluster = first;
    }
    const EntryInfo offered = created;

    // From the allocation until an entry owns the new chain, and while its
    // data moves, a run that the library ends must not leave the chain
    // lost: it is taken back on the way out. The entry comes last, so no
    // entry ever needs taking back.
    bool holds_chain = has_data;
    try {
        if (has_data) {
            // The search left the hint on this cluster: the allocation takes
            // it as the chain's first.
            ChainPosition at{first, cluster_to_sector(target, first)};
            const uint32_t needed = units_for(entry.file_size, cluster_bytes(target));
            const uint32_t appended = allocate_chain(target, at, needed, kind_file_data);
            if (appended < needed) {
                con_printf("Disk full. %s not copied.\n", entry.long_name);
                if (appended > 0) release_chain(target, offered);
                holds_chain = false;
                engine_fatal(target);
            }
        }
        // The data goes before the entry: the entry never reaches the disk
        // (the cache off, or a page evicted while the data moves) over
        // clusters whose data was not yet written, so a power cut leaves the
        // complete file or none. A file that is then not copied after all
        // (its name is taken) gives its chain back.
        if (has_data) {
            const int result = is_folder(source) ? transfer_from_folder(source, entry, target, first, buffers)
                                                 : transfer_file(source, entry, target, first, buffers);
            if (result != transfer_done) {
                report_not_copied(result, entry.long_name);
                release_chain(target, offered);
                holds_chain = false;
                copy_failed = 1;
                return false;
            }
        }
        const uint16_t r = create_entry(target, target_dir, created, mode);
        if (r != create_ok && !settle_existing(target, target_dir, offered, created, r, mode)) {
            if (holds_chain) {
                // Given back only once the release is done: a release that
                // the library ends (no memory) is taken up again below.
                release_chain(target, offered);
                holds_chain = false;
            }
            return false;
        }
        return true;
    } catch (const DosExit&) {
        if (holds_chain && !cluster_is_free(target, first) && !entry_names_chain(target, target_dir, first))
            release_chain(target, offered);
        cache_shutdown();
        throw;
    }
}

}  // namespace

int copy_directory(Volume& source, const EntryInfo& source_dir, const char* pattern, Volume& target,
                   const EntryInfo& target_dir, const char* target_name) {
    CopyBuffers buffers;
    take_buffers(source, target, buffers);
    const uint16_t mode = !copy_options.no_prompt            ? overwrite_never
                          : copy_options.overwrite_protected ? overwrite_files
                                                             : overwrite_unprotected;
    uint32_t copied = 0;
    const uint16_t flags = name_scan_flags(source, source_dir, pattern);
    DirCursor cursor = fresh_cursor(source_dir);
    for (;;) {
        const EntryInfo entry = read_dir_entry(source, pattern, &cursor, flags);
        if (!entry.long_name[0]) break;
        if (copy_options.allow_abort && kbd_key_waiting() && user_aborts()) {
            // Ended by the user, not a run in which nothing matched.
            ++sources_matched;
            return 1;
        }
        if (entry.attributes & (attr_directory | attr_volume_label)) continue;
        if ((entry.attributes & attr_hidden) && !copy_options.copy_hidden) continue;
        ++sources_matched;
        con_printf("%s\n", entry.long_name);
        if (copy_file(source, source_dir, entry, target, target_dir, target_name, mode, buffers)) ++copied;
    }
    for (auto& buffer : buffers.buffer) buffer.reset();
    if (copy_options.recurse)
        files_copied_total += copied;
    else
        con_printf("%lu file(s) copied\n", static_cast<unsigned long>(copied));
    return 0;
}

int copy_tree(Volume& source, const EntryInfo& source_dir, const char* pattern, Volume& target,
              const EntryInfo& target_dir, const char* target_name, WalkPath& walk) {
    if (copy_directory(source, source_dir, pattern, target, target_dir, target_name) == 1) return 1;
    FarPtr<EntryInfo> sub = far_new<EntryInfo>();
    FarPtr<EntryInfo> made = far_new<EntryInfo>();
    if (!sub || !made || walk.depth >= max_tree_depth) {
        con_printf("Out of memory!Skip...\n");
        copy_failed = 1;
        return 1;
    }
    int result = 0;
    DirCursor cursor = fresh_cursor(source_dir);
    for (;;) {
        read_dir_entry_into(*sub, source, nullptr, &cursor, scan_directories_only);
        if (!sub->long_name[0]) break;
        if (!(sub->attributes & attr_directory) || sub->short_base[0] == '.') continue;
        if (!source.is_cdrom && source.drive == target.drive && sub->start_cluster == target_top_cluster) {
            con_printf("Zielverzeichnis \201bersprungen.\n");
            continue;
        }
        if ((sub->attributes & attr_hidden) && !copy_options.copy_hidden) continue;
        if (walk_would_loop(source, walk, sub->start_cluster)) {
            con_printf("Verzeichnis '%s' besch\204digt! ScanDisk aufrufen!\n", sub->long_name);
            copy_failed = 1;
            continue;
        }
        if (copy_options.skip_empty_dirs && is_directory_empty(source, *sub)) {
            con_printf("Leeres Verzeichnis \201bersprungen: %s\\\n", sub->long_name);
            continue;
        }
        ++sources_matched;
        con_printf("%s\\\n", sub->long_name);
        if (sub->unicode_name[0] && !keeps_host_names(source, target)) replace_forbidden_name_chars(*sub);
        if (unusable_long_name(sub->long_name)) {
            report_not_copied(transfer_source_damaged, sub->long_name);
            copy_failed = 1;
            continue;
        }
        const EntryInfo* into = &target_dir;
        if (!copy_options.flatten) {
            *made = *sub;
            if (!source.is_cdrom && made->short_base[0] && unusable_alias(*made)) made->short_base[0] = 0;
            if (is_folder(source)) {
                made->short_base[0] = 0;
                if (!is_folder(target)) fat_safe_unicode(made->unicode_name);
            }
            if (ensure_target_dir(target, target_dir, *made) != 0) continue;
            into = made.get();
        }
        walk_enter(walk, sub->start_cluster);
        result = copy_tree(source, *sub, pattern, target, *into, target_name, walk);
        walk_leave(walk);
        if (is_folder(target) && !copy_options.flatten) {
            // A folder's directory takes the source's time and attributes
            // once its files are in (each of them changed its time).
            const std::string path = folder_path(target, made->start_cluster);
            uint16_t error = 0;
            dos_lfn_set_write_time(path.c_str(), sub->write_time, sub->write_date, error);
            const uint8_t kept = static_cast<uint8_t>(
                sub->attributes & (attr_read_only | attr_hidden | attr_system | (source.is_cdrom ? 0 : attr_archive)));
            if (kept) dos_lfn_set_attributes(path.c_str(), kept, error);
        }
        if (result == 1) break;
    }
    return result;
}

namespace {

// An entry of the new directory's name is already in the target: a
// directory is the one to copy into (0); a file is never written into as
// if it were one (1, the subtree is skipped).
int take_existing_dir(const EntryInfo& found, EntryInfo& directory) {
    if (!(found.attributes & attr_directory)) {
        con_printf("Zielverzeichnis ist eine Datei, \201bersprungen: %s\\\n", found.long_name);
        copy_failed = 1;
        return 1;
    }
    directory = found;
    return 0;
}

// ensure_target_dir on a folder drive: the directory keeps its name as the
// source has it (trailing dots too; the host can hold them).
int ensure_folder_dir(Volume& target, const EntryInfo& parent, EntryInfo& directory) {
    if (!directory.unicode_name[0]) oem_to_ucs2(directory.long_name, directory.unicode_name);
    EntryInfo found = directory;
    if (folder_entry_named(target, parent, found)) return take_existing_dir(found, directory);
    uint16_t error = 0;
    if (folder_make_directory(target, parent, directory, error) == 0) return 0;
    if (error == dos_error_disk_full) {
        con_printf("Konnte Verzeichnis nicht erstellen. Laufwerk voll.\n");
        engine_fatal(target);
    }
    con_printf("Konnte Verzeichnis nicht erstellen (DOS-Fehler %u): %s\\\n", unsigned(error), directory.long_name);
    copy_failed = 1;
    return 1;
}

}  // namespace

int ensure_target_dir(Volume& target, const EntryInfo& parent, EntryInfo& directory) {
    if (is_folder(target)) return ensure_folder_dir(target, parent, directory);
    // The directory is made without the dots that end its name ("abc."
    // becomes "abc"); one of that name already there is the one to copy into.
    strip_trailing_dots(directory);
    DirCursor cursor = fresh_cursor(parent);
    const EntryInfo found = read_dir_entry(target, directory.long_name, &cursor, scan_exact);
    if (found.long_name[0]) return take_existing_dir(found, directory);
    // A CD-ROM directory carries its extent length as size; a FAT directory
    // entry has size 0.
    directory.file_size = 0;
    // An ISO 9660 record (or a FAT entry without long-name entries) carries
    // no UCS-2 name; without one the new directory would get no long-name
    // entries and keep only its alias, losing the rest of the name.
    if (!directory.unicode_name[0]) oem_to_ucs2(directory.long_name, directory.unicode_name);
    // The record still names the source directory's first cluster (on
    // another drive, or a CD-ROM block); the creation puts the new one there.
    directory.start_cluster = 0;
    uint16_t made;
    try {
        made = create_directory(target, parent, directory);
    } catch (const DosExit&) {
        // The library ended the run inside the creation (no memory, an
        // unreadable sector) after the new directory's cluster may have been
        // taken: unless an entry of the parent owns it, it is given back, so
        // that no cluster is lost.
        try {
            const uint32_t cluster = directory.start_cluster;
            if (cluster != 0 && !cluster_is_free(target, cluster)) {
                DirCursor at = fresh_cursor(parent);
                const EntryInfo entry = read_dir_entry(target, directory.long_name, &at, scan_exact);
                if (!entry.long_name[0] || entry.start_cluster != cluster) release_chain(target, directory);
            }
        } catch (const DosExit&) {
        }
        cache_shutdown();
        throw;
    }
    switch (made) {
        case 0: return 0;
        case 1: con_printf("Konnte Verzeichnis nicht erstellen. Laufwerk voll.\n"); break;
        case 2: con_printf("Es ist ein Fehler aufgetreten! 1 Cluster verloren. Scandisk aufrufen!\n"); break;
        default: con_printf("Konnte neues Verzeichnis nicht initialisieren! Neues Verzeichnis unbrauchbar!\n"); break;
    }
    engine_fatal(target);
}
