// VLAgentAlertNotificationController: the agent's passive notification
// controller, the one every shared notification of the agent's process
// goes through (VLUserNotificationController::defaultPassiveNotificationController),
// and what turns each task message ("VLTaskMessage", object: the task or
// none) into an alert window, a desktop notification or nothing.
//
//   auto alerts = VLAgentAlertNotificationController::alertNotificationController();
//   // every "VLTaskMessage" posted from now on is decided by decide()
//
// The decision (decide()), with S the message's "VLTaskMessageSynthesized"
// and L its level:
//   - a synthesised message whose marker does not begin with "mock" shows
//     nothing; nor does any real message while "monitorAlertNotifications"
//     is off (mock messages show regardless);
//   - L above 3: critical style; L 3: informational; L 2 only with "force"
//     (informational); anything else shows nothing;
//   - the title is "Vigilor " and the task class's name below level 4, or
//     "Vigilor Drive Integrity Warning" from 4 on; without a task the
//     message's "AlertHeader"; the text is the message;
//   - the first button is "Open Velmora", or the message's action title when
//     it carries an action with a title (an action without one is ignored);
//   - an alert window for a mock message, for L above 3 or with an action;
//     otherwise a desktop notification with the action button "open".
// An alert window's first button runs the message's action, else opens the
// main application at the reporting tool (its tool selection, the media's
// "dev" and "deviceID"); a link followed in its web content adds the
// analytics event "web_alert_click". A click on a notification's body shows
// its text in an alert with "Open Velmora"; its action button opens the
// main application at once. The notification carries the tool selection
// and the more-information text, never the action. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/notification_center.h"
#include "platform/qt/alert.h"
#include "tasks/operations/user_notifications.h"

class KTMedia;
namespace ns {
class UserDefaults;
}

namespace vigilor {

inline constexpr char kVLTaskMessageSynthesizedKey[] = "VLTaskMessageSynthesized";
inline constexpr char kVLTaskMessageForceKey[] = "force";
inline constexpr char kVLMonitorAlertNotificationsKey[] = "monitorAlertNotifications";
// The header a message without a task brings for its title.
inline constexpr char kVLAlertHeaderKey[] = "AlertHeader";
// A delivered notification's tool selection.
inline constexpr char kVLNotificationToolSelectionKey[] = "toolSelection";
inline constexpr char kVLWebAlertClickEvent[] = "web_alert_click";

// What a task message becomes.
struct VLAlertDecision {
    enum class Form { none, alertWindow, notification };
    Form form = Form::none;
    ns::AlertStyle style = ns::AlertStyle::Informational;
    int level = 0;
    std::string title;
    std::string text;
    std::string firstButton;
    std::string secondButton;
    // The message's action (its identifier in agent/task_message_actions.h);
    // empty: none, or one without a title.
    std::string action;
    std::optional<std::string> moreInformation;
    std::string toolID;
    std::optional<ns::Dict> toolSelection;
};

class VLAgentAlertNotificationController : public VLUserNotificationController {
public:
    struct Environment {
        // Where "monitorAlertNotifications" is read (default: the standard defaults).
        std::shared_ptr<ns::UserDefaults> defaults;
        // Shows an alert window with the more-information text (or the web
        // content fetched for it) and calls completion with the answer
        // (default: KTAlertBeginWithSecondaryText).
        std::function<void(const std::shared_ptr<ns::Alert>& alert, const std::optional<std::string>& moreInformation,
                           const std::shared_ptr<KTMedia>& media, std::function<void(long)> completion)>
            presentAlert;
        // Asks for a message's web content before its alert window shows,
        // then presents through presentAlert for the text (default:
        // VLWebAlert::sharedWebAlert(), agent/web_alert.h; with a
        // presentAlert given and no web alert, presentAlert directly).
        std::function<void(const ns::Dict& userInfo, const std::shared_ptr<ns::Alert>& alert,
                           const std::optional<std::string>& moreInformation, const std::shared_ptr<KTMedia>& media,
                           std::function<void(long)> completion)>
            requestWebAlert;
        // Opens the main application with the selection, or without one
        // (default: VLLaunchVelmoraWithToolSelection in the user's session).
        std::function<void(const std::optional<ns::Dict>& selection)> launch;
        // Runs a message's action (default: VLTaskMessageActionPerform).
        std::function<bool(const std::string& action)> performAction;
        // Adds an analytics event (default: VLAnalyticsController::addEvent).
        std::function<void(const std::string& event, const ns::Dict& params)> analytics;
    };

    // The process's controller, made on first use (the agent's launch
    // makes it the shared passive one through install()).
    static std::shared_ptr<VLAgentAlertNotificationController> alertNotificationController();
    // Makes the process's controller the shared passive one unless a
    // shared one is in use already; true when it was installed. With
    // settings, "monitorAlertNotifications" is read there (the agent's own
    // domain, which its preferences write; the standard defaults of the
    // agent's process are the application bundle's).
    static bool install(std::shared_ptr<ns::UserDefaults> settings = nullptr);
    // Where "monitorAlertNotifications" is read.
    const std::shared_ptr<ns::UserDefaults>& settings() const { return env_.defaults; }

    VLAgentAlertNotificationController();
    explicit VLAgentAlertNotificationController(Environment environment);
    ~VLAgentAlertNotificationController() override;

    // "Vigilor " and the task class's name below level 4, "Vigilor Drive
    // Integrity Warning" from 4 on; none without a task.
    std::optional<std::string> suggestedTitleForTask(const VLTask* task, int level) const override;

    // What a message becomes, with alerts on or off.
    VLAlertDecision decide(const ns::Dict& userInfo, const std::shared_ptr<VLTask>& task, bool alertsOn) const;
    // The observer of "VLTaskMessage": decides and shows.
    void taskMessage(const ns::Notification& notification);
    void alertWithMessageNotification(const ns::Notification& notification);

    // Notifications show even while the agent is in front.
    bool shouldPresentNotification(const VLUserNotification&) override { return true; }
    using VLUserNotificationController::didActivateNotification;
    void didActivateNotification(const VLUserNotification& notification,
                                 VLUserNotificationActivation activation) override;
    // What opens the main application with the refused erase's selection
    // (the default: the environment's launch).
    void setSelectionOpener(std::function<void(const ns::Dict&)> opener) { opener_ = std::move(opener); }

private:
    void showAlertWindow(const VLAlertDecision& decision, const std::shared_ptr<VLTask>& task,
                         const ns::Dict& userInfo);
    void launch(const std::optional<ns::Dict>& selection);
    static void launchWith(const std::function<void(const std::optional<ns::Dict>&)>& launch,
                           const std::optional<ns::Dict>& selection);

    Environment env_;
    std::function<void(const ns::Dict&)> opener_;
    ns::NotificationCenter::ObserverToken messages_;
};

} // namespace vigilor
