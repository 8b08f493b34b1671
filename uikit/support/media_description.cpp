/*
 * Queries a media object's getters and gathers the answers in one flat dictionary, with the
 * storage medium reduced to a single word by a helper. A null media raises before any getter is
 * called. The file system and the display name get a key only when there is something to store.
 */
#include "uikit/support/media_description.h"

#include "media/fs_types.h"
#include "media/media.h"

#include <stdexcept>

std::string KTMediaStorageMedium(KTMedia& media)
{
    // Tested before solid state, so a possible Fusion media is never described as SSD or HDD.
    if (media.isPossibleOSXFusionDrive())
        return "Fusion";
    return media.isSolidState() ? "SSD" : "HDD";
}

ns::Dict KTMediaDescriptionDictionary(const std::shared_ptr<KTMedia>& media)
{
    if (!media)
        throw std::invalid_argument("nil @ " + std::to_string(__LINE__) + "!");
    ns::Dict description;
    const std::uint32_t transport = media->transportType();
    description.set("connection", transport == 1 ? "internal" : transport == 2 ? "external" : "virtual");
    // The Part's "hid" (the device's serial number) is left out: no
    // hardware serial leaves the machine.
    description.set("logical", media->isLogicalVolume());
    description.set("boot", media->containsBoot());
    description.set("mounted", media->isMounted());
    description.set("size", media->deviceSize());
    description.set("block_size", media->devBlockSize());
    description.set("medium", KTMediaStorageMedium(*media));
    if (media->hasFileSystem())
        description.set("filesystem", std::string(KTMediaFileSystemShortName(media->fsType())));
    if (std::string name = media->deviceDisplayName(); !name.empty())
        description.set("display_name", name);
    return description;
}
