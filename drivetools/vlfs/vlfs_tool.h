// vlfs, the suite's HFS+ volume tool, run as root by velmorad:
//
//   vlfs [-B bundle] -c device          quick check ("CK,PROGRESS,..." records)
//   vlfs -d [device]                    list HFS+ volumes: path, name, UUID, identifier
//   vlfs -S unit path                   size of a tree (velmorad only)
//   vlfs -U device                      new random volume identifier
//   vlfs -V hex-identifier device       set the volume identifier
//   vlfs -m tag device | -M tag device  compare or write the volume tag
//   vlfs -r size device | -g device     resize or grow (velmorad only)
//
// A fatal error prints one "ERROR,<status>,<text>" line on standard error
// and exits with the status (an errno value); once a stop signal arrived the
// tool exits without printing. A device is a block device or an image file.
//
// On Linux a mounted file system cannot be frozen safely for the time of a
// check (a freeze outlives a killed process), so the check refuses a volume
// that is mounted with write access; a read-only mount is checked as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The localized text of an English message (the -B bundle's strings).
std::string vlfs_localized(const char* english);

// Prints "ERROR,<status>,<text>" and exits with the status; exits silently
// once the stop signals are armed and one arrived.
[[noreturn]] void vlfs_fatal(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The raw form of a device path, which on Linux is its block node:
// "/dev/r" + name becomes "/dev/" + name when the kernel knows that name;
// other paths, image files included, stay as they are.
std::string vlfs_raw_device_path(const std::string& path);

// One line of a mountinfo file.
struct vlfs_mount {
    unsigned major = 0;
    unsigned minor = 0;
    std::string mount_point;
    std::string source;
    std::string fs_type;
    bool writable = false;  // mounted read-write on a read-write superblock
};

// Parses a mountinfo file (/proc/self/mountinfo); lines it cannot parse are
// left out; an unreadable file gives an empty list.
std::vector<vlfs_mount> vlfs_read_mounts(const std::string& mountinfo);

// The mount through which the file system on `device` (a block device, or
// an image file attached to a loop device) is writable, if any. Loop
// devices are found under `sysfs_root`.
std::optional<vlfs_mount> vlfs_writable_mount(const std::string& device, const std::vector<vlfs_mount>& mounts,
                                              const std::string& sysfs_root = "/sys");

// The block devices that mounts are made from, each once, in table order;
// sources that are not block devices (tmpfs, proc, FUSE names) are left
// out and never opened.
std::vector<std::string> vlfs_mounted_devices(const std::vector<vlfs_mount>& mounts);

// Lists the HFS+ volumes among `devices` on standard output, one line
// "<path>\t<name>\t<UUID>\t<identifier in hex>" each; others are skipped.
void vlfs_list(const std::vector<std::string>& devices);

// The size mode's figure for `bytes` in `unit` (k, m, g, t, p, e with an
// optional rounding "-", "R" or "r"; anything else: bytes), with its line feed.
std::string vlfs_size_text(std::uint64_t bytes, const char* unit);

// The whole tool; returns the exit status (or exits).
int vlfs_main(int argc, char** argv);
