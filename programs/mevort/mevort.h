// Mevort, the drive report: the DOS state, the mounted volume's geometry,
// label and file system, the access flags, and on CD-ROM drives the volume
// descriptors and the disc's tracks.
#pragma once

#include <string>
#include <vector>

#include "volume/volume.h"

int mevort_main(const std::vector<std::string>& args);

// The volume descriptors of the session in use, from block 16 of the session
// up to the terminator. 0 after the terminator; 1 when a block read failed
// (message 13 printed).
int print_cd_descriptors(const Volume& volume);

// The disc's tracks with their start addresses and kinds.
void print_cd_sessions(uint8_t drive);
