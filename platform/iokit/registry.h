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
// Interface" (other SCSI hosts), "Virtual Interface" (virtio, loop, device
// mapper), "RAID" (md). Locations: "External" for USB and SD cards, "File"
// for loop devices, "RAM" for RAM disks (ram, zram), "Internal" for the rest.
// A device whose path says none of these gets no "Protocol Characteristics".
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
// The volume group of an LVM logical volume (volume_group.h): its UUID and
// the kernel name of the group's container.
inline constexpr char kVolGroupUUIDKey[] = "VolGroupUUID";
inline constexpr char kVolGroupContainerKey[] = "VolGroupContainer";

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
    // libblkid probe of "/dev/<name>" (make_blkid_probe).
    explicit registry(std::string sysfs_root = "/sys", content_probe probe = {});

    const device_names& names() const { return names_; }

    // The kernel names of every block device: each whole disk, in name
    // order, followed by its partitions in the order of their numbers.
    std::vector<std::string> bsd_names() const;

    // The media property dictionaries of bsd_names(), in that order.
    std::vector<ns::Dict> media() const;

    // The media entry of a kernel name; none when sysfs does not know it.
    std::optional<registry_entry> media_entry(std::string_view bsd_name) const;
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

    device_names names_;
    content_probe probe_;
};

}  // namespace iokit
