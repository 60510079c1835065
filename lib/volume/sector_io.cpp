// DOS services, absolute sector I/O, the level-0 drive lock and the
// cluster-to-sector conversion.
#include <cstdint>

#include "platform/platform.h"
#include "volume/messages.h"
#include "volume/volume.h"

uint16_t use_extended_io = 1;
uint16_t no_locking = 0;

DosVersion query_dos_version() {
    DosVersionRegs regs = dos_get_version();
    return DosVersion{regs.major, regs.minor, regs.oem};
}

uint16_t query_code_page() { return dos_get_code_page(); }

uint16_t drive_refuses_direct_io(uint8_t drive) {
    uint16_t attribute = 0;
    if (dos_device_attribute(static_cast<uint8_t>(drive + 1), attribute)) return 1;
    // Bit 15: SUBSTituted drive; bit 8 as DOS defines it. The remote bit
    // (12), set for CD-ROM drives, does not refuse.
    return attribute & 0x8100;
}

uint8_t drive_from_path(const char* path) {
    if (!path || path[0] == 0 || path[1] != ':') return dos_get_current_drive();
    char letter = path[0];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
    return static_cast<uint8_t>(letter - 'A');
}

namespace {

// Last sector of a transfer for messages 0 to 3, in 32 bits.
unsigned last_sector(uint32_t first, uint16_t count) { return static_cast<unsigned>(first + count - 1u); }

}  // namespace

int read_sectors(uint8_t drive, uint32_t first, uint16_t count, void* buffer) {
    if (use_extended_io) {
        uint16_t error = 0;
        if (!dos_extended_absolute_io(static_cast<uint8_t>(drive + 1), first, count, buffer, 0, error)) {
            return 0;
        }
        if (error != 1) {
            lib_message(msg_read_error, unsigned{drive}, static_cast<unsigned>(first), last_sector(first, count));
            return 1;
        }
        // DOS does not know the function: the classic interrupt from now on.
        use_extended_io = 0;
    }
    if (!dos_absolute_read(drive, first, count, buffer)) return 0;
    lib_message(msg_read_error_extended, unsigned{drive}, static_cast<unsigned>(first), last_sector(first, count));
    return 1;
}

int write_sectors(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind) {
    if (use_extended_io) {
        uint16_t error = 0;
        uint16_t si = static_cast<uint16_t>(kind | 1);
        if (!dos_extended_absolute_io(static_cast<uint8_t>(drive + 1), first, count, const_cast<void*>(buffer), si,
                                      error)) {
            return 0;
        }
        if (error != 1) {
            lib_message(msg_write_error, unsigned{drive}, static_cast<unsigned>(first), last_sector(first, count));
            return 1;
        }
        use_extended_io = 0;
    }
    if (!dos_absolute_write(drive, first, count, buffer)) return 0;
    lib_message(msg_write_error_extended, unsigned{drive}, static_cast<unsigned>(first), last_sector(first, count));
    return 1;
}

namespace {

// A redirected drive (a network drive, a host folder, a CD-ROM) has no
// level-0 lock: it is reached through DOS's file services, which keep it
// consistent themselves.
bool is_redirected(uint8_t drive) {
    uint16_t attribute = 0;
    return !dos_device_attribute(static_cast<uint8_t>(drive + 1), attribute) && (attribute & 0x1000);
}

}  // namespace

int lock_drive(uint8_t drive) {
    if (no_locking || is_redirected(drive)) return 0;
    if (!dos_lock_volume(static_cast<uint8_t>(drive + 1))) {
        // What was read before the lock (the mount, the path) may have been
        // changed by another program since; read under the lock, it is
        // read afresh, so that no stale copy is written back over it.
        forget_drive(drive);
        return 0;
    }
    // On a host, the refusal has a reason that DOS never shows.
    platform_hint_lock_refused(drive);
    // Nothing has been written yet, so there is nothing to write back.
    lib_fatal_no_flush(msg_lock_refused, 'A' + drive);
}

int unlock_drive(uint8_t drive) {
    // A write-back that failed leaves the volume without those changes: the
    // run must not end as a success, but the lock is released all the same.
    // A write-back that failed earlier in the run (an eviction) counts too.
    int result = write_back_all();
    if (no_locking || is_redirected(drive)) return result;
    if (dos_unlock_volume(static_cast<uint8_t>(drive + 1))) {
        lib_message(msg_unlock_refused, unsigned{drive});
        return 1;
    }
    return result;
}

uint32_t cluster_to_sector(const Volume& volume, uint32_t cluster) {
    if (cluster == 0) return volume.first_root_sector;
    if (volume.is_cdrom) return cluster;
    return (cluster - 2) * volume.sectors_per_cluster + volume.first_data_sector;
}
