// The volume-header fields of an HFS+ (or plain HFS) volume as one flat
// dictionary, for velmorad's clients, the wrapper-stripping worker and the
// defragmenter's preflight.
//
//   std::optional<ns::Dict> info = VLHFSVolumeUsageInfo("/dev/sdb2");
//   if (info) info->uint64("freeBlocks");
//
// Keys are the header's field names ("blockSize", "catalogFile_extentsCount"
// ...); "kt_sortedKeys" lists them in display order.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/value.h"

inline constexpr char kHFSInfoSortedKeys[] = "kt_sortedKeys";
inline constexpr char kHFSInfoDeviceSize[] = "_deviceSize";
inline constexpr char kHFSInfoEmbedExtentOffset[] = "embedExtent_offset";
inline constexpr char kHFSInfoLastUsedBlock[] = "lastUsedBlock";
inline constexpr char kHFSInfoMetadataZoneStartBlock[] = "metadataZone_startBlock";
inline constexpr char kHFSInfoMetadataZoneBlockCount[] = "metadataZone_blockCount";
inline constexpr char kHFSInfoMetadataZoneUsedBlocks[] = "metadataZone_usedBlocks";

// The dictionary of the volume on `devicePath` (opened read-only, closed
// before returning), or nullopt when it cannot be opened (logged as a
// warning) or holds neither HFS+ nor HFS. With `withUsage` the allocation
// file is read for the last used block and the metadata-zone usage.
std::optional<ns::Dict> VLHFSVolumeInfo(const std::string& devicePath, bool withUsage);
inline std::optional<ns::Dict> VLHFSVolumeHeaderInfo(const std::string& devicePath)
{
    return VLHFSVolumeInfo(devicePath, false);
}
inline std::optional<ns::Dict> VLHFSVolumeUsageInfo(const std::string& devicePath)
{
    return VLHFSVolumeInfo(devicePath, true);
}
