#include "tasks/operations/glintcheck_task.h"

#include "base/utilities.h"
#include "media/media.h"
#include "platform/foundation/error.h"
#include "platform/foundation/main_queue.h"
#include "tasks/operations/defrag_tasks.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/scan_task.h"
#include "tasks/task_controller.h"
#include "tasks/task_guards.h"
#include "tasks/tool_registry.h"

std::string VLGlintcheckTaskGroup::iconName() const
{
    return VLToolRegistry::iconNameForTool(VLGlintcheckToolID, media());
}

std::shared_ptr<VLTaskGroup> VLGlintcheckTask::taskWithItem(const std::shared_ptr<KTMedia>& item,
                                                            const std::shared_ptr<VLTaskMonitorDelegate>& delegate,
                                                            ns::Error* error, bool run)
{
    if (error) *error = ns::Error();
    if (!item) return nullptr;
    auto group = VLTask::create<VLGlintcheckTaskGroup>(item);
    group->setName(VLToolRegistry::nameOfTool(VLGlintcheckToolID));
    const auto follow = [&](const std::shared_ptr<VLTask>& task) {
        if (delegate) VLTaskMonitor::defaultTaskMonitorWithTask(task, delegate);
        group->addTask(task);
    };
    if (auto scan = VLScanTask::logicalScanTaskWithMedia(item, delegate)) {
        scan->setMinimalScan(true);
        follow(scan);
    }
    if (run)
        if (auto before = VLLiveVerifyTask::preVerifyTaskForMedia(item)) group->addTask(before);
    for (const auto& volume : item->userAccessibleVolumes()) {
        if (auto fragmentation = VLFragInfoTask::taskWithMedia(volume)) follow(fragmentation);
        if (auto verify = VLLiveVerifyTask::taskWithMedia(volume)) follow(verify);
    }
    if (!run) return group;
    if (!group->canRun()) {
        KTLogWarning("Glintcheck: nothing to do.");
        return group;
    }
    VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(group, VLTaskMediaClaims(), nullptr);
    auto controller = VLMediaTaskController::controllerForMedia(item);
    controller->addTaskAndRunNext(group);
    if (auto after = VLLiveVerifyTask::postVerifyTaskForMedia(item)) controller->addTask(after);
    return group;
}

std::shared_ptr<VLTaskGroup> VLGlintcheckTask::beginTaskWithItem(const std::shared_ptr<KTMedia>& item,
                                                                 const std::shared_ptr<VLTaskMonitorDelegate>& delegate,
                                                                 ns::Error* error)
{
    return taskWithItem(item, delegate, error, true);
}

std::shared_ptr<VLTaskGroup> VLGlintcheckTask::futureTaskWithItem(const std::shared_ptr<KTMedia>& item)
{
    auto group = taskWithItem(item, nullptr, nullptr, false);
    if (group)
        ns::mainQueue().async([group] { group->terminate(); });
    return group;
}
