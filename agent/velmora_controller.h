// The agent's application controller, as far as the disk model sees it: it
// is the media controller's delegate and decides whether the hourly drive
// health poll runs. On battery power, and only when the user asked for it
// (the agent's "monitorBatterySuspend" setting), the poll is left out so
// that disks are not spun up.
//
// It also keeps the lists of drives and volumes that the status menu shows,
// through the main window's media handling (app/mainwindow/media_event_handler.h)
// with the agent's own rules: a device is left out when the disk model
// hides it or when it is an APFS reference container, a volume only when
// the disk model hides it (the agent has no read-only rule); an arriving
// medium shows no Drobo warning and is never looked at as a possible
// recovery volume. Each arrival is traced in the group "vl.mediaAdd".
#pragma once

#include "media/media_controller.h"

#include <functional>
#include <memory>

class VLMediaEventHandler;
namespace ns {
class NotificationCenter;
class RunLoop;
}

namespace ns {
class UserDefaults;
}

// The agent's classes live in their namespace: the main application has a
// controller of the same name (app/velmora_controller.h).
namespace vigilor {

class VelmoraController : public KTMediaControllerDelegate,
                          public std::enable_shared_from_this<VelmoraController> {
public:
    // Whether the machine runs on battery power now.
    using BatteryQuery = std::function<bool()>;

    // `defaults`: the agent's settings; `onBattery`: the power state
    // (KTPower's by default).
    static std::shared_ptr<VelmoraController> create(std::shared_ptr<ns::UserDefaults> defaults,
                                                     BatteryQuery onBattery = {});

    // Becomes the delegate of `controller`. The agent does this while it
    // sets up the disk model, before the first drive health poll.
    void attachToMediaController(KTMediaController& controller);

    bool shouldProbeSMARTStatus() const override;

    // Where the sorted lists go at each reload (the status menu).
    using ListSink = std::function<void(const KTMediaList&)>;
    // Starts following the disk model's notices on `center` (reloads are
    // scheduled on `loop`), then hands over the lists.
    void initializeMedia(ns::NotificationCenter& center, std::shared_ptr<ns::RunLoop> loop, ListSink devices,
                         ListSink volumes);

    bool suppressDevice(const KTMediaRef& media) const;
    bool suppressVolume(const KTMediaRef& media) const;
    // A medium arrived (the disk model's appearance notice).
    void mediaAdd(const KTMediaRef& media);

    // The lists now (empty before initializeMedia).
    const KTMediaList& devices() const;
    const KTMediaList& volumes() const;

    ~VelmoraController() override;

private:
    VelmoraController(std::shared_ptr<ns::UserDefaults> defaults, BatteryQuery onBattery);
    class MediaHandler;
    class MediaHost;

    std::shared_ptr<ns::UserDefaults> defaults_;
    BatteryQuery onBattery_;
    std::unique_ptr<MediaHost> host_;
    std::unique_ptr<MediaHandler> handler_;
};

} // namespace vigilor

// The agent's setting that suspends the drive health poll on battery power.
inline constexpr char kVLMonitorBatterySuspendKey[] = "monitorBatterySuspend";
