/*
 * Gives a disk, or an image file standing in for one, a read-only descriptor and the sizes needed
 * to read it in whole blocks. Block devices answer size requests through ioctl, while regular
 * files get theirs from the file length. Each open first closes the earlier descriptor and clears
 * the sizes, so one object can be opened repeatedly. The clock functions are independent of the
 * disk handle.
 */
#include "daemon/devices/raw_disk.h"

#include "base/text_log.h"
#include "drivetools/common/device_access.h"
#include "platform/iokit/device_names.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace KT {

RawDisk::RawDisk(const std::string& name_or_path)
    : path(name_or_path.find('/') == std::string::npos ? iokit::raw_device_path(name_or_path) : name_or_path) {}

RawDisk::~RawDisk() {
    close_descriptor();
}

void RawDisk::close_descriptor() {
    // A successful open never assigns last_error itself, so the zero a caller sees afterwards
    // comes from this reset.
    last_error = 0;
    errno = 0;
    if (descriptor >= 0 && ::close(descriptor) != 0)
        last_error = errno;
    descriptor = -1;
}

bool RawDisk::open() {
    close_descriptor();
    block_size = 0;
    physical_block_size = 0;
    block_count = 0;
    maximum_read = 0;
    descriptor = ::open(path.c_str(), O_RDONLY | O_DIRECT | O_CLOEXEC);
    // EINVAL is how open reports that O_DIRECT is not supported. Other errors, such as ENOENT,
    // would only repeat, so they are not retried.
    if (descriptor < 0 && errno == EINVAL)
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) {
        last_error = errno;
        return false;
    }
    struct stat st {};
    // From here on a failure returns with the descriptor still held. The next open or the
    // destructor closes it.
    if (::fstat(descriptor, &st) != 0) {
        last_error = errno;
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        int logical = 0;
        unsigned physical = 0;
        std::uint64_t bytes = 0;
        if (::ioctl(descriptor, BLKSSZGET, &logical) != 0 || ::ioctl(descriptor, BLKGETSIZE64, &bytes) != 0) {
            last_error = errno;
            return false;
        }
        // The physical size is optional: without an answer it is taken to equal the logical one.
        if (::ioctl(descriptor, BLKPBSZGET, &physical) != 0)
            physical = static_cast<unsigned>(logical);
        block_size = static_cast<std::uint32_t>(logical);
        physical_block_size = physical;
        block_count = logical > 0 ? bytes / static_cast<std::uint64_t>(logical) : 0;
        maximum_read = device_access::max_transfer_bytes(st.st_rdev, raw_disk_default_maximum_read);
    } else if (S_ISREG(st.st_mode)) {
        // A disk image: 512-byte blocks.
        block_size = 512;
        physical_block_size = 512;
        // The division drops a partial last block: 512100 bytes give 1000 blocks, and fewer than
        // 512 bytes give 0, which is refused below.
        block_count = static_cast<std::uint64_t>(st.st_size) / 512;
        maximum_read = raw_disk_default_maximum_read;
    } else {
        errno = EINVAL;
        last_error = EINVAL;
        return false;
    }
    if (block_size == 0 || block_count == 0) {
        KT::log::write(KT::log::level_warning, "%s: Failed to get drive block counts: %u, %llu", path.c_str(),
                       block_size, static_cast<unsigned long long>(block_count));
        errno = EINVAL;
        last_error = EINVAL;
        return false;
    }
    return true;
}

std::uint64_t KTAbsoluteTime() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    // Widened before multiplying, so 2 s and 5 ns become 2000000005 ticks.
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000000ull + static_cast<std::uint64_t>(now.tv_nsec);
}

double KTClockFactor() {
    return 1e-9;
}

}  // namespace KT
