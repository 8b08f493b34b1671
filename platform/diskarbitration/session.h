// A disk-event session: appeared, disappeared and description-changed
// callbacks for the machine's disks, each with the disk's description
// (description.h).
//
// The session follows the kernel's uevents (a NETLINK_KOBJECT_UEVENT socket
// on the kernel's own group, which needs no udev daemon) and the mount table
// (/proc/self/mountinfo, which the kernel marks when a mount of this
// process's namespace comes or goes). The kernel says nothing when a program
// writes a disk through its device node (mkfs, dd, a partition editor that
// leaves the table to the next reading): the session watches the node in
// /dev (inotify) of each known leaf (a partition, an unpartitioned disk)
// that holds no file system, and reads the disk's family again when a
// program that had it open for writing closes it. Each event is only a hint: the session
// reads the disk and its family (its whole disk and that disk's partitions)
// anew from sysfs and libblkid, and reports the difference from what it
// knew. A mount or unmount changes DAVolumePath.
//
//   diskarb::session s;
//   s.register_disk_appeared([](const ns::Dict& d) { ... });
//   s.register_description_changed([](const ns::Dict& d, const ns::Array& keys) { ... },
//                                  {diskarb::kDADiskDescriptionVolumePathKey});
//   if (auto ec = s.start(queue)) fail(ec);   // appeared for every disk present
//   ...
//   s.stop();                                 // no callback runs after this
//
// Threads: the session reads its sources on a thread of its own; callbacks
// run on the queue given to start(), one at a time, in the order the events
// arrived. Registration and copy_description() are safe from any thread.
// stop() (and the destructor) wait for a callback in progress, except when
// called from inside a callback, where waiting would wait for itself; no
// callback starts after stop() has returned.
#pragma once

#include "platform/diskarbitration/description.h"
#include "platform/foundation/queue.h"
#include "platform/foundation/value.h"
#include "platform/iokit/content.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace diskarb {

struct session_options {
    std::string sysfs_root = "/sys";
    std::string mountinfo = volumes::default_mountinfo;
    iokit::content_probe probe;  // none: libblkid on /dev/<name>
    // Tests put stand-ins for the kernel's sources here; the descriptors
    // stay theirs. uevent_fd: a datagram socket that delivers messages in
    // the kernel's uevent format ("add@/devices/...\0ACTION=add\0..."); -1
    // opens the kernel's. mount_change_fd: readable (a byte in a pipe) when
    // `mountinfo` has changed; -1 watches `mountinfo` itself for the
    // kernel's change mark.
    int uevent_fd = -1;
    int mount_change_fd = -1;
    // The folder of the device nodes whose closes after writing are
    // watched (each known disk's node, by its kernel name). None: /dev when
    // the session reads the kernel's uevents, nothing watched when the test
    // gives a stand-in (its disks are not the machine's).
    std::optional<std::string> dev_root;
};

class session {
public:
    using disk_callback = std::function<void(const ns::Dict& description)>;
    using changed_callback = std::function<void(const ns::Dict& description, const ns::Array& changed_keys)>;

    explicit session(session_options options = {});
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Callbacks registered before start() hear of every disk present at
    // start; later ones only of what happens afterwards. A description-
    // changed callback with watch keys is called only when one of them
    // changed.
    void register_disk_appeared(disk_callback callback);
    void register_disk_disappeared(disk_callback callback);
    void register_description_changed(changed_callback callback, std::vector<std::string> watch_keys = {});
    // Called after every change of the mount table the session reads, in
    // order with the description changes it caused. A mount and its
    // unmount can both happen while the session is busy with a burst of
    // device events, so that no description changes; a client that reads
    // the mount table itself learns here that it should read it again.
    void register_mounts_changed(std::function<void()> callback);

    // Opens the sources, reads the disks present and starts following
    // events; callbacks run on `queue`, which must outlive the session's
    // callbacks (until stop() has returned). An error (the uevent socket or
    // the mount table cannot be opened, a second start) leaves the session
    // stopped.
    std::error_code start(ns::Queue& queue);
    // Stops following events and drops the callbacks not yet run. Idempotent.
    void stop();

    // The last description of a known disk, none for any other name.
    std::optional<ns::Dict> copy_description(const std::string& bsd_name) const;

private:
    struct state;
    std::shared_ptr<state> state_;
};

// One parsed kernel uevent.
struct uevent {
    std::string action;     // "add", "remove", "change", "move", ...
    std::string devpath;    // "/devices/virtual/block/loop0"
    std::string subsystem;  // "block"
    std::string devname;    // "loop0"
    std::string devtype;    // "disk" or "partition"
};

// Parses a message in the kernel's format: "action@devpath", then
// KEY=value strings, each ended by a NUL. None for anything else (udev's
// "libudev" messages included).
std::optional<uevent> parse_uevent(const char* data, std::size_t length);

}  // namespace diskarb
