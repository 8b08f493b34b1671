// vldupe, the block duplicator, run as root by velmorad:
//
//   vldupe [-B bundle] [-i] [-v [-v]] [-y] source destination
//
// Copies a drive, partition or image file block for block onto a device or
// into an image file. An HFS+ source gives only the allocation blocks its
// bitmap marks as used (unwrapped: the volume lands at byte 0 of the
// destination); anything else is copied whole. An image file on a file
// system that keeps holes stays sparse: its blocks of zeros are not
// written (the file has its full length from the start of the copy, so
// they read as zeros). Records go to standard
// output ("PROGRESS,<bytes>,<copied>,<total>", "VPROGRESS,...",
// "PROMPT,BADBLK,<offset>"), "ERROR,<code>,<text>" and "WARN,<code>,<text>"
// lines to standard error. A code carries kVLDupeSourceFailed or
// kVLDupeDestinationFailed when that side failed; the exit status is the
// code's low byte, never 0 after an error.
//
// The destination is refused when it is the source (same path, same file,
// same device) or lies on the disk that holds the source, a partition of
// that disk included, and the other way round: writing it would destroy
// what is being read.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hfsvolume/hfs_volume.h"

namespace iokit {
class device_names;
}

inline constexpr int kVLDupeSourceFailed = 0x2000000;
inline constexpr int kVLDupeDestinationFailed = 0x4000000;

// One allocated byte range of an HFS+ volume, relative to the volume's
// start. A list ends with a run of length 0.
struct hfs_run {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

// The used runs of the volume's allocation bitmap, in block order, followed
// by the terminating empty run. 0, or 12 (ENOMEM) with `runs` emptied.
int hfs_allocated_runs(const hfs_volume* volume, const hfs_bitmap* bitmap, std::vector<hfs_run>* runs);

// CRC-64 with the ECMA-182 polynomial, not reflected, MSB first, initial
// value all ones and no final inversion. `crc` carries a running value.
std::uint64_t vldupe_crc64(const void* data, std::size_t length, std::uint64_t crc = ~std::uint64_t{0});

// The whole disk that holds a block device number ("sda" for 8:1), or ""
// when sysfs does not know it (tmpfs, overlay, FUSE...).
std::string vldupe_whole_disk_of(dev_t device, const iokit::device_names& names);

// True when writing `destination` could overwrite `source`: the same file
// or device, two block devices on the same disk, a regular file on the
// source device's disk, or a device on the disk that holds a source file.
bool vldupe_same_drive(const struct stat& source, const struct stat& destination,
                       const iokit::device_names& names);

// What a block device answers about its size. A query that failed leaves
// its errno (EINVAL for a block size of 0; ENOTBLK when the descriptor is
// not a block device, which has no block count).
struct vldupe_geometry {
    std::uint32_t block_size = 0;
    std::uint64_t block_count = 0;
    int count_error = 0;
    int size_error = 0;
};
vldupe_geometry vldupe_device_geometry(int fd);

// The English message of a failed geometry of the source or the
// destination, or nullptr when both the block count and size were given.
const char* vldupe_geometry_failure(const vldupe_geometry& geometry, bool source);

// Bytes read from the source at a time: 1 MiB less its remainder in source
// blocks, or one block when a block is 1 MiB or larger.
std::uint64_t vldupe_chunk_size(std::uint32_t block_size);

// The whole tool; returns the exit status (or exits).
int vldupe_main(int argc, char** argv);
