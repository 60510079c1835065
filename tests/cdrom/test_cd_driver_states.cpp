// Driver answers that a real CD-ROM driver can give and the stand-in never
// gives by itself, made through the stand-in's answer hook: the error and
// busy bits of the status word, a disk whose lowest track lies above the
// highest (CD-Extra), and a highest track of 255. Checked for the disk and
// track requests, the data-track choice and the mount (how each ends, and
// that the cache is written back first), and the drive report's track list.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cache/cache.h"
#include "cd_fixtures.h"
#include "cdrom/cdrom.h"
#include "kinds/kinds.h"
#include "kinds/start.h"
#include "mevort/mevort.h"
#include "platform/platform.h"
#include "test_support.h"
#include "volume/codepage.h"
#include "volume/volume.h"

namespace {

constexpr uint8_t drive_c = 2;
constexpr uint8_t drive_e = 4;

// The status words a driver can answer: done (bit 8), busy (bit 9), error
// (bit 15) with its code in the low bits.
constexpr uint16_t done = 0x0100;
constexpr uint16_t busy = 0x0200;
constexpr uint16_t error = 0x8000;

const std::string msg8 = "Ger\x84t wird gerade verwendet!(8)\n";
std::string msg7(unsigned code) { return "Fehler beim Lesen der Laufwerksinfos: " + std::to_string(code) + "!(7)\n"; }
std::string msg9(unsigned code) { return "Fehler beim Lesen der Track-Infos: " + std::to_string(code) + "!(9)\n"; }

// What the driver answers in place of the stand-in, and what it was asked.
struct Script {
    // Each of these >= 0: answered in place of the stand-in's value.
    int disk_status = -1;           // the status of every disk request
    int lowest = -1, highest = -1;  // the track numbers of the disk request
    int64_t lead_out = -1;          // the lead-out's sector
    int track_status = -1;          // the status of the track requests chosen next
    int status_on_request = 0;      // 0: every track request; n: the n-th only
    // Answers every track number itself: track t starts at sector 1000 * t,
    // a data track when t is in data_tracks, else an audio track.
    bool every_track = false;
    std::set<int> data_tracks;

    int disk_requests = 0;
    std::vector<int> tracks_asked;
};

Script* script = nullptr;

void put_address(uint8_t* p, uint32_t sector) {
    uint32_t frames = sector + 150;
    p[0] = static_cast<uint8_t>(frames % 75);
    p[1] = static_cast<uint8_t>(frames / 75 % 60);
    p[2] = static_cast<uint8_t>(frames / 4500);
    p[3] = 0;
}

void set_status(uint8_t* request, uint16_t status) {
    request[3] = static_cast<uint8_t>(status);
    request[4] = static_cast<uint8_t>(status >> 8);
}

void scripted_answer(uint8_t drive0, uint8_t* request) {
    if (!script || drive0 != drive_e) return;
    uint8_t* block = static_cast<uint8_t*>(mscdex_get_transfer(request));
    if (!block) return;
    Script& s = *script;
    if (block[0] == 10) {
        ++s.disk_requests;
        if (s.lowest >= 0) block[1] = static_cast<uint8_t>(s.lowest);
        if (s.highest >= 0) block[2] = static_cast<uint8_t>(s.highest);
        if (s.lead_out >= 0) put_address(block + 3, static_cast<uint32_t>(s.lead_out));
        if (s.disk_status >= 0) set_status(request, static_cast<uint16_t>(s.disk_status));
    } else if (block[0] == 11) {
        s.tracks_asked.push_back(block[1]);
        const int n = static_cast<int>(s.tracks_asked.size());
        if (s.every_track) {
            put_address(block + 2, 1000u * block[1]);
            block[6] = s.data_tracks.count(block[1]) ? 0x41 : 0x01;
            set_status(request, done);
        }
        if (s.track_status >= 0 && (s.status_on_request == 0 || s.status_on_request == n))
            set_status(request, static_cast<uint16_t>(s.track_status));
        // A scan that never ends is stopped here, as a failure of its own.
        if (n > 1000) set_status(request, error | done | 0x0F);
    }
}

using cdt::Outcome;
using cdt::run;

// Drive E: holds a disc and answers through the script; drive C: is a small
// in-memory disk of 512-byte sectors whose cached writes show whether the
// cache was written back.
class DriverStates : public testing::Test {
  protected:
    void TearDown() override {
        cd_ioctl_answer_hook = nullptr;
        script = nullptr;
        cache_shutdown();
        cd_track = 0;
        iso_only = 0;
        drive_sector_size[drive_c] = 0;
    }

    void insert(const std::string& disc) {
        cd_ioctl_answer_hook = nullptr;
        cache_shutdown();
        env_.reset();
        env_ = std::make_unique<wt::ScopedEnv>(
            std::map<std::string, std::string>{{"WENDEL_CDROM_E", disc}, {"WENDEL_CONSOLE", "raw"}});
        library_start();
        disk_c_.assign(64 * 512, 0);
        platform_map_memory_drive(drive_c, &disk_c_);
        drive_sector_size[drive_c] = 512;
        cd_ioctl_answer_hook = scripted_answer;
    }

    // A sector of C: changed in the cache only.
    void change_disk_c() {
        std::vector<uint8_t> sector(512, 0x5A);
        ASSERT_EQ(cached_write(drive_c, 5, 1, sector.data(), kind_directory), 0);
        ASSERT_EQ(disk_c_[5 * 512], 0) << "the change must wait in the cache";
    }
    bool disk_c_written_back() const { return disk_c_[5 * 512] == 0x5A; }

    // A plain ISO of one file: one data track.
    std::string plain_iso() {
        cdt::put(dir_.file("src/A.TXT"), "a");
        return cdt::make_iso(dir_.path, "a.iso", dir_.file("src"), "genisoimage", "-J -V EINS");
    }

    // A CD-Extra disc: audio track 1 (300 sectors) in session 1, data track
    // 2 in session 2, which the stand-in lays 11400 sectors after the audio
    // session's lead-out start, at 11700.
    std::string cd_extra_disc() {
        cdt::put(dir_.file("extra/audio.bin"), std::string(300 * 2352, '\0'));
        cdt::put(dir_.file("extra/data/DATEN.TXT"), "Daten hinter der Musik\n");
        cdt::must("genisoimage -quiet -J -V EXTRA -C 0,11700 -o " + wt::quote(dir_.file("extra/data.iso")) + " " +
                  wt::quote(dir_.file("extra/data")) + " 2>&1");
        cdt::put(dir_.file("extra/extra.cue"),
                 "REM SESSION 01\n"
                 "FILE \"audio.bin\" BINARY\n"
                 "  TRACK 01 AUDIO\n"
                 "    INDEX 01 00:00:00\n"
                 "REM SESSION 02\n"
                 "FILE \"data.iso\" BINARY\n"
                 "  TRACK 02 MODE1/2048\n"
                 "    INDEX 01 00:00:00\n");
        return dir_.file("extra/extra.cue");
    }

    wt::ScratchDir dir_;
    std::unique_ptr<wt::ScopedEnv> env_;
    std::vector<uint8_t> disk_c_;
};

// Track numbers first to last, then the ones in more.
std::vector<int> tracks(int first, int last, std::vector<int> more = {}) {
    std::vector<int> out;
    for (int t = first; t <= last; ++t) out.push_back(t);
    out.insert(out.end(), more.begin(), more.end());
    return out;
}

// "mm:ss.ff" of a sector, as the report prints a track start.
std::string report_address(uint32_t sector) {
    uint32_t frames = sector + 150;
    char text[16];
    std::snprintf(text, sizeof text, "%02u:%02u.%02u", frames / 4500, frames / 75 % 60, frames % 75);
    return text;
}

// ---------------------------------------------------------------------------
// The disk and track requests: message, result, and nothing more

TEST_F(DriverStates, StatusBitsOfTheDiskAndTrackRequests) {
    insert(plain_iso());
    struct Case {
        const char* what;
        bool track_request;
        uint16_t status;
        int result;
        std::string out;
    } cases[] = {
        {"disk: done", false, done, 1, ""},
        {"disk: no bit at all (done is not looked at)", false, 0x0000, 1, ""},
        {"disk: error 12", false, error | done | 0x0C, 0, msg7(12)},
        {"disk: error, bits 4 to 7 not part of the code", false, error | done | 0xF2, 0, msg7(2)},
        {"disk: error code 0 is still an error", false, error | done, 0, msg7(0)},
        {"disk: error wins over busy", false, error | busy | done | 0x02, 0, msg7(2)},
        {"disk: busy", false, busy | done, 0, msg8},
        {"disk: busy without done", false, busy, 0, msg8},
        {"track: done", true, done, 1, ""},
        {"track: no bit at all", true, 0x0000, 1, ""},
        {"track: error 8", true, error | done | 0x08, 0, msg9(8)},
        {"track: error 15, bits 4 to 7 not part of the code", true, error | done | 0x7F, 0, msg9(15)},
        {"track: error code 0 is still an error", true, error | done, 0, msg9(0)},
        {"track: error wins over busy", true, error | busy | done | 0x03, 0, msg9(3)},
        {"track: busy", true, busy | done, 0, msg8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Script s;
        (c.track_request ? s.track_status : s.disk_status) = c.status;
        script = &s;
        int result = -1;
        Outcome o = run([&] {
            if (c.track_request) {
                CdTrackInfo t{};
                result = cd_track_info(drive_e, 0, 1, &t);
            } else {
                CdDiskInfo d{};
                result = cd_disk_info(drive_e, 0, &d);
            }
        });
        EXPECT_EQ(o.exit_code, -1) << "the requests only print and return";
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(o.out, c.out);
    }
}

// ---------------------------------------------------------------------------
// The data-track choice and the mount

TEST_F(DriverStates, DataTrackChoiceOverDriverAnswers) {
    const std::string iso = plain_iso();
    const uint32_t iso_blocks = cdt::image_blocks(iso);
    uint32_t second = 0;
    const std::string multi = cdt::make_two_session_disc(dir_.file("multi"), second);
    struct Case {
        const char* what;
        std::string disc;
        uint16_t track;
        std::function<void(Script&)> answers;
        int exit_code;
        uint32_t start;
        std::string out;
        std::vector<int> tracks_asked;
    } cases[] = {
        {"disk request in error", multi, 0, [](Script& s) { s.disk_status = error | done | 0x02; }, 1, 0, msg7(2), {}},
        {"disk request busy", multi, 0, [](Script& s) { s.disk_status = busy | done; }, 1, 0, msg8, {}},
        {"disk request busy, a track given", multi, 2, [](Script& s) { s.disk_status = busy | done; }, 1, 0, msg8, {}},
        {"first track of the scan in error",
         multi,
         0,
         [](Script& s) { s.track_status = error | done | 0x0C, s.status_on_request = 1; },
         1,
         0,
         msg9(12),
         {1}},
        {"second track of the scan busy",
         multi,
         0,
         [](Script& s) { s.track_status = busy | done, s.status_on_request = 2; },
         1,
         0,
         msg8,
         {1, 2}},
        {"asking the data track again fails",
         multi,
         0,
         [](Script& s) { s.track_status = error | done | 0x08, s.status_on_request = 3; },
         1,
         0,
         msg9(8),
         {1, 2, 2}},
        {"given track in error", multi, 2, [](Script& s) { s.track_status = error | done | 0x05; }, 1, 0, msg9(5), {2}},
        {"given track busy", multi, 1, [](Script& s) { s.track_status = busy | done; }, 1, 0, msg8, {1}},
        // CD-Extra: lowest above highest. The data session follows the
        // lead-out by two and a half minutes; no track is asked.
        {"lowest above highest",
         iso,
         0,
         [](Script& s) { s.lowest = 2, s.highest = 1; },
         -1,
         iso_blocks + 11250,
         "",
         {}},
        {"lowest above highest, lead-out 0:02.00",
         iso,
         0,
         [](Script& s) { s.lowest = 5, s.highest = 0, s.lead_out = 0; },
         -1,
         11250,
         "",
         {}},
        {"lowest above highest, a track given", iso, 1, [](Script& s) { s.lowest = 2, s.highest = 1; }, -1, 0, "", {1}},
        {"lowest above highest, a track above the highest",
         iso,
         2,
         [](Script& s) { s.lowest = 3, s.highest = 1; },
         1,
         0,
         "Gew\x81nschter Track (2) ist ausserhalb des Bereichs!(10)\n",
         {}},
        // Highest track 255: the scan stops after it.
        {"tracks 1 to 255, data on 7 and 255", iso, 0,
         [](Script& s) {
             s.every_track = true, s.lowest = 1, s.highest = 255, s.data_tracks = {7, 255};
         },
         -1, 255000, "", tracks(1, 255, {255})},
        {"tracks 1 to 255, data on 9 only", iso, 0,
         [](Script& s) { s.every_track = true, s.lowest = 1, s.highest = 255, s.data_tracks = {9}; }, -1, 9000, "",
         tracks(1, 255, {9})},
        {"track 255 alone",
         iso,
         0,
         [](Script& s) { s.every_track = true, s.lowest = 255, s.highest = 255, s.data_tracks = {255}; },
         -1,
         255000,
         "",
         {255, 255}},
        {"tracks 250 to 255, all audio", iso, 0,
         [](Script& s) { s.every_track = true, s.lowest = 250, s.highest = 255; }, 1, 0,
         "Kein Datentrack auf Laufwerk E gefunden!(12)\n", tracks(250, 255)},
        {"track 255 given",
         iso,
         255,
         [](Script& s) { s.every_track = true, s.lowest = 1, s.highest = 255, s.data_tracks = {255}; },
         -1,
         255000,
         "",
         {255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        insert(c.disc);
        Script s;
        c.answers(s);
        script = &s;
        change_disk_c();
        cd_track = c.track;
        uint32_t start = 0;
        Outcome o = run([&] { start = cd_choose_data_track(drive_e); });
        EXPECT_EQ(o.exit_code, c.exit_code);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(s.disk_requests, 1);
        if (c.exit_code < 0) {
            EXPECT_EQ(start, c.start);
        } else {
            EXPECT_TRUE(disk_c_written_back()) << "the cache is written back before the end";
        }
        EXPECT_EQ(s.tracks_asked, c.tracks_asked);
        cd_track = 0;
    }
}

TEST_F(DriverStates, MountEndsOnABusyDriveAndFindsTheCdExtraDataSession) {
    {
        SCOPED_TRACE("busy");
        insert(plain_iso());
        Script s;
        s.disk_status = busy | done;
        script = &s;
        change_disk_c();
        Volume v;
        Outcome o = run([&] { mount_volume(drive_e, v); });
        EXPECT_EQ(o.exit_code, 1);
        EXPECT_EQ(o.out, msg8);
        EXPECT_TRUE(disk_c_written_back());
    }
    {
        // The driver lists the audio session only; its lead-out at 0:08.00
        // (sector 450) puts the data session at 11700, where track 2 lies.
        SCOPED_TRACE("CD-Extra");
        insert(cd_extra_disc());
        Script s;
        s.lowest = 2, s.highest = 1, s.lead_out = 450;
        script = &s;
        Volume v;
        Outcome o = run([&] { EXPECT_EQ(mount_volume(drive_e, v), 0); });
        EXPECT_EQ(o.exit_code, -1);
        EXPECT_EQ(o.out, "");
        EXPECT_EQ(v.session_start, 11700u);
        EXPECT_EQ(v.cd_format, cd_joliet);
        EXPECT_STREQ(v.label, "EXTRA           ");
        EXPECT_TRUE(s.tracks_asked.empty());
    }
}

// ---------------------------------------------------------------------------
// The drive report

TEST_F(DriverStates, ReportTrackListOverDriverAnswers) {
    const std::string iso = plain_iso();
    const std::string head = "CD-ROM Session Informationen:\n";
    const std::string list_head = "Liste der Tracks:\nTrack #\tStart    Typ\n";
    const std::string cd_extra = "Dies ist vermutlich eine CD-Extra (1 Audio Session, 1 Daten Session)\n";
    std::string tracks_1_to_255;
    for (uint32_t t = 1; t <= 255; ++t)
        tracks_1_to_255 += (t < 10 ? "0" : "") + std::to_string(t) + "\t" + report_address(1000 * t) + " AUDIO\n";
    struct Case {
        const char* what;
        std::function<void(Script&)> answers;
        std::string out;
        size_t tracks_asked;
    } cases[] = {
        {"CD-Extra", [](Script& s) { s.lowest = 2, s.highest = 1; }, head + "Tracks: 2 - 1\n" + cd_extra, 0},
        {"CD-Extra from 255 down to 0", [](Script& s) { s.lowest = 255, s.highest = 0; },
         head + "Tracks: 255 - 0\n" + cd_extra, 0},
        {"disk request in error", [](Script& s) { s.disk_status = error | done | 0x02; }, head + msg7(2), 0},
        {"disk request busy", [](Script& s) { s.disk_status = busy | done; }, head + msg8, 0},
        {"track request in error", [](Script& s) { s.track_status = error | done | 0x08; },
         head + "Tracks: 1 - 1\n" + list_head + msg9(8), 1},
        {"track request busy, second of three",
         [](Script& s) {
             s.every_track = true, s.lowest = 1, s.highest = 3, s.data_tracks = {1, 2, 3};
             s.track_status = busy | done, s.status_on_request = 2;
         },
         head + "Tracks: 1 - 3\n" + list_head + "01\t" + report_address(1000) + " DATA\n" + msg8, 2},
        {"tracks 253 to 255",
         [](Script& s) { s.every_track = true, s.lowest = 253, s.highest = 255, s.data_tracks = {255}; },
         head + "Tracks: 253 - 255\n" + list_head + "253\t56:15.25 AUDIO\n254\t56:28.50 AUDIO\n255\t56:42.00 DATA\n",
         3},
        {"tracks 1 to 255, all audio", [](Script& s) { s.every_track = true, s.lowest = 1, s.highest = 255; },
         head + "Tracks: 1 - 255\n" + list_head + tracks_1_to_255 + "Kein Datentrack gefunden!\n", 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        insert(iso);
        Script s;
        c.answers(s);
        script = &s;
        Outcome o = run([&] { print_cd_sessions(drive_e); });
        EXPECT_EQ(o.exit_code, -1) << "a failed request ends only the listing";
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(s.tracks_asked.size(), c.tracks_asked);
    }
}

// The whole report of a CD-Extra disc whose driver lists the audio session
// only: the data session's descriptors, the Tracks line and the CD-Extra
// line, no track list.
TEST_F(DriverStates, ReportOfACdExtraDisc) {
    insert(cd_extra_disc());
    Script s;
    s.lowest = 2, s.highest = 1, s.lead_out = 450;
    script = &s;
    // The root extents as the data session's descriptors hold them
    // (absolute block numbers, beyond 11700).
    const std::string data = wt::read_file(dir_.file("extra/data.iso"));
    auto root_extent = [&](int block) {
        uint32_t v = 0;
        for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(data[block * 2048 + 158 + i]);
        EXPECT_GT(v, 11700u);
        return std::to_string(v);
    };
    const std::string iso_root = root_extent(16), joliet_root = root_extent(17);
    int code = -2;
    Outcome o = run([&] { code = mevort_main({"E:"}); });
    EXPECT_EQ(o.exit_code, -1);
    EXPECT_EQ(code, 0);
    EXPECT_NE(o.out.find("Physikalische Datei Systeme:\n#\tID\tEnc\tRoot\n01\tCD001\t\t" + iso_root +
                         "\n02\tCD001\tUni\t" + joliet_root +
                         "\nCD-ROM Session Informationen:\nTracks: 2 - 1\n"
                         "Dies ist vermutlich eine CD-Extra (1 Audio Session, 1 Daten Session)\n"),
              std::string::npos)
        << o.out;
    EXPECT_EQ(o.out.find("Liste der Tracks"), std::string::npos) << o.out;
    EXPECT_NE(o.out.find("\nSession Start: 11700\n"), std::string::npos) << o.out;
    EXPECT_TRUE(s.tracks_asked.empty());
}

}  // namespace
