// Opening a folder by its path without following a symbolic link anywhere
// on the way: the one walker the suite uses for paths that someone other
// than the caller could change.
//
//     int fd = ns::openFolderNoFollowAt(AT_FDCWD, "/home/ann/Images", O_PATH);
//     if (fd < 0 && errno == ELOOP) refuse("a link on the way");
#pragma once

#include <string>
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

// Opens the folder `relative` beneath the folder held by `root` without
// following a symbolic link on the way and without leaving `root`: one
// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) where the kernel has it,
// else the walk above. An empty path opens `root` itself again. `flags` as
// above. -1 with errno: ELOOP for a link on the way, EXDEV for an absolute
// path or a ".." element (refused, never resolved), ENOTDIR, or the errno
// of the open.
//
//     ns::FileDescriptor docs(ns::openFolderBeneath(target, "ann/docs", O_RDONLY));
int openFolderBeneath(int root, std::string_view relative, int flags);

// The path by which the kernel reaches `name` inside the folder that
// `folder` holds, without looking up the folder's own path again:
// "/proc/self/fd/<folder>/<name>", or "/proc/self/fd/<folder>/." for the
// folder itself when `name` is empty. Every path call on it (rename,
// unlink, mkdir, copy) acts in that folder, wherever it has been moved;
// the final element is followed only as the call itself follows it. Valid
// while the descriptor stays open.
std::string pathInHeldFolder(int folder, std::string_view name);

}  // namespace ns
