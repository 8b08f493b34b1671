// diskutil: the disk tool the daemon runs to lay down a partition scheme,
// list a disk and make APFS containers, with the command line and output
// the daemon reads, over the Linux tools (sgdisk for GPT, parted for MBR
// and the Apple partition map, partx and blkid to read a map and to tell
// the kernel of its partitions, the suite's
// newfs tools beside this program for the file systems).
//
//   diskutil partitionDisk loop3 2 GPTFormat JHFS+ Data 4194304B APFS %noformat% R
//   diskutil list loop3
//   diskutil list -plist                       -> every disk as an XML property list
//   diskutil mount loop3p3                     -> mounted at a fresh folder (list -plist shows it)
//   diskutil unmount loop3p3
//   diskutil apfs createContainer loop3p2      -> "Disk from APFS operation: loop3p2"
//   diskutil apfs addVolume loop3p2 APFS Name -role 0
//
// A disk is a kernel name ("/dev/" + name) or the path of a block device.
// Every argument is checked before anything is written: an unknown type, a
// size that is not a number of bytes, two volumes taking the rest, volumes
// larger than the disk, or a disk that is mounted or held ends the run with
// an "Error: ..." line and a non-zero status, the disk untouched. The
// partition map is written while the whole disk is held through the drive
// tools' exclusive open; each file system's formatter then claims its own
// partition.
//
// On Linux an APFS container is the partition that holds it: createContainer
// gives the partition the APFS type and names the partition itself, and the
// first addVolume makes the container with that volume (mkapfs). A second
// volume in one container is not supported (status ENOTSUP).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace diskutil {

enum class scheme { gpt, mbr, apm };

// A file-system personality, or a raw partition type.
struct personality {
    std::string gpt_type;              // sgdisk type code or GUID
    std::string mbr_type;              // parted's file-system hint for the MBR type byte; empty: none fits
    std::string apm_type;              // parted's file-system hint for the APM type
    std::vector<std::string> newfs;    // the formatter and its options before the label option; empty: none
    std::string label_option = "-v";   // the formatter's option that takes the volume name
    bool system_formatter = false;     // the formatter is a system program, not one of the suite's
};

// The personality of a type word ("JHFS+", "APFS", "MS-DOS FAT32", "ExFAT",
// a "%GUID%"), or nothing for a word this tool does not know.
std::optional<personality> find_personality(const std::string& type);

struct volume {
    std::string type;
    std::string name;                 // "%noformat%": not formatted
    std::optional<std::uint64_t> size; // bytes; none: the rest of the disk
    personality kind;
};

struct partition_plan {
    std::string device;
    scheme map = scheme::gpt;
    std::vector<volume> volumes;
};

// The plan of "partitionDisk" arguments (device, count, scheme, then one
// triple per volume), or nothing with the reason in error.
std::optional<partition_plan> parse_partition_disk(const std::vector<std::string>& args, std::string& error);

// The block node of a disk argument.
std::string device_path(const std::string& disk);

// The argument vectors of the partition-map tools for a plan on a disk of
// `sectors` 512-byte sectors; nothing, with the reason, when the volumes do
// not fit.
struct map_commands {
    std::vector<std::vector<std::string>> commands;
};
std::optional<map_commands> map_commands_for(const partition_plan& plan, std::uint64_t sectors, std::string& error);

// The listing rows of a disk: TYPE, NAME, SIZE in bytes and IDENTIFIER.
struct row {
    std::string type, name, identifier;
    std::uint64_t size = 0;
};
// The TYPE column for a partition type of lsblk (a GUID or an MBR "0x.." code).
std::string type_column(const std::string& parttype);
// The lines "diskutil list" prints for a disk's rows (the first, index 0, is
// the scheme on the whole disk).
std::string format_listing(const std::string& device, const std::vector<row>& rows);
// "12.3 MB" the way the listing shows sizes.
std::string size_text(std::uint64_t bytes);

// One entry of the disk list that "list -plist" prints. A disk holding file
// systems through a mapping layer (device mapper, md) lists the partitions
// it lies on as its stores and its own file system as its volume; a disk
// with a file system and no partitions lists that file system as its volume
// and no stores.
struct listed_volume {
    std::string identifier, name, mount_point;
    std::uint64_t size = 0;
};
struct listed_disk {
    std::string identifier;
    std::uint64_t size = 0;
    std::vector<listed_volume> partitions;
    std::vector<std::string> stores;
    std::vector<listed_volume> volumes;
};
// The XML property list of the disks: a dictionary whose key
// "AllDisksAndPartitions" holds one dictionary per disk with the keys
// "DeviceIdentifier", "Size", "Partitions" (each "DeviceIdentifier", "Size",
// "VolumeName", "MountPoint" when mounted), "APFSPhysicalStores" (each
// "DeviceIdentifier") and "APFSVolumes" (each "DeviceIdentifier",
// "VolumeName", "MountPoint" when mounted).
std::string plist_listing(const std::vector<listed_disk>& disks);

int main(int argc, char** argv);

} // namespace diskutil
