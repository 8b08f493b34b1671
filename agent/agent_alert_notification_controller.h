// VLAgentAlertNotificationController: the agent's passive notification
// controller, the one every shared notification of the agent's process
// goes through (VLUserNotificationController::defaultPassiveNotificationController).
// It delivers as its base class does; the rules of which of the agent's
// alerts are shown come with the agent's scheduled tasks.
#pragma once

#include <functional>

#include "tasks/operations/user_notifications.h"

namespace vigilor {

class VLAgentAlertNotificationController : public VLUserNotificationController {
public:
    // Makes one the process's shared controller unless a shared one is in
    // use already; true when it was installed.
    static bool install();
    // A click on a notification that carries a tool selection (the refused
    // secure erase's) opens the main application with it.
    void didActivateNotification(const VLUserNotification& notification) override;
    // What opens the main application with a selection (the default:
    // VLLaunchVelmoraWithToolSelection in the user's session).
    void setSelectionOpener(std::function<void(const ns::Dict&)> opener) { opener_ = std::move(opener); }

private:
    std::function<void(const ns::Dict&)> opener_;
};

} // namespace vigilor
