// Disk images for fuzz targets in a compact form, so that an input of a few
// kilobytes can stand for a device of megabytes whose interesting bytes lie
// at both ends (partition maps, HFS+ headers and their alternates):
//
//   [size: u32 big-endian, in 512-byte sectors][choice: u8]
//   then records [offset: u32 big-endian, bytes][length: u16 big-endian][bytes]
//
// The image is that many sectors of zeros (at most kMaxImageSectors) with
// each record's bytes written at its offset; bytes past the end are dropped,
// and a record cut short by the end of the input keeps what it has. The
// choice byte is the target's own (which operations to try). Seeds are made
// from real images by fuzz/sparse_image.py.
//
// The image lives in a memfd, so code that opens paths can open it too
// (path() is /proc/self/fd/N); it is released with the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace velmora_fuzz {

inline constexpr std::uint32_t kMaxImageSectors = 128 * 1024;  // 64 MiB

class sparse_image {
public:
    sparse_image(const std::uint8_t* data, std::size_t size);
    ~sparse_image();
    sparse_image(const sparse_image&) = delete;
    sparse_image& operator=(const sparse_image&) = delete;

    // False when the input is too short for the header or no memfd could
    // be made (the target then has nothing to run).
    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    std::string path() const;
    std::uint64_t size() const { return size_; }
    std::uint8_t choice() const { return choice_; }

    // The first `length` bytes of the image, zero-padded past its end.
    std::string head(std::size_t length) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::uint8_t choice_ = 0;
};

} // namespace velmora_fuzz
