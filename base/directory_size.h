// The space that a file or a whole directory tree takes.
//
//     std::uint64_t bytes = KTDirectorySize("/home/jane/Projects", KTSizeModeAllocated);
//     if (bytes == 0 && errno == EINVAL) ...   // the walk failed
//
// The walk never follows symbolic links (a link counts its own size), never
// enters another mounted volume or an automount point, and counts a file
// with several hard links in the tree once. Directories add nothing of their
// own: the total is the sum over the other items. Problems are written as
// trace records (subsystem 111 "FS", event 0) on the global trace logger.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

// Modes, as bits:
//   bit 0 or 1  each file counts its allocated size (du -B1);
//   bit 2 alone each file counts its allocated size, except a file with
//               less allocated than its length (a sparse file), which counts
//               its length rounded up to the volume's block size;
//   none        each file counts its length (du -b).
inline constexpr int KTSizeModeLogical = 0;
inline constexpr int KTSizeModeAllocated = 1;
inline constexpr int KTSizeModeLogicalRoundedUp = 4;

// What the walk knows of one item; a value that could not be read is empty.
// The totals are the sizes of every fork of the item, which on Linux is its
// one data fork, so they are left empty and the plain sizes stand in.
struct KTItemProperties {
    std::optional<bool> is_directory;
    std::optional<bool> is_mount_trigger;
    std::optional<bool> is_volume;  // the root of a mount
    std::optional<std::int64_t> file_size;
    std::optional<std::int64_t> file_allocated_size;
    std::optional<std::int64_t> total_file_size;
    std::optional<std::int64_t> total_file_allocated_size;
    // Identity, for counting hard links once and for seeing mount
    // boundaries where the kernel does not mark mount roots.
    dev_t device = 0;
    ino_t inode = 0;
    std::uint64_t link_count = 0;
};

struct KTDirectorySizeResult {
    std::uint64_t size = 0;  // 0 whenever failed is set
    bool failed = false;
};

// The size of the item at `path` (a NUL-terminated file-system path) for the
// mode. On failure 0 with errno EINVAL; on success errno is left as it was.
// Never throws.
std::uint64_t KTDirectorySize(const char* path, int mode) noexcept;

// The walk itself; may throw std::bad_alloc.
KTDirectorySizeResult KTDirectorySizeWalk(const char* path, int mode);

// One item's share for the mode; `block_size` (a power of two) matters only
// for mode 4 and is 0 otherwise.
std::uint64_t KTItemSize(const KTItemProperties& item, int mode, std::uint64_t block_size) noexcept;

// The properties of `name` in the directory open as `directory_fd` (or
// AT_FDCWD with a whole path), the item itself when it is a symbolic link;
// nothing when they cannot be read. A failure other than "no such item"
// writes "SZ: failed to get URL properties: %s" at level 1 with
// `directory_path` and the name in the text.
std::optional<KTItemProperties> KTCopyURLProperties(int directory_fd, const std::string& directory_path,
                                                    const char* name);
