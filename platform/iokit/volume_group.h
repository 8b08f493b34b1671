// The LVM volume group a block device belongs to, read from sysfs: the
// logical volumes of one LVM volume group share the group's UUID, and the
// group lies on its physical volumes, the lowest-named of which is called
// its container here. The registry names the group on each logical volume;
// the disk model lists the volumes of a group each on its own (an LVM
// group is no volume group of the model, which pairs APFS volumes).
//
//   if (auto g = iokit::volume_group_of("/sys", "dm-3"))
//       use(g->uuid, g->container);   // "Xq1f3a-...", "sda2"
//
// A device-mapper device belongs to a group when its dm/uuid is
// "LVM-" followed by the 32 characters of the volume group's UUID and the
// 32 of the logical volume's, and nothing more: LVM's hidden helper
// devices (snapshot stores, thin pools, ...) carry a suffix and are
// members of no group. An md RAID set or a LUKS mapping is one volume over
// its members, which is a backing store, not a group.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace iokit {

struct volume_group_identity {
    std::string uuid;       // LVM's text form: 6-4-4-4-4-4-6 characters
    std::string container;  // kernel name of the group's container
};

// The group of the device of that kernel name; none when it is in none or
// sysfs shows no physical volume under the group.
std::optional<volume_group_identity> volume_group_of(const std::string& sysfs_root, std::string_view bsd_name);

// LVM's 32-character UUID written with hyphens as LVM prints it
// (6-4-4-4-4-4-6); none unless the text is 32 letters or digits.
std::optional<std::string> lvm_uuid_text(std::string_view raw);

}  // namespace iokit
