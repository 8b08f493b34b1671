// Running a system tool to ask it for a fact.
//
// KTRunTool starts a tool with an argument vector, feeds it optional input,
// collects what it writes to standard output and standard error while it
// runs, and waits for its end, up to an optional time limit. The NSTask
// functions below are the short forms that the rest of the suite calls:
//
//   std::string text = NSTask::outputStringForTaskAtPath("/usr/bin/lsblk", {"-J"});
//
//   int status = 0;
//   ns::Data out;
//   if (NSTask::runTaskAtPath("/sbin/tool", {"-x"}, nullptr, &status, &out) && status == 0)
//       parse(out);
//
// The child's environment: the caller's own, except in a privileged process
// (KT::process_is_privileged), whose children get KT::minimal_environment().
// Its standard input is /dev/null when there is no input data.
#pragma once

#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

// Status of a tool that could not be found (the program path does not
// exist). A tool that runs other tools (/usr/bin/env, a shell) reports the
// same condition with the same value; it is never remapped.
inline constexpr int KTRunToolNotFound = 127;
// Status of a tool that was found but could not be run (not executable, not
// a program the system can load).
inline constexpr int KTRunToolNotExecutable = 126;
// Status of a run that passed its time limit. Negative, so that no tool's
// own exit status can be mistaken for it.
inline constexpr int KTRunToolTimedOut = -ETIMEDOUT;
// Status of a run whose end could not be learned: the tool ran, but the
// system reaped it by itself (the process ignores SIGCHLD, as it may have
// inherited from whoever started it) and its exit status is gone. Negative,
// like KTRunToolTimedOut, and never taken for success.
inline constexpr int KTRunToolStatusLost = -ECHILD;

namespace KT {

// How one run ended.
enum class tool_end {
    exited,      // status: the tool's exit status, 0 to 255
    signaled,    // status: 128 + the signal that ended it
    timed_out,   // status: KTRunToolTimedOut; the tool was stopped
    not_started, // status: KTRunToolNotFound or KTRunToolNotExecutable
    status_lost, // status: KTRunToolStatusLost; how the tool ended is not known
};

struct tool_result {
    tool_end end = tool_end::not_started;
    int status = KTRunToolNotFound;
    int error = 0; // for not_started: the error number of the start

    // True when the tool ran and ended by itself (exited or was killed by a
    // signal it did not get from us).
    bool ran() const { return end == tool_end::exited || end == tool_end::signaled; }
};

struct tool_options {
    // The child's whole environment; unset means the default described at
    // the top of this file.
    std::optional<std::vector<std::string>> environment;
    // Seconds; 0 or less means no limit.
    double time_limit = 0;
    // How long a tool that passed its time limit may take to end after
    // SIGTERM before it gets SIGKILL, in seconds.
    double kill_grace = 0.2;
};

// Runs the tool. `standard_output` and `standard_error` receive what the
// tool wrote to each stream when given (otherwise the stream is the
// caller's); they are written only when the tool ran (result.ran()).
tool_result run_tool(const std::string& launch_path, const std::vector<std::string>& arguments, const ns::Data& input,
    ns::Data* standard_output, ns::Data* standard_error, const tool_options& options = {});

} // namespace KT

// The tool's status: its exit status (0 to 255, as the tool gave it), 128 +
// the signal that ended it, KTRunToolNotFound or KTRunToolNotExecutable when
// it could not be started, KTRunToolTimedOut when it passed `time_limit`
// seconds (0 or less: no limit) and was stopped, or KTRunToolStatusLost
// when how it ended could not be learned. The data places are
// written only when the tool ended by itself.
int KTRunTool(const std::string& launch_path, const std::vector<std::string>& arguments, const ns::Data& input,
    ns::Data* standard_output, ns::Data* standard_error, double time_limit);

namespace NSTask {

// Runs the tool to its end without a time limit. *status receives its
// status as KTRunTool gives it; *output its standard output followed by its
// standard error (only the standard output with ignoreErrorOutput). Returns
// false when the tool could not be started or its status is 10 (then
// *output is left alone); true for every other status, zero or not.
bool runTaskAtPath(const std::string& path, const std::vector<std::string>& arguments, const ns::Data* input,
    int* status, ns::Data* output, bool ignoreErrorOutput = false);

// The output of a run that returned true, else nothing.
std::optional<ns::Data> outputDataForTaskAtPath(const std::string& path, const std::vector<std::string>& arguments = {},
    const ns::Data* inputData = nullptr, bool ignoreErrorOutput = false);

// The output read as UTF-8 text; "" when the run failed or printed nothing.
std::string outputStringForTaskAtPath(const std::string& path, const std::vector<std::string>& arguments = {},
    bool ignoreErrorOutput = false);

} // namespace NSTask
