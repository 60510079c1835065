// The CD-ROM extension driver interface: drive check, IOCTL input requests
// for the disk and track information, the choice of the data track, and the
// absolute read of logical blocks.
#include <cstring>

#include "cache/cache.h"
#include "cdrom/cdrom.h"
#include "platform/bytes.h"
#include "platform/platform.h"
#include "volume/messages.h"

uint16_t iso_only = 0;
uint16_t cd_track = 0;

namespace {

// Device driver request header (IOCTL input, 26 bytes).
constexpr int req_length = 0;
constexpr int req_subunit = 1;
constexpr int req_command = 2;
constexpr int req_status = 3;
constexpr int req_media = 13;
constexpr int req_bytes = 18;
constexpr int req_start_sector = 20;
constexpr int req_volume_id = 22;

constexpr uint8_t command_ioctl_input = 3;
constexpr uint16_t status_error = 0x8000;
constexpr uint16_t status_busy = 0x0200;

constexpr uint8_t control_disk_info = 10;
constexpr uint8_t control_track_info = 11;

// Two and a half minutes of frames: lead-out, lead-in and pre-gap that lie
// between the audio session of a CD-Extra disc and its data session.
constexpr uint32_t cd_extra_session_gap = 11250;

// Sends one IOCTL input request for a 7-byte control block and returns the
// status word the driver wrote back.
uint16_t ioctl_input(uint8_t drive, uint8_t subunit, void* control_block) {
    uint8_t request[26];
    cd_ioctl_input_init(request, control_block, 7, subunit);
    cd_send_request(drive, request);
    return load_le16(request + req_status);
}

}  // namespace

int cd_drive_check(uint8_t drive) {
    uint16_t bx = 0, ax = 0;
    mscdex_drive_check(drive, bx, ax);
    // Without the driver's signature AX means nothing.
    if (bx != 0xADAD) return 0;
    return ax != 0 ? 1 : 0;
}

uint32_t msf_to_sector(RedBookAddress address) {
    // 75 frames a second; the first two seconds are the pre-gap before
    // logical sector 0.
    return static_cast<uint32_t>(address.minute) * 4500u + static_cast<uint32_t>(address.second) * 75u + address.frame -
           150u;
}

void cd_ioctl_input_init(uint8_t request[26], void* control_block, uint16_t bytes, uint8_t subunit) {
    // Bytes 5 to 12 are reserved for the driver's chain and are not written.
    request[req_length] = 26;
    request[req_subunit] = subunit;
    request[req_command] = command_ioctl_input;
    store_le16(request + req_status, 0);
    request[req_media] = 0;
    mscdex_set_transfer(request, control_block);
    store_le16(request + req_bytes, bytes);
    store_le16(request + req_start_sector, 0);
    std::memset(request + req_volume_id, 0, 4);
}

void cd_send_request(uint8_t drive, uint8_t* request) { mscdex_send_request(drive, request); }

CdInfoResult cd_disk_info(uint8_t drive, uint8_t subunit, CdDiskInfo* info) {
    info->control_code = control_disk_info;
    uint16_t status = ioctl_input(drive, subunit, info);
    if (status & status_error) {
        lib_message(msg_disk_info_failed, static_cast<unsigned>(status & 0x0F));
        return cd_info_failed;
    }
    if (status & status_busy) {
        lib_message(msg_device_busy);
        return cd_info_failed;
    }
    return cd_info_filled;
}

CdInfoResult cd_track_info(uint8_t drive, uint8_t subunit, uint8_t track, CdTrackInfo* info) {
    info->control_code = control_track_info;
    info->track = track;
    uint16_t status = ioctl_input(drive, subunit, info);
    if (status & status_error) {
        lib_message(msg_track_info_failed, static_cast<unsigned>(status & 0x0F));
        return cd_info_failed;
    }
    if (status & status_busy) {
        lib_message(msg_device_busy);
        return cd_info_failed;
    }
    return cd_info_filled;
}

uint32_t cd_choose_data_track(uint8_t drive) {
    CdDiskInfo disk{};
    if (!cd_disk_info(drive, 0, &disk)) lib_end_reported();

    CdTrackInfo track{};
    if (cd_track != 0) {
        if (disk.highest_track < cd_track) lib_fatal(msg_track_out_of_range, static_cast<unsigned>(cd_track));
        if (!cd_track_info(drive, 0, static_cast<uint8_t>(cd_track), &track)) lib_end_reported();
        if (track.control & track_control_data) return msf_to_sector(track.start);
        lib_fatal(msg_track_not_data, static_cast<unsigned>(cd_track));
    }

    // A driver that lists only the audio session of a CD-Extra disc reports
    // a lowest track above the highest; the data session follows the
    // audio session's lead-out.
    if (disk.lowest_track > disk.highest_track) return msf_to_sector(disk.lead_out) + cd_extra_session_gap;

    // The last data track wins: on a multisession disc that is the last
    // session. The counter is wider than a track number so that a highest
    // track of 255 still ends the scan.
    int data_track = -1;
    for (int t = disk.lowest_track; t <= disk.highest_track; ++t) {
        if (!cd_track_info(drive, 0, static_cast<uint8_t>(t), &track)) lib_end_reported();
        if (track.control & track_control_data) data_track = t;
    }
    if (data_track < 0) lib_fatal(msg_no_data_track, static_cast<int>('A' + drive));
    // The block holds the last track's answer by now: ask again.
    if (!cd_track_info(drive, 0, static_cast<uint8_t>(data_track), &track)) lib_end_reported();
    return msf_to_sector(track.start);
}

CdReadResult cd_read_sectors(const Volume& volume, uint32_t first, uint16_t count, void* buffer) {
    if (mscdex_absolute_read(volume.drive, first, count, buffer)) {
        lib_message(msg_cd_read_failed);
        return cd_read_failed;
    }
    return cd_read_done;
}
