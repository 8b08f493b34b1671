#include "platform/copyfile/copyfile.h"

#include "platform/foundation/file_descriptor.h"
#include "platform/foundation/folder_walk.h"

#include <acl/libacl.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/acl.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace copyfile {
namespace {

using Fd = ns::FileDescriptor;

// errno kept across cleanup calls that may change it.
struct SaveErrno {
    int value = errno;
    ~SaveErrno() { errno = value; }
};

int fail(int error)
{
    errno = error;
    return -1;
}

std::string parent_of(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string name_of(const std::string& path)
{
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A name beside `target` that nothing holds yet: the caller makes the item
// with an exclusive call and asks again on EEXIST.
std::string temporary_beside(const std::string& target)
{
    thread_local std::mt19937_64 random{std::random_device{}()};
    char suffix[20];
    std::snprintf(suffix, sizeof suffix, "%012llx", static_cast<unsigned long long>(random() & 0xffffffffffffULL));
    std::string name = name_of(target);
    if (name.size() > 200) name.resize(200);
    return parent_of(target) + "/." + name + ".vlcopy-" + suffix;
}

// Makes an item at a temporary name beside the target with `make` (which
// must fail with EEXIST when the name is taken); the name, or empty.
template <class Make>
std::string make_temporary(const std::string& target, Make make)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = temporary_beside(target);
        if (make(name) == 0) return name;
        if (errno != EEXIST) return {};
    }
    errno = EEXIST;
    return {};
}

// Puts the finished temporary item in the target's place: never over an
// existing target with `excl`.
int put_in_place(const std::string& temporary, const std::string& target, std::uint32_t flags)
{
    const unsigned how = (flags & excl) ? RENAME_NOREPLACE : 0;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), how) == 0) return 0;
    SaveErrno keep;
    ::unlink(temporary.c_str());
    return -1;
}

// The whole value of an attribute of a descriptor (or a path, not
// following a final link).
bool read_attribute(int fd, const std::string& path, const char* name, std::string& value)
{
    for (;;) {
        ssize_t size = fd >= 0 ? ::fgetxattr(fd, name, nullptr, 0) : ::lgetxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) return false;
        value.resize(static_cast<std::size_t>(size));
        ssize_t got = fd >= 0 ? ::fgetxattr(fd, name, value.data(), value.size())
                              : ::lgetxattr(path.c_str(), name, value.data(), value.size());
        if (got >= 0) {
            value.resize(static_cast<std::size_t>(got));
            return true;
        }
        if (errno != ERANGE) return false;
    }
}

bool list_attributes(int fd, const std::string& path, std::vector<std::string>& names)
{
    std::string buffer;
    for (;;) {
        ssize_t size = fd >= 0 ? ::flistxattr(fd, nullptr, 0) : ::llistxattr(path.c_str(), nullptr, 0);
        if (size < 0) {
            if (errno == ENOTSUP) return true;
            return false;
        }
        if (size == 0) return true;
        buffer.resize(static_cast<std::size_t>(size));
        ssize_t got = fd >= 0 ? ::flistxattr(fd, buffer.data(), buffer.size())
                              : ::llistxattr(path.c_str(), buffer.data(), buffer.size());
        if (got >= 0) {
            buffer.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno != ERANGE) return false;
    }
    for (std::size_t at = 0; at < buffer.size();) {
        std::size_t end = buffer.find('\0', at);
        if (end == std::string::npos) end = buffer.size();
        if (end > at) names.push_back(buffer.substr(at, end - at));
        at = end + 1;
    }
    return true;
}

int set_attribute(int fd, const std::string& path, const std::string& name, const std::string& value)
{
    return fd >= 0 ? ::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0)
                   : ::lsetxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0);
}

// The attributes of the source on the target: the source's first, then the
// names the source lacks are removed, so a target never goes without the
// attributes while the new ones are not there yet. `want` picks the names;
// a target made by this copy (`fresh`) has none to remove.
template <class Want>
int copy_attributes(int in, const std::string& from, int out, const std::string& to, Want want, bool fresh)
{
    std::vector<std::string> names;
    if (!list_attributes(in, from, names)) return -1;
    std::set<std::string> kept;
    for (const auto& name : names) {
        if (!want(name)) continue;
        std::string value;
        if (!read_attribute(in, from, name.c_str(), value)) {
            if (errno == ENODATA) continue;  // removed meanwhile
            return -1;
        }
        if (set_attribute(out, to, name, value) != 0) return -1;
        kept.insert(name);
    }
    // A fresh item has no attributes of its own.
    if (fresh) return 0;
    std::vector<std::string> present;
    if (!list_attributes(out, to, present)) return -1;
    for (const auto& name : present) {
        if (!want(name) || kept.count(name)) continue;
        const int r = out >= 0 ? ::fremovexattr(out, name.c_str()) : ::lremovexattr(to.c_str(), name.c_str());
        if (r != 0 && errno != ENODATA) return -1;
    }
    return 0;
}

struct AclHolder {
    acl_t acl = nullptr;
    explicit AclHolder(acl_t a) : acl(a) {}
    ~AclHolder()
    {
        if (acl) acl_free(acl);
    }
    AclHolder(const AclHolder&) = delete;
    AclHolder& operator=(const AclHolder&) = delete;
};

bool acls_unsupported(int error) { return error == ENOTSUP || error == ENOSYS; }

// The POSIX ACLs of `in` on `out` (both open files or folders), through
// libacl: the access ACL always (one the mode bits say alone removes the
// target's extended entries, an inherited ACL included), and for a folder
// the default ACL, or none. A volume without ACLs on either side is fine
// as long as the source has nothing beyond its mode bits.
int copy_acls(int in, int out, bool folder)
{
    AclHolder access(acl_get_fd(in));
    if (!access.acl) return acls_unsupported(errno) ? 0 : -1;
    const bool extended = acl_equiv_mode(access.acl, nullptr) != 0;
    if (acl_set_fd(out, access.acl) != 0 && (extended || !acls_unsupported(errno))) return -1;
    if (!folder) return 0;
    const std::string source = "/proc/self/fd/" + std::to_string(in);
    const std::string target = "/proc/self/fd/" + std::to_string(out);
    AclHolder inherited(acl_get_file(source.c_str(), ACL_TYPE_DEFAULT));
    if (!inherited.acl) return acls_unsupported(errno) ? 0 : -1;
    if (acl_entries(inherited.acl) > 0) return acl_set_file(target.c_str(), ACL_TYPE_DEFAULT, inherited.acl);
    if (acl_delete_def_file(target.c_str()) != 0 && !acls_unsupported(errno) && errno != ENODATA) return -1;
    return 0;
}

// Owner and group where the caller may give them: the super-user always;
// anyone else keeps what chown allows and goes on without the rest.
int copy_owner(int out, const std::string& to, const struct stat& st)
{
    const int r = out >= 0 ? ::fchown(out, st.st_uid, st.st_gid) : ::lchown(to.c_str(), st.st_uid, st.st_gid);
    if (r == 0) return 0;
    if (errno != EPERM || ::geteuid() == 0) return -1;
    if (out >= 0)
        (void)::fchown(out, static_cast<uid_t>(-1), st.st_gid);
    else
        (void)::lchown(to.c_str(), static_cast<uid_t>(-1), st.st_gid);
    return 0;
}

int copy_times(int out, const std::string& to, const struct stat& st)
{
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (out >= 0) return ::futimens(out, times);
    return ::utimensat(AT_FDCWD, to.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

constexpr unsigned copied_inode_flags = FS_NODUMP_FL | FS_IMMUTABLE_FL | FS_APPEND_FL;

}  // namespace

int copy_inode_flags(int in, int out)
{
    unsigned source = 0;
    if (::ioctl(in, FS_IOC_GETFLAGS, &source) != 0) return (errno == ENOTTY || errno == ENOTSUP) ? 0 : -1;
    source &= copied_inode_flags;
    unsigned target = 0;
    if (::ioctl(out, FS_IOC_GETFLAGS, &target) != 0) {
        if (source == 0 && (errno == ENOTTY || errno == ENOTSUP)) return 0;
        return -1;
    }
    const unsigned wanted = (target & ~copied_inode_flags) | source;
    if (wanted == target) return 0;
    return ::ioctl(out, FS_IOC_SETFLAGS, &wanted);
}

namespace {

// Everything but the inode flags and the times, on an open target (or a
// path for a link). Mode goes after the owner (chown clears set-id bits)
// and before the access ACL (which sets the group bits).
int copy_metadata(int in, const std::string& from, int out, const std::string& to, const struct stat& st,
                  std::uint32_t flags, bool is_link, bool fresh = false)
{
    if (flags & stat) {
        if (copy_owner(out, to, st) != 0) return -1;
        if (!is_link && ::fchmod(out, st.st_mode & 07777) != 0) return -1;
    }
    // The attributes that hold ACLs are never copied by name: libacl
    // carries the ACLs themselves, on every file system.
    bool aclNamed = true;
    if (flags & xattr) {
        aclNamed = false;
        const auto want = [&aclNamed](const std::string& n) {
            if (!is_acl_attribute(n)) return true;
            aclNamed = true;
            return false;
        };
        if (copy_attributes(in, from, out, to, want, fresh) != 0) return -1;
    }
    // A fresh target without an inherited ACL needs the source's only when
    // the source has one beyond its mode bits, which its attribute list
    // then names.
    const bool plain = (flags & plain_target) && fresh && (flags & xattr) && !aclNamed;
    if ((flags & acl) && !is_link && in >= 0 && out >= 0 && !plain) {
        struct stat target {};
        if (::fstat(out, &target) != 0) return -1;
        if (copy_acls(in, out, S_ISDIR(target.st_mode)) != 0) return -1;
    }
    return 0;
}

int copy_range_by_hand(int in, int out, off_t from, off_t end)
{
    std::vector<char> buffer(std::min<off_t>(end - from, 1 << 20));
    while (from < end) {
        const auto want = static_cast<std::size_t>(std::min<off_t>(end - from, static_cast<off_t>(buffer.size())));
        const ssize_t got = ::pread(in, buffer.data(), want, from);
        if (got < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        if (got == 0) return 0;  // the file shrank meanwhile
        for (ssize_t put = 0; put < got;) {
            const ssize_t w = ::pwrite(out, buffer.data() + put, static_cast<std::size_t>(got - put), from + put);
            if (w < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            put += w;
        }
        from += got;
    }
    return 0;
}

// The kernel's copy of a range where it still copies between the two
// volumes (`range`, turned false at its first refusal), else by hand.
int copy_range(int in, int out, off_t from, off_t end, std::atomic<bool>& range)
{
    while (from < end) {
        if (!range.load(std::memory_order_relaxed)) return copy_range_by_hand(in, out, from, end);
        loff_t a = from, b = from;
        const ssize_t n = ::copy_file_range(in, &a, out, &b, static_cast<std::size_t>(end - from), 0);
        if (n > 0) {
            from += n;
            continue;
        }
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP) range = false;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == ETXTBSY)
            return copy_range_by_hand(in, out, from, end);
        return -1;
    }
    return 0;
}

// The data of `in` into the empty file `out`: shared extents where the
// volume allows, else the data regions with the holes left as holes. The
// hints turn false once the volumes refuse to share extents or to copy
// ranges, so the rest of a tree does not ask again.
int copy_data(int in, int out, const struct stat& st, copy_hints& hints)
{
    if (st.st_size == 0) return 0;
    if (hints.clone.load(std::memory_order_relaxed)) {
        if (::ioctl(out, FICLONE, in) == 0) return 0;
        if (errno == EOPNOTSUPP || errno == EXDEV || errno == EINVAL || errno == ENOTTY) hints.clone = false;
    }
    const off_t size = st.st_size;
    const bool sparse = static_cast<off_t>(st.st_blocks) * 512 < size;
    if (!sparse) {
        // Reserving the space finds a full volume before any byte is
        // written; for a few blocks the call costs more than it saves.
        if (size >= (1 << 16) && ::fallocate(out, 0, 0, size) != 0 && errno != EOPNOTSUPP && errno != ENOSYS)
            return -1;
        return copy_range(in, out, 0, size, hints.range);
    }
    {
        off_t at = 0;
        while (at < size) {
            off_t data_at = ::lseek(in, at, SEEK_DATA);
            if (data_at < 0) {
                if (errno == ENXIO) break;  // only a hole is left
                if (errno != EINVAL) return -1;
                data_at = at;  // no hole search: all of it is data
            }
            off_t hole_at = ::lseek(in, data_at, SEEK_HOLE);
            if (hole_at < 0) {
                if (errno != EINVAL) return -1;
                hole_at = size;
            }
            hole_at = std::min(hole_at, size);
            if (copy_range(in, out, data_at, hole_at, hints.range) != 0) return -1;
            at = hole_at;
        }
    }
    return ::ftruncate(out, size);
}

// What the walk of a recursive copy shares.
struct Walk {
    std::uint32_t flags = 0;
    const status_callback* status = nullptr;
    std::string* note = nullptr;
    // Files with several links already copied: source identity to target.
    std::map<std::pair<dev_t, ino_t>, std::string> linked;
    // Target folders that the paths in `linked` go through, held until the
    // walk ends.
    std::vector<Fd> held;
    // The folders held while their items are copied, by descriptor: the
    // paths they were reached by, which notes and the callback show.
    std::map<int, std::string> heldNames;
    // Set once the callback ended the copy: the folders above only unwind.
    bool quitting = false;
    copy_hints hints;
    bool recursive() const { return (flags & copyfile::recursive) != 0; }
};

// The path that a path through a held folder stands for.
std::string shown(const Walk& walk, const std::string& path)
{
    static const std::string prefix = "/proc/self/fd/";
    if (path.compare(0, prefix.size(), prefix) != 0) return path;
    const auto slash = path.find('/', prefix.size());
    const auto known = walk.heldNames.find(std::atoi(path.c_str() + prefix.size()));
    if (known == walk.heldNames.end()) return path;
    return known->second + (slash == std::string::npos ? std::string() : path.substr(slash));
}

// Names a held folder while it lives.
struct HeldName {
    HeldName(Walk& walk, int fd, const std::string& path) : walk_(walk), fd_(fd)
    {
        walk_.heldNames[fd] = shown(walk, path);
    }
    ~HeldName() { walk_.heldNames.erase(fd_); }
    HeldName(const HeldName&) = delete;
    HeldName& operator=(const HeldName&) = delete;

private:
    Walk& walk_;
    int fd_;
};

void add_note(Walk& walk, const std::string& line)
{
    if (walk.note) *walk.note += line + "\n";
}

int copy_file(const std::string& from, const std::string& to, const struct stat& st, Walk& walk)
{
    const std::uint32_t flags = walk.flags;
    if (walk.recursive() && st.st_nlink > 1) {
        auto known = walk.linked.find({st.st_dev, st.st_ino});
        if (known != walk.linked.end()) {
            std::string temporary = make_temporary(to, [&](const std::string& name) {
                return ::link(known->second.c_str(), name.c_str());
            });
            if (temporary.empty()) return -1;
            return put_in_place(temporary, to, flags);
        }
    }
    const int follow = (flags & nofollow) == nofollow ? O_NOFOLLOW : 0;
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | follow));
    if (in.get() < 0) return -1;

    if (!(flags & data)) {
        // Metadata onto the existing target only.
        Fd out(::open(to.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
        if (out.get() < 0) return -1;
        if (copy_metadata(in.get(), from, out.get(), to, st, flags, false) != 0) return -1;
        if ((flags & stat) && copy_times(out.get(), to, st) != 0) return -1;
        if ((flags & stat) && copy_inode_flags(in.get(), out.get()) != 0) return -1;
        return 0;
    }
    // A target that does not exist yet is made under its own name (made
    // here, exclusively, so a failure removes only what this copy made);
    // an existing one is replaced by a temporary file only when complete.
    Fd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    std::string temporary;
    if (!out) {
        if (errno != EEXIST || (flags & excl)) return -1;
        temporary = make_temporary(to, [&](const std::string& name) {
            out.reset(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
            return out.get() < 0 ? -1 : 0;
        });
        if (temporary.empty()) return -1;
    }
    const std::string& written = temporary.empty() ? to : temporary;
    auto discard = [&] {
        SaveErrno keep;
        out.reset();
        ::unlink(written.c_str());
        return -1;
    };
    if (copy_data(in.get(), out.get(), st, walk.hints) != 0) return discard();
    if (copy_metadata(in.get(), from, out.get(), written, st, flags, false, true) != 0) return discard();
    if ((flags & stat) && copy_times(out.get(), written, st) != 0) return discard();
    if (!temporary.empty() && put_in_place(temporary, to, flags) != 0) return -1;
    if ((flags & stat) && copy_inode_flags(in.get(), out.get()) != 0) return -1;
    if (walk.recursive() && st.st_nlink > 1) walk.linked.emplace(std::make_pair(st.st_dev, st.st_ino), to);
    return 0;
}

int copy_link(const std::string& from, const std::string& to, const struct stat& st, Walk& walk)
{
    const std::uint32_t flags = walk.flags;
    if (!(flags & data)) {
        if (copy_metadata(-1, from, -1, to, st, flags, true) != 0) return -1;
        return (flags & stat) ? copy_times(-1, to, st) : 0;
    }
    std::string text;
    int error = 0;
    if (!read_link(from, text, error)) return fail(error);
    if (flags & excl) {
        struct stat there {};
        if (::lstat(to.c_str(), &there) == 0) return fail(EEXIST);
    }
    std::string temporary =
        make_temporary(to, [&](const std::string& name) { return ::symlink(text.c_str(), name.c_str()); });
    if (temporary.empty()) return -1;
    if (copy_metadata(-1, from, -1, temporary, st, flags, true) != 0 ||
        ((flags & stat) && copy_times(-1, temporary, st) != 0)) {
        SaveErrno keep;
        ::unlink(temporary.c_str());
        return -1;
    }
    return put_in_place(temporary, to, flags);
}

// FIFOs and device nodes: made anew (devices only by the super-user, as
// mknod demands).
int copy_node(const std::string& from, const std::string& to, const struct stat& st, Walk& walk)
{
    const std::uint32_t flags = walk.flags;
    if (flags & data) {
        if (flags & excl) {
            struct stat there {};
            if (::lstat(to.c_str(), &there) == 0) return fail(EEXIST);
        }
        std::string temporary = make_temporary(to, [&](const std::string& name) {
            return ::mknod(name.c_str(), (st.st_mode & S_IFMT) | 0600, st.st_rdev);
        });
        if (temporary.empty()) return -1;
        if (copy_metadata(-1, from, -1, temporary, st, flags & ~stat, true) != 0 ||
            ((flags & stat) && (copy_owner(-1, temporary, st) != 0 ||
                                ::fchmodat(AT_FDCWD, temporary.c_str(), st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0 ||
                                copy_times(-1, temporary, st) != 0))) {
            SaveErrno keep;
            ::unlink(temporary.c_str());
            return -1;
        }
        return put_in_place(temporary, to, flags);
    }
    if (copy_metadata(-1, from, -1, to, st, flags & ~stat, true) != 0) return -1;
    if (flags & stat) {
        if (copy_owner(-1, to, st) != 0 || ::fchmodat(AT_FDCWD, to.c_str(), st.st_mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        return copy_times(-1, to, st);
    }
    return 0;
}

int copy_item(const std::string& from, const std::string& to, Walk& walk, bool top);

int ask(Walk& walk, int kind, int stage, const std::string& from, const std::string& to)
{
    // Without a callback every error ends the copy.
    if (!walk.status || !*walk.status) return stage == stage_error ? answer_quit : answer_continue;
    SaveErrno keep;
    return (*walk.status)(kind, stage, shown(walk, from), shown(walk, to));
}

// The folder's metadata after its contents, so that its times stay.
int finish_folder(const std::string& from, const std::string& to, const struct stat& st, std::uint32_t flags)
{
    const int follow = (flags & nofollow) == nofollow ? O_NOFOLLOW : 0;
    Fd in(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | follow));
    if (in.get() < 0) return -1;
    Fd out(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (out.get() < 0) return -1;
    if (copy_metadata(in.get(), from, out.get(), to, st, flags, false) != 0) return -1;
    if (flags & stat) {
        if (copy_times(out.get(), to, st) != 0) return -1;
        if (copy_inode_flags(in.get(), out.get()) != 0) return -1;
    }
    return 0;
}

int copy_folder(const std::string& from, const std::string& to, const struct stat& st, Walk& walk, bool top)
{
    struct stat there {};
    if (::lstat(to.c_str(), &there) == 0) {
        if (walk.flags & excl) return fail(EEXIST);
        if (!S_ISDIR(there.st_mode)) return fail(ENOTDIR);
    } else if (errno != ENOENT) {
        return -1;
    } else if (::mkdir(to.c_str(), 0700) != 0) {
        return -1;
    }
    if (walk.recursive()) {
        // Both folders are held while their items are copied, each opened
        // without following a link (the top source as the flags say), and
        // every item is named through them: a folder that is swapped for a
        // link meanwhile leads nowhere else.
        const int follow = top && (walk.flags & nofollow) != nofollow ? 0 : O_NOFOLLOW;
        Fd fromFolder(::open(from.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | follow));
        if (fromFolder.get() < 0) return -1;
        Fd toFolder(::open(to.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
        if (toFolder.get() < 0) return -1;
        const HeldName fromName(walk, fromFolder.get(), from), toName(walk, toFolder.get(), to);
        std::vector<std::string> names;
        {
            Fd fd(::openat(fromFolder.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (fd.get() < 0) return -1;
            std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
            if (!dir) return -1;
            fd.release();  // the stream owns it now
            errno = 0;
            while (const dirent* entry = ::readdir(dir.get())) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") names.push_back(name);
                errno = 0;
            }
            if (errno != 0) return -1;
        }
        std::sort(names.begin(), names.end());
        const std::size_t linkedBefore = walk.linked.size();
        for (const auto& name : names) {
            if (copy_item(ns::pathInHeldFolder(fromFolder.get(), name), ns::pathInHeldFolder(toFolder.get(), name), walk,
                          false) != 0)
                return -1;
        }
        if (walk.linked.size() != linkedBefore) walk.held.push_back(std::move(toFolder));
        if (ask(walk, recurse_dir_cleanup, stage_start, from, to) == answer_quit) return fail(ECANCELED);
    }
    if (finish_folder(from, to, st, walk.flags) != 0) return -1;
    if (walk.recursive() && ask(walk, recurse_dir_cleanup, stage_finish, from, to) == answer_quit)
        return fail(ECANCELED);
    return 0;
}

int copy_item(const std::string& from, const std::string& to, Walk& walk, bool top)
{
    struct stat st {};
    const bool follow = top && (walk.flags & nofollow) != nofollow;
    const int got = follow ? ::stat(from.c_str(), &st) : ::lstat(from.c_str(), &st);
    const bool folder = got == 0 && S_ISDIR(st.st_mode);
    const int kind = folder ? recurse_dir : recurse_file;
    if (walk.recursive()) {
        const int answer = ask(walk, kind, stage_start, from, to);
        if (answer == answer_skip) return 0;
        if (answer == answer_quit) {
            walk.quitting = true;
            return fail(ECANCELED);
        }
    }
    int result = got;
    if (result == 0) {
        switch (st.st_mode & S_IFMT) {
        case S_IFDIR: result = copy_folder(from, to, st, walk, top); break;
        case S_IFREG: result = copy_file(from, to, st, walk); break;
        case S_IFLNK: result = copy_link(from, to, st, walk); break;
        case S_IFIFO:
        case S_IFCHR:
        case S_IFBLK: result = copy_node(from, to, st, walk); break;
        default:
            add_note(walk, "skipped socket '" + shown(walk, from) + "': a socket cannot be copied");
            if (walk.recursive() && !(walk.status && *walk.status)) return 0;
            result = fail(ENOTSUP);
            break;
        }
    }
    if (!walk.recursive()) return result;
    if (result != 0) {
        if (walk.quitting) return -1;
        const int error = errno;
        if (ask(walk, kind, stage_error, from, to) == answer_continue) return 0;
        walk.quitting = true;
        return fail(error);
    }
    if (!folder && ask(walk, kind, stage_finish, from, to) == answer_quit) return fail(ECANCELED);
    return 0;
}

}  // namespace

bool is_acl_attribute(const std::string& name)
{
    return name.rfind("system.posix_acl_", 0) == 0 || name == "trusted.SGI_ACL_FILE" ||
           name == "trusted.SGI_ACL_DEFAULT";
}

bool list_attributes(const std::string& path, std::vector<std::string>& names)
{
    return list_attributes(-1, path, names);
}

bool read_attribute(const std::string& path, const std::string& name, std::string& value)
{
    return read_attribute(-1, path, name.c_str(), value);
}

bool read_link(const std::string& path, std::string& text, int& error)
{
    std::string buffer(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
        if (n < 0) {
            error = errno;
            return false;
        }
        if (static_cast<std::size_t>(n) < buffer.size()) {
            buffer.resize(static_cast<std::size_t>(n));
            break;
        }
        buffer.resize(buffer.size() * 2);
    }
    if (buffer.empty()) {
        error = ENOENT;
        return false;
    }
    text = std::move(buffer);
    return true;
}

int copy_open_file(int in, int out, const struct ::stat& st, std::uint32_t flags, copy_hints& hints)
{
    if ((flags & data) && copy_data(in, out, st, hints) != 0) return -1;
    if (copy_metadata(in, std::string(), out, std::string(), st, flags, false, true) != 0) return -1;
    return (flags & stat) ? copy_times(out, std::string(), st) : 0;
}

int copy(const std::string& from, const std::string& to, std::uint32_t flags, const status_callback& status,
         std::string* note)
{
    Walk walk;
    walk.flags = flags;
    walk.status = &status;
    walk.note = note;
    return copy_item(from, to, walk, true);
}

}  // namespace copyfile
