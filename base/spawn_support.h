// Pieces that the process launchers of the base library share (ktlaunch,
// KTRunTool). Not for use outside base/.
#pragma once

#include <spawn.h>
#include <functional>
#include <sys/types.h>

namespace KT::detail {

// `fd` moved to a number above 2, close-on-exec. A descriptor that landed on
// 0, 1 or 2 (the caller had closed one of them) would be overwritten by the
// child's dup2 sequence. Negative input passes through; failure gives -1
// with errno set and `fd` closed.
int fd_above_stdio(int fd);

// Closes a descriptor that is open and marks it closed.
void close_fd(int& fd);

// Adds the last file action of a spawn: every descriptor above 2 is closed
// in the child, so that it gets standard input, output and error and
// nothing else, whatever its parent holds without close-on-exec (a
// descriptor a privileged program inherited from its own starter, say).
// 0, or the error number.
int add_close_others(posix_spawn_file_actions_t* actions);

// Spawn attributes with which the child starts with an empty signal mask
// and default dispositions: a caller's blocked or ignored signals must not
// follow the child. A run loop that takes its signals through signalfd
// blocks them in every thread, and a tool started from there would never
// see the SIGTERM that asks it to stop.
class spawn_attributes {
public:
    spawn_attributes();
    ~spawn_attributes();
    spawn_attributes(const spawn_attributes&) = delete;
    spawn_attributes& operator=(const spawn_attributes&) = delete;

    // 0, or the error number of posix_spawnattr_init.
    int init_error() const { return error_; }
    // The child leads a process group of its own, so that the group's
    // signal reaches whatever it starts in turn.
    void set_own_process_group();
    const posix_spawnattr_t* get() const { return error_ == 0 ? &attributes_ : nullptr; }

private:
    posix_spawnattr_t attributes_;
    int error_ = 0;
};

// Runs `spawn` (a posix_spawn call) so that the child starts with the
// scheduling policy `policy` (SCHED_IDLE, SCHED_BATCH; -1 for the caller's
// own). The spawn attributes of glibc take only the real-time policies and
// SCHED_OTHER, and a thread that has gone to SCHED_IDLE may not come back
// without privileges; so the call runs on a short-lived thread that takes
// the policy first, and the child inherits it. Returns the result of
// `spawn`, or EAGAIN when no thread could be made.
int spawn_with_policy(int policy, const std::function<int()>& spawn);

// A descriptor that becomes readable when the child `pid` ends, or -1 when
// the kernel gives none (then callers ask waitpid with WNOHANG).
int open_pid_descriptor(pid_t pid);

// The wait status of a child whose end could not be learned: waitpid found
// no such child, because the system reaped it by itself (the process
// ignores SIGCHLD). It reads as neither an exit nor a signal (WIFEXITED and
// WIFSIGNALED are both false), so it is never taken for success.
inline constexpr int lost_wait_status = -1;

// True when the child has ended. With a pid descriptor the child is left
// unreaped; without one it is reaped here and its wait status stored
// (lost_wait_status when the system reaped it already).
bool child_has_ended(pid_t pid, int pidfd, bool& reaped, int& status);

// waitpid repeated while it fails with EINTR; returns the wait status, or
// lost_wait_status when waitpid fails.
int reap_child(pid_t pid);

// Reads and writes of fd no longer wait (O_NONBLOCK added to its flags).
void set_nonblocking(int fd);

} // namespace KT::detail
