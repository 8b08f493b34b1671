// Test support: messages in the kernel's uevent format, for a socket that
// stands in for the kernel's NETLINK_KOBJECT_UEVENT source
// (diskarb::session_options::uevent_fd).
//
//     send(velmora_test::block_uevent("add", "/devices/virtual/block/loop0", "loop0", "disk"));
#pragma once

#include <initializer_list>
#include <string>

namespace velmora_test {

// Strings each ended by a NUL, as the kernel sends a uevent.
inline std::string nul_ended(std::initializer_list<std::string> parts) {
    std::string m;
    for (const auto& p : parts) {
        m += p;
        m += '\0';
    }
    return m;
}

// A kernel uevent message for a block device ("disk" or "partition").
inline std::string block_uevent(const std::string& action, const std::string& devpath, const std::string& name,
                                const std::string& type) {
    return nul_ended({action + "@" + devpath, "ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=block",
                      "DEVNAME=" + name, "DEVTYPE=" + type, "SEQNUM=1"});
}

}  // namespace velmora_test
