/*
 * Sends a volume's check, repair or catalog rebuild to the daemon and turns the replies into
 * counts, messages and an end state. The factories return null for media they do not take; start
 * resets the counts and sends the request with the task itself attached. Replies then pass through
 * progressReport, which drops, relabels or counts them, and endAsyncCommand closes the run before
 * the base class ends it. The check keeps its counts in a VLVerifyRun, so its verdict depends on
 * start, reports and end reaching the same object. The file-manager test is shared by the whole
 * process and sits behind a mutex.
 */
#include "tasks/operations/fsck_tasks.h"

#include <mutex>

#include "media/media.h"
#include "media/fs_types.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_group.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

template <class... Args>
void fsckTrace(std::uint8_t level, const char* format, const Args&... args)
{
    VLFsckTrace(level, format, args...);
}

bool checkableType(KTMediaFSType type)
{
    // Both tests are ranges over the enum, so its order matters: a type inserted between two end
    // points is accepted here without any change to this function.
    return (type >= kKTMediaFSTypeHFS && type <= kKTMediaFSTypeHFSPlusCSJ) ||
           (type >= kKTMediaFSTypeExFAT && type <= kKTMediaFSTypeAPFS);
}

// Matches at the start of the text and in these two spellings alone; "WARNING: x" or "volume
// warning: x" counts as an ordinary error.
bool isWarningText(const std::string& info) { return info.starts_with("warning:") || info.starts_with("Warning:"); }

bool isDebugReport(const ns::Dict& report)
{
    // A missing "log_level" reads as 0, so such a report is an ordinary one; level 1 already makes
    // it a debug report.
    return report.get("type").stringValue() == "fsck" && report.get("log_level").int64Value(0) > 0;
}

// A report of the failing mount of an encrypted APFS volume, which says
// nothing about the volume's consistency.
bool isEncryptedMountFailure(const KTMedia& media, const ns::Dict& report)
{
    // The report must carry an error as well: plain progress text that mentions mount_apfs still
    // gets through.
    if (!media.isEncrypted() || report.get("error").stringValue().empty()) return false;
    const std::string info = report.get("info").stringValue();
    return info.starts_with("/sbin/mount_apfs") || info.find("mount_apfs exit status 73") != std::string::npos;
}

// The checker could not open the volume (code 1): a copy that says so at
// the level given, with the could-not-be-opened text as its "info".
ns::Dict notOpenedReport(const ns::Dict& report, const std::string& text, int level)
{
    // The copy keeps the remaining keys, "error" among them, so the base class still sees the
    // failure, with a new text and level.
    ns::Dict copy = report;
    copy.set("info", text);
    copy.set(VLTaskMessageLevelKey, level);
    return copy;
}

bool isNotOpenedReport(const ns::Dict& report)
{
    // A missing "errCode" reads as 0 and does not match, so "not_started" alone is not enough.
    return report.get("not_started") == ns::Value(true) && report.get("errCode").int64Value(0) == 1;
}

// Deals with an end that is no end of a running run of the task: a
// command velmorad refused (reported and recorded as the failure), a stop
// under way, or another run's report. True when nothing is left to do.
bool endOutsideRun(VLTask& task, const ns::Dict& result, const VLTaskEnd& baseEnd)
{
    // A refused start is looked for first; once it is taken, baseEnd is not called here, as the
    // result has been dealt with.
    if (VLTakeRefusedStart(task, result)) return true;
    // False tells the caller to close the run with its counts. For a task that is not running, or
    // another run's report, the result goes to baseEnd unchanged and the counts play no part.
    if (task.running() && !task.reportIsForAnotherRun(result)) return false;
    baseEnd(result);
    return true;
}

ns::Dict fsckRequest(KTMedia& media)
{
    return ns::Dict{{"dev", media.bsdName()}, {"type", static_cast<std::int64_t>(media.fsType())}};
}

} // namespace

// --- consistency check ------------------------------------------------------------

std::shared_ptr<KT::trace::logger> VLFsckTraceLogger()
{
    static std::once_flag once;
    // Threads that trace for the first time together wait here until the subsystem is declared, so
    // no record is written to it before that.
    std::call_once(once, [] { KT::trace::declare_subsystem(kVLTraceFsck, "fsck"); });
    return KT::trace::global_logger();
}

bool VLVerifyTask::verifiable(const std::shared_ptr<KTMedia>& media)
{
    return media && media->isMediaWritable() && checkableType(media->fsType()) && media->canMount() &&
           media->userAccessible();
}

std::shared_ptr<VLVerifyTask> VLVerifyTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!verifiable(media)) return nullptr;
    return VLTask::create<VLVerifyTask>(std::move(media));
}

// --- live verification -------------------------------------------------------------

std::shared_ptr<VLLiveVerifyTask> VLLiveVerifyTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media) return nullptr;
    const KTMediaFSType type = media->fsType();
    const bool hfsFamily = type >= kKTMediaFSTypeHFS && type <= kKTMediaFSTypeHFSPlusCSJ;
    // An unmounted exFAT volume passes this test and is then judged by verifiable; a mounted one
    // ends here with a trace record.
    if (!hfsFamily && type != kKTMediaFSTypeAPFS && media->isMounted()) {
        fsckTrace(5, "%s: LiveVerify not supported", media->bsdName().c_str());
        return nullptr;
    }
    if (!verifiable(media)) return nullptr;
    return VLTask::create<VLLiveVerifyTask>(std::move(media));
}

namespace {

std::mutex g_relaunchMutex;
VLFileManagerRelaunchTest g_relaunchTest;

// The first task maker gives for the media's children (the media itself
// when it has none).
std::shared_ptr<VLTask> firstForChildren(const std::shared_ptr<KTMedia>& media,
                                         std::shared_ptr<VLTask> (*maker)(const std::shared_ptr<KTMedia>&))
{
    if (!media) return nullptr;
    auto volumes = media->children();
    // Without children the media stands in for its own volume, so a single volume and a whole disk
    // take the same path.
    if (volumes.empty()) volumes.push_back(media);
    for (const auto& volume : volumes)
        if (auto task = maker(volume)) return task;
    return nullptr;
}

// made is a format that takes the device name, while ran is printed as plain text. The block keeps
// only the ran pointer and may run much later, so callers must pass a string that outlives the
// task, such as a literal.
std::shared_ptr<VLTask> fileManagerTask(const std::shared_ptr<KTMedia>& volume, const char* name,
                                        const char* made, const char* ran)
{
    if (!volume || !VLVerifySuggestsFileManagerRelaunch(volume)) return nullptr;
    fsckTrace(6, made, volume->bsdName().c_str());
    auto task = VLBlockTask::taskWithDispatchBlock([ran] { fsckTrace(6, "%s", ran); });
    task->setName(VLLocalized(name));
    task->setSupportTask(true);
    if (auto proxy = volume->volumeProxy()) task->setItemName(proxy->displayName());
    return task;
}

} // namespace

void VLSetVerifySuggestsFileManagerRelaunch(VLFileManagerRelaunchTest test)
{
    std::lock_guard guard(g_relaunchMutex);
    g_relaunchTest = std::move(test);
}

bool VLVerifySuggestsFileManagerRelaunch(const std::shared_ptr<KTMedia>& volume)
{
    VLFileManagerRelaunchTest test;
    {
        // The test is copied under the lock and called outside it, so a slow test does not hold up
        // the setter, and a test that calls the setter does not deadlock.
        std::lock_guard guard(g_relaunchMutex);
        test = g_relaunchTest;
    }
    return test && test(volume);
}

std::shared_ptr<VLTask> VLFileManagerQuitTaskForMedia(const std::shared_ptr<KTMedia>& volume)
{
    return fileManagerTask(volume, "Quit Finder", "Finder quit task created for %s",
                           "no file manager to quit");
}

std::shared_ptr<VLTask> VLFileManagerLaunchTaskForMedia(const std::shared_ptr<KTMedia>& volume)
{
    return fileManagerTask(volume, "Launch Finder", "Finder launch task created for %s",
                           "no file manager to launch");
}

std::shared_ptr<VLTask> VLLiveVerifyTask::preVerifyTaskForMedia(const std::shared_ptr<KTMedia>& media)
{
    return firstForChildren(media, &VLFileManagerQuitTaskForMedia);
}

std::shared_ptr<VLTask> VLLiveVerifyTask::postVerifyTaskForMedia(const std::shared_ptr<KTMedia>& media)
{
    return firstForChildren(media, &VLFileManagerLaunchTaskForMedia);
}

std::string VLVerifyTask::toolName() { return VLToolRegistry::nameOfTool(VLVerifyToolID); }

void VLVerifyTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kHighImpact | vltask::kTerminateWhenFinished | vltask::kNoFailureMessage);
    setProgressNotificationIsThrottled(false);
}

int VLVerifyWarningLevel()
{
    const auto level = VLOperationDefaults()->integerForKey("VerifyWarningLevel", 3);
    // A setting outside 2 to 4 is not clamped to the nearest end: 7 gives 3, and so does 0.
    return level >= 2 && level <= 4 ? static_cast<int>(level) : 3;
}

bool VLVerifyRun::start(VLTask& task, bool& quick)
{
    // The counts and notOpened_ decide how endAsyncCommand closes the run, so leftovers from an
    // earlier run would change this one's verdict.
    errors_ = 0;
    warnings_ = 0;
    fatalDebugMsgs_ = 0;
    notOpened_ = false;
    if (!task.media()) return false;
    KTMedia& volume = *task.media();
    // Skipped when the caller already asked for a quick check. Otherwise a mounted volume is
    // switched to quick if it may be a Time Machine volume or has no journal; an unmounted one
    // keeps the full check. quick is the caller's own variable, so the choice remains in it after
    // the call.
    if ((volume.isHFSPlus() || volume.APFS()) && !quick) {
        const bool timeMachine = volume.isPossibleTimeMachineVolume();
        const bool journaled = volume.isJournaled();
        quick = volume.isMounted() && (timeMachine || !journaled);
        if (quick)
            fsckTrace(5, "Forced quick check: %s -- tm:%d, j:%d", volume.bsdName().c_str(), timeMachine ? 1 : 0,
                      journaled ? 1 : 0);
    }
    // Comes after the block above to have the last word: a mounted, unjournaled HFS+ volume on a
    // restricted device is turned to quick there and back to a full check here, as is a quick
    // check the caller asked for.
    if (volume.isHFSPlus() && quick && volume.restrictedDevice()) {
        quick = false;
        fsckTrace(5, "Forced quick check off: %s is a HFS restricted boot device", volume.bsdName().c_str());
    }
    ns::Dict request = fsckRequest(volume);
    request.set("minimalCheck", quick);
    // velmorad itself checks a write-mounted volume read-only; no other
    // holder of the device needs a live check on Linux.
    request.set("liveCheck", false);
    // shared_from_this needs the task to be owned by a shared_ptr already. A cid of -1 means that
    // no command is running, and start then answers false.
    task.setCid(VLTaskDaemonChannel()->startCommand("startFsckCheck:", request, task.shared_from_this()));
    if (task.cid() == -1) fsckTrace(2, "fsck did not start!");
    return task.cid() != -1;
}

void VLVerifyRun::progressReport(VLTask& task, const ns::Dict& report, int notOpenedLevel)
{
    if (task.reportIsForAnotherRun(report) || !(task.flags() & vltask::kRunning) || !task.media()) {
        // The qualified call reaches the base version directly. A plain task.progressReport would
        // dispatch to the task's override, which calls this method again without end.
        task.VLTask::progressReport(report);
        return;
    }
    const std::string device = task.media()->bsdName();
    const std::string info = report.get("info").stringValue();
    const bool failing = !report.get("error").stringValue().empty();
    if (isEncryptedMountFailure(*task.media(), report)) {
        fsckTrace(5, "Drop mount failure of encrypted %s", device.c_str());
        return;
    }
    // This debug message is counted but not passed on. Its count lets a later "fsck_fail" through
    // the next test, which would otherwise drop it.
    if (isDebugReport(report) && info == "Invalid B-tree node size") {
        ++fatalDebugMsgs_;
        return;
    }
    // Holds for as long as nothing has been counted, not just once. A lone "fsck_fail" leaves
    // errors_ at 0, whereas "fsck_err" followed by "fsck_fail" gives errors_ = 2.
    if (fatalDebugMsgs_ == 0 && errors_ == 0 && report.get("error").stringValue() == "fsck_fail") {
        fsckTrace(5, "Drop first failure report of %s", device.c_str());
        return;
    }
    if (isNotOpenedReport(report)) {
        fsckTrace(6, "Ignore user-data-protection failure: %s", device.c_str());
        // Remembered for endAsyncCommand, which turns a failed end into a warning if no error was
        // counted. The report itself does not raise errors_.
        notOpened_ = true;
        const std::string text = VLFormat(VLLocalized("%@ could not be opened. (%@)"),
                                          {task.itemName(), std::to_string(report.get("errCode").int64Value(0))});
        task.postMessage(text, notOpenedLevel, ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
        task.VLTask::progressReport(notOpenedReport(report, text, notOpenedLevel));
        return;
    }
    if (failing) {
        // Debug failures are dropped before the count unless they read as warnings; those go on
        // and are counted below.
        if (isDebugReport(report) && !isWarningText(info)) {
            fsckTrace(6, "Drop: %s", ns::Value(report).description().c_str());
            return;
        }
        // A warning raises both counters, so errors_ is the total and errors_ == warnings_ means
        // that there were warnings and nothing worse.
        ++errors_;
        if (isWarningText(info)) {
            ++warnings_;
            ns::Dict copy = report;
            copy.set(VLTaskMessageLevelKey, VLVerifyWarningLevel());
            task.VLTask::progressReport(copy);
            return;
        }
    }
    task.VLTask::progressReport(report);
}

void VLVerifyRun::endAsyncCommand(VLTask& task, const ns::Dict& result, const VLTaskEnd& baseEnd)
{
    if (endOutsideRun(task, result, baseEnd)) return;
    if (!task.media()) {
        baseEnd(result);
        return;
    }
    const bool failed = !result.get("error").stringValue().empty();
    if (errors_ == 0) {
        // Nothing counted: a clean run passes; a failed one stays a failure
        // (the checker's status or message said so), and a check that could
        // not open its device is a warning.
        if (failed && notOpened_) {
            // The result keeps its "error"; only the message level is added, as a warning.
            ns::Dict warned = result;
            warned.set(VLTaskMessageLevelKey, 3);
            baseEnd(warned);
            return;
        }
        baseEnd(result);
        return;
    }
    fsckTrace(6, "errors: %llu, warnings: %llu", static_cast<unsigned long long>(errors_),
              static_cast<unsigned long long>(warnings_));
    std::string text;
    // With errors_ = 3 and warnings_ = 3 the volume has warnings only, posted with no weight on
    // system health. With 3 and 1, two real errors remain, and the message goes out at level 4
    // with weight 0.8.
    if (errors_ == warnings_) {
        text = VLFormat(VLLocalized("%@ has consistency warnings."), {task.media()->displayName()});
        task.postMessage(text, VLVerifyWarningLevel(), ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
    } else {
        text = VLFormat(VLLocalized("%@ has consistency errors; it should be repaired as soon as possible."),
                        {task.media()->displayName()});
        task.postMessage(text, 4, ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.8}});
    }
    ns::Dict copy = result;
    // Real errors fail the run even if the command itself ended without one; warnings alone leave
    // a successful end successful.
    if (!failed && errors_ != warnings_) copy.set("error", "failed");
    // Text that came with the result wins over the closing message, which only fills an empty
    // "info".
    if (copy.get("info").stringValue().empty()) copy.set("info", text);
    baseEnd(copy);
}

int VLVerifyTask::taskWarningLevel() const { return VLVerifyWarningLevel(); }

// quick_ is passed by reference, so quick() shows what the volume was really checked with once
// start has run.
bool VLVerifyTask::start() { return run_.start(*this, quick_); }

void VLVerifyTask::progressReport(const ns::Dict& report) { run_.progressReport(*this, report, 3); }

void VLVerifyTask::endAsyncCommand(const ns::Dict& result)
{
    // The lambda calls the base version by name, because the plain name would lead back into this
    // override.
    run_.endAsyncCommand(*this, result, [this](const ns::Dict& end) { VLTask::endAsyncCommand(end); });
}

std::string VLVerifyTask::statusDescription() const
{
    // While the check runs, its own sentence replaces the base class's status; before and after,
    // the base class answers.
    if (running()) return intentDescription();
    return VLTask::statusDescription();
}

std::string VLVerifyTask::intentDescription() const { return VLVerifyRun::intentDescription(*this); }

void VLVerifyTask::mockError() { VLVerifyRun::mockError(*this); }

void VLVerifyRun::mockError(VLTask& task)
{
    // Works without media, with an empty name in the text, and leaves the counters alone, so a
    // real run is not affected.
    task.postMessage(
        VLFormat(VLLocalized("%@ has consistency warnings."), {task.media() ? task.media()->displayName() : ""}), 3,
        ns::Dict{{"VLTaskMessageSynthesized", "mockVerify"}, {VLTaskMessageSystemHealthWeightKey, 0.0}, {"force", true}});
}

std::string VLVerifyRun::intentDescription(const VLTask& task)
{
    return VLFormat(VLLocalized("Checking the consistency of %@…"), {task.itemName()});
}

// --- repair and catalog rebuild ------------------------------------------------------

void VLFsckChangeTask::commonInit()
{
    VLTask::commonInit();
    setFlags(vltask::kTerminateWhenFinished | vltask::kNoFailureMessage, vltask::kMaySuspend);
    setProgressNotificationIsThrottled(false);
}

bool VLFsckChangeTask::start()
{
    // The count is this run's alone.
    errors_ = 0;
    if (!media()) return false;
    // The subclass chooses the command through selector(); the request carries just the device and
    // its file-system type.
    setCid(VLTaskDaemonChannel()->startCommand(selector(), fsckRequest(*media()), shared_from_this()));
    return cid() != -1;
}

void VLFsckChangeTask::endAsyncCommand(const ns::Dict& result)
{
    if (endOutsideRun(*this, result, [this](const ns::Dict& end) { VLTask::endAsyncCommand(end); })) return;
    ns::Dict copy = result;
    // The result alone decides, not errors_: a repair that reported two errors and then ended
    // without an "error" is a success, since the errors were met on the way.
    if (result.get("error").stringValue().empty()) {
        copy.set("error", "");
    } else {
        // A failed run is a failure whether or not it reported a countable
        // error: the checker's status says the volume was not mended.
        const std::string text = closingText();
        postMessage(text, 10);
        // Unlike in the check, the closing text replaces whatever "info" the result brought.
        copy.set("error", "failed");
        copy.set("info", text);
    }
    VLTask::endAsyncCommand(copy);
}

std::string VLFsckChangeTask::progressDescription() const { return runningText(); }

std::shared_ptr<VLRepairTask> VLRepairTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    // Unlike the check, a repair does not ask whether the volume can be mounted, so one too
    // damaged to mount can still get a task.
    if (!media || !media->isMediaWritable() || !checkableType(media->fsType())) return nullptr;
    // Encryption rules out APFS alone; an encrypted volume of another accepted type still gets a
    // task.
    if (media->APFS() && media->isEncrypted()) return nullptr;
    return VLTask::create<VLRepairTask>(std::move(media));
}

std::string VLRepairTask::toolName() { return VLToolRegistry::nameOfTool(VLRepairToolID); }

bool VLRepairTask::canRun() const
{
    if (!VLTask::canRun() || !media()) return false;
    // A mounted data volume cannot run, nor can a root volume mounted writable; the root volume
    // mounted read-only can, as it cannot be unmounted while the system runs from it.
    return !media()->isMounted() || (media()->isRoot() && !media()->isWritable());
}

void VLRepairTask::progressReport(const ns::Dict& report)
{
    if (reportIsForAnotherRun(report) || !(flags() & vltask::kRunning) || !media()) {
        VLTask::progressReport(report);
        return;
    }
    const std::string info = report.get("info").stringValue();
    // Has to come before the error count below, or the failed mount would be counted as a repair
    // error.
    if (isEncryptedMountFailure(*media(), report)) {
        fsckTrace(5, "Drop mount failure of encrypted %s", media()->bsdName().c_str());
        return;
    }
    if (isNotOpenedReport(report)) {
        fsckTrace(6, "Ignore user-data-protection failure: %s", media()->bsdName().c_str());
        // Passed on at level 3 and not counted; the check also posts a message of its own at this
        // point, the repair does not.
        VLTask::progressReport(notOpenedReport(
            report, VLFormat(VLLocalized("%@ could not be opened. (%@)"),
                             {itemName(), std::to_string(report.get("errCode").int64Value(0))}),
            3));
        return;
    }
    if (!report.get("error").stringValue().empty()) {
        if (isDebugReport(report) && !isWarningText(info)) {
            fsckTrace(6, "Drop: %s", ns::Value(report).description().c_str());
            return;
        }
        // Warnings stay out of errors_ here, whereas the check counts them in both totals, and
        // their level is fixed at 3 whatever "VerifyWarningLevel" says.
        if (isWarningText(info)) {
            ns::Dict copy = report;
            copy.set(VLTaskMessageLevelKey, 3);
            VLTask::progressReport(copy);
            return;
        }
        ++errors_;
    }
    VLTask::progressReport(report);
}

std::string VLRepairTask::closingText() const
{
    return VLFormat(VLLocalized("%@ could not be repaired. You can clone to another drive, then Initialize this drive "
                                "and finally restore from the clone to fix the issue."),
                    {itemName()});
}

std::string VLRepairTask::runningText() const { return VLFormat(VLLocalized("Repairing %@…"), {itemName()}); }

std::shared_ptr<VLRebuildHFSCatalogTask> VLRebuildHFSCatalogTask::taskWithMedia(std::shared_ptr<KTMedia> media)
{
    if (!media || !media->isMediaWritable() || !media->isHFSPlus()) return nullptr;
    return VLTask::create<VLRebuildHFSCatalogTask>(std::move(media));
}

std::string VLRebuildHFSCatalogTask::toolName() { return VLToolRegistry::nameOfTool(VLRebuildCatalogToolID); }

bool VLRebuildHFSCatalogTask::canRun() const
{
    // There is no exception for a read-only root volume as in the repair: any mounted volume is
    // refused.
    return VLTask::canRun() && media() && !media()->isMounted();
}

void VLRebuildHFSCatalogTask::progressReport(const ns::Dict& report)
{
    // Nothing is filtered here: warnings and debug failures count like other errors, and the
    // report is passed on in every case.
    if (!reportIsForAnotherRun(report) && (flags() & vltask::kRunning) && !report.get("error").stringValue().empty())
        ++errors_;
    VLTask::progressReport(report);
}

std::string VLRebuildHFSCatalogTask::closingText() const
{
    return VLFormat(VLLocalized("%@ could not be rebuilt."), {itemName()});
}

std::string VLRebuildHFSCatalogTask::runningText() const
{
    return VLSingleUserDots(VLFormat(VLLocalized("Rebuilding %@…"), {itemName()}));
}
