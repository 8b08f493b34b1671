/*
 * Assembles the job and sets it going. beginTaskWithItem queues a target group and a source
 * alliance on their controllers and returns the alliance without waiting for it; tasks that wait
 * for one another keep the two chains in step. What depends on the freshly formatted drive is
 * looked up in blocks that run inside the chains and append further tasks to their own group. An
 * error in the target group ends the alliance, and the end of the alliance ends the target group.
 */
#include "app/ignivane/recovery_task.h"

#include <cerrno>
#include <future>
#include <set>

#include "app/clone/copy_task.h"
#include "base/async_queue.h"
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
    // Sets the ID and the name together, so that the group is shown under the registered name of
    // its tool.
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

// Either argument may be null, so callers pass a newly made task and an absent delegate without a
// check.
void monitor(const std::shared_ptr<VLTask>& task, const std::shared_ptr<VLTaskMonitorDelegate>& delegate)
{
    if (task && delegate) VLTaskMonitor::defaultTaskMonitorWithTask(task, delegate);
}

// Roles are a bit mask, so a volume that has other roles besides Preboot still counts. A null
// container and one without a Preboot volume both give null.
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


// The volume the job copies the system onto: the target itself when it is
// a volume, else the volume the initialisation made on the drive (an ext4
// root by its name, or the only system file system besides the EFI
// partition). Null while the disk model has not shown it with its file
// system yet: a drive just laid out is probed a little later.
std::shared_ptr<KTMedia> copyVolumeOfTarget(const std::shared_ptr<KTMedia>& target)
{
    if (!target) return nullptr;
    // A target with a usable file system of its own is taken as it is, before anything below it is
    // searched.
    if (target->hasFileSystem() && !target->isFilesystemPrivate()) return target;
    const std::string rootName = VLRecoveryInitDelegate::recoveryRootName();
    std::shared_ptr<KTMedia> named, only;
    int systems = 0;
    // The root name decides first, and the count is the fallback. An EFI partition and one ext4
    // volume with another name leave systems at 1, so the ext4 volume is taken; two candidates
    // without the root name leave it at 2, and the answer is null rather than a guess.
    for (const auto& m : target->descendants()) {
        if (!m->hasFileSystem() || m->isFilesystemPrivate() || m->isEFI()) continue;
        if (m->volumeName() == rootName && !named) named = m;
        ++systems;
        only = m;
    }
    if (named) return named;
    return systems == 1 ? only : nullptr;
}

// How long the job waits for the laid-out drive's copy volume to appear.
constexpr int kCopyVolumeChecks = 120;
constexpr double kCopyVolumeCheckInterval = 0.25;
// With 120 checks, a probe is started at checks 1, 21, 41, 61, 81 and 101.
constexpr int kCopyVolumeReprobeEvery = 20;

// Adds to group a step that looks for the target's copy volume and, once
// the disk model shows it, mounts it and makes it the copy's target; the
// step fails with a clear error when the volume does not appear in time,
// so that the job never ends as if it had copied.
void addCopyVolumeStep(const std::shared_ptr<VLTaskGroup>& group, const std::shared_ptr<KTMedia>& target,
                       const std::weak_ptr<VLTask>& copy, const std::shared_ptr<VLTaskMonitorDelegate>& delegate,
                       int checksLeft)
{
    // The group will own the step, so a strong pointer in the step's block would form a cycle and
    // keep both alive.
    std::weak_ptr<VLTaskGroup> weakGroup = group;
    const double delay = checksLeft == kCopyVolumeChecks ? 0 : kCopyVolumeCheckInterval;
    auto step = VLBlockTask::taskWithQueue(nullptr, delay, [weakGroup, target, copy, delegate,
                                                            checksLeft](std::optional<ns::Error>& error) {
        const auto group = weakGroup.lock();
        if (!group) return;
        const auto volume = copyVolumeOfTarget(target);
        if (!volume) {
            // The kernel tells of new partitions, not of the file systems
            // written on them after: the drive's volumes are probed again
            // (off the main queue, as the probe runs a tool).
            if ((kCopyVolumeChecks - checksLeft) % kCopyVolumeReprobeEvery == 0) {
                // The probe holds target by value, so the media outlives this step. Its result is
                // not awaited; a later check picks up what it found.
                std::packaged_task<void()> probe([target] { target->forceProbeChildren(); });
                KT::async::background_queue().async(std::move(probe));
            }
            // Each retry is a new step with one check fewer, while this one ends without an error.
            // The wait thus blocks no queue, and the group still has a task to run until the
            // volume is found or the checks run out.
            if (checksLeft > 1) {
                addCopyVolumeStep(group, target, copy, delegate, checksLeft - 1);
                return;
            }
            ignivane::logError("Recovery: no volume to copy onto on %s", target->description());
            error = ns::Error::posix(ENODEV, ns::Dict{{ns::NSLocalizedDescriptionKey,
                                                       VLLocalized("The target drive was not formatted properly.")}});
            return;
        }
        // The copy was made with the target itself as its second item, which may be a whole drive;
        // here it gets the volume found.
        if (auto c = copy.lock()) c->setSecondaryItem(volume);
        if (volume->isMounted()) return;
        auto mount = VLMountTask::taskWithMedia(volume);
        monitor(mount, delegate);
        group->addTask(mount);
    });
    group->addTask(step);
}

} // namespace

// --- the Preboot set-up ------------------------------------------------------------------------

std::shared_ptr<VLTaskGroup> VLRecoveryTask::apfsPrebootSetupTaskForTarget(const std::shared_ptr<KTMedia>& target,
                                                                            const std::shared_ptr<KTMedia>& source)
{
    const auto sourceVolume = source ? source->volumeProxy() : nullptr;
    // Null tells beginTaskWithItem to leave out the marker and both waits along with this group.
    if (!target || !target->isWholeDisk() || !sourceVolume || !sourceVolume->APFS()) return nullptr;
    auto group = toolGroup<VLTaskGroup>(source, CloneToolID);
    group->setSupportTask(true);
    std::weak_ptr<VLTaskGroup> weakGroup = group;
    // The target's container and Preboot volume may come into being only with the initialisation,
    // so they are looked up when the block runs, not when the job is assembled.
    auto setup = VLBlockTask::taskWithQueue(nullptr, 0.2, [weakGroup, target, source, sourceVolume](std::optional<ns::Error>& error) {
        const auto storage = target->storageProxy();
        const auto targetContainer = storage ? storage->parent() : nullptr;
        if (!storage || !targetContainer || !targetContainer->APFSReferenceContainer()) {
            ignivane::logError("APFS Recovery: target %s is not APFS", target->description());
            error = ns::Error::posix(ENODEV, ns::Dict{{ns::NSLocalizedDescriptionKey,
                                                       VLLocalized("The target drive was not formatted properly.")}});
            return;
        }
        // The storage should be mounted by now, because the marker that releases this group stands
        // behind the mount group in the target group.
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
        // A missing Preboot volume on either side ends the step without an error and without a
        // Preboot copy; the job then goes on to the system copy.
        if (!sourcePreboot || !targetPreboot) return;
        auto mountSource = VLMountTask::taskWithMedia(sourcePreboot);
        auto mountTarget = VLMountTask::taskWithMedia(targetPreboot);
        auto copy = VLCopyTask::taskWithMedia(sourcePreboot, targetPreboot);
        auto unmountSource = VLUnmountTask::taskWithMedia(sourcePreboot);
        auto unmountTarget = VLUnmountTask::taskWithMedia(targetPreboot);
        // All five tasks must exist before the first is added, so that no Preboot volume is
        // mounted without the tasks that copy and unmount it.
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
        // The items of this copy are the Preboot volumes, so the pair of system volumes they are
        // to start has to be given separately.
        copy->setPossibleStartupVolumesForBootSetup(
            {VLBootSetupEntry{VLBootSetupVolume{source, nullptr}, VLBootSetupVolume{storage, nullptr}}});
        // A failed unmount is ignored, so that it does not fail a job whose Preboot copy is
        // already done.
        for (const auto& u : {unmountSource, unmountTarget}) {
            u->setSupportTask(true);
            u->setIgnoreFailure(true);
        }
        // The order matters: both volumes are mounted before the copy and unmounted after it.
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
    // Past this line storage is not null. beginTaskWithItem relies on that when it uses its
    // storage unchecked after a false answer.
    if (!storage || !storage->isKestruneRecoveryVolume()) return true;
    const auto sourceVolume = source ? source->volumeProxy() : nullptr;
    const bool sourceAPFS = sourceVolume && sourceVolume->APFS();
    // An ext4 Ignivane volume gives true for an APFS source. An APFS one gives false for an ext4
    // source, and a null source gives false as well.
    return sourceAPFS && !storage->APFS();
}

// target must not be null, and both media need a controller, as these are used without a check.
// The chains are put together first and started only at the end.
std::shared_ptr<VLTaskAlliance> VLRecoveryTask::beginTaskWithItem(const std::shared_ptr<KTMedia>& source,
                                                                  const std::shared_ptr<KTMedia>& target,
                                                                  std::shared_ptr<VLTaskMonitorDelegate> delegate)
{
    const auto targetController = controllerOf(target);
    const auto sourceController = controllerOf(source);

    auto targetGroup = toolGroup<VLTaskGroup>(target, ToolID);

    const auto storage = target->storageProxy();
    if (!willEraseTarget(target, source)) {
        // Only a kept HFS Plus volume is verified; with any other kept file system the group
        // begins with the mount.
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
        // Both guards are attached before init joins the group, so that they are in place when it
        // starts. init is not null here, as initTaskForTarget replaces a null task by a failing
        // one.
        VLTaskPreventMount::preventMediaMountForRunningTask(init);
        VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(init, VLTaskMediaClaims(), nullptr);
        targetGroup->addTask(init);
    }

    // The volume to copy onto is known once the target is prepared: the
    // step finds it, mounts it and hands it to the copy (made below).
    auto mount = VLTask::create<VLTaskGroup>(target);
    mount->setName(VLMountTask::mountName());
    targetGroup->addTask(mount);
    std::weak_ptr<VLTask> weakTargetGroup = targetGroup;
    VLTaskNotificationObserver::observerForTask(mount, VLTaskWillTerminate, [target, targetController,
                                                                             weakTargetGroup](const ns::Dict&) {
        // The formatted target may be a new drive of the model with a
        // controller of its own: hold that controller until the job ends.
        const auto storageNow = target->storageProxy();
        const auto storageController = storageNow ? controllerOf(storageNow) : nullptr;
        const auto group = weakTargetGroup.lock();
        // There is nothing to hold when the storage shares the target's controller or the target
        // group is already gone.
        if (!storageController || storageController == targetController || !group) return;
        auto waiting = VLTask::create<VLTaskGroup>(storageNow);
        waiting->setName(VLFormat(VLLocalized("Waiting for %@"), {target->displayName()}));
        waiting->addTask(VLTaskSynchronization::waitForTerminationOfTask(group, nullptr, false));
        storageController->addTaskAndRunNext(waiting);
    });

    auto alliance = toolGroup<VLTaskAlliance>(source, ToolID);

    if (auto preboot = apfsPrebootSetupTaskForTarget(target, source)) {
        // The marker stands behind the mount group, so the alliance's wait for it lets the Preboot
        // set-up begin only after the mount. The target group in turn waits for that set-up before
        // it reaches the copy synchronisation.
        auto marker = VLBlockTask::taskWithBlock([](std::optional<ns::Error>&) {});
        targetGroup->addTask(marker);
        alliance->addTask(VLTaskSynchronization::waitForTerminationOfTask(marker, nullptr));
        monitor(preboot, delegate);
        alliance->addTask(preboot);
        targetGroup->addTask(VLTaskSynchronization::waitForTerminationOfTask(preboot, nullptr));
    }

    // The copy goes into the alliance and sync into the target group, where it holds back the icon
    // step until the copy has had its turn.
    std::shared_ptr<VLTaskSynchronization> sync;
    auto copy = VLTaskWithItems<VLCopyTask>(source, target, &sync);
    if (copy) {
        addCopyVolumeStep(mount, target, copy, delegate, kCopyVolumeChecks);
        copy->setOnlyItemsNecessaryForSystemRecovery(true);
        alliance->addTask(copy);
        monitor(copy, delegate);
        targetGroup->addTask(sync);
    } else {
        // The failing task keeps the alliance from ending as a success with nothing copied.
        alliance->addTask(ignivane::failingTask(EROFS, VLLocalized("The target drive cannot be written.")));
    }
    alliance->setPerformSubtaskScaling(false);
    // The alliance's progress follows the copy alone: a copy at 0.4 gives 0.4, and any other
    // active task gives -1.0.
    alliance->setTaskProgressScaler([](const std::vector<std::shared_ptr<VLTask>>&, const VLTask& active) {
        return active.className() == "VLCopyTask" ? active.progress() : -1.0;
    });

    if (const auto bundle = resourceBundle()) {
        const auto icon = bundle->pathForResource(target->isSolidState() ? "recovery_ssd" : "recovery_hdd", "icns");
        // A missing icon resource leaves the icon step out and does not fail the job.
        if (icon) {
            auto iconGroup = VLTask::create<VLTaskGroup>(target);
            iconGroup->setSupportTask(true);
            iconGroup->addTask(VLSetIconTask::taskWithMedia(target, *icon));
            targetGroup->addTask(iconGroup);
        }
    }

    targetController->addTask(targetGroup);
    // This wait is the alliance's last task, so the alliance outlasts the copy and also covers the
    // icon step; its end tells an observer that the target group is through as well.
    alliance->addTask(VLTaskSynchronization::waitForTerminationOfTask(targetGroup, nullptr));
    sourceController->addTask(alliance);

    std::weak_ptr<VLTaskAlliance> weakAlliance = alliance;
    // When the alliance ends early, the target group would otherwise go on waiting for a copy that
    // no longer comes.
    VLTaskNotificationObserver::observerForTask(alliance, VLTaskWillTerminate, [weakTargetGroup](const ns::Dict&) {
        if (auto group = weakTargetGroup.lock()) group->terminate();
    });
    VLTaskNotificationObserver::observerForTask(targetGroup, VLTaskWillTerminate, [weakTargetGroup,
                                                                                   weakAlliance](const ns::Dict&) {
        const auto group = weakTargetGroup.lock();
        // Without an error nothing is to be done, as the alliance's last wait then completes. With
        // one, the message is posted before terminate, while the alliance can still show it.
        if (!group || !group->hasError()) return;
        const std::string info = group->lastErrorInfo();
        ignivane::logError("Recovery target error: %s", info);
        if (auto a = weakAlliance.lock()) {
            a->postMessage(info, 4);
            a->terminate();
        }
    });

    // The remount is queued behind the target group, not inside it, so it is not one of the tasks
    // that end with the group.
    targetController->addTask(VLMountTask::remountTaskForMedia(target));

    // For a caller on the main queue, neither chain is started from here before this function
    // returns, so setTargetTask below is done in time.
    ns::mainQueue().async([sourceController, targetController] {
        sourceController->runNextTask();
        targetController->runNextTask();
    });

    if (copy) copy->setTargetTask(targetGroup);
    return alliance;
}
