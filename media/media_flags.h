// The flags word of a media (KTMedia::attr_flags): one bit per fact.
//
//   if (media->attr_flags() & KTMediaFlagMask(KTMediaFlag::mounted)) ...
//
// Bits not listed stay 0. The composite tests below are the ones the
// predicates share.
#pragma once

#include <cstdint>

enum class KTMediaFlag : unsigned {
    usesDiskArbitration = 0,
    mounted = 1,
    mediaWritable = 2,
    ejectable = 3,
    wholeDisk = 4,
    leaf = 5,
    cd = 6,
    dvd = 7,  // DVD or Blu-ray
    attributeList = 9,
    iconFailed = 10,
    notMountable = 11,
    permissions = 12,
    noSMART = 13,
    claimed = 14,
    customIcon = 15,
    volumeWritable = 16,
    solidState = 17,
    raidMember = 18,
    raidSet = 19,
    hidden = 20,
    probeBlocked = 21,
    privateDisk = 22,
    sparseBacking = 23,
    appleDevice = 24,
    targetDiskMode = 25,
    coreStoragePhysical = 26,
    coreStorageLogical = 27,
    softRAID = 28,
    iPod = 29,
    encrypted = 30,
    caseSensitive = 31,
    apfsStore = 32,
    apfsContainer = 33,
    restricted = 34,
    rolePreBoot = 35,
    roleRecovery = 36,
    roleVM = 37,
    apfsVolume = 38,
    roleSystem = 39,
    roleData = 40,
    roleUpdate = 41,
    sealed = 42,
    snapshot = 43,
    hardwareEncryption = 44,
    groupMember = 45,
    incompatible = 46,
    // A loop device over a file with fewer blocks allocated than its size.
    sparseLoopBacking = 47,
    undeterminedContent = 63,
};

constexpr std::uint64_t KTMediaFlagMask(KTMediaFlag flag)
{
    return std::uint64_t{1} << static_cast<unsigned>(flag);
}

template <class... Flags>
constexpr std::uint64_t KTMediaFlagMask(KTMediaFlag first, Flags... rest)
{
    return KTMediaFlagMask(first) | KTMediaFlagMask(rest...);
}

// Logical volume: a RAID set, a CoreStorage logical volume or an APFS volume.
inline constexpr std::uint64_t kKTMediaLogicalVolumeMask =
    KTMediaFlagMask(KTMediaFlag::raidSet, KTMediaFlag::coreStorageLogical, KTMediaFlag::apfsVolume);
// Logical device: a logical volume or an APFS container.
inline constexpr std::uint64_t kKTMediaLogicalDeviceMask =
    kKTMediaLogicalVolumeMask | KTMediaFlagMask(KTMediaFlag::apfsContainer);
// Shared storage pool: an APFS container or volume.
inline constexpr std::uint64_t kKTMediaSharedPoolMask =
    KTMediaFlagMask(KTMediaFlag::apfsContainer, KTMediaFlag::apfsVolume);
// The APFS roles that hide a volume from users (PreBoot, Recovery, VM, Update).
inline constexpr std::uint64_t kKTMediaHiddenRoleMask = KTMediaFlagMask(
    KTMediaFlag::rolePreBoot, KTMediaFlag::roleRecovery, KTMediaFlag::roleVM, KTMediaFlag::roleUpdate);
// Every role flag.
inline constexpr std::uint64_t kKTMediaRoleMask =
    kKTMediaHiddenRoleMask | KTMediaFlagMask(KTMediaFlag::roleSystem, KTMediaFlag::roleData);
