// Damaged volumes: every program, run on FAT12, FAT16 and FAT32 images whose
// metadata (boot sector, information sector, FAT copies, root directory and
// directory clusters) is damaged in a few bytes, ends by itself with its
// messages and exit code 0 or 1: no signal, no hang, nothing on standard
// error (where a sanitizer would report), no change of the image file's size
// (nothing written past the volume's end), no change at all by the programs
// that only read, a healthy copy target that fsck.fat still finds clean,
// and no writing program leaving fsck.fat finding more on the damaged image
// than it found before.
// The damage is seeded: variant N of a FAT type is the same damage on every
// run. WENDEL_SOAK=1 runs ten times as many variants; WENDEL_DAMAGED_VARIANT=N
// runs only variant N. A failing variant keeps its images in the scratch
// directory and names the command that fails on them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <sstream>

#include "damage_support.h"
#include "robust_support.h"

namespace fs = std::filesystem;

namespace {

using rb::Item;

using dmg::hex;
using dmg::Rng;
using dmg::set_le;
using dmg::Tally;

// Writes an image as a sparse file (only the 4 KiB blocks that hold
// anything), so that the many copies of the 34 MB FAT32 image cost little.
void write_image(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::ftruncate(fd, off_t(bytes.size())), 0);
    for (std::size_t at = 0; at < bytes.size(); at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, bytes.size() - at);
        const char* p = bytes.data() + at;
        bool empty = true;
        for (std::size_t k = 0; k < n && empty; ++k) empty = p[k] == 0;
        if (!empty) {
            ASSERT_EQ(::pwrite(fd, p, n, off_t(at)), ssize_t(n));
        }
    }
    ::close(fd);
}

// One directory slot of the healthy image, where damage can be aimed.
struct Slot {
    std::size_t offset;  // in the image
    bool long_name;      // a long-name slot
    uint32_t directory;  // first cluster of the directory holding it (0: the FAT12/16 root)
    uint32_t parent;     // first cluster of that directory's parent
};

// Where the metadata of the healthy image lies, read by the test's own
// reader (not the library).
struct Layout {
    int bits = 0;
    uint32_t bps = 0, spc = 0, reserved = 0, fats = 0, fat_sectors = 0, clusters = 0, root_cluster = 0;
    uint32_t info_sector = 0;                                 // FAT32 information sector
    std::vector<std::pair<std::size_t, std::size_t>> ranges;  // metadata bytes: start, length
    std::vector<uint32_t> used;                               // clusters in some chain
    std::map<uint32_t, uint32_t> chain_start;                 // cluster: first cluster of its chain
    std::vector<Slot> slots;
    uint32_t mask() const { return bits == 12 ? 0xFFF : bits == 16 ? 0xFFFF : 0x0FFFFFFF; }
    std::size_t fat_offset(uint32_t copy) const { return std::size_t(reserved + copy * fat_sectors) * bps; }
};

Layout layout_of(const std::string& image) {
    rb::FatReader r;
    Layout l;
    if (!r.load(image)) return l;
    r.read_directory(0, "", 0, 0);
    l.bits = r.bits;
    l.bps = r.bps;
    l.spc = r.spc;
    l.reserved = r.reserved;
    l.fats = r.fats;
    l.fat_sectors = r.fat_sectors;
    l.clusters = r.clusters;
    l.root_cluster = r.root_cluster;
    const std::string& img = r.img;

    // The BPB; on FAT32 also the information sector's signatures and counts.
    l.ranges.push_back({0, l.bits == 32 ? 90 : 62});
    l.ranges.push_back({510, 2});
    if (l.bits == 32) {
        l.info_sector = rb::le(img, 48, 2);
        l.ranges.push_back({std::size_t(l.info_sector) * l.bps, 4});
        l.ranges.push_back({std::size_t(l.info_sector) * l.bps + 484, 28});
    }

    // Chains: the FAT32 root and every entry's clusters.
    auto follow = [&](uint32_t first) {
        std::vector<uint32_t> c;
        for (uint32_t k = first; r.is_cluster(k) && c.size() <= l.clusters; k = r.entry(k)) {
            c.push_back(k);
            l.chain_start[k] = first;
            if (r.is_end(r.entry(k))) break;
        }
        return c;
    };
    struct Dir {
        uint32_t first, parent;
        std::vector<std::pair<std::size_t, std::size_t>> regions;
    };
    std::vector<Dir> dirs;
    std::map<std::string, uint32_t> first_of = {{"", l.bits == 32 ? l.root_cluster : 0}};
    const std::size_t cluster_bytes = std::size_t(l.spc) * l.bps;
    if (l.bits == 32) {
        Dir root{l.root_cluster, 0, {}};
        for (uint32_t c : follow(l.root_cluster)) root.regions.push_back({r.cluster_offset(c), cluster_bytes});
        dirs.push_back(root);
    } else {
        dirs.push_back({0, 0, {{std::size_t(r.first_root) * l.bps, std::size_t(r.root_sectors) * l.bps}}});
    }
    for (const auto& [path, node] : r.walk.nodes) {
        if (node.first_cluster < 2) continue;
        const std::vector<uint32_t> chain = follow(node.first_cluster);
        if (!node.directory) continue;
        first_of[path] = node.first_cluster;
        Dir d{node.first_cluster, first_of[path.substr(0, path.rfind('/'))], {}};
        for (uint32_t c : chain) d.regions.push_back({r.cluster_offset(c), cluster_bytes});
        dirs.push_back(d);
    }
    uint32_t highest = 2;
    for (const auto& [c, first] : l.chain_start) {
        l.used.push_back(c);
        highest = std::max(highest, c);
    }

    // The FAT copies up to a little past the highest cluster in use.
    const std::size_t fat_bytes = std::min<std::size_t>(std::size_t(l.fat_sectors) * l.bps,
                                                        (std::size_t(highest) + 8) * std::size_t(l.bits) / 8 + 2);
    for (uint32_t k = 0; k < l.fats; ++k) l.ranges.push_back({l.fat_offset(k), fat_bytes});

    // Directory slots up to and including the end mark.
    for (const Dir& d : dirs) {
        bool ended = false;
        for (const auto& [start, length] : d.regions) {
            if (ended) break;
            std::size_t at = 0;
            for (; at + 32 <= length; at += 32) {
                const uint8_t first = uint8_t(img[start + at]);
                if (first == 0) {
                    ended = true;
                    break;
                }
                l.slots.push_back({start + at, uint8_t(img[start + at + 11]) == 0x0F, d.first, d.parent});
            }
            l.ranges.push_back({start, std::min(length, at + 32)});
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

struct Field {
    const char* name;
    std::size_t offset;
    int length;
};

void damage_boot_field(Damage& d, const Layout& l, Rng& rng) {
    std::vector<Field> fields = {
        {"bytes per sector", 11, 2},
        {"sectors per cluster", 13, 1},
        {"reserved sectors", 14, 2},
        {"FAT copies", 16, 1},
        {"root entries", 17, 2},
        {"total sectors (16)", 19, 2},
        {"media", 21, 1},
        {"FAT sectors (16)", 22, 2},
        {"total sectors (32)", 32, 4},
        {"boot signature", 510, 2},
    };
    if (l.bits == 32) {
        const std::size_t info = std::size_t(l.info_sector) * l.bps;
        for (const Field& f : std::vector<Field>{{"FAT sectors (32)", 36, 4},
                                                 {"FAT mirroring flags", 40, 2},
                                                 {"root cluster", 44, 4},
                                                 {"information sector", 48, 2},
                                                 {"information sector signature", info, 4},
                                                 {"free cluster count", info + 488, 4},
                                                 {"next free cluster", info + 492, 4}})
            fields.push_back(f);
    }
    const Field& f = rng.pick(fields);
    const uint32_t all = f.length == 4 ? 0xFFFFFFFFu : (1u << (8 * f.length)) - 1;
    const uint32_t old = rb::le(d.bytes, f.offset, f.length);
    const std::vector<uint32_t> values = {0, 1, all, old + 1, old - 1, old * 2, old / 2, rng.next()};
    const uint32_t v = rng.pick(values) & all;
    set_le(d.bytes, f.offset, f.length, v);
    d.what += std::string(f.name) + " " + hex(old) + " -> " + hex(v) + "; ";
}

void set_fat_entry(std::string& img, const Layout& l, uint32_t copy, uint32_t c, uint32_t v) {
    const std::size_t base = l.fat_offset(copy);
    if (l.bits == 12) {
        const std::size_t at = base + c * 3 / 2;
        uint32_t w = rb::le(img, at, 2);
        w = (c & 1) ? (w & 0x000F) | (v & 0xFFF) << 4 : (w & 0xF000) | (v & 0xFFF);
        set_le(img, at, 2, w);
    } else if (l.bits == 16) {
        set_le(img, base + c * 2, 2, v & 0xFFFF);
    } else {
        set_le(img, base + c * 4, 4, (rb::le(img, base + c * 4, 4) & 0xF0000000u) | (v & 0x0FFFFFFF));
    }
}

void damage_fat_entry(Damage& d, const Layout& l, Rng& rng) {
    const uint32_t c = rng.pick(l.used);
    const std::vector<std::pair<const char*, uint32_t>> values = {
        {"free", 0},
        {"reserved 1", 1},
        {"bad", l.mask() - 8},
        {"end of chain", l.mask()},
        {"itself", c},
        {"its chain's start", l.chain_start.at(c)},
        {"past the end", l.clusters + 2 + rng.below(64)},
        {"reserved range", l.mask() - 15 + rng.below(8)},
        {"another chain", rng.pick(l.used)},
    };
    const auto& [name, v] = rng.pick(values);
    const bool both = rng.below(2) == 1;
    for (uint32_t k = 0; k < (both ? l.fats : 1); ++k) set_fat_entry(d.bytes, l, k, c, v);
    d.what += std::string("FAT entry ") + std::to_string(c) + (both ? " in every copy" : " in the first copy") +
              " -> " + hex(v) + " (" + name + "); ";
}

void damage_slot(Damage& d, const Layout& l, Rng& rng) {
    const Slot& s = rng.pick(l.slots);
    std::string& b = d.bytes;
    auto set = [&](std::size_t at, int n, uint32_t v, const std::string& what) {
        d.what += "slot at " + hex(uint32_t(s.offset)) + " " + what + " " + hex(rb::le(b, s.offset + at, n)) + " -> " +
                  hex(v) + "; ";
        set_le(b, s.offset + at, n, v);
    };
    if (s.long_name) {
        static const int units[] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
        switch (rng.below(5)) {
            case 0:
                set(0, 1,
                    rng.pick(std::vector<uint32_t>{rng.below(256), 0x40u | (1 + rng.below(20)),
                                                   uint32_t(uint8_t(b[s.offset]) ^ 0x40), 0xE5, 0}),
                    "ordinal");
                break;
            case 1: set(13, 1, rng.below(256), "checksum"); break;
            case 2: set(11, 1, rng.below(256), "attribute"); break;
            case 3: set(26, 2, 2 + rng.below(l.clusters), "first cluster"); break;
            default:
                set(std::size_t(units[rng.below(13)]), 2,
                    rng.pick(std::vector<uint32_t>{0, 0xFFFF, '/', '\\', rng.below(65536)}), "name unit");
        }
        return;
    }
    switch (rng.below(5)) {
        case 0: {
            const std::vector<uint32_t> values = {0,
                                                  1,
                                                  s.directory,
                                                  s.parent,
                                                  l.root_cluster,
                                                  l.clusters + 2 + rng.below(64),
                                                  rng.pick(l.used),
                                                  rng.next() & l.mask()};
            const uint32_t v = rng.pick(values);
            set(26, 2, v & 0xFFFF, "first cluster (low)");
            if (l.bits == 32) set(20, 2, v >> 16, "first cluster (high)");
            break;
        }
        case 1:
            set(28, 4,
                rng.pick(std::vector<uint32_t>{0, 0xFFFFFFFFu, 0x7FFFFFFFu, rng.next(),
                                               rb::le(b, s.offset + 28, 4) + 1 + rng.below(20000)}),
                "size");
            break;
        case 2:
            set(11, 1,
                rng.pick(std::vector<uint32_t>{uint32_t(uint8_t(b[s.offset + 11]) ^ 0x10),
                                               uint32_t(uint8_t(b[s.offset + 11]) | 0x08), 0x0F, rng.below(256)}),
                "attribute");
            break;
        case 3:
            set(0, 1, rng.pick(std::vector<uint32_t>{0xE5, 0x00, 0x05, '.', ' ', rng.below(256)}), "name[0]");
            break;
        default:
            set(1 + rng.below(10), 1,
                rng.pick(std::vector<uint32_t>{'/', '\\', '*', '?', 'a', 1, 0xFF, ' ', '.', rng.below(256)}),
                "name byte");
    }
}

void damage_bytes(Damage& d, const Layout& l, Rng& rng) { dmg::flip_bytes(d.bytes, d.what, l.ranges, rng); }

// Variant index of a FAT type: the kind of damage goes round with the index,
// its details come from the seed.
Damage damage(const std::string& healthy, const Layout& l, uint32_t seed, int index) {
    Damage d{healthy, ""};
    Rng rng(seed);
    using Kind = void (*)(Damage&, const Layout&, Rng&);
    static const Kind kinds[] = {damage_bytes, damage_boot_field, damage_fat_entry, damage_slot};
    if (index % 5 < 4) {
        kinds[index % 5](d, l, rng);
    } else {
        // Two aimed changes at once, such as a FAT entry and the slot that
        // leads to its chain.
        for (int k = 0; k < 2; ++k) kinds[1 + rng.below(3)](d, l, rng);
    }
    return d;
}

// ---------------------------------------------------------------------------
// The fixtures and the runs.

const std::string long_name = [] {
    std::string s = "Ein sehr langer Dateiname";
    while (s.size() < 196) s += " mit noch mehr Worten";
    return s.substr(0, 196) + ".txt";
}();

const std::vector<Item> tree = {
    {"/LIESMICH.TXT", rb::content(100, 1)},
    {"/Dokumente/", ""},
    {"/Dokumente/Brief an die Bank.txt", rb::content(1300, 2)},
    {"/Dokumente/Rechnungen 2024/", ""},
    {"/Dokumente/Rechnungen 2024/Januar.txt", rb::content(600, 3)},
    {"/Dokumente/Rechnungen 2024/Februar mit langem Namen.txt", rb::content(2100, 4)},
    {"/Dokumente/Rechnungen 2024/leer.txt", ""},
    {"/Bilder/", ""},
    {"/Bilder/Urlaub am Meer/", ""},
    {"/Bilder/Urlaub am Meer/Strand am Abend.raw", rb::content(5000, 5)},
    {"/Bilder/Urlaub am Meer/" + long_name, rb::content(700, 6)},
    {"/Bilder/Gr\xC3\xB6\xC3\237e Datei.dat", rb::content(3000, 7)},
    {"/Leer/", ""},
    {"/Ordner/", ""},
    {"/Ordner/kurz.txt", rb::content(900, 8)},
    {"/Ordner/F0.TXT", rb::content(50, 9)},
    {"/Ordner/F1.TXT", rb::content(50, 10)},
    {"/Ordner/F2.TXT", rb::content(4096, 11)},
};

struct Program {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    bool reads_only;
    bool copies;                                     // to the healthy D:
    std::string renamed_from = {}, renamed_to = {};  // as fsck.fat names the renamed entry (8.3 names in capitals)
};

const std::vector<Program> programs = {
    {"sirvan", {"C:\\", "/s", "/a"}, "", true, false},
    {"mevort", {"C:"}, "", true, false},
    {"pelkon", {"C:\\*", "D:\\", "/s", "/y", "/b"}, "", false, true},
    {"rasmet", {"C:\\*.txt", "/s"}, "J\n", false, false},
    {"dorvik",
     {"C:\\Ordner\\kurz.txt", "Ein neuer und viel laengerer Name.txt"},
     "",
     false,
     false,
     "/Ordner/KURZ.TXT",
     "/Ordner/Ein neuer und viel laengerer Name.txt"},
    {"bimrel", {"C:\\Dokumente\\Ein neues Verzeichnis"}, "", false, false},
    {"fentor", {"C:\\Leer"}, "", false, false},
};

constexpr int time_limit = 20;

struct Type {
    int bits;
    int size_kib;
    std::string mkfs_options;
};

// fsck.fat's findings on an image, each line with its numbers masked (a
// count of lost clusters may change, a new one may not appear), without
// the tool's frame and without what any run may leave on its way (see
// rb::fsck): lost clusters, the free count, orphaned long-name parts.
std::multiset<std::string> fsck_findings(const std::string& image) {
    std::multiset<std::string> out;
    const wt::CommandResult r = wt::sh("fsck.fat -n " + wt::quote(image));
    std::istringstream in(r.out + r.err);
    for (std::string line; std::getline(in, line);) {
        if (rb::is_frame_or_tolerable(line)) continue;
        for (char& c : line)
            if (c >= '0' && c <= '9') c = '#';
        out.insert(line);
    }
    return out;
}

// What fsck.fat finds after a writing run that it did not find before: a
// damaged volume must not get worse. A renamed entry's findings follow it
// to its new name.
std::string worse_findings(const std::multiset<std::string>& before, const std::string& image, const Program& p) {
    std::multiset<std::string> left = before;
    std::string bad;
    for (std::string line : fsck_findings(image)) {
        if (!p.renamed_to.empty()) {
            const std::size_t at = line.find(p.renamed_to);
            if (at != std::string::npos) line.replace(at, p.renamed_to.size(), p.renamed_from);
        }
        auto it = left.find(line);
        if (it != left.end())
            left.erase(it);
        else
            bad += "  " + line + "\n";
    }
    return bad.empty() ? "" : "left fsck.fat finding more than before:\n" + bad;
}

// One program on a copy of the image, and what it must not do; the problems
// found, "" when none.
std::string run_one(const Program& p, const std::string& image_bytes, const std::string& target_bytes,
                    const std::string& stem, const std::string& healthy_target, Tally& tally, int* status,
                    const std::multiset<std::string>* findings_before = nullptr) {
    const std::string run_image = stem + "-" + p.name + ".img", target = stem + "-" + p.name + "-target.img";
    write_image(run_image, image_bytes);
    rb::Env env = {{"WENDEL_DRIVE_C", run_image}};
    if (p.copies) {
        write_image(target, target_bytes);
        env["WENDEL_DRIVE_D"] = target;
    }
    const wt::CommandResult r = rb::run(p.name, p.args, env, p.input, time_limit);
    *status = r.exit_code;
    std::string bad = dmg::ending_faults(r, time_limit);
    if (fs::file_size(run_image) != image_bytes.size()) bad += "changed the size of the image file\n";
    if (p.reads_only && wt::read_file(run_image) != image_bytes) bad += "changed the image, which it only reads\n";
    if (!p.reads_only && findings_before && wt::read_file(run_image) != image_bytes)
        bad += worse_findings(*findings_before, run_image, p);
    if (p.copies) bad += dmg::target_faults(target, target_bytes.size());
    tally.count(r.exit_code);
    if (!bad.empty()) {
        bad += "reproduce: cp " + stem + ".img " + run_image +
               (p.copies ? "; cp " + healthy_target + " " + target : "") + "; " +
               (p.input.empty() ? "" : "printf " + wt::quote(p.input) + " | ") +
               rb::command_line(p.name, p.args, env, time_limit) + "\noutput:\n" + r.out + r.err;
        return bad;
    }
    fs::remove(run_image);
    fs::remove(target);
    return "";
}

void run_type(const Type& t) {
    const std::string label = "FAT" + std::to_string(t.bits);
    wt::ScratchDir work;
    const std::string healthy = work.file("healthy.img"), empty = work.file("empty.img");
    {
        // A fixed clock for mkfs.fat and mtools: the same image bytes, and so
        // the same damage from a seed, on every run.
        wt::ScopedEnv fixed_time(std::map<std::string, std::string>{{"SOURCE_DATE_EPOCH", "1700000000"}});
        wt::make_fat_image(healthy, t.bits, t.size_kib, "-i 12345678 -n DEFEKT " + t.mkfs_options);
        wt::make_fat_image(empty, t.bits, t.size_kib, "-i 87654321 -n ZIEL " + t.mkfs_options);
        ASSERT_EQ(rb::populate(healthy, work.file("staging.tmp"), tree), "");
    }
    const std::string healthy_bytes = wt::read_file(healthy), target_bytes = wt::read_file(empty);
    const Layout layout = layout_of(healthy);
    ASSERT_EQ(layout.bits, t.bits);
    ASSERT_FALSE(layout.used.empty());
    ASSERT_FALSE(layout.slots.empty());

    // On the healthy image every program does its job: the arguments are
    // ones that reach the volume's metadata.
    Tally control;
    for (const Program& p : programs) {
        SCOPED_TRACE(p.name);
        int status = -1;
        EXPECT_EQ(run_one(p, healthy_bytes, target_bytes, work.file("control"), empty, control, &status), "");
        EXPECT_EQ(status, 0);
    }
    if (::testing::Test::HasFailure()) return;

    dmg::run_variants(label, [&](int i, Tally& tally) {
        const uint32_t seed = uint32_t(t.bits) << 20 | uint32_t(i);
        const Damage d = damage(healthy_bytes, layout, seed, i);
        const std::string stem = work.file(label + "-v" + std::to_string(i));
        write_image(stem + ".img", d.bytes);
        const std::multiset<std::string> findings = fsck_findings(stem + ".img");
        bool failed = false;
        for (const Program& p : programs) {
            int status = -1;
            const std::string bad = run_one(p, d.bytes, target_bytes, stem, empty, tally, &status, &findings);
            if (bad.empty()) continue;
            failed = true;
            tally.fail(label + " variant " + std::to_string(i) + " (seed " + hex(seed) + "; " + d.what +
                       "rerun alone with WENDEL_DAMAGED_VARIANT=" + std::to_string(i) + "), " + p.name + ": " + bad);
        }
        if (!failed) fs::remove(stem + ".img");
    });
}

TEST(Damaged, Fat12) { run_type({12, 1440, ""}); }
TEST(Damaged, Fat16) { run_type({16, 8192, "-s 2"}); }
TEST(Damaged, Fat32) { run_type({32, 34 * 1024, "-s 1"}); }

}  // namespace

namespace {

// Three subdirectory entries of one directory that name the root or the
// directory that holds them: walked, every level would repeat all three and
// the walk would never end. The listing and the copy name each one, walk
// the healthy part of the tree, and end.
TEST(Damaged, LoopingSubdirectoriesEndTheWalk) {
    wt::ScratchDir work;
    const std::string image = work.file("loops.img"), target = work.file("target.img");
    wt::make_fat_image(image, 16, 8192, "-s 2 -n SCHLEIFEN");
    wt::make_fat_image(target, 16, 8192, "-s 2 -n ZIEL");
    ASSERT_EQ(rb::mt(image, "mmd", "::/TEMP ::/TEMP/SUB ::/TEMP/L1 ::/TEMP/L2 ::/TEMP/L3").exit_code, 0);
    const std::string file = work.file("a.txt");
    wt::write_file(file, "inhalt");
    ASSERT_EQ(rb::mt(image, "mcopy", wt::quote(file) + " ::/TEMP/A.TXT").exit_code, 0);
    ASSERT_EQ(rb::mt(image, "mcopy", wt::quote(file) + " ::/TEMP/SUB/B.TXT").exit_code, 0);
    std::string bytes = wt::read_file(image);
    const std::size_t temp = bytes.find("TEMP       \x10");
    ASSERT_NE(temp, std::string::npos);
    const struct {
        const char* entry;
        bool to_root;
    } loops[] = {{"L1         \x10", true}, {"L2         \x10", false}, {"L3         \x10", false}};
    for (const auto& l : loops) {
        const std::size_t at = bytes.find(l.entry);
        ASSERT_NE(at, std::string::npos) << l.entry;
        bytes[at + 26] = l.to_root ? '\0' : bytes[temp + 26];
        bytes[at + 27] = l.to_root ? '\0' : bytes[temp + 27];
    }
    wt::write_file(image, bytes);

    const std::string damaged = "besch\204digt! ScanDisk aufrufen!\n";
    const struct {
        const char* program;
        std::vector<std::string> args;
        int exit_code;
    } cases[] = {
        {"sirvan", {"C:\\", "/s"}, 0},
        {"pelkon", {"C:\\TEMP\\*", "D:\\", "/s", "/y"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const wt::CommandResult r =
            rb::run(c.program, c.args, {{"WENDEL_DRIVE_C", image}, {"WENDEL_DRIVE_D", target}}, "", 20);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
        for (const char* name : {"L1", "L2", "L3"})
            EXPECT_NE(r.out.find(std::string("Verzeichnis '") + name + "' " + damaged), std::string::npos)
                << name << "\n"
                << r.out;
        EXPECT_NE(r.out.find("B.TXT"), std::string::npos) << r.out;
        EXPECT_EQ(wt::read_file(image), bytes);
    }
    // The copy holds the healthy tree and no trace of the loops.
    const wt::CommandResult listing = wt::sh(rb::mtools_env() + "mdir -/ -b -i " + wt::quote(target) + " ::/");
    EXPECT_EQ(listing.out, "::/A.TXT\n::/SUB/\n::/SUB/B.TXT\n");
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(target, &report)) << report;
}

}  // namespace
