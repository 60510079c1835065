// The 8.3 alias of a name read from a CD-ROM directory: ISO 9660 names keep
// their d-characters; Joliet names get the alias rules' first candidate and,
// where it does not fit, a tail of the entry's running number.
#include <cstring>

#include "cdrom/cdrom.h"

void make_cd_alias(Volume& volume, EntryInfo& entry, uint32_t file_number, uint32_t dir_number) {
    const char* name = entry.long_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
        memcpy(entry.short_base, name[1] ? "..      " : ".       ", 8);
        memcpy(entry.short_ext, "   ", 3);
        return;
    }
    size_t length = alias_name_length(name);
    char bounded[long_name_max + 1];
    memcpy(bounded, name, length);
    bounded[length] = 0;
    uint16_t last_dot = find_last_char(bounded, '.');

    if (volume.cd_format == cd_iso9660) {
        // ISO 9660 names hold only d-characters; anything else is left out.
        pad_short_field(entry.short_base, 0, 8);
        pad_short_field(entry.short_ext, 0, 3);
        size_t base_end = last_dot == char_not_found ? length : last_dot;
        int b = 0;
        for (size_t i = 0; i < base_end && b < 8; i++)
            if (is_alias_char(static_cast<uint8_t>(bounded[i])))
                entry.short_base[b++] = static_cast<char>(alias_upper(bounded[i]));
        int e = 0;
        if (last_dot != char_not_found)
            for (size_t i = last_dot + 1; i < length && e < 3; i++)
                if (is_alias_char(static_cast<uint8_t>(bounded[i])))
                    entry.short_ext[e++] = static_cast<char>(alias_upper(bounded[i]));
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
