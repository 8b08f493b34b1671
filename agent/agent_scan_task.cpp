/*
 * Runs a drive scan in pieces, keeping its position and damage count in the task's persistent
 * store. persistenceChanged loads that state, start sends the daemon a request from the stored
 * block, progressReport moves the position and counts damage, and endAsyncCommand decides whether
 * the scan is complete or to be resumed. When shouldAbortScan finds too much damage, abortScan
 * suspends the run and sets the next date itself. The counters in memory and their stored copies
 * must change together, because runInterval reads the former and canRun the latter.
 */
#include "agent/agent_scan_task.h"

#include <algorithm>
#include <limits>
#include <random>

#include "base/utilities.h"
#include "media/media.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

constexpr char kLastBlockKey[] = "ScanLastBlock";
constexpr char kBadBlocksKey[] = "ScanBadBlocks";
constexpr char kLastProgressKey[] = "ScanLastProgress";
constexpr char kAbortsKey[] = "ScanAborts";

// A saved position older than this (from its last progress, else from the
// run date) is dropped.
constexpr double kStateLifetime = 2592000;

// Registered while the program's static objects are set up, so the class can be made by name. The
// factory passes on the null of taskWithMedia for a drive the check may not run on.
const VLTaskClassRegistration registration({"VLAgentScanTask", "Physical Check", "", [](const std::shared_ptr<KTMedia>& m) {
                                                 return std::static_pointer_cast<VLTask>(
                                                     VLAgentScanTask::taskWithMedia(m));
                                             },
                                             true});

std::string checkingText(const std::string& item)
{
    return VLSingleUserDots(VLFormat(VLLocalized("Checking %@…"), {item}));
}

} // namespace

std::shared_ptr<VLAgentScanTask> VLAgentScanTask::taskWithMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!media || !VLToolRegistry::canToolRunOnMedia(VLPhysicalCheckToolID, media)) return nullptr;
    return VLTask::create<VLAgentScanTask>(media);
}

void VLAgentScanTask::commonInit()
{
    VLScheduledTask::commonInit();
    setFlags(vltask::kHighImpact | vltask::kNoFailureMessage);
}

std::uint64_t VLAgentScanTask::blockCount() const { return media() ? media()->devBlockCount() : 0; }

std::uint64_t VLAgentScanTask::storedCount(const std::string& key) const
{
    // Reading the store only caches the item's identifier.
    auto& self = const_cast<VLAgentScanTask&>(*this);
    return VLScanReportCount(self.persistentValueForKey(key));
}

std::uint32_t VLAgentScanTask::storedAborts() const
{
    // Clamped rather than cut: a stored 4294967296 would otherwise become 0 and give the drive its
    // early stops back.
    const std::uint64_t aborts = storedCount(kAbortsKey);
    return aborts > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                                : static_cast<std::uint32_t>(aborts);
}

// --- schedule -----------------------------------------------------------------------

double VLAgentScanTask::runInterval() const
{
    // Damage is judged before position, so a damaged drive waits 3 days even in mid-scan. Of 1000
    // blocks, position 400 gives 60 s, while 999 and 1000 give 30 days. Adding 1 on the left
    // avoids a subtraction that would wrap for a block count of 0.
    if (badBlocks_ >= badBlockThreshold()) return kDamagedInterval;
    if (lastBlock_ + 1 < blockCount()) return kResumeInterval;
    return kCompleteInterval;
}

bool VLAgentScanTask::maximumBadBlockThresholdExceeded() const
{
    // Reads the store, not badBlocks_, so the answer does not depend on persistenceChanged having
    // loaded the counters.
    return storedCount(kBadBlocksKey) >= kPermanentBadBlockLimit;
}

bool VLAgentScanTask::canRun() const
{
    if (maximumBadBlockThresholdExceeded()) return false;
    return VLScheduledTask::canRun();
}

std::uint64_t VLAgentScanTask::badBlockThreshold() const
{
    // The agent never sets the boot-zone or sparing options (those stop at
    // the first damaged area).
    if (bootZoneCheck_ || spareBadBlocks_) return 1;
    const std::uint64_t threshold = VLScanBadBlockThresholdDefault();
    // The shift halves and rounds down: 20 becomes 10, 15 becomes 7. The limit for dubious and
    // recovered areas in warningThreshold is not halved.
    return media() && media()->containsBoot() ? threshold >> 1 : threshold;
}

std::uint64_t VLAgentScanTask::warningThreshold() const
{
    return bootZoneCheck_ ? 1 : VLScanBadBlockThresholdDefault();
}

// --- the stored state -----------------------------------------------------------------

void VLAgentScanTask::resetState()
{
    lastBlock_ = 0;
    badBlocks_ = 0;
    badBlocksDelta_ = 0;
    sparedBlocks_ = 0;
    warnBlocks_ = 0;
    openFailures_ = 0;
    // An empty value removes the key. The abort count goes too, so the next pass over the drive
    // has its early stops again.
    for (const char* key : {kLastBlockKey, kBadBlocksKey, kLastProgressKey, kAbortsKey})
        setPersistentValue(ns::Value(), key);
}

void VLAgentScanTask::persistenceChanged()
{
    // During a run the counters in memory are the current ones, so the store is not read back over
    // them.
    if (running()) {
        KTLogWarning("Scan: %s persistence changed while running.", itemName().c_str());
    } else {
        badBlocksDelta_ = 0;
        sparedBlocks_ = 0;
        warnBlocks_ = 0;
        lastBlock_ = storedCount(kLastBlockKey);
        badBlocks_ = storedCount(kBadBlocksKey);
    }
    VLScheduledTask::persistenceChanged();
    // At position 0 there is nothing to resume, hence nothing that could expire.
    if (running() || lastBlock_ == 0) return;
    const ns::Date current = now();
    const std::optional<ns::Date> progressed = persistentValueForKey(kLastProgressKey).date();
    // A run's end removes the last progress date, so the run date stands in for it. With neither
    // date the position counts as infinitely old and is dropped.
    const ns::Date from = progressed ? *progressed : runDate().value_or(distantPast());
    if (from.addingTimeInterval(kStateLifetime) < current) {
        resetState();
        KTLogInfo("Scan: %s state expired.", itemName().c_str());
        rescheduleRunAfterInterval(1);
    } else if (runDate() && *runDate() > current.addingTimeInterval(runInterval())) {
        KTLogInfo("Scan: %s reset spurious run date %s", itemName().c_str(),
                  ns::Value(*runDate()).description().c_str());
        rescheduleRunAfterInterval(60);
    }
}

// --- a run --------------------------------------------------------------------------

bool VLAgentScanTask::start()
{
    if (!media()) return false;
    stoppedByAbortRule_ = false;
    const std::uint64_t blocks = blockCount();
    badBlocksDelta_ = 0;
    // A run after a stop for damage judges only the damage that is new.
    if (lastBlock_ < blocks && badBlocks_ >= badBlockThreshold()) badBlocksDelta_ = badBlocks_;
    // A completed scan leaves the position at the block count, so this is also the normal way a
    // new pass gets back to block 0.
    if (lastBlock_ >= blocks) {
        KTLogInfo("Scan: reset %s due to an invalid last block. (last=%s, media=%s)", media()->displayName().c_str(),
                  std::to_string(lastBlock_).c_str(), std::to_string(blocks).c_str());
        resetState();
    }
    // Built after the reset above, so that "block" is the position the scan really starts from.
    const ns::Dict request{{"dev", media()->bsdName()},
                           {"block", lastBlock_},
                           {"spareBlks", spareBadBlocks_},
                           {"extScan", extendedScan_},
                           {"bootScan", bootZoneCheck_},
                           {"minimalCheck", minimalScan_},
                           {"lowpri", media()->containsMountedVolumes()},
                           {"killSafe", !spareBadBlocks_ && !extendedScan_}};
    setCid(VLTaskDaemonChannel()->startCommand("startScan:", request, shared_from_this()));
    // A command id of -1 means that the command was not started.
    return cid() != -1;
}

std::optional<std::string> VLAgentScanTask::badBlocksMsg() const
{
    return VLScanDamageSummary(itemName(), badBlocks_, badBlockThreshold());
}

void VLAgentScanTask::postScanMessage(const std::string& text, int level)
{
    // The drive's storage description joins the message once the disk
    // model provides one; until then the message stands alone.
    postMessage(text, level);
}

bool VLAgentScanTask::shouldAbortScan()
{
    // The counts are unsigned; a count below the baseline gives 0 instead of wrapping to a huge
    // number.
    const std::uint64_t fresh = badBlocks_ >= badBlocksDelta_ ? badBlocks_ - badBlocksDelta_ : 0;
    const std::uint64_t warnings = warningThreshold();
    if (fresh < badBlockThreshold() && sparedBlocks_ < warnings && warnBlocks_ < warnings) return false;
    const std::uint32_t aborts = storedAborts();
    // With a threshold of 10, the first three runs to find 10 new areas stop there. After three
    // stored aborts the same 10 no longer stop a run, but the 15th does.
    if (fresh > kSevereDamage || aborts < kMaximumAborts) return true;
    KTLogInfo("Scan: Max aborts reached for %s. (%u)", media() ? media()->displayName().c_str() : "",
              static_cast<unsigned>(aborts));
    return false;
}

void VLAgentScanTask::abortScan()
{
    // Widened to 64 bits before adding, so the largest count cannot wrap to 0.
    setPersistentValue(ns::Value(std::uint64_t{storedAborts()} + 1), kAbortsKey);
    // Set before suspend, because endAsyncCommand uses it to recognise the end of this stop and
    // leave the date set below alone.
    stoppedByAbortRule_ = true;
    suspend();
    rescheduleRunAfterInterval(runInterval());
    if (const auto text = badBlocksMsg()) postScanMessage(*text, 10);
}

void VLAgentScanTask::progressReport(const ns::Dict& report)
{
    // Tests the flag, not running(): a report that comes in during a stop still moves the position
    // and the counts, and only the abort check further down is held back.
    if (reportIsForAnotherRun(report) || !(flags() & vltask::kRunning)) {
        VLScheduledTask::progressReport(report);
        return;
    }
    const std::string info = report.get("info").stringValue();
    const bool area = info == "BAD" || info == "WARN" || info == "SPARED";
    std::uint64_t current = VLScanReportCount(report.get("current"));
    // An area's report names the block it examined; the scan goes on after
    // it (a run that resumed there would find the same area again and
    // count it twice).
    if (area && current != 0) current = std::min(current + 1, std::max(blockCount(), current));
    // A block of 0 is taken as unusable, and the stored position stays as it was.
    if (current != 0) {
        // Stored at each report, so a run cut short at any moment loses no more than the blocks
        // since the last one.
        lastBlock_ = current;
        setPersistentValue(ns::Value(lastBlock_), kLastBlockKey);
        setPersistentValue(ns::Value(now()), kLastProgressKey);
    } else {
        KTLogWarning("Bad scan progress block: %s", ns::Value(report).description().c_str());
    }
    if (report.contains("info")) {
        if (auto* counter = VLScanAreaCounter(info, badBlocks_, warnBlocks_, sparedBlocks_)) ++*counter;
        // Only damaged areas are stored; the dubious and recovered ones are counted in memory
        // alone.
        if (info == "BAD") setPersistentValue(ns::Value(badBlocks_), kBadBlocksKey);
        if (const auto text = VLScanAreaMessage(info, itemName(), VLScanReportCount(report.get("addr"))))
            postScanMessage(*text, 3);
        // A report that arrives while a stop is under way stops nothing.
        if (running() && shouldAbortScan()) {
            postScanMessage(VLScanAbortingMessage(itemName()), 2);
            abortScan();
        }
    }
    VLScheduledTask::progressReport(report);
}

void VLAgentScanTask::endAsyncCommand(const ns::Dict& result)
{
    // Another run's late end, the end of a stop under way (a suspension or
    // the abort rule, which posted its summary already) or of a refused
    // start: the base's handling alone.
    if (reportIsForAnotherRun(result) || !running()) {
        // The abort rule has set the next date already; the end of its stop
        // must not move it to the error interval.
        if (stoppedByAbortRule_ && !reportIsForAnotherRun(result))
            VLTask::endAsyncCommand(result);
        else
            VLScheduledTask::endAsyncCommand(result);
        return;
    }
    if (const auto text = badBlocksMsg()) postScanMessage(*text, 10);
    const std::uint64_t failures = openFailures_;
    // Cleared up front and set again only for a drive that could not be opened, so any other end
    // starts that count afresh.
    openFailures_ = 0;
    setPersistentValue(ns::Value(), kLastProgressKey);
    if (result.get("error").stringValue().empty()) {
        lastHardwareError_.reset();
        // Set before the base handles the end, so that runInterval already answers for a complete
        // scan, not the 60 s of an unfinished one.
        lastBlock_ = blockCount();
        setPersistentValue(ns::Value(lastBlock_), kLastBlockKey);
        VLScheduledTask::endAsyncCommand(result);
        return;
    }
    // The position is kept: the next run resumes there. A retry every 60 s
    // says what went wrong only when that changes.
    const std::string info = result.get("info").stringValue();
    if (result.get("not_started").boolValue(false)) {
        lastHardwareError_.reset();
        openFailures_ = failures + 1;
        // The level also goes into the copied result for the base, so its handling sees the same
        // level as the message, even for the retries that post none.
        const int level = openFailures_ == 1 ? 3 : 2;
        if (openFailures_ <= 2)
            postMessage(VLScanOpenFailureMessage(itemName(), info), level,
                        ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
        ns::Dict passed = result;
        passed.set(VLTaskMessageLevelKey, level);
        VLScheduledTask::endAsyncCommand(passed);
        return;
    }
    // An empty optional differs from every string, so the first error is posted even when its text
    // is empty.
    if (lastHardwareError_ != info)
        postScanMessage(VLScanHardwareErrorMessage(itemName(), info), 3);
    lastHardwareError_ = info;
    VLScheduledTask::endAsyncCommand(result);
}

// --- texts ----------------------------------------------------------------------------

std::string VLAgentScanTask::statusDescription() const
{
    if (maximumBadBlockThresholdExceeded()) return VLLocalized("Disabled");
    if (running()) return checkingText(itemName());
    return VLScheduledTask::statusDescription();
}

std::string VLAgentScanTask::progressDescription() const
{
    if (maximumBadBlockThresholdExceeded()) return VLLocalized("The drive is in critical condition.");
    const std::uint64_t blocks = blockCount();
    // Block 250 of 1000 gives 0.25. At 0 or at the end there is no partial position, and the
    // base's text is used.
    if (lastBlock_ > 0 && lastBlock_ < blocks) {
        if (bootZoneCheck_) return {};
        return VLPercentText(static_cast<double>(lastBlock_) / static_cast<double>(blocks));
    }
    return VLScheduledTask::progressDescription();
}

// Posts a summary for a random count of 1 to 12 areas. Neither the counters nor the store are
// touched, so the schedule of the real task stays as it is.
void VLAgentScanTask::mockError()
{
    static std::mt19937 random{std::random_device{}()};
    const std::uint64_t count = std::uniform_int_distribution<std::uint64_t>(1, 12)(random);
    const auto text = VLScanDamageSummary(itemName(), count, badBlockThreshold());
    postMessage(text.value_or(""), 3,
                ns::Dict{{"VLTaskMessageSynthesized", "mockBadBlock"},
                         {VLTaskMessageSystemHealthWeightKey, 0.0},
                         {"VLTaskMessageMoreInformation", ""},
                         {"force", true}});
}
