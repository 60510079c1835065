// 8.3 aliases for long names written to a FAT directory: the first
// candidate by the alias rules, then the directory probed (through its index
// where it has one) until a candidate is free.

#include <cstdio>
#include <cstring>

#include "fat/dir_index.h"
#include "fat/fat.h"
#include "volume/codepage.h"

namespace {

// The entry of the directory whose 8.3 name in text form is that of
// candidate, or the empty record; the entry at `besides` (when given) is
// passed over.
EntryInfo find_alias(Volume& volume, const EntryInfo& directory, const EntryInfo& candidate, const DirCursor* besides) {
    char text[16];
    snprintf(text, sizeof text, "%s", format_short_name(candidate));
    DirCursor cursor = fresh_cursor(directory);
    for (;;) {
        EntryInfo found = read_fat_dir_entry(volume, text, &cursor, scan_exact | scan_short_name);
        if (found.long_name[0] == 0 || !besides || !cursor_behind_slot(volume, cursor, *besides)) return found;
    }
}

// Both names agree in UCS-2 where both have one (ASCII letters without case).
bool same_unicode(const EntryInfo& a, const EntryInfo& b) {
    if (a.unicode_name[0] == 0 || b.unicode_name[0] == 0) return true;
    for (int i = 0; i <= long_name_max; i++) {
        uint16_t x = a.unicode_name[i], y = b.unicode_name[i];
        if (x >= 'a' && x <= 'z') x = static_cast<uint16_t>(x - 32);
        if (y >= 'a' && y <= 'z') y = static_cast<uint16_t>(y - 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
    return true;
}

// Who holds the alias of candidate in the directory: 0 nobody; 1 an entry
// of another name; 2 an entry of the very same name (also in UCS-2) as
// `entry`, which is then in taken. The directory's index answers when it
// can; a scan of the directory otherwise.
int alias_owner(Volume& volume, const EntryInfo& directory, DirIndex*& index, const EntryInfo& candidate,
                const char* long_name, const EntryInfo& entry, EntryInfo& taken, const DirCursor* besides) {
    int held = -1;
    if (index) {
        char text[16];
        snprintf(text, sizeof text, "%s", format_short_name(candidate));
        held = dir_index_find_alias(index, volume, text, long_name, taken);
        if (held < 0) index = nullptr;
    }
    if (held < 0) {
        taken = find_alias(volume, directory, candidate, besides);
        held = taken.long_name[0] == 0 ? 0 : 2;
    }
    if (held == 2 && !(strcmp(taken.long_name, long_name) == 0 && same_unicode(taken, entry))) held = 1;
    return held;
}

}  // namespace

void make_short_alias(Volume& volume, const EntryInfo& directory, EntryInfo& entry) {
    make_short_alias_besides(volume, directory, entry, nullptr);
}

void make_short_alias_besides(Volume& volume, const EntryInfo& directory, EntryInfo& entry, const DirCursor* besides) {
    // The index knows every entry; an entry passed over is looked for by
    // scanning.
    DirIndex* index = besides ? nullptr : dir_index_of(volume, directory);
    EntryInfo taken;
    // A given alias stays when no entry of the directory carries it.
    if (entry.short_base[0] != 0 && entry.short_base[0] != ' ') {
        escape_first_byte(entry);
        if (alias_owner(volume, directory, index, entry, entry.long_name, entry, taken, besides) == 0) {
            store_checksum(entry);
            return;
        }
    }

    const char* name = entry.long_name;
    size_t length = alias_name_length(name);
    char bounded[long_name_max + 1];
    memcpy(bounded, name, length);
    bounded[length] = 0;

    const AliasStart first = first_alias_candidate(bounded, entry);
    int base_length = first.base_length;
    int16_t counter = first.counter;

    // Names alike in their first bytes run through the same candidates: the
    // index remembers where the last such search stopped, since every
    // candidate before that is still taken. Only a name that some entry
    // may carry itself must look at each candidate, as one of them may be
    // its own.
    AliasProgress start{};
    memcpy(start.short_base, entry.short_base, 8);
    memcpy(start.short_ext, entry.short_ext, 3);
    start.base_length = base_length;
    start.counter = counter;
    const bool resumable = index && !dir_index_may_hold(index, bounded);
    uint32_t tries = 0;
    AliasProgress resume;
    if (resumable && dir_index_alias_progress(index, start, resume)) {
        memcpy(entry.short_base, resume.short_base, 8);
        memcpy(entry.short_ext, resume.short_ext, 3);
        base_length = resume.base_length;
        counter = resume.counter;
        tries = resume.tries;
    }

    // Every counter value gives a different candidate; a directory that
    // holds all of them has no room for another entry anyway.
    for (;; tries++) {
        const int owner = alias_owner(volume, directory, index, entry, bounded, entry, taken, besides);
        if (owner == 0) {
            if (resumable && index) {
                AliasProgress at{};
                memcpy(at.short_base, entry.short_base, 8);
                memcpy(at.short_ext, entry.short_ext, 3);
                at.base_length = base_length;
                at.counter = counter;
                at.tries = tries;
                dir_index_note_alias_progress(index, start, at);
            }
            break;
        }
        // The same name (also in UCS-2) already owns this alias.
        if (owner == 2) {
            memcpy(entry.short_base, taken.short_base, 8);
            memcpy(entry.short_ext, taken.short_ext, 3);
            break;
        }
        if (tries > 0xFFFF) lib_fatal(msg_drive_full);
        base_length = write_tail(entry, base_length, counter);
        counter = static_cast<int16_t>(counter + 1);
        escape_first_byte(entry);
    }
    store_checksum(entry);
}
