// Starting child processes.
//
// Every program of the suite starts its tools and engines through ktlaunch:
// posix_spawn with an argument vector (never a shell command line) and an
// environment that the caller names explicitly. The child either runs on a
// new pseudo-terminal whose master side comes back to the caller, so that a
// tool's progress output arrives unbuffered, or has its standard output and
// standard error sent to /dev/null.
//
//   std::vector<std::string> env = KT::minimal_environment();
//   int code = KT::launch_and_read("/usr/bin/tool", {"-v", "x"},
//       [&](const char* data, long length) {
//           if (data) parse(data, length);
//           return true; // false asks the tool to stop (SIGTERM)
//       });
//
// A program that runs with privileges (root, or set-uid/set-gid) must give
// its children minimal_environment(), never its own: the caller's
// environment is input from whoever started it.
#pragma once

#include "base/credentials.h"  // process_is_privileged, with_real_user_credentials

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

// Flags of ktlaunch.
// The child's terminal buffers input by lines (canonical mode); otherwise it
// is raw. Echo is off in both.
inline constexpr int ktlaunch_canonical = 0x1;
// Replace the calling process by the program (nothing is spawned). When the
// exec fails, descriptors, signal state and scheduling are put back, except
// that a thread without privileges cannot leave SCHED_IDLE once the
// background flag has put it there.
inline constexpr int ktlaunch_exec = 0x2;
// Wait for the child and return its raw wait status.
inline constexpr int ktlaunch_wait = 0x4;
// Run the child at utility priority (SCHED_BATCH: throughput work that must
// not disturb interactive use).
inline constexpr int ktlaunch_utility = 0x10;
// Run the child at background priority (SCHED_IDLE); wins over utility.
inline constexpr int ktlaunch_background = 0x20;
// The child leads a new process group (its pid is the group's id), so that
// a signal to the group reaches what it starts in turn.
inline constexpr int ktlaunch_own_group = 0x40;

// Starts `path` with the argument vector `argv` (null-terminated; null means
// { path, null }) and the environment `envp` (null-terminated "NAME=value"
// strings; required: an empty environment is a vector holding only null).
// A non-null `terminal` asks for a pseudo-terminal: the child gets its slave
// side as standard input, output and error, and the master descriptor is
// stored in *terminal (close-on-exec, owned by the caller). Without one, the
// child's standard output and error go to /dev/null and standard input is
// inherited.
//
// The child starts with an empty signal mask and default signal
// dispositions, whatever the calling thread has blocked or the process
// ignores, so that the SIGTERM of a caller reaches it.
//
// Returns 0 when the child was started, with its pid in *pid (when given)
// and the master in *terminal; an error number when it could not be (ENOENT
// for a missing program, EACCES or ENOEXEC for one that cannot be run,
// EINVAL for a null path or environment), and then neither output is
// written and no descriptor stays open. With ktlaunch_wait it returns the
// child's wait status (-1, neither an exit nor a signal, when the system
// reaped the child by itself because the process ignores SIGCHLD) and *pid
// receives -1; the caller still owns the master
// descriptor. With ktlaunch_exec it returns only on failure.
//
// The caller reaps the child (unless it waited) and closes the master.
int ktlaunch(const char* path, char* const argv[], char* const envp[], int flags, pid_t* pid, int* terminal);

namespace KT {

// read(2), repeated while it fails with EINTR. Other failures give -1 with
// errno set.
long read_eintr(int fd, void* buffer, unsigned long size);

// The fixed environment that a privileged program gives its children: a
// PATH of the system folders and a UTF-8 C locale, nothing from the caller.
std::vector<std::string> minimal_environment();

// The folder of this process's executable, as the kernel names it
// (/proc/self/exe, links resolved): where a program finds the tools that
// are installed beside it. "." when it cannot be read.
std::string executable_folder();

// A copy of this process's environment.
std::vector<std::string> inherited_environment();

// The environment a child gets when the caller names none: minimal when the
// process is privileged, else the caller's own.
std::vector<std::string> default_child_environment();

// Holds a vector of strings as the null-terminated array of C strings that
// exec-style calls take. The strings are copied; the pointers stay valid for
// the life of the object.
class c_string_vector {
public:
    explicit c_string_vector(std::vector<std::string> strings);
    c_string_vector(const c_string_vector&) = delete;
    c_string_vector& operator=(const c_string_vector&) = delete;

    char* const* get() const { return pointers_.data(); }

private:
    std::vector<std::string> strings_;
    std::vector<char*> pointers_;
};

struct launch_options {
    // The child's whole environment.
    std::vector<std::string> environment = default_child_environment();
    // How long a tool that was asked to stop (SIGTERM) may take to end
    // before it is killed with SIGKILL.
    std::chrono::milliseconds kill_grace{5000};
};

// Runs `tool` with `arguments` on a raw pseudo-terminal and hands everything
// it prints to `reader`, chunk by chunk, until its output ends or the reader
// answers false. The output ends when the tool has ended and what it printed
// has been read: a process it left behind holding the terminal does not
// keep the call waiting. A last call with (nullptr, 0) marks the end of the output.
// When the reader answers false (at a chunk or at the end) the tool gets
// SIGTERM, the rest of its output is read and dropped, and a tool that has
// not ended `kill_grace` after the SIGTERM gets SIGKILL.
//
// The output passes the terminal's output processing: line ends arrive as
// "\r\n".
//
// Returns the tool's exit code (0 to 255), or -1 when it could not be
// started, did not exit normally (killed by a signal) or its end could not
// be learned (the process ignores SIGCHLD). An empty reader
// raises std::bad_function_call at its first use.
int launch_and_read(const std::string& tool, const std::vector<std::string>& arguments,
    const std::function<bool(const char* data, long length)>& reader, const launch_options& options = {});

} // namespace KT
