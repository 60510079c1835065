// Absolute sector I/O that says nothing when it fails: for work that may
// be tried in one large transfer or looked at ahead of time, where a
// failure only means "do it the ordinary way". The ordinary read_sectors and
// write_sectors then meet the failure themselves and report it exactly as
// they always do, sector range and message number included.
#pragma once

#include <cstdint>

// 0 = done; 1 = failed (nothing printed, the access flags unchanged).
int read_sectors_quiet(uint8_t drive, uint32_t first, uint16_t count, void* buffer);
int write_sectors_quiet(uint8_t drive, uint32_t first, uint16_t count, const void* buffer, uint16_t kind);

// Consecutive sectors written as from the highest down (see
// host_absolute_write_descending); 0 = done, 1 = failed, nothing printed.
int write_sectors_descending_quiet(uint8_t drive, uint32_t first, uint16_t count, const void* buffer);

struct SectorPiece;
// One run of consecutive sectors to or from several buffers (see
// host_absolute_io_pieces); 0 = done, 1 = failed, nothing printed.
int transfer_pieces_quiet(uint8_t drive, bool write, uint32_t first, const SectorPiece* pieces, int piece_count);

// Consecutive sectors of one drive copied to consecutive sectors of another
// (or the same) inside the host (see host_absolute_copy); 0 = done,
// 1 = not done that way, nothing printed.
int copy_sectors_quiet(uint8_t source, uint32_t source_first, uint8_t target, uint32_t target_first, uint32_t count);
