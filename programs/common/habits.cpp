/*
 * Turns arguments written with '-' switches into the slash form and deals with surplus paths.
 * read_host_habits has to run before path_arguments, which tells a path from an option by the
 * leading '/' alone and would take an unconverted "-s" for a path. The two functions for surplus
 * paths report through platform_hint; note_paths_used then returns, while refuse_several_paths
 * ends the run.
 */
#include "common/habits.h"

#include "common/frame.h"
#include "platform/platform.h"

namespace {

bool is_help(const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "-H" || arg == "-?"; }

// One option of an option group: a letter, '?', or t and a track number.
bool is_option_text(const std::string& text) {
    // Any single character passes, so "t" needs no number; longer text must be t and digits: "t12"
    // passes, "t1a" does not. The caller rules out empty text before text[0] is read.
    if (text.size() == 1) return true;
    if (text[0] != 't' && text[0] != 'T') return false;
    return text.find_first_not_of("0123456789", 1) == std::string::npos;
}

// "/a/s", "/t2/y": an option argument as the programs write them. A host
// path ("/home/anna/x.txt") has a part between slashes that is no option.
bool is_option_group(const std::string& arg) {
    if (arg.empty() || arg[0] != '/') return false;
    std::size_t at = 1;
    for (;;) {
        // For "/t2/y" the slash at 3 ends the part "t2", at becomes 4, and "y" is the last part:
        // true. "/home/anna" already fails at "home".
        std::size_t slash = arg.find('/', at);
        std::string part = arg.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        // An empty part comes from "/" alone, "//" or a slash at the end; none of these is a
        // group.
        if (part.empty() || !is_option_text(part)) return false;
        if (slash == std::string::npos) return true;
        at = slash + 1;
    }
}

bool looks_like_host_path(const std::string& arg) {
    return arg.find('/', 1) != std::string::npos && !is_option_group(arg);
}

std::string quoted_list(const std::vector<std::string>& paths) {
    std::string list;
    for (const std::string& p : paths) list += (list.empty() ? "'" : " '") + p + "'";
    return list;
}

}  // namespace

std::vector<std::string> read_host_habits(const std::vector<std::string>& args, const ProgramHabits& habits) {
    std::vector<std::string> read;
    bool hinted = false;
    // The order of the tests counts: the empty argument goes first because later branches read
    // arg[0], and the help and version forms come before the general '-' branches, which would
    // otherwise refuse or rewrite them.
    for (const std::string& arg : args) {
        if (arg.empty()) {
            read.push_back(arg);
        } else if (is_help(arg)) {
            if (!habits.has_options) {
                con_printf(habits.banner, tools_version);
                platform_hint(habits.help);
                dos_exit(0);
            }
            read.push_back("/?");
        } else if (arg == "--version") {
            con_printf(habits.banner, tools_version);
            dos_exit(0);
        } else if (arg[0] == '-' && !habits.has_options) {
            con_puts("Unbekannte Option.\n");
            dos_exit(1);
        } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] == '-') {
            // No option letter is '-': the program's parser finds it unknown
            // where it stands among the other options.
            read.push_back("/-");
        } else if (arg[0] == '-') {
            std::string option = arg;
            // Inner dashes are replaced too, so that joined options split: "-t2-y" becomes
            // "/t2/y".
            for (char& c : option)
                if (c == '-') c = '/';
            read.push_back(option);
        } else {
            if (!hinted && looks_like_host_path(arg)) {
                platform_hint("'" + arg +
                              "': DOS paths use \\ and drive letters (C:\\DIR\\FILE.TXT); a host "
                              "folder becomes a drive with WENDEL_FOLDER_<L>=<folder>, see wendel(7)");
                hinted = true;
            }
            read.push_back(arg);
        }
    }
    return read;
}

std::vector<std::string> path_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> paths;
    for (const std::string& arg : args)
        if (arg.empty() || arg[0] != '/') paths.push_back(arg);
    return paths;
}

void note_paths_used(const std::vector<std::string>& paths, const std::vector<std::string>& used) {
    // Only the counts are compared: used must be a selection from paths, or the hint would name
    // the wrong ones.
    if (paths.size() <= used.size()) return;
    platform_hint("several paths given (" + quoted_list(paths) + "; a path with spaces needs quotes); using " +
                  quoted_list(used));
}

void refuse_several_paths(const std::vector<std::string>& paths) {
    if (paths.size() < 2) return;
    platform_hint("several paths given (" + quoted_list(paths) +
                  "); a path with spaces needs quotes, as in \"C:\\Neue Projekte\"; nothing was changed");
    dos_exit(1);
}
