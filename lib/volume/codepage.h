// Code pages 437, 850, 852 and 866: Unicode tables, upper-case tables, the
// reverse map, and the conversions.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The directory of the four supported code pages (generated tables).
extern const CodePageTables code_page_directory[4];

// Tables of a supported code page, or null.
const CodePageTables* find_code_page(uint16_t code_page);

// Null until select_code_page has run.
extern const uint16_t* active_unicode_table;
extern const uint16_t* active_upper_table;
// One 256-byte page per UCS-2 high byte that occurs in the active table;
// '_' for values the code page lacks.
extern uint8_t* reverse_map[256];
// Whether the reverse map gives every character below 0x80 its own value,
// as the code pages supported here do: a name in ASCII then converts as it
// is.
extern bool reverse_map_keeps_ascii;

// Selects the tables of the active DOS code page and builds the reverse map;
// "Codepage %u not supported\n" and exit code 1 otherwise.
void select_code_page();

// Both write one unit per input unit plus the terminator; no length check
// (names are at most 255 characters). Return the units before the terminator.
uint16_t ucs2_to_oem(const uint16_t* in, char* out);
uint16_t oem_to_ucs2(const char* in, uint16_t* out);

// One character each way (the same rules as the string conversions).
char ucs2_char_to_oem(uint16_t c);
uint16_t oem_char_to_ucs2(uint8_t c);

// Unicode simple case folding of one UCS-2 character (itself when it has
// none).
uint16_t fold_ucs2_case(uint16_t c);
// What a character is compared as when names are compared without regard to
// case: a character of the active code page as its upper-case table gives
// it, any other by fold_ucs2_case.
uint16_t name_case_key(uint16_t c);
