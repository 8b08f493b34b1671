// VLCloneTask: copies a drive, partition or volume (the source, the task's
// media) onto another drive, partition or volume, or into a disk-image file
// (the target, the task's secondary item).
//
// beginTaskWithItem plans a clone as two groups that run side by side:
// the source group, on the source drive's task controller, (unmounts the
// source for a block copy,) runs the clone task and waits for the target
// group; the target group, on the target drive's controller, checks and
// prepares the target (verify, unmount, boot-zone scan, initialise or mount
// and rename), then holds the target with a synchronisation while the clone
// task copies, and mounts the result.
//
//   ns::Error error;
//   auto group = VLCloneTask::beginTaskWithItem(source, {targetDrive, {}}, page, &error);
//   if (!group) showError(error);      // nothing was queued
//
// When the clone task starts it makes its copy plan (clone_plans.h) and runs
// it in its own subtask group: file by file through the clone tool for a
// mounted source or an APFS container, block by block otherwise.
//
// Everything here runs on the main thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/clone/clone_plans.h"
#include "app/clone/copy_task.h"
#include "platform/foundation/error.h"
#include "tasks/operations/initialize_tasks.h"
#include "tasks/task.h"
#include "tasks/task_monitor.h"

class VLMediaClaims;
class VLTaskGroup;

// The caller of the planner (the Clone page). It sees each step of the
// clone through a task monitor, and may answer two questions (the
// defaults answer no).
class VLCloneTaskDelegate : public VLTaskMonitorDelegate {
public:
    // Source and target are linked by a copy set and the copy goes into the
    // existing target volume.
    virtual bool usingCopySet() { return false; }
    // The user asked for a file-level (continuous) copy.
    virtual bool prefersFileCopy() { return false; }
};

// The delegate of a whole-drive initialisation that recreates the source's
// layout on the target: only the user-accessible volumes of the new layout
// are mounted.
class VLCloneInitDelegate : public VLInitializeTaskDelegate {
public:
    std::optional<bool> shouldVolumeBeMounted(const std::shared_ptr<KTMedia>& volume) override;
};

class VLCloneTask : public VLTask {
public:
    // The clone tool's name and icon name in the tool registry.
    static std::string toolName();
    static std::string toolIconName();

    static std::shared_ptr<VLCloneTask> taskWithItem(const std::shared_ptr<KTMedia>& source,
                                                     const VLCloneTargetItem& target);
    static std::shared_ptr<VLCloneTask> taskWithMedia(const std::shared_ptr<KTMedia>& source,
                                                      const std::shared_ptr<KTMedia>& target);
    // The task and (when synchronization is given) the synchronisation that
    // holds its target free for it.
    static std::shared_ptr<VLCloneTask> taskWithItem(const std::shared_ptr<KTMedia>& source,
                                                     const VLCloneTargetItem& target,
                                                     std::shared_ptr<VLTaskSynchronization>* synchronization);

    // Whether the source can be copied file by file: HFS (unless it is a
    // dedicated Time Machine volume), APFS volumes and containers, and the
    // Windows file systems other than NTFS.
    static bool isFileCopySupported(const std::shared_ptr<KTMedia>& source);
    static bool isDiskImageCopySupported(const std::shared_ptr<KTMedia>& source);

    // Plans the clone of source onto target and queues both groups: the
    // source group, or null with *error (when given) set, and nothing queued.
    static std::shared_ptr<VLTaskGroup> beginTaskWithItem(const std::shared_ptr<KTMedia>& source,
                                                          const VLCloneTargetItem& target,
                                                          const std::shared_ptr<VLCloneTaskDelegate>& delegate,
                                                          ns::Error* error);

    // The plan of an APFS volume or container cloned onto a whole drive:
    // the source group runs a clone task of method 0 (startCloneAPFS); the
    // target group unmounts the drive, holds it while the clone runs and
    // mounts its volumes. Null (after one trace record)
    // when the items do not fit that plan or source and target share a
    // task controller.
    static std::shared_ptr<VLTaskGroup> beginTaskWithItemCloneAPFS(const std::shared_ptr<KTMedia>& source,
                                                                   const std::shared_ptr<KTMedia>& target,
                                                                   const std::shared_ptr<VLCloneTaskDelegate>& delegate);

    // How the planner finds the volume that holds a disk-image target's
    // path (empty: the process's media controller and mount table).
    using VolumeLookup = std::function<std::shared_ptr<KTMedia>(const std::string& path)>;
    static void setTargetVolumeLookup(VolumeLookup lookup);
    // The target group takes the operations' exclusive claims on a target
    // drive (VLTaskMediaClaims). None by default: on Linux a claim is the
    // kernel's exclusive open of the disk, which would lock velmorad's own
    // initialisation and copy out of the target; the target is kept from
    // mounting and velmorad opens it exclusively itself while it writes.

    std::string className() const override { return "VLCloneTask"; }
    std::string name() const override { return toolName(); }
    std::string iconName() const override { return toolIconName(); }
    std::string toolID() const override { return VLCloneToolID; }

    bool start() override;
    void stop() override;
    std::string statusDescription() const override;
    std::string progressDescription() const override;
    double progress() const override { return progress_; }
    std::string lastErrorInfo() const override;
    std::int64_t lastErrorCode() const override;

    // 1: the copy plans; 0: the APFS plan (one APFS clone per user volume).
    int cloneMethod() const { return cloneMethod_; }
    void setCloneMethod(int method) { cloneMethod_ = method; }
    const std::shared_ptr<VLTaskGroup>& subtasks() const { return subtasks_; }
    double totalBytes() const { return totalBytes_; }

    // Makes the copy plan, fills the subtask group and runs it; false when
    // there is nothing to copy (no target volume).
    bool startClone();
    // The APFS plan's run: one APFS clone of the source's container onto
    // the target drive (velmorad copies the container block for block).
    bool startCloneAPFS();

protected:
    friend class VLTask;
    explicit VLCloneTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    std::shared_ptr<VLTask> makeStepTask(const VLCloneStep& step, const VLClonePlan& plan);
    void observeStep(const std::shared_ptr<VLTask>& task, const VLCloneStep& step, const VLClonePlan& plan);
    void observeSubtasksEnd(bool anyMemberDecides);
    void reportProgress() { progressReport(ns::Dict{}); }
    void subtasksDidTerminate(bool anyMemberDecides);
    void subtaskDidNotStart(const std::shared_ptr<VLTask>& task);

    int cloneMethod_ = 1;
    std::shared_ptr<VLTaskGroup> subtasks_;
    double totalBytes_ = 0;
    double progress_ = -1;
    std::shared_ptr<VLTask> mainCopy_; // the copy whose error decides the end
    // A subtask whose start failed (velmorad refused its command): its group
    // would wait for it for ever, so the clone ends failed instead.
    std::shared_ptr<VLTask> notStarted_;
    // Why the plan found nothing to copy (the start failed before any
    // subtask could hold an error).
    std::optional<std::pair<std::string, std::int64_t>> startFailure_;
    void failStart(const std::string& info, std::int64_t code);
};
