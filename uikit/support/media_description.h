// The analytics description of a media: its kind, size, medium and file
// system as a flat dictionary.
//
//   ns::Dict disk = KTMediaDescriptionDictionary(media);
//   disk.string("connection");   // "internal", "external" or "virtual"
//
// Keys: "connection" (transport location 1 internal, 2 external, any other
// virtual), "logical", "boot", "mounted" (booleans), "size" (device bytes),
// "block_size", "medium" (storageMedium), "filesystem" (the short file-
// system name, when the media has a file system) and "display_name" (when
// the media has one). No serial number or other hardware identifier of the
// media or its disk is ever put in.
#pragma once

#include "platform/foundation/value.h"

#include <memory>
#include <string>

class KTMedia;

// "Fusion" for a media that may span devices, else "SSD" for solid state,
// else "HDD".
std::string KTMediaStorageMedium(KTMedia& media);

// Raises std::invalid_argument ("nil @ <line>!") for a null media.
ns::Dict KTMediaDescriptionDictionary(const std::shared_ptr<KTMedia>& media);
