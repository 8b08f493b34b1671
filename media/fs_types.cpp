/*
 * Translates between file-system numbers, mount names, display names, partition GUIDs and APFS
 * role bits by means of constant tables. A number becomes a name by array index, once the RAID
 * marker range has been folded to unknown. The way back is a separate search by name, so the two
 * directions are not mirror images: 2 to 5 all have the short name "hfs", yet "hfs" leads back to
 * 2 alone. GUIDs are looked up in a map built at first use, and names from it are handed out as
 * views into that map.
 */
#include "media/fs_types.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <map>

#include "base/text_utils.h"
#include "media/media_trace.h"
#include "media/text_compare.h"

namespace {

// The localized mark decides whether the display name goes through the translation lookup or is
// shown exactly as written here.
struct FSTypeNames {
    std::string_view shortName;
    std::string_view displayName;
    bool localized;
};

// Indexed by KTMediaFSType 0 .. kKTMediaFSTypeLast.
constexpr std::array<FSTypeNames, kKTMediaFSTypeLast + 1> kFSTypeNames = {{
    {"ext2", "Linux Ext2", false},
    {"ext3", "Linux Ext3 (Journaled)", true},
    {"hfs", "Mac OS Standard", true},
    {"hfs", "Mac OS Extended", true},
    {"hfs", "Mac OS Extended (Journaled)", true},
    {"hfs", "Mac OS Extended (Case-sensitive, Journaled)", true},
    {"ufs", "UNIX", false},
    {"cd9660", "ISO 9660", false},
    {"cddafs", "CD Audio", true},
    {"udf", "Universal Disk Format (UDF)", true},
    {"msdos", "Windows FAT", false},
    {"ntfs", "Windows NTFS", false},
    {"zfs", "ZFS", false},
    {"exfat", "Windows Extended FAT", false},
    {"apfs", "APFS Container", false},
    {"apfs", "APFS", false},
    {"ext4", "Linux Ext4 (Journaled)", true},
    {"xfs", "XFS", false},
    {"btrfs", "Btrfs", false},
    {"f2fs", "F2FS", false},
    {"swap", "Linux Swap", true},
    {"crypto_LUKS", "LUKS Encrypted", true},
    {"LVM2_member", "LVM Physical Volume", true},
}};

constexpr std::string_view kUnknown = "Unknown";

// Folds 0x8000 and everything above it to 0x7fff. Negative numbers and the gap after the last
// named type pass through, so callers still need their own range check.
KTMediaFSType clampRAIDMarker(KTMediaFSType type)
{
    return type >= kKTMediaFSTypeRAIDMember ? kKTMediaFSTypeUnknown : type;
}

struct MountTypeName {
    std::string_view name;
    KTMediaFSType type;
};

// Searched from the top with exact, case-sensitive comparison. Several names may share a type, as
// "msdos" and "vfat" both give 10. "apfs" gives the volume type 15, not the container's 14, and
// swap, LUKS and LVM members have no mount name here.
constexpr MountTypeName kMountTypeNames[] = {
    {"ext2", kKTMediaFSTypeExt2},       {"ext3", kKTMediaFSTypeExt3},      {"hfs", kKTMediaFSTypeHFS},
    {"ufs", kKTMediaFSTypeUFS},         {"cd9660", kKTMediaFSTypeISO9660}, {"cddafs", kKTMediaFSTypeCDAudio},
    {"udf", kKTMediaFSTypeUDF},         {"msdos", kKTMediaFSTypeFAT},      {"ntfs", kKTMediaFSTypeNTFS},
    {"ufsd_NTFS", kKTMediaFSTypeNTFS},  {"zfs", kKTMediaFSTypeZFS},        {"exfat", kKTMediaFSTypeExFAT},
    {"apfs", kKTMediaFSTypeAPFS},       {"Unknown", kKTMediaFSTypeUnknown},
    // The Linux kernel's names for the same file systems, and its own ones.
    {"vfat", kKTMediaFSTypeFAT},        {"iso9660", kKTMediaFSTypeISO9660}, {"hfsplus", kKTMediaFSTypeHFSPlus},
    {"ntfs3", kKTMediaFSTypeNTFS},      {"ext4", kKTMediaFSTypeExt4},       {"xfs", kKTMediaFSTypeXFS},
    {"btrfs", kKTMediaFSTypeBtrfs},     {"f2fs", kKTMediaFSTypeF2FS},
};

// Built once, at the first call, and kept for the life of the process. The transparent std::less<>
// lets find take a string view without building a string. Callers hold views of the values, so
// entries must not be changed or removed later.
const std::map<std::string, std::string, std::less<>>& partitionTypeNames()
{
    static const std::map<std::string, std::string, std::less<>> table = {
        {"7C3457EF-0000-11AA-AA11-00306543ECAC", "Apple_APFS"},
        {"41504653-0000-11AA-AA11-00306543ECAC", "Apple_APFS_Volume"},
        {"69646961-6700-11AA-AA11-00306543ECAC", "Apple_APFS_ISC"},
        {"52637672-7900-11AA-AA11-00306543ECAC", "Apple_APFS_Recovery"},
        {"48465300-0000-11AA-AA11-00306543ECAC", "Apple_HFS"},
        {"55465300-0000-11AA-AA11-00306543ECAC", "UFS"},
        {"6A898CC3-1DD2-11B2-99A6-080020736631", "ZFS"},
        {"EBD0A0A2-B9E5-4433-87C0-68B6B72699C7", "ExFAT"},
        {"52414944-0000-11AA-AA11-00306543ECAC", "Apple_RAID"},
        {"48AB5423-983E-4181-B04E-302B613618B5", "Hidden_HFS"},
        {"C12A7328-F81F-11D2-BA4B-00A0C93EC93B", "EFI"},
        {"426F6F74-0000-11AA-AA11-00306543ECAC", "Apple_Boot"},
        {"53746F72-6167-11AA-AA11-00306543ECAC", "Apple_CoreStorage"},
        {"5361644D-6163-11AA-AA11-00306543ECAC", "Apple_KernelCoreDump"},
        {"FA709C7E-65B1-4593-BFD5-E71D61DE9B02", "SoftRAID_RAID"},
        // Linux partition types.
        {"0FC63DAF-8483-4772-8E79-3D69D8477DE4", "Linux_Filesystem"},
        {"0657FD6D-A4AB-43C4-84E5-0933C84B4F4F", "Linux_Swap"},
        {"E6D6D379-F507-44C2-A23C-238F2A3DF928", "Linux_LVM"},
        {"A19D880F-05FC-4D3B-A006-743F0F84911E", "Linux_RAID"},
        {"CA7D7CCB-63ED-4C53-861C-1742536059CC", "Linux_LUKS"},
    };
    return table;
}


}  // namespace

// The range check keeps the index inside the array: 0x8000 becomes 0x7fff, which is above 22 and
// gives "Unknown", as -1 does, while 13 gives "exfat".
std::string_view KTMediaFileSystemShortName(KTMediaFSType type)
{
    type = clampRAIDMarker(type);
    if (type < 0 || type > kKTMediaFSTypeLast)
        return kUnknown;
    return kFSTypeNames[static_cast<std::size_t>(type)].shortName;
}

std::optional<std::string> KTMediaFileSystemDisplayName(KTMediaFSType type)
{
    type = clampRAIDMarker(type);
    // This test has to come before the range check, because 0x7fff is itself past the last named
    // type: 0x8000 gives the word for unknown, but 23 gives nothing.
    if (type == kKTMediaFSTypeUnknown)
        return std::string(KT::localized_string("Unknown").str());
    if (type < 0 || type > kKTMediaFSTypeLast)
        return std::nullopt;
    const FSTypeNames& names = kFSTypeNames[static_cast<std::size_t>(type)];
    if (names.localized)
        return std::string(KT::localized_string(std::string(names.displayName).c_str()).str());
    return std::string(names.displayName);
}

KTMediaFSType KTMediaFSTypeForMountTypeName(std::string_view name)
{
    for (const MountTypeName& entry : kMountTypeNames)
        if (entry.name == name)
            return entry.type;
    return kKTMediaFSTypeUnknown;
}

std::optional<std::string_view> KTMediaPartitionTypeName(std::string_view guid)
{
    // Linux tools write GUIDs in lower case; the table keys are upper case.
    std::string key(guid);
    // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
    // char can hold.
    for (char& c : key)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto& table = partitionTypeNames();
    auto it = table.find(key);
    if (it == table.end())
        return std::nullopt;
    // The view points into the static table, not into the local key, so it stays valid after the
    // return.
    return std::string_view(it->second);
}

std::string KTMediaPartitionTypeDisplay(std::string_view content)
{
    if (auto name = KTMediaPartitionTypeName(content))
        return std::string(*name);
    // Returns the caller's own text, not the upper-cased key, so a content name that is no GUID
    // keeps its case.
    return std::string(content);
}

std::uint32_t KTMediaAPFSRolesFromArray(const ns::Array& roles)
{
    // Bits are or-ed together, so a repeated role changes nothing: "System" and "preboot" give 8 |
    // 1 = 9. These are KTMediaRoleBits values; KTMediaAPFSRole numbers the same roles differently,
    // with System as 1.
    std::uint32_t bits = 0;
    for (const ns::Value& value : roles) {
        const std::string* name = value.stringPtr();
        if (name && KTMediaText::equalsIgnoringCase(*name, "PreBoot"))
            bits |= KTMediaRoleBits::PreBoot;
        else if (name && *name == "Recovery")
            bits |= KTMediaRoleBits::Recovery;
        else if (name && *name == "VM")
            bits |= KTMediaRoleBits::VM;
        else if (name && *name == "System")
            bits |= KTMediaRoleBits::System;
        else if (name && *name == "Data")
            bits |= KTMediaRoleBits::Data;
        else if (name && *name == "Update")
            bits |= KTMediaRoleBits::Update;
        else
            KTMediaTrace(2, "unknown APFS role: %s", name ? *name : value.description());
    }
    return bits;
}
