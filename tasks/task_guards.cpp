/*
 * Ties three things to a task's life through notifications on the default center: an exclusive
 * claim on its media, a refusal to mount that media, and a power assertion against sleep. The
 * claim guard acts before the start, through the task's start gate, and gives its claim back when
 * VLTaskWillTerminateImmediately arrives. The mount guard's callbacks share one flag, so that each
 * refusal is taken back once. The sleep controller keeps its tokens and its delayed releases in
 * two maps keyed by task address, which must stay in step whenever a task starts, suspends or
 * ends.
 */
#include "tasks/task_guards.h"

#include <chrono>
#include <cstdio>
#include <utility>

#include "media/media.h"
#include "tasks/task_monitor.h"
#include "platform/foundation/timer.h"
#include "tasks/task_text.h"

// --- exclusive access -------------------------------------------------------------

namespace {
std::shared_ptr<VLMediaClaims>& taskMediaClaims()
{
    // Made at the first call and null until a setter fills it, so a caller during static
    // initialization finds it constructed.
    static std::shared_ptr<VLMediaClaims> claims;
    return claims;
}
} // namespace

std::shared_ptr<VLMediaClaims> VLTaskMediaClaims() { return taskMediaClaims(); }

// Affects later readers only: a guard already attached keeps its own claims_, so its claim goes
// back to the object that granted it.
void VLSetTaskMediaClaims(std::shared_ptr<VLMediaClaims> claims) { taskMediaClaims() = std::move(claims); }

void VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(const std::shared_ptr<VLTask>& task,
                                                           std::shared_ptr<VLMediaClaims> claims,
                                                           Completion completion)
{
    // With any of the three missing, no gate is set and the completion is never called.
    if (!task || !task->media() || !claims) return;
    auto guard = std::shared_ptr<VLTaskExclusiveAccess>(new VLTaskExclusiveAccess());
    guard->task_ = task;
    guard->media_ = task->media();
    guard->claims_ = std::move(claims);
    guard->completion_ = std::move(completion);
    guard->strongSelf_ = guard; // lives without an owner until the task terminates
    // The gate and the observer hold the guard weakly, so neither prolongs its life once
    // taskTerminates drops strongSelf_.
    const std::weak_ptr<VLTaskExclusiveAccess> weak = guard;
    // The task's start waits for the claim: a destructive operation never
    // starts while another program holds its disk.
    task->setStartGate([weak](VLTask::GateAnswer answer) {
        // Without a guard nobody could give a claim back, so the start is refused rather than let
        // through unclaimed.
        if (auto self = weak.lock())
            self->claimForStart(std::move(answer));
        else
            answer(false, VLLocalized(VLTaskClaimRefusedText));
    });
    guard->terminateObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        VLTaskWillTerminateImmediately, task.get(), nullptr, [weak](const ns::Notification&) {
            if (auto self = weak.lock()) self->taskTerminates();
        });
}

VLTaskExclusiveAccess::~VLTaskExclusiveAccess()
{
    ns::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
}

void VLTaskExclusiveAccess::claimForStart(VLTask::GateAnswer answer)
{
    // A claim survives a suspension, so a later start passes at once. After a refusal both flags
    // are false, and the next start asks again.
    if (claimHeld_) {
        answer(true, {});
        return;
    }
    // The latest start waits for the answer; a start withdrawn meanwhile (a
    // suspend, then a resume) asks for no second claim.
    pendingAnswer_ = std::move(answer);
    if (claimPending_) return;
    // Set before the call, because an answer that came from within claimMedia would otherwise look
    // unwanted and give its claim back.
    claimPending_ = true;
    // The answer holds the guard: a claim granted after the task terminated
    // must still be given back.
    claims_->claimMedia(media_, [self = shared_from_this()](bool granted, const std::string& refusal) {
        // The claim may come after the task terminated: give it back then.
        const bool stillWanted = self->claimPending_;
        self->claimPending_ = false;
        if (!stillWanted) {
            if (granted) self->claims_->releaseClaimOnMedia(self->media_);
            return;
        }
        // Recorded before the callbacks run: if the completion terminates the task, taskTerminates
        // finds the claim held and releases it.
        self->claimHeld_ = granted;
        if (auto task = self->task_.lock(); task && self->completion_) self->completion_(task, granted);
        // Emptying the member before the call lets a start made from within the answer store its
        // own. If the completion ended the task, the member is already empty and no answer is
        // sent.
        if (auto answer = std::exchange(self->pendingAnswer_, nullptr))
            answer(granted, refusal.empty() ? VLLocalized(VLTaskClaimRefusedText) : refusal);
    });
}

void VLTaskExclusiveAccess::taskTerminates()
{
    ns::NotificationCenter::defaultCenter().removeObserver(terminateObserver_);
    if (claimHeld_) claims_->releaseClaimOnMedia(media_);
    claimHeld_ = false;
    claimPending_ = false; // a late answer gives its claim back
    pendingAnswer_ = nullptr;
    // Kept alive by a pending claim answer, if any; otherwise it ends here.
    auto self = std::move(strongSelf_);
}

// --- mount prevention -------------------------------------------------------------------

void VLTaskPreventMount::preventMediaMountForRunningTask(const std::shared_ptr<VLTask>& task, bool onlyIfNotMounted)
{
    if (!task || !task->media()) return;
    // Whether this guard refused mounting, so that the refusal is taken back
    // once, however many of the end notifications come.
    auto refused = std::make_shared<bool>(false);
    // Held until the task terminates, so that a refusal is taken back even
    // when the disk model has dropped the media meanwhile.
    const std::shared_ptr<KTMedia> media = task->media();
    // The returned observers may be dropped, since each keeps itself until the task terminates.
    // For a run that finishes and then terminates, the flag goes true, then false at the finish,
    // and the termination changes nothing. A further run is judged afresh, including whether its
    // volume is mounted.
    VLTaskNotificationObserver::observerForTask(task, VLTaskWillRun, [refused, media, onlyIfNotMounted](const ns::Dict&) {
        if (*refused) return; // the refusal of an earlier run still stands
        if (onlyIfNotMounted)
            if (auto volume = media->volumeProxy(); volume && volume->isMounted()) return;
        *refused = true;
        media->setMountAllowed(false);
    });
    for (const char* name : {VLTaskDidSuspend, VLTaskDidFinish, VLTaskDidTerminate})
        VLTaskNotificationObserver::observerForTask(task, name, [refused, media](const ns::Dict&) {
            if (!*refused) return;
            *refused = false;
            media->setMountAllowed(true);
        });
}

// --- sleep prevention --------------------------------------------------------------------

std::shared_ptr<VLTaskSystemSleepController> VLTaskSystemSleepController::create(KTPower& power,
                                                                               const std::shared_ptr<VLTask>& task)
{
    auto controller = std::shared_ptr<VLTaskSystemSleepController>(new VLTaskSystemSleepController(power));
    // A null task also leaves the observers below without a sender filter, so posts from every
    // task reach this controller.
    controller->allTasks_ = !task;
    const std::weak_ptr<VLTaskSystemSleepController> weak = controller;
    auto& center = ns::NotificationCenter::defaultCenter();
    // Handlers are plain function pointers, so they cannot capture the controller; the one block
    // below locks it weakly and holds it for the length of the call.
    auto observe = [&](const char* name, void (*handler)(VLTaskSystemSleepController&, const std::shared_ptr<VLTask>&)) {
        controller->observers_.push_back(
            center.addObserver(name, task.get(), nullptr, [weak, handler](const ns::Notification& n) {
                auto self = weak.lock();
                auto t = n.objectAs<VLTask>();
                if (self && t) handler(*self, t);
            }));
    };
    for (const char* name : {VLTaskDidRun, VLTaskDidResume})
        observe(name, [](VLTaskSystemSleepController& c, const std::shared_ptr<VLTask>& t) { c.taskDidStart(t); });
    for (const char* name : {VLTaskDidFinish, VLTaskDidTerminate})
        observe(name, [](VLTaskSystemSleepController& c, const std::shared_ptr<VLTask>& t) {
            c.releasePowerAssertForTask(*t);
        });
    observe(VLTaskDidSuspend,
            [](VLTaskSystemSleepController& c, const std::shared_ptr<VLTask>& t) { c.taskDidSuspend(t); });
    return controller;
}

VLTaskSystemSleepController& VLTaskSystemSleepController::systemSleepController()
{
    // A shared pointer, not a plain object, because the observers need an owner they can refer to
    // weakly.
    static const std::shared_ptr<VLTaskSystemSleepController> shared = create(KTPower::power());
    return *shared;
}

VLTaskSystemSleepController::~VLTaskSystemSleepController()
{
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    // Timers must be stopped here because their blocks hold a plain pointer to the controller. The
    // tokens follow, so that no assertion outlasts it.
    for (auto& [task, timer] : pending_) timer->invalidate();
    for (auto& [task, token] : tokens_) KTPower::allowSleep(token);
}

void VLTaskSystemSleepController::log(const std::string& line) const
{
    if (policy_.log)
        policy_.log(line);
    else
        std::fprintf(stderr, "%s\n", line.c_str());
}

// Consulted at starts only: a skipped task gets no token, so its suspension or end finds nothing
// to release. A controller made for one task skips nothing.
bool VLTaskSystemSleepController::skips(const VLTask& task) const
{
    return allTasks_ && (task.isLowImpact() || task.isGroupMember());
}

void VLTaskSystemSleepController::cancelDelayedRelease(const VLTask& task)
{
    const auto it = pending_.find(&task);
    if (it == pending_.end()) return;
    // Stopped before the entry goes, since after the erase the controller has no handle left to
    // stop it by.
    it->second->invalidate();
    pending_.erase(it);
}

void VLTaskSystemSleepController::taskDidStart(const std::shared_ptr<VLTask>& task)
{
    if (skips(*task)) return;
    // Must precede the test for a held assertion. With a hold of 30 seconds and a resume after 10,
    // the timer is dropped and the old token serves on; otherwise the timer would release it 20
    // seconds into the resumed run.
    cancelDelayedRelease(*task);
    if (holdsAssertionFor(*task)) {
        log("Power assert already exists for " + task->description());
        return;
    }
    // The policy is read when the token is taken, so changing it later leaves held assertions as
    // they are.
    tokens_[task.get()] = policy_.idleSleepOnly
                              ? power_.preventSystemIdleSleep(task->className(), task->userInitiatedTask())
                              : power_.preventSystemSleep(task->className(), task->userInitiatedTask());
    log("Taking power assert for " + task->description());
}

void VLTaskSystemSleepController::taskDidSuspend(const std::shared_ptr<VLTask>& task)
{
    std::optional<double> hold;
    // The policy is asked only when there is an assertion to keep. A hold of 0 still counts as a
    // value and goes through a timer, unlike an empty answer, which releases at once.
    if (holdsAssertionFor(*task) && policy_.holdAfterSuspend) hold = policy_.holdAfterSuspend(*task);
    if (!hold) {
        releasePowerAssertForTask(*task);
        return;
    }
    // A second suspension restarts the hold; overwriting the entry alone would lose the handle of
    // the earlier timer.
    cancelDelayedRelease(*task);
    auto loop = policy_.loop ? policy_.loop : ns::RunLoop::main();
    const VLTask* key = task.get();
    // The timer does not keep the task alive. The separate key lets the pending entry be erased
    // even when the task is gone.
    const std::weak_ptr<VLTask> weakTask = task;
    // The controller outlives its timers: its destructor invalidates them.
    pending_[key] = ns::performAfterDelay(*loop, ns::fromSeconds(*hold), [this, key, weakTask] {
        pending_.erase(key);
        if (auto t = weakTask.lock()) releasePowerAssertForTask(*t);
    });
    // The wall time serves the log line only; the timer works from the delay. At 1000 seconds of
    // Unix time a hold of 30 is logged as the date for 1030.
    const double now = std::chrono::duration<double>(loop->clock()->wallNow().time_since_epoch()).count();
    const ns::Date until = ns::Date::fromUnixTime(now + *hold);
    log("Delaying power assert release for " + task->description() + " until " + ns::Value(until).description());
}

void VLTaskSystemSleepController::releasePowerAssertForTask(const VLTask& task)
{
    // Comes before the token lookup, so a waiting timer is dropped even when no token is held.
    // When that timer itself made the call, its entry is already gone.
    cancelDelayedRelease(task);
    const auto it = tokens_.find(&task);
    if (it == tokens_.end()) return;
    KTPower::allowSleep(it->second);
    tokens_.erase(it);
    log("Released power assert for " + task.description());
}
