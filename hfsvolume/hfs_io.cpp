// Raw device access for the HFS+ library: opening with O_DIRECT, device
// geometry, and positioned reads and writes that survive EINTR and the
// alignment rules of direct I/O.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/utilities.h"
#include "hfsvolume/hfs_io_internal.h"
#include "hfsvolume/hfs_volume.h"

namespace {

const volatile std::sig_atomic_t* g_stop_flag = nullptr;
hfs_report_callback g_report = nullptr;

bool stop_requested() noexcept { return g_stop_flag != nullptr && *g_stop_flag != 0; }

bool is_direct(int fd) noexcept
{
    int flags = ::fcntl(fd, F_GETFL);
    return flags >= 0 && (flags & O_DIRECT) != 0;
}

bool is_aligned(const void* p, std::size_t length, std::uint64_t offset) noexcept
{
    constexpr std::uint64_t mask = hfs_internal::kDirectAlignment - 1;
    return (reinterpret_cast<std::uintptr_t>(p) & mask) == 0 && (length & mask) == 0 &&
           (offset & mask) == 0;
}

// pread/pwrite until `length` bytes moved, EOF, or a real error.
template <class Call>
ssize_t transfer_all(Call call, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t n = call(done);
        if (n < 0) {
            if (errno == EINTR && !stop_requested()) continue;
            return -1;
        }
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

ssize_t plain_read(int fd, void* buffer, std::size_t length, std::uint64_t offset)
{
    auto* out = static_cast<std::uint8_t*>(buffer);
    return transfer_all(
        [&](std::size_t done) {
            return ::pread(fd, out + done, length - done, static_cast<off_t>(offset + done));
        },
        length);
}

ssize_t plain_write(int fd, const void* data, std::size_t length, std::uint64_t offset)
{
    const auto* in = static_cast<const std::uint8_t*>(data);
    return transfer_all(
        [&](std::size_t done) {
            return ::pwrite(fd, in + done, length - done, static_cast<off_t>(offset + done));
        },
        length);
}

// A direct descriptor given an unaligned request: read whole aligned
// windows into a bounce buffer and copy the wanted bytes out.
ssize_t bounce_read(int fd, void* buffer, std::size_t length, std::uint64_t offset)
{
    constexpr std::size_t A = hfs_internal::kDirectAlignment;
    constexpr std::size_t kWindow = 1u << 20;
    hfs_internal::aligned_buffer window(kWindow + 2 * A);
    if (!window) {
        errno = ENOMEM;
        return -1;
    }
    auto* out = static_cast<std::uint8_t*>(buffer);
    std::size_t done = 0;
    while (done < length) {
        std::uint64_t pos = offset + done;
        std::uint64_t start = pos & ~std::uint64_t{A - 1};
        std::size_t lead = static_cast<std::size_t>(pos - start);
        std::size_t want = std::min(length - done, kWindow);
        std::size_t span = (lead + want + A - 1) & ~(A - 1);
        ssize_t n = plain_read(fd, window.get(), span, start);
        if (n < 0) return -1;
        if (static_cast<std::size_t>(n) <= lead) break;
        std::size_t got = std::min(want, static_cast<std::size_t>(n) - lead);
        std::memcpy(out + done, window.get() + lead, got);
        done += got;
        if (got < want) break;
    }
    return static_cast<ssize_t>(done);
}

// A direct descriptor given an unaligned write (a 512-byte header): the
// write goes through the page cache for once and is flushed before the
// descriptor gets its direct mode back. Writes here are rare and small, and
// a read-modify-write of an aligned window could stretch an image file
// whose size is not a multiple of the window.
ssize_t buffered_write(int fd, const void* data, std::size_t length, std::uint64_t offset)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_DIRECT) != 0) return -1;
    ssize_t n = plain_write(fd, data, length, offset);
    int saved = errno;
    if (n >= 0 && ::fdatasync(fd) != 0 && errno != EINVAL) {
        saved = errno;
        n = -1;
    }
    (void)::fcntl(fd, F_SETFL, flags);
    errno = saved;
    return n;
}

} // namespace

namespace hfs_internal {

aligned_buffer::aligned_buffer(std::size_t size) : size_(size)
{
    std::size_t rounded = (size + kDirectAlignment - 1) & ~(kDirectAlignment - 1);
    if (rounded == 0) rounded = kDirectAlignment;
    bytes_ = static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, rounded));
}

aligned_buffer::~aligned_buffer() { std::free(bytes_); }

std::uint8_t* allocate_aligned(std::size_t size) noexcept
{
    std::size_t rounded = (size + kDirectAlignment - 1) & ~(kDirectAlignment - 1);
    if (rounded < size) return nullptr;
    if (rounded == 0) rounded = kDirectAlignment;
    return static_cast<std::uint8_t*>(std::aligned_alloc(kDirectAlignment, rounded));
}

void report(const char* text)
{
    if (g_report != nullptr) {
        g_report(text);
    } else {
        KTLogWarning("%s", text);
    }
}

} // namespace hfs_internal

int hfs_open_device(const char* path, int flags)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = ::open(path, flags | O_DIRECT | O_CLOEXEC);
    // tmpfs and some FUSE file systems refuse O_DIRECT with EINVAL.
    if (fd < 0 && errno == EINVAL) fd = ::open(path, flags | O_CLOEXEC);
    return fd;
}

int hfs_device_geometry(int fd, std::uint32_t* block_size, std::uint64_t* size)
{
    std::uint32_t bs = 0;
    std::uint64_t bytes = 0;
    int result = 0;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        result = errno;
    } else if (S_ISBLK(st.st_mode)) {
        int sector = 0;
        if (::ioctl(fd, BLKSSZGET, &sector) != 0 || sector <= 0) {
            result = errno != 0 ? errno : EINVAL;
        } else if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            result = errno;
            bytes = 0;
        } else {
            bs = static_cast<std::uint32_t>(sector);
        }
    } else if (S_ISREG(st.st_mode)) {
        // An image file stands in for a device of 512-byte sectors.
        bs = 512;
        bytes = static_cast<std::uint64_t>(st.st_size);
    } else {
        result = ENOTBLK;
    }
    if (result != 0) {
        bs = 0;
        bytes = 0;
    }
    if (block_size != nullptr) *block_size = bs;
    if (size != nullptr) *size = bytes;
    return result;
}

ssize_t hfs_pread(int fd, void* buffer, std::size_t length, std::uint64_t offset)
{
    if (length == 0) return 0;
    if (is_direct(fd) && !is_aligned(buffer, length, offset)) return bounce_read(fd, buffer, length, offset);
    return plain_read(fd, buffer, length, offset);
}

ssize_t hfs_pwrite(int fd, const void* data, std::size_t length, std::uint64_t offset)
{
    if (length == 0) return 0;
    if (is_direct(fd) && !is_aligned(data, length, offset)) return buffered_write(fd, data, length, offset);
    return plain_write(fd, data, length, offset);
}

void hfs_set_stop_flag(const volatile std::sig_atomic_t* flag) { g_stop_flag = flag; }

void hfs_set_report_callback(hfs_report_callback callback) { g_report = callback; }
