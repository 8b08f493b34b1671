// VLEmailNotificationController (the agent's): mails the warnings and
// errors of the agent's tasks to the addresses in "EmailTo" through the
// one sender of the applications (app/email_notification_controller.h: the
// user's own submission server, TLS required, password in the Secret
// Service; nothing without a configured server).
//
//   auto& mail = vigilor::VLEmailNotificationController::emailNotificationController();
//
// Each "VLTaskMessage" is mailed unless its level is below 3, it is
// synthesised ("VLTaskMessageSynthesized": the test window's), or it
// carries a health weight below 0.001; the subject is the agent's title of
// the message (agent/agent_alert_notification_controller.h), the body its
// text. At most kMessagesPerHour mails go out in any hour; the messages
// beyond are counted into one summary mail sent when the hour allows it. A
// mail that could not be sent is reported (reportFailure), never taken as
// sent. Main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

class VLTask;
namespace velmora {
class VLEmailNotificationController;
}

namespace vigilor {

inline constexpr char kVLEmailLastFailureKey[] = "EmailLastFailure";

class VLEmailNotificationController {
public:
    static constexpr std::size_t kMessagesPerHour = 10;

    struct Environment {
        // The applications' sender (default: its shared controller).
        std::shared_ptr<velmora::VLEmailNotificationController> sender;
        // Sends one mail; done gets whether every recipient's was sent and
        // the first failure's detail (default: the applications' sender,
        // sendEmailWithSubject, and its outcomes).
        std::function<void(const std::string& subject, const std::string& body,
                           std::function<void(bool sent, const std::string& detail)> done)>
            send;
        // Now (default: the steady clock).
        std::function<std::chrono::steady_clock::time_point()> now;
        // Runs block after delay (default: a main-queue timer).
        std::function<void(std::chrono::milliseconds, std::function<void()>)> after;
        // A mail that could not be sent (default: an event-log warning, the
        // reason stored under "EmailLastFailure" in the standard defaults,
        // for the preferences, and the application log).
        std::function<void(const std::string& subject, const std::string& detail)> reportFailure;
        // The subject of a message (default: the agent's alert controller's title).
        std::function<std::optional<std::string>(const VLTask* task, int level)> title;
    };

    // The process's controller, made (observing) on first use.
    static VLEmailNotificationController& emailNotificationController();

    explicit VLEmailNotificationController(Environment environment = {});
    ~VLEmailNotificationController();
    VLEmailNotificationController(const VLEmailNotificationController&) = delete;
    VLEmailNotificationController& operator=(const VLEmailNotificationController&) = delete;

    // Whether a message with this user info is mailed.
    static bool shouldMail(const ns::Dict& userInfo);
    // The observer of "VLTaskMessage".
    void taskMessage(const ns::Notification& notification);
    // Mails subject and body now, or counts it into the summary when the
    // hour's mails are spent.
    void sendEmailWithSubject(const std::string& subject, const std::string& body);

    // Messages counted for the summary and not yet sent.
    std::size_t heldCount() const { return held_.size(); }

private:
    void sendNow(const std::string& subject, const std::string& body);
    void sendSummary();
    void expire();

    Environment env_;
    std::deque<std::chrono::steady_clock::time_point> sent_;
    std::vector<std::string> held_;
    bool summaryPending_ = false;
    ns::NotificationCenter::ObserverToken messages_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace vigilor
