// The registry of storage: one media entry per block device, read from sysfs,
// with the entries above it that say how it is attached.
//
// Each block device of class/block is an entry of class "IOMedia" whose
// properties carry the keys below ("BSD Name" is the kernel name). Above a
// partition's media lies its disk's media; above a whole disk's media lies
// an "IOBlockStorageDriver" entry with the disk's I/O "Statistics" (the
// counters of sysfs "stat"), and above that one "IOBlockStorageDevice"
// entry that carries "Device Characteristics"
// (vendor, product, serial, medium type, block sizes) and "Protocol
// Characteristics" (the interconnect and its location, and for a loop
// device its backing file); above the device of a USB disk lies an
// "IOUSBDevice" entry with the USB serial number. Whole disks have no other
// ancestors.
//
//   iokit::registry reg;                        // /sys, libblkid on /dev
//   for (const ns::Dict& media : reg.media())   // every block device
//       use(media.string(iokit::kBSDNameKey));
//   auto entry = reg.media_entry("sda1");
//   for (auto e = reg.parent(*entry); e; e = reg.parent(*e)) ...
//
// Interconnects, from the device's sysfs path: "SATA" (libata), "USB",
// "PCI-Express" (NVMe), "Secure Digital" (MMC and SD), "SCSI Parallel
// Interface" (other SCSI hosts), "Virtio" (the disks a hypervisor gives the
// machine), "Virtual Interface" (loop devices: images someone attached),
// "RAID" (md). A device-mapper device (an LVM volume, a dm-crypt volume) is
// attached as the disk below its first member is. Locations: "External" for
// USB devices on a port a user plugs into and for SD cards in a slot,
// "Internal" for USB devices on a port the firmware calls fixed, "File" for
// loop devices, "RAM" for RAM disks (ram, zram), "Internal" for the rest.
// A memory card's device entry also carries "Card Characteristics" (its
// "Card Type", "SD" or "MMC"), whether its reader is an SD host or a USB
// device. A device whose path says none of these gets no "Protocol
// Characteristics".
//
// Nothing is cached: every call reads sysfs (and probes) anew, so the answer
// is the kernel's state at the time of the call.
#pragma once

#include "platform/foundation/value.h"
#include "platform/iokit/content.h"
#include "platform/iokit/device_names.h"

#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace iokit {

// Entry classes.
inline constexpr char kIOMediaClass[] = "IOMedia";
inline constexpr char kIOBlockStorageDriverClass[] = "IOBlockStorageDriver";
inline constexpr char kIOBlockStorageDeviceClass[] = "IOBlockStorageDevice";
inline constexpr char kIOUSBDeviceClass[] = "IOUSBDevice";

// Media properties.
inline constexpr char kBSDNameKey[] = "BSD Name";
inline constexpr char kBSDMajorKey[] = "BSD Major";
inline constexpr char kBSDMinorKey[] = "BSD Minor";
inline constexpr char kSizeKey[] = "Size";                       // bytes
inline constexpr char kPreferredBlockSizeKey[] = "Preferred Block Size";  // the logical block size
inline constexpr char kWholeKey[] = "Whole";
inline constexpr char kLeafKey[] = "Leaf";                       // no partitions
inline constexpr char kWritableKey[] = "Writable";
inline constexpr char kRemovableKey[] = "Removable";
inline constexpr char kEjectableKey[] = "Ejectable";
inline constexpr char kContentKey[] = "Content";                 // content_name()
inline constexpr char kContentHintKey[] = "Content Hint";
inline constexpr char kEncryptedKey[] = "Encrypted";             // true on a LUKS volume
inline constexpr char kUUIDKey[] = "UUID";  // partition entry GUID; md array UUID; a whole-disk volume's UUID
inline constexpr char kPartitionIDKey[] = "Partition ID";        // partition number
inline constexpr char kBaseKey[] = "Base";                       // partition offset in bytes
inline constexpr char kRAIDKey[] = "RAID";                       // 1 on an md array
inline constexpr char kHoldersKey[] = "Holders";                 // names of dm/md devices built on it
inline constexpr char kMembersKey[] = "Members";                 // names of the devices a dm/md device is built on
inline constexpr char kMapperNameKey[] = "Mapper Name";          // dm: its name (/dev/mapper/<name>)
inline constexpr char kRAIDLevelKey[] = "RAID Level";            // md: "raid1", ...
// A device-mapper device is a logical volume over its members ("Members"):
// an LVM logical volume, a dm-crypt volume unlocked from an encrypted one,
// any other mapping. An LVM volume names its LVM volume group
// (volume_group.h); the volumes of one LVM group are still volumes of their
// own, each listed by itself.
inline constexpr char kLogicalVolumeKey[] = "CoreStorage";
inline constexpr char kLogicalVolumeGroupUUIDKey[] = "CoreStorage LVG UUID";
// The volume group of an APFS volume: its UUID and the kernel name of the
// container's device.
inline constexpr char kVolGroupUUIDKey[] = "VolGroupUUID";
inline constexpr char kVolGroupContainerKey[] = "VolGroupContainer";
// A device that holds an APFS container carries the container's UUID; each
// volume of the container has an entry of its own (apfs_volumes), whose
// "VolGroupUUID" is its volume group's (all zeros for none), whose
// "VolGroupContainer" is the device and whose "Role" lists its role names.
inline constexpr char kAPFSContainerUUIDKey[] = "APFS Container UUID";
inline constexpr char kRoleKey[] = "Role";
inline constexpr char kAPFSVolumeContent[] = "41504653-0000-11AA-AA11-00306543ECAC";

// Device entry properties.
inline constexpr char kDeviceCharacteristicsKey[] = "Device Characteristics";
inline constexpr char kVendorNameKey[] = "Vendor Name";
inline constexpr char kProductNameKey[] = "Product Name";
inline constexpr char kSerialNumberKey[] = "Serial Number";
inline constexpr char kProductRevisionKey[] = "Product Revision Level";
inline constexpr char kMediumTypeKey[] = "Medium Type";          // "Solid State" or "Rotational"
inline constexpr char kPhysicalBlockSizeKey[] = "Physical Block Size";
inline constexpr char kLogicalBlockSizeKey[] = "Logical Block Size";
inline constexpr char kProtocolCharacteristicsKey[] = "Protocol Characteristics";
inline constexpr char kPhysicalInterconnectKey[] = "Physical Interconnect";
inline constexpr char kPhysicalInterconnectLocationKey[] = "Physical Interconnect Location";
inline constexpr char kVirtualInterfaceLocationPathKey[] = "Virtual Interface Location Path";  // data: backing file

// Driver entry properties: the disk's I/O since it appeared.
inline constexpr char kStatisticsKey[] = "Statistics";
// On the device entry of a disk that keeps S.M.A.R.T. data the S.M.A.R.T.
// service reads: ATA (SATA) disks and NVMe namespaces.
inline constexpr char kSMARTCapableKey[] = "SMART Capable";
inline constexpr char kStatisticsReadOperationsKey[] = "Operations (Read)";
inline constexpr char kStatisticsReadBytesKey[] = "Bytes (Read)";
inline constexpr char kStatisticsReadTimeKey[] = "Total Time (Read)";  // nanoseconds
inline constexpr char kStatisticsWriteOperationsKey[] = "Operations (Write)";
inline constexpr char kStatisticsWriteBytesKey[] = "Bytes (Write)";
inline constexpr char kStatisticsWriteTimeKey[] = "Total Time (Write)";  // nanoseconds

// Device entry of a memory card: what the card is.
inline constexpr char kCardCharacteristicsKey[] = "Card Characteristics";
inline constexpr char kCardTypeKey[] = "Card Type";

// USB device entry properties.
inline constexpr char kUSBSerialNumberKey[] = "USB Serial Number";
inline constexpr char kUSBVendorNameKey[] = "USB Vendor Name";
inline constexpr char kUSBProductNameKey[] = "USB Product Name";

// One entry of the registry.
struct registry_entry {
    // Stable while the device exists: the sysfs path of the entry below the
    // root ("devices/virtual/block/loop0"), "driver:<name>" for a disk's
    // driver, or "virtual:<name>" for the storage device of a block device
    // that sysfs gives no device folder.
    std::string id;
    std::string class_name;
    // The entry's name: "<product> Media" for a whole disk's media (the
    // kernel name without a product), the partition's name or its kernel
    // name for a partition, the product or kernel name for a device.
    std::string name;
    ns::Dict properties;
    // Media entries: libblkid's tags of the device (content_probe).
    ns::Dict tags;
    // The kernel name of the media, or of the whole disk a device entry
    // stands above; "" for a USB device entry.
    std::string disk;
    std::string parent_id;  // "" for an entry with no parent

    bool conforms_to(std::string_view class_name_wanted) const { return class_name == class_name_wanted; }
};

class registry {
public:
    // `probe` answers libblkid's tags of a kernel name; none gives the real
    // libblkid probe of "/dev/<name>" (make_blkid_probe). APFS containers
    // are read from `dev_folder` + "/" + name.
    explicit registry(std::string sysfs_root = "/sys", content_probe probe = {}, std::string dev_folder = "/dev");

    const device_names& names() const { return names_; }

    // The kernel names of every block device: each whole disk, in name
    // order, followed by its family (family()).
    std::vector<std::string> bsd_names() const;

    // The names of a whole disk's media: the disk, its partitions in the
    // order of their numbers, then the APFS volumes of the containers on
    // the disk and on each partition (apfs_volumes). Empty when sysfs does
    // not know the disk.
    std::vector<std::string> family(std::string_view whole_disk) const;

    // The whole disk of a kernel name or of an APFS volume's name; "" when
    // neither is known.
    std::string whole_disk(std::string_view bsd_name) const;

    // The image file of a loop device (a whole disk) as sysfs names it; ""
    // for any other disk and for a loop device with none attached.
    std::string backing_file(std::string_view whole_disk) const;

    // The media property dictionaries of bsd_names(), in that order.
    std::vector<ns::Dict> media() const;

    // The media entry of a kernel name, or of an APFS volume's name;
    // none when sysfs does not know it.
    std::optional<registry_entry> media_entry(std::string_view bsd_name) const;

    // The entries of the volumes of the APFS container on the device of that
    // kernel name, in the order of the container's volume list; none when
    // the device holds no container, or when its container cannot be read
    // (ec tells why: the errno of open or read, EINVAL for a damaged one).
    // A volume has no device of its own: its entry's name is the device's
    // followed by "v" and its place in the list counted from 1 ("sda2v1"),
    // and its parent is the device's entry.
    std::vector<registry_entry> apfs_volumes(std::string_view bsd_name, std::error_code& ec) const;
    std::optional<ns::Dict> media_properties(std::string_view bsd_name) const;

    // The entry above `entry`, none at the top.
    std::optional<registry_entry> parent(const registry_entry& entry) const;
    // The nearest entry above `entry` of the class (the entry itself not
    // counted); none when there is none.
    std::optional<registry_entry> ancestor(const registry_entry& entry, std::string_view class_name) const;

private:
    std::optional<registry_entry> driver_entry(std::string_view whole_disk) const;
    std::optional<registry_entry> device_entry(std::string_view whole_disk) const;
    std::optional<registry_entry> usb_entry(const std::string& id) const;

    std::optional<registry_entry> apfs_volume_entry(std::string_view bsd_name) const;

    device_names names_;
    content_probe probe_;
    std::string dev_folder_;
};

}  // namespace iokit
