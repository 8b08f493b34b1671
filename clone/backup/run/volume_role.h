// The APFS role of the volume that holds a path.
//
//     std::uint32_t bits = KT::volume_apfs_role("/mnt/sys/System");
//     if (bits & KTMediaRoleBits::PreBoot) ...
//
// On Linux only an APFS container has volume roles: the role field of the
// volume's superblock, read from the device the volume is mounted from
// (the volume that the mount's "vol=" option names, the first one by
// default). Every other file system answers 0 ("none"), and so does a
// volume whose field holds no role, as mkapfs writes it. The bits are those
// of KTMediaRoleBits (media/fs_types.h); a role without a bit there is
// traced as "unknown APFS role: %s" and left out.
#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

#include "base/path.h"

namespace KT {

std::uint32_t volume_apfs_role(const kestrune::filesystem::v1::path& path);

namespace apfs {

// The role field of volume `index` of the APFS container in `device` (a
// block device or an image file), from the container's latest valid
// checkpoint (iokit::apfs::read_container). Errors: the errno of open or read; EINVAL for a container or
// an object that fails its checks (magic, checksum, type, bounds); ENOENT
// for an index that holds no volume.
std::uint16_t volume_role_field(const std::string& device, unsigned index, std::error_code& ec);

}  // namespace apfs

}  // namespace KT
