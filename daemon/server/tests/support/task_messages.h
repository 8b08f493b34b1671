// The messages a task posts ("VLTaskMessage"), recorded for the end-to-end
// task tests.
#pragma once

#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "tasks/task.h"

namespace velmorad_test {

struct TaskMessage {
    std::string text;
    int level;
};

// Appends the task's messages to messages until the token is removed.
inline ns::NotificationCenter::ObserverToken observeMessages(const std::shared_ptr<VLTask>& task,
                                                            std::vector<TaskMessage>& messages)
{
    return ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskMessageNotification, task.get(), nullptr, [&messages](const ns::Notification& n) {
            messages.push_back({n.userInfo().get(VLTaskMessageKey).stringValue(),
                                static_cast<int>(n.userInfo().get(VLTaskMessageLevelKey).int64Value(-1))});
        });
}

inline std::vector<TaskMessage> messagesAtLevel(const std::vector<TaskMessage>& messages, int level)
{
    std::vector<TaskMessage> out;
    for (const auto& m : messages)
        if (m.level == level) out.push_back(m);
    return out;
}

} // namespace velmorad_test
