#include "base/volume_icon.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "platform/workspace/custom_icon.h"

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

// Copies the open icon to the file name at the volume's root, which must not
// exist. The copy is made through descriptors only, so a symbolic link
// placed at the icon's name is never followed.
bool copy_icon(int source, const struct stat& source_status, int root, const struct stat& root_status, bool as_root,
               const char* name = KTVolumeIconFileName)
{
    Fd copy(::openat(root, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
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
        ::unlinkat(root, name, 0);
    return ok;
}

// Removes the name at the volume's root; true when it is gone (or never was).
bool remove_at(int root, const char* name)
{
    struct stat st{};
    if (::fstatat(root, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return ::unlinkat(root, name, 0) == 0 || errno == ENOENT;
}

// Whether the volume-info file at the root is the one the writer makes: a
// small regular file whose only group is "[Volume Info]" and whose only key
// is the icon's. Comments and blank lines are allowed; any other key or
// group (a name the user gave the volume) makes it someone else's. No file:
// nothing of anyone's is in the way, which counts as ours.
bool volume_info_is_ours(int root)
{
    Fd info(::openat(root, KTVolumeInfoFileName, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (info.get() < 0)
        return errno == ENOENT;
    struct stat st{};
    if (::fstat(info.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > 4096)
        return false;
    std::string text;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(info.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        text.append(buf, static_cast<std::size_t>(n));
        if (text.size() > 4096)
            return false;
    }
    bool in_group = false;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t'))
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        if (line == "[Volume Info]") {
            in_group = true;
            continue;
        }
        constexpr std::string_view icon_key = "Icon=";
        if (!in_group || line.rfind(icon_key, 0) != 0 || line.substr(icon_key.size()) != KTVolumeIconPNGFileName)
            return false;
    }
    return true;
}

// Writes the volume-info file that points the desktop at the PNG icon.
bool write_volume_info(int root, const struct stat& root_status, bool as_root)
{
    if (!remove_at(root, KTVolumeInfoFileName))
        return false;
    Fd file(::openat(root, KTVolumeInfoFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file.get() < 0)
        return false;
    std::string text;
    text.reserve(64);
    text.append("[Volume Info]\nIcon=").append(KTVolumeIconPNGFileName).append("\n");
    bool ok = write_all(file.get(), text.data(), text.size());
    if (ok && as_root)
        ok = ::fchown(file.get(), root_status.st_uid, root_status.st_gid) == 0;
    ok = ok && ::fchmod(file.get(), 0644) == 0;
    file.reset();
    if (!ok)
        ::unlinkat(root, KTVolumeInfoFileName, 0);
    return ok;
}

// Takes away the desktop's form of the icon: the PNG, and the volume-info
// file when the writer made it.
bool remove_desktop_icon(int root)
{
    if (!remove_at(root, KTVolumeIconPNGFileName))
        return false;
    return !volume_info_is_ours(root) || remove_at(root, KTVolumeInfoFileName);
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
    if (flags && (*flags & KTFinderFlagHasCustomIcon) != 0)
        return true;
    return workspace::custom_icon(*path).has_value();
}

bool setCustomIconWithICNSResource(const std::optional<std::string>& iconPath, const std::string& volumeRoot,
                                   const std::optional<std::string>& pngPath)
{
    return KT::detail::set_custom_icon(iconPath, volumeRoot, ::geteuid() == 0, pngPath);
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

bool set_custom_icon(const std::optional<std::string>& iconPath, const std::string& volumeRoot, bool asRoot,
                     const std::optional<std::string>& pngPath)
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
    const auto open_source = [](const std::string& path, Fd& fd, struct stat& status) {
        fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (fd.get() >= 0 && (::fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode)))
            fd.reset();
    };
    Fd source;
    struct stat source_status{};
    if (iconPath)
        open_source(*iconPath, source, source_status);
    Fd png;
    struct stat png_status{};
    if (iconPath && pngPath) {
        open_source(*pngPath, png, png_status);
        if (png.get() < 0)
            return false;
    }

    struct stat existing{};
    if (::fstatat(root.get(), KTVolumeIconFileName, &existing, AT_SYMLINK_NOFOLLOW) == 0 &&
        ::unlinkat(root.get(), KTVolumeIconFileName, 0) != 0)
        return false;

    // The desktop's form of the old icon goes with it; a new one is written
    // only beside a new icns.
    if (!remove_desktop_icon(root.get()))
        return false;

    if (iconPath) {
        if (source.get() < 0 || !copy_icon(source.get(), source_status, root.get(), root_status, asRoot))
            return false;
        // A volume-info file of the user's own (a name in it) is kept: the
        // PNG is then only beside the icns.
        if (png.get() >= 0 && (!copy_icon(png.get(), png_status, root.get(), root_status, asRoot,
                                          KTVolumeIconPNGFileName) ||
                               (volume_info_is_ours(root.get()) && !write_volume_info(root.get(), root_status, asRoot))))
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
