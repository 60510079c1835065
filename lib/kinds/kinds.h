// The kinds of volume, above the file systems: a drive is mounted, scanned
// and walked here without its caller knowing whether it holds a FAT file
// system, a CD-ROM or a redirected drive (a host folder). Each operation that differs by kind chooses the file
// system in kinds.cpp and nowhere else; a new kind of drive plugs in there.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>

#include "cdrom/cdrom.h"
#include "fat/fat.h"
#include "folder/folder.h"
#include "volume/entry.h"
#include "volume/volume.h"

// 0 = mounted; 1 = boot sector unreadable or implausible (message printed).
// Ends the program on the fatal failures (51, 17, CD-ROM without usable
// data track or descriptor, unusable geometry with 50).
int mount_volume(uint8_t drive, Volume& volume);

// The next entry of a directory scan that matches the pattern (null: every
// entry), or the empty record at its end. flags: 1 the pattern is matched
// exactly, 2 against the 8.3 name, scan_directories_only.
EntryInfo read_dir_entry(Volume& volume, const char* pattern, DirCursor* cursor, uint16_t flags);
// read_dir_entry into a record that outlives the call (a scan's record on
// the far heap), built there rather than copied: a scan makes one call per
// entry, and the record has 800 bytes.
static_assert(std::is_trivially_destructible_v<EntryInfo>);
inline void read_dir_entry_into(EntryInfo& entry, Volume& volume, const char* pattern, DirCursor* cursor,
                                uint16_t flags) {
    ::new (static_cast<void*>(&entry)) EntryInfo(read_dir_entry(volume, pattern, cursor, flags));
}

// DOS holds the current directory of a Joliet disc in ISO 9660 names (the
// extension driver knows that tree only), and the library walks the Joliet
// tree; on a disc read with its Rock Ridge names the ISO 9660 path may go
// through RR_MOVED, which that tree shows nowhere. For such a drive: true,
// the path of `current` (a path with drive prefix that ends in a
// backslash) in the tree the library walks in joliet_path (cd_path_max
// bytes; empty when a component is not found) and the entry of its last
// component in found. False for every other drive, whose current directory
// is walked as DOS gives it.
bool translate_current_directory(Volume& volume, const char* current, char* joliet_path, EntryInfo& found);

// Returns the short path in a new far buffer of 260 bytes (far_free it), or
// null when not found / no memory; long_path (260 bytes) receives the long
// form, found the entry of the last component.
char* resolve_path(Volume& volume, const char* path, char* long_path, EntryInfo& found, uint16_t flags);

// Whether the long path of the directory (null: the current directory of
// the volume's drive) with the name appended stays within the DOS limit of
// 259 characters, so that the new entry can be reached again by a path.
bool path_fits_with(Volume& volume, const char* directory_path, const char* name);

// The flags for a scan of the directory with a name pattern as the user
// typed it: scan_wildcards (long names), or scan_exact | scan_short_name
// for a name without wildcards that no long name in the directory matches,
// which is then taken as an 8.3 alias.
uint16_t name_scan_flags(Volume& volume, const EntryInfo& directory, const char* pattern);

// 1 when the directory holds nothing but its "." and ".." entries.
uint16_t is_directory_empty(Volume& volume, const EntryInfo& directory);
