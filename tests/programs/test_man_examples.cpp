// The manual pages' EXAMPLES run as the pages show them. Each example block
// is read from the page itself (so an edit of a page is tested), its
// commands run in a shell on images this test makes with mkfs.fat, mtools
// and xorriso, the output the page shows is compared with what the
// programs print, and the effect is checked with mdir and fsck.fat -n.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// One command of an example block, the output the page shows under it, and
// the lines the user types at its (j/n) questions.
struct PageCommand {
    std::string command;
    std::string shown;  // empty: the page shows no output
    std::string input;
};

// A line of an .EX block as the reader sees it.
std::string roff_text(const std::string& line) {
    static const std::pair<std::string, std::string> escapes[] = {{"\\e", "\\"}, {"\\(aq", "'"}, {"\\(dq", "\""},
                                                                  {"\\-", "-"},  {"\\&", ""},    {"\\ ", " "}};
    std::string text;
    for (std::size_t i = 0; i < line.size();) {
        bool replaced = false;
        for (const auto& [from, to] : escapes)
            if (line.compare(i, from.size(), from) == 0) {
                text += to;
                i += from.size();
                replaced = true;
                break;
            }
        if (!replaced) text += line[i++];
    }
    return text;
}

// A typed answer at the end of a shown line: the delete program reads its
// questions' answers as lines, which the terminal echoes and the program
// does not, so the answer goes to the input and out of the expected output.
// A key answer ("[j/n] N") is echoed by the program itself; an ended input
// answers N, so such a question needs no input (a key typed ahead would be
// taken by the copy's abort poll).
void take_answers(PageCommand& c) {
    std::string out;
    std::istringstream in(c.shown);
    static const std::regex line_answer(R"((.*\(j/n\)\?)([jJnN])$)");
    std::smatch m;
    for (std::string line; std::getline(in, line);) {
        if (std::regex_match(line, m, line_answer)) {
            out += m[1].str();
            c.input += m[2].str() + "\n";
        } else {
            out += line + "\n";
        }
    }
    c.shown = out;
}

// The example blocks of a section of a page (".SH EXAMPLES", or a
// subsection ".SS ..."), in page order.
std::vector<std::vector<PageCommand>> page_examples(const std::string& page, const std::string& heading) {
    const std::string text = wt::read_file(std::string(WENDEL_SOURCE_DIR) + "/docs/man/" + page);
    std::vector<std::vector<PageCommand>> blocks;
    std::istringstream in(text);
    bool examples = false, block = false;
    std::string heredoc_end;  // inside a command's here-document
    static const std::regex heredoc(R"((^|[^<])<<'?([A-Za-z_]+)'?)");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(".SH", 0) == 0 || (heading.rfind(".SS", 0) == 0 && line.rfind(".SS", 0) == 0)) {
            examples = line == heading;
            continue;
        }
        if (!examples) continue;
        if (line == ".EX") {
            block = true;
            blocks.emplace_back();
            continue;
        }
        if (line == ".EE") {
            block = false;
            continue;
        }
        if (!block || line.rfind(".ta", 0) == 0) continue;
        const std::string shown = roff_text(line);
        std::smatch m;
        if (!heredoc_end.empty()) {
            blocks.back().back().command += "\n" + shown;
            if (shown == heredoc_end) heredoc_end.clear();
        } else if (shown.rfind("$ ", 0) == 0) {
            blocks.back().push_back({shown.substr(2), "", ""});
            if (std::regex_search(shown, m, heredoc)) heredoc_end = m[2].str();
        } else if (!blocks.back().empty()) {
            blocks.back().back().shown += shown + "\n";
        }
    }
    for (auto& b : blocks)
        for (PageCommand& c : b) take_answers(c);
    return blocks;
}

// A page cannot show the blanks at the end of a line (a CD label is padded
// to 16 characters, a FAT label to 11): both sides lose them.
std::string without_trailing_blanks(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + "\n";
    }
    return out;
}

// The page shows a failing run by the message it ends with.
bool ends_in_error(const std::string& shown) {
    static const std::regex error(
        R"((^|\n)(Verzeichnis existiert bereits!|Pfad nicht gefunden!|Verzeichnis existiert nicht!|)"
        R"(Das Verzeichnis ist nicht leer\. Löschen Sie erst alle Dateien\.|Das ist kein Verzeichnis!|)"
        R"(Es gibt schon eine Datei mit diesem Namen!|.*\(\d+\))\n$)");
    return std::regex_search(shown, error);
}

// The directory the examples run in (also $HOME), with the programs on the
// path, the clock of the pages and the page's drive table.
struct Stage {
    wt::ScratchDir dir;
    std::map<std::string, std::string> env = {{"WENDELRC", "/dev/null"}};

    std::string file(const std::string& name) const { return dir.file(name); }
    void drive(const std::string& setting, const std::string& name) { env[setting] = file(name); }

    std::string script(const std::string& command) const {
        std::string s = "cd " + wt::quote(dir.path) +
                        " && unset WENDELRC WENDEL_CONSOLE && export HOME=" + wt::quote(dir.path) +
                        " PATH=" + wt::quote(WENDEL_BIN_DIR) +
                        ":$PATH TZ=UTC WENDEL_NOW='2026-03-01 10:15:00' MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null";
        for (const auto& [k, v] : env) s += " " + k + "=" + wt::quote(v);
        return s + "\n" + command;
    }
    wt::CommandResult run(const std::string& command) const { return wt::sh("bash -c " + wt::quote(script(command))); }
    // A step of a fixture, which must work.
    void make(const std::string& command) const {
        wt::CommandResult r = run("set -e\n" + command);
        ASSERT_EQ(r.exit_code, 0) << command << "\n" << r.out << r.err;
    }
};

// Runs every example of the page's section in order. The commands of a
// block run in one shell, as the reader types them, so that a variable or
// an export carries on to the next; each has its own input, output and exit
// code. before[command] is a step of the story that the page tells between
// its examples.
void run_page(const std::string& page, const Stage& stage, const std::map<std::string, std::string>& before = {},
              const std::string& heading = ".SH EXAMPLES") {
    namespace fs = std::filesystem;
    const auto blocks = page_examples(page, heading);
    ASSERT_FALSE(blocks.empty()) << page << " shows no examples under " << heading;
    const std::string io = stage.file(".page");
    for (const auto& block : blocks) {
        ASSERT_FALSE(block.empty()) << page << ": an example block without a command";
        fs::remove_all(io);
        fs::create_directories(io);
        std::string script;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const std::string n = wt::quote(io + "/" + std::to_string(i));
            if (auto step = before.find(block[i].command); step != before.end())
                script += "{ " + step->second + "\n} >" + n + ".step 2>&1 || exit 90\n";
            wt::write_file(io + "/" + std::to_string(i) + ".in", block[i].input);
            // The group's redirections yield to the command's own (a pipe, <<<).
            script +=
                "{ " + block[i].command + "\n} <" + n + ".in >" + n + ".out 2>" + n + ".err; echo $? >" + n + ".rc\n";
        }
        const wt::CommandResult ran = stage.run(script);
        ASSERT_EQ(ran.exit_code, 0) << page << ": a step of the story failed\n" << ran.out << ran.err;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const PageCommand& c = block[i];
            SCOPED_TRACE(page + ": $ " + c.command);
            const std::string n = io + "/" + std::to_string(i);
            const std::string out = wt::read_file(n + ".out"), err = wt::read_file(n + ".err");
            EXPECT_EQ(std::stoi(wt::read_file(n + ".rc")), ends_in_error(c.shown) ? 1 : 0) << out << err;
            if (!c.shown.empty()) {
                EXPECT_EQ(without_trailing_blanks(out), without_trailing_blanks(c.shown));
            }
            // The other tools the pages use print their own notes there.
            if (c.command.rfind("mkfs.fat ", 0) != 0 && c.command.rfind("xorriso ", 0) != 0) {
                EXPECT_EQ(err, "");
            }
        }
    }
    fs::remove_all(io);
}

// The CD of the pages (meine-cd/, made at 09:30) and the empty FAT16 disk
// MEINE_PLATT.
void make_cd_and_disk(Stage& s) {
    s.make(
        "mkdir -p meine-cd/Dokumente/Briefe\n"
        "printf 'Hallo Welt!\\r\\n' >'meine-cd/Lies mich zuerst.txt'\n"
        "printf 'Quartal 1\\r\\nQuartal 2\\r\\n' >'meine-cd/Dokumente/Jahresbericht 2026.txt'\n"
        "printf 'Sehr geehrte Damen und Herren,\\r\\n' >'meine-cd/Dokumente/Briefe/Brief an die Stadtwerke.txt'\n"
        "find meine-cd -exec touch -d '2026-03-01 09:30:00' {} +\n"
        "xorriso -as mkisofs -quiet -J -V WENDEL_CD -o cd.iso meine-cd/\n"
        "mkfs.fat -C -F 16 -R 4 -s 4 -n MEINE_PLATT disk.img 16384 >/dev/null");
    s.drive("WENDEL_DRIVE_C", "disk.img");
    s.drive("WENDEL_CDROM_E", "cd.iso");
}

// The CD copied onto the disk, as pelkon(1)'s first example does.
void copy_cd_to_disk(Stage& s) { s.make("pelkon 'E:\\*' 'C:\\' /s /y >/dev/null"); }

// A two-session disc, made by wendel(7)'s own recipe: eins.txt in the
// first session, zwei.txt added in the second; disc.cue (the sheet the
// recipe shows) beside its two images, as drive F:.
void make_two_sessions(Stage& s) {
    s.make(
        "mkdir -p s1 s2\n"
        "printf 'Erste Sitzung\\r\\n' >s1/eins.txt\n"
        "printf 'Zweite Sitzung\\r\\n' >s2/zwei.txt");
    const std::string recipe = ".SS Making a two-session disc";
    for (const auto& block : page_examples("wendel.7", recipe))
        for (const PageCommand& c : block)
            if (c.command == "cat disc.cue") wt::write_file(s.file("disc.cue"), c.shown);
    s.drive("WENDEL_CDROM_F", "disc.cue");
    run_page("wendel.7", s, {}, recipe);
}

// A floppy image as drive D:, its current directory \ARBEIT holding
// readme.txt, and the empty "Alte Daten\Briefe von 2020".
void make_floppy(Stage& s) {
    s.make(
        "mkfs.fat -C -F 12 -n DATEN d.img 1440 >/dev/null\n"
        "printf 'Zum Lesen\\r\\n' >readme.txt\n"
        "mmd -i d.img ::/ARBEIT '::/Alte Daten' '::/Alte Daten/Briefe von 2020'\n"
        "mcopy -i d.img readme.txt ::/ARBEIT/readme.txt");
    s.drive("WENDEL_DRIVE_D", "d.img");
    s.env["WENDEL_CWD_D"] = "\\ARBEIT";
}

// fsck.fat -n finds nothing to repair on each image the page wrote.
void expect_clean(const Stage& s, std::initializer_list<const char*> images) {
    for (const char* image : images) {
        std::string report;
        EXPECT_TRUE(wt::fsck_clean(s.file(image), &report)) << image << "\n" << report;
    }
}

using Tree = std::vector<std::string>;

TEST(ManExamples, Pelkon) {
    Stage s;
    make_cd_and_disk(s);
    make_two_sessions(s);
    // A: a floppy with two text files; C: is the current drive.
    s.make(
        "mkfs.fat -C -F 12 a.img 1440 >/dev/null\n"
        "printf 'Brot\\r\\n' >EINKAUF.TXT && printf 'Montag\\r\\n' >notizen.txt\n"
        "mcopy -i a.img EINKAUF.TXT notizen.txt ::/");
    s.drive("WENDEL_DRIVE_A", "a.img");
    s.env["WENDEL_CURRENT_DRIVE"] = "C";
    run_page("pelkon.1", s, {{"pelkon 'F:\\*' 'C:\\Alt' /s /t1", "bimrel 'C:\\Alt' >/dev/null"}});
    EXPECT_EQ(wt::image_tree(s.file("disk.img")),
              (Tree{"::/Alt/", "::/Alt/eins.txt", "::/Dokumente/", "::/Dokumente/Briefe/",
                    "::/Dokumente/Briefe/Brief an die Stadtwerke.txt", "::/Dokumente/Jahresbericht 2026.txt",
                    "::/Dokumente/Lies mich zuerst.txt", "::/Dokumente/Lies mich.txt", "::/EINKAUF.TXT",
                    "::/Lies mich zuerst.txt", "::/notizen.txt"}));
    // /k kept the CD's alias (file number 6 of the CD's root).
    EXPECT_NE(wt::mtools(s.file("disk.img"), "mdir", "-/ ::/Dokumente").out.find("LIESMI~6 TXT"), std::string::npos);
    EXPECT_EQ(wt::image_file(s.file("disk.img"), "/Alt/eins.txt"), "Erste Sitzung\r\n");
    expect_clean(s, {"disk.img"});
}

TEST(ManExamples, Sirvan) {
    Stage s;
    make_cd_and_disk(s);
    copy_cd_to_disk(s);
    make_two_sessions(s);
    run_page("sirvan.1", s);
}

TEST(ManExamples, Bimrel) {
    Stage s;
    make_cd_and_disk(s);
    make_floppy(s);
    s.make("mmd -i disk.img '::/Dokumente 2026'");
    run_page("bimrel.1", s);
    EXPECT_EQ(wt::image_tree(s.file("disk.img")),
              (Tree{"::/Dokumente 2026/", "::/Dokumente 2026/Briefe an die Stadt/", "::/Neuer Ordner/"}));
    EXPECT_EQ(wt::mdir_names(s.file("d.img"), "ARBEIT"), (std::set<std::string>{"Projekte", "readme.txt"}));
    expect_clean(s, {"disk.img", "d.img"});
}

TEST(ManExamples, Dorvik) {
    Stage s;
    make_cd_and_disk(s);
    copy_cd_to_disk(s);
    make_floppy(s);
    run_page("dorvik.1", s);
    EXPECT_EQ(
        wt::image_tree(s.file("disk.img")),
        (Tree{"::/Bitte lesen.txt", "::/Dokumente 2026/", "::/Dokumente 2026/Briefe/",
              "::/Dokumente 2026/Briefe/Brief an die Stadtwerke.txt", "::/Dokumente 2026/Jahresbericht 2026.txt"}));
    EXPECT_EQ(wt::mdir_names(s.file("d.img"), "ARBEIT"), (std::set<std::string>{"README.TXT"}));
    EXPECT_EQ(wt::image_file(s.file("d.img"), "/ARBEIT/README.TXT"), "Zum Lesen\r\n");
    expect_clean(s, {"disk.img", "d.img"});
}

TEST(ManExamples, Fentor) {
    Stage s;
    make_cd_and_disk(s);
    make_floppy(s);
    // The disk as the other pages leave it: an empty "Neuer Ordner", a full
    // "Dokumente 2026", the file "Bitte lesen.txt", and a tree "Alt" with a
    // hidden read-only file in a subdirectory.
    s.make(
        "printf 'Hallo Welt!\\r\\n' >'Bitte lesen.txt' && printf 'alt\\r\\n' >alt.txt\n"
        "mmd -i disk.img '::/Neuer Ordner' '::/Dokumente 2026' ::/Alt ::/Alt/Briefe\n"
        "mcopy -i disk.img 'Bitte lesen.txt' ::/ && mcopy -i disk.img alt.txt '::/Dokumente 2026/'\n"
        "mcopy -i disk.img alt.txt ::/Alt/ && mcopy -i disk.img alt.txt ::/Alt/Briefe/geheim.txt\n"
        "mattrib -i disk.img +h +r ::/Alt/Briefe/geheim.txt");
    run_page("fentor.1", s);
    EXPECT_EQ(wt::image_tree(s.file("disk.img")),
              (Tree{"::/Bitte lesen.txt", "::/Dokumente 2026/", "::/Dokumente 2026/alt.txt"}));
    EXPECT_EQ(wt::image_tree(s.file("d.img")), (Tree{"::/ARBEIT/", "::/ARBEIT/readme.txt", "::/Alte Daten/"}));
    expect_clean(s, {"disk.img", "d.img"});
}

TEST(ManExamples, Rasmet) {
    Stage s;
    make_cd_and_disk(s);
    copy_cd_to_disk(s);
    // pelkon(1)'s copy under a new name, and a hidden system file in the root
    // that only /f deletes.
    s.make(
        "pelkon 'C:\\Lies mich zuerst.txt' 'C:\\Dokumente\\Lies mich.txt' >/dev/null\n"
        "printf 'x' >io.sys && mcopy -i disk.img io.sys ::/ && mattrib -i disk.img +h +s +r ::/io.sys");
    run_page("rasmet.1", s);
    EXPECT_EQ(wt::image_tree(s.file("disk.img")), (Tree{"::/Dokumente/"}));
    expect_clean(s, {"disk.img"});
}

TEST(ManExamples, Mevort) {
    Stage s;
    make_cd_and_disk(s);
    make_two_sessions(s);
    run_page("mevort.1", s);
}

void put32(std::string& s, std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}

// wendel(7): the settings file in $HOME, a partitioned hard-disk image, a
// current directory in 8.3 names and a failing sector.
TEST(ManExamples, Wendel) {
    Stage s;
    s.env.clear();  // the drive table comes from ~/.wendelrc
    s.make(
        "mkdir -p meine-cd/Dokumente/Briefe\n"
        "printf 'Hallo Welt!\\r\\n' >'meine-cd/Lies mich zuerst.txt'\n"
        "printf 'Sehr geehrte Damen und Herren,\\r\\n' >'meine-cd/Dokumente/Briefe/Brief an die Stadtwerke.txt'\n"
        "find meine-cd -exec touch -d '2026-03-01 09:30:00' {} +");
    // hd.img: an MBR with one FAT16 primary partition at LBA 2048.
    const uint32_t start = 2048, sectors = 16384;
    std::string mbr(512, '\0');
    mbr[446 + 4] = 0x06;
    put32(mbr, 446 + 8, start);
    put32(mbr, 446 + 12, sectors);
    mbr[510] = static_cast<char>(0x55);
    mbr[511] = static_cast<char>(0xAA);
    wt::write_file(s.file("hd.img"), mbr);
    std::filesystem::resize_file(s.file("hd.img"), (uint64_t(start) + sectors) * 512);
    s.make(
        "mkfs.fat -F 16 -s 1 -n PLATTE -h 2048 --offset 2048 hd.img 8192 >/dev/null\n"
        "printf 'Hallo\\r\\n' >gruss.txt && mcopy -i hd.img@@1M gruss.txt ::/");
    const std::string hd_before = wt::read_file(s.file("hd.img"));
    run_page("wendel.7", s);
    EXPECT_EQ(wt::image_tree(s.file("disk.img")),
              (Tree{"::/Dokumente/", "::/Dokumente/Briefe/", "::/Dokumente/Briefe/Brief an die Stadtwerke.txt",
                    "::/Lies mich zuerst.txt"}));
    expect_clean(s, {"disk.img"});
    EXPECT_TRUE(wt::read_file(s.file("hd.img")) == hd_before) << "a write-protected drive is only read";
}

}  // namespace
