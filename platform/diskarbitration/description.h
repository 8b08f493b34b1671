// Disk descriptions and the table of known disks whose changes become
// appeared, disappeared and description-changed events.
//
// A description is a dictionary under the keys below: what the storage
// registry says of the media and its device, what libblkid found on it, and
// where the mount table has it mounted.
//
//   diskarb::disk_table table;
//   auto events = table.update({{"sdb", "sdb", describe(...)}, {"sdb1", "sdb", std::nullopt}});
//   // sdb1 disappeared (it was known), sdb appeared or changed
#pragma once

#include "platform/foundation/value.h"
#include "platform/iokit/registry.h"
#include "platform/volumes/mount_table.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace diskarb {

// The media.
inline constexpr char kDADiskDescriptionMediaBSDNameKey[] = "DAMediaBSDName";
inline constexpr char kDADiskDescriptionMediaBSDMajorKey[] = "DAMediaBSDMajor";
inline constexpr char kDADiskDescriptionMediaBSDMinorKey[] = "DAMediaBSDMinor";
inline constexpr char kDADiskDescriptionMediaSizeKey[] = "DAMediaSize";            // bytes
inline constexpr char kDADiskDescriptionMediaBlockSizeKey[] = "DAMediaBlockSize";  // logical block size
inline constexpr char kDADiskDescriptionMediaWholeKey[] = "DAMediaWhole";
inline constexpr char kDADiskDescriptionMediaLeafKey[] = "DAMediaLeaf";
inline constexpr char kDADiskDescriptionMediaWritableKey[] = "DAMediaWritable";
inline constexpr char kDADiskDescriptionMediaRemovableKey[] = "DAMediaRemovable";
inline constexpr char kDADiskDescriptionMediaEjectableKey[] = "DAMediaEjectable";
inline constexpr char kDADiskDescriptionMediaContentKey[] = "DAMediaContent";      // the registry's "Content"
inline constexpr char kDADiskDescriptionMediaUUIDKey[] = "DAMediaUUID";            // partition entry UUID
inline constexpr char kDADiskDescriptionMediaNameKey[] = "DAMediaName";            // the registry entry's name
inline constexpr char kDADiskDescriptionMediaPathKey[] = "DAMediaPath";            // the registry entry's id
// The device the media lies on.
inline constexpr char kDADiskDescriptionDeviceModelKey[] = "DADeviceModel";
inline constexpr char kDADiskDescriptionDeviceVendorKey[] = "DADeviceVendor";
inline constexpr char kDADiskDescriptionDeviceProtocolKey[] = "DADeviceProtocol";  // the interconnect ("USB")
inline constexpr char kDADiskDescriptionDeviceInternalKey[] = "DADeviceInternal";
inline constexpr char kDADiskDescriptionDevicePathKey[] = "DADevicePath";          // the device entry's id
// The volume on it.
inline constexpr char kDADiskDescriptionVolumeKindKey[] = "DAVolumeKind";          // libblkid's TYPE: "ext4", "vfat", "hfsplus"
inline constexpr char kDADiskDescriptionVolumeTypeKey[] = "DAVolumeType";          // TYPE and VERSION: "vfat FAT32"
inline constexpr char kDADiskDescriptionVolumeUUIDKey[] = "DAVolumeUUID";          // upper case
inline constexpr char kDADiskDescriptionVolumeNameKey[] = "DAVolumeName";          // the label
inline constexpr char kDADiskDescriptionVolumePathKey[] = "DAVolumePath";          // mount point; absent when not mounted
inline constexpr char kDADiskDescriptionVolumeMountableKey[] = "DAVolumeMountable";
inline constexpr char kDADiskDescriptionVolumeNetworkKey[] = "DAVolumeNetwork";

// The description of a media from its registry entry (with the libblkid
// tags read for it), the storage device entry above it (none for a disk
// with none) and the mount table. The volume keys are present only for
// what libblkid found: a file system gives kind, type, mountable YES, and
// its UUID and label when it has them; anything else (a partition table,
// an LVM or RAID member, swap) gives mountable NO.
ns::Dict describe(const iokit::registry_entry& media, const std::optional<iokit::registry_entry>& device,
                  const volumes::mount_table& mounts);

// The description of `bsd_name` now, or none when it has no media.
std::optional<ns::Dict> describe(const iokit::registry& registry, const std::string& bsd_name,
                                 const volumes::mount_table& mounts);

// Sets or removes DAVolumePath after the mount table: the mount point of
// the earliest mount of the whole volume of the media's device number.
void set_volume_path(ns::Dict& description, const volumes::mount_table& mounts);

// mounts_changed: the mount table changed (a session's own notice, with no
// description), whether or not any disk's description did.
enum class event_kind { appeared, disappeared, description_changed, mounts_changed };

struct disk_event {
    event_kind kind;
    ns::Dict description;    // the new one; the last known one for a disappearance
    ns::Array changed_keys;  // description_changed: the keys whose values differ, in key order
};

// What is now known of one disk.
struct fresh_description {
    std::string bsd_name;
    std::string whole;                     // its whole disk's name (its own for a whole disk)
    std::optional<ns::Dict> description;  // none: it has no media (any more)
    std::string backing_file = {};         // its whole disk's image file when that is a loop device
};

// The disks known so far and their descriptions.
class disk_table {
public:
    // Takes the fresh descriptions of the named disks (none: it has gone)
    // and answers what happened to them: first the disappearances (the
    // partitions, then the whole disks, each in the order given), then
    // appearances and changes in the order given. A disk that stays as it was gives nothing; a name that was
    // not known and still has no media gives nothing. A disk whose loop
    // device now holds another image file (detached and attached anew
    // between two readings, the kernel's events read only afterwards) is
    // another disk, however alike the two look: the one known disappears
    // and the new one appears, each partition with it.
    std::vector<disk_event> update(const std::vector<fresh_description>& fresh);

    // Every known description with its mount point taken anew from the
    // table; the changes, in name order.
    std::vector<disk_event> remount(const volumes::mount_table& mounts);

    std::optional<ns::Dict> description(const std::string& bsd_name) const;
    // Known names in name order.
    std::vector<std::string> names() const;
    // The whole disk a known disk lies on (its own name for a whole disk).
    std::optional<std::string> whole_of(const std::string& bsd_name) const;
    // The known disks that are `whole` or lie on it.
    std::vector<std::string> family(const std::string& whole) const;

private:
    struct known {
        ns::Dict description;
        std::string whole;  // the whole disk's name (its own for a whole disk)
        std::string backing_file;
    };
    std::map<std::string, known> known_;
};

}  // namespace diskarb
