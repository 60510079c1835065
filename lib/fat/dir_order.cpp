// The FAT reading of directory writes for the cache's write-back order, and
// deletion marks made where the cache keeps a directory sector.
#include "fat/dir_order.h"

#include "cache/cache.h"
#include "platform/bytes.h"
#include "volume/fat_layout.h"
#include "volume/volume.h"

namespace {

// Which slots of a directory sector only get the deleted mark, and whether
// any other changes. A slot of 32 bytes is one directory entry.
uint8_t slot_changes(const uint8_t* before, const uint8_t* after, uint16_t size) {
    uint8_t change = directory_unchanged;
    for (uint16_t at = 0; at + dir_entry_bytes <= size; at += dir_entry_bytes) {
        // The slot's four words compared; the first without its first byte,
        // which the deleted mark changes.
        const uint64_t first = load_word64(before + at) ^ load_word64(after + at);
        const uint64_t rest = (load_word64(before + at + 8) ^ load_word64(after + at + 8)) |
                              (load_word64(before + at + 16) ^ load_word64(after + at + 16)) |
                              (load_word64(before + at + 24) ^ load_word64(after + at + 24));
        if ((first | rest) == 0) continue;
        const bool marks_deleted = after[at] == deleted_mark && before[at] != deleted_mark &&
                                   (first & ~word64_first_byte_bits) == 0 && rest == 0;
        change |= marks_deleted ? directory_drops : directory_additions;
    }
    return change;
}
static_assert(dir_entry_bytes == 32, "a slot is compared as four words");

struct DeletionMarks {
    const uint16_t* slots;
    uint16_t count;
};

// Every slot not marked yet is a deletion, nothing else changes, and the
// sector cannot end up zero.
uint8_t describe_marks(const uint8_t* bytes, const void* context) {
    const auto& marks = *static_cast<const DeletionMarks*>(context);
    uint8_t change = directory_unchanged;
    for (uint16_t i = 0; i < marks.count; ++i)
        if (bytes[marks.slots[i] * dir_entry_bytes] != deleted_mark) change = directory_drops;
    return change;
}

void apply_marks(uint8_t* bytes, const void* context) {
    const auto& marks = *static_cast<const DeletionMarks*>(context);
    for (uint16_t i = 0; i < marks.count; ++i) bytes[marks.slots[i] * dir_entry_bytes] = deleted_mark;
}

}  // namespace

uint8_t fat_directory_change(const uint8_t* before, const uint8_t* after, uint16_t size) {
    // Only the cluster taken for a new directory is written all zeros.
    if (bytes_all_zero(after, size)) return directory_cleared;
    return before ? slot_changes(before, after, size) : uint8_t{directory_additions};
}

void install_fat_directory_reader() { cache_directory_reader = fat_directory_change; }

int cached_mark_deleted(uint8_t drive, uint32_t sector, const uint16_t* slots, uint16_t count, uint8_t* buffer) {
    const DeletionMarks marks{slots, count};
    return cached_edit(drive, sector, kind_directory, SectorEdit{describe_marks, apply_marks, &marks}, buffer);
}
