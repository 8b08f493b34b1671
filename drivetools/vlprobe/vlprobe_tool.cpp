#include "drivetools/vlprobe/vlprobe_tool.h"

#include "drivetools/vlprobe/vlprobe_buffer.h"
#include "drivetools/vlprobe/vlprobe_probe.h"
#include "hfsvolume/hfs_volume.h"
#include "platform/iokit/device_names.h"

#include <fcntl.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace vlprobe {
namespace {

// Runs with more rights than its user: set-uid or set-gid, or as root.
bool privileged() { return ::geteuid() == 0 || ::geteuid() != ::getuid() || ::getegid() != ::getgid(); }

// Set-uid or set-gid: there is a user whose rights a path must be opened with.
bool set_id() { return ::geteuid() != ::getuid() || ::getegid() != ::getgid(); }

// For its lifetime, file-system access is checked against the real user
// and group; the effective ids stay as they are for everything else.
class caller_credentials {
public:
    caller_credentials()
    {
        if (!set_id()) return;
        active_ = true;
        saved_gid_ = ::setfsgid(::getgid());
        saved_uid_ = ::setfsuid(::getuid());
        ok_ = static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) == ::getuid() &&
              static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) == ::getgid();
    }
    ~caller_credentials()
    {
        if (!active_) return;
        int saved = errno;
        ::setfsuid(static_cast<uid_t>(saved_uid_));
        ::setfsgid(static_cast<gid_t>(saved_gid_));
        errno = saved;
    }
    caller_credentials(const caller_credentials&) = delete;
    caller_credentials& operator=(const caller_credentials&) = delete;

    bool ok() const { return !active_ || ok_; }

private:
    bool active_ = false;
    bool ok_ = true;
    int saved_uid_ = 0;
    int saved_gid_ = 0;
};

// The descriptor in blocking mode again (it was opened non-blocking so
// that a FIFO cannot hang the open).
int finish_open(int fd)
{
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

int refuse(int fd, int error)
{
    if (fd >= 0) ::close(fd);
    errno = error;
    return -1;
}

bool plain_device_name(const std::string& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Opens /dev/<name>. ENOENT when there is no such device, so that the
// caller tries the argument as a path.
int open_device_name(const std::string& name, std::string* opened)
{
    std::string path = iokit::raw_device_path(name);
    *opened = path;
    if (!privileged()) {
        int fd = hfs_open_device(path.c_str(), O_RDONLY | O_NONBLOCK);
        return fd >= 0 ? finish_open(fd) : -1;
    }
    iokit::device_names names;
    std::optional<std::pair<unsigned, unsigned>> number = names.device_number(name);
    if (!names.exists(name) || !number) return refuse(-1, ENOENT);
    int fd = hfs_open_device(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return refuse(-1, errno == ELOOP ? EACCES : errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return refuse(fd, errno);
    if (!S_ISBLK(st.st_mode) || major(st.st_rdev) != number->first || minor(st.st_rdev) != number->second)
        return refuse(fd, EACCES);
    return finish_open(fd);
}

int open_path(const std::string& argument, std::string* opened)
{
    int fd = -1;
    {
        caller_credentials as_caller;
        if (!as_caller.ok()) return refuse(-1, EPERM);
        std::unique_ptr<char, decltype(&std::free)> real(::realpath(argument.c_str(), nullptr), &std::free);
        if (!real) return -1;
        *opened = real.get();
        fd = hfs_open_device(real.get(), O_RDONLY | O_NONBLOCK | (privileged() ? O_NOFOLLOW : 0));
        if (fd < 0) return -1;
        if (privileged()) {
            struct stat st {};
            struct stat link {};
            if (::fstat(fd, &st) != 0) return refuse(fd, errno);
            if (S_ISBLK(st.st_mode)) {
                iokit::device_names names;
                bool known = !names.name_for_device_number(major(st.st_rdev), minor(st.st_rdev)).empty();
                bool direct = ::lstat(argument.c_str(), &link) == 0 && S_ISBLK(link.st_mode);
                if (!known || !direct) return refuse(fd, EACCES);
            } else if (!S_ISREG(st.st_mode)) {
                return refuse(fd, EACCES);
            }
        }
    }
    return finish_open(fd);
}

void report_to_stderr(const char* text) { std::fprintf(stderr, "%s\n", text); }

}  // namespace

int open_probe_target(const std::string& argument, std::string* opened)
{
    if (plain_device_name(argument)) {
        int fd = open_device_name(argument, opened);
        if (fd >= 0 || errno != ENOENT) return fd;
    }
    return open_path(argument, opened);
}

int vlprobe_main(int argc, char** argv)
{
    if (argc != 2) return EINVAL;
    const char* slash = std::strrchr(argv[0], '/');
    const char* program = slash != nullptr ? slash + 1 : argv[0];
    // Catalog complaints are diagnostics: standard output carries only the
    // property list.
    hfs_set_report_callback(report_to_stderr);

    std::string opened;
    int fd = open_probe_target(argv[1], &opened);
    if (fd < 0) return errno != 0 ? errno : EIO;

    device dev;
    dev.fd = fd;
    if (hfs_device_geometry(fd, &dev.block_size, &dev.size) != 0 || dev.block_size == 0 || dev.size == 0 ||
        dev.size % dev.block_size != 0) {
        std::fprintf(stderr, "%s: failed to determine block count/size for '%s', %s\n", program, opened.c_str(),
                     std::strerror(ENXIO));
        ::close(fd);
        return ENXIO;
    }

    int status = 0;
    {
        probe_buffer head(kProbeHeadSize);
        if (!head) {
            std::fprintf(stderr, "%s: malloc failed, %s\n", program, std::strerror(ENOMEM));
            ::close(fd);
            return ENOMEM;
        }
        errno = 0;
        ssize_t n = hfs_pread(fd, head.get(), kProbeHeadSize, 0);
        if (n != static_cast<ssize_t>(kProbeHeadSize)) {
            // A device shorter than the probe's first read is an error too,
            // not an empty answer.
            int error = n < 0 && errno != 0 ? errno : EIO;
            std::fprintf(stderr, "%s: device read '%s' failed, %s\n", program, opened.c_str(),
                         std::strerror(error));
            ::close(fd);
            return error;
        }
        probe_result result;
        probe_device(dev, head.get(), &result);
        std::string text = result_plist(result);
        if (text.empty()) {
            status = EIO;
        } else if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            status = errno != 0 ? errno : EIO;
        }
    }
    ::close(fd);
    return status;
}

}  // namespace vlprobe
