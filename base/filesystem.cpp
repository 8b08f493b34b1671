#include "base/filesystem.h"
#include "platform/foundation/errno_code.h"

#include "base/directory_iterator.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include <utf8.h>

// Folders of the shared (machine-wide) domain. They are build settings;
// tests replace them through detail::set_shared_directory_override.
#ifndef VELMORA_SHARED_APPLICATION_SUPPORT_DIR
#define VELMORA_SHARED_APPLICATION_SUPPORT_DIR "/opt/kestrune"
#endif
#ifndef VELMORA_SHARED_CACHES_DIR
#define VELMORA_SHARED_CACHES_DIR "/var/cache"
#endif
#ifndef VELMORA_SHARED_LIBRARY_DIR
#define VELMORA_SHARED_LIBRARY_DIR "/var/lib"
#endif

namespace kestrune::filesystem::v1 {

namespace {

using ns::errno_code;
std::error_code last_errno() noexcept { return errno_code(errno); }

// Microseconds since 1970 of a timespec-like pair (seconds may be negative).
std::int64_t microseconds(std::int64_t seconds, std::int64_t nanoseconds) noexcept {
    return seconds * 1000000 + nanoseconds / 1000;
}

// statx with the mask we need; follow decides whether a final symbolic link
// is resolved. Automount points are described, not triggered.
int statx_path(const path& p, bool follow, unsigned mask, struct statx& sx) noexcept {
    const int flags = AT_STATX_SYNC_AS_STAT | AT_NO_AUTOMOUNT | (follow ? 0 : AT_SYMLINK_NOFOLLOW);
    return ::statx(AT_FDCWD, p.c_str(), flags, mask, &sx);
}

file_status status_impl(const path& p, unsigned what, bool follow, std::error_code& ec) noexcept {
    ec.clear();
    file_status result;
    struct statx sx {};
    const unsigned mask = what == 0 ? STATX_TYPE : (STATX_BASIC_STATS | STATX_BTIME);
    if (statx_path(p, follow, mask, sx) != 0) {
        const int e = errno;
        ec = errno_code(e);
        if (e == ENOENT)
            result.type = file_type::not_found;
        else if (e == EPERM || e == EACCES)
            result.type = file_type::unknown;
        else
            result.type = file_type::none;
        return result;
    }
    result.type = file_type_from_mode(sx.stx_mode);
    if (what == 0)
        return result;
    result.owner = principal{principal::user, static_cast<int>(sx.stx_uid)};
    result.group = principal{principal::group, static_cast<int>(sx.stx_gid)};
    result.modification_time = microseconds(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
    result.status_change_time = microseconds(sx.stx_ctime.tv_sec, sx.stx_ctime.tv_nsec);
    result.access_time = microseconds(sx.stx_atime.tv_sec, sx.stx_atime.tv_nsec);
    if (sx.stx_mask & STATX_BTIME)
        result.creation_time = microseconds(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    result.size = sx.stx_size;
    result.permissions = sx.stx_mode & 07777;
    return result;
}

// The last name of a path's text, trailing separators ignored ("a/b/" gives
// "b"), as raw bytes.
std::string_view last_name(const path& p) noexcept {
    std::string_view text = p.native().bytes();
    while (text.size() > 1 && text.back() == '/')
        text.remove_suffix(1);
    const auto slash = text.rfind('/');
    if (slash != std::string_view::npos && text.size() > 1)
        text.remove_prefix(slash + 1);
    return text;
}

// p's text with one separator and name's text after it (none added when p
// is empty or already ends with one), byte for byte.
path join_native(const path& p, std::string_view name) {
    std::string bytes = p.native().bytes();
    if (!bytes.empty() && bytes.back() != '/' && !name.empty() && name.front() != '/')
        bytes.push_back('/');
    bytes.append(name);
    return path(kestrune::u8string(std::move(bytes), -1, false));
}

bool same_ids() noexcept { return ::getuid() == ::geteuid() && ::getgid() == ::getegid(); }

// The shared folders and their test overrides, by kind.
struct shared_folders {
    std::mutex mutex;
    std::array<std::string, 3> overrides;
};

shared_folders& shared_state() {
    static shared_folders state;
    return state;
}

constexpr std::array<const char*, 3> shared_defaults{
    VELMORA_SHARED_APPLICATION_SUPPORT_DIR, VELMORA_SHARED_CACHES_DIR, VELMORA_SHARED_LIBRARY_DIR};

// XDG base-directory variables and their defaults below the home folder.
struct user_folder {
    const char* variable;
    const char* fallback;  // below the home folder
};
constexpr std::array<user_folder, 3> user_defaults{
    user_folder{"XDG_DATA_HOME", "/.local/share"},
    user_folder{"XDG_CACHE_HOME", "/.cache"},
    user_folder{"XDG_STATE_HOME", "/.local/state"},
};

path user_directory(int kind, std::error_code& ec) {
    const user_folder& folder = user_defaults[static_cast<std::size_t>(kind)];
    // The environment belongs to whoever started us: in a set-id program it
    // must not choose where the program writes.
    if (same_ids()) {
        const char* value = ::secure_getenv(folder.variable);
        if (value && value[0] == '/')
            return path_from_native(value, ec);
        const char* home = ::secure_getenv("HOME");
        if (home && home[0] == '/')
            return path_from_native(std::string(home) + folder.fallback, ec);
    }
    path home = home_directory_path(principal{principal::user, static_cast<int>(::getuid())}, ec);
    if (ec)
        return {};
    return path_from_native(home.native().bytes() + folder.fallback, ec);
}

path shared_directory(int kind, std::error_code& ec) {
    std::string folder;
    if (::getuid() == ::geteuid()) {
        auto& state = shared_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        folder = state.overrides[static_cast<std::size_t>(kind)];
    }
    if (folder.empty())
        folder = shared_defaults[static_cast<std::size_t>(kind)];
    return path_from_native(std::move(folder), ec);
}

// A shared folder is made readable by everyone and writable by its owner
// only, whatever the umask; an existing directory is left as it is.
bool create_shared_directory(const path& p, std::error_code& ec) noexcept {
    ec.clear();
    if (::mkdir(p.c_str(), 0755) == 0) {
        ::chmod(p.c_str(), 0755);
        return true;
    }
    const int e = errno;
    if (e == EEXIST) {
        std::error_code ignored;
        if (status(p, 0, ignored).type == file_type::directory)
            return true;
    }
    ec = errno_code(e);
    return false;
}

}  // namespace

filesystem_error::filesystem_error(const std::string& message, std::error_code ec)
    : std::system_error(ec, message) {}

filesystem_error::filesystem_error(const std::string& message, const path& path1, std::error_code ec)
    : std::system_error(ec, message), path1_(path1) {}

filesystem_error::filesystem_error(const std::string& message, const path& path1, const path& path2,
                                   std::error_code ec)
    : std::system_error(ec, message), path1_(path1), path2_(path2) {}

filesystem_error::~filesystem_error() = default;

path path_from_native(std::string bytes, std::error_code& ec) noexcept {
    ec.clear();
    try {
        if (!utf8::is_valid(bytes.begin(), bytes.end())) {
            ec = errno_code(EILSEQ);
            return {};
        }
        return path(kestrune::u8string(std::move(bytes), -1, false));
    } catch (const std::bad_alloc&) {
        ec = errno_code(ENOMEM);
        return {};
    }
}

file_type file_type_from_mode(std::uint32_t mode) noexcept {
    switch (mode & S_IFMT) {
    case S_IFIFO: return file_type::fifo;
    case S_IFCHR: return file_type::character;
    case S_IFDIR: return file_type::directory;
    case S_IFBLK: return file_type::block;
    case S_IFREG: return file_type::regular;
    case S_IFLNK: return file_type::symlink;
    case S_IFSOCK: return file_type::socket;
    default: return file_type::unknown;
    }
}

file_status status(const path& p, unsigned what, std::error_code& ec) noexcept {
    return status_impl(p, what, true, ec);
}

file_status symlink_status(const path& p, unsigned what, std::error_code& ec) noexcept {
    return status_impl(p, what, false, ec);
}

bool exists(const path& p, std::error_code& ec) noexcept {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0)
        return true;
    const int e = errno;
    ec = errno_code(e);
    return e != ENOENT;
}

bool is_hidden(const path& p, std::error_code& ec) noexcept {
    ec.clear();
    const std::string_view name = last_name(p);
    if (!name.empty() && name.front() == '.')
        return true;
    // Linux keeps no "hidden" flag; the look only tells whether the item can
    // be reached at all.
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0)
        ec = last_errno();
    return false;
}

bool is_hidden(const directory_entry& entry, std::error_code& ec) noexcept {
    return is_hidden(entry.path(), ec);
}

path mount_point(const path& p, std::error_code& ec) noexcept {
    ec.clear();
    if (p.empty()) {
        ec = errno_code(EINVAL);
        return {};
    }
    char* resolved = ::realpath(p.c_str(), nullptr);
    if (!resolved) {
        ec = last_errno();
        return {};
    }
    std::string current(resolved);
    std::free(resolved);

    // Walk up until a mount root: the kernel marks those (STATX_ATTR_MOUNT_ROOT);
    // where it cannot tell, a change of device between an item and its parent
    // shows the boundary.
    struct statx here {};
    if (::statx(AT_FDCWD, current.c_str(), AT_STATX_SYNC_AS_STAT | AT_NO_AUTOMOUNT, STATX_INO, &here) != 0) {
        ec = last_errno();
        return {};
    }
    while (current != "/") {
        if ((here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) && (here.stx_attributes & STATX_ATTR_MOUNT_ROOT))
            break;
        auto slash = current.rfind('/');
        std::string parent = slash == 0 ? std::string("/") : current.substr(0, slash);
        struct statx above {};
        if (::statx(AT_FDCWD, parent.c_str(), AT_STATX_SYNC_AS_STAT | AT_NO_AUTOMOUNT, STATX_INO, &above) != 0) {
            ec = last_errno();
            return {};
        }
        if (above.stx_dev_major != here.stx_dev_major || above.stx_dev_minor != here.stx_dev_minor)
            break;
        current = std::move(parent);
        here = above;
    }
    return path_from_native(std::move(current), ec);
}

bool is_mount_trigger(const path& p, std::error_code& ec) noexcept {
    ec.clear();
    // An O_PATH descriptor describes an automount point without mounting it.
    const int fd = ::open(p.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec = last_errno();
        return false;
    }
    struct statfs sf {};
    struct stat st {};
    bool trigger = false;
    if (::fstatfs(fd, &sf) != 0 || ::fstat(fd, &st) != 0)
        ec = last_errno();
    else
        trigger = sf.f_type == AUTOFS_SUPER_MAGIC && S_ISDIR(st.st_mode);
    ::close(fd);
    return trigger;
}

bool is_mount_point(const path& p, std::error_code& ec) noexcept {
    const file_status st = symlink_status(p, 7, ec);
    if (st.type != file_type::directory)
        return false;
    struct statx here {};
    if (statx_path(p, false, STATX_INO, here) != 0) {
        ec = last_errno();
        return false;
    }
    bool root = false;
    if (here.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
        root = (here.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
    } else {
        // Older kernels: the root of a mount lies on another device than
        // its parent, or is its own parent ("/").
        path parent = join_native(p, "..");
        struct statx above {};
        if (statx_path(parent, true, STATX_INO, above) != 0) {
            ec = last_errno();
            return false;
        }
        root = above.stx_dev_major != here.stx_dev_major || above.stx_dev_minor != here.stx_dev_minor ||
               above.stx_ino == here.stx_ino;
    }
    if (root)
        return true;
    std::error_code ignored;
    ec.clear();
    return is_mount_trigger(p, ignored);
}

bool is_package(const path& p, std::error_code& ec) noexcept {
    static constexpr std::array<std::string_view, 5> extensions{".app", ".bundle", ".framework", ".plugin",
                                                                ".kext"};
    const file_status st = status(p, 0, ec);
    if (st.type != file_type::directory)
        return false;
    const std::string_view name = last_name(p);
    for (std::string_view extension : extensions) {
        if (name.size() > extension.size() &&
            ::strncasecmp(name.data() + name.size() - extension.size(), extension.data(), extension.size()) == 0)
            return true;
    }
    try {
        struct stat info {};
        const path plist = join_native(join_native(p, "Contents"), "Info.plist");
        return ::stat(plist.c_str(), &info) == 0 && S_ISREG(info.st_mode);
    } catch (const std::bad_alloc&) {
        ec = errno_code(ENOMEM);
        return false;
    }
}

bool create_directory(const path& p, std::uint32_t mode, std::error_code& ec) noexcept {
    ec.clear();
    int rc = ::mkdir(p.c_str(), mode & 0777);
    if (rc != 0 && errno == EINTR)
        rc = ::mkdir(p.c_str(), mode & 0777);
    if (rc == 0) {
        // mkdir drops set-id and sticky bits (and obeys the umask for them).
        if (mode & 07000)
            ::chmod(p.c_str(), mode & 07777);
        return true;
    }
    const int e = errno;
    if (e == EEXIST) {
        std::error_code ignored;
        if (status(p, 0, ignored).type == file_type::directory)
            return true;
    }
    ec = errno_code(e);
    return false;
}

void create_directory(const path& p, std::uint32_t mode) {
    std::error_code ec;
    if (!create_directory(p, mode, ec))
        throw filesystem_error("Could not create directory", p, ec);
}

bool create_directories(const path& p, std::uint32_t mode, std::error_code& ec) noexcept {
    if (create_directory(p, mode, ec))
        return true;
    if (ec.value() != ENOENT)
        return false;
    try {
        const path parent = p.parent_path();
        // Nothing left to make: the ENOENT stands (an empty path, or a single
        // relative name that could not be made).
        if (parent.empty() || parent == p)
            return false;
        if (!create_directories(parent, mode, ec))
            return false;
    } catch (const std::bad_alloc&) {
        ec = errno_code(ENOMEM);
        return false;
    }
    ec.clear();
    return create_directory(p, mode, ec);
}

void create_directories(const path& p, std::uint32_t mode) {
    std::error_code ec;
    if (!create_directories(p, mode, ec))
        throw filesystem_error("Could not create directories", p, ec);
}

bool remove(const path& p, std::error_code& ec) noexcept {
    ec.clear();
    if (::remove(p.c_str()) == 0)
        return true;
    ec = last_errno();
    return false;
}

void last_write_time(const path& p, std::int64_t us, std::error_code& ec) noexcept {
    // UTIME_OMIT keeps the access time exactly as it is (nanoseconds
    // included) without a racy read-then-write.
    std::int64_t seconds = us / 1000000;
    std::int64_t rest = us % 1000000;
    if (rest < 0) {
        rest += 1000000;
        seconds -= 1;
    }
    struct timespec times[2] {};
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = static_cast<long>(rest * 1000);
    if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0)
        ec = last_errno();
}

path home_directory_path(const principal& who, std::error_code& ec) noexcept {
    ec.clear();
    try {
        std::vector<char> buffer(1024);
        struct passwd entry {};
        struct passwd* found = nullptr;
        int rc;
        // Entries with long fields need more room than the first buffer.
        while ((rc = ::getpwuid_r(static_cast<uid_t>(who.id), &entry, buffer.data(), buffer.size(), &found)) ==
                   ERANGE &&
               buffer.size() < (1u << 20))
            buffer.resize(buffer.size() * 4);
        if (rc != 0) {
            ec = errno_code(rc);
            return {};
        }
        if (!found) {
            ec = errno_code(ESRCH);
            return {};
        }
        path home = path_from_native(found->pw_dir ? found->pw_dir : "", ec);
        if (ec)
            return {};
        if (status(home, 0, ec).type == file_type::directory)
            return home;
        if (!ec)
            ec = errno_code(ENOENT);
        return {};
    } catch (const std::bad_alloc&) {
        ec = errno_code(ENOMEM);
        return {};
    }
}

bool equivalent(const path& p1, const path& p2, std::error_code& ec) noexcept {
    ec.clear();
    struct stat a {}, b {};
    if (::stat(p1.c_str(), &a) != 0 || ::stat(p2.c_str(), &b) != 0) {
        ec = last_errno();
        return false;
    }
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool equivalent(const path& p1, const path& p2) {
    std::error_code ec;
    const bool same = equivalent(p1, p2, ec);
    if (ec)
        throw filesystem_error("Could not determine file equivalence", p1, p2, ec);
    return same;
}

path canonical(const path& p, const path& base, std::error_code& ec) noexcept {
    ec.clear();
    try {
        path t = p;
        const std::string& text = p.native().bytes();
        if (!text.empty() && text[0] == '~' && (text.size() == 1 || text[1] == '/')) {
            path home = home_directory_path(principal{principal::user, static_cast<int>(::getuid())}, ec);
            if (ec)
                return p;
            t = path_from_native(home.native().bytes() + text.substr(1), ec);
            if (ec)
                return p;
        } else if (p.root_directory().empty()) {
            try {
                t = absolute(p, base);
            } catch (const filesystem_error& e) {
                ec = e.code();
                return p;
            }
        }
        if (char* resolved = ::realpath(t.c_str(), nullptr)) {
            std::string bytes(resolved);
            std::free(resolved);
            path result = path_from_native(std::move(bytes), ec);
            return ec ? t : result;
        }
        const int e = errno;
        if (e != ENOENT || t.native().bytes() == "/") {
            ec = errno_code(e);
            return t;
        }
        const path parent = t.parent_path();
        if (parent.empty() || parent == t) {
            ec = errno_code(ENOENT);
            return t;
        }
        std::error_code cwd_ec;
        const path cwd = current_path(cwd_ec);
        path head = canonical(parent, cwd, ec);
        return join_native(head, t.filename().native().bytes());
    } catch (const std::bad_alloc&) {
        ec = errno_code(ENOMEM);
        return p;
    }
}

path absolute(const path& p, const path& base) {
    if (!p.root_directory().empty() || base.empty())
        return p;
    const path full_base = base.root_directory().empty() ? absolute(base, current_path()) : base;
    return join_native(full_base, p.native().bytes());
}

path current_path(std::error_code& ec) noexcept {
    ec.clear();
    if (char* cwd = ::getcwd(nullptr, 0)) {
        std::string bytes(cwd);
        std::free(cwd);
        return path_from_native(std::move(bytes), ec);
    }
    if (errno == ERANGE) {
        std::array<char, 1024> buffer{};
        if (::getcwd(buffer.data(), buffer.size()))
            return path_from_native(buffer.data(), ec);
    }
    ec = last_errno();
    return {};
}

path current_path() {
    std::error_code ec;
    path result = current_path(ec);
    if (ec)
        throw filesystem_error("Could not get the current path", ec);
    return result;
}

path special_directory_path(int domain, int kind, bool create, std::error_code& ec) noexcept {
    ec.clear();
    if (kind < 0 || kind > 2) {
        ec = errno_code(EINVAL);
        return {};
    }
    const bool shared = domain == search_domain::shared;
    try {
        path folder = shared ? shared_directory(kind, ec) : user_directory(kind, ec);
        if (ec)
            return {};
        if (create) {
            // The user's XDG folders may be missing with their parents
            // (~/.local on a fresh account); the shared parents are system
            // folders and exist.
            const bool made = shared ? create_shared_directory(folder, ec) : create_directories(folder, 0700, ec);
            if (!made)
                return {};
        }
        return folder;
    } catch (const std::bad_alloc&) {
        ec = errno_code(ENOMEM);
        return {};
    }
}

path special_directory_path(int domain, int kind, bool create) {
    std::error_code ec;
    path result = special_directory_path(domain, kind, create, ec);
    if (ec)
        throw filesystem_error("standard dir search failed",
                               path(detail::special_directory_description(domain, kind)), ec);
    return result;
}

namespace detail {

void set_shared_directory_override(int kind, const path& folder) {
    if (kind < 0 || kind > 2)
        return;
    auto& state = shared_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.overrides[static_cast<std::size_t>(kind)] = folder.native().bytes();
}

std::string special_directory_description(int domain, int kind) {
    std::string text;
    if (domain == 0 || domain == 1)
        text = "user";
    else if (domain == 2)
        text = "shared";
    else
        text = "invalid filesystem search domain";
    text += "/";
    switch (kind) {
    case 0: text += "appdata"; break;
    case 1: text += "cache"; break;
    case 2: text += "resource"; break;
    default: text += "invalid filesystem search directory"; break;
    }
    return text;
}

}  // namespace detail

}  // namespace kestrune::filesystem::v1
