// The write-back sector cache: its requests (reads, writes, views, edits in
// place), the choice of pages for misses, and the start, the flush and the
// end. The state is one record (cache_record.h) whose parts, the page store,
// the page index and the write-back order, each have a file of their own.
#include "cache/cache.h"

#include <cstddef>
#include <cstring>

#include "cache/cache_record.h"
#include "platform/platform.h"
#include "volume/messages.h"

uint16_t cache_disabled = 0;
uint16_t use_virtual_memory = 1;

SectorCache sector_cache;

uint16_t& cache_ready = sector_cache.ready;
uint16_t& free_pages = sector_cache.store.free_pages;
uint16_t& total_pages = sector_cache.store.total_pages;
uint16_t& block_count = sector_cache.store.block_count;
int16_t& mapped_block = sector_cache.store.mapped_block;
uint32_t& use_counter = sector_cache.index.use_counter;
uint16_t& block_loads = sector_cache.store.block_loads;
uint16_t (&drive_sector_size)[26] = sector_cache.drive_sector_size;
uint32_t& cache_write_failures = sector_cache.write_failures;
uint32_t& cache_generation = sector_cache.generation;
void (*&cache_write_observer)(uint8_t, uint32_t, uint16_t, const void*, uint16_t) = sector_cache.hooks.write_observer;
DirectoryWriteReader& cache_directory_reader = sector_cache.hooks.directory_reader;

namespace {

// A write that does not go into a page (the cache off, a drive whose
// sectors it does not hold, no page to be had).
int write_through(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind) {
    if (writes_stopped()) return 1;
    if (write_sectors(drive, first, count, buffer, kind) == 0) return 0;
    ++sector_cache.write_failures;
    ++sector_cache.generation;
    if (!sector_cache.order.in_flush) end_run_after_failed_write();
    return 1;
}

// Frees one page, writing the changed pages back first when it is changed.
void release_page(int page) {
    if (!sector_cache.ready || !valid_page(page)) return;
    CachePage* mapped = page_to_change(page);
    if (mapped->state == page_free) return;
    // A changed page never goes out alone: all changed pages go, in order.
    if (mapped->state == page_changed) {
        cache_write_back();
        mapped = page_to_change(page);
        if (mapped->state == page_free) return;  // its write failed
    }
    forget_change(page);
    mark_page_free(page, mapped);
}

// Frees a fifth of the pages, the least recently used; the last one freed.
int evict_batch() {
    int batch = sector_cache.store.total_pages / 5;
    if (batch == 0) batch = 1;
    int last = -1;
    for (int i = 0; i < batch; ++i) {
        int page = cache_evict_lru();
        if (page >= 0) last = page;
    }
    return last;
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
    uint16_t size = sector_cache.drive_sector_size[drive];
    return size != 0 && size <= cache_page_bytes;
}

bool passes_by(uint8_t drive) { return cache_disabled || !sector_cache.ready || !cacheable(drive); }

// cached_view, with the page that holds the bytes (null when they are in
// the fallback or the read failed) and its number.
const uint8_t* view_page(uint8_t drive, uint32_t sector, uint8_t* fallback, int& page, CachePage*& mapped) {
    mapped = nullptr;
    page = -1;
    if (passes_by(drive)) return read_sectors(drive, sector, 1, fallback) ? nullptr : fallback;
    page = lookup(drive, sector);
    if (page >= 0) {
        mapped = found_page(page);
        stamp_read(page, mapped);
        return mapped->data;
    }
    page = page_for_miss();
    if (page < 0) return read_sectors(drive, sector, 1, fallback) ? nullptr : fallback;
    if (read_sectors(drive, sector, 1, sector_cache.read_buffer)) {
        // The page taken for the sector stays free.
        flush_cache();
        page = -1;
        return nullptr;
    }
    mapped = cache_claim_page(page, drive, sector, page_clean);
    std::memcpy(mapped->data, sector_cache.read_buffer, cache_page_bytes);
    return mapped->data;
}

// The page holds the bytes of a write of the given kind: changed, stamped.
void finish_change(int page, CachePage* mapped, uint16_t kind) {
    mapped->state = page_changed;
    mapped->kind = kind;
    stamp_page(page, mapped);
}

}  // namespace

int cache_evict_lru() {
    if (!sector_cache.ready) return -1;
    const int page = oldest_page();
    if (page >= 0) release_page(page);
    return page;
}

CachePage* cache_claim_page(int page, uint8_t drive, uint32_t sector, uint16_t state) {
    CachePage* mapped = claimed_page(page);
    if (!mapped) return nullptr;
    PageStore& store = sector_cache.store;
    if (!page_in_use(page) && store.free_pages > 0) --store.free_pages;
    forget_change(page);
    mapped->drive = drive;
    mapped->sector = sector;
    mapped->state = state;
    if (store.vm_mode) {
        store.directory[page].free = 0;
        store.directory[page].drive = drive;
        store.directory[page].sector = sector;
    }
    hash_put(drive, sector, page);
    stamp_page(page, mapped);
    return mapped;
}

void cache_touch(int page) {
    CachePage* mapped = cache_page(page);
    if (mapped) stamp_read(page, mapped);
}

const uint8_t* cached_view(uint8_t drive, uint32_t sector, uint8_t* fallback) {
    int page;
    CachePage* mapped;
    return view_page(drive, sector, fallback, page, mapped);
}

uint8_t* cached_modify(uint8_t drive, uint32_t sector, uint8_t* fallback) {
    return const_cast<uint8_t*>(cached_view(drive, sector, fallback));
}

int cached_read(uint8_t drive, uint32_t first, uint16_t count, void* buffer) {
    if (passes_by(drive)) return read_sectors(drive, first, count, buffer);
    uint16_t size = sector_cache.drive_sector_size[drive];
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

int cached_write(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind) {
    if (cache_write_observer) cache_write_observer(drive, first, count, buffer, kind);
    if (passes_by(drive)) return write_through(drive, first, count, buffer, kind);
    uint16_t size = sector_cache.drive_sector_size[drive];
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
        finish_change(page, mapped, kind);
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
        if (bytes != buffer) std::memcpy(buffer, bytes, sector_cache.drive_sector_size[drive]);
        edit.apply(buffer, edit.context);
        cached_write(drive, sector, 1, buffer, kind);
        return 0;
    }
    note_change(page, kind, change);
    edit.apply(mapped->data, edit.context);
    finish_change(page, mapped, kind);
    return 0;
}

int flush_cache() {
    if (!sector_cache.ready) return 0;
    ++sector_cache.generation;
    uint32_t failures_before = sector_cache.write_failures;
    bool& in_flush = sector_cache.order.in_flush;
    const bool outer = !in_flush;
    in_flush = true;
    const PageStore& store = sector_cache.store;
    for (int p = 0; p < store.total_pages; ++p) {
        // A free page is left as it is; only the mapping of its block is
        // noted, as taking the page up would note it.
        if (store.vm_mode && store.directory[p].free) {
            note_mapping(static_cast<uint16_t>(p / cache_pages_per_block));
            continue;
        }
        release_page(p);
    }
    if (outer) in_flush = false;
    return sector_cache.write_failures != failures_before ? 1 : 0;
}

void cache_drop_drive(uint8_t drive) {
    if (!sector_cache.ready) return;
    ++sector_cache.generation;
    for (int p = 0; p < sector_cache.store.total_pages; ++p) {
        if (page_in_use(p) && page_drive(p) == drive) release_page(p);
    }
}

namespace {

// The volume layer's fatal door, lock and unlock write back through this.
int write_back_for_volume_layer() { return flush_cache() != 0 || cache_write_failures != 0 ? 1 : 0; }

}  // namespace

void cache_start() {
    write_back_hook.write_back_all = write_back_for_volume_layer;
    write_back_hook.forget_drive = cache_drop_drive;
    if (cache_disabled || sector_cache.ready) return;
    ++sector_cache.generation;
    PageStore& store = sector_cache.store;
    store.vm_mode = false;
    store.mapped_block = -1;
    if (use_virtual_memory && !start_virtual_memory()) use_virtual_memory = 0;
    if (!store.vm_mode) start_conventional();
    for (uint16_t& size : sector_cache.drive_sector_size) size = 512;
    sector_cache.index.use_counter = 0;
    reset_free_search();
    reset_page_index();
    reset_write_order();
    sector_cache.ready = 1;
}

int cache_shutdown() {
    if (!sector_cache.ready) return 0;
    int result = flush_cache();
    release_page_memory();
    sector_cache.ready = 0;
    return result;
}
