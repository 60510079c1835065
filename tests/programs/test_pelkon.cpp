// The copy program as a process on images that mkfs.fat, mtools and xorriso
// made: copies checked byte for byte after mcopy brings them back, long
// names checked with mdir, every changed target checked with fsck.fat, and
// the messages of the front end, the overwrite rules, the abort question, a
// full disk, failing sectors and damaged sources.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

// Last line of a run that gets as far as its closing step. It does not stand for success: runs
// that skip a file and end with exit code 1 print it too, while refusals and full-disk stops end
// without it, so its absence from an expected text is part of the check.
const std::string cache_line = "Cache schreiben...\n";

// The settings stand in front of the tool name on the shell line, so the trailing space is needed.
// They fix time zone and locale, replace a user's mtools configuration by an empty one, and make
// mtools accept images whose geometry it would otherwise reject.
std::string mtools_env() { return "TZ=UTC LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null "; }

// Only the image path is quoted here. The arguments reach the shell as they are, so a caller
// quotes names with spaces itself, as in "'::/Lange Namen'". The exit code is left to the caller;
// mt() is the variant that checks it.
wt::CommandResult mt_run(const std::string& image, const std::string& tool, const std::string& args) {
    return wt::sh(mtools_env() + tool + " -i " + wt::quote(image) + " " + args);
}

// A fatal assertion needs a void function and leaves only this helper: after a failed tool the
// test is marked as failed but its next statement still runs.
void mt(const std::string& image, const std::string& tool, const std::string& args) {
    wt::CommandResult r = mt_run(image, tool, args);
    ASSERT_EQ(r.exit_code, 0) << tool << " " << args << "\n" << r.out << r.err;
}

// Reproducible bytes that differ from file to file.
std::string content(std::size_t size, unsigned seed) {
    std::string s(size, '\0');
    // The state of this xorshift generator must not be zero, or it would stay zero; the small
    // seeds used here keep it far from that. The seed alone sets the start, so two lengths with
    // one seed share a prefix, and files that must be told apart need different seeds.
    uint32_t x = 2463534242u + seed * 7919u;
    for (auto& c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // The top byte of each 32-bit state becomes one byte of the file, so all byte values can
        // occur, zero and line ends included, and a copy that treated the data as text would show.
        c = char(x >> 24);
    }
    return s;
}

// Puts a file with the given bytes at path (an image path like "/Dir/Name").
void put(const std::string& image, const wt::ScratchDir& work, const std::string& path, const std::string& bytes) {
    // One fixed host name serves every call and is removed again, so only one file at a time
    // passes through it. The -o lets mcopy replace an existing target instead of asking.
    const std::string host = work.file("put.tmp");
    wt::write_file(host, bytes);
    mt(image, "mcopy", "-o " + wt::quote(host) + " " + wt::quote("::" + path));
    fs::remove(host);
}

constexpr auto get = wt::image_file;
constexpr auto tree = wt::image_tree;

// Bytewise order, which the listings of tree() are compared against. Expected paths can so be
// written in the order of the copy and be sorted just before the comparison.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// A failed check does not end the test, and the report of the checker goes into the failure
// message. Besides damaged entries it catches clusters that are marked as used but belong to no
// file.
void expect_clean(const std::string& image) {
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

// The clock is fixed so that runs do not depend on the time of day. The caller's variables are
// entered afterwards and win over this default. The input stands for the keys pressed during the
// run; the empty default means that no key is waiting.
wt::CommandResult pelkon(const std::vector<std::string>& args, const Env& env, const std::string& input = "") {
    Env all = {{"WENDEL_NOW", "2024-05-06 07:08:10"}};
    for (const auto& [k, v] : env) all[k] = v;
    return wt::run_program("pelkon", args, all, input);
}

// Passing one path twice gives both letters the same image, which is how the tests copy within a
// single volume.
Env drives(const std::string& c, const std::string& d) { return {{"WENDEL_DRIVE_C", c}, {"WENDEL_DRIVE_D", d}}; }

// Little-endian fields of an image's boot sector.
struct Geometry {
    // The three first_ fields are sector numbers counted from the start of the image, not byte
    // offsets; multiply by bytes_per_sector before indexing into the image.
    uint32_t bytes_per_sector, sectors_per_cluster, first_fat, fat_sectors, fat_count, first_root, first_data;
};

// Works from the highest byte down: the bytes 40 0B give 0x0B * 256 + 0x40 = 2880. The cast to
// uint8_t keeps bytes from 0x80 up from being taken as negative. The result holds 32 bits, so n
// may be at most 4.
uint32_t le(const std::string& b, std::size_t at, int n) {
    uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = v * 256 + uint8_t(b[at + i]);
    return v;
}

Geometry geometry(const std::string& image) {
    // The boot sector is expected at offset 0, since the images are bare volumes without a
    // partition table.
    const std::string b = wt::read_file(image).substr(0, 512);
    Geometry g{};
    g.bytes_per_sector = le(b, 11, 2);
    g.sectors_per_cluster = le(b, 13, 1);
    g.first_fat = le(b, 14, 2);
    g.fat_count = le(b, 16, 1);
    // The 16-bit FAT size is zero on FAT32, where the 32-bit field at offset 36 holds it instead.
    g.fat_sectors = le(b, 22, 2) ? le(b, 22, 2) : le(b, 36, 4);
    g.first_root = g.first_fat + g.fat_count * g.fat_sectors;
    // Root entries take 32 bytes each, rounded up to whole sectors: 112 entries are 3584 bytes, 7
    // sectors of 512. FAT32 has an entry count of 0, which gives (0 + 511) / 512 = 0, so
    // first_root and first_data are equal there.
    g.first_data = g.first_root + (le(b, 17, 2) * 32 + g.bytes_per_sector - 1) / g.bytes_per_sector;
    return g;
}

// First cluster of a file, from mshowfat ("::/NAME <5-7>").
uint32_t first_cluster(const std::string& image, const std::string& path) {
    wt::CommandResult r = mt_run(image, "mshowfat", wt::quote("::" + path));
    const std::size_t at = r.out.find('<');
    // The conversion stops at the first character that is no digit, so "<5-7>" and "<5>" both give
    // 5. Without a bracket the result is 0, which is no valid data cluster.
    return at == std::string::npos ? 0 : uint32_t(std::stoul(r.out.substr(at + 1)));
}

uint32_t data_sector(const std::string& image, uint32_t cluster) {
    const Geometry g = geometry(image);
    // Cluster numbers start at 2, so cluster 2 lies at first_data and, with one sector per
    // cluster, cluster 5 lies at first_data + 3. A smaller cluster number than 2 would wrap around
    // in the unsigned subtraction.
    return g.first_data + (cluster - 2) * g.sectors_per_cluster;
}

uint64_t free_bytes(const std::string& image) {
    wt::CommandResult r = mt_run(image, "mdir", "::/");
    // The total is taken from the end of the listing. mdir groups its digits with blanks, so only
    // the digits between the line start and the text are kept: "1 457 664 bytes free" becomes
    // 1457664.
    const std::size_t at = r.out.rfind(" bytes free");
    std::size_t start = r.out.rfind('\n', at) + 1;
    std::string digits;
    for (std::size_t i = start; i < at; ++i)
        if (r.out[i] >= '0' && r.out[i] <= '9') digits += r.out[i];
    return std::stoull(digits);
}

// Sets the size field of an 8.3 entry ("KURZ    BIN") in the root of a
// FAT12/16 image, as a damaged directory would hold it.
void patch_root_size(const std::string& image, const std::string& name11, uint32_t size) {
    // Only the directory entry is changed; the FAT keeps the chain that mcopy wrote. Size and
    // chain disagree afterwards, which is the damage the caller wants.
    std::string bytes = wt::read_file(image);
    const Geometry g = geometry(image);
    const std::size_t root = std::size_t(g.first_root) * g.bytes_per_sector;
    // The scan relies on a root directory in one fixed area between the FATs and the data. On
    // FAT32 this range is empty and the call would end in the failure below. The name must be
    // given in its stored form, 11 characters padded with blanks and without a dot.
    for (std::size_t at = root; at < std::size_t(g.first_data) * g.bytes_per_sector; at += 32) {
        if (bytes.compare(at, 11, name11) == 0) {
            // The size sits at offset 28 of the entry, lowest byte first: 5000 is 0x1388 and is
            // written as 88 13 00 00.
            for (int i = 0; i < 4; ++i) bytes[at + 28 + i] = char(size >> (8 * i));
            wt::write_file(image, bytes);
            return;
        }
    }
    FAIL() << name11 << " not found";
}

std::string join(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
}

// The program's output is compared as raw code page 850 bytes, not as UTF-8. Keeping the letter in
// a string of its own matters too: a hex escape takes in every hex digit that follows, so the "be"
// of "bersprungen" written directly behind it would become part of the number.
const std::string ue = "\x81";  // u umlaut in code page 850
const std::string Ue = "\x9A";  // U umlaut

// ---------------------------------------------------------------------------
// Front end

TEST(PelkonFrontEnd, UsageTextEndsWithExitZeroWithoutAnyDrive) {
    const std::string usage = join({
        "Brenk's Copy f" + ue + "r lange Dateinamen 1.79\n",
        "\n",
        "PELKON [Laufwerk:][Pfad]Quelldatei [Laufwerk:][Pfad][Zieldatei][/?]\n\n",
        "Kopiert Dateien.\n",
        "Optionen:\n",
        "/a\tauch versteckte Dateien kopieren\n",
        "/s\tUnterverzeichnisse einbeziehen\n",
        " /d\tKeine Unterverzeichnisse neu erstellen (/s)\n",
        " /e\tKeine leeren Verzeichnisse kopieren\n",
        "/y\tKein Nachfragen wenn Zieldatei schon existiert\n",
        "/r\t" + Ue + "berschreibt schreibgesch" + ue + "tzte Dateien\n",
        "/k\tBeim Kopieren von CD kurze Namen von ISO-9660 / Joliet behalten\n",
        "/c\tCache abschalten\n",
        "/v\tKein XMS und EMS verwenden\n",
        "/b\tAbbrechen durch Tastendruck verhindern\n",
        "/i\tauf CD-ROMs immer ISO-9660 Dateisystem ben" + ue + "tzen\n",
        "/tn\tBen" + ue + "tze CD-Daten Track (Session) Nummer n\n",
        "\n\nBen" + ue +
            "tzen Sie einen einzelnen Stern (*) um alle Dateien zu kopieren.\n"
            "Um nur die Verzeichnisstruktur zu replizieren, ben" +
            ue + "tzen Sie PELKON . <dest> /S\n",
    });
    // The request for help is found in either letter case, inside a group of options and next to a
    // source, and it wins over an unknown option that follows. The environment names no drive, so
    // the text must come before any drive is opened.
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"/?"}, {"/H"}, {"C:\\*", "/a/s/?"}, {"/?", "/x"}}) {
        wt::CommandResult r = pelkon(args, {});
        EXPECT_EQ(r.exit_code, 0) << args[0];
        EXPECT_EQ(r.out, usage) << args[0];
    }
}

// Every refusal of the front end happens before anything is written: both
// images stay byte for byte as they were.
TEST(PelkonFrontEnd, RefusalsLeaveTheImagesUntouched) {
    wt::ScratchDir work;
    const std::string c = work.file("c.img"), d = work.file("d.img"), iso = work.file("cd.iso");
    wt::make_fat_image(c, 12, 1440);
    wt::make_fat_image(d, 16, 16384, "-s 4");
    put(c, work, "/Brief.txt", "Lieber Hans");
    put(c, work, "/A.TXT", "a");
    mt(d, "mmd", "::/Neu");
    put(d, work, "/Datei.txt", "d");
    fs::create_directories(work.file("cdroot"));
    wt::write_file(work.file("cdroot/x.txt"), "x");
    ASSERT_EQ(
        wt::sh("xorriso -as mkisofs -quiet -J -o " + wt::quote(iso) + " " + wt::quote(work.file("cdroot"))).exit_code,
        0);
    // Taken after all preparation, so that anything differing at the end was written by one of the
    // refused runs.
    const std::string c_before = wt::read_file(c), d_before = wt::read_file(d);
    Env env = drives(c, d);
    env["WENDEL_CDROM_E"] = iso;

    struct Case {
        std::vector<std::string> args;
        std::string out;
        Env extra;
    };
    // The order of the program's checks shows in the outputs: /c announces itself before the
    // missing source is noticed, and a bare drive or root as source gets a message with an
    // exclamation mark where no argument at all gets one with a full stop. D:\NEU2 does not exist,
    // so it counts as a file name, and a pattern cannot go into one file.
    const std::vector<Case> cases = {
        {{"/x", "a", "b"}, "Unbekannte Option.\n", {}},
        {{"/a/q"}, "Unbekannte Option.\n", {}},
        {{"/"}, "Unbekannte Option.\n", {}},
        {{}, "Sie m" + ue + "ssen eine Quelldatei angeben.\n", {}},
        {{"/s", "/c"}, "Cache disabled.\nSie m" + ue + "ssen eine Quelldatei angeben.\n", {}},
        {{"C:", "D:"}, "Sie m" + ue + "ssen eine Quelldatei angeben!\n", {}},
        {{"C:\\", "D:\\"}, "Sie m" + ue + "ssen eine Quelldatei angeben!\n", {}},
        {{"C:\\Fehlt\\*", "D:\\"}, "Quellpfad nicht gefunden!\n", {}},
        // A directory part that ends at a file is no source directory.
        {{"C:\\Brief.txt\\*", "D:\\"}, "Quellpfad nicht gefunden!\n", {}},
        {{"C:\\Brief.txt", "D:\\Fehlt\\Brief.txt"}, "Zielpfad nicht gefunden!\n", {}},
        {{"C:\\Brief.txt", "D:\\Datei.txt\\Brief.txt"}, "Zielpfad nicht gefunden!\n", {}},
        {{"C:\\A.TXT", "D:\\B?.TXT"}, "Zielpfad darf keine Jokerzeichen enthalten!\n", {}},
        {{"C:\\*.TXT", "D:\\Neu\\*.TXT"}, "Zielpfad darf keine Jokerzeichen enthalten!\n", {}},
        {{"C:\\*.*", "D:\\NEU2"}, "Kann nicht mehrere Dateien in eine einzige kopieren\n", {}},
        {{"C:\\Brief.txt", "E:\\"}, "CD-ROM nicht beschreibbar!\n", {}},
        {{"C:\\Brief.txt", "X:\\"}, "Das Laufwerk erlaubt kein direktes I/O!(51)\n", {}},
        {{"C:\\Brief.txt", "D:\\"}, "Zuwenig Speicher!\n", {{"WENDEL_FAIL_ALLOC", "1"}}},
        {{"C:\\Brief.txt", "D:\\"},
         "Konnte Laufwerk D nicht sperren (Level 0)!(5)\nWendel Tools laufen nicht unter Windows!\n",
         {{"WENDEL_WINDOWS", "1"}}},
    };
    for (const Case& k : cases) {
        // Each case starts from a copy of the common environment, so a forced shortage or lock of
        // one case does not carry over to the next.
        Env e = env;
        for (const auto& [n, v] : k.extra) e[n] = v;
        wt::CommandResult r = pelkon(k.args, e);
        const std::string shown = k.args.empty() ? "(none)" : k.args[0];
        EXPECT_EQ(r.exit_code, 1) << shown;
        EXPECT_EQ(r.out, k.out) << shown;
    }
    // Compared once after all cases, and as a truth value, so that a failure does not print two
    // whole images. A failure here tells that some case wrote, not which one.
    EXPECT_TRUE(wt::read_file(c) == c_before);
    EXPECT_TRUE(wt::read_file(d) == d_before);
}

// ---------------------------------------------------------------------------
// Files

struct SizedFile {
    std::string name;
    std::size_t size;
};

// The sizes sit on and around the borders where rounding matters: 511, 512 and 513 need one, one
// and two clusters of 512 bytes, and 70000 needs two even at 64 KiB, since 65536 is too small. The
// empty file needs none. All eight together are about 776000 bytes, which still fits the 1440 KiB
// image.
const std::vector<SizedFile> sized_files = {
    {"Leer.txt", 0},
    {"Ein Byte.bin", 1},
    {"Sektor minus eins.dat", 511},
    {"SEKTOR.DAT", 512},
    {"Sektor plus eins.dat", 513},
    {"Vier K plus eins.bin", 4097},
    {"Mittel mit einem sehr langen Namen ueber zwei Eintraege.bin", 70000},
    // More than 20 buffers of 32768 bytes: several fill and drain passes.
    {"Gross.bin", 700000},
};

struct Layout {
    int fat;
    int kib;
    std::string options;
};

// Copies between FAT types and cluster sizes (512 bytes to 64 KiB), and
// within one image; every byte comes back as it went in.
TEST(PelkonCopy, FilesArriveByteForByteAcrossFatTypesAndClusterSizes) {
    struct Case {
        Layout source, target;
        bool same_image;
        std::string option, says;  // /c and /v announce themselves
    };
    // The target of one case is mostly the source layout of the next, so each cluster size is met
    // on the reading and on the writing side. /c and /v are mixed in because they must change only
    // the announcement, not the bytes.
    const std::vector<Case> cases = {
        {{12, 1440, "-s 1"}, {16, 16384, "-s 4"}, false, "", ""},
        {{16, 16384, "-s 4"}, {32, 40000, "-s 1"}, false, "/c", "Cache disabled.\n"},
        {{32, 40000, "-s 1"}, {12, 16384, "-a -s 128 -r 512"}, false, "/v", "Virtual cache disabled.\n"},
        {{12, 16384, "-a -s 128 -r 512"}, {12, 1440, "-s 1"}, false, "", ""},
        // Clusters of one size on both: the runs are copied by the host.
        {{12, 1440, "-s 1"}, {32, 40000, "-s 1"}, false, "", ""},
        {{16, 16384, "-s 4"}, {16, 16384, "-s 4"}, true, "", ""},
        {{32, 40000, "-s 1"}, {32, 40000, "-s 1"}, true, "/c", "Cache disabled.\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE("FAT" + std::to_string(k.source.fat) + " " + k.source.options + " -> FAT" +
                     std::to_string(k.target.fat) + " " + k.target.options + (k.same_image ? " (one image) " : " ") +
                     k.option);
        wt::ScratchDir work;
        const std::string c = work.file("c.img");
        // For a copy within one image both names mean the same file, formatted once from the
        // source layout; formatting it again as the target would wipe the sources.
        const std::string d = k.same_image ? c : work.file("d.img");
        wt::make_fat_image(c, k.source.fat, k.source.kib, k.source.options);
        if (!k.same_image) wt::make_fat_image(d, k.target.fat, k.target.kib, k.target.options);
        std::string listing;
        for (std::size_t i = 0; i < sized_files.size(); ++i) {
            // The index serves as seed, so two files that changed places or were joined wrongly
            // would not pass. The listing grows in the same order because the program reports
            // files in directory order.
            put(c, work, "/" + sized_files[i].name, content(sized_files[i].size, unsigned(i)));
            listing += sized_files[i].name + "\n";
        }
        mt(d, "mmd", "::/Ziel");
        std::vector<std::string> args = {"C:\\*", "D:\\Ziel"};
        if (!k.option.empty()) args.push_back(k.option);
        wt::CommandResult r = pelkon(args, k.same_image ? drives(c, c) : drives(c, d));
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        // The count is written out and must be changed along with sized_files. The directory Ziel,
        // which lies in the source root too when there is one image, is not listed: without /s a
        // pattern takes files only.
        EXPECT_EQ(r.out, k.says + listing + "8 file(s) copied\n" + cache_line);
        std::vector<std::string> expected = {"::/Ziel/"};
        for (std::size_t i = 0; i < sized_files.size(); ++i) {
            EXPECT_TRUE(get(d, "/Ziel/" + sized_files[i].name) == content(sized_files[i].size, unsigned(i)))
                << sized_files[i].name;
            expected.push_back("::/Ziel/" + sized_files[i].name);
        }
        std::vector<std::string> got;
        // Only paths below the target directory are kept, because with one image the source files
        // show up in the same listing.
        for (const auto& p : tree(d))
            if (p.rfind("::/Ziel/", 0) == 0) got.push_back(p);
        EXPECT_EQ(got, sorted(expected));
        expect_clean(d);
    }
}

// Where the copy lands and under which name: a target directory, a target
// file name (with its own alias), the current directory, the last target.
TEST(PelkonCopy, TargetNamesAndDirectories) {
    struct Case {
        std::vector<std::string> args;
        Env extra;
        std::string landed;  // path on D:
    };
    // "D:NEU" without a backslash is relative to the current directory of D:, the root unless
    // WENDEL_CWD_D names another. With three names the last is the target and the middle one has
    // no effect. With one name the copy goes to the current directory of the current drive.
    const std::vector<Case> cases = {
        {{"C:\\Brief.txt", "D:\\NEU.TXT"}, {}, "/NEU.TXT"},
        {{"C:\\Brief.txt", "D:\\Ein neuer Name.txt"}, {}, "/Ein neuer Name.txt"},
        {{"C:\\Brief.txt", "D:NEU"}, {}, "/NEU"},
        {{"C:\\Brief.txt", "D:NEU"}, {{"WENDEL_CWD_D", "\\SUB"}}, "/Sub/NEU"},
        {{"C:\\Brief.txt", "D:\\Sub"}, {}, "/Sub/Brief.txt"},
        {{"C:\\Brief.txt", "D:\\Sub\\"}, {}, "/Sub/Brief.txt"},
        {{"C:\\Brief.txt", "D:\\Sub", "D:\\"}, {}, "/Brief.txt"},
        {{"C:\\Brief.txt"}, {{"WENDEL_CURRENT_DRIVE", "D"}, {"WENDEL_CWD_D", "\\SUB"}}, "/Sub/Brief.txt"},
        {{"C:Brief.txt", "D:\\"}, {}, "/Brief.txt"},
        {{"Brief.txt", "D:\\"}, {}, "/Brief.txt"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.args.back() + " " + k.landed);
        // New images for each case: the check below demands that the landed file is the only file
        // on D:, so a leftover of an earlier case would break it.
        wt::ScratchDir work;
        const std::string c = work.file("c.img"), d = work.file("d.img");
        wt::make_fat_image(c, 12, 1440);
        wt::make_fat_image(d, 12, 1440);
        put(c, work, "/Brief.txt", "Lieber Hans, ...");
        mt(d, "mmd", "::/Sub");
        Env env = drives(c, d);
        for (const auto& [n, v] : k.extra) env[n] = v;
        wt::CommandResult r = pelkon(k.args, env);
        EXPECT_EQ(r.exit_code, 0) << r.out;
        EXPECT_EQ(r.out, "Brief.txt\n1 file(s) copied\n" + cache_line);
        EXPECT_EQ(get(d, k.landed), "Lieber Hans, ...");
        std::vector<std::string> files;
        // Directories end in a slash and are left out, so the prepared Sub does not count as a
        // copied file.
        for (const auto& p : tree(d))
            if (p.back() != '/') files.push_back(p);
        EXPECT_EQ(files, std::vector<std::string>{"::" + k.landed});
        expect_clean(d);
    }
    // A target name gets an alias of its own, not the source's.
    wt::ScratchDir work;
    const std::string c = work.file("c.img"), d = work.file("d.img");
    wt::make_fat_image(c, 12, 1440);
    wt::make_fat_image(d, 12, 1440);
    put(c, work, "/BRIEF.TXT", "b");
    ASSERT_EQ(pelkon({"C:\\BRIEF.TXT", "D:\\NEU.TXT"}, drives(c, d)).exit_code, 0);
    // mdir prints the short name padded to 8 columns, then a blank and the extension, so NEU is
    // followed by five blanks of padding and one separator.
    EXPECT_NE(mt_run(d, "mdir", "::/").out.find("NEU      TXT"), std::string::npos);
    expect_clean(d);
}

// A free-cluster hint at the volume's last cluster (from the FAT32 FSInfo
// sector): the file's chain starts there and wraps to the low clusters,
// exactly as long as the size needs.
TEST(PelkonCopy, ChainStartingAtTheLastClusterHasTheRightLength) {
    wt::ScratchDir work;
    const std::string c = work.file("c.img"), d = work.file("d.img");
    wt::make_fat_image(c, 12, 1440);
    wt::make_fat_image(d, 32, 40000, "-s 1");
    put(c, work, "/Sechs Cluster.bin", content(3000, 1));
    std::string bytes = wt::read_file(d);
    const Geometry g = geometry(d);
    // The 16-bit sector count is used when it is not zero, otherwise the 32-bit one at offset 32.
    const uint32_t total = le(bytes, 19, 2) ? le(bytes, 19, 2) : le(bytes, 32, 4);
    // Clusters are numbered from 2, so the last number is the count plus one: 10 clusters would be
    // 2 to 11.
    const uint32_t last = (total - g.first_data) / g.sectors_per_cluster + 1;
    const std::size_t fsinfo = std::size_t(le(bytes, 48, 2)) * g.bytes_per_sector;
    // Offset 492 of the FSInfo sector holds the cluster where the search for free space should
    // begin. With the last cluster there, the 3000 bytes need 6 clusters of 512: the first is the
    // last of the volume and the other five must come from its low end. A search that stopped at
    // the end would find only one.
    for (int i = 0; i < 4; ++i) bytes[fsinfo + 492 + i] = char(last >> (8 * i));
    wt::write_file(d, bytes);
    wt::CommandResult r = pelkon({"C:\\*", "D:\\"}, drives(c, d));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(first_cluster(d, "/Sechs Cluster.bin"), last);
    EXPECT_TRUE(get(d, "/Sechs Cluster.bin") == content(3000, 1));
    expect_clean(d);
}

// ---------------------------------------------------------------------------
// Trees

// \Top.txt  \Lange Namen\Lange Datei.txt  \Lange Namen\Tief\Ganz tief.dat
// \Leer\  \NurLeer\Innen\  \Versteckt\Vv.txt (hidden directory)  \Geheim.txt (hidden)
void build_tree(const std::string& image, const wt::ScratchDir& work) {
    wt::make_fat_image(image, 12, 1440);
    put(image, work, "/Top.txt", content(100, 1));
    mt(image, "mmd", "'::/Lange Namen' ::/Leer ::/NurLeer ::/Versteckt");
    // Put after the directories on purpose or not, this entry lies behind them in the root, while
    // the expected output names it before them: at each level the program handles the files first
    // and then goes down into the subdirectories. Lange Datei.txt, made after Tief, shows the
    // same.
    put(image, work, "/Geheim.txt", content(20, 2));
    mt(image, "mmd", "'::/Lange Namen/Tief' ::/NurLeer/Innen");
    put(image, work, "/Lange Namen/Lange Datei.txt", content(3000, 3));
    put(image, work, "/Lange Namen/Tief/Ganz tief.dat", content(5000, 4));
    put(image, work, "/Versteckt/Vv.txt", content(10, 5));
    // The attributes come last, when nothing more has to be put into the hidden directory. Without
    // /a the program is expected to pass over both, and with the directory also the visible file
    // inside it.
    mt(image, "mattrib", "+h ::/Versteckt ::/Geheim.txt");
}

// Each case gets a new source and target and is checked three ways: the report, the set of paths
// on the target, and the bytes of a few files. The report alone would not do, since with /d it
// names the same directories although none is made.
TEST(PelkonTree, OptionsShapeTheCopiedTree) {
    const std::string skipped = "Leeres Verzeichnis " + ue + "bersprungen: ";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::vector<std::string> tree;
    };
    // With /s the closing line changes to "Datei(en) kopiert". /e drops Innen but keeps NurLeer,
    // because a directory holding another one does not count as empty. /d puts every file straight
    // into the target directory. A pattern selects files only, so "*.dat" still makes every
    // visible directory, even those without a match.
    const std::vector<Case> cases = {
        {{"C:\\*", "D:\\", "/s"},
         "Top.txt\nLange Namen\\\nLange Datei.txt\nTief\\\nGanz tief.dat\nLeer\\\nNurLeer\\\nInnen\\\n"
         "3 Datei(en) kopiert\n",
         {"::/Top.txt", "::/Lange Namen/", "::/Lange Namen/Lange Datei.txt", "::/Lange Namen/Tief/",
          "::/Lange Namen/Tief/Ganz tief.dat", "::/Leer/", "::/NurLeer/", "::/NurLeer/Innen/"}},
        {{"C:\\*", "D:\\", "/s/a"},
         "Top.txt\nGeheim.txt\nLange Namen\\\nLange Datei.txt\nTief\\\nGanz tief.dat\nLeer\\\nNurLeer\\\n"
         "Innen\\\nVersteckt\\\nVv.txt\n5 Datei(en) kopiert\n",
         {"::/Top.txt", "::/Geheim.txt", "::/Lange Namen/", "::/Lange Namen/Lange Datei.txt", "::/Lange Namen/Tief/",
          "::/Lange Namen/Tief/Ganz tief.dat", "::/Leer/", "::/NurLeer/", "::/NurLeer/Innen/", "::/Versteckt/",
          "::/Versteckt/Vv.txt"}},
        {{"C:\\*", "D:\\", "/s", "/e"},
         "Top.txt\nLange Namen\\\nLange Datei.txt\nTief\\\nGanz tief.dat\n" + skipped + "Leer\\\nNurLeer\\\n" +
             skipped + "Innen\\\n3 Datei(en) kopiert\n",
         {"::/Top.txt", "::/Lange Namen/", "::/Lange Namen/Lange Datei.txt", "::/Lange Namen/Tief/",
          "::/Lange Namen/Tief/Ganz tief.dat", "::/NurLeer/"}},
        {{"C:\\*", "D:\\", "/s/d"},
         "Top.txt\nLange Namen\\\nLange Datei.txt\nTief\\\nGanz tief.dat\nLeer\\\nNurLeer\\\nInnen\\\n"
         "3 Datei(en) kopiert\n",
         {"::/Top.txt", "::/Lange Datei.txt", "::/Ganz tief.dat"}},
        {{"C:\\*.dat", "D:\\", "/s"},
         "Lange Namen\\\nTief\\\nGanz tief.dat\nLeer\\\nNurLeer\\\nInnen\\\n1 Datei(en) kopiert\n",
         {"::/Lange Namen/", "::/Lange Namen/Tief/", "::/Lange Namen/Tief/Ganz tief.dat", "::/Leer/", "::/NurLeer/",
          "::/NurLeer/Innen/"}},
        // The directory structure alone.
        {{"C:\\.", "D:\\", "/S"},
         "Lange Namen\\\nTief\\\nLeer\\\nNurLeer\\\nInnen\\\n0 Datei(en) kopiert\n",
         {"::/Lange Namen/", "::/Lange Namen/Tief/", "::/Leer/", "::/NurLeer/", "::/NurLeer/Innen/"}},
    };
    for (const Case& k : cases) {
        std::string shown;
        for (const auto& a : k.args) shown += a + " ";
        SCOPED_TRACE(shown);
        wt::ScratchDir work;
        const std::string c = work.file("c.img"), d = work.file("d.img");
        build_tree(c, work);
        wt::make_fat_image(d, 16, 16384, "-s 4");
        wt::CommandResult r = pelkon(k.args, drives(c, d));
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, k.out + cache_line);
        EXPECT_EQ(tree(d), sorted(k.tree));
        // The list covers the places a file can have in the different cases, such as Ganz tief.dat
        // in its directory or, with /d, in the root. Paths that the current case does not expect
        // are passed over.
        for (const auto& [path, seed, size] : std::vector<std::tuple<std::string, unsigned, std::size_t>>{
                 {"/Lange Namen/Tief/Ganz tief.dat", 4, 5000}, {"/Ganz tief.dat", 4, 5000}, {"/Top.txt", 1, 100}})
            if (std::find(k.tree.begin(), k.tree.end(), "::" + path) != k.tree.end()) {
                EXPECT_TRUE(get(d, path) == content(size, seed)) << path;
            }
        expect_clean(d);
    }
}

// A tree copied into a directory of itself on the same drive does not copy
// the target directory into itself.
TEST(PelkonTree, TargetDirectoryInsideTheSourceIsSkipped) {
    wt::ScratchDir work;
    const std::string c = work.file("c.img");
    wt::make_fat_image(c, 32, 40000, "-s 1");
    put(c, work, "/Top.txt", content(100, 1));
    mt(c, "mmd", "'::/Lange Namen' '::/Lange Namen/Ziel'");
    put(c, work, "/Lange Namen/Lange Datei.txt", content(3000, 3));
    wt::CommandResult r = pelkon({"C:\\*", "C:\\Lange Namen\\Ziel", "/s"}, drives(c, c));
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Top.txt\nLange Namen\\\nLange Datei.txt\nZielverzeichnis " + ue +
                         "bersprungen.\n2 Datei(en) kopiert\n" + cache_line);
    // Lange Namen is made again inside Ziel, but without a Ziel of its own. If the walk went into
    // the target it would find its own fresh copies there and go deeper with each level.
    EXPECT_EQ(tree(c), sorted({"::/Top.txt", "::/Lange Namen/", "::/Lange Namen/Lange Datei.txt",
                               "::/Lange Namen/Ziel/", "::/Lange Namen/Ziel/Top.txt",
                               "::/Lange Namen/Ziel/Lange Namen/", "::/Lange Namen/Ziel/Lange Namen/Lange Datei.txt"}));
    EXPECT_TRUE(get(c, "/Lange Namen/Ziel/Lange Namen/Lange Datei.txt") == content(3000, 3));
    expect_clean(c);
}

// A file where a target directory is needed is never written into: the
// subtree is reported and skipped, the rest is copied, the run fails.
TEST(PelkonTree, FileInThePlaceOfATargetDirectory) {
    wt::ScratchDir work;
    const std::string c = work.file("c.img"), d = work.file("d.img");
    build_tree(c, work);
    wt::make_fat_image(d, 12, 1440);
    put(d, work, "/Lange Namen", "ich bin eine Datei");
    wt::CommandResult r = pelkon({"C:\\*", "D:\\", "/s"}, drives(c, d));
    EXPECT_EQ(r.exit_code, 1);
    // The walk names the directory, reports the obstacle and goes on with Leer. Neither Lange
    // Datei.txt nor Tief is mentioned, since the whole subtree is left out, and only Top.txt is
    // counted. The run still reaches its closing line in spite of exit code 1.
    EXPECT_EQ(r.out, "Top.txt\nLange Namen\\\nZielverzeichnis ist eine Datei, " + ue +
                         "bersprungen: Lange Namen\\\nLeer\\\nNurLeer\\\nInnen\\\n1 Datei(en) kopiert\n" + cache_line);
    EXPECT_EQ(get(d, "/Lange Namen"), "ich bin eine Datei");
    EXPECT_EQ(tree(d), sorted({"::/Top.txt", "::/Lange Namen", "::/Leer/", "::/NurLeer/", "::/NurLeer/Innen/"}));
    expect_clean(d);
}

// ---------------------------------------------------------------------------
// Existing target files

TEST(PelkonOverwrite, RulesQuestionsAndAnswers) {
    const std::string exists = "Datei existiert bereits.";
    const std::string read_only = "Datei ist schreibgesch" + ue + "tzt.";
    const std::string system = "Datei ist eine Systemdatei.";
    const std::string ask = " " + Ue + "berschreiben? [j/n] ";
    // The two messages come one after the other when /y and /r together meet a directory of the
    // same name. In the cases below the other combinations show one of them or none.
    const std::string refused =
        "Zieldatei nicht beschreibbar. Nicht kopiert.\nZieldatei nicht beschreibbar (2). Nicht kopiert.\n";
    struct Case {
        std::string existing;  // "" plain file, "+r", "+s", "+h", or "dir"
        std::vector<std::string> options;
        std::string input;
        std::string messages;
        bool replaced;
    };
    // Without /r a read-only target is refused unasked, with /r the question comes, and /y
    // silences both. /y alone keeps a read-only file but replaces a hidden one. Keys other than j
    // and n are echoed and the wait goes on, as "xyN" shows. A hidden target gets the same message
    // as a system file, and a directory is left in place whatever the answer.
    const std::vector<Case> cases = {
        {"", {}, "j", exists + ask + "j\n", true},
        {"", {}, "J", exists + ask + "J\n", true},
        {"", {}, "n", exists + ask + "n\n", false},
        {"", {}, "xyN", exists + ask + "xyN\n", false},
        {"", {}, "", exists + ask + "N\n", false},  // an ended input answers N
        {"", {"/y"}, "", "", true},
        {"+r", {}, "", read_only + " Nicht kopiert.\n", false},
        {"+r", {"/y"}, "", "", false},
        {"+r", {"/r"}, "j", read_only + ask + "j\n", true},
        {"+r", {"/r"}, "n", read_only + ask + "n\n", false},
        {"+r", {"/y", "/r"}, "", "", true},
        {"+s", {}, "", system + " Nicht kopiert.\n", false},
        {"+h", {}, "", system + " Nicht kopiert.\n", false},
        {"+h", {"/y"}, "", "", true},
        {"+h", {"/r"}, "j", system + ask + "j\n", true},
        {"dir", {}, "j", exists + ask + "j\nZieldatei nicht beschreibbar (2). Nicht kopiert.\n", false},
        {"dir", {"/y"}, "", "", false},
        {"dir", {"/y", "/r"}, "", refused, false},
    };
    for (const Case& k : cases) {
        std::string shown = k.existing + " " + k.input;
        for (const auto& o : k.options) shown += " " + o;
        SCOPED_TRACE(shown);
        wt::ScratchDir work;
        const std::string c = work.file("c.img"), d = work.file("d.img");
        wt::make_fat_image(c, 16, 16384, "-s 4");
        wt::make_fat_image(d, 12, 1440);
        put(c, work, "/Datei.txt", content(3000, 7));
        if (k.existing == "dir") {
            mt(d, "mmd", "::/Datei.txt");
        } else {
            put(d, work, "/Datei.txt", content(1500, 8));
            if (!k.existing.empty()) mt(d, "mattrib", k.existing + " ::/Datei.txt");
        }
        // /b is needed because a waiting key would otherwise be taken by the abort question before
        // the file is reached, and the overwrite question would not get its answer.
        std::vector<std::string> args = {"C:\\Datei.txt", "D:\\", "/b"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        wt::CommandResult r = pelkon(args, drives(c, d), k.input);
        // A file left alone by rule or by answer is no error: only the count in the report tells
        // it from a copy.
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Datei.txt\n" + k.messages + (k.replaced ? "1" : "0") + " file(s) copied\n" + cache_line);
        if (k.existing == "dir")
            EXPECT_EQ(tree(d), std::vector<std::string>{"::/Datei.txt/"});
        else
            EXPECT_TRUE(get(d, "/Datei.txt") == content(k.replaced ? 3000 : 1500, k.replaced ? 7 : 8));
        expect_clean(d);
    }
}

// A file copied onto itself would lose its clusters to the replacement
// before they are read: it is left alone in every mode.
TEST(PelkonOverwrite, FileCopiedOntoItselfStaysIntact) {
    for (const std::vector<std::string>& options : std::vector<std::vector<std::string>>{{}, {"/y"}, {"/y", "/r"}}) {
        wt::ScratchDir work;
        const std::string c = work.file("c.img");
        wt::make_fat_image(c, 12, 1440);
        put(c, work, "/Selbst.txt", content(5000, 9));
        std::vector<std::string> args = {"C:\\Selbst.txt", "C:\\", "/b"};
        args.insert(args.end(), options.begin(), options.end());
        // The "j" is offered in case a question comes, but none is expected: the refusal is final
        // even with /y and /r together.
        wt::CommandResult r = pelkon(args, drives(c, c), "j");
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Selbst.txt\nDatei existiert bereits. Nicht kopiert.\n0 file(s) copied\n" + cache_line);
        EXPECT_TRUE(get(c, "/Selbst.txt") == content(5000, 9));
        expect_clean(c);
    }
}

// ---------------------------------------------------------------------------
// The abort question

TEST(PelkonAbort, KeyPressOffersToAbortBetweenEntries) {
    struct Case {
        std::vector<std::string> options;
        std::string input;
        std::string out;
        int copied_files;
    };
    const std::string q = "Abbrechen (j/n)?";
    // A waiting key brings up the question before the first file; without input it does not
    // appear. After "n" the input is used up and the run goes on without asking again. A stopped
    // run without /s prints no count, while with /s it reports 0 files. With /b the key is left
    // unread.
    const std::vector<Case> cases = {
        {{}, "j", q + "j", 0},
        {{}, "xJ", q + "xJ", 0},
        {{}, "n", q + "nAa.txt\nBb.txt\nCc.txt\n3 file(s) copied\n", 3},
        {{"/b"}, "j", "Aa.txt\nBb.txt\nCc.txt\n3 file(s) copied\n", 3},
        {{}, "", "Aa.txt\nBb.txt\nCc.txt\n3 file(s) copied\n", 3},
        {{"/s"}, "j", q + "j0 Datei(en) kopiert\n", 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.input + (k.options.empty() ? "" : " " + k.options[0]));
        wt::ScratchDir work;
        const std::string c = work.file("c.img"), d = work.file("d.img");
        wt::make_fat_image(c, 12, 1440);
        wt::make_fat_image(d, 12, 1440);
        for (const char* n : {"Aa.txt", "Bb.txt", "Cc.txt"}) put(c, work, std::string("/") + n, n);
        std::vector<std::string> args = {"C:\\*", "D:\\"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        wt::CommandResult r = pelkon(args, drives(c, d), k.input);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, k.out + cache_line);
        // The target starts empty and the sources are plain files, so the number of paths is the
        // number of copied files.
        EXPECT_EQ(tree(d).size(), std::size_t(k.copied_files));
        expect_clean(d);
    }
}

// ---------------------------------------------------------------------------
// A full target

struct PelkonFullDisk : ::testing::Test {
    wt::ScratchDir work;
    // Both paths are made from work, which must therefore be declared before them: members are
    // initialised in the order of their declaration.
    std::string c = work.file("c.img"), d = work.file("d.img");
    // The target is far smaller than the source: 160 KiB are 163840 bytes, less for the FATs and
    // the root. With clusters of 512 bytes its free space can be set one sector at a time.
    void SetUp() override {
        wt::make_fat_image(c, 16, 16384, "-s 4");
        wt::make_fat_image(d, 12, 160, "-s 1 -r 112");
    }
    // Leaves exactly `clusters` free clusters of 512 bytes on D:.
    void fill_target(uint64_t clusters) {
        // The filler is a whole number of clusters, so no rounding disturbs the result. Its entry
        // goes into the root, which on FAT12 is a fixed area and takes no cluster. The second
        // measurement confirms the count, because the tests below depend on it exactly.
        const uint64_t free = free_bytes(d) / 512;
        ASSERT_GE(free, clusters);
        put(d, work, "/Fueller.bin", content(std::size_t((free - clusters) * 512), 20));
        ASSERT_EQ(free_bytes(d), clusters * 512);
    }
};

TEST_F(PelkonFullDisk, ChainThatDoesNotFitIsGivenBack) {
    put(c, work, "/Klein.txt", content(1000, 1));
    put(c, work, "/Riesig.bin", content(300000, 2));
    put(c, work, "/Danach.txt", content(10, 3));
    wt::CommandResult r = pelkon({"C:\\*", "D:\\"}, drives(c, d));
    EXPECT_EQ(r.exit_code, 1);
    // A full disk ends the whole run: Danach.txt would fit into the remaining space but is not
    // tried, and neither the count nor the closing line appears. Klein.txt, finished before,
    // stays.
    EXPECT_EQ(r.out, "Klein.txt\nRiesig.bin\nDisk full. Riesig.bin not copied.\n");
    EXPECT_EQ(tree(d), std::vector<std::string>{"::/Klein.txt"});
    EXPECT_TRUE(get(d, "/Klein.txt") == content(1000, 1));
    expect_clean(d);
}

TEST_F(PelkonFullDisk, NoFreeClusterAtAll) {
    // With no cluster at all the message is the short one without the file name; the longer one
    // belongs to a chain that could be started but not finished.
    fill_target(0);
    put(c, work, "/Klein.txt", content(1000, 1));
    wt::CommandResult r = pelkon({"C:\\*", "D:\\"}, drives(c, d));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Klein.txt\nDisk full.\n");
    EXPECT_EQ(tree(d), std::vector<std::string>{"::/Fueller.bin"});
    expect_clean(d);
}

TEST_F(PelkonFullDisk, NoRoomForATargetDirectory) {
    // A new directory needs a cluster of its own for its entries, so it fails here even though the
    // root still has room for its name.
    fill_target(0);
    mt(c, "mmd", "'::/Neuer Ordner'");
    wt::CommandResult r = pelkon({"C:\\*", "D:\\", "/s"}, drives(c, d));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Neuer Ordner\\\nKonnte Verzeichnis nicht erstellen. Laufwerk voll.\n");
    EXPECT_EQ(tree(d), std::vector<std::string>{"::/Fueller.bin"});
    expect_clean(d);
}

// The new chain is taken before the old file's clusters are freed, so a
// file is not replaced in place on a nearly full disk.
TEST_F(PelkonFullDisk, ReplacementNeedsRoomForTheNewChainFirst) {
    // 100000 bytes take 196 clusters of 512. The disk holds them once but not twice, so this copy
    // could succeed only if the old file were freed first, and then a later failure would lose
    // both.
    put(d, work, "/Gross.bin", content(100000, 4));
    put(c, work, "/Gross.bin", content(100000, 5));
    ASSERT_LT(free_bytes(d), 100000u);
    wt::CommandResult r = pelkon({"C:\\Gross.bin", "D:\\", "/y"}, drives(c, d));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "Gross.bin\nDisk full. Gross.bin not copied.\n");
    EXPECT_TRUE(get(d, "/Gross.bin") == content(100000, 4));
    expect_clean(d);
}

// The file's chain takes the last free cluster and the directory must grow
// for the entry: the library ends the run, and the chain is given back.
TEST_F(PelkonFullDisk, DirectoryThatCannotGrowLosesNoClusters) {
    mt(d, "mmd", "::/SUB");
    // Fourteen files and the entries "." and ".." make 16 entries of 32 bytes, which fill the
    // directory's single 512-byte cluster. The names are plain upper-case 8.3 names so that each
    // takes one entry; a long name would take more and upset the count.
    for (int i = 1; i <= 14; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "/SUB/F%02d.TXT", i);
        put(d, work, name, "f");
    }
    // Called only after the directory is full, since each of the small files takes a cluster too.
    // The last free one then goes to the data of X.TXT, and none is left for the directory to
    // grow.
    fill_target(1);
    put(c, work, "/X.TXT", content(100, 6));
    const auto before = tree(d);
    wt::CommandResult r = pelkon({"C:\\X.TXT", "D:\\SUB"}, drives(c, d));
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "X.TXT\nLaufwerk voll!(45)\n");
    EXPECT_EQ(tree(d), before);
    // Seeing the one cluster free again proves that the data chain was released and not left
    // without an owner.
    EXPECT_EQ(free_bytes(d), 512u);
    expect_clean(d);
}

// ---------------------------------------------------------------------------
// Failing sectors and damaged sources

// A file whose data cannot be read or written is not reported as copied,
// leaves no entry and no clusters behind, and the run ends with exit code 1;
// the other files are copied.
TEST(PelkonFaults, FailedReadsAndWritesAreNotCopies) {
    for (const bool failing_write : {false, true}) {
        SCOPED_TRACE(failing_write ? "write" : "read");
        wt::ScratchDir work;
        const std::string c = work.file("c.img"), d = work.file("d.img");
        wt::make_fat_image(c, 12, 1440, "-s 1");
        wt::make_fat_image(d, 12, 1440, "-s 1");
        put(c, work, "/Aa.txt", content(600, 1));
        put(c, work, "/Bb.txt", content(1500, 2));
        put(c, work, "/Cc.txt", content(10, 3));
        // B's second cluster: on the source and on the empty target alike A
        // takes clusters 2 and 3, B clusters 4 to 6.
        const uint32_t sector = failing_write ? data_sector(d, 5) : data_sector(c, first_cluster(c, "/Bb.txt") + 1);
        const uint64_t free_before = free_bytes(d);
        Env env = drives(c, d);
        env[failing_write ? "WENDEL_FAIL_WRITE_D" : "WENDEL_FAIL_READ_C"] = std::to_string(sector);
        wt::CommandResult r = pelkon({"C:\\*", "D:\\"}, env);
        EXPECT_EQ(r.exit_code, 1);
        const std::string s = std::to_string(sector);
        // The messages count drives from A: as 0, so C: is 2 and D: is 3. First and last sector of
        // the range are equal because just the one failing sector is reported.
        const std::string io = failing_write ? "Schreibfehler Laufwerk 3 Sektoren " + s + " - " + s + "!(2)\n"
                                             : "Lesefehler Laufwerk 2 Sektoren " + s + " - " + s + "!(0)\n";
        EXPECT_EQ(r.out, "Aa.txt\nBb.txt\n" + io + (failing_write ? "Write" : "Read") +
                             " error. Bb.txt not copied.\nCc.txt\n2 file(s) copied\n" + cache_line);
        EXPECT_EQ(tree(d), sorted({"::/Aa.txt", "::/Cc.txt"}));
        EXPECT_TRUE(get(d, "/Aa.txt") == content(600, 1));
        EXPECT_TRUE(get(d, "/Cc.txt") == content(10, 3));
        // Two clusters for Aa.txt and one for Cc.txt. Any cluster still held by the failed Bb.txt
        // would make the difference larger.
        EXPECT_EQ(free_bytes(d), free_before - 3 * 512u);
        expect_clean(d);
    }
}

// A chain shorter than the size must not fill the copy with bytes that were
// never read; a longer one copies exactly the size. Onto clusters of
// another size (through the buffers) and of the same size (copied by the
// host) alike.
TEST(PelkonFaults, SourceChainAndSizeDisagree) {
    for (const Layout& target : {Layout{16, 16384, "-s 4"}, Layout{12, 1440, "-s 1"}}) {
        SCOPED_TRACE("target " + target.options);
        wt::ScratchDir work;
        const std::string c = work.file("c.img"), d = work.file("d.img");
        wt::make_fat_image(c, 12, 1440, "-s 1");
        wt::make_fat_image(d, target.fat, target.kib, target.options);
        put(c, work, "/KURZ.BIN", content(1536, 1));
        put(c, work, "/LANG.BIN", content(1536, 2));
        // Both files own three clusters, 1536 bytes. A size of 5000 would need ten, so the chain
        // ends too early; 700 needs only two, so the chain runs on past the end. The source is
        // damaged on purpose and is therefore not checked afterwards.
        patch_root_size(c, "KURZ    BIN", 5000);
        patch_root_size(c, "LANG    BIN", 700);
        const uint64_t free_before = free_bytes(d);
        wt::CommandResult r = pelkon({"C:\\*", "D:\\"}, drives(c, d));
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_EQ(r.out, "KURZ.BIN\nSource damaged. KURZ.BIN not copied.\nLANG.BIN\n1 file(s) copied\n" + cache_line);
        EXPECT_EQ(tree(d), std::vector<std::string>{"::/LANG.BIN"});
        EXPECT_TRUE(get(d, "/LANG.BIN") == content(1536, 2).substr(0, 700));
        // The 700 bytes of LANG.BIN take two clusters of 512 or one of 2048. The extra source
        // cluster must not be carried over, and KURZ.BIN must have given back all it took.
        EXPECT_EQ(free_bytes(d), free_before - (target.options == "-s 1" ? 1024u : 2048u));
        expect_clean(d);
    }
}

// Each far allocation of a run fails in turn: every run ends with exit code
// 0 or 1 and a consistent target; the engine's own shortages show their
// messages (smaller buffers, no buffer at all, the tree walk's records).
TEST(PelkonFaults, EveryAllocationMayFail) {
    wt::ScratchDir work;
    const std::string c = work.file("c.img"), pristine = work.file("pristine.img"), d = work.file("d.img");
    wt::make_fat_image(c, 12, 1440, "-s 4");
    wt::make_fat_image(pristine, 12, 1440, "-s 1");
    put(c, work, "/Eins.txt", content(9000, 1));
    mt(c, "mmd", "'::/Unter Verzeichnis'");
    put(c, work, "/Unter Verzeichnis/Zwei.txt", content(5000, 2));
    const std::string small = "Wenig freier Speicher. Ben" + ue + "tze kleinere Puffer von 2048 Bytes.\n";
    int first_buffer = 0;
    bool tree_records = false;
    // The loop counts the failing allocation upwards and stops once both shortages have been seen,
    // so it need not know how many allocations a run makes. The limit of 2000 only ends it if a
    // message does not turn up.
    for (int n = 1; n <= 2000 && !(first_buffer && tree_records); ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        // Each round starts from the same empty target, since the run before may have left files
        // or parts of the tree on it.
        fs::copy_file(pristine, d, fs::copy_options::overwrite_existing);
        Env env = drives(c, d);
        env["WENDEL_FAIL_ALLOC"] = std::to_string(n);
        wt::CommandResult r = pelkon({"C:\\*", "D:\\", "/s"}, env);
        ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << n << ": " << r.out << r.err;
        expect_clean(d);
        // Only the first number that leads to the smaller buffers is kept for the run after the
        // loop. A shortage of this kind costs speed but no data, so exit code 0 and a correct file
        // are demanded.
        if (!first_buffer && r.out.find(small) != std::string::npos) {
            first_buffer = n;
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_TRUE(get(d, "/Unter Verzeichnis/Zwei.txt") == content(5000, 2));
        }
        // Here part of the tree could not be visited, so the run must end with exit code 1 even
        // though it went on.
        if (r.out.find("Out of memory!Skip...\n") != std::string::npos) {
            tree_records = true;
            EXPECT_EQ(r.exit_code, 1) << r.out;
        }
    }
    ASSERT_NE(first_buffer, 0);
    EXPECT_TRUE(tree_records);
    fs::copy_file(pristine, d, fs::copy_options::overwrite_existing);
    Env env = drives(c, d);
    // The plus sign makes this allocation and all later ones fail. The attempt with smaller
    // buffers fails too then, and the program has to give up with the message for a single
    // cluster.
    env["WENDEL_FAIL_ALLOC"] = std::to_string(first_buffer) + "+";
    wt::CommandResult r = pelkon({"C:\\*", "D:\\", "/s"}, env);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Nicht genug Speicher f" + ue + "r einen einzigen Cluster!\n"), std::string::npos) << r.out;
    expect_clean(d);
}

// A file copied over one of the same name (/y), with each allocation of the
// run failing in turn: the target holds the old file or the new one
// afterwards, never neither, and the volume stays clean.
TEST(PelkonFaults, ReplacementUnderFailingMemoryKeepsOneFile) {
    wt::ScratchDir work;
    const std::string c = work.file("c.img"), pristine = work.file("pristine.img"), d = work.file("d.img");
    wt::make_fat_image(c, 12, 1440, "");
    wt::make_fat_image(pristine, 12, 1440, "");
    put(c, work, "/Brief.txt", content(3000, 1));
    put(pristine, work, "/Brief.txt", content(7000, 2));
    // Every run begins with the old 7000-byte file on the target, so the result of one failure
    // does not influence the next.
    auto run_failing = [&](const std::string& fail) {
        fs::copy_file(pristine, d, fs::copy_options::overwrite_existing);
        Env env = drives(c, d);
        env["WENDEL_FAIL_ALLOC"] = fail;
        return pelkon({"C:\\Brief.txt", "D:\\", "/y"}, env);
    };
    // The number lies beyond the last allocation of the run, so nothing fails and this is the
    // output of an undisturbed copy.
    const std::string normal = run_failing("100000").out;
    // The allocations of a run: failing every one from N on leaves the
    // output as it is only for N past the last.
    int low = 1, high = 4096;
    // The search below needs an upper end known to leave the output alone; this confirms it before
    // the halving begins.
    ASSERT_EQ(run_failing(std::to_string(high) + "+").out, normal);
    // At each step high is a number that leaves the output unchanged, and everything below low has
    // been ruled out. They meet at the first such number: for a run of 40 allocations at 41, so
    // that the loop below tries 1 to 40.
    while (low < high) {
        const int mid = (low + high) / 2;
        if (run_failing(std::to_string(mid) + "+").out == normal)
            high = mid;
        else
            low = mid + 1;
    }
    ASSERT_GT(low, 1);
    for (int n = 1; n < low; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const wt::CommandResult r = run_failing(std::to_string(n));
        ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.out << r.err;
        const std::string now = get(d, "/Brief.txt");
        // The two versions differ in size and seed, so half of one behind half of the other
        // matches neither. A missing file fails as well, since its content would not match.
        EXPECT_TRUE(now == content(3000, 1) || now == content(7000, 2)) << r.out;
        expect_clean(d);
    }
}

// ---------------------------------------------------------------------------
// CD-ROM sources

struct PelkonCdSource : ::testing::Test {
    wt::ScratchDir work;
    std::string iso = work.file("cd.iso"), d = work.file("d.img");
    // Relative path and content of each file for the CD, later used as the list of what must
    // arrive. The .keep entry is there only to have its parent directory made.
    std::map<std::string, std::string> files = {
        {"Ein langer Name.txt", content(5000, 1)},
        {"README", content(100, 2)},
        {"Tiefer Ordner/Unter Ordner/Daten mit Namen.bin", content(70000, 3)},
        {"Tiefer Ordner/kurz.txt", content(2048, 4)},
        {"Leerer Ordner/.keep", ""},
    };
    void SetUp() override {
        const std::string root = work.file("cdroot");
        for (const auto& [path, bytes] : files) {
            fs::create_directories(fs::path(root + "/" + path).parent_path());
            wt::write_file(root + "/" + path, bytes);
        }
        // Removed from disk and list before the CD image is built, so Leerer Ordner goes onto the
        // CD empty and no test looks for the file.
        fs::remove(root + "/Leerer Ordner/.keep");
        files.erase("Leerer Ordner/.keep");
        // -J adds the Joliet names beside the plain ISO 9660 ones, so one image serves both the
        // tests for long names and the one with /i.
        wt::CommandResult r = wt::sh("xorriso -as mkisofs -quiet -J -o " + wt::quote(iso) + " " + wt::quote(root));
        ASSERT_EQ(r.exit_code, 0) << r.err;
        wt::make_fat_image(d, 16, 16384, "-s 8");  // 4096-byte clusters
        mt(d, "mmd", "::/CD");
    }
    // The FAT image is drive C: in these tests, although its member is called d; the targets in
    // the commands begin with C: accordingly.
    Env env() const { return {{"WENDEL_CDROM_E", iso}, {"WENDEL_DRIVE_C", d}}; }
};

TEST_F(PelkonCdSource, JolietTreeArrivesWithLongNames) {
    wt::CommandResult r = pelkon({"E:\\*", "C:\\CD", "/s"}, env());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("4 Datei(en) kopiert\n" + cache_line), std::string::npos) << r.out;
    for (const auto& [path, bytes] : files) EXPECT_TRUE(get(d, "/CD/" + path) == bytes) << path;
    EXPECT_EQ(tree(d),
              sorted({"::/CD/", "::/CD/Ein langer Name.txt", "::/CD/README", "::/CD/Leerer Ordner/",
                      "::/CD/Tiefer Ordner/", "::/CD/Tiefer Ordner/Unter Ordner/",
                      "::/CD/Tiefer Ordner/Unter Ordner/Daten mit Namen.bin", "::/CD/Tiefer Ordner/kurz.txt"}));
    // 5000 bytes on 4096-byte clusters: two clusters.
    const std::string chain = mt_run(d, "mshowfat", "'::/CD/Ein langer Name.txt'").out;
    // mshowfat shows a connected chain as first and last cluster, and a chain of two has
    // neighbouring numbers. The dash must be there: a single cluster is shown without one and
    // would give a wrong second number.
    const std::size_t open = chain.find('<'), dash = chain.find('-', open);
    ASSERT_NE(dash, std::string::npos) << chain;
    EXPECT_EQ(std::stoul(chain.substr(dash + 1)), std::stoul(chain.substr(open + 1)) + 1) << chain;
    expect_clean(d);

    // An empty CD directory is recognised as one.
    wt::make_fat_image(d, 16, 16384, "-s 8");
    r = pelkon({"E:\\*", "C:\\", "/s", "/e"}, env());
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("Leeres Verzeichnis " + ue + "bersprungen: Leerer Ordner\\\n"), std::string::npos) << r.out;
    const auto copied = tree(d);
    EXPECT_EQ(std::count(copied.begin(), copied.end(), "::/Leerer Ordner/"), 0);
    EXPECT_EQ(std::count(copied.begin(), copied.end(), "::/Tiefer Ordner/kurz.txt"), 1);
    expect_clean(d);
}

// /tn: the number runs to the end of its digits, and parsing goes on one
// character after its first digit.
TEST_F(PelkonCdSource, TrackOption) {
    struct Case {
        std::string option;
        int exit_code;
        std::string tail;
    };
    // The files show whether /s was seen: with it all four arrive and the count is in German,
    // without it only the two in the root. In "/t01/s" the parser resumes at the "1", which is no
    // option start, and the rest is lost. Track 2 does not exist on this one-track image.
    const std::vector<Case> cases = {
        {"/t1/s", 0, "4 Datei(en) kopiert\n" + cache_line},
        {"/t01/s", 0, "2 file(s) copied\n" + cache_line},  // the /s after a longer number is not seen
        {"/t2/s", 1, "Gew" + ue + "nschter Track (2) ist ausserhalb des Bereichs!(10)\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.option);
        wt::make_fat_image(d, 16, 16384, "-s 8");
        wt::CommandResult r = pelkon({"E:\\*", "C:\\", k.option}, env());
        EXPECT_EQ(r.exit_code, k.exit_code);
        // This must come before the comparison and end the case, because the unsigned subtraction
        // below would wrap around for an output shorter than the tail.
        ASSERT_GE(r.out.size(), k.tail.size()) << r.out;
        EXPECT_EQ(r.out.substr(r.out.size() - k.tail.size()), k.tail) << r.out;
        expect_clean(d);
    }
}

// Without /k the target's own alias rule names the file; with /k the CD
// alias (numbered by the directory scan) is kept when it is free.
TEST_F(PelkonCdSource, ShortNamesWithAndWithoutK) {
    for (const bool keep : {false, true}) {
        // A fresh volume leaves both numbers free, so the alias that appears shows the rule in use
        // and not a way round an existing name.
        wt::make_fat_image(d, 16, 16384, "-s 8");
        std::vector<std::string> args = {"E:\\Ein langer Name.txt", "C:\\"};
        if (keep) args.push_back("/k");
        wt::CommandResult r = pelkon(args, env());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, "Ein langer Name.txt\n1 file(s) copied\n" + cache_line);
        const std::string listing = mt_run(d, "mdir", "::/").out;
        EXPECT_NE(listing.find(keep ? "EINLAN~6 TXT" : "EINLAN~1 TXT"), std::string::npos) << listing;
        EXPECT_TRUE(get(d, "/Ein langer Name.txt") == files["Ein langer Name.txt"]);
        expect_clean(d);
    }
}

TEST_F(PelkonCdSource, DottedPatternAndIsoNames) {
    wt::CommandResult r = pelkon({"E:\\*.*", "C:\\CD"}, env());
    EXPECT_EQ(r.exit_code, 0);
    // README has no dot and is not matched by "*.*", unlike in DOS, where that pattern takes every
    // file.
    EXPECT_EQ(r.out, "Ein langer Name.txt\n1 file(s) copied\n" + cache_line);
    expect_clean(d);
    // ISO 9660 names alone (/i): README;1 keeps no suffix.
    wt::make_fat_image(d, 16, 16384, "-s 8");
    r = pelkon({"E:\\README*", "C:\\", "/i"}, env());
    EXPECT_EQ(r.exit_code, 0) << r.out;
    // The report shows the plain ISO name with its dot but without the version number, while the
    // file on the target is found without the dot.
    EXPECT_EQ(r.out, "README.\n1 file(s) copied\n" + cache_line);
    EXPECT_TRUE(get(d, "/README") == files["README"]);
    expect_clean(d);
}

TEST_F(PelkonCdSource, FailedBlockReadIsNotACopy) {
    wt::CommandResult l = wt::sh("isoinfo -J -l -i " + wt::quote(iso));
    const std::size_t line = l.out.find("Ein langer Name.txt");
    ASSERT_NE(line, std::string::npos) << l.out;
    // isoinfo puts the start block in brackets before the name, so the nearest bracket to the left
    // belongs to the same line. The conversion skips the blanks in front of the number.
    const std::size_t open = l.out.rfind('[', line);
    const uint32_t extent = uint32_t(std::stoul(l.out.substr(open + 1)));
    Env e = env();
    // A CD block holds 2048 bytes, so 5000 bytes take three and this is the middle one. The first
    // is read without trouble, and the error must still undo the whole file.
    e["WENDEL_FAIL_READ_E"] = std::to_string(extent + 1);
    wt::CommandResult r = pelkon({"E:\\*", "C:\\CD"}, e);
    EXPECT_EQ(r.exit_code, 1);
    // One bad file does not stop the run: README follows and is counted, and only the exit code
    // and the two messages tell of the failure.
    EXPECT_EQ(r.out,
              "Ein langer Name.txt\nKann nicht vom CD-ROM lesen.(13)\nRead error. Ein langer Name.txt not copied.\n"
              "README\n1 file(s) copied\n" +
                  cache_line);
    EXPECT_EQ(tree(d), sorted({"::/CD/", "::/CD/README"}));
    expect_clean(d);
}

}  // namespace
