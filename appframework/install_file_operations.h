// File operations of the trusted installer. They run as root on folders that
// other users may be able to write, so none of them follows a symbolic link
// below the folder it starts from: paths are walked one component at a time
// with openat(O_NOFOLLOW | O_DIRECTORY), and ownership, mode, removal and
// extended-attribute changes are made on descriptors or with the *at() calls
// and AT_SYMLINK_NOFOLLOW. A link met on the way is an error (ELOOP), never a
// detour; a link inside a tree is copied, chowned or removed as a link.
//
// Results are 0 or an errno value; a FileError also names the item.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/file_descriptor.h"

namespace KT::install_fs {

// An owned descriptor, closed when it goes.
using FileDescriptor = ns::FileDescriptor;

struct FileError {
    int code = 0;     // errno value; 0: no error
    std::string path; // the item concerned

    explicit operator bool() const { return code != 0; }
};

// The components of an absolute, standardised path ("/a/b" -> {"a", "b"});
// "/" gives none.
std::vector<std::string> splitComponents(const std::string& path);

// The folder that holds an item: reached from root (opened as given, it is
// the caller's choice) through components[0 .. n-2], each opened with
// O_NOFOLLOW | O_DIRECTORY. With create, missing folders are made (mode 0777
// less the umask) on the way. name is the last component.
struct Location {
    FileDescriptor parent;
    std::string name;
};
FileError openParent(const std::string& root, const std::vector<std::string>& components, bool create,
                     Location& location);

// Makes the folder and its missing parents below root; an item already at the
// last component (whatever it is, a link included) is left as it is.
FileError makeFolders(const std::string& root, const std::vector<std::string>& components);

// Removes name in the folder dirfd and, for a folder, everything below it.
// Links are removed, never followed. ENOENT when nothing is there.
FileError removeItem(int dirfd, const std::string& name, const std::string& pathForErrors);

// Copies the item open at source (a regular file or a folder; stat is its
// fstat) to name in dstParent, which must not exist. Below a folder, links
// are copied as links, files with their contents, folders with their items;
// devices, FIFOs and sockets are refused (ENOTSUP). Modes are copied (files
// without set-user-id, set-group-id and sticky bits), and the "user."
// extended attributes except skipAttribute; nothing else is kept. top
// receives a descriptor of the new item (read-write for a file).
FileError copyItem(int source, const struct stat& sourceStat, int dstParent, const std::string& name,
                   const std::string& pathForErrors, const std::string& skipAttribute, FileDescriptor& top);

// The names in the folder dir, without "." and "..": 0 or an errno value.
// They are all read before the caller changes anything, so that removal
// while reading cannot skip entries.
int listFolder(int dir, std::vector<std::string>& names);

// The deepest folder nesting chownTree walks.
inline constexpr int kMaxTreeDepth = 128;

// Changes the owner of every item below the folder dir, each folder's items
// before the folder itself: links themselves, not their targets; a file with
// another hard link is left alone, and so is what lies more than
// kMaxTreeDepth folders down. Failures are ignored.
void chownTree(int dir, uid_t uid, gid_t gid);

} // namespace KT::install_fs
