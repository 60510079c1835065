// The write-back sector cache through which all library sector traffic goes:
// 256 pages of 512 bytes in conventional memory, or up to 50 blocks of 48000
// bytes (91 pages each) in expanded/extended memory, mapped one at a time.
#pragma once

#include <cstdint>

// Settings (16-bit, process-wide), final before library_start.
extern uint16_t cache_disabled;      // 1: never started, requests go straight through
extern uint16_t use_virtual_memory;  // 1: try virtual-memory mode at start-up

constexpr int cache_page_bytes = 512;
constexpr int cache_conventional_pages = 256;
constexpr int cache_block_bytes = 48000;
constexpr int cache_pages_per_block = 91;
constexpr int cache_max_blocks = 50;

enum CachePageState : uint16_t {
    page_free = 0,
    page_clean = 1,
    page_changed = 2,
};

// One page as it lives in its block: packed, so that 91 pages (header and
// data) fit in the 48000 bytes of a block.
#pragma pack(push, 1)
struct CachePage {
    uint8_t drive;
    uint32_t sector;  // CD-ROM drives: the 512-byte unit number
    uint16_t kind;    // DataKind of the last write, used on write-back
    uint32_t stamp;
    uint16_t state;  // CachePageState
    uint8_t data[cache_page_bytes];
};

// The page directory entry, always in conventional memory.
struct CachePageHeader {
    uint8_t free;
    uint8_t drive;
    uint32_t sector;
    uint32_t stamp;
};
#pragma pack(pop)
static_assert(sizeof(CachePage) == 525, "page layout");
static_assert(sizeof(CachePageHeader) == 10, "page directory entry layout");
static_assert(cache_pages_per_block * sizeof(CachePage) <= cache_block_bytes, "block holds its pages");

// Fields of the cache's record (cache_record.h), named for the programs and
// the tests that look at them.
extern uint16_t& cache_ready;
extern uint16_t& free_pages;
extern uint16_t& total_pages;
extern uint16_t& block_count;
extern int16_t& mapped_block;
extern uint32_t& use_counter;
extern uint16_t& block_loads;
extern uint16_t (&drive_sector_size)[26];

void cache_start();
// Requests of a drive whose sector size does not fit a page (a CD-ROM drive's
// 2048-byte blocks) go straight to the disk, as with the cache off.
int cached_read(uint8_t drive, uint32_t first, uint16_t count, void* buffer);
// cached_read of one sector without the copy: the sector's bytes where the
// cache holds them, valid until the next call of the cache, or read into
// `fallback` (one sector) when the sector does not go through the cache.
// Null when the read fails, with the effects of a failed cached_read.
const uint8_t* cached_view(uint8_t drive, uint32_t sector, uint8_t* fallback);
// cached_view of a FAT or FSInfo sector that is to be changed where the
// cache keeps it: cached_write of the returned bytes, before any other call
// of the cache, then marks the page changed without a copy. Not for
// directory sectors, whose write-back order is read from the difference
// between the page and the bytes written (cached_edit changes those in
// place).
uint8_t* cached_modify(uint8_t drive, uint32_t sector, uint8_t* fallback);
// With the cache off a write goes to the disk at once; one that fails ends
// the run (see cache_write_failures).
int cached_write(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind);
// A change of one sector's bytes, made where the cache keeps the sector.
struct SectorEdit {
    // What the change would do to the sector's bytes, as the write-back
    // order knows changes: for a directory sector the DirectoryChange that
    // cache_directory_reader gives for the bytes before and after it.
    uint8_t (*describe)(const uint8_t* bytes, const void* context);
    // Makes the change in the sector's bytes.
    void (*apply)(uint8_t* bytes, const void* context);
    const void* context;
};
// The same as a cached_read of the sector into `buffer` (one sector),
// edit.apply there and a cached_write of it as `kind`, with the same
// effects; where the cache keeps the sector, the change is made in its page,
// without the two copies and the comparison. 1 when the read fails (nothing
// changed), else 0.
int cached_edit(uint8_t drive, uint32_t sector, uint16_t kind, const SectorEdit& edit, uint8_t* buffer);
// Writes back every changed page and frees every page. Returns 0, or 1 when a
// write-back failed (its message printed, cache_write_failures counted; that
// page and every page after it are dropped unwritten).
int flush_cache();
// flush_cache, then releases all memory; the same result as flush_cache.
int cache_shutdown();
// Writes every changed page back, in the order that keeps the volume
// consistent after a power cut at any sector (see write_order.cpp); the
// pages stay in the cache, clean. Every write-back of the cache (eviction,
// flush) goes this way. Returns 0; a write that fails ends the run (exit code 1) unless
// flush_cache is running, which reports it.
int cache_write_back();

// Page operations (also used by the CD-ROM block reader).
int cache_lookup(uint8_t drive, uint32_t sector);  // page number or -1
int cache_take_free();                             // page number or -1
int cache_evict_lru();
uint8_t* cache_map_block(uint16_t block);

// The page itself, its block mapped; valid until the next cache call.
CachePage* cache_page(int page);
// Takes a free page (from cache_take_free or an eviction) into use for
// drive/sector in the given state (free_pages - 1), stamps it and returns it
// mapped; the block counts as changed, so the caller may fill the data.
CachePage* cache_claim_page(int page, uint8_t drive, uint32_t sector, uint16_t state);
// Stamps a page as just used.
void cache_touch(int page);

// Writes back and frees every page of one drive; the mount calls it before it
// reads a boot sector, so that nothing cached under an earlier sector size of
// that drive is served again.
void cache_drop_drive(uint8_t drive);

// Number of library sector writes (write-backs, and writes that go past the
// cache) that failed since the program started. From the first one on,
// nothing more is written in the run: a failed write is taken as the point
// where the power went, which the order of writes keeps sound, and the run
// ends with exit code 1 (at once in the middle of the work; a failure in
// flush_cache is reported to its caller, which ends the run with 1).
extern uint32_t& cache_write_failures;

// Sees every cached_write before it takes effect (also with the cache off):
// what keeps a copy of directory contents outside the cache (the index of
// entry creation) learns through it that sectors change. Null: nobody.
extern void (*&cache_write_observer)(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind);

// What a write does to a directory sector, for the write-back order (see
// write_order.cpp): the cache keeps the sectors' bytes but not what they
// mean, which the file system that owns the directory tells it.
enum DirectoryChange : uint8_t {
    directory_unchanged = 0,
    directory_cleared = 0x01,    // the sector as a whole, for a new directory
    directory_drops = 0x02,      // entries that only get their deleted mark
    directory_additions = 0x04,  // any other change of an entry
};
// Reads the DirectoryChange of a write of `size` bytes `after` to a
// directory sector whose bytes in the cache are `before` (null when it comes
// into the cache with this write). Installed by the file system when it
// mounts a volume; null: every directory write counts as one of new
// entries.
using DirectoryWriteReader = uint8_t (*)(const uint8_t* before, const uint8_t* after, uint16_t size);
extern DirectoryWriteReader& cache_directory_reader;

// Grows with every start-up, flush_cache, cache_drop_drive and shut-down:
// after these what is read comes from the disk afresh, so copies taken
// before may no longer agree with it.
extern uint32_t& cache_generation;
