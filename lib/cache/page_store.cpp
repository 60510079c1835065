// The cache's page store: 256 pages in conventional memory, or up to 50
// blocks of 91 pages held by the virtual-memory manager and mapped one at a
// time, with the page directory kept in conventional memory so that lookups
// and the choice of a victim map no block, and page frames in front of the
// manager (see cache_record.h).
#include <cstddef>
#include <cstring>

#include "cache/cache_record.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/messages.h"

namespace {

constexpr uint32_t page_count_limit = 32766;
// Conventional memory the manager gets for its own use (4096 paragraphs).
constexpr uint16_t manager_paragraphs = 4096;

static_assert(page_free == 0, "a free page header is all zeros");
constexpr uint16_t page_header_bytes = offsetof(CachePage, data);

PageStore& store = sector_cache.store;

void free_conventional_pages() {
    for (CachePage*& page : store.conventional_pages) {
        if (page) far_free(page);
        page = nullptr;
    }
}

// The manager is gone after a mapping or start-up failure: the cache is off
// from here on, and the blocks with it.
void reset_frames() {
    for (PageFrame& f : store.frames) f.page = -1;
    for (int16_t& f : store.page_frame) f = -1;
    store.frame_clock = 0;
    store.locked_block = -1;
    store.locked_address = nullptr;
    store.locked_changed = false;
}

void abandon_virtual_memory() {
    vm_end();
    if (store.directory) far_free(store.directory);
    store.directory = nullptr;
    store.block_count = 0;
    store.mapped_block = -1;
    store.mapped_address = nullptr;
    reset_frames();
    store.vm_mode = false;
    sector_cache.ready = 0;
    store.free_pages = 0;
    store.total_pages = 0;
}

}  // namespace

bool start_virtual_memory() {
    if (!vm_start(manager_paragraphs)) return false;
    store.block_count = 0;
    while (store.block_count < cache_max_blocks) {
        uint32_t handle = vm_allocate(cache_block_bytes);
        if (handle == 0) break;
        store.block_handles[store.block_count++] = handle;
    }
    if (store.block_count == 0) {
        lib_message(msg_no_virtual_memory);
        vm_end();
        return false;
    }
    uint32_t pages = uint32_t{cache_pages_per_block} * store.block_count;
    if (pages > page_count_limit) {
        abandon_virtual_memory();
        lib_fatal_no_flush(msg_too_many_pages);
    }
    store.directory = static_cast<CachePageHeader*>(far_alloc(pages * sizeof(CachePageHeader)));
    if (!store.directory) {
        abandon_virtual_memory();
        lib_fatal_no_flush(msg_no_cache_memory);
    }
    for (uint32_t p = 0; p < pages; ++p) store.directory[p] = CachePageHeader{1, 0, 0, 0};
    store.vm_mode = true;
    store.frames_in_front = !vm_maps_in_place();
    store.mapped_block = -1;
    reset_frames();
    for (uint16_t b = 0; b < store.block_count; ++b) {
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
    store.free_pages = store.total_pages = static_cast<uint16_t>(pages);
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
        store.conventional_pages[i] = page;
    }
    store.free_pages = store.total_pages = cache_conventional_pages;
}

void release_page_memory() {
    if (store.vm_mode) {
        // The blocks are freed: what the frames hold goes with them.
        if (store.locked_block != -1) vm_unlock(store.block_handles[store.locked_block], store.locked_changed);
        reset_frames();
        store.mapped_block = -1;
        store.mapped_address = nullptr;
        for (uint16_t b = 0; b < store.block_count; ++b) vm_free(store.block_handles[b]);
        vm_end();
        store.block_count = 0;
        far_free(store.directory);
        store.directory = nullptr;
        store.vm_mode = false;
    } else {
        free_conventional_pages();
    }
    store.free_pages = 0;
    store.total_pages = 0;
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
    if (store.locked_block == static_cast<int16_t>(block)) return store.locked_address;
    if (store.locked_block != -1) vm_unlock(store.block_handles[store.locked_block], store.locked_changed);
    store.locked_block = -1;
    store.locked_address =
        block < store.block_count ? static_cast<uint8_t*>(vm_lock(store.block_handles[block])) : nullptr;
    if (!store.locked_address) {
        abandon_virtual_memory();
        lib_fatal_no_flush(msg_virtual_memory_error);
    }
    store.locked_block = static_cast<int16_t>(block);
    store.locked_changed = false;
    if (!store.frames_in_front) return store.locked_address;
    for (PageFrame& f : store.frames) {
        if (f.page < 0 || f.page / cache_pages_per_block != block) continue;
        if (!f.unknown && std::memcmp(&f.bytes, &f.taken, sizeof(CachePage)) == 0) continue;
        std::memcpy(page_in_block(store.locked_address, f.page), &f.bytes, sizeof(CachePage));
        f.taken = f.bytes;
        f.unknown = false;
        store.locked_changed = true;
    }
    return store.locked_address;
}

// A frame goes back into its block, when its bytes changed, and is empty.
void empty_frame(PageFrame& f) {
    if (f.page < 0) return;
    if (f.unknown || std::memcmp(&f.bytes, &f.taken, sizeof(CachePage)) != 0) {
        uint8_t* block = lock_block(static_cast<uint16_t>(f.page / cache_pages_per_block));
        std::memcpy(page_in_block(block, f.page), &f.bytes, sizeof(CachePage));
        f.taken = f.bytes;
        f.unknown = false;
        store.locked_changed = true;
    }
    store.page_frame[f.page] = -1;
    f.page = -1;
}

// Every frame of a block back into it: before the block is handed out as
// it is.
void empty_frames_of(uint16_t block) {
    for (PageFrame& f : store.frames)
        if (f.page >= 0 && f.page / cache_pages_per_block == block) empty_frame(f);
}

// The frame of a page, taken from its block when it has none. A page that
// is being claimed gets all of its bytes anew from the claim and its
// caller: its frame is not read from the block, and goes into it when the
// frame is reused.
[[gnu::noinline]] CachePage* framed_page(int page, uint16_t block, bool claimed) {
    int16_t at = store.page_frame[page];
    if (at < 0) {
        int victim = 0;
        for (int i = 0; i < cache_frame_count; ++i) {
            if (store.frames[i].page < 0) {
                victim = i;
                break;
            }
            if (store.frames[i].used < store.frames[victim].used) victim = i;
        }
        PageFrame& f = store.frames[victim];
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
        store.page_frame[page] = static_cast<int16_t>(victim);
        at = static_cast<int16_t>(victim);
    }
    store.frames[at].used = ++store.frame_clock;
    return &store.frames[at].bytes;
}

// A page in its block, the block locked (mostly it is already), counted as
// changed.
inline CachePage* page_in_locked_block(int page, uint16_t block) {
    uint8_t* base = store.locked_block == static_cast<int16_t>(block) ? store.locked_address : lock_block(block);
    store.locked_changed = true;
    return page_in_block(base, page);
}

// Every page the cache touches comes through here: the page in its block
// when the manager maps in place, else its frame.
inline CachePage* frame_of(int page, bool claimed = false) {
    const uint16_t block = static_cast<uint16_t>(page / cache_pages_per_block);
    note_mapping(block);
    if (!store.frames_in_front) return page_in_locked_block(page, block);
    return framed_page(page, block, claimed);
}

void note_page_freed(int page) {
    if (page < store.free_search_from) store.free_search_from = page;
    const auto within = static_cast<uint8_t>(page % cache_pages_per_block);
    uint8_t& from = store.block_search_from[page / cache_pages_per_block];
    if (within < from) from = within;
}

}  // namespace

void note_mapping(uint16_t block) {
    if (store.mapped_block == static_cast<int16_t>(block)) return;
    store.mapped_block = static_cast<int16_t>(block);
    ++store.block_loads;
}

uint8_t* cache_map_block(uint16_t block) {
    note_mapping(block);
    // The block itself is handed out: its frames go back into it first, and
    // its bytes count as changed.
    empty_frames_of(block);
    uint8_t* address = lock_block(block);
    store.locked_changed = true;
    store.mapped_address = address;
    return address;
}

// Valid until the next lock of another block. The write-back and the
// release go through pages in an order of their own (class and sector, page
// number); taking a frame for each would send the frame used longest ago,
// just changed, back into its block, and lock that block again for every
// page. So a page changed there is its frame when it has one, else the page
// in its block, locked.
CachePage* page_to_change(int page) {
    if (!store.vm_mode) return store.conventional_pages[page];
    if (store.page_frame[page] >= 0) return frame_of(page);
    const uint16_t block = static_cast<uint16_t>(page / cache_pages_per_block);
    note_mapping(block);
    return page_in_locked_block(page, block);
}

CachePage* found_page(int page) { return store.vm_mode ? frame_of(page) : store.conventional_pages[page]; }

CachePage* cache_page(int page) {
    if (!sector_cache.ready || !valid_page(page)) return nullptr;
    return found_page(page);
}

CachePage* claimed_page(int page) {
    return store.vm_mode && sector_cache.ready && valid_page(page) ? frame_of(page, true) : cache_page(page);
}

void mark_page_free(int page, CachePage* mapped) {
    mapped->state = page_free;
    ++store.free_pages;
    note_page_freed(page);
    if (store.vm_mode) {
        store.directory[page].free = 1;
    }
}

void reset_free_search() {
    store.free_search_from = 0;
    std::memset(store.block_search_from, 0, sizeof store.block_search_from);
}

int cache_take_free() {
    if (!sector_cache.ready || store.free_pages == 0) return -1;
    if (store.vm_mode && store.mapped_block != -1) {
        // A free page of the block in memory saves mapping another one.
        const int first = store.mapped_block * cache_pages_per_block;
        int end = first + cache_pages_per_block;
        if (end > store.total_pages) end = store.total_pages;
        uint8_t& from = store.block_search_from[store.mapped_block];
        for (int p = first + from; p < end; ++p) {
            if (!page_in_use(p)) {
                from = static_cast<uint8_t>(p - first);
                return p;
            }
        }
        from = static_cast<uint8_t>(cache_pages_per_block);
    }
    for (int p = store.free_search_from; p < store.total_pages; ++p) {
        if (!page_in_use(p)) {
            store.free_search_from = p;
            return p;
        }
    }
    store.free_search_from = store.total_pages;
    return -1;
}
