// Damaged CD-ROMs: the reading programs and the copy program, run on a
// Joliet disc (xorriso) and an ISO 9660 disc (genisoimage) whose metadata
// (volume descriptors, path tables, the directory records of every directory
// extent) is damaged in a few bytes, or whose directory records lead back to
// a directory above them, end by themselves with their messages and exit code
// 0 or 1: no signal, no hang, nothing on standard error (where a sanitizer
// would report), the disc image byte for byte as it was, and a healthy FAT
// copy target that keeps its size and that fsck.fat still finds clean. The
// damage is seeded: variant N of a disc is the same damage on every run.
// WENDEL_SOAK=1 runs ten times as many variants; WENDEL_DAMAGED_VARIANT=N
// runs only variant N. A failing variant keeps its images in the scratch
// directory and names the command that fails on them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <set>

#include "damage_support.h"
#include "robust_support.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t block = 2048;

using dmg::hex;
using dmg::Rng;
using dmg::set_le;
using dmg::Tally;

// ISO 9660 numbers: little-endian, big-endian, or both-endian (the
// little-endian half followed by the big-endian one).
enum class Order { le, be, both };

uint32_t be(const std::string& b, std::size_t at, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = v * 256 + uint8_t(b[at + i]);
    return v;
}

void set_be(std::string& b, std::size_t at, int n, uint32_t v) {
    for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = char(v & 0xFF);
}

uint32_t get(const std::string& b, std::size_t at, int n, Order o) {
    return o == Order::be ? be(b, at, n) : rb::le(b, at, n);
}

// v, or where v is what the field holds already some other value: every
// damage changes the disc.
uint32_t differ(Rng& rng, uint32_t v, uint32_t old, uint32_t all) {
    v &= all;
    return v != old ? v : (old ^ (1 + rng.below(std::min<uint32_t>(all, 255)))) & all;
}

// ---------------------------------------------------------------------------
// Where the metadata of the healthy disc lies, read by the test's own parser
// (not the library).

struct Descriptor {
    std::size_t offset;
    uint8_t type;  // 1 primary, 2 supplementary, 255 set terminator, others
    bool joliet;
};

// One directory record, where damage can be aimed.
struct Record {
    std::size_t offset;
    bool joliet;         // in the Joliet tree
    uint32_t directory;  // extent of the directory holding it
    uint32_t parent;     // extent of that directory's parent
};

// One entry of a path table.
struct PathEntry {
    std::size_t offset;
    Order order;     // of its extent and parent numbers
    uint32_t count;  // entries in its table
};

struct Layout {
    uint32_t blocks = 0;  // of the image file
    std::vector<Descriptor> descriptors;
    std::vector<Record> records;
    std::vector<PathEntry> path_entries;
    std::vector<uint32_t> directories;                        // extents of every directory of both trees
    uint32_t iso_root = 0, joliet_root = 0;                   // extents of the roots
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // metadata bytes: start, length
};

Layout layout_of(const std::string& img) {
    Layout l;
    l.blocks = uint32_t(img.size() / block);
    auto inside = [&](std::size_t start, std::size_t length) { return start + length <= img.size(); };

    // Volume descriptors from block 16 up to and including the terminator.
    for (uint32_t b = 16; b < l.blocks && b < 64; ++b) {
        const std::size_t at = b * block;
        if (img.compare(at + 1, 5, "CD001") != 0) break;
        const uint8_t type = uint8_t(img[at]);
        const bool joliet = type == 2 && img[at + 88] == '%' && img[at + 89] == '/' &&
                            (img[at + 90] == '@' || img[at + 90] == 'C' || img[at + 90] == 'E');
        l.descriptors.push_back({at, type, joliet});
        // Type, identifiers, sizes, path table places and the root record.
        l.ranges.push_back({at, 190});
        if (type == 255) break;
    }

    for (const Descriptor& d : l.descriptors) {
        if (d.type != 1 && !d.joliet) continue;

        // Both path tables: entries of 8 bytes plus the identifier, padded
        // to an even length.
        const uint32_t table_size = rb::le(img, d.offset + 132, 4);
        for (const auto& [location, order] :
             {std::pair{rb::le(img, d.offset + 140, 4), Order::le}, std::pair{be(img, d.offset + 148, 4), Order::be}}) {
            const std::size_t start = std::size_t(location) * block;
            if (location == 0 || !inside(start, table_size)) continue;
            l.ranges.push_back({start, table_size});
            std::vector<std::size_t> entries;
            for (std::size_t at = 0; at + 8 <= table_size;) {
                const uint8_t length = uint8_t(img[start + at]);
                if (length == 0) break;
                entries.push_back(start + at);
                at += 8 + length + (length & 1);
            }
            for (std::size_t e : entries) l.path_entries.push_back({e, order, uint32_t(entries.size())});
        }

        // The directory tree from the root record at offset 156; records do
        // not cross a block boundary, a 0 length byte ends a block's records.
        struct Dir {
            uint32_t extent, length, parent;
        };
        std::vector<Dir> todo = {{rb::le(img, d.offset + 158, 4), rb::le(img, d.offset + 166, 4), 0}};
        todo.front().parent = todo.front().extent;
        (d.joliet ? l.joliet_root : l.iso_root) = todo.front().extent;
        std::set<uint32_t> seen;
        while (!todo.empty()) {
            const Dir dir = todo.back();
            todo.pop_back();
            const std::size_t start = std::size_t(dir.extent) * block;
            if (!seen.insert(dir.extent).second || !inside(start, dir.length)) continue;
            l.directories.push_back(dir.extent);
            // The records of each block and the 0 byte behind them.
            std::map<std::size_t, std::size_t> filled;  // block: end of its last record
            for (std::size_t at = 0; at < dir.length;) {
                const uint8_t length = uint8_t(img[start + at]);
                if (length == 0) {
                    at = (at / block + 1) * block;
                    continue;
                }
                if (length < 34) break;
                const std::size_t r = start + at;
                l.records.push_back({r, d.joliet, dir.extent, dir.parent});
                const uint8_t id_length = uint8_t(img[r + 32]);
                const bool dot = id_length == 1 && uint8_t(img[r + 33]) <= 1;
                if (!dot && (uint8_t(img[r + 25]) & 0x02))
                    todo.push_back({rb::le(img, r + 2, 4), rb::le(img, r + 10, 4), dir.extent});
                at += length;
                filled[start + (at - 1) / block * block] = (at - 1) % block + 1;
            }
            for (const auto& [from, end] : filled) l.ranges.push_back({from, std::min(end + 1, block)});
        }
    }
    return l;
}

// ---------------------------------------------------------------------------
// The damage.

struct Damage {
    std::string bytes;
    std::string what;  // for the report
};

// A numeric field and the values worth trying in it besides the common
// ones: block numbers, lengths in bytes, or none.
enum class Kind { plain, block_number, byte_length, block_size };

struct Field {
    const char* name;
    std::size_t offset;  // from the start of the descriptor or record
    int length;          // of one half
    Order order;
    Kind kind;
};

// Sets a field to a value that a damaged disc might hold: for both-endian
// numbers both halves alike, or only one of them, so that the halves
// disagree.
void damage_number(Damage& d, const Layout& l, Rng& rng, std::size_t base, const Field& f, const std::string& where,
                   const std::vector<uint32_t>& extra = {}) {
    const uint32_t all = f.length == 4 ? 0xFFFFFFFFu : (1u << (8 * f.length)) - 1;
    const uint32_t old = get(d.bytes, base + f.offset, f.length, f.order == Order::both ? Order::le : f.order);
    std::vector<uint32_t> values = {0, 1, all, old + 1, old - 1, old * 2, old / 2, rng.next()};
    values.insert(values.end(), extra.begin(), extra.end());
    switch (f.kind) {
        case Kind::block_number:
            for (uint32_t v : {16u, l.blocks - 1, l.blocks, l.blocks + rng.below(1000), rng.pick(l.directories),
                               uint32_t(rng.pick(l.descriptors).offset / block)})
                values.push_back(v);
            break;
        case Kind::byte_length:
            for (uint32_t v : {2047u, 2049u, old + 2048u, l.blocks * uint32_t(block), 0x7FFFFFFFu}) values.push_back(v);
            break;
        case Kind::block_size:
            for (uint32_t v : {512u, 1024u, 2047u, 4096u, 0x8000u}) values.push_back(v);
            break;
        case Kind::plain: break;
    }
    const uint32_t v = differ(rng, rng.pick(values), old, all);
    std::string halves;
    const std::size_t at = base + f.offset;
    switch (f.order) {
        case Order::le: set_le(d.bytes, at, f.length, v); break;
        case Order::be: set_be(d.bytes, at, f.length, v); break;
        case Order::both:
            switch (rng.below(4)) {
                case 0:
                    set_le(d.bytes, at, f.length, v);
                    halves = " (little-endian half only)";
                    break;
                case 1:
                    set_be(d.bytes, at + f.length, f.length, v);
                    halves = " (big-endian half only)";
                    break;
                default: set_le(d.bytes, at, f.length, v); set_be(d.bytes, at + f.length, f.length, v);
            }
    }
    d.what += where + " " + f.name + " " + hex(old) + " -> " + hex(v) + halves + "; ";
}

void damage_descriptor(Damage& d, const Layout& l, Rng& rng) {
    const Descriptor& desc = rng.pick(l.descriptors);
    const std::string where = "descriptor " + std::to_string(desc.offset / block);
    std::string& b = d.bytes;
    auto set_byte = [&](std::size_t at, uint32_t v, const std::string& name) {
        const uint8_t old = uint8_t(b[desc.offset + at]);
        v = differ(rng, v, old, 0xFF);
        d.what += where + " " + name + " " + hex(old) + " -> " + hex(v) + "; ";
        b[desc.offset + at] = char(v);
    };
    const bool volume = desc.type == 1 || desc.type == 2;
    const uint32_t choice = rng.below(volume ? 20 : 4);
    switch (choice) {
        case 0: set_byte(0, rng.pick(std::vector<uint32_t>{0, 1, 2, 3, 255, rng.below(256)}), "type"); return;
        case 1: {
            const std::size_t k = 1 + rng.below(5);
            set_byte(k, rng.pick(std::vector<uint32_t>{0, ' ', 'C', 'D', '0', '1', rng.below(256)}),
                     "identifier byte " + std::to_string(k));
            return;
        }
        case 2: set_byte(6, rng.pick(std::vector<uint32_t>{0, 2, 255, rng.below(256)}), "version"); return;
        default: break;
    }
    if (!volume) {
        // A terminator or a boot record: a random byte of its body.
        const std::size_t at = 7 + rng.below(block - 7);
        set_byte(at, rng.below(256), "byte " + std::to_string(at));
        return;
    }
    if (choice == 3) {
        // The escape sequence that makes a supplementary descriptor Joliet
        // (and of which level), or a primary one look like one.
        static const char* sequences[] = {"%/@", "%/C", "%/E", "%/F", "%\\E", "\0\0\0"};
        const char* s = sequences[rng.below(6)];
        d.what += where + " escape sequence -> " + wt::quote(std::string(s, 3)) + "; ";
        b.replace(desc.offset + 88, 3, s, 3);
        return;
    }
    static const std::vector<Field> fields = {
        {"volume space size", 80, 4, Order::both, Kind::block_number},
        {"volume set size", 120, 2, Order::both, Kind::plain},
        {"volume sequence number", 124, 2, Order::both, Kind::plain},
        {"logical block size", 128, 2, Order::both, Kind::block_size},
        {"path table size", 132, 4, Order::both, Kind::byte_length},
        {"L path table", 140, 4, Order::le, Kind::block_number},
        {"optional L path table", 144, 4, Order::le, Kind::block_number},
        {"M path table", 148, 4, Order::be, Kind::block_number},
        {"optional M path table", 152, 4, Order::be, Kind::block_number},
        {"root record length", 156, 1, Order::le, Kind::plain},
        {"root extended attribute length", 157, 1, Order::le, Kind::plain},
        {"root extent", 158, 4, Order::both, Kind::block_number},
        {"root data length", 166, 4, Order::both, Kind::byte_length},
        {"root flags", 181, 1, Order::le, Kind::plain},
        {"root identifier length", 188, 1, Order::le, Kind::plain},
        {"root identifier", 189, 1, Order::le, Kind::plain},
    };
    damage_number(d, l, rng, desc.offset, fields[choice - 4], where);
}

void damage_path_table(Damage& d, const Layout& l, Rng& rng) {
    if (l.path_entries.empty()) return;
    const PathEntry& e = rng.pick(l.path_entries);
    const std::string where = "path table entry at " + hex(uint32_t(e.offset));
    const uint32_t id_length = uint8_t(d.bytes[e.offset]);
    switch (rng.below(4)) {
        case 0: damage_number(d, l, rng, e.offset, {"identifier length", 0, 1, Order::le, Kind::plain}, where); break;
        case 1: damage_number(d, l, rng, e.offset, {"extent", 2, 4, e.order, Kind::block_number}, where); break;
        case 2: {
            const uint32_t old = get(d.bytes, e.offset + 6, 2, e.order);
            const uint32_t v =
                differ(rng, rng.pick(std::vector<uint32_t>{0, 1, 0xFFFF, e.count, e.count + 1, rng.below(65536)}), old,
                       0xFFFF);
            d.what += where + " parent " + hex(old) + " -> " + hex(v) + "; ";
            if (e.order == Order::le)
                set_le(d.bytes, e.offset + 6, 2, v);
            else
                set_be(d.bytes, e.offset + 6, 2, v);
            break;
        }
        default: {
            const std::size_t at = e.offset + 8 + rng.below(std::max<uint32_t>(id_length, 1));
            const uint32_t v = differ(rng, rng.pick(std::vector<uint32_t>{0, '/', '\\', '.', rng.below(256)}),
                                      uint8_t(d.bytes[at]), 0xFF);
            d.what += where + " identifier byte " + hex(uint8_t(d.bytes[at])) + " -> " + hex(v) + "; ";
            d.bytes[at] = char(v);
        }
    }
}

void damage_record(Damage& d, const Layout& l, Rng& rng) {
    const Record& r = rng.pick(l.records);
    std::string& b = d.bytes;
    const std::string where = std::string(r.joliet ? "Joliet" : "ISO 9660") + " record at " + hex(uint32_t(r.offset));
    const uint32_t length = uint8_t(b[r.offset]), id_length = uint8_t(b[r.offset + 32]);
    auto set_byte = [&](std::size_t at, uint32_t v, const std::string& name) {
        const uint8_t old = uint8_t(b[r.offset + at]);
        v = differ(rng, v, old, 0xFF);
        d.what += where + " " + name + " " + hex(old) + " -> " + hex(v) + "; ";
        b[r.offset + at] = char(v);
    };
    switch (rng.below(8)) {
        case 0:
            set_byte(0,
                     rng.pick(std::vector<uint32_t>{0, 1, 32, 33, 33 + id_length - 1, length - 1, length + 1,
                                                    length + 2, 255, rng.below(256)}),
                     "record length");
            break;
        case 1:
            // Besides places past the end: loops to the record's own
            // directory and its parent, and extents that others share.
            damage_number(d, l, rng, r.offset, {"extent", 2, 4, Order::both, Kind::block_number}, where,
                          {r.directory, r.directory, r.parent, r.parent, l.iso_root, l.blocks + rng.below(100000)});
            break;
        case 2:
            damage_number(d, l, rng, r.offset, {"data length", 10, 4, Order::both, Kind::byte_length}, where);
            break;
        case 3: {
            const uint32_t flags = uint8_t(b[r.offset + 25]);
            set_byte(
                25,
                rng.pick(std::vector<uint32_t>{flags ^ 0x02, flags | 0x80, flags ^ 0x01, flags | 0x04, rng.below(256)}),
                "flags");
            break;
        }
        case 4:
            set_byte(32,
                     rng.pick(std::vector<uint32_t>{0, 1, 2, id_length - 1, id_length + 1, length - 33, length - 32,
                                                    255, rng.below(256)}),
                     "identifier length");
            break;
        case 5: {
            if (r.joliet && id_length >= 2) {
                // Joliet identifiers are UCS-2, big-endian.
                const std::size_t at = 33 + 2 * rng.below(id_length / 2);
                const uint32_t v = differ(rng,
                                          rng.pick(std::vector<uint32_t>{0, '/', '\\', ';', '*', 0xD800, 0xDC00, 0xFFFF,
                                                                         0x00E4, rng.below(65536)}),
                                          be(b, r.offset + at, 2), 0xFFFF);
                d.what += where + " name unit at +" + std::to_string(at) + " " + hex(be(b, r.offset + at, 2)) + " -> " +
                          hex(v) + "; ";
                set_be(b, r.offset + at, 2, v);
            } else {
                const std::size_t at = 33 + rng.below(std::max<uint32_t>(id_length, 1));
                set_byte(
                    at, rng.pick(std::vector<uint32_t>{0, 1, '/', '\\', ';', '.', '*', ' ', 0xFF, 'a', rng.below(256)}),
                    "identifier byte " + std::to_string(at - 33));
            }
            break;
        }
        case 6: {
            // Year, month, day, hour, minute, second, offset from GMT.
            const std::size_t at = 18 + rng.below(7);
            set_byte(at, rng.pick(std::vector<uint32_t>{0, 13, 24, 32, 60, 0x80, 0xFF, rng.below(256)}),
                     "date byte " + std::to_string(at - 18));
            break;
        }
        default: {
            static const std::vector<std::pair<std::size_t, const char*>> bytes = {
                {1, "extended attribute length"}, {26, "file unit size"}, {27, "interleave gap"}};
            const auto& [at, name] = rng.pick(bytes);
            set_byte(at, rng.pick(std::vector<uint32_t>{1, 2, 255, rng.below(256)}), name);
        }
    }
}

void damage_bytes(Damage& d, const Layout& l, Rng& rng) { dmg::flip_bytes(d.bytes, d.what, l.ranges, rng); }

// Directory records that lead back up: one to three records of
// subdirectories (not "." or "..") get the extent of the root or of the
// directory that holds them, both halves alike, so that the tree holds
// itself once or several times.
void damage_loops(Damage& d, const Layout& l, Rng& rng) {
    std::vector<Record> subdirectories;
    for (const Record& r : l.records) {
        const bool dot = uint8_t(d.bytes[r.offset + 32]) == 1 && uint8_t(d.bytes[r.offset + 33]) <= 1;
        if (!dot && (uint8_t(d.bytes[r.offset + 25]) & 0x02)) subdirectories.push_back(r);
    }
    for (uint32_t n = 1 + rng.below(3); n > 0 && !subdirectories.empty(); --n) {
        const std::size_t pick = rng.below(subdirectories.size());
        const Record r = subdirectories[pick];
        subdirectories.erase(subdirectories.begin() + long(pick));
        const uint32_t root = r.joliet ? l.joliet_root : l.iso_root;
        const uint32_t v = rng.below(2) ? root : r.directory;
        d.what += std::string(r.joliet ? "Joliet" : "ISO 9660") + " record at " + hex(uint32_t(r.offset)) + " extent " +
                  hex(rb::le(d.bytes, r.offset + 2, 4)) + " -> " + hex(v) +
                  (v == r.directory ? " (its own directory); " : " (the root); ");
        set_le(d.bytes, r.offset + 2, 4, v);
        set_be(d.bytes, r.offset + 6, 4, v);
    }
}

// Variant index of a disc: the kind of damage goes round with the index, its
// details come from the seed.
Damage damage(const std::string& healthy, const Layout& l, uint32_t seed, int index) {
    Damage d{healthy, ""};
    Rng rng(seed);
    using Kind = void (*)(Damage&, const Layout&, Rng&);
    static const Kind kinds[] = {damage_bytes, damage_descriptor, damage_path_table, damage_record, damage_loops};
    if (index % 6 < 5) {
        kinds[index % 6](d, l, rng);
    } else {
        // Two aimed changes at once, such as a descriptor field and a record
        // of the tree it leads to.
        static const Kind aimed[] = {damage_descriptor, damage_record, damage_record};
        for (int k = 0; k < 2; ++k) aimed[rng.below(3)](d, l, rng);
    }
    return d;
}

// ---------------------------------------------------------------------------
// The fixtures and the runs.

// Joliet keeps up to 64 characters of a name.
const std::string long_name = [] {
    std::string s = "Ein sehr langer Dateiname";
    while (s.size() < 60) s += " mit noch mehr Worten";
    return s.substr(0, 60) + ".txt";
}();

const std::vector<rb::Item> tree = {
    {"/LIESMICH.TXT", rb::content(100, 1)},
    {"/Dokumente/Brief an die Bank.txt", rb::content(1300, 2)},
    {"/Dokumente/Rechnungen 2024/Januar.txt", rb::content(600, 3)},
    {"/Dokumente/Rechnungen 2024/Februar mit langem Namen.txt", rb::content(2100, 4)},
    {"/Dokumente/Rechnungen 2024/leer.txt", ""},
    {"/Bilder/Urlaub am Meer/Strand am Abend.raw", rb::content(5000, 5)},
    {"/Bilder/Urlaub am Meer/" + long_name, rb::content(700, 6)},
    {"/Bilder/Gr\xC3\xB6\xC3\237e Datei.dat", rb::content(3000, 7)},
    {"/Leer/", ""},
    {"/Ordner/kurz.txt", rb::content(900, 8)},
    {"/Ordner/\xC3\234bersicht f\xC3\xBCr M\xC3\xA4rz.txt", rb::content(50, 9)},
    {"/Ordner/F1.TXT", rb::content(50, 10)},
    {"/Ordner/F2.TXT", rb::content(4096, 11)},
};

struct Program {
    std::string name;
    std::vector<std::string> args;
    bool copies;  // to the healthy D:
};

const std::vector<Program> programs = {
    {"sirvan", {"E:\\", "/s", "/a"}, false},
    {"sirvan", {"E:\\", "/s", "/a", "/i"}, false},
    {"mevort", {"E:"}, false},
    {"pelkon", {"E:\\*", "D:\\", "/s", "/y", "/b"}, true},
};

constexpr int time_limit = 10;

std::string title(const Program& p) {
    std::string s = p.name;
    for (const std::string& a : p.args) s += " " + a;
    return s;
}

struct Disc {
    std::string label;
    uint32_t id;          // of the seeds
    std::string command;  // makes the image from the tree
};

// A run whose standard output keeps only its first 256 KiB: a listing that
// goes round a loop of directories prints gigabytes within the time limit.
wt::CommandResult run_capped(const Program& p, const rb::Env& env, const std::string& status_file) {
    wt::CommandResult r = wt::sh("{ " + rb::command_line(p.name, p.args, env, time_limit) + "; echo $? > " +
                                 wt::quote(status_file) + "; } | { head -c 262144; cat > /dev/null; }");
    const std::string status = wt::read_file(status_file);
    r.exit_code = status.empty() ? -1 : std::atoi(status.c_str());
    fs::remove(status_file);
    return r;
}

// One program on a copy of the disc image, and what it must not do; the
// problems found, "" when none.
std::string run_one(const Program& p, std::size_t k, const std::string& image_bytes, const std::string& target_bytes,
                    const std::string& stem, const std::string& healthy_target, Tally& tally, int* status) {
    const std::string tag = p.name + std::to_string(k);
    const std::string run_image = stem + "-" + tag + ".iso", target = stem + "-" + tag + "-target.img";
    wt::write_file(run_image, image_bytes);
    rb::Env env = {{"WENDEL_CDROM_E", run_image}};
    if (p.copies) {
        wt::write_file(target, target_bytes);
        env["WENDEL_DRIVE_D"] = target;
    }
    const wt::CommandResult r = run_capped(p, env, stem + "-" + tag + ".status");
    *status = r.exit_code;
    std::string bad = dmg::ending_faults(r, time_limit);
    if (wt::read_file(run_image) != image_bytes) bad += "changed the disc image\n";
    if (p.copies) bad += dmg::target_faults(target, target_bytes.size());
    tally.count(r.exit_code);
    if (!bad.empty()) {
        bad += "reproduce: cp " + stem + ".iso " + run_image +
               (p.copies ? "; cp " + healthy_target + " " + target : "") + "; " +
               rb::command_line(p.name, p.args, env, time_limit) + "\noutput:\n" + r.out.substr(0, 3000) +
               (r.out.size() > 3000 ? "\n[...]\n" : "") + r.err;
        return bad;
    }
    fs::remove(run_image);
    fs::remove(target);
    return "";
}

// The tree as host files, every file and directory dated alike, and the disc
// made of it. Date fields that genisoimage takes from the clock are set to
// a fixed date too: the same image bytes, and so the same damage from a
// seed, on every run.
std::string make_disc(const Disc& disc, const std::string& dir) {
    const std::string src = dir + "/" + disc.label + "-tree", iso = dir + "/" + disc.label + ".iso";
    for (const rb::Item& item : tree) {
        const std::string path = src + item.path;
        if (item.path.back() == '/') {
            fs::create_directories(path);
        } else {
            fs::create_directories(fs::path(path).parent_path());
            wt::write_file(path, item.bytes);
        }
    }
    const wt::CommandResult touched = wt::sh("find " + wt::quote(src) + " -exec touch -h -d @1700000000 {} +");
    EXPECT_EQ(touched.exit_code, 0) << touched.out << touched.err;
    const wt::CommandResult made =
        wt::sh("SOURCE_DATE_EPOCH=1700000000 " + disc.command + " -o " + wt::quote(iso) + " " + wt::quote(src));
    EXPECT_EQ(made.exit_code, 0) << made.out << made.err;
    if (made.exit_code != 0) return "";
    std::string bytes = wt::read_file(iso);
    for (std::size_t at = 16 * block; at + block <= bytes.size() && bytes.compare(at + 1, 5, "CD001") == 0;
         at += block) {
        if (uint8_t(bytes[at]) == 255) break;
        for (std::size_t field : {813, 830, 864}) bytes.replace(at + field, 17, std::string("2023111422131300") + '\0');
    }
    fs::remove_all(src);
    return bytes;
}

void run_disc(const Disc& disc) {
    wt::ScratchDir work;
    const std::string empty = work.file("empty.img");
    const std::string healthy_bytes = make_disc(disc, work.path);
    wt::make_fat_image(empty, 12, 1440, "-i 87654321 -n ZIEL");
    const std::string target_bytes = wt::read_file(empty);
    if (::testing::Test::HasFailure()) return;
    const Layout layout = layout_of(healthy_bytes);
    ASSERT_FALSE(layout.descriptors.empty());
    ASSERT_FALSE(layout.records.empty());
    ASSERT_FALSE(layout.path_entries.empty());
    ASSERT_EQ(uint8_t(layout.descriptors.back().type), 255);

    // On the healthy disc every command does its job: the arguments are ones
    // that reach every directory of the disc.
    Tally control;
    for (std::size_t k = 0; k < programs.size(); ++k) {
        const Program& p = programs[k];
        SCOPED_TRACE(title(p));
        int status = -1;
        EXPECT_EQ(run_one(p, k, healthy_bytes, target_bytes, work.file("control"), empty, control, &status), "");
        EXPECT_EQ(status, 0);
    }
    if (::testing::Test::HasFailure()) return;

    dmg::run_variants(disc.label, [&](int i, Tally& tally) {
        const uint32_t seed = disc.id << 20 | uint32_t(i);
        const Damage d = damage(healthy_bytes, layout, seed, i);
        const std::string stem = work.file(disc.label + "-v" + std::to_string(i));
        wt::write_file(stem + ".iso", d.bytes);
        bool failed = false;
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const Program& p = programs[k];
            int status = -1;
            const std::string bad = run_one(p, k, d.bytes, target_bytes, stem, empty, tally, &status);
            if (bad.empty()) continue;
            failed = true;
            tally.fail(disc.label + " variant " + std::to_string(i) + " (seed " + hex(seed) + "; " + d.what +
                       "rerun alone with WENDEL_DAMAGED_VARIANT=" + std::to_string(i) + "), " + title(p) + ": " + bad);
        }
        if (!failed) fs::remove(stem + ".iso");
    });
}

TEST(Damaged, JolietDisc) { run_disc({"Joliet", 0xCD1, "xorriso -as mkisofs -quiet -J -V DEFEKT"}); }
TEST(Damaged, Iso9660Disc) { run_disc({"ISO9660", 0xCD2, "genisoimage -quiet -V DEFEKT"}); }

}  // namespace
