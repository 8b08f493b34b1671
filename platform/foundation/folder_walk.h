// Opening a folder by its path without following a symbolic link anywhere
// on the way: the one walker the suite uses for paths that someone other
// than the caller could change.
//
//     int fd = ns::openFolderNoFollowAt(AT_FDCWD, "/home/ann/Images", O_PATH);
//     if (fd < 0 && errno == ELOOP) refuse("a link on the way");
#pragma once

#include <string_view>

namespace ns {

// Opens the folder `path` one element at a time, each beneath the one
// before (an absolute path starts at "/", a relative one at `start`, a
// folder descriptor or AT_FDCWD), none followed when it is a symbolic link.
// Empty elements and "." are skipped; ".." is taken as the kernel takes it
// (callers that must stay below `start` refuse it first). `flags` is
// O_RDONLY or O_PATH (O_DIRECTORY, O_NOFOLLOW and O_CLOEXEC are added).
// The descriptor, or -1 with errno: ELOOP when an element is a symbolic
// link, ENOTDIR when it is not a folder, or the errno of the open.
int openFolderNoFollowAt(int start, std::string_view path, int flags);

}  // namespace ns
