// VLAgentLogNotificationController: what the agent's tasks did and found,
// entered into the event log (agent/event_log.h): every run, finish,
// suspension, resumption and termination of a task, and every task message
// that is not synthesised (the test window's made-up problems never reach
// the log).
//
//   VLAgentLogNotificationController::logNotificationController();   // into VLEventLog::eventLog()
//
// A life-cycle entry reads "<class's name> started for <item>." (finished,
// suspended, resumed, terminated), level 2, with the weight 0.0 except for
// a finish, which has none. A low-impact scheduled task that runs more
// often than hourly leaves no life-cycle entries (its messages are still
// logged). An entry's info: "objectID" (the drive's persistent
// identifier), "type" (the task's class name) and the message's
// "VLTaskMessageSystemHealthWeight" when it has one; none for a task
// without a drive or a message without a task; empty for a drive without a
// persistent identifier. Main thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

class VLTask;

namespace vigilor {

class VLEventLog;

class VLAgentLogNotificationController {
public:
    using Sink = std::function<void(const std::optional<std::string>& text, int level,
                                    const std::optional<ns::Dict>& info)>;

    // The process's controller, made on first use, whose entries go to
    // the shared event log.
    static VLAgentLogNotificationController& logNotificationController();
    // The sink of log's entries.
    static Sink sinkForLog(std::shared_ptr<VLEventLog> log);

    // Observes the task notifications on the default centre while it lives;
    // each entry goes to sink.
    explicit VLAgentLogNotificationController(Sink sink);
    ~VLAgentLogNotificationController();
    VLAgentLogNotificationController(const VLAgentLogNotificationController&) = delete;
    VLAgentLogNotificationController& operator=(const VLAgentLogNotificationController&) = delete;

    // A life-cycle notification whose object is a task.
    void handleTaskNotification(const ns::Notification& notification);
    void taskMessage(const ns::Notification& notification);
    void logMessage(const std::string& text, int level, std::optional<double> weight, VLTask* task);

    // The info of an entry of task (see the top).
    static std::optional<ns::Dict> entryInfo(VLTask* task, std::optional<double> weight);
    // The life-cycle text of a notification's name; none for other names.
    static std::optional<std::string> lifeCycleFormat(const std::string& name);

private:
    Sink sink_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};

} // namespace vigilor
