#include "base/file_extensions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/directory_size.h"
#include "base/utilities.h"
#include "platform/crypto/digest.h"
#include "platform/volumes/filesystem_uuid.h"
#include "platform/volumes/mount_table.h"

namespace {

// A descriptor closed on every path out of a scope.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

ssize_t read_some(int fd, void* buf, std::size_t size)
{
    for (;;) {
        const ssize_t n = ::read(fd, buf, size);
        if (n >= 0 || errno != EINTR)
            return n;
    }
}

// Every item below folder, as paths relative to it, all levels; false when
// a folder of the tree cannot be read. Symbolic links are listed but not
// entered.
bool collect_subpaths(const std::string& folder, const std::string& prefix, std::vector<std::string>& out)
{
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    std::vector<std::pair<std::string, bool>> entries;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat st{};
        const bool is_dir = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        entries.emplace_back(name, is_dir);
        errno = 0;
    }
    const bool read_failed = errno != 0;
    ::closedir(dir);
    if (read_failed)
        return false;
    for (const auto& [name, is_dir] : entries) {
        const std::string relative = prefix.empty() ? name : prefix + "/" + name;
        out.push_back(relative);
        if (is_dir && !collect_subpaths(folder + "/" + name, relative, out))
            return false;
    }
    return true;
}

bool same_contents(const std::string& a, const std::string& b)
{
    Fd fa(::open(a.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    Fd fb(::open(b.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fa.get() < 0 || fb.get() < 0)
        return false;
    char ba[4096];
    char bb[4096];
    for (;;) {
        const ssize_t na = read_some(fa.get(), ba, sizeof ba);
        if (na < 0)
            return false;
        // Fill the same amount from the other file, which may come in
        // smaller pieces.
        ssize_t nb = 0;
        while (nb < na) {
            const ssize_t n = read_some(fb.get(), bb + nb, static_cast<std::size_t>(na - nb));
            if (n < 0)
                return false;
            if (n == 0)
                break;
            nb += n;
        }
        if (na == 0) {
            char extra;
            return read_some(fb.get(), &extra, 1) == 0;
        }
        if (nb != na || std::memcmp(ba, bb, static_cast<std::size_t>(na)) != 0)
            return false;
    }
}

bool same_item(const std::string& a, const std::string& b)
{
    struct stat sa{};
    struct stat sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0)
        return false;
    if (S_ISDIR(sa.st_mode) && S_ISDIR(sb.st_mode))
        return true;
    // Only regular files are read: reading a pipe or a device could block
    // for ever or never end.
    if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size)
        return false;
    return same_contents(a, b);
}

} // namespace

namespace NSFileManager {

std::uint64_t itemCountForDirectory(const std::string& path)
{
    DIR* dir = ::opendir(path.c_str());
    if (!dir)
        return 0;
    std::uint64_t count = 0;
    errno = 0;
    while (const dirent* e = ::readdir(dir)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            ++count;
    }
    const bool failed = errno != 0;
    ::closedir(dir);
    return failed ? 0 : count;
}

std::uint64_t logicalSizeOfDirectory(const std::string& path)
{
    const int saved = errno;
    const std::uint64_t size = KTDirectorySize(path.c_str(), KTSizeModeLogical);
    errno = saved;
    return size;
}

std::uint64_t physicalSizeOfDirectory(const std::string& path)
{
    const int saved = errno;
    const std::uint64_t size = KTDirectorySize(path.c_str(), KTSizeModeAllocated);
    errno = saved;
    return size;
}

std::optional<std::string> volumeNameAtPath(const std::string& path)
{
    return KT::detail::volume_name(path, volumes::default_mountinfo, "/dev/disk/by-label");
}

bool volumeSupportsLargeFiles(const std::string& path)
{
    errno = 0;
    const long bits = ::pathconf(path.c_str(), _PC_FILESIZEBITS);
    return KT::detail::supports_large_files(KT::detail::maximum_file_size(bits));
}

std::string safeFileName(const std::string& name, const std::string& extension)
{
    constexpr std::size_t kNameMax = 255;
    std::string suffix = extension.empty() ? std::string() : "." + safeFileName(extension);
    if (suffix.size() > kNameMax / 2) suffix.clear();
    std::string stem;
    stem.reserve(name.size());
    for (char c : name) stem += (c == '/' || c == '\0') ? '-' : c;
    stem.erase(0, std::min(stem.find_first_not_of('.'), stem.size()));
    const std::size_t room = kNameMax - suffix.size();
    if (stem.size() > room) {
        std::size_t cut = room;
        // Back to the first byte of a character.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    if (stem.empty()) stem = "_";
    return stem + suffix;
}

std::string makePathUnique(const std::string& path)
{
    for (unsigned long n = 0;; ++n) {
        const std::string candidate = KT::detail::numbered_path(path, n);
        struct stat st{};
        if (::lstat(candidate.c_str(), &st) != 0)
            return candidate;
    }
}

bool isDirectory(const std::string& path, const std::string& equalToDirectory)
{
    struct stat sa{};
    struct stat sb{};
    if (::stat(path.c_str(), &sa) != 0 || ::stat(equalToDirectory.c_str(), &sb) != 0)
        return false;
    if (!S_ISDIR(sa.st_mode) || !S_ISDIR(sb.st_mode))
        return false;
    std::vector<std::string> a;
    std::vector<std::string> b;
    if (!collect_subpaths(path, "", a) || !collect_subpaths(equalToDirectory, "", b))
        return false;
    if (a.size() != b.size())
        return false;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i])
            return false;
        if (!same_item(path + "/" + a[i], equalToDirectory + "/" + b[i]))
            return false;
    }
    return true;
}

} // namespace NSFileManager

namespace NSData {

std::optional<ns::Data> SHA256DigestWithContentsOfURL(const std::string& path)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int err = errno;
        KTLogError("digest failed for %s: %ld -- %s", path.c_str(), -1L, std::strerror(err));
        return std::nullopt;
    }
    crypto::Digest digest(crypto::Algorithm::sha256);
    std::uint8_t buf[8192];
    for (;;) {
        const ssize_t n = read_some(fd.get(), buf, sizeof buf);
        if (n == 0)
            break;
        if (n < 0) {
            const int err = errno;
            KTLogError("digest failed for %s: %ld -- %s", path.c_str(), static_cast<long>(n), std::strerror(err));
            return std::nullopt;
        }
        digest.update(buf, static_cast<std::size_t>(n));
    }
    return ns::Data(digest.final());
}

} // namespace NSData

namespace KT {

int create_unique_file(const std::string& path, mode_t mode, std::string& created, std::error_code& ec)
{
    ec.clear();
    for (unsigned long n = 0;; ++n) {
        const std::string candidate = detail::numbered_path(path, n);
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0) {
            created = candidate;
            return fd;
        }
        if (errno != EEXIST) {
            ec.assign(errno, std::system_category());
            return -1;
        }
    }
}

bool create_unique_directory(const std::string& path, mode_t mode, std::string& created, std::error_code& ec)
{
    ec.clear();
    for (unsigned long n = 0;; ++n) {
        const std::string candidate = detail::numbered_path(path, n);
        if (::mkdir(candidate.c_str(), mode) == 0) {
            created = candidate;
            return true;
        }
        if (errno != EEXIST) {
            ec.assign(errno, std::system_category());
            return false;
        }
    }
}

namespace detail {

std::optional<std::uint64_t> maximum_file_size(long bits)
{
    if (bits <= 0)
        return std::nullopt;
    if (bits >= 64)
        return static_cast<std::uint64_t>(INT64_MAX);
    return (std::uint64_t{1} << bits) - 1;
}

bool supports_large_files(std::optional<std::uint64_t> maximum_file_size)
{
    return maximum_file_size && *maximum_file_size > 4294967295ULL;
}

std::optional<std::string> volume_name(const std::string& path, const std::string& mountinfo,
                                       const std::string& by_label_folder)
{
    std::error_code ec;
    const volumes::mount_table table = volumes::mount_table::read(mountinfo, ec);
    if (ec)
        return std::nullopt;
    const auto location = table.locate(path, ec);
    if (!location)
        return std::nullopt;
    const volumes::mount_record& mount = location->mount;
    if (mount.source.starts_with("/")) {
        std::string label = volumes::linked_filesystem_uuid(by_label_folder, mount.source);
        if (!label.empty())
            return label;
    }
    std::string point = mount.mount_point;
    while (point.size() > 1 && point.back() == '/')
        point.pop_back();
    if (point == "/" || point.empty())
        return std::nullopt;
    return point.substr(point.find_last_of('/') + 1);
}

std::string numbered_path(const std::string& path, unsigned long n)
{
    if (n == 0)
        return path;
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    return trimmed + " " + std::to_string(n);
}

} // namespace detail
} // namespace KT
