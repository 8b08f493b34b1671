// What the disk-event session says about a disk: its description
// dictionary, read into the facts the media model uses.
//
//   KTDiskDescription d = KTDiskDescription::fromDictionary(description);
//   if (d.volumePath) controller->updateMountStatus(); else controller->volumeDidUnmount(d.bsdName);
//
// The keys are the session's description keys; values of another kind count
// as absent.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/value.h"

inline constexpr char kDADiskDescriptionMediaBSDNameKey[] = "DAMediaBSDName";
inline constexpr char kDADiskDescriptionVolumePathKey[] = "DAVolumePath";
inline constexpr char kDADiskDescriptionVolumeNameKey[] = "DAVolumeName";
inline constexpr char kDADiskDescriptionVolumeUUIDKey[] = "DAVolumeUUID";
inline constexpr char kDADiskDescriptionVolumeKindKey[] = "DAVolumeKind";
inline constexpr char kDADiskDescriptionVolumeMountableKey[] = "DAVolumeMountable";

struct KTDiskDescription {
    std::string bsdName;  // "" when the disk has none
    std::optional<std::string> volumePath;
    std::optional<std::string> volumeName;
    std::optional<std::string> volumeUUID;
    std::optional<std::string> volumeKind;
    std::optional<bool> mountable;

    static KTDiskDescription fromDictionary(const ns::Dict& description);
    // A volume path at which something exists: the volume is mounted there.
    bool isMounted() const;
};
