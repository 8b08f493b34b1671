#include "tasks/operations/user_notifications.h"

#include "platform/dbus/bus.h"
#include "platform/foundation/error.h"
#include "tasks/task.h"
#include "tasks/task_text.h"

VLUserNotificationController& VLUserNotificationController::defaultPassiveNotificationController()
{
    static VLUserNotificationController shared;
    return shared;
}

std::optional<std::string> VLUserNotificationController::suggestedTitleForTask(const VLTask* task, int level) const
{
    if (!task) return std::nullopt;
    if (level < 4) return task->classTitle();
    return VLLocalized("Drive Integrity Warning");
}

void VLUserNotificationController::postNotificationUsingError(const ns::Error& error, bool forceDisplay)
{
    deliver(error.localizedDescription(), error.localizedFailureReason().value_or(""), forceDisplay, true);
}

void VLUserNotificationController::postNotificationWithTitle(const std::string& title, const std::string& message,
                                                             bool forceDisplay)
{
    deliver(title, message, forceDisplay, false);
}

void VLUserNotificationController::deliver(const std::string& title, const std::string& message, bool forceDisplay,
                                           bool isError)
{
    auto bus = connection_ ? connection_ : dbus::Connection::shared(dbus::BusKind::session);
    if (!bus) return;
    dbus::VariantDictionary hints;
    hints.entries.emplace_back(std::string("x-velmora-") + VLForceDisplay, forceDisplay);
    if (isError) hints.entries.emplace_back(std::string("x-velmora-") + VLIsErrorNotificationKey, true);
    dbus::MethodCall call;
    call.destination = "org.freedesktop.Notifications";
    call.path = "/org/freedesktop/Notifications";
    call.interface = "org.freedesktop.Notifications";
    call.member = "Notify";
    call.arguments = {std::string("Velmora"), std::uint32_t{0}, std::string(), title, message, dbus::StringArray{},
                      std::move(hints), std::int32_t{-1}};
    bus->callAsync(std::move(call), [](const dbus::Reply&) {});
}
