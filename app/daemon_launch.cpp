/*
 * Brings up the helper when the application starts, installs it when it does not launch, and tells
 * the user when that fails too. The controller launches the helper, repairs and retries if needed,
 * then settles a pending authorization and calls the completion. Failures go through one handler,
 * which keeps a flag in the user defaults across restarts: the first ordinary failure restarts the
 * application, the next one shows an alert. The flag is removed once a launch succeeds. Steps that
 * touch the system can be replaced through a shared set of functions, and an empty one means the
 * real step.
 */
#include "app/daemon_launch.h"

#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <QApplication>

#include <cstdio>
#include <mutex>
#include <thread>

#include "app/external_resources.h"
#include "app/not_built.h"
#include "app/velmora_controller.h"
#include "appframework/build_info.h"
#include "appframework/helper_client.h"
#include "appframework/package_owner.h"
#include "daemon/protocol/daemon_protocol.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/alert.h"
#include "tasks/helper_launcher.h"
#include "tasks/helper_proxy.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace velmora {

namespace {

// Guards g_seams, which may be replaced while another thread reads it.
std::mutex g_seams_mutex;
VLHelperLaunchSeams g_seams;

// Returns a copy, so the lock is released before the caller runs one of the functions. A
// replacement may therefore call VLSetHelperLaunchSeams itself without a deadlock.
VLHelperLaunchSeams seams()
{
    std::lock_guard lock(g_seams_mutex);
    return g_seams;
}

// The text is passed as an argument to "%s", so a percent sign in it is not taken for a format.
// Without a global logger the line is dropped.
void launchTrace(std::uint8_t level, const std::string& text)
{
    if (auto log = KT::trace::global_logger()) log->write(VL::trace_subsystems::launch, 0, level, "%s", text);
}

// Waits in the application's event loop when there is one, so that events are still handled
// meanwhile; the plain sleep is for a process without an application.
void waitFor(std::chrono::milliseconds span)
{
    if (auto w = seams().wait) {
        w(span);
        return;
    }
    if (auto app = KTApplication::sharedApplication())
        app->waitInEventLoopFor(std::chrono::duration<double>(span).count());
    else
        std::this_thread::sleep_for(span);
}

// No value means that no owning package was found or that there is no main bundle; the caller then
// goes on to install.
std::optional<std::string> bundlePackage()
{
    auto bundle = ns::Bundle::mainBundle();
    return bundle ? KTPackageOwningPath(bundle->bundlePath()) : std::nullopt;
}

// When statvfs fails the root counts as writable, so the launch takes the way that installs.
bool rootIsReadOnly()
{
    if (auto check = seams().rootReadOnly) return check();
    struct statvfs fs {};
    return ::statvfs("/", &fs) == 0 && (fs.f_flag & ST_RDONLY);
}

// Whether the folder holds an entry that is not hidden.
bool hasVisibleEntry(const std::string& folder)
{
    // A folder that is missing or cannot be opened counts as empty. The test for a leading dot
    // also passes over "." and "..".
    bool found = false;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.') found = true;
        ::closedir(dir);
    }
    return found;
}

// Shows the alert modally; what the user is told is in the log too.
long criticalAlert(const std::string& title, const std::string& message, const std::vector<std::string>& buttons)
{
    VLLog(1, "%s: %s", title.c_str(), message.c_str());
    auto alert = ns::alertWithStyle(ns::AlertStyle::Critical, title, message, buttons);
    return alert->runModal();
}

} // namespace

// Replaces the whole set at once: members left empty go back to the real steps, so passing an
// empty struct undoes earlier replacements.
void VLSetHelperLaunchSeams(VLHelperLaunchSeams seams)
{
    std::lock_guard lock(g_seams_mutex);
    g_seams = std::move(seams);
}

std::string VLContactSupportSentence()
{
    const std::string page = KTServiceAddress("support");
    return page.empty() ? std::string("If the problem persists, please contact technical support.")
                        : "If the problem persists, please contact technical support at " + page + ".";
}

// Kind 1 is final: an alert, then quit. With kind 0 the flag in the defaults decides between a
// silent restart and an alert. A missing message is allowed and gets a general text.
void VLHandleInstallFailure(const std::optional<std::string>& message, int kind)
{
    auto controller = VelmoraController::shared();
    auto defaults = ns::UserDefaults::standardUserDefaults();
    auto terminate = [&] {
        if (controller) controller->terminate();
    };
    // Leaves before the flag is read or set, so a final failure neither causes a restart nor uses
    // up the one that an ordinary failure may have.
    if (kind == 1) {
        criticalAlert(kVLLaunchFailureTitle, message.value_or(""), {"Quit"});
        terminate();
        return;
    }
    if (!defaults->boolForKey(kVLInstallDidFailKey, false)) {
        // The flag has to be stored before the restart, because the new process reads it to know
        // that it is the second attempt. Without it, a lasting failure would restart the
        // application over and over.
        defaults->setObject(kVLInstallDidFailKey, ns::Value(true));
        (void)defaults->synchronize();
        VLLogConsole(1, "INSTALL FAILED: %s", message.value_or("unknown failure").c_str());
        waitFor(std::chrono::seconds(1));
        const auto path = controller ? controller->velmoraPath() : std::nullopt;
        auto bundle = ns::Bundle::mainBundle();
        const std::string again = path.value_or(bundle ? bundle->bundlePath() : std::string());
        if (auto relaunch = seams().relaunch)
            relaunch(again);
        else if (controller)
            controller->quitSelfAndLaunchApp(again);
        return;
    }
    // A failure right after the automatic relaunch.
    bool offer = false;
    std::string text;
    // On a limited system the message is shown without an offer to uninstall. Elsewhere the offer
    // needs both a message and a visible entry in the support folder; without a message the text
    // speaks of damage instead.
    if (controller && controller->limitedSystem()) {
        text = message.value_or("");
    } else if (message) {
        text = *message;
        offer = controller && hasVisibleEntry(controller->sharedApplicationSupportPath());
    } else {
        text = kVLDamagedText;
    }
    text += " " + VLContactSupportSentence();
    if (!offer) {
        criticalAlert(kVLLaunchFailureTitle, text, {"Quit"});
        terminate();
        return;
    }
    if (criticalAlert(kVLLaunchFailureTitle, text, {kVLUninstallAndRelaunch, "Quit"}) == ns::kAlertFirstButtonReturn) {
        // Cleared before the uninstall, so that the application started afresh has its own
        // automatic restart left if its first install fails.
        defaults->removeObjectForKey(kVLInstallDidFailKey);
        (void)defaults->synchronize();
        // Uninstalls, then starts the application again, which installs
        // afresh; only a failed uninstall comes back here.
        const bool relaunching = seams().uninstallAndRelaunch ? seams().uninstallAndRelaunch()
                                 : controller && controller->uninstallAndRelaunch(true, false);
        if (relaunching) return;
    }
    // Reached by the Quit button and after an uninstall that failed or could not be started.
    terminate();
}

// The completion runs at most once, before this method returns, and only after the helper was
// launched and no exit was asked for. On the other ways out the user has been told or a restart
// has been started, so the caller gets no result to check.
void VelmoraController::installAndConnectToHelper(const std::function<void()>& completion)
{
    const std::string daemonPath = sharedApplicationSupportPath() + "/velmorad";
    handleLaunchFromDistributionDisk();
    std::weak_ptr<KTApplication> weak = weak_from_this();
    // Returns 0 on success. The real launch calls shared_from_this, so the controller must already
    // be held by a shared_ptr.
    auto launch = [this, daemonPath]() -> int {
        if (auto seam = seams().launch) return seam();
        auto self = std::dynamic_pointer_cast<VLUiDelegate>(shared_from_this());
        return VLLaunchHelperWithArgs(daemonPath, {}, self, limitedSystem());
    };
    // Reports its own failure, so callers only have to return on false. A result of 5, for
    // example, is shown as " (5)" after the text.
    auto retry = [&]() {
        const int rc = launch();
        if (rc != 0) {
            VLHandleInstallFailure(std::string(kVLSecondaryFailureText) + " (" + std::to_string(rc) + ")", 0);
            return false;
        }
        return true;
    };

    const int rc = launch();
    // Ends without the failure handler, so no flag is set and no restart is tried.
    if (rc == kVLLaunchToolMissing || rc == kVLLaunchToolBadFormat) {
        // The launcher told the user which system file is damaged.
        terminate();
        return;
    }
    if (rc != 0) {
        launchTrace(6, "Launch helper failed: " + std::to_string(rc));
        // Asked before the package and the install, since both the stopping of the agent and the
        // install are pointless when the root cannot be written.
        if (rootIsReadOnly()) {
            // Nothing can be installed: one more try, and the launch goes on
            // when it works.
            waitFor(std::chrono::milliseconds(100));
            const bool connected = retry();
            launchTrace(1, "Install on read-only root!");
            if (!connected) return;
        } else {
            // The package manager's files are reinstalled by the package
            // manager, never over it by the helper.
            const auto package = seams().owningPackage ? seams().owningPackage() : bundlePackage();
            if (package) {
                launchTrace(1, "Installed by package " + *package);
                // Passed as kind 1, because a restart would find the same package files again.
                VLHandleInstallFailure(std::string(kVLPackageDamagedText) + " \"" + *package + "\". " +
                                           VLContactSupportSentence(),
                                       1);
                return;
            }
            launchTrace(7, "Installing");
            // The background monitor is told to stop before the install starts, not after it.
            if (seams().stopAgent)
                seams().stopAgent();
            else
                killBackgroundMonitor();
            const std::int64_t code = seams().install ? seams().install() : KTRunTrustedInstall(0, 0);
            // A ban is reported as final, while other codes than 0 go in as kind 0 and may still
            // lead to the one automatic restart.
            if (code == kVLInstallBanned) {
                launchTrace(1, "Install banned!");
                VLHandleInstallFailure(std::string(kVLRestrictionText) + " " + VLContactSupportSentence(), 1);
                return;
            }
            if (code != 0) {
                launchTrace(1, "Install failed: " + std::to_string(code));
                VLHandleInstallFailure(std::string(kVLInstallFailureText) + " (" + std::to_string(code) + ")", 0);
                return;
            }
            launchTrace(7, "Install success; retry helper launch");
            if (!retry()) return;
        }
    }
    authorizeWithDaemon();
    // authorizeWithDaemon may have called terminate, which can return here; the check keeps the
    // completion from running in an application that is about to quit.
    if (shouldExit()) return;
    auto defaults = ns::UserDefaults::standardUserDefaults();
    // Removed only after a launch that worked, so a failure at some later start has its automatic
    // restart again.
    defaults->removeObjectForKey(kVLInstallDidFailKey);
    (void)defaults->synchronize();
    completion();
}

void VelmoraController::authorizeWithDaemon()
{
    // The pending mark is taken down before the call, so one request leads to one question, even
    // if this method is entered again while the answer is awaited.
    if (!authenticationPending_) return;
    authenticationPending_ = false;
    auto proxy = VLHelperProxy::shared();
    // Without a proxy the answer is -1, which is handled as a failed authorization and not as a
    // success.
    const std::int64_t answer = proxy ? proxy->authorize() : -1;
    if (answer == 0) return;
    if (answer == vld::kAuthorizationCanceled) {
        // The user's own cancel: the next administrator request asks again.
        VLLogInfo("Authentication cancelled");
        return;
    }
    QApplication::beep();
    criticalAlert(kVLAuthenticationFailedTitle, kVLWillQuitText, {"Quit"});
    terminate();
}

void VLLoadDrivesPresentedAsPhysical()
{
    auto proxy = VLHelperProxy::shared();
    if (!proxy) return;
    // Only velmorad's test build answers: the loop devices a test
    // presents as physical drives.
    const ns::Dict answer = proxy->callDictionary("testPhysicalDrives:", ns::Dict{});
    // An answer without the array leaves the registry as it was, while an empty array replaces the
    // list with an empty one. Entries that are not strings are passed over.
    if (const auto names = answer.array("names")) {
        std::vector<std::string> list;
        for (const auto& n : *names)
            if (n.isString()) list.push_back(n.stringValue());
        VLToolRegistry::setDrivesPresentedAsPhysical(std::move(list));
    }
}

void VelmoraController::initializeHelperProxy()
{
    if (auto proxy = VLHelperProxy::shared()) {
        // The preferences go through stripResources first, and they are sent before the proxy is
        // asked for the drives.
        proxy->setPreferences(stripResources(ns::UserDefaults::standardUserDefaults()->dictionaryRepresentation()));
        VLLoadDrivesPresentedAsPhysical();
    }
    auto bundle = ns::Bundle::mainBundle();
    // The log line is written with or without a proxy; a missing bundle shows as an empty path.
    logWithLevel(3, "%s @ \"%s\"", description().c_str(), bundle ? bundle->bundlePath().c_str() : "");
    if (limitedSystem()) logWithLevel(3, "Recovery System environment appears active");
}

} // namespace velmora
