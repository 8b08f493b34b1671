// Device-name rules: how a disk's name, its partitions and its device
// nodes relate, answered from sysfs.
//
// A disk's "BSD name" is its kernel name (sda, sda1, nvme0n1p2, loop3,
// mmcblk0p1). The raw node "/dev/r" + name of other systems is the block
// node "/dev/" + name here; callers that build raw paths go through
// raw_device_path and block_device_path so that this rule lives in one place.
// An image file's path is not a device name; the functions that take a path
// answer "not a device" for it, and callers use the file as it is.
//
//   iokit::device_names names;                     // reads /sys
//   names.whole_disk("nvme0n1p2")                  // "nvme0n1"
//   names.partitions("sda")                        // {"sda1", "sda2"}
//   iokit::device_names::partition_name("loop3", 1) // "loop3p1"
//
// Tests give the constructor a folder laid out like /sys (class/block/<name>
// links or folders with "dev", "partition", "start" and "size" files, and
// dev/block/<major>:<minor> links).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace iokit {

// "/dev/" + name: the node the raw path "/dev/r" + name stands for.
std::string raw_device_path(std::string_view bsd_name);

class device_names {
public:
    explicit device_names(std::string sysfs_root = "/sys");

    const std::string& sysfs_root() const { return root_; }

    // A kernel name that sysfs knows. Names with '/' or that are "." or ".."
    // are never known, so that no name can lead out of class/block.
    bool exists(std::string_view name) const;
    bool is_partition(std::string_view name) const;
    // 1-based number of a partition (sysfs "partition"), or none.
    std::optional<unsigned> partition_number(std::string_view name) const;

    // The disk a partition lies on, the disk itself for a whole disk, or ""
    // when sysfs does not know the name.
    std::string whole_disk(std::string_view name) const;

    // The partitions of a whole disk in order of their numbers.
    std::vector<std::string> partitions(std::string_view disk) const;

    // Start and size of each partition of a disk as the kernel sees them,
    // in 512-byte units, in order of their numbers.
    struct extent {
        unsigned number = 0;
        std::uint64_t start = 0;
        std::uint64_t size = 0;
        std::string name;
    };
    std::vector<extent> partition_extents(std::string_view disk) const;

    // (major, minor) from sysfs "dev", or none.
    std::optional<std::pair<unsigned, unsigned>> device_number(std::string_view name) const;
    // The kernel name of a block device number, or "".
    std::string name_for_device_number(unsigned major, unsigned minor) const;

    // The block node of a device path: a raw path "/dev/r" + name becomes
    // "/dev/" + name when sysfs knows that name and not "r" + name (so that
    // /dev/rbd0 and /dev/ram0 stay themselves); anything else, image files
    // included, stays as it is.
    std::string block_device_path(std::string_view path) const;

    // The kernel name behind "/dev/name" or "/dev/rname" when sysfs knows
    // it; none for any other path (image files included).
    std::optional<std::string> name_for_path(std::string_view path) const;

    // The kernel's name for partition n of a disk: a disk name that ends in
    // a digit takes "p" before the number (nvme0n1p1, loop3p1, mmcblk0p1),
    // others take the number directly (sda1).
    static std::string partition_name(std::string_view disk, unsigned n);

private:
    std::string class_block(std::string_view name) const;
    std::string root_;
};

}  // namespace iokit
