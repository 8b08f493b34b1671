// KT::RawDisk: a read-only handle on a disk's device node with its block
// size, block count and the largest single read it takes; and the daemon's
// clock.
//
//   KT::RawDisk disk("sdb");            // a kernel name: /dev/sdb
//   if (!disk.open()) fail(disk.last_error);
//   void* block = aligned_alloc(disk.block_size, disk.block_size);
//   pread(disk.descriptor, block, disk.block_size, 0);
//
// The node is opened with O_DIRECT (reads bypass the page cache, so buffers,
// offsets and lengths must be multiples of the block size), falling back to
// a cached open where the file system refuses O_DIRECT. A regular file (a
// disk image) stands in for a device with 512-byte blocks. The handle never
// writes: a writer opens the device through device_access::open_for_writing.
#pragma once

#include <cstdint>
#include <string>

namespace KT {

class RawDisk {
public:
    // A text without "/" is a kernel name (the raw node "/dev/" + name);
    // any other text is the path itself. Nothing is opened.
    explicit RawDisk(const std::string& name_or_path);
    virtual ~RawDisk();
    RawDisk(const RawDisk&) = delete;
    RawDisk& operator=(const RawDisk&) = delete;

    // (Re)opens read-only and fills the sizes. False with last_error set:
    // errno of open or fstat or of a size request, EINVAL for a node that
    // is neither a block device nor a regular file, or that has no size.
    bool open();

    std::string path;
    int descriptor = -1;
    int last_error = 0;
    std::uint32_t block_size = 0;           // logical block size, bytes
    std::uint32_t physical_block_size = 0;  // bytes
    std::uint64_t block_count = 0;
    std::uint64_t maximum_read = 0;         // bytes; 128 KiB when the disk does not tell

private:
    void close_descriptor();
};

// The largest read of a disk that does not tell: 128 KiB.
inline constexpr std::uint64_t raw_disk_default_maximum_read = 131072;

// The daemon's clock: CLOCK_MONOTONIC_RAW (not slewed by time adjustment)
// in ticks of one nanosecond; KTClockFactor converts ticks into seconds.
std::uint64_t KTAbsoluteTime();
double KTClockFactor();

}  // namespace KT
