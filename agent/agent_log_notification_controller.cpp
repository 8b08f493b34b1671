/*
 * Turns task notifications from the default notification centre into event-log entries.
 * Construction subscribes one handler for the life-cycle names and one for task messages. Both
 * filter what they receive, work out a text, level and weight, and meet in logMessage, which adds
 * the task's drive info and calls the sink. The sink is the only way out, so a caller can send the
 * entries to a log of its own choice.
 */
#include "agent/agent_log_notification_controller.h"

#include <map>

#include "agent/agent_alert_notification_controller.h"
#include "agent/event_log.h"
#include "agent/scheduled_task.h"
#include "media/media.h"
#include "tasks/task.h"
#include "tasks/task_text.h"

namespace vigilor {

std::optional<std::string> VLAgentLogNotificationController::lifeCycleFormat(const std::string& name)
{
    // Built on the first call and kept until the process ends, so the localized texts are those of
    // that moment. A name without an entry here is no life-cycle event, and the caller drops it.
    static const auto* formats = new std::map<std::string, std::string>{
        {VLTaskDidRun, VLLocalized("%@ started for %@.")},
        {VLTaskDidFinish, VLLocalized("%@ finished for %@.")},
        {VLTaskDidSuspend, VLLocalized("%@ suspended for %@.")},
        {VLTaskDidResume, VLLocalized("%@ resumed for %@.")},
        {VLTaskDidTerminate, VLLocalized("%@ terminated for %@.")},
    };
    const auto found = formats->find(name);
    if (found == formats->end()) return std::nullopt;
    return found->second;
}

VLAgentLogNotificationController& VLAgentLogNotificationController::logNotificationController()
{
    // Never destroyed: tasks may still post while the process ends.
    static auto* shared = new VLAgentLogNotificationController(sinkForLog(nullptr));
    return *shared;
}

VLAgentLogNotificationController::Sink VLAgentLogNotificationController::sinkForLog(std::shared_ptr<VLEventLog> log)
{
    // A null log is looked up at each entry, not when the sink is made. A given log is kept alive
    // by the captured pointer for as long as the sink exists.
    return [log](const std::optional<std::string>& text, int level, const std::optional<ns::Dict>& info) {
        (log ? log : VLEventLog::eventLog())->logMessage(text, level, info);
    };
}

VLAgentLogNotificationController::VLAgentLogNotificationController(Sink sink) : sink_(std::move(sink))
{
    auto& center = ns::NotificationCenter::defaultCenter();
    // The handlers capture this, so their tokens must be kept for the destructor to remove; a
    // handler left behind would run on a destroyed object.
    for (const char* name : {VLTaskDidRun, VLTaskDidFinish, VLTaskDidSuspend, VLTaskDidResume, VLTaskDidTerminate})
        observers_.push_back(center.addObserver(name, nullptr, nullptr,
                                                [this](const ns::Notification& n) { handleTaskNotification(n); }));
    observers_.push_back(center.addObserver(VLTaskMessageNotification, nullptr, nullptr,
                                            [this](const ns::Notification& n) { taskMessage(n); }));
}

VLAgentLogNotificationController::~VLAgentLogNotificationController()
{
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
}

std::optional<ns::Dict> VLAgentLogNotificationController::entryInfo(VLTask* task, std::optional<double> weight)
{
    if (!task || !task->media()) return std::nullopt;
    ns::Dict info;
    const std::string id = task->media()->persistentID();
    if (id.empty()) return info;
    info.set(kVLEventLogInfoObjectID, id);
    info.set(kVLEventLogInfoType, task->className());
    if (weight) info.set(kVLEventLogInfoHealthWeight, *weight);
    return info;
}

void VLAgentLogNotificationController::handleTaskNotification(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    if (!task) return;
    const auto format = lifeCycleFormat(notification.name());
    if (!format) return;
    // A hidden step runs on behalf of a task whose run is logged.
    if (task->supportTask()) return;
    // The limit is exclusive: a low-impact task with an interval of 60 s is left out here, one
    // with exactly 3600 s is still logged.
    if (task->isLowImpact())
        if (const auto* scheduled = dynamic_cast<const VLScheduledTask*>(task.get());
            scheduled && scheduled->runInterval() < 3600)
            return;
    const std::optional<double> weight =
        notification.name() == VLTaskDidFinish ? std::nullopt : std::optional<double>(0.0);
    logMessage(VLFormat(*format, {task->classTitle(), task->itemName()}), kVLEventLogLevelInformational, weight,
               task.get());
}

void VLAgentLogNotificationController::taskMessage(const ns::Notification& notification)
{
    const ns::Dict& info = notification.userInfo();
    // The key's presence is enough; its value is not looked at.
    if (info.find(kVLTaskMessageSynthesizedKey)) return;
    std::optional<double> weight;
    // A weight that is not a number counts as missing, so the entry carries no weight rather than
    // 0.
    if (const ns::Value* w = info.find(VLTaskMessageSystemHealthWeightKey); w && w->isNumber())
        weight = w->doubleValue(0);
    const auto task = notification.objectAs<VLTask>();
    logMessage(info.get(VLTaskMessageKey).stringValue(), static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(0)),
               weight, task.get());
}

void VLAgentLogNotificationController::logMessage(const std::string& text, int level, std::optional<double> weight,
                                                  VLTask* task)
{
    sink_(text, level, entryInfo(task, weight));
}

} // namespace vigilor
