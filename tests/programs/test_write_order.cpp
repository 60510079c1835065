// The write order of a rename and of a file replaced by a copy (/y): each is
// cut off after every sector write it makes, and run once with each sector
// it writes failing and each sector it reads failing, with the cache on and
// (for the copy) with /c. What is left is judged as a user would: every file
// and directory that was there before is there afterwards with its bytes
// (a renamed one under its old or its new name, a replaced file as the
// whole old or the whole new file), nothing else is there, and fsck.fat
// finds at worst lost clusters, a free count behind, FAT copies that differ
// while each is sound, or long-name slots that no entry owns. A rename cut
// between its two steps may leave the entry under both names on the one
// chain: fsck.fat then judges the image with the old name taken away, as
// the rename would have taken it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "robust_support.h"

namespace fs = std::filesystem;

namespace {

using rb::Files;
using rb::Item;

struct Sweep {
    std::string name;
    int fat_bits;
    int size_kib;
    std::vector<Item> target;
    std::vector<Item> source;  // D:, for copies
    std::string program;
    std::vector<std::string> args;
    std::string renamed_from;  // a rename: the old path and the new one
    std::string renamed_to;
    bool faults;  // also every failing sector (always in the soak)
};

// The path as the rename leaves it: below the old name, the new one.
std::string renamed_path(const Sweep& sw, const std::string& path) {
    if (sw.renamed_from.empty()) return path;
    if (path == sw.renamed_from) return sw.renamed_to;
    if (path.rfind(sw.renamed_from + "/", 0) == 0) return sw.renamed_to + path.substr(sw.renamed_from.size());
    return path;
}

struct Judge {
    const Sweep& sweep;
    Files before, after;
    std::string base_bytes;
    std::size_t old_slot = std::string::npos;  // a rename: where the old 8.3 entry lies in the base image

    // What is wrong with the image; "" when nothing.
    std::string operator()(const std::string& image, const std::string& scratch) const {
        std::string judged = image;
        rb::ImageWalk w = rb::walk_image(image);
        // Both names on the one chain: judged with the old one taken away.
        if (old_slot != std::string::npos && w.nodes.count(sweep.renamed_to) && w.nodes.count(sweep.renamed_from)) {
            std::string img = wt::read_file(image);
            if (img.compare(old_slot, 32, base_bytes, old_slot, 32) == 0) {
                img[old_slot] = char(0xE5);
                wt::write_file(scratch, img);
                judged = scratch;
                w = rb::walk_image(judged);
            }
        }
        std::vector<std::string> bad = w.problems;
        const rb::FsckVerdict v = rb::fsck(judged);
        if (!v.tolerable) bad.push_back("fsck.fat: " + rb::join(v.findings) + v.report);
        for (const auto& [path, node] : before) {
            if (!after.count(path) && renamed_path(sweep, path) == path) continue;  // the run deletes it
            const auto as_it_was = w.nodes.find(path);
            const auto renamed = w.nodes.find(renamed_path(sweep, path));
            const auto now = after.find(path);
            const bool kept =
                (as_it_was != w.nodes.end() &&
                 (as_it_was->second == node || (now != after.end() && as_it_was->second == now->second))) ||
                (renamed != w.nodes.end() && renamed->second == node);
            if (!kept) bad.push_back(path + ": lost (neither as it was, nor renamed, nor as the run makes it)");
        }
        for (const auto& [path, node] : w.nodes) {
            const auto b = before.find(path);
            const auto a = after.find(path);
            if (!(b != before.end() && b->second == node) && !(a != after.end() && a->second == node))
                bad.push_back(path + ": neither what was there nor what the run makes");
        }
        if (judged != image) fs::remove(judged);
        return rb::join(bad);
    }
};

struct Variant {
    std::string what;
    rb::Env env;
    bool cut;          // a power cut after the given write
    bool write_fails;  // a sector the run writes fails
};

void run_sweep(const Sweep& sw) {
    SCOPED_TRACE(sw.name);
    wt::ScratchDir work;
    const std::string base = work.file("base.img");
    wt::make_fat_image(base, sw.fat_bits, sw.size_kib, "-s 1 -S 512");
    ASSERT_EQ(rb::populate(base, work.file("staging.tmp"), sw.target), "");
    std::string source;
    if (!sw.source.empty()) {
        source = work.file("source.img");
        wt::make_fat_image(source, 12, 1440, "-s 2 -S 512");
        ASSERT_EQ(rb::populate(source, work.file("staging.tmp"), sw.source), "");
    }
    auto env_for = [&](const std::string& image) {
        rb::Env env{{"WENDEL_DRIVE_C", image}, {"WENDEL_CONSOLE", "utf8"}};
        if (!source.empty()) env["WENDEL_DRIVE_D"] = source;
        return env;
    };

    const std::string whole = work.file("whole.img");
    rb::copy_image(base, whole);
    const wt::CommandResult clean = rb::run(sw.program, sw.args, env_for(whole));
    ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    std::string report;
    ASSERT_TRUE(wt::fsck_clean(whole, &report)) << report;

    Judge judge{sw, rb::walk_image(base).nodes, rb::walk_image(whole).nodes, wt::read_file(base)};
    ASSERT_NE(judge.before, judge.after) << "the run changed nothing";
    if (!sw.renamed_from.empty()) {
        ASSERT_TRUE(judge.before.count(sw.renamed_from));
        ASSERT_TRUE(judge.after.count(sw.renamed_to)) << rb::join({clean.out});
        ASSERT_FALSE(judge.after.count(sw.renamed_from));
        // The old 8.3 entry: the one live slot of the base image that names
        // the renamed entry's first cluster.
        const uint32_t first = judge.before.at(sw.renamed_from).first_cluster;
        ASSERT_NE(first, 0u);
        std::vector<std::size_t> found;
        for (std::size_t at = 0; at + 32 <= judge.base_bytes.size(); at += 32) {
            const uint8_t* e = reinterpret_cast<const uint8_t*>(judge.base_bytes.data() + at);
            const uint32_t start = uint32_t(e[26] | e[27] << 8) | uint32_t(e[20] | e[21] << 8) << 16;
            if (e[0] != 0 && e[0] != 0xE5 && e[11] != 0x0F && (e[11] & 0x08) == 0 && start == first &&
                std::memcmp(e, ".          ", 11) != 0 && std::memcmp(e, "..         ", 11) != 0)
                found.push_back(at);
        }
        ASSERT_EQ(found.size(), 1u);
        judge.old_slot = found.front();
    }

    std::vector<Variant> variants;
    const std::string whole_bytes = wt::read_file(whole);
    if (sw.faults || rb::soak()) {
        for (uint32_t s : rb::sectors_where(judge.base_bytes, whole_bytes, true))
            variants.push_back(
                {"write of sector " + std::to_string(s), {{"WENDEL_FAIL_WRITE_C", std::to_string(s)}}, false, true});
        for (uint32_t s : rb::sectors_where(judge.base_bytes, whole_bytes, false))
            variants.push_back(
                {"read of sector " + std::to_string(s), {{"WENDEL_FAIL_READ_C", std::to_string(s)}}, false, false});
    }

    std::mutex lock;
    std::vector<std::string> failures;
    auto try_variant = [&](const Variant& v, int index) {
        const std::string image = work.file("v" + std::to_string(index) + ".img");
        rb::copy_image(base, image);
        rb::Env env = env_for(image);
        for (const auto& [k, val] : v.env) env[k] = val;
        const wt::CommandResult r = rb::run(sw.program, sw.args, env, "", 30);
        std::string bad;
        if (v.cut) {
            if (r.exit_code != rb::power_cut_status && r.exit_code != 0)
                bad += "ended with status " + std::to_string(r.exit_code) + "\n";
        } else if (r.exit_code != 0 && r.exit_code != 1) {
            bad += "ended with status " + std::to_string(r.exit_code) + " (a signal or the time limit)\n";
        }
        if (v.write_fails && r.exit_code != 1) bad += "a failed write did not end with exit code 1\n";
        bad += judge(image, work.file("judged" + std::to_string(index) + ".img"));
        std::lock_guard<std::mutex> g(lock);
        if (!bad.empty()) failures.push_back(v.what + ":\n" + bad + "output:\n" + r.out + r.err);
        fs::remove(image);
        return r.exit_code;
    };
    const std::size_t workers = std::max(2u, std::thread::hardware_concurrency() / 2);
    auto run_all = [&](const std::vector<Variant>& list, int first_index, std::vector<int>* codes) {
        if (codes) codes->assign(list.size(), 0);
        for (std::size_t at = 0; at < list.size(); at += workers) {
            std::vector<std::thread> pool;
            for (std::size_t k = at; k < list.size() && k < at + workers; ++k)
                pool.emplace_back([&, k] {
                    const int code = try_variant(list[k], first_index + int(k));
                    if (codes) (*codes)[k] = code;
                });
            for (auto& t : pool) t.join();
        }
    };
    run_all(variants, 0, nullptr);

    // Every power-cut point, a batch at a time, until a run ends by itself.
    long cuts = 0;
    bool finished = false;
    for (long first = 1; !finished && first < 5000; first += long(workers)) {
        std::vector<Variant> batch;
        for (long n = first; n < first + long(workers); ++n)
            batch.push_back({"cut after write " + std::to_string(n),
                             {{"WENDEL_CRASH_AFTER_WRITES", std::to_string(n)}},
                             true,
                             false});
        std::vector<int> codes;
        run_all(batch, 100000 + int(first), &codes);
        for (std::size_t k = 0; k < codes.size() && !finished; ++k) {
            if (codes[k] == rb::power_cut_status)
                cuts = first + long(k);
            else
                finished = true;
        }
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(cuts, 0) << "the run wrote nothing";
    std::printf("%s: %ld cut points, %zu failing sectors\n", sw.name.c_str(), cuts, variants.size());
    for (const std::string& f : failures) ADD_FAILURE() << sw.name << ": " << f;
}

const std::vector<Item> bystanders = {
    {"/Bestand/", ""},
    {"/Bestand/Brief an die Bank.txt", rb::content(1300, 1)},
    {"/Bestand/leer.txt", ""},
    {"/README.TXT", rb::content(333, 3)},
};

std::vector<Item> with(std::vector<Item> a, const std::vector<Item>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A subdirectory of one-sector clusters (16 slots) that is nearly full: a
// longer name only fits in a cluster the directory has to grow.
std::vector<Item> crowded() {
    std::vector<Item> items = with(bystanders, {{"/Ordner/", ""}, {"/Ordner/kurz.txt", rb::content(900, 7)}});
    for (int i = 0; i < 6; ++i)
        items.push_back({"/Ordner/F" + std::to_string(i) + ".TXT", rb::content(50, 30 + unsigned(i))});
    items.push_back({"/Ordner/Unter/", ""});
    items.push_back({"/Ordner/Unter/drin.txt", rb::content(1000, 8)});
    items.push_back({"/Ordner/Unter/Noch eine Datei mit langem Namen.txt", rb::content(2000, 9)});
    return items;
}

// A directory of many files, all of which must stay reachable.
std::vector<Item> full_directory(int files) {
    std::vector<Item> items = with(bystanders, {{"/Sammlung mit langem Namen/", ""}});
    for (int i = 0; i < files; ++i)
        items.push_back({"/Sammlung mit langem Namen/Datei Nummer " + std::to_string(i) + ".txt",
                         rb::content(std::size_t(100 + i * 7), 40 + unsigned(i))});
    return items;
}

const std::string longer = "ein viel l\xC3\xA4ngerer Name, der nicht mehr in den ersten Cluster passt.txt";

TEST(WriteOrder, RenameFile) {
    run_sweep({"rename to a longer name into a grown directory, FAT16",
               16,
               8192,
               crowded(),
               {},
               "dorvik",
               {"C:\\Ordner\\kurz.txt", longer},
               "/Ordner/KURZ.TXT",
               "/Ordner/" + longer,
               true});
    run_sweep({"rename to a shorter name, FAT12",
               12,
               1440,
               crowded(),
               {},
               "dorvik",
               {"C:\\Bestand\\Brief an die Bank.txt", "b.txt"},
               "/Bestand/Brief an die Bank.txt",
               "/Bestand/b.txt",
               false});
    run_sweep({"rename in the FAT32 root",
               32,
               34 * 1024,
               crowded(),
               {},
               "dorvik",
               {"C:\\README.TXT", "Lies mich zuerst, bitte.txt"},
               "/README.TXT",
               "/Lies mich zuerst, bitte.txt",
               false});
    run_sweep({"rename that changes the case only, FAT16",
               16,
               8192,
               crowded(),
               {},
               "dorvik",
               {"C:\\Ordner\\kurz.txt", "Kurz.txt"},
               "/Ordner/KURZ.TXT",
               "/Ordner/Kurz.txt",
               false});
}

TEST(WriteOrder, RenameDirectory) {
    run_sweep({"rename a directory to a longer name, FAT12",
               12,
               1440,
               crowded(),
               {},
               "dorvik",
               {"C:\\Ordner\\Unter", "Unterverzeichnis mit neuem Namen"},
               "/Ordner/Unter",
               "/Ordner/Unterverzeichnis mit neuem Namen",
               true});
    run_sweep({"rename a directory of 60 files to a shorter name, FAT32",
               32,
               34 * 1024,
               full_directory(60),
               {},
               "dorvik",
               {"C:\\Sammlung mit langem Namen", "S"},
               "/Sammlung mit langem Namen",
               "/S",
               false});
    run_sweep({"rename a directory, FAT16",
               16,
               8192,
               full_directory(20),
               {},
               "dorvik",
               {"C:\\Sammlung mit langem Namen", "Die Sammlung, umbenannt und etwas l\xC3\xA4nger"},
               "/Sammlung mit langem Namen",
               "/Die Sammlung, umbenannt und etwas l\xC3\xA4nger",
               false});
}

// The target holds older versions of the files; the copy replaces them.
std::vector<Item> old_versions() {
    return with(bystanders, {{"/Ziel/", ""},
                             {"/Ziel/klein.txt", rb::content(200, 50)},
                             {"/Ziel/Gro\xC3\237e Datei.bin", rb::content(5000, 51)},
                             {"/Ziel/Nachbar.txt", rb::content(800, 52)}});
}

const std::vector<Item> new_versions = {
    {"/klein.txt", rb::content(300, 60)},
    {"/Gro\xC3\237e Datei.bin", rb::content(9000, 61)},
};

TEST(WriteOrder, OverwriteSmallFile) {
    run_sweep({"replace a file of one cluster, FAT16",
               16,
               8192,
               old_versions(),
               new_versions,
               "pelkon",
               {"/y", "D:\\klein.txt", "C:\\Ziel"},
               "",
               "",
               true});
    run_sweep({"replace a file of one cluster without the cache, FAT12",
               12,
               1440,
               old_versions(),
               new_versions,
               "pelkon",
               {"/y", "/c", "D:\\klein.txt", "C:\\Ziel"},
               "",
               "",
               true});
}

TEST(WriteOrder, OverwriteLargeFile) {
    run_sweep({"replace a file of many clusters, FAT32",
               32,
               34 * 1024,
               old_versions(),
               new_versions,
               "pelkon",
               {"/y", "D:\\Gro\xC3\237e Datei.bin", "C:\\Ziel"},
               "",
               "",
               false});
    run_sweep({"replace a file of many clusters without the cache, FAT16",
               16,
               8192,
               old_versions(),
               new_versions,
               "pelkon",
               {"/y", "/c", "D:\\Gro\xC3\237e Datei.bin", "C:\\Ziel"},
               "",
               "",
               true});
    run_sweep({"replace two files, FAT12",
               12,
               1440,
               old_versions(),
               new_versions,
               "pelkon",
               {"/y", "D:\\*", "C:\\Ziel"},
               "",
               "",
               false});
}

// The directory programs, under the same judge: the new directory is never
// on the disk without its "." and "..", the removed one never leaves an
// entry on freed clusters.
TEST(WriteOrder, MakeAndRemoveDirectory) {
    run_sweep({"make a directory that grows its parent, FAT16",
               16,
               8192,
               crowded(),
               {},
               "bimrel",
               {"C:\\Ordner\\Ein neues Verzeichnis mit einem sehr langen Namen"},
               "",
               "",
               false});
    run_sweep({"remove a directory, FAT12",
               12,
               1440,
               with(crowded(), {{"/Ordner/Leer mit langem Namen/", ""}}),
               {},
               "fentor",
               {"C:\\Ordner\\Leer mit langem Namen"},
               "",
               "",
               true});
    run_sweep({"remove a directory in the FAT32 root",
               32,
               34 * 1024,
               with(crowded(), {{"/Leer/", ""}}),
               {},
               "fentor",
               {"C:\\Leer"},
               "",
               "",
               false});
}

}  // namespace
