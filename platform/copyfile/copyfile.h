// The system copy engine on Linux: copies one item (a file, a folder, a
// symbolic link, a FIFO or a device node) or a whole folder tree with the
// parts of its metadata the flags select, and calls a status callback for
// every item of a recursive copy.
//
//     std::string note;
//     if (copyfile::copy(from, to, copyfile::data | copyfile::xattr | copyfile::security
//                                   | copyfile::excl | copyfile::nofollow, nullptr, &note) != 0)
//         report(errno);
//
// Data: FICLONE where both files share a volume that can share extents,
// else copy_file_range over the data regions (SEEK_DATA/SEEK_HOLE), so a
// sparse file stays sparse; a file without holes is preallocated first so
// that a full volume is found before any byte is written.
//
// A file that replaces an existing target is written with its metadata to
// a new temporary file beside the target (made with O_EXCL), which takes
// the target's place by rename only when complete: a copy that fails leaves
// the previous target as it was. A new target is made under its own name
// (exclusively) and removed again when the copy fails.
//
// Metadata: owner and group (kept only where the caller may give them),
// mode, the POSIX ACLs, extended attributes (the resource fork and the
// Finder information travel as the attributes resource_fork_attribute and
// finder_info_attribute), the inode flags, and access and modification
// times to the nanosecond. A time that cannot be set fails the copy.
//
// In a recursive copy, files with several links inside the tree stay
// linked; sockets are passed over with a note (they cannot be made by
// copying); device nodes need the super-user.
//
// Results are 0, or -1 with errno set.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace copyfile {

// Extended attributes that stand for the resource fork and the Finder
// information of an item (the suite's "user.kestrune." attributes).
inline constexpr char resource_fork_attribute[] = "user.kestrune.resourcefork";
inline constexpr char finder_info_attribute[] = "user.kestrune.finderinfo";

inline constexpr std::uint32_t acl = 0x1;
inline constexpr std::uint32_t stat = 0x2;  // owner, group, mode, flags, times
inline constexpr std::uint32_t xattr = 0x4;
inline constexpr std::uint32_t data = 0x8;
inline constexpr std::uint32_t security = acl | stat;
inline constexpr std::uint32_t recursive = 0x8000;
inline constexpr std::uint32_t excl = 0x20000;     // refuse an existing target
inline constexpr std::uint32_t nofollow = 0xC0000; // never follow a final link
inline constexpr std::uint32_t data_sparse = 0x8000000;

// Status callback of a recursive copy: kinds, stages and answers.
inline constexpr int recurse_file = 1;
inline constexpr int recurse_dir = 2;
inline constexpr int recurse_dir_cleanup = 3;
inline constexpr int stage_start = 1;
inline constexpr int stage_finish = 2;
inline constexpr int stage_error = 3;
inline constexpr int answer_continue = 0;
inline constexpr int answer_skip = 1;
inline constexpr int answer_quit = 2;

// Called with kind, stage, source and target path; at stage_error errno
// holds the failure. answer_quit ends the copy with that errno.
using status_callback = std::function<int(int kind, int stage, const std::string& from, const std::string& to)>;

// Copies `from` to `to` as the flags select. `note`, when given, receives a
// line for each item passed over (a socket). Without `recursive` a folder
// is made (or kept, without `excl`) and given its metadata, not its
// contents.
int copy(const std::string& from, const std::string& to, std::uint32_t flags,
         const status_callback& status = {}, std::string* note = nullptr);

// The names of an item's extended attributes and one attribute's whole
// value, never following a final link; false with errno set on failure (a
// volume without attributes lists none).
bool list_attributes(const std::string& path, std::vector<std::string>& names);
bool read_attribute(const std::string& path, const std::string& name, std::string& value);

// Whether an extended attribute's name is one under which a file system
// shows the POSIX ACLs ("system.posix_acl_access", XFS's
// "trusted.SGI_ACL_FILE" and so on): such attributes are never copied or
// compared by name, the ACLs are, through libacl.
bool is_acl_attribute(const std::string& name);

// The text of a symbolic link, whatever its length; ENOENT etc. in `error`.
bool read_link(const std::string& path, std::string& text, int& error);

// What many copies between the same two volumes learn and share (from any
// thread): whether the volumes still may share extents, and whether the
// kernel still copies ranges between them. Each turns false at the first
// refusal, so that later copies go straight to what works.
struct copy_hints {
    std::atomic<bool> clone{true};
    std::atomic<bool> range{true};
};

// Bit of copy_open_file's flags: the target was made empty in a folder
// without a default ACL, so it holds no ACL beyond its mode bits; the
// source's ACLs are then read only when its attribute list names one.
inline constexpr std::uint32_t plain_target = 0x10000000;

// Copies the open regular file `in`, whose status is `st`, into `out`, a
// file the caller has just made empty and opened for writing: the data,
// then as `flags` select the attributes (xattr), owner, mode and ACLs
// (security) and the times (stat). The inode flags are left to
// copy_inode_flags, for once the file is in its place (an immutable or
// append-only file can no longer be renamed). 0, or -1 with errno.
int copy_open_file(int in, int out, const struct ::stat& st, std::uint32_t flags, copy_hints& hints);

// The source's inode flags that Linux keeps for files and folders (no-dump,
// immutable, append-only) on the target, both open; a file system without
// flags has none to copy. 0, or -1 with errno.
int copy_inode_flags(int in, int out);

}  // namespace copyfile
