// The FAT32 root as the ".." entry of a first-level directory names it:
// start cluster 0. Removal, free-slot search, creation and directory growth
// there must walk and grow the chain from the root cluster; FAT entries 0
// and 1 are media and state marks, and linking a cluster into entry 0
// destroys the volume. Images from mkfs.fat with one-sector clusters (16
// slots each), filled by mtools, whose root chain is not contiguous: mtools
// grows the root behind the clusters of the files it has just copied.
#include <algorithm>
#include <filesystem>
#include <set>

#include "kinds/kinds.h"
#include "write_fixture.h"

namespace fatwrite {
namespace {

class RootZero : public WriteTest {
  protected:
    uint32_t per_cluster() const { return volume.dir_entries_per_sector * volume.sectors_per_cluster; }

    // A FAT32 image whose root holds EBENE1 (slot 0), then `names` in order;
    // then `gone` is deleted and `after` copied, into the first free runs.
    // Files hold one byte unless `sizes` gives another length (1500 bytes:
    // three clusters). Mounted, with the sector cache or without it (then
    // no directory index answers the searches and every walk is the
    // library's own); the FAT heads are taken as they are now. (mcopy
    // refuses a name whose run would need two new clusters of the root, so
    // such a run is made in the slots of files deleted before.)
    void setup(const std::vector<std::string>& names, const std::map<std::string, size_t>& sizes,
               const std::vector<std::string>& gone = {}, const std::vector<std::string>& after = {},
               bool cache = true) {
        unmount();
        image = make_image(32, 34 * 1024, "-s 1");
        ASSERT_EQ(mtools("mmd", "::/EBENE1").exit_code, 0);
        int host_dirs = 0;
        auto copy = [&](const std::vector<std::string>& files) {
            if (files.empty()) return;
            std::string args;
            for (const std::string& name : files) {
                std::string host = dir.file("put" + std::to_string(host_dirs++));
                std::filesystem::create_directories(host);
                host += "/" + name;
                auto size = sizes.find(name);
                wt::write_file(host, std::string(size == sizes.end() ? 1 : size->second, 'd'));
                args += wt::quote(host) + " ";
            }
            wt::CommandResult r = mtools("mcopy", args + "::/");
            ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
        };
        copy(names);
        ASSERT_FALSE(HasFatalFailure());
        for (const std::string& name : gone) ASSERT_EQ(mtools("mdel", wt::quote("::/" + name)).exit_code, 0);
        copy(after);
        ASSERT_FALSE(HasFatalFailure());
        expected = {"EBENE1"};
        expected.insert(names.begin(), names.end());
        for (const std::string& name : gone) expected.erase(name);
        expected.insert(after.begin(), after.end());
        mount(image);
        if (!cache) {
            cache_shutdown();
            cache_disabled = 1;
            cache_start();
            ASSERT_EQ(mount_volume(2, volume), 0);
        }
        ASSERT_EQ(volume.fat_type, fat32);
        ASSERT_EQ(volume.sectors_per_cluster, 1u);
        heads = fat_heads();
        root0 = dot_dot();
    }

    // The ".." entry of EBENE1: the root as the library meets it on the way
    // up from a first-level directory.
    EntryInfo dot_dot() {
        EntryInfo sub = find(root(), "EBENE1");
        EXPECT_TRUE(sub.attributes & attr_directory);
        DirCursor cursor = fresh_cursor(sub);
        for (;;) {
            EntryInfo e = read_dir_entry(volume, nullptr, &cursor, 0);
            if (e.long_name[0] == 0) break;
            if (std::string(e.short_base, 8) == "..      ") {
                EXPECT_EQ(e.start_cluster, 0u) << "mtools names the FAT32 root by cluster 0";
                return e;
            }
        }
        ADD_FAILURE() << "EBENE1 has no .. entry";
        return root();
    }

    // FAT entries 0 and 1 of every FAT copy, as bytes in the image.
    std::vector<uint8_t> fat_heads() const {
        std::vector<uint8_t> all;
        for (uint32_t copy = 0; copy < volume.fat_count; copy++) {
            std::vector<uint8_t> b =
                image_bytes((static_cast<uint64_t>(volume.reserved_sectors) + copy * volume.sectors_per_fat) *
                                volume.bytes_per_sector,
                            8);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }

    std::vector<uint32_t> chain_on_disk(uint32_t first) const {
        std::vector<uint32_t> chain;
        for (uint32_t c = first; c >= 2 && c < 0x0FFFFFF8 && chain.size() < 1000; c = fat_entry_on_disk(c) & 0x0FFFFFFF)
            chain.push_back(c);
        return chain;
    }

    std::vector<uint8_t> root_slots() const {
        std::vector<uint8_t> all;
        for (uint32_t c : chain_on_disk(volume.root_cluster)) {
            std::vector<uint8_t> b =
                image_bytes(static_cast<uint64_t>(cluster_to_sector(volume, c)) * volume.bytes_per_sector,
                            static_cast<size_t>(volume.sectors_per_cluster) * volume.bytes_per_sector);
            all.insert(all.end(), b.begin(), b.end());
        }
        return all;
    }

    // Slot number, from the root's first slot, just in front of a scan cursor.
    uint32_t slot_before(const DirCursor& cursor) const {
        std::vector<uint32_t> chain = chain_on_disk(volume.root_cluster);
        auto it = std::find(chain.begin(), chain.end(), cursor.cluster);
        EXPECT_NE(it, chain.end()) << "cursor cluster " << cursor.cluster << " not on the root chain";
        uint32_t ordinal = static_cast<uint32_t>(it - chain.begin());
        return ordinal * per_cluster() + cursor.sector_index * volume.dir_entries_per_sector + cursor.entry_index - 1;
    }

    // Written back; FAT entries 0 and 1 as before, fsck.fat clean, mdir
    // showing exactly the expected names.
    void expect_sound() {
        expect_clean();
        EXPECT_EQ(fat_heads(), heads) << "FAT entry 0 or 1 was written";
        EXPECT_EQ(wt::mdir_names(image, ""), expected);
    }

    void TearDown() override {
        WriteTest::TearDown();
        cache_disabled = 0;
    }

    std::set<std::string> expected;
    std::vector<uint8_t> heads;
    EntryInfo root0{};
};

std::vector<std::string> fillers(int n, int from = 1) {
    std::vector<std::string> out;
    for (int i = from; i < from + n; i++) {
        char name[32];
        snprintf(name, sizeof name, "F%02d.TXT", i);
        out.push_back(name);
    }
    return out;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string letters(size_t n) {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>((i % 2 ? 'a' : 'A') + i % 26);
    return s;
}

enum class RemoveBy { delete_file, remove_entry_and_chain, cursor_at_cluster_zero };

// Each name's long-name run begins `back` clusters of the root before its
// 8.3 slot; the run is found along the root chain from start cluster 0, and
// exactly its slots are marked, its three data clusters freed.
TEST_F(RootZero, RemovalFromTheRootByStartClusterZero) {
    const std::string across = "langer Name quer durch den Cluster";  // 3 long-name slots
    const std::string longest = letters(255);                         // 20 long-name slots
    const struct {
        const char* what;
        std::vector<std::string> names, gone, after;
        std::string target;
        uint32_t back;
        RemoveBy by;
    } cases[] = {
        {"run from the first cluster into the second",
         fillers(13),
         {},
         {across, "NACHHER.TXT"},
         across,
         1,
         RemoveBy::delete_file},
        {"same, removed at the cursor of the lookup",
         fillers(13),
         {},
         {across},
         across,
         1,
         RemoveBy::remove_entry_and_chain},
        // Slots 12 to 31 hold the long-name entries, slot 32 the 8.3 entry.
        {"255 characters, run two clusters back",
         fillers(32),
         fillers(21, 12),
         {longest, "NACHHER.TXT"},
         longest,
         2,
         RemoveBy::delete_file},
        {"255 characters, at the cursor of the lookup",
         fillers(32),
         fillers(21, 12),
         {longest},
         longest,
         2,
         RemoveBy::remove_entry_and_chain},
        {"run across the second and third cluster", fillers(29), {}, {across}, across, 1, RemoveBy::delete_file},
        {"cursor naming cluster 0 itself",
         fillers(3),
         {},
         {"zwanzig Zeichen lang"},
         "zwanzig Zeichen lang",
         0,
         RemoveBy::cursor_at_cluster_zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        setup(c.names, {{c.target, 1500}}, c.gone, c.after);
        if (HasFatalFailure()) return;
        DirCursor cursor{};
        EntryInfo e = find(root0, c.target, &cursor);
        ASSERT_STREQ(e.long_name, c.target.c_str());
        const uint32_t slot = slot_before(cursor);
        const uint32_t first = slot - long_entry_count(e);
        ASSERT_EQ(slot / per_cluster() - first / per_cluster(), c.back) << "slots " << first << " to " << slot;
        const std::vector<uint8_t> before = root_slots();
        ASSERT_EQ(before[first * 32], 0x40 | long_entry_count(e));
        const std::vector<uint32_t> data = chain_on_disk(e.start_cluster);
        ASSERT_EQ(data.size(), 3u);

        DirCursor at = cursor;
        at.entry_index = static_cast<uint16_t>(at.entry_index - 1);
        switch (c.by) {
            case RemoveBy::delete_file: delete_file(volume, c.target.c_str(), root0); break;
            case RemoveBy::remove_entry_and_chain: remove_entry_and_chain(volume, root0, at, e); break;
            case RemoveBy::cursor_at_cluster_zero:
                ASSERT_EQ(cursor.cluster, volume.root_cluster);
                at.cluster = 0;
                remove_entry_and_chain(volume, root0, at, e);
                break;
        }
        expected.erase(c.target);
        expect_sound();
        const std::vector<uint8_t> after = root_slots();
        ASSERT_EQ(after.size(), before.size()) << "the root chain changed";
        for (size_t i = 0; i < before.size(); i++) {
            const size_t s = i / 32;
            const bool marked = s >= first && s <= slot && i % 32 == 0;
            ASSERT_EQ(after[i], marked ? 0xE5 : before[i]) << "slot " << s << " byte " << i % 32;
        }
        for (uint32_t d : data) EXPECT_EQ(fat_entry_on_disk(d) & 0x0FFFFFFF, 0u) << "cluster " << d;
    }
}

// Creation into the root by start cluster 0, with and without the cache
// (the directory index): the free-run search reports the root's real
// clusters, growth links the new cluster behind the root's last one, and a
// replaced entry's own slots are found along the root chain.
TEST_F(RootZero, CreationAndGrowthOfTheRootByStartClusterZero) {
    const std::string across = "langer Name quer durch den Cluster";  // 3 long-name slots
    // With the root as cluster 0 and its chain before; adds to the names
    // that mdir is to show.
    using Act = std::function<void(Volume&, const EntryInfo&, const std::vector<uint32_t>&, std::set<std::string>&)>;
    const struct {
        const char* what;
        std::vector<std::string> names;  // after EBENE1
        size_t across_bytes;             // when `across` is among them
        uint32_t clusters_before, clusters_after;
        Act act;
    } cases[] = {
        {"both clusters full: a new cluster for a long name", fillers(31), 0, 2, 3,
         [](Volume& v, const EntryInfo& root0, const std::vector<uint32_t>&, std::set<std::string>& expected) {
             DirCursor cursor = fresh_cursor(root0);
             EXPECT_EQ(find_free_slots(v, cursor, 1), 1);
             EntryInfo e = file_record("neuer Name nach vollem Cluster");
             EXPECT_EQ(create_entry(v, root0, e, overwrite_never), create_ok);
             expected.insert("neuer Name nach vollem Cluster");
         }},
        {"one free slot at the end: the run continues into a new cluster", fillers(30), 0, 2, 3,
         [](Volume& v, const EntryInfo& root0, const std::vector<uint32_t>& chain, std::set<std::string>& expected) {
             DirCursor cursor = fresh_cursor(root0);
             EXPECT_EQ(find_free_slots(v, cursor, 4), 2);
             EXPECT_EQ(cursor.cluster, chain[1]);
             EXPECT_EQ(cursor.entry_index, 15);
             cursor = fresh_cursor(root0);
             EXPECT_EQ(find_free_slots(v, cursor, 1), 0);
             EXPECT_EQ(cursor.cluster, chain[1]);
             EntryInfo e = file_record("neuer Name nach vollem Cluster");
             EXPECT_EQ(create_entry(v, root0, e, overwrite_never), create_ok);
             expected.insert("neuer Name nach vollem Cluster");
         }},
        {"free slots in the second cluster are found there", fillers(20), 0, 2, 2,
         [](Volume& v, const EntryInfo& root0, const std::vector<uint32_t>& chain, std::set<std::string>& expected) {
             DirCursor cursor = fresh_cursor(root0);
             EXPECT_EQ(find_free_slots(v, cursor, 4), 0);
             EXPECT_EQ(cursor.cluster, chain[1]);
             EXPECT_EQ(cursor.entry_index, 5);
             EntryInfo e = file_record("passt in den zweiten");
             EXPECT_EQ(create_entry(v, root0, e, overwrite_never), create_ok);
             expected.insert("passt in den zweiten");
         }},
        {"a new directory in a full root", fillers(31), 0, 2, 3,
         [](Volume& v, const EntryInfo& root0, const std::vector<uint32_t>&, std::set<std::string>& expected) {
             EntryInfo d{};
             EXPECT_EQ(make_directory(v, root0, "Neues Verzeichnis", d), 0);
             expected.insert("Neues Verzeichnis");
         }},
        {"replacing a name whose run crosses into the second cluster",
         fillers(13) + std::vector<std::string>{across} + fillers(14, 14), 1500, 2, 2,
         [across](Volume& v, const EntryInfo& root0, const std::vector<uint32_t>&, std::set<std::string>&) {
             EntryInfo e = file_record(across);
             EXPECT_EQ(create_entry(v, root0, e, overwrite_files), create_ok);
         }},
        // The old entry owns no cluster and none is free: only its own slots,
        // found along the root chain, make room for the new one.
        {"replacing an empty file in a full root on a full disk",
         fillers(13) + std::vector<std::string>{across} + fillers(14, 14), 0, 2, 2,
         [across](Volume& v, const EntryInfo& root0, const std::vector<uint32_t>&, std::set<std::string>&) {
             DirCursor cursor = fresh_cursor(root0);
             EntryInfo sub = read_dir_entry(v, "EBENE1", &cursor, 1);
             EntryInfo big = file_record("alles andere");
             big.start_cluster = find_free_cluster(v);
             ChainPosition p{big.start_cluster, cluster_to_sector(v, big.start_cluster)};
             const uint32_t taken = allocate_chain(v, p, 0x0FFFFFFF, kind_file_data);
             EXPECT_GT(taken, 60000u);
             EXPECT_EQ(find_free_cluster(v), 0u);
             big.file_size = taken * v.bytes_per_sector;
             ASSERT_EQ(create_entry(v, sub, big, overwrite_never), create_ok);
             EntryInfo e = file_record(across);
             EXPECT_EQ(create_entry(v, root0, e, overwrite_files), create_ok);
         }},
    };
    for (bool cache : {true, false}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (cache ? "" : ", without the cache"));
            setup(c.names, {{across, c.across_bytes}}, {}, {}, cache);
            if (HasFatalFailure()) return;
            const std::vector<uint32_t> chain = chain_on_disk(volume.root_cluster);
            ASSERT_EQ(chain.size(), c.clusters_before);
            c.act(volume, root0, chain, expected);
            expect_sound();
            const std::vector<uint32_t> grown = chain_on_disk(volume.root_cluster);
            ASSERT_EQ(grown.size(), c.clusters_after);
            EXPECT_TRUE(std::equal(chain.begin(), chain.end(), grown.begin())) << "the old clusters stay first";
        }
    }
}

// A directory made in the root by start cluster 0 names the root by 0 in
// its ".." entry, and entries made inside it through that ".." land in the
// root.
TEST_F(RootZero, DirectoryMadeThroughDotDotIsUsableBothWays) {
    setup(fillers(15), {});  // the root's one cluster is full
    if (HasFatalFailure()) return;
    EntryInfo d{};
    ASSERT_EQ(make_directory(volume, root0, "Tiefer", d), 0);
    EntryInfo up{};
    DirCursor cursor = fresh_cursor(d);
    for (EntryInfo e; (e = read_dir_entry(volume, nullptr, &cursor, 0)).long_name[0] != 0;)
        if (std::string(e.short_base, 8) == "..      ") up = e;
    EXPECT_EQ(up.start_cluster, 0u);
    EntryInfo inner = file_record("drinnen im Tiefen");
    ASSERT_EQ(create_entry(volume, d, inner, overwrite_never), create_ok);
    EntryInfo outer = file_record("wieder oben im Stamm");
    ASSERT_EQ(create_entry(volume, up, outer, overwrite_never), create_ok);
    expected.insert({"Tiefer", "wieder oben im Stamm"});
    expect_sound();
    EXPECT_EQ(wt::mdir_names(image, "Tiefer"), std::set<std::string>{"drinnen im Tiefen"});
    std::vector<uint8_t> raw = image_bytes(static_cast<uint64_t>(cluster_to_sector(volume, d.start_cluster)) * 512, 64);
    EXPECT_EQ(std::string(raw.begin() + 32, raw.begin() + 43), "..         ");
    EXPECT_EQ(raw[32 + 20] | raw[32 + 21] | raw[32 + 26] | raw[32 + 27], 0);
    EXPECT_EQ(chain_on_disk(volume.root_cluster).size(), 2u);
}

}  // namespace
}  // namespace fatwrite
