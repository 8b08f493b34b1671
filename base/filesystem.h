// File-system queries and changes for kestrune::filesystem::v1::path.
//
// Every operation has a form that reports through a std::error_code and
// never throws: it clears the code on entry (exists and last_write_time
// leave it alone on success) and on failure stores errno in the system
// category and returns the "empty" result named below. Where a caller needs
// it, a second form without the code throws filesystem_error with a fixed
// English text and the path(s) involved:
//
//     std::error_code ec;
//     auto st = fs::status("/var/log", 7, ec);     // every field
//     if (st.type == fs::file_type::directory) ...
//     fs::create_directories(folder, 0777);         // throws on failure
//
// Times are signed 64-bit microseconds since 1970-01-01 UTC; unknown_time
// stands for a time that was not read.
#pragma once

#include "base/path.h"

#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

namespace kestrune::filesystem::v1 {

class directory_entry;

inline constexpr std::int64_t unknown_time = std::numeric_limits<std::int64_t>::min();

// Raised by the throwing forms: the std::system_error text of the message
// and the code, plus up to two paths (empty when not given).
class filesystem_error : public std::system_error {
public:
    filesystem_error(const std::string& message, std::error_code ec);
    filesystem_error(const std::string& message, const path& path1, std::error_code ec);
    filesystem_error(const std::string& message, const path& path1, const path& path2, std::error_code ec);
    ~filesystem_error() override;

    const path& path1() const noexcept { return path1_; }
    const path& path2() const noexcept { return path2_; }

private:
    path path1_;
    path path2_;
};

enum class file_type : std::int32_t {
    not_found = -1,  // ENOENT
    none = 0,        // not read, or an error other than ENOENT, EPERM, EACCES
    regular = 1,
    directory = 2,
    symlink = 3,
    block = 4,
    character = 5,
    fifo = 6,
    socket = 7,
    unknown = 8,     // exists but cannot be reached (EPERM, EACCES), or an odd mode
};

// A path over bytes that came from the system (readdir, realpath, getcwd,
// the password database), kept byte for byte: they are checked to be UTF-8
// but not brought into NFC the way text made from outside bytes is, so the
// path still names the same item on file systems that compare names byte by
// byte. EILSEQ and the empty path when the bytes are not UTF-8.
path path_from_native(std::string bytes, std::error_code& ec) noexcept;

// The file type of a st_mode value (its S_IFMT bits); unknown for any value
// of no known type.
file_type file_type_from_mode(std::uint32_t mode) noexcept;

struct principal {
    enum kind_type : int { user = 0, group = 1 };
    int kind = user;
    int id = -1;  // numeric user or group id; -1 when not read
};

// What status and symlink_status tell. Fields that were not read keep the
// values given here.
struct file_status {
    principal owner{principal::user, -1};
    principal group{principal::group, -1};
    std::int64_t modification_time = unknown_time;
    std::int64_t status_change_time = unknown_time;
    std::int64_t access_time = unknown_time;
    std::int64_t creation_time = unknown_time;  // birth time from statx, when the file system keeps one
    std::uint64_t size = 0;
    file_type type = file_type::none;
    std::uint32_t permissions = 0xFFFF;  // low 12 mode bits, set-id and sticky included
};

// what == 0 reads only the type; any other value fills every field. On
// failure the code is errno and the type not_found (ENOENT), unknown (EPERM,
// EACCES) or none.
file_status status(const path& p, unsigned what, std::error_code& ec) noexcept;
// As status, but a symbolic link is described itself.
file_status symlink_status(const path& p, unsigned what, std::error_code& ec) noexcept;

// stat succeeds: true, ec untouched. stat fails: ec = errno, and the answer
// is still true unless errno is ENOENT (an item that exists but cannot be
// reached counts as existing).
bool exists(const path& p, std::error_code& ec) noexcept;

// A name beginning with "." is hidden (the path's filename). Other names
// are looked at with lstat only to report a missing or unreachable item:
// ec = errno and false.
bool is_hidden(const path& p, std::error_code& ec) noexcept;
bool is_hidden(const directory_entry& entry, std::error_code& ec) noexcept;

// The directory on which the volume that holds p is mounted (symbolic links
// in p are followed). EINVAL for an empty path; errno on failure; the empty
// path with any error.
path mount_point(const path& p, std::error_code& ec) noexcept;

// True when p (not followed if it is a symbolic link) is a directory that
// is the root of a mount, or an automount trigger (autofs). Never throws: a
// failure to find the mount point answers false with the code.
bool is_mount_point(const path& p, std::error_code& ec) noexcept;

// An automount trigger: a directory of an autofs file system (nothing is
// mounted by asking).
bool is_mount_trigger(const path& p, std::error_code& ec) noexcept;

// A package is a folder that the suite treats as one item: it holds
// Contents/Info.plist, or its name has one of the bundle extensions (.app,
// .bundle, .framework, .plugin, .kext). Items that are not folders are no
// package; a missing item gives its errno.
bool is_package(const path& p, std::error_code& ec) noexcept;

// One directory with mode & 0777 (then chmod to mode & 07777 when set-id or
// sticky bits are asked for, so the umask cannot drop them); an existing
// directory is success, an existing non-directory EEXIST.
bool create_directory(const path& p, std::uint32_t mode, std::error_code& ec) noexcept;
// Throws "Could not create directory" with path1 = p.
void create_directory(const path& p, std::uint32_t mode);

// The directory and its missing parents, each with create_directory.
bool create_directories(const path& p, std::uint32_t mode, std::error_code& ec) noexcept;
// Throws "Could not create directories" with path1 = p.
void create_directories(const path& p, std::uint32_t mode);

// remove(3): a file or an empty directory; true on success.
bool remove(const path& p, std::error_code& ec) noexcept;

// Sets the modification time (microseconds since 1970) and keeps the access
// time. ec is left untouched on success.
void last_write_time(const path& p, std::int64_t microseconds, std::error_code& ec) noexcept;

// The home directory of the user `who.id` (its kind is not looked at) from
// the password database: ESRCH when there is no such user, ENOENT when the
// home is not a directory; the empty path with any error.
path home_directory_path(const principal& who, std::error_code& ec) noexcept;

// Same device and inode (symbolic links followed). A failing stat: errno
// and false.
bool equivalent(const path& p1, const path& p2, std::error_code& ec) noexcept;
// Throws "Could not determine file equivalence" with path1 = p1, path2 = p2.
bool equivalent(const path& p1, const path& p2);

// The real path: "~" as first element is the calling user's home, a
// relative path is made absolute against base, then symbolic links, "."
// and ".." are resolved. Trailing parts that do not exist are appended as
// written to the canonical form of the longest existing leading part. On
// error the (expanded, absolute) input comes back with the code.
path canonical(const path& p, const path& base, std::error_code& ec) noexcept;

// p when it has a root directory or base is empty; else absolute(base,
// current directory) / p. Throws the current_path error when the working
// directory cannot be had.
path absolute(const path& p, const path& base);

// The working directory; the empty path on failure.
path current_path(std::error_code& ec) noexcept;
// Throws "Could not get the current path" (no paths).
path current_path();

// Standard folders. Domains: user (0 and 1), shared (2). Kinds:
//
//   kind                 user domain                    shared domain
//   0 application data   $XDG_DATA_HOME (~/.local/share)  /opt/kestrune
//   1 caches             $XDG_CACHE_HOME (~/.cache)       /var/cache
//   2 library            $XDG_STATE_HOME (~/.local/state) /var/lib
//
// Callers add the suite's folder name ("Velmora") themselves. The XDG
// variables, and $HOME for the defaults, count only when absolute and when
// the process runs with its own user and group ids; otherwise the home of
// the real user from the password database is used. The shared folders are build settings. With `create` a
// missing folder is made: 0700 in the user domain, 0755 in the shared one
// (shared support folders must not be writable by other users). Any other
// kind: EINVAL. The empty path with any error.
namespace search_domain {
inline constexpr int user = 1;
inline constexpr int shared = 2;
}  // namespace search_domain
namespace search_directory {
inline constexpr int application_support = 0;
inline constexpr int caches = 1;
inline constexpr int library = 2;
}  // namespace search_directory

path special_directory_path(int domain, int kind, bool create, std::error_code& ec) noexcept;
// Throws "standard dir search failed" with path1 = "<domain>/<kind>"
// ("user/cache", "shared/appdata", ...).
path special_directory_path(int domain, int kind, bool create);

namespace detail {

// Replaces the shared-domain folder of `kind` for tests. Honoured only while
// the real and effective user ids are equal; an empty path restores the
// built-in folder. Unknown kinds are ignored.
void set_shared_directory_override(int kind, const path& folder);

// "<domain>/<kind>" as the throwing special_directory_path reports it.
std::string special_directory_description(int domain, int kind);

}  // namespace detail

}  // namespace kestrune::filesystem::v1
