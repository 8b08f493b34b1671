// Test support for the file-system tests: a scratch tree under the
// temporary folder, and running a piece of a test in a child process with
// the privileges or the mount namespace that it needs.
//
// The child's answer is a text that the parent checks with the usual
// assertions; a child that cannot get what it needs answers "skip: why".
#pragma once

#include "base/tests/command_output.h"
#include "testing/mount_namespace.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>

namespace kt_test {

// A fresh folder (searchable by every user, so that an unprivileged child
// can reach the items below it), removed with everything in it.
class scratch_tree {
public:
    explicit scratch_tree(const char* tag = "fsops") {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/vl-" + tag + "-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp failed");
        root_ = pattern;
        ::chmod(root_.c_str(), 0755);
    }
    ~scratch_tree() {
        // Folders made unreadable by a test must be opened up to be removed.
        std::system(("chmod -R u+rwx " + shell_quote(root_) + " 2>/dev/null; rm -rf " + shell_quote(root_)).c_str());
    }
    scratch_tree(const scratch_tree&) = delete;
    scratch_tree& operator=(const scratch_tree&) = delete;

    const std::string& root() const { return root_; }
    std::string at(const std::string& relative) const { return relative.empty() ? root_ : root_ + "/" + relative; }

    std::string file(const std::string& relative, const std::string& content = "x") const {
        const std::string p = at(relative);
        std::ofstream out(p, std::ios::binary);
        out << content;
        if (!out)
            throw std::runtime_error("cannot write " + p);
        return p;
    }
    std::string dir(const std::string& relative, mode_t mode = 0755) const {
        const std::string p = at(relative);
        if (::mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
            throw std::runtime_error("cannot make " + p);
        ::chmod(p.c_str(), mode);
        return p;
    }
    // No permission bits at all: the item's owner (unless root) and every
    // other user are refused.
    std::string lock(const std::string& relative) const {
        const std::string p = at(relative);
        ::chmod(p.c_str(), 0);
        return p;
    }
    std::string link(const std::string& target, const std::string& relative) const {
        const std::string p = at(relative);
        if (::symlink(target.c_str(), p.c_str()) != 0)
            throw std::runtime_error("cannot link " + p);
        return p;
    }
    std::string fifo(const std::string& relative) const {
        const std::string p = at(relative);
        if (::mkfifo(p.c_str(), 0644) != 0)
            throw std::runtime_error("cannot make fifo " + p);
        return p;
    }

private:
    std::string root_;
};

// Runs body in a forked child and returns what it answered; "skip: ..."
// when setup refused, "child failed" when it crashed or threw.
inline std::string run_in_child(const std::function<bool(std::string& why)>& setup,
                                const std::function<std::string()>& body) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "child failed: pipe";
    const pid_t pid = ::fork();
    if (pid < 0)
        return "child failed: fork";
    if (pid == 0) {
        ::close(fds[0]);
        std::string answer;
        try {
            std::string why;
            answer = setup(why) ? body() : "skip: " + why;
        } catch (const std::exception& e) {
            answer = std::string("child failed: ") + e.what();
        } catch (...) {
            answer = "child failed: unknown exception";
        }
        const char* p = answer.data();
        std::size_t left = answer.size();
        while (left > 0) {
            const ssize_t n = ::write(fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            answer.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return "child failed: status " + std::to_string(status);
    return answer;
}

// The body runs without privileges: as the user "nobody" when we are root,
// so that permission checks apply (root passes them all).
inline std::string run_unprivileged(const std::function<std::string()>& body) {
    return run_in_child(
        [](std::string& why) {
            if (::geteuid() != 0)
                return true;
            if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                ::setresuid(65534, 65534, 65534) != 0) {
                why = std::string("cannot drop to user nobody: ") + std::strerror(errno);
                return false;
            }
            return true;
        },
        body);
}

// The body runs in a private mount namespace (a user namespace too when we
// are not root), where it may mount tmpfs and bind mounts that vanish with it.
inline std::string run_in_mount_namespace(const std::function<std::string()>& body) {
    return run_in_child(
        [](std::string& why) {
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            const int flags = uid == 0 ? CLONE_NEWNS : (CLONE_NEWUSER | CLONE_NEWNS);
            if (::unshare(flags) != 0) {
                why = std::string("unshare refused: ") + std::strerror(errno);
                return false;
            }
            if (uid != 0) {
                auto put = [](const char* file, const std::string& text) {
                    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
                    const bool ok = fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                    if (fd >= 0)
                        ::close(fd);
                    return ok;
                };
                put("/proc/self/setgroups", "deny");
                if (!put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                    !put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
                    why = "cannot map the user namespace";
                    return false;
                }
            }
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
                why = std::string("cannot make mounts private: ") + std::strerror(errno);
                return false;
            }
            velmora_test::drop_copied_scratch_mounts();
            return true;
        },
        body);
}

inline bool is_skip(const std::string& answer) { return answer.rfind("skip: ", 0) == 0; }

}  // namespace kt_test
