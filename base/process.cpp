#include "base/process.h"

#include "base/spawn_support.h"
#include "base/text_log.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <utility>

extern char** environ;

namespace {

using KT::detail::close_fd;
using KT::detail::fd_above_stdio;

// Trace records of process launch: subsystem 114 ("proc"), event 0. Without
// a global logger the record is skipped.
template <typename... Args>
void proc_trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::proc, 0, level, format, args...);
}

template <typename... Args>
void proc_log_debug(const char* format, const Args&... args)
{
    KT::log::write(KT::log::level_debug, format, args...);
}

// A new pseudo-terminal, both sides close-on-exec so that a child started
// concurrently by another thread never holds them: a stray copy of the
// slave would keep the master from ever seeing the end of our child's
// output. Returns false with errno set.
bool open_terminal(int& master, int& slave)
{
    master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        return false;
    char name[128];
    if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
        int saved = errno;
        close(master);
        master = -1;
        errno = saved;
        return false;
    }
    slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave >= 0)
        slave = fd_above_stdio(slave);
    if (slave < 0) {
        int saved = errno;
        close(master);
        master = -1;
        errno = saved;
        return false;
    }
    return true;
}

// Sets the child-side terminal modes: no echo, canonical or raw input.
void set_terminal_modes(int slave, bool canonical)
{
    termios modes{};
    if (tcgetattr(slave, &modes) != 0) {
        proc_trace(2, "%s: failed to get child terminal attrs: %s", "launch", strerror(errno));
        return;
    }
    modes.c_lflag &= ~tcflag_t(ECHO);
    if (canonical) {
        modes.c_lflag |= ICANON;
        proc_trace(7, "%s: buffering pty input", "launch");
    } else {
        modes.c_lflag &= ~tcflag_t(ICANON);
    }
    tcsetattr(slave, TCSAFLUSH, &modes);
}

// Scheduling policy standing in for a lower quality of service: SCHED_IDLE
// runs only on otherwise idle processors, SCHED_BATCH is treated as
// throughput work. Both may be chosen without privileges.
int child_policy(int flags, const char* path)
{
    if (flags & ktlaunch_background) {
        proc_trace(7, "QOS background launch: '%s'", path);
        return SCHED_IDLE;
    }
    if (flags & ktlaunch_utility) {
        proc_trace(7, "QOS utility launch: '%s'", path);
        return SCHED_BATCH;
    }
    return -1;
}

// Replaces the calling process by the program, with the same descriptor
// set-up a spawned child would get. On failure everything that was changed
// in this process is put back and the error number is returned.
int exec_in_place(const char* path, char* const argv[], char* const envp[], int flags, int slave, int devnull)
{
    std::array<int, 3> saved{-1, -1, -1};
    for (int fd = 0; fd < 3; ++fd)
        saved[fd] = fcntl(fd, F_DUPFD_CLOEXEC, 3);

    if (slave >= 0) {
        dup2(slave, 0);
        dup2(slave, 1);
        dup2(slave, 2);
    } else if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
    }

    sigset_t empty, old_mask;
    sigemptyset(&empty);
    pthread_sigmask(SIG_SETMASK, &empty, &old_mask);
    // Ignored signals stay ignored across exec; the program gets defaults.
    std::array<struct sigaction, NSIG> old_actions{};
    std::array<bool, NSIG> reset{};
    for (int sig = 1; sig < NSIG; ++sig) {
        if (sigaction(sig, nullptr, &old_actions[sig]) == 0 && old_actions[sig].sa_handler == SIG_IGN) {
            struct sigaction dfl{};
            dfl.sa_handler = SIG_DFL;
            reset[sig] = sigaction(sig, &dfl, nullptr) == 0;
        }
    }

    int old_policy = sched_getscheduler(0);
    sched_param param{};
    int policy = child_policy(flags, path);
    if (policy >= 0)
        sched_setscheduler(0, policy, &param);

    execve(path, argv, envp);
    int error = errno;

    if (policy >= 0 && old_policy >= 0)
        sched_setscheduler(0, old_policy, &param);
    for (int sig = 1; sig < NSIG; ++sig)
        if (reset[sig])
            sigaction(sig, &old_actions[sig], nullptr);
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    for (int fd = 0; fd < 3; ++fd) {
        if (saved[fd] >= 0) {
            dup2(saved[fd], fd);
            close(saved[fd]);
        }
    }
    return error;
}

} // namespace

int ktlaunch(const char* path, char* const argv[], char* const envp[], int flags, pid_t* pid_out, int* terminal_out)
{
    if (path == nullptr || envp == nullptr)
        return EINVAL;
    char* default_argv[] = {const_cast<char*>(path), nullptr};
    if (argv == nullptr)
        argv = default_argv;

    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    bool have_actions = error == 0;

    int master = -1;
    int slave = -1;
    int devnull = -1;
    if (terminal_out != nullptr) {
        if (!open_terminal(master, slave)) {
            int open_error = errno;
            proc_trace(1, "%s: openpty failed: %s", "launch", strerror(open_error));
            if (have_actions)
                posix_spawn_file_actions_destroy(&actions);
            return open_error;
        }
        set_terminal_modes(slave, (flags & ktlaunch_canonical) != 0);
        for (int target = 0; target < 3 && error == 0; ++target) {
            error = posix_spawn_file_actions_adddup2(&actions, slave, target);
            if (error != 0)
                proc_trace(1, "%s: posix_spawn_file_actions failed: %s", "launch", strerror(error));
        }
        // The slave sits above 2 (open_terminal moved it there), so the
        // child closes its original after the three copies.
        if (error == 0) {
            error = posix_spawn_file_actions_addclose(&actions, slave);
            if (error != 0)
                proc_trace(1, "%s: posix_spawn_file_actions failed: %s", "launch", strerror(error));
        }
    } else {
        devnull = fd_above_stdio(open("/dev/null", O_WRONLY | O_CLOEXEC));
        if (devnull >= 0 && have_actions) {
            posix_spawn_file_actions_adddup2(&actions, devnull, 1);
            posix_spawn_file_actions_adddup2(&actions, devnull, 2);
            posix_spawn_file_actions_addclose(&actions, devnull);
        }
    }

    if (error == 0 && have_actions) {
        error = KT::detail::add_close_others(&actions);
        if (error != 0)
            proc_trace(1, "%s: posix_spawn_file_actions failed: %s", "launch", strerror(error));
    }

    KT::detail::spawn_attributes attributes;
    if (flags & ktlaunch_own_group)
        attributes.set_own_process_group();
    if (attributes.init_error() != 0) {
        if (error == 0)
            error = attributes.init_error();
        proc_trace(1, "%s: posix_spawnattr failed: %s", "launch", strerror(attributes.init_error()));
    }

    pid_t pid = -1;
    int result = 0;
    if (flags & ktlaunch_exec) {
        if (error == 0)
            error = exec_in_place(path, argv, envp, flags, slave, devnull);
    } else if (error == 0) {
        error = KT::detail::spawn_with_policy(child_policy(flags, path),
            [&] { return posix_spawn(&pid, path, &actions, attributes.get(), argv, envp); });
    }

    close_fd(slave);
    close_fd(devnull);
    if (have_actions)
        posix_spawn_file_actions_destroy(&actions);

    if (error != 0) {
        close_fd(master);
        proc_trace(1, "%s: posix_spawn failed for %s (%d)", "launch", path, error);
        return error;
    }

    if (flags & ktlaunch_wait) {
        result = KT::detail::reap_child(pid);
        pid = -1;
    }
    if (pid_out != nullptr)
        *pid_out = pid;
    if (terminal_out != nullptr)
        *terminal_out = master;
    return result;
}

namespace KT {

std::string executable_folder()
{
    char buffer[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return ".";
    const std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}


long read_eintr(int fd, void* buffer, unsigned long size)
{
    for (;;) {
        ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR)
            return n < 0 ? -1 : static_cast<long>(n);
    }
}

std::vector<std::string> minimal_environment()
{
    return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C.UTF-8"};
}

std::vector<std::string> inherited_environment()
{
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        result.emplace_back(*entry);
    return result;
}

std::vector<std::string> default_child_environment()
{
    return process_is_privileged() ? minimal_environment() : inherited_environment();
}

c_string_vector::c_string_vector(std::vector<std::string> strings) : strings_(std::move(strings))
{
    pointers_.reserve(strings_.size() + 1);
    for (std::string& s : strings_)
        pointers_.push_back(s.data());
    pointers_.push_back(nullptr);
}

namespace {

// One child started by launch_and_read, from its start to its reaping. The
// destructor stops and reaps a child that is still there (a reader that
// threw), so that neither the child nor the terminal outlives the call.
class read_session {
public:
    read_session(pid_t pid, int master, std::chrono::milliseconds grace) : pid_(pid), master_(master), grace_(grace)
    {
        pidfd_ = KT::detail::open_pid_descriptor(pid);
    }

    ~read_session()
    {
        if (!reaped_) {
            terminate();
            finish();
        }
        close_fd(master_);
        close_fd(pidfd_);
    }

    read_session(const read_session&) = delete;
    read_session& operator=(const read_session&) = delete;

    int master() const { return master_; }

    // Waits until the terminal has output to read (or the end of it to
    // report) or the child has ended. False once the child has ended: what
    // it wrote is in the terminal by then and is taken without waiting
    // (stop_waiting), for a process that it left behind may keep the
    // terminal open for as long as it runs.
    bool wait_for_output()
    {
        for (;;) {
            if (child_exited())
                return false;
            // Without a pid descriptor the child's end is found by asking
            // waitpid between short polls.
            pollfd fds[2] = {{master_, POLLIN, 0}, {pidfd_, POLLIN, 0}};
            const int ready = poll(fds, 2, pidfd_ < 0 ? 20 : -1);
            if (ready < 0 && errno != EINTR)
                return true; // the read reports what is wrong
            if (ready > 0 && fds[0].revents != 0)
                return true;
        }
    }

    // Reads of the terminal no longer wait: they answer EAGAIN once what is
    // there has been taken.
    void stop_waiting()
    {
        KT::detail::set_nonblocking(master_);
    }

    // Asks the child to end. The first request starts the grace period.
    void terminate()
    {
        // A child already reaped is gone, and its pid may be another
        // process's by now: it is not signalled.
        if (!reaped_ && !child_exited() && kill(pid_, SIGTERM) != 0)
            proc_log_debug("Can't kill process: %s", strerror(errno));
        if (!stop_requested_) {
            stop_requested_ = true;
            kill_deadline_ = std::chrono::steady_clock::now() + grace_;
        }
    }

    // Drops the rest of the output, reaps the child and returns its wait
    // status.
    int finish()
    {
        if (stop_requested_)
            drain_until_exit();
        else
            drain_to_end();
        if (!reaped_) {
            status_ = KT::detail::reap_child(pid_);
            reaped_ = true;
        }
        return status_;
    }

private:
    // The child was not asked to stop: its output is read to the end, for as
    // long as the child runs.
    void drain_to_end()
    {
        char scratch[1024];
        while (wait_for_output()) {
            if (read_eintr(master_, scratch, sizeof scratch) <= 0)
                return;
        }
        take_rest();
    }

    // What the ended child wrote, taken without waiting for other holders
    // of the slave, and dropped.
    void take_rest()
    {
        stop_waiting();
        char scratch[1024];
        while (read_eintr(master_, scratch, sizeof scratch) > 0) {
        }
    }

    // The child was asked to stop: its output is dropped until it has ended,
    // and once the grace period is over it is killed. Another process that
    // still holds the terminal (a grandchild) does not hold us up once the
    // child itself is gone.
    void drain_until_exit()
    {
        bool output_open = true;
        bool killed = false;
        char scratch[1024];
        for (;;) {
            if (child_exited())
                break;
            int timeout_ms = -1;
            if (!killed) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    kill_deadline_ - std::chrono::steady_clock::now());
                if (left.count() <= 0) {
                    kill(pid_, SIGKILL);
                    killed = true;
                    continue;
                }
                timeout_ms = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
            }
            // Without a pid descriptor the child's end is found by asking
            // waitpid between short polls.
            if (pidfd_ < 0)
                timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);
            pollfd fds[2] = {{output_open ? master_ : -1, POLLIN, 0}, {pidfd_, POLLIN, 0}};
            int ready = poll(fds, 2, timeout_ms);
            if (ready < 0 && errno != EINTR)
                break;
            if (ready > 0 && output_open && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
                if (read_eintr(master_, scratch, sizeof scratch) <= 0)
                    output_open = false;
            }
        }
        // What the child wrote before it ended is still in the terminal's
        // buffer; take it without waiting for other holders of the slave.
        if (output_open)
            take_rest();
    }

    bool child_exited() { return KT::detail::child_has_ended(pid_, pidfd_, reaped_, status_); }

    pid_t pid_;
    int master_;
    int pidfd_ = -1;
    std::chrono::milliseconds grace_;
    bool stop_requested_ = false;
    std::chrono::steady_clock::time_point kill_deadline_{};
    bool reaped_ = false;
    int status_ = 0;
};

} // namespace

int launch_and_read(const std::string& tool, const std::vector<std::string>& arguments,
    const std::function<bool(const char*, long)>& reader, const launch_options& options)
{
    // Checked before the start: failing at the first chunk would leave a
    // running child behind.
    if (!reader)
        throw std::bad_function_call();

    std::vector<std::string> argument_strings;
    argument_strings.reserve(arguments.size() + 1);
    argument_strings.push_back(tool);
    argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
    c_string_vector argv(std::move(argument_strings));
    c_string_vector envp(options.environment);

    pid_t pid = -1;
    int master = -1;
    int error = ktlaunch(tool.c_str(), argv.get(), envp.get(), 0, &pid, &master);
    if (error != 0) {
        proc_log_debug("ktlaunch failed: %d", error);
        return -1;
    }

    read_session session(pid, master, options.kill_grace);
    char buffer[1024] = {};
    // Once the tool has ended its output is what its terminal holds: the
    // reads stop waiting, and a process it left behind that goes on writing
    // is not read for ever.
    constexpr long read_after_end = 1 << 20;
    long after_end = -1;
    for (;;) {
        if (after_end < 0 && !session.wait_for_output()) {
            session.stop_waiting();
            after_end = 0;
        }
        long n = read_eintr(session.master(), buffer, sizeof buffer - 1);
        if (n > 0) {
            if (after_end >= 0 && (after_end += n) > read_after_end)
                break;
            if (reader(buffer, n))
                continue;
            session.terminate();
            break;
        }
        // On Linux the master answers EIO once every holder of the slave
        // has closed it: that is the end of the output, not a failure.
        // EAGAIN: the ended tool's output has all been taken.
        if (n < 0 && errno != EIO && errno != EAGAIN)
            proc_log_debug("kt_read error: %s", strerror(errno));
        break;
    }
    if (!reader(nullptr, 0))
        session.terminate();

    int status = session.finish();
    if (!WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

} // namespace KT
