// Returning unused blocks to the device: FITRIM on a mounted file system,
// BLKDISCARD over the whole of a block device nobody uses.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "daemon/reclaim/qn_engine.h"
#include "daemon/reclaim/qn_paths.h"
#include "drivetools/common/device_access.h"

int qn_trim_file_system(const std::string& mountPoint, std::uint64_t* trimmed)
{
    const int fd = qn_open_folder(mountPoint);
    if (fd < 0) return errno;
    struct fstrim_range range {};
    range.start = 0;
    range.len = ULLONG_MAX;
    range.minlen = 0;
    int result = 0;
    if (::ioctl(fd, FITRIM, &range) != 0)
        result = errno;
    else if (trimmed)
        *trimmed = range.len;
    ::close(fd);
    return result;
}

int qn_discard_device(const std::string& devicePath, std::uint64_t* discarded)
{
    struct stat st {};
    if (::stat(devicePath.c_str(), &st) != 0) return errno;
    if (!S_ISBLK(st.st_mode)) return ENOTBLK;
    // A mounted or held device keeps its blocks; the exclusive open below
    // refuses it too, this says why in the log.
    if (!device_access::path_uses(devicePath).empty()) return EBUSY;
    const int fd = device_access::open_for_writing(devicePath, O_RDWR);
    if (fd < 0) return errno;
    std::uint64_t size = 0;
    int result = 0;
    if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
        result = errno;
    } else {
        std::uint64_t range[2] = {0, size};
        if (::ioctl(fd, BLKDISCARD, range) != 0)
            result = errno;
        else if (discarded)
            *discarded = size;
    }
    ::close(fd);
    return result;
}
