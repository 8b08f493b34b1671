// vlprobe, the volume probe: `vlprobe <name>` prints one XML property list
// that says what lies on the device (see vlprobe_probe.h) and exits 0; or
// exits with an errno value and prints no property list.
//
// <name> is a kernel device name (sdb1, nvme0n1p2, loop3), opened as
// /dev/<name>; when no such node exists, the argument is taken as a path
// (an image file).
//
// The disk model may run vlprobe with privileges so that it can probe
// devices its user cannot open. Then the tool opens
//   - a device name only when sysfs knows it, and only the block device
//     node with that name's device number, never through a symbolic link;
//   - a path only with the credentials of the user who started it, and
//     only a regular file or a block device that sysfs knows, never a
//     device reached through a symbolic link;
// so it never shows data that its user could not have read. A refusal
// exits with EACCES.
#pragma once

#include <string>

namespace vlprobe {

// Opens what the argument names for probing, as above: a read-only
// descriptor, or -1 with errno. `opened` gets the path that was opened.
int open_probe_target(const std::string& argument, std::string* opened);

// The whole tool; returns the exit status.
int vlprobe_main(int argc, char** argv);

}  // namespace vlprobe
