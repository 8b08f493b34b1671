// User notifications of the applications: an error, or a title and a
// message, handed to the desktop's notification service
// (org.freedesktop.Notifications on the session bus), and the title a
// task's message gets by its level.
//
//   auto& notes = VLUserNotificationController::defaultPassiveNotificationController();
//   notes.postNotificationWithTitle("Backup", "The backup has finished.", false);
//
// What the application reads back when the user activates a notification
// travels in the notification's hints: "x-velmora-VLForceDisplay" (show it
// even while the application is in front) and, for an error,
// "x-velmora-VLIsErrorNotificationKey". Delivery is asynchronous and
// reports nothing back; without a session bus nothing is shown.
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace dbus {
class Connection;
}
namespace ns {
class Error;
}
class VLTask;

inline constexpr char VLIsErrorNotificationKey[] = "VLIsErrorNotificationKey";
inline constexpr char VLForceDisplay[] = "VLForceDisplay";

class VLUserNotificationController {
public:
    // The process's shared controller, made once (thread-safe).
    static VLUserNotificationController& defaultPassiveNotificationController();

    VLUserNotificationController() = default;
    virtual ~VLUserNotificationController() = default;

    // None without a task; the task's class name for the user below level
    // 4; "Drive Integrity Warning" from level 4 on.
    std::optional<std::string> suggestedTitleForTask(const VLTask* task, int level) const;
    // Title: the error's description; text: its failure reason.
    void postNotificationUsingError(const ns::Error& error, bool forceDisplay);
    void postNotificationWithTitle(const std::string& title, const std::string& message, bool forceDisplay);

    // The bus the notifications go to; null: the user's session bus.
    void setConnection(std::shared_ptr<dbus::Connection> connection) { connection_ = std::move(connection); }

private:
    void deliver(const std::string& title, const std::string& message, bool forceDisplay, bool isError);
    std::shared_ptr<dbus::Connection> connection_;
};
