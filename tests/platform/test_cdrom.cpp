// The CD-ROM extension driver stand-in: ISO images as one data track, CUE
// sheets with raw and cooked data tracks, audio tracks and sessions, the
// IOCTL input answers and the absolute read.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "platform/platform.h"
#include "test_support.h"

namespace {

using Env = std::map<std::string, std::string>;

// 2048 user bytes that tell where they came from: block k of track `tag`.
std::string user_block(int tag, uint32_t k) {
    std::string b(2048, char(tag * 16 + (k & 15)));
    for (int i = 0; i < 4; ++i) b[i] = char(k >> (8 * i));
    b[4] = char(tag);
    return b;
}

// A MODE1 raw sector: sync and header, the user data, EDC/ECC filler.
std::string raw_sector(int tag, uint32_t k) {
    return std::string(16, char(0xFF)) + user_block(tag, k) + std::string(288, char(0xEE));
}

struct Disc {
    std::string cue;
};

// Session 1: audio track 1 (300 sectors) and raw data track 2 with a
// pre-gap of 150 recorded sectors and 200 data sectors, all in one file;
// session 2: cooked data track 3 (100 blocks) in a file of its own.
Disc make_multisession(const wt::ScratchDir& dir) {
    std::string one;
    for (int i = 0; i < 300; ++i) one += std::string(2352, char(0xAA));
    for (int i = 0; i < 150; ++i) one += std::string(2352, '\0');
    for (uint32_t k = 0; k < 200; ++k) one += raw_sector(2, k);
    wt::write_file(dir.file("one.bin"), one);
    std::string two;
    for (uint32_t k = 0; k < 100; ++k) two += user_block(3, k);
    wt::write_file(dir.file("two.iso"), two);
    Disc d{dir.file("disc.cue")};
    wt::write_file(d.cue,
                   "REM SESSION 01\r\n"
                   "FILE \"one.bin\" BINARY\r\n"
                   "  TRACK 01 AUDIO\r\n"
                   "    INDEX 01 00:00:00\r\n"
                   "  TRACK 02 MODE1/2352\r\n"
                   "    INDEX 00 00:04:00\r\n"
                   "    INDEX 01 00:06:00\r\n"
                   "REM SESSION 02\r\n"
                   "FILE \"two.iso\" BINARY\r\n"
                   "  TRACK 03 MODE1/2048\r\n"
                   "    INDEX 01 00:00:00\r\n");
    return d;
}

struct Answer {
    uint16_t status;
    uint8_t block[7];
};

Answer ioctl(uint8_t drive0, uint8_t code, uint8_t track = 0) {
    uint8_t request[26] = {};
    Answer a{};
    a.block[0] = code;
    a.block[1] = track;
    request[0] = 26;
    request[2] = 3;
    mscdex_set_transfer(request, a.block);
    request[18] = 7;
    mscdex_send_request(drive0, request);
    a.status = uint16_t(request[3] | request[4] << 8);
    return a;
}

// minute:second.frame of a Red Book address in a control block.
std::string msf(const uint8_t* p) {
    char s[16];
    std::snprintf(s, sizeof s, "%02u:%02u.%02u", p[2], p[1], p[0]);
    return s;
}

std::string read_blocks(uint8_t drive0, uint32_t first, uint16_t count) {
    std::string buf(count * 2048, '\0');
    if (mscdex_absolute_read(drive0, first, count, buf.data())) return "FAILED";
    return buf;
}

TEST(PlatformCdrom, MultisessionCueSheetLaysOutTracksWithTheSessionGap) {
    wt::ScratchDir dir;
    Disc d = make_multisession(dir);
    wt::ScopedEnv env(Env{{"WENDEL_CDROM_E", d.cue}});
    Answer disk = ioctl(4, 10);
    EXPECT_EQ(disk.status, 0x0100);
    EXPECT_EQ(disk.block[1], 1);
    EXPECT_EQ(disk.block[2], 3);
    EXPECT_EQ(msf(disk.block + 3), "02:44.00");  // lead-out at 12150

    struct TrackCase {
        uint8_t track;
        const char* start;
        uint8_t control;
    };
    // Track 3 starts 11400 sectors after session 1's lead-out (650): 12050.
    for (const TrackCase& c :
         {TrackCase{1, "00:02.00", 0x01}, TrackCase{2, "00:08.00", 0x41}, TrackCase{3, "02:42.50", 0x41}}) {
        Answer t = ioctl(4, 11, c.track);
        EXPECT_EQ(t.status, 0x0100);
        EXPECT_EQ(msf(t.block + 2), c.start) << int(c.track);
        EXPECT_EQ(t.block[6], c.control) << int(c.track);
    }

    EXPECT_EQ(read_blocks(4, 450, 2), user_block(2, 0) + user_block(2, 1));
    EXPECT_EQ(read_blocks(4, 649, 1), user_block(2, 199));
    EXPECT_EQ(read_blocks(4, 12050, 1), user_block(3, 0));
    EXPECT_EQ(read_blocks(4, 12148, 2), user_block(3, 98) + user_block(3, 99));
    for (uint32_t bad : {0u, 299u, 300u, 449u, 650u, 12049u, 12150u})
        EXPECT_EQ(read_blocks(4, bad, 1), "FAILED") << bad;  // audio, pre-gap, session gap, lead-out
    EXPECT_EQ(read_blocks(4, 649, 2), "FAILED");
    EXPECT_EQ(platform_io_counters(4).sectors_read, 6u);
}

TEST(PlatformCdrom, IsoImageIsOneDataTrack) {
    wt::ScratchDir dir;
    std::string iso = dir.file("disc.iso"), img = dir.file("c.img");
    std::string bytes;
    for (uint32_t k = 0; k < 40; ++k) bytes += user_block(1, k);
    wt::write_file(iso, bytes);
    wt::make_fat_image(img, 12, 1440);
    uint16_t bx = 0, ax = 0;
    {
        wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", img}});
        mscdex_drive_check(2, bx, ax);
        EXPECT_NE(bx, 0xADAD);  // no CD-ROM drive: no driver
    }
    wt::ScopedEnv env(Env{{"WENDEL_DRIVE_C", img}, {"WENDEL_CDROM_E", iso}, {"WENDEL_FAIL_READ_E", "16"}});
    mscdex_drive_check(4, bx, ax);
    EXPECT_EQ(bx, 0xADAD);
    EXPECT_NE(ax, 0);
    mscdex_drive_check(2, bx, ax);
    EXPECT_EQ(bx, 0xADAD);
    EXPECT_EQ(ax, 0);

    Answer disk = ioctl(4, 10);
    EXPECT_EQ(disk.block[1], 1);
    EXPECT_EQ(disk.block[2], 1);
    EXPECT_EQ(msf(disk.block + 3), "00:02.40");
    Answer t1 = ioctl(4, 11, 1);
    EXPECT_EQ(msf(t1.block + 2), "00:02.00");
    EXPECT_EQ(t1.block[6], 0x41);

    EXPECT_EQ(read_blocks(4, 15, 1), user_block(1, 15));
    EXPECT_EQ(read_blocks(4, 16, 1), "FAILED");  // injected
    EXPECT_EQ(read_blocks(4, 39, 1), user_block(1, 39));
    EXPECT_EQ(read_blocks(4, 39, 2), "FAILED");
    EXPECT_EQ(read_blocks(2, 0, 1), "FAILED");  // a FAT drive is not the driver's

    // Errors of the device driver interface in the status word.
    EXPECT_EQ(ioctl(4, 11, 2).status, 0x8108);  // no such track
    EXPECT_EQ(ioctl(4, 12).status, 0x8103);     // unknown control code
    EXPECT_EQ(ioctl(2, 10).status, 0x8101);     // not a CD-ROM unit

    std::vector<uint8_t> memory(20 * 2048, 0x5A);
    platform_map_memory_cdrom(5, &memory);
    EXPECT_EQ(read_blocks(5, 19, 1), std::string(2048, 0x5A));
    EXPECT_EQ(read_blocks(5, 20, 1), "FAILED");
    EXPECT_EQ(msf(ioctl(5, 10).block + 3), "00:02.20");
}

TEST(PlatformCdrom, MalformedCueSheetIsRefusedAtStart) {
    wt::ScratchDir dir;
    wt::write_file(dir.file("t.bin"), std::string(100 * 2352, '\0'));
    // Two files whose names differ only in case: a sheet naming neither
    // exactly cannot tell which one it means.
    wt::write_file(dir.file("Dup.bin"), std::string(100 * 2352, '\0'));
    wt::write_file(dir.file("DUP.BIN"), std::string(100 * 2352, '\0'));
    struct Case {
        const char* sheet;
        const char* message;
    };
    const Case cases[] = {
        {"FILE \"gone.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", "track file 'gone.bin' not found"},
        {"FILE \"t.bin\" BINARY\nTRACK 01 MODE2/2048\nINDEX 01 00:00:00\n", "track mode MODE2/2048 not supported"},
        {"FILE \"t.bin\" WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "'t.bin' is no WAVE file"},
        {"FILE \"dup.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
         "track file 'dup.bin' not found, and 2 files differ from its name only in case"},
        {"FILE \"t.bin\" AU\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "file type AU not supported"},
        {"TRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", "line 1: TRACK before any FILE"},
        {"FILE \"t.bin\" BINARY\nTRACK 01 MODE1/2352\n", "track without INDEX 01"},
        {"FILE \"t.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 03 AUDIO\nINDEX 01 00:00:10\n",
         "line 4: track numbers must ascend by one"},
        {"FILE \"t.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n", "bad time '00:60:00'"},
        {"FILE \"t.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 00:00:00\n",
         "track 1 has no sectors"},
        {"FILE \"t.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:02:00\n", "lies beyond the end"},
        {"FILE \"t.bin BINARY\n", "unclosed quote"},
        {"FILE \"t.bin\" BINARY\n", "no TRACK"},
        {"FILE \"t.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nGARBAGE\n", "unknown command 'GARBAGE'"},
    };
    for (const Case& c : cases) {
        std::string cue = dir.file("bad.cue");
        wt::write_file(cue, c.sheet);
        auto init = [&] {
            setenv("WENDEL_CDROM_E", cue.c_str(), 1);
            platform_init();
        };
        EXPECT_EXIT(init(), testing::ExitedWithCode(1), c.message) << c.sheet;
    }
}

}  // namespace
