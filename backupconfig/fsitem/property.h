// Typed properties of file-system items.
//
// Every fact of an item that the copy and backup code reads or writes has an
// identifier (KT::FS::property_id) and one property object that reads and
// writes it on Linux. Values travel boxed in std::any; an empty box means
// "no value". A read that fails gives the empty box and, when the caller
// passes an error slot, the reason:
//
//     std::shared_ptr<KT::Error> err;
//     std::any size = KT::FS::property(KT::FS::property_id::item_size).get(p, &err);
//     KT::FS::size_info info = KT::FS::item_size::from_any(size);
//
// The Linux sources (see property.cpp for each identifier):
//   statx (never following a final symbolic link): sizes, type, link count,
//     owner, mode and times; the birth time where the file system keeps one;
//   the inode flags of FS_IOC_GETFLAGS: immutable and append-only (kept
//     as the super-user flags 0x20000 and 0x40000) and nodump (0x1);
//   listxattr of the item itself: the attribute sizes in total_size (the
//     kernel lists trusted.* only to a privileged caller);
//   POSIX ACLs (libacl) in the security information;
//   statvfs and the mount table: volume facts and the volume's UUID.
// volume_is_casesensitive is false only where the item's name is compared
// without regard to case: a folder with the casefold flag for the items in
// it (a folder item answers for its own content).
// Properties with no Linux source answer the not-implemented error (code
// -2, no value): is_extension_hidden, localized_name, uniform_type_identifier, localized_type_description and
// null_property; creation_date does so on a file system without birth
// times. The user-immutable (0x2), user-append (0x4) and hidden (0x8000)
// flags do not exist on Linux: they read as clear, and asking to set one is
// refused with ENOTSUP. is_hidden therefore follows the name alone.
#pragma once

#include "base/error.h"
#include "base/path.h"
#include "base/u8string.h"

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>

namespace KT::FS {

using path = kestrune::filesystem::v1::path;

enum class property_id : std::int32_t {
    item_size = 0,
    item_name = 1,
    total_size = 2,
    is_directory = 3,
    is_file = 4,
    is_link = 5,
    is_char_device = 6,
    is_block_device = 7,
    is_pipe = 8,
    is_socket = 9,
    is_volume = 10,
    is_immutable = 11,
    is_system_immutable = 12,
    is_hidden = 13,
    is_extension_hidden = 14,
    is_excluded_from_backup = 15,
    creation_date = 16,
    content_access_date = 17,
    content_modification_date = 18,
    metadata_modification_date = 19,
    attribute_flags = 20,
    hardlink_count = 21,
    item_type = 22,
    parent_directory_path = 23,
    security_info = 24,
    volume_path = 25,
    volume_size = 26,
    volume_size_free = 27,
    volume_identifier = 28,
    volume_is_casesensitive = 29,
    volume_is_readonly = 30,
    volume_uuid = 31,
    is_package = 32,
    localized_name = 33,
    uniform_type_identifier = 34,
    localized_type_description = 35,
    is_mount_trigger = 36,
    null_property = 37,
};

// The file flags word, in the layout the suite stores (BSD st_flags bits).
namespace flag_bits {
inline constexpr std::uint32_t nodump = 0x1;            // FS_NODUMP_FL
inline constexpr std::uint32_t user_immutable = 0x2;    // no Linux source
inline constexpr std::uint32_t user_append = 0x4;       // no Linux source
inline constexpr std::uint32_t hidden = 0x8000;         // no Linux source
inline constexpr std::uint32_t system_immutable = 0x20000;  // FS_IMMUTABLE_FL
inline constexpr std::uint32_t system_append = 0x40000;     // FS_APPEND_FL
// Bits an ordinary user may change; the others need the super-user.
inline constexpr std::uint32_t user_changeable = 0xc000ffff;
}  // namespace flag_bits

// Logical length, allocated units and bytes per unit.
struct size_info {
    std::uint64_t size = 0;
    std::uint64_t count = 0;
    std::uint32_t unit = 0;
    friend bool operator==(const size_info&, const size_info&) = default;
};

struct AttributeFlags {
    std::uint32_t flags = 0;
    friend bool operator==(const AttributeFlags&, const AttributeFlags&) = default;
};

// Microseconds since 1970-01-01 UTC.
using time_point = std::int64_t;

namespace detail {
struct PlatformSecurityInformation {
    virtual ~PlatformSecurityInformation();
};
struct PlatformVolumeIdentifier {
    virtual ~PlatformVolumeIdentifier();
    virtual bool valid() const = 0;
    virtual bool equals(const PlatformVolumeIdentifier& other) const = 0;
};
}  // namespace detail

// Owner, group and the low 12 mode bits.
struct POSIXSecurityInformation : detail::PlatformSecurityInformation {
    POSIXSecurityInformation(std::uint32_t uid_, std::uint32_t gid_, std::uint32_t mode_)
        : uid(uid_), gid(gid_), mode(mode_ & 0xfff) {}
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t mode = 0;
};

// The POSIX form with the item's POSIX ACLs: each ACL in libacl's long text
// form with numeric ids ("user::rw-\nuser:1000:r--\n..."). No access ACL:
// the mode says everything. No default ACL: none (or not a folder).
struct LinuxSecurityInformation : POSIXSecurityInformation {
    using POSIXSecurityInformation::POSIXSecurityInformation;
    std::optional<std::string> access_acl;
    std::optional<std::string> default_acl;
};

class SecurityInformation {
public:
    SecurityInformation();  // the null form
    explicit SecurityInformation(std::shared_ptr<detail::PlatformSecurityInformation> platform)
        : platform_(std::move(platform)) {}
    const std::shared_ptr<detail::PlatformSecurityInformation>& platform() const { return platform_; }

private:
    std::shared_ptr<detail::PlatformSecurityInformation> platform_;
};

// statvfs f_fsid and the item's device number.
struct POSIXVolumeIdentifier : detail::PlatformVolumeIdentifier {
    POSIXVolumeIdentifier(std::uint64_t fsid_, std::int32_t device_) : fsid(fsid_), device(device_) {}
    bool valid() const override { return fsid != 0 || device > 0; }
    bool equals(const detail::PlatformVolumeIdentifier& other) const override;
    std::uint64_t fsid = 0;
    std::int32_t device = 0;
};

class VolumeIdentifier {
public:
    VolumeIdentifier();  // the null form: never valid, never equal
    explicit VolumeIdentifier(std::shared_ptr<detail::PlatformVolumeIdentifier> platform)
        : platform_(std::move(platform)) {}
    const std::shared_ptr<detail::PlatformVolumeIdentifier>& platform() const { return platform_; }
    bool valid() const { return platform_ && platform_->valid(); }
    // False when either side has no valid platform form.
    bool operator==(const VolumeIdentifier& other) const
    {
        return valid() && other.valid() && platform_->equals(*other.platform_);
    }

private:
    std::shared_ptr<detail::PlatformVolumeIdentifier> platform_;
};

struct property_id_hash {
    std::size_t operator()(property_id id) const noexcept { return static_cast<std::size_t>(id); }
};
using property_set = std::unordered_set<property_id, property_id_hash>;
using property_values = std::unordered_map<property_id, std::any, property_id_hash>;
using property_errors = std::unordered_map<property_id, KT::Error, property_id_hash>;

// The error slot of reads and writes: may be null.
using error_slot = std::shared_ptr<KT::Error>*;

// Shared errors, made once and never changed: attach user information only
// to a copy.
const std::shared_ptr<KT::Error>& unspecified_error();     // KT::FS, -999999
const std::shared_ptr<KT::Error>& not_implemented_error(); // KT::FS, -2
const std::shared_ptr<KT::Error>& empty_value_error();     // KT::FS, -3
// KT::SYSTEM, errno, "Could not access Item information."
std::shared_ptr<KT::Error> access_error(int error_number);
// KT::FS, -999998, the item's path text.
std::shared_ptr<KT::Error> make_property_error(const path& item);

inline constexpr char fs_error_domain[] = "KT::FS";
inline constexpr std::int64_t not_implemented_code = -2;
inline constexpr std::int64_t empty_value_code = -3;

// std::invalid_argument "Property is readonly: <id>".
class property_readonly_error : public std::invalid_argument {
public:
    explicit property_readonly_error(property_id id);
};

namespace detail {

struct property_descriptor {
    std::int32_t id = 0;
    std::int32_t rank = 0;  // batch writes apply higher ranks first
    bool read_only = true;
};

class property_base {
public:
    virtual ~property_base();
    // Reads through the Linux calls; the empty box on failure.
    virtual std::any get(const path& item, error_slot error) const = 0;
    // Writes; failures go to the slot (a write without effect stores
    // nothing). A box of the wrong type throws std::bad_any_cast.
    virtual void set(const path& item, const std::any& value, error_slot error) const = 0;
    virtual const property_descriptor& descriptor() const = 0;
};

}  // namespace detail

// The property object of an identifier; 37 and every value outside 0..36
// give null_property's.
const detail::property_base& property(property_id id);
inline const detail::property_base& property(int id) { return property(static_cast<property_id>(id)); }

namespace detail {
template <class T>
T default_value();
template <>
inline SecurityInformation default_value<SecurityInformation>() { return SecurityInformation(); }
template <>
inline VolumeIdentifier default_value<VolumeIdentifier>() { return VolumeIdentifier(); }
template <class T>
T default_value() { return T{}; }

// The boxing of one identifier's values: from_any of an empty box is the
// type's default, of a box of another type std::bad_any_cast.
template <class T, property_id Id>
struct typed_property {
    using value_type = T;
    static constexpr property_id id = Id;
    static T from_any(const std::any& box)
    {
        if (!box.has_value())
            return default_value<T>();
        return std::any_cast<const T&>(box);
    }
    static std::any to_any(T value) { return std::any(std::move(value)); }
    static const property_base& object() { return property(Id); }
};
}  // namespace detail

using item_size = detail::typed_property<size_info, property_id::item_size>;
using item_name = detail::typed_property<path, property_id::item_name>;
using total_size = detail::typed_property<std::uint64_t, property_id::total_size>;
using is_directory = detail::typed_property<bool, property_id::is_directory>;
using is_file = detail::typed_property<bool, property_id::is_file>;
using is_link = detail::typed_property<bool, property_id::is_link>;
using is_char_device = detail::typed_property<bool, property_id::is_char_device>;
using is_block_device = detail::typed_property<bool, property_id::is_block_device>;
using is_pipe = detail::typed_property<bool, property_id::is_pipe>;
using is_socket = detail::typed_property<bool, property_id::is_socket>;
using is_volume = detail::typed_property<bool, property_id::is_volume>;
using is_immutable = detail::typed_property<bool, property_id::is_immutable>;
using is_system_immutable = detail::typed_property<bool, property_id::is_system_immutable>;
using is_hidden = detail::typed_property<bool, property_id::is_hidden>;
using is_extension_hidden = detail::typed_property<bool, property_id::is_extension_hidden>;
using is_excluded_from_backup = detail::typed_property<bool, property_id::is_excluded_from_backup>;
using creation_date = detail::typed_property<time_point, property_id::creation_date>;
using content_access_date = detail::typed_property<time_point, property_id::content_access_date>;
using content_modification_date = detail::typed_property<time_point, property_id::content_modification_date>;
using metadata_modification_date = detail::typed_property<time_point, property_id::metadata_modification_date>;
using attribute_flags = detail::typed_property<AttributeFlags, property_id::attribute_flags>;
using hardlink_count = detail::typed_property<std::uint64_t, property_id::hardlink_count>;
using item_type = detail::typed_property<property_id, property_id::item_type>;
using parent_directory_path = detail::typed_property<path, property_id::parent_directory_path>;
using security_info = detail::typed_property<SecurityInformation, property_id::security_info>;
using volume_path = detail::typed_property<path, property_id::volume_path>;
using volume_size = detail::typed_property<size_info, property_id::volume_size>;
using volume_size_free = detail::typed_property<size_info, property_id::volume_size_free>;
using volume_identifier = detail::typed_property<VolumeIdentifier, property_id::volume_identifier>;
using volume_is_casesensitive = detail::typed_property<bool, property_id::volume_is_casesensitive>;
using volume_is_readonly = detail::typed_property<bool, property_id::volume_is_readonly>;
using volume_uuid = detail::typed_property<kestrune::u8string, property_id::volume_uuid>;
using is_package = detail::typed_property<bool, property_id::is_package>;
using localized_name = detail::typed_property<path, property_id::localized_name>;
using uniform_type_identifier = detail::typed_property<kestrune::u8string, property_id::uniform_type_identifier>;
using localized_type_description = detail::typed_property<kestrune::u8string, property_id::localized_type_description>;
using is_mount_trigger = detail::typed_property<bool, property_id::is_mount_trigger>;
using null_property = detail::typed_property<std::nullptr_t, property_id::null_property>;

// The parent of a path text: "/" and "" stay; a trailing "/" is dropped
// first; no "/" left gives ""; "/x" gives "/"; else everything before the
// last "/".
std::string parent_path_text(const std::string& text);

}  // namespace KT::FS
