// vldupe: the block duplicator. See vldupe_core.h for the command line and
// the records; this file holds the run list, the CRC, the same-drive rule
// and the copy itself.
#include "drivetools/vldupe/vldupe_core.h"

#include "base/crc64.h"
#include "base/process.h"

#include <fcntl.h>
#include <getopt.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "drivetools/common/operand_path.h"
#include "drivetools/common/timed_read.h"
#include "drivetools/common/vltool.h"
#include "drivetools/vldupe/vldupe_source_read.h"
#include "drivetools/common/device_access.h"
#include "drivetools/vlfs/vlfs_check.h"
#include "platform/crypto/digest.h"
#include "platform/iokit/device_names.h"

// --- run list -----------------------------------------------------------------------

int hfs_allocated_runs(const hfs_volume* volume, const hfs_bitmap* bitmap, std::vector<hfs_run>* runs)
{
    runs->clear();
    const std::uint64_t block_size = volume->header.blockSize.get();
    const std::uint64_t total_blocks = volume->header.totalBlocks.get();
    const std::uint64_t free_blocks = volume->header.freeBlocks.get();
    // A first guess at the number of runs, so that a fragmented volume
    // does not grow the list many times (16 bytes per run).
    std::uint64_t capacity_bytes =
        free_blocks < 0x101000 ? 8192 : (((free_blocks >> 8) & 0xFFF000) + 4096);
    try {
        runs->reserve(capacity_bytes / 16);
        std::uint64_t bitmap_bytes = block_size == 0 ? 0 : bitmap->length / block_size * block_size;
        std::uint64_t bits = std::min(total_blocks, bitmap_bytes * 8);
        bool open = false;
        for (std::uint64_t block = 0; block < bits; ++block) {
            bool used = (bitmap->bytes[block >> 3] & (0x80u >> (block & 7))) != 0;
            if (used) {
                if (!open) {
                    runs->push_back(hfs_run{block * block_size, 0});
                    open = true;
                }
                runs->back().length += block_size;
            } else {
                open = false;
            }
        }
        runs->push_back(hfs_run{});
        if (runs->capacity() - runs->size() > 65536) runs->shrink_to_fit();
    } catch (const std::bad_alloc&) {
        std::vector<hfs_run>().swap(*runs);
        return ENOMEM;
    }
    return 0;
}

// --- CRC-64 ---------------------------------------------------------------------------

std::uint64_t vldupe_crc64(const void* data, std::size_t length, std::uint64_t crc)
{
    return KT::crc64_ecma182(data, length, crc);
}

// --- same drive -----------------------------------------------------------------------

std::string vldupe_whole_disk_of(dev_t device, const iokit::device_names& names)
{
    std::string name = names.name_for_device_number(major(device), minor(device));
    if (name.empty()) return {};
    return names.whole_disk(name);
}

bool vldupe_same_drive(const struct stat& source, const struct stat& destination, const iokit::device_names& names)
{
    const bool source_device = S_ISBLK(source.st_mode) || S_ISCHR(source.st_mode);
    const bool destination_device = S_ISBLK(destination.st_mode) || S_ISCHR(destination.st_mode);
    if (source_device && destination_device && source.st_rdev == destination.st_rdev &&
        (source.st_mode & S_IFMT) == (destination.st_mode & S_IFMT))
        return true;
    if (S_ISREG(source.st_mode) && S_ISREG(destination.st_mode))
        return source.st_dev == destination.st_dev && source.st_ino == destination.st_ino;
    // One side is a block device: compare the disks. Two files on one disk
    // are an ordinary image-to-image copy and stay allowed.
    auto disk = [&](const struct stat& st) -> std::string {
        if (S_ISBLK(st.st_mode)) return vldupe_whole_disk_of(st.st_rdev, names);
        if (S_ISREG(st.st_mode)) return vldupe_whole_disk_of(st.st_dev, names);
        return {};
    };
    if (!S_ISBLK(source.st_mode) && !S_ISBLK(destination.st_mode)) return false;
    std::string a = disk(source);
    std::string b = disk(destination);
    return !a.empty() && a == b;
}

// --- geometry -------------------------------------------------------------------------

vldupe_geometry vldupe_device_geometry(int fd)
{
    vldupe_geometry g;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        g.count_error = errno;
        return g;
    }
    if (!S_ISBLK(st.st_mode)) {
        g.count_error = ENOTBLK;
        return g;
    }
    std::uint64_t bytes = 0;
    if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
        g.count_error = errno;
        return g;
    }
    int sector = 0;
    errno = 0;
    if (::ioctl(fd, BLKSSZGET, &sector) != 0 || sector <= 0) {
        g.size_error = errno != 0 ? errno : EINVAL;
        return g;
    }
    g.block_size = static_cast<std::uint32_t>(sector);
    g.block_count = bytes / g.block_size;
    return g;
}

const char* vldupe_geometry_failure(const vldupe_geometry& g, bool source)
{
    if (g.count_error != 0)
        return source ? "Failed to obtain source block count." : "Failed to obtain destination block count.";
    if (g.size_error != 0 || g.block_size == 0)
        return source ? "Failed to obtain source block size." : "Failed to obtain destination block size.";
    return nullptr;
}

std::uint64_t vldupe_chunk_size(std::uint32_t block_size)
{
    constexpr std::uint64_t kChunk = 1u << 20;
    if (block_size == 0) return kChunk;
    // A block larger than the chunk is read whole, one at a time.
    if (block_size >= kChunk) return block_size;
    return kChunk - kChunk % block_size;
}

// --- the tool -------------------------------------------------------------------------

namespace {

// The code of an unsupported destination type: the file-type error of
// other systems, which Linux has no name for.
constexpr int kBadFileType = 79;

// Exit status of a code: its low byte, as the system reports it, but never
// 0 for an error (0x2000000 | 0 would otherwise read as success).
int exit_status(int code)
{
    int status = code & 0xFF;
    return status != 0 ? status : 1;
}

void emit(const char* kind, int code, const char* english, std::va_list args, bool localize)
{
    std::string format = localize ? vltool_localized(english) : std::string(english);
    std::string line = vltool_format_line(kind, code, format.c_str(), args);
    std::fflush(stdout);
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

// "ERROR,<code>,<localized text>" and exit. The English text is the format.
[[noreturn]] void fail(int code, const char* english, ...)
{
    std::va_list args;
    va_start(args, english);
    emit("ERROR", code, english, args, true);
    va_end(args);
    std::exit(exit_status(code));
}

void warn(int code, const char* english, ...)
{
    std::va_list args;
    va_start(args, english);
    emit("WARN", code, english, args, true);
    va_end(args);
}

[[noreturn]] void fail_unlocalized(int code, const char* text, ...)
{
    std::va_list args;
    va_start(args, text);
    emit("ERROR", code, text, args, false);
    va_end(args);
    std::exit(exit_status(code));
}

struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using aligned_buffer = std::unique_ptr<std::uint8_t, free_deleter>;

// Page-aligned so that direct I/O can use it as it is.
aligned_buffer allocate(std::size_t bytes)
{
    void* p = nullptr;
    if (::posix_memalign(&p, 4096, std::max<std::size_t>(bytes, 4096)) != 0) fail(ENOMEM, "Memory allocation failure.");
    std::memset(p, 0, std::max<std::size_t>(bytes, 4096));
    return aligned_buffer(static_cast<std::uint8_t*>(p));
}

// File systems that keep no holes: a file copy onto them gets every block.
bool supports_sparse_files(int fd)
{
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return true;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // FAT
    case 0x2011BAB0:  // exFAT
    case 0x4244:      // HFS
    case 0x482b:      // HFS+
    case 0x5346544e:  // NTFS (ntfs3 keeps holes only for sparse-marked files)
        return false;
    default:
        return true;
    }
}

// An image-file operand (see vltool_open_operand), uncached where its file
// system allows it: tmpfs and some FUSE file systems refuse O_DIRECT.
int open_image(const char* path, int flags)
{
    int fd = vltool_open_operand(path, flags);
    if (fd < 0 && errno == EINVAL && (flags & O_DIRECT) != 0) fd = vltool_open_operand(path, flags & ~O_DIRECT);
    return fd;
}

bool is_writably_mounted(const char* path)
{
    return device_access::first_writable_mount(device_access::path_uses(path)).has_value();
}

// Reads the answer to a bad-block prompt: one byte, then whatever else is
// waiting is discarded. The end of the input counts as a refusal.
bool read_prompt_answer()
{
    char answer = 0;
    ssize_t n;
    do {
        n = ::read(STDIN_FILENO, &answer, 1);
    } while (n < 0 && errno == EINTR);
    if (::isatty(STDIN_FILENO)) {
        ::tcflush(STDIN_FILENO, TCIFLUSH);
    } else {
        int flags = ::fcntl(STDIN_FILENO, F_GETFL);
        if (flags >= 0 && ::fcntl(STDIN_FILENO, F_SETFL, flags | O_NONBLOCK) == 0) {
            char sink[256];
            while (::read(STDIN_FILENO, sink, sizeof sink) > 0) {
            }
            ::fcntl(STDIN_FILENO, F_SETFL, flags);
        }
    }
    return n == 1 && (answer == 'y' || answer == 'Y');
}

class duplicator {
public:
    int run(int argc, char** argv);

private:
    void query_source(const char* path);
    void open_source(const char* path);
    void open_destination(const char* path);
    void refuse_image_on_source_drive(const char* path);
    void choose_runs();
    void copy();
    void plan_reads();
    std::size_t read_piece(std::uint64_t offset, std::size_t length);
    std::size_t reread_blocks(std::uint64_t offset, std::size_t length);
    void write_piece(std::uint64_t offset, std::size_t count);
    void write_all(const void* data, std::size_t length, std::uint64_t offset);
    void write_leaving_holes(const std::uint8_t* data, std::size_t length, std::uint64_t offset);
    void verify_piece(std::uint64_t offset, std::size_t count);
    void secondary_verification();
    void finish();

    iokit::device_names names_;
    bool interactive_ = false;
    bool skip_bad_ = false;
    bool verify_ = false;
    bool secondary_ = false;
    bool every_block_ = false;
    bool source_is_file_ = false;
    bool destination_is_file_ = false;
    // An image file on a file system that keeps holes: its blocks of zeros
    // are not written, and it gets its length before the copy starts.
    bool leave_holes_ = false;

    int source_ = -1;
    int destination_ = -1;
    struct stat source_stat_ {};
    std::uint32_t source_block_size_ = 0;
    std::uint32_t destination_block_size_ = 0;
    std::uint64_t source_block_count_ = 0;
    std::uint64_t destination_block_count_ = 0;
    std::uint64_t source_bytes_ = 0;  // what a full copy takes: the device size or the file's length
    std::uint64_t chunk_ = 0;
    std::uint64_t max_write_ = 0;
    std::uint64_t embed_offset_ = 0;
    std::uint64_t volume_bytes_ = 0;  // the HFS+ volume's size when the run list is used
    std::vector<hfs_run> runs_;
    std::size_t run_index_ = 0;
    bool use_runs_ = false;
    std::uint64_t total_ = 0;
    std::uint64_t copied_ = 0;

    aligned_buffer data_;
    // The bytes of the piece being copied: in data_, or in the buffer of a
    // read issued ahead.
    const std::uint8_t* piece_ = nullptr;
    std::unique_ptr<vltool_read_ahead> ahead_;
    bool source_direct_ = false;
    aligned_buffer block_;
    aligned_buffer verify_buffer_;
    crypto::Digest source_digest_{crypto::Algorithm::sha256};
};

int duplicator::run(int argc, char** argv)
{
    int option;
    int verify_count = 0;
    ::opterr = 1;
    while ((option = ::getopt(argc, argv, "B:ivy")) != -1) {
        switch (option) {
        case 'B':
            vltool_load_strings(::optarg);
            break;
        case 'i':
            interactive_ = true;
            break;
        case 'y':
            interactive_ = true;
            skip_bad_ = true;
            break;
        case 'v':
            if (verify_count++ == 0)
                verify_ = true;
            else
                secondary_ = true;
            break;
        default:
            break;  // getopt printed its complaint; the option is ignored
        }
    }
    if (argc - ::optind != 2) fail(EINVAL, "A source and/or destination path were not supplied.");
    const char* source_path = argv[::optind];
    const char* destination_path = argv[::optind + 1];

    query_source(source_path);
    // Before either is opened: one path given twice is refused as such,
    // whatever an open of it would answer.
    if (std::strcmp(source_path, destination_path) == 0) fail(1, "The source and the destination are the same drive.");
    open_source(source_path);
    open_destination(destination_path);
    if (!every_block_) choose_runs();
    if (!use_runs_) {
        every_block_ = true;
        total_ = source_bytes_;
        embed_offset_ = 0;
    }
    // The blocks of zeros left out read as zeros from the start, for the
    // verifications too. A file that cannot take its length now (a file
    // size limit) gets every block written, and fails where the write does.
    if (leave_holes_ && ::ftruncate(destination_, static_cast<off_t>(use_runs_ ? volume_bytes_ : total_)) != 0)
        leave_holes_ = false;
    plan_reads();
    copy();
    ahead_.reset();
    if (secondary_ && every_block_) secondary_verification();
    finish();
    return 0;
}

void duplicator::query_source(const char* path)
{
    if (vltool_stat_operand(path, &source_stat_) != 0)
        fail_unlocalized(kVLDupeSourceFailed | errno, "%s", "failed to query source");
    const mode_t type = source_stat_.st_mode & S_IFMT;
    if (type != S_IFCHR && type != S_IFBLK && type != S_IFREG) fail(ENODEV, "The source file type is not supported.");
}

void duplicator::open_source(const char* path)
{
    const bool image = S_ISREG(source_stat_.st_mode);
    if (image) {
        // Through the page cache: the file system reads a file ahead far
        // faster than it serves uncached reads of it, and the timed reads
        // work the same on either.
        source_ = open_image(path, O_RDONLY);
    } else {
        source_ = hfs_open_device(path, O_RDONLY);
    }
    if (source_ < 0) fail(kVLDupeSourceFailed | errno, "Failed to open the source drive.");
    // What was opened is what counts from here on (the path may have changed).
    if (::fstat(source_, &source_stat_) != 0) fail(kVLDupeSourceFailed | errno, "Failed to open the source drive.");
    // A path that became a device meanwhile is not opened as an image.
    if (image && !S_ISREG(source_stat_.st_mode)) fail(ENODEV, "The source file type is not supported.");
    if (S_ISREG(source_stat_.st_mode)) {
        source_block_size_ = static_cast<std::uint32_t>(source_stat_.st_blksize > 0 ? source_stat_.st_blksize : 4096);
        // The file's length, not its allocated blocks: a sparse image must
        // still be copied to its end.
        source_bytes_ = static_cast<std::uint64_t>(source_stat_.st_size);
        source_block_count_ = (source_bytes_ + source_block_size_ - 1) / source_block_size_;
        source_is_file_ = true;
    } else {
        if (is_writably_mounted(path)) fail(kVLDupeSourceFailed | EBUSY, "The source drive is mounted.");
        const vldupe_geometry geometry = vldupe_device_geometry(source_);
        if (const char* failure = vldupe_geometry_failure(geometry, true))
            fail(kVLDupeSourceFailed | (geometry.count_error != 0 ? geometry.count_error : geometry.size_error), failure);
        source_block_size_ = geometry.block_size;
        source_block_count_ = geometry.block_count;
        source_bytes_ = source_block_count_ * source_block_size_;
    }
    ::posix_fadvise(source_, 0, 0, POSIX_FADV_NOREUSE);
    chunk_ = vldupe_chunk_size(source_block_size_);
}

void duplicator::refuse_image_on_source_drive(const char* path)
{
    // Where an image file would be written, looked at before anything is
    // created or opened: a file on the drive being copied would be read
    // while it is written (and a volume being copied is mounted read-only
    // at best, which would hide the reason). A new file is held by its
    // folder's device. A link is left for the open to refuse.
    struct stat place {};
    bool placed = false;
    KT::with_real_user_credentials([&] {
        std::string name;
        const int folder = vltool_open_operand_folder(path, &name);
        if (folder < 0 || name.empty()) {
            if (folder >= 0) ::close(folder);
            return;
        }
        if (::fstatat(folder, name.c_str(), &place, AT_SYMLINK_NOFOLLOW) == 0) {
            placed = S_ISREG(place.st_mode);
        } else if (errno == ENOENT && ::fstat(folder, &place) == 0) {
            place.st_mode = S_IFREG | 0600;
            placed = true;
        }
        ::close(folder);
    });
    if (placed && vldupe_same_drive(source_stat_, place, names_))
        fail(1, "The source and the destination are the same drive.");
}

void duplicator::open_destination(const char* path)
{
    struct stat st {};
    bool device = false;
    if (vltool_stat_operand(path, &st) == 0) {
        device = S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode);
        if (!device) refuse_image_on_source_drive(path);
        auto open_it = [&] { return device ? device_access::open_for_writing(path, O_RDWR | O_DIRECT) : vltool_open_operand(path, O_RDWR); };
        destination_ = open_it();
        if (destination_ < 0) {
            ::sleep(1);
            destination_ = open_it();
        }
        // The exclusive open refuses a device that is mounted or held (for
        // a disk: any of its partitions); say so when that is the reason.
        if (destination_ < 0 && device && errno == EBUSY && !device_access::path_uses(path).empty())
            fail(kVLDupeDestinationFailed | EBUSY, "The destination drive is mounted.");
    } else {
        refuse_image_on_source_drive(path);
        destination_ = vltool_open_operand(path, O_RDWR | O_CREAT | O_EXCL, 0600);
    }
    if (destination_ < 0 || ::fstat(destination_, &st) != 0)
        fail(kVLDupeDestinationFailed | errno, "Failed to open the destination drive.");
    // A device is written only through its own open, never through a path
    // that was a file when it was looked at.
    if (!device && (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)))
        fail(kBadFileType, "The destination file type is not supported.");

    // Before anything is written or truncated.
    if (vldupe_same_drive(source_stat_, st, names_)) fail(1, "The source and the destination are the same drive.");

    if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
        if (is_writably_mounted(path)) fail(kVLDupeDestinationFailed | EBUSY, "The destination drive is mounted.");
        const vldupe_geometry geometry = vldupe_device_geometry(destination_);
        if (const char* failure = vldupe_geometry_failure(geometry, false))
            fail(kVLDupeDestinationFailed | (geometry.count_error != 0 ? geometry.count_error : geometry.size_error), failure);
        destination_block_size_ = geometry.block_size;
        destination_block_count_ = geometry.block_count;
        if (source_bytes_ > destination_block_count_ * destination_block_size_)
            fail(EFBIG, "The destination drive is smaller than the source drive.");
        max_write_ = device_access::max_transfer_bytes(st.st_rdev, 4ull * destination_block_size_, names_.sysfs_root());
    } else if (S_ISREG(st.st_mode)) {
        if (::ftruncate(destination_, 0) != 0)
            fail(kVLDupeDestinationFailed | errno, "Failed to open the destination drive.");
        destination_block_size_ = source_block_size_;
        destination_block_count_ = 0;
        max_write_ = chunk_;
        destination_is_file_ = true;
        leave_holes_ = supports_sparse_files(destination_);
        if (!every_block_ && !leave_holes_) every_block_ = true;
    } else {
        fail(kBadFileType, "The destination file type is not supported.");
    }
    max_write_ = std::max<std::uint64_t>(max_write_ / destination_block_size_, 1) * destination_block_size_;
    data_ = allocate(chunk_ + destination_block_size_);
    block_ = allocate(destination_block_size_);
    if (verify_) verify_buffer_ = allocate(chunk_ + 2ull * destination_block_size_);
    ::posix_fadvise(destination_, 0, 0, POSIX_FADV_NOREUSE);
}

void duplicator::choose_runs()
{
    hfs_volume* raw = nullptr;
    if (hfs_volume_open(source_, &raw, nullptr) != 0 || raw == nullptr) return;
    hfs_volume_ptr volume(raw);
    const std::uint32_t block_size = volume->header.blockSize.get();
    if (block_size < destination_block_size_ || block_size % destination_block_size_ != 0) return;
    std::string message;
    if (hfs_check_volume(volume.get(), &message) != 0) {
        std::string text = vltool_localized("The file system on the source drive needs repair.");
        if (!message.empty()) text += " (" + message + ")";
        warn(EINVAL, "%s", text.c_str());
        return;
    }
    std::unique_ptr<hfs_bitmap> bitmap = hfs_bitmap_new(volume.get());
    if (!bitmap) fail(ENOMEM, "Memory allocation failure.");
    if (hfs_read_allocation_file(volume.get(), bitmap.get()) != 0) return;
    std::vector<hfs_run> runs;
    if (hfs_allocated_runs(volume.get(), bitmap.get(), &runs) != 0) return;
    std::uint64_t sum = 0;
    for (const hfs_run& r : runs) sum += r.length;
    const std::uint64_t used =
        std::uint64_t{block_size} * (volume->header.totalBlocks.get() - std::uint64_t{volume->header.freeBlocks.get()});
    if (sum != used) return;
    std::uint64_t start = 0;
    hfs_volume_embed_offset(volume.get(), &start, &embed_offset_);
    runs_ = std::move(runs);
    run_index_ = 0;
    use_runs_ = true;
    total_ = sum;
    volume_bytes_ = std::uint64_t{block_size} * volume->header.totalBlocks.get();
}

std::size_t duplicator::reread_blocks(std::uint64_t offset, std::size_t length)
{
    std::size_t done = 0;
    std::uint8_t* data = data_.get();
    while (done < length) {
        const std::size_t want = std::min<std::size_t>(source_block_size_, length - done);
        const std::uint64_t at = embed_offset_ + offset + done;
        ssize_t n = vldupe_source_read(source_, data + done, want, at, 5);
        if (n == 0) break;
        if (n < 0) {
            const int e = errno;
            if (!interactive_ || e != EIO)
                fail(kVLDupeSourceFailed | e, "A secondary source read error occurred at offset %lld.",
                     static_cast<long long>(at));
            std::printf("PROMPT,BADBLK,%lld\n", static_cast<long long>(at));
            std::fflush(stdout);
            if (!skip_bad_ && !read_prompt_answer())
                fail(kVLDupeSourceFailed | EIO, "A source read error occurred at offset %lld.", static_cast<long long>(at));
            std::memset(data + done, 0, want);
            n = static_cast<ssize_t>(want);
        }
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Source reads in flight while a piece is written.
constexpr unsigned kReadsInFlight = 4;

// The next source read is in flight while the last piece is written: the
// pieces the copy loop will ask for, read ahead in the same order and with
// the same time-out.
void duplicator::plan_reads()
{
    const int flags = ::fcntl(source_, F_GETFL);
    source_direct_ = flags >= 0 && (flags & O_DIRECT) != 0;
    ahead_ = std::make_unique<vltool_read_ahead>(source_, static_cast<std::size_t>(chunk_), kReadsInFlight);
    ahead_->plan([this](off_t after, off_t& offset, std::size_t& length) {
        const std::uint64_t at = static_cast<std::uint64_t>(after);
        std::uint64_t start, size;
        if (!use_runs_) {
            if (at >= total_) return false;
            start = at;
            size = chunk_;
        } else {
            // The run that holds `at`, or the next one after it.
            if (at < embed_offset_) return false;
            const std::uint64_t relative = at - embed_offset_;
            std::size_t i = run_index_;
            while (runs_[i].length != 0 && runs_[i].offset + runs_[i].length <= relative) ++i;
            if (runs_[i].length == 0) return false;
            const std::uint64_t from = std::max(relative, runs_[i].offset);
            start = embed_offset_ + from;
            size = std::min<std::uint64_t>(runs_[i].offset + runs_[i].length - from, chunk_);
        }
        // A piece that direct I/O would refuse is read on its own.
        if (source_direct_ && vldupe_misaligned_for_direct(start, size)) return false;
        offset = static_cast<off_t>(start);
        length = static_cast<std::size_t>(size);
        return true;
    });
}

std::size_t duplicator::read_piece(std::uint64_t offset, std::size_t length)
{
    const std::uint64_t at = embed_offset_ + offset;
    piece_ = data_.get();
    ssize_t n;
    if (ahead_ && !(source_direct_ && vldupe_misaligned_for_direct(at, length))) {
        // No stop flag: vldupe installs no stop handlers; a signal ends it.
        const timespec limit{10, 0};
        const char* bytes = nullptr;
        n = ahead_->read(length, static_cast<off_t>(at), &limit, nullptr, &bytes);
        if (n >= 0) piece_ = reinterpret_cast<const std::uint8_t*>(bytes);
    } else {
        n = vldupe_source_read(source_, data_.get(), length, at, 10);
    }
    if (n >= 0) return static_cast<std::size_t>(n);
    const int e = errno;
    if (e == EIO) return reread_blocks(offset, length);
    if (e == EACCES) {
        ::usleep(100000);
        const std::size_t half = length / 2 / source_block_size_ * source_block_size_;
        n = vldupe_source_read(source_, data_.get(), std::max<std::size_t>(half, source_block_size_), at, 10);
        if (n < 0)
            fail(kVLDupeSourceFailed | errno, "A source read error occurred at offset %lld and the recovery attempt failed.",
                 static_cast<long long>(at));
        warn(kVLDupeSourceFailed | EACCES, "A source read error occurred at offset %lld, but recovery was successful.",
             static_cast<long long>(at));
        return static_cast<std::size_t>(n);
    }
    fail(kVLDupeSourceFailed | e, "A source read error occurred at offset %lld.", static_cast<long long>(at));
}

void duplicator::write_all(const void* data, std::size_t length, std::uint64_t offset)
{
    ssize_t n = hfs_pwrite(destination_, data, length, offset);
    if (n < 0 && errno == EIO) n = hfs_pwrite(destination_, data, length, offset);
    if (n < 0)
        fail(kVLDupeDestinationFailed | errno, "A destination write error occurred at offset %llu.",
             static_cast<unsigned long long>(offset));
    // A write that stops short (the end of the device, a full file system)
    // has not put the data where it belongs.
    if (static_cast<std::size_t>(n) != length)
        fail(kVLDupeDestinationFailed | ENOSPC, "A destination write error occurred at offset %llu.",
             static_cast<unsigned long long>(offset + static_cast<std::uint64_t>(n)));
}

bool all_zero(const std::uint8_t* data, std::size_t length)
{
    return length == 0 || (data[0] == 0 && std::memcmp(data, data + 1, length - 1) == 0);
}

// Writes whole destination blocks, leaving out those that hold only zeros.
void duplicator::write_leaving_holes(const std::uint8_t* data, std::size_t length, std::uint64_t offset)
{
    const std::size_t block = destination_block_size_;
    std::size_t position = 0;
    while (position < length) {
        while (position < length && all_zero(data + position, block)) position += block;
        std::size_t end = position;
        while (end < length && !all_zero(data + end, block)) end += block;
        if (end > position) write_all(data + position, end - position, offset + position);
        position = end;
    }
}

void duplicator::write_piece(std::uint64_t offset, std::size_t count)
{
    const std::uint64_t block = destination_block_size_;
    const std::uint8_t* data = piece_;
    std::uint8_t* scratch = block_.get();
    std::size_t position = 0;
    while (position < count) {
        const std::size_t remaining = count - position;
        const std::uint64_t at = offset + position;
        const std::uint64_t lead = at % block;
        std::size_t consumed;
        if (lead != 0) {
            const std::uint64_t block_start = at - lead;
            errno = 0;
            ssize_t got = hfs_pread(destination_, scratch, block, block_start);
            if (got != static_cast<ssize_t>(block))
                fail(kVLDupeDestinationFailed | (errno != 0 ? errno : EINVAL),
                     "A destination read error occurred at offset %llu while trying to align the write.",
                     static_cast<unsigned long long>(block_start));
            consumed = std::min<std::size_t>(block - lead, remaining);
            std::memcpy(scratch + lead, data + position, consumed);
            write_all(scratch, block, block_start);
        } else if (remaining < block) {
            std::memcpy(scratch, data + position, remaining);
            std::memset(scratch + remaining, 0, block - remaining);
            if (!leave_holes_ || !all_zero(scratch, block)) write_all(scratch, block, at);
            consumed = remaining;
        } else {
            consumed = static_cast<std::size_t>(std::min<std::uint64_t>(max_write_, remaining / block * block));
            if (leave_holes_)
                write_leaving_holes(data + position, consumed, at);
            else
                write_all(data + position, consumed, at);
        }
        position += consumed;
    }
}

void duplicator::verify_piece(std::uint64_t offset, std::size_t count)
{
    const std::uint64_t block = destination_block_size_;
    const std::uint64_t start = offset / block * block;
    const std::size_t lead = static_cast<std::size_t>(offset - start);
    const std::size_t length = count / block * block + 2 * block;
    ssize_t got = hfs_pread(destination_, verify_buffer_.get(), length, start);
    if (got < 0)
        fail(kVLDupeDestinationFailed | errno, "A destination read error occurred at offset  %llu.",
             static_cast<unsigned long long>(offset));
    // A read-back that ends before the piece does not hold what was written.
    const std::size_t available = static_cast<std::size_t>(got) > lead ? static_cast<std::size_t>(got) - lead : 0;
    if (available < count ||
        vldupe_crc64(piece_, count) != vldupe_crc64(verify_buffer_.get() + lead, count))
        fail(kVLDupeDestinationFailed | EINVAL, "Destination verification failed at offset %llu.",
             static_cast<unsigned long long>(offset));
}

void duplicator::copy()
{
    while (copied_ < total_) {
        std::uint64_t offset;
        std::size_t length;
        if (use_runs_) {
            const hfs_run& r = runs_[run_index_];
            offset = r.offset;
            length = static_cast<std::size_t>(std::min<std::uint64_t>(r.length, chunk_));
        } else {
            offset = copied_;
            length = static_cast<std::size_t>(chunk_);
        }
        std::size_t count = read_piece(offset, length);
        if (count == 0) {
            // The source ended before the total: the copy is incomplete.
            fail(kVLDupeSourceFailed | EIO, "The source end was encountered with %llu bytes remaining to copy.",
                 static_cast<unsigned long long>(total_ - copied_));
        }
        // Never more than the total: the tail of the last chunk of a device
        // or the padding of the last block of a file is not part of the copy.
        count = static_cast<std::size_t>(std::min<std::uint64_t>(count, total_ - copied_));
        if (count != length && count % source_block_size_ != 0 && copied_ + count != total_)
            fail(kVLDupeSourceFailed | EINVAL, "Invalid source read of %lld bytes at offset %lld.",
                 static_cast<long long>(count), static_cast<long long>(embed_offset_ + offset));
        write_piece(offset, count);
        // A file destination takes the piece into the page cache: its way
        // to the medium starts now, beside the next reads, rather than all
        // at the final flush.
        if (destination_is_file_)
            ::sync_file_range(destination_, static_cast<off_t>(offset), static_cast<off_t>(count), SYNC_FILE_RANGE_WRITE);
        copied_ += count;
        if (use_runs_) {
            hfs_run& r = runs_[run_index_];
            r.offset += count;
            r.length -= count;
            if (r.length == 0) {
                ++run_index_;
                if (runs_[run_index_].length == 0 && copied_ < total_)
                    fail(kVLDupeSourceFailed | EINVAL, "Volume copy ended prematurely; the volume may need to be repaired.");
            }
        }
        if (verify_) verify_piece(offset, count);
        if (secondary_) source_digest_.update(piece_, count);
        std::printf("PROGRESS,%ld,%llu,%llu\n", static_cast<long>(count), static_cast<unsigned long long>(copied_),
                    static_cast<unsigned long long>(total_));
        std::fflush(stdout);
    }
}

void duplicator::secondary_verification()
{
    std::vector<std::uint8_t> source_sum = source_digest_.final();
    crypto::Digest destination_digest(crypto::Algorithm::sha256);
    const std::uint64_t piece = chunk_ / destination_block_size_ * destination_block_size_;
    aligned_buffer buffer = allocate(piece);
    std::uint64_t offset = 0;
    bool complete = true;
    while (offset < total_) {
        ssize_t got = hfs_pread(destination_, buffer.get(), piece, offset);
        if (got < 0) {
            warn(kVLDupeDestinationFailed | errno,
                 "A destination read error occurred during secondary verification at offset  %llu.",
                 static_cast<unsigned long long>(offset));
            complete = false;
            break;
        }
        if (got == 0) {  // the destination ends before the copy does
            complete = false;
            break;
        }
        const std::uint64_t take = std::min<std::uint64_t>(static_cast<std::uint64_t>(got), total_ - offset);
        destination_digest.update(buffer.get(), static_cast<std::size_t>(take));
        offset += take;
        std::printf("VPROGRESS,%ld,%llu,%llu\n", static_cast<long>(take), static_cast<unsigned long long>(offset),
                    static_cast<unsigned long long>(total_));
        std::fflush(stdout);
    }
    if (!complete || destination_digest.final() != source_sum) warn(EINVAL, "Destination secondary verification failed.");
}

void duplicator::finish()
{
    if (destination_is_file_) {
        // The image gets the length of what it copies (a full copy: the
        // source's; an HFS+ copy: the volume's), whatever the padding of
        // its last block or the holes at its end.
        const std::uint64_t length = use_runs_ ? volume_bytes_ : total_;
        if (::ftruncate(destination_, static_cast<off_t>(length)) != 0)
            fail(kVLDupeDestinationFailed | errno, "A destination write error occurred at offset %llu.",
                 static_cast<unsigned long long>(length));
    } else {
        bool header_written = false;
        hfs_volume* raw = nullptr;
        if (hfs_volume_open(destination_, &raw, nullptr) == 0 && raw != nullptr) {
            hfs_volume_ptr volume(raw);
            int e = hfs_volume_flush_header(volume.get());
            if (e == 0)
                header_written = true;
            else if (e != ENOTSUP && e != ENODEV && e != EINVAL)
                fail(kVLDupeDestinationFailed | e, "A destination write error occurred at offset %llu.",
                     static_cast<unsigned long long>(kHFSVolumeHeaderOffset));
        }
        const std::uint64_t destination_bytes = destination_block_count_ * destination_block_size_;
        if (!header_written && destination_bytes > source_bytes_) {
            // Clear what a previous volume left at the end of the larger
            // device (its alternate header, a partition map's backup).
            const std::uint64_t length =
                std::min<std::uint64_t>(64ull * destination_block_size_, destination_bytes - source_bytes_);
            aligned_buffer zeros = allocate(static_cast<std::size_t>(length));
            write_all(zeros.get(), static_cast<std::size_t>(length), destination_bytes - length);
        }
    }
    if (::fsync(destination_) != 0 && errno != EINVAL)
        fail(kVLDupeDestinationFailed | errno, "A destination write error occurred at offset %llu.",
             static_cast<unsigned long long>(copied_));
    ::close(destination_);
    ::close(source_);
}

}  // namespace

int vldupe_main(int argc, char** argv)
{
    duplicator tool;
    return tool.run(argc, argv);
}
