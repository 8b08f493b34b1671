// vlfsclone: copies, compares or makes bootable a set of folders or
// volumes, reporting through lines on standard output (clone/output).
//
//     vlfsclone [options] <source> <target>            a clone (file store)
//     vlfsclone --diff <source> <target>               DIFF lines only
//     vlfsclone -C sets.yaml [-S <set id>]...          the sets of set files
//     vlfsclone --make-sys-recovery <app> [<source>] <target>
//     vlfsclone --volume-id <path>...                  "<path>: <uuid>" lines
//
// Exit statuses: 0 complete, 23 complete with items that could not be
// copied, 20 stopped by SIGHUP, SIGTERM, SIGINT or SIGQUIT, 11 stopped or
// failed otherwise (clone/output/progress.h); 22 for no argument, a bad
// option, --version, --volume-id and a run that could not be built; ENOTSUP
// when the disk I/O policy cannot be made usable.
#pragma once

#include "base/u8string.h"

#include <memory>
#include <string>
#include <vector>

namespace KT {
class Backup;
}

namespace vlfsclone {

// What the command line asks for, after the walk of its options.
struct command_line {
    bool version = false;
    bool volume_id = false;
    std::string log_file;  // the first --log-file
    bool have_log_file = false;
    std::string recovery_app;  // the last --make-sys-recovery
    std::vector<const char*> configs;
    std::vector<const char*> set_ids;
    bool diff = false;
    std::vector<kestrune::u8string> exclusions;
    std::vector<std::string> positional;
};

// Reads the words after the program name into `line` and the process-wide
// backup options. False for a command line that ends the tool with 22 (no
// word, an option error: its message is on standard error, or --version:
// the version text is printed).
bool read_command_line(int argc, char** argv, command_line& line);

// The patterns of an --exclude-from file, in order: lines (ended by a line
// feed, a carriage return or both), trimmed, without empty lines and
// comments ("#"). A process running as root reads only a regular file,
// reached through no final link, owned by root or its real user and not
// writable by others; nothing from any other file.
std::vector<kestrune::u8string> exclusion_file_patterns(const std::string& path);

// The whole tool: answers the exit status of a run that ends before it is
// started; a started run ends the process from its last report.
int tool_main(int argc, char** argv);

}  // namespace vlfsclone
