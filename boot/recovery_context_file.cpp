/*
 * Passes one small property list across a restart through a file in a folder that only root may
 * change. Writing and taking share openContextFolderAt, which walks down from an open root
 * descriptor and checks ownership at each level; later file operations are relative to the folder
 * it returns, so the checked folder is the one used. Writing replaces the file by a rename, and
 * taking reads it, validates it with VLIsToolSelection and removes it. The two path-based
 * functions only open the root and pass it on.
 */
#include "boot/recovery_context_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <sstream>

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/folder_walk.h"
#include "platform/foundation/plist.h"

namespace {

// A context is a few keys; anything larger is not one of ours.
constexpr std::size_t kMaxContextBytes = 64 * 1024;

using Fd = ns::FileDescriptor;

// Lets callers pass a null why when they do not want the reason.
void say(std::string* why, const std::string& text)
{
    if (why) *why = text;
}

// A folder only root may change: root's, and writable by neither its group
// nor others.
bool rootsAlone(int fd, const std::string& name, std::string* why)
{
    // Asks the open descriptor, not the path, so the answer holds for the very folder that is used
    // afterwards.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        say(why, name + ": " + std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH))) {
        say(why, name + " is not a folder of root's that only root may write");
        return false;
    }
    return true;
}

// The context folder under the volume root open as root (which is checked
// too), opened without following a link, every folder on the way checked;
// created (0755) where missing when create.
Fd openContextFolderAt(int root, const std::string& rootName, bool create, std::string* why)
{
    // Works on a duplicate, because at is replaced at each level while the caller's descriptor
    // must stay open and remain the caller's.
    Fd at(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    if (at.get() < 0) {
        say(why, rootName + ": " + std::strerror(errno));
        return {};
    }
    if (!rootsAlone(at.get(), rootName, why)) return {};
    std::string walked = rootName;
    // The path is taken one name at a time (var, lib, velmora) because O_NOFOLLOW guards only the
    // last element of a path; opening it whole would follow links in the middle.
    std::istringstream parts(VLRecoveryContextFolder);
    for (std::string part; std::getline(parts, part, '/');) {
        walked += "/" + part;
        // An existing name is no error here: whatever it is, the open and the ownership check
        // below decide whether it will do.
        if (create && ::mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST) {
            say(why, walked + ": " + std::strerror(errno));
            return {};
        }
        Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next.get() < 0) {
            say(why, walked + ": " + std::strerror(errno));
            return {};
        }
        // Checked before going deeper, so nothing is created or opened inside a folder that others
        // could change.
        if (!rootsAlone(next.get(), walked, why)) return {};
        at = std::move(next);
    }
    return at;
}

std::string temporaryName()
{
    // The random part keeps writers running at the same time, or a file left by an interrupted
    // write, from sharing a name; O_EXCL at the open turns a remaining clash into an error.
    std::random_device random;
    std::ostringstream name;
    name << "." << VLRecoveryContextFileName << "." << std::hex << random() << random();
    return name.str();
}

} // namespace

bool VLWriteRecoveryContext(const std::string& volumeRoot, const ns::Dict& selection, std::string* why)
{
    // No link on the way to the volume either, not only at its last element.
    const Fd top(ns::openFolderNoFollowAt(AT_FDCWD, volumeRoot, O_RDONLY));
    if (top.get() < 0) {
        say(why, volumeRoot + ": " + std::strerror(errno));
        return false;
    }
    return VLWriteRecoveryContextAt(top.get(), volumeRoot, selection, why);
}

bool VLIsToolSelection(const ns::Dict& selection)
{
    // A key outside the known set refuses the whole selection, and so does a wrong type. Only the
    // ID is required.
    for (const auto& [key, value] : selection) {
        if (key == VLToolSelectionIDKey || key == VLToolSelectionDevKey || key == VLToolSelectionDeviceIDKey ||
            key == VLToolSelectionPathKey) {
            if (!value.isString()) return false;
        } else if (key == VLToolSelectionAutoRunKey) {
            if (!value.isBoolean()) return false;
        } else if (key != VLToolSelectionLastBootMediaIDKey) {
            return false;
        }
    }
    if (!selection.string(VLToolSelectionIDKey)) return false;
    // The size is measured on the XML form, the same form that writing produces, so the limit
    // applies to what would be in the file.
    const auto bytes = ns::dataFromPropertyList(ns::Value(selection), ns::PropertyListFormat::XML);
    return bytes && bytes->view().size() <= kMaxContextBytes;
}

// The selection is not tested with VLIsToolSelection here; a caller has to pass one that meets it,
// because taking discards anything else.
bool VLWriteRecoveryContextAt(int volumeRoot, const std::string& rootName, const ns::Dict& selection, std::string* why)
{
    const Fd folder = openContextFolderAt(volumeRoot, rootName, true, why);
    if (folder.get() < 0) return false;
    ns::Error error;
    const auto bytes = ns::dataFromPropertyList(ns::Value(selection), ns::PropertyListFormat::XML, &error);
    if (!bytes) {
        say(why, "the selection is no property list");
        return false;
    }
    // Written beside the file and renamed over it: a reader sees the old
    // context or the new one, never a part.
    const std::string temp = temporaryName();
    // Created in the destination folder itself, since a rename is atomic only within one file
    // system.
    Fd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0) {
        say(why, std::string("temporary file: ") + std::strerror(errno));
        return false;
    }
    const std::string_view data = bytes->view();
    std::size_t done = 0;
    // The mode given at the open is cut by the process's umask; fchmod sets 0644 regardless of it.
    bool ok = ::fchmod(file.get(), 0644) == 0;
    // write may take only part of the data, so the loop goes on from done. An interrupted call is
    // repeated; a result of 0 counts as failure, which keeps the loop from spinning.
    while (ok && done < data.size()) {
        const ssize_t n = ::write(file.get(), data.data() + done, data.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // The data is synced before the rename. In the other order, a crash could leave the final name
    // on a file whose contents never reached the disk.
    ok = ok && ::fsync(file.get()) == 0 && ::renameat(folder.get(), temp.c_str(), folder.get(), VLRecoveryContextFileName) == 0;
    if (!ok) {
        // The reason is taken before the temporary file is removed, as the removal may change
        // errno.
        say(why, std::string("writing the context: ") + std::strerror(errno));
        ::unlinkat(folder.get(), temp.c_str(), 0);
        return false;
    }
    ::fsync(folder.get());
    // The folder's sync, which makes the rename last through a crash, does not affect the result:
    // the new file is already in place.
    return true;
}

std::optional<ns::Dict> VLTakeRecoveryContext(const std::string& systemRoot)
{
    const Fd top(ns::openFolderNoFollowAt(AT_FDCWD, systemRoot, O_RDONLY));
    if (top.get() < 0) return std::nullopt;
    return VLTakeRecoveryContextAt(top.get(), systemRoot);
}

std::optional<ns::Dict> VLTakeRecoveryContextAt(int systemRoot, const std::string& rootName, std::string* why)
{
    // Reading never creates folders: a missing one simply means there is no context.
    const Fd folder = openContextFolderAt(systemRoot, rootName, false, why);
    if (folder.get() < 0) return std::nullopt;
    const std::string name = rootName + "/" + VLRecoveryContextFolder + "/" + VLRecoveryContextFileName;
    // O_NONBLOCK keeps the open from waiting for a writer if the name is a FIFO; the check for a
    // regular file then turns it away.
    Fd file(::openat(folder.get(), VLRecoveryContextFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        // A link in the file's place is left where it is; nothing else of
        // ours can be there.
        say(why, name + ": " + std::strerror(errno));
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != 0) {
        say(why, name + " is not a regular file of root's");
        return std::nullopt;
    }
    std::optional<ns::Dict> context;
    // A file of exactly 65536 bytes is still read. A larger one is not, but it goes on to the
    // removal below like other unusable content.
    if (static_cast<std::uint64_t>(st.st_size) <= kMaxContextBytes) {
        std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
        std::size_t got = 0;
        while (got < bytes.size()) {
            const ssize_t n = ::read(file.get(), bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        // If the file ended early or a read failed, only the bytes received are parsed, not the
        // zero filling behind them.
        bytes.resize(got);
        if (auto dict = ns::propertyListFromData(std::string_view(bytes)).dict(); dict && VLIsToolSelection(*dict))
            context = std::move(*dict);
    }
    if (!context) say(why, name + " holds no tool selection");
    // Read once: the file goes whether or not it held a context.
    ::unlinkat(folder.get(), VLRecoveryContextFileName, 0);
    return context;
}
