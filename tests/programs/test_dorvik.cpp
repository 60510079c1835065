// The rename program as a process on images made by mkfs.fat and mtools:
// results read back with mtools, every image checked with fsck.fat -n.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// The image size has to suit the FAT type, because the type follows from the cluster count. Any
// width other than 12 or 16 gets 34000 KiB, which is 68000 sectors of 512 bytes: room for the
// 65525 clusters FAT32 needs at least, at one sector each.
int image_kib(int bits) { return bits == 12 ? 1440 : bits == 16 ? 16384 : 34000; }

// Wraps the assertion in a void function, which the fatal gtest macros need, so that make_tree can
// use it although it returns a string. A failure leaves only this function: the caller goes on
// with an incomplete image, and the test still counts as failed.
void mt(const std::string& image, const std::string& tool, const std::string& args) {
    ASSERT_NO_FATAL_FAILURE(wt::mtools_ok(image, tool, args));
}

std::set<std::string> names_in(const std::string& image, const std::string& dir) { return wt::mdir_names(image, dir); }

std::string upper(std::string s) {
    // The cast comes first because toupper is undefined for a negative char, and bytes above 0x7f
    // are negative where char is signed.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The 8.3 alias of a path, upper case.
std::string alias_of(const std::string& image, const std::string& path) {
    wt::CommandResult r = wt::mtools(image, "mshortname", wt::quote("::/" + path));
    std::string out = r.out.substr(0, r.out.find('\n'));
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole line is kept.
    return upper(out.substr(out.rfind('/') + 1));
}

// Cuts blanks at the end only. A field of nothing but blanks becomes empty, which is how stamp_of
// recognises a name without an extension.
std::string trimmed(const std::string& s) {
    std::size_t end = s.find_last_not_of(' ');
    return end == std::string::npos ? std::string() : s.substr(0, end + 1);
}

// Size (or <DIR>), date and time of the entry called name in dir, as mdir
// prints them.
std::string stamp_of(const std::string& image, const std::string& dir, const std::string& name) {
    // The option -a lists hidden entries too; without it geheim.txt would not be found.
    wt::CommandResult r = wt::mtools(image, "mdir", "-a " + wt::quote("::/" + dir));
    for (std::size_t at = 0; at < r.out.size();) {
        std::size_t end = r.out.find('\n', at);
        std::string line = r.out.substr(at, end - at);
        at = end == std::string::npos ? r.out.size() : end + 1;
        // Keeps only the lines laid out as entries: a blank at column 8 between name and
        // extension, the first dash of the date at 27, the colon of the time at 37. Headers and
        // totals drop out here, and the length test keeps the fixed indexes in range.
        if (line.size() < 40 || line[8] != ' ' || line[27] != '-' || line[37] != ':') continue;
        std::string long_name = line.size() > 42 ? line.substr(42) : "";
        std::string ext = trimmed(line.substr(9, 3));
        std::string short_name = trimmed(line.substr(0, 8)) + (ext.empty() ? "" : "." + ext);
        // An entry with a long name must match it exactly, case included; one without is compared
        // by its 8.3 name regardless of case. The 27 characters from column 13 run to the end of
        // the minutes at column 39, so the name itself stays out of the comparison.
        if (long_name == name || (long_name.empty() && upper(short_name) == upper(name))) return line.substr(13, 27);
    }
    return "(not listed)";
}

std::string attributes_of(const std::string& image, const std::string& path) {
    wt::CommandResult r = wt::mtools(image, "mattrib", wt::quote("::/" + path));
    // The flags stand before the path on the line. With the blanks removed, what is left is just
    // the letters of the attributes that are set.
    std::string flags = r.out.substr(0, r.out.find("::/"));
    flags.erase(std::remove(flags.begin(), flags.end(), ' '), flags.end());
    return flags;
}

void expect_clean(const std::string& image) {
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(image, &report)) << report;
}

// Fills the volume with one file so that exactly keep clusters of 512 bytes
// stay free.
void fill_volume(const wt::ScratchDir& scratch, const std::string& image, int keep) {
    // mdir groups the digits of the free space with blanks, so the 20 characters before the last
    // "bytes free" are taken and only their digits kept.
    wt::CommandResult info = wt::mtools(image, "mdir", "::/");
    std::string tail = info.out.substr(info.out.rfind("bytes free") - 20, 20);
    std::string digits;
    for (char ch : tail)
        if (std::isdigit(static_cast<unsigned char>(ch))) digits += ch;
    long long free_bytes = std::stoll(digits);
    // With 10240 bytes free and keep 1 the file gets 9728 bytes, 19 of the 20 clusters. The volume
    // must have at least keep clusters free: a negative length would turn into a huge size and
    // throw.
    wt::write_file(scratch.file("fill"), std::string(free_bytes - 512LL * keep, 'f'));
    mt(image, "mcopy", wt::quote(scratch.file("fill")) + " ::/fill.bin");
}

// An empty cwd leaves WENDEL_CWD_C out of the environment instead of passing it empty.
wt::CommandResult dorvik(const std::string& image, const std::vector<std::string>& args, const std::string& cwd = "") {
    std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", image}};
    if (!cwd.empty()) env["WENDEL_CWD_C"] = cwd;
    return wt::run_program("dorvik", args, env);
}

// The tree every rename test starts from.
std::string make_tree(const wt::ScratchDir& scratch, int bits) {
    std::string image = scratch.file("c.img");
    wt::make_fat_image(image, bits, image_kib(bits));
    wt::write_file(scratch.file("brief"), "Lieber Hans,\nbis bald.\n");
    wt::write_file(scratch.file("readme"), std::string(3000, 'r'));
    wt::write_file(scratch.file("notiz"), "Montag\n");
    wt::write_file(scratch.file("leer"), "");
    mt(image, "mcopy", wt::quote(scratch.file("brief")) + " ::/brief.txt");
    mt(image, "mcopy", wt::quote(scratch.file("readme")) + " ::/readme.txt");
    mt(image, "mcopy", wt::quote(scratch.file("brief")) + " ::/geheim.txt");
    // The attributes are set after the copy, so that one file of the tree is read-only and hidden
    // when the rename tests compare attributes.
    mt(image, "mattrib", "+r +h ::/geheim.txt");
    // Two files without data, so neither owns a cluster; RefusalsChangeNothing renames one to the
    // name of the other.
    mt(image, "mcopy", wt::quote(scratch.file("leer")) + " ::/leer1.txt");
    mt(image, "mcopy", wt::quote(scratch.file("leer")) + " ::/leer2.txt");
    mt(image, "mmd", wt::quote("::/Alte Daten"));
    mt(image, "mmd", wt::quote("::/Alte Daten/Briefe 1999"));
    mt(image, "mcopy", wt::quote(scratch.file("notiz")) + " " + wt::quote("::/Alte Daten/notiz.txt"));
    return image;
}

// args and cwd name the entry the way the program takes it, dir and old_name the way mtools does;
// both must mean the same entry. An empty dir is the root, and alias is the expected 8.3 name in
// upper case.
struct RenameCase {
    const char* what;
    std::vector<std::string> args;
    std::string cwd;
    std::string dir;       // directory of the entry, mtools form
    std::string old_name;  // as mdir shows it before
    std::string new_name;  // as mdir shows it after
    std::string alias;
};

// 12 + 239 + 4 characters make the longest name VFAT allows. At 13 characters an entry, 19 entries
// hold 247 and the twentieth the last 8; the short entry comes on top.
const std::string long_target = "Langer Name " + std::string(239, 'n') + ".txt";  // 255 characters

// Records stamp, attributes, content and directory listing under the old name, renames, and asks
// for the same under the new one. Each case gets a new tree, since several cases rename the same
// file.
TEST(Dorvik, RenamesInPlaceKeepingEverythingButTheName) {
    const std::vector<RenameCase> cases = {
        {"long name", {"C:\\brief.txt", "Brief an Anna.txt"}, "", "", "brief.txt", "Brief an Anna.txt", "BRIEFA~1.TXT"},
        {"case only", {"C:\\readme.txt", "README.TXT"}, "", "", "readme.txt", "README.TXT", "README.TXT"},
        {"trailing dot", {"C:\\readme.txt", "neu."}, "", "", "readme.txt", "neu", "NEU"},
        {"255 characters, 20 long-name entries",
         {"c:\\brief.txt", long_target},
         "",
         "",
         "brief.txt",
         long_target,
         "LANGER~1.TXT"},
        {"protected file",
         {"C:\\geheim.txt", "Geheime Notiz.txt"},
         "",
         "",
         "geheim.txt",
         "Geheime Notiz.txt",
         "GEHEIM~1.TXT"},
        {"drive prefix, current directory",
         {"C:notiz.txt", "Notiz vom Montag.txt"},
         "\\ALTEDA~1",
         "Alte Daten",
         "notiz.txt",
         "Notiz vom Montag.txt",
         "NOTIZV~1.TXT"},
        {"directory", {"C:\\Alte Daten", "Neue Daten"}, "", "", "Alte Daten", "Neue Daten", "NEUEDA~1"},
    };
    for (int bits : {12, 16, 32}) {
        for (const RenameCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", FAT" + std::to_string(bits));
            wt::ScratchDir scratch;
            std::string image = make_tree(scratch, bits);
            std::string prefix = c.dir.empty() ? "" : c.dir + "/";
            std::string old_path = prefix + c.old_name, new_path = prefix + c.new_name;
            // Directories are told by this one name. They have no content to read with mtype, so
            // their children are compared instead; a case with another directory needs this
            // condition extended.
            bool is_dir = c.old_name == "Alte Daten";
            std::string stamp = stamp_of(image, c.dir, c.old_name);
            std::string attributes = attributes_of(image, old_path);
            std::string content = is_dir ? "" : wt::mtools(image, "mtype", wt::quote("::/" + old_path)).out;
            std::set<std::string> before = names_in(image, c.dir);

            wt::CommandResult r = dorvik(image, c.args, c.cwd);
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "Ok\n");

            // Comparing the whole listing also shows a lost neighbour or an old entry left behind.
            // The set is case-sensitive, so readme.txt and README.TXT count as different names.
            std::set<std::string> expected = before;
            expected.erase(c.old_name);
            expected.insert(c.new_name);
            EXPECT_EQ(names_in(image, c.dir), expected);
            EXPECT_EQ(alias_of(image, new_path), c.alias);
            EXPECT_EQ(stamp_of(image, c.dir, c.new_name), stamp);
            EXPECT_EQ(attributes_of(image, new_path), attributes);
            if (is_dir)
                EXPECT_EQ(names_in(image, "Neue Daten"), (std::set<std::string>{"Briefe 1999", "notiz.txt"}));
            else
                EXPECT_EQ(wt::mtools(image, "mtype", wt::quote("::/" + new_path)).out, content);
            expect_clean(image);
        }
    }
}

// out is the complete output, compared byte for byte; the message for missing parameters has no
// newline at its end.
struct RefusalCase {
    std::vector<std::string> args;
    std::string out;
};

// All cases of one FAT type run on the same image and are compared with the same starting bytes,
// so a case that changed the image would make the later ones fail too.
TEST(Dorvik, RefusalsChangeNothing) {
    const std::string cannot = "Dieses Verzeichnis kann nicht umbenannt werden!\n";
    const std::string not_found = "Datei nicht gefunden\n";
    const std::string forbidden = "Ein Dateiname darf keines der folgenden Zeichen enthalten /\\:*?\"<>|\n";
    const std::vector<RefusalCase> cases = {
        {{}, "Zu wenig Parameter!"},
        {{"C:\\brief.txt"}, "Zu wenig Parameter!"},
        {{"C:\\brief.txt", "readme.txt"}, "Es gibt schon eine Datei mit diesem Namen!\n"},
        {{"C:\\brief.txt", "README.TXT."}, "Es gibt schon eine Datei mit diesem Namen!\n"},
        // Both empty files have first cluster 0: the new name is refused on creation.
        {{"C:\\leer1.txt", "leer2.txt"}, "Datei existiert bereits. Abbruch.\n"},
        {{"C:\\*.txt", "x.txt"}, "Sorry, keine Jokerzeichen (?,*) erlaubt\n"},
        {{"C:\\Alte Daten\\notiz.tx?", "x.txt"}, "Sorry, keine Jokerzeichen (?,*) erlaubt\n"},
        {{"C:\\brief.txt", "a\\b"}, forbidden},
        {{"C:\\brief.txt", "c:neu"}, forbidden},
        {{"C:\\brief.txt", "a<b>"}, forbidden},
        {{"C:\\brief.txt", "..."}, "Ung\x81ltiger Dateiname!\n"},
        {{"C:\\brief.txt", std::string(256, 'x')}, "Ung\x81ltiger Dateiname!\n"},
        {{"C:\\fehlt.txt", "x.txt"}, not_found},
        {{"C:\\brief.txt\\x", "y.txt"}, not_found},
        {{"C:\\Alte Daten\\", "Neue Daten"}, not_found},
        {{"C:\\", "Wurzel"}, cannot},
        {{"C:\\Alte Daten\\.", "Punkt"}, cannot},
        {{"C:\\Alte Daten\\..", "Punkte"}, cannot},
    };
    // The two types differ in the root directory: a fixed area on FAT12, a cluster chain on FAT32.
    for (int bits : {12, 32}) {
        wt::ScratchDir scratch;
        std::string image = make_tree(scratch, bits);
        std::string before = wt::read_file(image);
        for (const RefusalCase& c : cases) {
            std::string shown;
            // Cut to 20 characters so that the name of 256 does not flood the trace.
            for (const std::string& a : c.args) shown += "[" + a.substr(0, 20) + "] ";
            SCOPED_TRACE(shown + "FAT" + std::to_string(bits));
            wt::CommandResult r = dorvik(image, c.args);
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, c.out);
            // Compared inside EXPECT_TRUE because EXPECT_EQ would print both images on a failure.
            EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";
        }
        expect_clean(image);
    }
}

// A full fixed root area: a rename whose new entry fits into the old slots
// goes through, one that needs more slots is refused before anything changes.
TEST(Dorvik, FullRootArea) {
    wt::ScratchDir scratch;
    std::string image = scratch.file("c.img");
    // 16 root slots: the 13 short names take one each and "Brief an Anna.txt" takes three, so none
    // is left.
    wt::make_fat_image(image, 12, 1440, "-r 16");
    wt::write_file(scratch.file("f"), "x");
    for (int i = 0; i < 13; ++i)
        mt(image, "mcopy", wt::quote(scratch.file("f")) + " ::/a" + std::to_string(i) + ".txt");
    mt(image, "mcopy", wt::quote(scratch.file("f")) + " " + wt::quote("::/Brief an Anna.txt"));  // 3 slots

    std::string before = wt::read_file(image);
    // The new name has 19 characters: two long-name entries and the short one. The old entry gives
    // back one slot of the three needed.
    wt::CommandResult r = dorvik(image, {"C:\\a0.txt", "Ein langer Name.txt"});
    EXPECT_EQ(r.exit_code, 1);
    // The escapes are the umlauts of the DOS code page. Each ends before the g, which is no hex
    // digit.
    EXPECT_EQ(r.out, "Kein Platz mehr im Hauptverzeichnis! Maximal 16 Eintr\x84ge m\x94glich.(43)\n");
    EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";

    // Both names have 17 characters, so the new entry needs exactly the three slots the old one
    // gives up.
    r = dorvik(image, {"C:\\Brief an Anna.txt", "Brief an Otto.txt"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, "Ok\n");
    std::set<std::string> names = names_in(image, "");
    EXPECT_EQ(names.count("Brief an Otto.txt"), 1u);
    EXPECT_EQ(names.count("Brief an Anna.txt"), 0u);
    EXPECT_EQ(names.size(), 14u);
    expect_clean(image);
}

// A subdirectory whose one cluster is full must grow for a longer name:
// without a free cluster the rename is refused and nothing changes; with one
// the directory grows into it.
TEST(Dorvik, DirectoryThatMustGrow) {
    for (int free_clusters : {0, 1}) {
        SCOPED_TRACE("free clusters: " + std::to_string(free_clusters));
        wt::ScratchDir scratch;
        std::string image = scratch.file("c.img");
        wt::make_full_subdirectory_image(image, scratch.file("f"));
        // Filled last, because the fill file takes all the space the directory and its files have
        // left, apart from the clusters to keep.
        fill_volume(scratch, image, free_clusters);

        std::string before = wt::read_file(image);
        wt::CommandResult r = dorvik(image, {"C:\\voll\\f0.txt", "Ein langer Name.txt"});
        if (free_clusters == 0) {
            EXPECT_EQ(r.exit_code, 1);
            EXPECT_EQ(r.out, "Laufwerk voll!(45)\n");
            EXPECT_TRUE(wt::read_file(image) == before) << "the image changed";
        } else {
            EXPECT_EQ(r.exit_code, 0);
            EXPECT_EQ(r.out, "Ok\n");
            std::set<std::string> names = names_in(image, "voll");
            EXPECT_EQ(names.count("Ein langer Name.txt"), 1u);
            EXPECT_EQ(names.count("f0.txt"), 0u);
            // The count stays at 14: with "." and ".." these names had filled the 16 slots of a
            // 512-byte cluster.
            EXPECT_EQ(names.size(), 14u);
        }
        expect_clean(image);
    }
}

// Every allocation of a run may fail: whatever the program then prints, the
// file keeps an entry, under its old name or its new one, and the volume
// stays clean.
TEST(Dorvik, NoMemoryNeverLosesTheFile) {
    wt::ScratchDir scratch;
    std::string image = make_tree(scratch, 12);
    const std::string pristine = wt::read_file(image);
    const std::vector<std::string> args = {"C:\\Alte Daten\\notiz.txt", "Notiz vom Montag.txt"};
    auto run_failing = [&](const std::string& fail) {
        // An earlier run may have changed the image, so each one starts from the same bytes.
        wt::write_file(image, pristine);
        return wt::run_program("dorvik", args, {{"WENDEL_DRIVE_C", image}, {"WENDEL_FAIL_ALLOC", fail}});
    };
    auto normal = [](const wt::CommandResult& r) { return r.exit_code == 0 && r.out == "Ok\n"; };
    // The allocations of a run: failing every one from N on still ends
    // normally only for N past the last.
    int low = 1, high = 4096;
    // The search below needs an upper end known to pass. This fails once a run makes so many
    // allocations that 4096 no longer lies past the last that matters.
    ASSERT_TRUE(normal(run_failing(std::to_string(high) + "+")));
    // high always ends normally and everything below low does not, so low ends as the smallest N
    // that passes, after about 12 runs. This relies on a larger N passing whenever a smaller one
    // does.
    while (low < high) {
        int mid = (low + high) / 2;
        if (normal(run_failing(std::to_string(mid) + "+")))
            high = mid;
        else
            low = mid + 1;
    }
    // With low at 1 even a run without any memory would have ended normally, and the loop below
    // would have no round, so the test would pass without testing anything.
    ASSERT_GT(low, 1);
    // Each allocation alone, and each with every later one (memory that
    // runs out and stays out).
    for (int k = 2; k < 2 * low; ++k) {
        // k / 2 is the allocation, an odd k adds the plus. For low = 3 the rounds are 1, 1+, 2 and
        // 2+.
        const std::string fail = std::to_string(k / 2) + (k % 2 ? "+" : "");
        SCOPED_TRACE("allocation " + fail + " fails");
        wt::CommandResult r = run_failing(fail);
        // A rename that did not happen, or was given up, is no success.
        if (wt::read_file(image) == pristine) {
            EXPECT_EQ(r.exit_code, 1) << r.out;
            continue;
        }
        // From here on the image differs from the start. Under the old name that is a rename given
        // up halfway and must report failure; under the new name either exit code is accepted.
        std::set<std::string> names = names_in(image, "Alte Daten");
        bool renamed = names.count("Notiz vom Montag.txt") == 1;
        if (!renamed) {
            EXPECT_EQ(r.exit_code, 1) << r.out;
        }
        // A sum of 0 would be a lost file, 2 a file with both entries.
        EXPECT_EQ(names.count("notiz.txt") + names.count("Notiz vom Montag.txt"), 1u) << r.out;
        std::string path = renamed ? "Alte Daten/Notiz vom Montag.txt" : "Alte Daten/notiz.txt";
        // Reading through the surviving entry shows that it still leads to the data, not just that
        // the name is there.
        EXPECT_EQ(wt::mtools(image, "mtype", wt::quote("::/" + path)).out, "Montag\n") << r.out;
        expect_clean(image);
    }
}

}  // namespace
