/*
 * Gives the partition engines their raw device access: opening with retries, geometry, exact
 * transfers, and bringing the kernel's partitions in line with a rewritten table. Opening,
 * sleeping and unmounting go through one shared set of hooks, which each routine copies at its
 * start, so a swap affects later calls and not one already running. The two wait routines share
 * one polling loop and differ only in how they open. pt_retry_open alone goes further, freeing the
 * disk by unmounting what pt_disk_mount_points finds. Failures reach the caller through errno,
 * which is saved before tracing or sleeping can disturb it.
 */
#include "daemon/partmap/pt_open.h"

#include "base/utilities.h"
#include "daemon/runner/trace_text.h"
#include "drivetools/common/device_access.h"
#include "platform/iokit/device_names.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/blkpg.h>
#include <linux/fs.h>
#include <mutex>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <utility>

namespace {

int real_open(const char* path, int flags, mode_t mode) {
    return ::open(path, flags, mode);
}

void real_sleep(unsigned milliseconds) {
    kt_usleep(std::uint64_t{milliseconds} * 1000);
}

// Unmounting without MNT_FORCE or MNT_DETACH: a volume with open files stays
// mounted and says so, rather than being torn away under its users.
int real_unmount(const char* mount_point) {
    return ::umount2(mount_point, 0);
}

// Guards the contents of hooks_storage() in hooks_copy and pt_set_hooks.
std::mutex hooks_lock;
pt_device_hooks& hooks_storage() {
    // Only the three functions are given here; mountinfo and sysfs_root take the defaults in the
    // struct.
    static pt_device_hooks hooks{real_open, real_sleep, real_unmount};
    return hooks;
}

// Works on a copy so that the lock is not held across opens and sleeps, which can last seconds.
pt_device_hooks hooks_copy() {
    std::lock_guard<std::mutex> guard(hooks_lock);
    return hooks_storage();
}

std::string error_text(int error) {
    char buf[256];
    kt_strerror_r(error, buf, sizeof buf);
    return buf;
}

}  // namespace

const pt_device_hooks& pt_current_hooks() {
    return hooks_storage();
}

pt_device_hooks pt_set_hooks(pt_device_hooks hooks) {
    // The gaps are filled before the swap, so the installed set can be called without checking for
    // empty functions.
    if (!hooks.open)
        hooks.open = real_open;
    if (!hooks.sleep)
        hooks.sleep = real_sleep;
    if (!hooks.unmount)
        hooks.unmount = real_unmount;
    if (hooks.mountinfo.empty())
        hooks.mountinfo = "/proc/self/mountinfo";
    if (hooks.sysfs_root.empty())
        hooks.sysfs_root = "/sys";
    std::lock_guard<std::mutex> guard(hooks_lock);
    // After the swap the parameter holds the previous hooks, and that is what the caller gets
    // back.
    std::swap(hooks_storage(), hooks);
    return hooks;
}

std::vector<std::string> pt_disk_mount_points(const char* path) {
    const pt_device_hooks hooks = hooks_copy();
    const iokit::device_names names(hooks.sysfs_root);
    // A null path is looked up as an empty one; a path without a device name, such as an image
    // file's, gives an empty list.
    auto name = names.name_for_path(path ? path : "");
    if (!name)
        return {};
    // A partition is widened to its whole disk, so asking about one partition also lists the
    // mounts of its siblings.
    const std::string disk = names.whole_disk(*name);
    if (disk.empty())
        return {};
    std::vector<std::string> points;
    // A disk can be in use in other ways than by a mount; those uses are skipped because
    // unmounting would not end them.
    for (const auto& use : device_access::device_uses(disk, {hooks.mountinfo, hooks.sysfs_root}))
        if (use.what == device_access::device_use::kind::mounted)
            points.push_back(use.mount_point);
    // mountinfo lists a mount after the one it sits on: unmount in reverse.
    std::reverse(points.begin(), points.end());
    return points;
}

int pt_retry_open(const char* path, int flags, mode_t mode) {
    const pt_device_hooks hooks = hooks_copy();
    // Kept for the traces, which show the flags the caller passed and not the added O_CLOEXEC.
    const int asked = flags;
    flags |= O_CLOEXEC;
    // Writing goes through the exclusive open: a block device is claimed,
    // so the kernel refuses while the disk's volumes are mounted or held.
    auto open = [&] {
        if ((flags & O_ACCMODE) == O_RDONLY)
            return hooks.open(path, flags, mode);
        return device_access::open_for_writing(path, flags, mode, hooks.open);
    };
    int fd = open();
    if (fd >= 0)
        return fd;
    int error = errno;
    int retries = 0;
    // At most 50 waits of 100 ms, about 5 seconds. The loop also ends when the error changes:
    // EBUSY twice and then ENOENT stops after two retries and fails below without unmounting
    // anything.
    while (error == EBUSY && retries < 50) {
        hooks.sleep(100);
        ++retries;
        fd = open();
        if (fd >= 0) {
            trace_verbose_printf("pt_retry_open( \"%s\", flags=%x): Succeeded after %d retries", path, asked, retries);
            return fd;
        }
        error = errno;
    }
    trace_printf("pt_retry_open( \"%s\", flags=%x): %s", path, asked, error_text(error).c_str());
    // Only a disk that stays busy is worth freeing: a missing node, a
    // refused permission or a bad path would not open after an unmount
    // either, and taking a user's volumes away for them helps nobody.
    if (error != EBUSY) {
        // Tracing may have changed errno, so the open's own error is put back for the caller.
        errno = error;
        return -1;
    }
    // Turns a raw path into its block node, the form in which mounts are looked up.
    const std::string block = iokit::device_names(hooks.sysfs_root).block_device_path(path);
    trace_printf("Unmounting %s", block.c_str());
    for (const auto& point : pt_disk_mount_points(block.c_str())) {
        // One volume that refuses does not stop the others; the open after the loop decides the
        // outcome. Volumes unmounted here stay unmounted even if that open fails.
        if (hooks.unmount(point.c_str()) == 0)
            trace_printf("unmount(%s): success", point.c_str());
        else
            trace_printf("unmount(%s): failure: %s", point.c_str(), error_text(errno).c_str());
    }
    fd = open();
    if (fd >= 0) {
        trace_printf("Unmounting succeeded");
        return fd;
    }
    error = errno;
    trace_printf("Unmounting failed: %s", error_text(error).c_str());
    errno = error;
    return -1;
}

namespace {

// Tries `open` 30 times, 100 ms apart, until it answers a descriptor.
int wait_until_open(const char* path, const pt_device_hooks& hooks, const std::function<int()>& open) {
    // This is the first of the 30 attempts; the loop below makes the other 29. Every error is
    // retried, not only EBUSY as in pt_retry_open, so a node that is missing for a moment is
    // waited for too.
    int fd = open();
    if (fd >= 0)
        return fd;
    int waited = 0;
    for (int attempt = 1; attempt < 30 && fd < 0; ++attempt) {
        hooks.sleep(100);
        waited += 100;
        fd = open();
    }
    // Read straight after the last open, before sleeping and tracing can overwrite it. It has
    // meaning only when fd is negative.
    const int error = errno;
    // The loop sleeps before each attempt, 29 times in all; this last pause brings a timeout to
    // the full 3000 ms. A success on the third attempt reports 200.
    if (fd < 0) {
        hooks.sleep(100);
        waited += 100;
    }
    trace_verbose_printf("%s: Time until openable = %d msec", "pt_waitopen", waited);
    if (fd < 0) {
        trace_printf("Timeout waiting for device %s to be openable: %s", path, error_text(error).c_str());
        errno = error;
    }
    return fd;
}

}  // namespace

int pt_waitopen(const char* path) {
    const pt_device_hooks hooks = hooks_copy();
    // The lambda may capture by reference because it is called only before this function returns.
    return wait_until_open(path, hooks, [&] { return hooks.open(path, O_RDWR | O_CLOEXEC, 0); });
}

int pt_waitopen_for_writing(const char* path) {
    const pt_device_hooks hooks = hooks_copy();
    return wait_until_open(path, hooks,
                           [&] { return device_access::open_for_writing(path, O_RDWR, 0, hooks.open); });
}

// Either output pointer may be null, and both are left untouched on failure.
bool pt_device_geometry(int fd, std::uint32_t* block_size, std::uint64_t* block_count) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    std::uint32_t bs = 0;
    std::uint64_t count = 0;
    if (S_ISBLK(st.st_mode)) {
        int ssz = 0;
        std::uint64_t bytes = 0;
        if (::ioctl(fd, BLKSSZGET, &ssz) != 0 || ::ioctl(fd, BLKGETSIZE64, &bytes) != 0)
            return false;
        // Both ioctls succeeded, so errno has to be set by hand; the check also keeps the division
        // below from dividing by zero.
        if (ssz <= 0) {
            errno = EINVAL;
            return false;
        }
        bs = static_cast<std::uint32_t>(ssz);
        count = bytes / bs;
    } else if (S_ISREG(st.st_mode)) {
        bs = 512;
        // A partial block at the end is not counted: an image of 1,000,000 bytes has 1953 blocks,
        // and the last 64 bytes are ignored.
        count = static_cast<std::uint64_t>(st.st_size) / bs;
    } else {
        errno = ENOTBLK;
        return false;
    }
    if (block_size)
        *block_size = bs;
    if (block_count)
        *block_count = count;
    return true;
}

std::uint32_t pt_device_block_size(int fd) {
    std::uint32_t bs = 0;
    return pt_device_geometry(fd, &bs, nullptr) ? bs : 0;
}

namespace {

// Issues one BLKPG request. Start and length are bytes, as in pt_kernel_partition, and on failure
// errno is left for the caller to read.
bool blkpg(int fd, int op, const pt_kernel_partition& p) {
    blkpg_partition part{};
    part.pno = static_cast<int>(p.number);
    part.start = static_cast<long long>(p.start);
    part.length = static_cast<long long>(p.length);
    blkpg_ioctl_arg arg{};
    arg.op = op;
    arg.datalen = sizeof part;
    arg.data = &part;
    return ::ioctl(fd, BLKPG, &arg) == 0;
}

}  // namespace

// Works in three steps: flush the descriptor, ask the kernel to re-read the table, then correct
// whatever still differs partition by partition.
int pt_tell_kernel(int fd, const std::vector<pt_kernel_partition>& table) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode))
        return 0;
    ::fsync(fd);
    const iokit::device_names names(hooks_copy().sysfs_root);
    const std::string disk = names.name_for_device_number(major(st.st_rdev), minor(st.st_rdev));
    auto matches = [&] {
        const auto known = names.partition_extents(disk);
        // With equal counts and distinct partition numbers, finding each kernel partition in the
        // table is enough to show that the two sets are the same.
        if (known.size() != table.size())
            return false;
        for (const auto& k : known) {
            const bool found = std::any_of(table.begin(), table.end(), [&](const pt_kernel_partition& p) {
                // The kernel's extents count 512-byte sectors whatever the device's block size,
                // while the table is in bytes.
                return p.number == k.number && p.start == k.start * 512 && p.length == k.size * 512;
            });
            if (!found)
                return false;
        }
        return true;
    };
    // The kernel's own reading of the table is the usual way; it is refused
    // while a partition of the disk is open, and a kernel without a reader
    // for this scheme finds nothing. Either way the partitions are then set
    // one at a time, as partx does.
    const bool reread = ::ioctl(fd, BLKRRPART) == 0;
    // Saved now because the calls that follow may change errno before it is traced.
    const int reread_error = errno;
    // Without a disk name the kernel's partitions cannot be listed, so the re-read alone decides
    // the answer.
    if (disk.empty()) {
        if (reread)
            return 0;
        trace_printf("%s: re-reading the partition table failed: %s", "pt_tell_kernel", error_text(reread_error).c_str());
        return -1;
    }
    // A partition that a prober (udev's blkid, for one) holds open for a
    // moment refuses to be removed with EBUSY: tried again for up to two
    // seconds, so that the kernel's view is not left as it was while the
    // table on the disk changed.
    const pt_device_hooks hooks = hooks_copy();
    int result = 0;
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (attempt > 0)
            hooks.sleep(100);
        // Checked before any change, so a re-read that took effect returns here without a single
        // BLKPG request.
        if (matches())
            return 0;
        // Starts afresh on each pass, so a removal that was busy earlier but has now gone through
        // no longer counts as a failure.
        result = 0;
        bool busy = false;
        // Numbers the add loop must skip: partitions already right, resized in place, or still
        // held by an old partition that could not be removed.
        std::set<unsigned> settled;
        for (const auto& known : names.partition_extents(disk)) {
            const auto wanted = std::find_if(table.begin(), table.end(),
                                             [&](const pt_kernel_partition& p) { return p.number == known.number; });
            const std::uint64_t start = known.start * 512, length = known.size * 512;
            if (wanted != table.end() && wanted->start == start && wanted->length == length) {
                settled.insert(known.number);
                continue;
            }
            // With the same start, a changed length is first tried as a resize, which also works
            // while the partition is in use. If that is refused, the partition is deleted and
            // added again.
            if (wanted != table.end() && wanted->start == start && blkpg(fd, BLKPG_RESIZE_PARTITION, *wanted)) {
                settled.insert(known.number);
                continue;
            }
            // All deletions come before the additions, because the kernel refuses a new partition
            // that overlaps an existing one.
            if (!blkpg(fd, BLKPG_DEL_PARTITION, {known.number, start, length})) {
                busy = busy || errno == EBUSY;
                trace_printf("%s: partition %s stays as it was: %s", "pt_tell_kernel", known.name.c_str(),
                             error_text(errno).c_str());
                settled.insert(known.number);
                result = -1;
            }
        }
        for (const auto& p : table) {
            if (settled.count(p.number))
                continue;
            if (!blkpg(fd, BLKPG_ADD_PARTITION, p)) {
                trace_printf("%s: partition %u could not be added: %s", "pt_tell_kernel", p.number,
                             error_text(errno).c_str());
                result = -1;
            }
        }
        // Another pass is made only if a removal met EBUSY; other failures would not pass with
        // time.
        if (result == 0 || !busy)
            break;
    }
    return result;
}

namespace {

// pread or pwrite until `count` bytes are done.
template <class Byte, class Transfer>
bool transfer_exact(Byte* p, std::size_t count, const Transfer& transfer) {
    // After a short transfer the rest is asked for: of 4096 bytes, if 1024 arrive, the next call
    // asks for 3072 at 1024 further on. A count of zero succeeds without a call.
    for (std::size_t done = 0; done < count;) {
        const ssize_t n = transfer(p + done, count - done, done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A transfer of zero bytes sets no errno, so one is supplied.
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

// Positional reads leave the descriptor's file offset alone. On failure the buffer may already be
// partly filled.
bool pt_pread_exact(int fd, std::uint64_t offset, void* buffer, std::size_t count) {
    return transfer_exact(static_cast<std::uint8_t*>(buffer), count, [&](std::uint8_t* p, std::size_t n, std::size_t done) {
        return ::pread(fd, p, n, static_cast<off_t>(offset + done));
    });
}

// On failure the first part of the range may already have been written.
bool pt_pwrite_exact(int fd, std::uint64_t offset, const void* buffer, std::size_t count) {
    return transfer_exact(static_cast<const std::uint8_t*>(buffer), count,
                          [&](const std::uint8_t* p, std::size_t n, std::size_t done) {
                              return ::pwrite(fd, p, n, static_cast<off_t>(offset + done));
                          });
}
