#include "platform/diskarbitration/disk_requests.h"

#include "platform/foundation/file_descriptor.h"
#include "platform/iokit/content.h"
#include "platform/iokit/device_names.h"
#include "platform/iokit/sysfs_attribute.h"
#include "platform/security/bundle_tree.h"
#include "platform/volumes/mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#ifndef VELMORA_MEDIA_ROOT
#define VELMORA_MEDIA_ROOT "/run/media"
#endif
#ifndef VELMORA_PRIVATE_MOUNT_ROOT
#define VELMORA_PRIVATE_MOUNT_ROOT "/run/velmora/mounts"
#endif

namespace diskarb {

namespace {

namespace fs = std::filesystem;

request_result failure(int status, std::string message)
{
    return request_result{status, std::move(message), {}};
}

std::string errno_text(int e)
{
    return std::strerror(e);
}

using fd_guard = ns::FileDescriptor;

// "/proc/self/fd/N": the path of what a descriptor names, for calls that take
// only paths. The kernel resolves it to the descriptor's own object, so no
// link in the original path is followed again.
std::string fd_path(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// Opens an absolute folder, refusing a symbolic link at every element.
int open_absolute_folder(const std::string& path)
{
    if (path.empty() || path.front() != '/') {
        errno = EINVAL;
        return -1;
    }
    fd_guard root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root.get() < 0)
        return -1;
    return security::openFolderNoFollow(root.get(), std::string_view(path).substr(1));
}

// Opens the folder `name` below `parent`, making it (root's, with `mode`) when
// it is missing; a link or anything but a folder there is refused.
int open_or_make_folder(int parent, const std::string& name, mode_t mode)
{
    int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT)
        return fd;
    if (::mkdirat(parent, name.c_str(), mode) != 0 && errno != EEXIST)
        return -1;
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Opens an absolute folder, making missing elements (root-owned, 0755).
int open_or_make_absolute(const std::string& path)
{
    fd_guard current(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const auto& part : fs::path(path).relative_path()) {
        if (current.get() < 0)
            return -1;
        const std::string name = part.string();
        if (name.empty() || name == "." || name == "..") {
            errno = EINVAL;
            return -1;
        }
        current.reset(open_or_make_folder(current.get(), name, 0755));
    }
    return current.release();
}

bool is_empty_folder(int fd)
{
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = copy < 0 ? nullptr : ::fdopendir(copy);
    if (!dir) {
        if (copy >= 0)
            ::close(copy);
        return false;
    }
    bool empty = true;
    while (const auto* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            empty = false;
    ::closedir(dir);
    return empty;
}

bool kernel_has_driver(const std::string& kernel_name, const std::string& filesystems)
{
    std::ifstream in(filesystems);
    std::string line;
    while (std::getline(in, line)) {
        const auto tab = line.rfind('\t');
        if ((tab == std::string::npos ? line : line.substr(tab + 1)) == kernel_name)
            return true;
    }
    return false;
}

std::optional<dev_t> device_number(const iokit::device_names& names, const std::string& bsd_name)
{
    auto number = names.device_number(bsd_name);
    if (!number)
        return std::nullopt;
    return ::makedev(number->first, number->second);
}

// The mounts of a device number in the mount table, the latest first.
std::vector<volumes::mount_record> mounts_of(dev_t device, const std::string& mountinfo)
{
    std::error_code ec;
    const auto table = volumes::mount_table::read(mountinfo, ec);
    std::vector<volumes::mount_record> found;
    for (const auto& r : table.records())
        if (r.major == ::major(device) && r.minor == ::minor(device))
            found.push_back(r);
    std::reverse(found.begin(), found.end());
    return found;
}

std::optional<std::string> user_name(uid_t uid, gid_t& gid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found)
        return std::nullopt;
    gid = pw.pw_gid;
    return std::string(pw.pw_name);
}

// Unmounts one mount: its folder's parent is reached without following a
// link, and the mount found there must be the one the table names.
int unmount_record(const volumes::mount_record& record, bool force)
{
    const fs::path point(record.mount_point);
    if (record.mount_point == "/" || !point.has_filename())
        return EBUSY;
    fd_guard parent(open_absolute_folder(point.parent_path().string()));
    if (parent.get() < 0)
        return errno;
    const std::string base = point.filename().string();
    struct statx sx {};
    if (::statx(parent.get(), base.c_str(), AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &sx) != 0)
        return errno;
    if (!(sx.stx_mask & STATX_MNT_ID) || sx.stx_mnt_id != static_cast<std::uint64_t>(record.id))
        return ESTALE;  // something else is there now: leave it alone
    const std::string target = fd_path(parent.get()) + "/" + base;
    if (::umount2(target.c_str(), UMOUNT_NOFOLLOW | (force ? MNT_FORCE : 0)) == 0)
        return 0;
    // Most local file systems (ext4, xfs, ...) refuse even a forced unmount
    // while a process uses them: a forced one then detaches the mount, which
    // leaves the tree at once; the file system itself is let go when its
    // last user does.
    if (force && errno == EBUSY && ::umount2(target.c_str(), UMOUNT_NOFOLLOW | MNT_DETACH) == 0)
        return 0;
    return errno;
}

// Removes the folder of a mount point when it lies in one of the suite's
// mount roots (the suite made it), and only when it is an empty folder.
void remove_made_folder(const std::string& mount_point, const request_places& places)
{
    for (const auto* root : {&places.media_root, &places.private_root}) {
        if (root->empty() || !volumes::path_has_prefix(mount_point, *root) || mount_point == *root)
            continue;
        const fs::path point(mount_point);
        // Only <root>/<user>/<label>.
        if (point.parent_path().parent_path() != fs::path(*root))
            continue;
        fd_guard parent(open_absolute_folder(point.parent_path().string()));
        if (parent.get() >= 0)
            ::unlinkat(parent.get(), point.filename().c_str(), AT_REMOVEDIR);
    }
}

bool is_loop(const std::string& name)
{
    return name.rfind("loop", 0) == 0;
}

int detach_loop(const std::string& disk, const request_places& places)
{
    fd_guard fd(::open((places.dev_folder + "/" + disk).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0)
        return errno;
    return ::ioctl(fd.get(), LOOP_CLR_FD, 0) == 0 ? 0 : errno;
}

// The USB device a disk hangs from, as a sysfs folder with a "remove"
// attribute; none for a disk on another bus.
std::optional<fs::path> usb_device_of(const std::string& disk, const std::string& sysfs_root)
{
    std::error_code ec;
    fs::path p = fs::canonical(fs::path(sysfs_root) / "class/block" / disk / "device", ec);
    if (ec)
        return std::nullopt;
    for (; p.has_relative_path() && p != p.root_path(); p = p.parent_path()) {
        // A USB device (not an interface) has idVendor and a remove attribute.
        if (fs::exists(p / "idVendor", ec) && fs::exists(p / "remove", ec))
            return p;
    }
    return std::nullopt;
}

}  // namespace

request_places::request_places() : media_root(VELMORA_MEDIA_ROOT), private_root(VELMORA_PRIVATE_MOUNT_ROOT) {}

volume_identity identify_volume(const std::string& bsd_name, const request_places& places)
{
    const auto tags = iokit::make_blkid_probe(places.dev_folder, places.sysfs_root)(bsd_name);
    volume_identity id;
    id.type = tags.string("TYPE").value_or("");
    id.label = tags.string("LABEL").value_or("");
    id.uuid = tags.string("UUID").value_or("");
    return id;
}

std::optional<mountable_type> mountable(const std::string& blkid_type)
{
    struct row {
        const char* blkid;
        mountable_type type;
    };
    static constexpr row table[] = {
        {"ext2", {"ext2", false}},       {"ext3", {"ext3", false}},       {"ext4", {"ext4", false}},
        {"xfs", {"xfs", false}},         {"btrfs", {"btrfs", false}},     {"f2fs", {"f2fs", false}},
        {"vfat", {"vfat", true}},        {"exfat", {"exfat", true}},      {"hfsplus", {"hfsplus", true}},
        {"hfs", {"hfs", true}},          {"ntfs", {"ntfs3", true}},       {"iso9660", {"iso9660", true}},
        {"udf", {"udf", true}},
    };
    for (const auto& r : table)
        if (blkid_type == r.blkid)
            return r.type;
    return std::nullopt;
}

std::string mount_folder_name(const std::string& label, const std::string& fallback)
{
    std::string name = label;
    std::replace(name.begin(), name.end(), '/', '_');
    std::replace(name.begin(), name.end(), '\0', '_');
    if (name.empty() || name == "." || name == "..")
        return fallback;
    return name;
}

request_result mount_volume(const std::string& bsd_name, const mount_options& options, const request_places& places)
{
    const iokit::device_names names(places.sysfs_root);
    const auto device = names.exists(bsd_name) ? device_number(names, bsd_name) : std::nullopt;
    if (!device)
        return failure(ENOENT, "no such disk: " + bsd_name);
    const auto id = identify_volume(bsd_name, places);
    if (id.type.empty())
        return failure(EINVAL, bsd_name + " holds no file system");
    const auto type = mountable(id.type);
    if (!type)
        return failure(ENOTSUP, bsd_name + " holds " + id.type + ", which is not mounted here");
    if (!kernel_has_driver(type->kernel_name, places.filesystems))
        return failure(ENODEV, std::string("the kernel has no driver for ") + type->kernel_name);
    if (!mounts_of(*device, places.mountinfo).empty())
        return failure(EBUSY, bsd_name + " is mounted already");

    gid_t gid = 0;
    const auto user = user_name(options.for_user, gid);
    if (!user)
        return failure(EINVAL, "no user has the id " + std::to_string(options.for_user));
    const std::string root = options.private_mount ? places.private_root : places.media_root;
    fd_guard root_fd(open_or_make_absolute(root));
    if (root_fd.get() < 0)
        return failure(errno, root + ": " + errno_text(errno));
    fd_guard user_fd(open_or_make_folder(root_fd.get(), mount_folder_name(*user, "_"), 0755));
    if (user_fd.get() < 0)
        return failure(errno, root + "/" + *user + ": " + errno_text(errno));
    // A private mount is the user's alone: only they (and root) may pass
    // through their folder of the private root. The folder is changed
    // through the descriptor opened without following links.
    if (options.private_mount &&
        (::fchown(user_fd.get(), options.for_user, gid) != 0 || ::fchmod(user_fd.get(), 0700) != 0))
        return failure(errno, root + "/" + *user + ": " + errno_text(errno));

    // The first free folder name: missing, or an empty folder that nothing is
    // mounted on (a folder left behind by an earlier mount).
    const std::string base = mount_folder_name(id.label, id.uuid.empty() ? bsd_name : id.uuid);
    std::string name;
    int folder = -1;
    for (int n = 0; n < 1000 && folder < 0; ++n) {
        name = n == 0 ? base : base + " " + std::to_string(n);
        if (::mkdirat(user_fd.get(), name.c_str(), 0700) != 0 && errno != EEXIST)
            return failure(errno, root + "/" + *user + "/" + name + ": " + errno_text(errno));
        const int fd = ::openat(user_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat here {};
        struct stat above {};
        const bool empty_unmounted = ::fstat(fd, &here) == 0 && ::fstat(user_fd.get(), &above) == 0 &&
                                     here.st_dev == above.st_dev && is_empty_folder(fd);
        if (empty_unmounted && ::fchown(fd, options.for_user, gid) == 0)
            folder = fd;
        else
            ::close(fd);
    }
    if (folder < 0)
        return failure(EEXIST, "no free mount folder for " + base);
    fd_guard folder_fd(folder);

    std::string data;
    if (type->takes_owner)
        data = "uid=" + std::to_string(options.for_user) + ",gid=" + std::to_string(gid);
    unsigned long flags = MS_NOSUID | MS_NODEV | (options.read_only ? MS_RDONLY : 0);
    const std::string source = places.dev_folder + "/" + bsd_name;
    if (::mount(source.c_str(), fd_path(folder_fd.get()).c_str(), type->kernel_name, flags,
                data.empty() ? nullptr : data.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(user_fd.get(), name.c_str(), AT_REMOVEDIR);
        return failure(e, "mount of " + bsd_name + " failed: " + errno_text(e));
    }
    return request_result{0, {}, root + "/" + *user + "/" + name};
}

request_result unmount_volume(const std::string& bsd_name, bool force, const request_places& places)
{
    const iokit::device_names names(places.sysfs_root);
    const auto device = names.exists(bsd_name) ? device_number(names, bsd_name) : std::nullopt;
    if (!device)
        return failure(ENOENT, "no such disk: " + bsd_name);
    const auto records = mounts_of(*device, places.mountinfo);
    if (records.empty())
        return failure(EINVAL, bsd_name + " is not mounted");
    for (const auto& r : records) {
        if (const int e = unmount_record(r, force))
            return failure(e, "unmount of " + r.mount_point + " failed: " + errno_text(e));
        remove_made_folder(r.mount_point, places);
    }
    return {};
}

std::vector<std::string> descendants_deepest_first(const std::string& whole_disk, const std::string& sysfs_root)
{
    const iokit::device_names names(sysfs_root);
    std::vector<std::string> order;
    std::set<std::string> seen;
    // Depth-first, children before their parent; `seen` ends a holder cycle.
    std::function<void(const std::string&)> visit = [&](const std::string& name) {
        if (!seen.insert(name).second)
            return;
        std::vector<std::string> holders;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fs::path(sysfs_root) / "class/block" / name / "holders", ec))
            holders.push_back(e.path().filename().string());
        std::sort(holders.begin(), holders.end());
        std::vector<std::string> children = name == whole_disk ? names.partitions(name) : std::vector<std::string>{};
        children.insert(children.end(), holders.begin(), holders.end());
        for (const auto& c : children)
            visit(c);
        order.push_back(name);
    };
    visit(whole_disk);
    return order;
}

request_result eject_disk(const std::string& bsd_name, bool force, const request_places& places)
{
    const iokit::device_names names(places.sysfs_root);
    const std::string disk = names.whole_disk(bsd_name);
    if (disk.empty())
        return failure(ENOENT, "no such disk: " + bsd_name);
    for (const auto& name : descendants_deepest_first(disk, places.sysfs_root)) {
        const auto device = device_number(names, name);
        if (!device)
            continue;
        for (const auto& r : mounts_of(*device, places.mountinfo)) {
            if (const int e = unmount_record(r, force))
                return failure(e, "unmount of " + r.mount_point + " failed: " + errno_text(e));
            remove_made_folder(r.mount_point, places);
        }
    }
    if (is_loop(disk)) {
        if (const int e = detach_loop(disk, places))
            return failure(e, "detaching " + disk + " failed: " + errno_text(e));
        return {};
    }
    if (iokit::sysfs::number(fs::path(places.sysfs_root) / "class/block" / disk / "removable").value_or(0) == 1) {
        fd_guard fd(::open((places.dev_folder + "/" + disk).c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
        if (fd.get() >= 0 && ::ioctl(fd.get(), CDROMEJECT, 0) == 0)
            return {};
    }
    if (auto usb = usb_device_of(disk, places.sysfs_root)) {
        std::ofstream remove(*usb / "remove");
        remove << "1\n";
        remove.flush();
        if (remove)
            return {};
        return failure(EIO, "powering off " + disk + " failed");
    }
    return failure(ENOTSUP, disk + " can be neither ejected nor powered off");
}

namespace {

// Runs a label tool with a fixed environment and argument vector; its exit
// status, or -1 when it could not run or did not exit.
int run_label_tool(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    char path_env[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang_env[] = "LC_ALL=C";
    char* env[] = {path_env, lang_env, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int e = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    if (e != 0)
        return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) != pid) {
        if (errno != EINTR)
            return -1;  // reaped by the system already: how it ended is unknown
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

request_result rename_volume(const std::string& bsd_name, const std::string& name, const request_places& places)
{
    if (name.empty() || name.find('\0') != std::string::npos || name.size() >= FSLABEL_MAX)
        return failure(EINVAL, "not a volume name");
    const iokit::device_names names(places.sysfs_root);
    const auto device = names.exists(bsd_name) ? device_number(names, bsd_name) : std::nullopt;
    if (!device)
        return failure(ENOENT, "no such disk: " + bsd_name);
    const auto records = mounts_of(*device, places.mountinfo);
    if (!records.empty()) {
        const auto& r = records.front();
        const fs::path point(r.mount_point);
        fd_guard parent(open_absolute_folder(point.parent_path().string()));
        if (!parent)
            return failure(errno, r.mount_point + ": " + errno_text(errno));
        fd_guard root(r.mount_point == "/" ? ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                                            : ::openat(parent.get(), point.filename().c_str(),
                                                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct statx sx {};
        if (!root || ::statx(root.get(), "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0 ||
            sx.stx_mnt_id != static_cast<std::uint64_t>(r.id))
            return failure(ESTALE, r.mount_point + " is not the volume's mount");
        char label[FSLABEL_MAX] = {};
        name.copy(label, sizeof label - 1);
        if (::ioctl(root.get(), FS_IOC_SETFSLABEL, label) != 0) {
            const int e = errno == ENOTTY ? ENOTSUP : errno;
            return failure(e, "renaming the mounted volume " + bsd_name + " failed: " + errno_text(e));
        }
        return {};
    }
    struct tool {
        const char* type;
        const char* program;
        bool claims_itself;       // opens the volume with O_EXCL itself
        std::size_t longest_name;  // in bytes; 0: the tool itself refuses a longer one
    };
    // e2label cuts a longer name to 16 bytes and still succeeds: such a name
    // is refused here, so that a rename never reports a name it did not set.
    static constexpr tool tools[] = {
        {"ext2", "/usr/sbin/e2label", false, 16},  {"ext3", "/usr/sbin/e2label", false, 16},
        {"ext4", "/usr/sbin/e2label", false, 16},  {"vfat", "/usr/sbin/fatlabel", false, 0},
        {"exfat", "/usr/sbin/exfatlabel", true, 0},
    };
    const auto id = identify_volume(bsd_name, places);
    const tool* found = nullptr;
    for (const auto& t : tools)
        if (id.type == t.type)
            found = &t;
    if (!found)
        return failure(ENOTSUP, bsd_name + " holds " + (id.type.empty() ? "no file system" : id.type) +
                                    ", which cannot be renamed while not mounted");
    if (found->longest_name && name.size() > found->longest_name)
        return failure(ENAMETOOLONG, "the name is longer than " + id.type + " allows (" +
                                         std::to_string(found->longest_name) + " bytes)");
    // Held while the tool writes: the kernel refuses a mount of the volume.
    // A tool that claims the volume itself would be refused by ours; its own
    // claim keeps mounts out then.
    const std::string node = places.dev_folder + "/" + bsd_name;
    fd_guard claim(found->claims_itself ? -1 : ::open(node.c_str(), O_RDONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC));
    if (!found->claims_itself && !claim)
        return failure(errno, bsd_name + " is in use: " + errno_text(errno));
    const int status = run_label_tool({found->program, node, name});
    if (status != 0)
        return failure(EIO, std::string(found->program) + " ended with status " + std::to_string(status));
    return {};
}

std::unique_ptr<exclusive_claim> exclusive_claim::take(const std::string& bsd_name, const request_places& places,
                                                       std::error_code& ec)
{
    const iokit::device_names names(places.sysfs_root);
    const std::string disk = names.whole_disk(bsd_name);
    const auto device = disk.empty() ? std::nullopt : device_number(names, disk);
    if (!device) {
        ec = std::make_error_code(std::errc::no_such_file_or_directory);
        return nullptr;
    }
    // Read-only: the claim is the O_EXCL, not access to the data.
    const int fd = ::open((places.dev_folder + "/" + disk).c_str(), O_RDONLY | O_EXCL | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec = std::error_code(errno, std::generic_category());
        return nullptr;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != *device) {
        ::close(fd);
        ec = std::make_error_code(std::errc::no_such_device);
        return nullptr;
    }
    ec.clear();
    return std::unique_ptr<exclusive_claim>(new exclusive_claim(disk, fd));
}

exclusive_claim::~exclusive_claim()
{
    ::close(fd_);
}

}  // namespace diskarb
