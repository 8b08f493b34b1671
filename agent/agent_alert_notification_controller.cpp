#include "agent/agent_alert_notification_controller.h"

#include <memory>

#include "agent/agent_service_controller.h"
#include "agent/velmora_launch.h"
#include "app/application.h"
#include "trace/app_log.h"

namespace vigilor {

bool VLAgentAlertNotificationController::install()
{
    return VLUserNotificationController::setDefaultPassiveNotificationController(
        std::make_shared<VLAgentAlertNotificationController>());
}

void VLAgentAlertNotificationController::didActivateNotification(const VLUserNotification& notification)
{
    const auto selection = notification.userInfo.dict(kVLServiceToolSelectionKey);
    if (!selection) return;
    if (opener_) {
        opener_(*selection);
        return;
    }
    auto application = std::dynamic_pointer_cast<velmora::VLApplication>(KTApplication::sharedApplication());
    const auto velmora = application ? application->velmoraPath() : std::nullopt;
    if (!velmora) {
        VLLog(2, "The main application was not found: the erase cannot be shown there");
        return;
    }
    VLLaunchVelmoraWithToolSelection(*velmora, *selection, VLDefaultVelmoraLaunchEnvironment());
}

} // namespace vigilor
