// The inode flags and POSIX ACLs of one item, read and written on a
// descriptor of the item itself: the last element of the path is opened
// with O_PATH | O_NOFOLLOW and everything else goes through that
// descriptor, so a symbolic link put in the item's place is never followed
// (a link has neither flags nor ACLs on Linux).
//
// Results are 0 or an errno value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace KT::FS::linux_metadata {

// The flags of a regular file or folder in the suite's layout
// (KT::FS::flag_bits); every other kind of item has none. A file system
// that keeps no flags answers none as well.
int read_flags(const std::string& path, std::uint32_t& flags);

// Whether the names in `folder` are compared without regard to case: on
// Linux only a folder with the casefold flag (ext4 and f2fs, FS_CASEFOLD_FL)
// does so; every other folder, and a file system without flags, is case
// sensitive. ENOTDIR when `folder` is no folder (a link to one included).
int folder_folds_case(const std::string& folder, bool& folds);

// Sets the flags that Linux keeps (nodump, immutable, append-only) to those
// of `flags` and leaves the kernel's other flags alone. ENOTSUP when
// `flags` holds a flag Linux does not keep, or any flag for an item other
// than a regular file or a folder.
int write_flags(const std::string& path, std::uint32_t flags);

struct acl_texts {
    std::optional<std::string> access;   // an ACL beyond the mode bits
    std::optional<std::string> default_; // a folder's default ACL
};

// The ACLs in libacl's long text form with numeric ids. A file system
// without ACL support answers none.
int read_acls(const std::string& path, acl_texts& acls);

// Puts the access ACL in place (none: the mode bits alone) and, for a
// folder, the default ACL (none: removed). EINVAL for a text libacl does
// not read; ELOOP for a symbolic link.
int write_acls(const std::string& path, const acl_texts& acls);

}  // namespace KT::FS::linux_metadata
