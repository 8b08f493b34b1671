#include "base/directory_size.h"

#include "trace/global.h"
#include "trace/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr std::uint16_t kEvent = 0;
constexpr std::uint8_t kError = 1;
constexpr std::uint8_t kWarning = 2;
constexpr std::uint8_t kTrace = 7;

template <class... Args>
void trace(std::uint8_t level, const char* format, const Args&... args) {
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::fs, kEvent, level, format, args...);
}

std::string join(const std::string& directory, const char* name) {
    if (directory.empty())
        return name;
    std::string out = directory;
    if (out.back() != '/')
        out.push_back('/');
    return out + name;
}

std::string describe_error(const std::string& item, int error) {
    return "'" + item + "': " + std::strerror(error) + " (" + std::to_string(error) + ")";
}

// One open directory of the walk. Descriptors are opened relative to the
// parent's, so the walk has no path-length limit and cannot be led astray by
// a directory renamed or replaced by a link while it runs.
struct frame {
    DIR* stream = nullptr;
    std::string path;
    dev_t device = 0;

    frame(DIR* s, std::string p, dev_t d) : stream(s), path(std::move(p)), device(d) {}
    frame(frame&& other) noexcept
        : stream(std::exchange(other.stream, nullptr)), path(std::move(other.path)), device(other.device) {}
    frame& operator=(frame&&) = delete;
    ~frame() {
        if (stream)
            ::closedir(stream);
    }
};

bool mount_root_known(const struct statx& sx) noexcept { return (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0; }

}  // namespace

std::optional<KTItemProperties> KTCopyURLProperties(int directory_fd, const std::string& directory_path,
                                                    const char* name) {
    struct statx sx {};
    const unsigned mask = STATX_TYPE | STATX_SIZE | STATX_BLOCKS | STATX_INO | STATX_NLINK;
    if (::statx(directory_fd, name, AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT | AT_STATX_SYNC_AS_STAT, mask, &sx) != 0) {
        const int e = errno;
        // An item removed while the walk runs is simply gone.
        if (e != ENOENT)
            trace(kError, "SZ: failed to get URL properties: %s", describe_error(join(directory_path, name), e));
        return std::nullopt;
    }
    KTItemProperties item;
    const bool directory = S_ISDIR(sx.stx_mode);
    item.is_directory = directory;
    if (mount_root_known(sx))
        item.is_volume = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    item.is_mount_trigger = false;
    if (directory) {
        // An automount point not yet mounted is a directory of autofs; an
        // O_PATH descriptor looks at it without mounting anything.
        const int fd = ::openat(directory_fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            struct statfs sf {};
            if (::fstatfs(fd, &sf) == 0)
                item.is_mount_trigger = sf.f_type == AUTOFS_SUPER_MAGIC;
            ::close(fd);
        }
    }
    if (sx.stx_mask & STATX_SIZE)
        item.file_size = static_cast<std::int64_t>(sx.stx_size);
    if (sx.stx_mask & STATX_BLOCKS)
        item.file_allocated_size = static_cast<std::int64_t>(sx.stx_blocks) * 512;  // st_blocks counts 512-byte units
    item.device = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    item.inode = sx.stx_ino;
    item.link_count = sx.stx_nlink;
    return item;
}

std::uint64_t KTItemSize(const KTItemProperties& item, int mode, std::uint64_t block_size) noexcept {
    auto allocated = [&]() -> std::int64_t {
        std::optional<std::int64_t> v = item.total_file_allocated_size;
        if (!v || *v == 0)
            v = item.file_allocated_size;
        return v.value_or(0);
    };
    auto logical = [&]() -> std::int64_t {
        if (item.total_file_size)
            return *item.total_file_size;
        return item.file_size.value_or(0);
    };
    if (mode & 3)
        return static_cast<std::uint64_t>(allocated());
    if (mode & 4) {
        const auto l = static_cast<std::uint64_t>(logical());
        const auto a = static_cast<std::uint64_t>(allocated());
        if (block_size != 0 && a < l) {
            if (l % block_size == 0)
                return l;
            return (l & ~(block_size - 1)) + block_size;
        }
        return a;
    }
    return static_cast<std::uint64_t>(logical());
}

KTDirectorySizeResult KTDirectorySizeWalk(const char* path, int mode) {
    KTDirectorySizeResult failed{0, true};
    if (!path || !*path) {
        trace(kError, "SZ: failed to create URL from path '%s'", path ? path : "");
        return failed;
    }
    const std::string root(path);

    std::uint64_t block_size = 0;
    if (mode & 4) {
        struct statfs sf {};
        block_size = ::statfs(path, &sf) == 0 && sf.f_bsize > 0 ? static_cast<std::uint64_t>(sf.f_bsize) : 4096;
        // The rounding needs a power of two.
        if (block_size & (block_size - 1))
            block_size = 4096;
    }

    const std::optional<KTItemProperties> root_item = KTCopyURLProperties(AT_FDCWD, std::string(), path);
    if (!root_item)
        return failed;
    if (!root_item->is_directory.value_or(false))
        return {KTItemSize(*root_item, mode, block_size), false};

    std::vector<frame> frames;
    {
        const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
        if (!stream) {
            if (fd >= 0)
                ::close(fd);
            trace(kTrace, "SZ: failed to create enumertor for dir: '%s'", root);
            return failed;
        }
        frames.emplace_back(stream, root, root_item->device);
    }

    // Files with more than one link are counted at their first sight only.
    std::set<std::pair<dev_t, ino_t>> linked;
    std::uint64_t total = 0;
    while (!frames.empty()) {
        frame& top = frames.back();
        errno = 0;
        struct dirent* d = ::readdir(top.stream);
        if (!d) {
            if (errno != 0)
                trace(kWarning, "SZ: enum error: %s", describe_error(top.path, errno));
            frames.pop_back();
            continue;
        }
        if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
            continue;
        const int dir_fd = ::dirfd(top.stream);
        std::optional<KTItemProperties> item = KTCopyURLProperties(dir_fd, top.path, d->d_name);
        if (!item)
            continue;
        const bool volume = item->is_volume ? *item->is_volume : item->device != top.device;
        if (volume || item->is_mount_trigger.value_or(false)) {
            trace(kTrace, "SZ: skipping mount point: '%s'", join(top.path, d->d_name));
            continue;
        }
        if (item->is_directory.value_or(false)) {
            const int fd = ::openat(dir_fd, d->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            DIR* stream = fd >= 0 ? ::fdopendir(fd) : nullptr;
            if (!stream) {
                const int e = errno;
                if (fd >= 0)
                    ::close(fd);
                trace(kWarning, "SZ: enum error: %s", describe_error(join(top.path, d->d_name), e));
                continue;
            }
            std::string child = join(top.path, d->d_name);
            frames.emplace_back(stream, std::move(child), item->device);
            continue;
        }
        if (item->link_count > 1 && !linked.emplace(item->device, item->inode).second)
            continue;
        total += KTItemSize(*item, mode, block_size);
    }
    return {total, false};
}

std::uint64_t KTDirectorySize(const char* path, int mode) noexcept {
    const int saved = errno;
    try {
        const KTDirectorySizeResult result = KTDirectorySizeWalk(path, mode);
        if (result.failed) {
            errno = EINVAL;
            return 0;
        }
        errno = saved;
        return result.size;
    } catch (...) {
        try {
            trace(kError, "SZ: exception thrown for '%s'", path ? path : "");
        } catch (...) {
        }
        errno = EINVAL;
        return 0;
    }
}
