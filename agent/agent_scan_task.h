// VLAgentScanTask: the agent's background Physical Check of one drive. It
// sends the same "startScan:" as the tool's page (read-only: no sparing, no
// extended or boot-zone scan) but spreads the scan over many idle periods:
//
// - the position reached ("ScanLastBlock") and the damaged areas found
//   ("ScanBadBlocks") are kept per drive across launches, so a scan that
//   was suspended, or ended with an error, resumes at the stored block;
// - a run that finds too much new damage (the "BadBlockThreshold" default,
//   halved for the drive of the root volume, or that many dubious or
//   recovered areas) stops itself and is due again after 3 days, judging
//   only damage beyond what it had; after three such stops ("ScanAborts")
//   it runs to its end unless more than 14 new damaged areas appear;
// - a complete scan is due again after 30 days and starts over from block
//   0; a stored position more than 30 days old is dropped at the next
//   reload;
// - 50 stored damaged areas disable the task on that drive for good
//   ("Disabled", "The drive is in critical condition.").
//
// A run that cannot open the drive says so at level 3 the first time and
// at level 2 the second; the retries every 60 s after that stay silent
// until a run opens the drive again. A hardware error is said once for as
// long as the same error repeats.
//
//   auto task = VLAgentScanTask::taskWithMedia(disk);   // null: not for it
//   if (task && task->canRun()) task->run();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "agent/scheduled_task.h"
#include "tasks/operations/scan_task.h"

class VLAgentScanTask : public VLScheduledTask, public VLScanOptions {
public:
    // Stored damaged areas from which the task never runs again.
    static constexpr std::uint64_t kPermanentBadBlockLimit = 50;
    // Stops of a run by the abort rule before the rule needs severe damage.
    static constexpr std::uint32_t kMaximumAborts = 3;
    // New damaged areas that stop a run even after kMaximumAborts stops.
    static constexpr std::uint64_t kSevereDamage = 14;
    static constexpr double kCompleteInterval = 2592000;
    static constexpr double kDamagedInterval = 259200;
    static constexpr double kResumeInterval = 60;

    // A task for the media, or null when the Physical Check may not run on it.
    static std::shared_ptr<VLAgentScanTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);

    std::string className() const override { return "VLAgentScanTask"; }
    std::string name() const override { return VLScanTask::toolName(); }
    std::string toolID() const override { return VLPhysicalCheckToolID; }

    double runInterval() const override;
    bool canRun() const override;
    bool maximumBadBlockThresholdExceeded() const;
    bool start() override;
    void progressReport(const ns::Dict& report) override;
    void endAsyncCommand(const ns::Dict& result) override;
    void persistenceChanged() override;

    // All counters to 0 and the stored scan state removed.
    void resetState();
    std::uint64_t badBlockThreshold() const;
    std::uint64_t warningThreshold() const;
    bool shouldAbortScan();
    // Counts the stop, suspends the run, moves the date by runInterval and
    // posts the damage summary.
    void abortScan();
    std::optional<std::string> badBlocksMsg() const;
    void postScanMessage(const std::string& text, int level);

    std::string statusDescription() const override;
    std::string progressDescription() const override;
    // One synthetic damage summary for the agent's test-errors window.
    void mockError();

    std::uint64_t lastBlock() const { return lastBlock_; }
    std::uint64_t badBlocks() const { return badBlocks_; }
    std::uint64_t badBlocksDelta() const { return badBlocksDelta_; }
    std::uint64_t sparedBlocks() const { return sparedBlocks_; }
    std::uint64_t warnBlocks() const { return warnBlocks_; }
    std::uint64_t openFailures() const { return openFailures_; }
    std::uint32_t storedAborts() const;

protected:
    friend class VLTask;
    explicit VLAgentScanTask(std::shared_ptr<KTMedia> media) : VLScheduledTask(std::move(media)) {}
    void commonInit() override;

private:
    std::uint64_t blockCount() const;
    std::uint64_t storedCount(const std::string& key) const;

    std::uint64_t lastBlock_ = 0;
    std::uint64_t badBlocks_ = 0;
    std::uint64_t badBlocksDelta_ = 0;
    std::uint64_t sparedBlocks_ = 0;
    std::uint64_t warnBlocks_ = 0;
    std::uint64_t openFailures_ = 0;
    // The hardware error said last (its "info"); cleared by a run that
    // opens the drive and ends otherwise.
    std::optional<std::string> lastHardwareError_;
    // The running command is being stopped by the abort rule.
    bool stoppedByAbortRule_ = false;
};
