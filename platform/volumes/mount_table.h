// The mount table of the process and the mount that holds a path.
//
// A table is a snapshot of a mountinfo file (the kernel's
// /proc/self/mountinfo unless a test names another one), read through
// libmount. Records keep the file's order, which is the order in which the
// mounts were made, so a later record at the same mount point hides the
// earlier ones.
//
//     std::error_code ec;
//     auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
//     if (auto at = table.locate("/media/usb/Photos/a.jpg", ec))
//         use(at->mount.mount_point, at->mount.source, at->path);
//
// Paths are byte strings: the kernel's names, unescaped ("\040" in the file
// is a space here).
#pragma once

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace volumes {

inline constexpr char default_mountinfo[] = "/proc/self/mountinfo";

struct mount_record {
    int id = 0;
    int parent_id = 0;
    // The device number of the mounted file system: what stat reports as
    // st_dev for its items (0:N for file systems without a block device).
    unsigned major = 0;
    unsigned minor = 0;
    // The folder of the file system that appears at the mount point: "/" for
    // a whole volume, the folder of a bind mount or of a btrfs subvolume
    // ("/@home") otherwise.
    std::string root;
    // Where it is mounted: an absolute path.
    std::string mount_point;
    std::string fs_type;
    // "/dev/sda1", "/dev/mapper/x", an image file, "tmpfs", "host:/export"...;
    // empty when the file gives none.
    std::string source;
    // The file system's own options (the field after the source), e.g.
    // "rw,user_id=1000,group_id=1000" for a FUSE mount.
    std::string fs_options;
    // The mount's own options (the sixth field), e.g. "rw,nosuid,relatime":
    // a read-only bind of a writable file system says "ro" here only.
    std::string mount_options;

    bool whole_volume() const noexcept { return root == "/"; }
};

// Where an item lies: the mount that holds it, and the item's absolute path
// with the symbolic links of its folders resolved (the last element is
// kept as written, even when it is a symbolic link).
struct mount_location {
    mount_record mount;
    std::string path;
};

class mount_table {
public:
    mount_table() = default;
    explicit mount_table(std::vector<mount_record> records) : records_(std::move(records)) {}

    // Reads a mountinfo file. A file that cannot be read gives its errno and
    // an empty table; lines that cannot be parsed are left out.
    static mount_table read(const std::string& mountinfo, std::error_code& ec);

    const std::vector<mount_record>& records() const noexcept { return records_; }
    bool empty() const noexcept { return records_.empty(); }

    // The mount that holds the item at `path` (relative paths count from the
    // working directory). A symbolic link is placed where the link itself
    // lies, not where it points, because its path text names the link.
    //
    // Among the mounts whose mount point is a leading part of the resolved
    // path, those of the item's own device are preferred (so a mount hidden
    // under a later one is not taken); the longest mount point wins, and of
    // several at the same place the latest. When no mount of the item's
    // device lies on its path (a table that is not the kernel's, overlay
    // file systems), the longest leading mount point of any device is taken.
    //
    // Errors: EINVAL for an empty path; the errno of lstat or realpath (a
    // missing item gives ENOENT); ENOENT when no mount of the table lies on
    // the path.
    std::optional<mount_location> locate(const std::string& path, std::error_code& ec) const;

    // The mounts of the whole file system of the device major:minor (its
    // root at the mount point; bind mounts of a folder are left out), in
    // table order. A caller that goes on to use a mount point as root opens
    // it without following links and checks that it reached that root.
    std::vector<mount_record> whole_volume_mounts(unsigned major, unsigned minor) const;

private:
    std::vector<mount_record> records_;
};

// The swap areas in use, as the kernel lists them in /proc/swaps (a test
// names another file): the device or file of each ("/dev/sda3",
// "/swapfile", unescaped) and whether it is a file. A file that cannot be
// read gives its errno and no areas.
inline constexpr char default_swaps[] = "/proc/swaps";
struct swap_record {
    std::string source;
    bool file = false;
};
std::vector<swap_record> read_swaps(const std::string& swaps, std::error_code& ec);

// True when `prefix` is a whole-element leading part of the absolute path
// `path`: "/" leads every absolute path; "/mnt/a" leads "/mnt/a" and
// "/mnt/a/x" but not "/mnt/ab".
bool path_has_prefix(const std::string& path, const std::string& prefix) noexcept;

}  // namespace volumes
