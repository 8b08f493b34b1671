// Guards that attach to a task and act on its notifications:
// - VLTaskExclusiveAccess claims the task's media exclusively before the
//   task starts and releases the claim when the task terminates; the task
//   waits for the claim and ends "failed", with the text that names the
//   holder, when another holder keeps it.
// - VLTaskPreventMount keeps the disk model from mounting the task's media
//   while the task runs.
// - VLTaskSystemSleepController keeps the machine from sleeping while a
//   task runs (a logind inhibitor through KTPower); a policy may keep the
//   inhibitor for a while after a suspension.
//
//   VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(scan, claims, nullptr);
//   VLTaskPreventMount::preventMediaMountForRunningTask(scan);
//   auto sleep = VLTaskSystemSleepController::create(KTPower::power());
//
// Guards live on the main thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "appframework/power.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "tasks/task.h"

class KTMedia;

// What the guards need of the claims on disks (media_claims.h holds the
// suite's).
class VLMediaClaims {
public:
    // Whether the claim was granted; when not, what holds the disk, as a
    // sentence for people (empty: nothing is known of the holder).
    using Answer = std::function<void(bool granted, const std::string& refusal)>;
    virtual ~VLMediaClaims() = default;
    // Asks for an exclusive claim; done runs once on the main thread.
    virtual void claimMedia(const std::shared_ptr<KTMedia>& media, Answer done) = 0;
    virtual void releaseClaimOnMedia(const std::shared_ptr<KTMedia>& media) = 0;
};

// The claims the operations ask for their tasks' media (null: none, and the
// operations queue their tasks without an exclusive-access guard). The
// application sets the disk model's; tests set their own.
std::shared_ptr<VLMediaClaims> VLTaskMediaClaims();
void VLSetTaskMediaClaims(std::shared_ptr<VLMediaClaims> claims);

// A refused claim's text when its claims name no holder.
inline constexpr char VLTaskClaimRefusedText[] = "The disk is in use by another program.";

class VLTaskExclusiveAccess : public std::enable_shared_from_this<VLTaskExclusiveAccess> {
public:
    using Completion = std::function<void(const std::shared_ptr<VLTask>& task, bool granted)>;
    // Attaches a guard that lives until the task terminates. A task without
    // a media gets none.
    static void getExclusiveMediaAccessForTask(const std::shared_ptr<VLTask>& task,
                                               std::shared_ptr<VLMediaClaims> claims, Completion completion);
    ~VLTaskExclusiveAccess();

private:
    VLTaskExclusiveAccess() = default;
    void claimForStart(VLTask::GateAnswer answer);
    void taskTerminates();

    std::weak_ptr<VLTask> task_;
    std::shared_ptr<KTMedia> media_;
    std::shared_ptr<VLMediaClaims> claims_;
    Completion completion_;
    bool claimHeld_ = false;
    bool claimPending_ = false;
    VLTask::GateAnswer pendingAnswer_; // the start that waits for the pending claim
    std::shared_ptr<VLTaskExclusiveAccess> strongSelf_;
    ns::NotificationCenter::ObserverToken terminateObserver_;
};

class VLTaskPreventMount {
public:
    // From each run of the task until it finishes, suspends or terminates,
    // the media may not be mounted. With onlyIfNotMounted, a run whose
    // media's volume is mounted at its start leaves mounting alone. A task
    // without a media gets no guard.
    static void preventMediaMountForRunningTask(const std::shared_ptr<VLTask>& task, bool onlyIfNotMounted = false);
};

class VLTaskSystemSleepController {
public:
    // For one task, or (null) for every task but low-impact ones and group
    // members, whose group holds the assertion for them.
    static std::shared_ptr<VLTaskSystemSleepController> create(KTPower& power,
                                                               const std::shared_ptr<VLTask>& task = {});
    // The process's controller for every task, made at first use.
    static VLTaskSystemSleepController& systemSleepController();
    ~VLTaskSystemSleepController();

    bool holdsAssertionFor(const VLTask& task) const { return tokens_.count(&task) != 0; }
    // Releases at once (and drops a release that waits for the task).
    void releasePowerAssertForTask(const VLTask& task);

    // What a program changes of the standard behaviour (the agent does).
    struct Policy {
        // The assertion: against any sleep (the default, for work the user
        // started), or only against idle sleep (KTPower::preventSystemIdleSleep).
        bool idleSleepOnly = false;
        // Asked when a task holding an assertion is suspended: how many
        // seconds the assertion stays (a task that runs or resumes within
        // them goes on under it); none or empty: released at once.
        std::function<std::optional<double>(const VLTask&)> holdAfterSuspend;
        // Where the delayed releases wait (null: the main run loop).
        std::shared_ptr<ns::RunLoop> loop;
        // Where the controller's lines go (empty: standard error).
        std::function<void(const std::string&)> log;
    };
    void setPolicy(Policy policy) { policy_ = std::move(policy); }
    // Whether a delayed release waits for the task.
    bool releasePendingFor(const VLTask& task) const { return pending_.count(&task) != 0; }

private:
    explicit VLTaskSystemSleepController(KTPower& power) : power_(power) {}
    bool skips(const VLTask& task) const;
    void taskDidStart(const std::shared_ptr<VLTask>& task);
    void taskDidSuspend(const std::shared_ptr<VLTask>& task);
    void cancelDelayedRelease(const VLTask& task);
    void log(const std::string& line) const;

    KTPower& power_;
    bool allTasks_ = true;
    Policy policy_;
    std::map<const VLTask*, KTPower::Token> tokens_;
    std::map<const VLTask*, std::shared_ptr<ns::Timer>> pending_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
};
