// The rules of 8.3 aliases that need no directory: the character classes,
// the first candidate of a name and its numeric tails, the escape of the
// deleted mark and the checksum. The FAT layer probes a directory with
// them; the CD-ROM layer numbers its aliases with them.
#include <cstdio>
#include <cstring>

#include "volume/codepage.h"
#include "volume/entry.h"
#include "volume/fat_layout.h"

namespace {

// One byte through the character classes: the byte to take, or 0 to drop it.
uint8_t alias_form(uint8_t c) {
    if (is_alias_char(c)) return alias_upper(c);
    if (is_replaced_char(c)) return '_';
    return 0;
}

}  // namespace

uint8_t alias_upper(uint8_t c) {
    if (active_upper_table) return static_cast<uint8_t>(active_upper_table[c] & 0xFF);
    return (c >= 'a' && c <= 'z') ? static_cast<uint8_t>(c - 'a' + 'A') : c;
}

size_t alias_name_length(const char* name) { return strnlen(name, long_name_max); }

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

void pad_short_field(char* field, size_t from, size_t size) {
    for (size_t i = from; i < size; i++) field[i] = ' ';
}

// The alias of a name that fits the 8.3 form: its bytes upper-cased.
void fitting_alias(const char* name, size_t length, uint16_t last_dot, EntryInfo& entry) {
    size_t base_end = last_dot == char_not_found ? length : last_dot;
    size_t b = 0;
    for (; b < base_end && b < 8; b++) entry.short_base[b] = static_cast<char>(alias_upper(name[b]));
    pad_short_field(entry.short_base, b, 8);
    size_t e = 0;
    if (last_dot != char_not_found)
        for (size_t i = last_dot + 1; i < length && e < 3; i++, e++)
            entry.short_ext[e] = static_cast<char>(alias_upper(name[i]));
    pad_short_field(entry.short_ext, e, 3);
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
    pad_short_field(entry.short_base, taken + 2, 8);
    int e = 0;
    if (last_dot != char_not_found)
        for (size_t i = last_dot + 1; i < length && e < 3; i++) {
            uint8_t c = alias_form(static_cast<uint8_t>(name[i]));
            if (c) entry.short_ext[e++] = static_cast<char>(c);
        }
    pad_short_field(entry.short_ext, e, 3);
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
    if (static_cast<uint8_t>(entry.short_base[0]) == deleted_mark) entry.short_base[0] = static_cast<char>(escaped_e5);
}

void store_checksum(EntryInfo& entry) {
    char name11[11];
    memcpy(name11, entry.short_base, 8);
    memcpy(name11 + 8, entry.short_ext, 3);
    entry.short_checksum = short_name_checksum(name11);
}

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

int is_replaced_char(uint8_t c) { return c == 0x2B || c == 0x2C || c == 0x3B || c == 0x3D || c == 0x5B || c == 0x5D; }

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

AliasStart first_alias_candidate(const char* long_name, EntryInfo& entry) {
    size_t length = alias_name_length(long_name);
    char bounded[long_name_max + 1];
    memcpy(bounded, long_name, length);
    bounded[length] = 0;
    uint16_t last_dot = find_last_char(bounded, '.');

    AliasStart start;
    if (fits_short_form(bounded, length, last_dot)) {
        fitting_alias(bounded, length, last_dot, entry);
        start.base_length = static_cast<int>(last_dot == char_not_found ? length : last_dot);
        start.counter = 1;
    } else {
        start.base_length = tail_alias(bounded, length, last_dot, entry);
        start.counter = 2;
    }
    escape_first_byte(entry);
    return start;
}
