// Cluster allocation: chains in every FAT copy, the FAT12 entries that
// straddle two sectors, the FAT32 top bits, wrapping, a full volume and the
// FSInfo sector, each image checked by fsck.fat afterwards.
#include "write_fixture.h"

namespace fatwrite {
namespace {

uint32_t u32_at(const std::vector<uint8_t>& b, size_t at) {
    // The top byte is widened before the shift: as an int, a byte from 0x80 up would run into the
    // sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

class Alloc : public WriteTest {
  protected:
    // The exact value the writer stores. The FAT32 mark covers 28 bits; expect_chain() adds the
    // top four through its last parameter.
    uint32_t end_mark() const {
        return volume.fat_type == fat12 ? 0xFF8 : volume.fat_type == fat16 ? 0xFFF8 : 0x0FFFFFF8;
    }

    // The chain as stored in every FAT copy of the image.
    void expect_chain(const std::vector<uint32_t>& chain, uint32_t top = 0) {
        for (uint32_t copy = 0; copy < volume.fat_count; copy++)
            for (size_t i = 0; i < chain.size(); i++) {
                // For {340, 341, 342}, entry 340 must hold 341, entry 341 must hold 342, and entry
                // 342 the end mark.
                uint32_t want = (i + 1 < chain.size() ? chain[i + 1] : end_mark()) | top;
                EXPECT_EQ(fat_entry_on_disk(chain[i], copy), want) << "cluster " << chain[i] << " copy " << copy;
            }
    }

    // Also used after unmount(), so it relies on volume keeping the sector number from the last
    // mount.
    std::vector<uint8_t> fsinfo() const { return sector_bytes(volume.fsinfo_sector); }

    std::vector<uint8_t> whole_image() const { return image_bytes(0, static_cast<size_t>(volume.total_sectors) * 512); }
};

// Entries 341 and 682 of a FAT12 table with 512-byte sectors straddle the
// ends of FAT sectors 0 and 1.
TEST_F(Alloc, Fat12EntriesAcrossSectorEnds) {
    mount(make_image(12, 1440));
    // Each chain starts one cluster before the straddling entry, so that entry is written as a
    // link in the middle of a chain. Entry 341 begins at byte 341 * 3 / 2 = 511 and ends in byte
    // 512, the next sector.
    for (uint32_t first : {340u, 681u}) {
        volume.next_free_hint = first;
        EntryInfo e = file_with_data(root(), "ab " + std::to_string(first), 3);
        EXPECT_EQ(e.start_cluster, first);
    }
    expect_clean();
    expect_chain({340, 341, 342});
    expect_chain({681, 682, 683});
    EXPECT_EQ(fat_entry_on_disk(339), 0u);
    // Entry 343 shares byte 514 with entry 342, so its zero shows that the end mark kept to its
    // own 12 bits.
    EXPECT_EQ(fat_entry_on_disk(343), 0u);
    EXPECT_EQ(fat_entry_on_disk(684), 0u);
}

TEST_F(Alloc, CountZeroChangesNothingAndFileDataIsNotWritten) {
    mount(make_image(16, 8192, "-s 2"));
    const uint32_t first = find_free_cluster(volume);
    unmount();
    // Fills four sectors, the first two free clusters, with a pattern that clearing would destroy.
    // The image is changed while unmounted, and the copy for the later comparison is taken after
    // this.
    poke(static_cast<uint64_t>(cluster_to_sector(volume, first)) * 512, std::vector<uint8_t>(4 * 512, 0xAA));
    std::vector<uint8_t> before = whole_image();
    mount(image);
    // The position may name a free cluster, which then becomes the first of the new chain and is
    // counted, or a cluster in use, whose chain is walked to its end and extended. With a count of
    // 0 the free one stays untouched.
    ChainPosition p{first, cluster_to_sector(volume, first)};
    EXPECT_EQ(allocate_chain(volume, p, 0, kind_file_data), 0u);
    EXPECT_EQ(p.cluster, first);
    unmount();
    EXPECT_EQ(whole_image(), before);

    mount(image);
    EntryInfo data = file_with_data(root(), "Daten", 2);
    ChainPosition end{data.start_cluster, cluster_to_sector(volume, data.start_cluster)};
    EXPECT_EQ(allocate_chain(volume, end, 0, kind_file_data), 0u);
    EXPECT_EQ(end.cluster, data.start_cluster + 1) << "the position walks to the chain's end";
    expect_clean();
    std::vector<uint8_t> cluster = image_bytes(static_cast<uint64_t>(cluster_to_sector(volume, first)) * 512, 2048);
    EXPECT_EQ(cluster, std::vector<uint8_t>(2048, 0xAA)) << "file data clusters are not cleared";
}

TEST_F(Alloc, Fat32EntriesKeepTheirTopBits) {
    // 34 MiB in 512-byte clusters gives more than 65525 clusters, the least a FAT32 volume has by
    // the usual rule.
    mount(make_image(32, 34 * 1024, "-s 1"));
    const uint32_t first = find_free_cluster(volume);
    unmount();
    // Only the low 28 bits tell whether a cluster is free, so these entries still count as free
    // and the search must return the first of them.
    for (uint32_t c = first; c < first + 3; c++) set_fat_entry_on_disk(c, 0x20000000);
    mount(image);
    EntryInfo e = file_with_data(root(), "oben", 3);
    EXPECT_EQ(e.start_cluster, first);
    expect_clean();
    // The last entry, for example, must read 0x2FFFFFF8: the end mark with the old top bits.
    expect_chain({first, first + 1, first + 2}, 0x20000000);
}

// With the hint past the last free cluster the search wraps to 2 once.
TEST_F(Alloc, SearchWrapsToClusterTwo) {
    mount(make_image(16, 8192, "-s 2"));
    EntryInfo a = file_with_data(root(), "a", 1);
    ASSERT_EQ(a.start_cluster, 2u);
    EntryInfo sub{};
    ASSERT_EQ(make_directory(volume, root(), "sub", sub), 0);
    EntryInfo big = file_record("big");
    big.start_cluster = find_free_cluster(volume);
    ChainPosition p{big.start_cluster, cluster_to_sector(volume, big.start_cluster)};
    // Asks for far more clusters than exist, so the chain takes all that are left, and the
    // returned count times 1024 bytes gives a file size that matches it.
    big.file_size = allocate_chain(volume, p, 100000, kind_file_data) * 1024;
    ASSERT_EQ(create_entry(volume, root(), big, overwrite_never), create_ok);
    // Frees cluster 2, now the only free one on the volume.
    delete_file(volume, "a", root());

    // The last cluster belongs to 'big', so the search has to go round to find cluster 2.
    volume.next_free_hint = volume.cluster_limit - 1;
    ChainPosition grow{sub.start_cluster, cluster_to_sector(volume, sub.start_cluster)};
    EXPECT_EQ(allocate_chain(volume, grow, 1, kind_directory), 1u);
    EXPECT_EQ(grow.cluster, 2u);
    EXPECT_EQ(allocate_chain(volume, grow, 1, kind_directory), 0u) << "the volume is full";
    expect_clean();
    expect_chain({sub.start_cluster, 2});
}

// The only free clusters are 2 and the last one; find_free_cluster gives the
// last, and the new chain is that one cluster with nothing linked behind it.
TEST_F(Alloc, LastClusterStartsAChainOfOne) {
    mount(make_image(16, 8192, "-s 2"));
    file_with_data(root(), "a", 1);
    EntryInfo big = file_record("big");
    big.start_cluster = find_free_cluster(volume);
    ChainPosition p{big.start_cluster, cluster_to_sector(volume, big.start_cluster)};
    uint32_t free_now = count_free_clusters(volume, 0xFFFFFFFF);
    // One cluster is held back. 'a' sits in cluster 2 and 'big' fills the rest from 3 on, so the
    // last cluster stays free; deleting 'a' then frees cluster 2 as well.
    big.file_size = allocate_chain(volume, p, free_now - 1, kind_file_data) * 1024;
    ASSERT_EQ(create_entry(volume, root(), big, overwrite_never), create_ok);
    delete_file(volume, "a", root());
    EXPECT_EQ(count_free_clusters(volume, 0xFFFFFFFF), 2u);

    // Cluster 3 is in use, so the search runs upwards and meets the last cluster before it would
    // wrap to 2.
    volume.next_free_hint = 3;
    const uint32_t last = find_free_cluster(volume);
    ASSERT_EQ(last, volume.cluster_limit - 1);
    EntryInfo e = file_record("letzter");
    e.start_cluster = last;
    ChainPosition q{last, cluster_to_sector(volume, last)};
    // The start cluster already meets the count of 1; going on to the next free cluster would link
    // 2 behind it.
    EXPECT_EQ(allocate_chain(volume, q, 1, kind_file_data), 1u);
    EXPECT_EQ(q.cluster, last);
    e.file_size = 1024;
    ASSERT_EQ(create_entry(volume, root(), e, overwrite_never), create_ok);
    expect_clean();
    expect_chain({last});
    EXPECT_EQ(fat_entry_on_disk(2), 0u);
}

// Five clusters asked for, three free: three appended and linked, the last
// with end of chain; FSInfo counts them and names the last as hint.
TEST_F(Alloc, FullVolumeGivesAShortChainAndFsinfoFollows) {
    mount(make_image(32, 34 * 1024, "-s 1"));
    EntryInfo big = file_record("big");
    big.start_cluster = find_free_cluster(volume);
    ChainPosition p{big.start_cluster, cluster_to_sector(volume, big.start_cluster)};
    uint32_t free_now = count_free_clusters(volume, 0xFFFFFFFF);
    big.file_size = allocate_chain(volume, p, free_now - 3, kind_file_data) * 512;
    ASSERT_EQ(create_entry(volume, root(), big, overwrite_never), create_ok);
    unmount();
    // In the FSInfo sector the count of free clusters is at byte 488 and the hint for the next
    // search at 492.
    const uint32_t free_before = u32_at(fsinfo(), 488);
    EXPECT_EQ(free_before, 3u);
    mount(image);

    EntryInfo e = file_record("fuenf");
    e.start_cluster = find_free_cluster(volume);
    ChainPosition q{e.start_cluster, cluster_to_sector(volume, e.start_cluster)};
    EXPECT_EQ(allocate_chain(volume, q, 5, kind_file_data), 3u);
    EXPECT_EQ(find_free_cluster(volume), 0u);
    // A search that finds nothing leaves the hint in memory at 2, while the one in FSInfo, checked
    // below, names the chain's last cluster.
    EXPECT_EQ(volume.next_free_hint, 2u);
    e.file_size = 3 * 512;
    ASSERT_EQ(create_entry(volume, root(), e, overwrite_never), create_ok);
    expect_clean();
    // The links are followed on disk from the start cluster; expect_chain() then holds each FAT
    // copy and the end mark to them.
    std::vector<uint32_t> chain{e.start_cluster};
    while (chain.size() < 3) chain.push_back(fat_entry_on_disk(chain.back()) & 0x0FFFFFFF);
    expect_chain(chain);
    EXPECT_EQ(u32_at(fsinfo(), 488), 0u);
    EXPECT_EQ(u32_at(fsinfo(), 492), chain.back());
}

TEST_F(Alloc, FsinfoUnknownCountAndBrokenSignature) {
    struct Case {
        const char* what;
        size_t at;
        std::vector<uint8_t> bytes;
    } cases[] = {{"count unknown", 488, {0xFF, 0xFF, 0xFF, 0xFF}}, {"broken signature", 0, {'X'}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        unmount();
        image = make_image(32, 34 * 1024, "-s 1");
        // This first mount only fills in volume.fsinfo_sector, which poke() needs to find the
        // place to damage.
        mount(image);
        unmount();
        poke(static_cast<uint64_t>(volume.fsinfo_sector) * 512 + c.at, c.bytes);
        std::vector<uint8_t> before = fsinfo();
        mount(image);
        EntryInfo e = file_with_data(root(), "zwei", 2);
        unmount();
        std::vector<uint8_t> after = fsinfo();
        // With the signature broken, not even the hint may be updated. The fsck.fat check is left
        // to the other case, as this sector stays damaged.
        if (c.at == 0) {
            EXPECT_EQ(after, before) << "a sector with a broken signature is left alone";
        } else {
            // All ones mean that the count is unknown. Taking off the two new clusters would give
            // 0xFFFFFFFD, which would look like a real count.
            EXPECT_EQ(u32_at(after, 488), 0xFFFFFFFFu);
            EXPECT_EQ(u32_at(after, 492), e.start_cluster + 2) << "hint: the next free cluster";
            expect_clean();
        }
    }
}

}  // namespace
}  // namespace fatwrite
