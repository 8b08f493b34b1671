#include "trace/log_folders.h"

#include "base/credentials.h"
#include "base/u8string_algo.h"
#include "trace/exit_hooks.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef VELMORA_MACHINE_LOGS_DIR
#define VELMORA_MACHINE_LOGS_DIR "/var/log/velmora"
#endif

namespace KT::trace {

namespace fs = kestrune::filesystem::v1;

namespace {

constexpr char user_logs_suffix[] = "/Velmora/Logs";

std::mutex g_override_mutex;
std::string g_override;

bool absolute(const char* p) { return p && p[0] == '/'; }

std::string home_of(uid_t uid, std::error_code& ec) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(size > 0 ? size : 16384));
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE)
        buf.resize(buf.size() * 2);
    if (rc != 0) {
        ec.assign(rc, std::generic_category());
        return {};
    }
    if (!found || !absolute(found->pw_dir)) {
        ec.assign(ENOENT, std::generic_category());
        return {};
    }
    return found->pw_dir;
}

std::string utc_stamp() {
    // The system clock, not time(): the C library answers time() from the
    // kernel's coarse clock, which can still show the last second for a
    // moment after every other clock of the machine has passed it.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm tm{};
    ::gmtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H%M%S", &tm);
    return text;
}

constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;

// Creates the file in `folder` if nothing of that name exists (a symbolic
// link included). EEXIST when something does.
int create_exclusive(int folder, const std::string& name) {
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0640);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

// The folder part and the last component of a file path ("a/b" -> "a", "b";
// "b" -> ".", "b"; "/b" -> "/", "b").
std::pair<std::string, std::string> split_file_path(const std::string& p) {
    const std::size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return {".", p};
    return {slash == 0 ? std::string("/") : p.substr(0, slash), p.substr(slash + 1)};
}

// The folder `part` of `current`, opened without following a link; an
// invalid descriptor with error set (ELOOP for a link) otherwise.
ns::FileDescriptor open_part(const ns::FileDescriptor& current, const std::string& part, int& error) {
    ns::FileDescriptor next(::openat(current.get(), part.c_str(), folder_flags | O_NOFOLLOW));
    if (!next) {
        // O_DIRECTORY may answer ENOTDIR for a link: a link is ELOOP.
        error = errno;
        struct stat st {};
        if (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            error = ELOOP;
    }
    return next;
}

// Walks `folder` one component at a time, each opened with O_NOFOLLOW.
ns::FileDescriptor walk_without_links(const std::string& folder, int& error) {
    ns::FileDescriptor current(::open(folder.empty() || folder[0] != '/' ? "." : "/", folder_flags));
    if (!current) {
        error = errno;
        return {};
    }
    std::vector<std::string> parts;
    KT::split(folder, "/", parts, 1);
    for (const std::string& part : parts) {
        if (part == ".")
            continue;
        current = open_part(current, part, error);
        if (!current)
            return {};
    }
    return current;
}

// Walks `folder` from an open `start`, one component at a time, each
// opened with O_NOFOLLOW and owned by `owner`: a link is ELOOP, a folder
// of someone else's EPERM.
ns::FileDescriptor walk_own_folders(ns::FileDescriptor current, const std::string& below, uid_t owner, int& error) {
    std::vector<std::string> parts;
    KT::split(below, "/", parts, 1);
    for (const std::string& part : parts) {
        if (part.empty() || part == ".")
            continue;
        if (part == "..") {
            error = EINVAL;
            return {};
        }
        current = open_part(current, part, error);
        if (!current)
            return {};
        struct stat st {};
        if (::fstat(current.get(), &st) != 0 || st.st_uid != owner) {
            error = EPERM;
            return {};
        }
    }
    return current;
}

}  // namespace

ns::FileDescriptor open_log_folder(const std::string& folder, std::error_code& ec) {
    ec.clear();
    int error = ENOENT;
    ns::FileDescriptor fd;
    if (!folder.empty()) {
        if (KT::process_is_privileged()) {
            fd = walk_without_links(folder, error);
        } else {
            fd.reset(::open(folder.c_str(), folder_flags));
            error = errno;
        }
    }
    if (!fd)
        ec.assign(error, std::generic_category());
    return fd;
}

ns::FileDescriptor open_own_log_folder(const std::string& folder, std::error_code& ec) {
    ec.clear();
    std::error_code root_ec;
    std::string root = logs_root(root_ec).native().bytes();
    while (root.size() > 1 && root.back() == '/')
        root.pop_back();
    int error = ENOENT;
    ns::FileDescriptor fd;
    if (root.empty()) {
        error = root_ec ? root_ec.value() : ENOENT;
    } else if (folder.size() <= root.size() || folder.compare(0, root.size(), root) != 0 ||
               folder[root.size()] != '/') {
        error = EINVAL;
    } else {
        ns::FileDescriptor start(::open(root.c_str(), folder_flags));
        if (!start)
            error = errno;
        else
            fd = walk_own_folders(std::move(start), folder.substr(root.size() + 1), ::geteuid(), error);
    }
    if (!fd)
        ec.assign(error, std::generic_category());
    return fd;
}

ns::FileDescriptor create_log_file(const std::string& path) {
    ns::FileDescriptor file;
    int error = 0;
    const bool switched = KT::with_real_user_credentials([&] {
        const auto [folder_path, name] = split_file_path(path);
        std::error_code ec;
        const ns::FileDescriptor folder = open_log_folder(folder_path, ec);
        if (!folder) {
            error = ec.value();
            return;
        }
        file.reset(::openat(folder.get(), name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640));
        if (!file)
            error = errno;
    });
    if (!switched)
        error = EPERM;
    errno = error;
    return file;
}

const std::string& logs_folder_name() {
    static const std::string* const name = new std::string("com_kestrunelabs_logs");
    return *name;
}

std::string detail::logs_root_for(uid_t real_uid, uid_t effective_uid, const char* xdg_state_home,
                                  const char* home, std::error_code& ec) {
    ec.clear();
    if (real_uid == 0)
        return VELMORA_MACHINE_LOGS_DIR;
    if (real_uid == effective_uid) {
        if (absolute(xdg_state_home))
            return std::string(xdg_state_home) + user_logs_suffix;
        if (absolute(home))
            return std::string(home) + "/.local/state" + user_logs_suffix;
    }
    const std::string h = home_of(real_uid, ec);
    if (h.empty())
        return {};
    return h + "/.local/state" + user_logs_suffix;
}

void set_logs_root_override(const fs::path& root) {
    std::lock_guard<std::mutex> lock(g_override_mutex);
    g_override = root.native().bytes();
}

fs::path logs_root(std::error_code& ec) {
    ec.clear();
    const uid_t ruid = ::getuid();
    const uid_t euid = ::geteuid();
    if (ruid == euid && ::getgid() == ::getegid()) {
        std::lock_guard<std::mutex> lock(g_override_mutex);
        if (!g_override.empty())
            return fs::path(g_override);
    }
    const std::string root = detail::logs_root_for(ruid, euid, ::getenv("XDG_STATE_HOME"), ::getenv("HOME"), ec);
    if (root.empty())
        return {};
    try {
        return fs::path(root);
    } catch (...) {
        // A home folder whose name is not UTF-8.
        ec.assign(EILSEQ, std::generic_category());
        return {};
    }
}

fs::path logs_directory(const kestrune::u8string& program, std::error_code& ec) {
    ec.clear();
    if (program.empty()) {
        ec.assign(EINVAL, std::generic_category());
        return {};
    }
    KT::exit_guard guard;
    if (!guard.engaged()) {
        ec.assign(EBUSY, std::generic_category());
        return {};
    }
    fs::path root = logs_root(ec);
    if (root.empty())
        return {};
    root /= kestrune::u8string(logs_folder_name());
    root /= program;
    return root;
}

fs::path unique_log_path(const fs::path& name, std::error_code& ec) {
    ec.clear();
    const fs::path stem = name.stem();
    if (stem.empty()) {
        ec.assign(EINVAL, std::generic_category());
        return {};
    }
    fs::path extension = name.extension();
    std::string out = stem.native().bytes();
    out += '_';
    out += utc_stamp();
    out += extension.empty() ? std::string(".log") : extension.native().bytes();
    return fs::path(kestrune::u8string(std::move(out), -1, false));
}

fs::path unique_log_path(const fs::path& folder, const fs::path& name, std::error_code& ec) {
    const fs::path base = unique_log_path(name, ec);
    if (base.empty())
        return {};
    const std::string stem = base.stem().native().bytes();
    const std::string extension = base.extension().native().bytes();
    std::string dir = folder.native().bytes();
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    std::string chosen;
    int error = EEXIST;
    const bool switched = KT::with_real_user_credentials([&] {
        const ns::FileDescriptor at = open_log_folder(folder.native().bytes(), ec);
        if (!at) {
            error = ec.value();
            return;
        }
        for (int n = 1; n <= 1000; ++n) {
            const std::string file = stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + extension;
            int rc = create_exclusive(at.get(), file);
            if (rc == EEXIST)
                continue;
            if (rc != 0) {
                error = rc;
                return;
            }
            // The sidecar's name must be free too, or opening the log would
            // truncate an earlier sidecar.
            rc = create_exclusive(at.get(), "rejects-" + file);
            if (rc == 0) {
                chosen = dir + file;
                error = 0;
                return;
            }
            ::unlinkat(at.get(), file.c_str(), 0);
            if (rc != EEXIST) {
                error = rc;
                return;
            }
        }
    });
    if (!switched)
        error = EPERM;
    if (error != 0) {
        ec.assign(error, std::generic_category());
        return {};
    }
    ec.clear();
    return fs::path(kestrune::u8string(std::move(chosen), -1, false));
}

}  // namespace KT::trace
