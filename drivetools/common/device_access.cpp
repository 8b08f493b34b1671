/*
 * Finds out who uses a block device and opens it for writing under the kernel's exclusive claim.
 * The use checks turn a name or path into a list of nodes, the device first and then a whole
 * disk's partitions, and match it against the mount table and the sysfs holders. Their answer
 * describes only the moment it was read, so an empty one does not replace the claim: that comes
 * from the O_EXCL open in open_for_writing, which run_claimed goes through too. No state is kept
 * between calls.
 */
#include "drivetools/common/device_access.h"

#include "platform/iokit/device_names.h"
#include "platform/ipc/peer_credentials.h"
#include "platform/volumes/mount_table.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <utility>

namespace device_access {

namespace {

// A node whose uses are looked for: its kernel name (empty when sysfs does
// not know it) and its device number.
struct target {
    std::string name;
    std::optional<std::pair<unsigned, unsigned>> number;
};

// Compares whole comma-separated items: "rw" is found in "rw,relatime" but not inside a longer
// option that merely contains those letters.
bool has_option(const std::string& options, const char* name) {
    std::istringstream in(options);
    std::string item;
    while (std::getline(in, item, ','))
        if (item == name)
            return true;
    return false;
}

std::vector<std::string> holders_of(const std::string& sysfs_root, const std::string& name) {
    std::vector<std::string> out;
    const std::string folder = sysfs_root + "/class/block/" + name + "/holders";
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return out;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string holder = entry->d_name;
        if (holder != "." && holder != "..")
            out.push_back(holder);
    }
    ::closedir(dir);
    // readdir promises no order; sorting makes the order of the reported holders repeatable.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<device_use> uses_of(const std::vector<target>& targets, const sources& from) {
    std::vector<device_use> uses;
    std::error_code ec;
    const auto table = volumes::mount_table::read(from.mountinfo, ec);
    for (const auto& m : table.records()) {
        for (const auto& t : targets) {
            const bool by_number = t.number && t.number->first == m.major && t.number->second == m.minor;
            // The node comparison catches file systems such as btrfs, whose mountinfo line carries
            // an anonymous device number instead of the disk's.
            const bool by_node = !t.name.empty() && m.source == iokit::raw_device_path(t.name);
            if (!by_number && !by_node)
                continue;
            device_use use;
            use.what = device_use::kind::mounted;
            use.name = t.name;
            use.mount_point = m.mount_point;
            // Both lists must say rw: a read-only bind mount of a writable superblock, or a
            // read-write mount of a read-only one, cannot be written through.
            use.writable = has_option(m.mount_options, "rw") && has_option(m.fs_options, "rw");
            uses.push_back(std::move(use));
            // One mount record gives at most one use, even when several targets match it.
            break;
        }
    }
    for (const auto& t : targets) {
        if (t.name.empty())
            continue;
        for (auto& holder : holders_of(from.sysfs_root, t.name)) {
            device_use use;
            use.what = device_use::kind::held;
            use.name = t.name;
            use.holder = std::move(holder);
            uses.push_back(std::move(use));
        }
    }
    return uses;
}

std::vector<target> targets_for(const iokit::device_names& names, std::string_view name) {
    std::vector<target> targets{{std::string(name), names.device_number(name)}};
    if (!names.is_partition(name))
        for (const auto& part : names.partitions(name))
            targets.push_back({part, names.device_number(part)});
    return targets;
}

// A retry replaces errno with that of the second call, and its success gives a descriptor without
// the O_DIRECT that the caller asked for.
int open_with(const open_call& call, const std::string& path, int flags, mode_t mode) {
    int fd = call(path.c_str(), flags, mode);
    // tmpfs and some FUSE file systems refuse O_DIRECT.
    if (fd < 0 && errno == EINVAL && (flags & O_DIRECT))
        fd = call(path.c_str(), flags & ~O_DIRECT, mode);
    return fd;
}

}  // namespace

std::string device_use::reason() const {
    return what == kind::mounted ? "mounted at " + mount_point : "held by " + holder;
}

std::vector<device_use> device_uses(std::string_view name, const sources& from) {
    const iokit::device_names names(from.sysfs_root);
    if (!names.exists(name))
        return {};
    return uses_of(targets_for(names, name), from);
}

std::vector<device_use> path_uses(const std::string& path, const sources& from) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    const iokit::device_names names(from.sysfs_root);
    const std::string name = names.name_for_device_number(major(st.st_rdev), minor(st.st_rdev));
    // Without a sysfs name the mounts can still be matched by number, but neither partitions nor
    // holders can be looked up.
    if (name.empty())
        return uses_of({{"", std::make_pair(major(st.st_rdev), minor(st.st_rdev))}}, from);
    return uses_of(targets_for(names, name), from);
}

std::string device_opener::reason() const {
    return program + " (process " + std::to_string(pid) + ")";
}

std::vector<device_opener> path_openers(const std::string& path, const sources& from) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return {};
    // Openers are matched by device number, not by path, so a process that opened the disk through
    // another node or link is found too.
    std::vector<dev_t> devices{st.st_rdev};
    const iokit::device_names names(from.sysfs_root);
    const std::string name = names.name_for_device_number(major(st.st_rdev), minor(st.st_rdev));
    if (!name.empty() && !names.is_partition(name))
        for (const auto& part : names.partitions(name))
            if (const auto number = names.device_number(part))
                devices.push_back(makedev(number->first, number->second));
    std::vector<device_opener> openers;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return openers;
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Keeps only entries that are numbers throughout: "4242" passes, while "self" stops at its
        // first letter and yields 0.
        if (pid <= 0 || *end != '\0' || pid == self)
            continue;
        const std::string fds = std::string("/proc/") + entry->d_name + "/fd";
        DIR* dir = ::opendir(fds.c_str());
        bool opens = false;
        // Ends at the first match, so a process is listed once however many descriptors it has on
        // the disk. A null dir (the process has exited or may not be read) skips the loop.
        while (dir && !opens) {
            const dirent* fd = ::readdir(dir);
            if (!fd)
                break;
            struct stat open {};
            // stat follows the link under /proc to the open file itself, so st_rdev is the number
            // of the device behind the descriptor.
            opens = fd->d_name[0] != '.' && ::stat((fds + "/" + fd->d_name).c_str(), &open) == 0 &&
                    S_ISBLK(open.st_mode) &&
                    std::find(devices.begin(), devices.end(), open.st_rdev) != devices.end();
        }
        if (dir)
            ::closedir(dir);
        if (opens)
            openers.push_back({static_cast<pid_t>(pid), ipc::processProgramName(static_cast<pid_t>(pid))});
    }
    ::closedir(proc);
    std::sort(openers.begin(), openers.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
    return openers;
}

std::optional<device_use> first_writable_mount(const std::vector<device_use>& uses) {
    for (const auto& use : uses)
        if (use.what == device_use::kind::mounted && use.writable)
            return use;
    return std::nullopt;
}

int claim_flags(mode_t type) {
    return S_ISBLK(type) ? O_EXCL : 0;
}

int open_for_writing(const std::string& path, int flags, mode_t mode, const open_call& call) {
    const open_call open = call ? call : open_call([](const char* p, int f, mode_t m) { return ::open(p, f, m); });
    flags |= O_CLOEXEC;
    struct stat st {};
    // A path that cannot be looked at, such as an image still to be created, counts as unclaimed
    // here and is checked again after the open.
    const bool claimed = ::stat(path.c_str(), &st) == 0 && S_ISBLK(st.st_mode);
    const int fd = open_with(open, path, flags | (claimed ? O_EXCL : 0), mode);
    if (fd < 0 || claimed)
        return fd;
    // The node was not a block device when looked at: make sure that what
    // was opened is not one now, or take the claim after all.
    struct stat opened {};
    // A failed fstat also leads to the second open, since nothing then shows that the node is not
    // a block device.
    if (::fstat(fd, &opened) == 0 && !S_ISBLK(opened.st_mode))
        return fd;
    ::close(fd);
    return open_with(open, path, flags | O_EXCL, mode);
}

bool run_claimed(const std::string& path, tool_claim claim, const std::function<void()>& run) {
    // The destructor lets the claim go whether run returns or throws. After a failed open it
    // closes nothing, so errno stays as the open left it.
    struct held_claim {
        int fd;
        ~held_claim() {
            if (fd >= 0)
                ::close(fd);
        }
    } held{open_for_writing(path, O_RDWR)};
    if (held.fd < 0)
        return false;
    if (claim == tool_claim::its_own) {
        ::close(held.fd);
        // Without this the destructor would close the same number again, which by then may belong
        // to another file opened during run.
        held.fd = -1;
    }
    run();
    return true;
}

std::uint64_t max_transfer_bytes(dev_t device, std::uint64_t fallback, const std::string& sysfs_root) {
    const iokit::device_names names(sysfs_root);
    const std::string name = names.name_for_device_number(major(device), minor(device));
    if (name.empty())
        return fallback;
    // The queue folder belongs to the whole disk, so sdb1 is read through sdb.
    const std::string disk = names.whole_disk(name);
    std::ifstream in(sysfs_root + "/class/block/" + (disk.empty() ? name : disk) + "/queue/max_sectors_kb");
    unsigned long long kb = 0;
    // The file counts in KiB: 128 gives 131072 bytes. Zero or unreadable text gives the fallback.
    if (in >> kb && kb > 0)
        return kb * 1024;
    return fallback;
}

bool flush_device(const std::string& path)
{
    // fsync needs no write access, and no claim is taken. O_NOFOLLOW makes a path whose last
    // element is a symbolic link return false.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    const bool flushed = ::fsync(fd) == 0;
    ::close(fd);
    return flushed;
}

}  // namespace device_access
