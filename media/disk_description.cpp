/*
 * Reads a disk's description dictionary into optional facts, counting an empty path, UUID or kind
 * as absent, and tells whether something exists at the volume path.
 */
#include "media/disk_description.h"

#include <filesystem>
#include <system_error>

namespace {

std::optional<std::string> nonEmpty(const ns::Dict& d, std::string_view key)
{
    auto text = d.string(key);
    if (text && text->empty())
        return std::nullopt;
    return text;
}

}  // namespace

KTDiskDescription KTDiskDescription::fromDictionary(const ns::Dict& d)
{
    KTDiskDescription out;
    out.bsdName = d.string(kDADiskDescriptionMediaBSDNameKey).value_or("");
    out.volumePath = nonEmpty(d, kDADiskDescriptionVolumePathKey);
    // Unlike the path, an empty name is kept, so it stays distinct from a missing one.
    out.volumeName = d.string(kDADiskDescriptionVolumeNameKey);
    out.volumeUUID = nonEmpty(d, kDADiskDescriptionVolumeUUIDKey);
    out.volumeKind = nonEmpty(d, kDADiskDescriptionVolumeKindKey);
    out.mountable = d.boolean(kDADiskDescriptionVolumeMountableKey);
    return out;
}

bool KTDiskDescription::isMounted() const
{
    if (!volumePath)
        return false;
    // With an error code exists does not throw; a failed check counts as not mounted.
    std::error_code ec;
    return std::filesystem::exists(*volumePath, ec);
}
