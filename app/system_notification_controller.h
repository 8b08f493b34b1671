// VLSystemNotificationController: the desktop notifications of the
// application's tasks. When a user task starts or finishes it posts
// "%@ Started" / "%@ Finished" with the task's item as text and the
// drive's tool selection as user information; while the application is in
// front it drops a notification for the drive whose page the user is
// looking at (unless it is marked VLForceDisplay); a click on a task's
// notification selects that drive's page, a click on an error notification
// shows its text in an alert.
//
//   auto& notes = VLSystemNotificationController::shared();   // also the passive controller
//
// The one instance is the process's shared notification controller
// (VLUserNotificationController::defaultPassiveNotificationController)
// from the first call of shared() on. Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "media/media.h"
#include "platform/foundation/notification_center.h"
#include "tasks/operations/user_notifications.h"

class VLTask;

namespace velmora {

class VLSystemNotificationController : public VLUserNotificationController {
public:
    // What the decisions ask of the application; each empty member has a
    // default over the running application.
    struct Environment {
        // Whether the application is the active one (default: Qt's
        // application state).
        std::function<bool()> applicationActive;
        // Whether the main window is visible (default: the main window's).
        std::function<bool()> mainWindowVisible;
        // The medium selected in the main window (default: its selection).
        std::function<KTMediaRef()> selectedMedia;
        // The medium of a BSD name (default: the media controller's).
        std::function<KTMediaRef(const std::string&)> mediaWithBSDName;
        // Default: VLApplication::sendToolSelection.
        std::function<void(const ns::Dict&)> sendToolSelection;
        // Default: an informational alert with the one button "OK".
        std::function<void(const std::string& title, const std::string& text)> showAlert;
    };

    // The process's instance, made and installed on first use.
    static VLSystemNotificationController& shared();
    // A controller of its own (tests); it observes the default centre's
    // task notifications while it lives.
    static std::shared_ptr<VLSystemNotificationController> create(Environment environment);
    ~VLSystemNotificationController() override;

    void setEnvironment(Environment environment);

    // A task started ("VLTaskDidRun") or finished ("VLTaskDidFinish").
    void taskNotification(const ns::Notification& notification);
    bool shouldPresentNotification(const VLUserNotification& notification) override;
    void didActivateNotification(const VLUserNotification& notification) override;

    VLSystemNotificationController();

private:
    void observe();
    Environment environment_;
    ns::NotificationCenter::ObserverToken didRun_, didFinish_;
};

} // namespace velmora
