// The source read of vldupe: a positioned read of the source device that
// gives up after a time-out, so that a failing drive cannot hang the copy.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// Reads up to `length` bytes at `offset` into `buffer`. The byte count
// (fewer only at the end of the source), or -1 with errno: EIO for an
// unreadable area or a read that did not finish within `timeout_seconds`.
ssize_t vldupe_source_read(int fd, void* buffer, std::size_t length, std::uint64_t offset, int timeout_seconds);

// True when direct I/O refuses a request of `length` bytes at `offset`: it
// takes only requests aligned to the device's sector, and 4 KiB covers
// every sector size in use.
bool vldupe_misaligned_for_direct(std::uint64_t offset, std::uint64_t length);
