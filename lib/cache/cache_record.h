// The sector cache's state: one record in three parts, each with the file
// that works on it.
//   PageStore   (page_store.cpp)   the pages and the memory that holds them:
//               conventional pages, or virtual-memory blocks mapped one at a
//               time with page frames in front, and the free pages;
//   PageIndex   (page_index.cpp)   which page holds a sector, and which page
//               was used longest ago;
//   WriteOrder  (write_order.cpp)  what changed since the last write-back,
//               in which class, and the write-back itself.
// The record is zero when the program starts (it lives in zeroed memory and
// costs nothing until used); cache_start sets what must not start at zero.
// Only the cache's own files include this header.
#pragma once

#include <cstdint>

#include "cache/cache.h"
#include "volume/volume.h"

constexpr int cache_page_limit = cache_max_blocks * cache_pages_per_block;
static_assert(cache_page_limit >= cache_conventional_pages, "side tables cover every page");
static_assert(cache_pages_per_block < 256, "a page's place in its block fits a byte");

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
constexpr int cache_frame_count = 64;
struct PageFrame {
    int16_t page;   // -1: empty
    uint32_t used;  // for the choice of the frame to reuse
    bool unknown;   // taken for a page being claimed: its block was not read
    CachePage bytes;
    CachePage taken;  // the bytes as they came from the block
};

struct PageStore {
    uint16_t free_pages;
    uint16_t total_pages;
    bool vm_mode;
    // Conventional memory: one allocation per page.
    CachePage* conventional_pages[cache_conventional_pages];
    // Virtual memory: the blocks, and the page directory in conventional
    // memory, so that lookups and the choice of a victim map no block.
    uint16_t block_count;
    uint32_t block_handles[cache_max_blocks];
    CachePageHeader* directory;
    // The block mapped as far as the cache's bookkeeping goes (-1: none),
    // and how often another one was.
    int16_t mapped_block;
    uint16_t block_loads;
    uint8_t* mapped_address;
    bool frames_in_front;
    PageFrame frames[cache_frame_count];
    int16_t page_frame[cache_page_limit];  // frame of each page, -1: none
    uint32_t frame_clock;
    // The block the manager has locked (-1: none), and whether its bytes
    // were changed since.
    int16_t locked_block;
    uint8_t* locked_address;
    bool locked_changed;
    // No page below this one is free: the search for a free page starts here
    // and finds the page a search from page 0 would find. Lowered whenever a
    // page is freed, reset when the pages are set up.
    int free_search_from;
    // The same for the pages of each block, counted from the block's first
    // page (cache_pages_per_block: none is free).
    uint8_t block_search_from[cache_max_blocks];
};

// Look-up and the choice of the oldest page without a pass over every
// page: a hash from (drive, sector) to the page that took that sector last,
// and the pages in the order in which they were stamped. Neither is kept
// up to date when a page is freed or taken for another sector: each answer
// is checked against the page itself (in use, same sector, same stamp) and
// a stale one is passed over, so that they give the very page the scans in
// page order would give. A sector is held by one page at most; should two
// pages ever hold the same one, or the use counter wrap round so that
// stamps no longer grow, the scans take over again.
constexpr int cache_hash_slots = 16384;  // a power of two, more than twice the pages
static_assert(cache_hash_slots >= 2 * cache_page_limit, "hash keeps room");
constexpr uint32_t cache_stamp_queue_size = 4 * cache_page_limit + 64;
constexpr unsigned cache_recent_count = 16;

struct HashSlot {
    uint32_t sector;
    int16_t page;  // -1: empty
    uint8_t drive;
};

struct StampEntry {
    uint32_t stamp;
    int16_t page;
};

// A sector found lately, checked against its page as the hash's answers are.
struct RecentLookup {
    uint32_t sector;
    int16_t page;  // -1: none
    uint8_t drive;
};

struct PageIndex {
    uint32_t use_counter;  // the last stamp given
    HashSlot hash[cache_hash_slots];
    // The part of the hash and of the stamp queue in use: sized to the pages
    // of the run, so that a run on the 256 conventional pages touches a few
    // pages of memory for them, not the room 4,550 pages need.
    uint32_t hash_mask;
    int hash_used;
    bool scan_lookups;
    StampEntry stamp_queue[cache_stamp_queue_size];
    uint32_t queue_capacity;
    uint32_t queue_head;
    uint32_t queue_tail;
    bool scan_evictions;
    RecentLookup recent[cache_recent_count];
};

// Changed pages of adjacent sectors that go out one after another leave in
// one transfer of at most this many pages.
constexpr int cache_run_most = 64;

struct WriteOrder {
    // The order flags of each page (write_order.cpp), kept beside the page
    // directory in conventional memory, so that choosing the order maps no
    // block.
    uint8_t flags[cache_page_limit];
    uint16_t changed_pages;
    // Set while flush_cache runs: a write that fails there is reported to
    // its caller (the end of a run, or the fatal path) instead of ending the
    // run.
    bool in_flush;
    // The write-back's sort keys and the pages in their order.
    uint64_t keys[cache_page_limit];
    int pages[cache_page_limit];
    uint8_t run_buffer[cache_run_most * cache_page_bytes];
};

struct CacheHooks {
    void (*write_observer)(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind);
    DirectoryWriteReader directory_reader;
};

struct SectorCache {
    uint16_t ready;
    uint16_t drive_sector_size[26];
    uint32_t write_failures;
    uint32_t generation;
    CacheHooks hooks;
    // A miss reads through this buffer: before the mount has settled a
    // drive's sector size, the drive may have sectors larger than a page.
    uint8_t read_buffer[largest_sector_bytes];
    PageStore store;
    PageIndex index;
    WriteOrder order;
};

extern SectorCache sector_cache;

// --- page_store.cpp ---------------------------------------------------------

inline bool valid_page(int page) { return page >= 0 && page < sector_cache.store.total_pages; }

inline bool page_in_use(int page) {
    const PageStore& s = sector_cache.store;
    if (s.vm_mode) return s.directory[page].free == 0;
    return s.conventional_pages[page]->state != page_free;
}

inline uint8_t page_drive(int page) {
    const PageStore& s = sector_cache.store;
    return s.vm_mode ? s.directory[page].drive : s.conventional_pages[page]->drive;
}

inline uint32_t page_sector(int page) {
    const PageStore& s = sector_cache.store;
    return s.vm_mode ? s.directory[page].sector : s.conventional_pages[page]->sector;
}

inline uint32_t page_stamp(int page) {
    const PageStore& s = sector_cache.store;
    return s.vm_mode ? s.directory[page].stamp : s.conventional_pages[page]->stamp;
}

// The pages set up in virtual memory; false when the cache has to run in
// conventional memory instead.
bool start_virtual_memory();
void start_conventional();
// Every page and block given back (cache_shutdown).
void release_page_memory();
// A page to be changed by the cache's own bookkeeping (its state), without
// taking a frame for it (see page_store.cpp).
CachePage* page_to_change(int page);
// cache_page of a page that a look-up has just found: the cache is up and
// the page valid.
CachePage* found_page(int page);
// cache_page of a page being claimed: in virtual memory its frame is not
// read from the block, as the claim gives it all of its bytes anew.
CachePage* claimed_page(int page);
// A page that was in use is free again (state, directory, free count).
void mark_page_free(int page, CachePage* mapped);
// The cache's own mapping of a block: its bookkeeping, without the manager.
void note_mapping(uint16_t block);
// The search for free pages starts again from the first page.
void reset_free_search();

// --- page_index.cpp ---------------------------------------------------------

// The index emptied and sized to the pages set up.
void reset_page_index();
// cache_lookup.
int lookup(uint8_t drive, uint32_t sector);
void hash_put(uint8_t drive, uint32_t sector, int page);
// A fresh stamp in the page (mapped) and its directory entry.
void stamp_page(int page, CachePage* mapped);
// The stamp of a page that is only read.
void stamp_read(int page, CachePage* mapped);
// The page used longest ago, or -1; it stays in use.
int oldest_page();

// --- write_order.cpp --------------------------------------------------------

// Notes a change of a page for the write-back order; `change` (a
// DirectoryChange) describes the write when kind is kind_directory.
void note_change(int page, uint16_t kind, uint8_t change);
// Whether a write would give a directory page with pending changes of one
// kind (deletions, new entries) changes of the other kind.
bool mixes_changes(int page, uint8_t change);
// The page no longer holds changes of its own (written back, freed).
void forget_change(int page);
// No page holds changes (cache_start).
void reset_write_order();
// Once a sector write of the run has failed, nothing more goes to the disk
// (see write_order.cpp).
inline bool writes_stopped() { return sector_cache.write_failures != 0; }
// The sector I/O has printed which sector failed (messages 2 and 3). The
// cache is emptied without a write, and the program ends with exit code 1.
[[noreturn]] void end_run_after_failed_write();
// What a write of `size` bytes does to a directory sector whose bytes in
// the cache are `before` (null: it comes into the cache with this write).
uint8_t describe_directory_write(const uint8_t* before, const uint8_t* after, uint16_t size);
