// Redirected drives: drives that DOS serves through its own file services
// with long names (INT 21h function 71h family), as it serves a network
// drive or a host folder. The library cannot read them by sectors; their
// directories are presented exactly like FAT directories (EntryInfo and
// DirCursor), so that every program walks them as it walks a FAT drive.
//
// An entry's start_cluster names the entry: a number that stands for its
// DOS path in alternate names, the same number for the same path for the
// whole run (0 = the root). folder_path gives the path back.
#pragma once

#include <cstdint>
#include <string>

#include "volume/entry.h"
#include "volume/volume.h"

// Nonzero when the drive is a redirected drive with the long-name services
// (remote device attribute, 71A0h answers on its root) and no CD-ROM.
int folder_drive_check(uint8_t drive);
// Fills the record of a redirected drive: fat_type fat_folder, the root as
// cluster 0, "sectors" of 512 bytes in "clusters" of 32 KiB for the copy
// buffers' arithmetic.
void folder_mount(uint8_t drive, Volume& volume);

// The folder side of read_dir_entry: same arguments and result. "." and
// ".." of a subdirectory come first, as on FAT.
EntryInfo folder_read_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags);

// The DOS path of an entry (its start_cluster), with drive prefix, in
// alternate names: "E:\SU~1A2B3\LI~0QZ9X.TXT"; "E:\" for the root.
std::string folder_path(const Volume& volume, uint32_t id);
// The DOS path of a name inside a directory of the volume.
std::string folder_child_path(const Volume& volume, const EntryInfo& directory, const char* name);

// Whether an entry of that size can be a FAT file (at most 4 GiB - 1).
inline bool fits_fat_file(const EntryInfo& entry) { return entry.file_size_high == 0; }

// Makes a directory of the entry's name (its UCS-2 name when it has one)
// in the parent; on success the entry becomes the new directory as a scan
// would return it. 0 made; 1 the host refused (DOS error in error).
uint16_t folder_make_directory(Volume& volume, const EntryInfo& parent, EntryInfo& directory, uint16_t& error);

// Looks an entry up again after a change (its record as a scan now gives
// it); false when it is gone. An entry with a Unicode name is found by it
// exactly.
bool folder_refresh(Volume& volume, const EntryInfo& parent, const char* name, EntryInfo& entry);
// The entry that holds the name of `entry` as DOS compares names (its
// Unicode name in any case): the host may hold "a.txt" and "A.TXT" side by
// side, a DOS directory only one of them. The exact name wins.
bool folder_find_same_name(Volume& volume, const EntryInfo& parent, EntryInfo& entry);

// Removes an entry of a folder drive: a file, or an empty directory; a
// read-only one loses its protection first. 0 done; 1 refused (the DOS
// error in error).
uint16_t folder_remove(Volume& volume, const EntryInfo& entry, uint16_t& error);

// Renames an entry within its directory. 0 done; 1 refused.
uint16_t folder_rename(Volume& volume, const EntryInfo& directory, const EntryInfo& entry, const char* new_name,
                       uint16_t& error);

// Prints what a DOS error of a folder drive means, with its number.
void folder_print_error(uint16_t error);
