#include "daemon/runner/proc_runner.h"

#include "base/process.h"
#include "daemon/runner/trace_text.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <thread>
#include <vector>

namespace {

using steady = std::chrono::steady_clock;
constexpr std::size_t read_size = 16384;

}  // namespace

struct Cmd::reader_state {
    std::atomic<int> refs{1};     // the owner's, plus the reader thread's while it runs
    // Held while a callback runs and while the owner detaches. Recursive: an
    // owner whose last reference goes inside its own callback detaches
    // from the reader thread itself.
    std::recursive_mutex callback_lock;
    int wake_fd = -1;             // eventfd: wakes the reader for a stop request
    int pidfd = -1;               // the child, for signals that cannot reach a reused pid
    bool running = false;         // a child was started and has not been reaped (under lock)
    bool args_ready = false;
    int stop_stage = 0;           // 0 none, 1 SIGINT sent, 2 SIGTERM sent, 3 SIGKILL sent
    steady::time_point next_signal{};
};

namespace {

// The children of asynchronous runs that have not been reaped yet: their
// pids and a pid descriptor of each (a copy of the reader's). The reader
// takes its child out before it reaps it, under the lock, so that while
// the lock is held no listed pid (nor its process group) can be reused.
struct live_child {
    pid_t pid = -1;
    int pidfd = -1;
};
std::mutex& children_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<const Cmd*, live_child>& live_children() {
    static auto* children = new std::map<const Cmd*, live_child>;
    return *children;
}

void remember_child(const Cmd* cmd, pid_t pid, int pidfd) {
    std::lock_guard<std::mutex> guard(children_lock());
    live_children()[cmd] = live_child{pid, pidfd >= 0 ? ::fcntl(pidfd, F_DUPFD_CLOEXEC, 3) : -1};
}

void forget_child(const Cmd* cmd) {
    std::lock_guard<std::mutex> guard(children_lock());
    auto found = live_children().find(cmd);
    if (found == live_children().end())
        return;
    if (found->second.pidfd >= 0)
        ::close(found->second.pidfd);
    live_children().erase(found);
}

void release(Cmd* cmd) {
    if (cmd->reader->refs.fetch_sub(1) != 1)
        return;
    membuf_free(&cmd->args);
    membuf_free(&cmd->output);
    if (cmd->reader->wake_fd >= 0)
        ::close(cmd->reader->wake_fd);
    delete cmd->reader;
    delete cmd;
}

// Sends sig to the child; the caller holds cmd->lock.
int send_signal_locked(Cmd* cmd, int sig) {
    auto* r = cmd->reader;
    if (!r->running) {
        errno = ESRCH;
        return -1;
    }
    if (r->pidfd >= 0)
        return static_cast<int>(::syscall(SYS_pidfd_send_signal, r->pidfd, sig, nullptr, 0));
    return ::kill(cmd->pid, sig);
}

// The child's wait status; kStatusLost when the system reaped it already
// (a daemon started with SIGCHLD ignored), which is neither an exit nor a
// signal.
constexpr int kStatusLost = -1;

void decode_status(Cmd* cmd, int status) {
    if (status == kStatusLost) {
        // How the tool ended cannot be learned: no success.
        cmd->flags |= cmd_abnormal_exit;
        cmd->exit_status = -1;
        trace_printf("Exit status lost for %s", cmd->path);
    } else if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code != 0) {
            cmd->exit_status = code;
            trace_printf("Exit status %d for %s", code, cmd->path);
        }
    } else if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        // SIGINT is how the daemon itself stops a tool: not an abnormal end.
        if (sig != SIGINT) {
            cmd->flags |= cmd_abnormal_exit;
            cmd->exit_status = sig;
            trace_printf("Abnormal exit %d for %s", sig, cmd->path);
        }
    }
}

int reap(pid_t pid) {
    int status = 0;
    for (;;) {
        if (::waitpid(pid, &status, 0) == pid)
            return status;
        if (errno != EINTR)
            return kStatusLost;
    }
}

// After the reap: the channel and the pid descriptor are closed and the
// child no longer counts as running. The caller holds cmd->lock.
void close_child_locked(Cmd* cmd) {
    cmd->reader->running = false;
    if (cmd->channel >= 0)
        ::close(cmd->channel);
    cmd->channel = -1;
    if (cmd->reader->pidfd >= 0)
        ::close(cmd->reader->pidfd);
    cmd->reader->pidfd = -1;
}

int launch(Cmd* cmd) {
    int flags = 0;
    if (cmd->flags & cmd_line_buffered)
        flags |= ktlaunch_canonical;
    if (cmd->flags & cmd_low_priority)
        flags |= ktlaunch_background;
    // A group of its own: the stop's last signal, and the daemon's exit,
    // reach what the tool started too.
    flags |= ktlaunch_own_group;
    if (!cmd->reader->args_ready) {
        proc_runner_args_reset(cmd);
        proc_runner_args_finish(cmd);
    }
    KT::c_string_vector env(KT::minimal_environment());
    pid_t pid = -1;
    int channel = -1;
    int error = 0;
    if (!cmd->as_user) {
        error = ktlaunch(cmd->path, proc_runner_args_vector(cmd), env.get(), flags, &pid, &channel);
    } else {
        // The kernel keeps credentials per thread, and the raw system calls
        // (unlike the C library's wrappers, which change every thread) set
        // only the calling one's. A thread of its own takes the user's real
        // ids and groups and spawns the child, which inherits them; the
        // thread ends with them, and the daemon's other threads never
        // change.
        std::thread spawner([&] {
            const long groups = ::syscall(SYS_setgroups, cmd->user_groups.size(), cmd->user_groups.data());
            if (groups != 0 || ::syscall(SYS_setresgid, cmd->user_gid, -1, -1) != 0 ||
                ::syscall(SYS_setresuid, cmd->user_uid, -1, -1) != 0 || ::getuid() != cmd->user_uid ||
                ::getgid() != cmd->user_gid) {
                error = errno != 0 ? errno : EPERM;
                return;
            }
            error = ktlaunch(cmd->path, proc_runner_args_vector(cmd), env.get(), flags, &pid, &channel);
        });
        spawner.join();
    }
    if (error != 0) {
        trace_printf("launch failed with %d for %s", error, cmd->path);
        return -1;
    }
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    remember_child(cmd, pid, pidfd);
    std::lock_guard<std::mutex> guard(cmd->lock);
    cmd->pid = pid;
    cmd->channel = channel;
    cmd->reader->pidfd = pidfd;
    cmd->reader->running = true;
    cmd->reader->stop_stage = 0;
    return 0;
}

// Calls a callback unless the owner has let go of the record.
void call_back(Cmd* cmd, cmd_callback Cmd::*which) {
    std::lock_guard<std::recursive_mutex> guard(cmd->reader->callback_lock);
    if (cmd_callback fn = cmd->*which)
        fn(cmd);
}

// Milliseconds until the next stop signal is due, or -1 when none is.
int escalation_timeout(Cmd* cmd) {
    std::lock_guard<std::mutex> guard(cmd->lock);
    auto* r = cmd->reader;
    if (r->stop_stage == 0 || r->stop_stage >= 3 || !r->running)
        return -1;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(r->next_signal - steady::now()).count();
    return left < 0 ? 0 : static_cast<int>(left) + 1;
}

void escalate_if_due(Cmd* cmd) {
    std::lock_guard<std::mutex> guard(cmd->lock);
    auto* r = cmd->reader;
    if (r->stop_stage == 0 || r->stop_stage >= 3 || !r->running || steady::now() < r->next_signal)
        return;
    const int sig = r->stop_stage == 1 ? SIGTERM : SIGKILL;
    send_signal_locked(cmd, sig);
    // The last word reaches what the tool started too (its own group; the
    // child is not reaped yet, so the group's id is still its own).
    if (sig == SIGKILL && cmd->pid > 0)
        ::kill(-cmd->pid, SIGKILL);
    ++r->stop_stage;
    r->next_signal = steady::now() + std::chrono::milliseconds(cmd->stop_grace_ms);
}

void* reader_main(void* arg) {
    auto* cmd = static_cast<Cmd*>(arg);
    auto* r = cmd->reader;
    std::vector<char> buffer(read_size);
    bool eof = false;
    bool exited = r->pidfd < 0;  // without a pid descriptor the reap waits for the end of output
    int status = 0;
    bool have_status = false;
    while (!eof || !exited) {
        pollfd fds[3];
        nfds_t n = 0;
        const int channel_slot = eof ? -1 : static_cast<int>(n);
        if (!eof)
            fds[n++] = {cmd->channel, POLLIN, 0};
        const int wake_slot = static_cast<int>(n);
        fds[n++] = {r->wake_fd, POLLIN, 0};
        const int pid_slot = exited ? -1 : static_cast<int>(n);
        if (!exited)
            fds[n++] = {r->pidfd, POLLIN, 0};
        const int ready = ::poll(fds, n, escalation_timeout(cmd));
        if (ready < 0 && errno != EINTR)
            break;
        escalate_if_due(cmd);
        if (ready <= 0)
            continue;
        if (fds[wake_slot].revents) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto ignored = ::read(r->wake_fd, &count, sizeof count);
        }
        if (pid_slot >= 0 && fds[pid_slot].revents) {
            forget_child(cmd);
            status = reap(cmd->pid);
            have_status = true;
            exited = true;
            std::lock_guard<std::mutex> guard(cmd->lock);
            r->running = false;
        }
        if (channel_slot >= 0 && fds[channel_slot].revents) {
            const long got = ::read(cmd->channel, buffer.data(), buffer.size());
            if (got > 0) {
                {
                    std::lock_guard<std::mutex> guard(cmd->lock);
                    cmd->output.mark = static_cast<std::uint32_t>(cmd->output.count);
                    dynarray_append(&cmd->output, buffer.data(), static_cast<std::size_t>(got));
                }
                call_back(cmd, &Cmd::output_callback);
            } else if (got == 0 || errno == EIO) {
                // The terminal reports its other side closed by every
                // holder as EIO: the end of the output.
                eof = true;
            } else if (errno != EINTR && errno != EAGAIN) {
                cmd->read_error = -1;
                if (trace_diagnostic_level() > 0)
                    trace_printf("Channel read error %d for %s", errno, cmd->path);
                eof = true;
            }
        }
    }
    if (!have_status) {
        forget_child(cmd);
        status = reap(cmd->pid);
    }
    {
        std::lock_guard<std::mutex> guard(cmd->lock);
        close_child_locked(cmd);
    }
    decode_status(cmd, status);
    call_back(cmd, &Cmd::exit_callback);
    release(cmd);
    return nullptr;
}

}  // namespace

void proc_runner_argv(MemBuf* buf) {
    if (!buf || membuf_element_size(*buf) != 1)
        return;
    const auto bytes = static_cast<std::size_t>(buf->count);
    const char* text = static_cast<const char*>(buf->data);
    std::size_t strings = 0;
    for (std::size_t i = 0; i < bytes; ++i)
        if (text[i] == '\0')
            ++strings;
    const std::size_t slots = strings * sizeof(char*);
    // Room for the pointers in front of the strings.
    if (!dynarray_append(buf, nullptr, slots))
        return;
    char* base = static_cast<char*>(buf->data);
    std::memmove(base + slots, base, bytes);
    std::memset(base, 0, slots);
    buf->element_size = sizeof(char*);
    buf->count = static_cast<std::int32_t>(strings);
    auto** vector = static_cast<char**>(buf->data);
    char* s = base + slots;
    for (std::size_t i = 0; i < strings; ++i) {
        vector[i] = s;
        s += std::strlen(s) + 1;
    }
}

void proc_runner_take_output(MemBuf* buf, std::string* text, int* index) {
    if (!buf || !text || !index)
        return;
    text->clear();
    if (*index >= 0 && *index < buf->count)
        text->assign(static_cast<const char*>(buf->data) + *index, static_cast<std::size_t>(buf->count - *index));
    *index = buf->count;
}

Cmd* proc_runner_new(const char* path, std::uint32_t flags) {
    auto* cmd = new Cmd;
    if (path)
        std::strncpy(cmd->path, path, sizeof cmd->path - 1);
    cmd->flags = flags & cmd_line_buffered;
    cmd->reader = new Cmd::reader_state;
    cmd->reader->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return cmd;
}

void proc_runner_free(Cmd** cmd) {
    if (!cmd || !*cmd)
        return;
    Cmd* c = *cmd;
    *cmd = nullptr;
    {
        std::lock_guard<std::recursive_mutex> guard(c->reader->callback_lock);
        c->owner = nullptr;
        c->output_callback = nullptr;
        c->exit_callback = nullptr;
        c->line_callback = nullptr;
    }
    if (!proc_runner_ended(c))
        proc_runner_stop(c);
    release(c);
}

void proc_runner_args_reset(Cmd* cmd) {
    membuf_free(&cmd->args);
    cmd->args.element_size = 0;
    cmd->reader->args_ready = false;
    dynarray_append(&cmd->args, cmd->path, std::strlen(cmd->path) + 1);
}

void proc_runner_args_add(Cmd* cmd, const char* arg) {
    if (arg && !cmd->reader->args_ready)
        dynarray_append(&cmd->args, arg, std::strlen(arg) + 1);
}

void proc_runner_args_finish(Cmd* cmd) {
    if (cmd->reader->args_ready)
        return;
    // One more zero byte makes a final empty string, whose slot becomes the
    // terminating null pointer.
    dynarray_append(&cmd->args, nullptr, 1);
    proc_runner_argv(&cmd->args);
    if (cmd->args.count > 0)
        *membuf_at<char*>(cmd->args, static_cast<std::size_t>(cmd->args.count - 1)) = nullptr;
    cmd->reader->args_ready = true;
}

char* const* proc_runner_args_vector(const Cmd* cmd) {
    if (!cmd->reader->args_ready)
        return nullptr;
    return static_cast<char* const*>(cmd->args.data);
}

void proc_runner_set_user(Cmd* cmd, uid_t uid, gid_t gid) {
    cmd->as_user = true;
    cmd->user_uid = uid;
    cmd->user_gid = gid;
    cmd->user_groups.assign(1, gid);
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<std::size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
        return;
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(found->pw_name, gid, groups.data(), &count) < 0)
            return;
    }
    groups.resize(static_cast<std::size_t>(count));
    cmd->user_groups = std::move(groups);
}

int proc_runner_start(Cmd* cmd) {
    {
        std::lock_guard<std::mutex> guard(cmd->lock);
        cmd->output.count = 0;
        cmd->output.mark = 0;
    }
    cmd->read_error = 0;
    if (launch(cmd) != 0)
        return -1;
    cmd->reader->refs.fetch_add(1);
    pthread_t thread;
    if (::pthread_create(&thread, nullptr, &reader_main, cmd) != 0) {
        cmd->reader->refs.fetch_sub(1);
        trace_printf("pthread_create failed");
        std::lock_guard<std::mutex> guard(cmd->lock);
        send_signal_locked(cmd, SIGKILL);
        forget_child(cmd);
        reap(cmd->pid);
        close_child_locked(cmd);
        return -1;
    }
    ::pthread_detach(thread);
    return 0;
}

int proc_runner_run(Cmd* cmd, const char* input) {
    cmd->output.count = 0;
    cmd->output.mark = 0;
    cmd->output_callback = nullptr;
    cmd->exit_callback = nullptr;
    if (launch(cmd) != 0)
        return -1;
    if (input) {
        const std::size_t length = std::strlen(input);
        if (::write(cmd->channel, input, length) != static_cast<ssize_t>(length) && trace_diagnostic_level() > 0)
            trace_printf("input write failed with %d for %s", errno, cmd->path);
    }
    int answer = 0;
    std::vector<char> buffer(read_size);
    char last_end = 0;  // the line end that closed the previous line, across chunks
    for (;;) {
        const long got = KT::read_eintr(cmd->channel, buffer.data(), buffer.size());
        if (got == 0 || (got < 0 && errno == EIO))
            break;
        if (got < 0) {
            answer = -1;
            break;
        }
        if (!cmd->line_callback) {
            dynarray_append(&cmd->output, buffer.data(), static_cast<std::size_t>(got));
            continue;
        }
        std::size_t start = 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
            const char c = buffer[i];
            if (c != '\r' && c != '\n') {
                last_end = 0;
                continue;
            }
            // CR LF or LF CR closes one line only.
            if (last_end != 0 && last_end != c && i == start && cmd->output.count == 0) {
                last_end = 0;
                start = i + 1;
                continue;
            }
            buffer[i] = '\0';
            dynarray_append(&cmd->output, buffer.data() + start, i - start + 1);
            cmd->line_callback(cmd);
            cmd->output.count = 0;
            last_end = c;
            start = i + 1;
        }
        if (start < static_cast<std::size_t>(got))
            dynarray_append(&cmd->output, buffer.data() + start, static_cast<std::size_t>(got) - start);
    }
    if (cmd->line_callback && cmd->output.count > 0) {
        dynarray_append(&cmd->output, nullptr, 1);
        cmd->line_callback(cmd);
    }
    forget_child(cmd);
    const int status = reap(cmd->pid);
    {
        std::lock_guard<std::mutex> guard(cmd->lock);
        close_child_locked(cmd);
    }
    decode_status(cmd, status);
    return answer;
}

int proc_runner_signal(Cmd* cmd, int sig) {
    std::lock_guard<std::mutex> guard(cmd->lock);
    return send_signal_locked(cmd, sig);
}

void proc_runner_stop(Cmd* cmd) {
    {
        std::lock_guard<std::mutex> guard(cmd->lock);
        auto* r = cmd->reader;
        if (!r->running || r->stop_stage != 0)
            return;
        send_signal_locked(cmd, SIGINT);
        r->stop_stage = 1;
        r->next_signal = steady::now() + std::chrono::milliseconds(cmd->stop_grace_ms);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(cmd->reader->wake_fd, &one, sizeof one);
}

namespace {

// Waits until every pid descriptor is readable (its process ended) or the
// time is up.
void wait_for_ends(const std::vector<int>& pidfds, std::chrono::milliseconds limit) {
    const auto end = steady::now() + limit;
    std::vector<pollfd> fds;
    for (int fd : pidfds)
        if (fd >= 0)
            fds.push_back({fd, POLLIN, 0});
    while (!fds.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - steady::now()).count();
        if (left <= 0)
            return;
        if (::poll(fds.data(), fds.size(), static_cast<int>(left)) < 0 && errno != EINTR)
            return;
        std::erase_if(fds, [](const pollfd& p) { return p.revents != 0; });
    }
}

}  // namespace

int proc_runner_end_all(std::chrono::milliseconds grace) {
    std::lock_guard<std::mutex> guard(children_lock());
    const auto& children = live_children();
    std::vector<int> pidfds;
    for (const auto& [cmd, child] : children)
        pidfds.push_back(child.pidfd);
    for (const int sig : {SIGINT, SIGTERM}) {
        for (const auto& [cmd, child] : children) {
            if (child.pidfd >= 0)
                ::syscall(SYS_pidfd_send_signal, child.pidfd, sig, nullptr, 0);
            else
                ::kill(child.pid, sig);
        }
        wait_for_ends(pidfds, grace);
    }
    // Whatever is left, the tools and what they started: their groups. No
    // listed child has been reaped (the readers wait for this lock), so no
    // group's id can have been reused.
    for (const auto& [cmd, child] : children)
        ::kill(-child.pid, SIGKILL);
    return static_cast<int>(children.size());
}

bool proc_runner_ended(Cmd* cmd) {
    std::lock_guard<std::mutex> guard(cmd->lock);
    return !cmd->reader->running;
}
