/*
 * Clones an APFS source onto a target drive with a single daemon command. start() passes
 * startClone() to the base class's task sync; startClone() sends the request and keeps the
 * returned id in cid, where -1 means that no command is running. Progress reports turn byte counts
 * into the text that progressDescription() shows, and stop() acts according to whether a command
 * id exists.
 */
#include "app/clone/clone_apfs_task.h"

#include <mutex>

#include "app/clone/clone_trace.h"
#include "app/clone/copy_task.h"
#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

std::string VLCloneAPFSTask::toolName() { return VLToolRegistry::nameOfTool(VLCloneToolID); }
std::string VLCloneAPFSTask::toolIconName() { return VLToolRegistry::iconNameForTool(VLCloneToolID); }
std::string VLCloneAPFSTask::toolID() const { return VLCloneToolID; }

std::shared_ptr<VLCloneAPFSTask> VLCloneAPFSTask::taskWithMedia(std::shared_ptr<KTMedia> source,
                                                                std::shared_ptr<KTMedia> target)
{
    if (!source || !target) return nullptr;
    auto task = VLTask::create<VLCloneAPFSTask>(std::move(source));
    task->setSecondaryItem(std::move(target));
    return task;
}

void VLCloneAPFSTask::commonInit()
{
    VLTask::commonInit();
    // Terminated once it has ended, so the clone's group that runs it can end.
    setFlags(vltask::kTerminateWhenFinished, vltask::kMaySuspend);
    setCid(-1);
}

bool VLCloneAPFSTask::start()
{
    // The block holds the task weakly, so waiting for its turn does not keep the task alive. If
    // the task is gone by then, the start reports false.
    return startTaskSync([weak = std::weak_ptr<VLCloneAPFSTask>(
                              std::static_pointer_cast<VLCloneAPFSTask>(shared_from_this()))] {
        auto self = weak.lock();
        return self && self->startClone();
    });
}

std::string VLCloneAPFSTask::containerDeviceName() const
{
    if (!media()) return {};
    // A volume without a container reference, below a parent sda2 that has one, gives "sda2". If
    // the parent has none either, the source's own name is used.
    if (!media()->APFSReferenceContainer())
        if (auto parent = media()->parent(); parent && parent->APFSReferenceContainer()) return parent->bsdName();
    return media()->bsdName();
}

bool VLCloneAPFSTask::startClone()
{
    if (!media() || !secondaryMedia()) return false;
    // Clears the text of an earlier run, which progressDescription() would otherwise show until
    // the first new report.
    progressState_ = ns::Dict{};
    const std::string mountPoint = media()->mountPoint();
    const std::string destination = secondaryMedia()->bsdName();
    targetDisplayName_ = secondaryMedia()->displayName();
    VLCloneTrace(7, "CloneAPFSTask %s -> %s", mountPoint, destination);
    ns::Dict request{{"dev", containerDeviceName()}, {"destdev", destination}};
    // An unmounted source is sent without "fspath" rather than with an empty one.
    if (!mountPoint.empty()) request.set("fspath", mountPoint);
    setCid(VLTaskDaemonChannel()->startCommand("startCloneAPFS:", request, shared_from_this()));
    return cid() != -1;
}

void VLCloneAPFSTask::stop()
{
    // There is no command to kill, so the cancellation is reported from here. Going through the
    // main queue lets stop() return before commandDidCancel() runs.
    if (cid() == -1) {
        ns::mainQueue().async([weak = weak_from_this()] {
            if (auto task = weak.lock()) task->commandDidCancel(ns::Dict{});
        });
        return;
    }
    killStop();
}

void VLCloneAPFSTask::progressReport(const ns::Dict& report)
{
    if (reportIsForAnotherRun(report)) return;
    // Byte counts: a container passes 4 GiB, so they are never narrowed.
    const double current = report.get("current").doubleValue(0);
    const double max = report.get("max").doubleValue(0);
    // Without a positive total there is nothing to divide by, and the last text stays. With
    // current at 1 GiB and max at 4 GiB the ratio is 0.25.
    if (max > 0) {
        ns::Dict state = report;
        state.set("info", VLFormat(VLLocalized("Cloning volume \"%@\"… %@ complete."),
                                   {media() ? media()->volumeName() : std::string(), VLPercentText(current / max)}));
        progressState_ = std::move(state);
    }
    // The base class gets the report as it came, without the added "info".
    VLTask::progressReport(report);
}

void VLCloneAPFSTask::endAsyncCommand(const ns::Dict& result)
{
    // A refused start is dealt with entirely by the helper; the base class does not see that
    // result.
    if (VLTakeRefusedStart(*this, result)) return;
    VLTask::endAsyncCommand(result);
}

std::string VLCloneAPFSTask::progressDescription() const
{
    // Before the first usable report there is no "info", and the status text stands in.
    if (const auto* info = progressState_.find("info"); info && info->isString()) return info->stringValue();
    return statusDescription();
}

std::string VLCloneAPFSTask::statusDescription() const
{
    if (!running()) return VLTask::statusDescription();
    // The name comes from the secondary item here, because targetDisplayName_ is not set until
    // startClone() runs.
    if (waitingForTaskSync()) return VLFormat(VLLocalized("Waiting for %@…"), {secondaryItemName()});
    return VLFormat(VLLocalized("Cloning to %@…"), {targetDisplayName_});
}
