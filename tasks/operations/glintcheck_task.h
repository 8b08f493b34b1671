// VLGlintcheckTask: the quick check of a drive. It is no task of its own but
// a maker of one task group for the drive that holds, in order: a minimal
// surface scan of the drive, the task that steps the file manager aside
// (when a run needs one), then for each of the drive's volumes of the user
// its fragmentation report and its live verification. Parts that do not
// apply to the drive (the tool registry refuses them) are left out.
//
//   ns::Error error;
//   auto group = VLGlintcheckTask::beginTaskWithItem(disk, page, &error); // queued on the drive
//   auto shown = VLGlintcheckTask::futureTaskWithItem(disk);              // what a run would hold
//
// A group that runs waits for the drive's exclusive claim and is followed on
// the drive's controller by the task that brings the file manager back.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tasks/task_group.h"
#include "tasks/task_monitor.h"

namespace ns {
class Error;
}

inline constexpr char VLGlintcheckToolID[] = "4AA32F4D-5209-47A0-A473-76BEA1BBA795";

// The group of a quick check: named after the tool, with the tool's icon for
// its drive.
class VLGlintcheckTaskGroup : public VLTaskGroup {
public:
    std::string className() const override { return "VLGlintcheckTaskGroup"; }
    std::string iconName() const override;

protected:
    friend class VLTask;
    using VLTaskGroup::VLTaskGroup;
};

class VLGlintcheckTask {
public:
    // The group for item. With run, it also holds the file-manager step and
    // is queued on the item's drive controller when it can run (a group
    // with nothing to do is logged and not queued); each subtask reports to
    // delegate (when given) through a default monitor. A run first waits,
    // bounded (setFileSystemWaitLimit, 10 s), for the model to read the file
    // system of each of the item's volumes it has not read yet; a volume
    // still unknown then is left out, and when nothing is left to run the
    // error says its file system is not known yet. Otherwise the error is
    // cleared.
    static std::shared_ptr<VLTaskGroup> taskWithItem(const std::shared_ptr<KTMedia>& item,
                                                     const std::shared_ptr<VLTaskMonitorDelegate>& delegate,
                                                     ns::Error* error, bool run);
    static std::shared_ptr<VLTaskGroup> beginTaskWithItem(const std::shared_ptr<KTMedia>& item,
                                                          const std::shared_ptr<VLTaskMonitorDelegate>& delegate,
                                                          ns::Error* error);
    // The group a run would hold, for showing only: it is terminated on the
    // next pass of the main loop and must not be queued.
    static std::shared_ptr<VLTaskGroup> futureTaskWithItem(const std::shared_ptr<KTMedia>& item);
    // How long a run waits for the volumes' file systems.
    static void setFileSystemWaitLimit(std::chrono::milliseconds limit);
};
