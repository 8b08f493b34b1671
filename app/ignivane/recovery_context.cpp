/*
 * On a recovery volume, fetches a saved tool selection at launch and sends it on once its device
 * has a BSD name. installAtLaunch waits for the launch notice and calls start, which fills unset
 * environment hooks with defaults, takes the context and observes media probes. Each probe runs
 * mediaProbed until the device is found; clearing deviceID_ then marks the work as done.
 */
#include "app/ignivane/recovery_context.h"

#include "appframework/application.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/foundation/main_queue.h"
#include "tasks/helper_proxy.h"

std::optional<ns::Dict> VLTakeRecoveryContextFromDaemon()
{
    const auto proxy = VLHelperProxy::shared();
    if (!proxy) return std::nullopt;
    const ns::Dict reply = proxy->callDictionary("takeRecoveryContext:", ns::Dict{});
    const ns::Dict* selection = reply.get("selection").dictPtr();
    // A reply without a status compares unequal to 0 and counts as a failure, as does a selection
    // that VLIsToolSelection rejects.
    if (reply.int64("status") != std::optional<std::int64_t>(0) || !selection || !VLIsToolSelection(*selection))
        return std::nullopt;
    return *selection;
}

// --- the start-up read ----------------------------------------------------------------

std::shared_ptr<VLRecoveryContextLoader> VLRecoveryContextLoader::start(Environment environment)
{
    if (!environment.isRecoveryVolume) environment.isRecoveryVolume = &KTMedia::isKestruneRecoveryVolumeAtMountedPath;
    if (!environment.bsdNameForPersistentID) {
        environment.bsdNameForPersistentID = [](const std::string& id) -> std::optional<std::string> {
            const auto provider = KTMediaController::mediaProvider();
            if (!provider) return std::nullopt;
            if (const auto media = KTMedia::mediaWithPersistentID(*provider, id)) return media->bsdName();
            return std::nullopt;
        };
    }
    if (!environment.takeContext) environment.takeContext = &VLTakeRecoveryContextFromDaemon;
    if (!environment.center) environment.center = &ns::NotificationCenter::defaultCenter();
    // Every early return below still hands back a loader, but one with no observer, so it stays
    // idle.
    auto loader = std::shared_ptr<VLRecoveryContextLoader>(new VLRecoveryContextLoader(std::move(environment)));
    // On a normal system the context is neither read nor deleted.
    if (!loader->env_.isRecoveryVolume(loader->env_.systemRoot)) return loader;
    const auto context = loader->env_.takeContext();
    if (!context) return loader;
    const auto deviceID = context->string(VLToolSelectionDeviceIDKey);
    // A path resource: the file is consumed and nothing is selected.
    if (!deviceID || deviceID->empty()) return loader;
    loader->context_ = *context;
    loader->deviceID_ = *deviceID;
    // The observer holds the loader weakly; the caller must keep the returned pointer, or the
    // destructor removes the observer and nothing is sent.
    std::weak_ptr<VLRecoveryContextLoader> weak = loader;
    loader->probed_ = loader->env_.center->addObserver(kKTMediaNotificationProbed, nullptr, &ns::mainQueue(),
                                                       [weak](const ns::Notification&) {
                                                           if (auto self = weak.lock()) self->mediaProbed();
                                                       });
    return loader;
}

VLRecoveryContextLoader::~VLRecoveryContextLoader()
{
    if (probed_ && env_.center) env_.center->removeObserver(probed_);
}

void VLRecoveryContextLoader::mediaProbed()
{
    if (deviceID_.empty()) return;
    const auto name = env_.bsdNameForPersistentID(deviceID_);
    // The device is not known yet; deviceID_ stays set, so the next probe tries again.
    if (!name) return;
    ns::Dict selection = context_;
    selection.remove(VLToolSelectionLastBootMediaIDKey);
    selection.set(VLToolSelectionDevKey, *name);
    // Cleared before sending, so a probe that arrives during or after the send does not send the
    // selection twice.
    deviceID_.clear();
    if (env_.sendToolSelection) env_.sendToolSelection(selection);
}

void VLRecoveryContextLoader::installAtLaunch(Environment environment)
{
    // The observer below captures this centre by reference, so a centre passed in has to outlive
    // the launch notice.
    ns::NotificationCenter& center = environment.center ? *environment.center : ns::NotificationCenter::defaultCenter();
    // The callback needs its own token, which exists only once addObserver returns; the shared
    // holder is captured first and filled by the assignment.
    auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
    *token = center.addObserver(NSApplicationWillFinishLaunchingNotification, nullptr, &ns::mainQueue(),
                                [&center, token, environment](const ns::Notification&) {
                                    // One delivery only.
                                    if (!center.removeObserver(*token)) return;
                                    // Kept for the life of the process and
                                    // never destroyed, as the observer that
                                    // made it is gone now.
                                    new std::shared_ptr<VLRecoveryContextLoader>(start(environment));
                                });
}
