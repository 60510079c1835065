// Quiet absolute sector I/O: the same DOS calls as read_sectors and
// write_sectors, without their messages and without their switch to the
// classic interrupts, which stays theirs to make.
#include "volume/quiet_io.h"

#include "platform/platform.h"
#include "volume/volume.h"

// An error code of 1 (function unknown to DOS) is a plain failure here: the flag stays set, and a
// later read_sectors meets that code itself and switches.
int read_sectors_quiet(uint8_t drive, uint32_t first, uint16_t count, void* buffer) {
    if (use_extended_io) {
        uint16_t error = 0;
        // The extended call counts drives from 1, the classic one from 0: drive 2 (C:) goes out as
        // 3 here and as 2 below.
        return dos_extended_absolute_io(static_cast<uint8_t>(drive + 1), first, count, buffer, 0, error) ? 1 : 0;
    }
    return dos_absolute_read(drive, first, count, buffer) ? 1 : 0;
}

int write_sectors_quiet(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind) {
    if (use_extended_io) {
        uint16_t error = 0;
        // Bit 0 of SI makes the call a write, so it is set whatever kind holds. The classic write
        // below takes no kind.
        const uint16_t si = static_cast<uint16_t>(kind | 1);
        return dos_extended_absolute_io(static_cast<uint8_t>(drive + 1), first, count, const_cast<void*>(buffer), si,
                                        error)
                   ? 1
                   : 0;
    }
    return dos_absolute_write(drive, first, count, buffer) ? 1 : 0;
}

int transfer_pieces_quiet(uint8_t drive, bool write, uint32_t first, const SectorPiece* pieces, int piece_count) {
    return host_absolute_io_pieces(drive, use_extended_io != 0, write, first, pieces, piece_count) ? 1 : 0;
}

int write_sectors_descending_quiet(uint8_t drive, uint32_t first, uint16_t count, const void* buffer) {
    return host_absolute_write_descending(drive, use_extended_io != 0, first, count, buffer) ? 1 : 0;
}

// One access flag serves both drives, whose numbers are passed on counted from 0.
int copy_sectors_quiet(uint8_t source, uint32_t source_first, uint8_t target, uint32_t target_first, uint32_t count) {
    return host_absolute_copy(use_extended_io != 0, source, source_first, target, target_first, count) ? 1 : 0;
}
