#include "drivetools/vldupe/vldupe_source_read.h"

#include <fcntl.h>

#include <cstdint>
#include <ctime>

#include "drivetools/common/timed_read.h"
#include "hfsvolume/hfs_volume.h"

namespace {

bool direct_misaligned(int fd, const void* buffer, std::size_t length, std::uint64_t offset)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_DIRECT) == 0) return false;
    return vldupe_misaligned_for_direct(reinterpret_cast<std::uintptr_t>(buffer) | offset, length);
}

}  // namespace

bool vldupe_misaligned_for_direct(std::uint64_t offset, std::uint64_t length)
{
    constexpr std::uint64_t kDirectAlignment = 4096;
    return ((offset | length) & (kDirectAlignment - 1)) != 0;
}

ssize_t vldupe_source_read(int fd, void* buffer, std::size_t length, std::uint64_t offset, int timeout_seconds)
{
    // A volume inside a wrapper can start at any 512-byte boundary; such a
    // request goes through the volume library's aligned bounce buffer,
    // without the time-out, rather than fail with EINVAL.
    if (direct_misaligned(fd, buffer, length, offset)) return hfs_pread(fd, buffer, length, offset);
    // No stop flag: vldupe installs no stop handlers; a signal ends it.
    const timespec limit{timeout_seconds, 0};
    return vltool_timed_read(fd, buffer, length, static_cast<off_t>(offset), &limit, nullptr);
}
