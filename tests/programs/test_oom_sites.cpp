// Every out-of-memory site of the library and of the programs, each reached
// through the platform's failing far allocations and each ending with its
// own message and outcome.
//
// A scenario (program, arguments, images) runs once with each of its far
// allocations failing (WENDEL_FAIL_ALLOC=N for N = 1, 2, ... up to the
// first N from which on nothing fails any more; a few scenarios take "N+",
// the N-th and every later one). Every run ends by itself with exit code 0
// or 1, nothing on standard error, and prints no memory text that the table
// does not list for its scenario. For every site of the table some N prints
// exactly that site's message and no other memory text, and every such N
// ends with the site's exit code and leaves what the site leaves: nothing
// written at all, or a volume that fsck.fat -n finds clean with every file
// the old or the complete new one, and the site's own checks (what a tree
// copy or a delete reports against what is on the disk, a report that goes
// on, a rename that keeps the file's entry).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "robust_support.h"

namespace fs = std::filesystem;

namespace {

using rb::Env;
using rb::Files;
using rb::Item;

// ---------------------------------------------------------------------------
// The memory texts, as the programs print them on a raw console (code page
// 850 bytes). '#' stands for a decimal number, '@' for one letter.

const std::vector<std::string> memory_templates = {
    "Zuwenig Speicher!(#)\n",
    "Zuwenig Speicher! FAT besch\204digt auf Laufwerk @ Cluster #! (19)\n",
    "Zuwenig Speicher!\n",
    "Zuwenig Speicher! N\204chste Datei...\n",
    "Nicht gen\x81gend Speicher f\x81r Cache. (4)\n",
    "Zuwenig virtueller Speicher (EMS,XMS) (52)\n",
    "Wenig freier Speicher. Ben\x81tze kleinere Puffer von # Bytes.\n",
    "Nicht genug Speicher f\x81r einen einzigen Cluster!\n",
    "Out of memory!Skip...\n",
};

std::string lib_text(int n) { return "Zuwenig Speicher!(" + std::to_string(n) + ")\n"; }
const std::string cache_text = "Nicht gen\x81gend Speicher f\x81r Cache. (4)\n";
const std::string virtual_text = "Zuwenig virtueller Speicher (EMS,XMS) (52)\n";
const std::string split_write_text = "Zuwenig Speicher! FAT besch\204digt auf Laufwerk C Cluster 341! (19)\n";
const std::string records_text = "Zuwenig Speicher!\n";
const std::string next_file_text = "Zuwenig Speicher! N\204chste Datei...\n";
const std::string skip_text = "Out of memory!Skip...\n";
std::string small_buffers_text(int bytes) {
    return "Wenig freier Speicher. Ben\x81tze kleinere Puffer von " + std::to_string(bytes) + " Bytes.\n";
}
const std::string one_cluster_text = "Nicht genug Speicher f\x81r einen einzigen Cluster!\n";

// Whether the template matches the output at `at`; the length matched.
std::size_t match_template(const std::string& out, std::size_t at, const std::string& t) {
    std::size_t i = at;
    for (char c : t) {
        if (c == '#') {
            std::size_t k = i;
            while (k < out.size() && out[k] >= '0' && out[k] <= '9') ++k;
            if (k == i) return 0;
            i = k;
        } else if (c == '@') {
            if (i >= out.size() || !std::isalpha(static_cast<unsigned char>(out[i]))) return 0;
            ++i;
        } else {
            if (i >= out.size() || out[i] != c) return 0;
            ++i;
        }
    }
    return i - at;
}

// Every memory text of an output. A "Speicher" or "memory" that no
// template explains comes out as "unknown: " and the text around it.
std::vector<std::string> memory_texts(const std::string& out) {
    std::vector<std::string> found;
    for (const std::string anchor : {"Speicher", "memory"}) {
        for (std::size_t p = out.find(anchor); p != std::string::npos; p = out.find(anchor, p + 1)) {
            std::string text;
            for (const std::string& t : memory_templates) {
                const std::size_t in_template = t.find(anchor);
                if (in_template == std::string::npos || p < in_template) continue;
                const std::size_t length = match_template(out, p - in_template, t);
                if (length) {
                    text = out.substr(p - in_template, length);
                    break;
                }
            }
            if (text.empty()) {
                const std::size_t from = p < 40 ? 0 : p - 40;
                text = "unknown: " + out.substr(from, 80);
            }
            found.push_back(text);
        }
    }
    return found;
}

std::string shown(const std::string& bytes) { return wt::cp850_to_utf8(bytes); }

std::string shown(const std::vector<std::string>& texts) {
    std::string s;
    for (const std::string& t : texts) s += "[" + shown(t) + "]";
    return s.empty() ? "(none)" : s;
}

// ---------------------------------------------------------------------------
// Images.

// An image as the 4 KiB blocks that hold anything, to be written as a
// sparse file, so that the many copies of a 34 MB FAT32 image cost little.
struct SparseImage {
    std::string bytes;
    std::vector<std::size_t> blocks;  // offsets of the blocks that are not all zero
};

SparseImage sparse_image(const std::string& path) {
    SparseImage im;
    im.bytes = wt::read_file(path);
    for (std::size_t at = 0; at < im.bytes.size(); at += 4096) {
        const std::size_t n = std::min<std::size_t>(4096, im.bytes.size() - at);
        const char* b = im.bytes.data() + at;
        if (std::any_of(b, b + n, [](char c) { return c != '\0'; })) im.blocks.push_back(at);
    }
    return im;
}

bool write_image(const std::string& path, const SparseImage& im) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool ok = ::ftruncate(fd, off_t(im.bytes.size())) == 0;
    for (std::size_t at : im.blocks) {
        const std::size_t n = std::min<std::size_t>(4096, im.bytes.size() - at);
        ok = ok && ::pwrite(fd, im.bytes.data() + at, n, off_t(at)) == ssize_t(n);
    }
    ::close(fd);
    return ok;
}

// Reads an image written by write_image and changed by a program: only its
// data extents, the holes read as the zeros they are.
std::string read_image(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) return bytes;
    const off_t size = ::lseek(fd, 0, SEEK_END);
    bytes.assign(std::size_t(size), '\0');
    for (off_t at = ::lseek(fd, 0, SEEK_DATA); at >= 0 && at < size;) {
        off_t end = ::lseek(fd, at, SEEK_HOLE);
        if (end < 0 || end > size) end = size;
        for (off_t p = at; p < end;) {
            const ssize_t n = ::pread(fd, &bytes[std::size_t(p)], std::size_t(end - p), p);
            if (n <= 0) break;
            p += n;
        }
        at = ::lseek(fd, end, SEEK_DATA);
    }
    ::close(fd);
    return bytes;
}

// The file the rename scenarios rename; its bytes tell it apart from every
// other file.
const std::string renamed_bytes = rb::content(900, 5);

// The tree of every FAT target: a directory of four clusters (Ordner), a
// tree to delete (Baum), an empty directory (Bestand\Leer) and the copy
// target (Ziel), which already holds a file the source also has.
std::vector<Item> target_tree() {
    std::vector<Item> t = {
        {"/Bestand/", ""},
        {"/Bestand/Brief an die Bank.txt", rb::content(1300, 1)},
        {"/Bestand/Leer/", ""},
        {"/Baum/", ""},
        {"/Baum/Unter Verzeichnis/", ""},
        {"/Baum/Unter Verzeichnis/a.txt", rb::content(600, 13)},
        {"/Baum/Unter Verzeichnis/Tiefer/", ""},
        {"/Baum/Unter Verzeichnis/Tiefer/b b b.txt", rb::content(2100, 14)},
        {"/Baum/Gr\xC3\xB6\xC3\237e Datei.dat", rb::content(5000, 2)},
        {"/Ordner/", ""},
        {"/Ordner/kurz.txt", renamed_bytes},
        {"/Ziel/", ""},
        {"/Ziel/Schon da.txt", rb::content(700, 4)},
    };
    // Three slots each: 60 slots, four clusters of 16 slots with "." and "..".
    for (int i = 0; i < 20; ++i)
        t.push_back({"/Ordner/Datei Nummer " + std::to_string(i) + ".txt", rb::content(50, 30 + i)});
    return t;
}

// The copy source D:.
const std::vector<Item> source_tree = {
    {"/Quelle/", ""},
    {"/Quelle/Erste Datei mit einem langen Namen.txt", rb::content(3000, 10)},
    {"/Quelle/Schon da.txt", rb::content(1500, 12)},
    {"/Quelle/Zwei.txt", rb::content(600, 11)},
    {"/Quelle/Unter/", ""},
    {"/Quelle/Unter/a.txt", rb::content(600, 13)},
    {"/Quelle/Unter/leer.txt", ""},
    {"/Quelle/Leeres Verzeichnis/", ""},
};

// The CD-ROM E:, a Joliet disc.
const std::vector<Item> cd_tree = {
    {"/Lies mich zuerst.txt", rb::content(5000, 20)},
    {"/Bilder vom Urlaub/", ""},
    {"/Bilder vom Urlaub/Strand am Abend.raw", rb::content(7000, 21)},
    {"/Dokumente/", ""},
    {"/Dokumente/Jahresbericht 2026.txt", rb::content(100, 22)},
};

// A FAT12 volume whose clusters 2 to 340 hold one file, so that the entry of
// cluster 341, whose 12 bits straddle the first two FAT sectors, is the next
// free one; "used" puts a two-cluster file on 341 and 342.
std::string make_split_image(const wt::ScratchDir& work, const std::string& name, bool used) {
    const std::string image = work.file(name);
    wt::make_fat_image(image, 12, 1440, "-s 1 -S 512");
    std::vector<Item> items = {{"/Gross.bin", rb::content(339 * 512, 40)}};
    if (used) items.push_back({"/Klein.bin", rb::content(600, 41)});
    const std::string problem = rb::populate(image, work.file("staging.tmp"), items);
    if (!problem.empty()) throw std::runtime_error(problem);
    return image;
}

struct Images {
    std::map<std::string, std::string> fat;  // fixture name: image path
    std::string source;                      // D:
    std::string cd;                          // E:
};

Images make_images(const wt::ScratchDir& work) {
    Images im;
    const std::string staging = work.file("staging.tmp");
    auto fat = [&](const std::string& name, int bits, int kib) {
        const std::string image = work.file(name + ".img");
        wt::make_fat_image(image, bits, kib, "-s 1 -S 512");
        const std::string problem = rb::populate(image, staging, target_tree());
        if (!problem.empty()) throw std::runtime_error(problem);
        im.fat[name] = image;
    };
    fat("fat16", 16, 8192);
    fat("fat32", 32, 34 * 1024);
    im.fat["split-free"] = make_split_image(work, "split-free.img", false);
    im.fat["split-used"] = make_split_image(work, "split-used.img", true);

    im.source = work.file("source.img");
    wt::make_fat_image(im.source, 12, 1440, "-s 1 -S 512");
    std::string problem = rb::populate(im.source, staging, source_tree);
    if (!problem.empty()) throw std::runtime_error(problem);

    const std::string tree = work.file("cd");
    for (const Item& item : cd_tree) {
        if (item.path.back() == '/')
            fs::create_directories(tree + item.path);
        else
            wt::write_file(tree + item.path, item.bytes);
    }
    im.cd = work.file("cd.iso");
    const wt::CommandResult r =
        wt::sh("xorriso -as mkisofs -J -V URLAUB -o " + wt::quote(im.cd) + " " + wt::quote(tree));
    if (r.exit_code != 0) throw std::runtime_error("xorriso: " + r.out + r.err);
    return im;
}

// ---------------------------------------------------------------------------
// The memory sweep.

struct Scenario {
    std::string name;
    std::string program;
    std::vector<std::string> args;
    std::string target;  // fixture of C:
    Env env;             // besides the drives
    std::string input;
    bool writes = true;    // the program may write C:
    bool onwards = false;  // "N+" instead of "N"
};

// One run of a scenario, with what it left on C:.
struct Trial {
    std::string failing;  // the WENDEL_FAIL_ALLOC value, "" for the run without faults
    wt::CommandResult r;
    std::vector<std::string> texts;  // memory texts
    bool changed = false;            // C: differs from the fixture
    bool clean = true;               // fsck.fat -n found nothing
    std::string fsck_report;
    std::string judged;  // what rb::judge finds wrong
    Files nodes;         // the tree on C:
};

struct Sweep {
    const Scenario* scenario = nullptr;
    Files before;  // the fixture's tree
    Trial clean;   // the run without faults
    std::vector<Trial> runs;
};

// What a site's outcome must be beyond its message and exit code.
enum class Left {
    nothing,  // C: byte for byte as it was
    sound,    // C: clean by fsck.fat -n, every file the old or the complete new one
    // As sound, but for clusters that no entry owns: the library ended the
    // run between two steps of a chain's update (a cluster marked and not
    // yet linked; an entry removed and its chain not yet freed).
    lost_clusters,
    // As sound, but for the free-cluster count of the FAT32 information
    // sector: the library ended the run in that count's upkeep.
    stale_free_count,
};

// The lines of fsck.fat's report that name a fault, but for those that the
// outcome allows.
std::string fsck_faults(const std::string& report, Left left) {
    std::string faults;
    std::istringstream in(report);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line.rfind("fsck.fat ", 0) == 0 || line == "Leaving filesystem unchanged." ||
            line.find(" files, ") != std::string::npos)
            continue;
        if (left == Left::lost_clusters && line.rfind("Reclaimed ", 0) == 0) continue;
        if (left == Left::stale_free_count &&
            (line.rfind("Free cluster summary wrong", 0) == 0 || line == "  Auto-correcting."))
            continue;
        faults += line + "\n";
    }
    return faults;
}

// A further check of one run (the empty string when it passes).
using Check = std::function<std::string(const Sweep&, const Trial&)>;

struct Site {
    std::string scenario;
    std::string message;
    int exit_code;
    Left left;
    Check check = nullptr;
    Check witness = nullptr;  // must pass for at least one run of the site
};

Trial run_once(const Scenario& s, const Images& im, const SparseImage& base, const std::string& shared,
               const std::string& image, const std::string& failing, const Files& before, const Files& after) {
    Trial run;
    run.failing = failing;
    const std::string c = s.writes ? image : shared;
    if (s.writes && !write_image(c, base)) {
        run.judged = "cannot write " + c;
        return run;
    }
    Env env = s.env;
    env["WENDEL_DRIVE_C"] = c;
    env["WENDEL_DRIVE_D"] = im.source;
    env["WENDEL_CDROM_E"] = im.cd;
    if (!failing.empty()) env["WENDEL_FAIL_ALLOC"] = failing;
    run.r = rb::run(s.program, s.args, env, s.input, 30);
    run.texts = memory_texts(run.r.out);
    if (s.writes) {
        run.changed = read_image(c) != base.bytes;
        if (run.changed) {
            const rb::FsckVerdict v = rb::fsck(c);
            const rb::ImageWalk w = rb::walk_image(c);
            run.clean = v.clean;
            run.fsck_report = v.report;
            run.nodes = w.nodes;
            if (!after.empty()) run.judged = rb::judge(w, v, before, after);
        } else {
            run.nodes = before;
        }
        fs::remove(c);
    }
    return run;
}

// Runs the scenario without faults, finds the first N from which on failing
// allocations harm it no more, then runs it with each N below that failing.
Sweep sweep(const Scenario& s, const Images& im, const wt::ScratchDir& work) {
    Sweep sw;
    sw.scenario = &s;
    const std::string& fixture = im.fat.at(s.target);
    const SparseImage base = sparse_image(fixture);
    sw.before = rb::walk_image(fixture).nodes;
    const std::string shared = work.file(s.name + "-shared.img");
    if (!s.writes) rb::copy_image(fixture, shared);

    sw.clean = run_once(s, im, base, shared, work.file(s.name + "-clean.img"), "", sw.before, {});
    const Files& after = sw.clean.nodes;

    auto unharmed = [&](int n) {
        const Trial r =
            run_once(s, im, base, shared, work.file(s.name + "-probe.img"), std::to_string(n) + "+", sw.before, after);
        return r.r.exit_code == sw.clean.r.exit_code && r.r.out == sw.clean.r.out;
    };
    int high = 1;
    while (high < 100000 && !unharmed(high)) high *= 2;
    int low = high / 2;  // harmed, or 0
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        (unharmed(mid) ? high : low) = mid;
    }

    sw.runs.resize(std::size_t(high - 1));
    std::atomic<int> next{1};
    auto worker = [&] {
        for (int n; (n = next++) < high;) {
            const std::string failing = std::to_string(n) + (s.onwards ? "+" : "");
            sw.runs[std::size_t(n - 1)] = run_once(
                s, im, base, shared, work.file(s.name + "-" + std::to_string(n) + ".img"), failing, sw.before, after);
        }
    };
    const unsigned workers = std::max(2u, std::thread::hardware_concurrency() / 2);
    std::vector<std::thread> pool;
    for (unsigned k = 0; k < workers; ++k) pool.emplace_back(worker);
    for (auto& t : pool) t.join();

    if (!s.writes && wt::read_file(shared) != base.bytes)
        ADD_FAILURE() << s.name << ": a program that only reads changed its drive";
    fs::remove(shared);
    return sw;
}

std::string describe(const Sweep& sw, const Trial& run) {
    return sw.scenario->name + ", WENDEL_FAIL_ALLOC=" + (run.failing.empty() ? "(none)" : run.failing) + ": exit " +
           std::to_string(run.r.exit_code) + "\n" + shown(run.r.out) + shown(run.r.err);
}

// ---------------------------------------------------------------------------
// Checks of single sites.

// The number in "%lu Datei(en) kopiert" or "%lu file(s) copied", summed
// over every such line; -1 when there is none.
long copied_count(const std::string& out) {
    long total = -1;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        for (const std::string tail : {" Datei(en) kopiert", " file(s) copied"}) {
            if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
                const std::string number = line.substr(0, line.size() - tail.size());
                if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos)
                    total = (total < 0 ? 0 : total) + std::stol(number);
            }
        }
    }
    return total;
}

// Files on C: that the fixture did not have, or has with other bytes.
std::vector<std::string> new_files(const Sweep& sw, const Trial& run) {
    std::vector<std::string> out;
    for (const auto& [path, node] : run.nodes) {
        if (node.directory) continue;
        auto b = sw.before.find(path);
        if (b == sw.before.end() || !(b->second == node)) out.push_back(path);
    }
    return out;
}

// A copy that ended early counts exactly the files that arrived (each the
// complete copy: rb::judge holds every file to the old or the new bytes).
std::string copy_counts_what_arrived(const Sweep& sw, const Trial& run) {
    const long counted = copied_count(run.r.out);
    const std::size_t arrived = new_files(sw, run).size();
    if (counted != long(arrived))
        return "counted " + std::to_string(counted) + " file(s) copied, " + std::to_string(arrived) +
               " are on the target";
    return "";
}

// Smaller buffers change nothing but the announcement.
std::string copy_is_complete(const Sweep& sw, const Trial& run) {
    std::string out = run.r.out;
    for (const int bytes : {512, 2048}) {
        const std::string text = small_buffers_text(bytes);
        const std::size_t at = out.find(text);
        if (at != std::string::npos) out.erase(at, text.size());
    }
    if (out != sw.clean.r.out) return "the copy differs from the one with enough memory";
    if (run.nodes != sw.clean.nodes) return "the target differs from the copy with enough memory";
    return "";
}

std::string base_name(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ascii_upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return text;
}

// Every entry reported deleted is gone, and every entry gone was reported,
// but for at most `unreported` entries: the one being removed when the
// library ended the run is gone before its line is printed.
std::string deletions_as_reported(const Sweep& sw, const Trial& run, int unreported) {
    std::set<std::string> reported;
    std::istringstream in(shown(run.r.out));
    const std::string tail = " gel\xC3\xB6scht";
    for (std::string line; std::getline(in, line);) {
        const std::size_t q = line.rfind('?');  // after a question on the same line
        if (q != std::string::npos) line = line.substr(q + 1);
        if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) continue;
        std::string name = line.substr(0, line.size() - tail.size());
        if (!name.empty() && name.back() == '\\') name.pop_back();
        reported.insert(ascii_upper(name));
    }
    std::string bad;
    int silent = 0;
    for (const auto& [path, node] : sw.before) {
        const bool gone = !run.nodes.count(path);
        const std::string name = base_name(path);
        // mtools lists "a.txt", stored as an 8.3 name with its lower-case
        // bits, in capitals; the programs show it as stored.
        if (gone && !reported.count(ascii_upper(name)) && ++silent > unreported)
            bad += path + " is gone but was not reported deleted\n";
        if (!gone && reported.count(ascii_upper(name))) bad += path + " was reported deleted but is still there\n";
    }
    return bad;
}

std::string all_deletions_reported(const Sweep& sw, const Trial& run) { return deletions_as_reported(sw, run, 0); }

std::string deletions_reported_but_one(const Sweep& sw, const Trial& run) { return deletions_as_reported(sw, run, 1); }

// A rename that ends early leaves the file under its old or its new name,
// never under both and never under neither.
std::string renamed_file_has_one_entry(const Sweep&, const Trial& run) {
    int entries = 0;
    for (const auto& [path, node] : run.nodes)
        if (!node.directory && node.bytes == renamed_bytes) ++entries;
    if (entries != 1) return "the renamed file has " + std::to_string(entries) + " entries";
    return "";
}

// A directory that could not be made is not there at all.
std::string no_new_directory(const Sweep& sw, const Trial& run) {
    for (const auto& [path, node] : run.nodes)
        if (!sw.before.count(path)) return path + " is there after a failed creation";
    return "";
}

// The report goes on to its end.
std::string report_goes_on(const Sweep&, const Trial& run) {
    for (const std::string line : {"DOS Version: ", "Dateisystem: ", "Laufwerkssperrung "})
        if (run.r.out.find(line) == std::string::npos) return "the report has no line " + line;
    return "";
}

// The directory headers of a listing, in order.
std::vector<std::string> headers(const std::string& out) {
    std::vector<std::string> h;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(" Verzeichnis ", 0) == 0) h.push_back(line);
    return h;
}

// A tree listing that skips a subtree lists the rest as before and ends
// with its grand total.
std::string listing_goes_on(const Sweep& sw, const Trial& run) {
    const std::vector<std::string> all = headers(sw.clean.r.out), shown_here = headers(run.r.out);
    std::size_t k = 0;
    for (const std::string& h : all)
        if (k < shown_here.size() && h == shown_here[k]) ++k;
    if (k != shown_here.size()) return "the directories listed are not those of the whole listing, in its order";
    if (run.r.out.find("\nTotal:\n") == std::string::npos) return "no grand total";
    return "";
}

// Some listing goes on with another directory after the skipped subtree.
std::string walk_went_on(const Sweep&, const Trial& run) {
    const std::size_t at = run.r.out.find(next_file_text);
    if (at == std::string::npos || run.r.out.find(" Verzeichnis ", at) == std::string::npos)
        return "no directory listed after the skipped subtree";
    return "";
}

std::string check_site(const Site& site, const Sweep& sw, const Trial& run) {
    std::string bad;
    if (run.r.exit_code != site.exit_code)
        bad += "exit code " + std::to_string(run.r.exit_code) + ", not " + std::to_string(site.exit_code) + "\n";
    if (site.left == Left::nothing && run.changed) bad += "C: was written\n";
    if (site.left != Left::nothing && run.changed) {
        if (!run.clean && !fsck_faults(run.fsck_report, site.left).empty()) bad += "fsck.fat -n:\n" + run.fsck_report;
        bad += run.judged;
    }
    if (site.check) {
        const std::string more = site.check(sw, run);
        if (!more.empty()) bad += more + "\n";
    }
    return bad;
}

// ---------------------------------------------------------------------------
// The scenarios and the sites.

const std::string long_directory = "Ein neues Verzeichnis mit einem sehr langen Namen";
const std::string longer_name = "ein viel l\x84ngerer Name, der nicht mehr in den ersten Cluster passt.txt";

const std::vector<Scenario> scenarios = {
    // The tree copy, FAT to FAT16; the name already on the target is kept
    // (the ended input answers the question with N).
    {"copy-tree", "pelkon", {"/s", "D:\\Quelle\\*", "C:\\Ziel"}, "fat16", {}, ""},
    // Replacing files, the cache in conventional memory.
    {"copy-replace", "pelkon", {"/y", "/v", "D:\\Quelle\\*", "C:\\Ziel"}, "fat16", {}, ""},
    // A chain whose FAT12 entries straddle two FAT sectors.
    {"copy-split", "pelkon", {"D:\\Quelle\\Zwei.txt", "C:\\"}, "split-free", {}, ""},
    // FAT32: the information sector is kept up to date.
    {"copy-fat32", "pelkon", {"/s", "D:\\Quelle\\*", "C:\\Ziel"}, "fat32", {}, ""},
    // Memory that runs out and stays out.
    {"copy-onwards", "pelkon", {"D:\\Quelle\\Zwei.txt", "C:\\Ziel"}, "fat16", {}, "", true, true},
    // The CD-ROM as source, from its DOS current directory (its ISO 9660
    // path translated into the Joliet tree).
    {"copy-cd", "pelkon", {"/s", "E:*", "C:\\Ziel"}, "fat16", {}, ""},
    {"list-tree", "sirvan", {"/s", "C:\\"}, "fat16", {}, "", false},
    {"list-cd", "sirvan", {"/s"}, "fat16", {{"WENDEL_CURRENT_DRIVE", "E"}}, "", false},
    {"report-fat32", "mevort", {"C:"}, "fat32", {}, "", false},
    // No expanded or extended memory to be had.
    {"report-no-vm", "mevort", {"C:"}, "fat16", {{"WENDEL_VM_BLOCKS", "0"}}, "", false},
    {"delete-tree", "rasmet", {"/s", "C:\\Baum\\*"}, "fat16", {}, "j\n"},
    {"delete-fat32", "rasmet", {"C:\\Ordner\\Datei*"}, "fat32", {}, ""},
    {"delete-split", "rasmet", {"C:\\Klein.bin"}, "split-used", {}, ""},
    {"rename", "dorvik", {"C:\\Ordner\\kurz.txt", longer_name}, "fat16", {}, ""},
    {"make-directory", "bimrel", {"C:\\Ordner\\" + long_directory}, "fat16", {}, ""},
    {"remove-directory", "fentor", {"C:\\Bestand\\Leer"}, "fat16", {}, ""},
};

// The sites, by scenario. "nothing": the run ended before it wrote C:.
const std::vector<Site> sites = {
    {"copy-tree", records_text, 1, Left::nothing},
    {"copy-tree", cache_text, 1, Left::nothing},
    {"copy-tree", lib_text(27), 1, Left::nothing},
    {"copy-tree", small_buffers_text(512), 0, Left::sound, copy_is_complete},
    {"copy-tree", lib_text(20), 1, Left::sound},
    {"copy-tree", lib_text(22), 1, Left::sound},
    {"copy-tree", lib_text(29), 1, Left::sound},
    {"copy-tree", lib_text(36), 1, Left::sound},
    {"copy-tree", lib_text(41), 1, Left::sound},
    {"copy-tree", lib_text(44), 1, Left::sound},
    {"copy-tree", skip_text, 1, Left::sound, copy_counts_what_arrived},

    {"copy-replace", records_text, 1, Left::nothing},
    {"copy-replace", cache_text, 1, Left::nothing},
    {"copy-replace", lib_text(27), 1, Left::nothing},
    {"copy-replace", small_buffers_text(512), 0, Left::sound, copy_is_complete},
    {"copy-replace", lib_text(20), 1, Left::sound},
    {"copy-replace", lib_text(22), 1, Left::sound},
    {"copy-replace", lib_text(29), 1, Left::sound},
    {"copy-replace", lib_text(36), 1, Left::sound},
    {"copy-replace", lib_text(41), 1, Left::sound},
    {"copy-replace", lib_text(44), 1, Left::sound},

    {"copy-split", records_text, 1, Left::nothing},
    {"copy-split", cache_text, 1, Left::nothing},
    {"copy-split", lib_text(27), 1, Left::nothing},
    {"copy-split", small_buffers_text(512), 0, Left::sound, copy_is_complete},
    {"copy-split", lib_text(18), 1, Left::lost_clusters},
    {"copy-split", split_write_text, 1, Left::lost_clusters},
    {"copy-split", lib_text(20), 1, Left::sound},
    {"copy-split", lib_text(22), 1, Left::sound},
    {"copy-split", lib_text(29), 1, Left::sound},
    {"copy-split", lib_text(41), 1, Left::sound},
    {"copy-split", lib_text(44), 1, Left::sound},

    // 27: the mount's information-sector buffer, or the upkeep of that sector.
    {"copy-fat32", records_text, 1, Left::nothing},
    {"copy-fat32", cache_text, 1, Left::nothing},
    {"copy-fat32", lib_text(27), 1, Left::stale_free_count},
    {"copy-fat32", small_buffers_text(512), 0, Left::sound, copy_is_complete},
    {"copy-fat32", lib_text(20), 1, Left::stale_free_count},
    {"copy-fat32", lib_text(22), 1, Left::sound},
    {"copy-fat32", lib_text(29), 1, Left::sound},
    {"copy-fat32", lib_text(36), 1, Left::sound},
    {"copy-fat32", lib_text(41), 1, Left::sound},
    {"copy-fat32", lib_text(44), 1, Left::sound},
    {"copy-fat32", skip_text, 1, Left::sound, copy_counts_what_arrived},

    {"copy-onwards", one_cluster_text, 1, Left::nothing},

    {"copy-cd", records_text, 1, Left::nothing},
    {"copy-cd", cache_text, 1, Left::nothing},
    {"copy-cd", lib_text(27), 1, Left::nothing},
    {"copy-cd", lib_text(47), 1, Left::nothing},
    {"copy-cd", lib_text(24), 1, Left::sound},
    {"copy-cd", small_buffers_text(2048), 0, Left::sound, copy_is_complete},
    {"copy-cd", lib_text(20), 1, Left::sound},
    {"copy-cd", lib_text(22), 1, Left::sound},
    {"copy-cd", lib_text(29), 1, Left::sound},
    {"copy-cd", lib_text(41), 1, Left::sound},
    {"copy-cd", lib_text(44), 1, Left::sound},
    {"copy-cd", skip_text, 1, Left::sound, copy_counts_what_arrived},

    {"list-tree", cache_text, 1, Left::nothing},
    {"list-tree", lib_text(27), 1, Left::nothing},
    {"list-tree", lib_text(22), 1, Left::nothing},
    {"list-tree", next_file_text, 0, Left::nothing, listing_goes_on, walk_went_on},

    {"list-cd", cache_text, 1, Left::nothing},
    {"list-cd", lib_text(27), 1, Left::nothing},
    {"list-cd", lib_text(47), 1, Left::nothing},
    {"list-cd", lib_text(24), 1, Left::nothing},
    {"list-cd", next_file_text, 0, Left::nothing, listing_goes_on, walk_went_on},

    // 27: the mount's buffers or the report's own; the report goes on.
    {"report-fat32", cache_text, 1, Left::nothing},
    {"report-fat32", lib_text(27), 0, Left::nothing, report_goes_on},

    {"report-no-vm", virtual_text, 0, Left::nothing, report_goes_on},
    {"report-no-vm", cache_text, 1, Left::nothing},
    {"report-no-vm", lib_text(27), 0, Left::nothing, report_goes_on},

    {"delete-tree", cache_text, 1, Left::nothing},
    {"delete-tree", lib_text(27), 1, Left::nothing},
    {"delete-tree", lib_text(30), 1, Left::sound, deletions_reported_but_one},
    {"delete-tree", records_text, 1, Left::sound, all_deletions_reported},

    {"delete-fat32", cache_text, 1, Left::nothing},
    {"delete-fat32", lib_text(22), 1, Left::sound, deletions_reported_but_one},
    {"delete-fat32", lib_text(27), 1, Left::stale_free_count, deletions_reported_but_one},
    {"delete-fat32", lib_text(30), 1, Left::sound, deletions_reported_but_one},
    {"delete-fat32", records_text, 1, Left::sound, all_deletions_reported},

    {"delete-split", cache_text, 1, Left::nothing},
    {"delete-split", lib_text(27), 1, Left::nothing},
    {"delete-split", lib_text(18), 1, Left::lost_clusters, deletions_reported_but_one},
    {"delete-split", split_write_text, 1, Left::lost_clusters, deletions_reported_but_one},
    {"delete-split", lib_text(30), 1, Left::sound, deletions_reported_but_one},
    {"delete-split", records_text, 1, Left::sound, all_deletions_reported},

    {"rename", cache_text, 1, Left::nothing},
    {"rename", lib_text(27), 1, Left::nothing},
    {"rename", lib_text(20), 1, Left::sound, renamed_file_has_one_entry},
    {"rename", lib_text(22), 1, Left::sound, renamed_file_has_one_entry},
    {"rename", lib_text(29), 1, Left::sound, renamed_file_has_one_entry},
    {"rename", lib_text(39), 1, Left::sound, renamed_file_has_one_entry},
    {"rename", lib_text(41), 1, Left::sound, renamed_file_has_one_entry},
    {"rename", lib_text(44), 1, Left::sound, renamed_file_has_one_entry},

    {"make-directory", cache_text, 1, Left::nothing},
    {"make-directory", lib_text(27), 1, Left::nothing},
    {"make-directory", lib_text(20), 1, Left::sound, no_new_directory},
    {"make-directory", lib_text(22), 1, Left::sound, no_new_directory},
    {"make-directory", lib_text(29), 1, Left::sound, no_new_directory},
    {"make-directory", lib_text(39), 1, Left::sound, no_new_directory},
    {"make-directory", lib_text(41), 1, Left::sound, no_new_directory},
    {"make-directory", lib_text(44), 1, Left::sound, no_new_directory},

    {"remove-directory", cache_text, 1, Left::nothing},
    {"remove-directory", lib_text(27), 1, Left::nothing},
    {"remove-directory", lib_text(30), 1, Left::sound},
};

TEST(OomSites, EverySiteEndsAsSpecified) {
    wt::ScratchDir work;
    const Images im = make_images(work);
    {
        // The fixtures where FAT12 entries straddle two sectors.
        const Files free = rb::walk_image(im.fat.at("split-free")).nodes;
        ASSERT_EQ(free.at("/Gross.bin").first_cluster, 2u);
        const Files used = rb::walk_image(im.fat.at("split-used")).nodes;
        ASSERT_EQ(used.at("/Klein.bin").first_cluster, 341u);
    }

    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        const auto started = std::chrono::steady_clock::now();
        const Sweep sw = sweep(s, im, work);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ASSERT_EQ(sw.clean.r.exit_code, 0) << describe(sw, sw.clean);
        if (s.writes) {
            ASSERT_TRUE(sw.clean.clean) << sw.clean.fsck_report;
        }

        const std::set<std::string> background(sw.clean.texts.begin(), sw.clean.texts.end());
        std::set<std::string> listed;
        for (const Site& site : sites)
            if (site.scenario == s.name) listed.insert(site.message);
        // Every run ends by itself, quietly, and prints only texts the table
        // knows for the scenario (all of them when memory stays out).
        std::set<std::string> seen;
        std::vector<const Trial*> all = {&sw.clean};
        for (const Trial& run : sw.runs) all.push_back(&run);
        for (const Trial* run : all) {
            if (run->r.exit_code != 0 && run->r.exit_code != 1)
                ADD_FAILURE() << "ended with status " << run->r.exit_code << ": " << describe(sw, *run);
            if (!run->r.err.empty()) ADD_FAILURE() << "standard error: " << describe(sw, *run);
            if (s.writes && run->changed && !run->judged.empty()) ADD_FAILURE() << run->judged << describe(sw, *run);
            for (const std::string& t : run->texts) {
                seen.insert(t);
                if (!s.onwards && !listed.count(t))
                    ADD_FAILURE() << "a memory text the table does not list: " << shown(t) << "\n"
                                  << describe(sw, *run);
            }
        }

        for (const Site& site : sites) {
            if (site.scenario != s.name) continue;
            SCOPED_TRACE(shown(site.message));
            int matching = 0;
            bool witnessed = !site.witness;
            for (const Trial* run : all) {
                // Texts that the run without faults prints too (no expanded
                // memory) are the background of every run.
                std::vector<std::string> own;
                for (const std::string& t : run->texts)
                    if (!background.count(t)) own.push_back(t);
                bool only_this = background.count(site.message)
                                     ? own.empty()
                                     : !own.empty() && std::all_of(own.begin(), own.end(), [&](const std::string& t) {
                                           return t == site.message;
                                       });
                if (!only_this) continue;
                ++matching;
                const std::string bad = check_site(site, sw, *run);
                if (!bad.empty()) ADD_FAILURE() << bad << describe(sw, *run);
                if (site.witness && site.witness(sw, *run).empty()) witnessed = true;
            }
            EXPECT_GT(matching, 0) << s.name << ": no N prints exactly " << shown(site.message)
                                   << " (seen: " << shown(std::vector<std::string>(seen.begin(), seen.end())) << ")";
            EXPECT_TRUE(witnessed) << s.name << ": " << shown(site.message) << ": " << site.witness(sw, sw.clean);
        }
        std::printf("%s: %zu failing allocations in %.1f s, memory texts %s\n", s.name.c_str(), sw.runs.size(), seconds,
                    shown(std::vector<std::string>(seen.begin(), seen.end())).c_str());
    }
}

}  // namespace
