/*
 * Makes listening Unix sockets and screens the peers that connect to them. bind() creates a socket
 * file, inherited() adopts a descriptor announced in the environment, and open() tries the second
 * before the first. Limits and policy have to be set before start(), which registers the listener
 * with a dispatcher core. An accepted peer then goes through admit(), withinLimits(), judge() when
 * there is a policy, and handOver(), which calls the accept callback. mutex_ guards the start and
 * close state; connection counts sit in a shared Tally with its own lock, because channels give
 * their places back when they are destroyed.
 */
#include "platform/ipc/listener.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <set>

#include "platform/ipc/channel.h"
#include "platform/ipc/dispatcher_core.h"

namespace ipc {

namespace {

constexpr int kFirstInheritedFd = 3; // SD_LISTEN_FDS_START

// Reports code as a POSIX error, with the path attached when there is one. Callers return the
// result directly as their own failure.
bool fail(ns::Error* error, int code, const std::string& path = {})
{
    ns::Dict info;
    if (!path.empty()) info.set(ns::NSFilePathErrorKey, path);
    return ns::fail(error, ns::Error::posix(code, std::move(info)));
}

// Accepts text only when the whole of it is a decimal number that fits a long: "12" gives 12,
// while "12x", " 12", an empty string and an unset variable (null) give nullopt.
std::optional<long> parseNumber(const char* text)
{
    if (!text || !*text) return std::nullopt;
    long value = 0;
    const char* end = text + std::strlen(text);
    auto [ptr, ec] = std::from_chars(text, end, value);
    if (ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

// Makes folder and the missing folders above it, each with exactly `mode`
// (not narrowed by the umask). Existing folders are left as they are.
bool makeFolders(const std::string& folder, mode_t mode, ns::Error* error)
{
    // Ends the recursion. For a socket such as "/x.sock" bind() passes an empty folder, which
    // stands for the root.
    if (folder.empty() || folder == "/") return true;
    struct stat st{};
    if (::stat(folder.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        return fail(error, ENOTDIR, folder);
    }
    if (errno != ENOENT) return fail(error, errno, folder);
    const auto slash = folder.find_last_of('/');
    // Parents come first, as mkdir makes one level only: with just /run present, /run/a/b first
    // makes /run/a and then itself. A slash at position 0 means the parent is the root, which
    // needs no making.
    if (slash != std::string::npos && slash > 0 && !makeFolders(folder.substr(0, slash), mode, error)) return false;
    // Another process may make the folder between the stat and this call, so EEXIST is no failure
    // here; the open below still insists on a real folder.
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return fail(error, errno, folder);
    const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return fail(error, errno, folder);
    // mkdir's mode is cut by the umask (0755 under 077 becomes 0700), so the mode is set again on
    // the open folder. errno is saved because close() may change it.
    const int rc = ::fchmod(dfd, mode);
    const int err = errno;
    ::close(dfd);
    if (rc != 0) return fail(error, err, folder);
    return true;
}

bool fillAddress(const std::string& path, sockaddr_un& address, ns::Error* error)
{
    address = {};
    address.sun_family = AF_UNIX;
    // One byte is kept for the terminating NUL, which the zeroed address supplies: with Linux's
    // 108-byte sun_path the longest path is 107 bytes. An empty path is refused too, since a
    // leading NUL would mean an abstract name.
    if (path.empty() || path.size() >= sizeof address.sun_path) return fail(error, ENAMETOOLONG, path);
    std::memcpy(address.sun_path, path.data(), path.size());
    return true;
}

// Clears the way for bind: nothing at path, or a socket nobody listens on
// (removed). Anything else stays and is an error.
bool removeStaleSocket(const std::string& path, ns::Error* error)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        return fail(error, errno, path);
    }
    if (!S_ISSOCK(st.st_mode)) return fail(error, EEXIST, path);
    sockaddr_un address;
    if (!fillAddress(path, address, error)) return false;
    // Only a connection attempt tells a live socket from a leftover file: success means somebody
    // listens, ECONNREFUSED that nobody does. Any other result, such as EACCES, settles nothing,
    // so the file stays and that error is reported.
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return fail(error, errno, path);
    int rc;
    do {
        rc = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    } while (rc != 0 && errno == EINTR);
    const int err = errno;
    ::close(probe);
    if (rc == 0) return fail(error, EADDRINUSE, path);
    if (err != ECONNREFUSED) return fail(error, err, path);
    // unlink never follows a link: if the socket was swapped for something
    // else meanwhile, that thing's name goes, never what it points to.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(error, errno, path);
    return true;
}

std::mutex& takenMutex()
{
    static std::mutex m;
    return m;
}

// Descriptor numbers already claimed by inherited(); hold takenMutex() while using the set.
std::set<int>& takenDescriptors()
{
    static std::set<int> taken;
    return taken;
}

// The address a listening socket is bound to ("" when unnamed, "@name" for
// the abstract name space).
std::string socketAddress(int fd)
{
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 || address.sun_family != AF_UNIX)
        return {};
    // The returned length says how much of the address is in use. An unnamed socket has only the
    // family, so 0 path bytes remain; the abstract name "foo" has 4, its leading NUL included, and
    // becomes "@foo". A file path may count its terminating NUL, which strnlen drops.
    const std::size_t pathLength = length > offsetof(sockaddr_un, sun_path) ? length - offsetof(sockaddr_un, sun_path) : 0;
    if (pathLength == 0) return {};
    if (address.sun_path[0] == '\0') return "@" + std::string(address.sun_path + 1, pathLength - 1);
    return std::string(address.sun_path, strnlen(address.sun_path, pathLength));
}

bool isListeningUnixStream(int fd)
{
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
    int value = 0;
    socklen_t length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &length) != 0 || value != SOCK_STREAM) return false;
    // getsockopt writes the size back through length, so it is set afresh before each query.
    length = sizeof value;
    // SO_ACCEPTCONN is 1 only once listen() was called, which rules out a connected stream socket.
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &length) != 0 || value != 1) return false;
    length = sizeof value;
    if (::getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &value, &length) != 0 || value != AF_UNIX) return false;
    return true;
}

} // namespace

std::vector<InheritedSocket> inheritedSockets()
{
    std::vector<InheritedSocket> result;
    const auto pid = parseNumber(std::getenv("LISTEN_PID"));
    const auto count = parseNumber(std::getenv("LISTEN_FDS"));
    // The pid has to match because a child process inherits these variables without being the one
    // they are meant for. The bound on the count keeps a bad value from building a huge list.
    if (!pid || *pid != static_cast<long>(::getpid()) || !count || *count <= 0 || *count > 1024) return result;
    std::vector<std::string> names;
    if (const char* text = std::getenv("LISTEN_FDNAMES")) {
        std::string_view rest = text;
        for (;;) {
            const auto colon = rest.find(':');
            // Empty names are kept so that positions still match descriptors: "a::b" names 3 "a",
            // leaves 4 unnamed and names 5 "b". Without a further colon, substr takes all that is
            // left.
            names.emplace_back(rest.substr(0, colon));
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (long i = 0; i < *count; ++i) {
        InheritedSocket socket;
        socket.fd = kFirstInheritedFd + static_cast<int>(i);
        // There may be fewer names than descriptors; the remaining ones keep an empty name.
        if (static_cast<std::size_t>(i) < names.size()) socket.name = names[static_cast<std::size_t>(i)];
        result.push_back(std::move(socket));
    }
    return result;
}

Listener::Listener(int fd, std::string path, bool inherited) : fd_(fd), path_(std::move(path)), inherited_(inherited) {}

Listener::~Listener()
{
    close();
    std::lock_guard lock(mutex_);
    // Closes a descriptor that close() left to the core and that is still recorded here. When
    // close() closed it itself, fd_ is -1 and nothing is closed twice.
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

std::shared_ptr<Listener> Listener::bind(const std::string& path, ns::Error* error)
{
    sockaddr_un address;
    if (!fillAddress(path, address, error)) return nullptr;
    if (path.front() != '/') {
        fail(error, EINVAL, path);
        return nullptr;
    }
    const auto slash = path.find_last_of('/');
    if (!makeFolders(path.substr(0, slash), kFolderMode, error)) return nullptr;
    if (!removeStaleSocket(path, error)) return nullptr;

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        fail(error, errno, path);
        return nullptr;
    }
    // The code is passed by value, so errno is read before close() can change it.
    auto closeAndFail = [&](int code) -> std::shared_ptr<Listener> {
        ::close(fd);
        fail(error, code, path);
        return nullptr;
    };
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return closeAndFail(errno);

    // The mode goes on the file we just made, reached through a descriptor
    // that does not follow links, after checking it is our socket.
    const int pathFd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    // On this failure and the next the path is not unlinked, because what is there has not been
    // shown to be our socket. The later failures do unlink it.
    if (pathFd < 0) return closeAndFail(errno);
    struct stat st{};
    if (::fstat(pathFd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(pathFd);
        return closeAndFail(EEXIST);
    }
    // fchmod refuses an O_PATH descriptor, so the mode is set through its /proc entry, which leads
    // to the very file just checked. This needs /proc to be mounted.
    const std::string viaProc = "/proc/self/fd/" + std::to_string(pathFd);
    const int chmodRc = ::chmod(viaProc.c_str(), kSocketMode);
    const int chmodErr = errno;
    ::close(pathFd);
    if (chmodRc != 0) {
        ::unlink(path.c_str());
        return closeAndFail(chmodErr);
    }
    // Listening starts only after the mode is set; until then a connecting peer gets ECONNREFUSED.
    if (::listen(fd, SOMAXCONN) != 0) {
        const int err = errno;
        ::unlink(path.c_str());
        return closeAndFail(err);
    }
    auto listener = std::shared_ptr<Listener>(new Listener(fd, path, false));
    // Device and inode identify the file later, when removeOwnedFile() decides whether the path
    // still holds this socket.
    listener->fileDevice_ = st.st_dev;
    listener->fileInode_ = st.st_ino;
    listener->ownsFile_ = true;
    return listener;
}

std::shared_ptr<Listener> Listener::inherited(std::string_view serviceName, ns::Error* error)
{
    const auto sockets = inheritedSockets();
    const InheritedSocket* chosen = nullptr;
    const std::string unitName = std::string(serviceName) + ".socket";
    for (const auto& socket : sockets) {
        if (!serviceName.empty() && (socket.name == serviceName || socket.name == unitName)) {
            chosen = &socket;
            break;
        }
    }
    // The fallback ignores the name, so a single descriptor is taken even when it is named for
    // something else. With two or more, one has to match.
    if (!chosen && sockets.size() == 1) chosen = &sockets.front();
    if (!chosen) {
        fail(error, ENOENT);
        return nullptr;
    }
    {
        std::lock_guard lock(takenMutex());
        // Entries are never removed. Once a listener is closed its number may be reused for an
        // unrelated descriptor, which must not be mistaken for a passed socket.
        if (!takenDescriptors().insert(chosen->fd).second) {
            fail(error, ENOENT);
            return nullptr;
        }
    }
    const int fd = chosen->fd;
    if (!isListeningUnixStream(fd)) {
        fail(error, ENOTSOCK);
        return nullptr;
    }
    // The present flags are read first so that only the two new ones are added. Non-blocking mode
    // keeps an accept from waiting when a pending connection has already gone.
    const int fdFlags = ::fcntl(fd, F_GETFD);
    const int flFlags = ::fcntl(fd, F_GETFL);
    if (fdFlags < 0 || flFlags < 0 || ::fcntl(fd, F_SETFD, fdFlags | FD_CLOEXEC) != 0 ||
        ::fcntl(fd, F_SETFL, flFlags | O_NONBLOCK) != 0) {
        fail(error, errno);
        return nullptr;
    }
    return std::shared_ptr<Listener>(new Listener(fd, socketAddress(fd), true));
}

std::shared_ptr<Listener> Listener::open(std::string_view serviceName, const std::string& path, ns::Error* error)
{
    // Any failure of inherited() leads to bind(), not just a missing descriptor, and its reason is
    // dropped: error only ever describes the bind.
    if (auto listener = inherited(serviceName, nullptr)) return listener;
    return bind(path, error);
}

void Listener::start(AcceptCallback onAccept, std::shared_ptr<Dispatcher> dispatcher)
{
    // Held across the registration so that close() sees either no
    // dispatcher or a registered one (lock order: listener, then core).
    std::lock_guard lock(mutex_);
    if (core_ || closed_.load()) return;
    if (!dispatcher) dispatcher = Dispatcher::shared();
    if (!dispatcher) return;
    // core_ also marks the listener as started, which is what blocks a second start() and later
    // changes to policy or limits. It stays set even when the registration below fails.
    core_ = dispatcher->core_;
    // Set before registering, since peers may arrive as soon as the core knows the listener.
    onAccept_ = std::move(onAccept);
    if (!core_->addListener(shared_from_this())) onAccept_ = nullptr;
}

bool Listener::setPeerPolicy(PeerPolicy policy, DecisionRunner runner)
{
    std::lock_guard lock(mutex_);
    if (core_ || closed_.load()) return false;
    policy_ = std::move(policy);
    runner_ = std::move(runner);
    return true;
}

// Held by shared_ptr apart from the listener, with its own mutex, because a channel may be
// destroyed on another thread or after the listener is gone.
struct Listener::Tally {
    std::mutex mutex;
    std::map<uid_t, std::size_t> perUser;
    std::size_t total = 0;
    // What the privileged check said of a user, and when.
    std::map<uid_t, std::pair<bool, std::chrono::steady_clock::time_point>> privileged;
};

bool Listener::setConnectionLimits(ConnectionLimits limits)
{
    std::lock_guard lock(mutex_);
    if (core_ || closed_.load()) return false;
    limits_ = std::move(limits);
    if (!tally_) tally_ = std::make_shared<Tally>();
    return true;
}

std::size_t Listener::openConnectionCount() const
{
    // Counting starts with setConnectionLimits(); without it there is no tally and the answer is
    // 0.
    if (!tally_) return 0;
    std::lock_guard lock(tally_->mutex);
    return tally_->total;
}

bool Listener::withinLimits(const std::shared_ptr<Channel>& peer)
{
    if (!tally_) return true;
    const auto& credentials = peer->peerCredentials();
    // Peers without credentials all share the one uid -1, and so one user's share. They are never
    // asked about as privileged.
    const uid_t uid = credentials ? credentials->uid : static_cast<uid_t>(-1);
    bool admitted = false;
    {
        std::unique_lock lock(tally_->mutex);
        std::size_t& mine = tally_->perUser[uid];
        // With perUser 2, total 10 and reserve 3, a user's third connection is over the bound. A
        // privileged user still gets it while fewer than 13 are open in all.
        const bool overUser = limits_.perUser > 0 && mine >= limits_.perUser;
        const bool overTotal = limits_.total > 0 && tally_->total >= limits_.total;
        admitted = !overUser && !overTotal;
        if (!admitted && credentials && limits_.privileged &&
            (limits_.total == 0 || tally_->total < limits_.total + limits_.reserve)) {
            // Only a peer past a bound is asked about, outside the lock.
            const auto now = std::chrono::steady_clock::now();
            auto known = tally_->privileged.find(uid);
            bool privileged = false;
            // With a life of 10 seconds, an answer asked for at second 0 serves until just before
            // second 10, whether it was yes or no.
            if (known != tally_->privileged.end() && now - known->second.second < limits_.privilegedAnswerLife) {
                privileged = known->second.first;
            } else {
                // The callback may be slow, and channels being destroyed need this mutex to give
                // their places back.
                lock.unlock();
                try {
                    privileged = limits_.privileged(*credentials);
                } catch (...) {
                    privileged = false;
                }
                lock.lock();
                // Keeps the cache from growing with every uid ever seen; a cleared answer is
                // simply asked for again.
                if (tally_->privileged.size() > 4096) tally_->privileged.clear();
                tally_->privileged[uid] = {privileged, now};
            }
            // The total is compared again because it may have changed while the lock was released.
            admitted = privileged && (limits_.total == 0 || tally_->total < limits_.total + limits_.reserve);
        }
        if (admitted) {
            // Counted under the same lock as the final check, so no other admission can slip
            // between the two and pass the bound.
            ++tally_->perUser[uid];
            ++tally_->total;
        } else if (tally_->perUser[uid] == 0) {
            // Looking up the user's count made an entry of 0; a refused peer must not leave it
            // behind.
            tally_->perUser.erase(uid);
        }
    }
    if (!admitted) {
        excessPeers_.fetch_add(1);
        if (!limits_.refusalFrame.empty()) peer->sendFrame(limits_.refusalFrame, std::chrono::milliseconds(0));
        return false;
    }
    // The place is given back when the channel (and its descriptor) goes.
    std::weak_ptr<Tally> weak = tally_;
    // A shared_ptr runs its deleter even for a null pointer, so this one serves purely as a
    // release hook. The weak reference makes it do nothing once the tally is gone.
    peer->admission_ = std::shared_ptr<void>(nullptr, [weak, uid](void*) {
        auto tally = weak.lock();
        if (!tally) return;
        std::lock_guard lock(tally->mutex);
        if (tally->total > 0) --tally->total;
        auto it = tally->perUser.find(uid);
        if (it != tally->perUser.end() && --it->second == 0) tally->perUser.erase(it);
    });
    return true;
}

void Listener::admit(std::shared_ptr<Channel> peer)
{
    if (!withinLimits(peer)) return; // closed as the last holder lets go
    if (!policy_) {
        handOver(peer);
        return;
    }
    if (runner_) {
        auto self = shared_from_this();
        // The task gets a copy of peer, not the moved original, so that judge() below still has it
        // when the runner returns false. self keeps the listener alive until the decision has run.
        if (runner_([self, peer]() mutable { self->judge(std::move(peer)); })) return;
    }
    judge(std::move(peer));
}

void Listener::judge(std::shared_ptr<Channel> peer)
{
    PeerVerdict verdict;
    try {
        verdict = policy_(peer->peerCredentials());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ipc: peer policy raised: %s\n", e.what());
        // A default verdict is a refusal without a frame, so a policy that throws lets nobody in.
        verdict = {};
    } catch (...) {
        std::fprintf(stderr, "ipc: peer policy raised\n");
        verdict = {};
    }
    if (verdict.accepted) {
        handOver(peer);
        return;
    }
    refusedPeers_.fetch_add(1);
    // The channel was never started: nothing of the peer's was read, and
    // nothing will be. A fresh socket's buffer takes a short frame at once;
    // a frame that does not fit is not waited for.
    if (!verdict.refusalFrame.empty()) peer->sendFrame(verdict.refusalFrame, std::chrono::milliseconds(0));
    // Closed outright (the last holder goes, and with it the descriptor),
    // not shut down first: the peer reads the frame and then the end, with
    // no moment in which the connection is half over.
    peer.reset();
}

void Listener::handOver(const std::shared_ptr<Channel>& peer)
{
    AcceptCallback onAccept;
    {
        std::lock_guard lock(mutex_);
        // The callback is copied and then called without mutex_, so it may itself call close().
        // After a close the copy stays empty and the peer is dropped.
        if (!closed_.load()) onAccept = onAccept_;
    }
    if (!onAccept) return;
    try {
        onAccept(peer);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ipc: accept callback raised: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "ipc: accept callback raised\n");
    }
}

void Listener::removeOwnedFile()
{
    // Only bind() sets ownsFile_, so the file of an inherited socket is left in place.
    if (!ownsFile_) return;
    // Only the file this listener made: a newer server's socket at the same
    // path is not ours to remove.
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == fileDevice_ &&
        st.st_ino == fileInode_)
        ::unlink(path_.c_str());
    ownsFile_ = false;
}

void Listener::close()
{
    std::shared_ptr<detail::DispatcherCore> core;
    std::uint64_t id = 0;
    {
        std::lock_guard lock(mutex_);
        // The first caller does the work; later calls, the destructor's included, return here.
        if (closed_.exchange(true)) return;
        removeOwnedFile();
        core = core_;
        id = id_;
        // Without a registration no dispatcher uses the descriptor, so it is closed at once.
        if (!core || id == 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
        }
    }
    // A started listener's descriptor is the dispatcher's to close, on its
    // thread, so it is never closed under an accept in progress.
    if (core && id != 0) core->requestClose(id);
}

} // namespace ipc
