// ISO 9660 and Joliet volumes: descriptor scan, mount, directory blocks
// through the sector cache, directory records as EntryInfo records, the
// directory walk, and the translation of ISO 9660 paths into the Joliet tree.
#include <cstring>

#include "cache/cache.h"
#include "cdrom/cdrom.h"
#include "cdrom/iso_layout.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/codepage.h"
#include "volume/messages.h"

namespace {

// The recording date's year counts from 1900; DOS dates hold 1980 to 2107.
constexpr uint8_t dos_first_year = 80;
constexpr uint8_t dos_last_year = 207;

bool is_joliet_descriptor(const uint8_t* d) {
    if (d[vd_type] != vd_type_supplementary) return false;
    if (!has_standard_id(d)) return false;
    if (d[vd_flags] & vd_flag_unregistered_escapes) return false;
    return vd_escapes_name_ucs2(d);
}

void clear_entry(EntryInfo& entry) { entry = EntryInfo{}; }

bool is_dot_name(const char* name) { return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0; }

// Length of the record at offset off of a block of B bytes whose first byte
// is byte block_base of the directory, or 0 when no usable record starts
// there. A length of 0 marks the unused rest of a block; a record that is
// too short for its identifier, runs past the block or past the
// directory's data length is damaged and ends the block's records too.
uint32_t usable_record(const uint8_t* block, uint32_t B, uint32_t off, uint64_t block_base, uint32_t extent_length) {
    if (off + dr_fixed_bytes > B) return 0;
    uint32_t length = block[off + dr_length];
    if (length < dr_fixed_bytes + 1) return 0;
    if (off + length > B) return 0;
    if (block_base + off + length > extent_length) return 0;
    uint32_t id_length = block[off + dr_id_length];
    if (id_length == 0 || dr_fixed_bytes + id_length > length) return 0;
    return length;
}

// The first record of a file recorded in several extents (sections): its
// identifier, which every further section repeats.
struct SectionStart {
    uint8_t id[255];
    uint32_t id_length = 0;
};

SectionStart section_start(const uint8_t* record) {
    SectionStart s;
    s.id_length = record[dr_id_length];
    std::memcpy(s.id, record + dr_id, s.id_length);
    return s;
}

// One section of such a file: where its data lies and whether another
// section follows.
struct Section {
    uint32_t extent = 0;
    uint32_t length = 0;
    bool more = false;
};

Section section_of(const uint8_t* record) {
    return Section{load_le32(record + dr_extent), load_le32(record + dr_data_length),
                   (record[dr_flags] & dr_flag_multi_extent) != 0};
}

// One past the last block of the volume. A session written behind others
// without their tree (the data session of a CD-Extra disc) may give as its
// space size only its own blocks: a size below the session's start counts
// from there.
uint64_t volume_end(const Volume& volume) {
    const uint32_t space = volume.cluster_limit;
    return space > volume.session_start ? space : uint64_t{volume.session_start} + space;
}

uint32_t blocks_for(uint32_t length, uint32_t B) { return static_cast<uint32_t>((uint64_t{length} + B - 1) / B); }

// A section's data must lie inside the volume, and the data of every
// section but the last must fill its blocks: the file's bytes are the
// sections' blocks one after another.
bool section_sound(const Volume& volume, const Section& s) {
    const uint32_t B = volume.bytes_per_sector;
    if (uint64_t{s.extent} + blocks_for(s.length, B) > volume_end(volume)) return false;
    return !s.more || s.length % B == 0;
}

enum class SectionRead : uint8_t {
    read,
    broken,      // the directory ends, or the record there is no further section
    unreadable,  // a directory block could not be read (message 13 printed)
};

// The record of the next section of a file, from off in the cursor's current
// block (which block holds) on, across the unused rest of blocks; the
// cursor and off end behind it.
SectionRead next_section(const Volume& volume, DirCursor& cursor, uint8_t* block, uint32_t& off,
                         const SectionStart& first, Section& out) {
    const uint32_t B = volume.bytes_per_sector;
    const uint32_t last = cursor.extent_length == 0 ? 0 : (cursor.extent_length - 1) / B;
    uint32_t length = 0;
    for (;;) {
        const uint64_t base = static_cast<uint64_t>(cursor.sector_index) * B;
        if (off < B) length = usable_record(block, B, off, base, cursor.extent_length);
        if (length != 0 || cursor.sector_index >= last) break;
        cursor.sector_index += 1;
        cursor.entry_index = 0;
        off = 0;
        if (cd_read_cached(volume, cursor.cluster + cursor.sector_index, 1, block)) return SectionRead::unreadable;
    }
    const uint8_t* record = block + off;
    if (length == 0 || record[dr_id_length] != first.id_length ||
        std::memcmp(record + dr_id, first.id, first.id_length) != 0 || (record[dr_flags] & dr_flag_directory))
        return SectionRead::broken;
    out = section_of(record);
    off += length;
    cursor.entry_index = static_cast<uint16_t>(off);
    return SectionRead::read;
}

void read_block_or_end(Volume& volume, const DirCursor& cursor, uint8_t* block);

// The records behind the first section of a file (at record_off of the
// cursor's block), up to the one without the multi-extent flag, are its
// further sections: they make one entry whose size is their sum (64 bits:
// such files reach past 4 GiB). The cursor and off end behind the last
// section. The entry keeps where its first record stands, for the reading
// of its data; a run of sections that breaks off, or a section that is not
// sound, marks it damaged.
void gather_sections(Volume& volume, DirCursor& cursor, uint8_t* block, uint32_t& off, uint32_t record_off,
                     EntryInfo& entry) {
    const SectionStart first = section_start(block + record_off);
    Section section = section_of(block + record_off);
    entry.in_sections = 1;
    entry.sections_directory = cursor.cluster;
    entry.sections_directory_length = cursor.extent_length;
    entry.sections_record = cursor.sector_index * volume.bytes_per_sector + record_off;
    bool damaged = !section_sound(volume, section);
    uint64_t total = section.length;
    while (section.more) {
        const SectionRead r = next_section(volume, cursor, block, off, first, section);
        if (r == SectionRead::unreadable) lib_fatal(msg_directory_unreadable_26);
        if (r == SectionRead::broken) {
            damaged = true;
            break;
        }
        if (!section_sound(volume, section)) damaged = true;
        total += section.length;
    }
    entry.file_size = static_cast<uint32_t>(total);
    entry.file_size_high = static_cast<uint32_t>(total >> 32);
    entry.sections_damaged = damaged ? 1 : 0;
}

// What a walk is looking for.
struct WalkTest {
    const char* pattern;  // name test (pattern non-null)
    uint16_t flags;
    bool by_extent;  // extent test
    uint32_t extent;
    bool directories_only;  // skip "." and ".." and files (twin search)
};

bool passes(const EntryInfo& entry, const WalkTest& test) {
    // A record whose identifier gives no name cannot be named by anyone and
    // must not look like the end of the directory.
    if (entry.long_name[0] == 0) return false;
    if (test.directories_only) return (entry.attributes & attr_directory) && !is_dot_name(entry.long_name);
    if (test.by_extent) return entry.start_cluster == test.extent;
    return match_entry_name(entry, test.pattern, test.flags) != 0;
}

void read_block_or_end(Volume& volume, const DirCursor& cursor, uint8_t* block) {
    if (cd_read_cached(volume, cursor.cluster + cursor.sector_index, 1, block)) lib_fatal(msg_directory_unreadable_26);
}

// Walks the directory of the cursor from its position to the next record
// that passes the test, using block (bytes_per_sector bytes) as the work
// buffer. Returns the entry with the cursor just behind it, or the empty
// record when the directory is exhausted.
EntryInfo walk(Volume& volume, DirCursor& cursor, const WalkTest& test, uint8_t* block) {
    EntryInfo entry;
    clear_entry(entry);
    const uint32_t B = volume.bytes_per_sector;
    if (B == 0) return entry;
    const uint32_t last = cursor.extent_length == 0 ? 0 : (cursor.extent_length - 1) / B;
    if (cursor.sector_index > last) return entry;
    uint32_t off = cursor.entry_index;
    if (off >= B) {
        if (cursor.sector_index == last) return entry;
        cursor.sector_index += 1;
        cursor.entry_index = 0;
        off = 0;
    }
    read_block_or_end(volume, cursor, block);
    for (;;) {
        uint64_t base = static_cast<uint64_t>(cursor.sector_index) * B;
        uint32_t length = usable_record(block, B, off, base, cursor.extent_length);
        if (length != 0) {
            cd_record_to_entry(volume, block + off, entry, &cursor.file_counter, &cursor.dir_counter);
            const bool sections =
                (block[off + dr_flags] & dr_flag_multi_extent) && !(entry.attributes & attr_directory);
            const uint32_t record_off = off;
            off += length;
            cursor.entry_index = static_cast<uint16_t>(off);
            if (sections) gather_sections(volume, cursor, block, off, record_off, entry);
            if (passes(entry, test)) return entry;
            if (off < B) continue;
        }
        // The rest of this block holds no further record.
        if (cursor.sector_index == last) break;
        cursor.sector_index += 1;
        cursor.entry_index = 0;
        off = 0;
        read_block_or_end(volume, cursor, block);
    }
    clear_entry(entry);
    return entry;
}

FarPtr<uint8_t[]> walk_buffer(const Volume& volume) {
    auto block = far_bytes(volume.bytes_per_sector);
    if (!block) lib_fatal(msg_no_memory_24);
    return block;
}

// ---------------------------------------------------------------------------
// Rock Ridge: the POSIX names (NM) and the relocation of deep directories
// (CL, PL, RE) in the system use areas (SUSP) of the records

// What the system use area of one record says.
struct RockRidgeFacts {
    char name[long_name_max + 1];
    uint32_t name_length = 0;
    bool has_name = false;
    bool relocated = false;  // RE: the directory is a relocated one, shown where CL points to it
    uint32_t child = 0;      // CL: the placeholder stands for the directory at this extent
    uint32_t parent = 0;     // PL: ".." of a relocated directory is at this extent
};

constexpr uint32_t susp_entry_header = 4;  // signature (2), length, version
constexpr uint8_t nm_continue = 0x01, nm_current = 0x02, nm_parent = 0x04;
// Continuation areas one record may chain; each lies inside one block, and
// none is read twice.
constexpr int susp_continuations_max = 16;

bool signature(const uint8_t* entry, const char* sig) { return entry[0] == sig[0] && entry[1] == sig[1]; }

// The system use area of a record: behind its identifier (and the pad byte
// after an identifier of even length), within its length.
const uint8_t* system_use_area(const uint8_t* record, uint32_t skip, uint32_t& length) {
    const uint32_t record_length = record[dr_length];
    const uint32_t id_length = record[dr_id_length];
    uint32_t start = dr_fixed_bytes + id_length + ((id_length & 1) == 0 ? 1 : 0) + skip;
    length = record_length > start ? record_length - start : 0;
    return record + start;
}

bool only_zeros(const uint8_t* p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0) return false;
    return true;
}

// Reads the entries of the area and of the continuation areas it chains,
// every length checked. False when the area is damaged: an entry whose
// length overruns its area, a continuation outside the disc or its block,
// one met before (a loop) or one too many, or a continuation that cannot be
// read. Zero bytes after the last entry are padding.
bool read_susp(Volume& volume, const uint8_t* area, uint32_t length, RockRidgeFacts& facts) {
    uint8_t block[cd_block_bytes];
    uint32_t seen_block[susp_continuations_max], seen_offset[susp_continuations_max];
    int hops = 0;
    bool name_open = true;  // NM pieces go on while CONTINUE is set
    for (;;) {
        bool more = false;
        uint32_t ce_block = 0, ce_offset = 0, ce_length = 0;
        while (length > 0) {
            const uint32_t n = length >= susp_entry_header ? area[2] : 0;
            if (n < susp_entry_header || n > length) {
                if (!only_zeros(area, length)) return false;
                break;
            }
            if (signature(area, "ST")) return true;
            if (signature(area, "CE") && n >= 28 && !more) {
                more = true;
                ce_block = load_le32(area + 4);
                ce_offset = load_le32(area + 12);
                ce_length = load_le32(area + 20);
            } else if (signature(area, "NM") && n >= 5 && name_open) {
                const uint8_t flags = area[4];
                if (!(flags & (nm_current | nm_parent))) {
                    for (uint32_t i = 5; i < n && facts.name_length < long_name_max; ++i)
                        facts.name[facts.name_length++] = static_cast<char>(area[i]);
                    facts.name[facts.name_length] = 0;
                    facts.has_name = true;
                    name_open = (flags & nm_continue) != 0;
                }
            } else if (signature(area, "RE")) {
                facts.relocated = true;
            } else if (signature(area, "CL") && n >= 12) {
                facts.child = load_le32(area + 4);
            } else if (signature(area, "PL") && n >= 12) {
                facts.parent = load_le32(area + 4);
            }
            area += n;
            length -= n;
        }
        if (!more) return true;
        if (hops >= susp_continuations_max) return false;
        if (ce_block >= volume_end(volume) || ce_offset >= cd_block_bytes || ce_length > cd_block_bytes - ce_offset)
            return false;
        for (int i = 0; i < hops; ++i)
            if (seen_block[i] == ce_block && seen_offset[i] == ce_offset) return false;
        seen_block[hops] = ce_block;
        seen_offset[hops] = ce_offset;
        ++hops;
        if (cd_read_cached(volume, ce_block, 1, block)) return false;
        area = block + ce_offset;
        length = ce_length;
    }
}

// The data length of the directory at an extent, from its "." record.
uint32_t directory_length(Volume& volume, uint32_t extent) {
    uint8_t block[cd_block_bytes];
    if (extent >= volume_end(volume) || cd_read_cached(volume, extent, 1, block)) return 0;
    if (block[dr_length] < dr_fixed_bytes + 1) return 0;
    return load_le32(block + dr_data_length);
}

// Whether the bytes are UTF-8 (of up to three bytes a character, as UCS-2
// holds them).
bool is_utf8(const char* name, uint32_t length) {
    for (uint32_t i = 0; i < length;) {
        const uint8_t c = static_cast<uint8_t>(name[i]);
        const uint32_t extra = c < 0x80 ? 0 : (c & 0xE0) == 0xC0 ? 1 : (c & 0xF0) == 0xE0 ? 2 : 3;
        if (extra == 3 || i + extra >= length + (extra == 0 ? 1 : 0)) return extra == 0;
        for (uint32_t k = 1; k <= extra; ++k)
            if ((static_cast<uint8_t>(name[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

// A Rock Ridge name as UCS-2: UTF-8 as Linux writes them, else Latin-1.
void rock_ridge_unicode(const char* name, uint32_t length, uint16_t* out) {
    const bool utf8 = is_utf8(name, length);
    uint32_t n = 0;
    for (uint32_t i = 0; i < length && n < long_name_max;) {
        const uint8_t c = static_cast<uint8_t>(name[i]);
        uint16_t u = c;
        if (utf8 && (c & 0xE0) == 0xC0) {
            u = static_cast<uint16_t>(((c & 0x1F) << 6) | (name[i + 1] & 0x3F));
            i += 2;
        } else if (utf8 && (c & 0xF0) == 0xE0) {
            u = static_cast<uint16_t>(((c & 0x0F) << 12) | ((name[i + 1] & 0x3F) << 6) | (name[i + 2] & 0x3F));
            i += 3;
        } else {
            i += 1;
        }
        if (u == 0) break;
        out[n++] = u;
    }
    out[n] = 0;
}

// Whether the disc's root "." record begins its system use area with the
// SUSP indicator (SP, check bytes BE EF); its skip byte then applies to
// every other record.
bool susp_indicator(const uint8_t* record, uint8_t& skip) {
    uint32_t length;
    const uint8_t* area = system_use_area(record, 0, length);
    if (length < 7 || !signature(area, "SP") || area[2] < 7 || area[4] != 0xBE || area[5] != 0xEF) return false;
    skip = area[6];
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Descriptors and mount

int cd_scan_descriptors(uint8_t* buffer2048, Volume& volume) {
    volume.cd_format = 0;
    bool joliet = false;
    for (uint32_t n = vd_first_block + 1; n < vd_first_block + cd_descriptor_scan_limit; ++n) {
        if (cd_read_sectors(volume, volume.session_start + n, 1, buffer2048)) return 1;
        if (is_joliet_descriptor(buffer2048)) {
            joliet = true;
            break;
        }
        if (buffer2048[vd_type] == vd_type_terminator) break;
    }
    if (joliet && iso_only == 0) {
        volume.cd_format = cd_joliet;
        return 0;
    }
    // The primary descriptor: its type byte is not examined.
    if (cd_read_sectors(volume, volume.session_start + vd_first_block, 1, buffer2048)) return 1;
    if (!has_standard_id(buffer2048)) return 1;
    volume.cd_format = cd_iso9660;
    return 0;
}

void cd_mount(uint8_t drive, Volume& volume) {
    volume.is_cdrom = 1;
    volume.drive = drive;
    volume.fat_type = fat_cdrom;
    volume.session_start = cd_choose_data_track(drive);

    uint8_t descriptor[cd_block_bytes];
    if (cd_scan_descriptors(descriptor, volume)) {
        platform_hint_image_kind(drive);
        lib_fatal_no_flush(msg_cd_descriptors_unreadable);
    }
    // Every buffer and the cache's unit arithmetic assume the logical block
    // size of ordinary discs.
    uint16_t block_size = load_le16(descriptor + vd_block_size);
    if (block_size != cd_block_bytes) lib_fatal_no_flush(msg_cd_descriptors_unreadable);

    const uint8_t* root = descriptor + vd_root_record;
    uint32_t root_extent = load_le32(root + dr_extent);
    uint32_t root_length = load_le32(root + dr_data_length);
    uint32_t space = load_le32(descriptor + vd_space_size);

    volume.bytes_per_sector = block_size;
    if (drive < 26) drive_sector_size[drive] = block_size;
    volume.sectors_per_cluster = 1;
    volume.reserved_sectors = 0;
    volume.fat_count = 0;
    volume.next_free_hint = 0;
    volume.root_entries = root_length;
    volume.media_descriptor = 0xF8;
    volume.sectors_per_fat = 0;
    volume.first_data_sector = 0;
    volume.root_sectors = 0;
    volume.fat_entries_per_sector = 0;
    volume.dir_entries_per_sector = 0;
    volume.fsinfo_sector = 0;
    volume.first_root_sector = root_extent;
    volume.root_cluster = root_extent;
    volume.total_sectors = space;
    volume.cluster_limit = space;

    if (volume.cd_format == cd_iso9660) {
        // Space padded as on the disc; not terminated when all 32 are used.
        const uint8_t* id = descriptor + vd_volume_id;
        std::size_t k = 0;
        for (; k < sizeof volume.label && id[k] != 0; ++k) volume.label[k] = static_cast<char>(id[k]);
        for (; k < sizeof volume.label; ++k) volume.label[k] = '\0';
        volume.iso_root_extent = root_extent;
        // Rock Ridge names, unless ISO 9660 names are asked for.
        if (iso_only == 0 && root_extent < volume_end(volume) &&
            cd_read_sectors(volume, root_extent, 1, descriptor) == 0 && descriptor[dr_length] >= dr_fixed_bytes + 1 &&
            susp_indicator(descriptor, volume.susp_skip))
            volume.rock_ridge = 1;
        return;
    }

    uint16_t name[17] = {};
    for (int i = 0; i < 16; ++i) {
        const uint8_t* c = descriptor + vd_volume_id + 2 * i;
        uint16_t ch = load_be16(c);
        if (ch == 0) break;
        name[i] = ch;
    }
    std::memset(volume.label, 0, sizeof volume.label);
    ucs2_to_oem(name, volume.label);

    // The extension driver knows only the ISO 9660 tree; keep its root for
    // translating DOS's current directory.
    if (cd_read_sectors(volume, volume.session_start + vd_first_block, 1, descriptor))
        lib_fatal_no_flush(msg_cd_descriptors_unreadable);
    volume.iso_root_extent = load_le32(descriptor + vd_root_record + dr_extent);
    volume.iso_root_length = load_le32(descriptor + vd_root_record + dr_data_length);
}

// ---------------------------------------------------------------------------
// Directory blocks through the sector cache

CdReadResult cd_read_cached(const Volume& volume, uint32_t first, uint16_t count, void* buffer) {
    if (cache_disabled || !cache_ready) return cd_read_sectors(volume, first, count, buffer);

    const uint32_t B = volume.bytes_per_sector;
    const uint32_t units = B > cache_page_bytes ? B / cache_page_bytes : 1;
    const uint32_t unit_bytes = B < cache_page_bytes ? B : cache_page_bytes;
    uint8_t* out = static_cast<uint8_t*>(buffer);

    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t block = first + i;
        uint8_t* block_out = out + static_cast<size_t>(i) * B;
        for (uint32_t j = 0; j < units; ++j) {
            const uint32_t unit = block * units + j;
            int page = cache_lookup(volume.drive, unit);
            const CachePage* hit = page >= 0 ? cache_page(page) : nullptr;
            if (hit) {
                std::memcpy(block_out + j * unit_bytes, hit->data, unit_bytes);
                cache_touch(page);
                continue;
            }
            auto temp = far_bytes(B);
            if (!temp) {
                // No room to stage the block: read it straight into place
                // and leave it uncached.
                if (cd_read_sectors(volume, block, 1, block_out)) {
                    flush_cache();
                    return cd_read_failed;
                }
                break;
            }
            if (cd_read_sectors(volume, block, 1, temp.get())) {
                flush_cache();
                return cd_read_failed;
            }
            for (uint32_t k = 0; k < units; ++k) {
                const uint32_t other = block * units + k;
                if (cache_lookup(volume.drive, other) >= 0) continue;
                int slot = cache_take_free();
                if (slot < 0) slot = cache_evict_lru();
                if (slot < 0) break;
                CachePage* p = cache_claim_page(slot, volume.drive, other, page_clean);
                if (!p) break;
                std::memcpy(p->data, temp.get() + k * unit_bytes, unit_bytes);
            }
            std::memcpy(block_out + j * unit_bytes, temp.get() + j * unit_bytes, unit_bytes);
        }
    }
    return cd_read_done;
}

// ---------------------------------------------------------------------------
// Directory records

void cd_record_to_entry(Volume& volume, const uint8_t* record, EntryInfo& entry, uint32_t* file_counter,
                        uint32_t* dir_counter) {
    clear_entry(entry);
    // The identifier never reaches past the record's own length.
    uint32_t length = record[dr_length];
    uint32_t id_length = record[dr_id_length];
    if (length < dr_fixed_bytes)
        id_length = 0;
    else if (id_length > length - dr_fixed_bytes)
        id_length = length - dr_fixed_bytes;
    const uint8_t* id = record + dr_id;

    char name[long_name_max + 1] = {};
    if (volume.cd_format == cd_iso9660 || volume.cd_format == cd_joliet) {
        if (id_length == 1 && id[0] == 0) {
            std::strcpy(name, ".");
        } else if (id_length == 1 && id[0] == 1) {
            std::strcpy(name, "..");
        } else if (volume.cd_format == cd_iso9660) {
            for (uint32_t i = 0; i < id_length && i < long_name_max && id[i] != 0; ++i)
                name[i] = static_cast<char>(id[i]);
        } else {
            // UCS-2 big-endian, read from the record without changing it.
            uint32_t chars = id_length / 2;
            uint32_t n = 0;
            for (; n < chars && n < long_name_max; ++n) {
                uint16_t ch = load_be16(id + 2 * n);
                if (ch == 0) break;
                entry.unicode_name[n] = ch;
            }
            entry.unicode_name[n] = 0;
            ucs2_to_oem(entry.unicode_name, name);
            for (uint32_t i = 0; i < n; ++i)
                if (entry.unicode_name[i] == ';') {
                    entry.unicode_name[i] = 0;
                    break;
                }
        }
    } else {
        lib_message(msg_unknown_cd_format);
    }

    // Cut the version suffix ";1"; a trailing dot stays (README. from README.;1).
    char* semicolon = std::strchr(name, ';');
    if (semicolon) *semicolon = 0;
    std::strcpy(entry.long_name, name);

    entry.start_cluster = load_le32(record + dr_extent);
    entry.file_size = load_le32(record + dr_data_length);

    uint8_t flags = record[dr_flags];
    entry.attributes = 0;
    if (flags & dr_flag_directory) entry.attributes |= attr_directory;
    if (flags & dr_flag_hidden) entry.attributes |= attr_hidden;

    // DOS dates count 1980 to 2107 in seven bits; a recording date outside
    // them is clamped to the nearest end rather than wrapped into the range.
    const uint8_t* d = record + dr_date;
    if (d[0] < dos_first_year) {
        entry.write_date = (1 << 5) | 1;
        entry.write_time = 0;
    } else if (d[0] > dos_last_year) {
        entry.write_date = (127 << 9) | (12 << 5) | 31;
        entry.write_time = (23 << 11) | (59 << 5) | (58 / 2);
    } else {
        entry.write_date = static_cast<uint16_t>(((d[0] - dos_first_year) << 9) | (d[1] << 5) | d[2]);
        entry.write_time = static_cast<uint16_t>((d[3] << 11) | (d[4] << 5) | (d[5] / 2));
    }

    make_cd_alias(volume, entry, *file_counter, *dir_counter);
    if (volume.rock_ridge && volume.cd_format == cd_iso9660 && length > dr_fixed_bytes) {
        // The alias stays the ISO 9660 name's (DOS knows the disc by those);
        // the long name becomes the Rock Ridge name.
        RockRidgeFacts facts;
        uint32_t area_length;
        const bool dot = std::strcmp(entry.long_name, ".") == 0, dotdot = std::strcmp(entry.long_name, "..") == 0;
        const uint8_t* area = system_use_area(record, dot ? 0 : volume.susp_skip, area_length);
        // A damaged area ends the run as an unreadable directory does.
        if (area_length > 0 && area_length <= length && !read_susp(volume, area, area_length, facts))
            lib_fatal(msg_directory_unreadable_26);
        if (facts.has_name && facts.name_length > 0 && !dot && !dotdot) {
            rock_ridge_unicode(facts.name, facts.name_length, entry.unicode_name);
            std::memset(entry.long_name, 0, sizeof entry.long_name);
            ucs2_to_oem(entry.unicode_name, entry.long_name);
        }
        if (facts.child != 0) {
            // A placeholder: the relocated directory belongs here.
            entry.attributes |= attr_directory;
            entry.start_cluster = facts.child;
            entry.file_size = directory_length(volume, facts.child);
        }
        if (dotdot && facts.parent != 0) {
            entry.start_cluster = facts.parent;
            entry.file_size = directory_length(volume, facts.parent);
        }
        // A relocated directory is shown where it belongs, and the
        // directory that holds them not at all: a record without a name is
        // passed over by every walk.
        const bool moved_holder =
            (entry.attributes & attr_directory) &&
            (std::strcmp(entry.long_name, "rr_moved") == 0 || std::strcmp(entry.long_name, ".rr_moved") == 0 ||
             (!facts.has_name && std::strcmp(entry.long_name, "RR_MOVED") == 0));
        if (facts.relocated || moved_holder) entry.long_name[0] = 0;
    }
    if (entry.attributes & attr_directory)
        *dir_counter += 2;
    else
        *file_counter += 2;
}

// ---------------------------------------------------------------------------
// Enumeration

EntryInfo cd_read_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags) {
    if (!volume.is_cdrom || !cursor) {
        EntryInfo none;
        clear_entry(none);
        return none;
    }
    if (!pattern || !pattern[0]) pattern = "*";
    auto block = walk_buffer(volume);
    return walk(volume, *cursor, WalkTest{pattern, flags, false, 0, false}, block.get());
}

void cd_find_by_extent(Volume& volume, EntryInfo& entry, uint32_t extent, DirCursor& cursor) {
    if (!volume.is_cdrom) {
        clear_entry(entry);
        return;
    }
    auto block = walk_buffer(volume);
    entry = walk(volume, cursor, WalkTest{nullptr, 0, true, extent, false}, block.get());
}

// ---------------------------------------------------------------------------
// File data, run by run

namespace {

void set_run(CdFileRuns& runs, const Section& s, uint32_t B) {
    runs.block = s.extent;
    runs.blocks_left = blocks_for(s.length, B);
    runs.more = s.more;
}

}  // namespace

int cd_runs_start(const Volume& volume, const EntryInfo& file, CdFileRuns& runs) {
    runs = CdFileRuns{};
    const uint32_t B = volume.bytes_per_sector;
    if (B != cd_block_bytes) return 1;
    if (!file.in_sections) {
        runs.block = file.start_cluster;
        runs.blocks_left = blocks_for(file.file_size, B);
        return 0;
    }
    if (file.sections_damaged) return 1;
    uint8_t block[cd_block_bytes];
    runs.records = cd_cursor(file.sections_directory, file.sections_directory_length);
    runs.records.sector_index = file.sections_record / B;
    const uint32_t off = file.sections_record % B;
    if (cd_read_cached(volume, runs.records.cluster + runs.records.sector_index, 1, block)) return 1;
    const uint32_t length =
        usable_record(block, B, off, uint64_t{runs.records.sector_index} * B, runs.records.extent_length);
    if (length == 0 || !(block[off + dr_flags] & dr_flag_multi_extent)) return 1;
    const Section first = section_of(block + off);
    if (!section_sound(volume, first)) return 1;
    runs.id_length = block[off + dr_id_length];
    std::memcpy(runs.id, block + off + dr_id, runs.id_length);
    runs.records.entry_index = static_cast<uint16_t>(off + length);
    set_run(runs, first, B);
    return 0;
}

int cd_runs_next(const Volume& volume, CdFileRuns& runs) {
    const uint32_t B = volume.bytes_per_sector;
    uint8_t block[cd_block_bytes];
    SectionStart first;
    first.id_length = runs.id_length;
    std::memcpy(first.id, runs.id, runs.id_length);
    while (runs.blocks_left == 0) {
        if (!runs.more || B != cd_block_bytes) return 1;
        if (cd_read_cached(volume, runs.records.cluster + runs.records.sector_index, 1, block)) return 1;
        uint32_t off = runs.records.entry_index;
        Section s;
        if (next_section(volume, runs.records, block, off, first, s) != SectionRead::read || !section_sound(volume, s))
            return 1;
        set_run(runs, s, B);
    }
    return 0;
}

// ---------------------------------------------------------------------------
// ISO 9660 path to Joliet path

namespace {

// ISO 9660 allows eight directory levels; the content searches go no deeper.
constexpr int tree_depth_limit = 8;

// The directories one content search has entered. On a damaged disc many
// records of a directory can lead back to it, or to one and the same other
// directory, level after level: entered each time, the eight levels would
// take longer than anyone waits. A directory answers the same every time, so
// none is entered twice; and no search enters more directories than the disc
// has blocks (or than it can mark, on a disc that claims fewer).
constexpr uint32_t search_mark_count = 1024;
struct SearchMarks {
    uint32_t extent[search_mark_count];
    uint32_t marked = 0;
    uint32_t entered = 0;
};

bool enter_directory(const Volume& volume, SearchMarks& marks, uint32_t extent) {
    const uint32_t most = volume.cluster_limit > search_mark_count ? volume.cluster_limit : search_mark_count;
    if (++marks.entered > most) return false;
    for (uint32_t i = 0; i < marks.marked; ++i)
        if (marks.extent[i] == extent) return false;
    if (marks.marked < search_mark_count) marks.extent[marks.marked++] = extent;
    return true;
}

// The files with data of a directory, or of its whole subtree, as a set of
// extents (the first extent_set_max kept). A file keeps its extent in both
// trees, so these sets tell which Joliet directory is an ISO 9660
// directory's twin; directories themselves have different extents in the
// two trees. Every walk reads its block afresh, so one buffer serves all
// levels.
constexpr uint32_t extent_set_max = 512;
struct ExtentSet {
    uint32_t extent[extent_set_max];
    uint32_t count = 0;
};

bool set_holds(const ExtentSet& set, uint32_t extent) {
    for (uint32_t i = 0; i < set.count; ++i)
        if (set.extent[i] == extent) return true;
    return false;
}

void collect_file_extents(Volume& volume, uint32_t extent, uint32_t length, bool subtree, uint8_t* block, int depth,
                          SearchMarks& marks, ExtentSet& out) {
    if (!enter_directory(volume, marks, extent)) return;
    DirCursor cursor = cd_cursor(extent, length);
    for (;;) {
        EntryInfo e = walk(volume, cursor, WalkTest{"*", 1, false, 0, false}, block);
        if (e.long_name[0] == 0) break;
        if ((e.attributes & attr_directory) || entry_size(e) == 0) continue;
        if (out.count < extent_set_max && !set_holds(out, e.start_cluster)) out.extent[out.count++] = e.start_cluster;
    }
    if (!subtree || depth >= tree_depth_limit) return;
    cursor = cd_cursor(extent, length);
    for (;;) {
        EntryInfo e = walk(volume, cursor, WalkTest{nullptr, 0, false, 0, true}, block);
        if (e.long_name[0] == 0) return;
        collect_file_extents(volume, e.start_cluster, e.file_size, true, block, depth + 1, marks, out);
    }
}

// What the files of two directories say about their being twins.
enum Evidence { evidence_against, evidence_none, evidence_for };

Evidence compare_files(const ExtentSet& iso, const ExtentSet& joliet) {
    if (iso.count == 0 && joliet.count == 0) return evidence_none;
    for (uint32_t i = 0; i < joliet.count; ++i)
        if (set_holds(iso, joliet.extent[i])) return evidence_for;
    return evidence_against;
}

// A character of a long name as mastering tools put it into an ISO 9660
// name: letters in upper case, digits and '_' as they are, anything else
// (blanks, dots of directory names, accented letters) as '_'.
char iso_name_char(uint16_t c) {
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 'A');
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') return static_cast<char>(c);
    return '_';
}

// How well an ISO 9660 directory name is the one that the Joliet name
// mangles to: 2 the very name, 1 a shortened form (cut to the length the
// ISO level allows, perhaps with digits at its end that tell apart names
// shortened alike, or the longer name where the Joliet name was cut), 0
// another name.
int name_fit(const char* iso_name, const EntryInfo& joliet) {
    char iso[long_name_max + 1], mangled[long_name_max + 1];
    size_t n = 0, m = 0;
    for (; iso_name[n] && n < long_name_max; ++n) iso[n] = iso_name_char(static_cast<uint8_t>(iso_name[n]));
    iso[n] = 0;
    for (; joliet.unicode_name[m] && m < long_name_max; ++m) mangled[m] = iso_name_char(joliet.unicode_name[m]);
    mangled[m] = 0;
    if (n == 0 || m == 0) return 0;
    if (n == m && std::memcmp(iso, mangled, n) == 0) return 2;
    if (n < m && std::memcmp(iso, mangled, n) == 0) return 1;
    if (m < n && std::memcmp(iso, mangled, m) == 0) return 1;
    size_t stem = n;
    while (stem > 0 && iso[stem - 1] >= '0' && iso[stem - 1] <= '9') --stem;
    if (stem > 0 && stem < n && stem <= m && std::memcmp(iso, mangled, stem) == 0) return 1;
    return 0;
}

// The rank of a Joliet candidate as the twin: 0 none (another name, or its
// files are not the ISO directory's); else higher for shared files, then
// for the very name.
int twin_rank(Volume& volume, const EntryInfo& candidate, const char* iso_name, const ExtentSet& iso_files,
              uint8_t* block, ExtentSet& scratch) {
    const int fit = name_fit(iso_name, candidate);
    if (fit == 0) return 0;
    SearchMarks marks;
    scratch.count = 0;
    collect_file_extents(volume, candidate.start_cluster, candidate.file_size, false, block, 0, marks, scratch);
    const Evidence files = compare_files(iso_files, scratch);
    if (files == evidence_against) return 0;
    return (files == evidence_for ? 2 : 0) + fit;
}

struct TwinSets {
    ExtentSet iso_files, scratch, iso_tree;
};

// The two trees give one directory different extents. Its Joliet twin is
// the subdirectory that is proven to be it: its name mangles to the ISO
// 9660 name, and the files of the two directories are the same ones; where
// several are alike in this, their subtrees decide. No single proven
// candidate gives the empty record, which ends the translation with
// message 49: a wrong guess would list and copy another directory.
EntryInfo directory_twin(Volume& volume, const EntryInfo& iso_entry, const DirCursor& joliet_parent, uint8_t* iso_block,
                         uint8_t* joliet_block) {
    EntryInfo none;
    clear_entry(none);
    auto sets = far_new<TwinSets>();
    if (!sets) lib_fatal(msg_no_memory_47);
    ExtentSet& iso_files = sets->iso_files;
    ExtentSet& scratch = sets->scratch;
    SearchMarks marks;
    volume.cd_format = cd_iso9660;
    collect_file_extents(volume, iso_entry.start_cluster, iso_entry.file_size, false, iso_block, 0, marks, iso_files);
    volume.cd_format = cd_joliet;

    // The best rank and how many candidates hold it.
    int best = 0, holders = 0;
    EntryInfo chosen = none;
    DirCursor cursor = cd_cursor(joliet_parent.cluster, joliet_parent.extent_length);
    for (;;) {
        EntryInfo candidate = walk(volume, cursor, WalkTest{nullptr, 0, false, 0, true}, joliet_block);
        if (candidate.long_name[0] == 0) break;
        const int rank = twin_rank(volume, candidate, iso_entry.long_name, iso_files, iso_block, scratch);
        if (rank == 0 || rank < best) continue;
        if (rank > best) {
            best = rank;
            holders = 0;
            chosen = candidate;
        }
        ++holders;
    }
    if (holders <= 1) return chosen;

    // Several alike: the one whose subtree holds the ISO directory's files.
    ExtentSet& iso_tree = sets->iso_tree;
    marks = SearchMarks();
    volume.cd_format = cd_iso9660;
    collect_file_extents(volume, iso_entry.start_cluster, iso_entry.file_size, true, iso_block, 0, marks, iso_tree);
    volume.cd_format = cd_joliet;
    chosen = none;
    int proven = 0;
    // Where no subtree holds a file (empty directories, or ones holding
    // only empty files and directories), the files prove nothing: the
    // listing of either candidate would show its own recording date for
    // "." and its own name. The mastering tools give a directory the same
    // date in both trees, so a single candidate of the ISO directory's
    // date is the twin; candidates alike in that too stay unproven.
    bool files_anywhere = iso_tree.count != 0;
    EntryInfo dated = none;
    int same_date = 0;
    cursor = cd_cursor(joliet_parent.cluster, joliet_parent.extent_length);
    for (;;) {
        EntryInfo candidate = walk(volume, cursor, WalkTest{nullptr, 0, false, 0, true}, joliet_block);
        if (candidate.long_name[0] == 0) break;
        if (twin_rank(volume, candidate, iso_entry.long_name, iso_files, iso_block, scratch) != best) continue;
        marks = SearchMarks();
        scratch.count = 0;
        collect_file_extents(volume, candidate.start_cluster, candidate.file_size, true, iso_block, 0, marks, scratch);
        if (scratch.count != 0) files_anywhere = true;
        if (candidate.write_date == iso_entry.write_date && candidate.write_time == iso_entry.write_time) {
            ++same_date;
            dated = candidate;
        }
        if (compare_files(iso_tree, scratch) != evidence_for) continue;
        // The same files in the subtrees: only a directory whose subtree's
        // files are all the ISO subtree's counts.
        bool all = true;
        for (uint32_t i = 0; i < scratch.count && all; ++i) all = set_holds(iso_tree, scratch.extent[i]);
        if (!all || scratch.count != iso_tree.count) continue;
        ++proven;
        chosen = candidate;
    }
    if (proven == 1) return chosen;
    return !files_anywhere && same_date == 1 ? dated : none;
}

// The Joliet record of "." or ".." of a directory.
EntryInfo dot_twin(Volume& volume, const DirCursor& joliet_dir, const char* name, uint8_t* block) {
    DirCursor cursor = cd_cursor(joliet_dir.cluster, joliet_dir.extent_length);
    return walk(volume, cursor, WalkTest{name, 1, false, 0, false}, block);
}

// The next component of a path from p on (p stands on its '\\' or at its
// start), skipping empty ones; p ends behind it. False at the end of the
// path; too_long set for a component no name can be.
bool next_component(const char*& p, char (&component)[long_name_max + 1], bool& too_long) {
    too_long = false;
    while (p && *p) {
        if (*p == '\\') ++p;
        const char* end = std::strchr(p, '\\');
        const size_t n = end ? static_cast<size_t>(end - p) : std::strlen(p);
        const char* next = end ? end : p + n;
        if (n == 0) {
            p = next;
            continue;
        }
        if (n > long_name_max) {
            too_long = true;
            return false;
        }
        std::memcpy(component, p, n);
        component[n] = 0;
        p = next;
        return true;
    }
    return false;
}

bool append_text(char* path, const char* text) {
    size_t have = std::strlen(path), add = std::strlen(text);
    if (have + add + 1 > cd_path_max) return false;
    std::memcpy(path + have, text, add + 1);
    return true;
}

}  // namespace

EntryInfo cd_iso_path_to_joliet(Volume& volume, const char* iso_path, char* joliet_path) {
    auto iso_block = far_bytes(volume.bytes_per_sector);
    auto joliet_block = far_bytes(volume.bytes_per_sector);
    if (!iso_block || !joliet_block) lib_fatal(msg_no_memory_47);
    const uint16_t format = volume.cd_format;

    EntryInfo result;
    clear_entry(result);
    result.attributes = attr_directory;
    result.start_cluster = volume.first_root_sector;
    result.file_size = volume.root_entries;

    char path[cd_path_max] = {};
    path[0] = static_cast<char>('A' + volume.drive);
    path[1] = ':';
    path[2] = '\\';

    DirCursor iso_dir = cd_cursor(volume.iso_root_extent, volume.iso_root_length);
    DirCursor joliet_dir = cd_cursor(volume.first_root_sector, volume.root_entries);

    // The first piece is the drive letter and colon.
    const char* p = iso_path ? std::strchr(iso_path, '\\') : nullptr;
    bool found = true;
    char component[long_name_max + 1];
    bool too_long = false;
    while (next_component(p, component, too_long)) {
        volume.cd_format = cd_iso9660;
        DirCursor cursor = cd_cursor(iso_dir.cluster, iso_dir.extent_length);
        EntryInfo iso_entry = walk(volume, cursor, WalkTest{component, 3, false, 0, false}, iso_block.get());
        volume.cd_format = cd_joliet;
        if (iso_entry.long_name[0] == 0) {
            found = false;
            break;
        }

        EntryInfo twin;
        if (is_dot_name(iso_entry.long_name)) {
            twin = dot_twin(volume, joliet_dir, iso_entry.long_name, joliet_block.get());
        } else {
            cursor = cd_cursor(joliet_dir.cluster, joliet_dir.extent_length);
            twin = walk(volume, cursor, WalkTest{nullptr, 0, true, iso_entry.start_cluster, false}, joliet_block.get());
            if (twin.long_name[0] == 0 && (iso_entry.attributes & attr_directory))
                twin = directory_twin(volume, iso_entry, joliet_dir, iso_block.get(), joliet_block.get());
        }
        if (twin.long_name[0] == 0) lib_fatal(msg_joliet_differs);

        if (!append_text(path, twin.long_name) || !append_text(path, "\\")) {
            found = false;
            break;
        }
        result = twin;
        // A path that goes on below a file ends at that file.
        if (!(iso_entry.attributes & attr_directory) || !(twin.attributes & attr_directory)) break;
        iso_dir = cd_cursor(iso_entry.start_cluster, iso_entry.file_size);
        joliet_dir = cd_cursor(twin.start_cluster, twin.file_size);
    }
    if (too_long) found = false;
    volume.cd_format = format;

    if (!found) {
        path[0] = 0;
        result.long_name[0] = 0;
    }
    if (joliet_path) std::memcpy(joliet_path, path, std::strlen(path) + 1);
    return result;
}

namespace {

// Directory levels the way up from a directory to the root may take: deep
// trees are relocated on the disc, but their place in the Rock Ridge tree
// may be far deeper than eight levels.
constexpr int rock_ridge_levels_max = 128;

// The entry in the directory at parent (Rock Ridge names) that stands for
// the directory at extent: a subdirectory, or the placeholder of a relocated
// one; the empty record for none.
EntryInfo named_child(Volume& volume, const EntryInfo& parent, uint32_t extent, uint8_t* block) {
    DirCursor cursor = fresh_cursor(parent);
    for (;;) {
        EntryInfo e = walk(volume, cursor, WalkTest{nullptr, 0, true, extent, false}, block);
        if (e.long_name[0] == 0 || ((e.attributes & attr_directory) && !is_dot_name(e.long_name))) return e;
    }
}

// The ".." entry of a directory: where it is shown (a relocated directory's
// parent is the directory it belongs in).
EntryInfo parent_of(Volume& volume, const EntryInfo& directory, uint8_t* block) {
    DirCursor cursor = fresh_cursor(directory);
    return walk(volume, cursor, WalkTest{"..", 1, false, 0, false}, block);
}

}  // namespace

EntryInfo cd_iso_path_to_rock_ridge(Volume& volume, const char* iso_path, char* rock_ridge_path) {
    auto block = walk_buffer(volume);
    EntryInfo root;
    clear_entry(root);
    root.attributes = attr_directory;
    root.start_cluster = volume.first_root_sector;
    root.file_size = volume.root_entries;
    EntryInfo none;
    clear_entry(none);
    if (rock_ridge_path) rock_ridge_path[0] = 0;

    // The directory the ISO 9660 path names. Each component is an 8.3
    // name, which both trees share, looked up as the listing shows the
    // directory (a relocated directory's placeholder is a directory there),
    // else as DOS knows the tree (RR_MOVED and what it holds, which the
    // listing hides).
    EntryInfo at = root;
    const char* p = iso_path ? std::strchr(iso_path, '\\') : nullptr;
    char component[long_name_max + 1];
    bool too_long = false;
    while (next_component(p, component, too_long)) {
        const EntryInfo directory = at;
        DirCursor cursor = fresh_cursor(directory);
        at = walk(volume, cursor, WalkTest{component, 3, false, 0, false}, block.get());
        if (at.long_name[0] == 0) {
            struct PlainNames {
                Volume& volume;
                uint8_t rock_ridge;
                ~PlainNames() { volume.rock_ridge = rock_ridge; }
            } plain{volume, volume.rock_ridge};
            volume.rock_ridge = 0;
            cursor = fresh_cursor(directory);
            at = walk(volume, cursor, WalkTest{component, 3, false, 0, false}, block.get());
        }
        if (at.long_name[0] == 0 || !(at.attributes & attr_directory)) return none;
    }
    if (too_long) return none;

    // Its place in the Rock Ridge tree, from it up to the root: each
    // parent's entry that stands for the directory gives its name, the path
    // growing from its end. A way up that comes back to a directory, or
    // goes on past any tree's depth, is a damaged disc's.
    char tail[cd_path_max];
    size_t start = cd_path_max - 1;
    tail[start] = 0;
    EntryInfo result = root;
    uint32_t seen[rock_ridge_levels_max];
    int levels = 0;
    for (EntryInfo dir = at; dir.start_cluster != volume.first_root_sector; ++levels) {
        if (levels == rock_ridge_levels_max) return none;
        for (int i = 0; i < levels; ++i)
            if (seen[i] == dir.start_cluster) return none;
        seen[levels] = dir.start_cluster;
        const EntryInfo parent = parent_of(volume, dir, block.get());
        if (parent.long_name[0] == 0) return none;
        const EntryInfo named = named_child(volume, parent, dir.start_cluster, block.get());
        if (named.long_name[0] == 0) return none;
        if (levels == 0) result = named;
        const size_t n = std::strlen(named.long_name);
        if (n + 1 + 3 > start) return none;  // with the drive prefix, it would not fit
        start -= n + 1;
        std::memcpy(tail + start, named.long_name, n);
        tail[start + n] = '\\';
        dir = parent;
    }
    if (rock_ridge_path) {
        rock_ridge_path[0] = static_cast<char>('A' + volume.drive);
        rock_ridge_path[1] = ':';
        rock_ridge_path[2] = '\\';
        std::memcpy(rock_ridge_path + 3, tail + start, cd_path_max - start);
    }
    return result;
}

CdDescriptorRead cd_describe_descriptor(const Volume& volume, uint32_t index, CdDescriptorSummary& out) {
    uint8_t d[cd_block_bytes];
    if (cd_read_sectors(volume, volume.session_start + vd_first_block + index, 1, d))
        return CdDescriptorRead::read_failed;
    if (d[vd_type] == vd_type_terminator) return CdDescriptorRead::terminator;
    out = CdDescriptorSummary{};
    out.type = d[vd_type];
    std::memcpy(out.standard_id, d + vd_standard_id, 5);
    if (d[vd_flags] & vd_flag_unregistered_escapes)
        std::strcpy(out.encoding, "ASC");
    else if (vd_escapes_name_ucs2(d))
        std::strcpy(out.encoding, "Uni");
    else
        std::memcpy(out.encoding, d + vd_escapes, 3);
    out.root_extent = load_le32(d + vd_root_record + dr_extent);
    return CdDescriptorRead::described;
}
