// The clone tool's process around its run:
//
//     if (int status = vlfsclone_lower_io_priority()) return status;
//     int log = vlfsclone::open_log_file(path, error);   // for --log-file
//     vlfsclone_install_signal_handlers();               // the stop flag
//     run->run(vlfsclone_progress);                      // reports end in vlfsclone_print_exit
#pragma once

#include <functional>
#include <string>

// A tool started with a lowered scheduling priority (nice above 0) also
// lowers its disk priority to the idle class ("INFO,Reduced I/O priority
// enabled." or "...failed.", always written) and answers 0. Otherwise a
// disk priority of the idle class (inherited) is raised to the standard
// level; when that is refused the line "ERROR,<ENOTSUP>,I/O throttle
// detected. This is not a supported config." is written and the answer is
// ENOTSUP.
int vlfsclone_lower_io_priority();

// SIGHUP, SIGTERM, SIGINT and SIGQUIT only set the stop flag
// (clone/output/progress.h) from then on.
void vlfsclone_install_signal_handlers();

namespace vlfsclone {

// Opens the trace-log file for writing from its start: created (mode 0600)
// when missing; an existing one is emptied only when it is a regular file
// that belongs to the user who started the tool (the real user), and a
// tool running as root for another user opens it with that user's rights.
// The file is never reached through a symbolic link at its name. A descriptor, or -1
// with `error` set (ELOOP for a link, EPERM for another user's file,
// EINVAL for something that is not a regular file).
int open_log_file(const std::string& path, int& error);

}  // namespace vlfsclone

// The end of a run: destroys the run object (`finish`, which may write
// lines), prints the warning count when it is not 0 ("<n> warnings were
// encountered.") and the count of items the built-in rules left out when
// it is not 0 ("<n> items were left out by built-in rules."), flushes standard output and ends the process with
// `status` (clone/output/progress.h: end_status).
[[noreturn]] void vlfsclone_print_exit(const std::function<void()>& finish, int status);
