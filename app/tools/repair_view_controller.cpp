/*
 * Checks, repairs or rebuilds the catalog of the volume the page represents, and lists the steps
 * of the run with their outcome. A press of the progress button builds a task group around the
 * check, queues it with a possible remount behind it, and returns; from then on task monitors call
 * back into the page. Progress reports become rows in statusContent_, while error lines wait in
 * errors_ and errorLevel_ until the open step is closed and takes them in. The end of the group
 * ends the run, and after a failed verify the button turns into a way to start Repair. A locked
 * volume gets a notice in place of the steps.
 */
#include "app/tools/repair_view_controller.h"

#include <QAbstractButton>
#include <QPalette>

#include <optional>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_page_support.h"
#include "app/presentation/tool_container_view.h"
#include "app/application.h"
#include "media/fs_types.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/main_queue.h"
#include "platform/qt/desktop_services.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_guards.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"
#include "tasks/tool_registry.h"
#include "trace/app_log.h"
#include "uikit/progress_view.h"

namespace {

QString repairText(const char* english) { return QString::fromStdString(VLLocalized(english)); }

const QVariantList& placeholders(bool rebuild)
{
    // Both lists are built on the first call, whichever one is asked for, and kept for the life of
    // the process. The localized texts are therefore fixed at that moment.
    static const QVariantList checks = VLStatusItemContent::placeholderContentWithDescriptions(
        {repairText("Checking catalog…"), repairText("Checking files…"), repairText("Checking attributes…"), repairText("Checking bitmap…"),
         QStringLiteral("…")});
    static const QVariantList rebuilds = VLStatusItemContent::placeholderContentWithDescriptions(
        {repairText("Checking catalog…"), repairText("Rebuilding catalog…"), QStringLiteral("…")});
    return rebuild ? rebuilds : checks;
}

bool isEncryptedAPFS(const std::shared_ptr<KTMedia>& media)
{
    // Null gives false here and in isLUKS, so callers may pass mediaObject() unchecked.
    return media && media->isEncrypted() && media->fsType() == kKTMediaFSTypeAPFS;
}

// A LUKS container: the disk model marks it encrypted and, as it cannot
// read what is inside, knows no file system of it.
bool isLUKS(const std::shared_ptr<KTMedia>& media)
{
    // The second half catches containers whose type was not recognised: an encrypted medium that
    // is not APFS counts as LUKS.
    return media && (media->fsType() == kKTMediaFSTypeLUKS || (media->isEncrypted() && !isEncryptedAPFS(media)));
}

} // namespace

void VLRepairViewController::loadToolView()
{
    // The new view starts empty, so rows and errors gathered for an earlier one must not carry
    // over.
    statusContent_.clear();
    errors_.clear();
    auto* view = new VLStatusView(QRect(0, 0, 100, 100), toolViewTheme());
    view->setObjectName(QStringLiteral("repairSteps"));
    view->setAccessibleName(QString::fromStdString(toolName()));
    auto* prototype = new VLStatusItemView;
    prototype->setControlSize(1);
    view->setItemPrototype(prototype);
    view->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
    setToolView(view);
    setWantsAutoReset(true);
    // The result is dropped on purpose of the side effect: the call fills the static lists before
    // the first reset needs them.
    placeholders(false);
}

// Null until loadToolView() has set the view; callers that can run earlier have to test it.
VLStatusView* VLRepairViewController::statusView() const { return dynamic_cast<VLStatusView*>(toolView()); }

// One class serves three tools, told apart by the tool ID. Whatever is neither verify nor rebuild
// is handled as a repair.
bool VLRepairViewController::isVerify() const { return toolID() == VLVerifyToolID; }
bool VLRepairViewController::isRebuild() const { return toolID() == VLRebuildCatalogToolID; }

bool VLRepairViewController::rebuildWorthIt(std::uint64_t used, std::uint64_t size)
{
    // An unknown or zero size would make the division below meaningless.
    if (size == 0) return false;
    const double ratio = static_cast<double>(used) / static_cast<double>(size);
    // Either a large amount in use or at least one percent is enough, but a completely full volume
    // never qualifies. For example, 3 GB used of 500 GB is only 0.006 but passes on the amount;
    // 0.5 GB of 100 GB is 0.005 and fails both tests; 0.5 GB of 20 GB is 0.025 and passes on the
    // ratio.
    return ratio < 1.0 && (used > 2500000000ull || ratio >= 0.01);
}

bool VLRepairViewController::canRebuild() const
{
    const auto media = mediaObject();
    return media && rebuildWorthIt(media->usedSize(), media->size());
}

bool VLRepairViewController::isLocked() const
{
    const auto media = mediaObject();
    // A LUKS container shows no file system until it is unlocked; an
    // encrypted APFS volume can only be verified (while mounted).
    return isLUKS(media) || (isEncryptedAPFS(media) && !isVerify());
}

std::shared_ptr<VLTask> VLRepairViewController::fsckTask() const
{
    // Gives null without a medium or when a needed task cannot be made; progressButtonClicked
    // turns that into an alert. The rebuild tool gets one alliance holding the repair first and
    // the rebuild second, so the monitors and the exclusive claim deal with a single task in all
    // three cases.
    const auto media = mediaObject();
    if (!media) return nullptr;
    if (isVerify()) return VLVerifyTask::taskWithMedia(media);
    if (!isRebuild()) return VLRepairTask::taskWithMedia(media);
    auto repair = VLRepairTask::taskWithMedia(media);
    auto rebuild = VLRebuildHFSCatalogTask::taskWithMedia(media);
    if (!repair || !rebuild) return nullptr;
    auto alliance = VLTask::create<VLTaskAlliance>(media);
    alliance->setName(VLToolRegistry::nameOfTool(toolID()));
    alliance->addTask(repair);
    alliance->addTask(rebuild);
    // The guard is put on the alliance rather than on its members, so it spans both the repair and
    // the rebuild.
    VLTaskPreventMount::preventMediaMountForRunningTask(alliance);
    return alliance;
}

void VLRepairViewController::representedObjectDidChange()
{
    // During a run the rows belong to that run, so a change of object must not wipe them.
    if (!busy()) resetState();
}

QVariantMap VLRepairViewController::step(const QString& line, unsigned status) const
{
    QVariantMap entry;
    // A row is a map with a title and a status. fsckStepDidEnd reads both keys back to close the
    // row, so they have to stay the same in both places.
    entry[QString::fromLatin1(VLContentAttributedStringValueKey)] =
        QVariant::fromValue(VLStatusTitles::statusTitleWithString(line));
    entry[QString::fromLatin1(VLContentStatusKey)] = status;
    return entry;
}

void VLRepairViewController::showContent(bool scroll)
{
    VLStatusView* view = statusView();
    if (!view) return;
    view->setContent(statusContent_);
    if (!scroll) return;
    // Held weakly because the page may be gone by the time the queue gets to the block.
    std::weak_ptr<VLToolViewController> weak = shared_from_this();
    // After the new content is laid out.
    ns::mainQueue().async([weak] {
        if (auto page = std::static_pointer_cast<VLRepairViewController>(weak.lock()))
            if (auto* v = page->statusView()) v->scrollToEndOfDocument();
    });
}

void VLRepairViewController::resetStateWithWarnings(bool warnings)
{
    // A reset can come before the page was ever shown; the view is made here so that the rest has
    // something to fill.
    if (!toolView()) loadToolView();
    statusContent_.clear();
    errors_.clear();
    errorLevel_ = 0;
    const auto media = mediaObject();
    // Appended before the placeholders so that the warning about the running system stands at the
    // top.
    if (warnings && isVerify() && media && media->isRoot())
        statusContent_.append(VLStatusItemContent::unresponsiveSystemWarningForMedia(media));
    const bool locked = isLocked();
    // A run passes false for warnings and so starts with an empty list, which the real steps then
    // fill.
    if (warnings && !locked) statusContent_.append(placeholders(isRebuild()));
    // Has to come before the locked branch, which puts its own title over the default one.
    setDefaultButtonTitle();
    if (locked) {
        statusContent_.append(step(repairText(kVLRepairLockedText), VLStatusItemStatusWarning));
        setButtonTitle(repairText("Unlock…"));
        // Linux has no way to unlock an encrypted APFS volume.
        const bool unlockable = isLUKS(media);
        if (auto* button = progressButton()) button->setEnabled(unlockable);
        std::weak_ptr<VLToolViewController> weak = shared_from_this();
        setProgressButtonActionHandler([weak] {
            if (auto page = std::static_pointer_cast<VLRepairViewController>(weak.lock())) page->unlock();
        });
        progressView()->setDescription(QString());
    }
    showContent(false);
    if (!locked && isRebuild() && !canRebuild()) {
        if (auto* button = progressButton()) button->setEnabled(false);
        progressView()->setDescription(repairText(kVLRepairMinimalUsageText));
    }
}

void VLRepairViewController::unlock()
{
    const auto media = mediaObject();
    // Tested again at the click, since the medium may have changed after the button was set up.
    if (!media || !isLUKS(media)) {
        ns::beep();
        return;
    }
    logUserAction("unlock");
    std::error_code ec;
    auto disks = KTMediaController::mediaController(&ec);
    // The disk model asks for the passphrase and hands it to velmorad once.
    if (!disks || disks->mount(media, std::nullopt, 0) != 0) {
        VLLog(2, "Unlock of %s not started", media->bsdName().c_str());
        ns::beep();
    }
}

void VLRepairViewController::progressButtonClicked(QAbstractButton* sender)
{
    // A run asked for while the inline help shows (a tool selection that
    // runs the tool): the help goes first, then the run starts here rather
    // than in the base class, which would show a run without a task.
    if (!busy() && progressButtonState() == kStateHelp) dismissHelpButtonHandler();
    const auto media = mediaObject();
    // Only an idle page in the ready state with a medium starts a check; every other press is left
    // to the base class.
    if (busy() || !media || progressButtonState() != kStateReady) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    auto check = fsckTask();
    if (!check) {
        alertWithTitle(VLToolRegistry::nameOfTool(toolID()), VLLocalized("The volume cannot be checked."),
                       {VLLocalized("OK")}, nullptr);
        return;
    }
    resetStateWithWarnings(false);
    // Drops the observers of the previous run, whose tasks no longer concern the page.
    observers_.clear();
    auto group = VLTask::create<VLTaskGroup>(media);
    // Shared between two tasks that run after this method has returned: the first task of the
    // group writes it, the condition of the remount reads it.
    auto wasMounted = std::make_shared<bool>(false);
    const bool encryptedVerify = isEncryptedAPFS(media) && isVerify();
    // An encrypted APFS volume is verified while mounted, so it is left out of the unmount and, if
    // need be, mounted first.
    const bool prepareByUnmount = media->canUnmount() && !encryptedVerify;
    std::weak_ptr<VLToolViewController> weak = shared_from_this();
    // Makes a callback that shows a task's activity text when the task starts. Page and task are
    // held weakly, as the page keeps the observers and a strong reference would tie them into a
    // cycle.
    auto describe = [weak](const std::shared_ptr<VLTask>& task) {
        std::weak_ptr<VLTask> weakTask = task;
        return [weak, weakTask](const ns::Dict&) {
            auto page = weak.lock();
            auto t = weakTask.lock();
            if (page && t) page->progressView()->setDescription(QString::fromStdString(t->activityDescription()));
        };
    };
    if (prepareByUnmount) {
        // The state is read when the run gets here, not when the button is pressed, and it must be
        // read before the unmount: afterwards a volume that had been mounted would look as if it
        // never was, and would not come back.
        group->addTask(VLBlockTask::taskWithDispatchBlock([media, wasMounted] { *wasMounted = media->isMounted(); }));
        auto unmount = VLUnmountTask::taskWithMedia(media);
        if (unmount) {
            // A live check of the mounted volume when it cannot be unmounted.
            if (isVerify()) unmount->setIgnoreFailure(true);
            observers_.push_back(VLTaskNotificationObserver::observerForTask(unmount, VLTaskDidRun, describe(unmount)));
            group->addTask(unmount);
        }
    } else if (encryptedVerify && !media->isMounted()) {
        if (auto mount = VLMountTask::taskWithMedia(media)) {
            observers_.push_back(VLTaskNotificationObserver::observerForTask(mount, VLTaskDidRun, describe(mount)));
            group->addTask(mount);
        }
    }
    if (auto pre = VLLiveVerifyTask::preVerifyTaskForMedia(media)) group->addTask(pre);
    group->addTask(VLBlockTask::taskWithQueue(nullptr, 0.1, [](std::optional<ns::Error>&) {}));
    group->setName(check->name());
    group->addTask(check);
    // The claim covers the check alone, not the group, which also holds the unmount or mount that
    // goes before it.
    VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(check, VLTaskMediaClaims(), nullptr);

    auto self = shared_from_this();
    // Two monitors share the work: this one feeds the step list and the progress bar, the one on
    // the group ends the run. Both are in place before anything is queued, so no early
    // notification is missed.
    checkMonitor_ = VLTaskMonitor::taskMonitorWithTask(check, self);
    checkMonitor_->setDidRunAction(VLTaskMonitor::action(&VLRepairViewController::fsckDidRun));
    checkMonitor_->setDidFinishAction(VLTaskMonitor::action(&VLRepairViewController::fsckDidFinish));
    checkMonitor_->setDidTerminateAction(VLTaskMonitor::action(&VLRepairViewController::fsckDidTerminate));
    checkMonitor_->setProgressAction(VLTaskMonitor::action(&VLRepairViewController::fsckProgress));
    groupMonitor_ = VLTaskMonitor::taskMonitorWithTask(group, self);
    groupMonitor_->setDidTerminateAction(VLTaskMonitor::action(&VLRepairViewController::groupDidTerminate));
    // The callbacks read these members, so they are set before the queue starts.
    check_ = check;
    group_ = group;

    progressView()->setDescription(QString::fromStdString(group->activityDescription()));
    progressView()->setStyle(KTProgressView::spinning);
    progressView()->startAnimation();
    setRunningTask(group);
    auto tasks = VLMediaTaskController::controllerForMedia(media);
    tasks->addTask(group);
    if (prepareByUnmount) {
        // The remount is queued behind the group instead of inside it, so the outcome of the check
        // is known when it is about to run. The observer tests for the error at that point because
        // nothing is known of it yet here.
        if (auto mount = VLMountTask::taskWithMedia(media)) {
            std::weak_ptr<VLTask> weakCheck = check;
            std::weak_ptr<VLMountTask> weakMount = mount;
            // After a failed check the volume comes back read-only.
            observers_.push_back(VLTaskNotificationObserver::observerForTask(
                mount, VLTaskWillRun, [weakCheck, weakMount](const ns::Dict&) {
                    auto c = weakCheck.lock();
                    auto m = weakMount.lock();
                    if (c && m && c->hasError()) m->setMountReadonly(true);
                }));
            // Only a volume that was mounted before is mounted again.
            tasks->addTask(VLTaskConditionalGroup::taskWithConditionalTask(
                mount, [wasMounted](std::optional<ns::Error>&) { return *wasMounted; }));
        }
    }
    if (auto post = VLLiveVerifyTask::postVerifyTaskForMedia(media)) tasks->addTask(post);
    // Started only after the group, the remount and the post-verify task are all queued, which
    // fixes their order.
    tasks->runNextTask();
    // Comes last because the base class shows the run and needs the running task set above.
    VLToolViewController::progressButtonClicked(sender);
}

void VLRepairViewController::fsckDidRun(const ns::Notification&)
{
    auto verify = std::dynamic_pointer_cast<VLVerifyTask>(check_);
    const bool quick = isVerify() && verify && verify->quick();
    // A quick verify starts at -1 instead of 0, the same value fsckDidTerminate sets at the end.
    progressView()->setNormalizedValue(quick ? -1 : 0);
    if (check_) progressView()->setDescription(QString::fromStdString(check_->activityDescription()));
}

void VLRepairViewController::fsckProgress(const ns::Notification& n)
{
    const ns::Dict& report = n.userInfo();
    const std::string line = report.string("info").value_or("");
    const bool error = !report.string("error").value_or("").empty();
    if (!line.empty()) {
        auto verify = std::dynamic_pointer_cast<VLVerifyTask>(check_);
        const bool quick = isVerify() && verify && verify->quick();
        if (error) {
            // Error lines are not shown at once. They collect until the next ordinary line, or the
            // end of the check, closes the step they belong to.
            errors_.append(QString::fromStdString(line));
            const auto level = static_cast<std::int32_t>(report.int64(VLTaskMessageLevelKey).value_or(0));
            // Keeps the highest level since the last closed step; levels 1 and then 3 leave 3,
            // which is shown as a warning.
            if (level != 0 && level > errorLevel_) errorLevel_ = level;
        } else {
            // An ordinary line means that the step before it is over, so that one is closed before
            // a new one may open. Lines that match none of the tests below only close a step and
            // add no row, except in a quick verify, where each ordinary line becomes a row.
            bool changed = fsckStepDidEnd();
            const QString text = QString::fromStdString(line);
            if (quick || text.startsWith(QLatin1String("Checking")) || text.endsWith(QLatin1String("OK."))) {
                statusContent_.append(step(text, VLStatusItemStatusBusy));
                changed = true;
            }
            if (changed) showContent(true);
        }
    }
    // A negative progress value leaves the bar where it is.
    if (check_ && check_->progress() >= 0) progressView()->setNormalizedValue(check_->progress());
}

bool VLRepairViewController::fsckStepDidEnd()
{
    // With no busy row at the end there is nothing to close. Waiting errors still need a place, so
    // a neutral "Status" row is added to carry them; without errors the list stays untouched and
    // false tells the caller not to redraw.
    if (statusContent_.isEmpty() || !statusContent_.last().toMap().contains(QString::fromLatin1(VLContentStatusKey)) ||
        statusContent_.last().toMap().value(QString::fromLatin1(VLContentStatusKey)).toUInt() != VLStatusItemStatusBusy) {
        if (errors_.isEmpty()) return false;
        statusContent_.append(step(repairText("Status"), VLStatusItemStatusNone));
    }
    QVariantMap last = statusContent_.last().toMap();
    if (errors_.isEmpty()) {
        last[QString::fromLatin1(VLContentStatusKey)] = static_cast<unsigned>(VLStatusItemStatusSuccess);
    } else {
        // Levels 1 and 2 show as information and 3 as a warning; anything else, including errors
        // that came without a level, stays an error.
        unsigned status = VLStatusItemStatusError;
        if (errorLevel_ == 1 || errorLevel_ == 2) status = VLStatusItemStatusInfo;
        else if (errorLevel_ == 3) status = VLStatusItemStatusWarning;
        last[QString::fromLatin1(VLContentStatusKey)] = status;
        ns::AttributedString title =
            last.value(QString::fromLatin1(VLContentAttributedStringValueKey)).value<ns::AttributedString>();
        const QString lines = QStringLiteral("\n\n") + errors_.join(QLatin1Char('\n'));
        ns::AttributedString joined = VLStatusTitles::statusTitleWithString(title.string() + lines);
        ns::TextAttributes plain;
        plain.foregroundColor = QPalette().color(QPalette::Text);
        // Only the appended part gets the plain text colour, so the range begins where the old
        // title ends. With the title "Checking files…" (15 characters) and one error of 8
        // characters, it starts at 15 and covers 10, the two line breaks included.
        joined.addAttributes(plain, title.length(), static_cast<int>(lines.size()));
        last[QString::fromLatin1(VLContentAttributedStringValueKey)] = QVariant::fromValue(joined);
        // Cleared so that these errors are not attached to the next step as well.
        errors_.clear();
        errorLevel_ = 0;
    }
    // toMap() returned a copy, so the changed row has to be written back.
    statusContent_.last() = last;
    return true;
}

void VLRepairViewController::fsckDidFinish(const ns::Notification&)
{
    // No further line will come to close the last step, so it is closed here, before the task's
    // own error is added as a separate row below it.
    const bool closed = fsckStepDidEnd();
    if (check_ && check_->hasError() && !check_->lastErrorInfo().empty()) {
        statusContent_.append(step(QString::fromStdString(check_->lastErrorInfo()), VLStatusItemStatusError));
        showContent(true);
    } else if (closed) {
        showContent(false);
    }
    progressView()->setStyle(KTProgressView::none);
}

void VLRepairViewController::fsckDidTerminate(const ns::Notification&)
{
    progressView()->setNormalizedValue(-1);
    progressView()->setDescription(defaultDescription());
}

void VLRepairViewController::groupDidTerminate(const ns::Notification& n)
{
    progressView()->stopAnimation();
    progressView()->setStyle(KTProgressView::none);
    // With the group's end, so that the footer says how the run ended
    // ("… completed successfully.", or the failure with its reason).
    runningTaskDidEnd(&n);
    const auto group = group_;
    // A cancelled run leaves no partial results on the page.
    if (group && group->canceled()) {
        resetState();
        return;
    }
    // After a success, or a failed repair or rebuild, the rows simply stay as they are.
    if (!group || !group->hasError() || !isVerify()) return;
    // A failed verify offers Repair on the same volume.
    const auto selection = VLToolSelectionForObject(VLRepairToolID, VLRepresentedObject(mediaObject()), true);
    if (!selection) return;
    setButtonTitle(QString::fromStdString(VLToolRegistry::shortNameOfTool(VLRepairToolID)));
    std::weak_ptr<VLToolViewController> weak = shared_from_this();
    // Copied because the handler runs long after the local selection is gone.
    const ns::Dict chosen = *selection;
    setProgressButtonActionHandler([weak, chosen] {
        velmora::VLApplication::sendToolSelection(chosen);
        // Put off to a later turn of the main queue, so the button is not changed while its own
        // handler is still running.
        ns::mainQueue().async([weak] {
            if (auto page = weak.lock()) page->setDefaultButtonTitle();
        });
    });
}
