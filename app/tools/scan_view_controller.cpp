/*
 * Runs a surface check from a page of options and shows its messages in their place. The button
 * builds a scan task, or a group of the scan and a conditional erase, and queues it; the task's
 * observers and monitors then call back into the page, which collects lines in statusContent_ and
 * adds a closing line at the end. scan_ tells the scan's notifications from those of other tasks,
 * and taskRan_ records whether the check got as far as running. Callbacks that may outlive the
 * page hold it weakly.
 */
#include "app/tools/scan_view_controller.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QLabel>
#include <QVBoxLayout>

#include <cerrno>

#include "app/presentation/presentation_text.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_container_view.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "appframework/gui/gui_application.h"
#include "base/string_extensions.h"
#include "media/media.h"
#include "platform/foundation/error.h"
#include "tasks/operations/initialize_tasks.h"
#include "tasks/task_group.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"
#include "uikit/progress_view.h"

VLScanViewController::~VLScanViewController() = default;

void VLScanViewController::loadToolView()
{
    auto* tool = new QWidget;
    tool->setObjectName(QStringLiteral("scanToolView"));
    auto* layout = new QVBoxLayout(tool);
    layout->setContentsMargins(0, 0, 0, 0);

    optionsBox_ = new QGroupBox(VLLocalizedQString("Options"), tool);
    optionsBox_->setObjectName(QStringLiteral("optionsBox"));
    auto* options = new QVBoxLayout(optionsBox_);
    // The box is also the connection's context object, so the connection goes away with it.
    // toggled fires for changes made by code as well as by the user, which is why setting an
    // option from outside also updates the page.
    auto checkbox = [&](const char* name, const char* title, const char* description) {
        auto* box = new QCheckBox(VLLocalizedQString(title), optionsBox_);
        box->setObjectName(QString::fromLatin1(name));
        box->setAccessibleName(VLLocalizedQString(title));
        box->setAccessibleDescription(VLLocalizedQString(description));
        options->addWidget(box);
        QObject::connect(box, &QCheckBox::toggled, box, [this] { uiAction(); });
        return box;
    };
    spareBadBlocks_ = checkbox("spareBadBlocks", "Revive damaged areas",
                               "Rewrite the damaged areas the check finds so that the drive stops using them.");
    initializeIfSpared_ = checkbox("initializeIfSSpared", "Erase the drive after reviving damaged areas",
                                   "Initialize the drive when the check revived damaged areas.");
    initializeIfSpared_->setContentsMargins(20, 0, 0, 0);
    extended_ = checkbox("extended", "Extended check (write and verify)",
                         "Write to every area of the drive and read it back.");
    extendedTimeEstimate_ = new QLabel(optionsBox_);
    extendedTimeEstimate_->setObjectName(QStringLiteral("extendedTimeEstimate"));
    extendedTimeEstimate_->setAccessibleName(VLLocalizedQString("Extended check estimate"));
    extendedTimeEstimate_->setWordWrap(true);
    extendedTimeEstimate_->setContentsMargins(20, 0, 0, 0);
    options->addWidget(extendedTimeEstimate_);
    options->addStretch(1);
    layout->addWidget(optionsBox_);

    // Stays empty and hidden until the first scan starts; scanWillRun puts the message list into
    // it.
    runView_ = new QWidget(tool);
    runView_->setObjectName(QStringLiteral("runView"));
    auto* runLayout = new QVBoxLayout(runView_);
    runLayout->setContentsMargins(0, 0, 0, 0);
    runView_->hide();
    layout->addWidget(runView_, 1);

    // A new item starts with sparing and the extended check off.
    spareBadBlocks_->setChecked(false);
    extended_->setChecked(false);
    // This really changes the box, so it emits toggled and runs uiAction, which uses the other
    // boxes and the estimate label. The defaults must therefore come after all of these have been
    // created.
    initializeIfSpared_->setChecked(true);
    updateInitializeEnabled();
    extendedTimeEstimate_->clear();
    setWantsAutoReset(true);
    setToolView(tool);
}

void VLScanViewController::representedObjectDidChange()
{
    // While a check runs, its options are left as they were chosen; before the view is loaded
    // there is nothing to reset.
    if (busy() || !spareBadBlocks_) return;
    {
        // Without the blockers each box that changes would run uiAction on half-reset options.
        // They end with this block, and uiAction then runs once, even when no box changed.
        const QSignalBlocker a(spareBadBlocks_), b(extended_), c(initializeIfSpared_);
        spareBadBlocks_->setChecked(false);
        extended_->setChecked(false);
        initializeIfSpared_->setChecked(true);
    }
    // The estimate and the restart requirement follow the new item.
    uiAction();
}

void VLScanViewController::updateInitializeEnabled()
{
    if (!initializeIfSpared_) return;
    // Only the enabled state follows sparing; the box keeps its tick while disabled. Code that
    // asks whether an erase is wanted must therefore test the sparing box too.
    initializeIfSpared_->setEnabled(spareBadBlocks_->isEnabled() && spareBadBlocks_->isChecked());
}

std::string VLScanViewController::extendedTimeEstimateText(std::uint64_t deviceSize)
{
    // The division drops the remainder: 1,999,999,999 bytes count as 1 and give no text, while
    // 2,500,000,000 count as 2 and give 2 * 1800 = 3600 seconds, one hour.
    const std::uint64_t gigabytes = deviceSize / 1000000000ull;
    if (gigabytes < 2) return {};
    return VLFormat(VLLocalized("Approximately %@ will be required."),
                    {NSString::stringWithTimeInterval(static_cast<double>(gigabytes) * 1800.0, 1)});
}

void VLScanViewController::uiAction()
{
    if (!spareBadBlocks_) return;
    updateInitializeEnabled();
    const auto media = mediaObject();
    // Only the solid-state branch sets a tooltip, so it is cleared first for all the other
    // outcomes.
    extendedTimeEstimate_->setToolTip(QString());
    if (extended_->isChecked()) {
        // A solid-state drive gets the warning in the error colour instead of a time.
        if (media && media->isSolidState()) {
            const QString warning = VLLocalizedQString(kVLScanSolidStateWarning);
            QPalette palette = extendedTimeEstimate_->palette();
            palette.setColor(QPalette::WindowText, KTGUIApplication::errorTextColor());
            extendedTimeEstimate_->setPalette(palette);
            extendedTimeEstimate_->setText(warning);
            extendedTimeEstimate_->setToolTip(warning);
        } else if (const std::string estimate = extendedTimeEstimateText(media ? media->deviceSize() : 0);
                   !estimate.empty()) {
            // A default palette removes the error colour that an earlier solid-state item may have
            // left on the label.
            extendedTimeEstimate_->setPalette(QPalette());
            extendedTimeEstimate_->setText(QString::fromStdString(estimate));
        }
    } else {
        extendedTimeEstimate_->clear();
    }
    // Either option alone makes the check write to the drive, and only then do volumes that cannot
    // be unmounted call for a restart. Switching both off takes the requirement back.
    const bool writes = spareBadBlocks_->isChecked() || extended_->isChecked();
    if (writes && media && media->containsUnmountableVolumes())
        setRequiresRestart(true);
    else if (requiresRestart())
        setRequiresRestart(false);
}

void VLScanViewController::setEnabled(bool enabled)
{
    if (!spareBadBlocks_) return;
    spareBadBlocks_->setEnabled(enabled);
    extended_->setEnabled(enabled);
    // Must come last, since it reads the enabled state just given to the sparing box.
    updateInitializeEnabled();
}

void VLScanViewController::progressButtonClicked(QAbstractButton* sender)
{
    // Only a click in the ready state starts a check; for any other state the base class decides
    // what the button does.
    if (busy() || progressButtonState() != kStateReady) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    ns::Error error;
    const auto task = beginTaskWithItem(mediaObject(), &error);
    if (!task) {
        // The alert's answer may come after the page is gone, so the handler locks a weak pointer
        // first.
        std::weak_ptr<VLToolViewController> weak = weak_from_this();
        alertWithTitle(VLLocalized("Not Supported"), error.localizedDescription(), {VLLocalized("OK")},
                       [weak](long) {
                           auto self = std::static_pointer_cast<VLScanViewController>(weak.lock());
                           if (!self) return;
                           self->runningTaskDidEnd(nullptr);
                           self->resetState();
                       });
        return;
    }
    // Cleared before the observers are attached, so that an earlier run cannot earn this check a
    // closing line.
    taskRan_ = false;
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // The task is held weakly too, so the observer's closure does not keep the task it watches
    // alive.
    VLTaskNotificationObserver::observerForTask(task, VLTaskDidRun, [weak, watched = std::weak_ptr<VLTask>(task)](
                                                                        const ns::Dict&) {
        auto self = std::static_pointer_cast<VLScanViewController>(weak.lock());
        auto ran = watched.lock();
        if (!self || !ran) return;
        self->taskRan_ = true;
        self->appendScanMessage(ran->activityDescription());
    });
    VLTaskNotificationObserver::observerForTask(task, VLTaskDidTerminate, [weak](const ns::Dict&) {
        if (auto self = std::static_pointer_cast<VLScanViewController>(weak.lock())) self->checkDidEnd();
    });
    setEnabled(false);
    progressView()->setStyle(KTProgressView::spinning);
    // checkDidEnd and cancelToolOperation get the task back through runningTask(), so it has to be
    // set before the check can end or be cancelled.
    setRunningTask(task);
    optionsBox_->hide();
    VLToolViewController::progressButtonClicked(sender);
}

std::shared_ptr<VLTask> VLScanViewController::beginTaskWithItem(const std::shared_ptr<KTMedia>& item, ns::Error* error)
{
    if (error) *error = ns::Error();
    // shared_from_this needs the page to be owned by a shared_ptr already; on a page made any
    // other way it throws.
    auto self = std::static_pointer_cast<VLScanViewController>(shared_from_this());
    // A missing item and a drive for which no scan can be made end in the same error.
    auto scan = item ? VLScanTask::logicalScanTaskWithMedia(item, self) : nullptr;
    if (!scan) {
        if (error) *error = VLScanTask::notSupportedError();
        return nullptr;
    }
    // The options are copied into the task here; changing the boxes later does not alter a queued
    // scan.
    scan->setSpareBadBlocks(spareBadBlocks_->isChecked());
    scan->setExtendedScan(extended_->isChecked());
    VLToolViewTaskMonitor::defaultTaskMonitorWithTask(scan, self);

    std::shared_ptr<VLTask> task = scan;
    if (spareBadBlocks_->isChecked() && initializeIfSpared_->isChecked()) {
        auto init = VLInitializeMediaTask::taskWithMedia(item);
        if (!init) {
            if (error)
                *error = ns::Error(ns::NSPOSIXErrorDomain, EINVAL,
                                   ns::Dict{{ns::NSLocalizedDescriptionKey,
                                             VLLocalized("The drive could not be prepared for initialization. Most "
                                                         "likely it contains an unsupported configuration.")}});
            // Leaves before scan_ is set and before anything is queued, so a check whose erase
            // cannot be prepared does not start at all.
            return nullptr;
        }
        auto group = VLTask::create<VLTaskGroup>(item);
        // The group takes the scan's name and icon.
        group->setName(scan->name());
        group->setIcon(scan->icon());
        group->addTask(scan);
        auto initMonitor = VLTaskMonitor::taskMonitorWithTask(init, self);
        initMonitor->setDidRunAction(VLTaskMonitor::action(&VLScanViewController::initDidRun));
        // The drive is erased only after a check that revived areas (it
        // warned) and met no error.
        std::weak_ptr<VLLogicalScanTask> checked = scan;
        // The condition holds the scan weakly, and a scan that no longer exists counts as a no, so
        // the drive is not erased.
        group->addTask(VLTaskConditionalGroup::taskWithConditionalTask(init, [checked](std::optional<ns::Error>&) {
            auto s = checked.lock();
            return s && !s->hasError() && s->hasWarning();
        }));
        task = group;
    }
    // Set before queueing, because the monitor callbacks compare the sender with scan_ and drop
    // what does not match.
    scan_ = scan;
    VLScanTask::queueCheckOfItem(task, item);
    return task;
}

// --- the run's display ---------------------------------------------------------------------

void VLScanViewController::taskWillRun(const ns::Notification& n)
{
    // The initialise's monitor is given this page as well, so the sender is compared by address
    // and only the scan's own notifications pass. The two methods below do the same.
    if (n.object() == scan_.lock().get()) scanWillRun(n);
}

void VLScanViewController::taskProgress(const ns::Notification& n)
{
    if (n.object() == scan_.lock().get()) scanProgress(n);
}

void VLScanViewController::taskMessage(const ns::Notification& n)
{
    if (n.object() == scan_.lock().get()) scanMessage(n);
}

void VLScanViewController::scanWillRun(const ns::Notification&)
{
    if (!runView_) return;
    // The list is made on the first run and reused; adding it to the layout gives it runView_ as
    // parent. Its lines are cleared for each new scan.
    if (!statusView_) {
        statusView_ = new VLStatusView(QRect(0, 0, 100, 400));
        statusView_->setObjectName(QStringLiteral("statusView"));
        statusView_->setAccessibleName(VLLocalizedQString("Check messages"));
        auto* prototype = new VLStatusItemView;
        prototype->setControlSize(2);
        statusView_->setItemPrototype(prototype);
        statusView_->setSelectable(false);
        statusView_->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
        runView_->layout()->addWidget(statusView_);
    }
    statusContent_.clear();
    statusView_->setContent(statusContent_);
    runView_->show();
}

void VLScanViewController::appendLine(const QString& text, unsigned status)
{
    QVariantMap line;
    line[VLContentStringValueKey] = text;
    line[VLContentStatusKey] = status;
    // The line is kept even when there is no list view yet. An existing view is given the whole
    // list again and scrolled so that the newest line shows.
    statusContent_.push_back(line);
    if (statusView_) {
        statusView_->setContent(statusContent_);
        statusView_->scrollToEndOfDocument();
    }
}

void VLScanViewController::scanMessage(const ns::Notification& notification)
{
    const ns::Dict& info = notification.userInfo();
    const std::string text = info.get(VLTaskMessageKey).stringValue();
    if (text.empty()) return;
    // A message without a level reads as 0 and becomes an info line; 3 is a warning, and 4 or more
    // an error.
    const std::int64_t level = info.get(VLTaskMessageLevelKey).int64Value(0);
    const unsigned status = level >= 4   ? VLStatusItemStatusError
                            : level == 3 ? VLStatusItemStatusWarning
                                         : VLStatusItemStatusInfo;
    appendLine(QString::fromStdString(text), status);
}

void VLScanViewController::appendScanMessage(const std::string& text)
{
    // Calls scanMessage directly and so skips the sender test in taskMessage. No level is given,
    // so the line is info, and an empty text adds nothing.
    scanMessage(ns::Notification(VLTaskMessageNotification, ns::Dict{{VLTaskMessageKey, text}}));
}

void VLScanViewController::scanProgress(const ns::Notification& notification)
{
    const auto task = notification.objectAs<VLTask>();
    if (VLToolProgressViewProxy* progress = progressView(); progress && task)
        progress->setDescription(QString::fromStdString(task->elapsedRunTimeDescription()));
}

void VLScanViewController::initDidRun(const ns::Notification& notification)
{
    // Sent by the initialise, not the scan, so it would not pass taskMessage's test; the line is
    // added directly.
    appendScanMessage(VLLocalized(kVLScanInitializeLine));
    if (VLToolProgressViewProxy* progress = progressView()) {
        progress->setNormalizedValue(-1);
        if (const auto init = notification.objectAs<VLTask>())
            progress->setDescription(QString::fromStdString(init->activityDescription()));
    }
}

void VLScanViewController::scanDidFinishSuccessfully(bool ok)
{
    // Goes straight to appendLine because no message level maps to the success status. A failed
    // check is marked as a warning, not an error.
    appendLine(VLLocalizedQString(ok ? kVLScanSucceededLine : kVLScanFailedLine),
               ok ? VLStatusItemStatusSuccess : VLStatusItemStatusWarning);
}

// --- the end -------------------------------------------------------------------------------------

void VLScanViewController::checkDidEnd()
{
    if (VLToolProgressViewProxy* progress = progressView()) {
        progress->stopAnimation();
        progress->setStyle(KTProgressView::none);
    }
    // The task and its results are read before runningTaskDidEnd is called with null below.
    const auto task = runningTask();
    const bool ran = task && taskRan_;
    const bool cancelled = task && task->canceled();
    // A warning is enough to deny success, so a check that revived damaged areas closes with the
    // failure line.
    const bool ok = ran && !task->hasError() && !task->hasWarning();
    runningTaskDidEnd(nullptr);
    // A cancelled check returns to the options with no closing line; otherwise the messages stay
    // on show until resetState.
    if (cancelled) {
        resetUI();
        return;
    }
    // A check that never ran says nothing about the drive.
    if (ran) scanDidFinishSuccessfully(ok);
}

void VLScanViewController::cancelToolOperation(QAbstractButton* sender)
{
    const auto task = runningTask();
    // Asks only when an erase may still follow: the task is running, both options are on, and a
    // warning, which the erase depends on, has been raised. The boxes can be read here because
    // they keep their ticks while disabled.
    const bool initializeFollows = task && task->running() && spareBadBlocks_ && spareBadBlocks_->isChecked() &&
                                   initializeIfSpared_->isChecked() && task->hasWarning();
    if (initializeFollows &&
        askBeforeCancelling(sender, VLLocalized("Canceling may leave the drive or its contents in an unusable state.")))
        return;
    VLToolViewController::cancelToolOperation(sender);
}

void VLScanViewController::resetUI()
{
    if (runView_) runView_->hide();
    setEnabled(true);
    setDefaultButtonTitle();
    if (VLToolProgressViewProxy* progress = progressView()) progress->setDescription(defaultDescription());
    if (optionsBox_) optionsBox_->show();
}

void VLScanViewController::resetState()
{
    // isHidden reports the widget's own state, whereas isVisible would also be false when a parent
    // is not shown, and the options would then not come back.
    if (runView_ && !runView_->isHidden()) resetUI();
}
