/*
 * Looks up the applications using a list of paths, one daemon command after another within a
 * single run. start takes the path at next_ and moves the index on; endAsyncCommand queues the
 * next start until the list is used up. Between two commands cid() is -1, which stop relies on.
 */
#include "tasks/operations/find_apps_task.h"

#include "media/media.h"
#include "platform/foundation/main_queue.h"
#include "tasks/task_text.h"

std::shared_ptr<VLFindAppsUsingPathsTask> VLFindAppsUsingPathsTask::taskWithPaths(std::vector<std::string> paths)
{
    auto task = VLTask::create<VLFindAppsUsingPathsTask>(std::move(paths));
    task->setProgressNotificationIsThrottled(false);
    return task;
}

std::shared_ptr<VLFindAppsUsingPathsTask> VLFindAppsUsingPathsTask::taskWithMedia(
    const std::shared_ptr<KTMedia>& media)
{
    std::vector<std::string> paths;
    // Without media the task has no paths, and its start returns false.
    if (!media) return taskWithPaths(paths);
    if (media->isMounted() && !media->mountPoint().empty()) paths.push_back(media->mountPoint());
    paths.push_back(media->devicePath());
    // A raw path equal to the device path is left out, so it is not looked up twice.
    if (const std::string raw = media->rawDevicePath(); !raw.empty() && raw != media->devicePath())
        paths.push_back(raw);
    return taskWithPaths(paths);
}

std::string VLFindAppsUsingPathsTask::toolName() { return VLLocalized("Find Application Path Usage"); }

void VLFindAppsUsingPathsTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished, vltask::kMaySuspend);
}

bool VLFindAppsUsingPathsTask::start()
{
    // A new run begins with the first path; the chained starts go on.
    if (flags() & vltask::kStarting) next_ = 0;
    if (next_ >= paths().size()) return false;
    const std::string path = paths()[next_++];
    setCid(VLTaskDaemonChannel()->startCommand("startFindApplicationsUsingPath:",
                                               ns::Dict{{"fspath", path}, {"lowpri", true}}, shared_from_this()));
    return cid() != -1;
}

void VLFindAppsUsingPathsTask::endAsyncCommand(const ns::Dict& result)
{
    if (!running() || reportIsForAnotherRun(result)) {
        VLTask::endAsyncCommand(result);
        return;
    }
    if (next_ < paths().size()) {
        // The next path's command, on the next turn of the main queue.
        setCid(-1);
        // The weak pointer lets the task go away while the block waits, and the running test
        // covers a run that ended meanwhile.
        ns::mainQueue().async([weak = weak_from_this()] {
            auto self = std::static_pointer_cast<VLFindAppsUsingPathsTask>(weak.lock());
            if (!self || !self->running()) return;
            // Calls VLTask directly, since this class's override would queue another path instead
            // of ending the run.
            if (!self->start()) self->VLTask::endAsyncCommand(ns::Dict{});
        });
        return;
    }
    VLTask::endAsyncCommand(ns::Dict{});
}

void VLFindAppsUsingPathsTask::stop()
{
    // With no path left, the end of the killed command cannot start another one.
    next_ = paths().size();
    // Between two paths no command runs: the run ends at once.
    if (cid() == -1) {
        commandDidCancel(ns::Dict{});
        return;
    }
    killStop();
}
