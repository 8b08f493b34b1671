// Whether a mount is one the user is not meant to see: the desktop's file
// managers and disk tools leave out a mount whose options carry
// "x-gvfs-hide" and one whose device udev marks UDISKS_IGNORE=1.
//
//     volumes::mount_visibility_sources sources;   // the system's own files
//     std::error_code ec;
//     auto table = volumes::read_mount_table(ec);
//     if (auto at = table.locate(path, ec); at && volumes::hidden_from_user(at->mount, sources))
//         skip(path);
//
// The options of a mount are those of the kernel's table, of libmount's
// own record of user-space options ("utab", where mount(8) keeps x-*
// options) and of its /etc/fstab entry, matched by mount point. udev's
// record of a device is the file b<major>:<minor> of its data folder; only
// its "E:UDISKS_IGNORE=1" property line counts. Files that cannot be read
// count as saying nothing.
#pragma once

#include <string>

#include "platform/volumes/mount_table.h"

namespace volumes {

struct mount_visibility_sources {
    std::string utab = "/run/mount/utab";
    std::string fstab = "/etc/fstab";
    std::string udev_data = "/run/udev/data";
};

// The mount option that hides a mount from the user's file managers.
inline constexpr char hide_mount_option[] = "x-gvfs-hide";

// Whether the option list (comma-separated, libmount's syntax) names the
// option, with or without a value.
bool options_name(const std::string& options, const char* option);

// Whether the mount is not shown to the user (above).
bool hidden_from_user(const mount_record& mount, const mount_visibility_sources& sources = {});

// hidden_from_user of the mount at the mount point (the last mount there in
// the process's current table, volume_sources.h); false when the table
// holds no mount there.
bool mount_point_hidden_from_user(const std::string& mount_point, const mount_visibility_sources& sources = {});

}  // namespace volumes
