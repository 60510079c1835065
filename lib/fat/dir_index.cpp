// The directory index of entry creation (see dir_index.h).
//
// What the index holds mirrors what the scans see:
// - the chain as next_cluster walks it, with the FAT entry of every cluster
//   as it was read, so that a FAT write that changes the chain is noticed;
// - per slot whether it is free (first byte 0x00 or 0xE5: the free-run
//   search), empty (0x00: the end of what read_dir_entry shows) and a
//   long-name slot (attribute 0x0F: not a bound of a long-name run);
// - per entry that read_dir_entry returns, the slot of its 8.3 entry, its
//   dotted 8.3 name and hashes of its long name.
// An entry is read again with read_dir_entry, from the slot behind the
// nearest slot in front of it that is not a long-name slot, whenever a
// caller needs the entry itself: each call of read_dir_entry starts with no
// long name pending, and a slot that is no long-name slot ends any pending
// name, so that read gives the entry exactly as the scan from the start
// does.
#include "fat/dir_index.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "cache/cache.h"
#include "fat/fat_watch.h"
#include "fat/fat_window.h"
#include "fat/peek.h"
#include "volume/codepage.h"
#include "volume/fat_layout.h"

namespace {

// Directories indexed at the same time: a tree copy moves between a
// directory and the one it has just made in it.
constexpr int index_slots = 4;

uint32_t name_hash(const char* text, bool upper) {
    uint32_t h = 2166136261u;
    for (const char* p = text; *p; ++p) {
        uint8_t c = static_cast<uint8_t>(*p);
        if (upper && c >= 'a' && c <= 'z') c = static_cast<uint8_t>(c - 32);
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// The hash of a name as match_plain_name compares it: every character by its
// case key, a long name in its Unicode form.
uint32_t key_hash_step(uint32_t h, uint16_t c) {
    const uint16_t k = name_case_key(c);
    h = (h ^ (k & 0xFF)) * 16777619u;
    return (h ^ (k >> 8)) * 16777619u;
}

uint32_t name_key_hash(const char* text) {
    uint32_t h = 2166136261u;
    for (const char* p = text; *p; ++p) h = key_hash_step(h, oem_char_to_ucs2(static_cast<uint8_t>(*p)));
    return h;
}

uint32_t name_key_hash(const EntryInfo& entry) {
    if (entry.unicode_name[0] == 0) return name_key_hash(entry.long_name);
    uint32_t h = 2166136261u;
    for (const uint16_t* p = entry.unicode_name; *p; ++p) h = key_hash_step(h, *p);
    return h;
}

bool same_upper(const char* a, const char* b) {
    for (;; ++a, ++b) {
        char x = (*a >= 'a' && *a <= 'z') ? static_cast<char>(*a - 32) : *a;
        char y = (*b >= 'a' && *b <= 'z') ? static_cast<char>(*b - 32) : *b;
        if (x != y) return false;
        if (x == 0) return true;
    }
}

struct IndexedEntry {
    uint32_t slot;        // of its 8.3 entry
    uint32_t short_hash;  // dotted 8.3 name, ASCII letters upper-cased
    uint32_t upper_hash;  // long name, ASCII letters upper-cased
    uint32_t exact_hash;  // long name as it is
    int32_t next_short;   // bucket chains, -1 ends
    int32_t next_upper;
    bool alive;
    char short_text[13];
};

// The fields of the Volume record the index depends on: a record that
// differs in any of them is another volume (or a changed one).
struct Geometry {
    uint8_t drive;
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint32_t sectors_per_fat;
    uint32_t cluster_limit;
    uint32_t first_data_sector;
    uint32_t first_root_sector;
    uint32_t root_cluster;
    uint16_t root_sectors;
    uint16_t fat_entries_per_sector;
    uint16_t dir_entries_per_sector;
    uint16_t fat_type;

    static Geometry of(const Volume& v) {
        return Geometry{v.drive,           v.bytes_per_sector, v.sectors_per_cluster,    v.reserved_sectors,
                        v.sectors_per_fat, v.cluster_limit,    v.first_data_sector,      v.first_root_sector,
                        v.root_cluster,    v.root_sectors,     v.fat_entries_per_sector, v.dir_entries_per_sector,
                        v.fat_type};
    }
    bool operator==(const Geometry& o) const {
        return drive == o.drive && bytes_per_sector == o.bytes_per_sector &&
               sectors_per_cluster == o.sectors_per_cluster && reserved_sectors == o.reserved_sectors &&
               sectors_per_fat == o.sectors_per_fat && cluster_limit == o.cluster_limit &&
               first_data_sector == o.first_data_sector && first_root_sector == o.first_root_sector &&
               root_cluster == o.root_cluster && root_sectors == o.root_sectors &&
               fat_entries_per_sector == o.fat_entries_per_sector &&
               dir_entries_per_sector == o.dir_entries_per_sector && fat_type == o.fat_type;
    }
};

}  // namespace

struct DirIndex {
    bool valid = false;
    bool writing = false;        // between dir_index_begin_write and _end_write
    bool chain_written = false;  // a FAT write while writing: the chain may have grown
    uint32_t generation = 0;     // cache_generation when taken
    uint32_t last_use = 0;
    Volume volume;  // the record it was taken with
    Geometry geometry{};
    uint32_t first_cluster = 0;  // chain start; 0: the fixed root
    uint32_t extent_length = 0;  // the directory record's size, as fresh_cursor takes it
    bool fixed = false;
    uint32_t per_cluster = 0;  // slots per cluster (fixed root: all its slots)
    uint32_t eps = 0;

    std::vector<uint32_t> clusters;
    std::unordered_map<uint32_t, uint32_t> cluster_ordinal;
    // FAT entries of the chain: (FAT sector in the first copy, cluster) -> value.
    std::multimap<uint32_t, std::pair<uint32_t, uint32_t>> fat_watch;

    uint32_t slot_count = 0;
    std::vector<uint64_t> free_bits, empty_bits, long_bits;
    uint32_t end_slot = 0;   // first empty slot, or slot_count
    uint32_t free_hint = 0;  // no free slot below it
    uint32_t run_start = 0;  // where the last free-run search put the run
    bool run_known = false;

    std::vector<IndexedEntry> entries;
    std::vector<int32_t> short_buckets, upper_buckets;
    std::vector<int32_t> entry_at_slot;  // per slot: the entry whose 8.3 slot it is, -1
    std::unordered_map<std::string, AliasProgress> alias_progress;
};

namespace {

DirIndex indexes[index_slots];
uint32_t use_clock = 0;

bool bit(const std::vector<uint64_t>& bits, uint32_t i) { return (bits[i >> 6] >> (i & 63)) & 1; }
void set_bit(std::vector<uint64_t>& bits, uint32_t i, bool on) {
    if (on)
        bits[i >> 6] |= uint64_t{1} << (i & 63);
    else
        bits[i >> 6] &= ~(uint64_t{1} << (i & 63));
}

void drop(DirIndex& ix) { ix = DirIndex(); }

// Notes the FAT entry of a cluster of the chain, to be watched.
void watch_entry(DirIndex& ix, const Volume& volume, uint32_t cluster, uint32_t raw) {
    const uint32_t sector = fat_sector_of(volume, cluster);
    ix.fat_watch.emplace(sector, std::make_pair(cluster, raw));
    // A FAT12 entry may reach into the next sector.
    if (volume.fat_type == fat12) ix.fat_watch.emplace(sector + 1, std::make_pair(cluster, raw));
}

void unwatch_entry(DirIndex& ix, const Volume& volume, uint32_t cluster) {
    const uint32_t sector = fat_sector_of(volume, cluster);
    for (uint32_t s = sector; s <= sector + (volume.fat_type == fat12 ? 1 : 0); ++s) {
        auto range = ix.fat_watch.equal_range(s);
        for (auto it = range.first; it != range.second;) {
            if (it->second.first == cluster)
                it = ix.fat_watch.erase(it);
            else
                ++it;
        }
    }
}

// The chain from its cluster `c` on (the cluster at `ordinal`), as
// next_cluster walks it, with its FAT entries; false where a scan would
// meet damage (a loop, a FAT sector that cannot be read).
bool walk_chain_from(DirIndex& ix, const Volume& volume, uint32_t c, ChainGuard guard) {
    PeekWindow peek;
    for (;;) {
        uint32_t raw = 0;
        if (!fat_window_read(volume, peek.fat, c, raw)) return false;
        if (ix.cluster_ordinal.count(c)) return false;  // a loop the guard has not met yet
        ix.cluster_ordinal[c] = static_cast<uint32_t>(ix.clusters.size());
        ix.clusters.push_back(c);
        watch_entry(ix, volume, c, raw);
        const uint32_t v = raw & fat_entry_mask;
        if (!is_chain_link(volume, v)) return true;
        if (!chain_guard_step(volume, guard, v)) return false;
        c = v;
    }
}

// The whole chain; false where a scan would meet damage (also a first
// cluster outside the data area).
bool walk_chain(DirIndex& ix, const Volume& volume) {
    ix.clusters.clear();
    ix.cluster_ordinal.clear();
    ix.fat_watch.clear();
    if (ix.fixed) {
        ix.clusters.push_back(0);
        ix.cluster_ordinal[0] = 0;
        return true;
    }
    if (!is_data_cluster(volume, ix.first_cluster)) return false;
    return walk_chain_from(ix, volume, ix.first_cluster, ChainGuard{});
}

// The chain has grown: clusters linked behind its last one join it.
bool extend_chain(DirIndex& ix, const Volume& volume) {
    if (ix.fixed || ix.clusters.empty()) return false;
    const uint32_t last = ix.clusters.back();
    ix.clusters.pop_back();
    ix.cluster_ordinal.erase(last);
    unwatch_entry(ix, volume, last);
    // No loop can pass through the clusters known before: each names the
    // next, and the last one now names a cluster that was free.
    return walk_chain_from(ix, volume, last, ChainGuard{});
}

uint32_t sector_of_slot(const DirIndex& ix, const Volume& volume, uint32_t slot) {
    const uint32_t within = slot % ix.per_cluster;
    if (ix.fixed) return volume.first_root_sector + within / ix.eps;
    return cluster_to_sector(volume, ix.clusters[slot / ix.per_cluster]) + within / ix.eps;
}

DirCursor cursor_at(const DirIndex& ix, uint32_t slot) {
    DirCursor c{};
    c.cluster = ix.fixed ? 0 : ix.clusters[slot / ix.per_cluster];
    c.sector_index = (slot % ix.per_cluster) / ix.eps;
    c.entry_index = static_cast<uint16_t>(slot % ix.eps);
    c.file_counter = 6;
    c.dir_counter = 1;
    c.extent_length = ix.extent_length;
    return c;
}

// The slot just in front of where a scan cursor stands, or -1.
int64_t slot_before(const DirIndex& ix, const DirCursor& c) {
    uint32_t ordinal = 0;
    if (!ix.fixed) {
        auto it = ix.cluster_ordinal.find(c.cluster);
        if (it == ix.cluster_ordinal.end()) return -1;
        ordinal = it->second;
    }
    return int64_t{ordinal} * ix.per_cluster + int64_t{c.sector_index} * ix.eps + c.entry_index - 1;
}

// Reads the slots of sectors [from, to) of the slot range into the bit maps.
bool read_slots(DirIndex& ix, const Volume& volume, uint32_t first_slot, uint32_t last_slot) {
    uint8_t buffer[largest_sector_bytes];
    uint32_t held = 0;
    bool have = false;
    for (uint32_t s = first_slot; s < last_slot; ++s) {
        const uint32_t sector = sector_of_slot(ix, volume, s);
        if (!have || held != sector) {
            if (!peek_sector(volume, sector, buffer)) return false;
            held = sector;
            have = true;
        }
        const uint8_t* e = buffer + (s % ix.eps) * dir_entry_bytes;
        set_bit(ix.free_bits, s, e[0] == 0 || e[0] == deleted_mark);
        set_bit(ix.empty_bits, s, e[0] == 0);
        set_bit(ix.long_bits, s, e[dir_attributes] == attr_long_name);
    }
    return true;
}

void size_maps(DirIndex& ix) {
    const size_t words = (ix.slot_count + 63) / 64;
    ix.free_bits.resize(words, 0);
    ix.empty_bits.resize(words, 0);
    ix.long_bits.resize(words, 0);
    ix.entry_at_slot.resize(ix.slot_count, -1);
}

uint32_t first_empty_from(const DirIndex& ix, uint32_t from) {
    for (uint32_t s = from; s < ix.slot_count;) {
        const uint64_t word = ix.empty_bits[s >> 6] >> (s & 63);
        if (word) return s + static_cast<uint32_t>(__builtin_ctzll(word));
        s = (s | 63) + 1;
    }
    return ix.slot_count;
}

void rehash(std::vector<int32_t>& buckets, std::vector<IndexedEntry>& entries, bool short_chain) {
    size_t n = 64;
    while (n < entries.size() * 2) n *= 2;
    buckets.assign(n, -1);
    for (size_t i = 0; i < entries.size(); ++i) {
        IndexedEntry& e = entries[i];
        const uint32_t h = short_chain ? e.short_hash : e.upper_hash;
        int32_t& head = buckets[h & (n - 1)];
        (short_chain ? e.next_short : e.next_upper) = head;
        head = static_cast<int32_t>(i);
    }
}

void add_entry(DirIndex& ix, uint32_t slot, const EntryInfo& entry) {
    IndexedEntry e{};
    e.slot = slot;
    std::snprintf(e.short_text, sizeof e.short_text, "%s", format_short_name(entry));
    e.short_hash = name_hash(e.short_text, true);
    e.upper_hash = name_key_hash(entry);
    e.exact_hash = name_hash(entry.long_name, false);
    e.alive = true;
    const int32_t i = static_cast<int32_t>(ix.entries.size());
    ix.entries.push_back(e);
    if (ix.entries.size() * 2 > ix.short_buckets.size()) {
        rehash(ix.short_buckets, ix.entries, true);
        rehash(ix.upper_buckets, ix.entries, false);
    } else {
        IndexedEntry& added = ix.entries.back();
        const size_t mask = ix.short_buckets.size() - 1;
        added.next_short = ix.short_buckets[added.short_hash & mask];
        ix.short_buckets[added.short_hash & mask] = i;
        added.next_upper = ix.upper_buckets[added.upper_hash & mask];
        ix.upper_buckets[added.upper_hash & mask] = i;
    }
    ix.entry_at_slot[slot] = i;
}

// read_dir_entry with the pattern "*" and flags 1, quietly: failed when a
// sector or FAT entry could not be looked at.
EntryInfo quiet_entry(Volume& volume, DirCursor& cursor, bool& failed) {
    // The cursor goes on as an ordinary one after this entry, also when the
    // scan ends by an exception.
    struct Quiet {
        DirCursor& cursor;
        explicit Quiet(DirCursor& c) : cursor(c) { cursor.quiet = true, cursor.scan_failed = false; }
        ~Quiet() { cursor.quiet = false, cursor.scan_failed = false; }
    } quiet(cursor);
    EntryInfo entry = read_fat_dir_entry(volume, nullptr, &cursor, scan_exact);
    failed = cursor.scan_failed;
    return entry;
}

// Reads the entry whose 8.3 entry is at `slot` as the scan from the start
// gives it; false when the slot does not hold one.
bool read_entry_at(const DirIndex& ix, Volume& volume, uint32_t slot, EntryInfo& entry, DirCursor& behind) {
    uint32_t from = slot;
    while (from > 0 && bit(ix.long_bits, from - 1)) --from;
    behind = cursor_at(ix, from);
    bool failed = false;
    entry = quiet_entry(volume, behind, failed);
    return !failed && entry.long_name[0] != 0 && slot_before(ix, behind) == int64_t{slot};
}

// Indexes the entries that a scan from cursor on returns, up to the end of
// what it shows; an entry already indexed at its slot is taken again (its
// long name may have changed), and the walk ends behind it.
bool index_entries_from(DirIndex& ix, Volume& volume, DirCursor cursor, bool stop_at_known) {
    for (;;) {
        bool failed = false;
        const EntryInfo entry = quiet_entry(volume, cursor, failed);
        if (failed) return false;
        const int64_t slot = slot_before(ix, cursor);
        if (entry.long_name[0] == 0) {
            // The scan must have stopped where the index says the entries
            // end; anything else (a damaged entry that reads as the end)
            // is left to the scans.
            if (ix.end_slot < ix.slot_count) return slot == int64_t{ix.end_slot};
            // No empty slot: the scan ran to the end of the root area, or
            // stood at the start of the chain's last cluster when the chain
            // ended.
            if (ix.fixed) return slot == int64_t{ix.slot_count} - 1;
            return cursor.cluster == ix.clusters.back() && cursor.sector_index == 0 && cursor.entry_index == 0;
        }
        if (slot < 0 || slot >= int64_t{ix.end_slot}) return false;
        const int32_t known = ix.entry_at_slot[static_cast<uint32_t>(slot)];
        if (known >= 0) {
            if (!stop_at_known) return false;
            ix.entries[static_cast<size_t>(known)].alive = false;
            ix.entry_at_slot[static_cast<uint32_t>(slot)] = -1;
            add_entry(ix, static_cast<uint32_t>(slot), entry);
            return true;
        }
        add_entry(ix, static_cast<uint32_t>(slot), entry);
    }
}

bool build(DirIndex& ix, Volume& volume, const EntryInfo& directory) {
    drop(ix);
    ix.volume = volume;
    ix.geometry = Geometry::of(volume);
    ix.generation = cache_generation;
    ix.first_cluster = chain_start(volume, directory.start_cluster);
    ix.fixed = is_fixed_root(volume, ix.first_cluster);
    ix.extent_length = directory.file_size;
    ix.eps = volume.dir_entries_per_sector;
    if (ix.eps == 0 || volume.bytes_per_sector > largest_sector_bytes) return false;
    ix.per_cluster = ix.fixed ? uint32_t{volume.root_sectors} * ix.eps : ix.eps * volume.sectors_per_cluster;
    if (ix.per_cluster == 0) return false;
    if (!walk_chain(ix, volume)) return false;
    ix.slot_count = static_cast<uint32_t>(ix.clusters.size()) * ix.per_cluster;
    size_maps(ix);
    if (!read_slots(ix, volume, 0, ix.slot_count)) return false;
    ix.end_slot = first_empty_from(ix, 0);
    ix.short_buckets.assign(64, -1);
    ix.upper_buckets.assign(64, -1);
    DirCursor fresh = fresh_cursor(directory);
    if (!index_entries_from(ix, volume, fresh, false)) return false;
    ix.valid = true;
    return true;
}

}  // namespace

void dir_index_observe(uint8_t drive, uint32_t first, uint16_t count, const void* data, uint16_t kind) {
    (void)kind;
    for (DirIndex& ix : indexes) {
        if (!ix.valid || ix.volume.drive != drive) continue;
        const Volume& v = ix.volume;
        const uint32_t fat_end = uint32_t{v.reserved_sectors} + v.sectors_per_fat;
        for (uint32_t k = 0; k < count && ix.valid; ++k) {
            const uint32_t sector = first + k;
            const uint8_t* bytes = static_cast<const uint8_t*>(data) + size_t{k} * v.bytes_per_sector;
            if (sector >= v.reserved_sectors && sector < fat_end) {
                auto range = ix.fat_watch.equal_range(sector);
                if (range.first == range.second) continue;
                if (ix.writing) {
                    ix.chain_written = true;
                    continue;
                }
                if (v.fat_type == fat12) {
                    drop(ix);
                    break;
                }
                for (auto it = range.first; it != range.second; ++it) {
                    if (get_fat_entry(v, bytes, it->second.first) != it->second.second) {
                        drop(ix);
                        break;
                    }
                }
                continue;
            }
            if (ix.writing) continue;
            bool in_directory;
            if (ix.fixed) {
                in_directory = sector >= v.first_root_sector && sector < v.first_root_sector + v.root_sectors;
            } else {
                in_directory = sector >= v.first_data_sector && v.sectors_per_cluster != 0 &&
                               ix.cluster_ordinal.count((sector - v.first_data_sector) / v.sectors_per_cluster + 2);
            }
            if (in_directory) drop(ix);
        }
    }
}

DirIndex* dir_index_of(Volume& volume, const EntryInfo& directory) {
    if (!cache_ready || cache_disabled || volume.is_cdrom) return nullptr;
    if (volume.fat_type != fat12 && volume.fat_type != fat16 && volume.fat_type != fat32) return nullptr;
    fat_watch_start();
    const uint32_t first = chain_start(volume, directory.start_cluster);
    const Geometry geometry = Geometry::of(volume);
    for (DirIndex& ix : indexes) {
        if (ix.valid && (ix.writing || ix.generation != cache_generation)) drop(ix);
        if (ix.valid && ix.first_cluster == first && ix.geometry == geometry) {
            ix.last_use = ++use_clock;
            return &ix;
        }
    }
    // A free place, else the one used longest ago.
    DirIndex* place = &indexes[0];
    for (DirIndex& ix : indexes) {
        if (!ix.valid) {
            place = &ix;
            break;
        }
        if (ix.last_use < place->last_use) place = &ix;
    }
    if (!build(*place, volume, directory)) {
        drop(*place);
        return nullptr;
    }
    place->last_use = ++use_clock;
    return place;
}

int dir_index_find_name(DirIndex* index, Volume& volume, bool (*same)(const EntryInfo& found, const EntryInfo& wanted),
                        const EntryInfo& wanted, EntryInfo& found, DirCursor& behind) {
    if (!index || !index->valid) return -1;
    DirIndex& ix = *index;
    const uint32_t h = name_key_hash(wanted);
    // Candidates in directory order.
    std::vector<uint32_t> slots;
    for (int32_t i = ix.upper_buckets[h & (ix.upper_buckets.size() - 1)]; i >= 0;) {
        const IndexedEntry& e = ix.entries[static_cast<size_t>(i)];
        if (e.alive && e.upper_hash == h) slots.push_back(e.slot);
        i = e.next_upper;
    }
    std::sort(slots.begin(), slots.end());
    for (uint32_t slot : slots) {
        if (!read_entry_at(ix, volume, slot, found, behind)) {
            drop(ix);
            return -1;
        }
        if (same(found, wanted)) return 1;
    }
    return 0;
}

int dir_index_find_alias(DirIndex* index, Volume& volume, const char* text, const char* long_name, EntryInfo& taken) {
    if (!index || !index->valid) return -1;
    // The scan takes an empty pattern as "*", and "*" matches every name.
    if (text[0] == 0 || (text[0] == '*' && text[1] == 0)) return -1;
    DirIndex& ix = *index;
    const uint32_t h = name_hash(text, true);
    int32_t best = -1;
    for (int32_t i = ix.short_buckets[h & (ix.short_buckets.size() - 1)]; i >= 0;) {
        const IndexedEntry& e = ix.entries[static_cast<size_t>(i)];
        if (e.alive && e.short_hash == h && same_upper(e.short_text, text) &&
            (best < 0 || e.slot < ix.entries[static_cast<size_t>(best)].slot))
            best = i;
        i = e.next_short;
    }
    if (best < 0) return 0;
    const IndexedEntry& e = ix.entries[static_cast<size_t>(best)];
    if (e.exact_hash != name_hash(long_name, false)) return 1;
    DirCursor behind;
    if (!read_entry_at(ix, volume, e.slot, taken, behind)) {
        drop(ix);
        return -1;
    }
    return 2;
}

bool dir_index_may_hold(const DirIndex* index, const char* long_name) {
    if (!index || !index->valid) return true;
    const uint32_t h = name_hash(long_name, false);
    const DirIndex& ix = *index;
    const uint32_t u = name_key_hash(long_name);
    for (int32_t i = ix.upper_buckets[u & (ix.upper_buckets.size() - 1)]; i >= 0;) {
        const IndexedEntry& e = ix.entries[static_cast<size_t>(i)];
        if (e.alive && e.exact_hash == h) return true;
        i = e.next_upper;
    }
    return false;
}

namespace {

std::string progress_key(const AliasProgress& p) {
    std::string key(p.short_base, 8);
    key.append(p.short_ext, 3);
    key.append(reinterpret_cast<const char*>(&p.base_length), sizeof p.base_length);
    key.append(reinterpret_cast<const char*>(&p.counter), sizeof p.counter);
    return key;
}

}  // namespace

bool dir_index_alias_progress(const DirIndex* index, const AliasProgress& start, AliasProgress& at) {
    if (!index || !index->valid) return false;
    auto it = index->alias_progress.find(progress_key(start));
    if (it == index->alias_progress.end()) return false;
    at = it->second;
    return true;
}

void dir_index_note_alias_progress(DirIndex* index, const AliasProgress& start, const AliasProgress& at) {
    if (!index || !index->valid) return;
    index->alias_progress[progress_key(start)] = at;
}

uint16_t dir_index_free_run(DirIndex* index, const Volume& volume, DirCursor& cursor, uint16_t wanted,
                            uint16_t& pending) {
    (void)volume;
    pending = 0;
    if (!index || !index->valid) return dir_index_no_answer;
    DirIndex& ix = *index;
    ix.run_known = false;
    bool any_run = false;
    uint32_t last_start = 0;
    bool hint_set = false;
    for (uint32_t s = ix.free_hint; s < ix.slot_count;) {
        // The next free slot.
        const uint64_t word = ix.free_bits[s >> 6] >> (s & 63);
        if (!word) {
            s = (s | 63) + 1;
            continue;
        }
        s += static_cast<uint32_t>(__builtin_ctzll(word));
        if (s >= ix.slot_count) break;
        if (!hint_set) {
            ix.free_hint = s;
            hint_set = true;
        }
        // Its run.
        uint32_t end = s;
        while (end < ix.slot_count && end - s < wanted && bit(ix.free_bits, end)) ++end;
        any_run = true;
        last_start = s;
        if (end - s >= wanted) {
            const DirCursor at = cursor_at(ix, s);
            cursor.cluster = at.cluster;
            cursor.sector_index = at.sector_index;
            cursor.entry_index = at.entry_index;
            ix.run_start = s;
            ix.run_known = true;
            return 0;
        }
        if (end >= ix.slot_count) {
            const DirCursor at = cursor_at(ix, s);
            cursor.cluster = at.cluster;
            cursor.sector_index = at.sector_index;
            cursor.entry_index = at.entry_index;
            if (ix.fixed) return 1;
            pending = static_cast<uint16_t>(end - s);
            ix.run_start = s;
            ix.run_known = true;
            return 2;
        }
        s = end + 1;
    }
    if (!hint_set) ix.free_hint = ix.slot_count;
    if (any_run) {
        const DirCursor at = cursor_at(ix, last_start);
        cursor.cluster = at.cluster;
        cursor.sector_index = at.sector_index;
        cursor.entry_index = at.entry_index;
    }
    if (!ix.fixed) {
        // The directory grows by a cluster at the end of its chain.
        ix.run_start = ix.slot_count;
        ix.run_known = true;
    }
    return 1;
}

uint32_t dir_index_last_cluster(const DirIndex* index) {
    if (!index || !index->valid || index->fixed || index->clusters.empty()) return 0;
    return index->clusters.back();
}

void dir_index_begin_write(DirIndex* index) {
    if (!index || !index->valid) return;
    index->writing = true;
    index->chain_written = false;
}

void dir_index_end_write(DirIndex* index, Volume& volume, uint16_t slots) {
    if (!index || !index->valid) return;
    DirIndex& ix = *index;
    ix.writing = false;
    if (!ix.run_known || slots == 0) {
        drop(ix);
        return;
    }
    ix.run_known = false;
    if (ix.chain_written) {
        // The chain grew: its new clusters, zero-filled, join the maps.
        const uint32_t old_count = ix.slot_count;
        if (!extend_chain(ix, volume)) {
            drop(ix);
            return;
        }
        ix.slot_count = static_cast<uint32_t>(ix.clusters.size()) * ix.per_cluster;
        if (ix.slot_count < old_count) {
            drop(ix);
            return;
        }
        size_maps(ix);
        if (!read_slots(ix, volume, old_count, ix.slot_count)) {
            drop(ix);
            return;
        }
        if (ix.end_slot == old_count) ix.end_slot = first_empty_from(ix, old_count);
    }
    const uint32_t first = ix.run_start;
    const uint32_t last = first + slots - 1;
    if (last >= ix.slot_count || !read_slots(ix, volume, first, last + 1)) {
        drop(ix);
        return;
    }
    for (uint32_t s = first; s <= last; ++s) {
        // A slot that still reads as free or holds an entry of its own
        // would mean the write went elsewhere.
        if (bit(ix.free_bits, s) || ix.entry_at_slot[s] >= 0) {
            drop(ix);
            return;
        }
    }
    if (ix.end_slot >= first && ix.end_slot <= last) ix.end_slot = first_empty_from(ix, last + 1);
    // The new entry as the scan reads it (long-name slots in front of the
    // run may belong to its name too), then whatever follows it: the entry
    // behind it may have lost long-name slots in front of it to the run,
    // and entries behind the old end of the directory now show.
    EntryInfo entry;
    DirCursor behind;
    if (!read_entry_at(ix, volume, last, entry, behind)) {
        drop(ix);
        return;
    }
    add_entry(ix, last, entry);
    if (!index_entries_from(ix, volume, behind, true)) drop(ix);
}
