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

#include "tasks/task.h"

inline constexpr char VLPhysicalCheckToolID[] = "09CF171A-391F-4DDD-BAA5-1E35737A3D1E";

class VLScanTask : public VLTask {
public:
    // A task for the media, or null when the tool registry does not let the
    // Physical Check run on it.
    static std::shared_ptr<VLScanTask> taskWithMedia(std::shared_ptr<KTMedia> media);
    static std::string toolName();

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
    void mockError();

    // Counters of the last run (they survive its end; openFailures counts
    // consecutive runs that could not open the device).
    std::uint64_t lastBlock() const { return lastBlock_; }
    std::uint64_t badBlocks() const { return badBlocks_; }
    std::uint64_t badBlocksDelta() const { return badBlocksDelta_; }
    std::uint64_t sparedBlocks() const { return sparedBlocks_; }
    std::uint64_t warnBlocks() const { return warnBlocks_; }
    std::uint64_t openFailures() const { return openFailures_; }

    // Options, set before the task runs.
    bool bootZoneCheck() const { return bootZoneCheck_; }
    void setBootZoneCheck(bool on) { bootZoneCheck_ = on; }
    bool spareBadBlocks() const { return spareBadBlocks_; }
    void setSpareBadBlocks(bool on) { spareBadBlocks_ = on; }
    bool extendedScan() const { return extendedScan_; }
    void setExtendedScan(bool on) { extendedScan_ = on; }
    bool minimalScan() const { return minimalScan_; }
    void setMinimalScan(bool on) { minimalScan_ = on; }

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

    bool bootZoneCheck_ = false;
    bool spareBadBlocks_ = false;
    bool extendedScan_ = false;
    bool minimalScan_ = false;
};
