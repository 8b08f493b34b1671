// The fingerprint of a disk's partition map: a SHA-256 over the map's bytes
// as they are on the disk, so that a client that read a map can say which
// map it means, and a change is written only over that very map.
//
//   const int fd = pt_retry_open("/dev/sdb", O_RDWR, 0);   // the exclusive open
//   if (pt_map_digest(fd) != client_digest) refuse();       // another program changed it
//
// What is hashed, each region in this order:
// - GPT: sector 0 (the protective or hybrid MBR), the primary header sector
//   and its entry array, then the backup header sector and its entry array
//   (found through the primary's alternate LBA, else the disk's last sector).
// - MBR: sector 0, then every extended boot record of the logical chain.
// - Apple partition map: block 0, then every map entry (512 bytes each).
// A region whose place the map's own numbers put outside the disk is left
// out; the numbers that locate regions are in the bytes already hashed.
// Unknown tables answer nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

// Reads `count` bytes at byte `offset`; false when they cannot be had.
using pt_byte_reader = std::function<bool(std::uint64_t offset, std::size_t count, void* buffer)>;

// The digest (64 lower-case hex digits) of a map of `type` (pt_type_*) on a
// device of `sector_size`-byte sectors and `device_bytes` bytes, read
// through `read`. None for an unknown type or when a region that must be
// there (sector 0, block 0, the primary GPT header) cannot be read.
std::optional<std::string> pt_map_digest(int type, std::uint32_t sector_size, std::uint64_t device_bytes,
                                         const pt_byte_reader& read);

// The digest of an Apple map's disk, read through the map's own media (the
// open that will write it).
struct apm_map;
std::optional<std::string> pt_map_digest(apm_map& map);

// The same for an open device or image: its table type (pt_detect_type),
// geometry (pt_device_geometry) and bytes through pread.
std::optional<std::string> pt_map_digest(int fd);
