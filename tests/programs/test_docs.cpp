// The documentation runs as written: the README's first session, on the
// images its own commands make (mkfs.fat, xorriso), with its output
// compared line by line with the page.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

// One command of a session as the page shows it, and the output under it.
struct ShownCommand {
    std::string command;
    std::string output;
};

struct Session {
    std::vector<std::string> setup;  // the lines of the ```sh block
    std::vector<ShownCommand> commands;
};

// The section of a markdown page from its heading to the next one.
std::string section(const std::string& page, const std::string& heading) {
    const std::size_t at = page.find("\n" + heading + "\n");
    if (at == std::string::npos) return "";
    const std::size_t end = page.find("\n## ", at + heading.size() + 2);
    return page.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

Session read_session(const std::string& text) {
    Session s;
    std::istringstream in(text);
    std::string line;
    enum { prose, setup, shown } where = prose;
    while (std::getline(in, line)) {
        if (where == prose) {
            if (line == "```sh")
                where = setup;
            else if (line == "```")
                where = shown;
        } else if (line == "```") {
            where = prose;
        } else if (where == setup) {
            s.setup.push_back(line);
        } else if (line.rfind("$ ", 0) == 0) {
            s.commands.push_back({line.substr(2), ""});
        } else if (!s.commands.empty()) {
            s.commands.back().output += line + "\n";
        }
    }
    return s;
}

TEST(Docs, ReadmeFirstSessionRunsAsWritten) {
    const std::string page = wt::read_file(std::string(WENDEL_SOURCE_DIR) + "/README.md");
    const Session session = read_session(section(page, "## A first session"));
    ASSERT_GE(session.setup.size(), 3u);
    ASSERT_GE(session.commands.size(), 5u);

    // The quick start's directory: build/bin beside the images.
    wt::ScratchDir dir;
    ASSERT_EQ(wt::sh("mkdir -p " + wt::quote(dir.file("build")) + " && ln -s " + wt::quote(WENDEL_BIN_DIR) + " " +
                     wt::quote(dir.file("build/bin")))
                  .exit_code,
              0);
    // The clock of the page: the CD made at 18:34, the session at 18:40.
    std::string clock = "cd " + wt::quote(dir.path) + " && export HOME=" + wt::quote(dir.path) +
                        " WENDELRC=/dev/null TZ=UTC SOURCE_DATE_EPOCH=1797964440 && unset WENDEL_CONSOLE\n";
    std::string exports;
    std::string script = clock + "set -e\n";
    for (const std::string& line : session.setup) {
        // The files' times of the page (xorriso takes them from the files).
        if (line.rfind("xorriso ", 0) == 0) script += "find cd -exec touch -d @1797964440 {} +\n";
        script += line + "\n";
        if (line.rfind("export ", 0) == 0) exports += line + "\n";
    }
    wt::CommandResult made = wt::sh("bash -c " + wt::quote(script));
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;

    for (const ShownCommand& c : session.commands) {
        SCOPED_TRACE(c.command);
        wt::CommandResult r =
            wt::sh("bash -c " + wt::quote(clock + exports + "export WENDEL_NOW='2026-12-22 18:40:00'\n" + c.command));
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.output);
    }
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(dir.file("disk.img"), &report)) << report;
}

// pelkon(1): a pattern that matches no file, with /s, copies the directory
// structure alone into a target directory that exists.
TEST(Docs, PelkonCopiesTheStructureAloneIntoAnExistingDirectory) {
    wt::ScratchDir dir;
    wt::sh("mkdir -p " + wt::quote(dir.file("cd/Dokumente/Briefe")) + " && printf x > " +
           wt::quote(dir.file("cd/Dokumente/Briefe/Brief.txt")) + " && printf y > " +
           wt::quote(dir.file("cd/Lies mich.txt")));
    ASSERT_EQ(
        wt::sh("xorriso -as mkisofs -quiet -J -o " + wt::quote(dir.file("cd.iso")) + " " + wt::quote(dir.file("cd")))
            .exit_code,
        0);
    const std::string disk = dir.file("c.img");
    wt::make_fat_image(disk, 12, 1440);
    const std::map<std::string, std::string> env = {{"WENDEL_DRIVE_C", disk}, {"WENDEL_CDROM_E", dir.file("cd.iso")}};
    ASSERT_EQ(wt::run_program("bimrel", {"C:\\Kopie"}, env).exit_code, 0);
    wt::CommandResult r = wt::run_program("pelkon", {"E:\\.", "C:\\Kopie", "/s"}, env);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "Dokumente\\\nBriefe\\\n0 Datei(en) kopiert\nCache schreiben...\n");
    EXPECT_EQ(wt::image_tree(disk),
              (std::vector<std::string>{"::/Kopie/", "::/Kopie/Dokumente/", "::/Kopie/Dokumente/Briefe/"}));
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(disk, &report)) << report;
}

}  // namespace
