/*
 * Turns the start and finish of tasks into desktop notifications, decides which are shown, and
 * routes a click back into the application. Task notifications arrive on the main queue at
 * taskNotification, which hands title, text and the drive's selection to deliverNotification;
 * shouldPresentNotification and didActivateNotification read that same dictionary. They ask the
 * application through the functions in environment_, which must be filled before either runs;
 * create does this and then starts observing.
 */
#include "app/system_notification_controller.h"

#include <QGuiApplication>
#include <QWidget>

#include "app/application.h"
#include "app/tool_selection.h"
#include "app/velmora_controller.h"
#include "app/velmora_ui.h"
#include "media/media_controller.h"
#include "platform/foundation/main_queue.h"
#include "platform/qt/alert.h"
#include "tasks/task.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"

namespace velmora {

namespace {

// Looked up anew on each call and null while there is no application controller, so the defaults
// built on it can be installed before the main window exists.
std::shared_ptr<VelmoraUI> mainUI()
{
    auto app = VelmoraController::shared();
    return app ? app->uiController() : nullptr;
}

// The drive-wide task controller of a medium: a volume and its disk share
// one, so a page of either counts as the drive's page.
std::shared_ptr<VLTaskController> driveController(const KTMediaRef& media)
{
    return media ? std::static_pointer_cast<VLTaskController>(VLMediaTaskController::controllerForMedia(media))
                 : nullptr;
}

} // namespace

VLSystemNotificationController::VLSystemNotificationController() = default;

VLSystemNotificationController& VLSystemNotificationController::shared()
{
    // Never destroyed: it lives as long as the process, to its very end.
    static auto* instance = [] {
        // Creation and installation share the static's initializer, so both happen once, on the
        // first call.
        auto made = create({});
        VLUserNotificationController::setDefaultPassiveNotificationController(made);
        return new std::shared_ptr<VLSystemNotificationController>(std::move(made));
    }();
    return **instance;
}

std::shared_ptr<VLSystemNotificationController> VLSystemNotificationController::create(Environment environment)
{
    auto controller = std::make_shared<VLSystemNotificationController>();
    // The environment goes in before observing starts, because the decisions call its functions
    // without testing them for empty.
    controller->setEnvironment(std::move(environment));
    controller->observe();
    return controller;
}

VLSystemNotificationController::~VLSystemNotificationController()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    // The tokens are tested because a controller made by the constructor alone has observed
    // nothing.
    if (didRun_) center.removeObserver(didRun_);
    if (didFinish_) center.removeObserver(didFinish_);
}

void VLSystemNotificationController::setEnvironment(Environment e)
{
    // Only empty members get a default. The whole environment is replaced, so a member left empty
    // in a later call goes back to its default instead of keeping the earlier function.
    if (!e.applicationActive)
        e.applicationActive = [] { return QGuiApplication::applicationState() == Qt::ApplicationActive; };
    if (!e.mainWindowVisible)
        e.mainWindowVisible = [] {
            auto ui = mainUI();
            return ui && ui->window() && ui->window()->isVisible();
        };
    if (!e.selectedMedia)
        e.selectedMedia = []() -> KTMediaRef {
            auto ui = mainUI();
            return ui ? ui->selectedMedia() : nullptr;
        };
    if (!e.mediaWithBSDName)
        e.mediaWithBSDName = [](const std::string& name) -> KTMediaRef {
            auto controller = KTMediaController::mediaController();
            return controller ? controller->mediaWithBSDName(name) : nullptr;
        };
    if (!e.sendToolSelection) e.sendToolSelection = [](const ns::Dict& s) { VLApplication::sendToolSelection(s); };
    if (!e.showAlert)
        e.showAlert = [](const std::string& title, const std::string& text) {
            auto alert = ns::alertWithStyle(ns::AlertStyle::Informational, title, text, {VLLocalized("OK")});
            alert->beginFloating([alert](long) {});
        };
    environment_ = std::move(e);
}

void VLSystemNotificationController::observe()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    // The handlers run on the main queue; the centre drops them when the
    // controller goes (the destructor), so the raw pointer stays valid.
    auto handler = [this](const ns::Notification& n) { taskNotification(n); };
    didRun_ = center.addObserver(VLTaskDidRun, nullptr, &ns::mainQueue(), handler);
    didFinish_ = center.addObserver(VLTaskDidFinish, nullptr, &ns::mainQueue(), handler);
}

void VLSystemNotificationController::taskNotification(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    // The name fills the title's placeholder, so a task without one is passed over here too.
    if (!task || task->isLowImpact() || !task->controller() || task->name().empty() || task->suppressedTask()) return;
    std::string format;
    if (notification.name() == VLTaskDidRun)
        format = VLLocalized("%@ Started");
    else if (notification.name() == VLTaskDidFinish)
        format = VLLocalized("%@ Finished");
    else
        return;
    const auto at = format.find("%@");
    // With the name "Scan", "%@ Started" becomes "Scan Started". A translation without the
    // placeholder is used as it stands.
    const std::string title = at == std::string::npos ? format : format.replace(at, 2, task->name());
    const auto selection = VLToolSelectionWithID(std::string(), VLSelectionResource(task->media()), false);
    // Without a selection the dictionary is empty, and a click on the notification then does
    // nothing.
    deliverNotification({title, task->itemName(), selection.value_or(ns::Dict{})});
}

// The order of the tests matters: an inactive application shows everything, and a forced
// notification passes before the window and drive are looked at. After that, a hidden window or an
// unknown drive drops it, while an empty selection shows it.
bool VLSystemNotificationController::shouldPresentNotification(const VLUserNotification& notification)
{
    const ns::Dict& info = notification.userInfo;
    if (!environment_.applicationActive()) return true;
    if (info.boolean(VLForceDisplay).value_or(false)) return true;
    if (!environment_.mainWindowVisible()) return false;
    const auto dev = info.string("dev");
    if (!dev) return false;
    const KTMediaRef media = environment_.mediaWithBSDName(*dev);
    if (!media) return false;
    const KTMediaRef selected = environment_.selectedMedia();
    if (!selected) return true;
    // Compares controllers, not media: with a disk selected, a task on one of its volumes is
    // dropped.
    return driveController(media) != driveController(selected);
}

void VLSystemNotificationController::didActivateNotification(const VLUserNotification& notification)
{
    const ns::Dict& info = notification.userInfo;
    if (info.empty()) return;
    // Errors are handled first, since their dictionary is not meant as a tool selection.
    if (info.boolean(VLIsErrorNotificationKey).value_or(false)) {
        environment_.showAlert(notification.title, notification.informativeText);
        return;
    }
    environment_.sendToolSelection(info);
}

} // namespace velmora
