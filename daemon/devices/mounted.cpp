/*
 * Answers whether the block device behind a path is mounted, by searching its recorded uses.
 */
#include "daemon/devices/mounted.h"

#include "platform/iokit/device_names.h"

bool device_is_mounted(const std::string& path, bool writable_only, const device_access::sources& from) {
    const std::string block = iokit::device_names(from.sysfs_root).block_device_path(path);
    for (const auto& use : device_access::path_uses(block, from)) {
        if (use.what != device_access::device_use::kind::mounted)
            continue;
        // With writable_only set, a read-only mount is passed over and the search goes on.
        if (!writable_only || use.writable)
            return true;
    }
    return false;
}
