/*
 * Measures the speed of a media through the daemon's "startSpeedTest:" command and keeps the
 * figures for comparison with a later test. Reports replace sample_ while the test runs, and a
 * clean end stores the last one under kLastResults. The previous...Results() methods read that
 * stored value back, so after a successful end they return the test that has just finished.
 */
#include "tasks/operations/speed_test_task.h"

#include "media/media.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

constexpr char kLastResults[] = "SpeedLastResults";

} // namespace

VLSpeedTestResults::VLSpeedTestResults(const ns::Dict& sample, const std::string& prefix)
{
    // The prefix selects one set of figures from a sample: with "r", the key "max" is read as
    // "rmax". A missing figure becomes 0.
    auto field = [&](const char* key) { return sample.uint64(prefix + key).value_or(0); };
    raw_ = field("raw");
    median_ = field("median");
    mean_ = field("mean");
    standardDeviation_ = field("pstdd");
    min_ = field("min");
    max_ = field("max");
}

std::shared_ptr<VLSpeedTestTask> VLSpeedTestTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    return VLTask::create<VLSpeedTestTask>(std::move(media));
}

std::string VLSpeedTestTask::toolName() { return VLToolRegistry::nameOfTool(VLSpeedToolID); }

void VLSpeedTestTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished | vltask::kNamesFromVolume, vltask::kMaySuspend);
}

bool VLSpeedTestTask::start()
{
    // Reset before the first return, so that figures of an earlier run cannot be taken for this
    // one's.
    samples_ = 0;
    sample_ = ns::Dict{};
    if (!media()) return false;
    const std::string mountPath = media()->dataDirectory();
    // Writing is measured only in a writable volume; a drive is only read.
    const ns::Dict request = !mountPath.empty() && media()->isWritable() ? ns::Dict{{"mountpath", mountPath}}
                                                                          : ns::Dict{{"dev", media()->bsdName()}};
    setCid(VLTaskDaemonChannel()->startCommand("startSpeedTest:", request, shared_from_this()));
    return cid() != -1;
}

void VLSpeedTestTask::progressReport(const ns::Dict& report)
{
    // "rmax" marks a report that carries figures. Each one replaces the last whole, with no
    // summing here, and reports of another run or after the end are not counted.
    if (report.contains("rmax") && !reportIsForAnotherRun(report) && (flags() & vltask::kRunning)) {
        sample_ = report;
        ++samples_;
    }
    VLTask::progressReport(report);
}

void VLSpeedTestTask::endAsyncCommand(const ns::Dict& result)
{
    // Must come first: a refused start has no result to store.
    if (VLTakeRefusedStart(*this, result)) return;
    // Only a test that ran to its end is a result to compare the next with:
    // the figures of one that failed half-way are not stored.
    if (sample_.contains("rmax") && running() && !reportIsForAnotherRun(result) &&
        result.get("error").stringValue().empty()) {
        // Only the sample itself: the daemon's bookkeeping keys stay out.
        ns::Dict stored = sample_;
        // Removed from the copy, so sample_ itself keeps the report as it came.
        stored.remove("$uid$");
        stored.remove("cmdserial");
        setPersistentValue(stored, kLastResults);
    }
    // Called last, because the test above needs the state of the run before the base class handles
    // its end.
    VLTask::endAsyncCommand(result);
}

std::optional<VLSpeedTestResults> VLSpeedTestTask::previousReadResults()
{
    const ns::Value value = persistentValueForKey(kLastResults);
    // Without a stored dictionary, as before the first completed test, there is nothing to compare
    // with.
    if (!value.dictPtr()) return std::nullopt;
    return VLSpeedTestResults::readResults(*value.dictPtr());
}

std::optional<VLSpeedTestResults> VLSpeedTestTask::previousWriteResults()
{
    const ns::Value value = persistentValueForKey(kLastResults);
    if (!value.dictPtr()) return std::nullopt;
    return VLSpeedTestResults::writeResults(*value.dictPtr());
}

std::string VLSpeedTestTask::progressDescription() const
{
    return VLFormat(VLLocalized("Testing %@…"), {itemName()});
}
