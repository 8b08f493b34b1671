/*
 * Carries the daemon from launch to its last flush and answers the questions its other parts ask
 * of the application object. Launch has two halves: the first sets up signals, loggers and a
 * background block of start facts, the second starts the command server through a stored starter
 * and ends the process when that fails. Both starters therefore have to be set before the second
 * half runs. Fields of the object are copied in and out under mutex_, while the bundle of the
 * client being answered has no lock and belongs to the main thread. Text lookups from other
 * threads are sent there and waited for.
 */
#include "daemon/app/helper_app.h"

#include "appframework/text_log_file.h"
#include "base/async_queue.h"
#include "base/filesystem.h"
#include "base/foundation_extensions.h"
#include "base/ostream_format.h"
#include "base/system_checks.h"
#include "base/utilities.h"
#include "platform/foundation/main_queue.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/log_folders.h"
#include "trace/logger.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>
#include <vector>

#ifndef VELMORA_TOOLS_DIR
#define VELMORA_TOOLS_DIR "/opt/kestrune/Velmora"
#endif

namespace {

std::mutex g_override_mutex;
// Guarded by g_override_mutex; empty means no replacement. The setter stores any value, and the
// ids are compared on each read in VLToolsFolder, so a stored folder stops counting as soon as the
// ids differ.
std::string g_tools_override;

// Group ids count too: a process that is only set-gid is treated as having different ids.
bool same_ids() {
    return ::getuid() == ::geteuid() && ::getgid() == ::getegid();
}

// Standard exceptions from the write end here, so a failed trace record never disturbs the caller.
// The text goes in as an argument of "%s", which keeps percent signs in it from being read as
// conversions.
void trace_text(int level, const std::string& text) {
    if (text.empty())
        return;
    if (auto log = KT::trace::global_logger()) {
        try {
            log->write(KT::trace::subsystems::text, 0, static_cast<std::uint8_t>(level), "%s", text);
        } catch (const std::exception&) {
        }
    }
}

// Formats in two passes. The first only measures, on a copy, because vsnprintf uses up the list it
// is given. "abc" measures 3, gets a buffer of 4 for the closing null, and returns 3 characters.
// An empty result and a formatting error both give an empty string.
std::string format_message(const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const int size = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (size <= 0)
        return {};
    std::vector<char> text(static_cast<std::size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, arguments);
    return std::string(text.data(), static_cast<std::size_t>(size));
}

// The background part of the launch: facts about the start that help to
// read a trace log, off the main thread.
void trace_start_facts(const std::string& daemon_folder, const std::vector<std::string>& arguments) {
    auto log = KT::trace::global_logger();
    if (!log)
        return;
    char cwd[1024];
    // getcwd fails when the path does not fit the buffer or the folder has been removed; the
    // record then shows an empty path.
    if (::getcwd(cwd, sizeof cwd) == nullptr)
        cwd[0] = '\0';
    log->write(KT::trace::subsystems::text, 0, 3, "cwd: %s", static_cast<const char*>(cwd));
    struct stat folder {};
    // After a failed stat the record shows owner, group and mode as 0. Mode tells this apart from
    // a folder owned by root, since a real st_mode includes the file type: a folder with 0755
    // prints as 40755.
    if (::stat(daemon_folder.c_str(), &folder) != 0)
        folder = {};
    log->write(KT::trace::subsystems::text, 0, 3,
               "exec owner=%d, group=%d, mode=%o, UID=%d, GID=%d, EUID=%d, EGID=%d", static_cast<int>(folder.st_uid),
               static_cast<int>(folder.st_gid), static_cast<unsigned>(folder.st_mode), static_cast<int>(::getuid()),
               static_cast<int>(::getgid()), static_cast<int>(::geteuid()), static_cast<int>(::getegid()));
    if (!arguments.empty()) {
        std::string joined;
        for (const auto& argument : arguments)
            joined += (joined.empty() ? "" : "\n\t") + argument;
        log->write(KT::trace::subsystems::text, 0, 3, "args:\n\t%s", joined);
    }
    // Linux has no privacy protection of the user's mail folders: the probe
    // answers at once; it is kept so that the launch asks what the platform
    // says.
    (void)KTFullDiskAccessStatus(nullptr, nullptr);
}

// The bundle of the client being answered (main thread only).
std::shared_ptr<ns::Bundle>& client_strings_bundle() {
    // Allocated once and never deleted, so no static destructor can take it away while late code
    // still looks up texts at exit.
    static auto* bundle = new std::shared_ptr<ns::Bundle>;
    return *bundle;
}

// Main thread only, as it reads the client's bundle without a lock. The client's bundle comes
// first and the daemon-wide one stands in only when there is none; a text missing from the
// client's bundle gives the key, not the daemon-wide text.
std::string localized_here(const std::string& key) {
    if (VLHelperApp::minimalSystem())
        return key;
    auto app = VLHelperApp::shared();
    auto bundle = client_strings_bundle();
    if (!bundle)
        bundle = app ? app->velmoraBundle() : nullptr;
    if (!bundle)
        return key;
    std::string text = bundle->localizedString(key, key);
    return text.empty() ? key : text;
}

}  // namespace

std::shared_ptr<VLHelperApp> VLHelperApp::shared() {
    return std::dynamic_pointer_cast<VLHelperApp>(KTApplication::sharedApplication());
}

bool VLHelperApp::minimalSystem() {
    return options().count("s") != 0 || KTApplication::minimalSystem();
}

std::string VLHelperApp::toolsFolder() {
    return VLToolsFolder();
}

std::string VLHelperApp::homeDir() {
    namespace fs = kestrune::filesystem::v1;
    std::error_code ec;
    const fs::path home = fs::home_directory_path(fs::principal{fs::principal::user, static_cast<int>(::getuid())}, ec);
    if (!ec && !home.empty())
        return home.native().bytes();
    // A relative HOME is passed over, and secure_getenv itself answers null in a process started
    // with raised privileges.
    if (same_ids()) {
        if (const char* home = ::secure_getenv("HOME"); home && home[0] == '/')
            return home;
    }
    return "/tmp";
}

void VLHelperApp::logWithLevelv(int level, const char* format, va_list arguments) {
    va_list copy;
    va_copy(copy, arguments);
    const std::string message = format_message(format, copy);
    va_end(copy);
    if (message.empty())
        return;
    // The trace gets the mapped level and the text file the caller's own: a message of level 10 is
    // traced at 5 and written to the file as 10.
    trace_text(vl_app_trace_level(level), message);
    if (logHandle())
        writeTextLogFile(level, "%s", message.c_str());
}

// Turns its arguments into the va_list the base needs. Without the class name in front, the call
// would go to the override, which calls this method again without end while a log file is open.
void VLHelperApp::writeTextLogFile(int level, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The base class's own writer (not the override above): the line goes
    // to the log file.
    KTApplication::logWithLevelv(level, format, arguments);
    va_end(arguments);
}

bool VLHelperApp::openTextLog() {
    if (::geteuid() != 0)
        return false;
    std::error_code ec;
    const auto root = KT::trace::logs_root(ec);
    if (ec || root.empty())
        return false;
    createLogFile(std::string("velmorad.log"), root.native().bytes());
    return logHandle() != nullptr;
}

bool VLHelperApp::blockDaemonSignals() {
    // Kept in a variable so that SIGQUIT is still blocked when blocking the base's set has failed;
    // both must succeed for true.
    const bool observed = blockObservedSignals();
    return blockSignals({SIGQUIT}) && observed;
}

void VLHelperApp::applicationWillFinishLaunching(const ns::Notification* notification) {
    for (const int signo : {SIGHUP, SIGTERM, SIGQUIT}) {
        // Ignored as well as observed: a thread that missed the mask drops
        // the signal instead of ending the daemon half-way.
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(signo, &ignore, nullptr);
        addObserver(this, "terminateOnSignal:", [this](int) { terminate(); }, signo);
    }

    KT::log::set_logger(std::make_shared<KT::log::kttracelog_sink>());
    if (auto log = KT::trace::global_logger(); log && log->is_open() && log->chained())
        KT::log::set_level(7);

    // Read once, so that executablePath and the traced facts name the same folder even if the
    // override changes in between.
    const std::string folder = VLToolsFolder();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        executablePath_ = folder;
    }
    openTextLog();

    // The block owns copies of the folder and the arguments and touches no member of the
    // application. Exceptions are logged inside it; otherwise they would stay unseen in the future
    // until someone called get().
    std::packaged_task<void()> block([folder, arguments = arguments()] {
        try {
            trace_start_facts(folder, arguments);
        } catch (const std::exception& e) {
            const auto stack = NSException::kt_formattedCallStackReturnAddresses(KT::call_stack_return_addresses());
            std::string backtrace;
            for (const auto& address : stack)
                backtrace += (backtrace.empty() ? "" : " ") + address;
            KTLogError("Exception @ %u: %s Backtrace: %s", 1u, e.what(), backtrace.c_str());
        }
    });
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // The future has to be taken before the task is moved into the queue, because a moved-from
        // task has no state left. Sharing it lets several callers of startupBlock wait for the
        // same run.
        startupBlock_ = block.get_future().share();
    }
    KT::async::default_queue().async(std::move(block));

    KTApplication::applicationWillFinishLaunching(notification);
    // The per-user support folder is made on first use. The daemon's shared
    // folder is its tools folder (toolsFolder), which it never creates; the
    // base's shared folder is not asked for.
    (void)applicationSupportPath();
}

void VLHelperApp::applicationDidFinishLaunching(const ns::Notification* notification) {
    ServerStarter starter;
    CleanupStarter cleanup;
    {
        // The starters are copied out and called without the lock: they receive this object, and
        // any accessor they use would deadlock on the non-recursive mutex_.
        std::lock_guard<std::mutex> guard(mutex_);
        starter = serverStarter_;
        cleanup = cleanupStarter_;
    }
    // A missing server starter counts as a failed registration, whereas a missing clean-up starter
    // is simply skipped.
    if (!starter || !starter(*this)) {
        std::string message = "Can't register connection ";
        message += vl_daemon_service_name;
        trace_text(1, message);
        kt_usleep(1'000'000);
        // Called directly so that the failure record is written out before the process ends. The
        // return below keeps the clean-up from starting should exitProcess come back.
        applicationWillTerminate(nullptr);
        exitProcess(vl_exit_service_unavailable);
        return;
    }
    trace_text(5, "Registered UI connection");
    trace_text(5, "Temp file cleanup");
    if (cleanup)
        cleanup(*this);
    trace_text(5, "Entering run loop");
    KTApplication::applicationDidFinishLaunching(notification);
}

void VLHelperApp::applicationWillTerminate(const ns::Notification* notification) {
    // The base goes first, so that whatever it logs while ending is covered by the sync and flush
    // that follow.
    KTApplication::applicationWillTerminate(notification);
    if (auto handle = logHandle())
        ktlog_sync(handle);
    KT::trace::flush_global_logger(1);
}

void VLHelperApp::setServerStarter(ServerStarter starter) {
    std::lock_guard<std::mutex> guard(mutex_);
    serverStarter_ = std::move(starter);
}

void VLHelperApp::setCleanupStarter(CleanupStarter starter) {
    std::lock_guard<std::mutex> guard(mutex_);
    cleanupStarter_ = std::move(starter);
}

std::string VLHelperApp::executablePath() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return executablePath_;
}

// Check valid() before waiting: waiting on a future without state is undefined.
std::shared_future<void> VLHelperApp::startupBlock() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return startupBlock_;
}

ns::Dict VLHelperApp::preferences() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return preferences_;
}

void VLHelperApp::setPreferences(const ns::Dict& preferences) {
    std::lock_guard<std::mutex> guard(mutex_);
    preferences_ = preferences;
}

std::shared_ptr<ns::Bundle> VLHelperApp::velmoraBundle() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return velmoraBundle_;
}

void VLHelperApp::setVelmoraBundle(std::shared_ptr<ns::Bundle> bundle) {
    std::lock_guard<std::mutex> guard(mutex_);
    velmoraBundle_ = std::move(bundle);
}

std::string VLToolsFolder() {
    if (same_ids()) {
        std::lock_guard<std::mutex> guard(g_override_mutex);
        if (!g_tools_override.empty())
            return g_tools_override;
    }
    return VELMORA_TOOLS_DIR;
}

void VLSetToolsFolderOverride(const std::string& folder) {
    std::lock_guard<std::mutex> guard(g_override_mutex);
    g_tools_override = folder;
}

// The exchange saves the outer bundle as it installs the new one. With scope B inside scope A, the
// end of B restores A's bundle and the end of A the one before it, so scopes must end in reverse
// order.
VLClientStringsScope::VLClientStringsScope(std::shared_ptr<ns::Bundle> bundle)
    : previous_(std::exchange(client_strings_bundle(), std::move(bundle))) {}

VLClientStringsScope::~VLClientStringsScope() {
    client_strings_bundle() = std::move(previous_);
}

std::string VLLocalizedString(const std::string& key) {
    if (ns::isMainThread())
        return localized_here(key);
    std::string answer = key;
    // The wait makes the captures by reference sound. The caller must not hold a lock that the
    // main thread may need, or both stop for good.
    ns::syncOnMain([&] { answer = localized_here(key); });
    return answer;
}

// Takes the daemon-wide bundle, not the one of a VLClientStringsScope. A bundle with an empty path
// also gives the placeholder, so the tools never get an empty argument.
std::string VLToolBundlePath() {
    if (VLHelperApp::minimalSystem())
        return vl_placeholder_bundle_path;
    auto app = VLHelperApp::shared();
    auto bundle = app ? app->velmoraBundle() : nullptr;
    if (!bundle || bundle->bundlePath().empty())
        return vl_placeholder_bundle_path;
    return bundle->bundlePath();
}

int vl_app_trace_level(int level) {
    return KT::trace::trace_level_of_log_level(level);
}

