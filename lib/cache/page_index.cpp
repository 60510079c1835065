// The cache's page index: which page holds a sector (the sectors found last,
// then a hash), and the pages in the order of their stamps for the choice of
// the page used longest ago (see cache_record.h).
#include <cstring>

#include "cache/cache_record.h"

namespace {

PageIndex& ix = sector_cache.index;

// The one place of the sectors found last where a sector may stand.
inline RecentLookup& recent_slot(uint32_t sector) { return ix.recent[(sector * 0x9E3779B1u) >> 28]; }
static_assert(cache_recent_count == 16, "a sector's place among the recent ones takes 4 bits");

uint32_t hash_home(uint8_t drive, uint32_t sector) {
    const uint64_t key = (uint64_t{drive} << 32) | sector;
    return static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> 50) & ix.hash_mask;
}

int hash_find(uint8_t drive, uint32_t sector) {
    for (uint32_t i = hash_home(drive, sector);; i = (i + 1) & ix.hash_mask) {
        const HashSlot& h = ix.hash[i];
        if (h.page < 0) return -1;
        if (h.sector == sector && h.drive == drive) return static_cast<int>(i);
    }
}

// Linear probing: a removed slot pulls up the ones behind it that would
// otherwise no longer be found.
void hash_erase(int at) {
    uint32_t hole = static_cast<uint32_t>(at);
    for (uint32_t i = (hole + 1) & ix.hash_mask; ix.hash[i].page >= 0; i = (i + 1) & ix.hash_mask) {
        const uint32_t home = hash_home(ix.hash[i].drive, ix.hash[i].sector);
        // Moves up unless its home lies after the hole (cyclically) up to i.
        const bool stays = hole <= i ? (home > hole && home <= i) : (home > hole || home <= i);
        if (stays) continue;
        ix.hash[hole] = ix.hash[i];
        hole = i;
    }
    ix.hash[hole].page = -1;
    --ix.hash_used;
}

void hash_clear() {
    for (uint32_t i = 0; i <= ix.hash_mask; ++i) ix.hash[i].page = -1;
    ix.hash_used = 0;
}

// Stale slots pile up: the hash is taken again from the pages in use.
void hash_rebuild() {
    hash_clear();
    for (int p = 0; p < sector_cache.store.total_pages; ++p)
        if (page_in_use(p)) hash_put(page_drive(p), page_sector(p), p);
}

bool stamp_entry_current(const StampEntry& e) {
    return valid_page(e.page) && page_in_use(e.page) && page_stamp(e.page) == e.stamp;
}

void queue_push(int page, uint32_t stamp) {
    // The page stamped last is stamped again (a sector read and then
    // written, one read after another): its entry at the end of the queue
    // takes the new stamp, where a new entry would follow it at once.
    if (ix.queue_tail > ix.queue_head && ix.stamp_queue[ix.queue_tail - 1].page == page) {
        ix.stamp_queue[ix.queue_tail - 1].stamp = stamp;
        return;
    }
    if (ix.queue_tail == ix.queue_capacity) {
        // Only the entries that still name a page's stamp are kept, in order.
        uint32_t kept = 0;
        for (uint32_t i = ix.queue_head; i < ix.queue_tail; ++i)
            if (stamp_entry_current(ix.stamp_queue[i])) ix.stamp_queue[kept++] = ix.stamp_queue[i];
        ix.queue_head = 0;
        ix.queue_tail = kept;
    }
    ix.stamp_queue[ix.queue_tail++] = StampEntry{stamp, static_cast<int16_t>(page)};
}

// The next stamp; after a wrap the newest stamps are the smallest, and the
// choice of the oldest page goes by a scan.
uint32_t next_stamp() {
    ++ix.use_counter;
    if (ix.use_counter == 0) ix.scan_evictions = true;
    return ix.use_counter;
}

// Whether a page holds the sector now.
inline bool holds(int p, uint8_t drive, uint32_t sector) {
    return valid_page(p) && page_in_use(p) && page_drive(p) == drive && page_sector(p) == sector;
}

// The look-up past the sectors looked up last: the hash (or, after a failed
// start of it, every page).
[[gnu::noinline]] int lookup_beyond_recent(uint8_t drive, uint32_t sector) {
    if (!sector_cache.ready) return -1;
    if (ix.scan_lookups) {
        for (int p = 0; p < sector_cache.store.total_pages; ++p) {
            if (page_in_use(p) && page_drive(p) == drive && page_sector(p) == sector) return p;
        }
        return -1;
    }
    const int at = hash_find(drive, sector);
    if (at < 0) return -1;
    const int p = ix.hash[at].page;
    if (holds(p, drive, sector)) {
        recent_slot(sector) = RecentLookup{sector, static_cast<int16_t>(p), drive};
        return p;
    }
    hash_erase(at);
    return -1;
}

}  // namespace

void hash_put(uint8_t drive, uint32_t sector, int page) {
    const int at = hash_find(drive, sector);
    if (at >= 0) {
        const int other = ix.hash[at].page;
        if (other != page && page_in_use(other) && page_drive(other) == drive && page_sector(other) == sector)
            ix.scan_lookups = true;
        ix.hash[at].page = static_cast<int16_t>(page);
        return;
    }
    if (ix.hash_used >= static_cast<int>((ix.hash_mask + 1) / 2)) {
        hash_rebuild();
        if (hash_find(drive, sector) >= 0) return;  // the page is in use already and was put back
    }
    uint32_t i = hash_home(drive, sector);
    while (ix.hash[i].page >= 0) i = (i + 1) & ix.hash_mask;
    ix.hash[i] = HashSlot{sector, static_cast<int16_t>(page), drive};
    ++ix.hash_used;
}

void reset_page_index() {
    const uint32_t pages = sector_cache.store.total_pages;
    // At least four slots per page, so that probes stay short.
    uint32_t slots = 1024;
    while (slots < 4u * pages && slots < static_cast<uint32_t>(cache_hash_slots)) slots *= 2;
    ix.hash_mask = slots - 1;
    ix.queue_capacity = 4u * pages + 64;
    if (ix.queue_capacity > cache_stamp_queue_size) ix.queue_capacity = cache_stamp_queue_size;
    hash_clear();
    for (RecentLookup& r : ix.recent) r.page = -1;
    ix.scan_lookups = false;
    ix.queue_head = ix.queue_tail = 0;
    ix.scan_evictions = false;
}

void stamp_page(int page, CachePage* mapped) {
    const uint32_t stamp = next_stamp();
    mapped->stamp = stamp;
    if (sector_cache.store.vm_mode) {
        sector_cache.store.directory[page].stamp = stamp;
    }
    queue_push(page, stamp);
}

// In virtual-memory mode the stamp that counts is the directory's, in
// conventional memory: the block is left as it is, so that it need not be
// copied back when it is unmapped.
void stamp_read(int page, CachePage* mapped) {
    if (!sector_cache.store.vm_mode) {
        stamp_page(page, mapped);
        return;
    }
    const uint32_t stamp = next_stamp();
    sector_cache.store.directory[page].stamp = stamp;
    queue_push(page, stamp);
}

// The sectors looked up last first: a run goes back to the same few (the
// directory sector, the FAT sector, the FSInfo sector) again and again, and
// a page that holds the sector now is the one page that does.
int lookup(uint8_t drive, uint32_t sector) {
    if (sector_cache.ready && !ix.scan_lookups) {
        const RecentLookup& r = recent_slot(sector);
        if (r.sector == sector && r.drive == drive && holds(r.page, drive, sector)) return r.page;
    }
    return lookup_beyond_recent(drive, sector);
}

int cache_lookup(uint8_t drive, uint32_t sector) { return lookup(drive, sector); }

int oldest_page() {
    if (!ix.scan_evictions) {
        while (ix.queue_head < ix.queue_tail) {
            const StampEntry e = ix.stamp_queue[ix.queue_head];
            if (stamp_entry_current(e)) return e.page;
            ++ix.queue_head;
        }
        return -1;
    }
    int oldest = -1;
    uint32_t oldest_stamp = 0;
    for (int p = 0; p < sector_cache.store.total_pages; ++p) {
        if (!page_in_use(p)) continue;
        uint32_t stamp = page_stamp(p);
        if (oldest < 0 || stamp < oldest_stamp) {
            oldest = p;
            oldest_stamp = stamp;
        }
    }
    return oldest;
}
