/*
 * Carries out the restart to an Ignivane drive and the one back. Both ask the user first, then
 * meet in restartIntoDrive, which has velmorad set or clear the next start before logind is asked
 * to reboot. On the way to a drive, the host's chooser calls back into driveChosen, which stores
 * the tool selection before asking. Failures come back as false with a text in why, which the
 * journeys log before showing an alert. Without a host, both journeys return at once.
 */
#include "app/ignivane/restart_manager.h"

#include <chrono>

#include "app/ignivane/recovery_support.h"
#include "media/media.h"
#include "platform/dbus/bus.h"
#include "tasks/helper_proxy.h"
#include "tasks/task_text.h"

// A null volume gives empty strings, which driveChosen then treats as a drive that is not mounted.
VLRestartVolume VLRestartVolume::forMedia(const std::shared_ptr<KTMedia>& volume)
{
    VLRestartVolume out;
    if (!volume) return out;
    out.displayName = volume->displayName();
    out.mountPoint = volume->mountPoint();
    out.bsdName = volume->bsdName();
    return out;
}

bool VLRequestReboot(const std::string& busAddress, std::string* why)
{
    std::string error;
    const auto bus = busAddress.empty() ? dbus::Connection::open(dbus::BusKind::system, &error)
                                        : dbus::Connection::openAddress(busAddress, &error);
    if (!bus) {
        if (why) *why = "no system bus: " + error;
        return false;
    }
    // Without the true, logind's interactive argument, a user who needs authorisation would be
    // refused rather than asked.
    dbus::MethodCall call{"org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                          "Reboot", {true}, std::chrono::seconds(30)};
    const dbus::Reply reply = bus->call(std::move(call));
    if (!reply.ok()) {
        if (why) *why = "logind refused the restart: " + reply.error->name + " " + reply.error->message;
        return false;
    }
    return true;
}

VLRestartManager* VLRestartManager::restartManager()
{
    static VLRestartManager* manager = new VLRestartManager();
    return manager;
}

void VLRestartManager::resetForTesting()
{
    waitingForRestart_ = false;
    host_.reset();
    daemon_ = nullptr;
    busAddress_.clear();
}

bool VLRestartManager::askDaemon(const std::string& selector, const ns::Dict& request, std::string* why)
{
    ns::Dict reply;
    if (daemon_) {
        reply = daemon_(selector, request);
    } else if (const auto proxy = VLHelperProxy::shared()) {
        reply = proxy->callDictionary(selector, request);
    } else {
        if (why) *why = "velmorad: not connected";
        return false;
    }
    // A refused or failed request answers {"error", "info"} instead.
    const auto status = reply.int64("status");
    // Success needs a status that is present and 0. Otherwise the reason is text, then info, then
    // a fixed sentence: a reply with only error and an info of "busy" gives "busy".
    if (status && *status == 0) return true;
    if (why) *why = reply.string("text").value_or(reply.string("info").value_or("velmorad did not answer"));
    return false;
}

bool VLRestartManager::restartIntoDrive(const std::optional<std::string>& bsdName, std::string* why)
{
    // A name such as sdb2 sets the one-time start, and no name clears it. The reboot is asked for
    // only once velmorad has confirmed, since otherwise the machine could start from the wrong
    // system.
    const bool ready = bsdName ? askDaemon("setNextBoot:", ns::Dict{{"dev", *bsdName}}, why)
                               : askDaemon("clearNextBoot:", ns::Dict{}, why);
    if (!ready || !VLRequestReboot(busAddress_, why)) return false;
    // Set only after logind accepted, because the application skips its usual clean-up on quitting
    // while this is true.
    waitingForRestart_ = true;
    return true;
}

void VLRestartManager::restartToRecoverySystemUsingTool(const std::optional<ns::Dict>& toolSelection)
{
    if (!host_) return;
    // The selection is captured by copy, as the caller's reference may be gone when the window
    // closes. The raw this stays valid because the manager is never deleted.
    host_->chooseIgnivaneVolume(
        [this, toolSelection](std::optional<VLRestartVolume> volume) { driveChosen(volume, toolSelection); });
}

void VLRestartManager::driveChosen(const std::optional<VLRestartVolume>& volume,
                                   const std::optional<ns::Dict>& toolSelection)
{
    // The host is tested again because it may have been replaced or reset while the window was
    // open.
    if (!volume || !host_) return;
    if (volume->mountPoint.empty()) {
        ignivane::logError("Restart: %s is not mounted", volume->displayName);
        host_->alert("Restart Canceled",
                     VLFormat("The system could not be restarted. %@ is not available, please try another "
                               "Ignivane drive.", {volume->displayName}),
                     "OK", std::nullopt);
        return;
    }
    // Left on the drive before the user answers: a restart made later by
    // other means still selects the tool.
    if (toolSelection) {
        // A failed write is only logged: the restart still goes ahead, just without the stored
        // selection.
        std::string why;
        if (!askDaemon("writeRecoveryContext:", ns::Dict{{"dev", volume->bsdName}, {"selection", *toolSelection}},
                       &why))
            ignivane::logError("Restart: no recovery context on %s: %s", volume->displayName, why);
    }
    const long answer = host_->alert("Restart Required",
                                     VLFormat("Velmora will restart the computer from the Ignivane drive \"%@\" "
                                               "once. Please save your work in other applications first.", {volume->displayName}),
                                     "Restart", std::string("Cancel"));
    // Anything but 1000, such as 1001 for Cancel, ends here before the next start is touched.
    if (answer != VLAlertFirstButtonReturn) return;
    std::string why;
    if (!restartIntoDrive(volume->bsdName, &why)) {
        ignivane::logError("Restart: %s", why);
        host_->alert("Restart Canceled", VLFormat("The computer could not be set to start from %@.", {volume->displayName}),
                     "OK", std::nullopt);
    }
}

void VLRestartManager::quitAllRunningApplicationsAndRestartToUserChosenSystem()
{
    if (!host_) return;
    const long answer = host_->alert("Restart Required",
                                     "Velmora will restart the computer from its usual startup drive. Please save "
                                     "your work in other applications first.",
                                     "Restart", std::string("Cancel"));
    if (answer != VLAlertFirstButtonReturn) return;
    std::string why;
    if (!restartIntoDrive(std::nullopt, &why)) {
        ignivane::logError("Restart: %s", why);
        host_->alert("Restart Canceled", "The computer could not be restarted.", "OK", std::nullopt);
    }
}
