// Files of a target tree, reached from its root through folders opened
// without following a symbolic link: the tree's content comes from whoever
// owns the copied source, and the set-up steps run as root.
//
//     if (auto fstab = KT::setup::read_inside("/mnt/t", "etc/fstab"))
//         KT::setup::write_inside("/mnt/t", "etc/fstab", changed(*fstab), 0644);
#pragma once

#include "appframework/install_file_operations.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

namespace KT::setup {

// The folder that holds `relative` (a path below root without "." or
// ".."), reached from root through folders opened without following a
// link; with `create`, missing folders are made on the way.
std::optional<install_fs::Location> parent_inside(const std::string& root, const std::string& relative, bool create);

// The content of a regular file below root (16 MiB at most); nullopt for
// anything else (missing, a link, a folder). `info` receives its status.
std::optional<std::string> read_inside(const std::string& root, const std::string& relative, struct stat* info = nullptr);

// Replaces the file below root as a whole (a reader sees the old content or
// the new one), creating missing folders; the file gets `mode` and belongs
// to the caller.
bool write_inside(const std::string& root, const std::string& relative, std::string_view bytes, mode_t mode);

// Whether something (a link included, not followed) is at `relative`; with
// `folder`, whether a folder is.
bool present_inside(const std::string& root, const std::string& relative, bool folder);

}  // namespace KT::setup
