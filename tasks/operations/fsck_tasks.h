// The file-system checker tasks: each runs the checker of a volume's file
// system through one velmorad command and turns the checker's messages into
// counted problems, a closing message and the task's warning or error state.
//
//   VLVerifyTask             consistency check ("startFsckCheck:"), read-only
//   VLRepairTask             repair ("startFsckRepair:") of an unmounted volume
//   VLRebuildHFSCatalogTask  catalog rebuild ("startFsckRebuild:") of HFS+
//
//   auto verify = VLVerifyTask::taskWithMedia(volume);   // null: not for it
//   controller->addTaskAndRunNext(verify);
//
// The daemon reports each checker message as {"type" = "fsck", "info",
// "log_level", optional "error" = "fsck_err" or "fsck_fail"}; a report with
// a "log_level" above 0 is a debug report. Counts belong to one run: every
// start begins them at 0.
//
// A run whose command failed never ends as a success: an end with an
// "error" (a refused command, a checker that failed or exited with a
// non-zero status) leaves the task in the error state even when no message
// was counted, except a check that could not open its device, which is a
// warning (the check did not happen, and says so).
//
// A live verification (VLLiveVerifyTask) checks a volume that stays
// mounted: velmorad checks a write-mounted volume read-only, so the live
// variant differs only in the volumes it takes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "tasks/task.h"
#include "trace/logger.h"

inline constexpr char VLVerifyToolID[] = "60501E6C-7FDF-4389-9C66-7A0D6E92D07D";
inline constexpr char VLRepairToolID[] = "E1DF596A-21AC-4692-B800-E3CDC9BDE195";
inline constexpr char VLRebuildCatalogToolID[] = "7AB1215A-E67B-4AD2-83E1-0FDEAEA21440";

// Trace records of the checker tasks go to subsystem 1008 ("fsck").
inline constexpr std::uint16_t kVLTraceFsck = 1008;
std::shared_ptr<KT::trace::logger> VLFsckTraceLogger();
template <class... Args>
void VLFsckTrace(std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = VLFsckTraceLogger()) log->write(kVLTraceFsck, 0, level, format, args...);
}

// The level of consistency warnings: "VerifyWarningLevel" when it is 2,
// 3 or 4, else 3.
int VLVerifyWarningLevel();

// One consistency check on behalf of a task: the request it sends
// ("startFsckCheck:"), the counting of the checker's reports and the
// closing message. The verify tool's task and the agent's scheduled check
// each keep one and pass themselves in.
// A task's base-class end of a command, which a run hands the end to.
using VLTaskEnd = std::function<void(const ns::Dict&)>;

class VLVerifyRun {
public:
    // Sends the request; quick is the task's quick-check setting, which the
    // volume may turn on (a mounted Time Machine or unjournaled volume) or
    // off (a restricted boot device).
    bool start(VLTask& task, bool& quick);
    // A check that could not open the volume says so at notOpenedLevel.
    void progressReport(VLTask& task, const ns::Dict& report, int notOpenedLevel);
    // Counts and closes the run, then hands the end to baseEnd.
    void endAsyncCommand(VLTask& task, const ns::Dict& result, const VLTaskEnd& baseEnd);
    // "Checking the consistency of <item>…"
    static std::string intentDescription(const VLTask& task);
    // The synthesized consistency warning that shows how alerts look.
    static void mockError(VLTask& task);

    std::uint64_t errors() const { return errors_; }
    std::uint64_t warnings() const { return warnings_; }
    std::uint64_t fatalDebugMsgs() const { return fatalDebugMsgs_; }

private:
    std::uint64_t errors_ = 0;
    std::uint64_t warnings_ = 0;
    std::uint64_t fatalDebugMsgs_ = 0;
    bool notOpened_ = false;  // the checker could not open the device
};

class VLVerifyTask : public VLTask {
public:
    // A task for a writable, mountable, user-accessible volume of the HFS
    // family, exFAT or APFS; null otherwise.
    static std::shared_ptr<VLVerifyTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string toolName();

    std::string className() const override { return "VLVerifyTask"; }
    std::string name() const override { return toolName(); }
    std::string toolID() const override { return VLVerifyToolID; }
    bool start() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;

    // The level of consistency warnings: "VerifyWarningLevel" when it is 2,
    // 3 or 4, else 3.
    int taskWarningLevel() const;
    std::string statusDescription() const override;
    std::string intentDescription() const override;
    bool supportsMockError() const override { return true; }
    void mockError() override;

    // The quick checker for HFS-family volumes; start may change it.
    bool quick() const { return quick_; }
    void setQuick(bool quick) { quick_ = quick; }
    std::uint64_t errors() const { return run_.errors(); }
    std::uint64_t warnings() const { return run_.warnings(); }
    std::uint64_t fatalDebugMsgs() const { return run_.fatalDebugMsgs(); }

    // Whether the factory gives a task for the media.
    static bool verifiable(const std::shared_ptr<KTMedia>& media);

protected:
    friend class VLTask;
    explicit VLVerifyTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    VLVerifyRun run_;
    bool quick_ = false;
};

// The verification of a volume that stays mounted, with the tasks that
// step the file manager aside around it where it needs that.
class VLLiveVerifyTask : public VLVerifyTask {
public:
    // Null for a mounted volume outside the HFS family and APFS (a
    // mounted exFAT volume cannot be checked live); otherwise what the
    // verification's factory answers, as a live verification.
    static std::shared_ptr<VLLiveVerifyTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    // The first task the file-manager quit (launch) maker gives for the
    // media's children (the media itself without children), or null.
    static std::shared_ptr<VLTask> preVerifyTaskForMedia(const std::shared_ptr<KTMedia>& media);
    static std::shared_ptr<VLTask> postVerifyTaskForMedia(const std::shared_ptr<KTMedia>& media);

    std::string className() const override { return "VLLiveVerifyTask"; }

protected:
    friend class VLTask;
    using VLVerifyTask::VLVerifyTask;
};

// Whether the file manager must be quit before a live verification of the
// volume and launched again after it. No Linux file manager keeps a volume
// in a state that a read-only check has to wait for, so the answer is no
// unless a test sets its own.
using VLFileManagerRelaunchTest = std::function<bool(const std::shared_ptr<KTMedia>& volume)>;
void VLSetVerifySuggestsFileManagerRelaunch(VLFileManagerRelaunchTest test);
bool VLVerifySuggestsFileManagerRelaunch(const std::shared_ptr<KTMedia>& volume);

// Support block tasks "Quit Finder" and "Launch Finder" for a volume where a
// relaunch is suggested, else null. Their blocks only record that they ran:
// there is no file manager to quit on Linux.
std::shared_ptr<VLTask> VLFileManagerQuitTaskForMedia(const std::shared_ptr<KTMedia>& volume);
std::shared_ptr<VLTask> VLFileManagerLaunchTaskForMedia(const std::shared_ptr<KTMedia>& volume);

// The repair and the catalog rebuild: a run that failed after counted
// errors, or failed at all, ends with one closing message at level 10.
class VLFsckChangeTask : public VLTask {
public:
    bool start() override;
    void endAsyncCommand(const ns::Dict& result) override;
    std::string progressDescription() const override;
    std::uint32_t errors() const { return errors_; }

protected:
    explicit VLFsckChangeTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;
    virtual const char* selector() const = 0;
    virtual std::string closingText() const = 0;
    virtual std::string runningText() const = 0;
    std::uint32_t errors_ = 0;
};

class VLRepairTask : public VLFsckChangeTask {
public:
    // A task for a writable volume of the HFS family, exFAT or APFS (not an
    // encrypted APFS volume); null otherwise.
    static std::shared_ptr<VLRepairTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string toolName();

    std::string className() const override { return "VLRepairTask"; }
    std::string name() const override { return toolName(); }
    std::string toolID() const override { return VLRepairToolID; }
    // Only an unmounted volume, or the root volume mounted read-only.
    bool canRun() const override;
    void progressReport(const ns::Dict& report) override;

protected:
    friend class VLTask;
    using VLFsckChangeTask::VLFsckChangeTask;
    const char* selector() const override { return "startFsckRepair:"; }
    std::string closingText() const override;
    std::string runningText() const override;
};

class VLRebuildHFSCatalogTask : public VLFsckChangeTask {
public:
    // A task for a writable HFS+ volume; null otherwise.
    static std::shared_ptr<VLRebuildHFSCatalogTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string toolName();

    std::string className() const override { return "VLRebuildHFSCatalogTask"; }
    std::string name() const override { return toolName(); }
    std::string toolID() const override { return VLRebuildCatalogToolID; }
    // Only an unmounted volume.
    bool canRun() const override;
    void progressReport(const ns::Dict& report) override;

protected:
    friend class VLTask;
    using VLFsckChangeTask::VLFsckChangeTask;
    const char* selector() const override { return "startFsckRebuild:"; }
    std::string closingText() const override;
    std::string runningText() const override;
};
