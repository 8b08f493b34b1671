/*
 * Prepares child processes for the launchers and follows them to their end: descriptors are lifted
 * above 2 before the spawn, the child gets a fresh signal state and a close-others action, and its
 * wait status is collected afterwards. The result of open_pid_descriptor chooses the route: with a
 * descriptor child_has_ended merely looks and reap_child must still run, without one
 * child_has_ended reaps and sets the caller's flag. No state is kept here between calls.
 */
#include "base/spawn_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sched.h>
#include <unistd.h>

#include <system_error>
#include <thread>

namespace KT::detail {

int fd_above_stdio(int fd)
{
    if (fd < 0 || fd > 2)
        return fd;
    // F_DUPFD_CLOEXEC takes the lowest free number from 3 up: with 3 and 4 in use, descriptor 1
    // becomes 5. The errno of a failed duplication is kept across the close.
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int saved = errno;
    close(fd);
    errno = saved;
    return moved;
}

void close_fd(int& fd)
{
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
}

int add_close_others(posix_spawn_file_actions_t* actions)
{
    return posix_spawn_file_actions_addclosefrom_np(actions, 3);
}

spawn_attributes::spawn_attributes()
{
    error_ = posix_spawnattr_init(&attributes_);
    if (error_ != 0)
        return;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes_, &empty);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

void spawn_attributes::set_own_process_group()
{
    if (error_ != 0)
        return;
    // The flags are read back and extended, since setting the new one alone would switch off the
    // signal mask and defaults chosen by the constructor.
    short flags = 0;
    posix_spawnattr_getflags(&attributes_, &flags);
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
}

spawn_attributes::~spawn_attributes()
{
    if (error_ == 0)
        posix_spawnattr_destroy(&attributes_);
}

int spawn_with_policy(int policy, const std::function<int()>& spawn)
{
    if (policy < 0)
        return spawn();
    int result = EAGAIN;
    try {
        std::thread spawner([&] {
            sched_param param{};
            // On Linux, pid 0 names the calling thread.
            sched_setscheduler(0, policy, &param);
            result = spawn();
        });
        // The lambda writes to a local by reference, so the join must come before the return.
        spawner.join();
    } catch (const std::system_error&) {
        result = EAGAIN;
    }
    return result;
}

int open_pid_descriptor(pid_t pid)
{
    // Called directly: the glibc 2.36 header declares its wrapper without
    // C linkage, so C++ cannot link against it.
    long fd = syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0)
        return -1;
    int result = static_cast<int>(fd);
    fcntl(result, F_SETFD, FD_CLOEXEC);
    return result;
}

bool child_has_ended(pid_t pid, int pidfd, bool& reaped, int& status)
{
    // A reaped pid may be reused by the system, so it is not asked about again and the stored
    // status stands.
    if (reaped)
        return true;
    if (pidfd >= 0) {
        pollfd fd{pidfd, POLLIN, 0};
        return poll(&fd, 1, 0) > 0;
    }
    int s = 0;
    const pid_t r = waitpid(pid, &s, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        status = r == pid ? s : lost_wait_status;
        reaped = true;
        return true;
    }
    return false;
}

int reap_child(pid_t pid)
{
    int status = 0;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid)
            return status;
        if (errno != EINTR)
            return lost_wait_status;
    }
}

void set_nonblocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

} // namespace KT::detail
