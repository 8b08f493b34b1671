// The controller's software updates: the set-up at will-finish-launching,
// the one automatic check when the launch has completed, and the command.
#include "app/velmora_controller.h"

#include <QDesktopServices>
#include <QString>
#include <QUrl>

#include "app/software_updates.h"
#include "app/updater_delegate.h"
#include "appframework/software_updater.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/alert.h"
#include "trace/app_log.h"

namespace velmora {

// Gives the updater its callbacks once and arms a single observer that starts the automatic check
// when the launch completes. The questions to the user are modal alerts, so a callback returns
// only after the user has answered. The other methods forward to updates_; before the set-up they
// do nothing, return false or return a fixed text, so menus may call them at any time.
void VelmoraController::initializeUpdater()
{
    // A second call would replace updates_ and register another launch observer, so the first
    // set-up stands.
    if (updates_) return;
    auto environment = VLSoftwareUpdates::standardEnvironment();
    // The callbacks go into an object this controller owns; a strong pointer in them could keep
    // the controller alive through itself.
    std::weak_ptr<KTApplication> weak = weak_from_this();
    environment.killBackgroundMonitor = [weak] {
        if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock())) me->killBackgroundMonitor();
    };
    environment.inform = [](const std::string& message) {
        ns::alertWithStyle(ns::AlertStyle::Informational, "Software Update", message, {"OK"})->runModal();
    };
    // Strict parsing leaves a malformed address invalid instead of repairing it into something
    // else.
    environment.openURL = [](const std::string& url) {
        QDesktopServices::openUrl(QUrl(QString::fromStdString(url), QUrl::StrictMode));
    };
    environment.offerPackage = [](const std::string& version) {
        const long answer =
            ns::alertWithStyle(ns::AlertStyle::Informational, "A new version of Velmora is available!",
                               "The package manager offers Velmora " + version +
                                   ". Would you like to install it now? Velmora quits and starts again once it is "
                                   "installed.",
                               {"Install Update", "Remind Me Later", "Skip This Version"})
                ->runModal();
        // Only the first and third buttons are decisions. "Remind Me Later", the second, and any
        // other way the alert ends fall through to later, so nothing is installed or skipped
        // without a click that says so.
        if (answer == ns::kAlertFirstButtonReturn) return int(KTUpdater::Choice::install);
        if (answer == ns::kAlertThirdButtonReturn) return int(KTUpdater::Choice::skip);
        return int(KTUpdater::Choice::later);
    };
    // These questions are set only for a build without a package route and with a service address.
    // With a package, offerPackage above asks instead.
    if (!environment.package && !environment.serviceBase.empty()) {
        // The feed route's questions to the user.
        KTUpdater::Environment updater;
        // Copied here because environment is moved from further down and must not be read after
        // that.
        updater.hostBundlePath = environment.bundlePath;
        updater.defaults = environment.defaults;
        updater.askPermission = [] {
            const long answer = ns::alertWithStyle(ns::AlertStyle::Informational,
                                                   "Check for updates automatically?",
                                                   "Should Velmora look for a newer version once a day? You can "
                                                   "change this later in the settings.",
                                                   {"Check Automatically", "Don't Check"})
                                    ->runModal();
            return answer == ns::kAlertFirstButtonReturn;
        };
        updater.offer = [](const KTAppcastItem& item) {
            const long answer =
                ns::alertWithStyle(ns::AlertStyle::Informational, "A new version of Velmora is available!",
                                   "Velmora " + item.displayVersionString +
                                       " is available. Would you like to install it now? Velmora quits and "
                                       "starts again once it is installed.",
                                   {"Install Update", "Remind Me Later", "Skip This Version"})
                    ->runModal();
            if (answer == ns::kAlertFirstButtonReturn) return KTUpdater::Choice::install;
            if (answer == ns::kAlertThirdButtonReturn) return KTUpdater::Choice::skip;
            return KTUpdater::Choice::later;
        };
        updater.noUpdate = [] {
            ns::alertWithStyle(ns::AlertStyle::Informational, "You're up to date!",
                               "This is the newest version of Velmora.", {"OK"})
                ->runModal();
        };
        updater.failed = [](const std::string& message) {
            // The log entry comes before the alert, which blocks until it is dismissed. Passing
            // the message through %s keeps a percent sign in it from being read as a format.
            VLLog(1, "Software update: %s", message.c_str());
            ns::alertWithStyle(ns::AlertStyle::Warning, "Update Error!", message, {"Cancel Update"})->runModal();
        };
        // Set before the updater is initialised below, so that the feed route finds its callbacks
        // in place.
        KTUpdater::setSharedEnvironment(std::move(updater));
    }
    updates_ = std::make_unique<VLSoftwareUpdates>(std::move(environment));
    updates_->initializeUpdater();
    // updates_ stays set even here, so titles and tool tips still come from it; only the automatic
    // check is left out.
    if (!updates_->canCheckForUpdates()) return;
    // Once the launch has completed: the automatic check, by its policies.
    auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
    *token = ns::NotificationCenter::defaultCenter().addObserver(
        VLLaunchDidCompleteNotification, nullptr, nullptr, [weak, token](const ns::Notification&) {
            // Unregistering comes first, so a repeated notification starts no second check. The
            // token is shared because the lambda is built before addObserver returns the value it
            // needs; a plain copy would still be empty.
            ns::NotificationCenter::defaultCenter().removeObserver(*token);
            if (auto me = std::dynamic_pointer_cast<VelmoraController>(weak.lock()); me && me->updates_)
                me->updates_->launchDidComplete();
        });
    updateCheckAtLaunch_ = token;
}

void VelmoraController::checkForUpdate(bool userInitiated)
{
    if (updates_) updates_->checkForUpdate(userInitiated);
}

bool VelmoraController::versionCheckInProgress() const
{
    return updates_ && updates_->versionCheckInProgress();
}

std::string VelmoraController::checkForUpdateTitle() const
{
    return updates_ ? updates_->checkForUpdateTitle() : std::string("Check for updates automatically");
}

std::string VelmoraController::checkForUpdateToolTip() const
{
    return updates_ ? updates_->checkForUpdateToolTip() : std::string("Update check has not been performed.");
}

void VelmoraController::VLShowReleaseNotes()
{
    // The delegate can be absent although updates_ exists, so both are tested.
    if (updates_ && updates_->delegate()) updates_->delegate()->VLShowReleaseNotes();
}

} // namespace velmora
