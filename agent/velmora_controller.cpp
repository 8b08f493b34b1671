/*
 * Sorts arriving media into a list of devices and a list of volumes for the agent, and decides
 * whether the drive health poll may run. initializeMedia connects the sinks and creates a
 * MediaHandler, which asks the controller for its suppression rules and passes arrivals to
 * mediaAdd. mediaAdd puts the medium into the handler's lists and schedules a reload, and the
 * lists reach the sinks through MediaHost. Before initializeMedia, arrivals are ignored and both
 * lists are empty.
 */
#include "agent/velmora_controller.h"

#include "app/mainwindow/media_event_handler.h"
#include "appframework/power.h"
#include "platform/foundation/user_defaults.h"
#include "trace/app_log.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace vigilor {

namespace {

// The format must hold exactly one %s, for the medium's description, and the medium must not be
// null. Without a logger nothing is written.
void trace(std::uint16_t event, std::uint8_t level, const char* format, const KTMediaRef& media)
{
    if (auto log = KT::trace::global_logger())
        log->write(VL::trace_subsystems::vlm, event, level, format, media->description());
}

// The group "vl.mediaAdd", closed on every way out of the handler.
class MediaAddGroup {
public:
    // Keeps its own reference to the logger, so the group is closed in the same log it was opened
    // in, even if the global logger changes meanwhile.
    MediaAddGroup() : log_(KT::trace::global_logger())
    {
        if (log_) log_->begin_group(kName);
    }
    ~MediaAddGroup()
    {
        if (log_) log_->write(KT::trace::subsystems::group, 2, 0, "g::%s", std::string(kName));
    }
    // A copy would write a second closing record for the same group.
    MediaAddGroup(const MediaAddGroup&) = delete;
    MediaAddGroup& operator=(const MediaAddGroup&) = delete;

private:
    static constexpr char kName[] = "vl.mediaAdd";
    std::shared_ptr<KT::trace::logger> log_;
};

constexpr char kVolTable[] = "volTable";
constexpr char kDevTable[] = "devTable";

} // namespace

// The agent keeps both lists and shows no alerts: a failed operation of
// the disk model is the main application's to explain.
class VelmoraController::MediaHost : public VLMediaEventHost {
public:
    void setDevices(const KTMediaList& devices) override
    {
        // The sinks are empty until initializeMedia, and calling an empty std::function throws.
        if (devicesSink) devicesSink(devices);
    }
    bool answersSetVolumes() const override { return true; }
    void setVolumes(const KTMediaList& volumes) override
    {
        if (volumesSink) volumesSink(volumes);
    }
    // The callback is dropped without being called, so nothing may depend on an answer.
    void presentAlert(const VLMediaAlert&, std::function<void(int)>) override {}

    ListSink devicesSink, volumesSink;
};

// Gives the shared media handling the agent's rules by sending each question back to the
// controller. The using lines open the base's list functions to mediaAdd.
class VelmoraController::MediaHandler : public VLMediaEventHandler {
public:
    MediaHandler(VelmoraController& owner, ns::NotificationCenter& center, std::shared_ptr<ns::RunLoop> loop,
                 VLMediaEventHost& host)
        : VLMediaEventHandler(center, std::move(loop), owner.defaults_, host), owner_(owner)
    {
    }
    bool suppressDevice(const KTMediaRef& m) const override { return owner_.suppressDevice(m); }
    bool suppressVolume(const KTMediaRef& m) const override { return owner_.suppressVolume(m); }
    void mediaAdd(const KTMediaRef& m) override { owner_.mediaAdd(m); }

    using VLMediaEventHandler::add;
    using VLMediaEventHandler::deviceList;
    using VLMediaEventHandler::volumeList;

private:
    // Not owned: the controller owns this handler, so the reference stays valid for the handler's
    // whole life.
    VelmoraController& owner_;
};

std::shared_ptr<VelmoraController> VelmoraController::create(std::shared_ptr<ns::UserDefaults> defaults,
                                                             BatteryQuery onBattery)
{
    if (!onBattery)
        onBattery = [] { return KTPower::onBattery(); };
    // The constructor is private, so std::make_shared cannot be used here.
    return std::shared_ptr<VelmoraController>(new VelmoraController(std::move(defaults), std::move(onBattery)));
}

VelmoraController::VelmoraController(std::shared_ptr<ns::UserDefaults> defaults, BatteryQuery onBattery)
    : defaults_(std::move(defaults)), onBattery_(std::move(onBattery)), host_(std::make_unique<MediaHost>())
{
}

// Defined here because the unique_ptr members need the full MediaHost and MediaHandler to delete
// them, and the header only declares those.
VelmoraController::~VelmoraController() = default;

void VelmoraController::attachToMediaController(KTMediaController& controller)
{
    // Works only for a controller held by a shared_ptr, which create() ensures.
    controller.setDelegate(shared_from_this());
}

// Without settings, or with the setting absent or off, the poll runs. With it on, the poll runs
// only while the machine is not on battery.
bool VelmoraController::shouldProbeSMARTStatus() const
{
    // The power state is asked only when the setting makes it matter: an
    // answer over D-Bus costs a round trip.
    if (!defaults_ || !defaults_->boolForKey(kVLMonitorBatterySuspendKey, false))
        return true;
    return !onBattery_();
}

void VelmoraController::initializeMedia(ns::NotificationCenter& center, std::shared_ptr<ns::RunLoop> loop,
                                        ListSink devices, ListSink volumes)
{
    // The sinks must be in place before the handler starts, since starting it hands over the
    // lists.
    host_->devicesSink = std::move(devices);
    host_->volumesSink = std::move(volumes);
    // The handler keeps a reference to the host. host_ is declared before handler_ and is
    // therefore destroyed after it.
    handler_ = std::make_unique<MediaHandler>(*this, center, std::move(loop), *host_);
    handler_->initializeMedia();
}

bool VelmoraController::suppressDevice(const KTMediaRef& media) const
{
    // Checked first, so a container that the disk model already hides leaves no container trace.
    if (media->suppressedUI())
        return true;
    if (media->APFSReferenceContainer()) {
        if (auto log = KT::trace::global_logger())
            log->write(VL::trace_subsystems::vlm, 1, 7, "APFS container: %s", media->description());
        return true;
    }
    return false;
}

bool VelmoraController::suppressVolume(const KTMediaRef& media) const { return media->suppressedUI(); }

// The device and volume steps are separate, so one medium can enter both lists. A suppressed
// device ends the whole call, though: an APFS reference container is not looked at as a volume
// either.
void VelmoraController::mediaAdd(const KTMediaRef& media)
{
    if (!handler_ || !media) return;
    MediaAddGroup group;
    if (handler_->isSupportedDevice(media)) {
        if (suppressDevice(media)) {
            trace(0, 6, "dev suppressed: %s", media);
            return;
        }
        bool changed = false, same = false;
        MediaHandler::add(handler_->deviceList(), media, changed, same);
        // When add reports the medium as the same, there is no reload, and the volume step is
        // skipped too.
        if (same) return;
        handler_->scheduleReloadForTable(kDevTable);
        trace(0, 6, "dev added: %s", media);
    } else {
        trace(0, 6, "dev not supported: %s", media);
    }
    // Also reached by media that are not supported devices, which can still be listed as volumes.
    if (media->hasFileSystem() && !suppressVolume(media)) {
        bool changed = false, same = false;
        MediaHandler::add(handler_->volumeList(), media, changed, same);
        if (same) return;
        handler_->scheduleReloadForTable(kVolTable);
        trace(0, 6, "vol added: %s", media);
    } else {
        // Two cases end here, and the file system check picks the message that tells them apart.
        trace(0, 6, media->hasFileSystem() ? "vol suppressed: %s" : "vol suppressed (no fS): %s", media);
    }
}

const KTMediaList& VelmoraController::devices() const
{
    // The function returns a reference, so the empty list has to outlive the call.
    static const KTMediaList none;
    return handler_ ? handler_->devices() : none;
}

const KTMediaList& VelmoraController::volumes() const
{
    static const KTMediaList none;
    return handler_ ? handler_->volumes() : none;
}

} // namespace vigilor
