// Inner state of the host stand-in for DOS, shared by the platform's own
// source files. Nothing outside lib/platform/ includes this header.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/boot_layout.h"
#include "platform/bytes.h"
#include "platform/platform.h"

namespace host {

// One track of a CD-ROM disc as the stand-in driver serves it. Sector
// numbers are logical block numbers of the absolute read; the track's
// recorded sectors lie in one track file.
struct CdTrack {
    uint8_t number = 0;
    bool audio = false;
    uint32_t start = 0;            // sector of INDEX 01: the address the table of contents gives
    uint32_t end = 0;              // one past the last sector that holds this track's data
    int file = -1;                 // index into CdDisc::fds
    uint64_t byte_base = 0;        // file offset of sector `start`
    uint32_t sector_bytes = 2048;  // 2048 cooked, 2352 raw
    uint32_t data_offset = 0;      // user data inside a raw sector: 16 for MODE1/2352
    // CD-ROM XA (MODE2) sectors: offset of the subheader in a stored sector,
    // -1 for other tracks; its submode tells Form 1 (2048 user bytes) from
    // Form 2 (2324 bytes, no block of the file system).
    int subheader = -1;
};

struct CdDisc {
    std::vector<CdTrack> tracks;
    uint32_t lead_out = 0;
    std::vector<int> fds;
    std::vector<uint8_t>* memory = nullptr;  // in-memory ISO image
};

enum class DriveKind { none, fat, cdrom, folder };

struct HostDrive {
    DriveKind kind = DriveKind::none;
    std::string path;
    int fd = -1;
    bool block_device = false;
    uint64_t device_bytes = 0;  // size of a block device, taken at open
    // The image file's identity, taken at open: two letters may name one file.
    uint64_t file_device = 0, file_inode = 0;
    // The host refused to copy between files inside itself once
    // (another file system, an old kernel): not asked again.
    bool no_host_copy = false;
    std::vector<uint8_t>* memory = nullptr;  // in-memory FAT image
    bool read_only = false;
    uint64_t offset = 0;  // byte offset of the volume in the file
    uint64_t limit = 0;   // byte length of a partition (0: up to the file's end)
    bool partitioned = false;
    uint16_t sector_size = 0;  // 0 until the first sector has been looked at
    bool subst = false;
    bool locked = false;
    // Length of the image file as last looked at (0: not yet). Taken again
    // at every lock and whenever a transfer seems to reach past it, so the
    // common transfer needs no system call to check its bounds.
    uint64_t file_bytes = 0;
    std::vector<std::pair<uint32_t, uint32_t>> fail_read, fail_write;  // inclusive ranges
    // Read-ahead windows of an image file or device: each holds the bytes
    // of sectors first .. first + count - 1 as its filling read found them
    // (count 0: empty). A few of them, so that reads that go on in two
    // places at once (the FAT and a directory) each keep theirs.
    struct ReadAhead {
        std::vector<uint8_t> bytes;
        uint32_t first = 0, count = 0;
        uint64_t used = 0;
    };
    ReadAhead ahead[4];
    uint64_t ahead_clock = 0;
    CdDisc disc;
    DriveIoCounters counters;
};

struct Settings {
    uint8_t dos_major = 7, dos_minor = 10, dos_oem = 0xFF;
    bool extended_io = true;
    uint16_t code_page = 850;
    uint8_t date_order = 1;
    uint8_t current_drive = 2;  // 0 = A:
    std::string cwd[26];        // without leading backslash, code-page bytes
    bool fixed_now = false;
    DosDate now_date{};
    DosTime now_time{};
    bool windows = false;
    bool console_utf8 = true;
    bool virtual_memory = true;
    uint32_t vm_blocks = 50;
    bool vm_copies = false;   // the manager copies blocks in and out
    uint64_t fail_alloc = 0;  // 0: off
    bool fail_alloc_onwards = false;
    uint64_t crash_after_writes = 0;  // 0: off
};

extern Settings settings;
extern HostDrive drives[26];

// Counters of the run, reset by platform_init.
extern uint64_t far_allocations;
extern uint64_t sector_writes;

// Ends the process with exit code 1 after a message on standard error (the
// console is flushed first so that the message comes after its output).
[[noreturn]] void refuse(const std::string& message);

// Opens an image file or block device of a setting without waiting: the
// file's type is checked before anything is read, so a FIFO or a terminal
// in its place can neither block the open nor the first read. -1 with errno
// when it fails, ENODEV when the file is of another kind.
int open_without_waiting(const std::string& path, int flags);
// Ends the run with the message for a failed open_without_waiting.
[[noreturn]] void refuse_unopened(const std::string& setting, const std::string& path);

// Closes every host file and forgets the drive table.
void close_drives();
// Opens a CD-ROM image (.iso, .cue or a device) for the drive; refuses a
// malformed sheet at start.
void open_cdrom(HostDrive& d, char letter);
void close_cdrom(HostDrive& d);
// Opens the directory of a folder drive (d.fd: its descriptor); refuses a
// path that is not a directory at start. close_folders closes every handle
// of the folder services and removes the temporary file of each file that
// was being written.
void open_folder(HostDrive& d, char letter);
void close_folders();

// Resets the virtual-memory manager and the console tables.
void reset_virtual_memory();
void reset_console();

// The tables of a code page as the layer above handed them
// (con_use_code_page_tables), or null.
const CodePageTables* code_page_tables(uint16_t code_page);
// Reading from the code page: the Unicode table of the active code page
// (code page 437 when the active one is not supported).
const uint16_t* console_unicode_table();
// UTF-8 to the active code page; false when a character has no byte there
// or the text is not UTF-8. bad receives the offending code point.
bool utf8_to_code_page(const std::string& in, std::string& out, uint32_t& bad);

bool in_ranges(const std::vector<std::pair<uint32_t, uint32_t>>& ranges, uint32_t first, uint32_t count);

// Whether a sector (512 bytes) ends with the boot signature, as a boot
// sector and a master boot record do.
inline bool has_boot_signature(const uint8_t* sector) {
    return load_le16(sector + boot_signature) == boot_signature_value;
}

// A sector (512 bytes) that a FAT volume can begin with: a jump and a
// parameter block whose sizes make sense.
bool looks_like_boot_sector(const uint8_t* sector);

}  // namespace host
