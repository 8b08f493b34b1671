/*
 * Recursively checks a folder tree before an erase, stopping at the first refusal. Each level
 * lists its folder through a duplicated descriptor and opens subfolders without following links,
 * so the walk stays on the given volume. Links, devices and other special items pass unchecked.
 */
#include "platform/security/erase_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace security {

namespace {

bool erasableBelow(int fd, dev_t device, int depth, std::optional<dev_t> systemDevice)
{
    // The top folder is depth 0, so a folder at depth 257 makes the answer false.
    if (depth > 256) return false;
    const int listing = ::dup(fd);
    if (listing < 0) return false;
    DIR* dir = ::fdopendir(listing);
    if (!dir) {
        ::close(listing);
        return false;
    }
    bool ok = true;
    while (ok) {
        errno = 0;
        const struct dirent* entry = ::readdir(dir);
        if (!entry) {
            // readdir returns null both at the end and on error; errno, zeroed before the call,
            // tells them apart.
            ok = errno == 0;
            break;
        }
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            // An item that vanished after being listed no longer matters.
            ok = errno == ENOENT;
            continue;
        }
        if (S_ISREG(st.st_mode)) {
            ok = ::faccessat(fd, name.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) == 0 &&
                 !(systemDevice && st.st_uid == 0 && st.st_dev == *systemDevice);
        } else if (S_ISDIR(st.st_mode) && st.st_dev == device) {
            const int sub = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // Checking "." through sub tests the folder actually opened, even if its name has
            // since changed hands.
            ok = sub >= 0 && ::faccessat(sub, ".", W_OK | X_OK, AT_EACCESS) == 0 &&
                 erasableBelow(sub, device, depth + 1, systemDevice);
            if (sub >= 0) ::close(sub);
        }
    }
    ::closedir(dir);
    return ok;
}

} // namespace

bool treeErasable(int folderFd, dev_t device, std::optional<dev_t> systemDevice)
{
    return erasableBelow(folderFd, device, 0, systemDevice);
}

} // namespace security
