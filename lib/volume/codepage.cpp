// Selection of the active code page, the reverse map and the conversions
// between UCS-2 and code-page strings.
#include "volume/codepage.h"

#include <cstring>

#include "platform/platform.h"
#include "volume/messages.h"
#include "volume/volume.h"

const uint16_t* active_unicode_table = nullptr;
const uint16_t* active_upper_table = nullptr;
uint8_t* reverse_map[256] = {};
bool reverse_map_keeps_ascii = false;

namespace {

// Pages to fall back on when the far heap cannot give one: a missing page
// would turn every character of its range into '_' without a word, and a
// name converted that way could match or replace the wrong entry. No
// supported code page spans more than a handful of high bytes.
constexpr int reserve_page_count = 16;
uint8_t reserve_pages[reserve_page_count][256];
int reserve_pages_used = 0;
bool page_is_reserve[256] = {};

uint8_t* new_reverse_page(uint8_t high) {
    uint8_t* page = static_cast<uint8_t*>(far_alloc(256));
    page_is_reserve[high] = false;
    if (!page) {
        if (reserve_pages_used == reserve_page_count) return nullptr;
        page = reserve_pages[reserve_pages_used++];
        page_is_reserve[high] = true;
    }
    std::memset(page, '_', 256);
    return page;
}

void clear_reverse_map() {
    for (int h = 0; h < 256; ++h) {
        if (reverse_map[h] && !page_is_reserve[h]) far_free(reverse_map[h]);
        reverse_map[h] = nullptr;
        page_is_reserve[h] = false;
    }
    reserve_pages_used = 0;
}

}  // namespace

const CodePageTables* find_code_page(uint16_t code_page) {
    for (const CodePageTables& entry : code_page_directory) {
        if (entry.code_page == code_page) return &entry;
    }
    return nullptr;
}

void select_code_page() {
    uint16_t cp = query_code_page();
    const CodePageTables* tables = find_code_page(cp);
    if (!tables) {
        con_printf("Codepage %u not supported\n", static_cast<unsigned>(cp));
        lib_end_reported_no_flush();
    }
    active_unicode_table = tables->unicode;
    active_upper_table = tables->upper;

    // Built anew on every selection (a second selection only happens when the
    // settings are read again).
    clear_reverse_map();
    for (int c = 0; c < 256; ++c) {
        uint16_t u = active_unicode_table[c];
        uint8_t high = static_cast<uint8_t>(u >> 8);
        if (!reverse_map[high]) {
            reverse_map[high] = new_reverse_page(high);
            if (!reverse_map[high]) continue;
        }
        reverse_map[high][u & 0xFF] = static_cast<uint8_t>(c);
    }
    reverse_map_keeps_ascii = reverse_map[0] != nullptr;
    for (int c = 0; c < 0x80 && reverse_map_keeps_ascii; ++c) reverse_map_keeps_ascii = reverse_map[0][c] == c;
}

char ucs2_char_to_oem(uint16_t c) {
    const uint8_t* page = reverse_map[c >> 8];
    return static_cast<char>(page ? page[c & 0xFF] : '_');
}

uint16_t oem_char_to_ucs2(uint8_t c) { return active_unicode_table ? active_unicode_table[c] : c; }

uint16_t ucs2_to_oem(const uint16_t* in, char* out) {
    uint16_t n = 0;
    for (; in[n] != 0; ++n) out[n] = ucs2_char_to_oem(in[n]);
    out[n] = 0;
    return n;
}

uint16_t oem_to_ucs2(const char* in, uint16_t* out) {
    uint16_t n = 0;
    for (; in[n] != 0; ++n) out[n] = oem_char_to_ucs2(static_cast<uint8_t>(in[n]));
    out[n] = 0;
    return n;
}

namespace {

// The upper-case form in the active code page, for a character the code
// page has; 0 for one it lacks.
uint16_t code_page_upper(uint16_t c) {
    if (!active_unicode_table || !active_upper_table) return 0;
    const uint8_t oem = static_cast<uint8_t>(ucs2_char_to_oem(c));
    if (oem == '_' && c != '_') return 0;
    return active_unicode_table[active_upper_table[oem] & 0xFF];
}

}  // namespace

uint16_t name_case_key(uint16_t c) {
    // Characters of the code page fold as the alias rules upper-case them;
    // any other by the Unicode folding, and then once more by the code page
    // when that gives one of its characters (the Kelvin sign is a k).
    if (uint16_t upper = code_page_upper(c)) return upper;
    const uint16_t folded = fold_ucs2_case(c);
    if (folded != c)
        if (uint16_t upper = code_page_upper(folded)) return upper;
    return folded;
}
