#include "platform/foundation/folder_walk.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

}  // namespace ns
