// The bootable CD images that Debian packages ship (a rescue boot loader, a
// network boot loader, a memory tester): real discs made by other tools,
// with an El Torito boot record and Rock Ridge records, some with a Joliet
// tree. Each is walked in process and listed, reported and copied by the
// programs, and checked against isoinfo and xorriso.
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <sstream>

#include "cache/cache.h"
#include "cd_fixtures.h"
#include "cdrom/cdrom.h"
#include "fat/fat.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

namespace fs = std::filesystem;

constexpr uint8_t drive_e = 4;

// The .iso files that an installed package holds; empty when it is not
// installed.
std::vector<std::string> package_images(const std::string& package) {
    wt::CommandResult r = wt::sh("dpkg -L " + wt::quote(package) + " 2>/dev/null | grep -i '\\.iso$'");
    std::vector<std::string> images;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (fs::is_regular_file(line)) images.push_back(line);
    return images;
}

bool isoinfo_reports(const std::string& image, const std::string& text) {
    wt::CommandResult r = wt::sh("isoinfo -d -i " + wt::quote(image));
    return r.exit_code == 0 && r.out.find(text) != std::string::npos;
}

bool has_joliet(const std::string& image) { return isoinfo_reports(image, "Joliet with UCS level"); }

// Dates of an isoinfo -l listing (dd.mm.yyyy, as Sirvan prints them with
// the day-month-year order), keyed by directory path and name.
std::map<std::string, std::string> isoinfo_dates(const std::string& image, const std::string& options) {
    wt::CommandResult r = wt::sh("isoinfo -i " + wt::quote(image) + " " + options + " -l");
    static const std::regex record(R"(^[d-]\S*\s+\d+\s+\d+\s+\d+\s+\d+ (\w{3}) +(\d+) (\d{4}) \[.*\]  (.*) $)");
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::map<std::string, std::string> dates;
    std::istringstream in(r.out);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            current = line.substr(21);
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, record)) continue;
        int month = 0;
        for (int i = 0; i < 12; ++i)
            if (m[1] == months[i]) month = i + 1;
        std::string name = m[4];
        if (auto semi = name.find(';'); semi != std::string::npos) name.resize(semi);
        char date[16];
        std::snprintf(date, sizeof date, "%02d.%02d.%s", std::stoi(m[2]), month, m[3].str().c_str());
        dates[current + name] = date;
    }
    return dates;
}

// The listing of isoinfo -R -l: the same records as the ISO 9660 tree,
// named by their Rock Ridge names.
cdt::Listing rock_ridge_listing(const std::string& image) {
    wt::CommandResult r = wt::sh("isoinfo -R -l -i " + wt::quote(image));
    static const std::regex record(R"(^([d-])\S*\s+\d+\s+\d+\s+\d+\s+(\d+) .*\[\s*(\d+) [0-9a-fA-F]+\]  (.*) $)");
    cdt::Listing listing;
    std::istringstream in(r.out);
    std::string current;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            current = line.substr(21);
            listing[current];
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, record)) continue;
        listing[current].push_back(
            {m[4], static_cast<uint32_t>(std::stoul(m[2])), static_cast<uint32_t>(std::stoul(m[3])), m[1] == "d"});
    }
    return listing;
}

std::string to_dos(const std::string& slash_path) {
    std::string p = slash_path;
    for (char& c : p)
        if (c == '/') c = '\\';
    return "E:" + p;
}

uint32_t le32(const std::string& bytes, size_t at) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data() + at);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// Every file of a host tree, relative path to its bytes; directories as
// paths ending in '/'.
std::map<std::string, std::string> host_tree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory())
            tree[rel + "/"] = "";
        else
            tree[rel] = wt::read_file(e.path().string());
    }
    return tree;
}

class BootableIso : public testing::TestWithParam<const char*> {
  protected:
    void SetUp() override {
        images_ = package_images(GetParam());
        if (images_.empty())
            GTEST_SKIP() << "package " << GetParam()
                         << " is not installed (not in the apt sources?): no .iso file to test";
    }

    void TearDown() override {
        cache_shutdown();
        env_.reset();
        iso_only = 0;
        cd_track = 0;
    }

    // Maps E: to the image and starts the library.
    Volume mount(const std::string& image, bool iso_tree) {
        cache_shutdown();
        env_.reset();
        env_ = std::make_unique<wt::ScopedEnv>(
            std::map<std::string, std::string>{{"WENDEL_CDROM_E", image}, {"WENDEL_CONSOLE", "raw"}});
        iso_only = iso_tree ? 1 : 0;
        library_start();
        Volume v;
        EXPECT_EQ(mount_volume(drive_e, v), 0);
        return v;
    }

    // The trees to look at: the ISO 9660 tree always, the Joliet tree where
    // the disc has one (isoinfo's word, not ours).
    std::vector<bool> trees(const std::string& image) {
        std::vector<bool> joliet_flags{false};
        if (has_joliet(image)) joliet_flags.push_back(true);
        return joliet_flags;
    }

    std::vector<std::string> images_;
    wt::ScratchDir dir_;
    std::unique_ptr<wt::ScopedEnv> env_;
};

// Our walk of the whole tree in the isoinfo form, each entry's date beside
// it, and the aliases of each directory.
struct Walked {
    cdt::Listing listing;
    std::map<std::string, std::string> dates;
    std::map<std::string, std::vector<std::string>> aliases;
};

void walk_tree(Volume& v, const std::string& path, uint32_t extent, uint32_t length, Walked& out, int depth) {
    ASSERT_LT(depth, 16) << path;
    auto& records = out.listing[path];
    std::vector<EntryInfo> entries;
    DirCursor cursor{extent, 0, 0, 6, 1, length};
    for (int guard = 0; guard < 100000; ++guard) {
        EntryInfo e = read_dir_entry(v, "*", &cursor, 0);
        if (e.long_name[0] == 0) break;
        entries.push_back(e);
    }
    for (const EntryInfo& e : entries) {
        bool directory = e.attributes & attr_directory;
        records.push_back({e.long_name, e.file_size, e.start_cluster, directory});
        char date[16];
        std::snprintf(date, sizeof date, "%02u.%02u.%04u", e.write_date & 31u, (e.write_date >> 5) & 15u,
                      (e.write_date >> 9) + 1980u);
        out.dates[path + e.long_name] = date;
        out.aliases[path].push_back(format_short_name(e));
        std::string name = e.long_name;
        if (directory && name != "." && name != "..")
            walk_tree(v, path + name + "/", e.start_cluster, e.file_size, out, depth + 1);
    }
}

TEST_P(BootableIso, WholeTreeMatchesIsoinfo) {
    for (const std::string& image : images_) {
        for (bool joliet : trees(image)) {
            SCOPED_TRACE(image + (joliet ? " (Joliet)" : " (ISO 9660)"));
            Volume v = mount(image, !joliet);
            ASSERT_EQ(v.cd_format, joliet ? cd_joliet : cd_iso9660);
            Walked ours;
            walk_tree(v, "/", v.first_root_sector, v.root_entries, ours, 0);
            cdt::Listing expected = cdt::isoinfo_listing(image, joliet);
            ASSERT_FALSE(expected.empty());
            EXPECT_EQ(ours.listing, expected);
            EXPECT_EQ(ours.dates, isoinfo_dates(image, joliet ? "-J -j cp850" : ""));
            if (joliet) {
                // DOS sees a Joliet directory through these aliases: no two
                // entries of one directory may share one.
                for (const auto& [path, names] : ours.aliases) {
                    std::set<std::string> distinct(names.begin(), names.end());
                    EXPECT_EQ(distinct.size(), names.size()) << path;
                }
            }
        }
    }
}

// Path of every entry of the ISO 9660 tree, in ISO 9660 names and in Rock
// Ridge names (the records stand in the same order in both listings).
void pair_paths(const cdt::Listing& iso, const cdt::Listing& rr, const std::string& iso_dir, const std::string& rr_dir,
                std::vector<std::pair<std::string, std::string>>& out, std::map<std::string, uint32_t>& extents) {
    const auto& a = iso.at(iso_dir);
    const auto& b = rr.at(rr_dir);
    ASSERT_EQ(a.size(), b.size()) << iso_dir;
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].extent, b[i].extent) << iso_dir << a[i].name;
        if (a[i].name == "." || a[i].name == "..") continue;
        out.push_back({iso_dir + a[i].name, rr_dir + b[i].name});
        extents[rr_dir + b[i].name] = a[i].extent;
        if (a[i].directory) pair_paths(iso, rr, iso_dir + a[i].name + "/", rr_dir + b[i].name + "/", out, extents);
    }
}

// DOS holds a CD's current directory in ISO 9660 names; on a Joliet disc
// every such path must find its twin, also where the two trees give a
// directory other extents and put the records in another order.
TEST_P(BootableIso, EveryIsoPathFindsItsJolietTwin) {
    bool any = false;
    for (const std::string& image : images_) {
        if (!has_joliet(image)) continue;
        any = true;
        SCOPED_TRACE(image);
        cdt::Listing iso = cdt::isoinfo_listing(image, false);
        cdt::Listing joliet = cdt::isoinfo_listing(image, true);
        std::vector<std::pair<std::string, std::string>> paths;
        std::map<std::string, uint32_t> iso_extents;
        pair_paths(iso, rock_ridge_listing(image), "/", "/", paths, iso_extents);
        ASSERT_FALSE(paths.empty());

        // The Joliet names are the Rock Ridge names on these discs, so the
        // Rock Ridge path of an entry is the Joliet path of its twin.
        std::map<std::string, cdt::ListedRecord> joliet_records;
        for (const auto& [dir, records] : joliet)
            for (const auto& r : records) joliet_records[dir + r.name] = r;

        Volume v = mount(image, false);
        ASSERT_EQ(v.cd_format, cd_joliet);
        for (const auto& [iso_path, rr_path] : paths) {
            SCOPED_TRACE(iso_path);
            auto twin = joliet_records.find(rr_path);
            ASSERT_NE(twin, joliet_records.end()) << "no Joliet entry " << rr_path;
            char out[cd_path_max];
            std::memset(out, 'x', sizeof out);
            EntryInfo e = cd_iso_path_to_joliet(v, to_dos(iso_path).c_str(), out);
            EXPECT_EQ(std::string(out), to_dos(rr_path) + "\\");
            EXPECT_EQ(e.start_cluster, twin->second.extent);
            EXPECT_EQ(e.file_size, twin->second.size);
            EXPECT_EQ(v.cd_format, cd_joliet);
        }
    }
    if (!any) GTEST_SKIP() << GetParam() << ": no image with a Joliet tree";
}

// Sirvan's lines of one run, per listed directory: the entry lines (alias,
// size or <DIR>, date, name) and the two total lines.
struct SirvanDirectory {
    std::vector<cdt::ListedRecord> records;
    std::map<std::string, std::string> dates;
    std::string totals;
};

std::map<std::string, SirvanDirectory> parse_sirvan(const std::string& out, std::string& grand_total) {
    std::map<std::string, SirvanDirectory> dirs;
    static const std::regex entry(R"(^.{8}\..{3} (?:(<DIR>)      |( *\d+) ) (\d\d\.\d\d\.\d{4})  \d\d:\d\d  (.*)$)");
    std::istringstream in(out);
    std::string line, current;
    bool in_total = false;
    while (std::getline(in, line)) {
        if (line.rfind(" Verzeichnis ", 0) == 0) {
            current = line.substr(13);
            dirs[current];
            continue;
        }
        if (line == "Total:") {
            in_total = true;
            continue;
        }
        if (in_total) {
            grand_total += line + "\n";
            continue;
        }
        std::smatch m;
        if (!current.empty() && std::regex_match(line, m, entry)) {
            cdt::ListedRecord r;
            r.directory = m[1].matched;
            r.size = r.directory ? 0 : static_cast<uint32_t>(std::stoul(m[2]));
            r.name = m[4];
            dirs[current].records.push_back(r);
            dirs[current].dates[r.name] = m[3];
        } else if (!current.empty() && line.find("Dateien\t") != std::string::npos) {
            dirs[current].totals += line + "\n";
        } else if (!current.empty() && line.find(" Verzeichnisse") != std::string::npos) {
            dirs[current].totals += line + "\n";
        }
    }
    return dirs;
}

TEST_P(BootableIso, SirvanListsTheWholeTreeAsIsoinfoDoes) {
    for (const std::string& image : images_) {
        for (bool joliet : trees(image)) {
            SCOPED_TRACE(image + (joliet ? " (Joliet)" : " (ISO 9660)"));
            std::vector<std::string> args{"E:\\", "/s", "/a"};
            if (!joliet) args.push_back("/i");
            wt::CommandResult r = wt::run_program("sirvan", args, {{"WENDEL_CDROM_E", image}});
            ASSERT_EQ(r.exit_code, 0) << r.out;
            std::string grand_total;
            std::map<std::string, SirvanDirectory> listed = parse_sirvan(r.out, grand_total);

            cdt::Listing expected = cdt::isoinfo_listing(image, joliet);
            std::map<std::string, std::string> dates = isoinfo_dates(image, joliet ? "-J -j cp850" : "");
            ASSERT_EQ(listed.size(), expected.size());
            uint64_t all_files = 0, all_bytes = 0, all_dirs = 0;
            for (const auto& [path, records] : expected) {
                SCOPED_TRACE(path);
                auto it = listed.find(to_dos(path));
                ASSERT_NE(it, listed.end()) << "not listed";
                std::vector<cdt::ListedRecord> want;
                uint64_t files = 0, bytes = 0, dirs = 0;
                for (cdt::ListedRecord rec : records) {
                    if (rec.directory) {
                        rec.size = 0;
                        ++dirs;
                    } else {
                        ++files;
                        bytes += rec.size;
                    }
                    rec.extent = 0;
                    want.push_back(rec);
                    EXPECT_EQ(it->second.dates[rec.name], dates[path + rec.name]) << rec.name;
                }
                EXPECT_EQ(it->second.records, want);
                char totals[128];
                std::snprintf(totals, sizeof totals, "%10lu Dateien\t%lu Bytes\n%10lu Verzeichnisse\n",
                              static_cast<unsigned long>(files), static_cast<unsigned long>(bytes),
                              static_cast<unsigned long>(dirs));
                EXPECT_EQ(it->second.totals, totals);
                all_files += files;
                all_bytes += bytes;
                all_dirs += dirs;
            }
            char total[128];
            std::snprintf(total, sizeof total, " %10lu Dateien\t%lu Bytes\n%10lu Verzeichnisse\n",
                          static_cast<unsigned long>(all_files), static_cast<unsigned long>(all_bytes),
                          static_cast<unsigned long>(all_dirs));
            EXPECT_EQ(grand_total, total);
        }
    }
}

// With DOS's current directory set to each ISO 9660 directory, Sirvan E:
// lists it, by its Joliet path where the disc has a Joliet tree.
TEST_P(BootableIso, SirvanListsTheCurrentDirectoryOfEveryLevel) {
    for (const std::string& image : images_) {
        SCOPED_TRACE(image);
        bool joliet = has_joliet(image);
        cdt::Listing iso = cdt::isoinfo_listing(image, false);
        std::vector<std::pair<std::string, std::string>> paths;
        std::map<std::string, uint32_t> extents;
        pair_paths(iso, rock_ridge_listing(image), "/", "/", paths, extents);
        paths.insert(paths.begin(), {"/", "/"});
        for (const auto& [iso_path, rr_path] : paths) {
            bool is_dir = iso_path == "/" || iso.count(iso_path + "/");
            if (!is_dir) continue;
            SCOPED_TRACE(iso_path);
            // DOS holds it in upper case, whatever case the disc's names have.
            std::string cwd = to_dos(iso_path).substr(2);
            for (char& c : cwd) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            wt::CommandResult r = wt::run_program("sirvan", {"E:"}, {{"WENDEL_CDROM_E", image}, {"WENDEL_CWD_E", cwd}});
            ASSERT_EQ(r.exit_code, 0) << r.out;
            std::string shown = joliet ? rr_path : iso_path;
            std::string header = to_dos(shown) + (shown == "/" ? "" : "\\");
            EXPECT_NE(r.out.find(" Verzeichnis " + header + "\n"), std::string::npos) << r.out;
        }
    }
}

// Mevort's descriptor rows against the descriptors' own bytes, and the
// descriptors against isoinfo's account of the disc.
TEST_P(BootableIso, MevortDescriptorRowsMatchTheBytes) {
    for (const std::string& image : images_) {
        SCOPED_TRACE(image);
        std::string bytes = wt::read_file(image);
        ASSERT_GE(bytes.size(), 20u * 2048);
        std::string rows;
        bool boot_record = false;
        uint32_t primary_root = 0, joliet_root = 0;
        for (uint32_t n = 16; n < 16 + cd_descriptor_scan_limit && (n + 1) * 2048 <= bytes.size(); ++n) {
            const std::string d = bytes.substr(n * 2048, 2048);
            uint8_t type = static_cast<uint8_t>(d[0]);
            if (type == 255) break;
            std::string encoding;
            if (d[7] & 1)
                encoding = "ASC";
            else if (d.compare(88, 2, "\x25\x2F") == 0 && (d[90] == 0x40 || d[90] == 0x43 || d[90] == 0x45))
                encoding = "Uni";
            else
                encoding = std::string(d.c_str() + 88, strnlen(d.c_str() + 88, 3));
            uint32_t root = le32(d, 158);
            char row[64];
            std::snprintf(row, sizeof row, "%02X\t%s\t%s\t%s%s\n", type, d.substr(1, 5).c_str(), encoding.c_str(),
                          root ? std::to_string(root).c_str() : "", type == 0 ? "\t(boot)" : "");
            rows += row;
            if (type == 0) {
                boot_record = true;
                // The boot system identifier begins "EL TORITO "; isoinfo
                // finds the boot catalog only behind the whole identifier.
                EXPECT_EQ(d.substr(7, 10), "EL TORITO ");
                EXPECT_TRUE(isoinfo_reports(image, "boot catalog is in sector " + std::to_string(le32(d, 71))));
            }
            if (type == 1) primary_root = root;
            if (type == 2 && encoding == "Uni") joliet_root = root;
        }
        EXPECT_TRUE(boot_record) << "no El Torito boot record";
        EXPECT_EQ(primary_root, cdt::isoinfo_listing(image, false).at("/").at(0).extent);
        if (has_joliet(image)) {
            EXPECT_EQ(joliet_root, cdt::isoinfo_listing(image, true).at("/").at(0).extent);
        }

        wt::CommandResult r = wt::run_program("mevort", {"E:"}, {{"WENDEL_CDROM_E", image}});
        EXPECT_EQ(r.exit_code, 0);
        std::string want = "Physikalische Datei Systeme:\n#\tID\tEnc\tRoot\n" + rows +
                           "CD-ROM Session Informationen:\nTracks: 1 - 1\nListe der Tracks:\n"
                           "Track #\tStart    Typ\n01\t00:02.00 DATA\n";
        EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(has_joliet(image) ? "Dateisystem: CD-ROM: Microsoft Joliet\n"
                                               : "Dateisystem: CD-ROM: ISO-9660\n"),
                  std::string::npos)
            << r.out;
    }
}

// Pelkon E:\* C:\ /s /a copies the whole tree onto a fresh FAT32 volume;
// every file and directory is there, every byte as xorriso extracts it,
// and the volume is clean.
TEST_P(BootableIso, PelkonCopiesTheWholeTreeByteForByte) {
    int n = 0;
    for (const std::string& image : images_) {
        for (bool joliet : trees(image)) {
            SCOPED_TRACE(image + (joliet ? " (Joliet)" : " (ISO 9660)"));
            std::string tag = std::to_string(n++);
            std::string fat = dir_.file("c" + tag + ".img");
            wt::make_fat_image(fat, 32, 40000, "-s 1");
            std::vector<std::string> args{"E:\\*", "C:\\", "/s", "/a"};
            if (!joliet) args.push_back("/i");
            wt::CommandResult r = wt::run_program("pelkon", args, {{"WENDEL_CDROM_E", image}, {"WENDEL_DRIVE_C", fat}});
            ASSERT_EQ(r.exit_code, 0) << r.out;

            // xorriso's view of the same tree: Joliet names, or the ISO 9660
            // names without their version suffix.
            std::string extracted = dir_.file("x" + tag);
            cdt::must("xorriso -osirrox on " +
                      std::string(joliet ? "-read_fs norock" : "-read_fs ecma119 -ecma119_map stripped") + " -indev " +
                      wt::quote(image) + " -extract / " + wt::quote(extracted) + " 2>&1");
            std::string copied = dir_.file("m" + tag);
            fs::create_directories(copied);
            wt::CommandResult m = wt::mtools(fat, "mcopy", "-s -n " + wt::quote("::/*") + " " + wt::quote(copied));
            ASSERT_EQ(m.exit_code, 0) << m.err;

            std::map<std::string, std::string> want = host_tree(extracted), got = host_tree(copied);
            size_t files = 0;
            for (const auto& [path, data] : want) {
                if (path.back() != '/') ++files;
                auto it = got.find(path);
                if (it == got.end()) {
                    ADD_FAILURE() << "not copied: " << path;
                    continue;
                }
                EXPECT_TRUE(it->second == data) << "differs: " << path;
            }
            for (const auto& [path, data] : got)
                if (!want.count(path)) ADD_FAILURE() << "not on the disc: " << path;
            EXPECT_NE(r.out.find("\n" + std::to_string(files) + " Datei(en) kopiert\n"), std::string::npos) << r.out;
            std::string report;
            EXPECT_TRUE(wt::fsck_clean(fat, &report)) << report;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(DebianPackages, BootableIso, testing::Values("grub-rescue-pc", "ipxe", "memtest86+"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             std::string name;
                             for (const char* c = info.param; *c; ++c)
                                 name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
                             return name;
                         });

}  // namespace

namespace {

// The same copy from a disc made here, so that it runs without the
// packages: ISO 9660 records carry no UCS-2 name, yet a directory copied
// from them keeps its whole name, as the files do.
TEST(IsoTreeCopy, DirectoriesKeepTheirWholeIsoName) {
    wt::ScratchDir dir;
    cdt::put(dir.file("src/LANGES_VERZEICHNIS/EINE_LANGE_DATEI.TXT"), "lang\n");
    cdt::put(dir.file("src/boot/grub.cfg"), "klein\n");
    std::string iso = cdt::make_iso(dir.path, "l.iso", dir.file("src"), "genisoimage", "-l -allow-lowercase");
    cdt::Listing listing = cdt::isoinfo_listing(iso, false);
    ASSERT_TRUE(listing.count("/LANGES_VERZEICHNIS/")) << "genisoimage gave other names";
    ASSERT_TRUE(listing.count("/boot/")) << "genisoimage gave other names";
    std::string fat = dir.file("c.img");
    wt::make_fat_image(fat, 32, 40000, "-s 1");
    wt::CommandResult r =
        wt::run_program("pelkon", {"E:\\*", "C:\\", "/s"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", fat}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(wt::mtools(fat, "mtype", "'::/LANGES_VERZEICHNIS/EINE_LANGE_DATEI.TXT'").out, "lang\n");
    wt::CommandResult m = wt::mtools(fat, "mdir", "-b ::/");
    EXPECT_NE(m.out.find("::/LANGES_VERZEICHNIS/"), std::string::npos) << m.out;
    EXPECT_NE(m.out.find("::/boot/"), std::string::npos) << m.out;
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(fat, &report)) << report;
}

}  // namespace
