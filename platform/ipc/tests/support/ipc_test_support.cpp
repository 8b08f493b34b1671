/*
 * Starts helper programs for the tests, collects their output and exit status, and lets a test
 * wait for state that callbacks change. runTool goes through spawn, readAll and waitForExit in
 * that order: reading to the end before reaping keeps a child from blocking forever on a full
 * pipe. Signal runs changes and tests conditions under one mutex.
 */
#include "platform/ipc/tests/ipc_test_support.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace ipctest {

namespace {

// Decimal text of n into buf (async-signal-safe); returns the end.
char* formatNumber(char* buf, long n)
{
    char tmp[24];
    int len = 0;
    // Digits come out lowest first, 407 as 7, 0, 4, and are reversed below. Testing after the
    // first pass gives "0" for zero; n must not be negative.
    do {
        tmp[len++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    while (len > 0) *buf++ = tmp[--len];
    *buf = '\0';
    return buf;
}

} // namespace

Child spawn(const SpawnOptions& options)
{
    // Everything the child needs is built before fork: after it, only
    // async-signal-safe calls.
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "LISTEN_", 7) == 0) continue;
        envStrings.emplace_back(*e);
    }
    for (const auto& e : options.env) envStrings.push_back(e);
    // These pointers lead into envStrings, which must not grow from here on.
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    // Listed in envp now but completed by the child, whose pid exists only after the fork.
    char listenPid[48] = "LISTEN_PID=";
    if (options.listenPidIsChild) envp.push_back(listenPid);
    envp.push_back(nullptr);
    std::vector<std::string> argStrings = options.argv;
    std::vector<char*> argv;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(out[1], 1);
        // Sources first moved above every target, so that placing one
        // target never overwrites another's source.
        std::vector<std::pair<int, int>> moved;
        // With 3 taken from 4 and 4 from 3, a direct dup2 would lose the old 3 before it was
        // copied. Targets must stay below 100, where the copies begin.
        for (const auto& [target, source] : options.fds) {
            const int high = ::fcntl(source, F_DUPFD, 100);
            moved.emplace_back(target, high);
        }
        for (const auto& [target, high] : moved) {
            ::dup2(high, target); // dup2 clears close-on-exec on target
            ::close(high);
        }
        if (options.listenPidIsChild) formatNumber(listenPid + std::strlen("LISTEN_PID="), ::getpid());
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The caller now owns both: the pid to reap and the read end to close, which readAll does.
    return Child{pid, out[0]};
}

int waitForExit(pid_t pid)
{
    int status = 0;
    // A signal may interrupt the wait, which is then repeated. The result is the raw wait status,
    // to be read with WIFEXITED and the like.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

std::string readAll(int fd)
{
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

std::optional<std::string> runTool(const std::vector<std::string>& argv)
{
    SpawnOptions options;
    options.argv = argv;
    if (!argv.empty() && argv[0].find('/') == std::string::npos) {
        // Resolve through PATH ourselves: spawn uses execve.
        const char* path = std::getenv("PATH");
        std::string dirs = path ? path : "/usr/bin:/bin";
        std::size_t start = 0;
        for (;;) {
            const auto colon = dirs.find(':', start);
            // For the last entry colon is npos, and the oversized count makes substr take the
            // rest.
            std::string dir = dirs.substr(start, colon - start);
            std::string candidate = dir + "/" + argv[0];
            if (::access(candidate.c_str(), X_OK) == 0) {
                options.argv[0] = candidate;
                break;
            }
            if (colon == std::string::npos) return std::nullopt;
            start = colon + 1;
        }
    }
    Child child = spawn(options);
    std::string out = readAll(child.stdoutFd);
    const int status = waitForExit(child.pid);
    // A failed exec ends here too, as exit status 127.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

void Signal::notify(std::function<void()> change)
{
    {
        std::lock_guard lock(mutex_);
        if (change) change();
    }
    cv_.notify_all();
}

bool Signal::waitFor(const std::function<bool()>& pred, std::chrono::seconds limit)
{
    // pred runs with the mutex held, so it must not lock it again. The result is false if pred
    // still fails at the time limit.
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, pred);
}

} // namespace ipctest
