// Failing disks and memory: every program, run once with each of the
// sectors it reads failing, each of the sectors it writes failing, and each
// of its far allocations failing (alone, and with every later one), ends by
// itself with exit code 0 or 1, never reports a failed write as success,
// and leaves a volume on which every file is the old or the complete new one
// and fsck.fat finds at worst lost clusters. The programs that only read
// never change the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "robust_support.h"

namespace fs = std::filesystem;

namespace {

using rb::Files;
using rb::Item;

struct Case {
    std::string name;
    int fat_bits;
    int size_kib;
    std::vector<Item> target;
    std::vector<Item> source;  // D:, for copies
    std::string program;
    std::vector<std::string> args;
    std::string input;
    bool reads_only;
    rb::Intent intent = {};  // what the run renames; leeway of today's order
};

struct Variant {
    std::string what;  // for the report
    rb::Env env;
    bool write_fails;  // a sector the run writes is made to fail
};

void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    wt::ScratchDir work;
    const std::string base = work.file("base.img");
    wt::make_fat_image(base, c.fat_bits, c.size_kib, "-s 1 -S 512");
    ASSERT_EQ(rb::populate(base, work.file("staging.tmp"), c.target), "");
    std::string source;
    if (!c.source.empty()) {
        source = work.file("source.img");
        wt::make_fat_image(source, 12, 1440, "-s 1 -S 512");
        ASSERT_EQ(rb::populate(source, work.file("staging.tmp"), c.source), "");
    }
    auto env_for = [&](const std::string& image) {
        rb::Env env{{"WENDEL_DRIVE_C", image}};
        if (!source.empty()) env["WENDEL_DRIVE_D"] = source;
        return env;
    };

    const std::string whole = work.file("whole.img");
    rb::copy_image(base, whole);
    const wt::CommandResult clean = rb::run(c.program, c.args, env_for(whole), c.input);
    ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
    const std::string base_bytes = wt::read_file(base), whole_bytes = wt::read_file(whole);
    if (c.reads_only) {
        ASSERT_EQ(base_bytes, whole_bytes);
    }
    const Files before = rb::walk_image(base).nodes;
    const Files after = rb::walk_image(whole).nodes;

    std::vector<Variant> variants;
    for (uint32_t s : rb::sectors_where(base_bytes, whole_bytes, false))
        variants.push_back(
            {"read of C: sector " + std::to_string(s), {{"WENDEL_FAIL_READ_C", std::to_string(s)}}, false});
    for (uint32_t s : rb::sectors_where(base_bytes, whole_bytes, true))
        variants.push_back(
            {"write of C: sector " + std::to_string(s), {{"WENDEL_FAIL_WRITE_C", std::to_string(s)}}, true});
    if (!source.empty()) {
        const std::string d = wt::read_file(source);
        for (uint32_t s : rb::sectors_where(d, d, false))
            variants.push_back(
                {"read of D: sector " + std::to_string(s), {{"WENDEL_FAIL_READ_D", std::to_string(s)}}, false});
    }

    std::mutex lock;
    std::vector<std::string> failures;
    // One variant: the run, and what it left.
    auto try_variant = [&](const Variant& v, int index, bool* same_as_clean) {
        const std::string image = work.file("v" + std::to_string(index) + ".img");
        rb::copy_image(base, image);
        rb::Env env = env_for(image);
        for (const auto& [k, val] : v.env) env[k] = val;
        const wt::CommandResult r = rb::run(c.program, c.args, env, c.input, 30);
        std::string bad;
        if (r.exit_code != 0 && r.exit_code != 1)
            bad += "ended with status " + std::to_string(r.exit_code) + " (a signal or the time limit)\n";
        if (v.write_fails && r.exit_code == 0) bad += "a failed write ended as a success\n";
        if (c.reads_only) {
            if (wt::read_file(image) != base_bytes) bad += "a reading program changed the image\n";
        } else {
            bad += rb::judge(image, before, after, c.intent);
        }
        if (same_as_clean) *same_as_clean = r.exit_code == 0 && r.out == clean.out;
        std::lock_guard<std::mutex> g(lock);
        if (!bad.empty()) failures.push_back(v.what + ":\n" + bad + "output:\n" + r.out + r.err);
        fs::remove(image);
    };
    auto run_all = [&](const std::vector<Variant>& list, int first_index) {
        const std::size_t workers = std::max(2u, std::thread::hardware_concurrency() / 2);
        for (std::size_t at = 0; at < list.size(); at += workers) {
            std::vector<std::thread> pool;
            for (std::size_t k = at; k < list.size() && k < at + workers; ++k)
                pool.emplace_back([&, k] { try_variant(list[k], first_index + int(k), nullptr); });
            for (auto& t : pool) t.join();
        }
    };
    run_all(variants, 0);

    // Allocation N fails, alone and with every later one, for every N up to
    // the last allocation of the run: the smallest N whose "N and every
    // later one" leaves the run as it is without faults (some allocations
    // have a way round their failure, so the single ones cannot tell).
    auto unharmed = [&](int n) {
        bool same = false;
        try_variant({"allocation " + std::to_string(n) + " and every later one",
                     {{"WENDEL_FAIL_ALLOC", std::to_string(n) + "+"}},
                     false},
                    300000 + n, &same);
        return same;
    };
    int high = 1;
    while (high < 100000 && !unharmed(high)) high *= 2;
    int low = high / 2;  // harmed, or 0
    while (high - low > 1) {
        const int mid = (low + high) / 2;
        (unharmed(mid) ? high : low) = mid;
    }
    // A normal run takes the first allocations (the start-up), the last 40
    // (the work itself) and every seventh between; the soak run takes all.
    std::vector<Variant> allocs;
    for (int n = 1; n < high; ++n) {
        if (!rb::soak() && n > 16 && n < high - 40 && n % 7 != 0) continue;
        allocs.push_back({"allocation " + std::to_string(n), {{"WENDEL_FAIL_ALLOC", std::to_string(n)}}, false});
        allocs.push_back({"allocation " + std::to_string(n) + " and every later one",
                          {{"WENDEL_FAIL_ALLOC", std::to_string(n) + "+"}},
                          false});
    }
    run_all(allocs, 200000);

    std::printf("%s: %zu failing sectors, %zu failing allocations\n", c.name.c_str(), variants.size(), allocs.size());
    for (const std::string& f : failures) ADD_FAILURE() << c.name << ": " << f;
}

const std::vector<Item> tree = {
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
    {"/Ordner/kurz.txt", rb::content(900, 7)},
    {"/Ordner/F0.TXT", rb::content(50, 30)},
    {"/Ordner/F1.TXT", rb::content(50, 31)},
    {"/Ordner/F2.TXT", rb::content(50, 32)},
    {"/Ordner/F3.TXT", rb::content(50, 33)},
    {"/Ordner/F4.TXT", rb::content(50, 34)},
    {"/Ordner/F5.TXT", rb::content(50, 35)},
    {"/Ordner/F6.TXT", rb::content(50, 36)},
    {"/Ordner/F7.TXT", rb::content(50, 37)},
    {"/Ziel/", ""},
    {"/Ziel/Schon da.txt", rb::content(700, 4)},
};

const std::vector<Item> source_tree = {
    {"/Quelle/", ""},
    {"/Quelle/Erste Datei mit einem langen Namen.txt", rb::content(3000, 10)},
    {"/Quelle/M\xC3\xBCller & S\xC3\xB6hne.doc", rb::content(1500, 12)},
    {"/Quelle/Unter/", ""},
    {"/Quelle/Unter/a.txt", rb::content(600, 13)},
    {"/Quelle/Unter/leer.txt", ""},
    {"/Quelle/Leeres Verzeichnis/", ""},
};

const std::string longer = "ein viel l\x84ngerer Name, der nicht mehr in den ersten Cluster passt.txt";

TEST(Faults, Copy) {
    run_case({"pelkon FAT16", 16, 8192, tree, source_tree, "pelkon", {"/s", "D:\\Quelle\\*", "C:\\Ziel"}, "", false});
}

TEST(Faults, Delete) {
    run_case({"rasmet FAT12", 12, 1440, tree, {}, "rasmet", {"/s", "C:\\Baum\\*"}, "j\n", false});
    run_case({"rasmet FAT32", 32, 34 * 1024, tree, {}, "rasmet", {"/s", "C:\\Baum\\*"}, "j\n", false});
}

// Without the cache every sector goes to the disk as the library changes
// it, so a failing read meets a run that has already written.
TEST(Faults, WithoutTheCache) {
    run_case({"pelkon /c FAT12",
              12,
              1440,
              tree,
              source_tree,
              "pelkon",
              {"/s", "/c", "D:\\Quelle\\*", "C:\\Ziel"},
              "",
              false});
    run_case({"rasmet /c FAT16", 16, 8192, tree, {}, "rasmet", {"/s", "/c", "C:\\Baum\\*"}, "j\n", false});
}

TEST(Faults, RenameMakeAndRemoveDirectory) {
    run_case({"dorvik FAT16",
              16,
              8192,
              tree,
              {},
              "dorvik",
              {"C:\\Ordner\\kurz.txt", longer},
              "",
              false,
              {{{"/Ordner/KURZ.TXT", "/Ordner/" + wt::cp850_to_utf8(longer)}}}});
    run_case({"bimrel FAT16",
              16,
              8192,
              tree,
              {},
              "bimrel",
              {"C:\\Ordner\\Ein neues Verzeichnis mit einem sehr langen Namen"},
              "",
              false});
    run_case({"fentor FAT12", 12, 1440, tree, {}, "fentor", {"C:\\Bestand\\Leer"}, "", false});
    run_case({"bimrel FAT32", 32, 34 * 1024, tree, {}, "bimrel", {"C:\\Neues Verzeichnis"}, "", false});
    run_case({"fentor FAT32", 32, 34 * 1024, tree, {}, "fentor", {"C:\\Bestand\\Leer"}, "", false});
}

TEST(Faults, ReadersNeverWrite) {
    run_case({"sirvan FAT16", 16, 8192, tree, {}, "sirvan", {"/s", "C:\\"}, "", true});
    run_case({"mevort FAT12", 12, 1440, tree, {}, "mevort", {"C:"}, "", true});
}

}  // namespace
