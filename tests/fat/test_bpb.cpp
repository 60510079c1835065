// The boot sector's parameter block decoded without any I/O, and the FAT
// type it gives by the cluster count of its data area.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fat/fat.h"
#include "platform/bytes.h"
#include "volume/fat_layout.h"

namespace {

// Builds boot sectors in memory from a table of raw field values and checks both the decoded block
// and the FAT type derived from it. sector_of() writes a BootSector at its on-disk offsets,
// decode_bpb() reads it back, and fat_type_of() judges the result. A zero in sectors_per_fat16
// selects the FAT32 layout on both sides; the FAT32 fields of a BootSector are ignored otherwise,
// so those cases leave them 0.
struct BootSector {
    uint16_t bytes_per_sector;
    uint8_t sectors_per_cluster;
    uint16_t reserved_sectors;
    uint8_t fat_count;
    uint16_t root_entries;
    uint16_t total16;
    uint16_t sectors_per_fat16;  // 0: the FAT32 layout
    uint32_t total32;
    uint32_t sectors_per_fat32;
    uint32_t root_cluster;
    const char* type_name;  // 8 bytes, at the place of its layout
};

// The sector as mkfs.fat lays it out.
std::string sector_of(const BootSector& b) {
    // Starts from zeros, so a field that is not set below reads as 0.
    std::string s(512, '\0');
    auto* p = reinterpret_cast<uint8_t*>(s.data());
    store_le16(p + bpb_bytes_per_sector, b.bytes_per_sector);
    p[bpb_sectors_per_cluster] = b.sectors_per_cluster;
    store_le16(p + bpb_reserved_sectors, b.reserved_sectors);
    p[bpb_fat_count] = b.fat_count;
    store_le16(p + bpb_root_entries, b.root_entries);
    store_le16(p + bpb_total_sectors16, b.total16);
    p[bpb_media] = 0xF8;
    store_le16(p + bpb_sectors_per_fat16, b.sectors_per_fat16);
    store_le32(p + bpb_total_sectors32, b.total32);
    // The FAT32 fields lie over the bytes where the older layout keeps its label and type name, so
    // only one of the two sets can be written. The labels differ to show a decoder that reads the
    // wrong place.
    if (b.sectors_per_fat16 == 0) {
        store_le32(p + bpb_sectors_per_fat32, b.sectors_per_fat32);
        store_le32(p + bpb_root_cluster, b.root_cluster);
        store_le16(p + bpb_fsinfo_sector, 1);
        std::memcpy(p + bs_label32, "ZWEIUNDDREI", 11);
        std::memcpy(p + bs_type_name32, b.type_name, 8);
    } else {
        std::memcpy(p + bs_label, "SECHZEHN   ", 11);
        std::memcpy(p + bs_type_name, b.type_name, 8);
    }
    return s;
}

TEST(Bpb, DecodedFieldsAndTheTypeByClusterCount) {
    struct Case {
        const char* what;
        BootSector boot;
        // The expected total: the 16-bit field, or the 32-bit one where the former is 0.
        uint32_t total_sectors;
        uint32_t sectors_per_fat;
        // True when the type name carries a number, false for a bare 'FAT'. It does not decide the
        // type.
        bool named;
        // Outside the FAT32 layout the cluster count decides, with FAT16 starting at 4085. The
        // floppy has 1 + 18 + 14 = 33 sectors before its data, which leaves 2847 clusters: FAT12.
        // A total of 40 sectors ends before the data area at 57 and counts as FAT12; the
        // subtraction must not wrap to a huge count. A sector size of 0 allows no calculation and
        // gives fat_unknown.
        uint16_t type;
    };
    // 1 + 2 x 12 FAT sectors + 32 root sectors: the data area starts at 57.
    const Case cases[] = {
        {"1.44 MB floppy", {512, 1, 1, 2, 224, 2880, 9, 0, 0, 0, "FAT12   "}, 2880, 9, true, fat12},
        {"4084 clusters", {512, 1, 1, 2, 512, 57 + 4084, 12, 0, 0, 0, "FAT     "}, 57 + 4084, 12, false, fat12},
        {"4085 clusters", {512, 1, 1, 2, 512, 57 + 4085, 12, 0, 0, 0, "FAT     "}, 57 + 4085, 12, false, fat16},
        // The name says FAT12, the clusters say FAT16: the clusters decide.
        {"misnamed", {512, 1, 1, 2, 512, 57 + 5000, 12, 0, 0, 0, "FAT12   "}, 57 + 5000, 12, true, fat16},
        {"32-bit total", {512, 32, 4, 2, 512, 0, 256, 1000000, 0, 0, "FAT16   "}, 1000000, 256, true, fat16},
        {"FAT32 layout", {512, 8, 32, 2, 0, 0, 0, 2000000, 1950, 2, "FAT32   "}, 2000000, 1950, true, fat32},
        // Few clusters do not make a FAT32 layout FAT12.
        {"small FAT32", {512, 1, 32, 2, 0, 0, 0, 100, 1, 2, "FAT     "}, 100, 1, false, fat32},
        {"no data area", {512, 1, 1, 2, 512, 40, 12, 0, 0, 0, "FAT16   "}, 40, 12, true, fat12},
        {"no sector size", {0, 1, 1, 2, 512, 4000, 12, 0, 0, 0, "FAT16   "}, 4000, 12, true, fat_unknown},
    };
    for (const Case& c : cases) {
        const std::string sector = sector_of(c.boot);
        const Bpb bpb = decode_bpb(reinterpret_cast<const uint8_t*>(sector.data()));
        EXPECT_EQ(bpb.bytes_per_sector, c.boot.bytes_per_sector) << c.what;
        EXPECT_EQ(bpb.sectors_per_cluster, c.boot.sectors_per_cluster) << c.what;
        EXPECT_EQ(bpb.reserved_sectors, c.boot.reserved_sectors) << c.what;
        EXPECT_EQ(bpb.fat_count, c.boot.fat_count) << c.what;
        EXPECT_EQ(bpb.root_entries, c.boot.root_entries) << c.what;
        EXPECT_EQ(bpb.media_descriptor, 0xF8) << c.what;
        EXPECT_EQ(bpb.total_sectors, c.total_sectors) << c.what;
        EXPECT_EQ(bpb.sectors_per_fat, c.sectors_per_fat) << c.what;
        // The 16-bit FAT size alone marks the layout, whatever the type name or the cluster count
        // says.
        EXPECT_EQ(bpb.fat32_layout, c.boot.sectors_per_fat16 == 0) << c.what;
        EXPECT_EQ(bpb.named, c.named) << c.what;
        EXPECT_EQ(fat_type_of(bpb), c.type) << c.what;
        // Only the fields of the sector's own layout are compared, as the others would show bytes
        // with a different meaning.
        if (bpb.fat32_layout) {
            EXPECT_EQ(bpb.root_cluster, c.boot.root_cluster) << c.what;
            EXPECT_EQ(bpb.fsinfo_sector, 1) << c.what;
            // The labels are 11 bytes without a terminator, so the length has to be given.
            EXPECT_EQ(std::string(bpb.label32, 11), "ZWEIUNDDREI") << c.what;
        } else {
            EXPECT_EQ(std::string(bpb.label, 11), "SECHZEHN   ") << c.what;
        }
    }
}

}  // namespace
