// Helpers of the robustness tests (power cuts, concurrency, failing disks
// and memory, model-based sequences): an image reader of their own that
// walks the directories and the FAT without the library, the reading of
// fsck.fat's report, and program runs bounded in time.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace rb {

using Env = std::map<std::string, std::string>;

// Status of a run that the platform ended as a power cut; a run that hit the
// time limit ends with timeout's 124 instead.
constexpr int power_cut_status = 137;
constexpr int timed_out_status = 124;

inline uint32_t le(const std::string& b, std::size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v * 256 + uint8_t(b[at + i]);
    return v;
}

// Runs a built program with WENDELRC=/dev/null, the console in raw mode
// unless env says otherwise, and a time limit: a run that hangs ends with
// status 124, never with the power cut's 137.
inline std::string command_line(const std::string& name, const std::vector<std::string>& args, const Env& env,
                                int seconds = 60) {
    Env all = {{"WENDELRC", "/dev/null"}, {"WENDEL_CONSOLE", "raw"}, {"WENDEL_NOW", "2024-05-06 07:08:10"}};
    for (const auto& [k, v] : env) all[k] = v;
    std::string cmd = "timeout -k 5 " + std::to_string(seconds) + " env";
    for (const auto& [k, v] : all) cmd += " " + wt::quote(k + "=" + v);
    cmd += " " + wt::quote(std::string(WENDEL_BIN_DIR) + "/" + name);
    for (const auto& a : args) cmd += " " + wt::quote(a);
    return cmd;
}

inline wt::CommandResult run(const std::string& name, const std::vector<std::string>& args, const Env& env,
                             const std::string& input = "", int seconds = 60) {
    return wt::sh(command_line(name, args, env, seconds), input);
}

// WENDEL_SOAK=1 (the soak target): the long form of every test here.
inline bool soak() {
    const char* v = std::getenv("WENDEL_SOAK");
    return v && *v && std::string(v) != "0";
}

inline std::string mtools_env() { return "TZ=UTC LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null "; }

inline wt::CommandResult mt(const std::string& image, const std::string& tool, const std::string& args) {
    return wt::sh(mtools_env() + tool + " -i " + wt::quote(image) + " " + args);
}

// Reproducible bytes that differ from seed to seed.
inline std::string content(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    uint32_t x = 2463534242u ^ (seed * 2654435761u + 1u);
    if (x == 0) x = 1;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = char(x >> 24);
    }
    return s;
}

inline void copy_image(const std::string& from, const std::string& to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

// Sectors of 512 bytes in which two images differ, or which are not all
// zero in either: what a run writes, and a superset of what it reads.
inline std::set<uint32_t> sectors_where(const std::string& a, const std::string& b, bool differing) {
    std::set<uint32_t> out;
    const std::size_t n = std::max(a.size(), b.size()) / 512;
    for (std::size_t s = 0; s < n; ++s) {
        const std::string x = a.substr(s * 512, 512), y = b.substr(s * 512, 512);
        if (differing
                ? x != y
                : (x.find_first_not_of('\0') != std::string::npos || y.find_first_not_of('\0') != std::string::npos))
            out.insert(uint32_t(s));
    }
    return out;
}

// ---------------------------------------------------------------------------
// fsck.fat -n, read line by line.

struct FsckVerdict {
    int exit_code = -1;
    bool clean = false;      // nothing to repair
    bool tolerable = false;  // at worst lost clusters (and what follows from an interrupted run)
    std::string report;
    std::vector<std::string> findings;  // lines that are neither tolerable nor the tool's frame
    // Pairs of paths that fsck.fat found sharing clusters (with what it
    // would do to the second), kept out of findings: only a rename cut may
    // leave them, and only the judge knows which names were renamed.
    std::vector<std::pair<std::string, std::string>> shared;
};

inline bool is_frame_or_tolerable(const std::string& line) {
    return line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
           line.find(" files, ") != std::string::npos || line.rfind("Reclaimed ", 0) == 0 ||
           line == "FATs differ but appear to be intact." || line == "  Using first FAT." ||
           line.rfind("Free cluster summary", 0) == 0 || line == "  Auto-correcting." ||
           line.rfind("Orphaned long file name part ", 0) == 0 || line == "  Auto-deleting.";
}

// What an interrupted run may leave: clusters that no entry owns, long-name
// slots that no entry owns (an entry whose slots span two sectors is written
// or removed one sector at a time), a free-cluster count in the FAT32
// information sector that is behind, and FAT copies that differ while each
// is intact (the copies are written one after the other; the first is the
// one every reader uses).
inline FsckVerdict fsck(const std::string& image) {
    FsckVerdict v;
    wt::CommandResult r = wt::sh("fsck.fat -n " + wt::quote(image));
    v.exit_code = r.exit_code;
    v.report = r.out + r.err;
    std::vector<std::string> lines;
    std::istringstream in(v.report);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    const std::string and_mark = "  and";
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string& line = lines[i];
        if (is_frame_or_tolerable(line)) continue;
        // "A  and" / "B" / "  share clusters." / what it does to B; and when
        // B is truncated, the size of B that no longer fits its chain.
        if (line.size() > and_mark.size() &&
            line.compare(line.size() - and_mark.size(), and_mark.size(), and_mark) == 0 && i + 3 < lines.size() &&
            lines[i + 2] == "  share clusters.") {
            const std::string a = line.substr(0, line.size() - and_mark.size()), b = lines[i + 1];
            v.shared.push_back({a, b});
            i += 3;
            if (i + 2 < lines.size() && lines[i + 1] == b && lines[i + 2].rfind("  File size is ", 0) == 0 &&
                lines[i + 2].find("cluster chain length is") != std::string::npos &&
                (i + 3 >= lines.size() || lines[i + 3].rfind("  Truncating file to ", 0) == 0))
                i += 3;
            continue;
        }
        v.findings.push_back(line);
    }
    v.clean = r.exit_code == 0;
    v.tolerable = v.clean || (r.exit_code == 1 && v.findings.empty() && v.shared.empty());
    return v;
}

// ---------------------------------------------------------------------------
// The image reader.

struct Node {
    bool directory = false;
    uint32_t size = 0;
    uint32_t first_cluster = 0;
    std::string bytes;  // file contents
};

inline bool operator==(const Node& a, const Node& b) {
    return a.directory == b.directory && a.size == b.size && a.bytes == b.bytes;
}

// Two paths whose chains meet in one cluster; the line is also in problems.
struct CrossLink {
    std::string path, other, line;
};

struct ImageWalk {
    std::map<std::string, Node> nodes;  // "/Dir/Name" in UTF-8; directories too
    std::vector<std::string> problems;  // broken invariants, one line each
    std::vector<CrossLink> cross_links;
    uint32_t lost_clusters = 0;  // allocated, owned by no entry
    bool fat_copies_differ = false;
};

inline std::string utf8_of(uint32_t c) {
    std::string s;
    if (c < 0x80) {
        s += char(c);
    } else if (c < 0x800) {
        s += char(0xC0 | (c >> 6));
        s += char(0x80 | (c & 0x3F));
    } else {
        s += char(0xE0 | (c >> 12));
        s += char(0x80 | ((c >> 6) & 0x3F));
        s += char(0x80 | (c & 0x3F));
    }
    return s;
}

// Code page 850 bytes of a short name, for the few letters the tests use.
inline std::string utf8_of_cp850(uint8_t b) {
    switch (b) {
        case 0x84: return utf8_of(0xE4);
        case 0x94: return utf8_of(0xF6);
        case 0x81: return utf8_of(0xFC);
        case 0x8E: return utf8_of(0xC4);
        case 0x99: return utf8_of(0xD6);
        case 0x9A: return utf8_of(0xDC);
        case 0xE1: return utf8_of(0xDF);
        default: return b < 0x80 ? std::string(1, char(b)) : std::string("?");
    }
}

struct FatReader {
    std::string img;
    uint32_t bps = 0, spc = 0, reserved = 0, fats = 0, root_entries = 0, fat_sectors = 0;
    uint32_t first_root = 0, root_sectors = 0, first_data = 0, clusters = 0, root_cluster = 0;
    int bits = 0;
    std::vector<std::string> owner;  // per cluster: the path that owns it
    ImageWalk walk;

    bool load(const std::string& path) {
        img = wt::read_file(path);
        if (img.size() < 512) return false;
        bps = le(img, 11, 2);
        spc = le(img, 13, 1);
        reserved = le(img, 14, 2);
        fats = le(img, 16, 1);
        root_entries = le(img, 17, 2);
        uint32_t total = le(img, 19, 2) ? le(img, 19, 2) : le(img, 32, 4);
        fat_sectors = le(img, 22, 2) ? le(img, 22, 2) : le(img, 36, 4);
        if (bps == 0 || spc == 0) return false;
        root_sectors = (root_entries * 32 + bps - 1) / bps;
        first_root = reserved + fats * fat_sectors;
        first_data = first_root + root_sectors;
        clusters = (total - first_data) / spc;
        bits = clusters < 4085 ? 12 : clusters < 65525 ? 16 : 32;
        root_cluster = bits == 32 ? le(img, 44, 4) : 0;
        if (std::size_t(total) * bps > img.size()) return false;
        owner.assign(clusters + 2, std::string());
        return true;
    }

    uint32_t entry(uint32_t c, uint32_t copy = 0) const {
        std::size_t base = std::size_t(reserved + copy * fat_sectors) * bps;
        if (bits == 12) {
            uint32_t v = le(img, base + c * 3 / 2, 2);
            return (c & 1) ? v >> 4 : v & 0xFFF;
        }
        if (bits == 16) return le(img, base + c * 2, 2);
        return le(img, base + c * 4, 4) & 0x0FFFFFFF;
    }
    bool is_end(uint32_t v) const { return v >= (bits == 12 ? 0xFF8u : bits == 16 ? 0xFFF8u : 0x0FFFFFF8u); }
    bool is_cluster(uint32_t v) const { return v >= 2 && v < clusters + 2; }
    std::size_t cluster_offset(uint32_t c) const { return std::size_t(first_data + (c - 2) * spc) * bps; }

    // The chain from first, each cluster claimed for path; problems noted.
    std::vector<uint32_t> chain(uint32_t first, const std::string& path) {
        std::vector<uint32_t> out;
        std::set<uint32_t> seen;
        for (uint32_t c = first;;) {
            if (!is_cluster(c)) {
                walk.problems.push_back(path + ": chain reaches " + std::to_string(c) + ", no data cluster");
                break;
            }
            if (!seen.insert(c).second) {
                walk.problems.push_back(path + ": chain loops at cluster " + std::to_string(c));
                break;
            }
            uint32_t v = entry(c);
            if (v == 0) walk.problems.push_back(path + ": cluster " + std::to_string(c) + " is free in the FAT");
            if (!owner[c].empty()) {
                // One line for each pair of paths; the chain is read on, so
                // that each path still shows the bytes it would give.
                if (walk.cross_links.empty() || walk.cross_links.back().path != path ||
                    walk.cross_links.back().other != owner[c]) {
                    const std::string line = path + ": cluster " + std::to_string(c) + " cross-linked with " + owner[c];
                    walk.problems.push_back(line);
                    walk.cross_links.push_back({path, owner[c], line});
                }
            } else {
                owner[c] = path;
            }
            out.push_back(c);
            if (v == 0 || is_end(v)) break;
            c = v;
        }
        return out;
    }

    std::string directory_bytes(uint32_t first, const std::string& path) {
        if (first == 0 && bits != 32) return img.substr(std::size_t(first_root) * bps, std::size_t(root_sectors) * bps);
        std::string bytes;
        for (uint32_t c : chain(first == 0 ? root_cluster : first, path))
            bytes += img.substr(cluster_offset(c), std::size_t(spc) * bps);
        return bytes;
    }

    void read_directory(uint32_t first, const std::string& path, uint32_t parent, int depth) {
        if (depth > 64) {
            walk.problems.push_back(path + ": directories nested too deep (a loop?)");
            return;
        }
        const std::string bytes = directory_bytes(first, path.empty() ? "/" : path);
        std::vector<uint16_t> name_units;
        int expected = 0;
        uint8_t checksum = 0;
        for (std::size_t at = 0; at + 32 <= bytes.size(); at += 32) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(bytes.data() + at);
            if (e[0] == 0) break;
            if (e[0] == 0xE5) {
                expected = 0;
                continue;
            }
            if (e[11] == 0x0F) {
                int seq = e[0] & 0x1F;
                if (e[0] & 0x40) {
                    name_units.assign(std::size_t(seq) * 13, 0xFFFF);
                    expected = seq;
                    checksum = e[13];
                } else if (seq != expected - 1 || e[13] != checksum) {
                    expected = 0;
                    continue;
                } else {
                    expected = seq;
                }
                static const int offsets[13] = {1, 3, 5, 7, 9, 14, 16, 18, 20, 22, 24, 28, 30};
                for (int k = 0; k < 13; ++k)
                    name_units[std::size_t(seq - 1) * 13 + k] = uint16_t(e[offsets[k]] | e[offsets[k] + 1] << 8);
                continue;
            }
            uint8_t sum = 0;
            for (int k = 0; k < 11; ++k) sum = uint8_t(((sum & 1) << 7) + (sum >> 1) + e[k]);
            std::string name;
            if (expected == 1 && sum == checksum) {
                for (uint16_t u : name_units) {
                    if (u == 0 || u == 0xFFFF) break;
                    name += utf8_of(u);
                }
            } else {
                for (int k = 0; k < 8 && e[k] != ' '; ++k) name += utf8_of_cp850(k == 0 && e[k] == 0x05 ? 0xE5 : e[k]);
                if (e[8] != ' ') {
                    name += '.';
                    for (int k = 8; k < 11 && e[k] != ' '; ++k) name += utf8_of_cp850(e[k]);
                }
            }
            expected = 0;
            const uint8_t attr = e[11];
            const uint32_t start = uint32_t(e[26] | e[27] << 8) | (bits == 32 ? uint32_t(e[20] | e[21] << 8) << 16 : 0);
            const uint32_t size = uint32_t(e[28] | e[29] << 8 | e[30] << 16) | uint32_t(e[31]) << 24;
            if (attr & 0x08) continue;  // the volume label
            if (std::memcmp(e, ".          ", 11) == 0 || std::memcmp(e, "..         ", 11) == 0) {
                const bool dot = e[1] == ' ';
                const std::size_t slot = at / 32;
                if (first == 0) {
                    walk.problems.push_back("/: holds a dot entry");
                } else if (slot != (dot ? 0u : 1u)) {
                    walk.problems.push_back(path + ": dot entry in slot " + std::to_string(slot));
                } else if (dot ? start != first : start != parent && !(parent == 0 && start == root_cluster)) {
                    walk.problems.push_back(path + ": '" + std::string(dot ? "." : "..") + "' names cluster " +
                                            std::to_string(start));
                }
                continue;
            }
            const std::string child = path + "/" + name;
            if (walk.nodes.count(child)) walk.problems.push_back(child + ": two entries of that name");
            Node node;
            node.directory = (attr & 0x10) != 0;
            node.size = size;
            node.first_cluster = start;
            if (node.directory) {
                walk.nodes[child] = node;
                if (start == 0) {
                    walk.problems.push_back(child + ": directory without a cluster");
                    continue;
                }
                // The first two slots of a subdirectory are "." and "..".
                const std::size_t head = std::size_t(first_data + (start - 2) * spc) * bps;
                if (!is_cluster(start) || img.compare(head, 11, ".          ") != 0 ||
                    img.compare(head + 32, 11, "..         ") != 0)
                    walk.problems.push_back(child + ": directory does not begin with '.' and '..'");
                read_directory(start, child, first, depth + 1);
                continue;
            }
            if (start == 0) {
                if (size != 0) walk.problems.push_back(child + ": size " + std::to_string(size) + " without a cluster");
                walk.nodes[child] = node;
                continue;
            }
            std::vector<uint32_t> c = chain(start, child);
            const std::size_t per = std::size_t(spc) * bps;
            const std::size_t needed = (std::size_t(size) + per - 1) / per;
            if (c.size() < needed)
                walk.problems.push_back(child + ": " + std::to_string(c.size()) + " clusters for " +
                                        std::to_string(size) + " bytes");
            for (std::size_t i = 0; i < c.size() && node.bytes.size() < size; ++i)
                node.bytes += img.substr(cluster_offset(c[i]), per);
            if (node.bytes.size() > size) node.bytes.resize(size);
            walk.nodes[child] = node;
        }
    }
};

// Walks the whole tree of a FAT image without the library.
inline ImageWalk walk_image(const std::string& image) {
    FatReader r;
    if (!r.load(image)) {
        r.walk.problems.push_back("no FAT boot sector");
        return r.walk;
    }
    r.read_directory(0, "", 0, 0);
    for (uint32_t c = 2; c < r.clusters + 2; ++c) {
        uint32_t v = r.entry(c);
        bool bad = v == (r.bits == 12 ? 0xFF7u : r.bits == 16 ? 0xFFF7u : 0x0FFFFFF7u);
        if (v != 0 && !bad && r.owner[c].empty()) r.walk.lost_clusters++;
        for (uint32_t k = 1; k < r.fats; ++k)
            if (r.entry(c, k) != v) r.walk.fat_copies_differ = true;
    }
    return r.walk;
}

inline std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

// ---------------------------------------------------------------------------
// Trees on images, and what a run may leave.

// One entry of a tree to put on an image, in this order: a path ending in
// '/' is a directory.
struct Item {
    std::string path;
    std::string bytes;
};

// Puts the items on the image with mtools; the error, or "" when all went
// well. staging is a host file it may use.
inline std::string populate(const std::string& image, const std::string& staging, const std::vector<Item>& items) {
    for (const Item& item : items) {
        wt::CommandResult r;
        if (!item.path.empty() && item.path.back() == '/') {
            r = mt(image, "mmd", wt::quote("::" + item.path.substr(0, item.path.size() - 1)));
        } else {
            wt::write_file(staging, item.bytes);
            r = mt(image, "mcopy", "-o " + wt::quote(staging) + " " + wt::quote("::" + item.path));
        }
        if (r.exit_code != 0) return item.path + ": " + r.out + r.err;
    }
    std::filesystem::remove(staging);
    return "";
}

using Files = std::map<std::string, Node>;

// A rename that the run makes: from and to are paths ("/Dir/Old"); a
// renamed directory takes everything beneath it along.
struct Renamed {
    std::string from, to;
};

// What the run is meant to do beyond what before and after show.
struct Intent {
    std::vector<Renamed> renames;
    // Leeway for a loss that the write order of today still risks, in the
    // sweeps that show it: a file that a copy replaces (its old entry and
    // chain go before the new file is complete), and an entry being renamed
    // (its old slots go before the new ones). Each goes when its order is
    // fixed.
    bool replaced_may_vanish = false;
    bool renamed_may_vanish = false;
};

// The path that p has after the renames (p itself when none applies).
inline std::string renamed_path(const std::string& p, const std::vector<Renamed>& renames) {
    for (const Renamed& r : renames)
        if (p == r.from ||
            (p.size() > r.from.size() && p.compare(0, r.from.size(), r.from) == 0 && p[r.from.size()] == '/'))
            return r.to + p.substr(r.from.size());
    return p;
}

// What is wrong with the image that a run left when it did not end as
// planned (cut off, or a disk that failed it); "" when nothing. before and
// after are the trees of the image before the run and after a run that went
// through; intent says what the run renames. What a user checks:
// - every file and directory that was there before and that the run does
//   not delete is there, with its bytes: an untouched one as it was, a
//   replaced one as the old or the complete new file, a renamed one under
//   its old or its new name;
// - nothing is there that was not there before or after, and every file is
//   the old or the complete new one;
// - the image is sound: its walk finds no broken chain, no entry on a free
//   cluster, no directory without "." and "..", and fsck.fat finds at most
//   what an interrupted run may leave (see fsck above). The one thing more
//   a rename cut may leave is both names of the renamed entry on its one
//   chain, which loses nothing.
// The same from the image's walk and fsck.fat's verdict, taken already.
inline std::string judge(const ImageWalk& w, const FsckVerdict& v, const Files& before, const Files& after,
                         const Intent& intent = {}) {
    const std::vector<Renamed>& renames = intent.renames;
    std::vector<std::string> bad;
    // Two names of one renamed entry (or of something beneath it): the old
    // path and the new one.
    auto rename_pair = [&](const std::string& a, const std::string& b) {
        return (renamed_path(a, renames) == b && a != b) || (renamed_path(b, renames) == a && a != b);
    };
    std::set<std::string> allowed_lines;
    for (const CrossLink& c : w.cross_links)
        if (rename_pair(c.path, c.other)) allowed_lines.insert(c.line);
    for (const std::string& p : w.problems)
        if (!allowed_lines.count(p)) bad.push_back(p);
    bool shared_ok = true;
    for (const auto& [a, b] : v.shared)
        if (!rename_pair(a, b)) shared_ok = false;
    const bool fsck_ok = v.clean || (v.exit_code == 1 && v.findings.empty() && shared_ok);
    if (!fsck_ok) bad.push_back("fsck.fat: " + join(v.findings) + v.report);

    for (const auto& [path, node] : w.nodes) {
        auto b = before.find(path);
        auto a = after.find(path);
        if (b == before.end() && a == after.end()) {
            bad.push_back(path + ": neither there before nor after the run");
            continue;
        }
        const bool as_before = b != before.end() && b->second == node;
        const bool as_after = a != after.end() && a->second == node;
        if (!as_before && !as_after) bad.push_back(path + ": neither the old nor the new contents");
    }
    for (const auto& [path, node] : before) {
        const std::string to = renamed_path(path, renames);
        if (to != path) {
            // Renamed: under one of its names at least, as it was.
            auto o = w.nodes.find(path);
            auto n = w.nodes.find(to);
            if (!(o != w.nodes.end() && o->second == node) && !(n != w.nodes.end() && n->second == node) &&
                !intent.renamed_may_vanish)
                bad.push_back(path + ": lost under its old and its new name " + to);
            continue;
        }
        auto a = after.find(path);
        if (a == after.end()) continue;  // the run deletes it
        if (w.nodes.count(path)) continue;
        if (a->second == node)
            bad.push_back(path + ": an untouched entry is gone");
        else if (!intent.replaced_may_vanish)
            bad.push_back(path + ": replaced, and gone");
    }
    return join(bad);
}

inline std::string judge(const std::string& image, const Files& before, const Files& after, const Intent& intent = {}) {
    return judge(walk_image(image), fsck(image), before, after, intent);
}

}  // namespace rb
