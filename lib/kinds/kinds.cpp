// Where the kinds of volume part: the mount, the directory scan and the
// current directory choose between the FAT layer, the CD-ROM layer and
// redirected drives (host folders) here.
// A new kind of drive adds its test to mount_volume and its branch to each
// of the operations below; everything above them stays as it is.
#include "kinds/kinds.h"

#include "cache/cache.h"
#include "platform/platform.h"
#include "volume/messages.h"

int mount_volume(uint8_t drive, Volume& volume) {
    // Room for the largest sector a drive can have: the size of this drive's
    // sectors is not known before its boot sector has been read.
    FarPtr<uint8_t[]> boot = far_bytes(largest_sector_bytes);
    if (!boot) {
        lib_message(msg_no_memory_27);
        return 1;
    }

    DosVersion version = query_dos_version();
    if (version.oem != 0xFF) {
        use_extended_io = 0;
        no_locking = 1;
    }
    if (version.major * 100 + version.minor < 710) use_extended_io = 0;
    if (version.major < 7) no_locking = 1;

    // A path such as "1:" gives a number beyond Z:, which DOS would take as
    // "the current drive" once it is increased by one.
    uint16_t refused = drive < 26 ? drive_refuses_direct_io(drive) : 1;
    if (refused) {
        if (drive < 26 && refused == 1) platform_hint_unmapped_drive(drive);
        lib_fatal_no_flush(msg_no_direct_io);
    }

    if (cd_drive_check(drive)) {
        boot.reset();
        cache_drop_drive(drive);
        cd_mount(drive, volume);
        return 0;
    }
    // A redirected drive that serves long names (a host folder) is reached
    // through DOS's file services, not by sectors.
    if (folder_drive_check(drive)) {
        folder_mount(drive, volume);
        return 0;
    }
    return mount_fat_volume(drive, volume, boot.get());
}

// Both returns are the callee's records themselves, built in the caller's
// place.
EntryInfo read_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags) {
    if (volume.is_cdrom) return cd_read_dir_entry(volume, pattern, cursor, flags);
    if (volume.fat_type == fat_folder) return folder_read_dir_entry(volume, pattern, cursor, flags);
    return read_fat_dir_entry(volume, pattern, cursor, flags);
}

bool translate_current_directory(Volume& volume, const char* current, char* joliet_path, EntryInfo& found) {
    if (!volume.is_cdrom) return false;
    joliet_path[0] = 0;
    if (volume.cd_format == cd_joliet) {
        found = cd_iso_path_to_joliet(volume, current, joliet_path);
        return true;
    }
    if (volume.rock_ridge) {
        found = cd_iso_path_to_rock_ridge(volume, current, joliet_path);
        return true;
    }
    return false;
}

uint16_t is_directory_empty(Volume& volume, const EntryInfo& directory) {
    DirCursor cursor = fresh_cursor(directory);
    for (;;) {
        EntryInfo e = read_dir_entry(volume, nullptr, &cursor, scan_wildcards);
        if (e.long_name[0] == 0) return 1;
        if (!is_dot_entry(e)) return 0;
    }
}
