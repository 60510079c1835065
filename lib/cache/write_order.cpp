// The cache's write-back order. A power cut may stop the write-back after
// any sector, so changed pages never go out one by one in page order: every
// write-back writes all changed pages, in this order of classes:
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
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "cache/cache_record.h"
#include "volume/messages.h"
#include "volume/quiet_io.h"

namespace {

WriteOrder& order = sector_cache.order;

constexpr uint8_t page_written = 0x01;    // changed since the last write-back
constexpr uint8_t page_fresh = 0x02;      // class 1
constexpr uint8_t page_drops = 0x04;      // marks entries deleted
constexpr uint8_t page_additions = 0x08;  // any other directory change
constexpr uint8_t page_fat = 0x10;
constexpr uint8_t page_other = 0x20;

// The order flags of a directory write's deletions and other changes.
uint8_t change_flags(uint8_t change) {
    return (change & directory_drops ? page_drops : 0) | (change & directory_additions ? page_additions : 0);
}

int write_class(int page) {
    uint8_t f = order.flags[page];
    if (f & page_fat) return 2;
    if (f & page_other) return 3;
    if (f & page_fresh) return 1;
    if ((f & page_drops) && !(f & page_additions)) return 0;
    return 4;
}

// Writes one changed page back; it stays in the cache, clean, or is dropped
// when the write fails or writes have stopped.
void write_page_back(int page) {
    if (!sector_cache.ready || !valid_page(page)) return;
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
    if (tried) ++sector_cache.write_failures;
    ++sector_cache.generation;
    mark_page_free(page, mapped);
}

// Changed pages of adjacent sectors that go out one after another (same
// class, drive and kind; sectors ascending, or descending for the
// deletions) leave in one transfer, gathered in the run buffer: the disk
// sees the same bytes in the same order with one call for the run.
struct PageRun {
    int length;  // pages of the order, from the one the run starts at
    uint8_t drive;
    uint16_t kind;
    bool down;             // deletions: from the highest sector down
    uint32_t low;          // the lowest sector of the run
    const uint8_t* bytes;  // the run's sectors in ascending order
};

// Gathers the run that starts at order.pages[i] (at most `left` pages) into
// the run buffer, each page mapped once. A run going down fills the buffer
// from its end, so that its sectors lie there in ascending order too.
PageRun gather_run(int i, int left) {
    PageRun run{1, 0, 0, false, 0, order.run_buffer};
    if (writes_stopped()) return run;
    const int page_class = write_class(order.pages[i]);
    const CachePage* mapped = page_to_change(order.pages[i]);
    if (mapped->state != page_changed) return run;
    run.drive = mapped->drive;
    run.kind = mapped->kind;
    run.down = page_class == 0;
    const uint32_t sector = mapped->sector;
    const uint16_t size = sector_cache.drive_sector_size[run.drive];
    auto place = [&](int k, const CachePage* page) {
        std::memcpy(order.run_buffer + std::size_t(run.down ? cache_run_most - 1 - k : k) * size, page->data, size);
    };
    place(0, mapped);
    int n = 1;
    while (n < left && n < cache_run_most) {
        const int p = order.pages[i + n];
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
    if (run.down) run.bytes = order.run_buffer + std::size_t(cache_run_most - n) * size;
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
        const int page = order.pages[i + k];
        CachePage* mapped = page_to_change(page);
        forget_change(page);
        mapped->state = page_clean;
    }
    return true;
}

}  // namespace

// Once a sector write of the run has failed, nothing more goes to the disk
// (writes_stopped): any later write may depend on the lost one (an entry on
// clusters whose FAT sector did not arrive, one half of a FAT12 entry
// without the other, the second FAT copy ahead of the first), and which
// ones do is not known here. The write order keeps the volume sound when
// the power goes before any write; a failed write is taken as that point,
// and the run ends there.
void end_run_after_failed_write() { lib_end_reported(); }

uint8_t describe_directory_write(const uint8_t* before, const uint8_t* after, uint16_t size) {
    const DirectoryWriteReader reader = sector_cache.hooks.directory_reader;
    return reader ? reader(before, after, size) : uint8_t{directory_additions};
}

void note_change(int page, uint16_t kind, uint8_t change) {
    uint8_t& f = order.flags[page];
    if (!(f & page_written)) {
        f = page_written;
        ++order.changed_pages;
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

bool mixes_changes(int page, uint8_t change) {
    const uint8_t f = order.flags[page];
    if (!(f & page_written) || (f & page_fresh) || (change & directory_cleared)) return false;
    const uint8_t w = change_flags(change);
    return ((f & page_additions) && (w & page_drops)) || ((f & page_drops) && (w & page_additions));
}

void forget_change(int page) {
    if (order.flags[page] & page_written) --order.changed_pages;
    order.flags[page] = 0;
}

void reset_write_order() {
    std::memset(order.flags, 0, sizeof order.flags);
    order.changed_pages = 0;
}

int cache_write_back() {
    if (!sector_cache.ready || order.changed_pages == 0) return 0;
    uint32_t failures_before = sector_cache.write_failures;
    int n = 0;
    static_assert(cache_page_limit <= 0x10000, "a page number fits the key's low 16 bits");
    // The sort keys: write class, drive and sector (deletions from the
    // highest sector down) above the page number, so that the order of the
    // pages is that of the keys.
    for (int p = 0; p < sector_cache.store.total_pages; ++p) {
        if (!(order.flags[p] & page_written)) continue;
        const uint64_t page_class = static_cast<uint64_t>(write_class(p));
        const uint32_t sector = page_sector(p);
        const uint64_t place = page_class == 0 ? 0xFFFFFFFFu - sector : sector;
        order.keys[n++] = page_class << 53 | uint64_t{page_drive(p)} << 48 | place << 16 | static_cast<uint64_t>(p);
    }
    std::sort(order.keys, order.keys + n);
    for (int i = 0; i < n; ++i) order.pages[i] = static_cast<int>(order.keys[i] & 0xFFFF);
    for (int i = 0; i < n;) {
        const PageRun run = gather_run(i, n - i);
        if (run.length > 1 && write_run_back(i, run)) {
            i += run.length;
            continue;
        }
        for (const int end = i + run.length; i < end; ++i) write_page_back(order.pages[i]);
    }
    if (sector_cache.write_failures == failures_before) return 0;
    // A write-back in the middle of the work (an eviction, a page that
    // must go before the next change): the work cannot go on.
    if (!order.in_flush) end_run_after_failed_write();
    return 1;
}
