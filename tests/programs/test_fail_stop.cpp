// A failed sector write ends the run: every writing program, with the sector
// cache on and with /c, run once with each sector that its run writes
// failing (FAT sectors of either copy, directory sectors, file data) and once
// cut off after each of its writes. The run ends with exit code 1 (the cut:
// the power cut's status) after exactly one write error and without "Ok",
// nothing after it reaches the disk, every file the run did not delete is there with its
// bytes, and fsck.fat finds at worst what an interrupted run may leave.
//
// The FAT12 fixture puts the entries that straddle two FAT sectors where the
// runs change them: a directory whose only cluster (341) has its entry
// across FAT sectors 0 and 1 and grows when one more long name is added, a
// file whose chain runs through cluster 682 (across FAT sectors 1 and 2),
// and the free space from just before cluster 1365 (across sectors 3 and 4)
// on. A FAT32 fixture with the same names adds the FSInfo sector.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "robust_support.h"

namespace fs = std::filesystem;

namespace {

using rb::Item;

constexpr uint32_t cluster_bytes = 512;

std::string clusters(uint32_t n, unsigned seed) { return rb::content(n * cluster_bytes, seed); }

// Clusters 2..340 Gross.bin, 341 Ziel (15 of its 16 slots used), 342..680
// Fuell.bin, 681..683 Quer.bin, 684..1362 Rest.bin, 1363 Leer; free from
// 1364 on.
// The same names on FAT32, where the FSInfo sector changes too.
std::vector<Item> plain_tree() {
    std::vector<Item> items = {{"/Ziel/", ""}};
    for (int i = 0; i < 13; ++i) items.push_back({"/Ziel/A" + std::to_string(i) + ".TXT", ""});
    items.push_back({"/Quer.bin", clusters(3, 3)});
    items.push_back({"/Leer/", ""});
    return items;
}

std::vector<Item> straddle_tree() {
    std::vector<Item> items = {{"/Gross.bin", clusters(339, 1)}, {"/Ziel/", ""}};
    for (int i = 0; i < 13; ++i) items.push_back({"/Ziel/A" + std::to_string(i) + ".TXT", ""});
    items.push_back({"/Fuell.bin", clusters(339, 2)});
    items.push_back({"/Quer.bin", clusters(3, 3)});
    items.push_back({"/Rest.bin", clusters(679, 4)});
    items.push_back({"/Leer/", ""});
    return items;
}

const std::vector<Item> source_tree = {
    {"/Quelle/", ""},
    {"/Quelle/Eine Datei mit langem Namen.txt", rb::content(1400, 10)},
    {"/Quelle/Zweite.doc", rb::content(700, 11)},
};

struct Case {
    std::string name;
    std::vector<std::string> args;  // without /c
    std::string input;
    bool takes_cache_option;  // /c is an option of the program; the others run with the cache on only
};

const Case cases[] = {
    {"pelkon", {"D:\\Quelle\\*", "C:\\Ziel"}, "", true},
    {"rasmet", {"C:\\Quer.bin"}, "", true},
    {"bimrel", {"C:\\Ziel\\Ein neues Verzeichnis"}, "", false},
    {"fentor", {"C:\\Leer"}, "", false},
    {"dorvik", {"C:\\Quer.bin", "Ein l\x84ngerer Name f\x81r die Datei.bin"}, "", false},
};

int count_of(const std::string& text, const std::string& what) {
    int n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

class FailStop : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new wt::ScratchDir();
        base12_ = dir_->file("base12.img");
        wt::make_fat_image(base12_, 12, 1440, "-s 1 -S 512");
        std::string problem = rb::populate(base12_, dir_->file("staging.tmp"), straddle_tree());
        base32_ = dir_->file("base32.img");
        wt::make_fat_image(base32_, 32, 34 * 1024, "-s 1 -S 512");
        if (problem.empty()) problem = rb::populate(base32_, dir_->file("staging.tmp"), plain_tree());
        source_ = dir_->file("source.img");
        wt::make_fat_image(source_, 12, 1440, "-s 1 -S 512");
        if (problem.empty()) problem = rb::populate(source_, dir_->file("staging.tmp"), source_tree);
        if (!problem.empty()) throw std::runtime_error(problem);
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }

    // The program on a copy of the fixture; the copy's path in `image`.
    wt::CommandResult run(const Case& c, const std::string& base, bool cache_off, const rb::Env& extra,
                          const std::string& image) {
        rb::copy_image(base, image);
        rb::Env env{{"WENDEL_DRIVE_C", image}, {"WENDEL_DRIVE_D", source_}};
        for (const auto& [k, v] : extra) env[k] = v;
        std::vector<std::string> args = c.args;
        if (cache_off) args.insert(args.begin(), "/c");
        return rb::run(c.name, args, env, c.input, 30);
    }

    void sweep(const Case& c, bool cache_off) {
        for (const std::string& base : {base12_, base32_}) sweep(c, base, cache_off);
    }

    void sweep(const Case& c, const std::string& fixture, bool cache_off) {
        const std::string tag = c.name + (cache_off ? "-c-" : "-") + fs::path(fixture).stem().string();
        SCOPED_TRACE(tag);
        const std::string whole = dir_->file(tag + "-whole.img");
        const wt::CommandResult clean = run(c, fixture, cache_off, {}, whole);
        ASSERT_EQ(clean.exit_code, 0) << clean.out << clean.err;
        const rb::Files before = rb::walk_image(fixture).nodes;
        const rb::Files after = rb::walk_image(whole).nodes;
        ASSERT_NE(before, after) << "the run changes nothing";

        // Every sector the clean run changed, made to fail, and every cut.
        const std::string a = wt::read_file(fixture), b = wt::read_file(whole);
        std::vector<rb::Env> faults;
        for (std::size_t s = 0; s * 512 < a.size(); ++s)
            if (a.compare(s * 512, 512, b, s * 512, 512) != 0)
                faults.push_back({{"WENDEL_FAIL_WRITE_C", std::to_string(s)}});
        ASSERT_FALSE(faults.empty());
        for (int k = 1; k <= 400; ++k) faults.push_back({{"WENDEL_CRASH_AFTER_WRITES", std::to_string(k)}});

        std::mutex lock;
        std::vector<std::string> failures;
        std::vector<bool> ran_through(faults.size(), false);
        auto one = [&](std::size_t i) {
            const std::string image = dir_->file(tag + std::to_string(i) + ".img");
            const bool cut = faults[i].count("WENDEL_CRASH_AFTER_WRITES") != 0;
            const wt::CommandResult r = run(c, fixture, cache_off, faults[i], image);
            std::string bad;
            if (cut && r.exit_code == 0) {
                ran_through[i] = true;  // fewer writes than the cut point
            } else if (cut) {
                if (r.exit_code != rb::power_cut_status) bad += "ended with " + std::to_string(r.exit_code) + "\n";
            } else {
                if (r.exit_code != 1) bad += "exit code " + std::to_string(r.exit_code) + ", not 1\n";
                const int errors = count_of(r.out, "Schreibfehler");
                if (errors != 1)
                    bad += std::to_string(errors) + " write errors, not 1: a write went on after the failure\n";
                // The success word of bimrel, fentor and dorvik is not
                // printed by a run whose write failed, before or after it.
                if (r.out.find("Ok") != std::string::npos) bad += "\"Ok\" in a run whose write failed\n";
            }
            bad += rb::judge(image, before, after);
            std::lock_guard<std::mutex> g(lock);
            if (!bad.empty())
                failures.push_back(faults[i].begin()->first + "=" + faults[i].begin()->second + ":\n" + bad + r.out);
            fs::remove(image);
        };
        const std::size_t workers = std::max(2u, std::thread::hardware_concurrency() / 2);
        for (std::size_t at = 0; at < faults.size(); at += workers) {
            // The cuts stop at the first that the run no longer reaches.
            if (at > 0 && ran_through[at - 1]) break;
            std::vector<std::thread> pool;
            for (std::size_t k = at; k < faults.size() && k < at + workers; ++k) pool.emplace_back(one, k);
            for (auto& t : pool) t.join();
        }
        EXPECT_TRUE(std::any_of(ran_through.begin(), ran_through.end(), [](bool x) { return x; }))
            << "the cuts did not reach the end of the run";
        for (const std::string& f : failures) ADD_FAILURE() << f;
    }

    static wt::ScratchDir* dir_;
    static std::string base12_, base32_, source_;
};

wt::ScratchDir* FailStop::dir_ = nullptr;
std::string FailStop::base12_, FailStop::base32_, FailStop::source_;

TEST_F(FailStop, CopyAndDeleteWithTheCacheOnAndOff) {
    for (const Case& c : cases) {
        if (!c.takes_cache_option) continue;
        sweep(c, false);
        sweep(c, true);
    }
}

TEST_F(FailStop, MakeRemoveAndRenameDirectories) {
    for (const Case& c : cases)
        if (!c.takes_cache_option) sweep(c, false);
}

}  // namespace
