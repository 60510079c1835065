// The CD-ROM layer: the extension driver's requests, the choice of data
// track and session, ISO 9660 and Joliet volumes and directories.
#pragma once

#include <cstdint>

#include "volume/entry.h"
#include "volume/volume.h"

// Settings, final before library_start.
extern uint16_t iso_only;  // 1: never use Joliet
extern uint16_t cd_track;  // 0 = automatic, else the data track to use

// The logical block size of ordinary discs, the only one mounted.
constexpr int cd_block_bytes = 2048;
// Volume descriptors looked at from block 16 of a session on: a descriptor
// set without terminator ends there.
constexpr uint32_t cd_descriptor_scan_limit = 256;
// Size of the output path buffer of cd_iso_path_to_joliet, terminator
// included.
constexpr int cd_path_max = 256;

// Minute/second/frame as the driver delivers it.
struct RedBookAddress {
    uint8_t frame, second, minute, unused;
};

#pragma pack(push, 1)
struct CdDiskInfo {  // control code 10
    uint8_t control_code;
    uint8_t lowest_track;
    uint8_t highest_track;
    RedBookAddress lead_out;
};
struct CdTrackInfo {  // control code 11
    uint8_t control_code;
    uint8_t track;
    RedBookAddress start;
    uint8_t control;  // track_control_data set: data track
};
#pragma pack(pop)
// In CdTrackInfo::control: the track holds data, not audio.
constexpr uint8_t track_control_data = 0x40;
static_assert(sizeof(RedBookAddress) == 4 && sizeof(CdDiskInfo) == 7 && sizeof(CdTrackInfo) == 7,
              "control blocks are the driver's 7-byte layouts");

// ---------------------------------------------------------------------------
// The extension driver, disk and track information, the data track

// Nonzero when the extension driver serves the drive as a CD-ROM drive.
int cd_drive_check(uint8_t drive);
uint32_t msf_to_sector(RedBookAddress address);
void cd_ioctl_input_init(uint8_t request[26], void* control_block, uint16_t bytes, uint8_t subunit);
void cd_send_request(uint8_t drive, uint8_t* request);
// The driver's answer to a request for disk or track information. The
// values are those the calls have always returned (true when filled).
enum CdInfoResult : int {
    cd_info_failed = 0,  // message 7, 8 or 9 printed
    cd_info_filled = 1,
};
CdInfoResult cd_disk_info(uint8_t drive, uint8_t subunit, CdDiskInfo* info);
CdInfoResult cd_track_info(uint8_t drive, uint8_t subunit, uint8_t track, CdTrackInfo* info);
// Session start sector of the data track to mount (cd_track, else the last
// data track); ends the program on failure.
uint32_t cd_choose_data_track(uint8_t drive);
// The outcome of a block read, as the sector I/O gives it (0 when done).
enum CdReadResult : int {
    cd_read_done = 0,
    cd_read_failed = 1,  // message 13 printed (through the cache: and the cache written back)
};
CdReadResult cd_read_sectors(const Volume& volume, uint32_t first, uint16_t count, void* buffer);

// ---------------------------------------------------------------------------
// ISO 9660 and Joliet

// Fills the record of a CD-ROM drive; ends the program on failure (message
// 15 for unreadable descriptors or a block size other than 2048).
void cd_mount(uint8_t drive, Volume& volume);
// 0 = the buffer holds the descriptor to mount (cd_format set); 1 = failure.
int cd_scan_descriptors(uint8_t* buffer2048, Volume& volume);
// One volume descriptor of the session as the drive report lists it.
struct CdDescriptorSummary {
    uint8_t type;
    char standard_id[6];  // "CD001", terminated
    // "ASC" when the escape sequences are not registered, "Uni" when they
    // name a UCS-2 level, else their first three bytes (up to a zero byte).
    char encoding[4];
    uint32_t root_extent;
};
enum class CdDescriptorRead : uint8_t {
    described,
    terminator,   // the set ends here
    read_failed,  // message 13 printed
};
// Descriptor `index` of the session (0 = block 16), read straight from the
// drive.
CdDescriptorRead cd_describe_descriptor(const Volume& volume, uint32_t index, CdDescriptorSummary& out);
// Directory blocks through the sector cache in 512-byte units. 0 = read; 1 =
// a read failed (message 13 printed, cache written back).
CdReadResult cd_read_cached(const Volume& volume, uint32_t first, uint16_t count, void* buffer);
// The record must hold the number of bytes its length byte gives; the
// identifier is never read past that length, and the record is not changed.
void cd_record_to_entry(Volume& volume, const uint8_t* record, EntryInfo& entry, uint32_t* file_counter,
                        uint32_t* dir_counter);
// The CD-ROM side of read_dir_entry: same arguments and result. Records that
// run past their block or past the directory's data length end the records
// of that block.
EntryInfo cd_read_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags);
// The 8.3 alias of an entry read from a CD-ROM directory: numbered by the
// scan's running file and directory numbers where the name does not fit.
void make_cd_alias(Volume& volume, EntryInfo& entry, uint32_t file_number, uint32_t dir_number);
// The data of a CD-ROM file as runs of blocks that follow one another on
// the disc: its one extent, or each section in turn of a file recorded in
// several extents (ISO 9660 level 3 lets them lie anywhere). Each section's
// record is read again and checked as the listing checked it.
struct CdFileRuns {
    uint32_t block = 0;        // the next block of the current run
    uint32_t blocks_left = 0;  // blocks of the current run not yet taken
    bool more = false;         // a further section follows
    DirCursor records{};       // just behind the current section's record
    uint8_t id[255];           // the identifier every section repeats
    uint8_t id_length = 0;
};
// 0 = the first run is set (it may be empty); 1 = the file's sections are
// damaged, or their directory block could not be read (message 13 printed).
int cd_runs_start(const Volume& volume, const EntryInfo& file, CdFileRuns& runs);
// Steps past used-up runs to one with a block left. 0 = runs.blocks_left > 0;
// 1 = the file's data ends here (its sections give no more blocks, or a
// further one is damaged or unreadable).
int cd_runs_next(const Volume& volume, CdFileRuns& runs);
inline void cd_runs_take(CdFileRuns& runs, uint32_t blocks) {
    runs.block += blocks;
    runs.blocks_left -= blocks;
}
void cd_find_by_extent(Volume& volume, EntryInfo& entry, uint32_t extent, DirCursor& cursor);
// Translates a path of ISO 9660 names (as DOS holds the current directory of
// a CD-ROM drive, "E:\\DIR\\SUB\\") into the Joliet tree: the result is the
// Joliet entry of the last component (the Joliet root for none, empty
// long_name when a component is not found), joliet_path (cd_path_max bytes,
// may be null) the path in Joliet long names.
EntryInfo cd_iso_path_to_joliet(Volume& volume, const char* iso_path, char* joliet_path);
// The same for a disc read with its Rock Ridge names: the ISO 9660 path
// (which may go through RR_MOVED) names a directory, and the result is its
// entry where the Rock Ridge tree shows it (a relocated directory where it
// belongs), rock_ridge_path (cd_path_max bytes, may be null) the path there.
// A path that names no directory of that tree (RR_MOVED itself, a file, a
// missing component) gives the empty record and an empty path.
EntryInfo cd_iso_path_to_rock_ridge(Volume& volume, const char* iso_path, char* rock_ridge_path);
