/*
 * Reads and writes the properties of file-system items on Linux through one table of objects,
 * indexed by identifier. property() picks an entry, and its get or set switches on the identifier
 * held in its descriptor. Type, size, owner and time reads go through item_statx, flags and ACLs
 * through linux_metadata, and volume facts through statvfs and the mount helpers. Reasons for
 * failure reach the caller's optional slot by way of store. The entries hold nothing but their
 * descriptor, so no state passes from one call to the next; callers that write several properties
 * must follow the ranks.
 */
#include "backupconfig/fsitem/property.h"

#include "backupconfig/fsitem/linux_metadata.h"
#include "base/filesystem.h"
#include "base/text_utils.h"
#include "base/utilities.h"
#include "base/volume_uuid_path.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>

namespace KT::FS {

namespace detail {
// Defined out of line so that the vtables of these interfaces have one home here instead of a copy
// in every file that includes the header.
PlatformSecurityInformation::~PlatformSecurityInformation() = default;
PlatformVolumeIdentifier::~PlatformVolumeIdentifier() = default;
property_base::~property_base() = default;

namespace {
// The null forms give default-constructed wrappers a real object to point at. The security one is
// no POSIXSecurityInformation, so write_security turns it down with empty_value_error. The volume
// one is never valid, so two default VolumeIdentifiers compare unequal, even one with itself.
struct NullSecurityInformation final : PlatformSecurityInformation {};
struct NullVolumeIdentifier final : PlatformVolumeIdentifier {
    bool valid() const override { return false; }
    bool equals(const PlatformVolumeIdentifier&) const override { return false; }
};
const std::shared_ptr<PlatformSecurityInformation>& null_security()
{
    // A function-local static is built on first use, and safely so under concurrent first calls.
    // Wrappers made while other globals are being initialised therefore find it ready.
    static const std::shared_ptr<PlatformSecurityInformation> instance = std::make_shared<NullSecurityInformation>();
    return instance;
}
const std::shared_ptr<PlatformVolumeIdentifier>& null_volume_identifier()
{
    static const std::shared_ptr<PlatformVolumeIdentifier> instance = std::make_shared<NullVolumeIdentifier>();
    return instance;
}
}  // namespace
}  // namespace detail

SecurityInformation::SecurityInformation() : platform_(detail::null_security()) {}
VolumeIdentifier::VolumeIdentifier() : platform_(detail::null_volume_identifier()) {}

// Checks the validity of the other side only; VolumeIdentifier::operator== has already checked
// this one. The fsid decides when both sides have one, otherwise the device number does: {fsid 7,
// device 3} equals {fsid 0, device 3} but not {fsid 9, device 3}.
bool POSIXVolumeIdentifier::equals(const detail::PlatformVolumeIdentifier& other) const
{
    // Fails for the null form or any other platform type, which then counts as a different volume.
    const auto* posix = dynamic_cast<const POSIXVolumeIdentifier*>(&other);
    if (!posix || !posix->valid())
        return false;
    if (fsid != 0 && posix->fsid != 0)
        return fsid == posix->fsid;
    return device == posix->device;
}

namespace {
std::shared_ptr<KT::Error> make_shared_error(std::int64_t code, const char* message)
{
    return std::make_shared<KT::Error>(fs_error_domain, code, KT::localized_string(message));
}
}  // namespace

const std::shared_ptr<KT::Error>& unspecified_error()
{
    // Callers receive a pointer to this one object, since store copies the pointer and not the
    // error behind it.
    static const auto e = make_shared_error(-999999, "Unknown error.");
    return e;
}
const std::shared_ptr<KT::Error>& not_implemented_error()
{
    static const auto e = make_shared_error(not_implemented_code, "Property is not implemented.");
    return e;
}
const std::shared_ptr<KT::Error>& empty_value_error()
{
    static const auto e =
        make_shared_error(empty_value_code, "Property value was empty, or conversion resulted in an empty value.");
    return e;
}
std::shared_ptr<KT::Error> access_error(int error_number)
{
    // Made anew for each failure because the code varies, unlike the shared errors above.
    return std::make_shared<KT::Error>(KT::system_error_domain, error_number,
                                       KT::localized_string("Could not access Item information."));
}
std::shared_ptr<KT::Error> make_property_error(const path& item)
{
    return std::make_shared<KT::Error>(fs_error_domain, -999998, kestrune::u8string(item.native()));
}

property_readonly_error::property_readonly_error(property_id id)
    : std::invalid_argument("Property is readonly: " + std::to_string(static_cast<int>(id)))
{
}

std::string parent_path_text(const std::string& text)
{
    // Root is its own parent, and the early return also keeps back() off an empty string.
    if (text.empty() || text == "/")
        return text;
    std::string t = text;
    // One trailing slash goes, no more: "/a/b/" becomes "/a/b" and gives "/a", while "a//" becomes
    // "a/" and gives "a".
    if (t.back() == '/')
        t.pop_back();
    const auto last = t.rfind('/');
    if (last == std::string::npos)
        return {};
    // For "/x" the last slash is at 0, and substr(0, 0) would give an empty relative path instead
    // of the root.
    if (last == 0)
        return "/";
    return t.substr(0, last);
}

namespace {

using id = property_id;
// Batch writes apply higher ranks first, so ranks just above INT_MIN come last. The order is: rank
// 0 entries, creation and modification dates (+5), access and metadata dates (+4), security (+2),
// user-immutable and the flag word (+1), and system-immutable at the very end. An immutable inode
// refuses changes of times, owner and mode, so a flag set any earlier would make the remaining
// writes fail.
constexpr std::int32_t rank_base = INT_MIN;

// Without a slot the error is dropped. A success never clears the slot, so a caller that reuses
// one must reset it before the next call to tell old errors from new.
void store(error_slot slot, std::shared_ptr<KT::Error> error)
{
    if (slot)
        *slot = std::move(error);
}

// statx of the item itself (a final symbolic link is not followed); errno.
int item_statx(const path& p, unsigned mask, struct statx& sx)
{
    // AT_NO_AUTOMOUNT keeps a mere look at an automount point from mounting it. The mask is a
    // request: the call can succeed without filling an optional field, which stx_mask then shows.
    if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, mask, &sx) != 0)
        return errno;
    return 0;
}

time_point to_time_point(const struct statx_timestamp& t)
{
    // Sub-microsecond digits are cut off: 2 s and 3500 ns make 2000003500 ns, which gives 2000003.
    return (static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec) / 1000;
}

struct timespec to_timespec(time_point microseconds)
{
    struct timespec ts {};
    ts.tv_sec = microseconds / 1000000;
    ts.tv_nsec = (microseconds % 1000000) * 1000;
    // Division truncates toward zero, so times before 1970 leave a negative remainder, which the
    // kernel rejects. For -1 the seconds are 0 and the nanoseconds -1000; borrowing one second
    // gives -1 s and 999999000 ns, the same instant.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        ts.tv_sec -= 1;
    }
    return ts;
}

// A failed statx also gives false. The is_directory to is_socket reads therefore answer "no" for a
// missing item and store no error.
bool is_type(const path& p, mode_t type)
{
    struct statx sx {};
    return item_statx(p, STATX_TYPE, sx) == 0 && (sx.stx_mode & S_IFMT) == type;
}

property_id type_code(std::uint16_t mode)
{
    // Only the top four of the sixteen mode bits name the type: 0x81A4, a regular file with mode
    // 0644, leaves 0x8000 and gives is_file. The answer is the identifier of the matching yes/no
    // property, or null_property for an unknown type.
    switch (mode & 0xF000) {
    case 0x1000: return id::is_pipe;
    case 0x2000: return id::is_char_device;
    case 0x4000: return id::is_directory;
    case 0x6000: return id::is_block_device;
    case 0x8000: return id::is_file;
    case 0xA000: return id::is_link;
    case 0xC000: return id::is_socket;
    default: return id::null_property;
    }
}

// Either the real or the effective user id being 0 is enough. Capabilities are not consulted, so a
// process holding only those is treated as an ordinary caller.
bool is_root_caller() { return ::getuid() == 0 || ::geteuid() == 0; }

// The flag word of the item, or an errno.
int flags_of(const path& p, std::uint32_t& flags)
{
    return linux_metadata::read_flags(p.native().str(), flags);
}

std::any read_flag(const path& p, std::uint32_t bit)
{
    std::uint32_t flags = 0;
    // Unreadable flags count as clear, with no error; read attribute_flags instead when the reason
    // matters.
    if (flags_of(p, flags) != 0)
        return false;
    return (flags & bit) != 0;
}

// Sets or clears one flag bit; the super-user bits are dropped for an
// ordinary caller.
void write_flag(const path& p, std::uint32_t bit, bool on, error_slot error)
{
    std::uint32_t flags = 0;
    // Without the current word the other flags could not be preserved, so nothing is written.
    if (int err = flags_of(p, flags)) {
        store(error, access_error(err));
        return;
    }
    std::uint32_t next = on ? (flags | bit) : (flags & ~bit);
    // The super-user bits are taken from the current word, whatever was asked. With 0x20000 set,
    // an ordinary caller adding nodump (0x1) writes 0x20001. Asking for 0x20000 on a clear item
    // writes 0 and reports no error here, so the is_system_immutable write has to check the
    // outcome itself.
    if (!is_root_caller())
        next = (next & flag_bits::user_changeable) | (flags & ~flag_bits::user_changeable);
    if (int err = linux_metadata::write_flags(p.native().str(), next))
        store(error, access_error(err));
}

void write_time(const path& p, bool access, time_point value, error_slot error)
{
    struct timespec times[2];
    // Slot 0 is the access time and slot 1 the modification time. UTIME_OMIT leaves a time as it
    // is and makes the kernel ignore its tv_sec; the slot being written is then overwritten whole.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    times[access ? 0 : 1] = to_timespec(value);
    // The item's own times: reads describe a link itself, and so do writes.
    if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
        store(error, access_error(errno));
}

// The order matters: owner, removal of an old ACL, mode, new ACL. A change of owner can clear the
// setuid and setgid bits, so the mode has to follow it. A failure part way leaves the earlier
// steps in force.
void write_security(const path& p, const SecurityInformation& value, error_slot error)
{
    // A null platform pointer and the null form both end here, before anything on the item has
    // changed.
    const auto* posix = dynamic_cast<const POSIXSecurityInformation*>(value.platform().get());
    if (!posix) {
        store(error, empty_value_error());
        return;
    }
    if (::lchown(p.c_str(), posix->uid, posix->gid) != 0) {
        const int err = errno;
        // An ordinary caller normally cannot give an item to another user, so that failure is
        // tolerated: user 1000 restoring an item of user 0 keeps ownership, tries the group alone
        // (-1 means leave the owner) and goes on to the mode. For root, or a caller who is the
        // wanted owner already, the failure is real and ends the write.
        if (is_root_caller() || ::getuid() == posix->uid || ::geteuid() == posix->uid) {
            store(error, access_error(err));
            return;
        }
        (void)::lchown(p.c_str(), static_cast<uid_t>(-1), posix->gid);
    }
    struct statx sx {};
    if (int err = item_statx(p, STATX_TYPE, sx)) {
        store(error, access_error(err));
        return;
    }
    const bool link = (sx.stx_mode & S_IFMT) == S_IFLNK;
    // Null for the plain POSIX form, in which case both ACLs of the item are left untouched. An
    // absent text in the Linux form means something else: that ACL is to be removed.
    const auto* with_acls = dynamic_cast<const LinuxSecurityInformation*>(posix);
    linux_metadata::acl_texts acls;
    if (with_acls) {
        acls.access = with_acls->access_acl;
        acls.default_ = with_acls->default_acl;
    }
    // While an extended ACL is present, the group bits of a mode change its mask and not the
    // rights of the owning group, so the ACL has to go first. The same call also settles the
    // default ACL, which is why the later write_acls is skipped in this case.
    if (with_acls && !link && !acls.access) {
        // Back to the mode bits alone before the mode is set.
        if (int err = linux_metadata::write_acls(p.native().str(), acls)) {
            store(error, access_error(err));
            return;
        }
    }
    // A symbolic link has no mode of its own on Linux; one put in the item's
    // place since it was looked at is not followed either (EOPNOTSUPP).
    if (!link && ::fchmodat(AT_FDCWD, p.c_str(), posix->mode, AT_SYMLINK_NOFOLLOW) != 0) {
        store(error, access_error(errno));
        return;
    }
    // Written after the mode because an access ACL sets the permission bits from its own entries;
    // a mode applied later would alter the ACL's mask.
    if (with_acls && !link && acls.access) {
        if (int err = linux_metadata::write_acls(p.native().str(), acls))
            store(error, access_error(err));
    }
}

// One class serves every identifier, and the descriptor alone tells two entries apart. A new
// identifier needs a case in get, one in set if it can be written, and a table row at its own
// position.
class linux_property final : public detail::property_base {
public:
    linux_property(property_id which, std::int32_t rank, bool read_only)
        : descriptor_{static_cast<std::int32_t>(which), rank, read_only}
    {
    }
    const detail::property_descriptor& descriptor() const override { return descriptor_; }
    std::any get(const path& p, error_slot error) const override;
    void set(const path& p, const std::any& value, error_slot error) const override;

private:
    property_id which() const { return static_cast<property_id>(descriptor_.id); }
    detail::property_descriptor descriptor_;
};

std::any linux_property::get(const path& p, error_slot error) const
{
    namespace kfs = kestrune::filesystem::v1;
    struct statx sx {};
    // Fills the shared sx for the case at hand. On failure the reason is already stored, so the
    // case only has to return the empty box.
    const auto need = [&](unsigned mask) -> bool {
        if (int err = item_statx(p, mask, sx)) {
            store(error, access_error(err));
            return false;
        }
        return true;
    };
    switch (which()) {
    case id::item_size:
        if (!need(STATX_SIZE | STATX_BLOCKS))
            return {};
        // stx_blocks counts 512-byte units whatever the block size of the file system. A 10-byte
        // file in one 4096-byte block gives {10, 8, 512}, and a sparse file can occupy less than
        // its length.
        return size_info{sx.stx_size, sx.stx_blocks, 512};
    case id::item_name:
        // Taken from the path text alone, so it answers for an item that does not exist too.
        return kfs::last_component(p);
    case id::total_size: {
        if (!need(STATX_SIZE))
            return {};
        // Adds the attribute sizes to the logical length, not to the allocated space: 1000 bytes
        // with attributes of 24 and 40 give 1064.
        std::uint64_t total = sx.stx_size;
        for (const auto& entry : KT::list_xattrs(p.native().str(), false))
            total += static_cast<std::uint64_t>(entry.size);
        return total;
    }
    case id::is_directory: return is_type(p, S_IFDIR);
    case id::is_file: return is_type(p, S_IFREG);
    case id::is_link: return is_type(p, S_IFLNK);
    case id::is_char_device: return is_type(p, S_IFCHR);
    case id::is_block_device: return is_type(p, S_IFBLK);
    case id::is_pipe: return is_type(p, S_IFIFO);
    case id::is_socket: return is_type(p, S_IFSOCK);
    case id::is_volume: {
        if (!is_type(p, S_IFDIR))
            return false;
        std::error_code ec;
        const kfs::path mount = kfs::mount_point(p, ec);
        if (ec)
            return true;
        struct statx item {}, root {};
        // An inode number is unique only within its device, so both must match. A folder on device
        // 8:1 with inode 2 is a volume if its mount point has the same pair; a folder inside it
        // with inode 50 is not. statx fills in the device numbers without being asked for them.
        if (item_statx(p, STATX_INO, item) != 0 || item_statx(mount, STATX_INO, root) != 0)
            return false;
        // A device of 0:0 identifies nothing, so the path texts are compared instead.
        if (item.stx_dev_major != 0 || item.stx_dev_minor != 0)
            return item.stx_dev_major == root.stx_dev_major && item.stx_dev_minor == root.stx_dev_minor &&
                   item.stx_ino == root.stx_ino;
        return p.native().compare(mount.native(), 0) == 0;
    }
    case id::is_immutable: return read_flag(p, flag_bits::user_immutable);
    case id::is_system_immutable: return read_flag(p, flag_bits::system_immutable);
    case id::is_excluded_from_backup: return read_flag(p, flag_bits::nodump);
    case id::is_hidden: {
        const std::string name = kfs::last_component(p).native().str();
        if (!name.empty() && name[0] == '.')
            return true;
        return read_flag(p, flag_bits::hidden);
    }
    case id::creation_date:
        if (!need(STATX_BTIME))
            return {};
        // statx succeeds even where no birth time is kept, and the empty field would otherwise be
        // read as 1970.
        if (!(sx.stx_mask & STATX_BTIME)) {
            store(error, not_implemented_error());
            return {};
        }
        return to_time_point(sx.stx_btime);
    case id::content_access_date:
        if (!need(STATX_ATIME))
            return {};
        return to_time_point(sx.stx_atime);
    case id::content_modification_date:
        if (!need(STATX_MTIME))
            return {};
        return to_time_point(sx.stx_mtime);
    case id::metadata_modification_date:
        if (!need(STATX_CTIME))
            return {};
        return to_time_point(sx.stx_ctime);
    case id::attribute_flags: {
        // Only a check that the item can be reached, so that a missing one is reported with
        // statx's own errno.
        if (!need(STATX_TYPE))
            return {};
        std::uint32_t flags = 0;
        if (int err = flags_of(p, flags)) {
            store(error, access_error(err));
            return {};
        }
        return AttributeFlags{flags};
    }
    case id::hardlink_count:
        if (!need(STATX_NLINK))
            return {};
        return static_cast<std::uint64_t>(sx.stx_nlink);
    case id::item_type: {
        if (int err = item_statx(p, STATX_TYPE, sx)) {
            store(error, access_error(err));
            // Unlike the other cases, a failure here gives a boxed null_property and not the empty
            // box; has_value() does not reveal it, the slot does.
            return id::null_property;
        }
        return type_code(sx.stx_mode);
    }
    case id::parent_directory_path:
        return kfs::path(parent_path_text(p.native().str()));
    case id::security_info: {
        if (!need(STATX_UID | STATX_GID | STATX_MODE | STATX_TYPE))
            return {};
        // The mask drops the type bits: 0x81A4 becomes 0x1A4, which is 0644.
        auto info = std::make_shared<LinuxSecurityInformation>(sx.stx_uid, sx.stx_gid, sx.stx_mode & 0xfff);
        linux_metadata::acl_texts acls;
        // Unreadable ACLs fail the whole read. A result without them would look like "no ACL", and
        // writing it to another item would remove the ACLs there.
        if (int err = linux_metadata::read_acls(p.native().str(), acls)) {
            store(error, access_error(err));
            return {};
        }
        info->access_acl = std::move(acls.access);
        info->default_acl = std::move(acls.default_);
        return SecurityInformation(std::move(info));
    }
    case id::volume_path: {
        if (!need(STATX_TYPE))
            return {};
        // A link lies on the volume of the folder that holds it.
        const bool link = (sx.stx_mode & S_IFMT) == S_IFLNK;
        std::error_code ec;
        kfs::path mount = kfs::mount_point(link ? kfs::path(parent_path_text(p.native().str())) : p, ec);
        if (ec) {
            store(error, access_error(ec.value()));
            return {};
        }
        return mount;
    }
    case id::volume_size:
    case id::volume_size_free:
    case id::volume_is_readonly: {
        struct statvfs vfs {};
        // statvfs follows a final symbolic link, so for a link these three describe the volume of
        // its target, whereas volume_path describes the link's own.
        if (::statvfs(p.c_str(), &vfs) != 0) {
            store(error, access_error(errno));
            return {};
        }
        if (which() == id::volume_is_readonly)
            return (vfs.f_flag & ST_RDONLY) != 0;
        // f_bavail leaves out the blocks reserved for the super-user. Both counts are in f_frsize
        // units: 1000 blocks of 4096 give {4096000, 1000, 4096}.
        const std::uint64_t blocks = which() == id::volume_size ? vfs.f_blocks : vfs.f_bavail;
        return size_info{blocks * vfs.f_frsize, blocks, static_cast<std::uint32_t>(vfs.f_frsize)};
    }
    case id::volume_identifier: {
        struct statvfs vfs {};
        int err = 0;
        std::uint64_t fsid = 0;
        // Two independent sources, of which one is enough: a failed statvfs still leaves the
        // device number, and a failed lstat the fsid. The empty box comes back only when both
        // numbers are 0.
        if (::statvfs(p.c_str(), &vfs) == 0)
            fsid = vfs.f_fsid;
        else
            err = errno;
        std::int32_t device = 0;
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0)
            device = static_cast<std::int32_t>(st.st_dev);
        else
            err = errno;
        if (fsid == 0 && device == 0) {
            store(error, access_error(err));
            return {};
        }
        return VolumeIdentifier(std::make_shared<POSIXVolumeIdentifier>(fsid, device));
    }
    case id::volume_uuid: {
        std::error_code ec;
        kestrune::u8string uuid = kfs::detail::volume_uuid_for_path(p, ec);
        if (ec) {
            store(error, access_error(ec.value()));
            return {};
        }
        // The lookup worked but the volume has no UUID to offer, which is reported as a missing
        // property and not as an access failure.
        if (uuid.empty()) {
            store(error, not_implemented_error());
            return {};
        }
        return uuid;
    }
    case id::is_package: {
        std::error_code ec;
        const bool package = kfs::is_package(p, ec);
        // ENOTDIR is no failure here: an item that is not a folder still gets an answer.
        if (ec && ec.value() != ENOTDIR) {
            store(error, access_error(ec.value()));
            return {};
        }
        return package;
    }
    case id::is_mount_trigger: {
        std::error_code ec;
        const bool trigger = kfs::is_mount_trigger(p, ec);
        if (ec) {
            store(error, access_error(ec.value()));
            return {};
        }
        return trigger;
    }
    case id::volume_is_casesensitive: {
        // Linux decides case per folder: the names inside a folder (a
        // folder item's own content, the name of any other item in its
        // parent) ignore case only under the casefold flag.
        const path folder = is_type(p, S_IFDIR) ? p : p.parent_path();
        bool folds = false;
        // A bare relative name such as "a.txt" has an empty parent, which stands for the current
        // folder. An item that does not exist is no folder either, so its parent is asked and the
        // answer holds for a name yet to be created.
        if (const int err = linux_metadata::folder_folds_case(folder.empty() ? std::string(".") : folder.native().str(), folds)) {
            store(error, access_error(err));
            return {};
        }
        return !folds;
    }
    case id::is_extension_hidden:
    case id::localized_name:
    case id::uniform_type_identifier:
    case id::localized_type_description:
    case id::null_property:
        break;
    }
    // Reached through the break above and by a value the switch does not list. The switch has no
    // default, which lets the compiler point out an identifier added without a case.
    store(error, not_implemented_error());
    return {};
}

// from_any turns an empty box into the type's default: it clears a flag, sets a date to
// 1970-01-01, or gives the null security form, which write_security refuses. A box of the wrong
// type throws before the item is touched.
void linux_property::set(const path& p, const std::any& value, error_slot error) const
{
    switch (which()) {
    case id::is_immutable:
        write_flag(p, flag_bits::user_immutable, is_immutable::from_any(value), error);
        return;
    case id::is_hidden:
        write_flag(p, flag_bits::hidden, is_hidden::from_any(value), error);
        return;
    case id::is_excluded_from_backup:
        write_flag(p, flag_bits::nodump, is_excluded_from_backup::from_any(value), error);
        return;
    case id::is_system_immutable: {
        const bool on = is_system_immutable::from_any(value);
        // A slot of its own, so that a failed write is noticed even when the caller passed none.
        std::shared_ptr<KT::Error> local;
        write_flag(p, flag_bits::system_immutable, on, &local);
        if (local) {
            store(error, std::move(local));
            return;
        }
        std::uint32_t flags = 0;
        // write_flag drops this bit without an error for an ordinary caller, so the flags are read
        // back and a mismatch becomes EPERM. Asking for the state the item already has succeeds
        // for anyone.
        if (flags_of(p, flags) != 0 || ((flags & flag_bits::system_immutable) != 0) != on)
            store(error, access_error(EPERM));
        return;
    }
    case id::attribute_flags: {
        std::uint32_t flags = attribute_flags::from_any(value).flags;
        if (!is_root_caller()) {
            std::uint32_t current = 0;
            if (int err = flags_of(p, current)) {
                store(error, access_error(err));
                return;
            }
            // The same rule as in write_flag, applied to the whole word: an ordinary caller asking
            // for 0x20001 on a clear item writes 0x1. Nothing is read back here, so the dropped
            // bits go unreported.
            flags = (flags & flag_bits::user_changeable) | (current & ~flag_bits::user_changeable);
        }
        if (int err = linux_metadata::write_flags(p.native().str(), flags))
            store(error, access_error(err));
        return;
    }
    // Linux offers no call to set these two times. The value is still unboxed to check its type,
    // and this cast, unlike from_any, throws for an empty box as well. The slot then tells an
    // existing item (not implemented) from one that cannot be found (ENOENT).
    case id::creation_date:
    case id::metadata_modification_date: {
        (void)time_point(std::any_cast<time_point>(value));
        // The item itself: a link whose target is missing still exists.
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0)
            store(error, not_implemented_error());
        else
            store(error, KT::posix_error(ENOENT));
        return;
    }
    case id::content_access_date:
        write_time(p, true, content_access_date::from_any(value), error);
        return;
    case id::content_modification_date:
        write_time(p, false, content_modification_date::from_any(value), error);
        return;
    case id::security_info:
        write_security(p, security_info::from_any(value), error);
        return;
    // These store an error, while the read-only identifiers under default leave the slot alone;
    // check descriptor().read_only first to notice those.
    case id::is_extension_hidden:
    case id::volume_is_casesensitive:
    case id::volume_uuid:
    case id::is_package:
    case id::localized_name:
    case id::uniform_type_identifier:
    case id::localized_type_description:
    case id::is_mount_trigger:
    case id::null_property:
        store(error, not_implemented_error());
        return;
    default:
        return;  // read-only: no effect
    }
}

// Rank and read-only flag of each identifier, in identifier order.
const std::array<linux_property, 38> properties = {{
    {id::item_size, 0, true},
    {id::item_name, 0, true},
    {id::total_size, 0, true},
    {id::is_directory, 0, true},
    {id::is_file, 0, true},
    {id::is_link, 0, true},
    {id::is_char_device, 0, true},
    {id::is_block_device, 0, true},
    {id::is_pipe, 0, true},
    {id::is_socket, 0, true},
    {id::is_volume, 0, true},
    {id::is_immutable, rank_base + 1, false},
    {id::is_system_immutable, rank_base, false},
    {id::is_hidden, 0, false},
    {id::is_extension_hidden, 0, false},
    {id::is_excluded_from_backup, 0, false},
    {id::creation_date, rank_base + 5, false},
    {id::content_access_date, rank_base + 4, false},
    {id::content_modification_date, rank_base + 5, false},
    {id::metadata_modification_date, rank_base + 4, false},
    {id::attribute_flags, rank_base + 1, false},
    {id::hardlink_count, 0, true},
    {id::item_type, 0, true},
    {id::parent_directory_path, 0, true},
    {id::security_info, rank_base + 2, false},
    {id::volume_path, 0, true},
    {id::volume_size, 0, true},
    {id::volume_size_free, 0, true},
    {id::volume_identifier, 0, true},
    {id::volume_is_casesensitive, 0, true},
    {id::volume_is_readonly, 0, true},
    {id::volume_uuid, 0, true},
    {id::is_package, 0, false},
    {id::localized_name, 0, true},
    {id::uniform_type_identifier, 0, true},
    {id::localized_type_description, 0, true},
    {id::is_mount_trigger, 0, true},
    {id::null_property, 0, true},
}};

}  // namespace

const detail::property_base& property(property_id which)
{
    // The identifier is used directly as the table index, so the rows must stay in enum order. The
    // table is filled during program start, so initialisers of globals in other files must not
    // call this.
    const auto index = static_cast<std::int32_t>(which);
    // The bounds are tied to the 38 rows: a new identifier moves both 37s here and the array size.
    if (index < 0 || index > 37)
        return properties[37];
    return properties[static_cast<std::size_t>(index)];
}

}  // namespace KT::FS
