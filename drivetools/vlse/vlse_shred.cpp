#include "drivetools/vlse/vlse_shred.h"

#include "base/process.h"
#include "drivetools/common/device_access.h"
#include "drivetools/common/operand_path.h"
#include "drivetools/common/vltool.h"
#include "platform/foundation/file_descriptor.h"
#include "platform/volumes/mount_table.h"
#include "platform/volumes/volume_sources.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/aio_abi.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace vlse {

namespace {

// Alignment of the write buffers, enough for O_DIRECT on every device.
constexpr std::size_t kBufferAlignment = 4096;

using unique_fd = ns::FileDescriptor;

struct aligned_free {
    void operator()(std::uint8_t* p) const { std::free(p); }
};
using buffer_ptr = std::unique_ptr<std::uint8_t, aligned_free>;

buffer_ptr allocate_buffer(std::size_t size) {
    std::size_t rounded = (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
    if (rounded == 0) rounded = kBufferAlignment;
    return buffer_ptr(static_cast<std::uint8_t*>(std::aligned_alloc(kBufferAlignment, rounded)));
}

bool same_file(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `name` in the folder `dirfd` without following a symbolic link, and
// only when it is still the file that was queried. -1 with errno set
// otherwise (ESTALE when another file took its name).
int open_checked(int dirfd, const std::string& name, int flags, const struct stat& queried) {
    int fd = ::openat(dirfd, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !same_file(st, queried)) {
        int err = errno != 0 && !same_file(st, queried) ? ESTALE : errno;
        ::close(fd);
        errno = err == 0 ? ESTALE : err;
        return -1;
    }
    return fd;
}

// Removes `name` from `dirfd` only while it is still the file that was
// overwritten.
int remove_checked(int dirfd, const std::string& name, const struct stat& queried, bool folder) {
    struct stat now;
    if (::fstatat(dirfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!same_file(now, queried)) return ESTALE;
    if (::unlinkat(dirfd, name.c_str(), folder ? AT_REMOVEDIR : 0) != 0) return errno;
    return 0;
}

std::time_t now_second(const erase_settings& s) {
    return s.clock ? s.clock() : std::time(nullptr);
}

bool running_as_root() { return ::geteuid() == 0; }

// The geometry of one overwrite: `units` writes of `write_size` bytes, the
// last one `remainder` bytes longer.
struct pass_plan {
    std::uint32_t write_size = 0;
    std::uint64_t units = 0;
    std::uint32_t remainder = 0;
};

pass_plan plan_for_size(std::uint64_t size, std::uint32_t write_size) {
    pass_plan plan;
    if (size < write_size) {
        plan.write_size = static_cast<std::uint32_t>(size);
        plan.units = 1;
    } else {
        plan.write_size = write_size;
        plan.units = size / write_size;
        plan.remainder = static_cast<std::uint32_t>(size % write_size);
    }
    return plan;
}

void set_direct(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return;
    ::fcntl(fd, F_SETFL, on ? (flags | O_DIRECT) : (flags & ~O_DIRECT));
}

// Writes all of [data, data + len) at the current offset. `direct` is
// cleared (and O_DIRECT with it) where the file system or the alignment
// refuses uncached writes; such data reach the medium by the fsync at the
// end of the pass.
int write_all(int fd, const std::uint8_t* data, std::size_t len, bool& direct, std::uint8_t* staging) {
    bool retried_eio = false;
    while (len > 0) {
        const std::uint8_t* src = data;
        if (direct) {
            if (len % 512 != 0) {
                direct = false;
                set_direct(fd, false);
            } else if (reinterpret_cast<std::uintptr_t>(data) % kBufferAlignment != 0) {
                std::memcpy(staging, data, len);
                src = staging;
            }
        }
        ssize_t n = ::write(fd, src, len);
        if (n < 0) {
            int err = errno;
            if (err == EINTR) {
                if (vltool_stop_flag) return ECANCELED;
                continue;
            }
            if (err == EIO && !retried_eio) {
                retried_eio = true;
                continue;
            }
            if (err == EINVAL && direct) {
                direct = false;
                set_direct(fd, false);
                continue;
            }
            return err;
        }
        if (n == 0) return EINVAL;
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

// Bytes handed to one write call: as many whole units as fit, at least one.
// The unit stays the write size (records count units), but a medium takes
// large writes far faster than many small synchronous ones.
constexpr std::size_t kBatchBytes = 8u << 20;
// Uncached writes kept in flight at once.
constexpr unsigned kWritesInFlight = 4;

// Uncached writes kept in flight by the kernel's asynchronous I/O, so that
// the medium never waits for the next write call; answered oldest first.
class direct_writes {
public:
    struct done {
        std::uint64_t first_unit = 0, units = 0, offset = 0, length = 0;
        long long result = 0;  // bytes written, or -errno
    };

    // One context for the process, made on first use and left to the
    // process's end: its teardown waits for a kernel grace period, tens of
    // milliseconds for each target otherwise.
    direct_writes() {
        static const aio_context_t shared = [] {
            aio_context_t context = 0;
            return ::syscall(SYS_io_setup, kWritesInFlight, &context) == 0 ? context : aio_context_t{0};
        }();
        context_ = shared;
    }
    ~direct_writes() {
        while (context_ && count_ > 0) wait_oldest();
    }
    direct_writes(const direct_writes&) = delete;
    direct_writes& operator=(const direct_writes&) = delete;

    bool ready() const { return context_ != 0; }
    bool full() const { return count_ == kWritesInFlight; }
    unsigned in_flight() const { return count_; }

    // Issues a write; false when the kernel refused it (nothing in flight
    // then for it).
    bool submit(int fd, const std::uint8_t* data, std::uint64_t length, std::uint64_t offset,
                std::uint64_t first_unit, std::uint64_t units) {
        const unsigned i = (head_ + count_) % kWritesInFlight;
        slot& sl = slots_[i];
        sl.control = iocb{};
        sl.control.aio_data = i;
        sl.control.aio_lio_opcode = IOCB_CMD_PWRITE;
        sl.control.aio_fildes = static_cast<std::uint32_t>(fd);
        sl.control.aio_buf = reinterpret_cast<std::uintptr_t>(data);
        sl.control.aio_nbytes = length;
        sl.control.aio_offset = static_cast<std::int64_t>(offset);
        sl.answer = done{first_unit, units, offset, length, 0};
        sl.finished = false;
        iocb* list[1] = {&sl.control};
        if (::syscall(SYS_io_submit, context_, 1, list) != 1) return false;
        ++count_;
        return true;
    }

    // Waits for the oldest write in flight (there must be one).
    done wait_oldest() {
        while (!slots_[head_].finished) {
            io_event events[kWritesInFlight];
            long n = ::syscall(SYS_io_getevents, context_, 1, kWritesInFlight, events, nullptr);
            if (n < 0) {
                if (errno == EINTR) continue;
                // The context is broken: count the writes as failed.
                for (unsigned k = 0; k < count_; ++k) {
                    slot& sl = slots_[(head_ + k) % kWritesInFlight];
                    sl.finished = true;
                    sl.answer.result = -EIO;
                }
                break;
            }
            for (long k = 0; k < n; ++k) {
                slot& sl = slots_[events[k].data];
                sl.answer.result = events[k].res;
                sl.finished = true;
            }
        }
        done answer = slots_[head_].answer;
        head_ = (head_ + 1) % kWritesInFlight;
        --count_;
        return answer;
    }

private:
    struct slot {
        iocb control{};
        done answer;
        bool finished = false;
    };
    aio_context_t context_ = 0;
    slot slots_[kWritesInFlight];
    unsigned head_ = 0, count_ = 0;
};

// Buffered writes to a regular file, streamed through the page cache: the
// writeback of each batch starts as soon as it is written, and a batch a
// window behind is waited for and dropped from the cache. The medium is kept
// busy with many requests while the program writes on, the pass's fsync
// finds little left to do, and the erase never holds more than a window of
// the file's pages in memory. (Uncached writes to a file are slower on most
// file systems: each waits for its extent bookkeeping, and fsync still has
// the journal to write.)
class streamed_writeback {
public:
    static constexpr std::uint64_t kWindow = 64u << 20;

    explicit streamed_writeback(int fd) : fd_(fd) {}

    // [offset, offset + length) was just written. Answers 0, or the errno of
    // writeback that failed.
    int written(std::uint64_t offset, std::uint64_t length) {
        if (!usable_) return 0;
        if (::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE) != 0)
            return refused(errno);
        ranges_.push_back({offset, length});
        pending_ += length;
        while (pending_ > kWindow) {
            const range r = ranges_.front();
            ranges_.pop_front();
            pending_ -= r.length;
            if (::sync_file_range(fd_, static_cast<off_t>(r.offset), static_cast<off_t>(r.length),
                                  SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                      SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                return refused(errno);
            ::posix_fadvise(fd_, static_cast<off_t>(r.offset), static_cast<off_t>(r.length), POSIX_FADV_DONTNEED);
        }
        return 0;
    }

    // After the pass's fsync: the file's pages leave the cache, and the next
    // pass starts with an empty window.
    void pass_done() {
        ranges_.clear();
        pending_ = 0;
        ::posix_fadvise(fd_, 0, 0, POSIX_FADV_DONTNEED);
    }

private:
    // A file system without ranged writeback leaves it all to fsync.
    int refused(int err) {
        if (err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP) {
            usable_ = false;
            return 0;
        }
        return err;
    }

    struct range {
        std::uint64_t offset, length;
    };
    int fd_;
    bool usable_ = true;
    std::deque<range> ranges_;
    std::uint64_t pending_ = 0;
};

// The passes over one open file or device. `record` carries kind, file
// number and the units per pass; `done_base` counts units of earlier files.
// Answers 0, the errno of a failed write, fill or flush (after its warning
// record), or ECANCELED on a stop (no record).
int overwrite(int fd, const pass_plan& plan, progress_record& record, unsigned long long done_base,
              erase_settings& s) {
    filler& fill = s.fill;
    const std::size_t period = fill.period();
    const std::uint64_t batch =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(kBatchBytes / std::max<std::uint32_t>(plan.write_size, 1),
                                                            plan.units));
    const std::size_t batch_bytes = static_cast<std::size_t>(batch) * plan.write_size;
    const std::size_t buffer_size = batch_bytes + fill.extra() + plan.remainder;
    buffer_ptr buffer = allocate_buffer(buffer_size);
    buffer_ptr staging = allocate_buffer(batch_bytes + plan.remainder);
    if (!buffer || !staging) {
        record.error = ENOMEM;
        vlse_progress(record, s, true);
        record.error = 0;
        return ENOMEM;
    }
    // A device takes uncached writes, several in flight; a regular file
    // streams through the page cache.
    struct stat target {};
    std::unique_ptr<streamed_writeback> streamed;
    if (::fstat(fd, &target) == 0 && S_ISREG(target.st_mode)) streamed = std::make_unique<streamed_writeback>(fd);
    int flags = ::fcntl(fd, F_GETFL);
    bool direct = !streamed && flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
    // Only a pattern of one byte starts every write at an aligned address,
    // as uncached writes from the buffer itself need.
    std::unique_ptr<direct_writes> in_flight;
    if (direct && period == 1 && plan.units > batch) in_flight = std::make_unique<direct_writes>();
    if (in_flight && !in_flight->ready()) in_flight.reset();

    record.passes = fill.passes();
    record.write_size = plan.write_size;
    int result = 0;
    for (int pass = 1; pass <= fill.passes() && result == 0; ++pass) {
        record.pass = pass;
        record.done = done_base;
        if (int err = fill.fill(pass, buffer.get(), buffer_size)) {
            record.error = err;
            vlse_progress(record, s, true);
            record.error = 0;
            return err;
        }
        if (::lseek(fd, 0, SEEK_SET) < 0) {
            result = errno;
            record.error = result;
            vlse_progress(record, s, true);
            record.error = 0;
            return result;
        }
        // Bytes and units of this pass known to be written, in order.
        std::uint64_t written = 0, unit = 0;
        bool writeback_failed = false;
        // Units [first, first + count) in one write call at the file's
        // position (`written`); the pattern goes on from where the last
        // write ended.
        auto write_units = [&](std::uint64_t first, std::uint64_t count) {
            const bool last = first + count == plan.units;
            const std::size_t len = static_cast<std::size_t>(count) * plan.write_size + (last ? plan.remainder : 0);
            int err = write_all(fd, buffer.get() + written % period, len, direct, staging.get());
            if (err == 0 && streamed) {
                // Writeback that failed is not a write to try again unit
                // by unit: the failure is reported as it is.
                err = streamed->written(written, len);
                writeback_failed = err != 0;
            }
            if (err == 0) {
                written += len;
                unit = first + count;
                record.done = done_base + unit;
                vlse_progress(record, s, first == 0);
            }
            return err;
        };
        // Units [first, first + count) again one by one from `written`, so
        // that a failure is reported at the unit that failed.
        auto write_one_by_one = [&](std::uint64_t first, std::uint64_t count) {
            if (::lseek(fd, static_cast<off_t>(written), SEEK_SET) < 0) return errno;
            int err = 0;
            for (std::uint64_t u = first; u < first + count && err == 0; ++u) err = write_units(u, 1);
            return err;
        };
        auto fail = [&](int err) {
            record.error = err;
            vlse_progress(record, s, true);
            record.error = 0;
            return err;
        };
        // Writes in flight start at `issued` bytes, unit `next`.
        std::uint64_t issued = 0, next = 0;
        while (unit < plan.units) {
            while (in_flight && direct && next < plan.units && !in_flight->full() && !vltool_stop_flag) {
                const std::uint64_t count = std::min(batch, plan.units - next);
                const std::uint64_t len = count * plan.write_size + (next + count == plan.units ? plan.remainder : 0);
                if (len % 512 != 0) break;  // the odd tail goes the synchronous way
                if (!in_flight->submit(fd, buffer.get(), len, issued, next, count)) break;
                issued += len;
                next += count;
            }
            if (in_flight && in_flight->in_flight() > 0) {
                const direct_writes::done d = in_flight->wait_oldest();
                if (d.result == static_cast<long long>(d.length)) {
                    written += d.length;
                    unit = d.first_unit + d.units;
                    record.done = done_base + unit;
                    vlse_progress(record, s, d.first_unit == 0);
                    continue;
                }
                // The write failed or stopped short: what is in flight is
                // let finish, and the writes go on from this one, one unit
                // at a time as far as it reached.
                while (in_flight->in_flight() > 0) in_flight->wait_oldest();
                int err = write_one_by_one(unit, d.units);
                if (err == ECANCELED) return err;
                if (err != 0) return fail(err);
                issued = written;
                next = unit;
                continue;
            }
            if (vltool_stop_flag) return ECANCELED;
            if (in_flight && ::lseek(fd, static_cast<off_t>(written), SEEK_SET) < 0) return fail(errno);
            const std::uint64_t first = unit;
            const std::uint64_t count = std::min(batch, plan.units - first);
            int err = write_units(first, count);
            if (err != 0 && err != ECANCELED && count > 1 && !writeback_failed) err = write_one_by_one(first, count);
            if (err == ECANCELED) return err;
            if (err != 0) return fail(err);
            issued = written;
            next = unit;
        }
        const char* kind = record.kind;
        record.kind = "sync";
        vlse_progress(record, s, true);
        record.kind = kind;
        if (::fsync(fd) != 0 && errno != EINVAL && errno != EROFS) {
            // Data that may not have reached the medium is not erased.
            result = errno;
            record.error = result;
            vlse_progress(record, s, true);
            record.error = 0;
            return result;
        }
        if (streamed) streamed->pass_done();
        if (s.after_pass) s.after_pass(pass, fd);
    }
    return result;
}

void warn_path(int err, const char* english, const std::string& path) {
    std::string format = vltool_localized(english);
    vltool_warn(err, format.c_str(), path.c_str());
}

// Device size and the largest single write, for a block device.
int device_plan(int fd, const struct stat& st, std::uint32_t given, const erase_settings& s, pass_plan& plan) {
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        int err = errno;
        vltool_warn(err, "%s", vltool_message("Failed to obtain drive block count."));
        return err;
    }
    int block_size = 0;
    if (::ioctl(fd, BLKSSZGET, &block_size) != 0 || block_size <= 0) {
        int err = errno != 0 ? errno : EINVAL;
        vltool_warn(err, "%s", vltool_message("Failed to obtain drive block size."));
        return err;
    }
    std::fprintf(s.out, "DEBUG, block device counts: %llu blocks @ %u bytes = %llu total bytes\n",
                 static_cast<unsigned long long>(bytes / static_cast<unsigned>(block_size)),
                 static_cast<unsigned>(block_size), static_cast<unsigned long long>(bytes));
    std::fflush(s.out);

    const std::uint64_t largest = device_access::max_transfer_bytes(st.st_rdev, 0, s.sysfs_root);
    std::uint64_t size;
    if (given != 0) size = (largest == 0 || largest >= given) ? given : largest;
    else size = largest != 0 ? largest : static_cast<std::uint64_t>(block_size);
    size = std::min<std::uint64_t>(size, UINT32_MAX / 2);
    // A device smaller than one write is one unit of its own size.
    plan = plan_for_size(bytes, static_cast<std::uint32_t>(size));
    return 0;
}

// Overwrites and (for a regular file) removes one file or device reached
// as `name` in `dirfd`.
int erase_node(int dirfd, const std::string& name, const struct stat& st, const std::string& display,
               erase_settings& s, std::uint32_t write_size) {
    const bool device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
    pass_plan plan;
    if (device || write_size == 0) {
        unique_fd probe(open_checked(dirfd, name, O_RDONLY, st));
        if (!probe) {
            int err = errno;
            warn_path(err, "Failed to open %s.", display);
            return err;
        }
        if (device) {
            if (int err = device_plan(probe.get(), st, write_size, s, plan)) return err;
        } else {
            struct stat now;
            if (::fstat(probe.get(), &now) != 0) return errno;
            std::uint32_t io = now.st_blksize > 0 ? static_cast<std::uint32_t>(now.st_blksize) : 4096;
            plan = plan_for_size(static_cast<std::uint64_t>(now.st_size), io);
        }
    } else {
        plan = plan_for_size(static_cast<std::uint64_t>(st.st_size), write_size);
    }

    vltool_stop_flag = 0;
    progress_record record;
    record.kind = "shred";
    record.total = plan.units;
    record.last_second = 0;
    // A block device is claimed exclusively: the kernel refuses while it
    // (or, for a disk, any of its partitions) is mounted or held.
    unique_fd fd(open_checked(dirfd, name, O_WRONLY | device_access::claim_flags(st.st_mode), st));
    if (!fd) {
        record.error = errno;
        vlse_progress(record, s, true);
        return record.error;
    }
    if (s.path_lines) {
        std::fprintf(s.out, "spath,%s\n", display.c_str());
        std::fflush(s.out);
    }
    int err = overwrite(fd.get(), plan, record, 0, s);
    fd.reset();
    s.fill.reset_target();
    if (err != 0) return err;
    if (S_ISREG(st.st_mode)) return remove_checked(dirfd, name, st, false);
    return 0;
}

// True when the kernel marks `name` in `dirfd` as the root of a mount: a
// volume, or a folder or file bind-mounted there (which keeps the device
// number of the volume it comes from).
bool marked_mount_root(int dirfd, const char* name, int flags) {
#ifdef STATX_ATTR_MOUNT_ROOT
    struct statx sx;
    return ::statx(dirfd, name, flags, STATX_BASIC_STATS, &sx) == 0 && (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) &&
           (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT);
#else
    return false;
#endif
}

bool is_mount_root(int fd, const struct stat& st) {
    struct stat up;
    if (::fstatat(fd, "..", &up, AT_SYMLINK_NOFOLLOW) != 0) return true;
    if (up.st_dev != st.st_dev || up.st_ino == st.st_ino) return true;
    return marked_mount_root(fd, "", AT_EMPTY_PATH);
}

// Erases every file below the folder `dirfd` (device `dev`) and removes the
// folders on the way out. Answers the first error; the walk goes on past a
// file that could not be erased, which then stays with its folders.
int erase_tree(int dirfd, const std::string& display, dev_t dev, erase_settings& s, std::uint32_t write_size) {
    int listing = ::dup(dirfd);
    if (listing < 0) return errno;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        int err = errno;
        ::close(listing);
        return err;
    }
    std::vector<std::string> names;
    errno = 0;
    while (struct dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
        errno = 0;
    }
    int read_err = errno;
    ::closedir(dir);
    if (read_err != 0) return read_err;

    int first_error = 0;
    for (const auto& name : names) {
        std::string path = display + "/" + name;
        struct stat st;
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) continue;
            return errno;
        }
        int err = 0;
        // Another volume, or a folder or file bind-mounted here from
        // elsewhere on this one: not part of the tree, left alone.
        const bool mounted_here = (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) &&
                                  (st.st_dev != dev || marked_mount_root(dirfd, name.c_str(), AT_SYMLINK_NOFOLLOW));
        if (mounted_here) {
            err = EXDEV;
        } else if (S_ISDIR(st.st_mode)) {
            unique_fd sub(open_checked(dirfd, name, O_RDONLY | O_DIRECTORY, st));
            if (!sub) return errno == ENOENT ? 0 : errno;
            err = erase_tree(sub.get(), path, dev, s, write_size);
            sub.reset();
            if (err == 0) err = remove_checked(dirfd, name, st, true);
        } else if (S_ISREG(st.st_mode)) {
            err = erase_node(dirfd, name, st, path, s, write_size);
        } else if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
            err = errno;
        }
        if (err != 0 && first_error == 0) first_error = err;
    }
    return first_error;
}

// Unlinks every entry of the folder `fd` (no recursion: a folder inside
// stays and makes the removal fail).
int empty_folder(int fd) {
    int listing = ::dup(fd);
    if (listing < 0) return errno;
    DIR* dir = ::fdopendir(listing);
    if (dir == nullptr) {
        int err = errno;
        ::close(listing);
        return err;
    }
    ::rewinddir(dir);
    std::vector<std::string> names;
    while (struct dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(dir);
    int first_error = 0;
    for (const auto& name : names)
        if (::unlinkat(fd, name.c_str(), 0) != 0 && errno != ENOENT && first_error == 0) first_error = errno;
    return first_error;
}

// The bytes of a temporary file to overwrite: its length, or its blocks
// when it has none.
std::uint64_t temporary_file_bytes(const struct stat& st, std::uint32_t block_size) {
    if (st.st_size <= 0) return static_cast<std::uint64_t>(st.st_blocks) * 512;
    // Up to the end of the last block: a file touched once per block ends
    // a few bytes into it.
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    return block_size > 0 ? (size + block_size - 1) / block_size * block_size : size;
}

std::uint64_t free_blocks(const struct statfs& sf) {
    return running_as_root() ? sf.f_bfree : sf.f_bavail;
}

std::uint64_t physical_memory() {
    long pages = ::sysconf(_SC_PHYS_PAGES);
    long page = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page) : 0;
}

}  // namespace

void vlse_progress(progress_record& r, const erase_settings& s, bool force) {
    if (s.quiet) return;
    if (r.error != 0) {
        vltool_warn(r.error, "%s", r.kind);
        return;
    }
    std::time_t now = now_second(s);
    if (!force && now < r.last_second + 1) return;
    r.last_second = now;
    std::fprintf(s.out, "%s,%d,%d,%d,%u,%llu,%llu\n", r.kind, r.file, r.pass, r.passes, r.write_size, r.done,
                 r.total);
    std::fflush(s.out);
}

namespace {

// Locks a wipe's new temporary folder for the wipe's life. A clean-up or
// another wipe that took the folder between its making and the lock holds
// it only while removing it; once the lock is ours, the name no longer
// leads to this folder, and the answer is EAGAIN: make it anew.
bool lock_new_folder(int base, int folder, const struct stat& folder_st) {
    int r;
    do r = ::flock(folder, LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) return false;
    struct stat named;
    if (::fstatat(base, kTemporaryFolderName, &named, AT_SYMLINK_NOFOLLOW) != 0 || named.st_dev != folder_st.st_dev ||
        named.st_ino != folder_st.st_ino) {
        errno = EAGAIN;
        return false;
    }
    return true;
}

} // namespace

std::string temporary_folder_parent(const std::string& mount_point, bool second_look, bool by_root) {
    std::string base = mount_point;
    if (!base.empty() && base.back() != '/') base += '/';
    if (second_look) return base + "tmp";
    // Root's wipe of the root volume works at the volume's root, where only
    // root makes names: /tmp is everybody's (anyone may make the folder's
    // name there first), and may be a file system of its own.
    if (mount_point == "/") return by_root ? "/" : "/tmp";
    if (mount_point == "/System/Volumes/Data") return base + "private/var/tmp";
    return mount_point;
}

temporary_file_plan plan_temporary_files(std::uint64_t total, bool small_files, bool large_files_allowed,
                                         std::uint64_t memory_bytes) {
    temporary_file_plan plan;
    if (small_files) {
        plan.file_size = kSmallTemporaryFile;
        plan.count = total / kSmallTemporaryFile;
        if (plan.count % 2 == 1) ++plan.count;
        std::uint64_t memory = std::clamp<std::uint64_t>(memory_bytes, 2ull << 30, 4ull << 30);
        plan.count = std::min(plan.count, memory / kSmallTemporaryFile + 1);
    } else if (total <= kLargeTemporaryFile || large_files_allowed) {
        plan.file_size = total;
        plan.count = 1;
    } else {
        plan.file_size = kLargeTemporaryFile;
        plan.count = total / kLargeTemporaryFile;
        if (plan.count % 2 == 1) ++plan.count;
    }
    // The last file takes whatever space is left; there is always one.
    if (plan.count == 0) plan.count = 1;
    return plan;
}

int vlse_wipe_free_space(const std::string& mount_point, std::uint32_t write_size, std::uint64_t units,
                         erase_settings& s) {
    const std::string base_path = temporary_folder_parent(mount_point, s.second_look, running_as_root());
    // No link is followed on the way: "tmp" of a volume is anybody's to
    // replace with one.
    unique_fd base(vltool_open_folder_nofollow(base_path));
    if (base) {
        struct stat st;
        // Only a folder of the wipe's own user is a leftover: one that
        // somebody else made under the name (in a "tmp" anybody may write
        // to) is theirs, never emptied or used.
        if (::fstatat(base.get(), kTemporaryFolderName, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
            st.st_uid == ::geteuid()) {
            unique_fd old(open_checked(base.get(), kTemporaryFolderName, O_RDONLY | O_DIRECTORY, st));
            if (!old) return errno;
            // A running wipe holds its folder locked for its whole life; only
            // the folder of an interrupted one is free to take.
            if (::flock(old.get(), LOCK_EX | LOCK_NB) != 0) {
                if (errno != EWOULDBLOCK) return errno;
                if (!s.cleanup) {
                    progress_record r{"createtmpd"};
                    r.error = EBUSY;
                    vlse_progress(r, s, true);
                    return EBUSY;
                }
            } else {
                int err = empty_folder(old.get());
                // Removed while still locked, so that nobody takes it between.
                if (err == 0 && ::unlinkat(base.get(), kTemporaryFolderName, AT_REMOVEDIR) != 0) err = errno;
                return err == 0 ? kRemovedLeftover : err;
            }
        }
    }
    if (s.cleanup) {
        const bool root = running_as_root();
        if (!s.second_look &&
            temporary_folder_parent(mount_point, true, root) != temporary_folder_parent(mount_point, false, root)) {
            s.second_look = true;
            int r;
            do r = vlse_wipe_free_space(mount_point, write_size, units, s);
            while (r == kRemovedLeftover);
            s.second_look = false;
        }
        return 0;
    }
    // The files must take the free space of this volume, not of another
    // file system mounted where the folder would go.
    if (base) {
        struct stat base_st, volume_st;
        int err = 0;
        if (::fstat(base.get(), &base_st) != 0 || ::stat(mount_point.c_str(), &volume_st) != 0)
            err = errno;
        else if (base_st.st_dev != volume_st.st_dev)
            err = EXDEV;
        if (err != 0) {
            base.reset();
            errno = err;
        }
    }
    if (!base) {
        int err = errno;
        progress_record r{"createtmpd"};
        r.error = err;
        vlse_progress(r, s, true);
        return err;
    }
    std::uint32_t bsize = s.fs_block_size == 0 ? 512 : s.fs_block_size;

    // The folder is made private and always reached through its descriptor,
    // so that nobody can swap it for a link while root writes in it.
    unique_fd tmp;
    struct stat tmp_st;
    for (int attempt = 0;; ++attempt) {
        if (::mkdirat(base.get(), kTemporaryFolderName, 0700) != 0) {
            progress_record r{"createtmpd"};
            r.error = errno;
            vlse_progress(r, s, true);
            return r.error;
        }
        errno = 0;
        tmp.reset(::openat(base.get(), kTemporaryFolderName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (tmp && ::fstat(tmp.get(), &tmp_st) == 0 && tmp_st.st_uid == ::geteuid() &&
            ::fchmod(tmp.get(), 0700) == 0 && lock_new_folder(base.get(), tmp.get(), tmp_st))
            break;
        int err = errno != 0 ? errno : EPERM;
        // Taken and removed before the lock: another try makes it anew.
        if (err == EAGAIN && attempt < 3) continue;
        progress_record r{"createtmpd"};
        r.error = err;
        vlse_progress(r, s, true);
        // A folder that this wipe could not lock may be another's by now.
        if (tmp && err != EAGAIN) {
            tmp.reset();
            ::unlinkat(base.get(), kTemporaryFolderName, AT_REMOVEDIR);
        }
        return err;
    }

    int wipe_error = 0;
    unique_fd kept;
    std::uint64_t made = 0;
    {
        struct statfs sf;
        bool large_files = true;
        if (::fstatfs(tmp.get(), &sf) == 0 && sf.f_type == MSDOS_SUPER_MAGIC) large_files = false;
        bool small_files = mount_point == "/" || mount_point == "/System/Volumes/Data" || (large_files && s.chunked);
        std::uint64_t total = std::uint64_t{write_size} * units;
        temporary_file_plan plan =
            plan_temporary_files(total, small_files, large_files, s.memory_bytes ? s.memory_bytes : physical_memory());

        progress_record r;
        r.kind = "shreda";
        r.write_size = write_size;
        unsigned long long reserved = 0;
        static const std::uint8_t zeros[4] = {};
        for (std::uint64_t i = 0; i < plan.count && !vltool_stop_flag; ++i) {
            std::string name = std::to_string(i);
            unique_fd fd(::openat(tmp.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!fd) {
                progress_record w{"createtmp"};
                w.error = errno;
                vlse_progress(w, s, true);
                break;
            }
            ++made;
            const bool last = i + 1 == plan.count;
            std::uint64_t size = plan.file_size;
            if (last) {
                struct statfs now;
                if (::fstatfs(fd.get(), &now) == 0) {
                    std::uint64_t blocks = free_blocks(now);
                    size = blocks > 0 ? (blocks - 1) * static_cast<std::uint64_t>(now.f_bsize) : 0;
                } else {
                    size = total > reserved ? total - reserved : 0;
                }
                total = reserved + size;
            }
            r.done = reserved;
            r.total = total;
            vlse_progress(r, s, true);
            bool reserved_ok = false;
            if (size > 0 && ::fallocate(fd.get(), 0, 0, static_cast<off_t>(size)) != 0) {
                std::fprintf(s.out, "DEBUG,prealloc of %lld bytes for file %d failed with %d.\n",
                             static_cast<long long>(size), static_cast<int>(i), errno);
                std::fflush(s.out);
            } else {
                struct stat fst;
                if (size > 0 && ::fstat(fd.get(), &fst) == 0 && fst.st_blocks == 0) {
                    std::fprintf(s.out, "DEBUG,prealloc of %lld bytes for file %d failed to make the reserve.\n",
                                 static_cast<long long>(size), static_cast<int>(i));
                    std::fflush(s.out);
                } else {
                    reserved_ok = true;
                }
            }
            const std::uint64_t blocks = size / bsize;
            std::uint64_t first_block = 0;
            if (last && reserved_ok) {
                reserved += size;
                first_block = blocks;
            }
            // Touch every block so that the file system really hands them
            // out. The last file goes on past its planned size until the
            // file system refuses: the free count leaves out what the
            // file's own map takes, and a reserve falls short of the free
            // space by the block held back for it.
            std::uint64_t limit = blocks;
            if (last) {
                struct statfs all;
                if (::fstatfs(fd.get(), &all) == 0 && bsize > 0)
                    limit = static_cast<std::uint64_t>(all.f_blocks) * static_cast<std::uint64_t>(all.f_bsize) / bsize;
            }
            for (std::uint64_t b = first_block; b < limit && !vltool_stop_flag; ++b) {
                bool retried = false;
                ssize_t n;
                while ((n = ::pwrite(fd.get(), zeros, sizeof zeros, static_cast<off_t>(b * bsize))) < 0) {
                    if (errno == EINTR && !vltool_stop_flag) continue;
                    if (errno == EIO && !retried) {
                        retried = true;
                        continue;
                    }
                    break;
                }
                if (n < 0) break;
                reserved += bsize;
                if ((b + 1) % 64 == 0) {
                    r.done = reserved;
                    vlse_progress(r, s, false);
                }
            }
            if (last) total = std::max<std::uint64_t>(total, reserved);
            if (last && reserved_ok) {
                kept = std::move(fd);
                break;
            }
        }
        if (made < plan.count) {
            progress_record w{"createtmp"};
            w.error = vltool_stop_flag ? ECANCELED : ENFILE;
            vlse_progress(w, s, true);
        }
        if (kept || made > 1) {
            progress_record sync;
            sync.kind = "sync";
            sync.write_size = write_size;
            sync.done = reserved;
            sync.total = total;
            vlse_progress(sync, s, true);
            ::syncfs(kept ? kept.get() : tmp.get());
        }
    }
    kept.reset();

    // Overwrite each file, counting units over the whole wipe.
    std::vector<struct stat> files(made);
    unsigned long long all_units = 0;
    for (std::uint64_t i = 0; i < made; ++i) {
        std::string name = std::to_string(i);
        if (::fstatat(tmp.get(), name.c_str(), &files[i], AT_SYMLINK_NOFOLLOW) != 0) {
            progress_record w{"alloctmp"};
            w.error = wipe_error = errno;
            vlse_progress(w, s, true);
            break;
        }
        all_units += plan_for_size(temporary_file_bytes(files[i], bsize), write_size).units;
    }
    unsigned long long done_base = 0;
    for (std::uint64_t i = 0; i < made && wipe_error == 0; ++i) {
        if (vltool_stop_flag) {
            wipe_error = ECANCELED;
            break;
        }
        std::string name = std::to_string(i);
        // A file smaller than the write size (little free space, a large
        // write size) is one unit of its own size: with no whole unit in it
        // nothing would be written at all.
        const pass_plan plan = plan_for_size(temporary_file_bytes(files[i], bsize), write_size);
        progress_record record;
        record.kind = "shredf";
        record.file = made == 1 ? static_cast<int>(i) : static_cast<int>(i + 1);
        record.total = all_units;
        unique_fd fd(open_checked(tmp.get(), name, O_WRONLY, files[i]));
        if (!fd) {
            record.error = wipe_error = errno;
            vlse_progress(record, s, true);
            break;
        }
        wipe_error = overwrite(fd.get(), plan, record, done_base, s);
        s.fill.reset_target();
        done_base += plan.units;
        fd.reset();
        if (wipe_error == 0) ::unlinkat(tmp.get(), name.c_str(), 0);
    }

    int err = empty_folder(tmp.get());
    // Removed before the lock goes with the descriptor.
    if (::unlinkat(base.get(), kTemporaryFolderName, AT_REMOVEDIR) != 0 && err == 0) err = errno;
    tmp.reset();
    return wipe_error != 0 ? wipe_error : err;
}

namespace {

// While it lives, an ext4 volume lets files have the clusters it holds back
// for its own metadata (reserved_clusters): no file may take them otherwise,
// so a free-space wipe would leave them as they were. Root's wipe only; the
// count is put back as it was.
class lent_ext4_reserve {
public:
    lent_ext4_reserve(const volumes::mount_record& volume, const std::string& sysfs_root) {
        if (volume.fs_type != "ext4" || !running_as_root()) return;
        std::error_code ec;
        const auto disk = std::filesystem::read_symlink(
            sysfs_root + "/dev/block/" + std::to_string(volume.major) + ":" + std::to_string(volume.minor), ec);
        if (ec || disk.filename().empty()) return;
        path_ = sysfs_root + "/fs/ext4/" + disk.filename().string() + "/reserved_clusters";
        std::ifstream in(path_);
        if (!(in >> saved_) || !set(0)) path_.clear();
    }
    ~lent_ext4_reserve() {
        if (!path_.empty()) set(saved_);
    }
    lent_ext4_reserve(const lent_ext4_reserve&) = delete;
    lent_ext4_reserve& operator=(const lent_ext4_reserve&) = delete;

private:
    bool set(std::uint64_t clusters) const {
        std::ofstream out(path_);
        out << clusters << '\n';
        out.flush();
        return static_cast<bool>(out);
    }
    std::string path_;
    std::uint64_t saved_ = 0;
};

int shred_target(const std::string& path, erase_settings& s, std::uint32_t write_size) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        int err = errno;
        warn_path(err, "Failed to query %s.", path);
        return err;
    }
    if (s.free_space) {
        struct statfs sf;
        if (::statfs(path.c_str(), &sf) != 0) {
            int err = errno;
            warn_path(err, "Failed to query %s.", path);
            return err;
        }
        std::uint32_t size = write_size != 0 ? write_size : 4096;
        std::uint64_t free_bytes = free_blocks(sf) * static_cast<std::uint64_t>(sf.f_bsize);
        s.fs_block_size = static_cast<std::uint32_t>(sf.f_bsize);
        std::error_code ec;
        auto table = volumes::mount_table::read(volumes::current_sources().mountinfo, ec);
        auto at = ec ? std::nullopt : table.locate(path, ec);
        if (!at) {
            int err = ec ? ec.value() : ENOENT;
            warn_path(err, "Failed to query %s.", path);
            return err;
        }
        const lent_ext4_reserve lent(at->mount, s.sysfs_root);
        int r;
        do r = vlse_wipe_free_space(at->mount.mount_point, size, free_bytes / size, s);
        while (r == kRemovedLeftover);
        // A stopped wipe has removed its files and ends as a wipe does;
        // only a failure is reported.
        return r > 0 && r != ECANCELED ? r : 0;
    }

    std::string name;
    // The folder is reached without following a link anywhere in its path,
    // so that the entry erased is the one the path names to its caller.
    unique_fd parent(vltool_open_operand_folder(path, &name));
    // "/", "." and ".." name no entry that could be erased and removed.
    if (name.empty() || name == "." || name == "..") return EINVAL;
    if (!parent) {
        int err = errno;
        if (err == ENOTDIR) return EINVAL;
        warn_path(err, "Failed to query %s.", path);
        return err;
    }
    // The entry as the parent folder holds it now.
    if (::fstatat(parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        warn_path(err, "Failed to query %s.", path);
        return err;
    }
    if (s.after_query) s.after_query(path);

    if (S_ISDIR(st.st_mode)) {
        struct stat pst;
        if (::fstat(parent.get(), &pst) != 0) return errno;
        if (pst.st_dev != st.st_dev) return EINVAL;
        unique_fd dir(open_checked(parent.get(), name, O_RDONLY | O_DIRECTORY, st));
        if (!dir) {
            int err = errno;
            warn_path(err, "Failed to open %s.", path);
            return err;
        }
        if (is_mount_root(dir.get(), st)) return EINVAL;
        bool lines = s.path_lines;
        s.path_lines = true;
        int err = erase_tree(dir.get(), path, st.st_dev, s, write_size);
        s.path_lines = lines;
        dir.reset();
        if (err != 0) return err;
        return remove_checked(parent.get(), name, st, true);
    }
    if (!S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) && !S_ISCHR(st.st_mode)) return EINVAL;
    return erase_node(parent.get(), name, st, path, s, write_size);
}

}  // namespace

int vlse_shred(const std::string& path, erase_settings& s, std::uint32_t write_size) {
    int result = 0;
    auto erase = [&] { result = shred_target(path, s, write_size); };
    // A free-space wipe makes and removes its own files on the volume.
    if (s.free_space) {
        erase();
        return result;
    }
    // A root process working for another user reaches a file, folder or
    // device with that user's rights only.
    if (!KT::with_real_user_credentials(erase)) {
        warn_path(EPERM, "Failed to query %s.", path);
        return EPERM;
    }
    return result;
}

}  // namespace vlse
