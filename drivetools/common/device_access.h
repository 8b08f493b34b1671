// How the drive tools, the partition engines and the formatter reach a
// device they write: one exclusive open, one check of who uses a device,
// one reader of the largest transfer a disk takes.
//
//   auto uses = device_access::path_uses("/dev/sdb");
//   if (!uses.empty()) refuse(uses.front().reason());   // "mounted at /media/usb"
//   int fd = device_access::open_for_writing("/dev/sdb", O_RDWR | O_DIRECT);
//   if (fd < 0 && errno == EBUSY) refuse(device_access::path_openers("/dev/sdb").front().reason());
//   std::uint64_t most = device_access::max_transfer_bytes(st.st_rdev, 131072);
//
// Opening a block device for writing takes the kernel's exclusive claim
// (O_EXCL) on the node that is written. On a whole disk the kernel then
// refuses while any of its partitions is mounted or held by LVM, dm-crypt or
// md; on a partition, while that partition is mounted or held, or while the
// whole disk is claimed exclusively (a partition-table edit). Writing one
// partition does not claim the whole disk, so that a spare partition of the
// system disk stays usable. A regular file (an image standing in for a
// disk) is opened as it is, without a claim.
//
// The use check reads a mountinfo file and sysfs from places a test may
// name. Mounts are matched by device number as well as by the source's
// node, so a volume mounted as /dev/disk/by-uuid/... is still found.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace device_access {

// Where the use check reads.
struct sources {
    std::string mountinfo = "/proc/self/mountinfo";
    std::string sysfs_root = "/sys";
};

// One reason why a device is in use.
struct device_use {
    enum class kind { mounted, held };
    kind what = kind::mounted;
    std::string name;          // kernel name of the node in use: the device itself or one of its partitions
    std::string mount_point;   // mounted: where
    bool writable = false;     // mounted: read-write, on a superblock that is read-write too
    std::string holder;        // held: the holder's kernel name ("dm-0", "md127")

    // "mounted at /media/usb" or "held by dm-0".
    std::string reason() const;
};

// Every use of the block device with the kernel name `name`: its mounts and
// holders, and for a whole disk those of each of its partitions as well.
// Mounts come first, in the mount table's order. Empty for a name sysfs
// does not know. An unreadable mount table counts as no mounts: the
// exclusive open still refuses a mounted device.
std::vector<device_use> device_uses(std::string_view name, const sources& from = {});

// The same for the device behind a path: a block node (found by its device
// number), or nothing for anything that is not a block device (image files
// included).
std::vector<device_use> path_uses(const std::string& path, const sources& from = {});

// A process that has a block device open: what the kernel's exclusive open
// does not tell when it refuses.
struct device_opener {
    pid_t pid = 0;
    std::string program;  // its executable's file name, else its command name

    // "python3 (process 4242)".
    std::string reason() const;
};

// The processes other than this one that have the block device behind
// `path` open (for a whole disk, or one of its partitions), as /proc shows
// them: every process only to root. Empty for anything that is not a block
// device.
std::vector<device_opener> path_openers(const std::string& path, const sources& from = {});

// The first use that is a read-write mount, if any.
std::optional<device_use> first_writable_mount(const std::vector<device_use>& uses);

// The open(2) call the exclusive open goes through; tests replace it.
using open_call = std::function<int(const char* path, int flags, mode_t mode)>;

// Opens `path` to write it. `flags` hold O_WRONLY or O_RDWR and whatever
// else the caller wants (O_DIRECT, O_SYNC); O_CLOEXEC is added. A block
// device is opened with O_EXCL; a node that turns into a block device
// between the look and the open is opened again with the claim. When
// O_DIRECT is asked and the file system refuses it (EINVAL), the open is
// made again without it. -1 with errno set on failure (EBUSY: the device is
// in use; path_uses tells by what, when it can).
int open_for_writing(const std::string& path, int flags, mode_t mode = 0, const open_call& call = {});

// How a program that is not ours and writes a device is kept off a device
// that is mounted or held.
enum class tool_claim {
    // The program opens the device without a claim (fatlabel, fsck.fat,
    // mkapfs): ours is held for its whole run.
    held_for_it,
    // The program opens the device with O_EXCL itself (mkfs.fat,
    // mkfs.exfat, fsck.exfat -y, exfatlabel), and the kernel refuses a
    // second exclusive open even from the same process: ours proves the
    // device free and is let go just before the program starts, whose own
    // claim then refuses whatever took the device meanwhile.
    its_own,
};

// Runs `run` (which starts the program and waits for it) under `claim` for
// the device or image at `path`. False with errno set (EBUSY: the device is
// in use) when the claim cannot be had; `run` is then not called.
bool run_claimed(const std::string& path, tool_claim claim, const std::function<void()>& run);

// The flags that claim a node of this type when it is opened for writing:
// O_EXCL for a block device, nothing otherwise. For callers that open the
// node themselves through a folder's descriptor and check what they opened.
int claim_flags(mode_t type);

// Writes out what a program that wrote the device (a Linux formatter or
// repair tool that ends without a flush) left in the kernel's cache for it,
// so that nothing is lost when the device goes away (a loop device detached,
// a disk pulled). False when the device cannot be opened or flushed.
bool flush_device(const std::string& path);

// The largest single transfer of the disk that the block device `device`
// lies on (queue/max_sectors_kb of the whole disk), in bytes; `fallback`
// when sysfs does not tell.
std::uint64_t max_transfer_bytes(dev_t device, std::uint64_t fallback, const std::string& sysfs_root = "/sys");

}  // namespace device_access
