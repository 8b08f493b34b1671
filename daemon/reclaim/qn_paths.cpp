/*
 * Turns absolute path strings into open folder descriptors and removes trees relative to them.
 * Both openers split the path first and share one descent from the root; a descriptor and a name
 * then address an item. The openers report failure through errno, the removal through its return
 * value.
 */
#include "daemon/reclaim/qn_paths.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "backupconfig/copy/item_copy.h"
#include "platform/security/bundle_tree.h"

std::optional<std::vector<std::string>> qn_path_components(const std::string& path)
{
    if (path.size() < 2 || path.front() != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t at = 1;
    // Empty parts are dropped, so "/a//b/" yields "a" and "b"; after a trailing slash, at equals
    // the size and substr gives an empty part.
    while (at <= path.size()) {
        const auto slash = path.find('/', at);
        const std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        if (part == "." || part == "..") return std::nullopt;
        if (!part.empty()) parts.push_back(part);
        if (slash == std::string::npos) break;
        at = slash + 1;
    }
    // "//" passes the length check but leaves no component.
    if (parts.empty()) return std::nullopt;
    return parts;
}

namespace {

int openComponents(const std::vector<std::string>& parts, std::size_t count)
{
    const int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A count of 0 means the root itself, as for the parent of "/a"; the caller then owns this
    // descriptor.
    if (root < 0 || count == 0) return root;
    std::string relative;
    for (std::size_t i = 0; i < count; ++i) relative += (i ? "/" : "") + parts[i];
    const int fd = security::openFolderNoFollow(root, relative);
    // Saved because close may overwrite the errno callers read.
    const int error = errno;
    ::close(root);
    errno = error;
    return fd;
}

} // namespace

int qn_open_parent(const std::string& path, std::string* name)
{
    const auto parts = qn_path_components(path);
    if (!parts) {
        errno = EINVAL;
        return -1;
    }
    *name = parts->back();
    return openComponents(*parts, parts->size() - 1);
}

int qn_open_folder(const std::string& path)
{
    if (path == "/") return ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const auto parts = qn_path_components(path);
    if (!parts) {
        errno = EINVAL;
        return -1;
    }
    return openComponents(*parts, parts->size());
}

std::string qn_fd_path(int fd, const std::string& name)
{
    // Valid only in this process and while fd stays open.
    const std::string folder = "/proc/self/fd/" + std::to_string(fd);
    return name.empty() ? folder : folder + "/" + name;
}

int qn_remove_tree(int fd, const std::string& name)
{
    std::shared_ptr<KT::Error> error;
    if (KT::FS::Remove(KT::FS::Item::make(qn_fd_path(fd, name)), {}, &error)) return 0;
    // EIO stands in for a missing or zero code, so a failure is not returned as 0.
    return error && error->code != 0 ? static_cast<int>(error->code) : EIO;
}
