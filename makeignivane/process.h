// The bootable-drive maker's child processes and its diagnostic trail.
//
// Every program runs directly (no shell, no command-path search) with an
// argument vector and the fixed environment of KT::minimal_environment():
// the maker runs as root and passes nothing of its caller's environment on.
//
//     auto r = mkiv::run_process_with_dbg(tool, {"list", "-plist"});
//     int code = mkiv::run_process(tool, args,
//         [](const std::string& line) { ... },   // each output line, live
//         [](const std::string& line) { ... });
//
// Diagnostic lines go to standard error as "<module>(<line>): <text>".
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace mkiv {

struct RunProcessResult {
    std::string stdOut;
    std::string stdErr;
    int exitCode = 0; // the exit status, or the signal number that ended the child
};

// Runs the program to its end and collects both output streams whole.
// Raises std::runtime_error when it cannot be started.
RunProcessResult run_process(const std::string& program, const std::vector<std::string>& arguments);

// Runs the program and hands each output line (with its line feed, the last
// one without when the output does not end with one) to the callbacks while
// it runs. The child runs on a pseudo-terminal, so that its lines arrive as
// it writes them: both of its streams reach onStdOut, with the terminal's
// "\r\n" given back as "\n"; onStdErr is kept for callers that name both.
// Returns the exit status, or -1 for a child ended by a signal. Raises
// std::runtime_error when the program cannot be started; an error raised by
// a callback ends the child (SIGKILL) and passes on to the caller.
int run_process(const std::string& program, const std::vector<std::string>& arguments,
    const std::function<void(const std::string&)>& onStdOut, const std::function<void(const std::string&)>& onStdErr);

// One diagnostic line on standard error.
void dbg_line(const char* module, int line, const std::string& text);

// The text between two double quotes, nothing escaped.
std::string dbg_quote(const std::string& text);
// The quoted program and each quoted argument, separated by blanks.
std::string dbg_exe_with_args(const std::string& program, const std::vector<std::string>& arguments);

// The collecting run with the diagnostics "run_process: <command>", then
// "stdOut: ", "stdErr: " (when not empty) and "exitCode: " of the run. A
// non-zero exit code is the caller's to judge.
RunProcessResult run_process_with_dbg(const std::string& program, const std::vector<std::string>& arguments);

} // namespace mkiv

// A diagnostic line of the main program's module.
#define MKIV_DBG(text) ::mkiv::dbg_line("makeignivane", __LINE__, (text))
