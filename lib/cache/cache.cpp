// The write-back sector cache: 256 pages in conventional memory, or up to 50
// blocks of 91 pages held by the virtual-memory manager and mapped one at a
// time, with the page directory kept in conventional memory so that lookups
// and the choice of a victim map no block.
#include "cache/cache.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/messages.h"
#include "volume/quiet_io.h"
#include "volume/volume.h"

uint16_t cache_disabled = 0;
uint16_t use_virtual_memory = 1;

uint16_t cache_ready = 0;
uint16_t free_pages = 0;
uint16_t total_pages = 0;
uint16_t block_count = 0;
int16_t mapped_block = -1;
uint32_t use_counter = 0;
uint16_t block_loads = 0;
uint16_t drive_sector_size[26] = {};
uint32_t cache_write_failures = 0;
void (*cache_write_observer)(uint8_t, uint32_t, uint16_t, const void*, uint16_t) = nullptr;
DirectoryWriteReader cache_directory_reader = nullptr;
uint32_t cache_generation = 0;

namespace {

void release_page(int page);
int evict_batch();

constexpr uint32_t page_count_limit = 32766;
// Conventional memory the manager gets for its own use (4096 paragraphs).
constexpr uint16_t manager_paragraphs = 4096;

bool vm_mode = false;
CachePage* conventional_pages[cache_conventional_pages] = {};
uint32_t block_handles[cache_max_blocks] = {};
CachePageHeader* directory = nullptr;
uint8_t* mapped_address = nullptr;

// Page frames: copies of the pages used last, in conventional memory, in
// front of the virtual-memory manager. Mapping a block in and out costs a
// copy of the whole block each way; the frames let a page that is used
// again and again (the FAT sector of a chain, the directory sector being
// filled, the FSInfo sector) be used without the manager. The blocks are
// still mapped as before, one at a time, as far as the cache's own
// bookkeeping goes (mapped_block, block_loads, the free page taken from
// the mapped block first): only the manager is asked less often. A frame
// goes back into its block when it is needed for another page, and only
// when its bytes changed since it was taken. A manager that maps a block in
// place copies nothing: then the pages are used in their blocks, without
// frames.
constexpr int frame_count = 64;
bool frames_in_front = false;
struct PageFrame {
    int16_t page;     // -1: empty
    uint32_t used;    // for the choice of the frame to reuse
    bool unknown;     // taken for a page being claimed: its block was not read
    CachePage bytes;
    CachePage taken;  // the bytes as they came from the block
};
PageFrame frames[frame_count];
int16_t page_frame[cache_max_blocks * cache_pages_per_block];
uint32_t frame_clock = 0;
// The block the manager has locked (-1: none), and whether its bytes were
// changed since.
int16_t locked_block = -1;
uint8_t* locked_address = nullptr;
bool locked_changed = false;

// A miss reads through this buffer: before the mount has settled a drive's
// sector size, the drive may have sectors larger than a page.
uint8_t read_buffer[largest_sector_bytes];

// Write-back order. A power cut may stop the write-back after any sector,
// so changed pages never go out one by one in page order: every write-back
// writes all changed pages, in this order of classes:
//   0. directory sectors that only mark entries deleted: an entry leaves
//      the disk before the FAT frees its clusters;
//   1. directory sectors cleared in this run as a whole (the clusters of
//      new directories): no entry on the disk reaches them yet, so their
//      contents may go out before anything else (after the deletions,
//      whose clusters they may reuse);
//   2. FAT sectors: a cluster is marked in use before an entry names it;
//   3. other sectors (the FAT32 file-system information sector);
//   4. every other directory sector: the new entries, which name clusters
//      and directories that are on the disk by then.
// A directory sector never holds both kinds of change at once: when a
// sector with new entries gets a deletion, or one with deletions gets a new
// entry (a file replaced in its own slots, a rename within one sector), the
// cache is written back first, so that each change goes out in its place in
// the order above.
// The long-name slots of an entry come before its 8.3 slot, and may begin
// in an earlier sector: deletions go out from the highest sector down (the
// 8.3 slot leaves first), new entries from the lowest sector up (the 8.3
// slot comes last), so that a cut between the two sectors leaves at worst
// long-name slots that no entry owns, never an entry with half a name.
// The cache knows sectors only by the kind of their writes: what a write
// does to a directory sector (deletions, new entries, a cleared sector) the
// file system that knows its layout tells through cache_directory_reader.
constexpr int page_limit = cache_max_blocks * cache_pages_per_block;
static_assert(page_limit >= cache_conventional_pages, "side tables cover every page");
constexpr uint8_t page_written = 0x01;    // changed since the last write-back
constexpr uint8_t page_fresh = 0x02;      // class 1
constexpr uint8_t page_drops = 0x04;      // marks entries deleted
constexpr uint8_t page_additions = 0x08;  // any other directory change
constexpr uint8_t page_fat = 0x10;
constexpr uint8_t page_other = 0x20;
// Kept beside the page directory in conventional memory, so that choosing
// the order maps no block.
uint8_t page_order_flags[page_limit];
uint16_t changed_pages = 0;
// Set while flush_cache runs: a write that fails there is reported to its
// caller (the end of a run, or the fatal path) instead of ending the run.
bool in_flush = false;

// Once a sector write of the run has failed, nothing more goes to the disk:
// any later write may depend on the lost one (an entry on clusters whose
// FAT sector did not arrive, one half of a FAT12 entry without the other,
// the second FAT copy ahead of the first), and which ones do is not known
// here. The write order keeps the volume sound when the power goes before
// any write; a failed write is taken as that point, and the run ends there.
bool writes_stopped() { return cache_write_failures != 0; }

// The sector I/O has printed which sector failed (messages 2 and 3). The
// cache is emptied without a write, and the program ends with exit code 1.
[[noreturn]] void end_run_after_failed_write() { lib_end_reported(); }

// A write that does not go into a page (the cache off, a drive whose
// sectors it does not hold, no page to be had).
int write_through(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind) {
    if (writes_stopped()) return 1;
    if (write_sectors(drive, first, count, buffer, kind) == 0) return 0;
    ++cache_write_failures;
    ++cache_generation;
    if (!in_flush) end_run_after_failed_write();
    return 1;
}
int order_buffer[page_limit];
// The write-back's sort keys: write class, drive and sector (deletions from
// the highest sector down) above the page number, so that the order of
// order_buffer is that of the numbers.
uint64_t order_keys[page_limit];

// No page below this one is free: the search for a free page starts here
// and finds the page a search from page 0 would find. Lowered whenever a
// page is freed, reset when the pages are set up.
int free_search_from = 0;

// The same for the pages of each block, counted from the block's first
// page (cache_pages_per_block: none is free).
uint8_t block_search_from[cache_max_blocks] = {};
static_assert(cache_pages_per_block < 256, "a page's place in its block fits a byte");

void note_page_freed(int page) {
    if (page < free_search_from) free_search_from = page;
    const auto within = static_cast<uint8_t>(page % cache_pages_per_block);
    uint8_t& from = block_search_from[page / cache_pages_per_block];
    if (within < from) from = within;
}

bool valid_page(int page) {
    return page >= 0 && page < total_pages;
}

bool page_in_use(int page) {
    if (vm_mode) return directory[page].free == 0;
    return conventional_pages[page]->state != page_free;
}

uint8_t page_drive(int page) {
    return vm_mode ? directory[page].drive : conventional_pages[page]->drive;
}

uint32_t page_sector(int page) {
    return vm_mode ? directory[page].sector : conventional_pages[page]->sector;
}

uint32_t page_stamp(int page) {
    return vm_mode ? directory[page].stamp : conventional_pages[page]->stamp;
}

// Look-up and the choice of the oldest page without a pass over every
// page: a hash from (drive, sector) to the page that took that sector last,
// and the pages in the order in which they were stamped. Neither is kept
// up to date when a page is freed or taken for another sector: each answer
// is checked against the page itself (in use, same sector, same stamp) and
// a stale one is passed over, so that they give the very page the scans in
// page order would give. A sector is held by one page at most; should two
// pages ever hold the same one, or the use counter wrap round so that
// stamps no longer grow, the scans take over again.
constexpr int hash_slots = 16384;  // a power of two, more than twice page_limit
static_assert(hash_slots >= 2 * page_limit, "hash keeps room");
struct HashSlot {
    uint32_t sector;
    int16_t page;  // -1: empty
    uint8_t drive;
};
HashSlot page_hash[hash_slots];
// The part of the hash and of the stamp queue in use: sized to the pages of
// the run, so that a run on the 256 conventional pages touches a few pages
// of memory for them, not the room 4,550 pages need.
uint32_t hash_mask = hash_slots - 1;
int hash_used = 0;
bool scan_lookups = false;

struct StampEntry {
    uint32_t stamp;
    int16_t page;
};
constexpr uint32_t stamp_queue_size = 4 * page_limit + 64;
StampEntry stamp_queue[stamp_queue_size];
uint32_t queue_capacity = stamp_queue_size;

// The last sectors found, checked against their pages as the hash's answers
// are.
struct RecentLookup {
    uint32_t sector;
    int16_t page = -1;  // -1: none
    uint8_t drive;
};
constexpr unsigned recent_count = 16;
RecentLookup recent_lookups[recent_count];

// The one place of the sectors found last where a sector may stand.
inline RecentLookup& recent_slot(uint32_t sector) { return recent_lookups[(sector * 0x9E3779B1u) >> 28]; }
uint32_t queue_head = 0;
uint32_t queue_tail = 0;
bool scan_evictions = false;

uint32_t hash_home(uint8_t drive, uint32_t sector) {
    const uint64_t key = (uint64_t{drive} << 32) | sector;
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 50) & hash_mask;
}

int hash_find(uint8_t drive, uint32_t sector) {
    for (uint32_t i = hash_home(drive, sector);; i = (i + 1) & hash_mask) {
        const HashSlot& h = page_hash[i];
        if (h.page < 0) return -1;
        if (h.sector == sector && h.drive == drive) return static_cast<int>(i);
    }
}

// Linear probing: a removed slot pulls up the ones behind it that would
// otherwise no longer be found.
void hash_erase(int at) {
    uint32_t hole = static_cast<uint32_t>(at);
    for (uint32_t i = (hole + 1) & hash_mask; page_hash[i].page >= 0; i = (i + 1) & hash_mask) {
        const uint32_t home = hash_home(page_hash[i].drive, page_hash[i].sector);
        // Moves up unless its home lies after the hole (cyclically) up to i.
        const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (stays) continue;
        page_hash[hole] = page_hash[i];
        hole = i;
    }
    page_hash[hole].page = -1;
    --hash_used;
}

void hash_clear() {
    for (uint32_t i = 0; i <= hash_mask; ++i) page_hash[i].page = -1;
    hash_used = 0;
}

void hash_put(uint8_t drive, uint32_t sector, int page);

// Stale slots pile up: the hash is taken again from the pages in use.
void hash_rebuild() {
    hash_clear();
    for (int p = 0; p < total_pages; ++p)
        if (page_in_use(p)) hash_put(page_drive(p), page_sector(p), p);
}

void hash_put(uint8_t drive, uint32_t sector, int page) {
    const int at = hash_find(drive, sector);
    if (at >= 0) {
        const int other = page_hash[at].page;
        if (other != page && page_in_use(other) && page_drive(other) == drive && page_sector(other) == sector)
            scan_lookups = true;
        page_hash[at].page = static_cast<int16_t>(page);
        return;
    }
    if (hash_used >= static_cast<int>((hash_mask + 1) / 2)) {
        hash_rebuild();
        if (hash_find(drive, sector) >= 0) return;  // the page is in use already and was put back
    }
    uint32_t i = hash_home(drive, sector);
    while (page_hash[i].page >= 0) i = (i + 1) & hash_mask;
    page_hash[i] = HashSlot{sector, static_cast<int16_t>(page), drive};
    ++hash_used;
}

bool stamp_entry_current(const StampEntry& e) {
    return valid_page(e.page) && page_in_use(e.page) && page_stamp(e.page) == e.stamp;
}

void queue_push(int page, uint32_t stamp) {
    // The page stamped last is stamped again (a sector read and then
    // written, one read after another): its entry at the end of the queue
    // takes the new stamp, where a new entry would follow it at once.
    if (queue_tail > queue_head && stamp_queue[queue_tail - 1].page == page) {
        stamp_queue[queue_tail - 1].stamp = stamp;
        return;
    }
    if (queue_tail == queue_capacity) {
        // Only the entries that still name a page's stamp are kept, in order.
        uint32_t kept = 0;
        for (uint32_t i = queue_head; i < queue_tail; ++i)
            if (stamp_entry_current(stamp_queue[i])) stamp_queue[kept++] = stamp_queue[i];
        queue_head = 0;
        queue_tail = kept;
    }
    stamp_queue[queue_tail++] = StampEntry{stamp, static_cast<int16_t>(page)};
}

void reset_page_index() {
    // At least four slots per page, so that probes stay short.
    uint32_t slots = 1024;
    while (slots < 4u * static_cast<uint32_t>(total_pages) && slots < static_cast<uint32_t>(hash_slots)) slots *= 2;
    hash_mask = slots - 1;
    queue_capacity = 4u * static_cast<uint32_t>(total_pages) + 64;
    if (queue_capacity > stamp_queue_size) queue_capacity = stamp_queue_size;
    hash_clear();
    for (RecentLookup& r : recent_lookups) r.page = -1;
    scan_lookups = false;
    queue_head = queue_tail = 0;
    scan_evictions = false;
}

// A fresh stamp in the page (mapped) and its directory entry.
void stamp_page(int page, CachePage* mapped) {
    ++use_counter;
    // After a wrap the newest stamps are the smallest.
    if (use_counter == 0) scan_evictions = true;
    mapped->stamp = use_counter;
    if (vm_mode) {
        directory[page].stamp = use_counter;
    }
    queue_push(page, use_counter);
}

// The stamp of a page that is only read. In virtual-memory mode the stamp
// that counts is the directory's, in conventional memory: the block is
// left as it is, so that it need not be copied back when it is unmapped.
void stamp_read(int page, CachePage* mapped) {
    if (!vm_mode) {
        stamp_page(page, mapped);
        return;
    }
    ++use_counter;
    if (use_counter == 0) scan_evictions = true;
    directory[page].stamp = use_counter;
    queue_push(page, use_counter);
}

int write_class(int page) {
    uint8_t f = page_order_flags[page];
    if (f & page_fat) return 2;
    if (f & page_other) return 3;
    if (f & page_fresh) return 1;
    if ((f & page_drops) && !(f & page_additions)) return 0;
    return 4;
}

// The order flags of a directory write's deletions and other changes.
uint8_t change_flags(uint8_t change) {
    return (change & directory_drops ? page_drops : 0) | (change & directory_additions ? page_additions : 0);
}

// What a write of `size` bytes does to a directory sector whose bytes in the
// cache are `before` (null: it comes into the cache with this write), as the
// file system that knows the sector's layout reads it.
uint8_t describe_directory_write(const uint8_t* before, const uint8_t* after, uint16_t size) {
    const DirectoryWriteReader reader = cache_directory_reader;
    return reader ? reader(before, after, size) : uint8_t{directory_additions};
}

// Notes a change of a page for the write-back order; `change` (a
// DirectoryChange) describes the write when kind is kind_directory.
void note_change(int page, uint16_t kind, uint8_t change) {
    uint8_t& f = page_order_flags[page];
    if (!(f & page_written)) {
        f = page_written;
        ++changed_pages;
    }
    if (kind == kind_fat) {
        f |= page_fat;
    } else if (kind != kind_directory) {
        f |= page_other;
    } else if (change & directory_cleared) {
        f |= page_fresh;
    } else if (!(f & page_fresh)) {
        f |= change_flags(change);
    }
}

// Whether a write would give a directory page with pending changes of one
// kind (deletions, new entries) changes of the other kind.
bool mixes_changes(int page, uint8_t change) {
    const uint8_t f = page_order_flags[page];
    if (!(f & page_written) || (f & page_fresh) || (change & directory_cleared)) return false;
    const uint8_t w = change_flags(change);
    return ((f & page_additions) && (w & page_drops)) || ((f & page_drops) && (w & page_additions));
}

// The page no longer holds changes of its own (written back, freed).
void forget_change(int page) {
    if (page_order_flags[page] & page_written) --changed_pages;
    page_order_flags[page] = 0;
}

void free_conventional_pages() {
    for (CachePage*& page : conventional_pages) {
        if (page) far_free(page);
        page = nullptr;
    }
}

// The manager is gone after a mapping or start-up failure: the cache is off
// from here on, and the blocks with it.
void reset_frames() {
    for (PageFrame& f : frames) f.page = -1;
    for (int16_t& f : page_frame) f = -1;
    frame_clock = 0;
    locked_block = -1;
    locked_address = nullptr;
    locked_changed = false;
}

static_assert(page_free == 0, "a free page header is all zeros");
constexpr uint16_t page_header_bytes = offsetof(CachePage, data);

void abandon_virtual_memory() {
    vm_end();
    if (directory) far_free(directory);
    directory = nullptr;
    block_count = 0;
    mapped_block = -1;
    mapped_address = nullptr;
    reset_frames();
    vm_mode = false;
    cache_ready = 0;
    free_pages = 0;
    total_pages = 0;
}

// Virtual-memory start-up; false when the cache has to run in conventional
// memory instead.
bool start_virtual_memory() {
    if (!vm_start(manager_paragraphs)) return false;
    block_count = 0;
    while (block_count < cache_max_blocks) {
        uint32_t handle = vm_allocate(cache_block_bytes);
        if (handle == 0) break;
        block_handles[block_count++] = handle;
    }
    if (block_count == 0) {
        lib_message(msg_no_virtual_memory);
        vm_end();
        return false;
    }
    uint32_t pages = uint32_t{cache_pages_per_block} * block_count;
    if (pages > page_count_limit) {
        abandon_virtual_memory();
        lib_fatal_no_flush(msg_too_many_pages);
    }
    directory = static_cast<CachePageHeader*>(far_alloc(pages * sizeof(CachePageHeader)));
    if (!directory) {
        abandon_virtual_memory();
        lib_fatal_no_flush(msg_no_cache_memory);
    }
    for (uint32_t p = 0; p < pages; ++p) directory[p] = CachePageHeader{1, 0, 0, 0};
    vm_mode = true;
    frames_in_front = !vm_maps_in_place();
    mapped_block = -1;
    reset_frames();
    for (uint16_t b = 0; b < block_count; ++b) {
        uint8_t* block = cache_map_block(b);
        for (int i = 0; i < cache_pages_per_block; ++i) {
            // A free header is all zeros (drive, sector, kind, stamp, state
            // page_free). A block fresh from the manager reads as zeros
            // already, and memory that is only read costs the host nothing
            // yet: a header is written only where it differs, so that the
            // blocks a short run never uses are never made.
            uint8_t* header = block + i * sizeof(CachePage);
            if (!bytes_all_zero(header, page_header_bytes)) std::memset(header, 0, page_header_bytes);
        }
    }
    free_pages = total_pages = static_cast<uint16_t>(pages);
    return true;
}

void start_conventional() {
    for (int i = 0; i < cache_conventional_pages; ++i) {
        CachePage* page = static_cast<CachePage*>(far_alloc(sizeof(CachePage)));
        if (!page) {
            free_conventional_pages();
            lib_fatal_no_flush(msg_no_cache_memory);
        }
        std::memset(page, 0, sizeof(CachePage));
        conventional_pages[i] = page;
    }
    free_pages = total_pages = cache_conventional_pages;
}

// Page for a miss: a free one, else a fifth of the cache is released.
int page_for_miss() {
    int page = cache_take_free();
    if (page < 0) page = evict_batch();
    return page;
}

// Whether a drive's sectors fit in a page at all.
bool cacheable(uint8_t drive) {
    if (drive >= 26) return false;
    uint16_t size = drive_sector_size[drive];
    return size != 0 && size <= cache_page_bytes;
}

}  // namespace

namespace {

// The volume layer's fatal door, lock and unlock write back through this.
int write_back_for_volume_layer() { return flush_cache() != 0 || cache_write_failures != 0 ? 1 : 0; }

}  // namespace

void cache_start() {
    write_back_hook.write_back_all = write_back_for_volume_layer;
    write_back_hook.forget_drive = cache_drop_drive;
    if (cache_disabled || cache_ready) return;
    ++cache_generation;
    vm_mode = false;
    if (use_virtual_memory && !start_virtual_memory()) use_virtual_memory = 0;
    if (!vm_mode) start_conventional();
    for (uint16_t& size : drive_sector_size) size = 512;
    use_counter = 0;
    free_search_from = 0;
    std::memset(block_search_from, 0, sizeof block_search_from);
    reset_page_index();
    std::memset(page_order_flags, 0, sizeof page_order_flags);
    changed_pages = 0;
    cache_ready = 1;
}

namespace {

CachePage* page_in_block(uint8_t* block, int page) {
    return reinterpret_cast<CachePage*>(block + (page % cache_pages_per_block) * sizeof(CachePage));
}

// The manager's lock of a block, the one it has locked before unlocked
// first (with the changed flag when its bytes were changed). While a block
// is locked, every changed frame of it goes back into it: a later reuse of
// those frames then needs no lock of their block.
uint8_t* lock_block(uint16_t block) {
    if (locked_block == static_cast<int16_t>(block)) return locked_address;
    if (locked_block != -1) vm_unlock(block_handles[locked_block], locked_changed);
    locked_block = -1;
    locked_address = block < block_count ? static_cast<uint8_t*>(vm_lock(block_handles[block])) : nullptr;
    if (!locked_address) {
        abandon_virtual_memory();
        lib_fatal_no_flush(msg_virtual_memory_error);
    }
    locked_block = static_cast<int16_t>(block);
    locked_changed = false;
    if (!frames_in_front) return locked_address;
    for (PageFrame& f : frames) {
        if (f.page < 0 || f.page / cache_pages_per_block != block) continue;
        if (!f.unknown && std::memcmp(&f.bytes, &f.taken, sizeof(CachePage)) == 0) continue;
        std::memcpy(page_in_block(locked_address, f.page), &f.bytes, sizeof(CachePage));
        f.taken = f.bytes;
        f.unknown = false;
        locked_changed = true;
    }
    return locked_address;
}

// A frame goes back into its block, when its bytes changed, and is empty.
void empty_frame(PageFrame& f) {
    if (f.page < 0) return;
    if (f.unknown || std::memcmp(&f.bytes, &f.taken, sizeof(CachePage)) != 0) {
        uint8_t* block = lock_block(static_cast<uint16_t>(f.page / cache_pages_per_block));
        std::memcpy(page_in_block(block, f.page), &f.bytes, sizeof(CachePage));
        f.taken = f.bytes;
        f.unknown = false;
        locked_changed = true;
    }
    page_frame[f.page] = -1;
    f.page = -1;
}

// Every frame of a block back into it: before the block is handed out as
// it is.
void empty_frames_of(uint16_t block) {
    for (PageFrame& f : frames)
        if (f.page >= 0 && f.page / cache_pages_per_block == block) empty_frame(f);
}

// The cache's own mapping of a block: its bookkeeping, without the manager.
void note_mapping(uint16_t block) {
    if (mapped_block == static_cast<int16_t>(block)) return;
    mapped_block = static_cast<int16_t>(block);
    ++block_loads;
}

// The frame of a page, taken from its block when it has none. A page that
// is being claimed gets all of its bytes anew from the claim and its
// caller: its frame is not read from the block, and goes into it when the
// frame is reused.
[[gnu::noinline]] CachePage* framed_page(int page, uint16_t block, bool claimed) {
    int16_t at = page_frame[page];
    if (at < 0) {
        int victim = 0;
        for (int i = 0; i < frame_count; ++i) {
            if (frames[i].page < 0) {
                victim = i;
                break;
            }
            if (frames[i].used < frames[victim].used) victim = i;
        }
        PageFrame& f = frames[victim];
        empty_frame(f);
        if (claimed) {
            std::memset(&f.bytes, 0, sizeof(CachePage));
            f.unknown = true;
        } else {
            const uint8_t* from = lock_block(block);
            std::memcpy(&f.bytes, page_in_block(const_cast<uint8_t*>(from), page), sizeof(CachePage));
            f.taken = f.bytes;
            f.unknown = false;
        }
        f.page = static_cast<int16_t>(page);
        page_frame[page] = static_cast<int16_t>(victim);
        at = static_cast<int16_t>(victim);
    }
    frames[at].used = ++frame_clock;
    return &frames[at].bytes;
}

// A page in its block, the block locked (mostly it is already), counted as
// changed.
inline CachePage* page_in_locked_block(int page, uint16_t block) {
    uint8_t* base = locked_block == static_cast<int16_t>(block) ? locked_address : lock_block(block);
    locked_changed = true;
    return page_in_block(base, page);
}

// Every page the cache touches comes through here: the page in its block
// when the manager maps in place, else its frame.
inline CachePage* frame_of(int page, bool claimed = false) {
    const uint16_t block = static_cast<uint16_t>(page / cache_pages_per_block);
    note_mapping(block);
    if (!frames_in_front) return page_in_locked_block(page, block);
    return framed_page(page, block, claimed);
}

}  // namespace

uint8_t* cache_map_block(uint16_t block) {
    note_mapping(block);
    // The block itself is handed out: its frames go back into it first, and
    // its bytes count as changed.
    empty_frames_of(block);
    uint8_t* address = lock_block(block);
    locked_changed = true;
    mapped_address = address;
    return address;
}

namespace {

// A page to be changed by the cache's own bookkeeping (its state), without
// taking a frame for it: its frame when it has one, else the page in its
// block, locked. Valid until the next lock of another block. The write-back
// and the release go through pages in an order of their own (class and
// sector, page number); taking a frame for each would send the frame used
// longest ago, just changed, back into its block, and lock that block again
// for every page.
CachePage* page_to_change(int page) {
    if (!vm_mode) return conventional_pages[page];
    if (page_frame[page] >= 0) return frame_of(page);
    const uint16_t block = static_cast<uint16_t>(page / cache_pages_per_block);
    note_mapping(block);
    return page_in_locked_block(page, block);
}

}  // namespace

namespace {

// cache_page of a page that a look-up has just found: the cache is up and
// the page valid.
inline CachePage* found_page(int page) {
    return vm_mode ? frame_of(page) : conventional_pages[page];
}

}  // namespace

CachePage* cache_page(int page) {
    if (!cache_ready || !valid_page(page)) return nullptr;
    return found_page(page);
}

CachePage* cache_claim_page(int page, uint8_t drive, uint32_t sector, uint16_t state) {
    CachePage* mapped = vm_mode && cache_ready && valid_page(page) ? frame_of(page, true) : cache_page(page);
    if (!mapped) return nullptr;
    if (!page_in_use(page) && free_pages > 0) --free_pages;
    forget_change(page);
    mapped->drive = drive;
    mapped->sector = sector;
    mapped->state = state;
    if (vm_mode) {
        directory[page].free = 0;
        directory[page].drive = drive;
        directory[page].sector = sector;
    }
    hash_put(drive, sector, page);
    stamp_page(page, mapped);
    return mapped;
}

void cache_touch(int page) {
    CachePage* mapped = cache_page(page);
    if (mapped) stamp_read(page, mapped);
}

namespace {

// The look-up past the sectors looked up last: the hash (or, after a failed
// start of it, every page).
[[gnu::noinline]] int lookup_beyond_recent(uint8_t drive, uint32_t sector) {
    if (!cache_ready) return -1;
    if (scan_lookups) {
        for (int p = 0; p < total_pages; ++p) {
            if (page_in_use(p) && page_drive(p) == drive && page_sector(p) == sector) return p;
        }
        return -1;
    }
    const int at = hash_find(drive, sector);
    if (at < 0) return -1;
    const int p = page_hash[at].page;
    if (valid_page(p) && page_in_use(p) && page_drive(p) == drive && page_sector(p) == sector) {
        recent_slot(sector) = RecentLookup{sector, static_cast<int16_t>(p), drive};
        return p;
    }
    hash_erase(at);
    return -1;
}

// cache_lookup, its common answer made in the caller. The sectors looked up
// last first: a run goes back to the same few (the directory sector, the
// FAT sector, the FSInfo sector) again and again, and a page that holds the
// sector now is the one page that does.
inline int lookup(uint8_t drive, uint32_t sector) {
    if (cache_ready && !scan_lookups) {
        const RecentLookup& r = recent_slot(sector);
        if (r.sector == sector && r.drive == drive) {
            const int p = r.page;
            if (valid_page(p) && page_in_use(p) && page_drive(p) == drive && page_sector(p) == sector) return p;
        }
    }
    return lookup_beyond_recent(drive, sector);
}

}  // namespace

int cache_lookup(uint8_t drive, uint32_t sector) { return lookup(drive, sector); }

int cache_take_free() {
    if (!cache_ready || free_pages == 0) return -1;
    if (vm_mode && mapped_block != -1) {
        // A free page of the block in memory saves mapping another one.
        const int first = mapped_block * cache_pages_per_block;
        int end = first + cache_pages_per_block;
        if (end > total_pages) end = total_pages;
        uint8_t& from = block_search_from[mapped_block];
        for (int p = first + from; p < end; ++p) {
            if (!page_in_use(p)) {
                from = static_cast<uint8_t>(p - first);
                return p;
            }
        }
        from = static_cast<uint8_t>(cache_pages_per_block);
    }
    for (int p = free_search_from; p < total_pages; ++p) {
        if (!page_in_use(p)) {
            free_search_from = p;
            return p;
        }
    }
    free_search_from = total_pages;
    return -1;
}

namespace {

// Writes one changed page back; it stays in the cache, clean, or is dropped
// when the write fails or writes have stopped.
void write_page_back(int page) {
    if (!cache_ready || !valid_page(page)) return;
    CachePage* mapped = page_to_change(page);
    forget_change(page);
    if (mapped->state != page_changed) return;
    const bool tried = !writes_stopped();
    if (tried && write_sectors(mapped->drive, mapped->sector, 1, mapped->data, mapped->kind) == 0) {
        mapped->state = page_clean;
        return;
    }
    // The sector's changes are lost, and with them those of every page
    // still to go: the run must not end as a success. What is read there
    // from now on comes from the disk.
    if (tried) ++cache_write_failures;
    ++cache_generation;
    mapped->state = page_free;
    ++free_pages;
    note_page_freed(page);
    if (vm_mode) {
        directory[page].free = 1;
    }
}

// Changed pages of adjacent sectors that go out one after another (same
// class, drive and kind; sectors ascending, or descending for the
// deletions) leave in one transfer, gathered here: the disk sees the same
// bytes in the same order with one call for the run.
constexpr int run_most = 64;
uint8_t run_buffer[run_most * cache_page_bytes];

struct PageRun {
    int length;          // pages of order_buffer, from the one the run starts at
    uint8_t drive;
    uint16_t kind;
    bool down;           // deletions: from the highest sector down
    uint32_t low;        // the lowest sector of the run
    const uint8_t* bytes;  // the run's sectors in ascending order
};

// Gathers the run that starts at order_buffer[i] (at most `left` pages)
// into run_buffer, each page mapped once. A run going down fills the buffer
// from its end, so that its sectors lie there in ascending order too.
PageRun gather_run(int i, int left) {
    PageRun run{1, 0, 0, false, 0, run_buffer};
    if (writes_stopped()) return run;
    const int page_class = write_class(order_buffer[i]);
    const CachePage* mapped = page_to_change(order_buffer[i]);
    if (mapped->state != page_changed) return run;
    run.drive = mapped->drive;
    run.kind = mapped->kind;
    run.down = page_class == 0;
    const uint32_t sector = mapped->sector;
    const uint16_t size = drive_sector_size[run.drive];
    auto place = [&](int k, const CachePage* page) {
        std::memcpy(run_buffer + std::size_t(run.down ? run_most - 1 - k : k) * size, page->data, size);
    };
    place(0, mapped);
    int n = 1;
    while (n < left && n < run_most) {
        const int p = order_buffer[i + n];
        if (run.down ? sector < uint32_t(n) : sector > UINT32_MAX - uint32_t(n)) break;
        const uint32_t expected = run.down ? sector - uint32_t(n) : sector + uint32_t(n);
        if (write_class(p) != page_class || page_drive(p) != run.drive || page_sector(p) != expected) break;
        const CachePage* next = page_to_change(p);
        if (next->state != page_changed || next->kind != run.kind) break;
        place(n, next);
        ++n;
    }
    run.length = n;
    run.low = run.down ? sector - uint32_t(n - 1) : sector;
    if (run.down) run.bytes = run_buffer + std::size_t(run_most - n) * size;
    return run;
}

// Writes a gathered run of more than one page in one transfer and marks
// its pages clean; false when the transfer failed, and the pages are then
// still to be written one by one.
bool write_run_back(int i, const PageRun& run) {
    const uint16_t count = static_cast<uint16_t>(run.length);
    if ((run.down ? write_sectors_descending_quiet(run.drive, run.low, count, run.bytes)
                  : write_sectors_quiet(run.drive, run.low, count, run.bytes, run.kind)) != 0)
        return false;
    for (int k = 0; k < run.length; ++k) {
        const int page = order_buffer[i + k];
        CachePage* mapped = page_to_change(page);
        forget_change(page);
        mapped->state = page_clean;
    }
    return true;
}

}  // namespace

int cache_write_back() {
    if (!cache_ready || changed_pages == 0) return 0;
    uint32_t failures_before = cache_write_failures;
    int n = 0;
    static_assert(page_limit <= 0x10000, "a page number fits the key's low 16 bits");
    for (int p = 0; p < total_pages; ++p) {
        if (!(page_order_flags[p] & page_written)) continue;
        const uint64_t page_class = static_cast<uint64_t>(write_class(p));
        const uint32_t sector = page_sector(p);
        const uint64_t place = page_class == 0 ? 0xFFFFFFFFu - sector : sector;
        order_keys[n++] = page_class << 53 | uint64_t{page_drive(p)} << 48 | place << 16 | static_cast<uint64_t>(p);
    }
    std::sort(order_keys, order_keys + n);
    for (int i = 0; i < n; ++i) order_buffer[i] = static_cast<int>(order_keys[i] & 0xFFFF);
    for (int i = 0; i < n;) {
        const PageRun run = gather_run(i, n - i);
        if (run.length > 1 && write_run_back(i, run)) {
            i += run.length;
            continue;
        }
        for (const int end = i + run.length; i < end; ++i) write_page_back(order_buffer[i]);
    }
    if (cache_write_failures == failures_before) return 0;
    // A write-back in the middle of the work (an eviction, a page that
    // must go before the next change): the work cannot go on.
    if (!in_flush) end_run_after_failed_write();
    return 1;
}

namespace {

// Frees one page, writing the changed pages back first when it is changed.
void release_page(int page) {
    if (!cache_ready || !valid_page(page)) return;
    CachePage* mapped = page_to_change(page);
    if (mapped->state == page_free) return;
    // A changed page never goes out alone: all changed pages go, in order.
    if (mapped->state == page_changed) {
        cache_write_back();
        mapped = page_to_change(page);
        if (mapped->state == page_free) return;  // its write failed
    }
    forget_change(page);
    mapped->state = page_free;
    ++free_pages;
    note_page_freed(page);
    if (vm_mode) {
        directory[page].free = 1;
    }
}

}  // namespace

int cache_evict_lru() {
    if (!cache_ready) return -1;
    if (!scan_evictions) {
        while (queue_head < queue_tail) {
            const StampEntry e = stamp_queue[queue_head];
            if (stamp_entry_current(e)) {
                release_page(e.page);
                return e.page;
            }
            ++queue_head;
        }
        return -1;
    }
    int oldest = -1;
    uint32_t oldest_stamp = 0;
    for (int p = 0; p < total_pages; ++p) {
        if (!page_in_use(p)) continue;
        uint32_t stamp = page_stamp(p);
        if (oldest < 0 || stamp < oldest_stamp) {
            oldest = p;
            oldest_stamp = stamp;
        }
    }
    if (oldest >= 0) release_page(oldest);
    return oldest;
}

namespace {

// Frees a fifth of the pages, the least recently used; the last one freed.
int evict_batch() {
    int batch = total_pages / 5;
    if (batch == 0) batch = 1;
    int last = -1;
    for (int i = 0; i < batch; ++i) {
        int page = cache_evict_lru();
        if (page >= 0) last = page;
    }
    return last;
}

// cached_view, with the page that holds the bytes (null when they are in
// the fallback or the read failed) and its number.
const uint8_t* view_page(uint8_t drive, uint32_t sector, uint8_t* fallback, int& page, CachePage*& mapped) {
    mapped = nullptr;
    page = -1;
    if (cache_disabled || !cache_ready || !cacheable(drive))
        return read_sectors(drive, sector, 1, fallback) ? nullptr : fallback;
    page = lookup(drive, sector);
    if (page >= 0) {
        mapped = found_page(page);
        stamp_read(page, mapped);
        return mapped->data;
    }
    page = page_for_miss();
    if (page < 0) return read_sectors(drive, sector, 1, fallback) ? nullptr : fallback;
    if (read_sectors(drive, sector, 1, read_buffer)) {
        // The page taken for the sector stays free.
        flush_cache();
        page = -1;
        return nullptr;
    }
    mapped = cache_claim_page(page, drive, sector, page_clean);
    std::memcpy(mapped->data, read_buffer, cache_page_bytes);
    return mapped->data;
}

}  // namespace

const uint8_t* cached_view(uint8_t drive, uint32_t sector, uint8_t* fallback) {
    int page;
    CachePage* mapped;
    return view_page(drive, sector, fallback, page, mapped);
}

uint8_t* cached_modify(uint8_t drive, uint32_t sector, uint8_t* fallback) {
    return const_cast<uint8_t*>(cached_view(drive, sector, fallback));
}

int cached_read(uint8_t drive, uint32_t first, uint16_t count, void* buffer) {
    if (cache_disabled || !cache_ready || !cacheable(drive)) {
        return read_sectors(drive, first, count, buffer);
    }
    uint16_t size = drive_sector_size[drive];
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint16_t k = 0; k < count; ++k) {
        uint8_t* target = out + std::size_t{k} * size;
        // The sectors before a failed one are already in the buffer.
        const uint8_t* bytes = cached_view(drive, first + k, target);
        if (!bytes) return 1;
        if (bytes != target) std::memcpy(target, bytes, size);
    }
    return 0;
}

int cached_write(uint8_t drive, uint32_t first, uint16_t count, const void* buffer,
                 uint16_t kind) {
    if (cache_write_observer) cache_write_observer(drive, first, count, buffer, kind);
    if (cache_disabled || !cache_ready || !cacheable(drive)) return write_through(drive, first, count, buffer, kind);
    uint16_t size = drive_sector_size[drive];
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    for (uint16_t k = 0; k < count; ++k) {
        uint32_t sector = first + k;
        const uint8_t* source = in + std::size_t{k} * size;
        int page = lookup(drive, sector);
        CachePage* mapped = nullptr;
        uint8_t change = directory_unchanged;
        if (page >= 0) {
            mapped = found_page(page);
            if (kind == kind_directory) {
                // The page's bytes stay what they are through a write-back,
                // so the description holds after one.
                change = describe_directory_write(mapped->data, source, size);
                if (mixes_changes(page, change)) {
                    cache_write_back();
                    page = lookup(drive, sector);
                    // The write-back maps pages of its own: the page is
                    // reached anew (or was lost with a failed write).
                    if (page >= 0) mapped = found_page(page);
                }
            }
        }
        if (page >= 0) {
            note_change(page, kind, change);
        } else {
            page = page_for_miss();
            if (page < 0) {
                if (write_through(drive, sector, 1, source, kind)) return 1;
                continue;
            }
            mapped = cache_claim_page(page, drive, sector, page_changed);
            if (kind == kind_directory) change = describe_directory_write(nullptr, source, size);
            note_change(page, kind, change);
        }
        // Bytes from cached_modify are the page's own already.
        if (source != mapped->data) std::memcpy(mapped->data, source, size);
        mapped->state = page_changed;
        mapped->kind = kind;
        stamp_page(page, mapped);
    }
    return 0;
}

int cached_edit(uint8_t drive, uint32_t sector, uint16_t kind, const SectorEdit& edit, uint8_t* buffer) {
    int page;
    CachePage* mapped;
    const uint8_t* bytes = view_page(drive, sector, buffer, page, mapped);
    if (!bytes) return 1;
    if (cache_write_observer) mapped = nullptr;
    const uint8_t change = edit.describe(bytes, edit.context);
    if (!mapped || mixes_changes(page, change)) {
        // The ordinary way: a write-back comes first, or the sector does not
        // stay in the cache, or an observer looks at every write.
        if (bytes != buffer) std::memcpy(buffer, bytes, drive_sector_size[drive]);
        edit.apply(buffer, edit.context);
        cached_write(drive, sector, 1, buffer, kind);
        return 0;
    }
    note_change(page, kind, change);
    edit.apply(mapped->data, edit.context);
    mapped->state = page_changed;
    mapped->kind = kind;
    stamp_page(page, mapped);
    return 0;
}

int flush_cache() {
    if (!cache_ready) return 0;
    ++cache_generation;
    uint32_t failures_before = cache_write_failures;
    const bool outer = !in_flush;
    in_flush = true;
    for (int p = 0; p < total_pages; ++p) {
        // A free page is left as it is; only the mapping of its block is
        // noted, as taking the page up would note it.
        if (vm_mode && directory[p].free) {
            note_mapping(static_cast<uint16_t>(p / cache_pages_per_block));
            continue;
        }
        release_page(p);
    }
    if (outer) in_flush = false;
    return cache_write_failures != failures_before ? 1 : 0;
}

void cache_drop_drive(uint8_t drive) {
    if (!cache_ready) return;
    ++cache_generation;
    for (int p = 0; p < total_pages; ++p) {
        if (page_in_use(p) && page_drive(p) == drive) release_page(p);
    }
}

int cache_shutdown() {
    if (!cache_ready) return 0;
    int result = flush_cache();
    if (vm_mode) {
        // The blocks are freed: what the frames hold goes with them.
        if (locked_block != -1) vm_unlock(block_handles[locked_block], locked_changed);
        reset_frames();
        mapped_block = -1;
        mapped_address = nullptr;
        for (uint16_t b = 0; b < block_count; ++b) vm_free(block_handles[b]);
        vm_end();
        block_count = 0;
        far_free(directory);
        directory = nullptr;
        vm_mode = false;
    } else {
        free_conventional_pages();
    }
    free_pages = 0;
    total_pages = 0;
    cache_ready = 0;
    return result;
}
