// File-system types, partition types and APFS roles of the disk model.
//
// A media names its file system by a small number (KTMediaFSType), which
// also travels in daemon requests and in the probe tool's output:
//
//   KTMediaFileSystemShortName(kKTMediaFSTypeExFAT)       // "exfat"
//   KTMediaFileSystemDisplayName(kKTMediaFSTypeHFSPlusJ)  // "Mac OS Extended (Journaled)"
//   KTMediaFSTypeForMountTypeName("vfat")                 // kKTMediaFSTypeFAT
//   KTMediaPartitionTypeName("C12A7328-F81F-11D2-BA4B-00A0C93EC93B") // "EFI"
//
// Numbers 0 to 15 are the suite's long-standing ones. The Linux file
// systems that have none of their own (ext4, XFS, Btrfs, F2FS, swap, LUKS,
// LVM physical volumes) take 16 to 22; every table here knows them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/value.h"

using KTMediaFSType = std::int32_t;

inline constexpr KTMediaFSType kKTMediaFSTypeExt2 = 0;
inline constexpr KTMediaFSType kKTMediaFSTypeExt3 = 1;
inline constexpr KTMediaFSType kKTMediaFSTypeHFS = 2;
inline constexpr KTMediaFSType kKTMediaFSTypeHFSPlus = 3;
inline constexpr KTMediaFSType kKTMediaFSTypeHFSPlusJ = 4;
inline constexpr KTMediaFSType kKTMediaFSTypeHFSPlusCSJ = 5;
inline constexpr KTMediaFSType kKTMediaFSTypeUFS = 6;
inline constexpr KTMediaFSType kKTMediaFSTypeISO9660 = 7;
inline constexpr KTMediaFSType kKTMediaFSTypeCDAudio = 8;
inline constexpr KTMediaFSType kKTMediaFSTypeUDF = 9;
inline constexpr KTMediaFSType kKTMediaFSTypeFAT = 10;
inline constexpr KTMediaFSType kKTMediaFSTypeNTFS = 11;
inline constexpr KTMediaFSType kKTMediaFSTypeZFS = 12;
inline constexpr KTMediaFSType kKTMediaFSTypeExFAT = 13;
inline constexpr KTMediaFSType kKTMediaFSTypeAPFSContainer = 14;
inline constexpr KTMediaFSType kKTMediaFSTypeAPFS = 15;
// Linux file systems and volume formats.
inline constexpr KTMediaFSType kKTMediaFSTypeExt4 = 16;
inline constexpr KTMediaFSType kKTMediaFSTypeXFS = 17;
inline constexpr KTMediaFSType kKTMediaFSTypeBtrfs = 18;
inline constexpr KTMediaFSType kKTMediaFSTypeF2FS = 19;
inline constexpr KTMediaFSType kKTMediaFSTypeSwap = 20;
inline constexpr KTMediaFSType kKTMediaFSTypeLUKS = 21;
inline constexpr KTMediaFSType kKTMediaFSTypeLVMMember = 22;
// The highest number with a name.
inline constexpr KTMediaFSType kKTMediaFSTypeLast = kKTMediaFSTypeLVMMember;
// No known file system.
inline constexpr KTMediaFSType kKTMediaFSTypeUnknown = 0x7fff;
// What the probe tool reports for a RAID member; never kept in a media.
inline constexpr KTMediaFSType kKTMediaFSTypeRAIDMember = 0x8000;

// The name the system mounts the type under: values of 0x8000 and above
// count as 0x7fff; negative values and values past the table give "Unknown".
std::string_view KTMediaFileSystemShortName(KTMediaFSType type);

// The name shown to people, or nothing for a value outside the table
// (negative, or between the last named type and 0x7fff). Values of 0x8000
// and above count as 0x7fff ("Unknown").
std::optional<std::string> KTMediaFileSystemDisplayName(KTMediaFSType type);

// The type of a mounted file system from the kernel's type name (the third
// field of a mount record): both the suite's names ("msdos", "cd9660", "hfs")
// and Linux's ("vfat", "iso9660", "hfsplus", "ntfs3"). Unknown names give
// 0x7fff.
KTMediaFSType KTMediaFSTypeForMountTypeName(std::string_view name);

// The partition-type name of a GPT type GUID (upper case, as "Content"
// carries it), or nothing for a GUID not in the table.
std::optional<std::string_view> KTMediaPartitionTypeName(std::string_view guid);
// The table's name for a GUID in it, the text itself otherwise.
std::string KTMediaPartitionTypeDisplay(std::string_view content);

// APFS volume roles as -[KTMedia APFSRoles] reports them.
using KTMediaAPFSRole = std::uint32_t;
inline constexpr KTMediaAPFSRole KTMediaAPFSRoleSystem = 1;
inline constexpr KTMediaAPFSRole KTMediaAPFSRoleData = 2;
inline constexpr KTMediaAPFSRole KTMediaAPFSRolePreBoot = 4;
inline constexpr KTMediaAPFSRole KTMediaAPFSRoleRecovery = 8;
inline constexpr KTMediaAPFSRole KTMediaAPFSRoleVM = 16;

// The roles named in a registry "Role" array, as bits in the order PreBoot
// 1, Recovery 2, VM 4, System 8, Data 16, Update 32 ("PreBoot" compared
// without regard to case, the others exactly). Entries that are no known
// role (or no string) write "unknown APFS role: %s" and add nothing.
std::uint32_t KTMediaAPFSRolesFromArray(const ns::Array& roles);

namespace KTMediaRoleBits {
inline constexpr std::uint32_t PreBoot = 1;
inline constexpr std::uint32_t Recovery = 2;
inline constexpr std::uint32_t VM = 4;
inline constexpr std::uint32_t System = 8;
inline constexpr std::uint32_t Data = 16;
inline constexpr std::uint32_t Update = 32;
}  // namespace KTMediaRoleBits
