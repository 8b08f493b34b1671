// The volumes of an APFS container, read from its superblocks.
//
// Linux gives an APFS volume no block device: the container's device (a
// partition, a whole disk or an image file) is all there is. This reader
// takes the container superblock of the latest sound checkpoint, follows
// the container's object map to each volume superblock and reports what the
// disk model needs of every volume: its name, UUID, role field and the UUID
// of the volume group it belongs to.
//
//   std::error_code ec;
//   auto c = iokit::apfs::read_container("/dev/sda2", ec);
//   for (const auto& v : c.volumes)
//       use(v.name, v.uuid, iokit::apfs::role_names(v.role), v.group_uuid);
//
// Everything read from the device is checked before it is used: magic
// numbers, object types, Fletcher-64 checksums, block addresses against
// the container's size, B-tree offsets and counts against their node. A
// damaged or hostile image is an error (EINVAL), never a read outside the
// blocks that were read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace iokit::apfs {

// The UUID text that means "no volume group".
inline constexpr char kNullUUID[] = "00000000-0000-0000-0000-000000000000";

struct volume {
    unsigned slot = 0;        // its place in the container's volume list
    std::string name;         // UTF-8, as the volume superblock holds it
    std::string uuid;         // upper-case 8-4-4-4-12 text
    std::uint16_t role = 0;   // the role field (role_names)
    std::string group_uuid;   // kNullUUID when the volume is in no group
};

struct container {
    std::string uuid;
    std::uint32_t block_size = 0;
    std::uint64_t block_count = 0;
    std::vector<volume> volumes;  // in slot order; empty slots left out
};

// The container at the start of `device` (a block device or an image
// file). Errors: the errno of open or read; EINVAL for a container or an
// object that fails its checks.
container read_container(const std::string& device, std::error_code& ec);
container read_container(int fd, std::error_code& ec);

// The names of the roles in a role field, as the registry spells them
// ("System", "PreBoot", "Data", ...; "Role 0x…" for a value no name fits).
std::vector<std::string> role_names(std::uint16_t field);

// The checksum of an APFS object (Fletcher-64 over its 32-bit words after
// the checksum field), as stored in its first eight bytes.
std::uint64_t object_checksum(const std::uint8_t* object, std::size_t size);

}  // namespace iokit::apfs
