// Attaching a disk image file: the file becomes a read-only loop device
// that the desktop then mounts like any other drive.
//
//   std::string why;
//   if (!workspace::attachable_disk_image(path, why)) refuse(why);
//   else workspace::attach_disk_image(path, [](const workspace::attach_result& r) { ... }, mainQueue);
//
// Through udisks2 on the system bus: Manager.LoopSetup with the file's
// descriptor (opened with the caller's own rights, so nothing is attached
// that the user could not read) and the option read-only. udisks2 asks
// polkit, which may prompt the user.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace dbus {
class Connection;
}
namespace ns {
class Queue;
}

namespace workspace {

inline constexpr char kUDisksName[] = "org.freedesktop.UDisks2";
inline constexpr char kUDisksManagerPath[] = "/org/freedesktop/UDisks2/Manager";
inline constexpr char kUDisksManagerInterface[] = "org.freedesktop.UDisks2.Manager";

// The file name extensions offered for attaching, without the dot.
inline constexpr const char* kDiskImageTypes[] = {"img", "iso", "raw", "dmg"};

// Whether the file at path can be attached: a regular file whose name ends
// in one of kDiskImageTypes (any case); a ".dmg" only when it is a plain
// uncompressed image (no UDIF trailer, whose blocks a loop device cannot
// read). False with why (a sentence for the user) otherwise.
bool attachable_disk_image(const std::string& path, std::string& why);

struct attach_result {
    bool attached = false;
    // The loop device's udisks2 object ("/org/freedesktop/UDisks2/block_devices/loop3").
    std::string device_object;
    // No udisks2 on the bus: the caller may hand the file to another opener.
    bool no_service = false;
    // Why it failed (the bus error's message, or the file's).
    std::string why;
};

// Attaches the image (checked with attachable_disk_image first). done gets
// the result once, on queue (on the bus's thread without one). bus: the
// system bus when null.
void attach_disk_image(const std::string& path, std::function<void(const attach_result&)> done,
                       std::shared_ptr<ns::Queue> queue = nullptr, std::shared_ptr<dbus::Connection> bus = nullptr);

} // namespace workspace
