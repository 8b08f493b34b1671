#include "base/volume_icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

namespace {

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

// The flags word from the attribute's value. Missing, or of another shape
// than ours: no flags set (a later write puts our shape in its place).
std::optional<std::uint16_t> flags_from(ssize_t n, const unsigned char* value)
{
    if (n == 2)
        return static_cast<std::uint16_t>(value[0] << 8 | value[1]);
    if (n >= 0 || errno == ENODATA || errno == ERANGE)
        return std::uint16_t{0};
    return std::nullopt;
}

std::optional<std::uint16_t> read_flags(int fd)
{
    unsigned char value[2];
    const ssize_t n = ::fgetxattr(fd, KTFinderFlagsAttribute, value, sizeof value);
    return flags_from(n, value);
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool copy_contents(int from, int to)
{
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(from, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return true;
        if (!write_all(to, buf, static_cast<std::size_t>(n)))
            return false;
    }
}

// Copies the open icon to the volume root's icon file, which must not
// exist. The copy is made through descriptors only, so a symbolic link
// placed at the icon's name is never followed.
bool copy_icon(int source, const struct stat& source_status, int root, const struct stat& root_status, bool as_root)
{
    Fd copy(::openat(root, KTVolumeIconFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (copy.get() < 0)
        return false;
    bool ok = copy_contents(source, copy.get());
    if (ok && as_root) {
        // The icon belongs to whoever owns the volume, readable by all, and
        // carries no access control list inherited from the folder.
        ok = ::fchown(copy.get(), root_status.st_uid, root_status.st_gid) == 0;
        if (ok && ::fremovexattr(copy.get(), "system.posix_acl_access") != 0)
            ok = errno == ENODATA || errno == ENOTSUP;
        ok = ok && ::fchmod(copy.get(), 0644) == 0;
    } else if (ok) {
        ok = ::fchmod(copy.get(), source_status.st_mode & 0777) == 0;
    }
    copy.reset();
    if (!ok)
        ::unlinkat(root, KTVolumeIconFileName, 0);
    return ok;
}

} // namespace

namespace NSFileManager {

bool itemHasCustomIcon(const std::optional<std::string>& path)
{
    if (!path || path->empty())
        return false;
    unsigned char value[2];
    const ssize_t n = ::getxattr(path->c_str(), KTFinderFlagsAttribute, value, sizeof value);
    const auto flags = flags_from(n, value);
    return flags && (*flags & KTFinderFlagHasCustomIcon) != 0;
}

bool setCustomIconWithICNSResource(const std::optional<std::string>& iconPath, const std::string& volumeRoot)
{
    return KT::detail::set_custom_icon(iconPath, volumeRoot, ::geteuid() == 0);
}

bool isKestruneRecoveryVolumeAtMountedURL(const std::string& volumeRoot)
{
    const std::string root = volumeRoot.ends_with('/') ? volumeRoot : volumeRoot + "/";
    struct stat st{};
    return ::stat((root + KTRecoveryVolumeMarkerFileName).c_str(), &st) == 0 &&
           ::stat((root + "System/Library/CoreServices").c_str(), &st) == 0;
}

} // namespace NSFileManager

namespace KT::detail {

bool set_custom_icon(const std::optional<std::string>& iconPath, const std::string& volumeRoot, bool asRoot)
{
    Fd root(::open(volumeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return false;
    struct stat root_status{};
    if (::fstat(root.get(), &root_status) != 0)
        return false;
    auto flags = read_flags(root.get());
    if (!flags)
        return false;

    // The new icon is opened before the old one goes, so that giving the
    // volume the icon it already has does not lose it.
    Fd source;
    struct stat source_status{};
    if (iconPath) {
        source.reset(::open(iconPath->c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (source.get() >= 0 && (::fstat(source.get(), &source_status) != 0 || !S_ISREG(source_status.st_mode)))
            source.reset();
    }

    struct stat existing{};
    if (::fstatat(root.get(), KTVolumeIconFileName, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::unlinkat(root.get(), KTVolumeIconFileName, 0) != 0)
        return false;

    if (iconPath) {
        if (source.get() < 0 || !copy_icon(source.get(), source_status, root.get(), root_status, asRoot))
            return false;
        *flags |= KTFinderFlagHasCustomIcon;
    } else {
        *flags &= static_cast<std::uint16_t>(~KTFinderFlagHasCustomIcon);
    }

    const unsigned char value[2] = {static_cast<unsigned char>(*flags >> 8), static_cast<unsigned char>(*flags)};
    return ::fsetxattr(root.get(), KTFinderFlagsAttribute, value, sizeof value, 0) == 0;
}

} // namespace KT::detail

std::optional<std::string> NSFileManager::readCustomVolumeIcon(const std::string& volumeRoot, std::string* why)
{
    const auto refuse = [why](const char* reason) -> std::optional<std::string> {
        if (why)
            *why = reason;
        return std::nullopt;
    };
    Fd root(::open(volumeRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return refuse("the volume's folder cannot be opened");
    // O_NONBLOCK: a FIFO put in the icon's place does not hold the open.
    Fd icon(::openat(root.get(), KTVolumeIconFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (icon.get() < 0)
        return refuse(errno == ELOOP ? "the icon file is a symbolic link" : "the icon file cannot be opened");
    struct stat st {};
    if (::fstat(icon.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return refuse("the icon file is not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > KTVolumeIconReadLimit)
        return refuse("the icon file is larger than 1 MiB");
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(icon.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return refuse("the icon file cannot be read");
        }
        if (n == 0)
            break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // The file may grow after the size was read.
        if (bytes.size() > KTVolumeIconReadLimit)
            return refuse("the icon file is larger than 1 MiB");
    }
    static constexpr char kPNG[] = "\x89PNG\r\n\x1a\n";
    const bool icns = bytes.size() >= 8 && bytes.compare(0, 4, "icns") == 0;
    const bool png = bytes.size() >= 8 && bytes.compare(0, 8, kPNG, 8) == 0;
    if (!icns && !png)
        return refuse("the icon file holds no icns or PNG image");
    return bytes;
}
