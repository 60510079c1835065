// Power cuts: a tree copy, a tree delete, renames and directory creations
// are cut off after every single sector write they make (the platform ends
// the process with status 137 right after the N-th write reached the
// image), and each image left behind is read without the library: no
// cross-linked chain, no entry on a free cluster, no directory without its
// "." and "..", every file and directory that the run does not delete still
// there (a replaced one as the old or the complete new file, a renamed one
// under its old or its new name), every file that is there either the old
// one or the complete new one, and fsck.fat finding at worst what an
// interrupted run may leave (see rb::judge).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "robust_support.h"

namespace fs = std::filesystem;

namespace {

using rb::Files;
using rb::Item;

struct Scenario {
    std::string name;
    int fat_bits;
    int size_kib;
    std::vector<Item> target;  // what the target image holds before the run
    std::vector<Item> source;  // D:, for copies; empty: no second drive
    std::string program;
    std::vector<std::string> args;
    std::string input;
    rb::Env env;
    rb::Intent intent = {};  // what the run renames; leeway of today's order
};

void run_scenario(const Scenario& sc) {
    SCOPED_TRACE(sc.name);
    wt::ScratchDir work;
    const std::string base = work.file("base.img");
    wt::make_fat_image(base, sc.fat_bits, sc.size_kib, "-s 1 -S 512");
    ASSERT_EQ(rb::populate(base, work.file("staging.tmp"), sc.target), "");
    std::string source;
    if (!sc.source.empty()) {
        source = work.file("source.img");
        wt::make_fat_image(source, 12, 2048, "-s 2 -S 512");
        ASSERT_EQ(rb::populate(source, work.file("staging.tmp"), sc.source), "");
    }
    ASSERT_TRUE(rb::walk_image(base).problems.empty()) << rb::join(rb::walk_image(base).problems);

    auto env_for = [&](const std::string& image, long cut) {
        rb::Env env = sc.env;
        env["WENDEL_DRIVE_C"] = image;
        if (!source.empty()) env["WENDEL_DRIVE_D"] = source;
        if (cut > 0) env["WENDEL_CRASH_AFTER_WRITES"] = std::to_string(cut);
        return env;
    };

    // The run as it ends without a cut.
    const std::string whole = work.file("whole.img");
    rb::copy_image(base, whole);
    const wt::CommandResult clean = rb::run(sc.program, sc.args, env_for(whole, 0), sc.input);
    ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    std::string report;
    ASSERT_TRUE(wt::fsck_clean(whole, &report)) << report;
    ASSERT_TRUE(rb::walk_image(whole).problems.empty()) << rb::join(rb::walk_image(whole).problems);
    const Files before = rb::walk_image(base).nodes;
    const Files after = rb::walk_image(whole).nodes;
    ASSERT_NE(before, after) << "the run changed nothing";

    // Cut after write 1, 2, ... until a run ends by itself; several runs at
    // a time.
    std::mutex lock;
    std::map<long, std::string> failures;
    long last_cut = 0;
    bool finished = false;
    const long batch = std::max(2u, std::thread::hardware_concurrency() / 2);
    for (long first = 1; !finished && first < 20000; first += batch) {
        std::vector<std::thread> workers;
        std::vector<int> status(batch, 0);
        for (long k = 0; k < batch; ++k) {
            workers.emplace_back([&, k] {
                const long cut = first + k;
                const std::string image = work.file("cut" + std::to_string(cut) + ".img");
                rb::copy_image(base, image);
                const wt::CommandResult r = rb::run(sc.program, sc.args, env_for(image, cut), sc.input);
                status[k] = r.exit_code;
                std::string verdict;
                if (r.exit_code == rb::power_cut_status) {
                    verdict = rb::judge(image, before, after, sc.intent);
                } else if (r.exit_code != 0) {
                    verdict = "ended with " + std::to_string(r.exit_code) + "\n" + r.out + r.err;
                }
                std::lock_guard<std::mutex> g(lock);
                if (!verdict.empty())
                    failures[cut] = verdict;
                else
                    fs::remove(image);
            });
        }
        for (auto& t : workers) t.join();
        for (long k = 0; k < batch; ++k) {
            if (status[k] == rb::power_cut_status) {
                last_cut = first + k;
            } else {
                finished = true;
                break;
            }
        }
    }
    EXPECT_TRUE(finished);
    EXPECT_GT(last_cut, 0) << "the run wrote nothing";
    std::printf("%s: cut at each of %ld sector writes\n", sc.name.c_str(), last_cut);
    for (const auto& [cut, verdict] : failures) {
        if (cut > last_cut + 1) continue;  // past the end: the same as the whole run
        ADD_FAILURE() << sc.name << ": cut after write " << cut << " of " << last_cut << ":\n" << verdict;
    }
}

std::vector<Item> with(std::vector<Item> a, const std::vector<Item>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<Item> bystanders = {
    {"/Bestand/", ""},
    {"/Bestand/Brief an die Bank.txt", rb::content(1300, 1)},
    {"/Bestand/leer.txt", ""},
    {"/Bestand/Gr\xC3\xB6\xC3\237e \xC3\xA4 \xC3\xB6 \xC3\xBC.dat", rb::content(5000, 2)},
    {"/README.TXT", rb::content(333, 3)},
};

// A source tree with long names, umlauts, an empty directory, a deeper
// level and a directory of many entries (it grows beyond its first cluster).
std::vector<Item> copy_source() {
    std::vector<Item> s = {
        {"/Quelle/", ""},
        {"/Quelle/Erste Datei mit einem langen Namen.txt", rb::content(3000, 10)},
        {"/Quelle/zweite.dat", rb::content(10, 11)},
        {"/Quelle/M\xC3\xBCller & S\xC3\xB6hne.doc", rb::content(1500, 12)},
        {"/Quelle/Unter Verzeichnis/", ""},
        {"/Quelle/Unter Verzeichnis/a.txt", rb::content(600, 13)},
        {"/Quelle/Unter Verzeichnis/Tiefer/", ""},
        {"/Quelle/Unter Verzeichnis/Tiefer/b b b.txt", rb::content(2100, 14)},
        {"/Quelle/Leeres Verzeichnis/", ""},
        {"/Quelle/Viele/", ""},
    };
    for (int i = 0; i < 12; ++i)
        s.push_back({"/Quelle/Viele/Eintrag mit langem Namen Nummer " + std::to_string(i) + ".txt",
                     rb::content(std::size_t(i * 90), 20 + unsigned(i))});
    return s;
}

TEST(PowerCut, TreeCopy) {
    const std::vector<Item> target = with(bystanders, {{"/Ziel/", ""}, {"/Ziel/Schon da.txt", rb::content(700, 4)}});
    run_scenario({"copy into a subdirectory, FAT16",
                  16,
                  8192,
                  target,
                  copy_source(),
                  "pelkon",
                  {"/s", "D:\\Quelle\\*", "C:\\Ziel"},
                  "",
                  {}});
    run_scenario({"copy into a subdirectory, FAT12",
                  12,
                  1440,
                  target,
                  copy_source(),
                  "pelkon",
                  {"/s", "D:\\Quelle\\*", "C:\\Ziel"},
                  "",
                  {}});
}

// The FAT32 root is a chain like any other: the copy makes it grow, and the
// new root cluster lies in another FAT sector than the root's first (a big
// file before it takes the clusters of the first FAT sector).
TEST(PowerCut, TreeCopyGrowsTheRootAcrossFatSectors) {
    const std::vector<Item> target = {{"/Gross.bin", rb::content(90000, 5)}, {"/Klein.txt", rb::content(40, 6)}};
    run_scenario({"copy into the FAT32 root",
                  32,
                  34 * 1024,
                  target,
                  copy_source(),
                  "pelkon",
                  {"/s", "D:\\Quelle\\*", "C:\\"},
                  "",
                  {}});
}

// A cache of one block (91 pages) is full long before the copy ends (50
// source and 50 target directories of a sector each): pages are evicted and
// written back in the middle of the run, also while a file's data moves.
TEST(PowerCut, TreeCopyWithEvictions) {
    std::vector<Item> source{{"/Quelle/", ""}};
    for (int d = 0; d < 50; ++d) {
        const std::string dir = "/Quelle/Verzeichnis " + std::to_string(d) + "/";
        source.push_back({dir, ""});
        for (int f = 0; f < 3; ++f) source.push_back({dir + "leere Datei " + std::to_string(f) + ".txt", ""});
        if (d % 10 == 5) source.push_back({dir + "Gro\xC3\x9F.bin", rb::content(9000, unsigned(d))});
    }
    run_scenario({"copy with a small cache",
                  16,
                  8192,
                  bystanders,
                  source,
                  "pelkon",
                  {"/s", "D:\\Quelle\\*", "C:\\"},
                  "",
                  {{"WENDEL_VM_BLOCKS", "1"}}});
}

// With /y the copy replaces the files of an older copy of the tree: each old
// entry and its clusters go, and the new file takes the same slots.
TEST(PowerCut, TreeCopyReplacesFiles) {
    std::vector<Item> target = bystanders;
    unsigned seed = 500;
    for (const Item& item : copy_source()) {
        Item old = item;
        old.path = "/Ziel" + item.path.substr(7);
        if (old.path.back() != '/') old.bytes = rb::content(old.bytes.size() / 2 + 100, seed++);
        target.push_back(old);
    }
    const rb::Intent replacing{{}, false, false};
    run_scenario({"copy over an older copy",
                  16,
                  8192,
                  target,
                  copy_source(),
                  "pelkon",
                  {"/s", "/y", "D:\\Quelle\\*", "C:\\Ziel"},
                  "",
                  {},
                  replacing});
    run_scenario({"copy over an older copy without the cache",
                  12,
                  1440,
                  target,
                  copy_source(),
                  "pelkon",
                  {"/s", "/y", "/c", "D:\\Quelle\\*", "C:\\Ziel"},
                  "",
                  {},
                  replacing});
}

// Without the cache every change goes to the disk at once, in the order in
// which the library makes it.
TEST(PowerCut, WithoutTheCache) {
    const std::vector<Item> target = with(bystanders, {{"/Ziel/", ""}, {"/Ziel/Schon da.txt", rb::content(700, 4)}});
    run_scenario({"copy without the cache",
                  16,
                  8192,
                  target,
                  copy_source(),
                  "pelkon",
                  {"/s", "/c", "D:\\Quelle\\*", "C:\\Ziel"},
                  "",
                  {}});
    std::vector<Item> tree = with(bystanders, copy_source());
    for (Item& item : tree)
        if (item.path.rfind("/Quelle", 0) == 0) item.path = "/Baum" + item.path.substr(7);
    run_scenario({"delete without the cache", 12, 1440, tree, {}, "rasmet", {"/s", "/c", "C:\\Baum\\*"}, "j\n", {}});
    run_scenario(
        {"delete without the cache, FAT32", 32, 34 * 1024, tree, {}, "rasmet", {"/s", "/c", "C:\\Baum\\*"}, "j\n", {}});
    run_scenario({"copy without the cache, FAT12",
                  12,
                  1440,
                  target,
                  copy_source(),
                  "pelkon",
                  {"/s", "/c", "D:\\Quelle\\*", "C:\\Ziel"},
                  "",
                  {}});
}

TEST(PowerCut, TreeDelete) {
    std::vector<Item> target = with(bystanders, copy_source());
    for (Item& item : target)
        if (item.path.rfind("/Quelle", 0) == 0) item.path = "/Baum" + item.path.substr(7);
    run_scenario({"delete a tree, FAT16", 16, 8192, target, {}, "rasmet", {"/s", "C:\\Baum\\*"}, "j\n", {}});
    run_scenario({"delete a tree, FAT32", 32, 34 * 1024, target, {}, "rasmet", {"/s", "C:\\Baum\\*"}, "j\n", {}});
}

// A subdirectory of one-sector clusters (16 slots): the old entry sits in
// its first cluster, the new and longer name only fits at the end, in a
// cluster the directory has to grow.
std::vector<Item> crowded_directory() {
    std::vector<Item> items = with(bystanders, {{"/Ordner/", ""}, {"/Ordner/kurz.txt", rb::content(900, 7)}});
    for (int i = 0; i < 6; ++i)
        items.push_back({"/Ordner/F" + std::to_string(i) + ".TXT", rb::content(50, 30 + unsigned(i))});
    items.push_back({"/Ordner/Unter/", ""});
    items.push_back({"/Ordner/Unter/drin.txt", rb::content(1000, 8)});
    return items;
}

TEST(PowerCut, Rename) {
    const std::vector<Item> target = crowded_directory();
    const std::string longer = "ein viel l\xC3\xA4ngerer Name, der nicht mehr in den ersten Cluster passt.txt";
    run_scenario({"rename a file into a grown directory",
                  16,
                  8192,
                  target,
                  {},
                  "dorvik",
                  {"C:\\Ordner\\kurz.txt", longer},
                  "",
                  {{"WENDEL_CONSOLE", "utf8"}},
                  {{{"/Ordner/KURZ.TXT", "/Ordner/" + longer}}, false, false}});
    run_scenario({"rename a directory",
                  12,
                  1440,
                  target,
                  {},
                  "dorvik",
                  {"C:\\Ordner\\Unter", "Unterverzeichnis mit neuem Namen"},
                  "",
                  {},
                  {{{"/Ordner/Unter", "/Ordner/Unterverzeichnis mit neuem Namen"}}, false, false}});
    run_scenario({"rename in the FAT32 root",
                  32,
                  34 * 1024,
                  target,
                  {},
                  "dorvik",
                  {"C:\\README.TXT", "Lies mich zuerst, bitte.txt"},
                  "",
                  {},
                  {{{"/README.TXT", "/Lies mich zuerst, bitte.txt"}}, false, false}});
}

// The directory's slots in its parent (a long name whose run begins in the
// sector before its 8.3 slot), its cluster, the FAT32 free count.
TEST(PowerCut, RemoveDirectory) {
    std::vector<Item> target = crowded_directory();
    target.push_back({"/Ordner/Ein leeres Verzeichnis mit einem langen Namen/", ""});
    target.push_back({"/Leer/", ""});
    run_scenario({"remove a directory with a long name, FAT16",
                  16,
                  8192,
                  target,
                  {},
                  "fentor",
                  {"C:\\Ordner\\Ein leeres Verzeichnis mit einem langen Namen"},
                  "",
                  {}});
    run_scenario({"remove a directory from the FAT32 root", 32, 34 * 1024, target, {}, "fentor", {"C:\\Leer"}, "", {}});
    run_scenario({"remove a directory, FAT12",
                  12,
                  1440,
                  target,
                  {},
                  "fentor",
                  {"C:\\Ordner\\Ein leeres Verzeichnis mit einem langen Namen"},
                  "",
                  {}});
}

TEST(PowerCut, MakeDirectory) {
    const std::vector<Item> target = crowded_directory();
    run_scenario({"make a directory that grows its parent",
                  16,
                  8192,
                  target,
                  {},
                  "bimrel",
                  {"C:\\Ordner\\Ein neues Verzeichnis mit einem sehr langen Namen"},
                  "",
                  {}});
    run_scenario(
        {"make a directory in the FAT32 root", 32, 34 * 1024, target, {}, "bimrel", {"C:\\Neues Verzeichnis"}, "", {}});
    run_scenario({"make a directory, FAT12", 12, 1440, target, {}, "bimrel", {"C:\\Bestand\\Neu"}, "", {}});
}

}  // namespace
