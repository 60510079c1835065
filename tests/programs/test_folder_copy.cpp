// The copy program between host folders and FAT images: round trips that
// keep names, bytes, times and attributes (checked with mtools and
// fsck.fat), the same questions and messages on a folder target as on a
// FAT target, files beyond 4 GiB - 1, and the failures that must leave no
// partial file: a link out of the folder, a full host file system, a
// folder removed while the copy runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;

namespace {

const char mtools_env[] = "TZ=UTC LANG=C.UTF-8 MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null ";

void mt(const std::string& command) {
    wt::CommandResult r = wt::sh(std::string(mtools_env) + command);
    ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
}

// Every file and directory below root: relative path (a directory ends in
// '/') -> bytes, and the times to the second.
struct HostTree {
    std::map<std::string, std::string> bytes;
    std::map<std::string, long> times;
};

HostTree host_tree(const std::string& root) {
    HostTree t;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        struct stat st;
        lstat(e.path().c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            t.bytes[rel + "/"] = "";
        } else {
            t.bytes[rel] = wt::read_file(e.path().string());
            t.times[rel] = long(st.st_mtime) / 2 * 2;
        }
    }
    return t;
}

std::string names_of(const HostTree& t) {
    std::string out;
    for (const auto& [name, bytes] : t.bytes) out += name + " (" + std::to_string(bytes.size()) + ")\n";
    return out;
}

const std::string long255 = std::string(240, 'L') + " und 255 Zeichen";  // 256 - 1

// A FAT image with names of every kind, fixed times and attributes, made
// by mtools from a host tree.
struct NamedImage {
    wt::ScratchDir dir;
    std::string image = dir.file("source.img");
    std::string seed = dir.file("seed");
    NamedImage() {
        fs::create_directories(seed + "/Tief/Tiefer/Noch tiefer/Ebene 4/Ebene 5/Ebene 6/Ebene 7");
        fs::create_directories(seed + "/Leer");
        std::map<std::string, std::string> files = {
            {"Gr\xC3\xBC\xC3\237e \xC3\xA4\xC3\xB6\xC3\xBC.txt", "umlaute"},
            {"\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82.txt", "kyrillisch"},
            {long255.substr(0, 251) + ".txt", "lang"},
            {"MiXeD CaSe.TxT", "case"},
            {".profile", "dot"},
            {"mit  zwei  Leerzeichen.txt", "spaces"},
            {"Leer.dat", ""},
            {"README.TXT", "short"},
            {"Tief/Tiefer/Noch tiefer/Ebene 4/Ebene 5/Ebene 6/Ebene 7/Unten.txt", "deep"},
        };
        std::string big;
        for (uint32_t i = 0; i < 300000; ++i) big += char('a' + (i * 7919u) % 26);
        files["Gross.bin"] = big;
        for (const auto& [name, bytes] : files) wt::write_file(seed + "/" + name, bytes);
        wt::sh("cd " + wt::quote(seed) + " && find . -exec env TZ=UTC touch -h -d '2003-04-05 06:07:08' {} +");
        wt::make_fat_image(image, 16, 16384);
        mt("mcopy -s -m -i " + wt::quote(image) + " " + wt::quote(seed) + "/* " + wt::quote(seed) + "/.profile ::/");
        mt("mattrib -i " + wt::quote(image) + " +r ::/README.TXT");
        mt("mattrib -i " + wt::quote(image) + " +h +s ::/Leer.dat");
        // A file already backed up: its archive bit is clear.
        mt("mattrib -i " + wt::quote(image) + " -a '::/MiXeD CaSe.TxT'");
    }
};

// mattrib's view of every file of an image: "attribute letters  path".
std::string attributes_of(const std::string& image) {
    wt::CommandResult r = wt::sh(std::string(mtools_env) + "mattrib -/ -i " + wt::quote(image) + " ::/");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The listing lines of sirvan /s /a without the 8.3 column and headers:
// size, date, time and long name of every entry.
std::vector<std::string> listing(const std::string& drive, const std::map<std::string, std::string>& env) {
    wt::CommandResult r = wt::run_program("sirvan", {drive + ":\\*", "/s", "/a"}, env);
    std::vector<std::string> out;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        if (line.size() > 13 && line[8] == '.' && line[12] == ' ' && !line.ends_with("  .") && !line.ends_with("  .."))
            out.push_back(line.substr(13));
    std::sort(out.begin(), out.end());
    return out;
}

// The copy of `source` onto C:\ (a FAT image) and onto F:\ (a folder), with
// the same options and answers: the same words and the same exit code.
void expect_copies_alike(const std::map<std::string, std::string>& env, const std::string& source,
                         const std::vector<std::string>& options, const char* answers) {
    std::vector<std::string> onto_fat = {source, "C:\\"}, onto_folder = {source, "F:\\"};
    onto_fat.insert(onto_fat.end(), options.begin(), options.end());
    onto_folder.insert(onto_folder.end(), options.begin(), options.end());
    wt::CommandResult fat = wt::run_program("pelkon", onto_fat, env, answers);
    wt::CommandResult host = wt::run_program("pelkon", onto_folder, env, answers);
    EXPECT_EQ(host.out, fat.out);
    EXPECT_EQ(host.exit_code, fat.exit_code);
}

TEST(FolderCopy, RoundTripFatFolderFatKeepsEverything) {
    NamedImage n;
    const std::string out = n.dir.file("out"), peer = n.dir.file("peer"), back = n.dir.file("back.img");
    fs::create_directories(out);
    fs::create_directories(peer);
    wt::make_fat_image(back, 16, 16384);
    std::map<std::string, std::string> env = {
        {"TZ", "UTC"}, {"WENDEL_DRIVE_C", n.image}, {"WENDEL_FOLDER_F", out}, {"WENDEL_DRIVE_D", back}};

    wt::CommandResult to_folder = wt::run_program("pelkon", {"C:\\*", "F:\\", "/s", "/a"}, env);
    ASSERT_EQ(to_folder.exit_code, 0) << to_folder.out;
    EXPECT_NE(to_folder.out.find("10 Datei(en) kopiert\n"), std::string::npos) << to_folder.out;
    // The tree is the one mcopy takes out of the same image.
    mt("mcopy -s -m -i " + wt::quote(n.image) + " ::/* " + wt::quote(peer) + "/");
    HostTree ours = host_tree(out), theirs = host_tree(peer);
    EXPECT_TRUE(ours.bytes == theirs.bytes) << names_of(ours) << "\n---\n" << names_of(theirs);
    EXPECT_EQ(ours.times, theirs.times);
    EXPECT_EQ(fs::status(out + "/README.TXT").permissions() & fs::perms::owner_write, fs::perms::none);
    EXPECT_EQ(listing("C", env), listing("F", env));

    wt::CommandResult to_fat = wt::run_program("pelkon", {"F:\\*", "D:\\", "/s", "/a"}, env);
    ASSERT_EQ(to_fat.exit_code, 0) << to_fat.out;
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(back, &report)) << report;
    EXPECT_EQ(wt::image_tree(back), wt::image_tree(n.image));
    for (const std::string& path : wt::image_tree(n.image))
        if (!path.ends_with("/")) {
            EXPECT_EQ(wt::image_file(back, path.substr(2)), wt::image_file(n.image, path.substr(2))) << path;
        }
    EXPECT_EQ(listing("D", env), listing("C", env));
    EXPECT_EQ(attributes_of(back), attributes_of(n.image));
}

TEST(FolderCopy, FolderToFolderKeepsTheHostsNames) {
    wt::ScratchDir dir;
    const std::string from = dir.file("from"), to = dir.file("to");
    fs::create_directories(from + "/Unter \xD0\x9F");
    fs::create_directories(to);
    const std::vector<std::string> names = {"bad\xFF\xFE.bin",     "trail.",
                                            "..two dots",          "Unter \xD0\x9F/drin.txt",
                                            std::string(255, 'n'), "emoji \xF0\x9F\x98\x80.txt"};
    for (const std::string& name : names) wt::write_file(from + "/" + name, "bytes of " + name);
    std::map<std::string, std::string> env = {{"WENDEL_FOLDER_E", from}, {"WENDEL_FOLDER_F", to}};
    wt::CommandResult r = wt::run_program("pelkon", {"E:\\*", "F:\\", "/s", "/a"}, env);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_TRUE(host_tree(to).bytes == host_tree(from).bytes) << names_of(host_tree(to));
    EXPECT_EQ(host_tree(to).times, host_tree(from).times);
    // Copied again: every name is found as the same file.
    // Copied again: every name is found as the same file (a name with a
    // leading dot is hidden, and a hidden file is protected).
    wt::CommandResult again = wt::run_program("pelkon", {"E:\\*", "F:\\", "/s", "/a", "/b"}, env, "nnnnnnnnnn");
    EXPECT_EQ(again.exit_code, 0);
    auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = 0; (at = again.out.find(text, at)) != std::string::npos; ++at) ++n;
        return n;
    };
    EXPECT_EQ(count("Datei existiert bereits."), names.size() - 1) << again.out;
    EXPECT_EQ(count("Datei ist eine Systemdatei. Nicht kopiert."), 1u) << again.out;
}

// A DOS directory holds a name once, whatever its case: of two host names
// that differ only in case, the second meets the first on a folder target
// as on a FAT target (the same question, the same /y rule), and the file
// keeps the name it had.
TEST(FolderCopy, NamesThatDifferOnlyInCaseAreOneName) {
    struct Case {
        std::vector<std::string> options;
        const char* answers;
        const char* bytes;  // of the one file the target holds
    };
    const Case cases[] = {{{}, "n", "zwei"}, {{}, "j", "eins"}, {{"/y"}, "", "eins"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.answers << " " << c.options.size());
        wt::ScratchDir dir;
        const std::string image = dir.file("t.img"), from = dir.file("from"), to = dir.file("to");
        fs::create_directories(from + "/Ordner");
        fs::create_directories(from + "/ORDNER");
        fs::create_directories(to);
        wt::write_file(from + "/notiz.txt", "eins");
        wt::write_file(from + "/NOTIZ.TXT", "zwei");
        wt::write_file(from + "/Ordner/a.txt", "a");
        wt::write_file(from + "/ORDNER/b.txt", "b");
        wt::make_fat_image(image, 12, 1440);
        std::map<std::string, std::string> env = {
            {"WENDEL_FOLDER_E", from}, {"WENDEL_FOLDER_F", to}, {"WENDEL_DRIVE_C", image}};
        std::vector<std::string> options = {"/s", "/b"};
        options.insert(options.end(), c.options.begin(), c.options.end());
        expect_copies_alike(env, "E:\\*", options, c.answers);
        EXPECT_TRUE(wt::fsck_clean(image));
        // Sorted by host name, NOTIZ.TXT and ORDNER come first and keep
        // their names; both directories' files go into the one.
        EXPECT_EQ(names_of(host_tree(to)), "NOTIZ.TXT (4)\nORDNER/ (0)\nORDNER/a.txt (1)\nORDNER/b.txt (1)\n");
        EXPECT_EQ(wt::read_file(to + "/NOTIZ.TXT"), c.bytes);
        EXPECT_EQ(wt::image_file(image, "/NOTIZ.TXT"), c.bytes);
    }
}

// Characters that no FAT long name holds become '_' where a FAT long name
// is made of the name, and nowhere else: between folders the host's name
// stays as it is.
TEST(FolderCopy, CharactersForbiddenOnFatStayBetweenFolders) {
    wt::ScratchDir dir;
    const std::string image = dir.file("t.img"), from = dir.file("from"), to = dir.file("to");
    fs::create_directories(from + "/Wer? Wo:");
    fs::create_directories(to);
    const std::vector<std::string> names = {"Frage?.txt", "Zeit 12:30.txt", "Tab\there.txt", "Wer? Wo:/<drin>.txt"};
    for (const std::string& name : names) wt::write_file(from + "/" + name, "bytes of " + name);
    wt::make_fat_image(image, 12, 1440);
    std::map<std::string, std::string> env = {
        {"WENDEL_FOLDER_E", from}, {"WENDEL_FOLDER_F", to}, {"WENDEL_DRIVE_C", image}};
    // The listing shows the code-page form, and paths take it.
    wt::CommandResult list = wt::run_program("sirvan", {"E:\\Wer_ Wo_\\*", "/b"}, env);
    EXPECT_NE(list.out.find("\n_drin_.txt\n"), std::string::npos) << list.out;
    wt::CommandResult host = wt::run_program("pelkon", {"E:\\*", "F:\\", "/s"}, env);
    ASSERT_EQ(host.exit_code, 0) << host.out;
    EXPECT_TRUE(host_tree(to).bytes == host_tree(from).bytes) << names_of(host_tree(to));
    // Copied again: each name is found as the same file.
    wt::CommandResult again = wt::run_program("pelkon", {"E:\\*", "F:\\", "/s"}, env, "nnnnnnnn");
    EXPECT_EQ(host_tree(to).bytes.size(), host_tree(from).bytes.size()) << names_of(host_tree(to));
    wt::CommandResult fat = wt::run_program("pelkon", {"E:\\*", "C:\\", "/s"}, env);
    ASSERT_EQ(fat.exit_code, 0) << fat.out;
    EXPECT_TRUE(wt::fsck_clean(image));
    EXPECT_EQ(wt::image_file(image, "/Frage_.txt"), "bytes of Frage?.txt");
    EXPECT_EQ(wt::image_file(image, "/Zeit 12_30.txt"), "bytes of Zeit 12:30.txt");
    EXPECT_EQ(wt::image_file(image, "/Tab_here.txt"), "bytes of Tab\there.txt");
    EXPECT_EQ(wt::image_file(image, "/Wer_ Wo_/_drin_.txt"), "bytes of Wer? Wo:/<drin>.txt");
}

// The same questions, answers and messages for a name that exists on a
// folder target as on a FAT target.
TEST(FolderCopy, ExistingFilesAskAsOnFat) {
    struct Case {
        std::vector<std::string> options;
        const char* answers;
        bool read_only;
    };
    const Case cases[] = {
        {{}, "n", false},    {{}, "j", false},   {{"/y"}, "", false},      {{}, "j", true},
        {{"/r"}, "j", true}, {{"/y"}, "", true}, {{"/y", "/r"}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.answers << " " << c.read_only << " " << c.options.size());
        wt::ScratchDir dir;
        const std::string image = dir.file("t.img"), folder = dir.file("t"), source = dir.file("s");
        fs::create_directories(folder);
        fs::create_directories(source);
        wt::write_file(source + "/Datei.txt", "new");
        wt::write_file(folder + "/Datei.txt", "old");
        wt::make_fat_image(image, 12, 1440);
        mt("mcopy -i " + wt::quote(image) + " " + wt::quote(folder) + "/Datei.txt ::/");
        if (c.read_only) {
            mt("mattrib -i " + wt::quote(image) + " +r ::/Datei.txt");
            fs::permissions(folder + "/Datei.txt",
                            fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                            fs::perm_options::remove);
        }
        std::map<std::string, std::string> env = {
            {"WENDEL_FOLDER_E", source}, {"WENDEL_FOLDER_F", folder}, {"WENDEL_DRIVE_C", image}};
        expect_copies_alike(env, "E:\\Datei.txt", c.options, c.answers);
        EXPECT_EQ(wt::read_file(folder + "/Datei.txt"), wt::image_file(image, "/Datei.txt"));
        EXPECT_TRUE(wt::fsck_clean(image));
        EXPECT_EQ(fs::directory_iterator(folder) == fs::directory_iterator(), false);
        EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
    }
}

TEST(FolderCopy, FilesBeyondFourGigabytes) {
    wt::ScratchDir dir;
    const std::string from = dir.file("from"), to = dir.file("to"), image = dir.file("c.img");
    fs::create_directories(from);
    fs::create_directories(to);
    {
        std::ofstream big(from + "/gross.bin", std::ios::binary);
        big.seekp((1ull << 32) + 4);
        big.write("ende", 4);
    }
    wt::make_fat_image(image, 32, 65536);
    wt::write_file(dir.file("before"), wt::read_file(image));
    std::map<std::string, std::string> env = {
        {"WENDEL_FOLDER_E", from}, {"WENDEL_FOLDER_F", to}, {"WENDEL_DRIVE_C", image}};
    wt::CommandResult onto_fat = wt::run_program("pelkon", {"E:\\gross.bin", "C:\\"}, env);
    EXPECT_EQ(onto_fat.exit_code, 1);
    EXPECT_NE(onto_fat.out.find("auf FAT nicht m\x94glich. gross.bin nicht kopiert.\n"), std::string::npos)
        << onto_fat.out;
    EXPECT_TRUE(wt::read_file(image) == wt::read_file(dir.file("before")));

    wt::CommandResult onto_folder = wt::run_program("pelkon", {"E:\\gross.bin", "F:\\"}, env);
    EXPECT_EQ(onto_folder.exit_code, 0) << onto_folder.out;
    EXPECT_EQ(fs::file_size(to + "/gross.bin"), (1ull << 32) + 8);
    std::ifstream copy(to + "/gross.bin", std::ios::binary);
    copy.seekg((1ull << 32) + 4);
    char tail[5] = {};
    copy.read(tail, 4);
    EXPECT_STREQ(tail, "ende");
    struct stat st;
    stat((to + "/gross.bin").c_str(), &st);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20);  // the holes stay holes
}

// Whether two files hold the same bytes, read only where either has data
// (a hole reads as zeros): cmp would read gigabytes of holes.
bool same_sparse_bytes(const std::string& a, const std::string& b) {
    const int fa = open(a.c_str(), O_RDONLY), fb = open(b.c_str(), O_RDONLY);
    const off_t size = fa >= 0 ? lseek(fa, 0, SEEK_END) : -1;
    bool same = fa >= 0 && fb >= 0 && size == lseek(fb, 0, SEEK_END);
    for (int fd : {fa, fb}) {
        for (off_t at = 0; same && at < size;) {
            const off_t data = lseek(fd, at, SEEK_DATA);
            if (data < 0) break;  // holes to the end
            const off_t end = std::min(lseek(fd, data, SEEK_HOLE), data + off_t(1 << 20));
            std::string x(size_t(end - data), '\0'), y = x;
            same = pread(fa, x.data(), x.size(), data) == ssize_t(x.size()) &&
                   pread(fb, y.data(), y.size(), data) == ssize_t(y.size()) && x == y;
            at = end;
        }
    }
    if (fa >= 0) close(fa);
    if (fb >= 0) close(fb);
    return same;
}

// A CD file of more than 4 GiB, recorded in two sections as ISO 9660
// level 3 records it, copies whole onto a folder: the bytes xorriso
// extracts. The disc is written sparse by make_disc.py (mastering 4 GiB
// would take xorriso many seconds), with marks at the file's start, across
// the seam of its sections and at its end.
TEST(FolderCopy, ACdFileInSeveralSectionsCopiesWhole) {
    wt::ScratchDir work;
    struct statvfs space {};
    if (statvfs(work.path.c_str(), &space) != 0 || uint64_t(space.f_bavail) * space.f_frsize < (64u << 20))
        GTEST_SKIP() << "less than 64 MiB free for the sparse disc and its copies";
    const uint64_t size = 4299161600, first_section = 4294965248;
    const std::string description = work.file("big.json"), iso = work.file("big.iso"), to = work.file("to");
    fs::create_directories(to);
    wt::write_file(description, R"({"root": {"entries": [
      {"name": "BIG.DAT;1", "data": {"sparse": 4299161600}, "sections": [4294965248, 4196352]}]}})");
    wt::CommandResult made =
        wt::sh("python3 " + wt::quote(std::string(WENDEL_SOURCE_DIR) + "/tests/cdrom/make_disc.py") + " " +
               wt::quote(description) + " " + wt::quote(iso));
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    wt::CommandResult listed = wt::sh("isoinfo -l -i " + wt::quote(iso));
    std::smatch at;
    ASSERT_TRUE(std::regex_search(listed.out, at, std::regex(R"(\[\s*(\d+)\s+[0-9A-F]+\]?\s+BIG\.DAT;1)")))
        << listed.out;
    const uint64_t data = std::stoull(at[1]) * 2048;  // the first section's; the second follows it
    ASSERT_EQ(fs::file_size(iso), data + size);
    {
        std::fstream disc(iso, std::ios::in | std::ios::out | std::ios::binary);
        for (const auto& [offset, mark] :
             std::map<uint64_t, std::string>{{0, "anfang"}, {first_section - 3, "naht!!"}, {size - 4, "ende"}}) {
            disc.seekp(std::streamoff(data + offset));
            disc.write(mark.data(), std::streamsize(mark.size()));
        }
        ASSERT_TRUE(disc.good());
    }
    wt::CommandResult r =
        wt::run_program("pelkon", {"E:\\BIG.DAT", "F:\\"}, {{"WENDEL_CDROM_E", iso}, {"WENDEL_FOLDER_F", to}});
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("1 file(s) copied\n"), std::string::npos) << r.out;
    ASSERT_EQ(fs::file_size(to + "/BIG.DAT"), size);
    const std::string theirs = work.file("extracted.bin");
    wt::CommandResult extracted = wt::sh("xorriso -osirrox on:sparse=1m -indev " + wt::quote(iso) +
                                         " -extract /BIG.DAT " + wt::quote(theirs) + " 2>&1");
    ASSERT_EQ(extracted.exit_code, 0) << extracted.out;
    EXPECT_TRUE(same_sparse_bytes(theirs, to + "/BIG.DAT"));
    std::ifstream copy(to + "/BIG.DAT", std::ios::binary);
    char seam[7] = {};
    copy.seekg(std::streamoff(first_section - 3));
    copy.read(seam, 6);
    EXPECT_STREQ(seam, "naht!!");
    struct stat st {};
    stat((to + "/BIG.DAT").c_str(), &st);
    EXPECT_LT(uint64_t(st.st_blocks) * 512, 1u << 20);  // the zeros stay holes
    fs::remove(iso);
}

// A link in the source folder, or in the target folder, pointing out of it.
TEST(FolderCopy, LinksOutOfTheFolderAreNeverFollowed) {
    NamedImage n;
    const std::string from = n.dir.file("from"), to = n.dir.file("to"), outside = n.dir.file("outside");
    fs::create_directories(from);
    fs::create_directories(to);
    fs::create_directories(outside);
    wt::write_file(outside + "/geheim.txt", "secret");
    fs::create_directory_symlink(outside, from + "/Tief");
    fs::create_symlink(outside + "/geheim.txt", from + "/geheim.txt");
    wt::write_file(from + "/echt.txt", "real");
    fs::create_directory_symlink(outside, to + "/Tief");
    const std::string image = n.dir.file("c.img");
    wt::make_fat_image(image, 12, 1440);
    std::map<std::string, std::string> env = {
        {"WENDEL_FOLDER_E", from}, {"WENDEL_FOLDER_F", to}, {"WENDEL_DRIVE_C", image}, {"WENDEL_DRIVE_D", n.image}};
    wt::CommandResult out = wt::run_program("pelkon", {"E:\\*", "C:\\", "/s", "/a"}, env);
    EXPECT_EQ(out.exit_code, 0) << out.out;
    EXPECT_EQ(wt::image_tree(image), std::vector<std::string>{"::/echt.txt"});
    EXPECT_TRUE(wt::fsck_clean(image));
    // The image's Tief\ cannot go where the target's link points.
    wt::CommandResult in = wt::run_program("pelkon", {"D:\\*", "F:\\", "/s", "/a"}, env);
    EXPECT_EQ(in.exit_code, 1) << in.out;
    EXPECT_NE(in.out.find("Konnte Verzeichnis nicht erstellen"), std::string::npos) << in.out;
    EXPECT_EQ(fs::directory_iterator(outside)->path().filename(), "geheim.txt");
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_EQ(wt::read_file(outside + "/geheim.txt"), "secret");
}

// A host file system that is full after 64 KiB: a tmpfs of that size where
// this host lets a test mount one, else a limit on the size of the files
// the process may write (the host then fails the write the same way).
TEST(FolderCopy, AFullHostFileSystemLeavesNoPartialFile) {
    NamedImage n;
    const std::string to = n.dir.file("to");
    fs::create_directories(to);
    const bool mounted = mount("tmpfs", to.c_str(), "tmpfs", 0, "size=64k") == 0;
    std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", n.image}, {"WENDEL_FOLDER_F", to}};
    std::string command = std::string(mounted ? "" : "trap '' XFSZ; ulimit -f 64; ") + "WENDELRC=/dev/null " +
                          "WENDEL_CONSOLE=raw WENDEL_DRIVE_C=" + wt::quote(n.image) +
                          " WENDEL_FOLDER_F=" + wt::quote(to) + " " + WENDEL_BIN_DIR +
                          "/pelkon 'C:\\Gross.bin' 'F:\\' /y";
    wt::write_file(to + "/Gross.bin", "the old one");
    wt::CommandResult r = wt::sh(command);
    const std::vector<std::string> left = [&] {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(to)) v.push_back(e.path().filename().string());
        return v;
    }();
    const std::string kept = wt::read_file(to + "/Gross.bin");
    if (mounted) umount(to.c_str());
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.out.find("Disk full. Gross.bin not copied.\n"), std::string::npos) << r.out;
    EXPECT_EQ(left, std::vector<std::string>{"Gross.bin"});
    EXPECT_EQ(kept, "the old one");
}

// The target folder goes away while the copy waits for an answer.
TEST(FolderCopy, AFolderRemovedDuringTheCopy) {
    NamedImage n;
    const std::string to = n.dir.file("to");
    fs::create_directories(to);
    wt::write_file(to + "/README.TXT", "old");
    const std::string command = "(sleep 1; rm -rf " + wt::quote(to) + "; printf j) | WENDELRC=/dev/null " +
                                "WENDEL_CONSOLE=raw WENDEL_DRIVE_C=" + wt::quote(n.image) +
                                " WENDEL_FOLDER_F=" + wt::quote(to) + " " + WENDEL_BIN_DIR +
                                "/pelkon 'C:\\*' 'F:\\' /s /a";
    wt::CommandResult r = wt::sh(command);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Write error."), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(to));
}

}  // namespace
