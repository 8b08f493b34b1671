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

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velmora_test {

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
    return true;
}

} // namespace velmora_test
