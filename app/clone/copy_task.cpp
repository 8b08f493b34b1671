/*
 * Runs one copy as a single daemon command, startDuplicateDisk:, and turns the daemon's reports
 * into progress text. start() hands startCopy() to the base class's task synchronisation;
 * startCopy() chooses a file or block copy, builds the request and keeps the command's serial in
 * cid, where -1 means no command. progressReport() stores the latest report in progressState_,
 * which stop() reads to choose how to end the copy and progressDescription() to word it. The
 * copy-set lookup is shared by all copy tasks and is read and replaced under a mutex.
 */
#include "app/clone/copy_task.h"

#include <algorithm>
#include <mutex>

#include "app/clone/clone_trace.h"
#include "app/copysets/backup_set_change_manager.h"
#include "app/copysets/copy_sets.h"
#include "base/utilities.h"
#include "media/media.h"
#include "media/volume_group.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/error.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "tasks/operations/operation_support.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"

namespace {


// Guards the function held by copySetLookup(); hold it for the read or the replacement only, not
// while the lookup runs.
std::mutex lookupMutex;
VLCopySetLookup& copySetLookup()
{
    static VLCopySetLookup lookup = VLDefaultCopySetLookup;
    return lookup;
}
std::string& recoverySourceOverride()
{
    static std::string path;
    return path;
}

std::string describe(const VLBootSetupVolume& v)
{
    if (v.group) return v.group->description();
    if (v.volume) return v.volume->bsdName();
    return "(null)";
}

// The group wins when both are set, as in describe(). An empty result means no UUID, and
// bootUUIDs() then leaves the pair out.
std::string uuidOf(const VLBootSetupVolume& v)
{
    if (v.group) return v.group->uuid();
    if (v.volume) return v.volume->uuidString();
    return {};
}

// The first member of the group with the System role.
std::shared_ptr<KTMedia> systemMember(const KTVolumeGroup& group)
{
    for (const auto& member : group.members())
        if (member && (member->APFSRoles() & KTMediaAPFSRoleSystem)) return member;
    return nullptr;
}

} // namespace

std::string VLCopyTask::toolName() { return VLToolRegistry::nameOfTool(VLCloneToolID); }
std::string VLCopyTask::toolIconName() { return VLToolRegistry::iconNameForTool(VLCloneToolID); }

std::shared_ptr<VLCopyTask> VLCopyTask::taskWithMedia(std::shared_ptr<KTMedia> source, std::shared_ptr<KTMedia> target)
{
    if (!source || !target || !target->isMediaWritable()) {
        KTLogError("%s is not a valid copy target", target ? target->bsdName().c_str() : "(null)");
        return nullptr;
    }
    auto task = VLTask::create<VLCopyTask>(std::move(source));
    task->setSecondaryItem(std::move(target));
    return task;
}

// A null media or empty path as source returns null before a task is created; the target is passed
// on as given.
std::shared_ptr<VLCopyTask> VLCopyTask::taskWithItem(Item source, Item target)
{
    std::shared_ptr<VLCopyTask> task;
    if (auto* media = std::get_if<std::shared_ptr<KTMedia>>(&source)) {
        if (!*media) return nullptr;
        task = VLTask::create<VLCopyTask>(std::move(*media));
    } else {
        auto& path = std::get<std::string>(source);
        if (path.empty()) return nullptr;
        task = VLTask::create<VLCopyTask>(std::vector<std::string>{std::move(path)});
    }
    task->setTargetItem(std::move(target));
    return task;
}

void VLCopyTask::setTargetItem(Item target)
{
    if (auto* media = std::get_if<std::shared_ptr<KTMedia>>(&target))
        setSecondaryItem(std::move(*media));
    else
        setSecondaryItem(std::move(std::get<std::string>(target)));
}

// Links source and target when a copy set joins the source's volume to the target's storage. No
// set, no helper files or an exception from the manager all give nullopt, and the copy then falls
// back to plain paths.
std::optional<VLCopySetLink> VLDefaultCopySetLookup(const std::shared_ptr<KTMedia>& source,
                                                    const std::shared_ptr<KTMedia>& target)
{
    if (!source || !target) return std::nullopt;
    try {
        const auto& manager = VL::BackupSetChangeManager::instance();
        const auto set = VLCopySetForMedia(source->volumeProxy(), target->storageProxy(), manager);
        if (!set) return std::nullopt;
        VLCopySetLink link{set->id.str(), {}};
        for (const auto& file : manager.helperArguments({set})) link.files.push_back(file.native().str());
        // copySetArgs() sends only the first file, so sorting makes that choice independent of the
        // order the manager returns.
        std::sort(link.files.begin(), link.files.end());
        if (link.files.empty()) return std::nullopt;
        return link;
    } catch (const std::exception& e) {
        VLCloneTrace(2, "no copy-set manager: %s", std::string(e.what()));
        return std::nullopt;
    }
}

// An empty function turns copy sets off, because copySetArgs() then returns nullopt.
void VLCopyTask::setCopySetLookup(VLCopySetLookup lookup)
{
    std::lock_guard lock(lookupMutex);
    copySetLookup() = std::move(lookup);
}

void VLCopyTask::setRecoverySourceForTests(std::string path) { recoverySourceOverride() = std::move(path); }

void VLCopyTask::commonInit()
{
    VLTask::commonInit();
    // Terminated once it has ended, as every operation task: a copy that
    // stayed would hold the group it runs in (a clone's) forever, and its
    // controller would find it runnable again and start the same copy once
    // more.
    setFlags(vltask::kNamesFromVolume | vltask::kTerminateWhenFinished, vltask::kMaySuspend);
    // No command yet: stop() tests for this value, and startCopy() reports failure when it is
    // still there after the request.
    setCid(-1);
    bootSetup_.clear();
}

std::string VLCopyTask::name() const
{
    if (recoveryOnly_) return VLToolRegistry::nameOfTool(VLIgnivaneToolID);
    return toolName();
}

std::string VLCopyTask::iconName() const
{
    if (recoveryOnly_) return VLToolRegistry::iconNameForTool(VLIgnivaneToolID, media());
    return toolIconName();
}

// Empty means an ordinary copy, and startCopy() then sends no recovery key. The override counts
// only for a recovery-only task, and an empty override falls through to the main bundle's path.
std::string VLCopyTask::recoverySource() const
{
    if (!recoveryOnly_) return {};
    if (!recoverySourceOverride().empty()) return recoverySourceOverride();
    auto bundle = ns::Bundle::mainBundle();
    return bundle ? bundle->bundlePath() : std::string();
}

bool VLCopyTask::start()
{
    // The weak pointer keeps the closure from owning the task; if the task has gone by the time
    // the closure runs, the start simply fails.
    return startTaskSync([weak = std::weak_ptr<VLCopyTask>(std::static_pointer_cast<VLCopyTask>(shared_from_this()))] {
        auto self = weak.lock();
        return self && self->startCopy();
    });
}

bool VLCopyTask::startCopy()
{
    // Clears the amounts of an earlier run; otherwise stop() could read an old "current" and take
    // a copy that is still preparing for one under way.
    progressState_ = ns::Dict{};
    // The source: a mounted volume's mount point or the task's folder makes
    // a file-level copy; an unmounted media a block copy.
    std::string sourcePath;
    if (media() && media()->isMounted() && !media()->mountPoint().empty()) {
        sourcePath = media()->mountPoint();
        setFlags(vltask::kNamesFromVolume);
    } else if (!paths().empty()) {
        sourcePath = paths().front();
    } else {
        setFlags(0, vltask::kNamesFromVolume);
    }
    const std::shared_ptr<KTMedia> targetDrive = secondaryMedia();
    std::string targetPath = targetDrive ? std::string() : secondaryPath().value_or(std::string());

    ns::Dict request;
    if (!sourcePath.empty()) {
        if (targetDrive) {
            // A file copy needs a mounted target: the volume's mount point is used, or the
            // storage's when there is no volume. Without a mount point the start fails before any
            // command is sent.
            std::shared_ptr<KTMedia> volume = targetDrive->volumeProxy();
            if (!volume) volume = targetDrive->storageProxy();
            if (volume) targetPath = volume->mountPoint();
            if (targetPath.empty()) return false;
        }
        const std::string recovery = recoverySource();
        fsCopy_ = true;
        std::optional<ns::Dict> copySet;
        // The copy-set request carries neither a recovery source nor boot UUID pairs, so it is
        // used only when the task has none of these and both ends are media.
        if (recovery.empty() && targetDrive && media() && bootSetup_.empty()) {
            copySet = copySetArgs(media(), targetDrive);
            if (copySet) VLCloneTrace(6, "CopyTask using copy set for <'%s', '%s'>", media()->bsdName(), targetDrive->bsdName());
        }
        if (copySet) {
            request = std::move(*copySet);
        } else {
            request = ns::Dict{{"dev", sourcePath}, {"destdev", targetPath}, {"boot_uuids", bootUUIDs()}};
            if (!recovery.empty()) request.set("recovery", recovery);
            VLCloneTrace(7, "CopyTask using paths: <'%s', '%s'>", sourcePath, targetPath);
        }
    } else {
        // A block copy names its source by BSD name, so a task without media cannot make one. Only
        // this request carries the verify setting.
        if (!media()) return false;
        if (targetDrive) targetPath = targetDrive->bsdName();
        fsCopy_ = false;
        request = ns::Dict{{"dev", media()->bsdName()}, {"destdev", targetPath}, {"verify", verify_}};
    }
    setCid(VLTaskDaemonChannel()->startCommand("startDuplicateDisk:", request, shared_from_this()));
    return cid() != -1;
}

std::optional<ns::Dict> VLCopyTask::copySetArgs(const std::shared_ptr<KTMedia>& source,
                                                const std::shared_ptr<KTMedia>& target)
{
    VLCopySetLookup lookup;
    {
        // The function is copied under the lock and called after it is released, so a lookup that
        // calls setCopySetLookup() cannot deadlock.
        std::lock_guard lock(lookupMutex);
        lookup = copySetLookup();
    }
    if (!lookup) return std::nullopt;
    const auto link = lookup(source, target);
    if (!link || link->files.empty() || link->files.front().empty()) return std::nullopt;
    return ns::Dict{{"fspaths", ns::Array{ns::Value(link->files.front())}},
                    {"uuid", link->setID},
                    {"fullTreeScan", true}};
}

// Builds the source and target UUID pairs for a path copy. Two plain volumes V1 and V2 give
// [V1,V2]; groups G1 and G2 with System volumes S1 and S2 give [G1,G2] and [S1,S2]. A pair with a
// missing UUID is traced and left out.
ns::Array VLCopyTask::bootUUIDs() const
{
    ns::Array pairs;
    auto pair = [](const std::string& a, const std::string& b) {
        return ns::Value(ns::Array{ns::Value(a), ns::Value(b)});
    };
    for (const auto& entry : bootSetup_) {
        const VLBootSetupVolume none;
        // An entry without exactly two sides is read as two empty ones: it is traced as missing
        // and, having no group, adds nothing.
        const VLBootSetupVolume& a = entry.size() == 2 ? entry[0] : none;
        const VLBootSetupVolume& b = entry.size() == 2 ? entry[1] : none;
        const std::string ua = uuidOf(a);
        const std::string ub = uuidOf(b);
        if (!ua.empty() && !ub.empty())
            pairs.push_back(pair(ua, ub));
        else
            VLCloneTrace(2, "src:%s AND/OR tgt:%s missing UUID", describe(a), describe(b));
        // A volume group copies its System volume: that volume's pair too.
        std::shared_ptr<KTMedia> systemA;
        if (a.group) {
            systemA = systemMember(*a.group);
            if (!systemA) {
                VLCloneTrace(2, "%s does not contain a system vol, ignoring", describe(a));
                // Only the System pair is dropped here; a group pair added above stays in the
                // list.
                continue;
            }
        }
        // A target that is a plain volume stands as its own System volume, so group G1 copied onto
        // V2 gives [G1,V2] and [S1,V2].
        VLBootSetupVolume systemB = b;
        if (b.group) {
            systemB = VLBootSetupVolume{systemMember(*b.group), nullptr};
            if (!systemB.volume) {
                VLCloneTrace(2, "%s does not contain a system vol, ignoring", describe(b));
                continue;
            }
        }
        // Past this line systemA is never null, since a source group without a System volume has
        // already been skipped.
        if (!a.group) continue;
        const std::string sa = systemA->uuidString();
        const std::string sb = uuidOf(systemB);
        if (!sa.empty() && !sb.empty())
            pairs.push_back(pair(sa, sb));
        else
            VLCloneTrace(2, "VG src:%s AND/OR tgt:%s missing UUID", describe(a), describe(systemB));
    }
    return pairs;
}

void VLCopyTask::stop()
{
    // With no command there is nothing for the daemon to stop, so the cancellation is delivered
    // from the main queue, after stop() has returned.
    if (cid() == -1) {
        ns::mainQueue().async([weak = weak_from_this()] {
            if (auto task = weak.lock()) task->commandDidCancel(ns::Dict{});
        });
        return;
    }
    // A clone still preparing prints nothing the daemon could stop it at.
    const double current = progressState_.contains("current") ? progressState_.get("current").doubleValue(0) : -1;
    if (fsCopy_ && current < 0) {
        killStop();
        return;
    }
    VLTask::stop();
}

void VLCopyTask::progressReport(const ns::Dict& report)
{
    if (reportIsForAnotherRun(report)) return;
    // The daemon's bad-block question arrives as a progress report; it must not reach
    // progressState_, where it would replace the last amounts.
    if (report.get("name").stringValue() == "BADBLK") {
        handleBadBlock(report);
        return;
    }
    ns::Dict state = report;
    const double current = report.get("current").doubleValue(-1);
    const double max = report.get("max").doubleValue(0);
    // Needs both amounts, and max above zero keeps the division valid: 50 of 200 shows a quarter
    // done, 200 of 200 shows the finalizing text. Any other report counts as preparing and is only
    // posted as a notification, without the base class's handling.
    if (current >= 0 && max > 0) {
        state.set("info", current >= max
                              ? VLFormat(VLLocalized("Finalizing copy to destination \"%@\"…"), {secondaryItemName()})
                              : VLFormat(VLLocalized("Copying to destination \"%@\"… %@ complete."),
                                         {secondaryItemName(), VLPercentText(current / max)}));
        progressState_ = std::move(state);
        VLTask::progressReport(report);
        return;
    }
    state.set("info", VLLocalized("Preparing copy… this may take a while for a large drive."));
    progressState_ = std::move(state);
    postNotification(VLTaskProgressUpdate, report);
}

void VLCopyTask::handleBadBlock(const ns::Dict& prompt)
{
    const std::string offset = VLCountText(prompt.uint64("addr").value_or(0));
    if (const auto& delegate = UIDelegate()) {
        ns::Dict info{
            {ns::NSLocalizedDescriptionKey, VLLocalized("Ignore Damaged Data?")},
            {ns::NSLocalizedFailureReasonErrorKey,
             VLFormat(VLLocalized("Possible physical damage was found at offset %@ while copying %@. The damaged data "
                                  "can be ignored (substituting zeros for the data) and the copy will continue, or the "
                                  "copy can be canceled. Ignoring damaged data may allow the destination to be used "
                                  "with some minor data loss, or it may leave the destination unusable. Canceling will "
                                  "always leave the destination in an unusable state."),
                      {offset, itemName()})},
            {ns::NSLocalizedRecoveryOptionsErrorKey,
             ns::Array{ns::Value(VLLocalized("Ignore Damaged Data")), ns::Value(VLLocalized("Cancel")),
                       ns::Value(VLLocalized("Always Ignore Damaged Data"))}}};
        const ns::Error error(className(), -1, std::move(info));
        // Taken now, so that the answer names the command that asked even if cid has changed by
        // the time the user responds.
        const std::int32_t serial = cid();
        // The response is the index of the chosen option: 0 skips this block, 1 cancels, and 2
        // sets both SKIPBLK and ASKIPBLK. Reordering the options above means changing these tests
        // too.
        delegate->getRequiredResponseToError(error, [weak = weak_from_this(), serial](long response) {
            if (!weak.lock()) return;
            VLTaskDaemonChannel()->respondToPrompt(ns::Dict{{"name", "BADBLK"},
                                                            {"SKIPBLK", response != 1},
                                                            {"ASKIPBLK", response == 2},
                                                            {"cmdserial", serial}});
        });
        return;
    }
    // Nobody can decide to lose data: the copy fails.
    kill();
    const std::string info =
        VLFormat(VLLocalized("Copy failed; %@ appears to have physical damage. (Offset %@.)"), {itemName(), offset});
    // Ends the task by hand with error 5 and this text, so the failure names the damaged offset;
    // the weak pointer makes it a no-op if the task has gone within the 100 ms.
    ns::performAfterDelay(*ns::RunLoop::main(), std::chrono::milliseconds(100), [weak = weak_from_this(), info] {
        if (auto task = weak.lock()) task->endAsyncCommand(ns::Dict{{"error", "failed"}, {"errCode", 5}, {"info", info}});
    });
}

void VLCopyTask::endAsyncCommand(const ns::Dict& result)
{
    // A result taken as a refused start goes no further, so the base class does not end the task a
    // second time with it.
    if (VLTakeRefusedStart(*this, result)) return;
    VLTask::endAsyncCommand(result);
}

std::string VLCopyTask::progressDescription() const
{
    // Before the first report of a run progressState_ has no text, so the status line stands in.
    if (const auto* info = progressState_.find("info"); info && info->isString()) return info->stringValue();
    return statusDescription();
}

std::string VLCopyTask::statusDescription() const
{
    if (!running()) return VLTask::statusDescription();
    if (waitingForTaskSync()) return VLFormat(VLLocalized("Waiting for %@…"), {secondaryItemName()});
    return VLFormat(VLLocalized("Copying to destination \"%@\"…"), {secondaryItemName()});
}
