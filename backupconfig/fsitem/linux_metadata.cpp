/*
 * Reads and writes the inode flags and POSIX ACLs of an item through descriptors instead of
 * repeated path lookups. A call that takes a path first opens it with O_PATH, which pins the
 * inode, then reaches that same inode through its /proc/self/fd link: the flag ioctls by reopening
 * it, libacl by taking the link as a path. The flag and text ACL functions return 0 or an errno
 * value, while the entry list at the end reports through an error_code and throws on an entry it
 * cannot read.
 */
#include "backupconfig/fsitem/linux_metadata.h"

#include "backupconfig/fsitem/acl_entry.h"

#include "backupconfig/fsitem/property.h"
#include "platform/foundation/file_descriptor.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/acl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

namespace KT::FS::linux_metadata {
namespace {

// The Linux flags the suite's word carries, and where.
struct flag_pair {
    unsigned long linux_flag;
    std::uint32_t suite_flag;
};
// The same pairs serve both directions. A new pair also has to be added to suite_kept, or
// write_flags refuses its bit.
constexpr flag_pair kept_flags[] = {
    {FS_NODUMP_FL, flag_bits::nodump},
    {FS_IMMUTABLE_FL, flag_bits::system_immutable},
    {FS_APPEND_FL, flag_bits::system_append},
};
constexpr std::uint32_t suite_kept = flag_bits::nodump | flag_bits::system_immutable | flag_bits::system_append;

using ns::FileDescriptor;

// The item itself, never a link's target: an O_PATH descriptor and its
// type. errno on failure.
int open_item(const std::string& path, int& fd, mode_t& type, bool follow = false)
{
    // With O_PATH, O_NOFOLLOW yields a descriptor of the link itself rather than an error, and no
    // permission to read the item is needed.
    fd = ::open(path.c_str(), O_PATH | (follow ? 0 : O_NOFOLLOW) | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the fstat error is saved first.
        const int err = errno;
        ::close(fd);
        fd = -1;
        return err;
    }
    type = st.st_mode & S_IFMT;
    return 0;
}

// The descriptor's own inode through /proc: the kernel follows this link
// to exactly the inode the descriptor holds.
std::string proc_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A descriptor the flag ioctls accept, opened for reading from the O_PATH
// one (without blocking on a FIFO or taking a terminal; only files and
// folders reach here, so no driver sees the ioctl).
int reopen_for_ioctl(int path_fd, mode_t type)
{
    // O_NOFOLLOW must stay out here, as the /proc entry is itself a link that has to be followed.
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (type == S_IFDIR)
        flags |= O_DIRECTORY;
    return ::open(proc_path(path_fd).c_str(), flags);
}

// The item's O_PATH descriptor and, for a file or folder, a descriptor the
// flag ioctls take (invalid for other kinds of item).
int open_for_flags(const std::string& path, FileDescriptor& item, FileDescriptor& open)
{
    int fd = -1;
    mode_t type = 0;
    if (int err = open_item(path, fd, type))
        return err;
    // The owner takes the descriptor before the type test, so the early return cannot leak it.
    // That return is 0 with `open` invalid, which callers have to check.
    item.reset(fd);
    if (type != S_IFREG && type != S_IFDIR)
        return 0;
    open.reset(reopen_for_ioctl(fd, type));
    return open.valid() ? 0 : errno;
}

bool no_flag_support(int err) { return err == ENOTTY || err == ENOTSUP || err == EINVAL; }

// Frees a libacl ACL on every way out of a scope, exceptions included. Copying is off because two
// guards would free the same ACL twice.
struct acl_guard {
    explicit acl_guard(acl_t a) : acl(a) {}
    ~acl_guard()
    {
        if (acl)
            acl_free(acl);
    }
    acl_guard(const acl_guard&) = delete;
    acl_guard& operator=(const acl_guard&) = delete;
    acl_t acl;
};

// Ids are written as numbers, so the text does not depend on the user and group names known to
// this machine.
std::optional<std::string> acl_text(acl_t acl)
{
    char* text = acl_to_any_text(acl, nullptr, '\n', TEXT_NUMERIC_IDS);
    if (!text)
        return std::nullopt;
    std::string out(text);
    acl_free(text);
    if (!out.empty() && out.back() != '\n')
        out += '\n';
    return out;
}

}  // namespace

int read_flags(const std::string& path, std::uint32_t& flags)
{
    flags = 0;
    FileDescriptor item, open;
    if (int err = open_for_flags(path, item, open))
        return err;
    if (!open.valid())
        return 0;
    // The kernel fills an int here, although the request's macro names a long.
    int linux_flags = 0;
    if (::ioctl(open.get(), FS_IOC_GETFLAGS, &linux_flags) != 0)
        return no_flag_support(errno) ? 0 : errno;
    for (const auto& pair : kept_flags)
        if (static_cast<unsigned long>(linux_flags) & pair.linux_flag)
            flags |= pair.suite_flag;
    return 0;
}

// A non-folder is an error here, not a plain no: kinds without a flag descriptor meet the first
// ENOTDIR, regular files the one after fstat. A volume without such flags gives 0 with `folds`
// false.
int folder_folds_case(const std::string& folder, bool& folds)
{
    folds = false;
    FileDescriptor item, open;
    if (int err = open_for_flags(folder, item, open))
        return err;
    if (!open.valid())
        return ENOTDIR;
    struct stat s {};
    if (::fstat(open.get(), &s) != 0)
        return errno;
    if (!S_ISDIR(s.st_mode))
        return ENOTDIR;
    int linux_flags = 0;
    if (::ioctl(open.get(), FS_IOC_GETFLAGS, &linux_flags) != 0)
        return no_flag_support(errno) ? 0 : errno;
    folds = (static_cast<unsigned long>(linux_flags) & FS_CASEFOLD_FL) != 0;
    return 0;
}

// Replaces the kept flags and preserves the rest. If the inode has FS_NODUMP_FL and FS_NOATIME_FL
// and `flags` is flag_bits::system_immutable, the new word holds FS_IMMUTABLE_FL and
// FS_NOATIME_FL. Bits outside suite_kept are refused before the item is opened.
int write_flags(const std::string& path, std::uint32_t flags)
{
    if (flags & ~suite_kept)
        return ENOTSUP;
    FileDescriptor item, open;
    if (int err = open_for_flags(path, item, open))
        return err;
    // An item of a kind without flags already has none, so a request for zero succeeds.
    if (!open.valid())
        return flags == 0 ? 0 : ENOTSUP;
    int current = 0;
    if (::ioctl(open.get(), FS_IOC_GETFLAGS, &current) != 0)
        return (no_flag_support(errno) && flags == 0) ? 0 : errno;
    // Going through unsigned keeps a set top bit from being sign-extended into the upper half of a
    // 64-bit long.
    unsigned long wanted = static_cast<unsigned long>(static_cast<unsigned>(current));
    for (const auto& pair : kept_flags) {
        wanted &= ~pair.linux_flag;
        if (flags & pair.suite_flag)
            wanted |= pair.linux_flag;
    }
    int next = static_cast<int>(wanted);
    if (next == current)
        return 0;
    if (::ioctl(open.get(), FS_IOC_SETFLAGS, &next) != 0)
        return errno;
    return 0;
}

// An absent `access` means that the mode bits say it all, an absent `default_` that there are no
// default entries. A volume without ACLs gives 0 with both absent.
int read_acls(const std::string& path, acl_texts& acls)
{
    acls = {};
    int fd = -1;
    mode_t type = 0;
    if (int err = open_item(path, fd, type))
        return err;
    FileDescriptor item(fd);
    if (type == S_IFLNK)
        return 0;
    // libacl gets a path because its descriptor calls do not work on an O_PATH descriptor.
    const std::string proc = proc_path(fd);
    acl_guard access(acl_get_file(proc.c_str(), ACL_TYPE_ACCESS));
    if (!access.acl)
        return (errno == ENOTSUP || errno == ENODATA) ? 0 : errno;
    if (acl_equiv_mode(access.acl, nullptr) != 0)
        acls.access = acl_text(access.acl);
    if (type == S_IFDIR) {
        acl_guard def(acl_get_file(proc.c_str(), ACL_TYPE_DEFAULT));
        if (!def.acl)
            return (errno == ENOTSUP || errno == ENODATA) ? 0 : errno;
        // A folder without a default ACL yields an ACL of no entries, not a null.
        if (acl_entries(def.acl) > 0)
            acls.default_ = acl_text(def.acl);
    }
    return 0;
}

// The texts are the full wanted state: an absent access ACL is cut back to the mode, and an absent
// default ACL is removed from a folder.
int write_acls(const std::string& path, const acl_texts& acls)
{
    int fd = -1;
    mode_t type = 0;
    if (int err = open_item(path, fd, type))
        return err;
    FileDescriptor item(fd);
    if (type == S_IFLNK)
        return ELOOP;
    const std::string proc = proc_path(fd);
    if (acls.access) {
        // Parsing does not prove an ACL complete: a text with a named user but no mask parses, yet
        // acl_valid rejects it. Nothing has been changed by then.
        acl_guard acl(acl_from_text(acls.access->c_str()));
        if (!acl.acl || acl_valid(acl.acl) != 0)
            return EINVAL;
        if (acl_set_file(proc.c_str(), ACL_TYPE_ACCESS, acl.acl) != 0)
            return errno;
    } else {
        // The mode's own ACL: the kernel keeps no extended entries then.
        struct stat st {};
        if (::fstat(fd, &st) != 0)
            return errno;
        acl_guard acl(acl_from_mode(st.st_mode));
        if (!acl.acl)
            return errno;
        if (acl_set_file(proc.c_str(), ACL_TYPE_ACCESS, acl.acl) != 0 && errno != ENOTSUP)
            return errno;
    }
    if (type != S_IFDIR)
        return acls.default_ ? ENOTDIR : 0;
    if (acls.default_) {
        acl_guard acl(acl_from_text(acls.default_->c_str()));
        if (!acl.acl || acl_valid(acl.acl) != 0)
            return EINVAL;
        if (acl_set_file(proc.c_str(), ACL_TYPE_DEFAULT, acl.acl) != 0)
            return errno;
    } else if (acl_delete_def_file(proc.c_str()) != 0 && errno != ENOTSUP && errno != ENODATA) {
        return errno;
    }
    return 0;
}

}  // namespace KT::FS::linux_metadata

namespace KT::FS {
namespace {

[[noreturn]] void entry_failure(int error, const char* what)
{
    throw std::system_error(error, std::generic_category(), what);
}

// Appends the ACL's entries with the given inheritance flags.
void append_entries(acl_t acl, std::uint32_t flags, std::vector<acl_entry>& out)
{
    acl_entry_t native = nullptr;
    for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &native) == 1; which = ACL_NEXT_ENTRY) {
        acl_tag_t tag = ACL_UNDEFINED_TAG;
        if (acl_get_tag_type(native, &tag) != 0) entry_failure(errno, "failed to get ACE type");
        acl_permset_t perms = nullptr;
        if (acl_get_permset(native, &perms) != 0) entry_failure(errno, "failed to get ACE flags");
        acl_entry entry;
        entry.allow = 1;
        entry.flags = flags;
        entry.tag = static_cast<std::int32_t>(tag);
        if (acl_get_perm(perms, ACL_READ) == 1) entry.permissions |= acl_perm_read;
        // POSIX has no separate right for appending, so write grants both: rw- gives 0x101 | 0x202
        // | 0x404 = 0x707.
        if (acl_get_perm(perms, ACL_WRITE) == 1) entry.permissions |= acl_perm_write | acl_perm_append;
        if (acl_get_perm(perms, ACL_EXECUTE) == 1) entry.permissions |= acl_perm_execute;
        entry.id = ACL_UNDEFINED_ID;
        switch (tag) {
        case ACL_USER_OBJ: entry.kind = acl_kind_user; break;
        case ACL_GROUP_OBJ: entry.kind = acl_kind_group; break;
        case ACL_MASK:
        case ACL_OTHER: entry.kind = acl_kind_none; break;
        case ACL_USER:
        case ACL_GROUP: {
            entry.kind = tag == ACL_USER ? acl_kind_user : acl_kind_group;
            void* qualifier = acl_get_qualifier(native);
            if (!qualifier) entry_failure(errno, "failed to get ACE identity");
            // The id is copied out before the qualifier, which libacl allocated for this call, is
            // freed.
            entry.id = *static_cast<const id_t*>(qualifier);
            acl_free(qualifier);
            break;
        }
        default: entry_failure(EINVAL, "ACE type is undefined");
        }
        out.push_back(entry);
    }
}

}  // namespace

// Unlike in read_acls, a volume without ACLs is an error here, so a caller can tell it from an
// item that has none.
std::vector<acl_entry> read_acl(const std::string& path, std::error_code& error, bool no_follow)
{
    error.clear();
    std::vector<acl_entry> entries;
    int fd = -1;
    mode_t type = 0;
    if (int err = linux_metadata::open_item(path, fd, type, !no_follow)) {
        error.assign(err, std::generic_category());
        return entries;
    }
    ns::FileDescriptor item(fd);
    if (type == S_IFLNK) return entries;  // a link itself has no ACL
    const std::string proc = linux_metadata::proc_path(fd);
    // libacl answers a volume without ACLs with the mode's ACL: the
    // attribute call tells that volume apart.
    if (::getxattr(proc.c_str(), "system.posix_acl_access", nullptr, 0) < 0 && errno == ENOTSUP) {
        error.assign(ENOTSUP, std::generic_category());
        return entries;
    }
    {
        linux_metadata::acl_guard access(acl_get_file(proc.c_str(), ACL_TYPE_ACCESS));
        if (!access.acl) {
            error.assign(errno, std::generic_category());
            return entries;
        }
        if (acl_equiv_mode(access.acl, nullptr) != 0) append_entries(access.acl, 0, entries);
    }
    if (type == S_IFDIR) {
        linux_metadata::acl_guard inherited(acl_get_file(proc.c_str(), ACL_TYPE_DEFAULT));
        if (!inherited.acl) {
            error.assign(errno, std::generic_category());
            // The access entries are dropped too, so that an error does not come with half a list.
            entries.clear();
            return entries;
        }
        // The flags come to 0x4 | 0x8 | 0x20 = 0x2C, which sets these entries apart from the
        // access entries with 0.
        append_entries(inherited.acl,
                       acl_flag_file_inherit | acl_flag_directory_inherit | acl_flag_only_inherit, entries);
    }
    return entries;
}

// Changes the identity alone; the entry's rights, flags and tag stay as they were.
void xattr_guid_to_id(acl_entry& identity, const std::array<std::uint8_t, 16>& guid)
{
    identity.kind = acl_kind_unresolved;
    identity.id = acl_unresolved_id;
    identity.guid = guid;
}

}  // namespace KT::FS
