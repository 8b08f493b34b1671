// The file-system UUID of a mounted volume, as the volume-UUID paths and the
// backup sets write it.
//
// The text is the UUID that the file system carries in its superblock (what
// blkid shows as UUID=), with its hexadecimal digits in upper case:
// "3E6BE9DE-8139-11D1-9106-A43F08D823A6" for ext4, btrfs, XFS, HFS+ or APFS;
// "ABCD-1234" for FAT; "0123456789ABCDEF" for NTFS. File systems without one
// (tmpfs, proc, network shares) have the empty text.
#pragma once

#include "platform/volumes/mount_table.h"

#include <memory>
#include <string>
#include <string_view>
#include <system_error>

namespace volumes {

// Where UUIDs come from. The real one reads the devices; tests put their own
// in its place (volume_sources.h).
class uuid_source {
public:
    virtual ~uuid_source();
    // The UUID text of the file system mounted by `mount`, or empty when it
    // has none or it cannot be read (ec then tells why, e.g. EACCES).
    virtual std::string filesystem_uuid(const mount_record& mount, std::error_code& ec) = 0;
};

// The libblkid source. A mount's source is probed when it is a block device
// or an image file; a source that is neither (a kernel that shows
// "/dev/root") is found from the mount's device number. The probe reads the
// superblock without the blkid cache, so a UUID changed since boot is seen.
// Where the device cannot be opened (any unprivileged user), the UUID comes
// from the links that udev keeps in `by_uuid_folder` for each device.
//
// The source of a FUSE mount is whatever text its user gave: a user's own
// FUSE mount could name a device it does not serve and so take over another
// volume's UUID. Such a source counts only when the mount was made by root
// (user_id=0) or is a fuseblk mount, whose device the kernel opened itself.
std::shared_ptr<uuid_source> make_blkid_uuid_source(std::string by_uuid_folder = "/dev/disk/by-uuid");

// Probes a block device or image file with libblkid (no cache) and gives its
// UUID text. Empty with ec = 0 when the content carries no UUID (or no
// recognisable file system); errno when it cannot be opened or read.
std::string probe_filesystem_uuid(const std::string& device, std::error_code& ec);

// The UUID that udev recorded for `device`: the unescaped name of the link
// in `by_uuid_folder` that leads to the same item. Empty when none does.
std::string linked_filesystem_uuid(const std::string& by_uuid_folder, const std::string& device);

// Shapes an identifier as libblkid gives it into the volume UUID text:
// ASCII letters in upper case, nothing else changed. Empty stays empty.
std::string volume_uuid_text(std::string_view id);

}  // namespace volumes
