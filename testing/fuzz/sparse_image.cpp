/*
 * Turns one fuzz input into an image held in a memfd. The constructor does all the decoding,
 * writing records in input order, so a later record wins where two overlap. The descriptor it
 * leaves is shared by path, head and the destructor, and stays -1 when no image could be made.
 */
#include "testing/fuzz/sparse_image.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace velmora_fuzz {

namespace {

std::uint32_t be32(const std::uint8_t* p)
{
    // Widened before the shift, since a top byte of 0x80 or more would overflow int.
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

bool write_all(int fd, const std::uint8_t* bytes, std::size_t length, std::uint64_t offset)
{
    while (length > 0) {
        const ssize_t n = ::pwrite(fd, bytes, length, static_cast<off_t>(offset));
        if (n <= 0) return false;
        bytes += n;
        length -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

} // namespace

sparse_image::sparse_image(const std::uint8_t* data, std::size_t size)
{
    if (size < 5) return;
    const std::uint32_t sectors = std::min(be32(data), kMaxImageSectors);
    size_ = std::uint64_t{sectors} * 512;
    choice_ = data[4];
    fd_ = ::memfd_create("fuzz-image", MFD_CLOEXEC);
    if (fd_ < 0) return;
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
    }
    std::size_t at = 5;
    while (at + 6 <= size) {
        const std::uint64_t offset = be32(data + at);
        std::size_t length = static_cast<std::size_t>(data[at + 4]) << 8 | data[at + 5];
        at += 6;
        // Clamped before at advances, so at never passes size.
        length = std::min(length, size - at);
        const std::uint8_t* bytes = data + at;
        at += length;
        // Must precede the unsigned subtraction below, which would wrap. In a one-sector image,
        // offset 510 with length 4 writes 2 bytes.
        if (offset >= size_) continue;
        length = static_cast<std::size_t>(std::min<std::uint64_t>(length, size_ - offset));
        if (!write_all(fd_, bytes, length, offset)) break;
    }
}

sparse_image::~sparse_image()
{
    if (fd_ >= 0) ::close(fd_);
}

std::string sparse_image::path() const { return "/proc/self/fd/" + std::to_string(fd_); }

std::string sparse_image::head(std::size_t length) const
{
    std::string bytes(length, '\0');
    std::size_t done = 0;
    // Bytes not read stay zero from the string's construction.
    while (done < length && done < size_) {
        const ssize_t n = ::pread(fd_, bytes.data() + done, length - done, static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    return bytes;
}

} // namespace velmora_fuzz
