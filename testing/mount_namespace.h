// Test support: moves the test process into a mount namespace of its own,
// with every mount private, so that what the test mounts is seen by it (and
// its children, findmnt included) and by nobody else. Answers a reason text
// instead of failing, for a machine that refuses:
//
//     std::string why;
//     if (!velmora_test::enter_private_mount_namespace(why)) GTEST_SKIP() << why;
//
// Call it first in a test: unsharing the mount namespace needs a process of
// one thread.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace velmora_test {

// A mount point as /proc/self/mountinfo writes it, with its octal escapes
// ("\040" for a blank) decoded.
inline std::string decode_mountinfo_field(const std::string& field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() &&
            std::all_of(field.begin() + static_cast<long>(i) + 1, field.begin() + static_cast<long>(i) + 4,
                        [](char c) { return c >= '0' && c <= '7'; })) {
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// A new mount namespace starts with a copy of every mount, those that
// other tests made in their scratch folders too. A copy keeps its file
// system alive after the other test unmounts it, and with it the claim on
// its device, so that test's next exclusive open of the device fails
// (EBUSY) for as long as this namespace lives. Detaches, in this namespace
// only, every mount below the temporary folder; call it right after the
// unshare, before the test mounts anything of its own.
inline void drop_copied_scratch_mounts()
{
    std::error_code ec;
    std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    if (ec) return;
    temp = std::filesystem::weakly_canonical(temp, ec);
    if (ec || temp == "/") return;
    const std::string below = temp.string() + "/";
    std::vector<std::string> points;
    std::ifstream table("/proc/self/mountinfo");
    for (std::string line; std::getline(table, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (!(fields >> id >> parent >> device >> root >> point)) continue;
        point = decode_mountinfo_field(point);
        if (point.compare(0, below.size(), below) == 0) points.push_back(point);
    }
    // Deepest first; a mount stacked on another at one point is listed once
    // for each layer.
    std::sort(points.begin(), points.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    for (const auto& point : points) ::umount2(point.c_str(), MNT_DETACH);
}

inline bool enter_private_mount_namespace(std::string& why_not)
{
    if (::geteuid() != 0) {
        why_not = "loop devices and mounts need root";
        return false;
    }
    if (::unshare(CLONE_NEWNS) != 0) {
        why_not = std::string("no private mount namespace: ") + std::strerror(errno);
        return false;
    }
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why_not = std::string("cannot make the mounts private: ") + std::strerror(errno);
        return false;
    }
    drop_copied_scratch_mounts();
    return true;
}

// The calling thread alone in a mount namespace of its own, every mount
// private, for as long as the object lives; then back in the namespace it
// came from, in the folder it was in. For a test whose process already
// runs other threads (a Qt application): what it mounts meanwhile is seen
// by this thread and the children it starts, no other thread of the
// process, and nobody else. Needs root.
//
//     velmora_test::ThreadMountNamespace own;
//     if (!own.entered()) GTEST_SKIP() << own.why();
class ThreadMountNamespace {
public:
    ThreadMountNamespace()
    {
        if (::geteuid() != 0) {
            why_ = "mounts need root";
            return;
        }
        previous_ = ::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC);
        folder_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (previous_ < 0 || folder_ < 0) {
            why_ = std::string("cannot keep the thread's namespace: ") + std::strerror(errno);
            return;
        }
        if (::unshare(CLONE_NEWNS) != 0) {
            why_ = std::string("no private mount namespace: ") + std::strerror(errno);
            return;
        }
        entered_ = true;
        if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            why_ = std::string("cannot make the mounts private: ") + std::strerror(errno);
            return;
        }
        drop_copied_scratch_mounts();
        ready_ = true;
    }
    ~ThreadMountNamespace()
    {
        // Back where the thread came from; the namespace, with what was
        // mounted in it, goes with its last thread.
        if (entered_ && ::setns(previous_, CLONE_NEWNS) == 0 && folder_ >= 0) (void)::fchdir(folder_);
        if (previous_ >= 0) ::close(previous_);
        if (folder_ >= 0) ::close(folder_);
    }
    ThreadMountNamespace(const ThreadMountNamespace&) = delete;
    ThreadMountNamespace& operator=(const ThreadMountNamespace&) = delete;

    bool entered() const { return ready_; }
    const std::string& why() const { return why_; }

private:
    int previous_ = -1;
    int folder_ = -1;
    bool entered_ = false;
    bool ready_ = false;
    std::string why_;
};

} // namespace velmora_test
