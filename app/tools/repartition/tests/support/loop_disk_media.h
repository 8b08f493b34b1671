// Test support: whether the disk model's media of a loop disk's name is the
// image the test attached, and not that of another image that had the name
// a moment before (another program's loop disk, detached just before the
// test took the device, which the model may not have let go of yet). A GPT
// image's partitions carry unique GUIDs of their own: the model's disk holds
// this image once one of its partitions has the GUID that blkid reads from
// the device's first partition.
//
//   const std::string guid = velmora_test::firstPartitionGUID(*loop);
//   runUntil([&] { disk = model->mediaWithBSDName(loop->name());
//                  return velmora_test::diskHoldsImage(disk, 2, guid); }, 20s);
#pragma once

#include <algorithm>
#include <cctype>
#include <memory>
#include <string>

#include "media/media.h"
#include "testing/command.h"
#include "testing/loop_device.h"

namespace velmora_test {

// The unique GUID of the loop disk's first partition as the kernel's device
// shows it, upper case; empty for a map without one (an Apple map) or a
// disk without partitions.
inline std::string firstPartitionGUID(const loop_device& loop)
{
    const auto names = loop.partition_names();
    if (names.empty()) return {};
    std::string guid =
        trimmed(command_output("blkid -p -o value -s PART_ENTRY_UUID /dev/" + names.front() + " 2>/dev/null"));
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return std::toupper(c); });
    return guid;
}

// Whether disk has at least `partitions` partitions and, when guid is not
// empty, one of them with that unique GUID.
inline bool diskHoldsImage(const std::shared_ptr<KTMedia>& disk, std::size_t partitions, const std::string& guid)
{
    if (!disk) return false;
    const auto children = disk->children();
    if (children.size() < partitions) return false;
    if (guid.empty()) return true;
    return std::any_of(children.begin(), children.end(), [&](const std::shared_ptr<KTMedia>& child) {
        std::string uuid = child ? child->uuidString() : std::string();
        std::transform(uuid.begin(), uuid.end(), uuid.begin(), [](unsigned char c) { return std::toupper(c); });
        return uuid == guid;
    });
}

} // namespace velmora_test
