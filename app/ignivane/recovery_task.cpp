#include "app/ignivane/recovery_task.h"

#include <cerrno>
#include <set>

#include "app/clone/copy_task.h"
#include "base/version_numbers.h"
#include "media/media.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/main_queue.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/scan_task.h"
#include "tasks/operations/set_icon_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_guards.h"
#include "tasks/task_monitor.h"
#include "tasks/task_sync.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "app/ignivane/recovery_support.h"

namespace {

// A group or alliance that carries a tool's name and icon.
template <class Base>
class ToolGroup : public Base {
public:
    std::string toolID() const override { return tool_; }
    void setTool(const std::string& tool)
    {
        tool_ = tool;
        Base::setName(VLToolRegistry::nameOfTool(tool));
    }

protected:
    friend class VLTask;
    using Base::Base;

private:
    std::string tool_;
};

template <class Base>
std::shared_ptr<ToolGroup<Base>> toolGroup(const std::shared_ptr<KTMedia>& media, const std::string& tool)
{
    auto group = VLTask::create<ToolGroup<Base>>(media);
    group->setTool(tool);
    return group;
}

void monitor(const std::shared_ptr<VLTask>& task, const std::shared_ptr<VLTaskMonitorDelegate>& delegate)
{
    if (task && delegate) VLTaskMonitor::defaultTaskMonitorWithTask(task, delegate);
}

std::shared_ptr<KTMedia> firstPreboot(const std::shared_ptr<KTMedia>& container)
{
    if (!container) return nullptr;
    for (const auto& v : container->children())
        if (v->APFSRoles() & KTMediaAPFSRolePreBoot) return v;
    return nullptr;
}

// The task controller of a media's drive.
std::shared_ptr<VLTaskController> controllerOf(const std::shared_ptr<KTMedia>& media)
{
    return VLMediaTaskController::controllerForMedia(media);
}

} // namespace

// --- the Preboot set-up ------------------------------------------------------------------------

std::shared_ptr<VLTaskGroup> VLRecoveryTask::apfsPrebootSetupTaskForTarget(const std::shared_ptr<KTMedia>& target,
                                                                            const std::shared_ptr<KTMedia>& source)
{
    const auto sourceVolume = source ? source->volumeProxy() : nullptr;
    if (!target || !target->isWholeDisk() || !sourceVolume || !sourceVolume->APFS()) return nullptr;
    auto group = toolGroup<VLTaskGroup>(source, CloneToolID);
    group->setSupportTask(true);
    std::weak_ptr<VLTaskGroup> weakGroup = group;
    auto setup = VLBlockTask::taskWithQueue(nullptr, 0.2, [weakGroup, target, source, sourceVolume](std::optional<ns::Error>& error) {
        const auto storage = target->storageProxy();
        const auto targetContainer = storage ? storage->parent() : nullptr;
        if (!storage || !targetContainer || !targetContainer->APFSReferenceContainer()) {
            ignivane::logError("APFS Recovery: target %s is not APFS", target->description());
            error = ns::Error::posix(ENODEV, ns::Dict{{ns::NSLocalizedDescriptionKey,
                                                       VLLocalized("The target drive was not formatted properly.")}});
            return;
        }
        if (!storage->isMounted()) {
            ignivane::logError("APFS Recovery: target %s is not mounted", target->description());
            error = ns::Error::posix(ENODEV,
                                     ns::Dict{{ns::NSLocalizedDescriptionKey, VLLocalized("The target drive is not mounted.")}});
            return;
        }
        const auto group = weakGroup.lock();
        if (!group) return;
        const auto sourcePreboot = firstPreboot(sourceVolume->parent());
        const auto targetPreboot = firstPreboot(targetContainer);
        if (!sourcePreboot || !targetPreboot) return;
        auto mountSource = VLMountTask::taskWithMedia(sourcePreboot);
        auto mountTarget = VLMountTask::taskWithMedia(targetPreboot);
        auto copy = VLCopyTask::taskWithMedia(sourcePreboot, targetPreboot);
        auto unmountSource = VLUnmountTask::taskWithMedia(sourcePreboot);
        auto unmountTarget = VLUnmountTask::taskWithMedia(targetPreboot);
        if (!mountSource || !mountTarget || !copy || !unmountSource || !unmountTarget) {
            error = ns::Error::posix(ENODEV, ns::Dict{{ns::NSLocalizedDescriptionKey,
                                                       VLLocalized("The target drive was not formatted properly.")}});
            return;
        }
        mountSource->setMountPrivate(true);
        mountSource->setMountReadonly(true);
        mountSource->setSupportTask(true);
        mountTarget->setMountPrivate(true);
        mountTarget->setSupportTask(true);
        copy->setPossibleStartupVolumesForBootSetup(
            {VLBootSetupEntry{VLBootSetupVolume{source, nullptr}, VLBootSetupVolume{storage, nullptr}}});
        for (const auto& u : {unmountSource, unmountTarget}) {
            u->setSupportTask(true);
            u->setIgnoreFailure(true);
        }
        group->addTask(mountSource);
        group->addTask(mountTarget);
        group->addTask(copy);
        group->addTask(unmountSource);
        group->addTask(unmountTarget);
    });
    group->addTask(setup);
    return group;
}

// --- the job ---------------------------------------------------------------------------------------

bool VLRecoveryTask::willEraseTarget(const std::shared_ptr<KTMedia>& target, const std::shared_ptr<KTMedia>& source)
{
    // A target that already is an Ignivane volume keeps its file system,
    // unless an APFS source needs an APFS target.
    const auto storage = target ? target->storageProxy() : nullptr;
    if (!storage || !storage->isKestruneRecoveryVolume()) return true;
    const auto sourceVolume = source ? source->volumeProxy() : nullptr;
    const bool sourceAPFS = sourceVolume && sourceVolume->APFS();
    return sourceAPFS && !storage->APFS();
}

std::shared_ptr<VLTaskAlliance> VLRecoveryTask::beginTaskWithItem(const std::shared_ptr<KTMedia>& source,
                                                                  const std::shared_ptr<KTMedia>& target,
                                                                  std::shared_ptr<VLTaskMonitorDelegate> delegate)
{
    const auto targetController = controllerOf(target);
    const auto sourceController = controllerOf(source);

    auto targetGroup = toolGroup<VLTaskGroup>(target, ToolID);

    const auto storage = target->storageProxy();
    if (!willEraseTarget(target, source)) {
        if (storage->isHFSPlus())
            if (auto verify = VLVerifyTask::taskWithMedia(storage)) {
                verify->setQuick(true);
                monitor(verify, delegate);
                targetGroup->addTask(verify);
            }
    } else {
        auto unmount = VLUnmountTask::taskWithMedia(target);
        monitor(unmount, delegate);
        targetGroup->addTask(unmount);
        if (auto scan = VLScanTask::taskWithMedia(target)) {
            scan->setBootZoneCheck(true);
            monitor(scan, delegate);
            targetGroup->addTask(scan);
        }
        auto init = initTaskForTarget(target, source);
        monitor(init, delegate);
        VLTaskPreventMount::preventMediaMountForRunningTask(init);
        VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(init, VLTaskMediaClaims(), nullptr);
        targetGroup->addTask(init);
    }

    auto mount = VLMountTask::taskWithMedia(target);
    monitor(mount, delegate);
    targetGroup->addTask(mount);
    std::weak_ptr<VLTask> weakTargetGroup = targetGroup;
    VLTaskNotificationObserver::observerForTask(mount, VLTaskWillTerminate, [target, targetController,
                                                                             weakTargetGroup](const ns::Dict&) {
        // The formatted target may be a new drive of the model with a
        // controller of its own: hold that controller until the job ends.
        const auto storageNow = target->storageProxy();
        const auto storageController = storageNow ? controllerOf(storageNow) : nullptr;
        const auto group = weakTargetGroup.lock();
        if (!storageController || storageController == targetController || !group) return;
        auto waiting = VLTask::create<VLTaskGroup>(storageNow);
        waiting->setName(VLFormat(VLLocalized("Waiting for %@"), {target->displayName()}));
        waiting->addTask(VLTaskSynchronization::waitForTerminationOfTask(group, nullptr, false));
        storageController->addTaskAndRunNext(waiting);
    });

    auto alliance = toolGroup<VLTaskAlliance>(source, ToolID);

    if (auto preboot = apfsPrebootSetupTaskForTarget(target, source)) {
        auto marker = VLBlockTask::taskWithBlock([](std::optional<ns::Error>&) {});
        targetGroup->addTask(marker);
        alliance->addTask(VLTaskSynchronization::waitForTerminationOfTask(marker, nullptr));
        monitor(preboot, delegate);
        alliance->addTask(preboot);
        targetGroup->addTask(VLTaskSynchronization::waitForTerminationOfTask(preboot, nullptr));
    }

    std::shared_ptr<VLTaskSynchronization> sync;
    auto copy = VLTaskWithItems<VLCopyTask>(source, target, &sync);
    if (copy) {
        copy->setOnlyItemsNecessaryForSystemRecovery(true);
        alliance->addTask(copy);
        monitor(copy, delegate);
        targetGroup->addTask(sync);
    } else {
        alliance->addTask(ignivane::failingTask(EROFS, VLLocalized("The target drive cannot be written.")));
    }
    alliance->setPerformSubtaskScaling(false);
    alliance->setTaskProgressScaler([](const std::vector<std::shared_ptr<VLTask>>&, const VLTask& active) {
        return active.className() == "VLCopyTask" ? active.progress() : -1.0;
    });

    if (const auto bundle = resourceBundle()) {
        const auto icon = bundle->pathForResource(target->isSolidState() ? "recovery_ssd" : "recovery_hdd", "icns");
        if (icon) {
            auto iconGroup = VLTask::create<VLTaskGroup>(target);
            iconGroup->setSupportTask(true);
            iconGroup->addTask(VLSetIconTask::taskWithMedia(target, *icon));
            targetGroup->addTask(iconGroup);
        }
    }

    targetController->addTask(targetGroup);
    alliance->addTask(VLTaskSynchronization::waitForTerminationOfTask(targetGroup, nullptr));
    sourceController->addTask(alliance);

    std::weak_ptr<VLTaskAlliance> weakAlliance = alliance;
    VLTaskNotificationObserver::observerForTask(alliance, VLTaskWillTerminate, [weakTargetGroup](const ns::Dict&) {
        if (auto group = weakTargetGroup.lock()) group->terminate();
    });
    VLTaskNotificationObserver::observerForTask(targetGroup, VLTaskWillTerminate, [weakTargetGroup,
                                                                                   weakAlliance](const ns::Dict&) {
        const auto group = weakTargetGroup.lock();
        if (!group || !group->hasError()) return;
        const std::string info = group->lastErrorInfo();
        ignivane::logError("Recovery target error: %s", info);
        if (auto a = weakAlliance.lock()) {
            a->postMessage(info, 4);
            a->terminate();
        }
    });

    targetController->addTask(VLMountTask::remountTaskForMedia(target));

    ns::mainQueue().async([sourceController, targetController] {
        sourceController->runNextTask();
        targetController->runNextTask();
    });

    if (copy) copy->setTargetTask(targetGroup);
    return alliance;
}
