/*
 * Builds the idle list of tests for the shown drive, starts the test group on a click, and turns
 * task notifications into status lines and bar movement. Two lists take turns in one status view:
 * placeholderContent_ while idle, statusContent_ for a run and its results. group_ tells the
 * group's own notifications from those of its tests. A test's line is added in taskDidRun and
 * found again in taskDidTerminate by its instance ID; messages in between are kept on the task
 * itself until it ends.
 */
#include "app/tools/glintcheck_view_controller.h"

#include "app/presentation/presentation_text.h"
#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_container_view.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/foundation/error.h"
#include "platform/foundation/main_queue.h"
#include "tasks/task_group.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"
#include "uikit/progress_view.h"

namespace {

// Key under which taskMessage keeps a test's latest text on the task; taskDidTerminate reads it
// back for the result line.
constexpr char kLastTaskMessageKey[] = "lastTaskMessage";

// The title with the detail after an empty line, the detail in plain text.
ns::AttributedString withDetail(const ns::AttributedString& title, const QString& detail)
{
    // The title stays at the front of the new string, so its attribute runs can be put back at
    // their old offsets. The detail behind it gets no attributes.
    ns::AttributedString out(title.string() + QStringLiteral("\n\n") + detail);
    for (const auto& run : title.runs()) out.addAttributes(run.attributes, run.start, run.length);
    return out;
}

} // namespace

VLGlintcheckViewController::~VLGlintcheckViewController()
{
    // The token is set in loadToolView, so a page whose view was never loaded has nothing to
    // remove.
    if (probed_) ns::NotificationCenter::defaultCenter().removeObserver(probed_);
}

void VLGlintcheckViewController::loadToolView()
{
    auto* view = new VLStatusView(QRect(0, 0, 100, 100));
    view->setObjectName(QStringLiteral("glintcheckStatusView"));
    view->setAccessibleName(VLLocalizedQString("Tests"));
    auto* prototype = new VLStatusItemView;
    prototype->setControlSize(1);
    view->setItemPrototype(prototype);
    view->setSelectable(false);
    view->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
    // The observer holds the page weakly: a probe arriving after the page is gone finds no owner
    // and does nothing.
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    probed_ = ns::NotificationCenter::defaultCenter().addObserver(
        kKTMediaNotificationProbed, nullptr, &ns::mainQueue(), [weak](const ns::Notification& n) {
            if (auto self = std::static_pointer_cast<VLGlintcheckViewController>(weak.lock())) self->mediaDidProbe(n);
        });
    setToolView(view);
    setWantsAutoReset(true);
}

// Null until loadToolView has set the view, which is why the callers test the result before use.
VLStatusView* VLGlintcheckViewController::statusView() const { return dynamic_cast<VLStatusView*>(toolView()); }

// Rebuilds the idle list without showing it; resetState puts it on screen. Without a media the
// list is empty and hasPlaceholder_ stays false, which makes mediaDidProbe ignore probes.
void VLGlintcheckViewController::makePlaceholderContent()
{
    const auto media = mediaObject();
    placeholderContent_.clear();
    hasPlaceholder_ = false;
    if (!media) return;
    QVariantList content;
    if (media->containsRoot()) content.push_back(VLStatusItemContent::unresponsiveSystemWarningForMedia(media));
    content.append(VLStatusItemContent::placeholderContentWithFutureTask(VLGlintcheckTask::futureTaskWithItem(media)));
    placeholderContent_ = content;
    hasPlaceholder_ = true;
}

// During a run only the stored idle list changes; the running lines stay in the view, and the new
// list appears at the next reset.
void VLGlintcheckViewController::representedObjectDidChange()
{
    makePlaceholderContent();
    if (!busy()) resetState();
}

void VLGlintcheckViewController::mediaDidProbe(const ns::Notification& n)
{
    const auto media = mediaObject();
    // Probes of other media arrive here too, because the observer was added without an object
    // filter; they are told apart by address.
    if (!media || n.object() != media.get() || !hasPlaceholder_) return;
    makePlaceholderContent();
    if (!busy() && !displayingResults_) resetState();
}

// Leaves the results and shows the idle list as last built, so makePlaceholderContent must run
// first when the item has changed.
void VLGlintcheckViewController::resetState()
{
    displayingResults_ = false;
    statusContent_.clear();
    if (VLStatusView* view = statusView()) view->setContent(placeholderContent_);
    setDefaultButtonTitle();
    if (VLToolProgressViewProxy* progress = progressView()) progress->setDescription(defaultDescription());
}

void VLGlintcheckViewController::progressButtonClicked(QAbstractButton* sender)
{
    // Only a click on an idle, ready page starts a run. When busy, the click goes straight to the
    // base class at the end of the method.
    if (!busy() && progressButtonState() == kStateReady) {
        resetState();
        ns::Error error;
        const auto self = std::static_pointer_cast<VLGlintcheckViewController>(shared_from_this());
        const auto task = VLGlintcheckTask::beginTaskWithItem(mediaObject(), self, &error);
        // A group with nothing to do is not queued: the click does nothing.
        if (!task || (!task->canRun() && !task->running())) return;
        VLTaskMonitor::defaultTaskMonitorWithTask(task, self);
        if (VLToolProgressViewProxy* progress = progressView()) {
            progress->setDescription(QString::fromStdString(task->activityDescription()));
            progress->setStyle(KTProgressView::spinning);
            progress->startAnimation();
        }
        // One step for each test in the group: with 4 tests, each that ends completes a quarter of
        // the steps.
        prog_.emplace(static_cast<std::uint32_t>(task->tasks().size()));
        // Held weakly, so the page does not keep a finished group alive. Once the group is gone,
        // lock() gives null, which equals no task the handlers compare it with.
        group_ = task;
        setRunningTask(task);
    }
    VLToolViewController::progressButtonClicked(sender);
}

void VLGlintcheckViewController::taskDidRun(const ns::Notification& n)
{
    const auto task = n.objectAs<VLTask>();
    if (!task) return;
    // The group's own start only sets the description under the bar; it gets no line in the list.
    if (task == group_.lock()) {
        const auto media = mediaObject();
        const auto proxy = media ? media->volumeProxy() : nullptr;
        // The volume's name is preferred, then the media's; with no media the name is empty.
        const std::string name = proxy ? proxy->displayName() : media ? media->displayName() : std::string();
        if (VLToolProgressViewProxy* progress = progressView())
            progress->setDescription(QString::fromStdString(VLFormat(VLLocalized("Glintchecking %@…"), {name})));
        return;
    }
    QVariantMap line;
    line[VLContentAttributedStringValueKey] = QVariant::fromValue(
        VLStatusTitles::statusTitleWithString(QString::fromStdString(task->activityDescription())));
    line[VLContentStatusKey] = static_cast<unsigned>(VLStatusItemStatusBusy);
    line[VLContentIconNameKey] = QString::fromStdString(task->iconName());
    // The line carries the test's instance ID so that taskDidTerminate can find it again.
    line[QString::fromLatin1(VLTaskInstanceIDKey)] = QString::fromStdString(n.userInfo().get(VLTaskInstanceIDKey).stringValue());
    statusContent_.push_back(line);
    if (VLStatusView* view = statusView()) view->setContent(statusContent_);
}

void VLGlintcheckViewController::taskProgress(const ns::Notification& n)
{
    const auto task = n.objectAs<VLTask>();
    if (!task || task == group_.lock() || !prog_) return;
    // A progress of zero or less is not passed on, so the running step keeps its last value; the
    // bar is still set from the combined value.
    if (const double done = task->progress(); done > 0) prog_->update(done);
    if (VLToolProgressViewProxy* progress = progressView()) progress->setNormalizedValue(prog_->normalizedValue());
}

void VLGlintcheckViewController::taskMessage(const ns::Notification& n)
{
    const auto task = n.objectAs<VLTask>();
    if (!task || task == group_.lock()) return;
    // The brief description wins over the full message. If both are empty, the text stored earlier
    // stays.
    std::string text = n.userInfo().get("VLTaskMessageBriefDescription").stringValue();
    if (text.empty()) text = n.userInfo().get(VLTaskMessageKey).stringValue();
    if (!text.empty()) task->setValue(kLastTaskMessageKey, text);
}

void VLGlintcheckViewController::taskDidTerminate(const ns::Notification& n)
{
    const auto task = n.objectAs<VLTask>();
    if (!task) return;
    const auto group = group_.lock();
    if (task == group) {
        prog_.reset();
        displayingResults_ = true;
        // Read before runningTaskDidEnd, so the later choice does not depend on what ending the
        // run does to the page.
        const bool cancelled = task->canceled();
        runningTaskDidEnd(&n);
        if (VLToolProgressViewProxy* progress = progressView()) {
            progress->setIndeterminate(true);
            progress->setStyle(KTProgressView::none);
            progress->stopAnimation();
        }
        // After a cancel the partial lines give way to the idle list; this also clears the
        // displayingResults_ set above.
        if (cancelled) resetState();
        return;
    }
    // Counts the test as done whatever its outcome, and before the early return below, so a failed
    // test moves the bar as well.
    if (prog_) prog_->nextStep();
    const std::string id = n.userInfo().get(VLTaskInstanceIDKey).stringValue();
    if ((group && group->canceled()) || id.empty()) return;
    // Searched from the newest line back. toMap() gives a copy, so the changed line has to be
    // written back into the list before it is shown.
    for (auto it = statusContent_.rbegin(); it != statusContent_.rend(); ++it) {
        QVariantMap line = it->toMap();
        if (line.value(QString::fromLatin1(VLTaskInstanceIDKey)).toString().toStdString() != id) continue;
        line[VLContentIconNameKey] = QString();
        const std::string last = task->value(kLastTaskMessageKey).stringValue();
        std::string detail;
        if (task->hasError() || task->hasWarning()) {
            line[VLContentStatusKey] =
                static_cast<unsigned>(task->hasError() ? VLStatusItemStatusError : VLStatusItemStatusWarning);
            // An error or warning shows the task's own error text, or the last message if there is
            // none. A success shows the last message; with no text at all the title stays alone.
            detail = task->lastErrorInfo();
            if (detail.empty()) detail = last;
        } else {
            line[VLContentStatusKey] = static_cast<unsigned>(VLStatusItemStatusSuccess);
            detail = last;
        }
        if (!detail.empty()) {
            const auto title = line.value(VLContentAttributedStringValueKey).value<ns::AttributedString>();
            line[VLContentAttributedStringValueKey] =
                QVariant::fromValue(withDetail(title, QString::fromStdString(detail)));
        }
        *it = line;
        if (VLStatusView* view = statusView()) view->setContent(statusContent_);
        break;
    }
}
