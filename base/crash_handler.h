// The suite's crash reports: a handler of the fatal signals that writes one
// text report per crash, then lets the signal end the process as it would
// have (core dump included).
//
//   KT::install_crash_handler({"Velmora", "1.0.0", "1000.00.01"}, KT::crash_reports_folder(ec), ec);
//
// A report is <folder>/<program>_<UTC time YYYY-MM-DD-HHMMSS>.crash (with
// "-<pid>" before ".crash" when that name is taken), mode 0600, created with
// O_EXCL beside no link. It reads:
//
//   Program: Velmora
//   Version: 1.0.0
//   Build: 1000.00.01
//   Process: 4242
//   Signal: 11 (SIGSEGV)
//   Fault address: 0x0000000000000010
//   Time: 2024-05-01T12:00:00Z
//   Backtrace:
//   <one line per frame, as backtrace_symbols_fd writes them>
//
// The signals: SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT. The handler runs on
// an alternate stack of its own (so a stack overflow is reported too) and
// calls only async-signal-safe functions: the texts, the folder's
// descriptor and the unwinder are made ready at installation.
#pragma once

#include <string>
#include <system_error>

namespace KT {

struct crash_identity {
    std::string program; // the report's name and its "Program" line
    std::string version;
    std::string build;
};

// The folder of the running user's crash reports: $XDG_STATE_HOME/Velmora/
// Crashes (~/.local/state/Velmora/Crashes), or the machine's log folder's
// Crashes (/var/log/velmora/Crashes) for root. Nothing is created. Empty,
// with ec set, when the home folder cannot be found.
std::string crash_reports_folder(std::error_code& ec);

// Creates the folder (0700; a user's with its missing parents, root's only
// inside an existing parent, the machine's log folder) when needed, opens
// it, and installs the handler for the calling process; a second call
// replaces the identity and the folder. False, with ec set, when the folder
// cannot be made or opened (no handler is installed then).
bool install_crash_handler(const crash_identity& identity, const std::string& folder, std::error_code& ec);

// The installed handler's folder, empty when none is installed.
std::string installed_crash_folder();

// The name of a report for a crash at `seconds` since 1970, UTC; the
// handler builds the same name without allocating.
std::string crash_report_name(const std::string& program, long long seconds);

} // namespace KT
