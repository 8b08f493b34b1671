/*
 * Secure Erase of one media or of a list of paths, run by the daemon as a "startShred:" command.
 * The factories turn away targets that cannot be erased, start() builds the request from the
 * target and the options, and the daemon's reports then become the text that progressDescription()
 * shows. The agent's factories build on the plain ones and set lowPriority_, which both start()
 * and canRun() read. Options must therefore be set before start().
 */
#include "tasks/operations/shred_task.h"

#include "media/media.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

std::shared_ptr<VLShredTask> VLShredTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media || !media->isMediaWritable() || media->hasSparseBackingStore()) return nullptr;
    return VLTask::create<VLShredTask>(std::move(media));
}

std::shared_ptr<VLShredTask> VLShredTask::taskWithPaths(std::vector<std::string> paths)
{
    if (paths.empty()) return nullptr;
    return VLTask::create<VLShredTask>(std::move(paths));
}

std::shared_ptr<VLShredTask> VLShredTask::agentTaskWithMedia(std::shared_ptr<KTMedia> media)
{
    // The mount state is tested here and again in canRun(), since the volume can be unmounted
    // while the task waits.
    if (!media || !media->isMounted()) return nullptr;
    auto task = taskWithMedia(std::move(media));
    if (task) task->makeAgentTask();
    return task;
}

std::shared_ptr<VLShredTask> VLShredTask::agentTaskWithPaths(std::vector<std::string> paths)
{
    auto task = taskWithPaths(std::move(paths));
    if (task) task->makeAgentTask();
    return task;
}

void VLShredTask::makeAgentTask()
{
    lowPriority_ = true;
    // The user confirmed this erase in the agent's alert and has no window
    // that follows it: that it failed or was refused must be shown.
    setFailureMessageLevel(3);
}

bool VLShredTask::canRun() const
{
    if (!VLTask::canRun()) return false;
    // The agent's volume task erases free space only: an unmounted volume is left alone.
    return !(lowPriority_ && media() && !media()->isMounted());
}

std::string VLShredTask::toolName() { return VLToolRegistry::nameOfTool(VLSecureEraseToolID); }

void VLShredTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished | vltask::kHighImpact);
}

bool VLShredTask::start()
{
    // A non-zero pattern overrides the strength before the request is built; 0 means no pattern,
    // and "data" is then left out.
    if (userPattern_ != 0) strength_ = 99;
    ns::Dict request{{"numpasses", strength_}};
    if (media()) {
        request.set("dev", media()->bsdName());
        // The mount state at the start decides the scope, not the one when the task was made:
        // mounted gives "YES", free space only.
        request.set("freeSpace", media()->isMounted() ? "YES" : "NO");
    } else {
        ns::Array paths;
        for (const auto& p : this->paths()) paths.push_back(ns::Value(p));
        request.set("fspaths", std::move(paths));
        request.set("freeSpace", "NO");
    }
    if (userPattern_ != 0) request.set("data", userPattern_);
    if (lowPriority_) request.set("lowpri", true);
    setCid(VLTaskDaemonChannel()->startCommand("startShred:", request, shared_from_this()));
    // A cid of -1 means that the command did not start.
    return cid() != -1;
}

void VLShredTask::progressReport(const ns::Dict& report)
{
    // A report with a path only changes the item name and does not reach the base class.
    // "/home/jane/notes.txt" gives "notes.txt"; a path without a slash is kept whole.
    if (const auto path = report.string("fspath")) {
        const auto slash = path->find_last_of('/');
        currentItem_ = slash == std::string::npos ? *path : path->substr(slash + 1);
        return;
    }
    const std::string info = report.get("info").stringValue();
    // The last progress text stays up during a flush.
    if (info == "flushing") return;
    if (info == "alloctmp") {
        progressMessage_ = VLLocalized("Preparing free space");
    } else {
        progressMessage_ = VLFormat(VLLocalized("%@ of %@ areas processed, pass %@ of %@"),
                                    {VLCountText(report.uint64("block").value_or(0)),
                                     VLCountText(report.uint64("totalBlocks").value_or(0)),
                                     std::to_string(report.get("pass").int64Value(0)),
                                     std::to_string(report.get("totalpasses").int64Value(0))});
    }
    VLTask::progressReport(report);
}

void VLShredTask::endAsyncCommand(const ns::Dict& result)
{
    // A refused start is handled entirely by the helper, so nothing below runs for it.
    if (VLTakeRefusedStart(*this, result)) return;
    VLTask::endAsyncCommand(result);
    // Emptied so that another run begins with "Initializing" and no old file name.
    currentItem_.clear();
    progressMessage_.clear();
}

std::string VLShredTask::progressDescription() const
{
    if (!running()) return {};
    const std::string progress = progressMessage_.empty() ? VLLocalized("Initializing") : progressMessage_;
    if (currentItem_.empty()) return progress;
    return VLFormat("%@: %@", {currentItem_, progress});
}
