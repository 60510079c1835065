// Name helpers of both directory kinds: the VFAT checksum, the dotted 8.3
// form, the two name matchers and the string helpers for code-page and UCS-2
// text.
#include <cstring>

#include "volume/codepage.h"
#include "volume/entry.h"

namespace {

// Case-insensitive compare of one character through the code page's
// upper-case table (bytes compare as they are before the library start).
bool same_letter(uint8_t a, uint8_t b) {
    if (active_upper_table) return active_upper_table[a] == active_upper_table[b];
    return a == b;
}

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

uint8_t short_name_checksum(const char name11[11]) {
    uint8_t sum = 0;
    for (int i = 0; i < 11; ++i)
        sum = static_cast<uint8_t>(((sum & 1) << 7) + (sum >> 1) + static_cast<uint8_t>(name11[i]));
    return sum;
}

const char* format_short_name(const EntryInfo& entry) {
    static char text[14];
    int n = 0;
    for (int i = 0; i < 8 && entry.short_base[i] != ' '; ++i) text[n++] = entry.short_base[i];
    if (entry.short_ext[0] != ' ') {
        text[n++] = '.';
        for (int i = 0; i < 3 && entry.short_ext[i] != ' '; ++i) text[n++] = entry.short_ext[i];
    }
    text[n] = 0;
    return text;
}

int match_wildcard(const char* name, const char* pattern) {
    constexpr size_t buffer_bytes = 256;
    const size_t ln = strlen(name);
    const size_t lp = strlen(pattern);
    // No name is longer than 255 characters, so neither a longer name nor a
    // longer pattern can be a sensible match; neither is copied.
    if (ln >= buffer_bytes || lp >= buffer_bytes) return 0;
    // A lone '*' matches every name: the scan of a whole directory.
    if (pattern[0] == '*' && pattern[1] == 0) return 1;
    char n[buffer_bytes], p[buffer_bytes];
    for (size_t k = 0; k <= ln; ++k) n[k] = ascii_upper(name[k]);
    for (size_t k = 0; k <= lp; ++k) p[k] = ascii_upper(pattern[k]);

    size_t i = 0, j = 0;
    while (i <= lp) {
        if (p[i] == '*') {
            // The run after the '*' reaches up to the next '*' or the end; it
            // always holds the character after the '*', even another '*'.
            if (i + 1 >= lp) return 1;  // a '*' at the end matches what is left
            size_t k = i + 1;
            while (k < lp && p[k + 1] != '*') ++k;
            const size_t run_end = k < lp ? k + 1 : lp;
            char run[buffer_bytes];
            memcpy(run, p + i + 1, run_end - (i + 1));
            run[run_end - (i + 1)] = 0;
            // Searched from where the name stands now: what the pattern has
            // matched so far is not matched a second time.
            const char* at = strstr(n + j, run);
            if (!at) return 0;
            j = static_cast<size_t>(at - n);
            i = i + 1;
        } else if (p[i] == '?') {
            if (j >= ln) return 0;  // one character, never the end of the name
            ++i;
            ++j;
        } else {
            if (j > ln) return 0;
            if (!same_letter(static_cast<uint8_t>(n[j]), static_cast<uint8_t>(p[i]))) return 0;
            ++i;
            ++j;
        }
    }
    return j > ln ? 1 : 0;
}

int match_exact(const char* name, const char* pattern) {
    if (pattern[0] == '*' && pattern[1] == 0) return 1;
    for (size_t k = 0;; ++k) {
        if (ascii_upper(name[k]) != ascii_upper(pattern[k])) return 0;
        if (name[k] == 0) return 1;
    }
}

bool is_forbidden_name_char(uint16_t c) { return c < 0x20 || (c < 0x80 && strchr("\\/:*?\"<>|", c)); }

bool replace_forbidden_name_chars(EntryInfo& entry) {
    bool replaced = false;
    for (char* p = entry.long_name; *p; ++p)
        if (is_forbidden_name_char(static_cast<uint8_t>(*p))) {
            *p = '_';
            replaced = true;
        }
    for (uint16_t* p = entry.unicode_name; *p; ++p)
        if (is_forbidden_name_char(*p)) {
            *p = '_';
            replaced = true;
        }
    return replaced;
}

bool has_wildcard(const char* text) { return strpbrk(text, "*?") != nullptr; }

bool same_plain_name(const EntryInfo& entry, const char* name) {
    // A long name is compared in its Unicode form: a '_' that the listing
    // shows for a character the code page lacks is not that character.
    const uint16_t* wide = entry.unicode_name;
    const char* shown = entry.long_name;
    const bool unicode = wide[0] != 0;
    for (size_t k = 0;; ++k) {
        const uint16_t a = unicode ? wide[k] : oem_char_to_ucs2(static_cast<uint8_t>(shown[k]));
        const uint16_t b = oem_char_to_ucs2(static_cast<uint8_t>(name[k]));
        if (a != b && name_case_key(a) != name_case_key(b)) return false;
        if (a == 0) return true;
    }
}

int match_plain_name(const EntryInfo& entry, const char* name) {
    if (name[0] == '*' && name[1] == 0) return 1;
    return same_plain_name(entry, name) ? 1 : 0;
}

int match_entry_name(const EntryInfo& entry, const char* pattern, uint16_t flags) {
    if (flags & 2) {
        const char* alias = format_short_name(entry);
        return (flags & 1) ? match_exact(alias, pattern) : match_wildcard(alias, pattern);
    }
    if ((flags & 1) || !has_wildcard(pattern)) return match_plain_name(entry, pattern);
    return match_wildcard(entry.long_name, pattern);
}

int16_t find_char_or_end(const char* text, int16_t n, char c) {
    if (n <= 0) return 0;
    for (int16_t k = 0; k < n; ++k)
        if (text[k] == c || text[k] == 0) return k;
    return n;
}

void wide_append(uint16_t* destination, const uint16_t* source) {
    while (*destination) ++destination;
    do {
        *destination++ = *source;
    } while (*source++);
}

void wide_append_n(uint16_t* destination, const uint16_t* source, uint16_t n) {
    while (*destination) ++destination;
    for (uint16_t k = 0; k < n && source[k]; ++k) *destination++ = source[k];
    *destination = 0;
}

void swap_ucs2_n(uint16_t* text, uint16_t n) {
    for (uint16_t k = 0; k < n && text[k]; ++k) text[k] = static_cast<uint16_t>((text[k] >> 8) | (text[k] << 8));
}

bool is_dot_entry(const EntryInfo& e) {
    return memcmp(e.short_ext, "   ", 3) == 0 &&
           (memcmp(e.short_base, ".       ", 8) == 0 || memcmp(e.short_base, "..      ", 8) == 0);
}
