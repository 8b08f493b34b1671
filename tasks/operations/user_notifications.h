// User notifications of the applications: an error, or a title and a
// message, handed to the desktop's notification service
// (org.freedesktop.Notifications on the session bus), and the title a
// task's message gets by its level.
//
//   auto& notes = VLUserNotificationController::defaultPassiveNotificationController();
//   notes.postNotificationWithTitle("Backup", "The backup has finished.", false);
//
// Each notification goes out with the application's icon, the action
// "default" (a click on its body) and, when it has an action-button title,
// the action "open" with that title, the hints "desktop-entry" and "urgency" (critical for an
// error or a message of level 4 and above) and the marks "x-velmora-VLForceDisplay" (show it even while the
// application is in front) and, for an error,
// "x-velmora-VLIsErrorNotificationKey". Delivery is asynchronous. The id
// the server answers is kept with the notification's user information in
// a bounded table (the oldest entries go first): ActionInvoked finds the
// notification there and hands it to didActivateNotification on the main
// queue with how it was activated ("default": its contents, "open": its
// action button; any other action is ignored), NotificationClosed removes it. Whether a notification is shown at
// all while the application is in front is asked before it is sent
// (shouldPresentNotification), because the servers always show what they
// get. Without a session bus nothing is shown.
//
// A program that answers those questions itself installs its subclass as
// the shared controller before first use:
//   VLUserNotificationController::setDefaultPassiveNotificationController(mine);
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/foundation/value.h"

#include "platform/dbus/bus.h"
namespace ns {
class Error;
}
class VLTask;

inline constexpr char VLIsErrorNotificationKey[] = "VLIsErrorNotificationKey";
inline constexpr char VLForceDisplay[] = "VLForceDisplay";
// The desktop entry (and icon name) notifications name as their sender.
inline constexpr char kVLNotificationDesktopEntry[] = "com.kestrunelabs.Velmora2";

// A notification as it was delivered.
struct VLUserNotification {
    VLUserNotification() = default;
    VLUserNotification(std::string title_, std::string text, ns::Dict info = {})
        : title(std::move(title_)), informativeText(std::move(text)), userInfo(std::move(info))
    {
    }
    std::string title;
    std::string informativeText;
    ns::Dict userInfo;
    // The title of the action button ("open"); empty: no such button.
    std::string actionButtonTitle;
    // The level of the message it tells of (0: none); 4 and above is urgent.
    int level = 0;
};

// How the user activated a delivered notification.
enum class VLUserNotificationActivation { contentsClicked, actionButtonClicked };

class VLUserNotificationController {
public:
    // The process's shared controller: the one installed below, else a
    // controller of this class made on first use (thread-safe).
    static VLUserNotificationController& defaultPassiveNotificationController();
    // Makes controller the shared one; only before the first use of the
    // shared controller (false then, and nothing changes).
    static bool setDefaultPassiveNotificationController(std::shared_ptr<VLUserNotificationController> controller);

    // How many delivered notifications the table keeps.
    static constexpr std::size_t kNotificationTableLimit = 64;

    VLUserNotificationController() = default;
    virtual ~VLUserNotificationController();
    VLUserNotificationController(const VLUserNotificationController&) = delete;
    VLUserNotificationController& operator=(const VLUserNotificationController&) = delete;

    // None without a task; the task's class name for the user below level
    // 4; "Drive Integrity Warning" from level 4 on.
    // A program may give its own form.
    virtual std::optional<std::string> suggestedTitleForTask(const VLTask* task, int level) const;
    // Title: the error's description; text: its failure reason.
    void postNotificationUsingError(const ns::Error& error, bool forceDisplay);
    void postNotificationWithTitle(const std::string& title, const std::string& message, bool forceDisplay);
    // Delivers a notification with its own user information; its
    // VLForceDisplay and VLIsErrorNotificationKey become the marks.
    void deliverNotification(const VLUserNotification& notification);

    // Asked before a notification is sent; false drops it. Main thread or
    // the caller's.
    virtual bool shouldPresentNotification(const VLUserNotification&) { return true; }
    // The user clicked a delivered notification (main queue). The first
    // form hears both kinds of activation; by default it hands a click on
    // the contents to the second.
    virtual void didActivateNotification(const VLUserNotification& notification,
                                         VLUserNotificationActivation activation)
    {
        if (activation == VLUserNotificationActivation::contentsClicked) didActivateNotification(notification);
    }
    virtual void didActivateNotification(const VLUserNotification&) {}

    // The bus the notifications go to; null: the user's session bus. The
    // server's signals are followed from the first delivery on.
    void setConnection(std::shared_ptr<dbus::Connection> connection);

    // The delivered notifications the server has not closed, oldest first.
    std::size_t deliveredCount() const;
    std::optional<VLUserNotification> deliveredNotification(std::uint32_t id) const;

private:
    struct Entry {
        std::uint32_t id;
        VLUserNotification notification;
    };
    void deliver(VLUserNotification notification, bool forceDisplay, bool isError);
    void follow(const std::shared_ptr<dbus::Connection>& bus);
    void remember(std::uint32_t id, VLUserNotification notification);
    void activated(std::uint32_t id, const std::string& action);
    void closed(std::uint32_t id);

    mutable std::mutex mutex_;
    std::shared_ptr<dbus::Connection> connection_;
    std::shared_ptr<dbus::Connection> followed_;
    std::unique_ptr<dbus::Connection::Match> invokedMatch_;
    std::unique_ptr<dbus::Connection::Match> closedMatch_;
    std::deque<Entry> table_;
    // Lets the answers and signal handlers, which run later on other
    // threads, reach the controller only while it exists.
    struct Life {
        explicit Life(VLUserNotificationController* c) : controller(c) {}
        std::mutex mutex;
        VLUserNotificationController* controller;
    };
    std::shared_ptr<Life> life_ = std::make_shared<Life>(this);
    template <class Call>
    static void whileAlive(const std::weak_ptr<Life>& weak, Call call)
    {
        if (auto life = weak.lock()) {
            std::lock_guard lock(life->mutex);
            if (life->controller) call(*life->controller);
        }
    }
};
