// The command server's requests that a client sends while it sets itself
// up: whether the installed components equal its own, its preferences,
// and the agent's job file in the client user's home.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <vector>

#include "base/async_queue.h"
#include "base/utilities.h"
#include "daemon/app/helper_app.h"
#include "daemon/server/command_server.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/run_loop.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

std::atomic<int> g_diagnostic_level{0};

template <class... Args>
void checks_trace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(0, 0, level, format, args...);
        } catch (const std::exception&) {
        }
    }
}

bool isFolder(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isItem(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string join(const std::string& a, const std::string& b)
{
    if (a.empty()) return b;
    return a.back() == '/' ? a + b : a + "/" + b;
}

std::mutex g_home_mutex;
std::function<std::optional<std::string>(uid_t)> g_home_lookup;

std::optional<std::string> passwdHome(uid_t uid)
{
    std::vector<char> buffer(16384);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found || !found->pw_dir ||
        found->pw_dir[0] != '/')
        return std::nullopt;
    return std::string(found->pw_dir);
}

// The folder of a user's job file, opened without following any link
// below the home folder; -1 when a part is missing or is a link. With
// create, a missing part is made (as whoever the caller's file credentials
// name): ".config" for the user alone, the folders below it 0755.
int openUserJobFolder(const std::string& home, bool create = false)
{
    int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    std::string rest = vl_user_job_folder;
    std::size_t start = 0;
    bool first = true;
    while (fd >= 0 && start <= rest.size()) {
        const std::size_t slash = rest.find('/', start);
        const std::string part = rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create) {
            const mode_t mode = first ? 0700 : 0755;
            // mkdirat makes nothing where any item (a link included) is
            // already there, and the open after it follows no link.
            if (::mkdirat(fd, part.c_str(), mode) == 0) {
                next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next >= 0) ::fchmod(next, mode);
            }
        }
        ::close(fd);
        fd = next;
        first = false;
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return fd;
}

// Reads until buffer is full or the file ends; the bytes read, or -1.
ssize_t readFully(int fd, char* buffer, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// Whether the regular files at a and b, neither reached through a link in
// its last component, hold the same bytes; false when either cannot be
// read, or when their size is more than what is left of budget (the bytes
// one request may compare), which their comparison uses up. Sizes are
// compared first, then the files piece by piece up to the first
// difference, so that their size costs the daemon no memory.
bool sameRegularFiles(const std::string& a, const std::string& b, std::uint64_t& budget)
{
    // Non-blocking opens: a FIFO put in a file's place never holds the daemon.
    const int fdA = ::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    const int fdB = fdA < 0 ? -1 : ::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    bool same = false;
    struct stat stA {}, stB {};
    if (fdB >= 0 && ::fstat(fdA, &stA) == 0 && ::fstat(fdB, &stB) == 0 && S_ISREG(stA.st_mode) &&
        S_ISREG(stB.st_mode) && stA.st_size == stB.st_size &&
        static_cast<std::uint64_t>(stA.st_size) <= budget) {
        budget -= static_cast<std::uint64_t>(stA.st_size);
        std::vector<char> pieceA(65536), pieceB(65536);
        for (;;) {
            const ssize_t nA = readFully(fdA, pieceA.data(), pieceA.size());
            const ssize_t nB = readFully(fdB, pieceB.data(), pieceB.size());
            if (nA < 0 || nB < 0 || nA != nB ||
                std::memcmp(pieceA.data(), pieceB.data(), static_cast<std::size_t>(nA)) != 0)
                break;
            if (nA == 0) {
                same = true;
                break;
            }
        }
    }
    if (fdA >= 0) ::close(fdA);
    if (fdB >= 0) ::close(fdB);
    return same;
}

} // namespace

std::optional<std::string> VLReadRegularFile(int dirFd, const std::string& path, std::size_t limit, bool* tooLarge)
{
    if (tooLarge) *tooLarge = false;
    // Non-blocking open: a FIFO put in a file's place never holds the daemon.
    const int fd = ::openat(dirFd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::optional<std::string> out;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        // The size is checked before a byte is read, and the reading stops
        // at the limit too: a file that grows meanwhile is no larger.
        bool large = static_cast<std::uint64_t>(st.st_size) > limit;
        std::string text;
        char buffer[65536];
        ssize_t n = 0;
        while (!large && (n = ::read(fd, buffer, sizeof buffer)) > 0) {
            if (static_cast<std::size_t>(n) > limit - text.size()) {
                large = true;
                break;
            }
            text.append(buffer, static_cast<std::size_t>(n));
        }
        if (large) {
            if (tooLarge) *tooLarge = true;
        } else if (n == 0) {
            out = std::move(text);
        }
    }
    ::close(fd);
    return out;
}

std::optional<std::string> VLHomeOfUser(uid_t uid)
{
    {
        std::lock_guard lock(g_home_mutex);
        if (g_home_lookup) return g_home_lookup(uid);
    }
    return passwdHome(uid);
}

void VLSetHomeLookupForTests(std::function<std::optional<std::string>(uid_t)> lookup)
{
    if (::getuid() != ::geteuid() || ::getgid() != ::getegid()) return;
    std::lock_guard lock(g_home_mutex);
    g_home_lookup = std::move(lookup);
}

int VLDiagnosticLevel()
{
    return g_diagnostic_level.load();
}

namespace {

// The supplementary groups of the user uid (with gid first), as the
// system's group database gives them; just gid when the user is unknown.
std::vector<gid_t> groupsOfUser(uid_t uid, gid_t gid)
{
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || !found) return {gid};
    int count = 64;
    std::vector<gid_t> groups(static_cast<std::size_t>(count));
    if (::getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<std::size_t>(count));
        if (::getgrouplist(pw.pw_name, gid, groups.data(), &count) < 0) return {gid};
    }
    groups.resize(static_cast<std::size_t>(count));
    return groups;
}

// Sets the calling thread's supplementary groups only (the raw system
// call: the C library's setgroups changes every thread of the process).
bool setThreadGroups(const std::vector<gid_t>& groups)
{
    return ::syscall(SYS_setgroups, groups.size(), groups.data()) == 0;
}

} // namespace

void VLWithFileCredentials(uid_t uid, gid_t gid, const std::function<void()>& block)
{
    // The file credentials alone leave the daemon's own supplementary
    // groups (root's group among them) in every access check: the thread
    // takes the client's groups for the block too.
    // (A daemon that is not root has no other rights to lend: it keeps its
    // groups, and its file ids stay its own.)
    const bool root = ::geteuid() == 0;
    std::vector<gid_t> oldGroups(static_cast<std::size_t>(std::max(0, ::getgroups(0, nullptr))));
    if (!oldGroups.empty() && ::getgroups(static_cast<int>(oldGroups.size()), oldGroups.data()) < 0) oldGroups.clear();
    const bool groupsSet = root && setThreadGroups(groupsOfUser(uid, gid));
    const gid_t oldGid = static_cast<gid_t>(::setfsgid(gid));
    const uid_t oldUid = static_cast<uid_t>(::setfsuid(uid));
    auto restore = [&] {
        ::setfsuid(oldUid);
        ::setfsgid(oldGid);
        if (groupsSet) setThreadGroups(oldGroups);
    };
    if (root && !groupsSet) {
        // Without the client's groups the block would check access with
        // root's: it does not run.
        restore();
        throw std::system_error(errno, std::system_category(), "setgroups");
    }
    try {
        block();
    } catch (...) {
        restore();
        throw;
    }
    restore();
}

bool VLCompareClientFiles(const ns::Array& names, const std::string& dir1, const std::string& dir2, uid_t uid,
                          gid_t gid)
{
    bool same = true;
    std::uint64_t budget = kVLCompareFilesBudget;
    // Everything is read as the client: the answer says nothing about files
    // the client could not read itself.
    VLWithFileCredentials(uid, gid, [&] {
        for (const auto& value : names) {
            const std::string name = value.stringValue();
            if (name.empty() || name.find('/') != std::string::npos || name == "..") {
                same = false;
                return;
            }
            const std::string first = join(dir1, name);
            std::string second = join(dir2, name);
            if (!isItem(second)) second = join(join(join(dir2, ".."), "SharedSupport"), name);
            const bool firstIsBundle = isFolder(first);
            const bool secondIsBundle = isFolder(second);
            if (firstIsBundle || secondIsBundle) {
                bool equal = false;
                if (firstIsBundle && secondIsBundle) {
                    auto exeA = ns::Bundle::bundleWithPath(first);
                    auto exeB = ns::Bundle::bundleWithPath(second);
                    auto pathA = exeA ? exeA->executablePath() : std::nullopt;
                    auto pathB = exeB ? exeB->executablePath() : std::nullopt;
                    equal = pathA && pathB && sameRegularFiles(*pathA, *pathB, budget);
                }
                if (!equal) {
                    checks_trace(6, "%s != %s", firstIsBundle ? first : std::string("(null)"),
                                 secondIsBundle ? second : std::string("(null)"));
                    same = false;
                    return;
                }
                continue;
            }
            if (!sameRegularFiles(first, second, budget)) {
                checks_trace(6, "%s != %s", first, second);
                same = false;
                return;
            }
        }
    });
    return same;
}

void VLRunClientFileWork(std::function<void()> work)
{
    // One thread, made when work comes and ended when it has been idle a
    // while: however many requests clients send, their file work costs
    // the daemon one thread, and never the main loop.
    static auto* queue = new KT::async::queue("com.kestrunelabs.velmorad.client-files", true,
                                              KT::async::priority_low);
    queue->async(std::packaged_task<void()>(std::move(work)));
}

void Controller::compareFiles(const ns::Array& names, const std::string& dir1, const std::string& dir2)
{
    const std::optional<std::int64_t> sequence = deferReply();
    if (dir2.empty() || !clientBundle_) {
        checks_trace(1, "cmp: (%s, %s)", dir2, clientBundle_ ? clientBundle_->bundlePath() : std::string("(null)"));
        if (sequence) sendDeferredReply(*sequence, ns::Value(false));
        return;
    }
    std::weak_ptr<Controller> weak = weak_from_this();
    const uid_t uid = grant().peer.uid;
    const gid_t gid = grant().peer.gid;
    VLRunClientFileWork([weak, sequence, names, dir1, dir2, uid, gid] {
        bool same = false;
        try {
            same = VLCompareClientFiles(names, dir1, dir2, uid, gid);
        } catch (const std::exception& e) {
            checks_trace(1, "cmp failed: %s", std::string(e.what()));
        }
        ns::RunLoop::main()->post([weak, sequence, same, empty = names.size() == 0] {
            auto self = weak.lock();
            if (!self || !sequence) return;
            self->sendDeferredReply(*sequence, ns::Value(same && (!empty || self->daemonFolderUnchanged())));
        });
    });
}

bool Controller::daemonFolderUnchanged() const
{
    auto server = server_.lock();
    if (!server || server->recordedFolderTime() <= 0) return true;
    auto app = VLHelperApp::shared();
    struct stat st {};
    const std::string folder = !app || app->executablePath().empty() ? VLToolsFolder() : app->executablePath();
    if (::stat(folder.c_str(), &st) != 0 || st.st_mtime != server->recordedFolderTime()) {
        checks_trace(7, "on-disk binary changed");
        return false;
    }
    return true;
}

void Controller::setPreferences(const ns::Dict& prefs)
{
    // Who the client is comes from its credentials, never from what it says.
    ns::Dict stored = prefs;
    stored.remove("UID");
    stored.remove("EUID");
    stored.remove("HOME");
    stored.set("UID", ns::Value(static_cast<std::uint64_t>(grant().peer.uid)));
    stored.set("EUID", ns::Value(static_cast<std::uint64_t>(grant().peer.uid)));
    if (auto home = VLHomeOfUser(grant().peer.uid)) stored.set("HOME", ns::Value(*home));
    prefs_ = stored;
    auto app = VLHelperApp::shared();
    if (app) {
        app->setPreferences(stored);
        app->logWithLevel(3, "helper tools: %s", VLToolsFolder().c_str());
    }
    const int level = static_cast<int>(prefs.get("log_level").int64Value(0));
    logLevel_ = level;
    auto server = server_.lock();
    if (server && server->clientCount() >= 2 && level < g_diagnostic_level.load()) return;
    g_diagnostic_level = level;
    if (auto log = KT::trace::global_logger()) log->set_level_threshold(level != 0 ? 7 : 5);
}

std::optional<std::string> Controller::clientHomeDirectory() const
{
    return prefs_.string("HOME");
}

std::uint32_t Controller::clientUID() const
{
    if (auto uid = prefs_.uint64("UID")) return static_cast<std::uint32_t>(*uid);
    return 0xffffffffu;
}

std::optional<std::string> Controller::backgroundMonitorPath() const
{
    auto home = clientHomeDirectory();
    if (!home) return std::nullopt;
    return join(join(*home, vl_user_job_folder), vl_monitor_job_name);
}

bool Controller::installBackgroundMonitor()
{
    auto home = clientHomeDirectory();
    if (!home) {
        KTLogError("user home folder is missing!");
        return false;
    }
    const std::string master = join(VLToolsFolder(), vl_monitor_job_name);
    auto masterText = VLReadRegularFile(AT_FDCWD, master);
    if (!masterText) {
        KTLogError("master agent file is missing!");
        return false;
    }
    bool ok = false;
    std::string failure;
    // The job file is the user's: written as the user, in the user's own
    // folder (made as the user when it is missing), never through a link.
    VLWithFileCredentials(grant().peer.uid, grant().peer.gid, [&] {
        const int dir = openUserJobFolder(*home, true);
        if (dir < 0) {
            failure = "no folder " + join(*home, vl_user_job_folder);
            return;
        }
        // A file larger than the master differs from it: never read whole.
        auto current = VLReadRegularFile(dir, vl_monitor_job_name, masterText->size());
        if (!current || *current != *masterText) {
            ::unlinkat(dir, vl_monitor_job_name, 0);
            const int fd = ::openat(dir, vl_monitor_job_name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                    0644);
            if (fd < 0) {
                failure = "cannot create the job file";
                ::close(dir);
                return;
            }
            const bool written = ::write(fd, masterText->data(), masterText->size()) ==
                                 static_cast<ssize_t>(masterText->size());
            ::fchmod(fd, 0644);
            ::close(fd);
            if (!written) {
                failure = "short write";
                ::close(dir);
                return;
            }
        } else {
            const int fd = ::openat(dir, vl_monitor_job_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                ::fchmod(fd, 0644);
                ::close(fd);
            }
        }
        ::close(dir);
        ok = true;
    });
    if (!ok) {
        KTLogError("failed to copy %s to %s: %s", master.c_str(), backgroundMonitorPath()->c_str(), failure.c_str());
        return false;
    }
    return true;
}

void Controller::uninstallBackgroundMonitor()
{
    auto home = clientHomeDirectory();
    if (!home) return;
    VLWithFileCredentials(grant().peer.uid, grant().peer.gid, [&] {
        const int dir = openUserJobFolder(*home);
        if (dir < 0) return;
        ::unlinkat(dir, vl_monitor_job_name, 0);
        ::close(dir);
    });
}
