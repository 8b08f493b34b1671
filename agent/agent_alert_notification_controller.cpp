/*
 * Listens for the task messages posted in the process and shows each as an alert window, a desktop
 * notification or not at all. The constructor fills the environment's empty entries with defaults
 * and subscribes; a message then passes through decide(), which shows nothing itself, and
 * alertWithMessageNotification(), which carries the decision out. The answer to an alert and the
 * click on a notification come back later and lead to the message's action or to launchWith(),
 * which opens the main application. Callbacks that wait for an answer hold copies of the functions
 * they need, not the controller.
 */
#include "agent/agent_alert_notification_controller.h"

#include <memory>
#include <mutex>

#include "agent/agent_service_controller.h"
#include "agent/task_message_actions.h"
#include "agent/velmora_launch.h"
#include "agent/web_alert.h"
#include "app/analytics_controller.h"
#include "app/application.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"
#include "uikit/alert.h"

namespace vigilor {

namespace {

// rfind() from position 0 can match only at the start, so a long text is not searched through.
bool beginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

std::shared_ptr<VLAgentAlertNotificationController> VLAgentAlertNotificationController::alertNotificationController()
{
    // Threads that come here together wait for one construction, so the process gets a single
    // observer of the task messages from this object.
    static std::once_flag once;
    static std::shared_ptr<VLAgentAlertNotificationController>* shared = nullptr;
    std::call_once(once, [] {
        // Never destroyed: notifications may still arrive while the process ends.
        shared = new std::shared_ptr<VLAgentAlertNotificationController>(
            std::make_shared<VLAgentAlertNotificationController>());
    });
    return *shared;
}

bool VLAgentAlertNotificationController::install(std::shared_ptr<ns::UserDefaults> settings)
{
    // Asking for the controller constructs it, and with that it starts to listen for task
    // messages, whatever the last step returns.
    const auto controller = alertNotificationController();
    // Set once, at the launch, before any message can come.
    if (settings) controller->env_.defaults = std::move(settings);
    return VLUserNotificationController::setDefaultPassiveNotificationController(controller);
}

VLAgentAlertNotificationController::VLAgentAlertNotificationController()
    : VLAgentAlertNotificationController(Environment{})
{
}

VLAgentAlertNotificationController::VLAgentAlertNotificationController(Environment environment)
    : env_(std::move(environment))
{
    // decide()'s caller reads the defaults without a check, so they must be filled in here.
    if (!env_.defaults) env_.defaults = ns::UserDefaults::standardUserDefaults();
    // The shared web alert asks first unless a test shows alerts itself.
    if (!env_.requestWebAlert && !env_.presentAlert)
        env_.requestWebAlert = [this](const ns::Dict& info, const std::shared_ptr<ns::Alert>& alert,
                                      const std::optional<std::string>& more, const std::shared_ptr<KTMedia>& media,
                                      std::function<void(long)> completion) {
            // env_.presentAlert is read when an alert is asked for, not now, so the default set
            // just below is in place by then.
            VLWebAlert::sharedWebAlert()->requestMessageAlert(info, alert, std::move(completion), more, media,
                                                              env_.presentAlert);
        };
    // This has to follow the web alert's test above: were presentAlert filled in first, that test
    // would find it set and the web alert would not be used.
    if (!env_.presentAlert)
        env_.presentAlert = [](const std::shared_ptr<ns::Alert>& alert, const std::optional<std::string>& more,
                               const std::shared_ptr<KTMedia>&, std::function<void(long)> completion) {
            KTAlertBeginWithSecondaryText(alert, more, std::move(completion));
        };
    if (!env_.performAction) env_.performAction = VLTaskMessageActionPerform;
    if (!env_.analytics)
        env_.analytics = [](const std::string& event, const ns::Dict& params) {
            velmora::VLAnalyticsController::addEvent(event, params);
        };
    // The token is kept because the observer holds a bare this and the destructor must be able to
    // take it back.
    messages_ = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskMessageNotification, nullptr, nullptr, [this](const ns::Notification& n) { taskMessage(n); });
}

VLAgentAlertNotificationController::~VLAgentAlertNotificationController()
{
    // Without this a message posted later would call into a destroyed object.
    ns::NotificationCenter::defaultCenter().removeObserver(messages_);
}

std::optional<std::string> VLAgentAlertNotificationController::suggestedTitleForTask(const VLTask* task,
                                                                                     int level) const
{
    // No title here makes decide() fall back on the message's own header.
    if (!task) return std::nullopt;
    // A task class titled "Surface Scan" gives "Vigilor Surface Scan" at level 3 and "Vigilor
    // Drive Integrity Warning" at level 4.
    return VLFormat("%@ %@", {"Vigilor", level < 4 ? task->classTitle() : VLLocalized("Drive Integrity Warning")});
}

VLAlertDecision VLAgentAlertNotificationController::decide(const ns::Dict& info, const std::shared_ptr<VLTask>& task,
                                                           bool alertsOn) const
{
    // The form starts as none, so each early return below means that nothing is shown.
    VLAlertDecision d;
    const ns::Value* synthesized = info.find(kVLTaskMessageSynthesizedKey);
    const bool mock = synthesized && beginsWith(synthesized->stringValue(), "mock");
    // A marker "mock-1" passes even with alerts off; a marker "test" stops here even with alerts
    // on; without a marker alertsOn decides.
    if (!mock && (synthesized || !alertsOn)) return d;

    // A message without a level counts as level 0 and so shows nothing.
    const int level = static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(0));
    d.level = level;
    // Level 5 is critical, 3 informational, and 2 informational only with the force flag. A plain
    // 2 returns with its level recorded but the form still none.
    if (level > 3)
        d.style = ns::AlertStyle::Critical;
    else if (level == 3 || (level == 2 && info.get(kVLTaskMessageForceKey).boolValue()))
        d.style = ns::AlertStyle::Informational;
    else
        return d;

    if (task) {
        d.toolID = task->toolSelectionID();
        // Without a tool ID the selection stays unset, and the main application is then opened
        // without one.
        if (!d.toolID.empty()) {
            // The resource keeps its empty default when the task works on no media, and the
            // selection then names the tool alone.
            velmora::VLSelectionResource resource;
            if (task->media()) resource = task->media();
            d.toolSelection = velmora::VLApplication::toolSelectionWithID(d.toolID, resource);
        }
    }

    // The header is used only when there is no task; a message with a task ignores it.
    auto title = suggestedTitleForTask(task.get(), level);
    d.title = title ? *title : info.get(kVLAlertHeaderKey).stringValue();
    d.text = info.get(VLTaskMessageKey).stringValue();

    d.firstButton = VLLocalized("Open Velmora");
    const std::string action = info.get(VLTaskMessageActionKey).stringValue();
    const std::string actionTitle = info.get(VLTaskMessageActionTitleKey).stringValue();
    // Both parts are needed. An identifier without a title is dropped, so the button "Open
    // Velmora" keeps opening the application instead of running an action it does not name.
    if (!action.empty() && !actionTitle.empty()) {
        d.action = action;
        d.firstButton = actionTitle;
    }
    const std::string cancel = info.get(VLTaskMessageCancelActionTitleKey).stringValue();
    d.secondButton = cancel.empty() ? VLLocalized("Cancel") : cancel;
    // An empty text (the made-up bad blocks bring one) shows no secondary text.
    if (const ns::Value* more = info.find(VLTaskMessageMoreInformationKey);
        more && more->isString() && !more->stringValue().empty())
        d.moreInformation = more->stringValue();

    // A notification has no room for an action, so a message with one needs a window. Level 3
    // without an action becomes a notification, level 3 with one a window, and a forced mock
    // message of level 2 a window too.
    d.form = (mock || level > 3 || !d.action.empty()) ? VLAlertDecision::Form::alertWindow
                                                      : VLAlertDecision::Form::notification;
    return d;
}

void VLAgentAlertNotificationController::taskMessage(const ns::Notification& notification)
{
    alertWithMessageNotification(notification);
}

void VLAgentAlertNotificationController::alertWithMessageNotification(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    // Read again for each message, so a changed preference counts from the next message on.
    const bool alertsOn = env_.defaults->boolForKey(kVLMonitorAlertNotificationsKey, true);
    const auto decision = decide(notification.userInfo(), task, alertsOn);
    switch (decision.form) {
    case VLAlertDecision::Form::none:
        return;
    case VLAlertDecision::Form::alertWindow:
        showAlertWindow(decision, task, notification.userInfo());
        return;
    case VLAlertDecision::Form::notification: {
        // The second button, the style and the tool ID are not carried over; what a later click
        // needs travels in userInfo, where didActivateNotification() looks for it.
        VLUserNotification note;
        note.title = decision.title;
        note.informativeText = decision.text;
        note.actionButtonTitle = decision.firstButton;
        note.level = decision.level;
        if (decision.toolSelection) note.userInfo.set(kVLNotificationToolSelectionKey, *decision.toolSelection);
        if (decision.moreInformation) note.userInfo.set(VLTaskMessageMoreInformationKey, *decision.moreInformation);
        deliverNotification(note);
        return;
    }
    }
}

void VLAgentAlertNotificationController::showAlertWindow(const VLAlertDecision& d, const std::shared_ptr<VLTask>& task,
                                                         const ns::Dict& userInfo)
{
    // The order of the buttons matters: the completion below recognises the first one by its
    // position, not by its title.
    auto alert = ns::alertWithStyle(d.style, d.title, d.text, {d.firstButton, d.secondButton});
    // A link followed in the alert's web content is counted with its tool.
    auto clicks = std::make_shared<ns::NotificationCenter::ObserverToken>();
    // Copied because the observer runs after this function has returned and the decision may be
    // gone.
    const std::string tool = d.toolID;
    *clicks = ns::NotificationCenter::defaultCenter().addObserver(
        KTAlertURLClickNotificationName, alert.get(), &ns::mainQueue(),
        [analytics = env_.analytics, tool](const ns::Notification& n) {
            // The observer is bound to this one alert, so a link followed in another alert is not
            // counted under this tool. A click without an address is ignored.
            const ns::Value* url = n.userInfo().find(KTAlertURLKey);
            if (!url) return;
            analytics(kVLWebAlertClickEvent, ns::Dict{{"url", url->stringValue()}, {"tool", tool}});
        });
    // The answer may come after the controller is gone: it keeps copies.
    auto completion = [clicks, perform = env_.performAction, open = env_.launch, action = d.action,
                       selection = d.toolSelection](long answer) {
        // Done before the answer is looked at, so cancelling ends the counting of links as well.
        ns::NotificationCenter::defaultCenter().removeObserver(*clicks);
        if (answer != ns::kAlertFirstButtonReturn) return;
        // An action takes the place of opening the application: with one set, the tool selection
        // is not used.
        if (!action.empty())
            perform(action);
        else
            launchWith(open, selection);
    };
    // The web alert also gets the message's whole dictionary; presentAlert gets the alert alone.
    // Without a task the media is null on both ways.
    if (env_.requestWebAlert)
        env_.requestWebAlert(userInfo, alert, d.moreInformation, task ? task->media() : nullptr, std::move(completion));
    else
        env_.presentAlert(alert, d.moreInformation, task ? task->media() : nullptr, std::move(completion));
}

void VLAgentAlertNotificationController::launch(const std::optional<ns::Dict>& selection)
{
    launchWith(env_.launch, selection);
}

void VLAgentAlertNotificationController::launchWith(const std::function<void(const std::optional<ns::Dict>&)>& launch,
                                                    const std::optional<ns::Dict>& selection)
{
    // Static, with the function handed in, so that an answer arriving after the controller's end
    // can still use it. An empty function means the default way below.
    if (launch) {
        launch(selection);
        return;
    }
    // An application object of another class gives null here and ends in the same log line as a
    // path that was not found.
    auto application = std::dynamic_pointer_cast<velmora::VLApplication>(KTApplication::sharedApplication());
    const auto velmora = application ? application->velmoraPath() : std::nullopt;
    if (!velmora) {
        VLLog(2, "The main application was not found: it cannot be opened");
        return;
    }
    VLLaunchVelmoraWithToolSelection(*velmora, selection, VLDefaultVelmoraLaunchEnvironment());
}

void VLAgentAlertNotificationController::didActivateNotification(const VLUserNotification& notification,
                                                                 VLUserNotificationActivation activation)
{
    // The refused erase's notification opens the same erase on any click.
    if (const auto erase = notification.userInfo.dict(kVLServiceToolSelectionKey)) {
        // This branch comes before the tool selection is read, so a notification carrying both
        // opens the erase.
        if (opener_)
            opener_(*erase);
        else
            launch(*erase);
        return;
    }
    std::optional<ns::Dict> selection;
    if (const auto s = notification.userInfo.dict(kVLNotificationToolSelectionKey)) selection = *s;
    // The action button skips the alert below, and a missing selection still opens the
    // application, just without a tool.
    if (activation == VLUserNotificationActivation::actionButtonClicked) {
        launch(selection);
        return;
    }
    auto alert = ns::alertWithStyle(ns::AlertStyle::Informational, notification.title, notification.informativeText,
                                    {VLLocalized("Open Velmora"), VLLocalized("Cancel")});
    // Empty or non-text information is treated as none, by the same rule as in decide().
    std::optional<std::string> more;
    if (const ns::Value* m = notification.userInfo.find(VLTaskMessageMoreInformationKey);
        m && m->isString() && !m->stringValue().empty())
        more = m->stringValue();
    // Goes straight to presentAlert, so no web content is asked for, and passes no media because
    // the notification kept none. The captures are copies, as in showAlertWindow().
    env_.presentAlert(alert, more, nullptr, [open = env_.launch, selection](long answer) {
        if (answer == ns::kAlertFirstButtonReturn) launchWith(open, selection);
    });
}

} // namespace vigilor
