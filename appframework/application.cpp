#include "appframework/application.h"

#include "appframework/build_info.h"
#include "base/crash_handler.h"

#include "appframework/app_installer.h"
#include "appframework/system_information.h"
#include "appframework/text_log_file.h"
#include "base/async_queue.h"
#include "base/filesystem.h"
#include "base/process.h"
#include "base/system_checks.h"
#include "base/text_log.h"
#include "base/text_utils.h"
#include "base/utilities.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "trace/global.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>

namespace fs = kestrune::filesystem::v1;

namespace {

// --- process-wide state ---------------------------------------------------------------

struct ProcessState {
    std::mutex mutex;
    std::shared_ptr<KTApplication> shared;
    std::vector<std::string> arguments;
    KTApplication::Options options;
    std::optional<ns::Date> launchDate;
    std::optional<std::string> userSupportPath;
    std::optional<std::string> sharedSupportPath;
};

ProcessState& state()
{
    static ProcessState* s = new ProcessState; // never freed: used until the very end
    return *s;
}

// -1 while unknown, else 0 or 1.
std::atomic<int> minimalSystemCache{-1};

constexpr const char* kDefaultLeaf = "Velmora";

// --- text helpers -------------------------------------------------------------------

// The blanks that option parsing trims: space, tab and the Unicode space
// separators (no line ends), in UTF-8.
constexpr std::array<std::string_view, 19> kBlanks{
    " ",            "\t",           "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80", "\xEF\xBB\xBF"};

std::string trim(std::string_view text, bool dashes)
{
    auto trimFront = [&]() {
        if (dashes && !text.empty() && text.front() == '-') {
            text.remove_prefix(1);
            return true;
        }
        for (auto blank : kBlanks)
            if (text.starts_with(blank)) {
                text.remove_prefix(blank.size());
                return true;
            }
        return false;
    };
    auto trimBack = [&]() {
        if (dashes && !text.empty() && text.back() == '-') {
            text.remove_suffix(1);
            return true;
        }
        for (auto blank : kBlanks)
            if (text.ends_with(blank)) {
                text.remove_suffix(blank.size());
                return true;
            }
        return false;
    };
    while (trimFront()) {
    }
    while (trimBack()) {
    }
    return std::string(text);
}

// printf-style text of a message; a missing format is an empty message.
std::string vformat(const char* format, va_list arguments)
{
    return format ? KT::string_vprintf(format, arguments) : std::string();
}

// --- support folders -------------------------------------------------------------------

// mkdir -p: each missing folder made with mode (whatever the umask). Errors
// are left to the checks that follow.
void makeFolders(const std::string& path, mode_t mode)
{
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (part.empty() || part == "/")
            continue;
        if (::mkdir(part.c_str(), mode) == 0)
            ::chmod(part.c_str(), mode);
    }
}

// The folders from the root down to path: "/a/b" gives "/", "/a", "/a/b".
std::vector<std::string> pathPrefixes(const std::string& path)
{
    std::vector<std::string> prefixes{"/"};
    std::size_t pos = 0;
    while ((pos = path.find('/', pos + 1)) != std::string::npos) {
        if (pos > 0 && path[pos - 1] != '/')
            prefixes.push_back(path.substr(0, pos));
    }
    if (path.size() > 1 && path.back() != '/')
        prefixes.push_back(path);
    return prefixes;
}

void logNotOwned(unsigned owner, unsigned expected, const std::string& path)
{
    KTLogError("Support path is not owned by us! %u != %u (%s)", owner, expected, path.c_str());
}

void logUnexpectedMode(const struct stat& st, const std::string& path)
{
    KTLogWarning("Support path has unexpected permissions! %u (%s)", static_cast<unsigned>(st.st_mode & 07777),
                 path.c_str());
}

// One folder above (or at) a shared support folder: root's, and writable by
// nobody else unless sticky (then only the owner of an entry can replace
// it). Symbolic links are judged by their own owner here; the folders they
// lead to are judged on the resolved path.
void checkSharedComponent(const std::string& component)
{
    struct stat st {};
    if (::lstat(component.c_str(), &st) != 0)
        return; // the final folder's own check reports an unreachable path
    if (st.st_uid != 0)
        logNotOwned(static_cast<unsigned>(st.st_uid), 0, component);
    if (S_ISLNK(st.st_mode))
        return;
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        logUnexpectedMode(st, component);
}

std::string mainBundleName()
{
    if (auto bundle = ns::Bundle::mainBundle())
        if (auto name = bundle->infoDictionary().string(ns::kCFBundleNameKey); name && !name->empty())
            return *name;
    return kDefaultLeaf;
}

// --- signals ----------------------------------------------------------------------------

struct SignalEntry {
    const void* target = nullptr;
    std::string selname;
    KTApplication::SignalCallback call;
    std::shared_ptr<void> keep; // a proxy lives as long as its entry
};

// The signalfd and its run-loop source are made on the first observer and
// kept for the life of the process. The table is the main thread's; the
// source pointer is read by disable/enable from any thread.
struct SignalState {
    std::mutex mutex; // guards source
    int fd = -1;
    sigset_t mask{};
    // The signals blockObservedSignals holds for the base: read even when
    // nobody observes them, and then given their default action.
    sigset_t held{};
    std::shared_ptr<ns::FdSource> source;
    std::map<int, std::vector<SignalEntry>> table;
};

SignalState& signals()
{
    static SignalState* s = [] {
        auto* st = new SignalState;
        sigemptyset(&st->mask);
        sigemptyset(&st->held);
        return st;
    }();
    return *s;
}

void deliverPendingSignals(); // the source's callback, below

// Makes the signalfd read `mask` (the held signals included) and, the first
// time, puts its source on the main run loop, reading at once when deliver.
// Main thread.
bool readSignals(const sigset_t& mask, bool deliver)
{
    auto& s = signals();
    sigset_t wanted;
    sigorset(&wanted, &mask, &s.held);
    const int fd = ::signalfd(s.fd, &wanted, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0) {
        KTLogError("signalfd failed with %d", errno);
        return false;
    }
    s.mask = wanted;
    if (s.fd < 0) {
        s.fd = fd;
        auto source = ns::RunLoop::main()->addSource(fd, deliver ? ns::FdEvents::Readable : ns::FdEvents::None,
                                                     [](ns::FdEvents) { deliverPendingSignals(); });
        std::lock_guard lock(s.mutex);
        s.source = std::move(source);
    }
    return true;
}

// A held signal that nobody observes: what it would have done had it never
// been blocked (for the held set, the end of the process). The trace log's
// records still in memory are written first: the end by a signal runs no
// exit handler (a session's SIGTERM at log-out would lose them).
void takeDefaultAction(int signo)
{
    KT::trace::final_flush();
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    ::sigaction(signo, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signo);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signo); // delivered to this thread before raise returns
    ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void setSignalEvents(bool on)
{
    auto& s = signals();
    std::lock_guard lock(s.mutex);
    if (s.source && s.source->isValid())
        s.source->setEvents(on ? ns::FdEvents::Readable : ns::FdEvents::None);
}

bool signalDeliveryOff()
{
    auto& s = signals();
    std::lock_guard lock(s.mutex);
    return s.source && s.source->events() == ns::FdEvents::None;
}

void deliverPendingSignals()
{
    auto& s = signals();
    if (s.fd < 0)
        return;
    for (;;) {
        // An observer may have turned delivery off: the rest waits in the
        // kernel until it is turned on again.
        if (signalDeliveryOff())
            return;
        signalfd_siginfo info{};
        ssize_t n = ::read(s.fd, &info, sizeof info);
        if (n < 0 && errno == EINTR)
            continue;
        if (n != static_cast<ssize_t>(sizeof info))
            return; // EAGAIN: nothing more pending
        const int signo = static_cast<int>(info.ssi_signo);
        auto found = s.table.find(signo);
        if (found == s.table.end()) {
            // Never observed: a held signal still does what it would have
            // done unblocked. (Once observed, a signal whose observers were
            // all removed stays ignored.)
            if (sigismember(&s.held, signo) == 1)
                takeDefaultAction(signo);
            continue;
        }
        // A copy: an observer may add or remove entries while we call.
        const std::vector<SignalEntry> entries = found->second;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it)
            if (it->call)
                it->call(signo);
    }
}

} // namespace

// --- KTSignalProxy -----------------------------------------------------------------------

KTSignalProxy::KTSignalProxy(Handler handler, KT::async::queue* queue)
    : block_(std::move(handler)), q_(queue ? queue : &KT::async::main_queue())
{
}

KTSignalProxy::~KTSignalProxy() = default;

std::shared_ptr<KTSignalProxy> KTSignalProxy::create(Handler handler, KT::async::queue* queue)
{
    return std::shared_ptr<KTSignalProxy>(new KTSignalProxy(std::move(handler), queue));
}

void KTSignalProxy::signalHandler(int signal)
{
    if (!block_)
        return;
    std::packaged_task<void()> task([block = block_, signal] { block(signal); });
    q_->async(std::move(task));
}

// --- KTApplication: lifecycle -------------------------------------------------------

KTApplication::KTApplication()
{
    {
        auto& s = state();
        std::lock_guard lock(s.mutex);
        if (!s.launchDate)
            s.launchDate = ns::Date::now();
    }
    minimalSystem();
}

KTApplication::~KTApplication()
{
    if (logHandle_)
        ktlog_close(logHandle_);
}

std::shared_ptr<KTApplication> KTApplication::sharedApplication()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.shared;
}

void KTApplication::setSharedApplication(std::shared_ptr<KTApplication> app)
{
    std::shared_ptr<KTApplication> previous; // may be the last reference: released after the lock
    auto& s = state();
    std::lock_guard lock(s.mutex);
    previous = std::exchange(s.shared, std::move(app));
}

int KTApplication::main(int, char**)
{
    run();
    return 0;
}

void KTApplication::run()
{
    watchHeldSignals();
    parseOptions();
    auto& center = ns::NotificationCenter::defaultCenter();
    applicationWillFinishLaunching(nullptr);
    center.post(NSApplicationWillFinishLaunchingNotification);
    // A copy that the installer relaunched cleans up its install disk.
    KTAppInstaller::ejectInstallVolumeOfArguments(ns::UserDefaults::standardUserDefaults()->argumentDomain());
    applicationDidFinishLaunching(nullptr);
    center.post(NSApplicationDidFinishLaunchingNotification);
    while (!shouldExit_.load())
        waitInEventLoopFor(5.0);
}

int KTApplicationMain(const std::function<std::shared_ptr<KTApplication>()>& make, int argc, char** argv)
{
    // Before any thread starts: every thread inherits the mask, and the
    // observed signals then reach the observers whichever thread they hit.
    KTApplication::blockObservedSignals();
    if (!make) return EINVAL;
    std::vector<std::string> arguments;
    for (int i = 0; i < argc && argv && argv[i]; ++i) arguments.emplace_back(argv[i]);
    KTApplication::setArguments(std::move(arguments));
    KTApplication::installCrashReporting();
    std::shared_ptr<KTApplication> app = make();
    if (!app) return EINVAL;
    return app->main(argc, argv);
}

bool KTApplication::installCrashReporting()
{
    std::error_code ec;
    const std::string folder = KT::crash_reports_folder(ec);
    if (!ec && KT::install_crash_handler({program_invocation_short_name, KTAppVersion(), KTAppBuildNumber()}, folder, ec))
        return true;
    // Root's reports go below the machine's log folder, which only an
    // installed suite has: without it there is nothing to warn about.
    if (::geteuid() == 0 && ec == std::errc::no_such_file_or_directory)
        KTLogDebug("crash reports cannot be written to %s: %s", folder.c_str(), ec.message().c_str());
    else
        KTLogWarning("crash reports cannot be written to %s: %s", folder.c_str(), ec.message().c_str());
    return false;
}

void KTApplication::waitInEventLoopFor(double seconds)
{
    auto loop = ns::RunLoop::current();
    const auto& clock = loop->clock();
    const auto limit = ns::addSaturating(clock->now(), ns::fromSeconds(seconds));
    while (!shouldExit_.load() && clock->now() < limit)
        loop->runOnce(limit);
}

void KTApplication::terminate()
{
    if (!ns::isMainThread()) {
        std::shared_ptr<KTApplication> self = weak_from_this().lock();
        KTApplication* raw = this;
        ns::mainQueue().async([self, raw] { (self ? self.get() : raw)->terminate(); });
        return;
    }
    if (shouldExit_.exchange(true))
        return;
    ns::NotificationCenter::defaultCenter().post(NSApplicationWillTerminateNotification);
    applicationWillTerminate(nullptr);
    exitProcess(0);
}

void KTApplication::exitProcess(int status)
{
    std::exit(status);
}

void KTApplication::applicationWillFinishLaunching(const ns::Notification*) {}

void KTApplication::applicationDidFinishLaunching(const ns::Notification*)
{
    launchComplete_.store(true);
}

void KTApplication::applicationWillTerminate(const ns::Notification*) {}

// --- arguments and options ------------------------------------------------------------

void KTApplication::setArguments(std::vector<std::string> arguments)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.arguments = std::move(arguments);
}

std::vector<std::string> KTApplication::arguments()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.arguments;
}

KTApplication::Options KTApplication::options()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.options;
}

void KTApplication::parseOptions()
{
    Options parsed = parseOptions(arguments());
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.options = std::move(parsed);
}

KTApplication::Options KTApplication::parseOptions(const std::vector<std::string>& arguments)
{
    Options options;
    std::size_t i = 1;
    while (i < arguments.size()) {
        const std::string& argument = arguments[i];
        const auto equals = argument.find('=');
        if (equals != std::string::npos) {
            // name=value, with or without dashes; the value keeps any
            // further "=".
            options[trim(std::string_view(argument).substr(0, equals), true)] =
                trim(std::string_view(argument).substr(equals + 1), false);
            ++i;
            continue;
        }
        if (argument == "--" || !argument.starts_with('-'))
            break;
        std::string name = trim(argument, true);
        if (i + 1 >= arguments.size()) {
            options[name] = name;
            ++i;
            continue;
        }
        const std::string& next = arguments[i + 1];
        if (next == "=") {
            if (i + 2 >= arguments.size())
                break; // "-name =" with nothing after it
            options[name] = trim(arguments[i + 2], false);
            i += 3;
        } else if (next.starts_with('-')) {
            options[name] = name;
            ++i;
        } else {
            options[name] = trim(next, false);
            i += 2;
        }
    }
    return options;
}

// --- support folders -------------------------------------------------------------------

std::string KTApplication::applicationSupportLeaf() const
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return applicationSupportLeaf_.value_or(kDefaultLeaf);
}

void KTApplication::setApplicationSupportLeaf(std::optional<std::string> leaf)
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    applicationSupportLeaf_ = std::move(leaf);
}

std::string KTApplication::applicationSupportPathWithLeaf(const std::optional<std::string>& leaf, bool shared) const
{
    const std::string name = leaf ? *leaf : mainBundleName();
    std::error_code ec;
    fs::path base = fs::special_directory_path(shared ? fs::search_domain::shared : fs::search_domain::user,
                                               fs::search_directory::application_support, false, ec);
    if (ec || base.empty())
        return {};
    std::string path = base.c_str();
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;

    if (shared) {
        makeFolders(path, 0755);
    } else {
        // A program running as root for another user makes the user's
        // folders with the user's own credentials, so that they belong to
        // the user from the start (never chowned afterwards by path).
        KT::with_real_user_credentials([&] { makeFolders(path, 0700); });
    }
    KT::application_detail::check_support_folder(path, shared, static_cast<unsigned>(::geteuid()));
    return path;
}

std::string KTApplication::applicationSupportPath() const
{
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.userSupportPath)
            return *s.userSupportPath;
    }
    std::string path = applicationSupportPathWithLeaf(applicationSupportLeaf(), false);
    std::lock_guard lock(s.mutex);
    if (!s.userSupportPath)
        s.userSupportPath = std::move(path);
    return *s.userSupportPath;
}

std::string KTApplication::sharedApplicationSupportPath() const
{
    auto& s = state();
    {
        std::lock_guard lock(s.mutex);
        if (s.sharedSupportPath)
            return *s.sharedSupportPath;
    }
    std::string path = applicationSupportPathWithLeaf(applicationSupportLeaf(), true);
    std::lock_guard lock(s.mutex);
    if (!s.sharedSupportPath)
        s.sharedSupportPath = std::move(path);
    return *s.sharedSupportPath;
}

namespace KT::application_detail {

void check_support_folder(const std::string& path, bool shared, unsigned effective_user)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        KTLogError("Support path is not accessible! (%s)", path.c_str());
        return;
    }
    if (!shared) {
        if (effective_user != 0 && st.st_uid != effective_user)
            logNotOwned(static_cast<unsigned>(st.st_uid), effective_user, path);
        if ((st.st_mode & S_IRWXU) != S_IRWXU)
            logUnexpectedMode(st, path);
        return;
    }
    // The shared folder holds what root-run programs trust: no one but root
    // may be able to change it or swap a folder on the way to it. The path
    // as given (its links included) and the folders it resolves to.
    std::vector<std::string> components = pathPrefixes(path);
    if (char* real = ::realpath(path.c_str(), nullptr)) {
        std::string resolved = real;
        std::free(real);
        if (resolved != path)
            for (auto& component : pathPrefixes(resolved))
                components.push_back(component);
    }
    std::vector<std::string> seen;
    for (const auto& component : components) {
        if (std::find(seen.begin(), seen.end(), component) != seen.end())
            continue;
        seen.push_back(component);
        checkSharedComponent(component);
    }
    if ((st.st_mode & S_IRWXU) != S_IRWXU)
        logUnexpectedMode(st, path);
}

bool read_minimal_system(const std::string& cmdline_path)
{
    const auto text = KT::system_information_detail::readFile(cmdline_path);
    if (!text) {
        KTLogWarning("sysctl:singleuser failed with %d\n", errno);
        return false;
    }
    return KT::is_recovery_boot_cmdline(*text);
}

void set_minimal_system(std::optional<bool> value)
{
    minimalSystemCache.store(value ? (*value ? 1 : 0) : -1);
}

} // namespace KT::application_detail

// --- machine facts --------------------------------------------------------------------------

ns::Date KTApplication::applicationLaunchDate()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.launchDate.value_or(ns::Date());
}

unsigned KTApplication::machineSleepTimer()
{
    return 0;
}

std::uint64_t KTApplication::physicalMemory()
{
    return KTSystemInformation::systemInformation()->physicalMemory();
}

unsigned KTApplication::physicalCPUCount()
{
    return KTSystemInformation::systemInformation()->physicalCPUCount();
}

unsigned KTApplication::availableCPUCount()
{
    return KTSystemInformation::systemInformation()->availableCPUCount();
}

unsigned KTApplication::activeCPUCount()
{
    return KTSystemInformation::systemInformation()->activeCPUCount();
}

bool KTApplication::sixtyFourBitSystem()
{
    return KTSystemInformation::systemInformation()->sixtyFourBitSystem();
}

std::optional<std::string> KTApplication::machineModelName()
{
    return KTSystemInformation::systemInformation()->machineModelName();
}

bool KTApplication::minimalSystem()
{
    int cached = minimalSystemCache.load();
    if (cached < 0) {
        const int value = KT::application_detail::read_minimal_system("/proc/cmdline") ? 1 : 0;
        int expected = -1;
        minimalSystemCache.compare_exchange_strong(expected, value);
        cached = minimalSystemCache.load();
    }
    return cached == 1;
}

std::optional<std::string> KTApplication::universallyUniqueString()
{
    try {
        return KT::uuid_string(KT::uuid_generate());
    } catch (...) {
        return std::nullopt;
    }
}

// --- text log --------------------------------------------------------------------------------

void KTApplication::setLogHandle(ktlog_handle* handle)
{
    ktlog_handle* previous = nullptr;
    {
        std::lock_guard lock(logMutex_);
        if (logHandle_ == handle)
            return;
        previous = std::exchange(logHandle_, handle);
    }
    // Closing waits for the lines queued on it; no new line can reach it now.
    if (previous)
        ktlog_close(previous);
}

ktlog_handle* KTApplication::logHandle() const
{
    std::lock_guard lock(logMutex_);
    return logHandle_;
}

void KTApplication::logWithLevel(int level, const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    logWithLevelv(level, format, arguments);
    va_end(arguments);
}

void KTApplication::logWithLevelv(int level, const char* format, va_list arguments)
{
    const std::string message = vformat(format, arguments);
    {
        std::lock_guard lock(logMutex_);
        if (logHandle_) {
            ktlogmsg(logHandle_, level, "%s", message.c_str());
            return;
        }
    }
    if (minimalSystem())
        return;
    // The system log of this platform: the process's text logger, which has
    // no level of its own here (every message is written).
    const char* text = message.c_str();
    const KT::format_arg argument = KT::make_format_arg(text);
    KT::log::current_logger()->write(level, "%s", &argument, 1);
}

void KTApplication::log(const char* format, ...)
{
    va_list arguments;
    va_start(arguments, format);
    const std::string message = vformat(format, arguments);
    va_end(arguments);
    logWithLevel(3, "%s", message.c_str());
}

// --- signal observers ------------------------------------------------------------------------

const std::vector<int>& KTApplication::observedSignals()
{
    static const std::vector<int> list{SIGHUP, SIGINT, SIGTERM, SIGUSR1, SIGUSR2};
    return list;
}

bool KTApplication::blockObservedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : observedSignals())
        sigaddset(&set, signo);
    const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    auto& s = signals();
    sigorset(&s.held, &s.held, &set);
    return true;
}

void KTApplication::watchHeldSignals()
{
    auto& s = signals();
    if (sigisemptyset(&s.held))
        return;
    const auto app = sharedApplication();
    readSignals(s.mask, !app || app->deliverSignals());
}

bool KTApplication::blockSignals(std::initializer_list<int> list)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signo : list)
        if (sigaddset(&set, signo) != 0)
            return false;
    const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    return true;
}

void KTApplication::addObserver(const void* observer, std::string_view selector, SignalCallback callback, int signal)
{
    if (signal <= 0)
        return;
    auto& s = signals();
    auto found = s.table.find(signal);
    if (found == s.table.end()) {
        sigset_t one;
        sigemptyset(&one);
        if (sigaddset(&one, signal) != 0) {
            KTLogError("cannot observe signal %d", signal);
            return;
        }
        // The signal must be blocked to be read from the signalfd instead
        // of taking its default action.
        ::pthread_sigmask(SIG_BLOCK, &one, nullptr);
        sigset_t mask = s.mask;
        sigaddset(&mask, signal);
        if (!readSignals(mask, deliverSignals())) {
            KTLogError("cannot observe signal %d", signal);
            return;
        }
        found = s.table.emplace(signal, std::vector<SignalEntry>{}).first;
    }
    auto& entries = found->second;
    for (const auto& entry : entries)
        if (entry.target == observer && entry.selname == selector)
            return;
    entries.push_back(SignalEntry{observer, std::string(selector), std::move(callback), nullptr});
}

void KTApplication::removeObserver(const void* observer, const std::optional<std::string>& selector, int signal)
{
    auto& s = signals();
    auto removeFrom = [&](std::vector<SignalEntry>& entries) {
        std::erase_if(entries, [&](const SignalEntry& entry) {
            return entry.target == observer && (!selector || entry.selname == *selector);
        });
    };
    if (signal == -1) {
        for (auto& [signo, entries] : s.table)
            removeFrom(entries);
        return;
    }
    auto found = s.table.find(signal);
    if (found != s.table.end())
        removeFrom(found->second);
}

std::shared_ptr<KTSignalProxy> KTApplication::addObserverForSignal(int signal, KT::async::queue* queue,
                                                                   KTSignalProxy::Handler handler)
{
    auto proxy = KTSignalProxy::create(std::move(handler), queue);
    addObserverForSignal(signal, proxy);
    return proxy;
}

void KTApplication::addObserverForSignal(int signal, const std::shared_ptr<KTSignalProxy>& proxy)
{
    if (!proxy)
        return;
    KTSignalProxy* raw = proxy.get();
    addObserver(raw, KTSignalProxy::selectorName, [raw](int signo) { raw->signalHandler(signo); }, signal);
    // The entry owns the proxy, as the table's entries own their targets.
    auto found = signals().table.find(signal);
    if (found != signals().table.end())
        for (auto& entry : found->second)
            if (entry.target == raw && !entry.keep)
                entry.keep = proxy;
}

void KTApplication::removeObserverForSignal(int signal, const std::shared_ptr<KTSignalProxy>& proxy)
{
    if (!proxy)
        return;
    removeObserver(proxy.get(), std::string(KTSignalProxy::selectorName), signal);
}

bool KTApplication::disableSignals()
{
    if (signalsDisabled_.fetch_add(1) != 0)
        return false;
    setSignalEvents(false);
    return true;
}

bool KTApplication::enableSignals()
{
    const std::int64_t old = signalsDisabled_.fetch_sub(1);
    if (old > 1)
        return false;
    // Never left below 0: an unmatched enable does not bank a disable.
    std::int64_t expected = old - 1;
    signalsDisabled_.compare_exchange_strong(expected, 0);
    setSignalEvents(true);
    return old == 1;
}

void KTApplication::setDeliverSignals(bool deliver)
{
    if (deliver)
        enableSignals();
    else
        disableSignals();
}

void KTApplication::signalDidFire()
{
    deliverPendingSignals();
}
