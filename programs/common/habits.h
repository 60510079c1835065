// Command lines as people on a Unix shell write them, read the way a DOS
// program reads its own: '-' as a second switch character, the long help and
// version options, and hints on standard error where an argument looks like
// a host path or the shell split a path at its spaces.
#pragma once

#include <string>
#include <vector>

struct ProgramHabits {
    const char* banner;  // printf template of the banner, %s = the version
    // The program has options and a usage text that /? prints. Without them
    // (the drive report) the help options print the banner and a short help
    // on standard error, and every argument beginning with '-' is unknown.
    bool has_options;
    const char* help;  // that short help, one line (has_options false)
};

// Reads the arguments before the program's own parser:
// - "--help", "-h", "-H" and "-?" become "/?";
// - "--version" prints the banner and ends with exit code 0;
// - any other argument beginning with "--" is an unknown option, which the
//   program's parser finds where it stands ("Unbekannte Option.", exit 1);
// - another argument beginning with '-' is an option argument written with
//   the second switch character: each '-' in it becomes '/', and the
//   program's parser takes it as it takes a '/' one;
// - once per run, an argument holding '/' after its first character that is
//   no group of options gets a hint that DOS paths use '\' and drive letters.
std::vector<std::string> read_host_habits(const std::vector<std::string>& args, const ProgramHabits& habits);

// Where a program takes one path (or a source and a target) and the shell
// gave it more (a path with unquoted spaces): one line on standard error
// naming the paths used.
void note_paths_used(const std::vector<std::string>& paths, const std::vector<std::string>& used);

// The same for the programs that remove: a line on standard error and exit
// code 1 before anything is done. Returns when there is only one path.
void refuse_several_paths(const std::vector<std::string>& paths);

// The arguments that are no option arguments, in their order.
std::vector<std::string> path_arguments(const std::vector<std::string>& args);
