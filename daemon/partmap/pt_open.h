// Opening a disk for the partition engines, and what happens around it on
// Linux: device geometry, freeing a busy disk, telling the kernel about a
// new table.
//
// pt_retry_open is how every engine opens a device: it rides out a short
// EBUSY (the kernel re-reading a table, udev probing) and, when the disk
// stays busy, unmounts the disk's volumes - never by force - and tries once
// more. pt_waitopen waits up to 3 s for a device to become openable for
// writing after its table was rewritten.
//
// Paths are block nodes ("/dev/sda"), raw paths in the "/dev/r" + name
// form (taken as "/dev/" + name), or image files, which stand in for a disk
// everywhere: they have 512-byte blocks and are never unmounted or re-read.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// The system calls and files behind the routines below; tests replace them.
struct pt_device_hooks {
    std::function<int(const char* path, int flags, mode_t mode)> open;  // open(2)
    std::function<void(unsigned milliseconds)> sleep;
    std::function<int(const char* mount_point)> unmount;  // umount2(mount_point, 0)
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sysfs_root = "/sys";
};

// The hooks in use (the real calls unless a test set others).
const pt_device_hooks& pt_current_hooks();
// Installs hooks (empty functions fall back to the real calls) and answers
// the previous ones so that a test can put them back.
pt_device_hooks pt_set_hooks(pt_device_hooks hooks);

// Opens with flags (close-on-exec added) and mode. While the open fails with
// EBUSY it retries 50 times, 100 ms apart. A disk that is still busy then
// has its volumes unmounted (umount2 without force; an image file has none)
// and is opened once more. Any other failure answers -1 at once with errno
// set. Answers the descriptor or -1.
int pt_retry_open(const char* path, int flags, mode_t mode);

// Opens read-write, trying 30 times 100 ms apart. Answers the descriptor or
// -1 (errno of the last attempt).
int pt_waitopen(const char* path);
// The same through the exclusive open of device_access, for a descriptor
// that will be written: a block device is claimed while it is open.
int pt_waitopen_for_writing(const char* path);

// The mount points of the volumes that lie on the disk of `path` (the disk
// itself or any of its partitions, by device node or device number), in the
// order to unmount them: children before parents. Empty for an image file.
std::vector<std::string> pt_disk_mount_points(const char* path);

// Block size (bytes) and block count of an open device: BLKSSZGET and
// BLKGETSIZE64 for a block device, 512-byte blocks for a regular file.
// False (errno set) when neither applies.
bool pt_device_geometry(int fd, std::uint32_t* block_size, std::uint64_t* block_count);

// Reads or writes exactly `count` bytes at byte `offset`, riding out EINTR
// and short transfers. False (errno set; EIO at the device's end) otherwise.
bool pt_pread_exact(int fd, std::uint64_t offset, void* buffer, std::size_t count);
bool pt_pwrite_exact(int fd, std::uint64_t offset, const void* buffer, std::size_t count);

// The device's block size, 0 when it cannot be had.
std::uint32_t pt_device_block_size(int fd);

// One partition as the kernel should know it.
struct pt_kernel_partition {
    unsigned number = 0;         // the kernel's partition number
    std::uint64_t start = 0;     // bytes
    std::uint64_t length = 0;    // bytes
};

// Tells the kernel that the table on a block device changed: BLKRRPART, or,
// while partitions of the disk are in use, BLKPG changes that bring the
// kernel's partitions in line with `table` (partitions in use that would
// have to change are left as they are and reported). Nothing for an image
// file. Answers 0 when the kernel's view matches the table.
int pt_tell_kernel(int fd, const std::vector<pt_kernel_partition>& table);
