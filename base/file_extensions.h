// File and folder questions that the suite shares: counts and sizes of a
// folder, the name and limits of the volume that holds an item, free names
// for new items, folder equality, and the SHA-256 digest of a file.
//
//   std::string name = NSFileManager::makePathUnique(dir + "/Report.txt");
//   // "Report.txt", or "Report.txt 1", "Report.txt 2" ... when taken
//
//   std::string created;
//   std::error_code ec;
//   int fd = KT::create_unique_file(dir + "/Report.txt", 0644, created, ec);
//   // the same names, but the name is claimed atomically: use this one when
//   // the item is about to be made, so that two writers never share a name
//
// Paths are file-system paths (UTF-8 bytes); a path stands for a file URL.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "platform/foundation/value.h"

namespace NSFileManager {

// The number of entries directly in the folder ("." and ".." not
// counted); 0 when it cannot be read.
std::uint64_t itemCountForDirectory(const std::string& path);

// KTDirectorySize (base/directory_size.h) of the item with the logical
// (length) / the physical (allocated) measure; 0 when the walk fails.
std::uint64_t logicalSizeOfDirectory(const std::string& path);
std::uint64_t physicalSizeOfDirectory(const std::string& path);

// The name of the volume that holds the item: the file-system label of its
// device (as udev lists it in /dev/disk/by-label), else the last element of
// its mount point. Nothing for an unlabelled root volume, or when the item
// or its mount cannot be found.
std::optional<std::string> volumeNameAtPath(const std::string& path);
inline std::optional<std::string> volumeNameAtURL(const std::string& path) { return volumeNameAtPath(path); }

// True when the volume of the item can hold a file larger than
// 4,294,967,295 bytes, by the file-size bits that pathconf(3) reports for
// it; false when that is not known.
bool volumeSupportsLargeFiles(const std::string& path);

// The path itself when nothing is there (a symbolic link counts as
// something, even a dangling one); otherwise the first free name of
// "<last element> 1", "<last element> 2" ... in the same folder, the
// extension being part of the last element ("a.txt 1").
std::string makePathUnique(const std::string& path);

// name as one safe element of a path, for a file name made from outside
// text (a volume's name): "/" and NUL become "-", leading dots go, and it is
// cut to at most 255 bytes without splitting a UTF-8 character, the
// extension ("txt", no dot; may be empty) kept whole at its end. "_" when
// nothing is left of name.
std::string safeFileName(const std::string& name, const std::string& extension = "");

// True when both paths are folders with the same tree: the same relative
// paths at every level, folders where the other has folders, and regular
// files of the same size and contents where the other has files. Any other
// kind of item (device, pipe, socket, dangling link) and any unreadable
// file make the answer false. Symbolic links are compared as what they lead
// to; links to folders are not entered.
bool isDirectory(const std::string& path, const std::string& equalToDirectory);

} // namespace NSFileManager

namespace NSData {

// The SHA-256 digest (32 bytes) of the file's contents, read in pieces of
// 8,192 bytes; nothing when the file cannot be opened or read, which is
// written as an error message "digest failed for <path>: <result> --
// <reason>".
std::optional<ns::Data> SHA256DigestWithContentsOfURL(const std::string& path);

} // namespace NSData

namespace KT {

// Creates a new file with the first free name of makePathUnique's series,
// claimed with O_CREAT | O_EXCL so that concurrent callers (threads or
// processes) never get the same name and nothing existing is ever opened.
// Answers the open descriptor (close-on-exec, write only) and the name in
// `created`; -1 with ec set when the folder refuses (EACCES, ENOENT ...).
[[nodiscard]] int create_unique_file(const std::string& path, mode_t mode, std::string& created,
                                     std::error_code& ec);

// The same for a folder, claimed with mkdir(2).
[[nodiscard]] bool create_unique_directory(const std::string& path, mode_t mode, std::string& created,
                                           std::error_code& ec);

namespace detail {

// The largest file size that a volume reporting `bits` file-size bits
// holds: 2^bits - 1, the signed 64-bit maximum from 64 bits on; nothing for
// a count of 0 or less (unknown).
std::optional<std::uint64_t> maximum_file_size(long bits);
bool supports_large_files(std::optional<std::uint64_t> maximum_file_size);

// volumeNameAtPath over a given mount table and label folder.
std::optional<std::string> volume_name(const std::string& path, const std::string& mountinfo,
                                       const std::string& by_label_folder);

// The n-th name of makePathUnique's series (0: the path itself).
std::string numbered_path(const std::string& path, unsigned long n);

} // namespace detail
} // namespace KT
