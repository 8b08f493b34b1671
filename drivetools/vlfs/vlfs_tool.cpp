#include "drivetools/vlfs/vlfs_tool.h"

#include "base/directory_size.h"
#include "drivetools/common/device_access.h"
#include "drivetools/common/vltool.h"
#include "drivetools/vlfs/vlfs_check.h"
#include "drivetools/vlfs/vlfs_tag.h"
#include "hfsvolume/hfs_edit.h"
#include "hfsvolume/hfs_volume.h"
#include "platform/iokit/device_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <fstab.h>
#include <getopt.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <strings.h>

namespace {

// Set once the stop signals' handlers are installed: from then on a stop
// makes every error path exit silently.
volatile std::sig_atomic_t g_stop_armed = 0;
volatile std::sig_atomic_t g_fatal_signal_seen = 0;

constexpr char kOperationNotSpecified[] = "Operation not specified.";
constexpr char kDevicePathNotSupplied[] = "Device path not supplied.";
constexpr char kFailedToQueryDrive[] = "Failed to query drive.";
constexpr char kFileTypeNotSupported[] = "File type not supported.";
constexpr char kFailedToOpenDrive[] = "Failed to open the drive.";
constexpr char kFileSystemNotSupported[] = "The file system is not supported.";
constexpr char kAppearsOK[] = "The file system appears OK.";
constexpr char kNeedsRepair[] = "The file system needs repair.";
constexpr char kMountedWritable[] = "The file system is mounted with write access and cannot be checked.";
constexpr char kDriveMounted[] = "The drive is mounted.";
constexpr char kFailedToObtainBlockCount[] = "Failed to obtain drive block count.";
constexpr char kSizeTooSmall[] = "The new size is too small for the drive.";
constexpr char kDriveTooSmall[] = "The drive is smaller than the new size.";
constexpr char kResizeNotSupported[] = "The file system does not support resizing.";
constexpr char kCouldNotResize[] = "The file system could not be resized.";

constexpr int kNotRoot = EPERM;
// The size and resize modes answer any parent but velmorad with this.
constexpr int kNotFromDaemon = ENOTCONN;

enum class mode { none, check, resize, grow, list, size };

struct descriptor {
    int fd = -1;
    ~descriptor()
    {
        if (fd >= 0) ::close(fd);
    }
};

std::string unescape_mountinfo(const std::string& text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size() &&
            std::isdigit(static_cast<unsigned char>(text[i + 1])) && std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
            std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            out += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
            i += 3;
        } else {
            out += text[i];
        }
    }
    return out;
}

bool has_option(const std::string& options, const char* name)
{
    std::stringstream in(options);
    std::string item;
    while (std::getline(in, item, ',')) {
        if (item == name) return true;
    }
    return false;
}

// Reads the kernel's name for the executable of the parent process and
// compares its last component with "velmorad".
bool started_by_daemon()
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(::getppid()));
    char target[PATH_MAX];
    ssize_t n = ::readlink(link, target, sizeof target - 1);
    if (n <= 0) return false;
    std::string path(target, static_cast<std::size_t>(n));
    static constexpr char kDeleted[] = " (deleted)";
    if (path.size() > sizeof kDeleted - 1 && path.compare(path.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0)
        path.resize(path.size() - (sizeof kDeleted - 1));
    std::size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    return ::strcasecmp(name.c_str(), "velmorad") == 0;
}

void fatal_signal(int signal_number)
{
    if (g_fatal_signal_seen != 0) return;
    g_fatal_signal_seen = 1;
    vltool_stop_flag = 1;
    ::_exit(signal_number);
}

void arm_signals()
{
    vltool_install_stop_handlers();
    struct sigaction action {};
    action.sa_handler = fatal_signal;
    sigemptyset(&action.sa_mask);
    for (int signal_number : {SIGBUS, SIGSEGV, SIGILL, SIGABRT}) ::sigaction(signal_number, &action, nullptr);
    hfs_set_stop_flag(&vltool_stop_flag);
    g_stop_armed = 1;
}

void fatal_message(int status, const char* english) { vlfs_fatal(status, "%s", vlfs_localized(english).c_str()); }

// The argument after the options that names the device of an immediate
// option; a command line without one is a usage error.
const char* immediate_device(int argc, char** argv, bool last)
{
    if (optind >= argc) fatal_message(EINVAL, kDevicePathNotSupplied);
    return last ? argv[argc - 1] : argv[optind];
}

[[noreturn]] void exit_with(int status) { std::exit(status); }

// -U and -V.
[[noreturn]] void run_identifier(const char* device, const std::uint64_t* identifier)
{
    descriptor d;
    d.fd = device_access::open_for_writing(device, O_RDWR | O_DIRECT);
    if (d.fd < 0) exit_with(errno);
    hfs_volume* raw = nullptr;
    if (hfs_volume_open(d.fd, &raw, nullptr) != 0 || raw == nullptr) exit_with(ENOTSUP);
    hfs_volume_ptr volume(raw);
    int result = identifier != nullptr ? hfs_volume_set_id(volume.get(), *identifier) : hfs_volume_generate_id(volume.get());
    if (result == 0 && ::fsync(d.fd) != 0 && errno != EINVAL) result = errno;
    exit_with(result);
}

// The device behind a tag option's path: a mount point stands for the
// device it is mounted from ("/" for the one the file-system table lists).
std::string tag_device(const std::string& path)
{
    if (path.rfind("/dev", 0) == 0) return path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) return path;
    std::string source;
    for (const vlfs_mount& m : vlfs_read_mounts("/proc/self/mountinfo")) {
        if (m.mount_point == resolved) source = m.source;  // the last mount at a place is the visible one
    }
    if (source.empty()) return path;
    if (std::strcmp(resolved, "/") == 0) {
        if (const struct fstab* entry = ::getfsfile("/"); entry != nullptr && entry->fs_spec != nullptr &&
                                                          std::strncmp(entry->fs_spec, "/dev/", 5) == 0)
            source = entry->fs_spec;
        ::endfsent();
    }
    return vlfs_raw_device_path(source);
}

// -m and -M.
[[noreturn]] void run_tag(const char* path, const char* tag_text, bool write)
{
    std::uint64_t tag = std::strtoull(tag_text, nullptr, 0);
    std::string device = tag_device(path);
    descriptor d;
    d.fd = write ? device_access::open_for_writing(device, O_RDWR | O_DIRECT) : hfs_open_device(device.c_str(), O_RDONLY);
    if (d.fd < 0) exit_with(errno);
    hfs_volume* raw = nullptr;
    if (hfs_volume_open(d.fd, &raw, nullptr) != 0 || raw == nullptr) exit_with(ENOTSUP);
    hfs_volume_ptr volume(raw);
    exit_with(write ? hfs_volume_set_tag(volume.get(), tag) : hfs_volume_check_tag(volume.get(), tag));
}

[[noreturn]] void run_check(const char* path)
{
    struct stat st {};
    if (::stat(path, &st) != 0) fatal_message(errno, kFailedToQueryDrive);
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) vlfs_fatal(EINVAL, "%s", kFileTypeNotSupported);

    char resolved[PATH_MAX];
    std::string device = ::realpath(path, resolved) != nullptr ? vlfs_raw_device_path(resolved) : path;
    if (vlfs_writable_mount(device, vlfs_read_mounts("/proc/self/mountinfo")))
        fatal_message(EBUSY, kMountedWritable);

    descriptor d;
    d.fd = hfs_open_device(device.c_str(), O_RDONLY);
    if (d.fd < 0) fatal_message(errno, kFailedToOpenDrive);

    vlfs_set_check_callback(vlfs_check_progress);
    hfs_volume* raw = nullptr;
    if (hfs_volume_open(d.fd, &raw, nullptr) != 0 || raw == nullptr) fatal_message(EINVAL, kFileSystemNotSupported);
    hfs_volume_ptr volume(raw);

    std::string message;
    int result = hfs_check_volume(volume.get(), &message);
    if (result == 0) {
        vlfs_check_progress("%s", vlfs_localized(kAppearsOK).c_str());
        exit_with(0);
    }
    std::string text = vlfs_localized(kNeedsRepair);
    if (!message.empty()) text += " (" + message + ")";
    vlfs_fatal(EINVAL, "%s", text.c_str());
}

// -r and -g: the volume set to `size_text` bytes, or to fill its device.
[[noreturn]] void run_resize(const char* path, const char* size_text)
{
    struct stat st {};
    if (::stat(path, &st) != 0) fatal_message(errno, kFailedToQueryDrive);
    if (!S_ISBLK(st.st_mode) && !S_ISREG(st.st_mode)) vlfs_fatal(EINVAL, "%s", kFileTypeNotSupported);
    char resolved[PATH_MAX];
    std::string device = ::realpath(path, resolved) != nullptr ? vlfs_raw_device_path(resolved) : path;

    // The exclusive open refuses a device that is mounted or held.
    descriptor d;
    d.fd = device_access::open_for_writing(device, O_RDWR);
    if (d.fd < 0) fatal_message(errno, errno == EBUSY ? kDriveMounted : kFailedToOpenDrive);
    std::uint32_t block_size = 0;
    std::uint64_t device_bytes = 0;
    if (int rc = hfs_device_geometry(d.fd, &block_size, &device_bytes)) fatal_message(rc, kFailedToObtainBlockCount);

    std::uint64_t size = device_bytes;
    if (size_text != nullptr) {
        char* end = nullptr;
        errno = 0;
        size = std::isdigit(static_cast<unsigned char>(size_text[0])) ? std::strtoull(size_text, &end, 10) : 0;
        if (errno != 0 || end == nullptr || *end != '\0') size = 0;
    }
    if (size <= block_size) fatal_message(EINVAL, kSizeTooSmall);
    if (size / block_size > device_bytes / block_size) fatal_message(EFBIG, kDriveTooSmall);

    hfs_volume* raw = nullptr;
    if (hfs_volume_open(d.fd, &raw, nullptr) != 0 || raw == nullptr || raw->embed_offset != 0) {
        hfs_volume_free(raw);
        fatal_message(EINVAL, kResizeNotSupported);
    }
    hfs_volume_ptr volume(raw);
    std::string message;
    if (hfs_check_volume(volume.get(), &message) != 0) {
        std::string text = vlfs_localized(kNeedsRepair);
        if (!message.empty()) text += " (" + message + ")";
        vlfs_fatal(EINVAL, "%s", text.c_str());
    }
    if (int rc = hfs_volume_resize(volume.get(), size)) fatal_message(rc, kCouldNotResize);
    volume.reset();
    ::fsync(d.fd);
    std::printf("%s,PROGRESS,%s\n", "RSZ", "DONE");
    std::fflush(stdout);
    exit_with(0);
}

[[noreturn]] void run_size(const char* unit, const char* path)
{
    std::uint64_t bytes = KTDirectorySize(path, KTSizeModeLogicalRoundedUp);
    std::string text = vlfs_size_text(bytes, unit);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
    exit_with(0);
}

} // namespace

std::string vlfs_localized(const char* english) { return vltool_localized(english); }

void vlfs_fatal(int status, const char* format, ...)
{
    if (g_stop_armed != 0 && vltool_stop_flag != 0) std::exit(status);
    std::va_list args;
    va_start(args, format);
    vltool_vfatal(status, format, args);
}

std::string vlfs_raw_device_path(const std::string& path) { return iokit::device_names().block_device_path(path); }

std::vector<vlfs_mount> vlfs_read_mounts(const std::string& mountinfo)
{
    std::vector<vlfs_mount> mounts;
    std::ifstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::stringstream words(line);
        std::string word;
        while (words >> word) fields.push_back(word);
        // id parent major:minor root mount-point options [optional...] - type source super-options
        std::size_t dash = 6;
        while (dash < fields.size() && fields[dash] != "-") ++dash;
        if (fields.size() < 7 || dash + 2 >= fields.size()) continue;
        vlfs_mount m;
        unsigned major_number = 0;
        unsigned minor_number = 0;
        if (std::sscanf(fields[2].c_str(), "%u:%u", &major_number, &minor_number) != 2) continue;
        m.major = major_number;
        m.minor = minor_number;
        m.mount_point = unescape_mountinfo(fields[4]);
        m.fs_type = unescape_mountinfo(fields[dash + 1]);
        m.source = unescape_mountinfo(fields[dash + 2]);
        std::string super_options = dash + 3 < fields.size() ? fields[dash + 3] : "";
        m.writable = has_option(fields[5], "rw") && has_option(super_options, "rw");
        mounts.push_back(std::move(m));
    }
    return mounts;
}

std::optional<vlfs_mount> vlfs_writable_mount(const std::string& device, const std::vector<vlfs_mount>& mounts,
                                              const std::string& sysfs_root)
{
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0) return std::nullopt;
    std::set<std::pair<unsigned, unsigned>> numbers;
    if (S_ISBLK(st.st_mode)) {
        numbers.insert({major(st.st_rdev), minor(st.st_rdev)});
    } else if (S_ISREG(st.st_mode)) {
        // An image is mounted through the loop devices it backs.
        iokit::device_names names(sysfs_root);
        std::string folder = sysfs_root + "/class/block";
        if (DIR* dir = ::opendir(folder.c_str())) {
            while (const dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name.rfind("loop", 0) != 0) continue;
                std::ifstream backing(folder + "/" + name + "/loop/backing_file");
                std::string file;
                if (!std::getline(backing, file)) continue;
                static constexpr char kDeleted[] = " (deleted)";
                if (file.size() > sizeof kDeleted - 1 &&
                    file.compare(file.size() - (sizeof kDeleted - 1), std::string::npos, kDeleted) == 0)
                    continue;
                struct stat backing_st {};
                if (::stat(file.c_str(), &backing_st) != 0 || backing_st.st_dev != st.st_dev ||
                    backing_st.st_ino != st.st_ino)
                    continue;
                if (auto number = names.device_number(name)) numbers.insert(*number);
            }
            ::closedir(dir);
        }
    }
    for (const vlfs_mount& m : mounts) {
        if (m.writable && numbers.count({m.major, m.minor}) != 0) return m;
    }
    return std::nullopt;
}

std::vector<std::string> vlfs_mounted_devices(const std::vector<vlfs_mount>& mounts)
{
    std::vector<std::string> devices;
    std::set<std::string> seen;
    for (const vlfs_mount& m : mounts) {
        struct stat st {};
        if (m.source.empty() || m.source[0] != '/' || ::stat(m.source.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
            continue;
        std::string device = vlfs_raw_device_path(m.source);
        if (seen.insert(device).second) devices.push_back(device);
    }
    return devices;
}

void vlfs_list(const std::vector<std::string>& devices)
{
    for (const std::string& device : devices) {
        if (vltool_stop_flag != 0) break;
        descriptor d;
        d.fd = hfs_open_device(device.c_str(), O_RDONLY);
        if (d.fd < 0) continue;
        hfs_volume* raw = nullptr;
        if (hfs_volume_open(d.fd, &raw, nullptr) != 0 || raw == nullptr) continue;
        hfs_volume_ptr volume(raw);
        char name[512] = "";
        hfs_catalog* reader = nullptr;
        if (hfs_catalog_open(volume.get(), &reader) == 0) {
            hfs_catalog_volume_name(reader, name, sizeof name);
            hfs_catalog_free(reader);
        }
        hfs_allocation_info info{};
        if (hfs_scan_allocation(volume.get(), &info) != 0) std::memset(info.uuid, 0, sizeof info.uuid);
        std::printf("%s\t%s\t%s\t%" PRIX64 "\n", device.c_str(), name, hfs_uuid_string(info.uuid).c_str(),
                    hfs_volume_id(volume.get()));
        std::fflush(stdout);
    }
}

std::string vlfs_size_text(std::uint64_t bytes, const char* unit)
{
    int shift = 0;
    switch (unit != nullptr ? unit[0] : '\0') {
    case 'k': shift = 10; break;
    case 'm': shift = 20; break;
    case 'g': shift = 30; break;
    case 't': shift = 40; break;
    case 'p': shift = 50; break;
    case 'e': shift = 60; break;
    default: break;
    }
    char text[64];
    if (shift == 0) {
        std::snprintf(text, sizeof text, "%llu\n", static_cast<unsigned long long>(bytes));
        return text;
    }
    double value = static_cast<double>(bytes) / std::ldexp(1.0, shift);
    switch (unit[1]) {
    case '-': std::snprintf(text, sizeof text, "%.0lf\n", std::round(value)); break;
    case 'R': std::snprintf(text, sizeof text, "%.0lf\n", std::ceil(value)); break;
    case 'r': std::snprintf(text, sizeof text, "%.0lf\n", std::floor(value)); break;
    default: std::snprintf(text, sizeof text, "%.2lf\n", value); break;
    }
    return text;
}

int vlfs_main(int argc, char** argv)
{
    vlfs_set_check_callback(vlfs_print_line);
    mode run_mode = mode::none;
    const char* size_unit = nullptr;
    const char* new_size = nullptr;
    ::opterr = 0;
    int option = 0;
    // "+": options end at the first plain argument, as the command line is
    // read in order.
    while ((option = ::getopt(argc, argv, "+B:cr:gdS:UV:m:M:")) != -1) {
        switch (option) {
        case 'B': vltool_load_strings(::optarg); break;
        case 'c': run_mode = mode::check; break;
        case 'r':
            run_mode = mode::resize;
            new_size = ::optarg;
            break;
        case 'g': run_mode = mode::grow; break;
        case 'd': run_mode = mode::list; break;
        case 'S':
            run_mode = mode::size;
            size_unit = ::optarg;
            break;
        case 'U': run_identifier(immediate_device(argc, argv, true), nullptr);
        case 'V': {
            std::uint64_t identifier = std::strtoull(::optarg, nullptr, 16);
            if (identifier == 0 || identifier == UINT64_MAX) exit_with(EINVAL);
            run_identifier(immediate_device(argc, argv, false), &identifier);
        }
        case 'm': run_tag(immediate_device(argc, argv, true), ::optarg, false);
        case 'M': run_tag(immediate_device(argc, argv, true), ::optarg, true);
        default: break;
        }
    }
    int arguments = argc - ::optind;
    if (run_mode == mode::none) fatal_message(EINVAL, kOperationNotSpecified);
    if (run_mode != mode::list && arguments != 1) fatal_message(EINVAL, kDevicePathNotSupplied);
    if (::geteuid() != 0) exit_with(kNotRoot);
    if ((run_mode == mode::resize || run_mode == mode::grow || run_mode == mode::size) && !started_by_daemon())
        exit_with(kNotFromDaemon);
    arm_signals();

    switch (run_mode) {
    case mode::check: run_check(argv[::optind]);
    case mode::size: run_size(size_unit, argv[::optind]);
    case mode::list:
        if (arguments >= 1) {
            vlfs_list({vlfs_raw_device_path(argv[::optind])});
        } else {
            vlfs_list(vlfs_mounted_devices(vlfs_read_mounts("/proc/self/mountinfo")));
        }
        return 0;
    case mode::resize: run_resize(argv[::optind], new_size);
    case mode::grow: run_resize(argv[::optind], nullptr);
    case mode::none: break;
    }
    return 0;
}
