#include "daemon/server/speed_test.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>
#include <thread>

#include "daemon/app/daemon_trace_log.h"
#include "daemon/app/helper_app.h"
#include "daemon/server/worker_trace.h"
#include "platform/volumes/mount_table.h"

namespace {

constexpr std::uint16_t kSpeed = VL::trace_subsystems::speed;
constexpr int kSamples = 128;
constexpr int kSweeps = 4;
constexpr std::uint64_t GiB = 1ull << 30;

std::error_code sysError(int e)
{
    return std::error_code(e, std::system_category());
}

double secondsBetween(std::uint64_t t0, std::uint64_t t1)
{
    const double k = KT::KTClockFactor();
    return static_cast<double>(t1) * k - static_cast<double>(t0) * k;
}

struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
using AlignedBuffer = std::unique_ptr<std::uint8_t, FreeDeleter>;

// A zeroed buffer that direct I/O takes whatever the device's block size.
AlignedBuffer alignedBuffer(std::size_t size)
{
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + 4095) / 4096 * 4096;
    AlignedBuffer buffer(static_cast<std::uint8_t*>(std::aligned_alloc(4096, rounded)));
    if (!buffer) throw std::bad_alloc();
    std::memset(buffer.get(), 0, rounded);
    return buffer;
}

// The 4096 bytes of 0xFF that fill a region before it is read.
const std::uint8_t* fillPattern()
{
    static std::once_flag once;
    static AlignedBuffer pattern;
    std::call_once(once, [] {
        pattern = alignedBuffer(4096);
        std::memset(pattern.get(), 0xFF, 4096);
    });
    return pattern.get();
}

// One timed I/O call; a failure is traced with failure (path, length,
// offset, errno) when one is given.
template <class IO>
VL::SpeedTestIOResult timedIO(const char* failure, const std::string& path, std::size_t length, std::uint64_t offset,
                              IO io)
{
    VL::SpeedTestIOResult result;
    const std::uint64_t t0 = KT::KTAbsoluteTime();
    const ssize_t n = io();
    const int e = errno;
    const std::uint64_t t1 = KT::KTAbsoluteTime();
    if (n < 0) {
        if (failure)
            vl_worker_trace(kSpeed, 1, failure, path, static_cast<std::uint64_t>(length), offset,
                            static_cast<std::int64_t>(e));
        result.error = sysError(e);
        return result;
    }
    result.bytes = static_cast<std::uint64_t>(n);
    result.seconds = secondsBetween(t0, t1);
    return result;
}

// Opens with direct I/O, or cached where the file system refuses it; the
// kernel is told the access is random, so that it reads nothing ahead.
int openUncached(int dirfd, const char* name, int flags, mode_t mode)
{
    int fd = ::openat(dirfd, name, flags | O_DIRECT | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd < 0 && errno == EINVAL) fd = ::openat(dirfd, name, flags | O_CLOEXEC | O_NOFOLLOW, mode);
    if (fd >= 0) ::posix_fadvise(fd, 0, 0, POSIX_FADV_RANDOM);
    return fd;
}

} // namespace

// --- device target ----------------------------------------------------------

std::shared_ptr<SpeedTestDisk> SpeedTestDisk::create(const std::string& path, int* error)
{
    if (path.empty()) { // nothing the daemon may read was named
        if (error) *error = ENOENT;
        return nullptr;
    }
    std::shared_ptr<SpeedTestDisk> disk(new SpeedTestDisk(path));
    if (!disk->disk_.open()) {
        if (error) *error = disk->disk_.last_error;
        return nullptr;
    }
    // The raw disk reads around the page cache already; nothing is read ahead.
    ::posix_fadvise(disk->disk_.descriptor, 0, 0, POSIX_FADV_RANDOM);
    return disk;
}

std::uint64_t SpeedTestDisk::size()
{
    return std::uint64_t{disk_.block_size} * disk_.block_count;
}

std::uint32_t SpeedTestDisk::blockSize()
{
    return disk_.block_size;
}

VL::SpeedTestIOResult SpeedTestDisk::read(void* buffer, std::size_t length, std::uint64_t offset)
{
    VL::SpeedTestIOResult result;
    if (disk_.descriptor < 0) {
        result.error = sysError(EINVAL);
        return result;
    }
    result = timedIO(nullptr, disk_.path, length, offset, [&] {
        ssize_t n;
        do {
            n = ::pread(disk_.descriptor, buffer, length, static_cast<off_t>(offset));
        } while (n < 0 && errno == EINTR);
        return n;
    });
    disk_.last_error = result.error.value();
    return result;
}

VL::SpeedTestIOResult SpeedTestDisk::write(const void*, std::size_t, std::uint64_t)
{
    VL::SpeedTestIOResult result;
    result.error = sysError(ENOTSUP);
    return result;
}

// --- file target ------------------------------------------------------------

std::uint64_t SpeedTestFile::testSizeFor(std::uint64_t available, std::uint64_t maximumFileSize, bool sparse,
                                         bool zeroRuns)
{
    if (available < 2 * GiB) return std::min(available / 2, maximumFileSize);
    std::uint64_t size = std::min(available - 2 * GiB, maximumFileSize);
    if (!sparse) size = std::min(size, (zeroRuns ? 10 : 5) * GiB);
    return size;
}

std::shared_ptr<SpeedTestFile> SpeedTestFile::create(const SpeedTestTargetInfo& info, int* error)
{
    std::shared_ptr<SpeedTestFile> file(new SpeedTestFile());
    file->maximumFileSize_ = info.maximumFileSize;
    file->sparse_ = info.sparse;
    file->zeroRuns_ = info.zeroRuns;
    auto fail = [&](int e) {
        if (error) *error = e;
        return nullptr;
    };
    // A folder no one else has named, then the file in it, made exclusively.
    std::string folder = info.path + (info.path.ends_with('/') ? "" : "/") + vl_speed_test_folder_prefix + "XXXXXX";
    if (!::mkdtemp(folder.data())) {
        const int e = errno;
        vl_worker_trace(kSpeed, 1, "failed to open '%s': %d", folder, static_cast<std::int64_t>(e));
        return fail(e);
    }
    file->folder_ = folder;
    file->folderFd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    file->path_ = folder + "/" + vl_speed_test_file_name;
    if (file->folderFd_ >= 0)
        file->fd_ = openUncached(file->folderFd_, vl_speed_test_file_name, O_RDWR | O_CREAT | O_EXCL, 0600);
    if (file->fd_ < 0) {
        const int e = errno;
        vl_worker_trace(kSpeed, 1, "failed to open '%s': %d", file->path_, static_cast<std::int64_t>(e));
        return fail(e);
    }
    struct statvfs fs {};
    if (::fstatvfs(file->fd_, &fs) != 0) {
        const int e = errno;
        vl_worker_trace(kSpeed, 1, "'%s' fstatfs failed: %d", file->path_, static_cast<std::int64_t>(e));
        return fail(e);
    }
    file->blockSize_ = static_cast<std::uint32_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    const std::uint64_t available = std::uint64_t{file->blockSize_} * fs.f_bavail;
    file->testSize_ = testSizeFor(available, info.maximumFileSize, info.sparse, info.zeroRuns);
    if (file->testSize_ < 100ull * 1024 * 1024) {
        vl_worker_trace(kSpeed, 1, "not enough free space '%s': %u", file->path_, file->testSize_);
        return fail(ENOSPC);
    }
    return file;
}

SpeedTestFile::~SpeedTestFile()
{
    if (fd_ >= 0) {
        if (!sparse_ && ::ftruncate(fd_, 0) != 0)
            vl_worker_trace(kSpeed, 2, "fd %d: ftruncate {%d} failed: %d", static_cast<std::int64_t>(fd_),
                            std::int64_t{0}, static_cast<std::int64_t>(errno));
        ::close(fd_);
    }
    if (folderFd_ >= 0) {
        ::unlinkat(folderFd_, vl_speed_test_file_name, 0);
        ::close(folderFd_);
    }
    if (!folder_.empty()) ::rmdir(folder_.c_str());
}

std::uint64_t SpeedTestFile::currentSize()
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0) {
        vl_worker_trace(kSpeed, 1, "%d: fstat failed: %d", static_cast<std::int64_t>(fd_),
                        static_cast<std::int64_t>(errno));
        return 0;
    }
    return static_cast<std::uint64_t>(st.st_size);
}

void SpeedTestFile::preallocate(std::size_t length, std::uint64_t offset)
{
    // Space for the region before it is written, without changing the
    // file's size; file systems without it simply go on.
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset), static_cast<off_t>(length)) != 0 &&
        errno != EOPNOTSUPP && errno != ENOSYS)
        vl_worker_trace(kSpeed, 2, "fd %d: F_PREALLOCATE %u failed: %d", static_cast<std::int64_t>(fd_),
                        static_cast<std::uint64_t>(length), static_cast<std::int64_t>(errno));
}

int VLSpeedTestFillHole(int fd, std::size_t length, std::uint64_t offset)
{
    const std::uint8_t* pattern = fillPattern();
    for (std::size_t done = 0; done < length;) {
        const std::size_t piece = std::min<std::size_t>(length - done, 4096);
        const ssize_t n = ::pwrite(fd, pattern, piece, static_cast<off_t>(offset + done));
        if (n <= 0) {
            const int e = n < 0 ? errno : EIO;
            vl_worker_trace(kSpeed, 1, "%d: failed to fill hole @ %d: %d", static_cast<std::int64_t>(fd), offset,
                            static_cast<std::int64_t>(e));
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0)
        vl_worker_trace(kSpeed, 2, "%d: fill fsync failed: %d", static_cast<std::int64_t>(fd),
                        static_cast<std::int64_t>(errno));
    return 0;
}

VL::SpeedTestIOResult SpeedTestFile::read(void* buffer, std::size_t length, std::uint64_t offset)
{
    VL::SpeedTestIOResult result;
    const std::uint64_t size = currentSize();
    bool fill = false;
    if (sparse_) {
        const off_t hole = ::lseek(fd_, static_cast<off_t>(offset), SEEK_HOLE);
        fill = (hole >= 0 && static_cast<std::uint64_t>(hole) == offset) || (hole < 0 && errno == ENXIO);
        if (fill && offset >= testSize_) {
            vl_worker_trace(kSpeed, 1, "'%s': seek past sparse EOF", path_);
            result.error = sysError(ENXIO);
            return result;
        }
        if (fill && size < offset) preallocate(length, offset);
    } else {
        if (size < offset && ::ftruncate(fd_, static_cast<off_t>(offset)) != 0)
            vl_worker_trace(kSpeed, 2, "fd %d: ftruncate {%d} failed: %d", static_cast<std::int64_t>(fd_), offset,
                            static_cast<std::int64_t>(errno));
        fill = size < offset + length;
        if (fill) preallocate(length, offset);
    }
    if (fill) {
        if (const int e = VLSpeedTestFillHole(fd_, length, offset)) {
            vl_worker_trace(kSpeed, 1, "'%s': failed to fillhole: %d", path_, static_cast<std::int64_t>(e));
            result.error = sysError(e);
            return result;
        }
    }
    return timedIO("'%s': failed to read %u @ %u: %d", path_, length, offset,
                   [&] { return ::pread(fd_, buffer, length, static_cast<off_t>(offset)); });
}

VL::SpeedTestIOResult SpeedTestFile::write(const void* buffer, std::size_t length, std::uint64_t offset)
{
    if (currentSize() < offset) preallocate(length, offset);
    // The interval holds the write and its flush to the medium.
    return timedIO("'%s': failed to write %u @ %u: %d", path_, length, offset, [&] {
        const ssize_t n = ::pwrite(fd_, buffer, length, static_cast<off_t>(offset));
        if (n >= 0) {
            const int e = errno;
            ::fsync(fd_);
            errno = e;
        }
        return n;
    });
}

// --- statistics -------------------------------------------------------------

std::vector<std::uint64_t> VLSpeedTestDropOutliers(const std::vector<std::uint64_t>& values)
{
    if (values.size() < 3) return values;
    long double sum = 0;
    for (auto v : values) sum += static_cast<long double>(v);
    const double mean = std::floor(static_cast<double>(sum / values.size()));
    double squares = 0;
    for (auto v : values) squares += (static_cast<double>(v) - mean) * (static_cast<double>(v) - mean);
    const double sigma = std::sqrt(squares / static_cast<double>(values.size()));
    std::vector<std::uint64_t> kept;
    for (auto v : values)
        if (std::fabs(static_cast<double>(v) - mean) <= sigma) kept.push_back(v);
    return kept;
}

namespace {

// One direction's figures over the sweeps.
struct SpeedStats {
    std::vector<std::uint64_t> medians; // one per sweep that took a sample
    std::vector<std::uint64_t> means;
    std::uint64_t maximum = 0;
    std::uint64_t minimum = std::numeric_limits<std::uint64_t>::max();

    std::uint64_t shownMinimum() const { return minimum == std::numeric_limits<std::uint64_t>::max() ? 0 : minimum; }

    // A sweep's rates: only the samples it took count, so that a sample
    // the sweep could not take is no zero rate in its figures.
    void addSweep(std::vector<std::uint64_t> rates)
    {
        if (rates.empty()) return;
        std::sort(rates.begin(), rates.end());
        medians.push_back(rates[rates.size() / 2]);
        long double sum = 0;
        for (auto r : rates) sum += static_cast<long double>(r);
        means.push_back(static_cast<std::uint64_t>(sum / rates.size()));
        maximum = std::max(maximum, rates.back());
        minimum = std::min(minimum, rates.front());
    }

    ns::Dict results(const char* prefix, std::uint64_t max) const
    {
        const auto keptMeans = VLSpeedTestDropOutliers(means);
        auto keptMedians = VLSpeedTestDropOutliers(medians);
        std::sort(keptMedians.begin(), keptMedians.end());
        auto sumOf = [](const std::vector<std::uint64_t>& v) {
            long double s = 0;
            for (auto x : v) s += static_cast<long double>(x);
            return s;
        };
        const std::size_t nMeans = std::max<std::size_t>(keptMeans.size(), 1);
        const std::size_t nMedians = std::max<std::size_t>(keptMedians.size(), 1);
        const auto mean = static_cast<std::uint64_t>(sumOf(keptMeans) / nMeans);
        const std::uint64_t median = keptMedians.size() >= 2
                                         ? keptMedians[keptMedians.size() / 2]
                                         : static_cast<std::uint64_t>(sumOf(keptMedians) / nMedians);
        double squares = 0;
        for (auto x : keptMeans)
            squares += (static_cast<double>(x) - static_cast<double>(mean)) *
                       (static_cast<double>(x) - static_cast<double>(mean));
        const auto deviation = static_cast<std::uint64_t>(std::sqrt(squares / static_cast<double>(nMeans)));
        const std::string p = prefix;
        return ns::Dict{{"current", static_cast<std::int64_t>(max)}, {"max", static_cast<std::int64_t>(max)},
                        {p + "mean", mean},                           {p + "median", median},
                        {p + "pstdd", deviation},                     {p + "min", shownMinimum()},
                        {p + "max", maximum}};
    }
};

ns::Dict errorDictionary(const char* text)
{
    return ns::Dict{{"error", "failed"}, {"info", VLLocalizedString(text)}};
}

std::uint64_t rateOf(const VL::SpeedTestIOResult& io)
{
    if (io.seconds <= 0) return 0;
    const double rate = static_cast<double>(io.bytes) / io.seconds;
    return rate >= 1.8e19 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(rate);
}

} // namespace

ns::Dict VLSpeedTestMeasure(VL::SpeedTestFile& target, const std::string& path, const VLSpeedProgress& progress,
                            SpeedTestPhase& phase, unsigned mode)
{
    std::uint64_t size = target.size();
    const std::uint64_t block = std::max<std::uint32_t>(target.blockSize(), 1);
    std::uint64_t stride = (size / kSamples) & ~(block - 1);
    if (stride == 0) stride = block;
    std::uint64_t ioSize = std::uint32_t{1048576} & static_cast<std::uint32_t>(~(block - 1));
    if (ioSize == 0) ioSize = block;
    ioSize = std::min(ioSize, stride);
    size -= size % block;
    const std::uint64_t max = 4 * size;

    AlignedBuffer buffer = alignedBuffer(ioSize);
    const bool reading = (mode & 1) != 0;
    const bool writing = (mode & 2) != 0 && target.isFile();
    SpeedStats reads, writes;
    bool stop = false;
    const std::uint64_t count = std::max<std::uint64_t>(phase.count, 1);

    for (int sweep = 0; sweep < kSweeps && !stop; ++sweep) {
        std::vector<std::uint64_t> readRates, writeRates;
        if (writing) std::memset(buffer.get(), 0x55, ioSize);
        const std::uint64_t rmin = reads.shownMinimum(), rmax = reads.maximum;
        const std::uint64_t wmin = writes.shownMinimum(), wmax = writes.maximum;
        for (int i = 0; i < kSamples && !stop; ++i) {
            const std::uint64_t offset = std::uint64_t(i) * stride;
            if (offset + ioSize >= size) break;
            std::uint64_t wraw = 0, rraw = 0;
            if (writing) {
                const auto io = target.write(buffer.get(), ioSize, offset);
                if (io.error || io.bytes < ioSize) {
                    vl_worker_trace(kSpeed, 1, "failed to write {%d @ %d} to '%s' with error %d", ioSize, offset, path,
                                    static_cast<std::int64_t>(io.error.value()));
                    const ns::Dict error = errorDictionary("Write error.");
                    progress(&error);
                    stop = true;
                    break;
                }
                wraw = rateOf(io);
                writeRates.push_back(wraw);
            }
            if (reading) {
                const auto io = target.read(buffer.get(), ioSize, offset);
                if (io.error || io.bytes < ioSize) {
                    vl_worker_trace(kSpeed, 1, "failed to read {%d @ %d} from '%s' with error %d", ioSize, offset,
                                    path, static_cast<std::int64_t>(io.error.value()));
                    const ns::Dict error = errorDictionary("Read error.");
                    progress(&error);
                    stop = true;
                    break;
                }
                rraw = rateOf(io);
                readRates.push_back(rraw);
            }
            std::uint64_t p = (std::uint64_t(sweep) * size + offset) / count * phase.index;
            if (p < phase.progress)
                p = phase.progress;
            else
                phase.progress = p;
            const ns::Dict sample{{"current", p},   {"max", static_cast<std::int64_t>(max)},
                                  {"rraw", rraw},   {"rmin", rmin},
                                  {"rmax", rmax},   {"wraw", wraw},
                                  {"wmin", wmin},   {"wmax", wmax}};
            if (progress(&sample)) stop = true;
        }
        if (reading) reads.addSweep(std::move(readRates));
        if (writing) writes.addSweep(std::move(writeRates));
    }
    if (stop) return {};
    ns::Dict answer;
    if (reading && reads.maximum != 0) answer = reads.results("r", max);
    if (writing && writes.maximum != 0) answer.merge(writes.results("w", max));
    return answer;
}

// --- the worker -------------------------------------------------------------

std::optional<std::string> VLSpeedTestVolumeRoot(const std::string& path)
{
    if (path.empty() || path.front() != '/') return std::nullopt;
    std::error_code ec;
    const auto table = volumes::mount_table::read(volumes::default_mountinfo, ec);
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    for (const auto& record : table.records()) {
        if (!record.whole_volume() || record.mount_point != trimmed) continue;
        // The node reached must be that volume's root, through no link.
        const int fd = ::open(trimmed.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return std::nullopt;
        struct stat st {};
        const bool same = ::fstat(fd, &st) == 0 && major(st.st_dev) == record.major && minor(st.st_dev) == record.minor;
        ::close(fd);
        if (same) return trimmed;
    }
    return std::nullopt;
}

namespace {

ns::Dict runPass(const SpeedTestTargetInfo& info, const VLSpeedProgress& progress, SpeedTestPhase& phase,
                 unsigned mode)
{
    int error = 0;
    std::shared_ptr<VL::SpeedTestFile> target;
    std::string path = info.path;
    if (info.isFile) {
        auto file = SpeedTestFile::create(info, &error);
        if (file) path = file->path();
        target = file;
    } else {
        target = SpeedTestDisk::create(info.path, &error);
    }
    if (!target) {
        vl_worker_trace(kSpeed, 1, "failed to open '%s' with error %d", path, static_cast<std::int64_t>(error));
        const ns::Dict failure = errorDictionary("Could not prepare drive for test.");
        progress(&failure);
        return {};
    }
    return VLSpeedTestMeasure(*target, path, progress, phase, mode);
}

} // namespace

void VLSpeedTest::runSpeedTestNow(const std::string& path, const VLSpeedProgress& progress)
{
    static std::once_flag declared;
    std::call_once(declared, [] { KT::trace::declare_subsystem(kSpeed, "speed"); });
    try {
        SpeedTestTargetInfo info;
        bool measure = false;
        if (const auto root = VLSpeedTestVolumeRoot(path)) {
            struct statvfs fs {};
            const bool known = ::statvfs(root->c_str(), &fs) == 0;
            if (known && (fs.f_flag & ST_RDONLY)) {
                vl_worker_trace(kSpeed, 1, "'%s' is read-only", path);
                const ns::Dict failure = errorDictionary("Volume is read-only.");
                progress(&failure);
            } else if (!known || ::faccessat(AT_FDCWD, root->c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
                const ns::Dict failure = errorDictionary("Failed to create temporary file.");
                progress(&failure);
            } else {
                info.path = *root;
                info.isFile = true;
                const long bits = ::pathconf(root->c_str(), _PC_FILESIZEBITS);
                info.maximumFileSize = bits <= 0 ? 0
                                       : bits >= 64 ? std::uint64_t(std::numeric_limits<std::int64_t>::max())
                                                    : (std::uint64_t{1} << (bits - 1)) - 1;
                // FAT and exFAT keep no holes; the others here do.
                struct statfs sf {};
                info.sparse = ::statfs(root->c_str(), &sf) == 0 && sf.f_type != 0x4d44 && sf.f_type != 0x2011BAB0;
                measure = true;
            }
        } else {
            info.path = path;
            measure = true;
        }
        if (measure) {
            SpeedTestPhase phase{1, info.isFile ? 2u : 1u, 0};
            ns::Dict results = runPass(info, progress, phase, 1);
            if (!results.empty()) {
                if (info.isFile) {
                    phase.index = 2;
                    results.merge(runPass(info, progress, phase, 2));
                }
                progress(&results);
            }
        }
    } catch (const std::exception&) {
        const ns::Dict failure = errorDictionary("Internal error.");
        progress(&failure);
    }
    progress(nullptr);
}

void VLSpeedTest::runSpeedTest(const std::string& path, VLSpeedProgress progress)
{
    std::thread([path, progress = std::move(progress)] { runSpeedTestNow(path, progress); }).detach();
}

int VLSpeedTestCleanVolume(const std::string& volumeRoot)
{
    const int root = ::open(volumeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (root < 0) return 0;
    std::vector<std::string> names;
    if (DIR* dir = ::fdopendir(::dup(root))) {
        while (const dirent* entry = ::readdir(dir))
            if (std::string_view(entry->d_name).starts_with(vl_speed_test_folder_prefix)) names.emplace_back(entry->d_name);
        ::closedir(dir);
    }
    int removed = 0;
    for (const auto& name : names) {
        const int folder = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        ::unlinkat(folder, vl_speed_test_file_name, 0);
        ::close(folder);
        // Only an emptied folder goes: anything else in it is left alone.
        if (::unlinkat(root, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
    }
    ::close(root);
    return removed;
}
