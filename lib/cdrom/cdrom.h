// The CD-ROM layer: the extension driver's requests, the choice of data
// track and session, ISO 9660 and Joliet volumes and directories.
#pragma once

#include <cstdint>

#include "fat/fat.h"
#include "volume/volume.h"

// Settings, final before library_start.
extern uint16_t iso_only;  // 1: never use Joliet
extern uint16_t cd_track;  // 0 = automatic, else the data track to use

constexpr int cd_block_bytes = 2048;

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
    uint8_t control;  // bit 6 set: data track
};
#pragma pack(pop)

int cd_drive_check(uint8_t drive);
uint32_t msf_to_sector(RedBookAddress address);
void cd_ioctl_input_init(uint8_t request[26], void* control_block, uint16_t bytes, uint8_t subunit);
void cd_send_request(uint8_t drive, uint8_t* request);
int cd_disk_info(uint8_t drive, uint8_t subunit, CdDiskInfo* info);
int cd_track_info(uint8_t drive, uint8_t subunit, uint8_t track, CdTrackInfo* info);
uint32_t cd_choose_data_track(uint8_t drive);
int cd_read_sectors(const Volume& volume, uint32_t first, uint16_t count, void* buffer);

void cd_mount(uint8_t drive, Volume& volume);
int cd_scan_descriptors(uint8_t* buffer2048, Volume& volume);
int cd_read_cached(const Volume& volume, uint32_t first, uint16_t count, void* buffer);
void cd_record_to_entry(Volume& volume, const uint8_t* record, EntryInfo& entry,
                        uint32_t* file_counter, uint32_t* dir_counter);
EntryInfo cd_read_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags);
void cd_find_by_extent(Volume& volume, EntryInfo& entry, uint32_t extent, DirCursor& cursor);
EntryInfo cd_iso_path_to_joliet(Volume& volume, const char* iso_path, char* joliet_path);
