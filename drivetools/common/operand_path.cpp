/*
 * Opens and examines file operands with the real user's rights. vltool_open_operand splits the
 * path, opens the folder without following links, then opens the last element relative to that
 * descriptor, so a folder renamed or replaced meanwhile does not redirect the open. Inside the
 * credential callbacks errno is copied out at once and set again at the end, because switching the
 * credentials back may change it.
 */
#include "drivetools/common/operand_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/process.h"
#include "platform/foundation/folder_walk.h"

void vltool_split_path(const std::string& path, std::string* folder, std::string* name)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    const auto slash = p.rfind('/');
    // Tested after the trimming, so "//" ends here too. An empty path falls to the next branch and
    // gives "." with an empty name.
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
    return ns::openFolderNoFollowAt(AT_FDCWD, path, O_PATH);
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
        // An empty name means that the path was empty or just slashes: there is no element to open
        // beneath the folder.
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
