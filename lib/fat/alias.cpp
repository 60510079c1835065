// 8.3 aliases for long names: the character classes, the alias of a name
// written to a FAT directory (unique in that directory) and the alias of a
// name read from a CD-ROM directory (made unique by running numbers).

#include <cstdio>
#include <cstring>

#include "fat/dir_index.h"
#include "fat/fat.h"
#include "volume/codepage.h"

namespace {

// A first name byte of 0xE5 marks a deleted slot; a name that really begins
// with that byte is stored as 0x05.
constexpr uint8_t deleted_mark = 0xE5;
constexpr uint8_t escaped_e5 = 0x05;

uint8_t upper(uint8_t c) {
    if (active_upper_table) return static_cast<uint8_t>(active_upper_table[c] & 0xFF);
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

// One byte through the character classes: the byte to take, or 0 to drop it.
uint8_t alias_form(uint8_t c) {
    if (is_alias_char(c)) return upper(c);
    if (is_replaced_char(c)) return '_';
    return 0;
}

size_t name_length(const char* name) { return strnlen(name, long_name_max); }

// True when the name can be its own alias: alias characters only, and either
// no dot and 1 to 8 bytes, or one dot with 1 to 8 bytes before it and at most
// 3 after it.
bool fits_short_form(const char* name, size_t length, uint16_t last_dot) {
    if (length == 0 || !fits_alias_chars(name)) return false;
    int dots = 0;
    for (size_t i = 0; i < length; i++)
        if (name[i] == '.') dots++;
    if (dots == 0) return length <= 8;
    if (dots > 1) return false;
    return last_dot >= 1 && last_dot <= 8 && length - last_dot - 1 <= 3;
}

void pad(char* field, size_t from, size_t size) {
    for (size_t i = from; i < size; i++) field[i] = ' ';
}

// The alias of a name that fits the 8.3 form: its bytes upper-cased.
void fitting_alias(const char* name, size_t length, uint16_t last_dot, EntryInfo& entry) {
    size_t base_end = last_dot == char_not_found ? length : last_dot;
    size_t b = 0;
    for (; b < base_end && b < 8; b++) entry.short_base[b] = static_cast<char>(upper(name[b]));
    pad(entry.short_base, b, 8);
    size_t e = 0;
    if (last_dot != char_not_found)
        for (size_t i = last_dot + 1; i < length && e < 3; i++, e++)
            entry.short_ext[e] = static_cast<char>(upper(name[i]));
    pad(entry.short_ext, e, 3);
}

// The first numeric-tail candidate: up to 6 base bytes from the name up to
// its last dot, "~1", up to 3 extension bytes from behind the last dot.
// Returns the number of base bytes taken.
int tail_alias(const char* name, size_t length, uint16_t last_dot, EntryInfo& entry) {
    size_t base_end = last_dot == char_not_found ? length : static_cast<size_t>(last_dot) + 1;
    int taken = 0;
    for (size_t i = 0; i < base_end && taken < 6; i++) {
        uint8_t c = alias_form(static_cast<uint8_t>(name[i]));
        if (c) entry.short_base[taken++] = static_cast<char>(c);
    }
    entry.short_base[taken] = '~';
    entry.short_base[taken + 1] = '1';
    pad(entry.short_base, taken + 2, 8);
    int e = 0;
    if (last_dot != char_not_found)
        for (size_t i = last_dot + 1; i < length && e < 3; i++) {
            uint8_t c = alias_form(static_cast<uint8_t>(name[i]));
            if (c) entry.short_ext[e++] = static_cast<char>(c);
        }
    pad(entry.short_ext, e, 3);
    return taken;
}

// Writes "~counter" into the base, cutting the base so that the tail ends
// within 8 bytes; bytes behind the digits stay. Returns the new base length.
int write_tail(EntryInfo& entry, int base_length, int16_t counter) {
    char digits[8];
    int n = snprintf(digits, sizeof digits, "%d", counter);
    int k = base_length;
    while (k > 0 && k + n >= 8) k--;
    entry.short_base[k] = '~';
    memcpy(entry.short_base + k + 1, digits, static_cast<size_t>(n));
    return k;
}

void escape_first_byte(EntryInfo& entry) {
    if (static_cast<uint8_t>(entry.short_base[0]) == deleted_mark)
        entry.short_base[0] = static_cast<char>(escaped_e5);
}

void store_checksum(EntryInfo& entry) {
    char name11[11];
    memcpy(name11, entry.short_base, 8);
    memcpy(name11 + 8, entry.short_ext, 3);
    entry.short_checksum = short_name_checksum(name11);
}

// The entry of the directory whose 8.3 name in text form is that of
// candidate, or the empty record.
EntryInfo find_alias(Volume& volume, const EntryInfo& directory, const EntryInfo& candidate) {
    char text[16];
    snprintf(text, sizeof text, "%s", format_short_name(candidate));
    DirCursor cursor = fresh_cursor(directory);
    return read_dir_entry(volume, text, &cursor, 3);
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
                const char* long_name, const EntryInfo& entry, EntryInfo& taken) {
    int held = -1;
    if (index) {
        char text[16];
        snprintf(text, sizeof text, "%s", format_short_name(candidate));
        held = dir_index_find_alias(index, volume, text, long_name, taken);
        if (held < 0) index = nullptr;
    }
    if (held < 0) {
        taken = find_alias(volume, directory, candidate);
        held = taken.long_name[0] == 0 ? 0 : 2;
    }
    if (held == 2 && !(strcmp(taken.long_name, long_name) == 0 && same_unicode(taken, entry))) held = 1;
    return held;
}

}  // namespace

uint16_t find_last_char(const char* text, uint8_t c) {
    uint16_t found = char_not_found;
    for (uint16_t i = 0; text[i] != 0 && i < 0xFFFF; i++)
        if (static_cast<uint8_t>(text[i]) == c) found = i;
    return found;
}

int is_alias_char(uint8_t c) {
    if (c >= 0x80) return 1;
    if (c >= 0x30 && c <= 0x39) return 1;
    if (c >= 0x40 && c <= 0x5A) return 1;
    if (c >= 0x5E && c <= 0x7B) return 1;
    if (c == 0x21 || (c >= 0x23 && c <= 0x29) || c == 0x2D || c == 0x7D || c == 0x7E) return 1;
    return 0;
}

int is_replaced_char(uint8_t c) {
    return c == 0x2B || c == 0x2C || c == 0x3B || c == 0x3D || c == 0x5B || c == 0x5D;
}

int fits_alias_chars(const char* text) {
    for (; *text; text++)
        if (*text != '.' && !is_alias_char(static_cast<uint8_t>(*text))) return 0;
    return 1;
}

int find_wide_char(const uint16_t* text, uint16_t c) {
    for (int i = 0; text[i] != 0 && i < 0x7FFF; i++)
        if (text[i] == c) return i;
    return -1;
}

void make_short_alias(Volume& volume, const EntryInfo& directory, EntryInfo& entry) {
    DirIndex* index = dir_index_of(volume, directory);
    EntryInfo taken;
    // A given alias stays when no entry of the directory carries it.
    if (entry.short_base[0] != 0 && entry.short_base[0] != ' ') {
        escape_first_byte(entry);
        if (alias_owner(volume, directory, index, entry, entry.long_name, entry, taken) == 0) {
            store_checksum(entry);
            return;
        }
    }

    const char* name = entry.long_name;
    size_t length = name_length(name);
    char bounded[long_name_max + 1];
    memcpy(bounded, name, length);
    bounded[length] = 0;
    uint16_t last_dot = find_last_char(bounded, '.');

    int base_length;
    int16_t counter;
    if (fits_short_form(bounded, length, last_dot)) {
        fitting_alias(bounded, length, last_dot, entry);
        base_length = static_cast<int>(last_dot == char_not_found ? length : last_dot);
        counter = 1;
    } else {
        base_length = tail_alias(bounded, length, last_dot, entry);
        counter = 2;
    }
    escape_first_byte(entry);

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
        const int owner = alias_owner(volume, directory, index, entry, bounded, entry, taken);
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
        if (tries > 0xFFFF) lib_fatal(45);
        base_length = write_tail(entry, base_length, counter);
        counter = static_cast<int16_t>(counter + 1);
        escape_first_byte(entry);
    }
    store_checksum(entry);
}

void make_cd_alias(Volume& volume, EntryInfo& entry, uint32_t file_number, uint32_t dir_number) {
    const char* name = entry.long_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        memcpy(entry.short_base, name[1] ? "..      " : ".       ", 8);
        memcpy(entry.short_ext, "   ", 3);
        return;
    }
    size_t length = name_length(name);
    char bounded[long_name_max + 1];
    memcpy(bounded, name, length);
    bounded[length] = 0;
    uint16_t last_dot = find_last_char(bounded, '.');

    if (volume.cd_format == cd_iso9660) {
        // ISO 9660 names hold only d-characters; anything else is left out.
        pad(entry.short_base, 0, 8);
        pad(entry.short_ext, 0, 3);
        size_t base_end = last_dot == char_not_found ? length : last_dot;
        int b = 0;
        for (size_t i = 0; i < base_end && b < 8; i++)
            if (is_alias_char(static_cast<uint8_t>(bounded[i])))
                entry.short_base[b++] = static_cast<char>(upper(bounded[i]));
        int e = 0;
        if (last_dot != char_not_found)
            for (size_t i = last_dot + 1; i < length && e < 3; i++)
                if (is_alias_char(static_cast<uint8_t>(bounded[i])))
                    entry.short_ext[e++] = static_cast<char>(upper(bounded[i]));
        return;
    }

    if (fits_short_form(bounded, length, last_dot)) {
        fitting_alias(bounded, length, last_dot, entry);
        return;
    }
    int base_length = tail_alias(bounded, length, last_dot, entry);
    uint32_t number = (entry.attributes & attr_directory) ? dir_number : file_number;
    write_tail(entry, base_length, static_cast<int16_t>(number & 0xFFFF));
    store_checksum(entry);
}
