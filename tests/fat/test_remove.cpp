// Entry removal: long-name runs across sectors and clusters, refused
// removals that change nothing, release of sound and damaged chains, the
// empty-directory test and deletion by name.
#include "kinds/kinds.h"
#include "write_fixture.h"

namespace fatwrite {
namespace {

std::string name_of(size_t n, char first = 'a') {
    std::string s;
    for (size_t i = 0; i < n; i++) s += static_cast<char>(first + i % 26);
    return s;
}

class Remove : public WriteTest {
  protected:
    std::vector<uint8_t> slots_of(const EntryInfo& directory, uint32_t clusters = 1) {
        if (directory.start_cluster == 0 && volume.fat_type != fat32)
            return image_bytes(static_cast<uint64_t>(volume.first_root_sector) * volume.bytes_per_sector,
                               static_cast<size_t>(volume.root_sectors) * volume.bytes_per_sector);
        std::vector<uint8_t> all;
        ChainPosition p{directory.start_cluster, cluster_to_sector(volume, directory.start_cluster)};
        for (uint32_t i = 0; i < clusters; i++) {
            std::vector<uint8_t> c =
                image_bytes(static_cast<uint64_t>(p.first_sector) * volume.bytes_per_sector,
                            static_cast<size_t>(volume.sectors_per_cluster) * volume.bytes_per_sector);
            all.insert(all.end(), c.begin(), c.end());
            uint32_t next = fat_entry_on_disk(p.cluster) & 0x0FFFFFFF;
            p = ChainPosition{next, cluster_to_sector(volume, next)};
        }
        return all;
    }

    // Deletes name with delete_file and checks that exactly the slots
    // [first, last] were marked, all other bytes left as they were.
    void delete_and_expect(const EntryInfo& directory, const std::string& name, size_t first, size_t last,
                           uint32_t clusters = 1) {
        unmount();
        std::vector<uint8_t> before = slots_of(directory, clusters);
        mount(image);
        delete_file(volume, name.c_str(), directory);
        expect_clean();
        std::vector<uint8_t> after = slots_of(directory, clusters);
        ASSERT_EQ(before.size(), after.size());
        for (size_t i = 0; i < before.size(); i++) {
            size_t slot = i / 32;
            bool marked = slot >= first && slot <= last && i % 32 == 0;
            ASSERT_EQ(after[i], marked ? 0xE5 : before[i]) << "slot " << slot << " byte " << i % 32;
        }
        EXPECT_EQ(listing().find(name), std::string::npos);
    }

    std::vector<uint8_t> whole_image() const { return image_bytes(0, static_cast<size_t>(volume.total_sectors) * 512); }
};

TEST_F(Remove, PlainEntryLosesOnlyItsSlot) {
    mount(make_image(12, 1440));
    fill_short(root(), 3);
    delete_and_expect(root(), "F0001.TXT", 1, 1);
}

// The 8.3 slot is slot 1 of the root's second sector: number 1 lies in slot
// 0 there, number 0x42 in the last slot of the sector before.
TEST_F(Remove, RunReachesIntoThePreviousSector) {
    mount(make_image(12, 1440));
    fill_short(root(), 15);
    std::string name = name_of(20);
    file_with_data(root(), name, 2);
    delete_and_expect(root(), name, 15, 17);
}

// The same entry in the first sector of a subdirectory's second cluster.
TEST_F(Remove, RunReachesIntoThePreviousCluster) {
    mount(make_image(16, 8192, "-s 1"));
    EntryInfo sub{};
    ASSERT_EQ(make_directory(volume, root(), "sub", sub), 0);
    fill_short(sub, 13);
    std::string name = name_of(20);
    file_with_data(sub, name, 1);
    delete_and_expect(sub, name, 15, 17, 2);
}

// 255 characters: 20 long-name entries whose run begins two sectors (in a
// subdirectory with one-sector clusters: two clusters) before the 8.3 slot.
TEST_F(Remove, RunOfTwentyEntriesAcrossSeveralSectors) {
    mount(make_image(12, 1440));
    fill_short(root(), 12);
    std::string name = name_of(255, 'A');
    file_with_data(root(), name, 3);
    delete_and_expect(root(), name, 12, 32);

    mount(make_image(16, 8192, "-s 1"));
    EntryInfo sub{};
    ASSERT_EQ(make_directory(volume, root(), "tief", sub), 0);
    fill_short(sub, 10);
    file_with_data(sub, name, 3);
    delete_and_expect(sub, name, 12, 32, 3);
}

// Start cluster 0 names the FAT32 root: the run is found along its chain.
TEST_F(Remove, Fat32RootRunAcrossClusters) {
    mount(make_image(32, 34 * 1024, "-s 1"));
    fill_short(root(), 10);
    std::string name = name_of(255, 'A');
    file_with_data(root(), name, 2);
    EntryInfo fat32_root = root();
    fat32_root.start_cluster = volume.root_cluster;
    delete_and_expect(fat32_root, name, 10, 30, 2);
}

// A sector that cannot be read ends the run before a stale buffer is
// written anywhere: the image stays as it was.
TEST_F(Remove, FailedReadsEndBeforeAnythingIsWritten) {
    mount(make_image(12, 1440));
    volume.next_free_hint = 400;  // FAT sector 2 holds the entries of 400 to 402
    file_with_data(root(), "Daten", 3);
    unmount();
    std::vector<uint8_t> before = whole_image();
    const struct {
        const char* sector;
        std::function<void(Volume&)> body;
    } cases[] = {
        {"2", [](Volume& v) { delete_file(v, "Daten", root()); }},
        {"2",
         [](Volume& v) {
             ChainPosition p{400, cluster_to_sector(v, 400)};
             allocate_chain(v, p, 2, kind_file_data);
         }},
        {"19",
         [](Volume& v) {
             EntryInfo e = short_record("F0000", "TXT");
             remove_entry(v, root(), DirCursor{0, 0, 0, 6, 1, 0}, e);
         }},
    };
    for (const auto& c : cases) {
        mount(image, {{"WENDEL_FAIL_READ_C", c.sector}});
        int code = 0;
        std::string out = captured([&] { c.body(volume); }, &code);
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("Lesefehler"), std::string::npos) << out;
        unmount();
        EXPECT_EQ(whole_image(), before);
    }
}

TEST_F(Remove, DamagedRunIsRefusedBeforeAnythingChanges) {
    mount(make_image(12, 1440));
    fill_short(root(), 1);
    file_with_data(root(), "vierzehn Zeich", 2);  // two long-name entries, slots 1 to 3
    unmount();
    std::vector<uint8_t> before = whole_image();
    mount(image);

    struct Case {
        std::string claimed_name;  // gives the number of long-name entries expected
        uint16_t entry_index;      // cursor behind this slot
        const char* message;
    } cases[] = {
        // Three long-name entries claimed where two stand: slot 0 holds a
        // plain entry, sequence number wrong.
        {name_of(27), 4, "Verzeichnis besch\204digt! ScanDisk aufrufen!(35)\n"},
        // The run would begin before the first slot of the root.
        {name_of(14), 1, "Hauptverzeichnis ist besch\204digt! ScanDisk aufrufen!(31)\n"},
    };
    for (const Case& c : cases) {
        DirCursor at{0, 0, static_cast<uint16_t>(c.entry_index - 1), 6, 1, 0};
        EntryInfo e = find(root(), "vierzehn Zeich");
        snprintf(e.long_name, sizeof e.long_name, "%s", c.claimed_name.c_str());
        oem_to_ucs2(e.long_name, e.unicode_name);
        int code = 0;
        std::string out = captured([&] { remove_entry_and_chain(volume, root(), at, e); }, &code);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out, c.message);
    }
    unmount();
    EXPECT_EQ(whole_image(), before) << "neither the slots nor the chain may change";
    expect_clean();
}

TEST_F(Remove, ReleaseOfAnEmptyFileWritesNothing) {
    mount(make_image(32, 34 * 1024, "-s 1"));
    EntryInfo e = file_record("leer");
    ASSERT_EQ(create_entry(volume, root(), e, overwrite_never), create_ok);
    unmount();
    std::vector<uint8_t> before = whole_image();
    mount(image);
    EXPECT_EQ(release_chain(volume, e), 1);
    unmount();
    EXPECT_EQ(whole_image(), before);
}

// A chain that meets a free cluster, a bad-cluster mark, a number past the
// last cluster or itself again is not released: message 37, FAT unchanged.
TEST_F(Remove, DamagedChainsStopWithMessage37) {
    struct Case {
        const char* what;
        int bits;
        int at;          // index in the chain whose entry is damaged
        uint32_t value;  // or ~0u: link back to the first cluster
    } cases[] = {
        {"free cluster", 12, 2, 0},     {"bad cluster", 12, 1, 0xFF7}, {"past the end", 16, 3, 0xFFF0},
        {"reserved value 1", 16, 0, 1}, {"loop", 32, 4, ~0u},          {"self loop", 12, 0, ~0u},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unmount();
        image = c.bits == 32 ? make_image(32, 34 * 1024, "-s 1")
                             : (c.bits == 12 ? make_image(12, 1440) : make_image(16, 16384, "-s 4"));
        wt::write_file(dir.file("data"), std::string(5 * (c.bits == 16 ? 2048 : 512), 'd'));
        ASSERT_EQ(mtools("mcopy", wt::quote(dir.file("data")) + " ::/DATA.BIN").exit_code, 0);
        mount(image);
        EntryInfo e = find(root(), "DATA.BIN");
        std::vector<uint32_t> chain{e.start_cluster};
        while (chain.size() < 5) chain.push_back(fat_entry_on_disk(chain.back()) & 0x0FFFFFFF);
        unmount();
        set_fat_entry_on_disk(chain[c.at], c.value == ~0u ? chain[0] : c.value);
        std::vector<uint8_t> before = whole_image();
        mount(image);
        int code = 0;
        std::string out = captured([&] { delete_file(volume, "data.bin", root()); }, &code);
        EXPECT_EQ(code, 1);
        EXPECT_EQ(out, "FAT besch\204digt! ScanDisk aufrufen!(37)\n");
        unmount();
        EXPECT_EQ(whole_image(), before);
    }
}

TEST_F(Remove, Fat32ReleaseKeepsTopBitsAndCountsFreeClusters) {
    mount(make_image(32, 34 * 1024, "-s 1"));
    EntryInfo e = file_with_data(root(), "Datei mit Daten", 5);
    std::vector<uint32_t> chain{e.start_cluster};
    unmount();
    while (chain.size() < 5) chain.push_back(fat_entry_on_disk(chain.back()) & 0x0FFFFFFF);
    for (uint32_t c : chain) set_fat_entry_on_disk(c, fat_entry_on_disk(c) | 0x30000000);
    auto free_count = [&] {
        std::vector<uint8_t> s = sector_bytes(volume.fsinfo_sector);
        return s[488] | (s[489] << 8) | (s[490] << 16) | (static_cast<uint32_t>(s[491]) << 24);
    };
    const uint32_t before = free_count();
    mount(image);
    delete_file(volume, "DATEI MIT DATEN", root());
    expect_clean();
    for (uint32_t c : chain) EXPECT_EQ(fat_entry_on_disk(c), 0x30000000u) << c;
    for (uint32_t c : chain) EXPECT_EQ(fat_entry_on_disk(c, 1), 0x30000000u) << c;
    EXPECT_EQ(free_count(), before + 5);
    EXPECT_EQ(listing().find("Datei mit Daten"), std::string::npos);
}

TEST_F(Remove, EmptyDirectoryTest) {
    mount(make_image(16, 8192, "-s 2"));
    EntryInfo d{};
    ASSERT_EQ(make_directory(volume, root(), "leer", d), 0);
    EntryInfo gone = file_record("weg");
    ASSERT_EQ(create_entry(volume, d, gone, overwrite_never), create_ok);
    delete_file(volume, "weg", d);
    EXPECT_EQ(is_directory_empty(volume, d), 1) << "dot entries and a deleted slot";
    EXPECT_EQ(is_directory_empty(volume, root()), 0);

    EntryInfo one{};
    ASSERT_EQ(make_directory(volume, root(), "eine Datei", one), 0);
    EntryInfo f = file_record("f");
    ASSERT_EQ(create_entry(volume, one, f, overwrite_never), create_ok);
    EXPECT_EQ(is_directory_empty(volume, one), 0);

    // A damaged directory without dot entries that holds two files.
    EntryInfo two{};
    ASSERT_EQ(make_directory(volume, root(), "ohne Punkte", two), 0);
    for (const char* name : {"a", "b"}) {
        EntryInfo x = file_record(name);
        ASSERT_EQ(create_entry(volume, two, x, overwrite_never), create_ok);
    }
    unmount();
    uint64_t at = static_cast<uint64_t>(cluster_to_sector(volume, two.start_cluster)) * 512;
    poke(at, {0xE5});
    poke(at + 32, {0xE5});
    mount(image);
    EXPECT_EQ(is_directory_empty(volume, two), 0);
    unmount();
    poke(at, {'.'});
    poke(at + 32, {'.'});
    mount(image);

    delete_file(volume, "leer", root());
    expect_clean();
    EXPECT_EQ(listing().find("leer"), std::string::npos);
}

TEST_F(Remove, DeleteFileChangesNothingForAMissingOrPatternName) {
    mount(make_image(12, 1440));
    file_with_data(root(), "erste", 2);
    file_with_data(root(), "zweite", 2);
    unmount();
    std::vector<uint8_t> before = whole_image();
    mount(image);
    for (const char* name : {"dritte", "*", "", "erst?", "ERSTE."}) delete_file(volume, name, root());
    unmount();
    EXPECT_EQ(whole_image(), before);
}

}  // namespace
}  // namespace fatwrite
