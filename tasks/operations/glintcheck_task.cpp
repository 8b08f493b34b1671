#include "tasks/operations/glintcheck_task.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>
#include <vector>

#include "base/utilities.h"
#include "media/media.h"
#include "platform/foundation/error.h"
#include "platform/foundation/main_queue.h"
#include "tasks/operations/defrag_tasks.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/scan_task.h"
#include "tasks/task_controller.h"
#include "tasks/task_guards.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

std::atomic<std::int64_t> g_fileSystemWaitMs{10'000};

// The volumes of item whose file system the model has yet to read.
std::vector<std::shared_ptr<KTMedia>> pendingVolumes(const std::shared_ptr<KTMedia>& item)
{
    std::vector<std::shared_ptr<KTMedia>> out;
    for (const auto& volume : item->userAccessibleVolumes())
        if (volume->fileSystemPending()) out.push_back(volume);
    return out;
}

// Waits, at most the limit, until the model knows the file system of each
// volume of item: what the check holds for a volume depends on it. A volume
// whose probe is still waiting its turn (the model probes new media one
// after the other, at low priority) is probed now; one such probe that
// gives up (the media is hidden or claimed) ends the wait for its volume.
// The volumes still unknown at the end.
std::vector<std::shared_ptr<KTMedia>> waitForFileSystems(const std::shared_ptr<KTMedia>& item)
{
    auto pending = pendingVolumes(item);
    if (pending.empty()) return pending;
    std::vector<std::pair<std::shared_ptr<KTMedia>, std::shared_ptr<std::atomic<bool>>>> probes;
    for (const auto& volume : pending) {
        if (volume->attr_flags() & KTMediaFlagMask(KTMediaFlag::probeBlocked)) continue;
        auto ended = std::make_shared<std::atomic<bool>>(false);
        probes.emplace_back(volume, ended);
        VLBackgroundQueue().async([volume, ended] {
            volume->probe();
            *ended = true;
        });
    }
    const auto waiting = [&] {
        pending = pendingVolumes(item);
        return std::any_of(pending.begin(), pending.end(), [&](const std::shared_ptr<KTMedia>& volume) {
            return std::none_of(probes.begin(), probes.end(),
                                [&](const auto& p) { return p.first == volume && p.second->load(); });
        });
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_fileSystemWaitMs.load());
    while (waiting() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pending;
}

} // namespace

void VLGlintcheckTask::setFileSystemWaitLimit(std::chrono::milliseconds limit) { g_fileSystemWaitMs = limit.count(); }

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
    // A run holds what the volumes' file systems allow: it waits for the
    // model to read those it has not read yet.
    const auto unknown = run ? waitForFileSystems(item) : std::vector<std::shared_ptr<KTMedia>>{};
    for (const auto& volume : unknown)
        KTLogWarning("Glintcheck: the file system of %s is not known yet; its checks are left out.",
                     volume->bsdName().c_str());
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
        if (!unknown.empty() && error)
            *error = ns::Error(ns::NSPOSIXErrorDomain, EAGAIN,
                               ns::Dict{{ns::NSLocalizedDescriptionKey,
                                         VLFormat(VLLocalized("The file system of %@ is not known yet. Try again in a moment."),
                                                  {unknown.front()->displayName()})}});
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
