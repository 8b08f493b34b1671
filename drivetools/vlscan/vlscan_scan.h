// vlscan: surface scan of a raw device. Reads the device (or a part of it)
// in large chunks, narrows a failing chunk down to single blocks, re-reads
// each failing block once and reports what stays unreadable as PROGRESS
// records on standard output; optionally spares bad blocks by rewriting them
// (-s) and verifies that every block read can be written (-e).
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

namespace vlscan {

// Bytes of one chunk read: whole blocks of `block_size` that fit in the
// device's largest single read, at most 1 MiB; 128 KiB worth of blocks (at
// least 2) when the largest read is smaller than one block.
std::uint64_t chunk_size(std::uint32_t block_size, std::uint64_t max_read);

struct segment {
    std::uint64_t start = 0;
    std::uint64_t count = 0;
    bool operator==(const segment&) const = default;
};

// The segments of a minimal check (-m) on a device of `block_count` blocks
// of `block_size` bytes, starting at `first_block` when it lies on the
// device: about 2 % (1 % above 10^12 bytes) in three places, the last one
// ending at the device's last block. A range too small for three segments
// is scanned as one segment.
std::vector<segment> minimal_segments(std::uint64_t block_count, std::uint32_t block_size,
                                      std::uint64_t first_block);

// The whole tool: options, device, scan. Answers the exit status.
int vlscan_main(int argc, char** argv);

}  // namespace vlscan
