/*
 * Copies, removes, creates and re-owns items in folder trees by working from open folder
 * descriptors plus a single name, so a path string serves only to open the starting root and to
 * label errors. openParent walks to the folder that holds an item and hands back its descriptor
 * and the last name, which is the pair that removal and copying work on. Copying recurses from
 * copyItem through copyFolderItems and copyChild back to copyItem, and removal alternates between
 * removeItem and removeFolderItems. Each folder walk first takes a full name list from listFolder.
 * Errors stop a copy or removal at once and leave what was already done in place, whereas
 * chownTree carries on past them.
 */
#include "appframework/install_file_operations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace KT::install_fs {

namespace {

// O_NOFOLLOW guards just the last component of the path given to openat, so these flags protect a
// walk only when each call gets one name without a slash.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr std::string_view kUserNamespace = "user.";

FileError errorAt(int code, const std::string& path) { return FileError{code, path}; }

// Avoids a double slash: "/" and "a" give "/a", "/x" and "a" give "/x/a". An empty parent gives
// the bare name.
std::string childPath(const std::string& parent, const std::string& name) {
    if (parent.empty() || parent.back() == '/') {
        return parent + name;
    }
    return parent + "/" + name;
}

// Returns 0 once all bytes are out, otherwise the errno value. A short write is continued: if 4 of
// 10 bytes are taken, the next call offers the remaining 6.
int writeAll(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t n = write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Copies from the source's current offset until read gives 0, through a 1 MiB buffer. A read
// interrupted by a signal is repeated, not reported.
int copyContents(int from, int to) {
    std::vector<char> buffer(1 << 20);
    for (;;) {
        const ssize_t n = read(from, buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return 0;
        }
        if (int rc = writeAll(to, buffer.data(), static_cast<std::size_t>(n)); rc != 0) {
            return rc;
        }
    }
}

// Copies the "user." attributes except skip. Other namespaces (ACLs, file
// capabilities, security labels) are left behind: they would hand the
// source owner's choices to a root-owned copy.
int copyAttributes(int from, int to, const std::string& skip) {
    ssize_t size = flistxattr(from, nullptr, 0);
    if (size < 0) {
        // A source file system without extended attributes has nothing to copy, which counts as
        // success.
        return errno == ENOTSUP ? 0 : errno;
    }
    // The extra byte keeps the buffer from being empty: with size 0 the second call would again
    // only report the needed length. A list that has grown past the buffer meanwhile fails with
    // ERANGE, which is returned.
    std::vector<char> names(static_cast<std::size_t>(size) + 1);
    size = flistxattr(from, names.data(), names.size());
    if (size < 0) {
        return errno == ENOTSUP ? 0 : errno;
    }
    std::vector<char> value;
    // The list is a run of names, each ended by a zero byte. For "user.a" and "user.b" size is 14
    // and at goes 0, 7, 14.
    for (std::size_t at = 0; at < static_cast<std::size_t>(size);) {
        const std::string name(names.data() + at);
        at += name.size() + 1;
        if (!std::string_view(name).starts_with(kUserNamespace) || name == skip) {
            continue;
        }
        ssize_t length = fgetxattr(from, name.c_str(), nullptr, 0);
        if (length < 0) {
            if (errno == ENODATA) {
                continue; // removed meanwhile
            }
            return errno;
        }
        // One byte more than needed, so that an empty value is really read instead of being asked
        // for its length again.
        value.resize(static_cast<std::size_t>(length) + 1);
        length = fgetxattr(from, name.c_str(), value.data(), value.size());
        if (length < 0) {
            if (errno == ENODATA) {
                continue;
            }
            return errno;
        }
        // A destination that cannot hold the attribute loses it without an error. Other failures,
        // such as a lack of space, end the copy.
        if (fsetxattr(to, name.c_str(), value.data(), static_cast<std::size_t>(length), 0) != 0 &&
            errno != ENOTSUP) {
            return errno;
        }
    }
    return 0;
}

// Declared ahead because copyChild reaches it again through copyItem.
FileError copyFolderItems(int source, int destination, const std::string& pathForErrors,
                          const std::string& skipAttribute);

// Copies the item name of the folder source into the folder destination.
FileError copyChild(int source, int destination, const std::string& name, const std::string& pathForErrors,
                    const std::string& skipAttribute) {
    struct stat st {};
    if (fstatat(source, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errorAt(errno, pathForErrors);
    }
    if (S_ISLNK(st.st_mode)) {
        // Room for the reported length plus 2, or 257 bytes when the size is given as 0.
        // readlinkat adds no zero byte and cuts silently, so only a result shorter than the buffer
        // is known to be complete. A 5-byte target gets 7 bytes and its terminator at index 5; a
        // filled buffer is doubled and read again.
        std::vector<char> target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : 255) + 2);
        for (;;) {
            const ssize_t n = readlinkat(source, name.c_str(), target.data(), target.size());
            if (n < 0) {
                return errorAt(errno, pathForErrors);
            }
            if (static_cast<std::size_t>(n) < target.size()) {
                target[static_cast<std::size_t>(n)] = '\0';
                break;
            }
            target.resize(target.size() * 2);
        }
        if (symlinkat(target.data(), destination, name.c_str()) != 0) {
            return errorAt(errno, pathForErrors);
        }
        return {};
    }
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
        return errorAt(ENOTSUP, pathForErrors);
    }
    // The item may have been replaced since fstatat. O_NONBLOCK keeps the open from hanging on a
    // FIFO put there, and O_NOCTTY keeps a terminal from becoming the controlling one.
    const int flags = S_ISDIR(st.st_mode) ? kDirectoryFlags : (O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    FileDescriptor child(openat(source, name.c_str(), flags));
    if (!child.valid()) {
        return errorAt(errno, pathForErrors);
    }
    struct stat opened {};
    if (fstat(child.get(), &opened) != 0) {
        return errorAt(errno, pathForErrors);
    }
    // Only the type is compared. The mode that copyItem applies comes from opened, which describes
    // the very item being read.
    if ((opened.st_mode & S_IFMT) != (st.st_mode & S_IFMT)) {
        return errorAt(EAGAIN, pathForErrors); // replaced while copying
    }
    // Nested items need no descriptor afterwards, so this one closes on return; only the outermost
    // caller of copyItem keeps its top.
    FileDescriptor top;
    return copyItem(child.get(), opened, destination, name, pathForErrors, skipAttribute, top);
}

FileError copyFolderItems(int source, int destination, const std::string& pathForErrors,
                          const std::string& skipAttribute) {
    std::vector<std::string> names;
    if (int rc = listFolder(source, names); rc != 0) {
        return errorAt(rc, pathForErrors);
    }
    for (const std::string& name : names) {
        if (FileError error = copyChild(source, destination, name, childPath(pathForErrors, name), skipAttribute)) {
            return error;
        }
    }
    return {};
}

// Empties the folder dir.
FileError removeFolderItems(int dir, const std::string& pathForErrors) {
    std::vector<std::string> names;
    if (int rc = listFolder(dir, names); rc != 0) {
        return errorAt(rc, pathForErrors);
    }
    for (const std::string& name : names) {
        FileError error = removeItem(dir, name, childPath(pathForErrors, name));
        if (error && error.code != ENOENT) {
            return error;
        }
    }
    return {};
}

} // namespace

int listFolder(int dir, std::vector<std::string>& names) {
    // closedir closes the descriptor it was given, so the stream gets a duplicate and the caller's
    // dir stays open.
    const int copy = fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
        return errno;
    }
    DIR* stream = fdopendir(copy);
    if (stream == nullptr) {
        const int saved = errno;
        close(copy);
        return saved;
    }
    // A duplicate shares its read position with dir. Without the rewind, a folder that was listed
    // before would appear empty.
    rewinddir(stream);
    int result = 0;
    for (;;) {
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // it must be cleared before each call.
        errno = 0;
        const dirent* entry = readdir(stream);
        if (entry == nullptr) {
            result = errno;
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") {
            continue;
        }
        // Names are appended: what the caller's vector already held stays, and names read before a
        // failure remain in it.
        names.emplace_back(name);
    }
    closedir(stream);
    return result;
}

// Empty parts and "." are dropped, so "/a//./b/" gives {"a", "b"}. ".." is kept, for openParent to
// refuse.
std::vector<std::string> splitComponents(const std::string& path) {
    std::vector<std::string> components;
    std::string_view rest(path);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
        if (!part.empty() && part != ".") {
            components.emplace_back(part);
        }
    }
    return components;
}

FileError openParent(const std::string& root, const std::vector<std::string>& components, bool create,
                     Location& location) {
    if (components.empty()) {
        return errorAt(EINVAL, root);
    }
    // All components are checked before anything is opened, so a refused path creates no folders.
    // A ".." would climb out of root, and a slash inside a component would let openat pass through
    // links unchecked.
    for (const std::string& component : components) {
        if (component == ".." || component.find('/') != std::string::npos) {
            return errorAt(EINVAL, root);
        }
    }
    const std::string start = root.empty() ? "/" : root;
    FileDescriptor folder(open(start.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.valid()) {
        return errorAt(errno, start);
    }
    std::string path = start;
    // Stops before the last component: {"a", "b", "c"} opens a, then b inside it, and leaves "c"
    // as the name. A single component leaves root itself as the parent.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
        path = childPath(path, components[i]);
        int fd = openat(folder.get(), components[i].c_str(), kDirectoryFlags);
        if (fd < 0 && errno == ENOENT && create) {
            // EEXIST means another process made the item first. The second open then decides, with
            // the same flags, whether it is a real folder.
            if (mkdirat(folder.get(), components[i].c_str(), 0777) != 0 && errno != EEXIST) {
                return errorAt(errno, path);
            }
            fd = openat(folder.get(), components[i].c_str(), kDirectoryFlags);
        }
        if (fd < 0) {
            // Saved first because fstatat overwrites errno. With O_DIRECTORY and O_NOFOLLOW
            // together, Linux reports a link as ENOTDIR, hence the separate look at the item.
            int code = errno;
            struct stat st {};
            if (fstatat(folder.get(), components[i].c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                code = ELOOP; // whatever open said: a link is never followed
            }
            return errorAt(code, path);
        }
        folder.reset(fd);
    }
    // location is filled only on success; after an error it is as the caller passed it.
    location.parent = std::move(folder);
    location.name = components.back();
    return {};
}

// An empty component list, as from "/", is refused by openParent with EINVAL.
FileError makeFolders(const std::string& root, const std::vector<std::string>& components) {
    Location location;
    if (FileError error = openParent(root, components, true, location)) {
        return error;
    }
    const std::string path = childPath(root.empty() ? "/" : root, components.empty() ? "" : components.back());
    struct stat st {};
    if (fstatat(location.parent.get(), location.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        return {};
    }
    if (errno != ENOENT) {
        return errorAt(errno, path);
    }
    // Losing a race to create the folder counts as success, just like finding it there beforehand.
    if (mkdirat(location.parent.get(), location.name.c_str(), 0777) != 0 && errno != EEXIST) {
        return errorAt(errno, path);
    }
    return {};
}

FileError removeItem(int dirfd, const std::string& name, const std::string& pathForErrors) {
    struct stat st {};
    if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return errorAt(errno, pathForErrors);
    }
    if (!S_ISDIR(st.st_mode)) {
        // Without AT_REMOVEDIR this removes a link itself and refuses a folder, so a folder
        // swapped in since the fstatat gives an error.
        if (unlinkat(dirfd, name.c_str(), 0) != 0) {
            return errorAt(errno, pathForErrors);
        }
        return {};
    }
    {
        // O_NOFOLLOW: a folder swapped for a link after the fstatat fails
        // here instead of leading the removal elsewhere.
        FileDescriptor folder(openat(dirfd, name.c_str(), kDirectoryFlags));
        if (!folder.valid()) {
            return errorAt(errno, pathForErrors);
        }
        if (FileError error = removeFolderItems(folder.get(), pathForErrors)) {
            return error;
        }
    }
    // The folder's descriptor is closed by now. The call takes only an empty folder, so an item
    // added after the listing makes it fail instead of being lost.
    if (unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0) {
        return errorAt(errno, pathForErrors);
    }
    return {};
}

// The item is built under a mode for its owner alone, then gets attributes, then its final mode.
// Attributes must precede fchmod: for a caller other than root, a read-only mode such as 0444
// would make setting them fail. top is assigned only on success.
FileError copyItem(int source, const struct stat& sourceStat, int dstParent, const std::string& name,
                   const std::string& pathForErrors, const std::string& skipAttribute, FileDescriptor& top) {
    if (S_ISREG(sourceStat.st_mode)) {
        // Made private, and given its mode once written.
        FileDescriptor file(openat(dstParent, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid()) {
            return errorAt(errno, pathForErrors);
        }
        if (int rc = copyContents(source, file.get()); rc != 0) {
            return errorAt(rc, pathForErrors);
        }
        if (int rc = copyAttributes(source, file.get(), skipAttribute); rc != 0) {
            return errorAt(rc, pathForErrors);
        }
        // Drops the special bits: 04755 becomes 0755.
        if (fchmod(file.get(), sourceStat.st_mode & 0777) != 0) {
            return errorAt(errno, pathForErrors);
        }
        top = std::move(file);
        return {};
    }
    if (S_ISDIR(sourceStat.st_mode)) {
        // Fails with EEXIST if anything has the name, so a copy never merges into an existing
        // folder.
        if (mkdirat(dstParent, name.c_str(), 0700) != 0) {
            return errorAt(errno, pathForErrors);
        }
        FileDescriptor folder(openat(dstParent, name.c_str(), kDirectoryFlags));
        if (!folder.valid()) {
            return errorAt(errno, pathForErrors);
        }
        if (FileError error = copyFolderItems(source, folder.get(), pathForErrors, skipAttribute)) {
            return error;
        }
        if (int rc = copyAttributes(source, folder.get(), skipAttribute); rc != 0) {
            return errorAt(rc, pathForErrors);
        }
        // Folders keep the special bits, so 01777 stays 01777. Applied last because a source mode
        // without write permission would keep a caller other than root from filling the folder.
        if (fchmod(folder.get(), sourceStat.st_mode & 07777) != 0) {
            return errorAt(errno, pathForErrors);
        }
        top = std::move(folder);
        return {};
    }
    return errorAt(ENOTSUP, pathForErrors);
}

namespace {

// The starting folder is depth 0. A folder reached at depth 129 is not listed, but its own owner
// still changes, because that happens in the caller.
void chownTreeAt(int dir, uid_t uid, gid_t gid, int depth) {
    if (depth > kMaxTreeDepth) {
        return;
    }
    std::vector<std::string> names;
    // The result is ignored: after a failed read, the names gathered so far are still handled.
    listFolder(dir, names);
    for (const std::string& name : names) {
        struct stat st {};
        if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            continue; // gone before it could be examined
        }
        if (S_ISDIR(st.st_mode)) {
            // Opened without following a link; one that cannot be opened is skipped.
            FileDescriptor child(openat(dir, name.c_str(), kDirectoryFlags));
            if (child.valid()) {
                chownTreeAt(child.get(), uid, gid, depth + 1);
                (void)fchown(child.get(), uid, gid);
            }
            continue;
        }
        // The item itself, never a link's target; a file that other names
        // share stays as it is.
        if (S_ISLNK(st.st_mode) || st.st_nlink <= 1) {
            (void)fchownat(dir, name.c_str(), uid, gid, AT_SYMLINK_NOFOLLOW);
        }
    }
}

} // namespace

// The folder dir itself keeps its owner; a caller that wants it changed must do so separately.
void chownTree(int dir, uid_t uid, gid_t gid) { chownTreeAt(dir, uid, gid, 0); }

} // namespace KT::install_fs
