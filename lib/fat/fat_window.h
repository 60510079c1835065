// FAT entries in one place: where an entry lies in its FAT sector, its
// value read and written there (the FAT12 entry that straddles two sectors
// included, the top four bits of a FAT32 entry kept), and the window, one
// held FAT sector (with the next one where a FAT12 entry reaches into it),
// through which every walk of the table reads and changes entries.
// get_fat_entry and set_fat_entry (fat.h) are these reads and writes on a
// caller's sector buffer, with fat_entry_split raised at a straddle.
#pragma once

#include <cstdint>

#include "volume/volume.h"

// ---------------------------------------------------------------------------
// An entry in the bytes of its FAT sector (the sector fat_sector_of names)

// The entry of `cluster` as the sector holds it: the whole value (FAT12 and
// FAT16 zero-extended, FAT32 all 32 bits), or, where a FAT12 entry
// straddles the sector end, the part in this sector (straddles set). 0 for
// a volume of another type.
uint32_t fat_entry_part(const Volume& volume, const uint8_t* bytes, uint32_t cluster, bool& straddles);
// The whole value of such a straddling entry: its part and the first byte
// of the sector that follows.
uint32_t straddle_joined(uint32_t cluster, uint32_t part, uint8_t next_first);
// Stores the entry of `cluster` in its sector, all 32 bits of a FAT32 value
// (the caller keeps the top four); a FAT12 value whose low 16 bits are
// 0xFFFF is stored as 0xFFF. Of a straddling FAT12 entry the part in this
// sector only (straddles set).
void store_fat_entry_part(const Volume& volume, uint8_t* bytes, uint32_t cluster, uint32_t value, bool& straddles);
// The first byte of the following sector with the rest of such an entry
// stored in it.
uint8_t straddle_rest_stored(uint32_t cluster, uint32_t value, uint8_t next_first);

// ---------------------------------------------------------------------------
// The window

// How the window takes the FAT sectors it holds.
enum class FatRead : uint8_t {
    copy,    // cached_read into the window's buffer
    view,    // cached_view: where the cache keeps it, valid until the cache is called again
    modify,  // cached_modify: changed where the cache keeps it (FAT16 and FAT32 only)
    peek,    // peek_sector (peek.h): no message, no write-back, no page taken
};

// One FAT sector held for reading and changing entry after entry. A changed
// sector goes to every FAT copy when the window moves to another sector and
// at fat_window_flush, not after every entry. The buffers are the caller's,
// one sector each; next_buffer is needed for a peek only (the other ways
// complete a straddling entry with complete_split_read).
struct FatWindow {
    FatRead read;
    uint8_t* buffer;
    uint8_t* next_buffer = nullptr;
    const uint8_t* bytes = nullptr;  // the sector held (buffer, or the cache's page); null: none
    uint32_t sector = 0;
    uint32_t first_cluster = 0;  // FAT16/32: the first cluster whose entry the sector holds
    bool changed = false;
    uint32_t next_sector = 0;  // peek: the sector next_buffer holds,
    bool next_held = false;    // where it holds one
};

// A peek window with its two sectors on the stack.
struct PeekWindow {
    uint8_t sectors[2][largest_sector_bytes];
    FatWindow fat{FatRead::peek, sectors[0], sectors[1]};
    PeekWindow() = default;
    PeekWindow(const PeekWindow&) = delete;
    PeekWindow& operator=(const PeekWindow&) = delete;
};

// The entry of `cluster`, whole (a FAT32 entry with its top bits). False
// when a sector cannot be read: a copy, view or modify window has had the
// sector layer's message then, and a straddling entry whose second sector
// fails ends the run (complete_split_read); a peek says nothing.
bool fat_window_read(const Volume& volume, FatWindow& window, uint32_t cluster, uint32_t& value);
// fat_window_read where a sector that cannot be read ends the run (its
// message printed).
uint32_t fat_window_entry(const Volume& volume, FatWindow& window, uint32_t cluster);
// Changes the entry of `cluster` to value (cluster bits; a FAT32 entry keeps
// its top four). A FAT12 entry that straddles two sectors is written past
// the window with write_split_entry (reached: a directory entry on the disk
// may reach the cluster): the held sector goes out first if it changed, and
// is read anew when next needed. For a copy or modify window only.
void fat_window_write(const Volume& volume, FatWindow& window, uint32_t cluster, uint32_t value, bool reached = false);
// Writes the held sector to every FAT copy if it changed.
void fat_window_flush(const Volume& volume, FatWindow& window);
// Forgets the held sectors (unwritten changes included): the next read
// takes them afresh.
void fat_window_drop(FatWindow& window);
