/*
 * Sends desktop notifications over D-Bus and leads the server's later signals back to the
 * controller that sent them. The posting methods end in deliver, which asks
 * shouldPresentNotification, picks a connection, has its signals followed and sends Notify without
 * waiting. The id in the answer enters the table through remember, where activated and closed look
 * it up. mutex_ guards connections, matches and table; the lock in life_ is held while a callback
 * uses the controller. Callbacks take the life_ lock first and mutex_ second, an order new code
 * has to keep.
 */
#include "tasks/operations/user_notifications.h"

#include "platform/foundation/error.h"
#include "platform/foundation/main_queue.h"
#include "tasks/task.h"
#include "tasks/task_text.h"

namespace {

constexpr char kNotificationsName[] = "org.freedesktop.Notifications";
constexpr char kNotificationsPath[] = "/org/freedesktop/Notifications";

// The mutex guards the pointer, which is set once and never replaced; that is why a plain
// reference to the controller can be handed out.
struct SharedController {
    std::mutex mutex;
    std::shared_ptr<VLUserNotificationController> controller;
};

// Never destroyed: notifications may still arrive while the process exits.
SharedController& shared()
{
    static auto* s = new SharedController;
    return *s;
}

} // namespace

VLUserNotificationController& VLUserNotificationController::defaultPassiveNotificationController()
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    if (!s.controller) s.controller = std::make_shared<VLUserNotificationController>();
    return *s.controller;
}

bool VLUserNotificationController::setDefaultPassiveNotificationController(
    std::shared_ptr<VLUserNotificationController> controller)
{
    auto& s = shared();
    std::lock_guard lock(s.mutex);
    // A null controller is refused too, so a failed installation leaves the default to be made on
    // first use.
    if (s.controller || !controller) return false;
    s.controller = std::move(controller);
    return true;
}

VLUserNotificationController::~VLUserNotificationController()
{
    {
        // Waits for a callback that is inside whileAlive and turns later ones away. This comes
        // before the members go, since callbacks reach them through this pointer.
        std::lock_guard lock(life_->mutex);
        life_->controller = nullptr;
    }
    std::lock_guard lock(mutex_);
    invokedMatch_.reset();
    closedMatch_.reset();
}

std::optional<std::string> VLUserNotificationController::suggestedTitleForTask(const VLTask* task, int level) const
{
    if (!task) return std::nullopt;
    // Level 3 still gives the task's class title, level 4 the warning; a null task has been turned
    // away before this.
    if (level < 4) return task->classTitle();
    return VLLocalized("Drive Integrity Warning");
}

void VLUserNotificationController::postNotificationUsingError(const ns::Error& error, bool forceDisplay)
{
    // The marks also go into the user information, so shouldPresentNotification and
    // didActivateNotification can read them. An error without a failure reason gets an empty text.
    VLUserNotification n{error.localizedDescription(), error.localizedFailureReason().value_or(""),
                         ns::Dict{{VLIsErrorNotificationKey, true}, {VLForceDisplay, forceDisplay}}};
    deliver(std::move(n), forceDisplay, true);
}

void VLUserNotificationController::postNotificationWithTitle(const std::string& title, const std::string& message,
                                                             bool forceDisplay)
{
    deliver(VLUserNotification{title, message, ns::Dict{{VLForceDisplay, forceDisplay}}}, forceDisplay, false);
}

void VLUserNotificationController::deliverNotification(const VLUserNotification& notification)
{
    // A key that is missing counts as false, so a notification without user information goes out
    // unforced and not as an error.
    const auto flag = [&](const char* key) {
        const ns::Value* v = notification.userInfo.find(key);
        return v && v->boolValue();
    };
    deliver(notification, flag(VLForceDisplay), flag(VLIsErrorNotificationKey));
}

void VLUserNotificationController::setConnection(std::shared_ptr<dbus::Connection> connection)
{
    // The new connection counts from the next delivery on; the signal matches stay on the old one
    // until follow runs then.
    std::lock_guard lock(mutex_);
    connection_ = std::move(connection);
}

std::size_t VLUserNotificationController::deliveredCount() const
{
    std::lock_guard lock(mutex_);
    return table_.size();
}

std::optional<VLUserNotification> VLUserNotificationController::deliveredNotification(std::uint32_t id) const
{
    std::lock_guard lock(mutex_);
    // Returns a copy, which stays valid when the entry is removed after the lock is released.
    for (const auto& e : table_)
        if (e.id == id) return e.notification;
    return std::nullopt;
}

void VLUserNotificationController::deliver(VLUserNotification notification, bool forceDisplay, bool isError)
{
    // Asked before any lock is taken, so an override may call back into the controller.
    if (!shouldPresentNotification(notification)) return;
    std::shared_ptr<dbus::Connection> bus;
    {
        // The lock covers only the copy of the pointer, because follow takes the same
        // non-recursive mutex below.
        std::lock_guard lock(mutex_);
        bus = connection_;
    }
    if (!bus) bus = dbus::Connection::shared(dbus::BusKind::session);
    if (!bus) return;
    // The matches are requested before Notify is sent, so that signals about this notification
    // find a handler.
    follow(bus);
    dbus::VariantDictionary hints;
    hints.entries.emplace_back("desktop-entry", std::string(kVLNotificationDesktopEntry));
    // Urgency 2 is critical and 1 is normal: an error at level 0 gives 2, a plain message at level
    // 3 gives 1.
    const bool urgent = isError || notification.level >= 4;
    hints.entries.emplace_back("urgency", dbus::Byte{static_cast<std::uint8_t>(urgent ? 2 : 1)});
    hints.entries.emplace_back(std::string("x-velmora-") + VLForceDisplay, forceDisplay);
    if (isError) hints.entries.emplace_back(std::string("x-velmora-") + VLIsErrorNotificationKey, true);
    // The list alternates between an action's key and its label, so both have to be appended
    // together and in this order.
    dbus::StringArray actions{{"default", VLLocalized("Show")}};
    if (!notification.actionButtonTitle.empty()) {
        actions.items.push_back("open");
        actions.items.push_back(notification.actionButtonTitle);
    }
    dbus::MethodCall call;
    call.destination = kNotificationsName;
    call.path = kNotificationsPath;
    call.interface = kNotificationsName;
    call.member = "Notify";
    // The order and types of the arguments are fixed by the Notify method. The 0 asks for a new
    // notification instead of replacing one, and -1 leaves the display time to the server.
    call.arguments = {std::string("Velmora"),
                      std::uint32_t{0},
                      std::string(kVLNotificationDesktopEntry),
                      notification.title,
                      notification.informativeText,
                      std::move(actions),
                      std::move(hints),
                      std::int32_t{-1}};
    // The answer may come after the controller is gone, so the callback holds a weak pointer to
    // life_ and not this.
    std::weak_ptr<Life> alive = life_;
    // The id is kept on the connection's thread (the table has its own
    // lock), so that nothing waits for the main queue, which may be gone
    // already when an answer comes in while the process ends.
    bus->callAsync(std::move(call), [alive, notification = std::move(notification)](const dbus::Reply& reply) mutable {
        // A failed call or an answer without a numeric id leaves the table as it was.
        if (!reply.ok() || reply.arguments.empty()) return;
        const auto id = reply.arguments[0].asUInt64();
        if (!id) return;
        whileAlive(alive, [&](VLUserNotificationController& self) {
            self.remember(static_cast<std::uint32_t>(*id), std::move(notification));
        });
    });
}

void VLUserNotificationController::follow(const std::shared_ptr<dbus::Connection>& bus)
{
    std::lock_guard lock(mutex_);
    // Each delivery comes through here, but the matches are added only when the connection
    // changes. followed_ keeps the connection alive, so an equal pointer means the same
    // connection.
    if (followed_ == bus) return;
    followed_ = bus;
    std::weak_ptr<Life> alive = life_;
    // Both signals come from the server's connection; the answers carry the
    // id first. Handled on the main queue, where the table is touched.
    invokedMatch_ = bus->addMatch({"", kNotificationsPath, kNotificationsName, "ActionInvoked", ""},
                                  [alive](const dbus::Signal& s) {
                                      if (s.arguments.size() < 2) return;
                                      const auto id = s.arguments[0].asUInt64();
                                      const auto action = s.arguments[1].asString();
                                      if (!id || !action) return;
                                      // The id and action are captured by value, because the block
                                      // runs after this handler has returned. The weak pointer is
                                      // checked again when the block runs.
                                      ns::mainQueue().async([alive, id = *id, action = *action] {
                                          whileAlive(alive, [&](VLUserNotificationController& self) {
                                              self.activated(static_cast<std::uint32_t>(id), action);
                                          });
                                      });
                                  });
    closedMatch_ = bus->addMatch({"", kNotificationsPath, kNotificationsName, "NotificationClosed", ""},
                                 [alive](const dbus::Signal& s) {
                                     if (s.arguments.empty()) return;
                                     const auto id = s.arguments[0].asUInt64();
                                     if (!id) return;
                                     whileAlive(alive, [&](VLUserNotificationController& self) {
                                         self.closed(static_cast<std::uint32_t>(*id));
                                     });
                                 });
}

void VLUserNotificationController::remember(std::uint32_t id, VLUserNotification notification)
{
    std::lock_guard lock(mutex_);
    // An id already in the table gets the new notification in place and keeps its position, so ids
    // stay unique and its age for eviction does not change.
    for (auto& e : table_)
        if (e.id == id) {
            e.notification = std::move(notification);
            return;
        }
    // With 64 entries kept, the 65th pushes out the one at the front, whose activation then finds
    // nothing.
    table_.push_back({id, std::move(notification)});
    while (table_.size() > kNotificationTableLimit) table_.pop_front();
}

void VLUserNotificationController::activated(std::uint32_t id, const std::string& action)
{
    VLUserNotificationActivation activation;
    if (action == "default")
        activation = VLUserNotificationActivation::contentsClicked;
    else if (action == "open")
        activation = VLUserNotificationActivation::actionButtonClicked;
    else
        return;
    // Works on a copy, so mutex_ is free during the virtual call and an override may post or query
    // the table. An id not in the table is ignored.
    const auto notification = deliveredNotification(id);
    if (notification) didActivateNotification(*notification, activation);
}

// Ids are unique in the table, so the search ends at the first match; an unknown id changes
// nothing.
void VLUserNotificationController::closed(std::uint32_t id)
{
    std::lock_guard lock(mutex_);
    for (auto it = table_.begin(); it != table_.end(); ++it)
        if (it->id == id) {
            table_.erase(it);
            return;
        }
}
