#include "tasks/operations/scan_task.h"

#include <random>

#include "base/utilities.h"
#include "media/KTMedia.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

// "Checking %@…", with three dots on a single-user boot when asked.
std::string checkingText(const std::string& item, bool plainDotsWhenMinimal)
{
    const std::string text = VLFormat(VLLocalized("Checking %@…"), {item});
    return plainDotsWhenMinimal ? VLSingleUserDots(text) : text;
}

// A number of the daemon's report as an unsigned 64-bit value (0 when it is
// missing or not a number).
std::uint64_t unsignedOf(const ns::Value& value)
{
    if (const auto n = value.uint64()) return *n;
    const double real = value.doubleValue(0);
    return real > 0 ? static_cast<std::uint64_t>(real) : 0;
}

} // namespace

std::shared_ptr<VLScanTask> VLScanTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media || !VLToolRegistry::canToolRunOnMedia(VLPhysicalCheckToolID, media)) return nullptr;
    return VLTask::create<VLScanTask>(std::move(media));
}

std::string VLScanTask::toolName() { return VLToolRegistry::nameOfTool(VLPhysicalCheckToolID); }

void VLScanTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kHighImpact | vltask::kNamesFromVolume | vltask::kTerminateWhenFinished |
                 vltask::kNoFailureMessage,
             vltask::kMaySuspend);
}

bool VLScanTask::canRun() const
{
    if (maximumBadBlockThresholdExceeded()) return false;
    return VLTask::canRun();
}

bool VLScanTask::start()
{
    // The area counts belong to this run; only the count of consecutive
    // runs that could not open the device goes on.
    lastBlock_ = 0;
    badBlocks_ = 0;
    badBlocksDelta_ = 0;
    sparedBlocks_ = 0;
    warnBlocks_ = 0;
    if (!media()) return false;
    const ns::Dict request{{"dev", media()->bsdName()},
                           {"block", lastBlock_},
                           {"spareBlks", spareBadBlocks_},
                           {"extScan", extendedScan_},
                           {"bootScan", bootZoneCheck_},
                           {"minimalCheck", minimalScan_},
                           {"lowpri", media()->containsMountedVolumes()},
                           // A scan that only reads may be killed outright.
                           {"killSafe", !spareBadBlocks_ && !extendedScan_}};
    setCid(VLTaskDaemonChannel()->startCommand("startScan:", request, shared_from_this()));
    return cid() != -1;
}

std::uint64_t VLScanTask::thresholdDefault() const
{
    const auto value = VLOperationDefaults()->integerForKey("BadBlockThreshold", 0);
    return static_cast<std::uint64_t>(value);
}

std::uint64_t VLScanTask::badBlockThreshold()
{
    if (bootZoneCheck_ || spareBadBlocks_) return 1;
    const std::uint64_t threshold = thresholdDefault();
    return media() && media()->containsBoot() ? threshold >> 1 : threshold;
}

std::uint64_t VLScanTask::warningThreshold() const { return bootZoneCheck_ ? 1 : thresholdDefault(); }

bool VLScanTask::shouldAbortScan()
{
    const std::uint64_t warnings = warningThreshold();
    // The delta is never above the count it was carried over from; a
    // subclass that set it higher counts no bad blocks.
    const std::uint64_t counted = badBlocks_ >= badBlocksDelta_ ? badBlocks_ - badBlocksDelta_ : 0;
    return counted >= badBlockThreshold() || sparedBlocks_ >= warnings || warnBlocks_ >= warnings;
}

void VLScanTask::abortScan()
{
    terminate();
    postBadBlocksMsgAtLevel(10);
}

std::optional<std::string> VLScanTask::badBlocksMsg()
{
    const std::string item = itemName();
    if (spareBadBlocks_ || extendedScan_) {
        const std::uint64_t warnings = warningThreshold();
        if (badBlocks_ == 0 && sparedBlocks_ < warnings && warnBlocks_ < warnings) return std::nullopt;
        return VLFormat(
            VLLocalized("%@ has critical failures. The drive should be backed up and replaced as soon as possible."),
            {item});
    }
    if (badBlocks_ == 0) return std::nullopt;
    if (badBlocks_ >= badBlockThreshold())
        return VLFormat(VLLocalized("%@ contains a significant number of damaged areas. The drive should be backed "
                                    "up and replaced as soon as possible."),
                        {item});
    if (badBlocks_ == 1)
        return VLFormat(VLLocalized("%@ contains a damaged area. The drive should be backed up and erased (using "
                                    "zeros) as soon as possible."),
                        {item});
    return VLFormat(VLLocalized("%@ contains %@ damaged areas. The drive should be backed up and erased (using "
                                "zeros) as soon as possible."),
                    {item, VLCountText(badBlocks_)});
}

void VLScanTask::postBadBlocksMsgAtLevel(int level)
{
    if (const auto text = badBlocksMsg()) postScanMessage(*text, level);
}

void VLScanTask::postScanMessage(const std::string& text, int level)
{
    // The drive's storage description joins the message once the disk
    // model provides one; until then the message stands alone.
    postMessage(text, level);
}

void VLScanTask::progressReport(const ns::Dict& report)
{
    if (reportIsForAnotherRun(report) || !(flags() & vltask::kRunning)) {
        VLTask::progressReport(report);
        return;
    }
    const std::uint64_t current = unsignedOf(report.get("current"));
    if (current != 0)
        lastBlock_ = current;
    else
        KTLogWarning("Bad scan progress block: %s", ns::Value(report).description().c_str());
    if (report.contains("info")) {
        const std::string info = report.get("info").stringValue();
        const std::string offset = VLCountText(unsignedOf(report.get("addr")));
        const char* text = nullptr;
        if (info == "BAD") {
            ++badBlocks_;
            text = "A damaged physical area was found on %@. (Offset %@.)";
        } else if (info == "WARN") {
            ++warnBlocks_;
            text = "A dubious physical area was found on %@. (Offset %@.)";
        } else if (info == "SPARED") {
            ++sparedBlocks_;
            text = "A damaged physical area was recovered on %@. (Offset %@.)";
        }
        if (text) postScanMessage(VLFormat(VLLocalized(text), {itemName(), offset}), 3);
        // Only a running scan is stopped: a report that arrives while the
        // stop is under way must not post the summary a second time.
        if (running() && shouldAbortScan()) {
            postScanMessage(VLFormat(VLLocalized("Aborting check of %@ due to a significant number of critical "
                                                 "failures."),
                                     {itemName()}),
                            2);
            abortScan();
        }
    }
    VLTask::progressReport(report);
}

void VLScanTask::endAsyncCommand(const ns::Dict& result)
{
    if (reportIsForAnotherRun(result)) {
        VLTask::endAsyncCommand(result);
        return;
    }
    // velmorad refused the command: the check failed without running.
    if (isEndOfRefusedStart(result)) {
        postScanMessage(VLFormat(VLLocalized("A possible hardware error was encountered while checking %@. (%@)"),
                                 {itemName(), result.get("info").stringValue()}),
                        3);
        recordRefusedStart(result);
        return;
    }
    // A scan being stopped (by the user, or by abortScan, which already
    // posted the summary) ends without its end handling.
    if (!running()) {
        VLTask::endAsyncCommand(result);
        return;
    }
    postBadBlocksMsgAtLevel(10);
    const std::uint64_t failures = openFailures_;
    openFailures_ = 0;
    if (result.get("error").stringValue().empty()) {
        VLTask::endAsyncCommand(result);
        return;
    }
    const std::string info = result.get("info").stringValue();
    if (result.get("not_started").boolValue(false)) {
        openFailures_ = failures + 1;
        postMessage(VLFormat(VLLocalized("%@ could not be opened. (%@)"), {itemName(), info}), 3,
                    ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
        ns::Dict warned = result;
        warned.set(VLTaskMessageLevelKey, 3);
        VLTask::endAsyncCommand(warned);
        return;
    }
    postScanMessage(
        VLFormat(VLLocalized("A possible hardware error was encountered while checking %@. (%@)"), {itemName(), info}),
        3);
    VLTask::endAsyncCommand(result);
}

std::string VLScanTask::statusDescription() const
{
    if (running()) return checkingText(itemName(), true);
    return VLTask::statusDescription();
}

std::string VLScanTask::progressDescription() const
{
    const std::uint64_t blocks = media() ? media()->devBlockCount() : 0;
    if (lastBlock_ == 0 || lastBlock_ >= blocks) return VLTask::progressDescription();
    if (bootZoneCheck_) return checkingText(itemName(), false);
    return VLFormat(VLLocalized("Checking %@… %@ complete."),
                    {itemName(), VLPercentText(static_cast<double>(lastBlock_) / static_cast<double>(blocks))});
}

std::string VLScanTask::intentDescription() const { return checkingText(itemName(), false); }

void VLScanTask::mockError()
{
    static std::mt19937 random{std::random_device{}()};
    badBlocks_ = std::uniform_int_distribution<std::uint64_t>(1, 12)(random);
    const auto text = badBlocksMsg();
    badBlocks_ = 0;
    postMessage(text.value_or(""), 3,
                ns::Dict{{"VLTaskMessageSynthesized", "mockBadBlock"},
                         {VLTaskMessageSystemHealthWeightKey, 0.0},
                         {"VLTaskMessageMoreInformation", ""},
                         {"force", true}});
}
