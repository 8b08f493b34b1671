// VLScanTask: the Physical Check of one device. It sends velmorad's
// "startScan:" (the daemon runs vlscan on the raw device), counts the
// damaged ("BAD"), dubious ("WARN") and recovered ("SPARED") areas the
// daemon reports, posts one warning per area, stops the scan once a
// threshold is passed and, when it ends, posts a summary of the damage as an
// error.
//
//   auto scan = VLScanTask::taskWithMedia(media);    // null: not for this media
//   scan->setSpareBadBlocks(true);                   // before it runs
//   controller->addTaskAndRunNext(scan);
//   ...                                              // after its end:
//   scan->badBlocks(); scan->warnBlocks(); scan->sparedBlocks();
//
// Thresholds: the user default "BadBlockThreshold" (VLOperationDefaults) (the applications
// register 10) bounds the damaged areas, halved for the drive of the root
// volume; the same default, never halved, bounds the dubious and the
// recovered areas. A boot-zone check or a sparing scan stops at the first
// damaged area; a boot-zone check also at the first dubious one.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tasks/task.h"
#include "tasks/task_monitor.h"

namespace ns {
class Error;
}
class VLLogicalScanTask;

inline constexpr char VLPhysicalCheckToolID[] = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";

// The texts and numbers every Physical Check shares (the tool's page and the
// agent's scheduled scan):
// - the user default "BadBlockThreshold" (0 when unset);
std::uint64_t VLScanBadBlockThresholdDefault();
// - a count of the daemon's report as an unsigned value (0 when missing);
std::uint64_t VLScanReportCount(const ns::Value& value);
// - the message of one area the daemon reported ("BAD", "WARN", "SPARED")
//   at its byte offset; nullopt for any other info;
std::optional<std::string> VLScanAreaMessage(const std::string& info, const std::string& item, std::uint64_t offset);
// - the summary of bad damaged areas found by a read-only scan whose
//   threshold is threshold; nullopt when bad is 0.
std::optional<std::string> VLScanDamageSummary(const std::string& item, std::uint64_t bad, std::uint64_t threshold);
// - the counter an area's info adds to (bad, dubious, recovered), or null;
std::uint64_t* VLScanAreaCounter(const std::string& info, std::uint64_t& bad, std::uint64_t& warn,
                                 std::uint64_t& spared);
// - the messages of a stop by the abort rule, of a drive that could not
//   be opened and of any other error of the command (info: the daemon's).
std::string VLScanAbortingMessage(const std::string& item);
std::string VLScanOpenFailureMessage(const std::string& item, const std::string& info);
std::string VLScanHardwareErrorMessage(const std::string& item, const std::string& info);

// The options of a Physical Check, set before it runs: a boot-zone check,
// sparing of damaged areas, an extended (writing) scan, a minimal scan.
class VLScanOptions {
public:
    bool bootZoneCheck() const { return bootZoneCheck_; }
    void setBootZoneCheck(bool on) { bootZoneCheck_ = on; }
    bool spareBadBlocks() const { return spareBadBlocks_; }
    void setSpareBadBlocks(bool on) { spareBadBlocks_ = on; }
    bool extendedScan() const { return extendedScan_; }
    void setExtendedScan(bool on) { extendedScan_ = on; }
    bool minimalScan() const { return minimalScan_; }
    void setMinimalScan(bool on) { minimalScan_ = on; }

protected:
    bool bootZoneCheck_ = false;
    bool spareBadBlocks_ = false;
    bool extendedScan_ = false;
    bool minimalScan_ = false;
};

class VLScanTask : public VLTask, public VLScanOptions {
public:
    // A task for the media, or null when the tool registry does not let the
    // Physical Check run on it.
    static std::shared_ptr<VLScanTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string toolName();
    // The Physical Check of a media as callers queue it: a logical scan whose
    // unmount task reports to delegate (which may be null).
    static std::shared_ptr<VLLogicalScanTask> logicalScanTaskWithMedia(std::shared_ptr<KTMedia> media,
                                                                       std::weak_ptr<VLTaskMonitorDelegate> delegate);
    // Queues a logical scan of the item and, after it, a remount of what is
    // mounted now, on the item's drive controller (on a later pass of the
    // main loop, so that the caller can attach its monitor first). The scan
    // waits for the drive's exclusive claim and keeps the item from being
    // mounted while it runs. Null, with error 45 (ENOTSUP) "Physical Check
    // is not supported on this drive.", when the tool may not run on it.
    static std::shared_ptr<VLLogicalScanTask> beginTaskWithItem(const std::shared_ptr<KTMedia>& item,
                                                                std::weak_ptr<VLTaskMonitorDelegate> delegate,
                                                                ns::Error* error);
    // The error a check that cannot be made for an item reports.
    static ns::Error notSupportedError();
    // Queues task (a check of item, alone or in a group) the way
    // beginTaskWithItem does: the exclusive claim, no mount while it runs,
    // then a remount of what is mounted now; on a later pass of the main loop.
    static void queueCheckOfItem(const std::shared_ptr<VLTask>& task, const std::shared_ptr<KTMedia>& item);

    std::string className() const override { return "VLScanTask"; }
    std::string name() const override { return toolName(); }
    std::string toolID() const override { return VLPhysicalCheckToolID; }
    bool start() override;
    bool canRun() const override;
    // A hook for subclasses that stop for good past a limit of their own.
    virtual bool maximumBadBlockThresholdExceeded() const { return false; }

    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;

    std::uint64_t badBlockThreshold();
    std::uint64_t warningThreshold() const;
    bool shouldAbortScan();
    // Terminates the running scan, then posts the damage summary as an error.
    void abortScan();
    // The summary of the damage found; nullopt when there is nothing to say.
    std::optional<std::string> badBlocksMsg();
    void postBadBlocksMsgAtLevel(int level);
    void postScanMessage(const std::string& text, int level);

    std::string statusDescription() const override;
    std::string progressDescription() const override;
    std::string intentDescription() const override;

    // One synthetic summary for the agent's test-errors window.
    bool supportsMockError() const override { return true; }
    void mockError() override;

    // Counters of the last run (they survive its end; openFailures counts
    // consecutive runs that could not open the device).
    std::uint64_t lastBlock() const { return lastBlock_; }
    std::uint64_t badBlocks() const { return badBlocks_; }
    std::uint64_t badBlocksDelta() const { return badBlocksDelta_; }
    std::uint64_t sparedBlocks() const { return sparedBlocks_; }
    std::uint64_t warnBlocks() const { return warnBlocks_; }
    std::uint64_t openFailures() const { return openFailures_; }

protected:
    friend class VLTask;
    explicit VLScanTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

    std::uint64_t lastBlock_ = 0;
    std::uint64_t badBlocks_ = 0;
    std::uint64_t badBlocksDelta_ = 0;
    std::uint64_t sparedBlocks_ = 0;
    std::uint64_t warnBlocks_ = 0;
    std::uint64_t openFailures_ = 0;

private:
    std::uint64_t thresholdDefault() const;
};

// VLLogicalScanTask: the Physical Check of a media as a whole. It unmounts
// the media's volumes first when the scan needs that (a sparing or extended
// scan must; a read-only scan tries, and scans anyway when it cannot), then
// runs one VLScanTask per device behind the media, sums their progress by
// device size and posts their messages as its own. It ends when the last of
// these subtasks has terminated.
//
// Devices: a scan that writes covers the media itself; a read-only scan of a
// logical device (a volume built on other devices) covers the physical
// stores behind it, each queued on its own drive's controller (the whole
// disk when that disk holds no volume of the user); a read-only scan of a
// whole disk covers its physical stores; anything else covers the media.
class VLLogicalScanTask : public VLTask, public VLScanOptions, public VLTaskMonitorDelegate {
public:
    static std::shared_ptr<VLLogicalScanTask> taskWithMedia(std::shared_ptr<KTMedia> media);

    std::string className() const override { return "VLLogicalScanTask"; }
    std::string name() const override { return VLScanTask::toolName(); }
    std::string toolID() const override { return VLPhysicalCheckToolID; }
    bool writeAccessRequired() const { return spareBadBlocks_ || extendedScan_; }
    // Always true: unmounts first or scans at once.
    bool start() override;
    // Makes and starts the scan tasks.
    void startScan();
    // Makes task a support task this one waits for and follows.
    void addTask(const std::shared_ptr<VLTask>& task);
    // Terminates every subtask; the last to go ends this task.
    void stop() override;
    std::string progressDescription() const override;
    std::string intentDescription() const override { return progressDescription(); }

    // What the subtasks report.
    void taskProgress(const ns::Notification& n) override;
    void taskMessage(const ns::Notification& n) override;
    void taskDidTerminate(const ns::Notification& n) override;

    // The subtasks not terminated yet.
    const std::vector<std::shared_ptr<VLTask>>& subtasks() const { return subtasks_; }
    std::uint64_t totalSize() const { return totalSize_; }
    bool scanDidRun() const { return scanDidRun_; }
    // Receives the unmount task's notifications through a default monitor.
    void setTaskDelegate(std::weak_ptr<VLTaskMonitorDelegate> delegate) { taskDelegate_ = std::move(delegate); }

protected:
    friend class VLTask;
    explicit VLLogicalScanTask(std::shared_ptr<KTMedia> media) : VLTask(std::move(media)) {}
    void commonInit() override;

private:
    // The last subtask has gone: the run ends (or its stop completes).
    void subtasksDidEnd();

    std::vector<std::shared_ptr<VLTask>> subtasks_;
    std::uint64_t totalSize_ = 0;
    // The share of totalSize_ that scans already gone covered (in bytes).
    double endedSize_ = 0;
    bool scanDidRun_ = false;
    std::weak_ptr<VLTaskMonitorDelegate> taskDelegate_;
};
