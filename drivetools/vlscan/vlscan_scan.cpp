#include "drivetools/vlscan/vlscan_scan.h"

#include "base/io_priority.h"
#include "base/utilities.h"
#include "clone/options/option_parser.h"
#include "drivetools/common/device_access.h"
#include "drivetools/common/timed_read.h"
#include "drivetools/common/vltool.h"
#include "platform/iokit/device_names.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace vlscan {

namespace {

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kDefaultMaxRead = 131072;
// Chunks read ahead of the scan. A device that takes only small requests
// needs many of them queued to keep busy: about 4 MiB of them, up to 128
// reads. Requests of a megabyte keep it busy two at a time; more of them
// only compete with each other (a loop device over a file reads its file
// slower when its requests come out of order).
constexpr std::uint64_t kBytesInFlight = 4 * kMiB;
constexpr unsigned kMinReadsInFlight = 2, kMaxReadsInFlight = 128;

unsigned reads_in_flight(std::uint64_t chunk) {
    if (chunk == 0 || chunk >= kMiB) return kMinReadsInFlight;
    return static_cast<unsigned>(
        std::clamp<std::uint64_t>(kBytesInFlight / chunk, kMinReadsInFlight, kMaxReadsInFlight));
}

enum option_bits : unsigned {
    kSpare = 1,
    kVerify = 2,
    kRandom = 4,
    kBootZone = 8,
    kMinimal = 16,
    kLowPriority = 32,
};

// vlscan's raw disk: a device node or an image file, read with O_DIRECT
// where the file system allows it. Closing waits for abandoned timed reads,
// so that none of them completes into a reused descriptor.
class RawDisk {
public:
    explicit RawDisk(std::string path) : path_(std::move(path)) {}
    ~RawDisk() { close(); }

    // 0, or the errno of the failure (EINVAL for something that is not a
    // device or image, or has no blocks).
    int open(bool writable) {
        close();
        if (writable) {
            fd_ = device_access::open_for_writing(path_, O_RDWR | O_DIRECT);
        } else {
            fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
            if (fd_ < 0 && errno == EINVAL) fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd_ < 0) return error_ = errno;
        struct stat st {};
        if (::fstat(fd_, &st) != 0) return fail(errno);
        if (S_ISBLK(st.st_mode)) {
            int ssz = 0;
            std::uint64_t bytes = 0;
            if (::ioctl(fd_, BLKSSZGET, &ssz) != 0 || ::ioctl(fd_, BLKGETSIZE64, &bytes) != 0) return fail(errno);
            block_size_ = static_cast<std::uint32_t>(ssz);
            block_count_ = block_size_ ? bytes / block_size_ : 0;
            max_read_ = device_access::max_transfer_bytes(st.st_rdev, kDefaultMaxRead);
        } else if (S_ISREG(st.st_mode)) {
            block_size_ = 512;
            block_count_ = static_cast<std::uint64_t>(st.st_size) / block_size_;
        } else {
            return fail(EINVAL);
        }
        if (block_size_ == 0 || block_count_ == 0) {
            std::printf("[2] %s: Failed to get drive block counts: %u, %llu\n", path_.c_str(), block_size_,
                        static_cast<unsigned long long>(block_count_));
            std::fflush(stdout);
            return fail(EINVAL);
        }
        return 0;
    }

    void close() {
        if (fd_ >= 0) {
            vltool_wait_for_outstanding_reads();
            ::close(fd_);
            fd_ = -1;
        }
    }

    // pwrite, issued again after an interruption unless a stop was asked for.
    ssize_t write(const void* data, std::size_t length, off_t offset) {
        while (true) {
            ssize_t n = ::pwrite(fd_, data, length, offset);
            if (n < 0 && errno == EINTR && !vltool_stop_flag) continue;
            return n;
        }
    }

    int fd() const { return fd_; }
    std::uint32_t block_size() const { return block_size_; }
    std::uint64_t block_count() const { return block_count_; }
    std::uint64_t max_read() const { return max_read_; }

private:
    int fail(int error) {
        ::close(fd_);
        fd_ = -1;
        return error_ = error;
    }

    std::string path_;
    int fd_ = -1;
    int error_ = 0;
    std::uint32_t block_size_ = 0;
    std::uint64_t block_count_ = 0;
    std::uint64_t max_read_ = kDefaultMaxRead;
};

// Spare and write-verify need a medium that can be written: not an optical
// drive, not marked read-only, and (for an image) a file we may write.
bool medium_is_writable(const std::string& path) {
    iokit::device_names names;
    if (auto name = names.name_for_path(path)) {
        if (name->rfind("sr", 0) == 0) return false;  // optical
        std::string disk = names.whole_disk(*name);
        std::ifstream ro("/sys/class/block/" + *name + "/ro");
        int flag = 0;
        if (ro >> flag && flag != 0) return false;
        std::ifstream disk_ro("/sys/class/block/" + (disk.empty() ? *name : disk) + "/ro");
        if (disk_ro >> flag && flag != 0) return false;
        return true;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    return ::access(path.c_str(), W_OK) == 0;
}

void lower_io_priority() {
    KT::set_io_priority(KT::io_priority::throttled);  // the throttled tier
}

std::string dec(unsigned long long v) { return std::to_string(v); }
std::string dec(long long v) { return std::to_string(v); }

class Scan {
public:
    Scan(RawDisk& disk, unsigned options, char* buffer, std::uint64_t chunk, std::uint64_t bad_limit)
        : disk_(disk), options_(options), buf_(buffer), chunk_(chunk), limit_(bad_limit),
          B_(disk.block_size()), N_(disk.block_count()), ahead_(disk.fd(), chunk, reads_in_flight(chunk)) {}

    // false once the scan must end (stop, limit, non-fatal error).
    bool run_segment(std::uint64_t start, std::uint64_t count) {
        next_ = start;
        left_ = count;
        read_size_ = chunk_;
        window_ = 0;
        retries_ = 0;
        // The chunks of the segment are read ahead, never past its end.
        const off_t segment_end = static_cast<off_t>(std::min(start + count, N_) * B_);
        ahead_.plan([segment_end](off_t after, off_t& offset, std::size_t& length) {
            if (after >= segment_end) return false;
            offset = after;
            length = static_cast<std::size_t>(segment_end - after);
            return true;
        });
        while (left_ > 0) {
            if (vltool_stop_flag || bad_ >= limit_) return false;
            unsigned long long product = 0;
            if (__builtin_mul_overflow(static_cast<unsigned long long>(next_), B_, &product) ||
                product > static_cast<unsigned long long>(LLONG_MAX))
                vltool_fatal(EINVAL, "%s", vltool_message("An overflow occurred due to the size of the drive."));
            off_t offset = static_cast<off_t>(product);
            std::uint64_t size = read_size_;
            size = std::min<std::uint64_t>(size, left_ * B_);
            size = std::min<std::uint64_t>(size, (N_ - next_) * B_);
            timespec limit{10, 0};
            const char* data = nullptr;
            ssize_t n = ahead_.read(size, offset, &limit, &vltool_stop_flag, &data);
            int error = errno;
            if (n >= 0 && static_cast<std::uint64_t>(n) == size) {
                std::uint64_t blocks = size / B_;
                next_ += blocks;
                if (options_ & kVerify) verify(offset, blocks, data);
                std::printf("PROGRESS,%llu,%llu,%llu\n", static_cast<unsigned long long>(next_),
                            static_cast<unsigned long long>(blocks), static_cast<unsigned long long>(offset));
                flush_progress();
                if (window_ > 0) {
                    window_ = window_ > size ? window_ - size : 0;
                    if (window_ == 0) read_size_ = chunk_;
                } else if (retries_ > 0) {
                    read_size_ = chunk_;
                    retries_ = 0;
                }
                take(blocks);
                continue;
            }
            if (n >= 0) {
                vltool_fatal(EINVAL, vltool_message("%s bytes read at %s does not match requested size of %s."),
                             dec(static_cast<long long>(n)).c_str(), dec(static_cast<long long>(offset)).c_str(),
                             dec(static_cast<unsigned long long>(size)).c_str());
            }
            if (error == EIO) {
                if (window_ == 0) window_ = size;
                if (size > B_) {
                    read_size_ = B_;
                    continue;
                }
                if (!recover(offset)) return false;
                continue;
            }
            if (error == EINTR && vltool_stop_flag) continue;
            if (retries_ > 2) {
                vltool_fatal(error, vltool_message("Failed to read %s bytes at %s."),
                             dec(static_cast<unsigned long long>(size)).c_str(),
                             dec(static_cast<long long>(offset)).c_str());
            }
            kt_usleep(200000);
            ++retries_;
            // Halved to whole blocks, so that every read stays block-aligned.
            if (read_size_ > 2 * B_) read_size_ = std::max<std::uint64_t>(B_, read_size_ / 2 / B_ * B_);
        }
        return true;
    }

    std::uint64_t scanned() const { return scanned_; }
    std::uint64_t bad() const { return bad_; }
    std::uint64_t spared() const { return spared_; }
    int status() const { return status_; }

private:
    void take(std::uint64_t blocks) {
        left_ -= blocks;
        scanned_ += blocks;
    }

    void record(const char* kind, std::uint64_t block, off_t offset) {
        std::printf("PROGRESS,%s,%llu,%llu\n", kind, static_cast<unsigned long long>(block),
                    static_cast<unsigned long long>(offset));
        std::fflush(stdout);
    }

    // Progress records reach the reader at least every 50 ms, not one
    // system call per chunk: a device that takes only small requests gives
    // tens of thousands of chunks a second. Findings and the last record
    // are written at once (and stdout is flushed before every error line).
    void flush_progress() {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
        const std::int64_t ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000;
        if (ms - flushed_ms_ < 50) return;
        std::fflush(stdout);
        flushed_ms_ = ms;
    }

    // One block that failed inside a chunk. false ends the scan.
    bool recover(off_t offset) {
        std::uint64_t block = next_;
        kt_usleep(300000);
        timespec limit{5, 0};
        ssize_t n = vltool_timed_read(disk_.fd(), buf_, B_, offset, &limit, &vltool_stop_flag);
        int error = errno;
        bool spare = options_ & kSpare;
        if (n < 0 && error == EIO) {
            if (spare) {
                std::memset(buf_, 0, B_);
                if (!rewrite(block, offset)) return false;
            } else {
                record("BAD", block, offset);
                ++bad_;
            }
        } else if (n == static_cast<ssize_t>(B_)) {
            if (spare) {
                if (!rewrite(block, offset)) return false;
            } else {
                record("WARN", block, offset);
            }
        } else {
            if (n < 0 && error == EINTR && vltool_stop_flag) return false;
            vltool_error(n == -1 ? error : EINVAL,
                         vltool_message("Unknown error attempting to verify the area at %s. %s bytes does not "
                                        "match requested size of %s."),
                         dec(static_cast<long long>(offset)).c_str(), dec(static_cast<long long>(n)).c_str(),
                         dec(static_cast<unsigned long long>(B_)).c_str());
            status_ = 255;
            return false;
        }
        next_ = block + 1;
        take(1);
        window_ = window_ > B_ ? window_ - B_ : 0;
        if (window_ == 0) read_size_ = chunk_;
        return true;
    }

    bool rewrite(std::uint64_t block, off_t offset) {
        ssize_t n = disk_.write(buf_, B_, offset);
        if (n < 0 && errno == EIO) n = disk_.write(buf_, B_, offset);
        int error = errno;
        bool eio = n < 0 && error == EIO;
        if (n == static_cast<ssize_t>(B_)) {
            timespec limit{5, 0};
            n = vltool_timed_read(disk_.fd(), buf_, B_, offset, &limit, &vltool_stop_flag);
            error = errno;
            if (n == static_cast<ssize_t>(B_)) {
                record("SPARED", block, offset);
                ++spared_;
                if (options_ & kVerify) verify(offset, 1, buf_);
                return true;
            }
            eio = n < 0 && error == EIO;
        }
        if (eio) {
            record("BAD", block, offset);
            ++bad_;
            vltool_error(EIO, vltool_message("Attempt to recover damaged area %s (%s bytes) failed."),
                         dec(static_cast<unsigned long long>(block)).c_str(),
                         dec(static_cast<unsigned long long>(B_)).c_str());
        } else {
            vltool_error(n == -1 ? error : EINVAL,
                         vltool_message("Unknown error attempting to recover damaged area at %s. %s bytes does "
                                        "not match requested size of %s."),
                         dec(static_cast<long long>(offset)).c_str(), dec(static_cast<long long>(n)).c_str(),
                         dec(static_cast<unsigned long long>(B_)).c_str());
        }
        status_ = 255;
        return false;
    }

    // Writes 0x55 over each block, reads it back and puts the block's own
    // data (`data`, the blocks from `first`) back, even after a stop request.
    void verify(off_t first, std::uint64_t blocks, const char* data) {
        char* pattern = static_cast<char*>(std::aligned_alloc(4096, (B_ + 4095) / 4096 * 4096));
        char* back = static_cast<char*>(std::aligned_alloc(4096, (B_ + 4095) / 4096 * 4096));
        if (!pattern || !back) vltool_fatal(ENOMEM, "%s", vltool_message("Memory allocation failure."));
        std::memset(pattern, 0x55, B_);
        for (std::uint64_t i = 0; i < blocks && !vltool_stop_flag; ++i) {
            off_t offset = first + static_cast<off_t>(i * B_);
            const char* own = data + i * B_;
            bool good = false;
            errno = 0;
            if (disk_.write(pattern, B_, offset) == static_cast<ssize_t>(B_)) {
                ::fsync(disk_.fd());
                timespec limit{5, 0};
                good = vltool_timed_read(disk_.fd(), back, B_, offset, &limit, &vltool_stop_flag) ==
                           static_cast<ssize_t>(B_) &&
                       std::memcmp(back, pattern, B_) == 0;
            }
            int error = errno;
            // The restoring write is issued again after an interruption.
            ssize_t n;
            do {
                n = ::pwrite(disk_.fd(), own, B_, offset);
            } while (n < 0 && errno == EINTR);
            if (good && n == static_cast<ssize_t>(B_)) continue;
            if (!good && n == static_cast<ssize_t>(B_)) errno = error;
            int code = errno ? errno : EINVAL;
            std::printf("PROGRESS,WARN,%llu,%llu,%d\n", static_cast<unsigned long long>(offset / B_),
                        static_cast<unsigned long long>(offset), code);
            std::fflush(stdout);
        }
        ::fsync(disk_.fd());
        std::free(pattern);
        std::free(back);
    }

    RawDisk& disk_;
    unsigned options_;
    char* buf_;
    std::uint64_t chunk_;
    std::uint64_t limit_;
    std::uint32_t B_;
    std::uint64_t N_;
    std::uint64_t next_ = 0, left_ = 0, read_size_ = 0, window_ = 0;
    int retries_ = 0;
    std::uint64_t scanned_ = 0, bad_ = 0, spared_ = 0;
    int status_ = 0;
    std::int64_t flushed_ms_ = 0;
    vltool_read_ahead ahead_;
};

enum option_index : unsigned { kUnknown, kBundle, kLow, kFirst, kVerifyOpt, kMinimalOpt, kRandomOpt, kSpareOpt, kLimit, kBoot };

const option::OptionDescriptor kUsage[] = {
    {kUnknown, 0, "", "", option::ArgumentCheck::Unrecognized, ""},
    {kBundle, 0, "B", "", option::ArgumentCheck::Required, ""},
    {kLow, 0, "L", "", option::ArgumentCheck::None, ""},
    {kFirst, 0, "b", "", option::ArgumentCheck::Required, ""},
    {kVerifyOpt, 0, "e", "", option::ArgumentCheck::None, ""},
    {kMinimalOpt, 0, "m", "", option::ArgumentCheck::None, ""},
    {kRandomOpt, 0, "r", "", option::ArgumentCheck::None, ""},
    {kSpareOpt, 0, "s", "", option::ArgumentCheck::None, ""},
    {kLimit, 0, "t", "", option::ArgumentCheck::Required, ""},
    {kBoot, 0, "z", "", option::ArgumentCheck::None, ""},
    {0, 0, nullptr, nullptr, nullptr, nullptr},
};

long long decimal(const char* text) { return std::strtoll(text ? text : "0", nullptr, 10); }

}  // namespace

std::uint64_t chunk_size(std::uint32_t block_size, std::uint64_t max_read) {
    if (block_size == 0) return 0;
    if (max_read < block_size) {
        if (block_size >= 131072) return 2ull * block_size;
        return 131072 / block_size * block_size;
    }
    std::uint64_t bytes = max_read / block_size * block_size;
    if (bytes > kMiB) bytes = kMiB / block_size * block_size;
    return bytes ? bytes : block_size;
}

std::vector<segment> minimal_segments(std::uint64_t N, std::uint32_t B, std::uint64_t first_block) {
    double share = static_cast<double>(N) * B > 1e12 ? 0.01 : 0.02;
    std::uint64_t T = static_cast<std::uint64_t>(std::llround(static_cast<double>(N) * share));
    std::uint64_t S = 0;
    if (first_block < N) {
        S = first_block;
        T = std::min(T, N - S);
    }
    std::uint64_t third = T / 3;
    if (T < 4 || third == 0) return {segment{S, std::min(std::max<std::uint64_t>(T, 1), N - S)}};
    std::vector<segment> out{segment{S, third}};
    std::uint64_t scanned = third;
    std::uint64_t after = S + third;
    while (scanned + third < T - 4) {
        std::uint64_t start = after + (N - after) / 2;
        std::uint64_t count = std::min(third, N - start);
        out.push_back({start, count});
        scanned += count;
        after = start + count;
    }
    out.push_back({N - (T - scanned), T - scanned});
    return out;
}

int vlscan_main(int argc, char** argv) {
    int words = argc > 0 ? argc - 1 : 0;
    char** args = argv + (argc > 0 ? 1 : 0);
    option::Stats stats(kUsage, words, args);
    std::vector<option::ParsedOption> opts(stats.tableSize);
    std::vector<option::ParsedOption> buffer(stats.bufferCount);
    option::Parser parse(kUsage, words, args, opts.data(), buffer.data());
    if (parse.error()) return 255;

    unsigned options = 0;
    std::uint64_t first_block = 0;
    std::uint64_t bad_limit = 0x7fffffff;
    for (int i = 0; i < parse.optionsCount(); ++i) {
        const auto& o = buffer[i];
        switch (o.desc->index) {
        case kBundle: vltool_load_strings(o.arg); break;
        case kLow: options |= kLowPriority; break;
        case kFirst: first_block = static_cast<std::uint64_t>(std::max(0LL, decimal(o.arg))); break;
        case kVerifyOpt: options |= kVerify; break;
        case kMinimalOpt: options |= kMinimal; break;
        case kRandomOpt: options |= kRandom; break;
        case kSpareOpt: options |= kSpare; break;
        case kLimit: {
            long long t = decimal(o.arg);
            bad_limit = t <= 0 ? 0x7fffffff : static_cast<std::uint64_t>(std::min(t, 1024LL));
            break;
        }
        case kBoot: options = (options & ~(kSpare | kVerify | kRandom | kBootZone | kMinimal)) | kBootZone; break;
        default: break;
        }
    }
    if (parse.nonOptionsCount() != 1)
        vltool_fatal(EINVAL, "%s", vltool_message("Drive path not supplied."));

    vltool_install_stop_handlers();
    if (options & kLowPriority) lower_io_priority();
    std::string word = parse.nonOption(0);
    std::string path = word.rfind("disk", 0) == 0 ? "/dev/r" + word : word;
    iokit::device_names names;
    path = names.block_device_path(path);
    vltool_stop_flag = 0;

    if ((options & (kSpare | kVerify)) && !medium_is_writable(path)) options &= ~(kSpare | kVerify);
    bool writes = options & (kSpare | kVerify);
    // Writing needs the device to itself (a read-only mount or a holder
    // refuses it as well); a full-speed read only has to keep off a file
    // system that is being written.
    const auto uses = device_access::path_uses(path);
    const auto refusing = writes ? (uses.empty() ? std::nullopt : std::optional(uses.front()))
                                 : (options & kLowPriority ? std::nullopt : device_access::first_writable_mount(uses));
    if (refusing) {
        // Which volume is mounted (or which device holds the disk).
        if (!refusing->name.empty())
            vltool_fatal(EBUSY, vltool_localized("The drive is in use: %s is %s.").c_str(), refusing->name.c_str(),
                         refusing->reason().c_str());
        vltool_fatal(EBUSY, "%s", vltool_message("The drive is mounted."));
    }

    RawDisk disk(path);
    if (int error = disk.open(writes)) {
        // The kernel refuses the exclusive open without saying who holds
        // the drive: it is one of the processes that have it open.
        const auto openers =
            error == EBUSY ? device_access::path_openers(path) : std::vector<device_access::device_opener>{};
        std::string holders;
        for (std::size_t i = 0; i < openers.size() && i < 4; ++i)
            holders += (i ? " and " : "") + openers[i].reason();
        if (!holders.empty())
            vltool_fatal(error, vltool_localized("The drive is in use by %s.").c_str(), holders.c_str());
        vltool_fatal(error, "%s", vltool_message("Failed to open the drive."));
    }
    const std::uint32_t B = disk.block_size();
    const std::uint64_t N = disk.block_count();
    std::uint64_t chunk = chunk_size(B, disk.max_read());
    char* buf = static_cast<char*>(std::aligned_alloc(4096, (chunk + 4095) / 4096 * 4096));
    if (!buf) vltool_fatal(ENOMEM, "%s", vltool_message("Memory allocation failure."));
    ::posix_fadvise(disk.fd(), 0, 0, POSIX_FADV_RANDOM);
    std::printf("PROGRESS,INFO,%llu,%llu\n", static_cast<unsigned long long>(B), static_cast<unsigned long long>(N));
    std::fflush(stdout);

    std::vector<segment> segments;
    if (options & kMinimal) {
        segments = minimal_segments(N, B, first_block);
    } else if (options & kBootZone) {
        std::uint64_t bytes = static_cast<double>(N) * B <= 10737418240.0 ? 536870912ull : 2147483648ull;
        segments = {{0, std::min(bytes / B, N)}};
    } else if (options & kRandom) {
        std::uint32_t pick = 0;
        kt_random_bytes(&pick, sizeof pick);
        std::uint64_t T = (134217728ull << (pick & 3)) / B;
        if (T < N) {
            std::uint64_t r = 0;
            kt_random_bytes(&r, sizeof r);
            segments = {{r % (N - T), T}};
        } else {
            segments = {{0, N}};
        }
    } else if (first_block < N) {
        segments = {{first_block, N - first_block}};
    } else {
        segments = {{0, N}};
    }

    Scan scan(disk, options, buf, chunk, bad_limit);
    for (const auto& s : segments) {
        if (!scan.run_segment(s.start, s.count)) break;
    }
    std::printf("PROGRESS,FIN,%llu,%llu,%llu\n", static_cast<unsigned long long>(scan.scanned()),
                static_cast<unsigned long long>(scan.bad()), static_cast<unsigned long long>(scan.spared()));
    std::fflush(stdout);
    std::free(buf);
    disk.close();
    return scan.status();
}

}  // namespace vlscan
