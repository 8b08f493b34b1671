#include "agent/agent_alert_notification_controller.h"

#include <memory>

namespace vigilor {

bool VLAgentAlertNotificationController::install()
{
    return VLUserNotificationController::setDefaultPassiveNotificationController(
        std::make_shared<VLAgentAlertNotificationController>());
}

} // namespace vigilor
