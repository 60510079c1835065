// The CD-ROM image kinds of real rip collections, as the driver stand-in
// serves them: XA data tracks (MODE2/2352, MODE2/2336), a data track with
// WAVE or compressed audio tracks beside it, FILE names in another case,
// CloneCD sheets with their raw image. Each disc wraps an ISO made by
// xorriso (tests/cdrom/wrap_raw.py makes the raw sectors); the track list is
// checked against cd-info where libcdio reads the sheet, the listing and a
// copy onto FAT32 against xorriso's extraction of the ISO, the target with
// fsck.fat. Damaged variants end with a clear message, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../cdrom/cd_fixtures.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace {

using Env = std::map<std::string, std::string>;

const std::string wrap_script = std::string(WENDEL_SOURCE_DIR) + "/tests/cdrom/wrap_raw.py";

void wrap(const std::string& form, const std::string& iso, const std::string& out, const std::string& more = "") {
    cdt::must("python3 " + wt::quote(wrap_script) + " " + form + " " + wt::quote(iso) + " " + wt::quote(out) + " " +
              more);
}

// A WAVE file of the given number of sample bytes (16-bit stereo 44.1 kHz).
void put_wave(const std::string& path, uint32_t bytes) {
    auto le32 = [](uint32_t v) {
        std::string s(4, '\0');
        for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
        return s;
    };
    std::string fmt =
        std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4) + std::string("\x04\x00\x10\x00", 4);
    // A chunk before the samples that a reader must step over.
    std::string list = "LIST" + le32(5) + "INFOx" + std::string(1, '\0');
    std::string body =
        "WAVE" + std::string("fmt ") + le32(16) + fmt + list + "data" + le32(bytes) + std::string(bytes, 'w');
    cdt::put(path, "RIFF" + le32(static_cast<uint32_t>(body.size())) + body);
}

// The track list as cd-info gives it: "01 00:02.00 DATA" lines.
std::vector<std::string> cd_info_tracks(const std::string& cue) {
    const fs::path sheet(cue);
    wt::CommandResult r = wt::sh("cd " + wt::quote(sheet.parent_path().string()) +
                                 " && cd-info --no-header --no-device-info --no-disc-mode -c " +
                                 wt::quote(sheet.filename().string()) + " 2>&1");
    std::vector<std::string> tracks;
    static const std::regex line(R"(^\s*(\d+): (\d\d):(\d\d):(\d\d)\s+\d+ (\S+))");
    std::istringstream in(r.out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (!std::regex_search(text, m, line) || m[1] == "170") continue;
        std::string number = m[1].str().size() == 1 ? "0" + m[1].str() : m[1].str();
        tracks.push_back(number + " " + m[2].str() + ":" + m[3].str() + "." + m[4].str() + " " +
                         (m[5] == "audio" ? "AUDIO" : "DATA"));
    }
    return tracks;
}

// The track list as mevort prints it, in the same form.
std::vector<std::string> mevort_tracks(const std::string& out) {
    std::vector<std::string> tracks;
    static const std::regex line(R"(^(\d\d)\t(\d\d:\d\d\.\d\d) (DATA|AUDIO)$)");
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::smatch m;
        if (std::regex_match(text, m, line)) tracks.push_back(m[1].str() + " " + m[2].str() + " " + m[3].str());
    }
    return tracks;
}

// Relative path to bytes ("/" after directories) of a host tree.
std::map<std::string, std::string> host_tree(const std::string& root) {
    std::map<std::string, std::string> tree;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = e.path().string().substr(root.size());
        tree[e.is_directory() ? rel + "/" : rel] = e.is_directory() ? "" : wt::read_file(e.path().string());
    }
    return tree;
}

// Paths of a "sirvan /s /b" listing, in the form of host_tree (without bytes).
std::set<std::string> listed_paths(const std::string& out) {
    std::set<std::string> paths;
    std::istringstream in(out);
    std::string line, dir;
    bool in_dir = false;
    while (std::getline(in, line)) {
        if (line.rfind(" Verzeichnis E:\\", 0) == 0) {
            dir = line.substr(std::string(" Verzeichnis E:").size());
            std::replace(dir.begin(), dir.end(), '\\', '/');
            in_dir = true;
        } else if (line.empty() || line[0] == ' ' || line.rfind("Datentr", 0) == 0 || line == "Total:") {
            if (!line.empty() && line[0] == ' ') in_dir = false;
        } else if (in_dir && line != "." && line != "..") {
            paths.insert(dir + line);
        }
    }
    return paths;
}

struct Disc {
    std::string name;
    std::string sheet;                // what WENDEL_CDROM_E names
    bool cd_info;                     // libcdio reads the sheet
    std::vector<std::string> tracks;  // the track list expected (empty: cd-info's)
};

struct ImageKinds : ::testing::Test {
    wt::ScratchDir work;
    std::string iso, extracted;
    void SetUp() override {
        const std::string src = work.file("src");
        cdt::put(src + "/Lies mich.txt", "Hallo Welt\n");
        std::string noise;
        for (int i = 0; i < 100000; ++i) noise += static_cast<char>((i * 7919) >> 3);
        cdt::put(src + "/Unterordner mit langem Namen/Zufall.bin", noise);
        cdt::put(src + "/Unterordner mit langem Namen/leer.txt", "");
        iso = cdt::make_iso(work.path, "data.iso", src, "xorriso", "-J -R -V RIP");
        extracted = work.file("extracted");
        cdt::must("xorriso -osirrox on -indev " + wt::quote(iso) + " -extract / " + wt::quote(extracted) + " 2>&1");
    }
    std::string file(const std::string& name) const { return work.file(name); }
};

TEST_F(ImageKinds, EveryKindListsAndCopiesAsXorrisoExtracts) {
    const uint32_t blocks = cdt::image_blocks(iso);
    std::vector<Disc> discs;

    // MODE2/2352 (libcdio reads a sheet beside its file of the same name).
    wrap("mode2", iso, file("xa.bin"));
    cdt::put(file("xa.cue"), "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    discs.push_back({"MODE2/2352", file("xa.cue"), true, {}});
    // The same, the sheet naming its file in capitals.
    cdt::put(file("upper.cue"), "FILE \"XA.BIN\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
    discs.push_back({"FILE name in capitals", file("upper.cue"), false, {"01 00:02.00 DATA"}});
    // MODE2/2336.
    wrap("mode2-2336", iso, file("xa2336.bin"));  // beside xa2336.cue
    cdt::put(file("xa2336.cue"), "FILE \"xa2336.bin\" BINARY\n  TRACK 01 MODE2/2336\n    INDEX 01 00:00:00\n");
    discs.push_back({"MODE2/2336", file("xa2336.cue"), true, {}});
    // A MODE1/2352 data track with two WAVE audio tracks (the second one's
    // last sector short).
    wrap("mode1", iso, file("game.bin"));
    put_wave(file("track02.wav"), 300 * 2352);
    put_wave(file("track03.wav"), 150 * 2352 + 1000);
    cdt::put(file("wave.cue"),
             "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
             "FILE \"track02.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n"
             "FILE \"track03.wav\" WAVE\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n");
    const std::string t2 = "01 00:02.00 DATA";
    auto msf = [](uint32_t sector) {
        uint32_t f = sector + 150;
        char text[16];
        std::snprintf(text, sizeof text, "%02u:%02u.%02u", f / 4500, f / 75 % 60, f % 75);
        return std::string(text);
    };
    discs.push_back({"WAVE audio",
                     file("wave.cue"),
                     false,
                     {t2, "02 " + msf(blocks + 150) + " AUDIO", "03 " + msf(blocks + 300) + " AUDIO"}});
    // Compressed audio: track 2's length comes from track 3's INDEX in the
    // same file; track 3 (the last of its file) and track 4 have none.
    cdt::put(file("audio.mp3"), "ID3 not decoded");
    cdt::put(file("last.ogg"), "OggS not decoded");
    cdt::put(
        file("mp3.cue"),
        "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n"
        "FILE \"audio.mp3\" MP3\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n    INDEX 01 00:10:00\n"
        "FILE \"last.ogg\" OGG\n  TRACK 04 AUDIO\n    INDEX 01 00:00:00\n");
    discs.push_back({"MP3 and OGG audio", file("mp3.cue"), false, {t2, "02 " + msf(blocks) + " AUDIO"}});
    // CD-Extra: the audio session in one FLAC file (track 2, its last, has
    // no INDEX behind it), the data session as raw MODE2 sectors written at
    // sector 15900, which their headers give: track 2 ends where the gap
    // between the sessions begins.
    const std::string extra = cdt::make_iso(work.path, "extra.iso", file("src"), "xorriso", "-J -R -V RIP -C 0,15900");
    wrap("mode2", extra, file("extra.bin"), "--start 15900");
    cdt::put(file("album.flac"), "fLaC not decoded");
    cdt::put(
        file("extra.cue"),
        "FILE \"album.flac\" FLAC\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:20:00\n"
        "REM SESSION 02\nFILE \"extra.bin\" BINARY\n  TRACK 03 MODE2/2352\n    INDEX 01 00:00:00\n");
    discs.push_back({"CD-Extra behind FLAC audio",
                     file("extra.cue"),
                     false,
                     {"01 00:02.00 AUDIO", "02 00:22.00 AUDIO", "03 " + msf(15900) + " DATA"}});
    // The same with Rock Ridge names only: the session's space size counts
    // only its own blocks, from its start on.
    const std::string rock = cdt::make_iso(work.path, "rock.iso", file("src"), "xorriso", "-R -V RIP -C 0,15900");
    wrap("mode2", rock, file("rock.bin"), "--start 15900");
    std::string rock_sheet = wt::read_file(file("extra.cue"));
    rock_sheet.replace(rock_sheet.find("extra.bin"), 9, "rock.bin");
    cdt::put(file("rock.cue"), rock_sheet);
    discs.push_back({"CD-Extra with Rock Ridge names",
                     file("rock.cue"),
                     false,
                     {"01 00:02.00 AUDIO", "02 00:22.00 AUDIO", "03 " + msf(15900) + " DATA"}});
    // CloneCD: the data track as raw MODE1 sectors and an audio track of
    // 300 sectors in the image; the .sub is not needed.
    wrap("mode1", iso, file("clone.img"));
    cdt::must("head -c " + std::to_string(300 * 2352) + " /dev/zero >> " + wt::quote(file("clone.img")));
    auto ccd = [&](long mode, long audio_start, long lead_out) {
        auto entry = [](int n, int point, int control, long plba) {
            return "[Entry " + std::to_string(n) + "]\nSession=1\nPoint=0x" +
                   (point < 16 ? std::string("0") : std::string()) +
                   [&] {
                       char h[8];
                       std::snprintf(h, sizeof h, "%x", point);
                       return std::string(h);
                   }() +
                   "\nADR=0x01\nControl=0x0" + std::to_string(control) +
                   "\nTrackNo=0\nAMin=0\nASec=0\nAFrame=0\nALBA=-150\nZero=0\nPMin=0\nPSec=0\nPFrame=0\nPLBA=" +
                   std::to_string(plba) + "\n";
        };
        return "[CloneCD]\nVersion=3\n[Disc]\nTocEntries=5\nSessions=1\nDataTracksScrambled=0\nCDTextLength=0\n"
               "[Session 1]\nPreGapMode=" +
               std::to_string(mode) + "\nPreGapSubC=0\n" + entry(0, 0xA0, 4, 0) + entry(1, 0xA1, 0, 0) +
               entry(2, 0xA2, 0, lead_out) + entry(3, 1, 4, 0) + entry(4, 2, 0, audio_start) +
               "[TRACK 1]\nMODE=" + std::to_string(mode) + "\nINDEX 1=0\n[TRACK 2]\nMODE=0\nINDEX 1=0\n";
    };
    cdt::put(file("clone.ccd"), ccd(1, blocks, blocks + 300));
    discs.push_back({"CloneCD MODE1", file("clone.ccd"), false, {t2, "02 " + msf(blocks) + " AUDIO"}});
    wrap("mode2", iso, file("clonexa.img"));
    cdt::must("head -c " + std::to_string(300 * 2352) + " /dev/zero >> " + wt::quote(file("clonexa.img")));
    cdt::put(file("clonexa.ccd"), ccd(2, blocks, blocks + 300));
    discs.push_back({"CloneCD MODE2", file("clonexa.ccd"), false, {t2, "02 " + msf(blocks) + " AUDIO"}});

    const std::map<std::string, std::string> expected = host_tree(extracted);
    std::set<std::string> expected_paths;
    for (const auto& [path, bytes] : expected)
        expected_paths.insert(path.back() == '/' ? path.substr(0, path.size() - 1) : path);

    for (const Disc& d : discs) {
        SCOPED_TRACE(d.name);
        const Env env = {{"WENDEL_CDROM_E", d.sheet}};
        wt::CommandResult report = wt::run_program("mevort", {"E:"}, env);
        EXPECT_EQ(report.exit_code, 0) << report.out << report.err;
        std::vector<std::string> tracks = d.tracks;
        if (d.cd_info) {
            tracks = cd_info_tracks(d.sheet);
            ASSERT_FALSE(tracks.empty());
        }
        EXPECT_EQ(mevort_tracks(report.out), tracks) << report.out;

        wt::CommandResult list = wt::run_program("sirvan", {"/s", "/b", "E:\\"}, env);
        EXPECT_EQ(list.exit_code, 0) << list.out << list.err;
        EXPECT_EQ(listed_paths(list.out), expected_paths) << list.out;

        const std::string c = file("c.img"), copy = file("copy");
        wt::make_fat_image(c, 32, 40000);
        Env copy_env = env;
        copy_env["WENDEL_DRIVE_C"] = c;
        wt::CommandResult r = wt::run_program("pelkon", {"E:*", "C:\\", "/s", "/y"}, copy_env);
        EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
        fs::remove_all(copy);
        fs::create_directories(copy);
        wt::mtools_ok(c, "mcopy", "-s -n ::/* " + wt::quote(copy));
        EXPECT_EQ(host_tree(copy), expected);
        std::string report_text;
        EXPECT_TRUE(wt::fsck_clean(c, &report_text)) << report_text;
    }
}

// Damaged rips and sheets: a clear message, exit code 1, never a crash or
// a hang; a Form 2 sector inside the data fails that block's read only.
TEST_F(ImageKinds, DamagedVariantsEndWithAClearMessage) {
    const uint32_t blocks = cdt::image_blocks(iso);
    wrap("mode2", iso, file("xa.bin"));
    uint32_t noise_extent = 0;
    for (const auto& [dir, records] : cdt::isoinfo_listing(iso, false))
        for (const cdt::ListedRecord& rec : records)
            if (rec.name == "ZUFALL.BIN") noise_extent = rec.extent;
    ASSERT_NE(noise_extent, 0u);
    const std::string whole = wt::read_file(file("xa.bin"));
    cdt::put(file("cut.bin"), whole.substr(0, (noise_extent + 2) * 2352 + 100));
    wrap("mode2", iso, file("form2.bin"), "--form2 " + std::to_string(noise_extent + 1));
    put_wave(file("a.wav"), 2352 * 10);
    cdt::put(file("nodata.wav"), std::string("RIFF\x10\0\0\0WAVEfmt \x04\0\0\0abcd", 24));
    wrap("mode1", iso, file("clone.img"));
    const std::string clone = wt::read_file(file("clone.img"));
    cdt::put(file("short.img"), clone.substr(0, clone.size() / 2));

    const std::string xa = "  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
    auto ccd = [](long start, long lead_out, const std::string& extra) {
        return "[CloneCD]\nVersion=3\n[Entry 0]\nSession=1\nPoint=0xa2\nControl=0x04\nPLBA=" +
               std::to_string(lead_out) +
               "\n[Entry 1]\nSession=1\nPoint=0x01\nControl=0x04\nPLBA=" + std::to_string(start) + "\n" + extra;
    };
    cdt::put(file("album.flac"), "fLaC not decoded");
    cdt::put(file("more.mp3"), "ID3 not decoded");
    const std::string flac =
        "FILE \"album.flac\" FLAC\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:20:00\n";
    auto data_track = [](const std::string& mode) {
        return "REM SESSION 02\n  TRACK 03 " + mode + "\n    INDEX 01 00:00:00\n";
    };
    struct Case {
        std::string name, sheet_name, sheet;
        std::vector<std::string> args;  // sirvan's, or pelkon's when they name C:
        std::string holds;              // in standard output or error
    };
    const std::vector<Case> cases = {
        {"truncated MODE2 file",
         "cut.cue",
         "FILE \"cut.bin\" BINARY\n" + xa,
         {"E:*", "C:\\", "/s", "/y"},
         "Read error. Zufall.bin not copied."},
        {"missing track file",
         "gone.cue",
         "FILE \"gone.bin\" BINARY\n" + xa,
         {"E:"},
         "track file 'gone.bin' not found"},
        {"data in a WAVE file", "wavedata.cue", "FILE \"a.wav\" WAVE\n" + xa, {"E:"}, "data track in a WAVE file"},
        {"WAVE without samples",
         "nodata.cue",
         "FILE \"xa.bin\" BINARY\n" + xa + "FILE \"nodata.wav\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         {"E:"},
         "'nodata.wav' has no data chunk"},
        {"unknown mode",
         "mode.cue",
         "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE3/2352\n    INDEX 01 00:00:00\n",
         {"E:"},
         "track mode MODE3/2352 not supported"},
        {"impossible track address", "far.ccd", ccd(-5, 100, ""), {"E:"}, "impossible track address"},
        {"lead-out before the track", "back.ccd", ccd(100, 50, ""), {"E:"}, "track 1 has no sectors"},
        {"no lead-out",
         "nolead.ccd",
         "[CloneCD]\n[Entry 0]\nSession=1\nPoint=0x01\nControl=0x04\nPLBA=0\n",
         {"E:"},
         "session 1 has no lead-out"},
        {"bad number", "nan.ccd", "[CloneCD]\n[Entry 0]\nSession=1\nPoint=0x01\nPLBA=zwölf\n", {"E:"}, "bad number"},
        {"image too short", "short.ccd", ccd(0, blocks, ""), {"E:"}, "track 1 lies beyond the end of 'short.img'"},
        {"mode against control",
         "mixed.ccd",
         ccd(0, blocks, "[TRACK 1]\nMODE=0\n"),
         {"E:"},
         "track 1: mode and control disagree"},
        {"no CloneCD section", "none.ccd", "[Disc]\nSessions=1\n", {"E:"}, "no [CloneCD] section"},
        // CD-Extra data behind compressed audio that nothing places.
        {"CD-Extra data without sector headers",
         "cooked.cue",
         flac + "FILE \"data.iso\" BINARY\n" + data_track("MODE1/2048"),
         {"E:"},
         "line 8: data track 3 cannot be read: its sectors (2048 bytes) carry no address"},
        {"CD-Extra data placed inside the audio",
         "inside.cue",
         flac + "FILE \"xa.bin\" BINARY\n" + data_track("MODE2/2352"),
         {"E:"},
         "data track 3 cannot be read: its sector headers place it before the end of track 2"},
        {"CD-Extra data behind two compressed files",
         "two.cue",
         "FILE \"album.flac\" FLAC\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
         "FILE \"more.mp3\" MP3\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
         "FILE \"xa.bin\" BINARY\n" +
             data_track("MODE2/2352"),
         {"E:"},
         "data track 3 cannot be read: audio track 2 before it has no address to place it by"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        cdt::put(file(k.sheet_name), k.sheet);
        if (k.sheet_name.size() > 4 && k.sheet_name.substr(k.sheet_name.size() - 4) == ".ccd" &&
            k.name != "image too short")
            cdt::put(file(k.sheet_name.substr(0, k.sheet_name.size() - 4) + ".img"), clone);
        const bool copy = k.args.size() > 1 && k.args[1] == "C:\\";
        wt::make_fat_image(file("t.img"), 32, 40000);
        wt::CommandResult r =
            wt::run_program(copy ? "pelkon" : "sirvan", k.args,
                            {{"WENDEL_CDROM_E", file(k.sheet_name)}, {"WENDEL_DRIVE_C", file("t.img")}});
        if (copy) {
            std::string report;
            EXPECT_TRUE(wt::fsck_clean(file("t.img"), &report)) << report;
        }
        EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
        EXPECT_NE((r.out + r.err).find(k.holds), std::string::npos) << r.out << r.err;
    }

    // A Form 2 sector in the data track: the file whose block it is fails
    // to read, the rest of the disc is copied.
    cdt::put(file("form2.cue"), "FILE \"form2.bin\" BINARY\n" + xa);
    const std::string c = file("c.img");
    wt::make_fat_image(c, 32, 40000);
    wt::CommandResult r = wt::run_program("pelkon", {"E:*", "C:\\", "/s", "/y"},
                                          {{"WENDEL_CDROM_E", file("form2.cue")}, {"WENDEL_DRIVE_C", c}});
    EXPECT_EQ(r.exit_code, 1) << r.out;
    EXPECT_NE(r.out.find("Read error."), std::string::npos) << r.out;
    EXPECT_EQ(wt::image_file(c, "/Lies mich.txt"), "Hallo Welt\n");
    std::string report;
    EXPECT_TRUE(wt::fsck_clean(c, &report)) << report;
}

}  // namespace

namespace {

// A CloneCD image of a two-session disc: the image holds the recorded
// sectors of both sessions one after the other; the sheet gives the second
// session's track at its place behind the gap.
TEST(CloneCd, TwoSessionsMountTheLastOne) {
    wt::ScratchDir work;
    uint32_t second_start = 0;
    cdt::make_two_session_disc(work.path, second_start);
    wrap("mode1", work.file("s1.iso"), work.file("one.bin"));
    wrap("mode1", work.file("s2.iso"), work.file("two.bin"), "--start " + std::to_string(second_start));
    cdt::must("cat " + wt::quote(work.file("one.bin")) + " " + wt::quote(work.file("two.bin")) + " > " +
              wt::quote(work.file("multi.img")));
    const uint32_t first_end = cdt::image_blocks(work.file("s1.iso"));
    const uint32_t second_end = second_start + cdt::image_blocks(work.file("s2.iso"));
    auto entry = [](int n, int session, const std::string& point, int control, uint32_t plba) {
        return "[Entry " + std::to_string(n) + "]\nSession=" + std::to_string(session) + "\nPoint=" + point +
               "\nControl=0x0" + std::to_string(control) + "\nPLBA=" + std::to_string(plba) + "\n";
    };
    cdt::put(work.file("multi.ccd"), "[CloneCD]\nVersion=3\n[Disc]\nSessions=2\n" + entry(0, 1, "0xa2", 4, first_end) +
                                         entry(1, 1, "0x01", 4, 0) + entry(2, 2, "0xa2", 4, second_end) +
                                         entry(3, 2, "0x02", 4, second_start) +
                                         "[TRACK 1]\nMODE=1\n[TRACK 2]\nMODE=1\n");
    const Env env = {{"WENDEL_CDROM_E", work.file("multi.ccd")}};
    wt::CommandResult report = wt::run_program("mevort", {"E:"}, env);
    EXPECT_NE(report.out.find("Session Start: " + std::to_string(second_start) + "\n"), std::string::npos)
        << report.out;
    wt::CommandResult list = wt::run_program("sirvan", {"/b", "E:\\"}, env);
    EXPECT_NE(list.out.find("\nZWEIT.TXT\n"), std::string::npos) << list.out;
    const std::string c = work.file("c.img");
    wt::make_fat_image(c, 12, 1440);
    wt::CommandResult r = wt::run_program("pelkon", {"E:*", "C:\\", "/s", "/y"},
                                          {{"WENDEL_CDROM_E", work.file("multi.ccd")}, {"WENDEL_DRIVE_C", c}});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(wt::image_file(c, "/ZWEIT.TXT"), "Daten der zweiten Sitzung\n");
    // The first session's files reach the second one's Joliet tree under
    // their ISO 9660 names (the sessions are made without Rock Ridge).
    EXPECT_EQ(wt::image_file(c, "/ALTE_DAT/ALT.TXT"), std::string(5000, 'a')) << r.out;
    std::string fsck;
    EXPECT_TRUE(wt::fsck_clean(c, &fsck)) << fsck;
}

}  // namespace
