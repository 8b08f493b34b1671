// An item's ACL as a list of neutral entries, the form in which the copy
// engine compares ACLs.
//
//     std::error_code ec;
//     for (const KT::FS::acl_entry& e : KT::FS::read_acl("/srv/a", ec, true))
//         use(e.tag, e.id, e.permissions);   // ACL_USER, 1000, acl_perm_read | ...
//
// On Linux the ACLs are the POSIX ACLs: every entry allows; an entry of a
// folder's default ACL carries the inheritance flags (it applies to what
// is made inside, not to the folder). Entries that name no user or group
// (the owner's, the owning group's, the mask, others) keep the id
// 0xFFFFFFFF that Linux gives them: they are part of the list like any
// other. Linux entries name ids, never GUIDs: the GUID is all zero.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <system_error>
#include <vector>

namespace KT::FS {

// Inheritance flags.
inline constexpr std::uint32_t acl_flag_inherited = 0x2;
inline constexpr std::uint32_t acl_flag_file_inherit = 0x4;
inline constexpr std::uint32_t acl_flag_directory_inherit = 0x8;
inline constexpr std::uint32_t acl_flag_limit_inherit = 0x10;
inline constexpr std::uint32_t acl_flag_only_inherit = 0x20;

// Rights; a right with a file and a folder meaning sets both.
inline constexpr std::uint32_t acl_perm_read = 0x1 | 0x100;     // read data / list folder
inline constexpr std::uint32_t acl_perm_write = 0x2 | 0x200;    // write data / add file
inline constexpr std::uint32_t acl_perm_append = 0x4 | 0x400;   // append / add subfolder
inline constexpr std::uint32_t acl_perm_execute = 0x10 | 0x20;  // execute / search

// Identity kinds.
inline constexpr std::int32_t acl_kind_user = 0;
inline constexpr std::int32_t acl_kind_group = 1;
inline constexpr std::int32_t acl_kind_unresolved = 2;  // a GUID no local user or group has
inline constexpr std::int32_t acl_kind_none = 3;        // mask and others: no identity

inline constexpr std::uint32_t acl_unresolved_id = 0xFFFFFFFD;

struct acl_entry {
    std::uint32_t allow = 1;  // 1 allow, 0 deny
    std::uint32_t flags = 0;
    std::uint32_t permissions = 0;
    std::int32_t kind = acl_kind_user;
    std::uint32_t id = 0;
    std::array<std::uint8_t, 16> guid{};
    std::int32_t tag = 0;  // Linux's entry tag (ACL_USER_OBJ ... ACL_OTHER)
    friend bool operator==(const acl_entry&, const acl_entry&) = default;
};

// The item's ACL entries beyond its mode bits: the access ACL when it says
// more than the mode, then a folder's default ACL, each in the kernel's
// order. No such ACL: an empty list and no error. `no_follow` reads a
// final symbolic link itself (which has no ACL on Linux). Errors: ENOENT
// and the like for an item that cannot be reached, ENOTSUP for a volume
// without ACLs. A malformed entry throws std::system_error.
std::vector<acl_entry> read_acl(const std::string& path, std::error_code& error, bool no_follow);

// Resolves a GUID to a user or group. Linux identities have no GUIDs, so
// none names one: kind acl_kind_unresolved, id acl_unresolved_id, the GUID
// kept.
void xattr_guid_to_id(acl_entry& identity, const std::array<std::uint8_t, 16>& guid);

}  // namespace KT::FS
