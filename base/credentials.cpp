#include "base/credentials.h"

#include <sys/fsuid.h>
#include <unistd.h>

namespace KT {

bool process_is_privileged()
{
    return geteuid() == 0 || getuid() != geteuid() || getgid() != getegid();
}

bool with_real_user_credentials(const std::function<void()>& fn)
{
    const uid_t realUser = ::getuid();
    if (::geteuid() != 0 || realUser == 0) {
        fn();
        return true;
    }
    const gid_t realGroup = ::getgid();
    // setfsuid/setfsgid act on the calling thread only (the other threads
    // keep root's rights meanwhile); the supplementary groups stay the
    // process's, which for a set-uid program are the user's own. They return the
    // previous value and report failure only by not changing it, so the
    // result is read back with an invalid id (-1), which changes nothing.
    const int oldGroup = ::setfsgid(realGroup);
    const int oldUser = ::setfsuid(realUser);
    const bool changed = ::setfsuid(static_cast<uid_t>(-1)) == static_cast<int>(realUser) &&
                         ::setfsgid(static_cast<gid_t>(-1)) == static_cast<int>(realGroup);
    auto restore = [&] {
        ::setfsuid(static_cast<uid_t>(oldUser));
        ::setfsgid(static_cast<gid_t>(oldGroup));
    };
    if (!changed) {
        restore();
        return false;
    }
    try {
        fn();
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return true;
}

}  // namespace KT
