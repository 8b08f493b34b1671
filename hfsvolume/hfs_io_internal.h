// Helpers shared by the files of the HFS+ library; not part of its
// interface.
#pragma once

#include <cstddef>
#include <cstdint>

#include "hfsvolume/hfs_volume.h"

namespace hfs_internal {

// An HFS+ volume inside an HFS wrapper: its structures start at an offset
// into the device, which the editing calls do not handle.
inline bool is_wrapped(const hfs_volume* volume) noexcept { return volume->embed_offset != 0; }

// Buffers handed to pread on an O_DIRECT descriptor must be aligned to the
// logical sector size; a page covers every sector size in use.
inline constexpr std::size_t kDirectAlignment = 4096;

// A page-aligned heap buffer; empty (false) when the allocation failed.
class aligned_buffer {
public:
    explicit aligned_buffer(std::size_t size);
    ~aligned_buffer();
    aligned_buffer(const aligned_buffer&) = delete;
    aligned_buffer& operator=(const aligned_buffer&) = delete;

    explicit operator bool() const noexcept { return bytes_ != nullptr; }
    std::uint8_t* get() const noexcept { return bytes_; }
    std::size_t size() const noexcept { return size_; }

private:
    std::uint8_t* bytes_ = nullptr;
    std::size_t size_ = 0;
};

// Page-aligned memory for std::free; null when it cannot be had.
std::uint8_t* allocate_aligned(std::size_t size) noexcept;

// Sends one line to the report callback (or the text log).
void report(const char* text);

// Whether block's bit is set in an allocation bitmap (most significant bit
// first).
inline bool bit_set(const std::uint8_t* bitmap, std::uint64_t block) noexcept
{
    return (bitmap[block / 8] & (0x80u >> (block % 8))) != 0;
}

// The highest block in 1..`from` whose bit is set in an allocation bitmap
// (most significant bit first), or 0 when none is. Skips clear bytes whole:
// a large volume that is mostly free has a bitmap of many megabytes.
std::uint64_t last_set_block(const std::uint8_t* bitmap, std::uint64_t from) noexcept;

// How many of the blocks 1..end-1 have their bit set.
std::uint64_t count_set_blocks(const std::uint8_t* bitmap, std::uint64_t end) noexcept;

} // namespace hfs_internal
