#include "platform/foundation/user_defaults.h"

#include "platform/foundation/bundle.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/plist.h"
#include "platform/foundation/run_loop.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace ns {

namespace {

constexpr std::size_t kMaxDomainLength = 200;
constexpr char kFolderName[] = "kestrune";
// Settings are the user's own business: private file, private folder.
constexpr mode_t kFileMode = 0600;
constexpr mode_t kFolderMode = 0700;

bool sameIds() { return ::getuid() == ::geteuid() && ::getgid() == ::getegid(); }

// secure_getenv: nothing in a set-uid or set-gid program, where the
// environment belongs to the caller.
std::string absoluteFromEnvironment(const char* name) {
    const char* value = ::secure_getenv(name);
    return value && value[0] == '/' ? std::string(value) : std::string();
}

std::string homeFolder() {
    if (std::string home = absoluteFromEnvironment("HOME"); !home.empty()) {
        return home;
    }
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir) {
        return result->pw_dir;
    }
    return "/";
}

// mkdir -p, the last components made private.
bool makeFolders(const std::string& path, Error* error) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        return S_ISDIR(st.st_mode) ? true : fail(error, Error::posix(ENOTDIR, Dict{{NSFilePathErrorKey, path}}));
    }
    const auto slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0 && !makeFolders(path.substr(0, slash), error)) {
        return false;
    }
    if (::mkdir(path.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        return fail(error, Error::fromErrno(Dict{{NSFilePathErrorKey, path}}));
    }
    return true;
}

// An exclusive lock on the folder for one read-change-write of a file in it;
// other processes synchronising in the same folder wait for it.
class FolderLock {
public:
    explicit FolderLock(const std::string& folder) {
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ >= 0) {
            while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
            }
        }
    }
    ~FolderLock() {
        if (fd_ >= 0) {
            ::close(fd_); // releases the lock
        }
    }
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

// ---- Making ----------------------------------------------------------------

bool UserDefaults::isValidDomainName(std::string_view domain) {
    return !domain.empty() && domain.size() <= kMaxDomainLength && domain != "." && domain != ".." &&
           domain.find('/') == std::string_view::npos && domain.find('\0') == std::string_view::npos;
}

std::string UserDefaults::defaultsFolder() {
    if (sameIds()) {
        if (const char* over = std::getenv(kUserDefaultsFolderVariable); over && *over) {
            return over;
        }
    }
    if (std::string config = absoluteFromEnvironment("XDG_CONFIG_HOME"); !config.empty()) {
        return config + "/" + kFolderName;
    }
    std::string home = homeFolder();
    if (home.back() != '/') {
        home += '/';
    }
    return home + ".config/" + kFolderName;
}

UserDefaults::UserDefaults(std::string domain, std::string folder)
    : domain_(std::move(domain)), folder_(std::move(folder)) {}

std::shared_ptr<UserDefaults> UserDefaults::create(std::string domain, std::string folder) {
    if (!isValidDomainName(domain)) {
        throw std::invalid_argument("ns::UserDefaults: invalid domain name");
    }
    if (folder.empty()) {
        folder = defaultsFolder();
    }
    return std::shared_ptr<UserDefaults>(new UserDefaults(std::move(domain), std::move(folder)));
}

std::shared_ptr<UserDefaults> UserDefaults::standardUserDefaults() {
    // Leaked on purpose: the exit handler below needs it after static
    // destructors may have run.
    static const auto* defaults = new std::shared_ptr<UserDefaults>([] {
        const auto bundle = Bundle::mainBundle();
        std::string domain = bundle->bundleIdentifier().value_or("");
        if (!isValidDomainName(domain)) {
            char buffer[4096];
            const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
            const std::string exe = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
            domain = exe.substr(exe.rfind('/') + 1);
        }
        if (!isValidDomainName(domain)) {
            domain = "unknown";
        }
        auto made = create(std::move(domain));
        // The object is never destroyed, so its destructor's write would not
        // happen: write what is pending at exit instead.
        std::atexit([] {
            auto d = standardUserDefaults();
            if (d->hasUnsavedChanges()) {
                (void)d->synchronize();
            }
        });
        return made;
    }());
    return *defaults;
}

UserDefaults::~UserDefaults() {
    stopObservingExternalChanges();
    if (hasUnsavedChanges()) {
        (void)synchronize();
    }
}

std::string UserDefaults::filePath() const { return folder_ + "/" + domain_ + ".plist"; }

// ---- The file ----------------------------------------------------------------

std::optional<Dict> UserDefaults::readFileLocked(FileStamp& stamp, Error* error) const {
    const std::string path = filePath();
    stamp = FileStamp{};
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            return Dict{};
        }
        fail(error, Error::fromErrno(Dict{{NSFilePathErrorKey, path}}));
        return std::nullopt;
    }
    Error readError;
    const auto contents = readFileContents(path, &readError);
    if (!contents) {
        if (readError.is(NSPOSIXErrorDomain, ENOENT)) {
            return Dict{}; // replaced between the stat and the open: the next read sees it
        }
        fail(error, readError);
        return std::nullopt;
    }
    // Stamped before reading: should the file be replaced in between, the
    // stamp is the old one and the next refresh reads again.
    stamp = stampOf(st);
    // Damaged contents cannot be recovered; they read as an empty domain and
    // the next synchronize() writes a good file in their place.
    return propertyListFromData(*contents).dict().value_or(Dict{});
}

UserDefaults::FileStamp UserDefaults::stampOf(const struct stat& st) {
    FileStamp stamp;
    stamp.exists = true;
    stamp.device = st.st_dev;
    stamp.inode = st.st_ino;
    stamp.size = st.st_size;
    stamp.mtimeNs = static_cast<long long>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    stamp.ctimeNs = static_cast<long long>(st.st_ctim.tv_sec) * 1000000000LL + st.st_ctim.tv_nsec;
    return stamp;
}

UserDefaults::FileStamp UserDefaults::currentStamp() const {
    struct stat st {};
    return ::stat(filePath().c_str(), &st) == 0 ? stampOf(st) : FileStamp{};
}

void UserDefaults::refreshLocked() const {
    if (currentStamp() == stamp_) {
        return;
    }
    FileStamp readStamp;
    if (auto contents = readFileLocked(readStamp, nullptr)) {
        stored_ = std::move(*contents);
        stamp_ = readStamp;
    }
    // Unreadable for now: keep what was read before.
}

Dict UserDefaults::persistentLocked() const {
    refreshLocked();
    if (!replaced_ && pending_.empty()) {
        return stored_;
    }
    Dict layer = replaced_ ? replacement_ : stored_;
    for (const auto& [key, value] : pending_) {
        if (value) {
            layer.set(key, *value);
        } else {
            layer.remove(key);
        }
    }
    return layer;
}

bool UserDefaults::synchronize(Error* error) {
    std::unique_lock lock(mutex_);
    if (!replaced_ && pending_.empty()) {
        refreshLocked();
        return true;
    }
    if (!makeFolders(folder_, error)) {
        return false;
    }
    FolderLock folderLock(folder_);
    FileStamp readStamp;
    std::optional<Dict> onDisk = readFileLocked(readStamp, error);
    if (!onDisk) {
        return false;
    }
    Dict layer = replaced_ ? replacement_ : *onDisk;
    for (const auto& [key, value] : pending_) {
        if (value) {
            layer.set(key, *value);
        } else {
            layer.remove(key);
        }
    }
    const std::string path = filePath();
    if (replaced_ && removeFile_ && pending_.empty()) {
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            return fail(error, Error::fromErrno(Dict{{NSFilePathErrorKey, path}}));
        }
        stored_ = Dict{};
        stamp_ = FileStamp{};
    } else {
        if (!writePropertyListToFile(layer, path, PropertyListFormat::Binary, error, kFileMode)) {
            return false;
        }
        stored_ = std::move(layer);
        stamp_ = currentStamp();
    }
    pending_.clear();
    replaced_ = false;
    removeFile_ = false;
    replacement_ = Dict{};
    return true;
}

bool UserDefaults::hasUnsavedChanges() const {
    std::lock_guard lock(mutex_);
    return replaced_ || !pending_.empty();
}

// ---- Reads ---------------------------------------------------------------

Value UserDefaults::objectForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (const Value* v = arguments_.find(key)) {
        return *v;
    }
    refreshLocked();
    if (auto it = pending_.find(key); it != pending_.end()) {
        if (it->second) {
            return *it->second;
        }
    } else if (const Value* v = (replaced_ ? replacement_ : stored_).find(key)) {
        return *v;
    }
    return registered_[key];
}

bool UserDefaults::boolForKey(std::string_view key, bool fallback) const {
    return objectForKey(key).boolValue(fallback);
}

std::int64_t UserDefaults::integerForKey(std::string_view key, std::int64_t fallback) const {
    return objectForKey(key).int64Value(fallback);
}

double UserDefaults::doubleForKey(std::string_view key, double fallback) const {
    return objectForKey(key).doubleValue(fallback);
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    return objectForKey(key).string();
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const { return objectForKey(key).array(); }

std::optional<Dict> UserDefaults::dictionaryForKey(std::string_view key) const {
    return objectForKey(key).dict();
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const { return objectForKey(key).data(); }

std::optional<Date> UserDefaults::dateForKey(std::string_view key) const { return objectForKey(key).date(); }

Dict UserDefaults::dictionaryRepresentation() const {
    std::lock_guard lock(mutex_);
    Dict all = registered_;
    all.merge(persistentLocked());
    all.merge(arguments_);
    return all;
}

Dict UserDefaults::persistentDomain() const {
    std::lock_guard lock(mutex_);
    return persistentLocked();
}

bool UserDefaults::persistentDomainExists() const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (replaced_) {
        return !removeFile_ || !pending_.empty();
    }
    return stamp_.exists || !pending_.empty();
}

// ---- Changes ---------------------------------------------------------------

void UserDefaults::postChange() {
    NotificationCenter::defaultCenter().post(NSUserDefaultsDidChangeNotification, shared_from_this());
}

void UserDefaults::setObject(std::string_view key, Value value) {
    {
        std::lock_guard lock(mutex_);
        if (value.isNull()) {
            pending_.insert_or_assign(std::string(key), std::nullopt);
        } else {
            pending_.insert_or_assign(std::string(key), std::move(value));
        }
    }
    postChange();
}

void UserDefaults::removeObjectForKey(std::string_view key) { setObject(key, Value()); }

void UserDefaults::setPersistentDomain(Dict domain) {
    {
        std::lock_guard lock(mutex_);
        pending_.clear();
        replaced_ = true;
        removeFile_ = false;
        replacement_ = std::move(domain);
    }
    postChange();
}

void UserDefaults::removePersistentDomain() {
    {
        std::lock_guard lock(mutex_);
        pending_.clear();
        replaced_ = true;
        removeFile_ = true;
        replacement_ = Dict{};
    }
    postChange();
}

void UserDefaults::registerDefaults(const Dict& defaults) {
    {
        std::lock_guard lock(mutex_);
        registered_.merge(defaults);
    }
    postChange();
}

Dict UserDefaults::registeredDefaults() const {
    std::lock_guard lock(mutex_);
    return registered_;
}

void UserDefaults::setArgumentDomain(Dict arguments) {
    {
        std::lock_guard lock(mutex_);
        arguments_ = std::move(arguments);
    }
    postChange();
}

Dict UserDefaults::argumentDomain() const {
    std::lock_guard lock(mutex_);
    return arguments_;
}

// ---- Changes by others -------------------------------------------------------

bool UserDefaults::observeExternalChanges(const std::shared_ptr<RunLoop>& loop, Error* error) {
    std::lock_guard serial(observeMutex_);
    stopObservingExternalChanges();
    if (!loop) {
        return fail(error, Error::posix(EINVAL));
    }
    if (!makeFolders(folder_, error)) {
        return false;
    }
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) {
        return fail(error, Error::fromErrno());
    }
    // Atomic writers rename into place (IN_MOVED_TO); others rewrite the file
    // (IN_CLOSE_WRITE) or remove it.
    const uint32_t mask = IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE | IN_MOVED_FROM | IN_ONLYDIR;
    if (::inotify_add_watch(fd, folder_.c_str(), mask) < 0) {
        const int code = errno;
        ::close(fd);
        return fail(error, Error::posix(code, Dict{{NSFilePathErrorKey, folder_}}));
    }
    // The descriptor is in place before the source exists, so that the first
    // callback finds it.
    {
        std::lock_guard lock(watchMutex_);
        inotifyFd_ = fd;
    }
    std::weak_ptr<UserDefaults> weak = weak_from_this();
    std::shared_ptr<FdSource> source;
    try {
        source = loop->addSource(fd, FdEvents::Readable, [weak](FdEvents) {
            if (auto self = weak.lock()) {
                self->externalEventsReady();
            }
        });
    } catch (const std::system_error& e) {
        stopObservingExternalChanges();
        return fail(error, Error::posix(e.code().value()));
    }
    std::shared_ptr<FdSource> stale;
    {
        std::lock_guard lock(watchMutex_);
        if (inotifyFd_ == fd) {
            stale = std::exchange(watch_, std::move(source));
        } else {
            stale = std::move(source); // stopped meanwhile by another thread
        }
    }
    if (stale) {
        stale->invalidate();
    }
    return true;
}

void UserDefaults::stopObservingExternalChanges() {
    std::shared_ptr<FdSource> watch;
    int fd = -1;
    {
        // Once the descriptor is taken out here, a callback still running
        // on the loop's thread finds none and does nothing.
        std::lock_guard lock(watchMutex_);
        watch = std::move(watch_);
        watch_.reset();
        fd = std::exchange(inotifyFd_, -1);
    }
    // Outside the lock: invalidate may wait for a running callback.
    if (watch) {
        watch->invalidate();
    }
    if (fd >= 0) {
        ::close(fd);
    }
}

void UserDefaults::externalEventsReady() {
    const std::string fileName = domain_ + ".plist";
    bool ours = false;
    {
        std::lock_guard lock(watchMutex_);
        if (inotifyFd_ < 0) {
            return;
        }
        alignas(inotify_event) char buffer[16384];
        for (;;) {
            const ssize_t n = ::read(inotifyFd_, buffer, sizeof buffer);
            if (n <= 0) {
                if (n < 0 && errno == EINTR) {
                    continue;
                }
                break; // EAGAIN: drained
            }
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                // Lost events (queue overflow) may have been ours.
                if ((event->mask & IN_Q_OVERFLOW) || (event->len > 0 && fileName == event->name)) {
                    ours = true;
                }
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    if (!ours) {
        return;
    }
    bool changed = false;
    {
        std::lock_guard lock(mutex_);
        const Dict before = stored_;
        refreshLocked();
        changed = !(before == stored_);
    }
    if (changed) {
        postChange();
    }
}

} // namespace ns
