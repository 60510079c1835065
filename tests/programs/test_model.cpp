// Model-based sequences: seeded random runs of Bimrel, Fentor, Rasmet,
// Dorvik and Pelkon on an image, mirrored on a model tree kept here. Names
// are long, with spaces, dots and umlauts, 1 to 255 characters, kept within
// the path limit of the programs (a long path of at most 259 bytes).
// After every step the image read back with mtools (every name, every
// file's bytes) equals the model, and fsck.fat finds nothing to repair.
// WENDEL_SOAK=1 runs long sequences; WENDEL_MODEL_SEED picks one seed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <set>

#include "robust_support.h"

namespace fs = std::filesystem;

namespace {

// Characters of generated names (UTF-8); the umlauts are in code page 850.
const std::vector<std::string> name_chars = [] {
    std::vector<std::string> c;
    for (char ch = 'a'; ch <= 'z'; ++ch) c.push_back(std::string(1, ch));
    for (char ch = 'A'; ch <= 'Z'; ++ch) c.push_back(std::string(1, ch));
    for (char ch = '0'; ch <= '9'; ++ch) c.push_back(std::string(1, ch));
    for (const char* s :
         {" ", " ", " ",        ".",        ".",        "-",        "_",        "+",        ",",        ";",
          "=", "(", ")",        "!",        "&",        "'",        "#",        "$",        "%",        "@",
          "{", "}", "\xC3\xA4", "\xC3\xB6", "\xC3\xBC", "\xC3\x84", "\xC3\x96", "\xC3\x9C", "\xC3\x9F", "\xC3\xA9"})
        c.push_back(s);
    return c;
}();

// Characters in the code page: UTF-8 lead bytes only.
std::size_t cp_length(const std::string& utf8) {
    std::size_t n = 0;
    for (unsigned char c : utf8)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The fold under which two names in one directory count as the same: ASCII
// letters and the umlauts without case.
std::string fold(const std::string& name) {
    std::string f;
    for (std::size_t i = 0; i < name.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 'a' && c <= 'z') {
            f += char(c - 32);
        } else if (c == 0xC3 && i + 1 < name.size()) {
            unsigned char d = static_cast<unsigned char>(name[++i]);
            if (d == 0xA4 || d == 0xB6 || d == 0xBC || d == 0xA9) d = static_cast<unsigned char>(d - 0x20);
            f += char(c);
            f += char(d);
        } else {
            f += char(c);
        }
    }
    return f;
}

struct Entry {
    bool dir = false;
    std::string bytes;
};

// A tree as "/A/B" paths (UTF-8), directories included; "" is the root.
using Tree = std::map<std::string, Entry>;

std::string parent_of(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string name_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::vector<std::string> children(const Tree& t, const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& [p, e] : t)
        if (!p.empty() && parent_of(p) == dir) out.push_back(p);
    return out;
}

bool in_subtree(const std::string& path, const std::string& top) {
    return path == top ||
           (path.size() > top.size() && path.compare(0, top.size(), top) == 0 && path[top.size()] == '/');
}

// The sibling whose name folds like name, or "".
std::string sibling(const Tree& t, const std::string& dir, const std::string& name) {
    const std::string f = fold(name);
    for (const std::string& c : children(t, dir))
        if (fold(name_of(c)) == f) return c;
    return "";
}

// The DOS path of a tree path on a drive: "C:\A\B" ("C:\" for the root).
std::string dos_path(char drive, const std::string& path) {
    std::string s = std::string(1, drive) + ":";
    if (path.empty()) return s + "\\";
    for (char c : path) s += c == '/' ? '\\' : c;
    return s;
}

// Longest DOS path the programs take: resolution holds 259 bytes and the
// terminator; a little is kept in hand.
constexpr std::size_t path_limit = 250;

bool path_fits(const std::string& path) { return cp_length(dos_path('C', path)) <= path_limit; }

struct Sequence {
    std::mt19937 rng;
    wt::ScratchDir& work;
    std::string image, pool;
    int fat_bits;
    Tree model;   // C:
    Tree source;  // D:, never changed
    std::size_t capacity_bytes;
    std::size_t root_slot_limit;       // fixed root areas only
    std::string trail;                 // the steps so far, for the report
    std::map<std::string, int> count;  // steps by program and outcome
    // Odd seeds run with the memory manager that maps its blocks in place
    // (what the programs get by default), even ones with the copying one.
    std::string vm_copies;

    std::string tally() const {
        std::string t;
        for (const auto& [k, n] : count) t += (t.empty() ? "" : ", ") + std::to_string(n) + " " + k;
        return t;
    }

    Sequence(unsigned seed, wt::ScratchDir& w, int bits)
        : rng(seed), work(w), fat_bits(bits), vm_copies(seed % 2 ? "0" : "1") {}

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
    bool chance(int percent) { return pick(100) < percent; }

    std::string random_name(std::size_t room) {
        std::size_t most = std::min<std::size_t>(255, room);
        if (most == 0) return "";
        std::size_t length;
        const int kind = pick(10);
        if (kind < 6)
            length = 1 + std::size_t(pick(int(std::min<std::size_t>(20, most))));
        else if (kind < 9)
            length = 1 + std::size_t(pick(int(std::min<std::size_t>(80, most))));
        else
            length = most - std::size_t(pick(int(std::min<std::size_t>(10, most))));
        for (;;) {
            std::string name;
            for (std::size_t i = 0; i < length; ++i) name += name_chars[std::size_t(pick(int(name_chars.size())))];
            // Entry creation drops trailing dots; leading and trailing
            // spaces and a leading dot are left out; '~' never appears, so
            // that no name reads like another entry's alias. A name that is
            // a whole argument (dorvik's new name) never begins with '-',
            // which the programs take for an option.
            if (name.front() == ' ' || name.back() == ' ' || name.front() == '.' || name.back() == '.' ||
                name.front() == '-')
                continue;
            return name;
        }
    }

    // A new name for dir that no entry there has (in any case), fitting
    // the path limit together with the deepest path below it (extra).
    std::string fresh_name(const Tree& t, const std::string& dir, std::size_t extra = 0) {
        const std::size_t used = cp_length(dos_path('C', dir)) + (dir.empty() ? 0 : 1) + extra;
        if (used >= path_limit) return "";
        for (int tries = 0; tries < 20; ++tries) {
            std::string n = random_name(path_limit - used);
            if (!n.empty() && sibling(t, dir, n).empty()) return n;
        }
        return "";
    }

    std::vector<std::string> dirs_of(const Tree& t) {
        std::vector<std::string> d{""};
        for (const auto& [p, e] : t)
            if (e.dir) d.push_back(p);
        return d;
    }
    std::vector<std::string> files_of(const Tree& t) {
        std::vector<std::string> f;
        for (const auto& [p, e] : t)
            if (!e.dir) f.push_back(p);
        return f;
    }
    std::size_t bytes_in_model() {
        std::size_t n = 0;
        for (const auto& [p, e] : model) n += e.bytes.size();
        return n;
    }
    // Directory slots the root's entries take (long-name entries and 8.3).
    std::size_t root_slots(const Tree& t) {
        std::size_t n = 0;
        for (const std::string& c : children(t, "")) n += (cp_length(name_of(c)) + 12) / 13 + 1;
        return n;
    }
    // Whether t may be what C: holds: it fits the disk and the root area.
    bool fits(const Tree& t) {
        std::size_t bytes = 0, entries = 0;
        for (const auto& [p, e] : t) {
            bytes += e.bytes.size() + 4096;
            ++entries;
            if (!path_fits(p)) return false;
        }
        if (bytes > capacity_bytes / 2) return false;
        return root_slot_limit == 0 || root_slots(t) <= root_slot_limit;
    }
    std::size_t deepest_below(const Tree& t, const std::string& top) {
        std::size_t deepest = 0;
        for (const auto& [p, e] : t)
            if (in_subtree(p, top)) deepest = std::max(deepest, cp_length(p) - cp_length(top));
        return deepest;
    }

    void setup() {
        image = work.file("c.img");
        pool = work.file("d.img");
        const int kib = fat_bits == 12 ? 1440 : fat_bits == 16 ? 8192 : 34 * 1024;
        wt::make_fat_image(image, fat_bits, kib, fat_bits == 16 ? "-s 2" : "-s 1");
        capacity_bytes = std::size_t(kib) * 1024;
        root_slot_limit = fat_bits == 12 ? 60 : fat_bits == 16 ? 150 : 0;
        wt::make_fat_image(pool, 12, 1440, "-s 1");
        // The pool: names with a space (so that mtools gives each a long
        // name), a few levels, files of 0 to 9000 bytes.
        std::vector<rb::Item> items;
        std::vector<std::string> dirs{""};
        for (int i = 0; i < 40; ++i) {
            const std::string dir = dirs[std::size_t(pick(int(dirs.size())))];
            std::string name;
            do name = random_name(40) + " " + std::to_string(i);
            while (!sibling(source, dir, name).empty() || cp_length(dir) + cp_length(name) > 120);
            const std::string path = dir + "/" + name;
            if (i % 4 == 0) {
                source[path] = Entry{true, ""};
                // Only a directory that leaves room for a name of 40
                // characters and its number below it takes further entries.
                if (cp_length(path) + 1 + 40 + 1 + 2 <= 120) dirs.push_back(path);
                items.push_back({path + "/", ""});
            } else {
                const std::size_t size = chance(20) ? 0 : std::size_t(pick(chance(20) ? 9000 : 700));
                source[path] = Entry{false, rb::content(size, unsigned(pick(1 << 30)))};
                items.push_back({path, source[path].bytes});
            }
        }
        ASSERT_EQ(rb::populate(pool, work.file("staging.tmp"), items), "");
    }

    wt::CommandResult run(const std::string& program, const std::vector<std::string>& args,
                          const std::string& input = "") {
        return rb::run(program, args,
                       {{"WENDEL_DRIVE_C", image},
                        {"WENDEL_DRIVE_D", pool},
                        {"WENDEL_CONSOLE", "utf8"},
                        {"WENDEL_VM_COPIES", vm_copies}},
                       input);
    }

    // The image against the model; "" when they agree. Every name is read
    // with mdir, the bytes of the files in `check` with mcopy, and the bytes
    // of every file with the reader of these tests (host file names cannot
    // hold every long name, so the whole tree is not copied out at once).
    std::string compare(const std::vector<std::string>& check) {
        std::vector<std::string> bad;
        wt::CommandResult listing = rb::mt(image, "mdir", "-/ -b -a ::/");
        std::set<std::string> seen;
        std::istringstream in(listing.out);
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("::", 0) != 0) continue;
            const bool dir = line.back() == '/';
            std::string path = line.substr(2, line.size() - 2 - (dir ? 1 : 0));
            seen.insert(path);
            auto m = model.find(path);
            if (m == model.end())
                bad.push_back("on the image, not in the model: " + path);
            else if (m->second.dir != dir)
                bad.push_back("directory on one side only: " + path);
        }
        for (const auto& [p, e] : model)
            if (!seen.count(p)) bad.push_back("in the model, not on the image: " + p);
        for (const std::string& p : check) {
            auto m = model.find(p);
            if (m == model.end() || m->second.dir) continue;
            wt::CommandResult r = rb::mt(image, "mcopy", "-n " + wt::quote("::" + p) + " -");
            if (r.exit_code != 0 || r.out != m->second.bytes)
                bad.push_back("mcopy reads other bytes: " + p + " (" + std::to_string(r.out.size()) + " bytes, model " +
                              std::to_string(m->second.bytes.size()) + ")" + r.err);
        }
        const rb::ImageWalk w = rb::walk_image(image);
        bad.insert(bad.end(), w.problems.begin(), w.problems.end());
        for (const auto& [p, e] : model) {
            auto n = w.nodes.find(p);
            if (n != w.nodes.end() && !e.dir && n->second.bytes != e.bytes) bad.push_back("contents differ: " + p);
        }
        std::string report;
        if (!wt::fsck_clean(image, &report)) bad.push_back("fsck.fat: " + report);
        return rb::join(bad);
    }

    // One step: an operation, its expected exit code and its effect on the
    // model. Returns false when no operation fitted this time.
    bool one_step(std::string& what, int& expected_exit, wt::CommandResult& result) {
        const int op = pick(100);
        const std::vector<std::string> dirs = dirs_of(model);
        const std::vector<std::string> files = files_of(model);
        if (op < 20) {  // make a directory
            const std::string parent = dirs[std::size_t(pick(int(dirs.size())))];
            const bool existing = chance(10) && !children(model, parent).empty();
            std::string name;
            if (existing) {
                std::vector<std::string> c = children(model, parent);
                name = name_of(c[std::size_t(pick(int(c.size())))]);
                for (char& ch : name)
                    if (ch >= 'a' && ch <= 'z') ch = char(ch - 32);
            } else {
                name = fresh_name(model, parent);
            }
            if (name.empty()) return false;
            Tree next = model;
            if (!existing) next[parent + "/" + name] = Entry{true, ""};
            if (!fits(next)) return false;
            what = "bimrel " + dos_path('C', parent + "/" + name);
            result = run("bimrel", {dos_path('C', parent + "/" + name)});
            expected_exit = existing ? 1 : 0;
            model = next;
            return true;
        }
        if (op < 32) {  // remove a directory
            if (dirs.size() < 2) return false;
            const std::string dir = dirs[1 + std::size_t(pick(int(dirs.size()) - 1))];
            const bool empty = children(model, dir).empty();
            what = "fentor " + dos_path('C', dir);
            result = run("fentor", {dos_path('C', dir)});
            expected_exit = empty ? 0 : 1;
            if (empty) model.erase(dir);
            return true;
        }
        if (op < 50) {  // delete
            const std::string dir = dirs[std::size_t(pick(int(dirs.size())))];
            const int kind = pick(3);
            std::string pattern;
            if (kind == 0) {  // one file by its name, in one directory
                std::vector<std::string> here;
                for (const std::string& c : children(model, dir))
                    if (!model[c].dir) here.push_back(c);
                if (here.empty()) return false;
                pattern = name_of(here[std::size_t(pick(int(here.size())))]);
                model.erase(dir + "/" + pattern);
                what = "rasmet " + dos_path('C', dir + "/" + pattern);
                result = run("rasmet", {dos_path('C', dir + "/" + pattern)});
            } else {
                // The whole tree, or one name throughout it; every directory
                // below that is empty after its walk goes too.
                if (kind == 1) {
                    pattern = "*";
                } else {
                    if (files.empty()) return false;
                    pattern = name_of(files[std::size_t(pick(int(files.size())))]);
                }
                const std::string target = dir.empty() ? "C:\\" + pattern : dos_path('C', dir) + "\\" + pattern;
                if (cp_length(target) > path_limit) return false;
                const bool matched = delete_tree(dir, pattern) > 0;
                what = "rasmet /s " + target;
                result = run("rasmet", {"/s", target}, pattern == "*" ? "j\n" : "");
                expected_exit = matched ? 0 : 1;
                return true;
            }
            expected_exit = 0;
            return true;
        }
        if (op < 68) {  // rename
            if (model.empty()) return false;
            auto it = model.begin();
            std::advance(it, pick(int(model.size())));
            const std::string old_path = it->first;
            const std::string dir = parent_of(old_path);
            std::string name;
            if (chance(15)) {  // the same name in other letters' case
                name = name_of(old_path);
                for (char& ch : name)
                    if (ch >= 'a' && ch <= 'z')
                        ch = char(ch - 32);
                    else if (ch >= 'A' && ch <= 'Z')
                        ch = char(ch + 32);
            } else {
                name = fresh_name(model, dir, deepest_below(model, old_path));
            }
            if (name.empty() || (sibling(model, dir, name) != "" && sibling(model, dir, name) != old_path))
                return false;
            Tree next;
            const std::string new_path = dir + "/" + name;
            for (const auto& [p, e] : model)
                next[in_subtree(p, old_path) ? new_path + p.substr(old_path.size()) : p] = e;
            if (!fits(next)) return false;
            what = "dorvik " + dos_path('C', old_path) + " -> " + name;
            result = run("dorvik", {dos_path('C', old_path), name});
            expected_exit = 0;
            model = next;
            return true;
        }
        // copy: one file or a tree, from D: or within C:, with or without /y
        const bool from_pool = chance(70);
        const Tree& from = from_pool ? source : model;
        const std::string target_dir = dirs[std::size_t(pick(int(dirs.size())))];
        const bool tree = chance(40);
        const bool replace = chance(40);
        Tree next = model;
        int exit_code = 0;
        std::vector<std::string> args;
        if (replace) args.push_back("/y");
        if (tree) {
            std::vector<std::string> src_dirs = dirs_of(from);
            const std::string src = src_dirs[std::size_t(pick(int(src_dirs.size())))];
            if (!from_pool && (src.empty() || in_subtree(target_dir, src))) return false;
            exit_code = copy_tree(from, src, target_dir, replace, next);
            // An empty source directory: nothing matched.
            if (children(from, src).empty()) exit_code = 1;
            args.push_back("/s");
            args.push_back((src.empty() ? std::string(from_pool ? "D:" : "C:") + "\\"
                                        : dos_path(from_pool ? 'D' : 'C', src) + "\\") +
                           "*");
        } else {
            std::vector<std::string> src_files = files_of(from);
            if (src_files.empty()) return false;
            const std::string src = src_files[std::size_t(pick(int(src_files.size())))];
            if (!from_pool && parent_of(src) == target_dir) return false;
            copy_file(from.at(src), name_of(src), target_dir, replace, next);
            args.push_back(dos_path(from_pool ? 'D' : 'C', src));
        }
        if (!fits(next)) return false;
        args.push_back(dos_path('C', target_dir));
        what = "pelkon";
        for (const std::string& a : args) what += " " + a;
        result = run("pelkon", args);
        expected_exit = exit_code;
        model = next;
        return true;
    }

    // The delete of a pattern in a tree; returns how many files and emptied
    // directories it removes (none: the program ends with exit code 1).
    int delete_tree(const std::string& dir, const std::string& pattern) {
        int removed = 0;
        for (const std::string& c : children(model, dir))
            if (!model[c].dir && (pattern == "*" || fold(name_of(c)) == fold(pattern))) {
                model.erase(c);
                ++removed;
            }
        for (const std::string& c : children(model, dir)) {
            if (!model[c].dir) continue;
            removed += delete_tree(c, pattern);
            if (children(model, c).empty()) {
                model.erase(c);
                ++removed;
            }
        }
        return removed;
    }

    // A file copied into dir: made when the name is free; replaced with /y
    // when a file has it (in its own entry: the name stays in the case it
    // had); left alone otherwise (the question is answered no, and a
    // directory is never replaced).
    void copy_file(const Entry& file, const std::string& name, const std::string& dir, bool replace, Tree& t) {
        const std::string there = sibling(t, dir, name);
        if (there.empty()) {
            t[dir + "/" + name] = file;
        } else if (replace && !t[there].dir) {
            t[there] = file;
        }
    }

    // The copy of a tree into dir; its exit code (1 when a file stands where
    // a directory is to go: that subtree is left out).
    int copy_tree(const Tree& from, const std::string& src, const std::string& dir, bool replace, Tree& t) {
        int code = 0;
        for (const std::string& c : children(from, src))
            if (!from.at(c).dir) copy_file(from.at(c), name_of(c), dir, replace, t);
        for (const std::string& c : children(from, src)) {
            if (!from.at(c).dir) continue;
            std::string there = sibling(t, dir, name_of(c));
            if (!there.empty() && !t[there].dir) {
                code = 1;
                continue;
            }
            if (there.empty()) {
                there = dir + "/" + name_of(c);
                t[there] = Entry{true, ""};
            }
            if (copy_tree(from, c, there, replace, t) != 0) code = 1;
        }
        return code;
    }
};

void run_sequence(int fat_bits, unsigned seed, int steps) {
    SCOPED_TRACE("FAT" + std::to_string(fat_bits) + " seed " + std::to_string(seed));
    wt::ScratchDir work;
    Sequence s(seed, work, fat_bits);
    s.setup();
    if (testing::Test::HasFatalFailure()) return;
    int done = 0;
    for (int attempt = 0; done < steps && attempt < steps * 5; ++attempt) {
        std::string what;
        int expected = 0;
        wt::CommandResult r;
        const Tree before = s.model;
        if (!s.one_step(what, expected, r)) continue;
        ++done;
        s.trail += what + "\n";
        s.count[what.substr(0, what.find(' ')) + (r.exit_code ? " failed" : "")]++;
        // The files this step made or changed go through mcopy; every 25
        // steps and at the end, all of them.
        std::vector<std::string> check;
        for (const auto& [p, e] : s.model) {
            auto b = before.find(p);
            if (done % 25 == 0 || done == steps || b == before.end() || b->second.bytes != e.bytes) check.push_back(p);
        }
        const std::string diff = s.compare(check);
        if (r.exit_code != expected || !diff.empty()) {
            ADD_FAILURE() << "step " << done << ": " << what << "\nexit code " << r.exit_code << ", expected "
                          << expected << "\n"
                          << r.out << r.err << diff << "\nsteps so far:\n"
                          << s.trail;
            return;
        }
    }
    EXPECT_EQ(done, steps) << "too few operations fitted";
    std::printf("FAT%d seed %u: %d steps (%s), %zu entries at the end\n", fat_bits, seed, done, s.tally().c_str(),
                s.model.size());
}

int steps_per_sequence() {
    if (const char* v = std::getenv("WENDEL_MODEL_STEPS")) return std::atoi(v);
    return rb::soak() ? 800 : 100;
}

// Eight sequences per FAT width, each its own test, so that they run side
// by side: 2,400 operations in a normal run, 19,200 in the soak run.
constexpr unsigned sequences_per_width = 8;

// WENDEL_MODEL_SEED runs that one sequence, in the first test of each width.
std::vector<unsigned> seeds(unsigned base, unsigned index) {
    if (const char* v = std::getenv("WENDEL_MODEL_SEED")) {
        if (index != 0) return {};
        return {unsigned(std::strtoul(v, nullptr, 10))};
    }
    return {base + index};
}

class Model : public testing::TestWithParam<unsigned> {};

TEST_P(Model, Fat12) {
    for (unsigned seed : seeds(1200, GetParam())) run_sequence(12, seed, steps_per_sequence());
}
TEST_P(Model, Fat16) {
    for (unsigned seed : seeds(1600, GetParam())) run_sequence(16, seed, steps_per_sequence());
}
TEST_P(Model, Fat32) {
    for (unsigned seed : seeds(3200, GetParam())) run_sequence(32, seed, steps_per_sequence());
}

INSTANTIATE_TEST_SUITE_P(Sequences, Model, testing::Range(0u, sequences_per_width));

}  // namespace
