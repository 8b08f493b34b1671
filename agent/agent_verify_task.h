// VLAgentVerifyTask: the agent's daily consistency check of a volume. It
// runs the verify tool's check (VLVerifyRun: "startFsckCheck:" through
// velmorad, which checks a mounted volume read-only) only on the volumes
// and at the hours where a background check does no harm:
//
// - an APFS volume that can be unmounted, in a container of volumes that
//   can all be unmounted, runs when it is not an encrypted volume that is
//   locked (not mounted);
// - an APFS volume in use (or one whose container holds a volume in use)
//   runs only between 22:00 and 06:59 local time, so that its check does
//   not slow the user's work;
// - a mounted volume is checked only when it is APFS or of the HFS family;
//   a mounted exFAT volume gets a task that never runs; an unmounted volume
//   of these types may always be checked.
//
// A check of a volume that cannot be unmounted (the system's own volume) is
// never suspended and ignores a stop: once begun it runs to its end. A check
// that could not open its volume says so at level 2 (the verify tool says
// it at level 3), and never lowers the drive's health.
//
//   auto task = VLAgentVerifyTask::taskWithMedia(volume);   // null: not for it
//   if (task && task->canRun()) task->run();
#pragma once

#include <memory>
#include <string>

#include "agent/scheduled_task.h"
#include "tasks/operations/fsck_tasks.h"

// The tool the main application opens from the check's alert: the repair.
inline constexpr char VLAgentVerifyToolSelectionID[] = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";

class VLAgentVerifyTask : public VLScheduledTask {
public:
    // A task for a writable, mountable, user-accessible volume of the HFS
    // family, exFAT or APFS (not an APFS container); null otherwise.
    static std::shared_ptr<VLAgentVerifyTask> taskWithMedia(std::shared_ptr<KTMedia> media);

    std::string className() const override { return "VLAgentVerifyTask"; }
    std::string name() const override { return VLVerifyTask::toolName(); }
    std::string toolID() const override { return VLVerifyToolID; }
    std::string toolSelectionID() const override { return VLAgentVerifyToolSelectionID; }
    double runInterval() const override { return 86400; }

    bool canRun() const override;
    bool start() override;
    // Ignored for a volume that cannot be unmounted; otherwise a kill-stop.
    void stop() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;
    std::string statusDescription() const override;
    bool supportsMockError() const override { return true; }
    void mockError() override;

    bool quick() const { return quick_; }
    void setQuick(bool quick) { quick_ = quick; }
    // The counts of the last run (errors, warnings, fatal debug messages).
    const VLVerifyRun& verifyRun() const { return run_; }

    // The local hour (0 to 23) of the schedule's now.
    static int localHour();

protected:
    friend class VLTask;
    explicit VLAgentVerifyTask(std::shared_ptr<KTMedia> media) : VLScheduledTask(std::move(media)) {}
    void commonInit() override;

private:
    // Steps 2 to 4 of the decision, after the schedule said the task is due.
    bool volumeMayBeChecked() const;

    VLVerifyRun run_;
    bool quick_ = false;
};
