// Test-side helpers for driving the logsift program: a scratch folder, logs
// written by the suite's trace logger, and the program run as a child
// process with its output captured.
#pragma once

#include "logsift/tests/decode_support.h"
#include "trace/format.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace logcli_test {

namespace fs = std::filesystem;

inline const char* logsift_path() { return VELMORA_BINARY_DIR "/logsift/logsift"; }

using temp_folder = logsift_test::scratch_dir;

// The next microsecond of the system clock, so that two records never share
// a time stamp (the merge breaks ties by input order).
inline void next_microsecond() {
    const auto now = [] {
        return std::chrono::duration_cast<std::chrono::microseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const auto start = now();
    while (now() == start) {
    }
}

// A log written by the suite's trace logger with a 1 MiB buffer (open_logger
// also makes the rejects sidecar beside it).
inline void write_trace_log(const fs::path& file, const std::function<void(KT::trace::logger&)>& fill,
                            std::uint8_t threshold = 7) {
    logsift_test::write_log(file, fill, threshold, 1 << 20);
}

// The declaration records a program writes for its own names.
inline void declare_subsystem(KT::trace::logger& log, std::uint16_t subsystem, const char* name) {
    log.write(3, 1, 0, "%u=%s", std::uint64_t{subsystem}, name);
}
inline void declare_event(KT::trace::logger& log, std::uint16_t subsystem, std::uint16_t event, const char* name) {
    log.write(3, 2, 0, "%u=%s", KT::trace::format::event_key(subsystem, event), name);
}

using logsift_test::read_file;

inline std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

// The message part of a plain line "<time> <tag> <message>" (no colour, no
// group indentation); empty when there is none.
inline std::string message_of(const std::string& line) {
    const std::size_t tag_end = line.find("] ");
    return tag_end == std::string::npos ? std::string() : line.substr(tag_end + 2);
}
inline std::string tag_of(const std::string& line) {
    const std::size_t open = line.find(" [");
    const std::size_t close = line.find(']', open);
    if (open == std::string::npos || close == std::string::npos)
        return {};
    return line.substr(open + 1, close - open);
}

// A logsift child process with piped standard output and error. Reading is
// always bounded by a deadline, so a hung child fails the test instead of
// hanging it.
class child {
public:
    child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
        int out[2], err[2];
        if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

        std::vector<std::string> words{logsift_path()};
        words.insert(words.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (std::string& w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);

        // The environment of the test, with its locale pinned (counts are
        // printed in the environment's locale) and the given overrides.
        std::map<std::string, std::string> vars;
        for (char** e = environ; *e; ++e) {
            const std::string kv = *e;
            const std::size_t eq = kv.find('=');
            if (eq != std::string::npos)
                vars[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        vars.erase("LANG");
        vars.erase("LANGUAGE");
        vars["LC_ALL"] = "C";
        for (const auto& [k, v] : env)
            vars[k] = v;
        std::vector<std::string> env_words;
        for (const auto& [k, v] : vars)
            env_words.push_back(k + "=" + v);
        std::vector<char*> envp;
        for (std::string& w : env_words)
            envp.push_back(w.data());
        envp.push_back(nullptr);

        const int rc = ::posix_spawn(&pid_, logsift_path(), &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ::close(err[1]);
        out_fd_ = out[0];
        err_fd_ = err[0];
        if (rc != 0)
            throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
    }
    ~child() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            int status;
            ::waitpid(pid_, &status, 0);
        }
        if (out_fd_ >= 0)
            ::close(out_fd_);
        if (err_fd_ >= 0)
            ::close(err_fd_);
    }
    child(const child&) = delete;
    child& operator=(const child&) = delete;

    // Reads what is there until `done` says enough or the deadline passes.
    // Answers whether `done` was satisfied.
    bool read_until(const std::function<bool(const std::string& out, const std::string& err)>& done,
                    std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done(out_, err_)) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || (out_fd_ < 0 && err_fd_ < 0))
                return done(out_, err_);
            pump(static_cast<int>(left.count()));
        }
        return true;
    }

    // Reads to the end of both pipes and reaps the child; -1 when it did not
    // end within the limit (it is then killed).
    int wait(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        read_until([this](const std::string&, const std::string&) { return out_fd_ < 0 && err_fd_ < 0; }, limit);
        if (out_fd_ >= 0 || err_fd_ >= 0) {
            ::kill(pid_, SIGKILL);
        }
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        if (out_fd_ >= 0 || err_fd_ >= 0)
            return -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    void pump(int timeout_ms) {
        pollfd fds[2];
        int n = 0;
        if (out_fd_ >= 0)
            fds[n++] = {out_fd_, POLLIN, 0};
        if (err_fd_ >= 0)
            fds[n++] = {err_fd_, POLLIN, 0};
        if (::poll(fds, static_cast<nfds_t>(n), timeout_ms) <= 0)
            return;
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
            int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
            std::string& text = fds[i].fd == out_fd_ ? out_ : err_;
            if (got > 0) {
                text.append(buf, static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                ::close(fd);
                fd = -1;
            }
        }
    }

    pid_t pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
};

struct run_result {
    int status = -1;
    std::string out;
    std::string err;
};

inline run_result run_logsift(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    child c(args, env);
    run_result r;
    r.status = c.wait();
    r.out = c.out();
    r.err = c.err();
    return r;
}

// Runs a shell command line built by the test itself (fixed tools, paths
// of the temporary folder, quoted) and gives its standard output.
inline std::string shell(const std::string& command, int* status = nullptr) {
    return velmora_test::command_output(command, status);
}

inline std::string quoted(const std::string& s) { return velmora_test::shell_quote(s); }

// Sets a file's modification time to `seconds_ago` before now.
inline void set_age(const fs::path& file, long seconds_ago) {
    const timespec now{static_cast<time_t>(std::time(nullptr) - seconds_ago), 0};
    const timespec times[2] = {now, now};
    if (::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        throw std::runtime_error("utimensat failed for " + file.string());
}

}  // namespace logcli_test
