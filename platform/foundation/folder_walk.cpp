#include "platform/foundation/folder_walk.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <string>

namespace ns {

int openFolderNoFollowAt(int start, std::string_view path, int flags)
{
    int current = !path.empty() && path.front() == '/' ? ::open("/", flags | O_DIRECTORY | O_CLOEXEC)
                                                        : ::openat(start, ".", flags | O_DIRECTORY | O_CLOEXEC);
    std::size_t at = 0;
    while (current >= 0 && at < path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string element(path.substr(at, end - at));
        at = end + 1;
        if (element.empty() || element == ".")
            continue;
        int next = ::openat(current, element.c_str(), flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        int error = errno;
        // O_PATH with O_NOFOLLOW opens a link itself, and O_DIRECTORY then
        // refuses it with ENOTDIR: told apart here from a file on the way.
        struct stat st {};
        if (next < 0 && error == ENOTDIR && ::fstatat(current, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            S_ISLNK(st.st_mode))
            error = ELOOP;
        ::close(current);
        errno = error;
        current = next;
    }
    return current;
}

namespace {

// Cleared once the kernel (or a seccomp filter) refuses openat2.
std::atomic<bool> openat2_usable{true};

bool has_parent_element(std::string_view path)
{
    std::size_t at = 0;
    while (at <= path.size()) {
        std::size_t end = path.find('/', at);
        if (end == std::string_view::npos)
            end = path.size();
        if (path.substr(at, end - at) == "..")
            return true;
        at = end + 1;
    }
    return false;
}

}  // namespace

int openFolderBeneath(int root, std::string_view relative, int flags)
{
    if ((!relative.empty() && relative.front() == '/') || has_parent_element(relative)) {
        errno = EXDEV;
        return -1;
    }
    if (openat2_usable.load(std::memory_order_relaxed)) {
        const std::string path = relative.empty() ? std::string(".") : std::string(relative);
        open_how how{};
        how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_CLOEXEC);
        how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
        for (int attempt = 0; attempt < 8; ++attempt) {
            const long fd = ::syscall(SYS_openat2, root, path.c_str(), &how, sizeof how);
            if (fd >= 0)
                return static_cast<int>(fd);
            // EAGAIN: a rename somewhere on the system raced the lookup.
            if (errno == EAGAIN)
                continue;
            if (errno != ENOSYS && errno != EPERM && errno != E2BIG)
                return -1;
            openat2_usable.store(false, std::memory_order_relaxed);
            break;
        }
    }
    return openFolderNoFollowAt(root, relative, flags);
}

std::string pathInHeldFolder(int folder, std::string_view name)
{
    std::string out = "/proc/self/fd/" + std::to_string(folder) + "/";
    if (name.empty())
        out += ".";
    else
        out += name;
    return out;
}

}  // namespace ns
