// Image-file and other plain-file operands of the drive tools, which run as
// root: a path is resolved without following a symbolic link anywhere in
// it, and, when a root process works for another user (its real user is
// not root), with that user's file-system rights. So neither a link the user
// planted nor a folder the user may not reach lets the tool read, truncate
// or erase a file the user could not touch.
//
//   int fd = vltool_open_operand("/home/ann/disk.img", O_RDWR);
//   if (fd < 0) fail(errno);        // ELOOP: a link on the way
//
//   std::string name;
//   int folder = vltool_open_operand_folder(path, &name);   // then *at(folder, name, ...)
//
// Device operands are not opened here: they go through the drive tools'
// device module.
#pragma once

#include <sys/types.h>

#include <string>

// The folder and the last element of a path: "a/b/" gives "a" and "b",
// "name" gives "." and "name", "/x" gives "/" and "x", "/" gives "/" and "".
void vltool_split_path(const std::string& path, std::string* folder, std::string* name);

// Opens the folder `path` one element at a time, each beneath the one
// before and none followed when it is a link. An O_PATH descriptor, good as
// the folder of the *at calls; -1 with errno: ELOOP when an element is a
// symbolic link, ENOTDIR when it is not a folder, or the errno of the open.
int vltool_open_folder_nofollow(const std::string& path);

// The folder that holds the operand `path` (vltool_open_folder_nofollow),
// with the last element in `name`. Runs with the caller's credentials
// only when the caller has taken them (KT::with_real_user_credentials).
int vltool_open_operand_folder(const std::string& path, std::string* name);

// Opens the operand `path` with `flags` (and `mode` when O_CREAT is among
// them): its folder as above, then its last element with O_NOFOLLOW, all
// with the real user's file-system credentials when a root process works
// for another user. A descriptor, or -1 with errno (ELOOP for a link, EPERM
// when the credentials could not be taken).
int vltool_open_operand(const std::string& path, int flags, mode_t mode = 0);

// stat(2) of `path` with the same credentials (links are followed: the
// answer only decides how the path is then opened). 0, or -1 with errno.
int vltool_stat_operand(const std::string& path, struct stat* st);
