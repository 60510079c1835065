// Discs for the CD-ROM tests, made at test time by xorriso and genisoimage,
// and the isoinfo listings they are checked against.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#include "test_support.h"

namespace cdt {

namespace fs = std::filesystem;

// One line of an isoinfo -l listing.
struct ListedRecord {
    std::string name;  // identifier without version suffix
    uint32_t size = 0;
    uint32_t extent = 0;
    bool directory = false;
    bool operator==(const ListedRecord&) const = default;
};

// Directory path ("/", "/A/B/") to its records in disc order.
using Listing = std::map<std::string, std::vector<ListedRecord>>;

// The platform's multisession gap: a later session starts this many
// sectors after the previous session's lead-out.
constexpr uint32_t session_gap = 11400;

inline std::string at(const std::string& dir, const std::string& name) { return dir + "/" + name; }

// Runs a command; throws when it fails.
inline void must(const std::string& command) {
    wt::CommandResult r = wt::sh(command);
    if (r.exit_code != 0) throw std::runtime_error("command failed: " + command + "\n" + r.out + r.err);
}

// A file of the given bytes, its directories made.
inline void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    wt::write_file(path, bytes);
}

// isoinfo -l of the ISO 9660 tree, or (joliet) of the Joliet tree with the
// names in code page 850.
inline Listing isoinfo_listing(const std::string& image, bool joliet) {
    std::string cmd = "isoinfo -i " + wt::quote(image) + (joliet ? " -J -j cp850" : "") + " -l";
    wt::CommandResult r = wt::sh(cmd);
    if (r.exit_code != 0) throw std::runtime_error("isoinfo failed: " + r.err);
    Listing listing;
    std::istringstream in(r.out);
    std::string line, current;
    // d---------   0    0    0            2048 Dec 22 2026 [     19 02]  NAME;1
    static const std::regex record(R"(^([d-])\S*\s+\d+\s+\d+\s+\d+\s+(\d+) .*\[\s*(\d+) [0-9a-fA-F]+\]  (.*) $)");
    while (std::getline(in, line)) {
        if (line.rfind("Directory listing of ", 0) == 0) {
            current = line.substr(21);
            listing[current];
            continue;
        }
        std::smatch m;
        if (!std::regex_match(line, m, record)) continue;
        ListedRecord rec;
        rec.directory = m[1] == "d";
        rec.size = static_cast<uint32_t>(std::stoul(m[2]));
        rec.extent = static_cast<uint32_t>(std::stoul(m[3]));
        rec.name = m[4];
        if (auto semi = rec.name.find(';'); semi != std::string::npos) rec.name.resize(semi);
        listing[current].push_back(rec);
    }
    return listing;
}

// An image of the tree src made by "xorriso" (xorriso -as mkisofs) or
// "genisoimage" with further options.
inline std::string make_iso(const std::string& dir, const std::string& name, const std::string& src,
                            const std::string& tool, const std::string& options) {
    std::string image = at(dir, name);
    std::string program = tool == "xorriso" ? "xorriso -as mkisofs" : "genisoimage";
    must(program + " -quiet " + options + " -o " + wt::quote(image) + " " + wt::quote(src) + " 2>&1");
    return image;
}

// What a library call ended with: its exit code (-1: it returned) and the
// console output.
struct Outcome {
    int exit_code = -1;
    std::string out;
};

// Runs fn, catching the library's exit; the console output is captured.
inline Outcome run(const std::function<void()>& fn) {
    Outcome o;
    testing::internal::CaptureStdout();
    try {
        fn();
    } catch (const DosExit& e) {
        o.exit_code = e.code;
    }
    con_flush();
    o.out = testing::internal::GetCapturedStdout();
    return o;
}

inline uint32_t image_blocks(const std::string& image) { return static_cast<uint32_t>(fs::file_size(image) / 2048); }

// A two-session disc: session 1 holds first/, session 2 (genisoimage -M -C)
// adds second/; both sessions are made with the given options (with -R the
// first session's long names reach the second one's Joliet tree). Returns
// the cue sheet; second_start receives track 2's sector.
inline std::string make_two_session_disc(const std::string& dir, uint32_t& second_start,
                                         const std::string& options = "-J") {
    put(at(dir, "first/ERST.TXT"), "Daten der ersten Sitzung\n");
    put(at(dir, "first/Alte Dateien/alt.txt"), std::string(5000, 'a'));
    std::string s1 = make_iso(dir, "s1.iso", at(dir, "first"), "genisoimage", options + " -V SESSION1");
    second_start = image_blocks(s1) + session_gap;
    put(at(dir, "second/ZWEIT.TXT"), "Daten der zweiten Sitzung\n");
    std::string s2 = at(dir, "s2.iso");
    must("genisoimage -quiet " + options + " -V SESSION2 -M " + wt::quote(s1) + " -C 0," +
         std::to_string(second_start) + " -o " + wt::quote(s2) + " " + wt::quote(at(dir, "second")) + " 2>&1");
    std::string cue = at(dir, "multi.cue");
    put(cue,
        "REM SESSION 01\n"
        "FILE \"s1.iso\" BINARY\n"
        "  TRACK 01 MODE1/2048\n"
        "    INDEX 01 00:00:00\n"
        "REM SESSION 02\n"
        "FILE \"s2.iso\" BINARY\n"
        "  TRACK 02 MODE1/2048\n"
        "    INDEX 01 00:00:00\n");
    return cue;
}

// Data track 1 (an ISO of data/) and an audio track, one file per track.
inline std::string make_mixed_mode_disc(const std::string& dir, uint32_t audio_sectors) {
    put(at(dir, "data/INHALT.TXT"), "gemischt\n");
    make_iso(dir, "data.iso", at(dir, "data"), "genisoimage", "-V MIXED");
    put(at(dir, "audio.bin"), std::string(static_cast<size_t>(audio_sectors) * 2352, '\0'));
    std::string cue = at(dir, "mixed.cue");
    put(cue,
        "FILE \"data.iso\" BINARY\n"
        "  TRACK 01 MODE1/2048\n"
        "    INDEX 01 00:00:00\n"
        "FILE \"audio.bin\" BINARY\n"
        "  TRACK 02 AUDIO\n"
        "    INDEX 01 00:00:00\n");
    return cue;
}

// Two audio tracks only.
inline std::string make_audio_disc(const std::string& dir) {
    put(at(dir, "audio.bin"), std::string(2 * 300 * 2352, '\0'));
    std::string cue = at(dir, "audio.cue");
    put(cue,
        "FILE \"audio.bin\" BINARY\n"
        "  TRACK 01 AUDIO\n"
        "    INDEX 01 00:00:00\n"
        "  TRACK 02 AUDIO\n"
        "    INDEX 01 00:04:00\n");
    return cue;
}

inline std::vector<uint8_t> load(const std::string& path) {
    std::string bytes = wt::read_file(path);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

inline void store(const std::string& path, const std::vector<uint8_t>& bytes) {
    put(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace cdt
