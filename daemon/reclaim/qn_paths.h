// How the space-reclaiming engine reaches the items a client named: an
// absolute path split into plain components and walked from "/" through
// descriptors opened without following a symbolic link. The caller has
// taken the client's file credentials, so every step is checked as the
// client.
#pragma once

#include <optional>
#include <string>
#include <vector>

// The components of an absolute path; nullopt for a relative path, "/"
// itself, or one with "." or ".." or an embedded NUL.
std::optional<std::vector<std::string>> qn_path_components(const std::string& path);
// The folder holding the item (a descriptor) and the item's name in it; -1
// with errno set when a component is missing, not a folder, or a link.
int qn_open_parent(const std::string& path, std::string* name);
// The folder at the path, opened the same way; -1 with errno set.
int qn_open_folder(const std::string& path);
// A path that names `name` inside the folder `fd` whatever happens to the
// folder's own path meanwhile (through /proc/self/fd); with an empty name,
// the open item `fd` itself.
std::string qn_fd_path(int fd, const std::string& name);
// Removes the folder tree `name` inside the folder `fd` without following a
// link; 0 or the error number.
int qn_remove_tree(int fd, const std::string& name);
