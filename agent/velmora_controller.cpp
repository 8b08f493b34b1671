#include "agent/velmora_controller.h"

#include "appframework/power.h"
#include "platform/foundation/user_defaults.h"

namespace vigilor {

std::shared_ptr<VelmoraController> VelmoraController::create(std::shared_ptr<ns::UserDefaults> defaults,
                                                             BatteryQuery onBattery)
{
    if (!onBattery)
        onBattery = [] { return KTPower::onBattery(); };
    return std::shared_ptr<VelmoraController>(new VelmoraController(std::move(defaults), std::move(onBattery)));
}

VelmoraController::VelmoraController(std::shared_ptr<ns::UserDefaults> defaults, BatteryQuery onBattery)
    : defaults_(std::move(defaults)), onBattery_(std::move(onBattery))
{
}

void VelmoraController::attachToMediaController(KTMediaController& controller)
{
    controller.setDelegate(shared_from_this());
}

bool VelmoraController::shouldProbeSMARTStatus() const
{
    // The power state is asked only when the setting makes it matter: an
    // answer over D-Bus costs a round trip.
    if (!defaults_ || !defaults_->boolForKey(kVLMonitorBatterySuspendKey, false))
        return true;
    return !onBattery_();
}

} // namespace vigilor
