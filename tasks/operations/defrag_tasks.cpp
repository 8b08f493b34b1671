/*
 * Runs defragmentation and fragmentation measuring as commands on the daemon channel. In both
 * tasks start sends one request, passes the task along with it and keeps the command id;
 * progressReport then turns the dictionaries that arrive into texts, messages or handler calls and
 * normally passes them on to VLTask. The options are read when start builds its request, so they
 * must be set before it. The scale is read again for file reports, so changing it during a run
 * would make the block ranges disagree with the request.
 */
#include "tasks/operations/defrag_tasks.h"

#include <exception>
#include <random>

#include "base/utilities.h"
#include "media/media.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

// Runs a caller's handler; what it throws is logged and handling goes on.
template <class Call>
void callHandler(unsigned line, Call&& call)
{
    // The line is the caller's __LINE__, so the log tells which handler threw. An exception let
    // out of here would skip the rest of progressReport, including its call to VLTask.
    try {
        call();
    } catch (const std::exception& e) {
        KTLogError("Exception @ %u: %s", line, e.what());
    } catch (...) {
        KTLogError("Exception @ %u: unknown exception", line);
    }
}

} // namespace

// --- defragment --------------------------------------------------------------------

std::shared_ptr<VLDefragTask> VLDefragTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media || !media->isHFSPlus()) return nullptr;
    return VLTask::create<VLDefragTask>(std::move(media));
}

std::string VLDefragTask::toolName() { return VLToolRegistry::nameOfTool(VLDefragmentToolID); }

void VLDefragTask::commonInit()
{
    VLTask::commonInit();
    // kNoFailureMessage goes with endAsyncCommand, which posts its own failure text with advice.
    setFlags(vltask::kTerminateWhenFinished | vltask::kNoFailureMessage, vltask::kMaySuspend);
}

bool VLDefragTask::start()
{
    if (!media()) return false;
    // An id of -1 means that no command was started, and start then returns false.
    setCid(VLTaskDaemonChannel()->startCommand(
        "startDefragment:", ns::Dict{{"dev", media()->bsdName()}, {"compact", compactOnly_}}, shared_from_this()));
    return cid() != -1;
}

void VLDefragTask::progressReport(const ns::Dict& report)
{
    // Only this type of report is rewritten; the others reach VLTask unchanged.
    if (report.get("type").stringValue() != "DefragToStart") {
        VLTask::progressReport(report);
        return;
    }
    const std::uint64_t blocks = report.uint64("nblocks").value_or(0);
    // Stored before VLTask handles the report, so that progressDescription already returns the new
    // text if it is asked during that call. A missing count is taken as 0 and gets the plural
    // form.
    progressMessage_ = VLFormat(
        VLLocalized(blocks == 1 ? "Moved %@ block from the old starting block of %@ to the new starting block of %@."
                                : "Moved %@ blocks from the old starting block of %@ to the new starting block of %@."),
        {VLCountText(blocks), VLCountText(report.uint64("from").value_or(0)),
         VLCountText(report.uint64("to").value_or(0))});
    // The keys that describe the move are taken out of a copy, since the report is const. "max"
    // goes too and comes back only together with "time": a "time" of 40 becomes current 40 of max
    // 100.
    ns::Dict copy = report;
    for (const char* key : {"from", "to", "max", "nblocks"}) copy.remove(key);
    // velmorad's "time" is the percentage done.
    if (copy.contains("time")) {
        copy.set("current", copy.get("time"));
        copy.set("max", 100);
    }
    VLTask::progressReport(copy);
}

void VLDefragTask::endAsyncCommand(const ns::Dict& result)
{
    // A true result here ends the handling: no message is posted and VLTask does not see the
    // result.
    if (VLTakeRefusedStart(*this, result)) return;
    // A result of another run, or one that comes when the task is not running, posts no message
    // but still goes to VLTask.
    if (running() && !reportIsForAnotherRun(result)) {
        if (!result.get("error").stringValue().empty()) {
            // A missing errCode is read as 0 and so leads to the Repair advice.
            const char* advice = result.get("errCode").int64Value(0) == 5
                                     ? "The disk may have a hardware issue. Please run Scan and try again."
                                     : "The file system may be corrupted. Please run Repair and try again.";
            postMessage(VLFormat("%@: %@\n%@", {VLLocalized("Defragment Failed"), VLLocalized(advice),
                                                result.get("info").stringValue()}),
                        4);
        } else {
            postMessage(VLLocalized("Defragment succeeded"), 2);
        }
    }
    VLTask::endAsyncCommand(result);
}

std::string VLDefragTask::statusDescription() const
{
    if (running() || (flags() & vltask::kStarting)) return VLFormat(VLLocalized("Defragmenting %@..."), {itemName()});
    return VLTask::statusDescription();
}

std::string VLDefragTask::progressDescription() const
{
    if (!running()) return VLTask::progressDescription();
    // Compacting shows the percentage. A full defragmentation shows the text of the latest move,
    // or the plain word until a first move has been reported.
    if (compactOnly_) return VLFormat(VLLocalized("Compacting free space, %@ complete."), {VLPercentText(progress())});
    return progressMessage_.empty() ? VLLocalized("Defragmenting") : progressMessage_;
}

// --- fragmentation status ------------------------------------------------------------

std::shared_ptr<VLFragInfoTask> VLFragInfoTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media || !VLToolRegistry::canToolRunOnMedia(VLDefragmentToolID, media)) return nullptr;
    return VLTask::create<VLFragInfoTask>(std::move(media));
}

std::string VLFragInfoTask::toolName() { return VLLocalized("Fragmentation Status"); }

void VLFragInfoTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished);
}

bool VLFragInfoTask::start()
{
    if (!media()) return false;
    setCid(VLTaskDaemonChannel()->startCommand("startBitmapLoad:", fragInfoRequest(*media(), wantsFileInfo_, scale_),
                                               shared_from_this()));
    return cid() != -1;
}

ns::Dict VLFragInfoTask::fragInfoRequest(KTMedia& volume, bool noFragFiles, std::int32_t scale)
{
    ns::Dict request{{"dev", volume.bsdName()}, {"fragInfo", true}, {"lowpri", true}, {"noFragFiles", noFragFiles}};
    // The default scale of 0 leaves "size" out of the request.
    if (scale > 0) request.set("size", scale);
    return request;
}

void VLFragInfoTask::stop() { killStop(); }

std::string VLFragInfoTask::warningText(const std::string& volumeName, double percentage, double totalLevel)
{
    // Both figures are percentages from 0 to 100, while VLPercentText takes a fraction: 25 is
    // passed as 0.25.
    return VLFormat(VLLocalized("The used space on %@ is %@ fragmented (%@ of total space). Fragmented files may slow "
                                "down data-intensive applications such as those using databases, music, or video."),
                    {volumeName, VLPercentText(percentage / 100), VLPercentText(totalLevel / 100)});
}

std::string VLFragInfoTask::briefWarningText(const std::string& volumeName, double percentage, double totalLevel)
{
    return VLFormat(VLLocalized("The used space on %@ is %@ fragmented (%@ of total space)."),
                    {volumeName, VLPercentText(percentage / 100), VLPercentText(totalLevel / 100)});
}

std::string VLFragInfoTask::warningMsg(double percentage, double totalLevel) const
{
    return warningText(media() ? media()->displayName() : "", percentage, totalLevel);
}

std::string VLFragInfoTask::briefWarningMsg(double percentage, double totalLevel) const
{
    return briefWarningText(media() ? media()->displayName() : "", percentage, totalLevel);
}

double VLFragInfoTask::totalFragmentationLevel(KTMedia& volume, std::uint64_t fragBlocks)
{
    std::uint64_t total = volume.fsBlockCount();
    // Multiplying before dividing matters, as 512 / 4096 alone would be 0. A device of 1,000,000
    // blocks of 512 bytes counts as 125,000 blocks, and 2,500 fragmented ones give 2.0 percent.
    if (total == 0) total = volume.devBlockCount() * volume.devBlockSize() / 4096;
    // A volume of no known size has nothing to compare with.
    return total == 0 ? 0.0 : static_cast<double>(fragBlocks) * 100 / static_cast<double>(total);
}

int VLFragInfoTask::warningLevel(double percentage, std::uint64_t used, std::uint64_t size, double threshold)
{
    // Only a volume at least half full (and not full) is judged by its
    // fragmentation; the others never reach the warning.
    const double compared = used >= size / 2 && used != size ? percentage : threshold - 1;
    return compared >= threshold ? 3 : 2;
}

bool VLFragInfoTask::handleFragInfo(const ns::Dict& report)
{
    // Reads media() without a check, so the caller must have made sure that it is there. Below 1
    // percent, or without the figure, neither the handler nor a message is used, yet the rest of
    // the report is still handled.
    const double percentage = report.get("fragPercent").doubleValue(0);
    if (percentage < 1.0) return true;
    const double level = totalFragmentationLevel(*media(), report.uint64("fragBlocks").value_or(0));
    if (infoHandler_) callHandler(__LINE__, [&] { infoHandler_(percentage, level); });
    // The used space may be badly fragmented while the whole volume is not: 500 blocks of 100,000
    // are 0.5 percent, whatever percentage says. The handler has the figures by now; returning
    // false makes progressReport drop the rest, including the call to VLTask.
    if (level < 1.0) {
        postMessage(VLFormat(VLLocalized("%@ is not significantly fragmented."), {media()->displayName()}), 2,
                    ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
        return false;
    }
    // With a threshold of 0, a volume that is at least half full but not full gets level 3,
    // because percentage is at least 1 here.
    const double threshold = VLOperationDefaults()->doubleForKey("fragWarningThreshold", 0);
    postMessage(warningMsg(percentage, level), warningLevel(percentage, media()->usedSize(), media()->size(), threshold),
                ns::Dict{{"VLTaskMessageBriefDescription", briefWarningMsg(percentage, level)},
                         {VLTaskMessageSystemHealthWeightKey, 0.0}});
    return true;
}

void VLFragInfoTask::progressReport(const ns::Dict& report)
{
    // Reports that fail this test skip the handlers and messages but still reach VLTask. The media
    // check is what handleFragInfo relies on.
    if (!reportIsForAnotherRun(report) && (flags() & vltask::kRunning) && media()) {
        if (report.contains("fragInfo") && !handleFragInfo(report)) return;
        if (const ns::Data* data = report.get("data").dataPtr(); data && bitmapHandler_) {
            const auto end = static_cast<std::uint32_t>(report.uint64("metadataZone_endBlock").value_or(0));
            // The bitmap is passed by reference, so a handler that needs it after returning must
            // copy it.
            callHandler(__LINE__, [&] { bitmapHandler_(*data, end); });
        }
        if (report.contains("CNID") && fileHandler_) {
            VLFragmentedFile file;
            file.path = report.get("fspath").stringValue();
            file.displayName = report.get("display_name").stringValue();
            file.size = report.uint64("size").value_or(0);
            const ns::Array* extents = report.get("extents").arrayPtr();
            // Ranges only at a positive scale and from whole pairs.
            if (extents && scale_ > 0 && !extents->empty() && extents->size() % 2 == 0) {
                const auto scale = static_cast<std::uint64_t>(scale_);
                // Start and length are divided separately and rounded down: at scale 8 the pair
                // 800, 16 becomes 100, 2, while a length of 4 becomes 0.
                for (std::size_t i = 0; i + 1 < extents->size(); i += 2)
                    file.blockRanges.emplace_back(static_cast<std::uint64_t>((*extents)[i].int64Value(0)) / scale,
                                                  static_cast<std::uint64_t>((*extents)[i + 1].int64Value(0)) / scale);
            }
            callHandler(__LINE__, [&] { fileHandler_(file); });
        }
    }
    VLTask::progressReport(report);
}

std::string VLFragInfoTask::progressDescription() const
{
    return running() ? intentDescription() : VLTask::progressDescription();
}

std::string VLFragInfoTask::intentDescription() const
{
    return VLFormat(VLLocalized("Analyzing fragmentation info for %@…"), {itemName()});
}

void VLFragInfoTask::mockError() { postMockWarning(*this, media() ? media()->displayName() : ""); }

void VLFragInfoTask::postMockWarning(VLTask& task, const std::string& volumeName)
{
    static std::mt19937 random{std::random_device{}()};
    // Whole percentages from 1 to 99. The share of total space is fixed at 50 and the level at 3,
    // so neither the volume nor the threshold setting plays a part.
    const double percentage = 1 + std::uniform_int_distribution<int>(0, 98)(random);
    task.postMessage(warningText(volumeName, percentage, 50), 3,
                     ns::Dict{{"VLTaskMessageSynthesized", "mockFragInfo"},
                              {VLTaskMessageSystemHealthWeightKey, 0.0},
                              {"VLTaskMessageBriefDescription", briefWarningText(volumeName, percentage, 50)},
                              {"force", true}});
}
