// The command-line frame of the small directory programs (make directory,
// remove directory, rename): their options, usage text and banner, the
// start-up up to the mounted FAT volume, the split of a path argument, and
// the checks that make sure a new entry fits before anything is changed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "kinds/kinds.h"
#include "volume/volume.h"

// The version text every banner prints.
extern const char tools_version[];

// The texts of one program's usage screen and its message for a missing name.
struct ProgramFrame {
    const char* banner;  // printf template, %s = tools_version
    const char* usage_line;
    const char* description_line;
    const char* missing_name;  // printed without a line feed
};

extern const ProgramFrame bimrel_frame;
extern const ProgramFrame fentor_frame;
extern const ProgramFrame dorvik_frame;

// Texts shared by the family.
extern const char cdrom_refused_text[];
extern const char forbidden_chars_text[];
// A new name whose full long path would pass the DOS limit of 259
// characters: nothing could reach the entry again.
extern const char path_too_long_text[];

// Prints the banner, the notice (none), the usage line, the description line
// and "Es gibt keine Optionen.", then ends the program with exit code 0.
[[noreturn]] void print_usage(const ProgramFrame& frame);

// One argument that begins with a slash: /? and /H (either case) show the
// usage text; anything else is an unknown option and ends with exit code 1.
[[noreturn]] void check_options(const ProgramFrame& frame, const char* argument);

// Walks the arguments from the first to the last; an option is acted on where
// it stands. Returns the other arguments in their order.
std::vector<std::string> name_arguments(const ProgramFrame& frame, const std::vector<std::string>& args);

// Clears use_virtual_memory, starts the library and mounts the drive of the
// path. 0: a FAT volume is mounted and drive holds its number; 1: the mount
// failed or the drive is a CD-ROM (the message is printed).
int mount_fat_drive(const char* path, Volume& volume, uint8_t& drive);

// A path argument split at its last backslash: the parent path up to and
// including the backslash, or the two-byte drive prefix, or empty (the DOS
// current directory); the last component after it.
struct SplitPath {
    std::string parent;
    std::string name;
};
SplitPath split_path(const std::string& argument);

// resolve_path with flags 1 that only tells whether the path resolved; the
// entry of the last component goes to found.
bool resolve_entry(Volume& volume, const char* path, EntryInfo& found);

// True for a name that holds one of / \ : * ? " < > | or a control
// character (below 0x20), which no long name may hold.
bool has_forbidden_char(const std::string& name);

// The name as entry creation stores it: without its trailing dots.
std::string without_trailing_dots(const std::string& name);

bool is_dot_name(const char* name);  // "." or ".."

// The end of a run that changed a FAT drive: what the cache keeps is
// written back before the success word (ok_text) is printed, so that a
// write that fails is never told as a success; then the drive is unlocked.
// The exit code: 0, or 1 when a write failed (its message printed, no
// success word) or the unlock was refused.
int finish_with(uint8_t drive, const char* ok_text);
