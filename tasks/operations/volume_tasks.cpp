/*
 * Carries out small volume operations as asynchronous tasks: start() issues a request and returns,
 * and a later callback ends the task through endAsyncCommand with an empty result or with "error"
 * and "info" texts. Mount and rename share one pattern, a watch on two notifications set up before
 * the request is made. Unmount hands its work to the unmount-all controller and hears back through
 * a delegate, while the new volume ID is requested on a background thread that returns to the main
 * queue to finish. The media controller in use is a replaceable one behind a mutex, or else the
 * process's own.
 */
#include "tasks/operations/volume_tasks.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/unmount_all_controller.h"
#include "media/media_notifications.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "tasks/helper_proxy.h"
#include "tasks/task_group.h"
#include "tasks/task_text.h"

namespace {

// Guards g_controller, which is set in VLSetVolumeTaskMediaController and read in
// mediaController() and in VLUnmountTask::start.
std::mutex g_controllerMutex;
std::shared_ptr<KTMediaController> g_controller;

// Returns a shared pointer by value, so the caller's controller stays alive even if another is set
// meanwhile. The lock covers only the look at g_controller and is released before
// KTMediaController is asked. The result may be null, and callers check for it.
std::shared_ptr<KTMediaController> mediaController()
{
    {
        std::lock_guard guard(g_controllerMutex);
        if (g_controller) return g_controller;
    }
    return KTMediaController::mediaController();
}

// Ends the task on a later pass of the main loop (never inside start).
void endLater(VLTask& task, ns::Dict result)
{
    // Only a weak pointer travels with the block: a task destroyed before that pass is not
    // revived, and its result is dropped.
    ns::mainQueue().async([weak = task.weak_from_this(), result = std::move(result)] {
        if (auto t = weak.lock()) t->endAsyncCommand(result);
    });
}

// The failure notification is one and the same for different operations; this ID tells which one
// failed, given as the name of the success notification that will now not come.
std::string failureID(const ns::Notification& n) { return n.userInfo().get(kExtMediaKeyOpFailureID).stringValue(); }

// Tasks a remount block runs itself, outside any task controller: kept
// alive here until they have terminated.
void keepUntilTerminated(const std::shared_ptr<VLTask>& task)
{
    static std::vector<std::shared_ptr<VLTask>> running;
    // Finished tasks are cleared out only when the next one is added, so the last ones stay in the
    // list until then. The list has no lock, so calls must not overlap.
    std::erase_if(running, [](const std::shared_ptr<VLTask>& t) { return t->terminated(); });
    running.push_back(task);
}

} // namespace

void VLSetVolumeTaskMediaController(std::shared_ptr<KTMediaController> controller)
{
    std::lock_guard guard(g_controllerMutex);
    g_controller = std::move(controller);
}

// --- mount ----------------------------------------------------------------------

std::string VLMountTask::mountName() { return VLLocalized("Mount"); }

std::shared_ptr<VLMountTask> VLMountTask::taskWithMedia(const std::shared_ptr<KTMedia>& media)
{
    return VLTask::create<VLMountTask>(media);
}

void VLMountTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kLowImpact | vltask::kTerminateWhenFinished, vltask::kMaySuspend);
}

VLMountTask::~VLMountTask() = default;

// Asks the media for its proxy anew instead of using proxy_, which is null until start() has run.
std::string VLMountTask::progressDescription() const
{
    auto proxy = media()->storageProxy();
    return VLFormat(VLLocalized("Mounting %@…"), {proxy ? proxy->displayName() : media()->displayName()});
}

// True means the task will end later through endAsyncCommand, even when there was nothing to do or
// the mount was refused; false means it did not start.
bool VLMountTask::start()
{
    proxy_ = media()->storageProxy();
    if (!proxy_) proxy_ = media();
    // A volume already mounted, or a media that has children of its own, needs no mount here: the
    // task ends without an error.
    if (proxy_->isMounted() || !proxy_->children().empty()) {
        KTLogInfo("can't mount: %s (proxy: %s)", media()->bsdName().c_str(), proxy_->bsdName().c_str());
        endLater(*this, {});
        return true;
    }
    auto controller = mediaController();
    if (!controller) return false;
    std::weak_ptr<VLTask> weak = weak_from_this();
    // The watch starts before the request, so that a notification posted while mount() is still
    // running is not missed. The callbacks hold the task weakly because the task owns the watch; a
    // strong pointer would make the two keep each other alive.
    watch_.start(
        kKTMediaNotificationMounted, proxy_,
        [weak] {
            if (auto t = std::static_pointer_cast<VLMountTask>(weak.lock())) t->didMount();
        },
        [weak](const ns::Notification& n) {
            if (auto t = std::static_pointer_cast<VLMountTask>(weak.lock())) t->didError(n);
        });
    std::uint64_t options = 0;
    if (mountPrivate_) options |= KTMediaController::kMountPrivate;
    if (mountReadonly_) options |= KTMediaController::kMountReadOnly;
    const int refused = controller->mount(proxy_, std::nullopt, options);
    if (refused == 0) return true;
    // Without this, the outcome of the mount already under way could end a task that has not
    // started.
    watch_.stop();
    if (refused == EINPROGRESS) {
        // Another mount or unmount of the volume is under way: the task
        // stays queued and its controller tries it again a moment later
        // (nothing else would: it may be the last task of its set).
        (void)ns::performAfterDelay(*ns::RunLoop::main(), std::chrono::seconds(1), [weak] {
            auto task = weak.lock();
            // Within that second something else may have started or ended the task, and then there
            // is nothing left to retry.
            if (!task || task->running() || task->terminated()) return;
            // Asked of the controller that would start it: within a group
            // that runs already, the group's own; within groups that did
            // not start either (it was their first step), the controller of
            // the outermost of them, which starts them and so this task.
            std::shared_ptr<VLTask> waiting = task;
            // Climbs while the parent is not running. For a task in set A within set B, with
            // neither started, waiting ends as B and B's controller is asked; if A is running, the
            // loop stops at once and the task's own controller is asked.
            for (auto parent = waiting->parent(); parent && !parent->running(); parent = waiting->parent())
                waiting = parent;
            if (auto owner = waiting->controller()) owner->runNextTask();
        });
        return false;
    }
    // Refused outright (the volume is unknown to the service, or cannot be
    // mounted now): the task ends failed instead of waiting for ever.
    endLater(*this, ns::Dict{{"error", "failed"},
                             {"info", VLFormat(VLLocalized("Failed to mount %@."), {proxy_->displayName()})}});
    // Still true, since endLater has already arranged the end; false would leave the task waiting
    // to be started again.
    return true;
}

void VLMediaRequestWatch::start(const char* success, const std::shared_ptr<KTMedia>& media,
                                std::function<void()> succeeded, std::function<void(const ns::Notification&)> failed)
{
    // Drops the observers of an earlier start, so that a restarted watch never holds two pairs.
    stop();
    auto& center = ns::NotificationCenter::defaultCenter();
    // Passing the media as the sender limits the observer to notifications posted for that very
    // object, so other volumes' mounts do not reach it.
    succeeded_ = center.addObserver(success, media.get(), nullptr,
                                    [succeeded = std::move(succeeded)](const ns::Notification&) { succeeded(); });
    failed_ = center.addObserver(kKTMediaNotificationOpFailure, media.get(), nullptr, std::move(failed));
}

void VLMediaRequestWatch::stop()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    if (succeeded_) center.removeObserver(succeeded_);
    if (failed_) center.removeObserver(failed_);
    // Clearing the tokens makes a second stop() do nothing, which matters because the destructor
    // calls it again after didMount or didError already has.
    succeeded_ = {};
    failed_ = {};
}

void VLMountTask::didMount()
{
    // Both observers go before the task ends, so a later notification for the same volume cannot
    // end it a second time.
    watch_.stop();
    endAsyncCommand({});
}

void VLMountTask::didError(const ns::Notification& n)
{
    // A failure of another operation on this volume, such as a rename, is not this task's: it is
    // passed over and the watch goes on.
    if (failureID(n) != kKTMediaNotificationMounted) return;
    watch_.stop();
    endAsyncCommand(ns::Dict{{"error", "failed"},
                             {"info", VLFormat(VLLocalized("Failed to mount %@."), {proxy_->displayName()})}});
}

// Records the state now and acts on it later. Each mounted volume gets a block holding just its
// BSD name and two flags, not the media object. With disk2s1 mounted writable and disk2s2
// unmounted, the set holds one block, for disk2s1, with readOnly false.
std::shared_ptr<VLTask> VLMountTask::remountTaskForMedia(const std::shared_ptr<KTMedia>& media)
{
    auto set = VLTask::create<VLTaskSet>(media);
    set->setName(mountName());
    set->setSupportTask(true);
    auto volumes = media->children();
    // A media without children is taken as the volume itself.
    if (volumes.empty()) volumes.push_back(media);
    bool added = false;
    for (const auto& volume : volumes) {
        if (!volume->isMounted()) continue;
        const std::string bsdName = volume->bsdName();
        const bool isPrivate = volume->isFilesystemPrivate();
        const bool readOnly = !volume->isWritable();
        KTLogDebug("Remount: add %s", bsdName.c_str());
        auto block = VLBlockTask::taskWithDispatchBlock([bsdName, isPrivate, readOnly] {
            KTLogDebug("Remount: run %s", bsdName.c_str());
            auto controller = mediaController();
            // Looked up by name when the block runs, because the work done since the unmount may
            // have removed the volume or changed what the disk model holds for it.
            auto again = controller ? controller->mediaWithBSDName(bsdName) : nullptr;
            if (!again) {
                KTLogInfo("Remount: %s does not exist", bsdName.c_str());
                return;
            }
            // Nothing to do if something else has mounted the volume in the meantime, or if it can
            // no longer be mounted.
            if (again->isMounted() || !again->canMount()) return;
            auto mount = VLMountTask::taskWithMedia(again);
            mount->setSupportTask(true);
            mount->setMountPrivate(isPrivate);
            mount->setMountReadonly(readOnly);
            // Must come before the block returns: the mount's callbacks hold it weakly, so without
            // this list the task and its watch would go with the local pointer, and the outcome
            // would reach nobody.
            keepUntilTerminated(mount);
            mount->run();
        });
        block->setName("Remount");
        block->setSupportTask(true);
        set->addTask(block);
        added = true;
    }
    if (added) return set;
    // Callers get a task they can queue in either case, rather than a set with no steps or a null
    // pointer.
    auto nothing = VLBlockTask::taskWithDispatchBlock([] {});
    nothing->setName(mountName());
    nothing->setSupportTask(true);
    return nothing;
}

// The set starts with a single block that adds the mount tasks when it runs, so the volumes are
// those present at that moment and not those known when the set was made.
std::shared_ptr<VLTask> VLMountTask::mountAllTaskForMedia(const std::shared_ptr<KTMedia>& media)
{
    auto set = VLTask::create<VLTaskSet>(media);
    set->setName(mountName());
    set->setSupportTask(true);
    // The set owns the block, so the block must refer back to it weakly or neither would be freed.
    std::weak_ptr<VLTaskSet> weakSet = set;
    auto block = VLBlockTask::taskWithQueue(nullptr, 0.2, [weakSet, media](std::optional<ns::Error>&) {
        auto owner = weakSet.lock();
        if (!owner) return;
        // Takes descendants and not just direct children, so volumes nested deeper are mounted
        // too.
        auto volumes = media->descendants();
        if (volumes.empty()) volumes.push_back(media);
        for (const auto& volume : volumes) {
            if (!volume->canMount()) continue;
            auto mount = VLMountTask::taskWithMedia(volume);
            mount->setSupportTask(true);
            owner->addTask(mount);
        }
    });
    block->setSupportTask(true);
    set->addTask(block);
    return set;
}

// --- unmount --------------------------------------------------------------------

namespace {

// Passes the unmount-all controller's completion on to the task. The weak pointer means a
// completion that arrives after the task is gone is ignored.
class UnmountDelegate : public KTUnmountAllDelegate {
public:
    explicit UnmountDelegate(std::weak_ptr<VLUnmountTask> task) : task_(std::move(task)) {}
    void unmountAllDidCompleteFor(const KTMediaRef&, bool failed) override
    {
        if (auto t = task_.lock()) t->unmountAllDidComplete(failed);
    }

private:
    std::weak_ptr<VLUnmountTask> task_;
};

} // namespace

std::shared_ptr<VLUnmountTask> VLUnmountTask::taskWithMedia(const std::shared_ptr<KTMedia>& media)
{
    return VLTask::create<VLUnmountTask>(media);
}

void VLUnmountTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kNamesFromVolume | vltask::kTerminateWhenFinished, vltask::kMaySuspend);
}

std::string VLUnmountTask::classTitle() const { return VLLocalized("Unmount"); }

std::string VLUnmountTask::progressDescription() const
{
    return VLFormat(VLLocalized("Unmounting %@…"), {itemName()});
}

// Gives the unmount-all controller its own unmount function only when a controller has been set;
// otherwise the options keep their defaults. The function holds that controller strongly, so
// replacing it midway does not affect an unmount already begun.
bool VLUnmountTask::start()
{
    KTUnmountAllOptions options;
    {
        // The inner scope frees the mutex before the unmount begins; code reached from there that
        // calls mediaController() would otherwise wait on it for ever.
        std::lock_guard guard(g_controllerMutex);
        if (auto controller = g_controller)
            options.unmount = [controller](const KTMediaRef& m) { return controller->unmount(m, false, false); };
    }
    KTUnmountAllController::unmountAllWithMedia(
        media(), std::make_shared<UnmountDelegate>(std::static_pointer_cast<VLUnmountTask>(shared_from_this())),
        std::move(options));
    return true;
}

void VLUnmountTask::unmountAllDidComplete(bool failed)
{
    if (!failed) {
        endAsyncCommand({});
        return;
    }
    const std::string text = VLFormat(VLLocalized("Failed to unmount %@."), {itemName()});
    // The "error" key is what makes the end a failure. An ignored failure keeps only the "info"
    // text, so the reason is still in the result.
    if (ignoreFailure_)
        endAsyncCommand(ns::Dict{{"info", text}});
    else
        endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", text}});
}

// --- rename ---------------------------------------------------------------------

std::shared_ptr<VLRenameVolumeTask> VLRenameVolumeTask::renameMedia(const std::shared_ptr<KTMedia>& media,
                                                                   const std::string& name)
{
    if (name.empty()) return nullptr;
    auto task = VLTask::create<VLRenameVolumeTask>(media);
    task->setNewName(name);
    // This flag also decides how didError reports a refusal: as a posted message instead of a
    // failed task.
    task->setSupportTask(true);
    return task;
}

void VLRenameVolumeTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kLowImpact | vltask::kTerminateWhenFinished, vltask::kMaySuspend);
}

VLRenameVolumeTask::~VLRenameVolumeTask() = default;

std::string VLRenameVolumeTask::classTitle() const { return VLLocalized("Rename"); }

std::string VLRenameVolumeTask::progressDescription() const
{
    auto proxy = media()->volumeProxy();
    return VLFormat(VLLocalized("Renaming %@…"), {proxy ? proxy->displayName() : media()->displayName()});
}

bool VLRenameVolumeTask::start()
{
    proxy_ = media()->volumeProxy();
    // Unlike a mount, a rename does not fall back to the media itself: without a volume proxy that
    // has a file system there is nothing to rename, and the task ends without an error.
    if (!proxy_ || !proxy_->hasFileSystem()) {
        endLater(*this, {});
        return true;
    }
    auto controller = mediaController();
    if (!controller) return false;
    std::weak_ptr<VLTask> weak = weak_from_this();
    watch_.start(
        kKTMediaNotificationRenamed, proxy_,
        [weak] {
            if (auto t = std::static_pointer_cast<VLRenameVolumeTask>(weak.lock())) t->didRename();
        },
        [weak](const ns::Notification& n) {
            if (auto t = std::static_pointer_cast<VLRenameVolumeTask>(weak.lock())) t->didError(n);
        });
    // The request was not accepted, so the observers are removed again and start() reports that
    // nothing is under way.
    if (!controller->renameMedia(proxy_, newName())) {
        watch_.stop();
        return false;
    }
    return true;
}

void VLRenameVolumeTask::didRename()
{
    watch_.stop();
    endAsyncCommand({});
}

void VLRenameVolumeTask::didError(const ns::Notification& n)
{
    // Only a failed rename counts here; a failed mount of the same volume leaves the watch
    // running.
    if (failureID(n) != kKTMediaNotificationRenamed) return;
    watch_.stop();
    // The generic text leads; the refusing side's own reason (velmorad's,
    // for a request it carried) follows when it gave one.
    std::string text = VLFormat(VLLocalized("Failed to rename %@."), {proxy_->displayName()});
    // With the reason "The disk is locked." the text becomes "Failed to rename Backup. The disk is
    // locked."; a missing or empty reason leaves the first sentence alone.
    if (const auto reason = n.userInfo().string(kExtMediaKeyOpFailureReason); reason && !reason->empty())
        text += " " + *reason;
    // A support task tells the user and the log but ends with an empty result, so a failed rename
    // does not count as a failure of the task. Any other rename ends with the error.
    if (supportTask()) {
        postMessage(text, 3);
        KTLogError("%s -- %s", text.c_str(), ns::Value(n.userInfo()).description().c_str());
        endAsyncCommand({});
    } else {
        endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", text}});
    }
}

// --- new volume identifier --------------------------------------------------------

std::shared_ptr<VLNewVolumeIDTask> VLNewVolumeIDTask::taskWithMedia(const std::shared_ptr<KTMedia>& media)
{
    return VLTask::create<VLNewVolumeIDTask>(media);
}

void VLNewVolumeIDTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished, vltask::kMaySuspend);
    setSupportTask(true);
}

std::string VLNewVolumeIDTask::progressDescription() const
{
    return VLFormat(VLLocalized("Finalizing %@…"), {itemName()});
}

// Goes from a short delay on the main loop to a detached thread, where the blocking calls to
// velmorad do not hold up the main loop, and back to the main queue to end. The strong self in
// each block keeps the task alive throughout, as nothing joins the thread.
bool VLNewVolumeIDTask::start()
{
    // A serial marks the command under way while the background work runs.
    setCid(1);
    // The volumes whose ID velmorad renews: HFS+, and the ext file systems
    // of Linux, whose copies would otherwise share their source's UUID
    // (mounts and links by UUID could then take one for the other). An
    // unmounted volume's file system may not be known here: a Linux data
    // partition is asked for, and velmorad renews it only when it holds
    // ext2, ext3 or ext4.
    const auto renewable = [](const KTMedia& m) {
        const std::string content = m.content();
        return content == "Apple_HFS" || content == "Linux_Filesystem" || content == "Linux" ||
               (m.hasFileSystem() && m.isExtFS());
    };
    std::vector<std::shared_ptr<KTMedia>> targets;
    // The media itself comes first, and its direct children are considered only when it does not
    // qualify. A disk with an Apple_HFS and an EFI partition gives one target, the first. With no
    // target the loop below does nothing and the task still ends normally.
    if (renewable(*media())) {
        targets.push_back(media());
    } else {
        for (const auto& child : media()->children())
            if (renewable(*child)) targets.push_back(child);
    }
    auto self = shared_from_this();
    ns::performAfterDelay(*ns::RunLoop::main(), std::chrono::milliseconds(60), [self, targets] {
        std::thread([self, targets] {
            for (const auto& target : targets) {
                ns::Dict reply;
                // A missing connection is turned into an error reply of the same form, so it takes
                // the same path to the log as a refusal by velmorad.
                if (auto proxy = VLHelperProxy::shared())
                    reply = proxy->callDictionary("initUUID:", ns::Dict{{"dev", target->bsdName()}});
                else
                    reply = ns::Dict{{"error", "failed"}, {"info", "no connection to velmorad"}};
                // Probed after every request, whatever the reply was; a failure does not stop the
                // remaining targets.
                target->forceProbe();
                if (!reply.get("error").stringValue().empty())
                    KTLogError("failed to create vol id %s: %s", self->media()->bsdName().c_str(),
                               ns::Value(reply).description().c_str());
            }
            ns::mainQueue().async([self] {
                // Takes back the mark set in start() before the task ends; both happen on the main
                // queue, not on the worker thread.
                self->setCid(-1);
                self->endAsyncCommand({});
            });
        }).detach();
    });
    return true;
}
