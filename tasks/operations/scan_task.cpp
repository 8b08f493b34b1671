/*
 * Runs the physical check of a drive. VLScanTask sends one scan command to the daemon, counts the
 * damaged, dubious and recovered areas its progress reports name, posts messages, and stops the
 * scan once a threshold is reached. VLLogicalScanTask first unmounts the volumes where needed,
 * then creates a VLScanTask for each suitable device, merges their progress by device size and
 * forwards their messages. Its list of subtasks drives its life: when the last one is gone, the
 * task ends or, if it was being stopped, is cancelled.
 */
#include "tasks/operations/scan_task.h"

#include <algorithm>
#include <random>

#include "base/utilities.h"
#include "media/media.h"
#include "platform/foundation/user_defaults.h"
#include "platform/foundation/error.h"
#include "platform/foundation/main_queue.h"
#include "tasks/operations/operation_support.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_guards.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {

// "Checking %@…", with three dots on a single-user boot when asked.
std::string checkingText(const std::string& item, bool plainDotsWhenMinimal)
{
    const std::string text = VLFormat(VLLocalized("Checking %@…"), {item});
    return plainDotsWhenMinimal ? VLSingleUserDots(text) : text;
}

} // namespace

// Prefers the exact integer and falls back to a real number, cut off towards zero: 12.9 gives 12.
// A negative real or NaN fails the comparison and gives 0, so the cast never sees them.
std::uint64_t VLScanReportCount(const ns::Value& value)
{
    if (const auto n = value.uint64()) return *n;
    const double real = value.doubleValue(0);
    return real > 0 ? static_cast<std::uint64_t>(real) : 0;
}

// A negative setting becomes 0; cast directly to unsigned it would turn into a huge threshold that
// no count reaches.
std::uint64_t VLScanBadBlockThresholdDefault()
{
    const auto value = VLOperationDefaults()->integerForKey("BadBlockThreshold", 0);
    return value > 0 ? static_cast<std::uint64_t>(value) : 0;
}

// Knows the same three words as VLScanAreaCounter; a new kind of area has to be added to both, or
// it is counted without a message or the other way round.
std::optional<std::string> VLScanAreaMessage(const std::string& info, const std::string& item, std::uint64_t offset)
{
    const char* text = nullptr;
    if (info == "BAD")
        text = "A damaged physical area was found on %@. (Offset %@.)";
    else if (info == "WARN")
        text = "A dubious physical area was found on %@. (Offset %@.)";
    else if (info == "SPARED")
        text = "A damaged physical area was recovered on %@. (Offset %@.)";
    if (!text) return std::nullopt;
    return VLFormat(VLLocalized(text), {item, VLCountText(offset)});
}

// The result points at one of the caller's own counters and is valid only as long as they are.
// Null means the word names no area, and the caller must check for it.
std::uint64_t* VLScanAreaCounter(const std::string& info, std::uint64_t& bad, std::uint64_t& warn,
                                 std::uint64_t& spared)
{
    if (info == "BAD") return &bad;
    if (info == "WARN") return &warn;
    if (info == "SPARED") return &spared;
    return nullptr;
}

std::string VLScanAbortingMessage(const std::string& item)
{
    return VLFormat(VLLocalized("Aborting check of %@ due to a significant number of critical failures."), {item});
}

std::string VLScanOpenFailureMessage(const std::string& item, const std::string& info)
{
    return VLFormat(VLLocalized("%@ could not be opened. (%@)"), {item, info});
}

std::string VLScanHardwareErrorMessage(const std::string& item, const std::string& info)
{
    return VLFormat(VLLocalized("A possible hardware error was encountered while checking %@. (%@)"), {item, info});
}

// The threshold is tested before the single area, so with a threshold of 1 one bad area already
// counts as significant. With a threshold of 10, 1 area gives the singular text, 4 give the text
// with the count, and 10 give the advice to replace the drive.
std::optional<std::string> VLScanDamageSummary(const std::string& item, std::uint64_t bad, std::uint64_t threshold)
{
    if (bad == 0) return std::nullopt;
    if (bad >= threshold)
        return VLFormat(VLLocalized("%@ contains a significant number of damaged areas. The drive should be backed "
                                    "up and replaced as soon as possible."),
                        {item});
    if (bad == 1)
        return VLFormat(VLLocalized("%@ contains a damaged area. The drive should be backed up and erased (using "
                                    "zeros) as soon as possible."),
                        {item});
    return VLFormat(VLLocalized("%@ contains %@ damaged areas. The drive should be backed up and erased (using "
                                "zeros) as soon as possible."),
                    {item, VLCountText(bad)});
}

// Null when there is no media or the tool cannot run on it; callers must test the result before
// using it.
std::shared_ptr<VLScanTask> VLScanTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media || !VLToolRegistry::canToolRunOnMedia(VLPhysicalCheckToolID, media)) return nullptr;
    return VLTask::create<VLScanTask>(std::move(media));
}

std::string VLScanTask::toolName() { return VLToolRegistry::nameOfTool(VLPhysicalCheckToolID); }

std::shared_ptr<VLLogicalScanTask> VLScanTask::logicalScanTaskWithMedia(std::shared_ptr<KTMedia> media,
                                                                        std::weak_ptr<VLTaskMonitorDelegate> delegate)
{
    auto task = VLLogicalScanTask::taskWithMedia(std::move(media));
    if (task) task->setTaskDelegate(std::move(delegate));
    return task;
}

std::shared_ptr<VLLogicalScanTask> VLScanTask::beginTaskWithItem(const std::shared_ptr<KTMedia>& item,
                                                                 std::weak_ptr<VLTaskMonitorDelegate> delegate,
                                                                 ns::Error* error)
{
    // Cleared first, so that an error left from an earlier call is not taken for a failure of this
    // one.
    if (error) *error = ns::Error();
    auto task = logicalScanTaskWithMedia(item, std::move(delegate));
    if (!task) {
        if (error) *error = notSupportedError();
        return nullptr;
    }
    queueCheckOfItem(task, item);
    return task;
}

ns::Error VLScanTask::notSupportedError()
{
    return ns::Error(ns::NSPOSIXErrorDomain, ENOTSUP,
                     ns::Dict{{ns::NSLocalizedDescriptionKey,
                               VLLocalized("Physical Check is not supported on this drive.")}});
}

// The steps depend on their order: mounting is blocked and exclusive access requested before
// anything is queued, and the scan is added to the controller ahead of the remount that is to
// follow it.
void VLScanTask::queueCheckOfItem(const std::shared_ptr<VLTask>& task, const std::shared_ptr<KTMedia>& item)
{
    VLTaskPreventMount::preventMediaMountForRunningTask(task);
    VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(task, VLTaskMediaClaims(), nullptr);
    // The remount is made now, while the volumes are still mounted.
    auto remount = VLMountTask::remountTaskForMedia(item);
    // The block holds both tasks by shared pointer, which keeps them alive until the controller
    // has been given them, even if the caller drops its own.
    ns::mainQueue().async([task, remount, item] {
        auto controller = VLMediaTaskController::controllerForMedia(item);
        controller->addTask(task);
        controller->addTaskAndRunNext(remount);
    });
}

void VLScanTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kHighImpact | vltask::kNamesFromVolume | vltask::kTerminateWhenFinished |
                 vltask::kNoFailureMessage,
             vltask::kMaySuspend);
}

// Too many bad blocks veto the run; passing that test is not enough, since the base class still
// has its say.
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
    // lastBlock_ was reset above, so the request carries block 0 and a repeated run does not
    // resume where the last one stopped.
    const ns::Dict request{{"dev", media()->bsdName()},
                           {"block", lastBlock_},
                           {"spareBlks", spareBadBlocks_},
                           {"extScan", extendedScan_},
                           {"bootScan", bootZoneCheck_},
                           {"minimalCheck", minimalScan_},
                           {"lowpri", media()->containsMountedVolumes()},
                           // A scan that only reads may be killed outright.
                           {"killSafe", !spareBadBlocks_ && !extendedScan_}};
    // A command id of -1 means the command was not started, and start() then reports failure.
    setCid(VLTaskDaemonChannel()->startCommand("startScan:", request, shared_from_this()));
    return cid() != -1;
}

std::uint64_t VLScanTask::thresholdDefault() const { return VLScanBadBlockThresholdDefault(); }

// When sparing or checking the boot zone, a single bad area is enough. Otherwise media that
// contains the boot volume gets half the default, rounded down: 50 becomes 25 and 25 becomes 12.
std::uint64_t VLScanTask::badBlockThreshold()
{
    if (bootZoneCheck_ || spareBadBlocks_) return 1;
    const std::uint64_t threshold = thresholdDefault();
    return media() && media()->containsBoot() ? threshold >> 1 : threshold;
}

// Unlike badBlockThreshold, this is neither halved for boot media nor lowered to 1 by sparing, so
// a sparing scan may recover several areas before it is stopped.
std::uint64_t VLScanTask::warningThreshold() const { return bootZoneCheck_ ? 1 : thresholdDefault(); }

// Each kind is held against its own limit and the counts are not added up: with both limits at 10,
// 6 spared and 6 dubious areas let the scan go on. Only bad areas beyond the delta count, so 12
// bad with a delta of 3 count as 9.
bool VLScanTask::shouldAbortScan()
{
    const std::uint64_t warnings = warningThreshold();
    // The delta is never above the count it was carried over from; a
    // subclass that set it higher counts no bad blocks.
    const std::uint64_t counted = badBlocks_ >= badBlocksDelta_ ? badBlocks_ - badBlocksDelta_ : 0;
    return counted >= badBlockThreshold() || sparedBlocks_ >= warnings || warnBlocks_ >= warnings;
}

// The summary has to be posted here, because endAsyncCommand leaves it out for a scan that is no
// longer running.
void VLScanTask::abortScan()
{
    terminate();
    postBadBlocksMsgAtLevel(10);
}

std::optional<std::string> VLScanTask::badBlocksMsg()
{
    const std::string item = itemName();
    // In these modes one bad area is enough for the message, whatever the bad block threshold.
    // Spared and dubious areas lead to it only at the warning threshold: with a threshold of 10, 9
    // spared areas and none bad give no message.
    if (spareBadBlocks_ || extendedScan_) {
        const std::uint64_t warnings = warningThreshold();
        if (badBlocks_ == 0 && sparedBlocks_ < warnings && warnBlocks_ < warnings) return std::nullopt;
        return VLFormat(
            VLLocalized("%@ has critical failures. The drive should be backed up and replaced as soon as possible."),
            {item});
    }
    // Dubious and spared areas play no part here, so a plain scan stopped for those alone posts
    // the aborting message but no summary.
    return VLScanDamageSummary(item, badBlocks_, badBlockThreshold());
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

// Takes the position from the report, then the area it may name, then tests whether to stop. A
// report with current 2048, info "BAD" and addr 2040 moves lastBlock_ to 2048, adds one to
// badBlocks_ and posts a message with offset 2040. Reports of another run, or ones that come when
// the task does not run, go to the base class without touching the counters.
void VLScanTask::progressReport(const ns::Dict& report)
{
    if (reportIsForAnotherRun(report) || !(flags() & vltask::kRunning)) {
        VLTask::progressReport(report);
        return;
    }
    const std::uint64_t current = VLScanReportCount(report.get("current"));
    // A missing or zero position keeps the last good one, so the progress shown does not fall
    // back; the rest of the report is still used.
    if (current != 0)
        lastBlock_ = current;
    else
        KTLogWarning("Bad scan progress block: %s", ns::Value(report).description().c_str());
    if (report.contains("info")) {
        const std::string info = report.get("info").stringValue();
        // A word that names no area changes no counter and posts nothing.
        if (auto* counter = VLScanAreaCounter(info, badBlocks_, warnBlocks_, sparedBlocks_)) ++*counter;
        if (const auto text = VLScanAreaMessage(info, itemName(), VLScanReportCount(report.get("addr"))))
            postScanMessage(*text, 3);
        // Only a running scan is stopped: a report that arrives while the
        // stop is under way must not post the summary a second time.
        if (running() && shouldAbortScan()) {
            postScanMessage(VLScanAbortingMessage(itemName()), 2);
            abortScan();
        }
    }
    // The base class gets the report in every case, also after the scan was told to stop.
    VLTask::progressReport(report);
}

// The order of the tests matters. Results of another run must not touch this run's state, a
// refused start has no findings to sum up, and a stopped scan must not post its summary again.
// Only a scan that ended by itself gets past all three.
void VLScanTask::endAsyncCommand(const ns::Dict& result)
{
    if (reportIsForAnotherRun(result)) {
        VLTask::endAsyncCommand(result);
        return;
    }
    // velmorad refused the command: the check failed without running.
    if (isEndOfRefusedStart(result)) {
        postScanMessage(VLScanHardwareErrorMessage(itemName(), result.get("info").stringValue()), 3);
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
    // openFailures_ counts failures in a row, so it is cleared for every outcome and restored with
    // one more only when the device could not be opened: 2 becomes 3 after another such failure,
    // but 0 after a clean end or any other error.
    const std::uint64_t failures = openFailures_;
    openFailures_ = 0;
    if (result.get("error").stringValue().empty()) {
        VLTask::endAsyncCommand(result);
        return;
    }
    const std::string info = result.get("info").stringValue();
    if (result.get("not_started").boolValue(false)) {
        openFailures_ = failures + 1;
        // A weight of 0.0 goes with this message, since a device that did not open says nothing
        // about damaged areas.
        postMessage(VLScanOpenFailureMessage(itemName(), info), 3,
                    ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
        // The caller's result is const, so the message level is set on a copy, which is what the
        // base class then sees.
        ns::Dict warned = result;
        warned.set(VLTaskMessageLevelKey, 3);
        VLTask::endAsyncCommand(warned);
        return;
    }
    postScanMessage(VLScanHardwareErrorMessage(itemName(), info), 3);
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
    // This also covers missing media and a block count of 0, as any position is then at or past
    // the end; the division below never has a zero divisor. Block 250 of 1000 gives 0.25.
    if (lastBlock_ == 0 || lastBlock_ >= blocks) return VLTask::progressDescription();
    if (bootZoneCheck_) return checkingText(itemName(), false);
    return VLFormat(VLLocalized("Checking %@… %@ complete."),
                    {itemName(), VLPercentText(static_cast<double>(lastBlock_) / static_cast<double>(blocks))});
}

std::string VLScanTask::intentDescription() const { return checkingText(itemName(), false); }

// Posts a made-up damage message without a scan. badBlocks_ holds the random count only while
// badBlocksMsg builds its text and is then set to 0. The generator is static, so it is seeded once
// per process.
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

// --- the logical scan ---------------------------------------------------------------

std::shared_ptr<VLLogicalScanTask> VLLogicalScanTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media || !VLToolRegistry::canToolRunOnMedia(VLPhysicalCheckToolID, media)) return nullptr;
    return VLTask::create<VLLogicalScanTask>(std::move(media));
}

void VLLogicalScanTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kNamesFromVolume | vltask::kTerminateWhenFinished, vltask::kMaySuspend);
}

// A scan that only reads starts at once if it is minimal or the media holds unmountable volumes.
// In all other cases true means only that the unmount is under way; the scans start from its
// observer.
bool VLLogicalScanTask::start()
{
    // Stays false if startScan is never reached, for instance when an unmount needed for writing
    // fails; subtasksDidEnd then posts that the check did not run.
    scanDidRun_ = false;
    if (!writeAccessRequired() && (media()->containsUnmountableVolumes() || minimalScan_)) {
        startScan();
        return true;
    }
    auto unmount = VLUnmountTask::taskWithMedia(media());
    // A read-only scan runs whether or not the volumes let go.
    unmount->setIgnoreFailure(!writeAccessRequired());
    if (auto delegate = taskDelegate_.lock()) VLTaskMonitor::defaultTaskMonitorWithTask(unmount, delegate);
    // The observer holds both tasks weakly, so it does not prolong their lives, and it does
    // nothing if either is gone.
    std::weak_ptr<VLTask> weakSelf = weak_from_this();
    std::weak_ptr<VLTask> weakUnmount = unmount;
    // Registered before run(), so that an unmount that ends quickly is not missed. startScan has
    // to add its scans before taskDidTerminate removes the unmount, because an empty subtask list
    // ends the whole task.
    VLTaskNotificationObserver::observerForTask(unmount, VLTaskWillTerminateImmediately,
                                                [weakSelf, weakUnmount](const ns::Dict&) {
                                                    auto self = std::static_pointer_cast<VLLogicalScanTask>(
                                                        weakSelf.lock());
                                                    auto unmounted = weakUnmount.lock();
                                                    if (self && unmounted && !unmounted->hasError() &&
                                                        self->running())
                                                        self->startScan();
                                                });
    addTask(unmount);
    unmount->run();
    return true;
}

void VLLogicalScanTask::startScan()
{
    totalSize_ = 0;
    endedSize_ = 0;
    std::vector<std::shared_ptr<KTMedia>> devices;
    bool queued = false;
    // Writing is confined to the media itself. A logical device is checked through the devices
    // that back it, each queued with its own controller; a whole disk also uses its backing store
    // but runs directly.
    if (writeAccessRequired()) {
        devices = {media()};
    } else if (media()->logicalDevice()) {
        devices = media()->physicalBackingStore();
        queued = true;
    } else if (media()->isWholeDisk()) {
        devices = media()->physicalBackingStore();
    } else {
        devices = {media()};
    }
    for (const auto& device : devices) {
        auto target = device;
        if (queued) {
            // A disk that holds none of the user's volumes is scanned whole.
            auto disk = device->progenitor();
            if (disk && disk->userAccessibleVolumes().empty()) target = disk;
            // Two backing partitions of one disk can both resolve to that disk, which must be
            // scanned only once.
            const bool taken = std::any_of(subtasks_.begin(), subtasks_.end(), [&](const auto& t) {
                return t->media() && t->media()->isEqual(*target);
            });
            if (taken) continue;
        }
        auto scan = VLScanTask::taskWithMedia(target);
        // A device the tool cannot check is skipped before its size is added, so the percentage
        // refers only to devices that are scanned.
        if (!scan) continue;
        totalSize_ += target->deviceSize();
        scan->setBootZoneCheck(bootZoneCheck_);
        scan->setSpareBadBlocks(spareBadBlocks_);
        scan->setExtendedScan(extendedScan_);
        scan->setMinimalScan(minimalScan_);
        // Added before it is run, so that its messages and its end reach this task from the
        // beginning.
        addTask(scan);
        if (queued) {
            VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(scan, VLTaskMediaClaims(), nullptr);
            VLMediaTaskController::controllerForMedia(target)->addTaskAndRunNext(scan);
        } else {
            scan->run();
        }
    }
    // Set as soon as there was a device to consider, even if none took a scan.
    scanDidRun_ = !devices.empty();
    // No device took a scan: nothing will terminate to end this task.
    if (subtasks_.empty())
        ns::mainQueue().async([weak = weak_from_this()] {
            // Runs later on the main queue, so start() has returned before the task ends. The list
            // is tested again because it may have changed by then. If the unmount is still listed,
            // its own removal ends the task instead.
            auto self = std::static_pointer_cast<VLLogicalScanTask>(weak.lock());
            if (self && self->subtasks_.empty()) self->subtasksDidEnd();
        });
}

// Makes this task the monitor's delegate, which is how the subtask's progress, messages and end
// arrive at taskProgress, taskMessage and taskDidTerminate.
void VLLogicalScanTask::addTask(const std::shared_ptr<VLTask>& task)
{
    task->setSupportTask(true);
    subtasks_.push_back(task);
    VLTaskMonitor::defaultTaskMonitorWithTask(task, std::static_pointer_cast<VLLogicalScanTask>(shared_from_this()));
}

// Only asks the subtasks to stop. The cancellation completes in subtasksDidEnd, once
// taskDidTerminate has removed the last of them.
void VLLogicalScanTask::stop()
{
    if (subtasks_.empty()) {
        // Nothing left to wait for: the stop is complete at once.
        ns::mainQueue().async([weak = weak_from_this()] {
            if (auto self = weak.lock()) self->commandDidCancel({});
        });
        return;
    }
    // A subtask that ends during terminate() is erased from subtasks_, which would invalidate an
    // iteration over the list itself.
    const auto copy = subtasks_;
    for (const auto& task : copy) task->terminate();
}

std::string VLLogicalScanTask::progressDescription() const
{
    // A progress of -1 means that nothing is known yet, so no percentage is shown.
    const double done = progress();
    if (done > -1)
        return VLFormat(VLLocalized("Checking %@… %@ complete."), {itemName(), VLPercentText(done)});
    return VLFormat(VLLocalized("Checking %@…"), {itemName()});
}

void VLLogicalScanTask::taskProgress(const ns::Notification&)
{
    // The scans already gone count with what they covered.
    double sum = endedSize_ > 0 && totalSize_ != 0 ? endedSize_ / static_cast<double>(totalSize_) : -1;
    for (const auto& task : subtasks_) {
        const double part = task->progress();
        if (part <= -1 || totalSize_ == 0 || !task->media()) continue;
        // Each part is weighted by its device's share of the total. With sizes 100 and 200, the
        // first ended and the second half done, the sum is 100/300 + 0.5 * 200/300, about 0.67.
        sum = part * static_cast<double>(task->media()->deviceSize()) / static_cast<double>(totalSize_) +
              (sum >= 0 ? sum : 0);
    }
    // A sum still at -1 means no scan has reported; the empty report passes that on instead of
    // claiming 0 percent.
    if (sum >= 0)
        VLTask::progressReport(ns::Dict{{"max", 1.0}, {"current", sum}});
    else
        VLTask::progressReport(ns::Dict{});
}

// Passes on the text, the level and the further information only; other keys, such as the health
// weight, are dropped.
void VLLogicalScanTask::taskMessage(const ns::Notification& n)
{
    const ns::Dict& info = n.userInfo();
    ns::Dict forwarded;
    if (info.contains("VLTaskMessageMoreInformation"))
        forwarded.set("VLTaskMessageMoreInformation", info.get("VLTaskMessageMoreInformation"));
    postMessage(info.get(VLTaskMessageKey).stringValue(),
                static_cast<int>(info.get(VLTaskMessageLevelKey).int64Value(0)), forwarded);
}

void VLLogicalScanTask::taskDidTerminate(const ns::Notification& n)
{
    auto gone = n.objectAs<VLTask>();
    // A scan that ran to its end covered its whole device; a stopped one
    // as far as it had come.
    if (gone && gone->media() && std::dynamic_pointer_cast<VLScanTask>(gone) &&
        std::find(subtasks_.begin(), subtasks_.end(), gone) != subtasks_.end()) {
        // Progress may be -1 for a scan stopped before its first report, which max turns into 0.
        // One stopped at 0.25 of a device of size 400 adds 100.
        const double covered = gone->canceled() ? std::max(0.0, gone->progress()) : 1.0;
        endedSize_ += covered * static_cast<double>(gone->media()->deviceSize());
    }
    // Erased only after the size was added: the test above needs the task still listed, and
    // thereby a repeated notification cannot count a device twice.
    std::erase_if(subtasks_, [&](const auto& t) { return t == gone; });
    if (subtasks_.empty()) subtasksDidEnd();
}

void VLLogicalScanTask::subtasksDidEnd()
{
    // Keeps this object alive to the end of the method, even if ending the task releases the last
    // other reference.
    auto self = shared_from_this();
    if (running()) {
        if (!scanDidRun_)
            postMessage(VLLocalized("Exclusive access could not be obtained; the check did not run."), 3);
        endAsyncCommand({});
    } else {
        commandDidCancel({});
    }
}
