// The desktop's file manager: showing items and folders to the user.
//
//   std::string why;
//   if (!workspace::show_items({"/home/jane/big.iso"}, why)) report(why);
//
// Through org.freedesktop.FileManager1 on the session bus (ShowItems,
// ShowFolders, with file:// URIs) when a file manager owns that name; else
// the folder is opened with xdg-open, found on PATH and started with an
// argument vector (never a shell): for show_items the folder that holds
// each item, for show_folders each folder itself.
#pragma once

#include <string>
#include <vector>

namespace workspace {

inline constexpr char kFileManagerName[] = "org.freedesktop.FileManager1";

// Whether a file manager owns org.freedesktop.FileManager1 on the session
// bus.
bool file_manager_running();

// Selects the items (absolute paths) in file-manager windows. False, with
// why, when no path is absolute or neither route could be taken.
bool show_items(const std::vector<std::string>& paths, std::string& why);
// Opens the folders (absolute paths) in file-manager windows.
bool show_folders(const std::vector<std::string>& paths, std::string& why);

// The file:// URI of an absolute path, every byte outside the unreserved
// characters and "/" written as %XX.
std::string file_uri(const std::string& path);

} // namespace workspace
