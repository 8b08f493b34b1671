/*
 * Walks a bundle's folder tree in a fixed order, hashes each regular file and hands folders, files
 * and links to a visitor. walkTree drives the rest: it lists a folder, classifies each name
 * without following links, and then recurses, calls digestRegularFile or tests a link with
 * linkStaysInside. An empty optional means success, and the first issue, from the walk or the
 * visitor, ends everything. Items are opened relative to an open folder descriptor, so the walk
 * does not depend on the current directory. The manifest and the signature are left out of what
 * the visitor sees.
 */
#include "platform/security/bundle_tree.h"
#include "platform/security/failure.h"

#include "platform/foundation/folder_walk.h"

#include "platform/crypto/digest.h"
#include "platform/foundation/file_descriptor.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace security {

namespace {

// Follows the kernel's limit on links met while resolving one path.
constexpr int kMaxLinkHops = 40;

using Fd = ns::FileDescriptor;

using detail::errnoText;

// Meant for what remains once regular files, folders and links have been sorted out; those would
// come back as "unknown kind".
const char* kindOf(mode_t mode)
{
    if (S_ISCHR(mode))
        return "a character device";
    if (S_ISBLK(mode))
        return "a block device";
    if (S_ISFIFO(mode))
        return "a FIFO";
    if (S_ISSOCK(mode))
        return "a socket";
    return "an item of unknown kind";
}

// The names in a folder, byte order, without "." and "..".
std::optional<std::vector<std::string>> folderNames(int dirFd, int& err)
{
    // Opening "." gives a separate open file with its own read position. The caller's dirFd is
    // therefore not moved, and closedir below closes only the copy.
    int copy = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) {
        err = errno;
        return std::nullopt;
    }
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        err = errno;
        ::close(copy);
        return std::nullopt;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call, because storing a name may change it too.
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            names.emplace_back(name);
        errno = 0;
    }
    // Taken before closedir, which may overwrite it. A listing that broke off is dropped whole, so
    // a partly read folder is never taken for a complete one.
    err = errno;
    ::closedir(dir);
    if (err != 0)
        return std::nullopt;
    // The order of readdir depends on the file system; sorting makes the visitor see the same tree
    // in the same order everywhere.
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

bool isCleanRelativePath(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    std::size_t start = 0;
    // Using <= lets the part after the last slash be checked as well; after it start is size + 1
    // and the loop ends. "a//b" fails on its empty middle part.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    // A NUL would end the path early in a system call, so "a\0b" would be checked as one name and
    // opened as another.
    return path.find('\0') == std::string_view::npos;
}

// More lenient than isCleanRelativePath: empty parts are dropped, so "/a//b/" gives "a" and "b",
// while "." and ".." are kept for the caller to interpret.
std::vector<std::string> splitPath(std::string_view path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > start)
            parts.emplace_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::string joinPath(std::string_view folder, std::string_view name)
{
    // No slash is put before a top-level name, which keeps paths relative to the bundle and
    // comparable with the manifest and signature paths.
    if (folder.empty())
        return std::string(name);
    std::string result(folder);
    result += '/';
    result += name;
    return result;
}

std::optional<std::string> readLinkAt(int dirFd, const std::string& name)
{
    std::string buffer(256, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer.data(), buffer.size());
        if (n < 0)
            return std::nullopt;
        // readlinkat cuts a long target silently and adds no NUL, so a completely filled buffer
        // may hold only part of it. Only a shorter result is trusted; otherwise the buffer doubles
        // from 256 up to 65536.
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            return buffer;
        }
        if (buffer.size() >= 65536) {
            errno = ENAMETOOLONG;
            return std::nullopt;
        }
        buffer.resize(buffer.size() * 2);
    }
}

int openFolderNoFollow(int dirFd, std::string_view relativePath)
{
    // Relative below dirFd, whatever the text starts with.
    while (!relativePath.empty() && relativePath.front() == '/')
        relativePath.remove_prefix(1);
    return ns::openFolderNoFollowAt(dirFd, relativePath, O_RDONLY);
}

// Replays how the kernel would resolve the target, and fails as soon as a step climbs above the
// bundle. For the link "a/b/l" the target "../../x" ends at "x" and passes, while "../../../x"
// meets ".." with nothing left to remove. linkPath must name at least one component, since its
// last one is removed unconditionally.
bool linkStaysInside(int bundleFd, const std::string& linkPath, const std::string& target)
{
    if (target.empty() || target.front() == '/')
        return false;
    // The resolved components so far: each one a real folder of the bundle
    // (links met on the way are replaced by their targets), so joining them
    // gives a path that the kernel resolves without following any link.
    std::vector<std::string> resolved = splitPath(linkPath);
    resolved.pop_back(); // the link itself; its target is relative to its folder
    std::deque<std::string> pending;
    for (auto& part : splitPath(target))
        pending.push_back(std::move(part));
    int hops = 0;
    // Past a missing item or a non-folder nothing can be reached any more:
    // go on lexically only, which is stricter than the kernel.
    bool unreachable = false;
    while (!pending.empty()) {
        std::string part = std::move(pending.front());
        pending.pop_front();
        if (part == ".")
            continue;
        if (part == "..") {
            if (resolved.empty())
                return false;
            resolved.pop_back();
            continue;
        }
        resolved.push_back(part);
        if (unreachable)
            continue;
        std::string path;
        for (const auto& r : resolved)
            path = joinPath(path, r);
        struct stat st;
        if (::fstatat(bundleFd, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            unreachable = true;
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            // Counts links over the whole resolution, so two links pointing at each other end in a
            // refusal and not in an endless loop.
            if (++hops > kMaxLinkHops)
                return false;
            auto inner = readLinkAt(bundleFd, path);
            if (!inner || inner->empty() || inner->front() == '/')
                return false;
            // The inner link's name makes way for its target, whose parts go before those still
            // waiting. With "d/l/c" and l pointing to "../e", pending becomes "..", "e", "c".
            resolved.pop_back();
            auto innerParts = splitPath(*inner);
            pending.insert(pending.begin(), innerParts.begin(), innerParts.end());
            continue;
        }
        // A non-folder is fine as the last part; with more parts to come the kernel would stop
        // here.
        if (!S_ISDIR(st.st_mode) && !pending.empty())
            unreachable = true;
    }
    return true;
}

std::optional<TreeIssue> digestRegularFile(int dirFd, const std::string& name, const std::string& relativePath,
                                           Digest256& digest)
{
    // O_NONBLOCK: a FIFO put in place of a file must not hang the check.
    Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    // O_NOFOLLOW makes a link in the last place fail with ELOOP. That and a vanished file count as
    // changes to the bundle, and other errors as trouble reading it.
    if (fd.get() < 0) {
        int e = errno;
        if (e == ELOOP)
            return TreeIssue{SignatureStatus::modified, relativePath + " is a symbolic link"};
        if (e == ENOENT)
            return TreeIssue{SignatureStatus::modified, relativePath + " was removed"};
        return TreeIssue{SignatureStatus::ioError, relativePath + ": " + errnoText(e)};
    }
    struct stat st;
    // The type is taken from the open descriptor and not from the name, so it describes the very
    // item that will be read even if the name is replaced meanwhile.
    if (::fstat(fd.get(), &st) != 0)
        return TreeIssue{SignatureStatus::ioError, relativePath + ": " + errnoText(errno)};
    if (S_ISDIR(st.st_mode))
        return TreeIssue{SignatureStatus::modified, relativePath + " is a folder"};
    if (!S_ISREG(st.st_mode))
        return TreeIssue{SignatureStatus::unsafeItem, relativePath + " is " + kindOf(st.st_mode)};
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags >= 0)
        ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    std::error_code ec;
    auto sum = crypto::digest_fd(crypto::Algorithm::sha256, fd.get(), ec);
    // The size is compared before the copy so that a sum of another length cannot run past the end
    // of digest, which is written only on success.
    if (!sum || sum->size() != digest.size())
        return TreeIssue{SignatureStatus::ioError, relativePath + ": " + ec.message()};
    std::copy(sum->begin(), sum->end(), digest.begin());
    return std::nullopt;
}

// bundleFd stays on the top folder through the whole recursion, because links are resolved from
// there, while dirFd and relativeFolder move down together.
std::optional<TreeIssue> walkTree(int bundleFd, int dirFd, const std::string& relativeFolder, TreeVisitor& visitor,
                                  int depth)
{
    if (depth > kMaxTreeDepth)
        return TreeIssue{SignatureStatus::unsafeItem, relativeFolder + ": folders nested too deep"};
    int err = 0;
    auto names = folderNames(dirFd, err);
    if (!names)
        return TreeIssue{SignatureStatus::ioError,
                         (relativeFolder.empty() ? std::string(".") : relativeFolder) + ": " + errnoText(err)};
    for (const auto& name : *names) {
        std::string path = joinPath(relativeFolder, name);
        // The whole relative path is compared, so a file that merely shares its last name with one
        // of these in another folder is still visited.
        if (path == kManifestPath || path == kSignaturePath)
            continue;
        struct stat st;
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int e = errno;
            if (e == ENOENT)
                continue; // gone while we looked: as if it never was
            return TreeIssue{SignatureStatus::ioError, path + ": " + errnoText(e)};
        }
        if (S_ISDIR(st.st_mode)) {
            // The visitor hears of a folder before its contents and can stop the walk without the
            // folder being opened.
            if (auto issue = visitor.folder(path))
                return issue;
            // If a link replaced the folder after the check above, O_NOFOLLOW makes this open fail
            // and the walk does not leave the bundle. One descriptor stays open per level, which
            // the depth limit bounds.
            Fd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (child.get() < 0)
                return TreeIssue{SignatureStatus::ioError, path + ": " + errnoText(errno)};
            if (auto issue = walkTree(bundleFd, child.get(), path, visitor, depth + 1))
                return issue;
        } else if (S_ISREG(st.st_mode)) {
            Digest256 digest;
            if (auto issue = digestRegularFile(dirFd, name, path, digest))
                return issue;
            if (auto issue = visitor.file(path, digest))
                return issue;
        } else if (S_ISLNK(st.st_mode)) {
            auto target = readLinkAt(dirFd, name);
            if (!target)
                return TreeIssue{SignatureStatus::ioError, path + ": " + errnoText(errno)};
            // The target is judged before the visitor sees the link, so visitor.link receives only
            // targets that stay inside the bundle.
            if (!linkStaysInside(bundleFd, path, *target))
                return TreeIssue{SignatureStatus::unsafeItem,
                                 path + " is a symbolic link leading out of the bundle (" + *target + ")"};
            if (auto issue = visitor.link(path, *target))
                return issue;
        } else {
            return TreeIssue{SignatureStatus::unsafeItem, path + " is " + kindOf(st.st_mode)};
        }
    }
    return std::nullopt;
}

} // namespace security
