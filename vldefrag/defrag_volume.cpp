/*
 * Opens a device or image, finds out how it may be used, and moves bytes to and from it in bounded
 * pieces. initWithDevice runs its steps in a fixed order: openDevice sets the descriptor, the
 * geometry and the mounted and writable state, and only then do probe and initWithVolume work on
 * the open device. read checks ranges against device_size_, so it depends on openDevice too.
 * Whichever step fails, the destructor closes the descriptor.
 */
#include "vldefrag/defrag_volume.h"

#include "drivetools/common/device_access.h"
#include "hfsvolume/hfs_volume.h"
#include "vldefrag/HFSPlus/hfsplus_volume.h"
#include "vldefrag/NFKit/nf_debug.h"
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace vldefrag {
namespace {

constexpr std::uint64_t kMaxTransfer = 1u << 20;

std::string num(std::uint64_t v)
{
    return std::to_string(v);
}

VLDefragError open_status_error(int status, const std::string& path)
{
    if (status == EBUSY) return make_error("The device is busy.");
    if (status == EACCES) return make_error("Permission was denied.");
    return make_error("Unable to open %1$@. An error %2$d occurred.", {path, std::to_string(status)});
}

} // namespace

std::unique_ptr<HFSPlusVolume> VLDefragVolume::initWithDevice(const std::string& path, bool safe_boot,
                                                              VLDefragError* error)
{
    std::unique_ptr<HFSPlusVolume> v(new HFSPlusVolume());
    if (!v->openDevice(path, safe_boot, error)) return nullptr;
    bool valid = false;
    // A false result means the probe itself failed and its own error stands. If valid stays false,
    // the probe ran but did not recognise the format, so the message is set here.
    if (!HFSPlusVolume::probe(*v, &valid, error)) return nullptr;
    if (!valid) {
        fail(error, make_error("Unsupported volume format."));
        return nullptr;
    }
    if (!v->initWithVolume(error)) return nullptr;
    return v;
}

bool VLDefragVolume::openDevice(const std::string& path, bool safe_boot, VLDefragError* error)
{
    path_ = path;
    // A mounted file system on the device lets the volume open with whatever
    // attributes it has; the device is only read in either case.
    bool read_only = true;
    for (const auto& use : device_access::path_uses(path)) {
        if (use.what != device_access::device_use::kind::mounted) continue;
        mounted_ = true;
        // One writable mount among several is enough to make this false, and safe boot then
        // changes nothing.
        read_only = read_only && !use.writable;
    }
    // Clearing mounted_ sends a device with read-only mounts alone through the exclusive open
    // below, so it can become writable.
    if (mounted_ && read_only && safe_boot) mounted_ = false;
    // An unmounted device is claimed exclusively and opened for writing, so
    // that no one mounts or writes it while extents move; where the system
    // refuses (a read-only node, a device someone else holds) the volume is
    // only read.
    if (!mounted_) {
        fd_ = device_access::open_for_writing(path, O_RDWR | O_DIRECT);
        writable_ = fd_ >= 0;
        // The kernel opens a read-only block device for writing and fails
        // only the writes; such a device is read here.
        struct stat st {};
        int read_only_device = 0;
        // Only block devices are asked. An image file keeps its writable descriptor, as does a
        // device on which the ioctl fails.
        if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISBLK(st.st_mode) &&
            ::ioctl(fd_, BLKROGET, &read_only_device) == 0 && read_only_device != 0) {
            ::close(fd_);
            fd_ = -1;
            writable_ = false;
        }
    }
    // Mounted devices, refused claims and read-only devices arrive here, all with writable_ false.
    // The error reported next is taken after this open, not after the refused claim.
    if (fd_ < 0) fd_ = hfs_open_device(path.c_str(), O_RDONLY);
    if (fd_ < 0) return fail(error, open_status_error(errno, path));
    std::uint32_t block_size = 0;
    std::uint64_t size = 0;
    // The error number is the return value here, not errno.
    if (int rc = hfs_device_geometry(fd_, &block_size, &size); rc != 0) return fail(error, open_status_error(rc, path));
    device_block_size_ = block_size;
    device_size_ = size;
    NFDebugLog(kInfo, "Device info         = %s, %s (block size = %lu, total blocks = %llu)\n", path.c_str(),
               stringWithPrettySize(size).c_str(), static_cast<unsigned long>(block_size),
               static_cast<unsigned long long>(block_size ? size / block_size : 0));
    return true;
}

VLDefragVolume::~VLDefragVolume()
{
    if (fd_ >= 0) ::close(fd_);
}

bool VLDefragVolume::read(void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error) const
{
    if (size == 0 && offset <= device_size_) return true;
    // The first test catches a sum that wraps: offset 2^64 - 512 with size 1024 gives 512, which
    // the second test would accept.
    if (offset + size < offset || offset + size > device_size_)
        return fail(error,
                    make_error("Out of range read failed at offset %llu and size %lu.", {num(offset), num(size)}));
    auto* out = static_cast<std::uint8_t*>(buffer);
    while (size > 0) {
        const std::uint64_t n = std::min(size, kMaxTransfer);
        const ssize_t got = hfs_pread(fd_, out, n, offset);
        if (got < 0) {
            return fail(error, make_error("Read failed with an error %d at offset %llu and size %lu.",
                                          {std::to_string(errno), num(offset), num(n)}));
        }
        // The range was checked above, so a short read is a failure and is not retried. The buffer
        // may already hold earlier pieces.
        if (static_cast<std::uint64_t>(got) != n)
            return fail(error, make_error("Read failed at offset %llu and size %lu.", {num(offset), num(n)}));
        out += n;
        offset += n;
        size -= n;
    }
    return true;
}

bool VLDefragVolume::write(const void* buffer, std::uint64_t size, std::uint64_t offset, VLDefragError* error)
{
    const auto* in = static_cast<const std::uint8_t*>(buffer);
    std::uint64_t position = offset;
    while (size > 0) {
        // A write of 3 MiB at offset 4 MiB takes three requests. If the second fails, the error
        // names offset 5242880, and the first MiB has already been written.
        const std::uint64_t n = std::min(size, kMaxTransfer);
        const ssize_t put = hfs_pwrite(fd_, in, n, position);
        // A short write sets no errno, so it is reported as EIO instead of a stale number.
        if (put < 0 || static_cast<std::uint64_t>(put) != n) {
            return fail(error, make_error("Write failed with an error %d at offset %llu and size %lu.",
                                          {std::to_string(put < 0 ? errno : EIO), num(position), num(n)}));
        }
        in += n;
        position += n;
        size -= n;
    }
    return true;
}

// Writes may reach the device in another order than they were made, so a caller that needs one
// there before the next must sync between them.
bool VLDefragVolume::sync(VLDefragError* error)
{
    if (!writable_) return true;
    if (::fsync(fd_) != 0) return fail(error, make_error("Flush failed with an error %d.", {std::to_string(errno)}));
    return true;
}

} // namespace vldefrag
