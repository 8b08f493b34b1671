#include "clone/setup/target_files.h"

#include "base/process.h"
#include "platform/foundation/plist.h"

#include <fcntl.h>
#include <unistd.h>

namespace KT::setup {

// The folder that holds `relative` (a path below root without "." or
// ".."), reached from root through folders opened without following a link.
std::optional<install_fs::Location> parent_inside(const std::string& root, const std::string& relative, bool create)
{
    install_fs::Location location;
    if (install_fs::openParent(root, install_fs::splitComponents("/" + relative), create, location))
        return std::nullopt;
    return location;
}

// The content of a regular file below root; nullopt for anything else
// (missing, a link, a folder).
std::optional<std::string> read_inside(const std::string& root, const std::string& relative, struct stat* info)
{
    auto location = parent_inside(root, relative, false);
    if (!location)
        return std::nullopt;
    const int fd = ::openat(location->parent.get(), location->name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    install_fs::FileDescriptor file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (16 << 20))
        return std::nullopt;
    std::string bytes;
    char buffer[8192];
    for (;;) {
        const long n = read_eintr(fd, buffer, sizeof buffer);
        if (n < 0)
            return std::nullopt;
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    if (info)
        *info = st;
    return bytes;
}

// Replaces the file below root as a whole (a reader sees the old content
// or the new one), creating missing folders; the file gets `mode`.
bool write_inside(const std::string& root, const std::string& relative, std::string_view bytes, mode_t mode)
{
    auto location = parent_inside(root, relative, true);
    if (!location)
        return false;
    // The folder is named through its descriptor, so that no link put in
    // its path meanwhile can move the write elsewhere.
    const std::string path = "/proc/self/fd/" + std::to_string(location->parent.get()) + "/" + location->name;
    return ns::writeFileAtomically(path, bytes, nullptr, mode);
}

bool present_inside(const std::string& root, const std::string& relative, bool folder)
{
    auto location = parent_inside(root, relative, false);
    if (!location)
        return false;
    struct stat st {};
    if (::fstatat(location->parent.get(), location->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return !folder || S_ISDIR(st.st_mode);
}

}  // namespace KT::setup
