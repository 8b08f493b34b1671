/*
 * Runs queued tasks one at a time and follows them through the notifications they post. An added
 * task waits in taskQueue_ until a run pass on the main queue starts it. Announcing its
 * termination moves it to zombieQueue_, and the end of that termination removes it. When both
 * queues are empty the termination callbacks run and the drained notice goes out. The two low bits
 * of cflags_ sum up the warnings (0x1) and errors (0x2) of the queued tasks. The later functions
 * tie one controller to a drive, end its tasks when the drive goes, and order media for display.
 */
#include "tasks/task_controller.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <mutex>

#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "tasks/task_internal.h"

namespace {

using vltask_internal::logLine;

} // namespace

std::shared_ptr<VLTaskController> VLTaskController::taskController() { return make<VLTaskController>(); }

// The hold ends at the first drain, so a caller that wants the controller for later tasks must
// keep its own reference.
std::shared_ptr<VLTaskController> VLTaskController::managedTaskController()
{
    auto controller = make<VLTaskController>();
    // The observation holds the controller until it drains, then lets go.
    auto token = std::make_shared<ns::NotificationCenter::ObserverToken>();
    *token = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskControllerDrained, controller.get(), &ns::mainQueue(),
        [held = std::make_shared<std::shared_ptr<VLTaskController>>(controller), token](const ns::Notification&) {
            // The token is shared because the handler captures it before addObserver has returned
            // its value.
            ns::NotificationCenter::defaultCenter().removeObserver(*token);
            // Captures are const in this handler, so the controller sits behind an inner pointer
            // that can still be reset.
            held->reset();
        });
    return controller;
}

// Matches by isEqual, not by object, and looks only at the queue: tasks already terminating are
// left out. A null media gives an empty list.
std::vector<std::shared_ptr<VLTask>> VLTaskController::tasksForMedia(const std::shared_ptr<KTMedia>& media) const
{
    std::vector<std::shared_ptr<VLTask>> found;
    if (!media) return found;
    for (const auto& task : taskQueue_)
        if (task->media() && task->media()->isEqual(*media)) found.push_back(task);
    return found;
}

void VLTaskController::applicationWillTerminate()
{
    // activeTasks returns a copy, so the loop survives taskWillTerminate erasing from the queue.
    // Tasks that are not running are left alone.
    for (const auto& task : activeTasks()) task->terminate();
}

VLTaskController::~VLTaskController()
{
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
}

// Needs a controller already owned by a shared_ptr: inside a constructor weak_from_this would be
// empty and the handlers would do nothing.
void VLTaskController::observe()
{
    if (name_.empty()) {
        char address[32];
        std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
        name_ = address;
    }
    auto& center = ns::NotificationCenter::defaultCenter();
    const std::weak_ptr<VLTaskController> weak = weak_from_this();
    // Subscribes to the notice from any task and checks the owner on delivery, so tasks added
    // later are covered without subscribing again. The weak pointer keeps the subscription from
    // holding the controller alive.
    auto onTask = [&](const char* name, void (*handler)(VLTaskController&, const std::shared_ptr<VLTask>&)) {
        observers_.push_back(center.addObserver(name, nullptr, nullptr, [weak, handler](const ns::Notification& n) {
            auto self = weak.lock();
            auto task = n.objectAs<VLTask>();
            if (self && task && self->owns(task)) handler(*self, task);
        }));
    };
    onTask(VLTaskWillTerminate, [](VLTaskController& c, const std::shared_ptr<VLTask>& t) { c.taskWillTerminate(t); });
    onTask(VLTaskDidTerminate, [](VLTaskController& c, const std::shared_ptr<VLTask>& t) { c.taskDidTerminate(t); });
    // The error state is brought up to date first; the next run only follows in a later pass of
    // the main queue.
    onTask(VLTaskDidFinish, [](VLTaskController& c, const std::shared_ptr<VLTask>& t) {
        c.handleTaskError(t);
        c.scheduleRunNext();
    });
    onTask(VLTaskDidSuspend, [](VLTaskController& c, const std::shared_ptr<VLTask>& t) { c.handleTaskError(t); });
    observers_.push_back(center.addObserver(VLTaskErrorAck, nullptr, nullptr, [weak](const ns::Notification& n) {
        auto self = weak.lock();
        if (!self) return;
        const auto target = n.objectAs<VLTaskController>();
        // An acknowledgement without an object is meant for every controller.
        if (n.object() && target.get() != self.get()) return; // for another controller
        self->acknowledge(n);
    }));
}

// False once taskDidTerminate has cleared the task's controller, so later notices from that task
// are ignored here.
bool VLTaskController::owns(const std::shared_ptr<VLTask>& task) const { return task->controller().get() == this; }

// A task with a pending suspend or terminate request does not count as running, so it does not
// appear here.
std::vector<std::shared_ptr<VLTask>> VLTaskController::activeTasks() const
{
    std::vector<std::shared_ptr<VLTask>> active;
    for (const auto& t : taskQueue_)
        if (t->running()) active.push_back(t);
    return active;
}

// Bit 31 is kept beside the error bits. The complement is taken at 64 bits because ~0x80000000u
// alone is 0x7fffffff, which would also clear every bit above 31 in a 64-bit word.
void VLTaskController::setRoundRobinScheduling(bool on)
{
    if (on)
        cflags_ |= 0x80000000u;
    else
        cflags_ &= ~std::uint64_t{0x80000000u};
}

void VLTaskController::post(const char* name, ns::Dict info)
{
    ns::NotificationCenter::defaultCenter().post(name, shared_from_this(), std::move(info));
}

void VLTaskController::scheduleTasksDidChange()
{
    // Several changes within one pass give one notification.
    if (changePending_) return;
    // Only whether the pointer is set matters; the bool inside is never read.
    changePending_ = std::make_shared<bool>(true);
    ns::mainQueue().async([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        // Cleared before posting, so that a change made by an observer queues a notification of
        // its own.
        self->changePending_.reset();
        self->post(VLTaskControllerTasksDidChangeNotification);
        self->tasksDidChange();
    });
}

void VLTaskController::scheduleRunNext()
{
    ns::mainQueue().async([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->runNextTask();
    });
}

void VLTaskController::addTask(const std::shared_ptr<VLTask>& task)
{
    if (!task) return;
    taskQueue_.push_back(task);
    // Without this owns() would be false and the controller would ignore the task's notices.
    task->setController(shared_from_this());
    scheduleTasksDidChange();
}

// A null task is not added, but a run is still scheduled.
std::shared_ptr<VLTask> VLTaskController::addTaskAndRunNext(const std::shared_ptr<VLTask>& task)
{
    addTask(task);
    scheduleRunNext();
    return task;
}

// Starts the first task in queue order that passes its own check, the controller's and the given
// test; an empty test accepts any task.
void VLTaskController::runTaskPassingTest(const std::function<bool(VLTask&)>& test)
{
    if (!activeTasks().empty()) return; // one task at a time
    std::shared_ptr<VLTask> chosen;
    // Walks a copy, since the checks are calls that could change the queue.
    for (const auto& task : std::vector(taskQueue_)) {
        if (task->canRun() && taskCanRun(*task) && (!test || test(*task))) {
            chosen = task;
            break;
        }
    }
    if (!chosen) return;
    chosen->run();
    // A task that refused to run or has already ended is only logged; no other task is tried in
    // this call.
    if (!chosen->running()) logLine("VLTaskController: " + chosen->description() + " did not run");
    // With A, B, C queued and A chosen, A is taken out and put back at index 2, giving B, C, A. If
    // the run emptied the queue the subtraction wraps, but requeueTask returns before using the
    // index.
    if (roundRobinScheduling()) requeueTask(chosen, taskQueue_.size() - 1);
}

// The index counts positions after the task has been taken out, and one past the end means the
// end.
void VLTaskController::requeueTask(const std::shared_ptr<VLTask>& task, std::size_t index)
{
    if (taskQueue_.size() <= 1) return;
    const auto it = std::find(taskQueue_.begin(), taskQueue_.end(), task);
    if (it == taskQueue_.end()) return;
    taskQueue_.erase(it);
    taskQueue_.insert(taskQueue_.begin() + static_cast<std::ptrdiff_t>(std::min(index, taskQueue_.size())), task);
}

// Answers whether there was anything to end; tasks already terminating count, as their end is
// still to come.
bool VLTaskController::terminateTasks()
{
    if (taskQueue_.empty()) return !zombieQueue_.empty();
    for (const auto& task : std::vector(taskQueue_)) task->terminate();
    return true;
}

void VLTaskController::terminateTasks(TerminationCallback callback)
{
    // Registered before terminating, because a task may finish terminating inside the call and the
    // drain would then miss the callback.
    if (callback) termCallbacks_.push_back(callback);
    if (!terminateTasks() && callback) {
        // Nothing was terminated, so the last entry is still the one just added. The callback gets
        // false at once instead of waiting for a drain that would not come.
        termCallbacks_.pop_back();
        callback(*this, false);
    }
}

void VLTaskController::taskWillTerminate(const std::shared_ptr<VLTask>& task)
{
    const auto it = std::find(taskQueue_.begin(), taskQueue_.end(), task);
    if (it != taskQueue_.end()) taskQueue_.erase(it);
    zombieQueue_.insert(task);
    // Without a task this recomputes the state from the queue, so an error that only the departing
    // task had is dropped. The task must therefore be erased first.
    handleTaskError(nullptr);
    scheduleTasksDidChange();
}

void VLTaskController::taskDidTerminate(const std::shared_ptr<VLTask>& task)
{
    // Keeps the controller alive to the end: a callback or an observer of the drained notice may
    // release the last other reference.
    auto self = shared_from_this();
    const bool wasCanceled = task->canceled();
    if (wasCanceled) handleTaskError(task);
    zombieQueue_.erase(task);
    // A task terminated without announcing it first (it was never queued
    // here as a zombie) leaves the queue too.
    const auto it = std::find(taskQueue_.begin(), taskQueue_.end(), task);
    if (it != taskQueue_.end()) taskQueue_.erase(it);
    task->setController(nullptr);
    if (taskQueue_.empty() && zombieQueue_.empty()) {
        // The list is emptied before the calls, so a callback registered from within one waits for
        // the next drain. An exception from one does not stop the others.
        auto callbacks = std::move(termCallbacks_);
        termCallbacks_.clear();
        for (auto& callback : callbacks) {
            try {
                callback(*this, true);
            } catch (const std::exception& e) {
                logLine(std::string("Exception in a termination callback: ") + e.what());
            }
        }
        post(VLTaskControllerDrained);
    } else if (wasCanceled) {
        // A finish schedules the next run through its own notice; this covers a canceled task.
        scheduleRunNext();
    }
}

void VLTaskController::handleTaskError(const std::shared_ptr<VLTask>& task) { recordTaskError(task); }

// An error hides a warning on the same task. A null or trouble-free task leads to a full
// recomputation instead. Exceptions stop here, so the callers' remaining steps, such as scheduling
// the next run, still happen.
void VLTaskController::recordTaskError(const std::shared_ptr<VLTask>& task)
{
    try {
        if (task && task->hasError()) {
            logLine("tc " + name_ + ": " + task->description() + " set error");
            cflags_ |= 0x2;
            post(VLTaskControllerHasError, ns::Dict{{VLTaskKey, task->instanceID()}});
            return;
        }
        if (task && task->hasWarning()) {
            logLine("tc " + name_ + ": " + task->description() + " set warning");
            cflags_ |= 0x1;
            post(VLTaskControllerHasWarning, ns::Dict{{VLTaskKey, task->instanceID()}});
            return;
        }
        reevaluate();
    } catch (const std::exception& e) {
        logLine(std::string("VLTaskController::handleTaskError Exception: ") + e.what());
    }
}

// Recomputes the bits from the queue and posts only when the overall level changes: from 3 to 1
// posts the warning, from 1 to 2 or 3 the error, from 3 to 2 nothing. It returns early when no bit
// was set, so it never discovers a first problem; recordTaskError must do that.
void VLTaskController::reevaluate()
{
    const std::uint64_t old = cflags_ & 0x3;
    if (!old) return;
    cflags_ &= ~std::uint64_t{0x3};
    for (const auto& task : taskQueue_) {
        if (task->hasError())
            cflags_ |= 0x2;
        else if (task->hasWarning())
            cflags_ |= 0x1;
    }
    const std::uint64_t now = cflags_ & 0x3;
    if (!now)
        post(VLTaskControllerHasNoError);
    else if (now == 0x1 && (old & 0x2))
        post(VLTaskControllerHasWarning);
    else if ((now & 0x2) && old == 0x1)
        post(VLTaskControllerHasError);
}

void VLTaskController::acknowledge(const ns::Notification& n)
{
    const auto id = n.userInfo().string(VLTaskInstanceIDKey);
    logLine("tc " + name_ + ": " + id.value_or("(all)") + " ack");
    // With an identifier no task is marked here; the state is only recomputed from what the tasks
    // then report.
    if (!id)
        for (const auto& task : taskQueue_) task->setAcked(true);
    // Through the error policy, so that a group's controller keeps the
    // state of subtasks that have left its queue.
    handleTaskError(nullptr);
}

// A missing identifier addresses all queued tasks, and a missing controller addresses all
// controllers.
void VLTaskController::acknowledgeErrorForTask(const std::optional<std::string>& instanceID,
                                               const std::shared_ptr<VLTaskController>& controller)
{
    ns::Dict info;
    if (instanceID) info.set(VLTaskInstanceIDKey, *instanceID);
    if (controller)
        ns::NotificationCenter::defaultCenter().post(VLTaskErrorAck, controller, std::move(info));
    else
        ns::NotificationCenter::defaultCenter().post(ns::Notification(VLTaskErrorAck, std::move(info)));
}

// --- a drive's controller ---------------------------------------------------------------

std::shared_ptr<VLMediaTaskController> VLMediaTaskController::mediaTaskController(const std::shared_ptr<KTMedia>& media)
{
    auto controller = make<VLMediaTaskController>();
    controller->media_ = media;
    if (media)
        if (auto proxy = media->volumeProxy()) controller->setName(proxy->displayName());
    const std::weak_ptr<VLMediaTaskController> weak = controller;
    // Listens for any media, since the loss of a partition or volume must end its tasks too.
    controller->observers().push_back(ns::NotificationCenter::defaultCenter().addObserver(
        kKTMediaNotificationDisappeared, nullptr, nullptr, [weak](const ns::Notification& n) {
            auto self = weak.lock();
            auto gone = n.objectAs<KTMedia>();
            if (self && gone) self->mediaDisappeared(gone);
        }));
    return controller;
}

// Partitions and volumes resolve to their topmost media, so all work on one drive shares a queue
// and runs one task at a time.
std::shared_ptr<VLMediaTaskController> VLMediaTaskController::controllerForMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!media) return nullptr;
    static std::mutex mutex;
    static std::vector<std::shared_ptr<VLMediaTaskController>> drives;
    auto drive = media->progenitor();
    if (!drive) drive = media;
    std::lock_guard lock(mutex);
    // A drive that disappeared left its controller without a media: a drive
    // that comes back gets a fresh one.
    std::erase_if(drives, [](const auto& c) { return !c->media(); });
    // By the media object itself: a drive that went and came back is a new
    // object, and an old object of the same name may still be held.
    for (const auto& c : drives)
        if (c->media() == drive) return c;
    // Still under the lock, so two callers asking at once get the same controller.
    auto controller = mediaTaskController(drive);
    drives.push_back(controller);
    return controller;
}

void VLMediaTaskController::tasksDidChange()
{
    if (auto media = media_.lock())
        ns::NotificationCenter::defaultCenter().post(VLMediaTaskControllerTasksDidChangeNotification, media);
}

void VLMediaTaskController::mediaDisappeared(const std::shared_ptr<KTMedia>& gone)
{
    auto media = media_.lock();
    if (!media) return;
    // By the media object itself, as the controllers are found: the word
    // that an earlier media of the same name went can come after another
    // took the name (a disk image detached a moment before the next one
    // took its loop device), and is no word about the one there now.
    if (gone == media) {
        // Cleared before terminating, so that controllerForMedia no longer hands out this
        // controller and tasksDidChange posts nothing for the lost drive.
        media_.reset();
        terminateTasks();
        return;
    }
    // A partition or volume of the drive: only its own tasks end.
    for (const auto& task : tasksForMedia(gone))
        if (task->media() == gone) task->terminate();
}

// A negative result puts a first. Media containing the root come first, among them those that also
// contain boot, then those whose own volume is the root; the lower transport type follows, and
// compare settles the rest. Null sorts last.
int VLMediaDisplayCompare(const std::shared_ptr<KTMedia>& a, const std::shared_ptr<KTMedia>& b)
{
    if (a == b) return 0;
    if (!a || !b) return a ? -1 : 1;
    const bool rootA = a->containsRoot(), rootB = b->containsRoot();
    if (rootA != rootB) return rootA ? -1 : 1;
    // Both sides agree at this point, so testing one is enough.
    if (rootA) {
        const bool bootA = a->containsBoot(), bootB = b->containsBoot();
        if (bootA != bootB) return bootA ? -1 : 1;
        if (bootA) {
            const bool isRootA = a->volumeProxy()->isRoot(), isRootB = b->volumeProxy()->isRoot();
            if (isRootA != isRootB) return isRootA ? -1 : 1;
        }
    }
    const std::uint32_t typeA = a->transportType(), typeB = b->transportType();
    if (typeA != typeB) return typeA < typeB ? -1 : 1;
    return a->compare(*b);
}
