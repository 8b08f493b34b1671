// What a privileged process does when a disk request is granted: mount a
// volume, unmount it, eject a disk, and hold an exclusive claim on a disk.
// These are the kernel calls themselves (mount(2), umount2, the loop and
// eject ioctls, an O_EXCL open); deciding who may ask is the caller's.
//
//   diskarb::request_places places;                   // /dev, /sys, /run/media
//   auto r = diskarb::mount_volume("sdb1", {.for_user = uid}, places);
//   if (r.status == 0) use(r.mount_point);            // "/run/media/ann/Photos"
//   diskarb::unmount_volume("sdb1", false, places);
//   diskarb::eject_disk("sdb", places);               // every descendant unmounted first
//
//   std::error_code ec;
//   auto claim = diskarb::exclusive_claim::take("sdb", places, ec);
//   // while `claim` lives the kernel refuses mounts of sdb and its partitions
//   // and every other exclusive open; it ends with the claim object or with
//   // the process, however that ends.
//
// Mount points: a volume is mounted for a user at
// <media_root>/<user name>/<label> (the folder desktop file managers list),
// a private one at <private_root>/<user name>/<label> (which they do not).
// The label comes from the volume (its UUID, else the kernel name, when it
// has none); a name in use gets " 1", " 2", ... The folders are made and
// entered one element at a time without following a symbolic link, and the
// mount is made on the folder's descriptor, so nothing a user can change
// redirects it. User mounts never honour set-user-id bits or device nodes.
//
// Unmounts name their mount through the mount table, reach its folder
// without following links and check the mount's identifier before
// unmounting it; force is MNT_FORCE and is only used when asked.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace diskarb {

// Every place the requests read or write; tests name their own.
struct request_places {
    std::string dev_folder = "/dev";
    std::string sysfs_root = "/sys";
    std::string mountinfo = "/proc/self/mountinfo";
    std::string filesystems = "/proc/filesystems";
    std::string media_root;    // default: the build setting VELMORA_MEDIA_ROOT ("/run/media")
    std::string private_root;  // default: the build setting VELMORA_PRIVATE_MOUNT_ROOT ("/run/velmora/mounts")
    request_places();
};

struct mount_options {
    bool read_only = false;
    // Mounted where desktop file managers do not show it.
    bool private_mount = false;
    // The user the volume is mounted for: names the folder, and owns the
    // files of volumes without owners (FAT, exFAT, HFS+).
    uid_t for_user = 0;
};

// The outcome of a request: 0 or an errno value, with a message for people.
struct request_result {
    int status = 0;
    std::string message;
    std::string mount_point;  // mount: where the volume now is
};

// The file system a kernel name holds (libblkid's TYPE), with its label and
// UUID; all empty when it holds none that libblkid knows.
struct volume_identity {
    std::string type;
    std::string label;
    std::string uuid;
};
volume_identity identify_volume(const std::string& bsd_name, const request_places& places);

// The kernel's file-system name for a libblkid type, and whether the suite
// mounts it; none for a type it does not mount (crypto_LUKS, swap, LVM...).
struct mountable_type {
    const char* kernel_name;
    bool takes_owner;  // uid= and gid= options for a file system without owners
};
std::optional<mountable_type> mountable(const std::string& blkid_type);

// The folder name for a volume label: '/' and NUL become '_'; an empty
// name, "." and ".." are replaced by `fallback`.
std::string mount_folder_name(const std::string& label, const std::string& fallback);

// Mounts the volume of a kernel name. ENOENT: no such device; EINVAL: no file
// system; ENOTSUP: a file system the suite does not mount; ENODEV: the
// kernel has no driver for it; EBUSY: mounted already, claimed exclusively
// or held.
request_result mount_volume(const std::string& bsd_name, const mount_options& options,
                            const request_places& places);

// Unmounts every mount of the volume of a kernel name, the latest first.
// EINVAL: nothing of it is mounted; EBUSY: in use (with force, only what
// even MNT_FORCE cannot end). A folder the suite made for the mount is
// removed once it is empty.
request_result unmount_volume(const std::string& bsd_name, bool force, const request_places& places);

// The kernel names on a disk, deepest first: the partitions and whatever
// holds any of them (a dm-crypt mapping, an md array, LVM volumes), to any
// depth, then the disk itself.
std::vector<std::string> descendants_deepest_first(const std::string& whole_disk, const std::string& sysfs_root);

// Unmounts every mounted descendant of a disk (at any depth), then ejects
// it: a loop device is detached, a removable medium is ejected, and a USB
// disk is powered off through its USB device's "remove". EBUSY: something
// could not be unmounted or is still held; ENOTSUP: the disk can be neither
// ejected nor powered off (its volumes stay unmounted).
request_result eject_disk(const std::string& bsd_name, bool force, const request_places& places);

// Renames the volume of a kernel name. A mounted volume is renamed through
// its file system (ext4, Btrfs, XFS: the kernel's label call on the mount);
// one that is not mounted by the file system's label tool (e2label,
// fatlabel, exfatlabel), while this process holds an exclusive claim on the
// volume so that nothing mounts it meanwhile. EINVAL: an empty name or one
// with a NUL; ENOTSUP: no way to rename this file system in its state.
request_result rename_volume(const std::string& bsd_name, const std::string& name, const request_places& places);

// An exclusive claim on a whole disk: the kernel's O_EXCL open, held until
// the object goes (or its process ends).
class exclusive_claim {
public:
    // EBUSY: mounted, held or claimed by another; ENOENT: no such disk.
    static std::unique_ptr<exclusive_claim> take(const std::string& bsd_name, const request_places& places,
                                                 std::error_code& ec);
    ~exclusive_claim();
    exclusive_claim(const exclusive_claim&) = delete;
    exclusive_claim& operator=(const exclusive_claim&) = delete;
    const std::string& disk() const { return disk_; }

private:
    exclusive_claim(std::string disk, int fd) : disk_(std::move(disk)), fd_(fd) {}
    std::string disk_;
    int fd_;
};

}  // namespace diskarb
