#include "base/run_tool.h"

#include "base/process.h"
#include "base/spawn_support.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include <utf8.h>

namespace KT {
namespace {

using detail::close_fd;
using Clock = std::chrono::steady_clock;

// A pipe whose ends are close-on-exec and above the standard descriptors.
bool make_pipe(int& read_end, int& write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    read_end = detail::fd_above_stdio(fds[0]);
    write_end = detail::fd_above_stdio(fds[1]);
    if (read_end < 0 || write_end < 0) {
        close_fd(read_end);
        close_fd(write_end);
        return false;
    }
    return true;
}

// write(2) to a pipe whose reader may be gone, without the SIGPIPE that
// would end the whole process: the signal is blocked in this thread for the
// call and a SIGPIPE that the call raised is taken off the pending set.
long write_without_sigpipe(int fd, const void* data, size_t length)
{
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    ssize_t n = write(fd, data, length);
    int saved = errno;
    if (n < 0 && saved == EPIPE && !was_pending) {
        timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
    errno = saved;
    return n;
}

int status_for_start_error(int error)
{
    return error == ENOENT || error == ENOTDIR ? KTRunToolNotFound : KTRunToolNotExecutable;
}

// One captured stream of the tool.
struct capture {
    int fd = -1;
    ns::Data data;

    // Reads what is there; false at the end of the stream (closed then).
    bool read_some()
    {
        char chunk[65536];
        for (;;) {
            ssize_t n = read(fd, chunk, sizeof chunk);
            if (n > 0) {
                data.append(chunk, static_cast<size_t>(n));
                if (static_cast<size_t>(n) < sizeof chunk)
                    return true;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EAGAIN)
                return true;
            close_fd(fd);
            return false;
        }
    }
};

// Stops a tool that passed its time limit: SIGTERM, then SIGKILL when it has
// not ended after the grace period. Returns once it is reaped.
void stop_tool(pid_t pid, int pidfd, double grace_seconds)
{
    kill(pid, SIGTERM);
    bool reaped = false;
    int status = 0;
    auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(std::max(grace_seconds, 0.0)));
    while (!detail::child_has_ended(pid, pidfd, reaped, status)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            kill(pid, SIGKILL);
            break;
        }
        pollfd fd{pidfd, POLLIN, 0};
        poll(&fd, pidfd >= 0 ? 1 : 0, static_cast<int>(std::min<long long>(left + 1, pidfd >= 0 ? 60'000 : 10)));
    }
    if (!reaped)
        detail::reap_child(pid);
}

} // namespace

tool_result run_tool(const std::string& launch_path, const std::vector<std::string>& arguments, const ns::Data& input,
    ns::Data* standard_output, ns::Data* standard_error, const tool_options& options)
{
    tool_result result;

    std::vector<std::string> argument_strings;
    argument_strings.reserve(arguments.size() + 1);
    argument_strings.push_back(launch_path);
    argument_strings.insert(argument_strings.end(), arguments.begin(), arguments.end());
    c_string_vector argv(std::move(argument_strings));
    c_string_vector envp(options.environment ? *options.environment : default_child_environment());

    // Child-side ends, parent-side ends.
    int child_in = -1, child_out = -1, child_err = -1;
    int input_fd = -1;
    capture out, err;
    auto close_all = [&] {
        close_fd(child_in);
        close_fd(child_out);
        close_fd(child_err);
        close_fd(input_fd);
        close_fd(out.fd);
        close_fd(err.fd);
    };

    bool pipes_ok = true;
    if (!input.empty())
        pipes_ok = make_pipe(child_in, input_fd);
    else
        child_in = detail::fd_above_stdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (pipes_ok && standard_output != nullptr)
        pipes_ok = make_pipe(out.fd, child_out);
    if (pipes_ok && standard_error != nullptr)
        pipes_ok = make_pipe(err.fd, child_err);
    if (!pipes_ok) {
        result.error = errno;
        result.status = KTRunToolNotExecutable;
        close_all();
        return result;
    }

    posix_spawn_file_actions_t actions;
    int error = posix_spawn_file_actions_init(&actions);
    if (error == 0) {
        // The originals are close-on-exec; the copies on 0, 1 and 2 are not.
        if (child_in >= 0)
            error = posix_spawn_file_actions_adddup2(&actions, child_in, 0);
        if (error == 0 && child_out >= 0)
            error = posix_spawn_file_actions_adddup2(&actions, child_out, 1);
        if (error == 0 && child_err >= 0)
            error = posix_spawn_file_actions_adddup2(&actions, child_err, 2);
        if (error == 0)
            error = detail::add_close_others(&actions);
    }
    // The child inherits the calling thread's scheduling policy and nice
    // value, so a tool run from a background queue runs in the background.
    detail::spawn_attributes attributes;
    if (error == 0)
        error = attributes.init_error();
    pid_t pid = -1;
    if (error == 0)
        error = posix_spawn(&pid, launch_path.c_str(), &actions, attributes.get(), argv.get(), envp.get());
    posix_spawn_file_actions_destroy(&actions);
    close_fd(child_in);
    close_fd(child_out);
    close_fd(child_err);
    if (error != 0) {
        result.error = error;
        result.status = status_for_start_error(error);
        close_all();
        return result;
    }

    int pidfd = detail::open_pid_descriptor(pid);
    bool reaped = false;
    int status = 0;
    for (capture* c : {&out, &err})
        if (c->fd >= 0)
            KT::detail::set_nonblocking(c->fd);
    if (input_fd >= 0)
        KT::detail::set_nonblocking(input_fd);

    const bool limited = options.time_limit > 0;
    const auto deadline = limited ? Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                       std::chrono::duration<double>(options.time_limit))
                                  : Clock::time_point::max();
    size_t written = 0;
    bool timed_out = false;
    for (;;) {
        if (detail::child_has_ended(pid, pidfd, reaped, status))
            break;
        int timeout_ms = -1;
        if (limited) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0) {
                timed_out = true;
                break;
            }
            timeout_ms = static_cast<int>(std::min<long long>(left + 1, 60'000));
        }
        if (pidfd < 0)
            timeout_ms = timeout_ms < 0 ? 20 : std::min(timeout_ms, 20);

        pollfd fds[4] = {
            {input_fd, POLLOUT, 0},
            {out.fd, POLLIN, 0},
            {err.fd, POLLIN, 0},
            {pidfd, POLLIN, 0},
        };
        int ready = poll(fds, 4, timeout_ms);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (input_fd >= 0 && fds[0].revents != 0) {
            // All of the input, then end of file, so that the tool reads to
            // its end; a tool that stops reading early gets no more.
            long n = write_without_sigpipe(input_fd, input.bytes() + written, input.length() - written);
            if (n > 0)
                written += static_cast<size_t>(n);
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.length())
                close_fd(input_fd);
        }
        if (out.fd >= 0 && fds[1].revents != 0)
            out.read_some();
        if (err.fd >= 0 && fds[2].revents != 0)
            err.read_some();
    }
    close_fd(input_fd);

    if (timed_out) {
        stop_tool(pid, pidfd, options.kill_grace);
        close_fd(pidfd);
        close_all();
        result.end = tool_end::timed_out;
        result.status = KTRunToolTimedOut;
        return result;
    }

    // Everything the tool wrote before it ended is in the pipes now. A
    // process the tool left behind may still hold them open; its later
    // output is not the tool's, so the pipes are emptied without waiting.
    for (capture* c : {&out, &err})
        if (c->fd >= 0)
            c->read_some();
    if (!reaped)
        status = detail::reap_child(pid);
    close_fd(pidfd);
    close_all();

    if (status == detail::lost_wait_status) {
        result.end = tool_end::status_lost;
        result.status = KTRunToolStatusLost;
        return result;
    }
    if (WIFSIGNALED(status)) {
        result.end = tool_end::signaled;
        result.status = 128 + WTERMSIG(status);
    } else {
        result.end = tool_end::exited;
        result.status = WEXITSTATUS(status);
    }
    if (standard_output != nullptr)
        *standard_output = std::move(out.data);
    if (standard_error != nullptr)
        *standard_error = std::move(err.data);
    return result;
}

} // namespace KT

int KTRunTool(const std::string& launch_path, const std::vector<std::string>& arguments, const ns::Data& input,
    ns::Data* standard_output, ns::Data* standard_error, double time_limit)
{
    KT::tool_options options;
    options.time_limit = time_limit;
    return KT::run_tool(launch_path, arguments, input, standard_output, standard_error, options).status;
}

namespace NSTask {

bool runTaskAtPath(const std::string& path, const std::vector<std::string>& arguments, const ns::Data* input,
    int* status, ns::Data* output, bool ignoreErrorOutput)
{
    ns::Data out, err;
    KT::tool_result result =
        KT::run_tool(path, arguments, input ? *input : ns::Data(), &out, ignoreErrorOutput ? nullptr : &err);
    if (status != nullptr)
        *status = result.status;
    if (!result.ran() || result.status == 10)
        return false;
    if (output != nullptr) {
        if (err.empty())
            *output = std::move(out);
        else if (out.empty())
            *output = std::move(err);
        else {
            ns::Data combined(out.bytes(), out.length());
            combined.append(err.bytes(), err.length());
            *output = std::move(combined);
        }
    }
    return true;
}

std::optional<ns::Data> outputDataForTaskAtPath(const std::string& path, const std::vector<std::string>& arguments,
    const ns::Data* inputData, bool ignoreErrorOutput)
{
    ns::Data output;
    if (!runTaskAtPath(path, arguments, inputData, nullptr, &output, ignoreErrorOutput))
        return std::nullopt;
    return output;
}

std::string outputStringForTaskAtPath(const std::string& path, const std::vector<std::string>& arguments,
    bool ignoreErrorOutput)
{
    std::optional<ns::Data> output = outputDataForTaskAtPath(path, arguments, nullptr, ignoreErrorOutput);
    if (!output || output->empty())
        return {};
    std::string_view bytes = output->view();
    // Text that is not UTF-8 is no answer, as for a tool that printed
    // nothing.
    if (!utf8::is_valid(bytes.begin(), bytes.end()))
        return {};
    return std::string(bytes);
}

} // namespace NSTask
