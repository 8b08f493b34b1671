// faulty_device: a FUSE file system that serves one image file as a disk
// that fails or hangs at offsets a test chooses.
//
// Starting it (as root, or with /dev/fuse open to the user):
//
//   faulty_device IMAGE MOUNTPOINT
//
// It stays in the foreground until it is unmounted. The mount point then
// holds two files:
//
//   MOUNTPOINT/disk     the image, read and written through (O_DIRECT works;
//                       the kernel page cache is bypassed, so every read and
//                       write of the tool under test arrives here at the
//                       offset and length the tool used)
//   MOUNTPOINT/control  write commands here, one per line; reading it gives
//                       the counters "reads N\nwrites N\nfailed N\n"
//
// The mount is ready when MOUNTPOINT/disk exists with the image's size.
// Stop it with `fusermount3 -u MOUNTPOINT` (or `umount MOUNTPOINT`) and wait
// for the process; SIGTERM also unmounts. testing/faulty_device/
// faulty_device_client.h does all of this for a test (FaultyDevice).
//
// Commands (numbers in decimal bytes; a range is OFFSET LENGTH and matches
// every request that overlaps it):
//
//   fail OFFSET LENGTH [COUNT]        reads overlapping the range answer EIO;
//                                     COUNT times, then the range heals
//                                     (no COUNT or -1: always)
//   failwrite OFFSET LENGTH [COUNT]   the same for writes
//   corrupt OFFSET LENGTH [COUNT]     reads overlapping the range succeed but
//                                     return every byte of the range inverted
//                                     (xor 0xFF); writes land unchanged, as on
//                                     a drive that reads back other data than
//                                     it was given; COUNT as for fail
//   slow OFFSET LENGTH MS [COUNT]     reads overlapping the range wait MS
//                                     milliseconds (or until "release")
//                                     before they are served
//   remap on|off                      with on, a successful write clears the
//                                     read faults it overlaps, as a drive
//                                     spares a block it rewrites (default off)
//   release                           wakes every read waiting in a slow range
//                                     now and drops the slow ranges
//   clear                             drops every range and releases waiters
//
// A command that cannot be parsed fails the write with EINVAL and changes
// nothing. A command line may be written with `echo ... > control` or by a
// write(2) of one or more lines.
#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct fault_range {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
    long long remaining = -1;  // -1: never heals
    long delay_ms = 0;         // slow ranges only

    bool overlaps(std::uint64_t off, std::uint64_t len) const {
        return len != 0 && off < offset + length && offset < off + len;
    }
};

struct device_state {
    std::string image_path;
    int image_fd = -1;
    bool writable = false;

    std::mutex mutex;
    std::condition_variable released;
    std::uint64_t release_generation = 0;
    std::vector<fault_range> read_faults;
    std::vector<fault_range> write_faults;
    std::vector<fault_range> corrupt;
    std::vector<fault_range> slow;
    bool remap = false;
    std::uint64_t reads = 0, writes = 0, failed = 0;
};

device_state g_state;

constexpr const char* kDisk = "/disk";
constexpr const char* kControl = "/control";

// Takes one use of the first matching range; true when a fault applies.
bool take_fault(std::vector<fault_range>& ranges, std::uint64_t off, std::uint64_t len) {
    for (auto it = ranges.begin(); it != ranges.end(); ++it) {
        if (!it->overlaps(off, len)) continue;
        if (it->remaining > 0 && --it->remaining == 0) ranges.erase(it);
        return true;
    }
    return false;
}

// Inverts the bytes of [off, off + len) in `buf` that lie in a corrupt
// range; each range that applied uses up one of its reads.
void corrupt_read(char* buf, std::uint64_t off, std::uint64_t len) {
    std::lock_guard lock(g_state.mutex);
    for (auto it = g_state.corrupt.begin(); it != g_state.corrupt.end();) {
        if (!it->overlaps(off, len)) {
            ++it;
            continue;
        }
        const std::uint64_t from = std::max(off, it->offset);
        const std::uint64_t to = std::min(off + len, it->offset + it->length);
        for (std::uint64_t i = from; i < to; ++i) buf[i - off] = static_cast<char>(buf[i - off] ^ 0xFF);
        if (it->remaining > 0 && --it->remaining == 0)
            it = g_state.corrupt.erase(it);
        else
            ++it;
    }
}

bool parse_count(std::istringstream& in, long long& count) {
    std::string word;
    if (!(in >> word)) return true;
    try {
        std::size_t used = 0;
        count = std::stoll(word, &used);
        return used == word.size() && (count == -1 || count > 0);
    } catch (...) {
        return false;
    }
}

bool parse_u64(std::istringstream& in, std::uint64_t& value) {
    std::string word;
    if (!(in >> word) || word.empty() || word[0] == '-') return false;
    try {
        std::size_t used = 0;
        value = std::stoull(word, &used);
        return used == word.size();
    } catch (...) {
        return false;
    }
}

// Parses every line first and applies them only when all are valid.
int apply_commands(const std::string& text) {
    struct command {
        std::string verb;
        fault_range range;
        bool flag = false;
    };
    std::vector<command> parsed;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream in(line);
        command c;
        if (!(in >> c.verb)) continue;  // blank line
        if (c.verb == "fail" || c.verb == "failwrite" || c.verb == "corrupt") {
            if (!parse_u64(in, c.range.offset) || !parse_u64(in, c.range.length) || c.range.length == 0 ||
                !parse_count(in, c.range.remaining))
                return -EINVAL;
        } else if (c.verb == "slow") {
            std::uint64_t ms = 0;
            if (!parse_u64(in, c.range.offset) || !parse_u64(in, c.range.length) || c.range.length == 0 ||
                !parse_u64(in, ms) || !parse_count(in, c.range.remaining))
                return -EINVAL;
            c.range.delay_ms = static_cast<long>(ms);
        } else if (c.verb == "remap") {
            std::string v;
            if (!(in >> v) || (v != "on" && v != "off")) return -EINVAL;
            c.flag = v == "on";
        } else if (c.verb != "release" && c.verb != "clear") {
            return -EINVAL;
        }
        std::string extra;
        if (in >> extra) return -EINVAL;
        parsed.push_back(c);
    }
    std::lock_guard lock(g_state.mutex);
    for (const auto& c : parsed) {
        if (c.verb == "fail") g_state.read_faults.push_back(c.range);
        else if (c.verb == "failwrite") g_state.write_faults.push_back(c.range);
        else if (c.verb == "corrupt") g_state.corrupt.push_back(c.range);
        else if (c.verb == "slow") g_state.slow.push_back(c.range);
        else if (c.verb == "remap") g_state.remap = c.flag;
        else {
            if (c.verb == "clear") {
                g_state.read_faults.clear();
                g_state.write_faults.clear();
                g_state.corrupt.clear();
            }
            g_state.slow.clear();
            ++g_state.release_generation;
            g_state.released.notify_all();
        }
    }
    return 0;
}

std::string counters_text() {
    std::lock_guard lock(g_state.mutex);
    return "reads " + std::to_string(g_state.reads) + "\nwrites " + std::to_string(g_state.writes) + "\nfailed " +
           std::to_string(g_state.failed) + "\n";
}

int fd_getattr(const char* path, struct stat* st, fuse_file_info*) {
    std::memset(st, 0, sizeof *st);
    if (std::strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (std::strcmp(path, kDisk) == 0) {
        struct stat image {};
        if (::fstat(g_state.image_fd, &image) != 0) return -errno;
        st->st_mode = S_IFREG | (g_state.writable ? 0644 : 0444);
        st->st_nlink = 1;
        st->st_size = image.st_size;
        st->st_blksize = 4096;
        st->st_blocks = image.st_blocks;
        return 0;
    }
    if (std::strcmp(path, kControl) == 0) {
        st->st_mode = S_IFREG | 0644;
        st->st_nlink = 1;
        st->st_size = 0;
        return 0;
    }
    return -ENOENT;
}

int fd_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*, fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "..", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "disk", nullptr, 0, fuse_fill_dir_flags{});
    fill(buf, "control", nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int fd_open(const char* path, fuse_file_info* fi) {
    bool disk = std::strcmp(path, kDisk) == 0;
    if (!disk && std::strcmp(path, kControl) != 0) return -ENOENT;
    if (disk && (fi->flags & O_ACCMODE) != O_RDONLY && !g_state.writable) return -EACCES;
    // Every request must reach us at the caller's offset and length.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    return 0;
}

int fd_truncate(const char* path, off_t, fuse_file_info*) {
    // `echo cmd > control` opens with O_TRUNC; the disk keeps its size.
    if (std::strcmp(path, kControl) == 0) return 0;
    if (std::strcmp(path, kDisk) == 0) return -EPERM;
    return -ENOENT;
}

int fd_read(const char* path, char* buf, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, kControl) == 0) {
        std::string text = counters_text();
        if (static_cast<std::size_t>(offset) >= text.size()) return 0;
        std::size_t n = std::min(size, text.size() - static_cast<std::size_t>(offset));
        std::memcpy(buf, text.data() + offset, n);
        return static_cast<int>(n);
    }
    if (std::strcmp(path, kDisk) != 0) return -ENOENT;
    {
        std::unique_lock lock(g_state.mutex);
        ++g_state.reads;
        long delay = 0;
        for (auto it = g_state.slow.begin(); it != g_state.slow.end(); ++it) {
            if (!it->overlaps(offset, size)) continue;
            delay = it->delay_ms;
            if (it->remaining > 0 && --it->remaining == 0) g_state.slow.erase(it);
            break;
        }
        if (delay > 0) {
            std::uint64_t generation = g_state.release_generation;
            g_state.released.wait_for(lock, std::chrono::milliseconds(delay),
                                      [&] { return g_state.release_generation != generation; });
        }
        if (take_fault(g_state.read_faults, offset, size)) {
            ++g_state.failed;
            return -EIO;
        }
    }
    ssize_t n = ::pread(g_state.image_fd, buf, size, offset);
    if (n < 0) return -errno;
    corrupt_read(buf, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(n));
    return static_cast<int>(n);
}

int fd_write(const char* path, const char* buf, size_t size, off_t offset, fuse_file_info*) {
    if (std::strcmp(path, kControl) == 0) {
        int rc = apply_commands(std::string(buf, size));
        return rc < 0 ? rc : static_cast<int>(size);
    }
    if (std::strcmp(path, kDisk) != 0) return -ENOENT;
    {
        std::lock_guard lock(g_state.mutex);
        ++g_state.writes;
        if (take_fault(g_state.write_faults, offset, size)) {
            ++g_state.failed;
            return -EIO;
        }
    }
    ssize_t n = ::pwrite(g_state.image_fd, buf, size, offset);
    if (n < 0) return -errno;
    if (n > 0) {
        std::lock_guard lock(g_state.mutex);
        if (g_state.remap) {
            std::erase_if(g_state.read_faults, [&](const fault_range& r) { return r.overlaps(offset, n); });
        }
    }
    return static_cast<int>(n);
}

int fd_fsync(const char* path, int, fuse_file_info*) {
    if (std::strcmp(path, kDisk) == 0 && ::fsync(g_state.image_fd) != 0) return -errno;
    return 0;
}

void* fd_init(fuse_conn_info*, fuse_config* cfg) {
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    cfg->attr_timeout = 0;
    cfg->entry_timeout = 0;
    cfg->negative_timeout = 0;
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IMAGE MOUNTPOINT\n", argv[0]);
        return 2;
    }
    g_state.image_path = argv[1];
    g_state.image_fd = ::open(argv[1], O_RDWR | O_CLOEXEC);
    g_state.writable = g_state.image_fd >= 0;
    if (g_state.image_fd < 0) g_state.image_fd = ::open(argv[1], O_RDONLY | O_CLOEXEC);
    if (g_state.image_fd < 0) {
        std::fprintf(stderr, "faulty_device: cannot open %s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }

    fuse_operations ops{};
    ops.getattr = fd_getattr;
    ops.readdir = fd_readdir;
    ops.open = fd_open;
    ops.truncate = fd_truncate;
    ops.read = fd_read;
    ops.write = fd_write;
    ops.fsync = fd_fsync;
    ops.init = fd_init;

    // Foreground and multi-threaded: a read held in a slow range must not
    // hold up other reads or the control file.
    std::vector<char*> args = {argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                               const_cast<char*>("fsname=faulty_device")};
    int rc = fuse_main(static_cast<int>(args.size()), args.data(), &ops, nullptr);
    ::close(g_state.image_fd);
    return rc;
}
