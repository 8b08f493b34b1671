// What a block device holds, as libblkid reads it, and the "Content" names
// the disk model uses for it.
//
// A probe answers libblkid's tags for one kernel name as strings ("PTTYPE",
// "PART_ENTRY_TYPE", "PART_ENTRY_UUID", "PART_ENTRY_NAME", "TYPE", "LABEL",
// "UUID", "VERSION", "USAGE", ... exactly what `blkid -p -o export` prints).
// The real probe opens "/dev/<name>" read-only; tests give a probe of their
// own, so that fake sysfs trees carry content without a device.
//
//   auto probe = iokit::make_blkid_probe();
//   ns::Dict tags = probe("sda1");
//   iokit::content_name(tags, false)   // "C12A7328-F81F-11D2-BA4B-00A0C93EC93B"
#pragma once

#include "platform/foundation/value.h"

#include <functional>
#include <string>
#include <string_view>

namespace iokit {

// Tags of one device; an empty dictionary when it holds nothing libblkid
// knows or cannot be read.
using content_probe = std::function<ns::Dict(const std::string& bsd_name)>;

// libblkid on `dev_folder` + "/" + name, without the blkid cache (the
// superblocks and the partition entry, as `blkid -p` reads them).
//
// A process that may not open the device (the applications run as the
// user, and disks belong to root) gets the tags that udev's own libblkid
// probe recorded for the device number (sysfs "dev") in `udev_data_folder`
// ("E:ID_FS_TYPE=ext4" lines of the file "b<major>:<minor>"), under the same
// names as libblkid's. Without either, a device answers no tags.
content_probe make_blkid_probe(std::string dev_folder = "/dev", std::string sysfs_root = "/sys",
                               std::string udev_data_folder = "/run/udev/data");

// The libblkid tags in a udev database file's text.
ns::Dict udev_tags(std::string_view database);

// The content of a media from its tags:
// - a whole disk with a partition table: "GUID_partition_scheme" (gpt),
//   "FDisk_partition_scheme" (dos), "Apple_partition_scheme" (mac), or
//   the table's libblkid name for any other kind;
// - a whole disk without a table that holds a file system or an encrypted
//   volume (libblkid USAGE "filesystem" or "crypto"): its TYPE ("ext4",
//   "vfat", "crypto_LUKS"), so that the disk is itself a volume; an APFS
//   container the container partition's type (kAPFSContainerPartitionType),
//   since its volumes are the media that mount; anything else (swap, RAID
//   or LVM members, nothing known) "";
// - a partition: a GPT type GUID in upper case; an MBR type byte by its
//   name ("DOS_FAT_32", "Windows_NTFS", "Linux", ...) or as "0xNN" when it
//   has none; an Apple map type as written ("Apple_HFS"); "" when the
//   entry cannot be read.
inline constexpr char kAPFSContainerPartitionType[] = "7C3457EF-0000-11AA-AA11-00306543ECAC";
std::string content_name(const ns::Dict& tags, bool whole);

// The unique identifier of a partition entry (PART_ENTRY_UUID) in upper
// case: a GUID for GPT, "<disk id>-<number>" for MBR; "" when none.
std::string partition_uuid(const ns::Dict& tags);

// The name of an MBR partition type byte, "0x%02X" for a byte without one.
std::string mbr_type_name(unsigned type);

// The text with its ASCII letters in upper case, as the disk model writes
// UUIDs and GUIDs.
std::string upper(std::string text);

}  // namespace iokit
