// The agent's application controller, as far as the disk model sees it: it
// is the media controller's delegate and decides whether the hourly drive
// health poll runs. On battery power, and only when the user asked for it
// (the agent's "monitorBatterySuspend" setting), the poll is left out so
// that disks are not spun up.
#pragma once

#include "media/media_controller.h"

#include <functional>
#include <memory>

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

private:
    VelmoraController(std::shared_ptr<ns::UserDefaults> defaults, BatteryQuery onBattery);

    std::shared_ptr<ns::UserDefaults> defaults_;
    BatteryQuery onBattery_;
};

} // namespace vigilor

// The agent's setting that suspends the drive health poll on battery power.
inline constexpr char kVLMonitorBatterySuspendKey[] = "monitorBatterySuspend";
