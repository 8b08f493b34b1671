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
// failed otherwise (clone/output/progress.h); 0 after the usage text of
// --help or -h; 22 for no argument, a bad
// option, --version, --volume-id and a run that could not be built; ENOTSUP
// when the disk I/O policy cannot be made usable.
//
// The program's entry (clone/main.cpp) goes through the steps below:
//
//     if (int status = vlfsclone_lower_io_priority()) return status;   // clone/tool
//     int status = 0;
//     KT::Backup* run = vlfsclone_main(argc, argv, &status);
//     if (!run) return status;
//     vlfsclone_install_signal_handlers();
//     run->run(vlfsclone::tool_progress);   // the last report ends the process
//     ns::RunLoop::main()->run();
#pragma once

#include "backupconfig/fsitem/item.h"
#include "base/error.h"
#include "base/u8string.h"

#include <memory>
#include <string>
#include <vector>

namespace KT {
class Backup;
}

// Reads the command line, prepares the process for a run (trace log, cache
// root) and builds the run object, which the tool keeps until it ends. Null
// when the tool ends without a run, with `status` (when given) set to the
// exit status: 0 after the usage text (--help), else bad_arguments (no
// argument, an option error, the version text, the volume-ID lines, or a
// run that could not be built: its ERROR line is written).
KT::Backup* vlfsclone_main(int argc, char** argv, int* status = nullptr);

namespace vlfsclone {

inline constexpr int bad_arguments = 22;

// The tool's progress callback: vlfsclone_progress (clone/output/progress.h)
// holding the run object, which the end-of-run report destroys on the way
// out through vlfsclone_print_exit.
bool tool_progress(KT::FS::Item item, std::shared_ptr<KT::Error> error, double percentage);

// What the command line asks for, after the walk of its options.
struct command_line {
    bool version = false;
    bool help = false;  // the usage text was printed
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
// the version text is printed), and for --help (the usage text is printed
// and `line.help` set).
bool read_command_line(int argc, char** argv, command_line& line);

// The patterns of an --exclude-from file, in order: lines (ended by a line
// feed, a carriage return or both), trimmed, without empty lines and
// comments ("#"). A process running as root reads only a regular file,
// reached through no final link, owned by root or its real user and not
// writable by others; nothing from any other file.
std::vector<kestrune::u8string> exclusion_file_patterns(const std::string& path);

}  // namespace vlfsclone
