// Whether a file system is mounted from a device, before the daemon touches
// it (live or offline file-system check, fragmentation information).
//
//   if (device_is_mounted("/dev/sdb1", true)) ...   // mounted read-write
//
// The answer comes from the drive tools' one use check
// (drivetools/common/device_access): mounts are matched by device number,
// so a volume mounted through another node of the same device (a by-uuid
// link, a mapper name) counts; a whole disk counts as mounted when one of
// its partitions is. A raw path "/dev/r" + name names its block node.
#pragma once

#include "drivetools/common/device_access.h"

#include <string>

// True when a file system is mounted from the device at path (or, for a
// whole disk, from one of its partitions); with writable_only, only a
// read-write mount counts. False for anything that is not a block device.
bool device_is_mounted(const std::string& path, bool writable_only, const device_access::sources& from = {});
