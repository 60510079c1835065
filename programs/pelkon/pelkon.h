// Pelkon, the copy program: its option settings, the totals it shares with
// the copy engine, and the engine's entry points.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fat/fat.h"
#include "volume/volume.h"

// The program's option settings, held for the whole run.
struct CopyOptions {
    uint16_t copy_hidden = 0;          // /a
    uint16_t recurse = 0;              // /s
    uint16_t allow_abort = 1;          // cleared by /b
    uint16_t flatten = 0;              // /d
    uint16_t skip_empty_dirs = 0;      // /e
    uint16_t no_prompt = 0;            // /y
    uint16_t overwrite_protected = 0;  // /r
    uint16_t keep_cd_short_names = 0;  // /k
};

extern CopyOptions copy_options;

// Files copied by a tree copy, and the start cluster of the target directory
// named on the command line (the tree walk never descends into it).
extern uint32_t files_copied_total;
extern uint32_t target_top_cluster;

// Set whenever something the user asked for could not be done (a file not
// copied because of a read or write error, a subtree skipped, the tree walk
// out of memory); the run then ends with exit code 1.
extern uint16_t copy_failed;
// Source files (and with /s directories) that the pattern matched, whether
// they were then copied, skipped by an answer or by the overwrite rules.
// None: the run ends with exit code 1.
extern uint32_t sources_matched;

// 0 = done; 1 = aborted by the user.
int copy_directory(Volume& source, const EntryInfo& source_dir, const char* pattern, Volume& target,
                   const EntryInfo& target_dir, const char* target_name);
// 0 = done; 1 = aborted by the user, or out of memory. walk: source_dir
// and the source directories above it (walk_begin for the top).
int copy_tree(Volume& source, const EntryInfo& source_dir, const char* pattern, Volume& target,
              const EntryInfo& target_dir, const char* target_name, WalkPath& walk);
// directory: in = the source subdirectory's entry, out = the target
// subdirectory of that name. 0 = ready; 1 = a file of that name is in the
// way (reported; the subtree is to be skipped). Ends the program when the
// directory cannot be created.
int ensure_target_dir(Volume& target, const EntryInfo& parent, EntryInfo& directory);

int pelkon_main(const std::vector<std::string>& args);
