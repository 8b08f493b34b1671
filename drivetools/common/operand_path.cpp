#include "drivetools/common/operand_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"

void vltool_split_path(const std::string& path, std::string* folder, std::string* name)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    if (p == "/") {
        folder->assign(1, '/');
        name->clear();
    } else if (slash == std::string::npos) {
        folder->assign(1, '.');
        *name = p;
    } else {
        *folder = p.substr(0, slash == 0 ? 1 : slash);
        *name = p.substr(slash + 1);
    }
}

int vltool_open_folder_nofollow(const std::string& path)
{
    if (path.empty()) {
        errno = ENOENT;
        return -1;
    }
    int current = ::open(path[0] == '/' ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (current < 0) return -1;
    std::size_t start = 0;
    while (start < path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string element = path.substr(start, end - start);
        start = end + 1;
        if (element.empty() || element == ".") continue;
        // O_PATH with O_NOFOLLOW would open a link itself; O_DIRECTORY then
        // refuses it with ENOTDIR, which is told apart from a file below.
        const int next = ::openat(current, element.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            int error = errno;
            struct stat st {};
            if (error == ENOTDIR && ::fstatat(current, element.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                error = ELOOP;
            ::close(current);
            errno = error;
            return -1;
        }
        ::close(current);
        current = next;
    }
    return current;
}

int vltool_open_operand_folder(const std::string& path, std::string* name)
{
    std::string folder;
    vltool_split_path(path, &folder, name);
    return vltool_open_folder_nofollow(folder);
}

int vltool_open_operand(const std::string& path, int flags, mode_t mode)
{
    int fd = -1;
    int error = 0;
    const bool as_caller = KT::with_real_user_credentials([&] {
        std::string name;
        const int folder = vltool_open_operand_folder(path, &name);
        if (folder < 0) {
            error = errno;
            return;
        }
        if (name.empty()) {
            error = EISDIR;
        } else {
            fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
            if (fd < 0) error = errno;
        }
        ::close(folder);
    });
    if (!as_caller) error = EPERM;
    if (fd < 0) errno = error;
    return fd;
}

int vltool_stat_operand(const std::string& path, struct stat* st)
{
    int result = -1;
    int error = 0;
    const bool as_caller = KT::with_real_user_credentials([&] {
        result = ::stat(path.c_str(), st);
        if (result != 0) error = errno;
    });
    if (!as_caller) {
        result = -1;
        error = EPERM;
    }
    if (result != 0) errno = error;
    return result;
}
