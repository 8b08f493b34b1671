/*
 * Builds the erase options form, keeps its controls in step with the page's item, and turns a
 * press of the progress button into queued tasks. A press passes through progressButtonClicked,
 * which picks a free-space erase, a whole-media erase or a path erase and hands it to
 * startMediaErase or startItemErase. Those two settle everything that can be refused before
 * queueing a task, record it as the running task and hook up its progress and end. The flags they
 * set, fileErase_ and partialCancelAsks_, later decide in cancelToolOperation whether a cancel is
 * questioned. When the task ends, or a refusal alert is dismissed, updateShredState works out the
 * controls again.
 */
#include "app/tools/shred_view_controller.h"

#include <sys/stat.h>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QLabel>
#include <QUrl>
#include <QWidget>

#include "app/presentation/tool_container_view.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/string_extensions.h"
#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/media_rules.h"
#include "tasks/operations/initialize_tasks.h"
#include "tasks/operations/shred_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_guards.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"

namespace {

std::shared_ptr<ns::UserDefaults> defaults() { return ns::UserDefaults::standardUserDefaults(); }

} // namespace

// The number is what the combo box carries as item data, what is saved in the defaults and what
// goes to setStrength, so it must stay unique; 0 stands for the single pass of zeros. The order
// matters too: loadToolView falls back to index 2, so an entry inserted before "3 Pass (Random)"
// would change the default.
const std::vector<std::pair<int, std::string>>& VLShredViewController::patterns()
{
    static const std::vector<std::pair<int, std::string>> list{{0, "1 Pass (Zeros)"},
                                                               {1, "1 Pass (Random)"},
                                                               {3, "3 Pass (Random)"},
                                                               {7, "7 Pass (DoD)"},
                                                               {35, "35 Pass (Gutmann)"}};
    return list;
}

void VLShredViewController::loadToolView()
{
    setDisplayProgressView(true);
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("shredForm"));
    auto* layout = new QFormLayout(form);
    strength_ = new QComboBox(form);
    strength_->setObjectName(QStringLiteral("strength"));
    strength_->setAccessibleName(QString::fromStdString(VLLocalized("Erase pattern")));
    for (const auto& [passes, title] : patterns())
        strength_->addItem(QString::fromStdString(VLLocalized(title.c_str())), passes);
    // The saved pattern, else "3 Pass (Random)".
    int selected = 2;
    // The saved value is a pass number, not a row. A saved 7 is found at index 3; a saved 5
    // matches no entry, findData gives -1 and index 2 stays selected, as it does when nothing or a
    // non-number is saved.
    const ns::Value saved = defaults()->objectForKey(kVLShredStrengthKey);
    if (saved.isNumber()) {
        const int index = strength_->findData(static_cast<int>(saved.int64Value()));
        if (index >= 0) selected = index;
    }
    strength_->setCurrentIndex(selected);
    layout->addRow(QString::fromStdString(VLLocalized("Pattern:")), strength_);

    freeSpaceOnly_ = new QCheckBox(QString::fromStdString(VLLocalized("Erase free space only")), form);
    freeSpaceOnly_->setObjectName(QStringLiteral("freeSpaceOnly"));
    freeSpaceOnly_->setAccessibleName(freeSpaceOnly_->text());
    layout->addRow(freeSpaceOnly_);
    freeSpaceInfo_ = new QLabel(form);
    freeSpaceInfo_->setObjectName(QStringLiteral("freeSpaceInfo"));
    freeSpaceInfo_->setWordWrap(true);
    layout->addRow(freeSpaceInfo_);
    formatDrive_ = new QCheckBox(QString::fromStdString(VLLocalized("Initialize after erasing")), form);
    formatDrive_->setObjectName(QStringLiteral("formatDrive"));
    formatDrive_->setAccessibleName(formatDrive_->text());
    layout->addRow(formatDrive_);

    // The handlers hold the page weakly, so the form's connections don't keep it alive and a late
    // signal after the page is gone does nothing.
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    const auto send = [weak](Sender sender) {
        return [weak, sender] {
            if (auto self = std::static_pointer_cast<VLShredViewController>(weak.lock())) self->uiAction(sender);
        };
    };
    // activated and clicked come from the user's actions, not from setCurrentIndex or setChecked.
    // The code can therefore tick and untick the boxes in updateShredState without overwriting the
    // saved choices.
    QObject::connect(strength_, QOverload<int>::of(&QComboBox::activated), form, send(Sender::strength));
    QObject::connect(formatDrive_, &QCheckBox::clicked, form, send(Sender::format));
    QObject::connect(freeSpaceOnly_, &QCheckBox::clicked, form, send(Sender::freeSpace));
    setToolView(form);
    // Must follow the creation of the controls: representedObjectDidChange returns at once while
    // freeSpaceOnly_ is null, so an item set before the view was loaded gets its state here.
    representedObjectDidChange();
}

// Gives 3 before the view is made, the same pattern loadToolView falls back to.
int VLShredViewController::selectedPasses() const
{
    return strength_ ? strength_->currentData().toInt() : 3;
}

// The task is made just to see whether one can be had, then dropped without being queued.
bool VLShredViewController::supportsVolume(const std::shared_ptr<KTMedia>& volume)
{
    return volume && VLInitializeMediaTask::taskWithMedia(volume) != nullptr;
}

void VLShredViewController::representedObjectDidChange()
{
    if (!freeSpaceOnly_) return;
    if (auto media = mediaObject()) {
        auto volume = media->volumeProxy();
        // A mounted volume starts with free space ticked, the less destructive choice. Without
        // one, the box is ticked when the media contains volumes that can't be unmounted, since a
        // full erase would need them unmounted.
        const bool freeSpace = volume && volume->isMounted() ? true : media->containsUnmountableVolumes();
        freeSpaceOnly_->setChecked(freeSpace);
        formatDrive_->setEnabled(!freeSpace);
        if (media->hasSparseBackingStore())
            if (auto* button = progressButton()) button->setEnabled(false);
    } else {
        freeSpaceOnly_->setChecked(false);
        freeSpaceOnly_->setEnabled(false);
        formatDrive_->setChecked(false);
        formatDrive_->setEnabled(false);
    }
    updateShredState();
}

// Safe to call at any time: it does nothing before the view exists. It reads the free space tick
// but never changes it; the format box follows from that tick, so callers set the tick first.
void VLShredViewController::updateShredState()
{
    if (!freeSpaceOnly_) return;
    const auto media = mediaObject();
    const auto volume = media ? media->volumeProxy() : nullptr;
    const bool supported = volume && volume->isMounted() && supportsVolume(volume);
    freeSpaceOnly_->setEnabled(!busy() && supported);
    freeSpaceInfo_->clear();
    // An unmounted volume that could be mounted gets the first text, which tells the user how to
    // get the option; a mounted volume without support, or one that can't be mounted, gets the
    // second. With no volume at all the label stays empty.
    if (volume && !supported) {
        freeSpaceInfo_->setText(QString::fromStdString(
            VLLocalized(!volume->isMounted() && volume->canMount()
                            ? "Free space only is not available as the drive is not currently mounted."
                            : "This drive does not support the free space only option.")));
        freeSpaceInfo_->adjustSize();
    }
    // Unticking here leaves the saved format choice alone, so it comes back through the other
    // branch once free space is unticked.
    if (!volume || volume->containsUnmountableVolumes() || freeSpaceOnly_->isChecked()) {
        formatDrive_->setChecked(false);
        formatDrive_->setEnabled(false);
    } else {
        // uiAction stores the choice as the number 1 or 0, and a boolean is accepted as well. Any
        // other value, or none, means ticked: a saved 0 unticks the box, a missing key ticks it.
        const ns::Value saved = defaults()->objectForKey(kVLShredFormatKey);
        formatDrive_->setChecked(saved.isBoolean() || saved.isNumber() ? saved.boolValue(true) : true);
        formatDrive_->setEnabled(!busy());
    }
    strength_->setEnabled(!busy());
}

void VLShredViewController::uiAction(Sender sender)
{
    switch (sender) {
    case Sender::strength:
        defaults()->setObject(kVLShredStrengthKey, ns::Value(static_cast<std::int64_t>(selectedPasses())));
        return;
    case Sender::format:
        defaults()->setObject(kVLShredFormatKey, ns::Value(static_cast<std::int64_t>(formatDrive_->isChecked())));
        updateShredState();
        return;
    case Sender::freeSpace:
        if (auto media = mediaObject()) {
            const bool unmountable = media->containsUnmountableVolumes();
            formatDrive_->setEnabled(!unmountable && !freeSpaceOnly_->isChecked());
            // Going from free space to a full erase on media with volumes that can't be unmounted
            // calls for a restart. The early return skips updateShredState; ticking the box again
            // reaches the lines below, which take the restart request back.
            if (!freeSpaceOnly_->isChecked() && unmountable) {
                setRequiresRestart(true);
                return;
            }
        }
        if (requiresRestart()) setRequiresRestart(false);
        updateShredState();
        return;
    }
}

void VLShredViewController::progressButtonClicked(QAbstractButton* sender)
{
    // Anything but a fresh start, such as a press during a run, is left to the base class.
    if (busy() || progressButtonState() != kStateReady) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    const auto media = mediaObject();
    const auto url = URLObject();
    if (!media && !url) return;
    const bool freeSpace = media && freeSpaceOnly_ && freeSpaceOnly_->isChecked();
    const int passes = selectedPasses();
    const bool format = formatDrive_ && formatDrive_->isChecked();
    logUserAction(freeSpace ? "erase free space" : "erase");
    if (freeSpace) {
        // The base class hears of the press after the erase has been queued, so a refused drive
        // doesn't put the page into its running handling.
        if (startMediaErase(media, true, passes, false)) VLToolViewController::progressButtonClicked(sender);
        return;
    }
    const std::string path = url ? url->toLocalFile().toStdString() : std::string();
    const std::string okTitle = toolName();
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    beginConfirmation(
        [media, path, okTitle](VLConfirmOperationController& confirm) {
            if (media) confirm.setDestructiveMessage(*media);
            else confirm.setDestructiveMessage(path);
            confirm.setOKButtonTitle(okTitle);
        },
        [weak, media, path, passes, format, sender](bool confirmed) {
            auto self = std::static_pointer_cast<VLShredViewController>(weak.lock());
            if (!self || !confirmed || self->busy()) return;
            const bool started = media ? self->startMediaErase(media, false, passes, format)
                                       : self->startItemErase(path, passes);
            if (started) self->VLToolViewController::progressButtonClicked(sender);
        });
}

// Works in three steps: find the media to erase, build a group of unmount, erase and follow-up
// tasks, then queue it. Each false return comes after an alert and before anything is queued, so a
// refusal leaves the drive untouched.
bool VLShredViewController::startMediaErase(const std::shared_ptr<KTMedia>& media, bool freeSpace, int passes,
                                            bool format)
{
    auto target = media;
    // The physical side of a volume group (an LVM or md member) is erased
    // through its one volume.
    if (!freeSpace && !media->isLogicalVolume() && !media->logicalVolumes().empty()) {
        const auto volumes = media->userAccessibleVolumes();
        if (volumes.size() != 1) {
            std::string children;
            for (const auto& child : media->children()) children += (children.empty() ? "" : ", ") + child->bsdName();
            KTLogError("%s has multiple volumes in addition to LV backing store! (%s)", media->bsdName().c_str(),
                       children.c_str());
            showUnsupportedConfigAlert();
            return false;
        }
        // volumeProxy may give null here; the check for a null target further down turns that into
        // the alert.
        target = media->volumeProxy();
    }
    std::shared_ptr<KTMedia> remount;
    if (!freeSpace && target) {
        // An APFS container shares its space among its volumes, so it is accepted with exactly one
        // accessible volume on exactly one physical store. Two volumes, or a container spread over
        // two stores, are refused. The store is remembered because mounting afterwards goes
        // through it rather than through the target.
        if (target->APFSReferenceContainer()) {
            const auto store = target->physicalBackingStore();
            if (target->userAccessibleVolumes().size() != 1 || store.size() != 1) {
                showUnsupportedConfigAlert();
                return false;
            }
            remount = store.front();
        } else if (target->APFS()) {
            showUnsupportedConfigAlert();
            return false;
        }
    }
    if (!target) {
        showUnsupportedConfigAlert();
        return false;
    }
    auto self = shared_from_this();
    auto group = VLTask::create<VLDependentTaskGroup>(target);
    std::shared_ptr<VLShredTask> erase;
    if (freeSpace) {
        erase = VLShredTask::taskWithMedia(target->dataProxy());
    } else {
        // Just the full erase gets an unmount task; the free space option is offered for mounted
        // volumes and leaves them mounted. When no unmount task can be made, the group holds the
        // erase without it.
        auto unmount = VLUnmountTask::taskWithMedia(target);
        if (unmount) {
            group->addTask(unmount);
            VLToolViewTaskMonitor::taskMonitorWithTask(unmount, self);
        }
        erase = VLShredTask::taskWithMedia(target);
    }
    // No erase for a read-only drive or one on a sparse file.
    if (!erase) {
        showUnsupportedConfigAlert();
        return false;
    }
    // Made before the group is queued, so a drive that can't be initialised is refused while its
    // data is still there, not after the erase.
    std::shared_ptr<VLTask> init;
    if (format && !freeSpace) {
        init = VLInitializeMediaTask::taskWithMedia(target);
        if (!init) {
            KTLogError("%s shred init media returned nil!", target->bsdName().c_str());
            showUnsupportedConfigAlert();
            return false;
        }
    }
    erase->setStrength(passes);
    group->addTask(erase);
    VLToolViewTaskMonitor::taskMonitorWithTask(erase, self);
    // Weak references keep the observer from holding the page or the task; an update that arrives
    // after either is gone is dropped.
    std::weak_ptr<VLToolViewController> weak = self;
    std::weak_ptr<VLShredTask> weakErase = erase;
    VLTaskNotificationObserver::progressObserverForTask(erase, [weak, weakErase](const ns::Dict&) {
        auto page = std::static_pointer_cast<VLShredViewController>(weak.lock());
        if (auto e = weakErase.lock(); page && e) page->shredProgressUpdate(e);
    });
    group->setName(erase->name());
    if (init) {
        group->addStrictDependencyTask(init, erase);
        VLToolViewTaskMonitor::taskMonitorWithTask(init, self);
    }
    if (remount) {
        // Tied to the erase inside the group, unlike the plain remount at the end of this method,
        // which is queued on the controller after the group.
        if (auto mountAll = VLMountTask::mountAllTaskForMedia(remount)) {
            group->addStrictDependencyTask(mountAll, erase);
            VLToolViewTaskMonitor::taskMonitorWithTask(mountAll, self);
        }
        if (format) {
            auto result = VLBlockTask::taskWithQueue(nullptr, 0, [weak, weakErase](std::optional<ns::Error>&) {
                auto page = weak.lock();
                auto e = weakErase.lock();
                if (!page) return;
                const bool failed = e && e->hasError();
                page->alertWithTitle(VLLocalized(failed ? "Secure Erase failed." : "Secure Erase completed successfully."),
                                     "", {VLLocalized("OK")}, nullptr);
            });
            group->addStrictDependencyTask(result, erase);
        }
    }
    // A free-space erase asks for no exclusive access, as its volume stays mounted and in use.
    if (!freeSpace) VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(group, VLTaskMediaClaims(), nullptr);
    VLToolViewTaskMonitor::defaultTaskMonitorWithTask(group, self);
    fileErase_ = false;
    // A full erase with format on asks before a cancel; a full erase without format and a
    // free-space erase are cancelled without that question.
    partialCancelAsks_ = format && !freeSpace;
    auto controller = VLMediaTaskController::controllerForMedia(target);
    // Recorded before the group is queued, so the page already knows its running task when the
    // first notifications arrive.
    setRunningTask(group);
    controller->addTaskAndRunNext(group);
    if (!remount)
        if (auto again = VLMountTask::remountTaskForMedia(target)) controller->addTask(again);
    updateShredState();
    return true;
}

// Unlike startMediaErase, a refusal here returns false without an alert. There is no unmount,
// initialise or mount step, so the erase is queued alone rather than in a group.
bool VLShredViewController::startItemErase(const std::string& path, int passes)
{
    auto erase = VLShredTask::taskWithPaths({path});
    if (!erase) return false;
    erase->setStrength(passes);
    std::shared_ptr<VLTaskController> controller;
    // The erase should run on the task controller of the disk holding the item. Without a disk
    // model, or when the lookup throws, the controller for network drives takes it, so the erase
    // is still queued.
    try {
        auto media = controller_ ? controller_ : KTMediaController::mediaController();
        controller = media ? VLMediaRules::taskControllerForItemAtURL(path, *media) : VLMediaRules::networkDrivesController();
    } catch (const std::exception&) {
        controller = VLMediaRules::networkDrivesController();
    }
    auto self = shared_from_this();
    VLToolViewTaskMonitor::defaultTaskMonitorWithTask(erase, self);
    std::weak_ptr<VLToolViewController> weak = self;
    std::weak_ptr<VLShredTask> weakErase = erase;
    VLTaskNotificationObserver::progressObserverForTask(erase, [weak, weakErase](const ns::Dict&) {
        auto page = std::static_pointer_cast<VLShredViewController>(weak.lock());
        if (auto e = weakErase.lock(); page && e) page->shredProgressUpdate(e);
    });
    // The item is gone: nothing to start again.
    VLTaskNotificationObserver::observerForTask(erase, "VLTaskDidTerminate", [weak, path](const ns::Dict&) {
        // lstat looks at the path itself, so a symbolic link that is still there counts as present
        // even if its target is gone. An item left behind, for instance after a cancel, keeps the
        // button as it is.
        struct stat st {};
        auto page = weak.lock();
        if (page && ::lstat(path.c_str(), &st) != 0)
            if (auto* button = page->progressButton()) button->setEnabled(false);
    });
    fileErase_ = true;
    partialCancelAsks_ = false;
    setRunningTask(erase);
    controller->addTaskAndRunNext(erase);
    return true;
}

// The two placeholders are filled in order, elapsed time first and then the task's own activity
// text.
void VLShredViewController::shredProgressUpdate(const std::shared_ptr<VLTask>& erase)
{
    if (!progressView()) return;
    progressView()->setDescription(QString::fromStdString(
        VLFormat(VLLocalized("%@ elapsed — %@"),
                 {NSString::stringWithTimeInterval(erase->elapsedRunTimeInterval(), 1), erase->activityDescription()})));
}

void VLShredViewController::showUnsupportedConfigAlert()
{
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    alertWithTitle(VLLocalized("Not Supported"),
                   VLLocalized("The drive has an unsupported configuration and cannot be erased. Please check for an "
                               "update to Velmora."),
                   {VLLocalized("OK")}, [weak](long) {
                       auto self = std::static_pointer_cast<VLShredViewController>(weak.lock());
                       if (!self) return;
                       // No task was started, so there is no notification to pass on; the null
                       // call still takes the page through its end-of-run handling before the
                       // controls are worked out again.
                       self->runningTaskDidEnd(nullptr);
                       self->updateShredState();
                   });
}

void VLShredViewController::cancelToolOperation(QAbstractButton* sender)
{
    auto task = runningTask();
    if (!task || !task->running() || !(fileErase_ || partialCancelAsks_)) {
        VLToolViewController::cancelToolOperation(sender);
        return;
    }
    // A true result means the question has taken over the cancel, so this call stops; otherwise
    // the base class cancels at once. fileErase_ picks the text about the item, and a formatted
    // full erase gets the one about the drive.
    if (askBeforeCancelling(sender, VLLocalized(fileErase_ ? "The item has only been partially erased, canceling may "
                                                             "allow some of the item's data to be recovered from its drive."
                                                           : "The drive has only been partially erased, canceling may "
                                                             "allow some data to be recovered from the drive.")))
        return;
    VLToolViewController::cancelToolOperation(sender);
}

void VLShredViewController::taskDidRun(const ns::Notification&)
{
    if (progressView()) progressView()->setStyle(0);
}

void VLShredViewController::taskDidTerminate(const ns::Notification& notification)
{
    // Comes before updateShredState, which reads the busy state to decide which controls to enable
    // again.
    runningTaskDidEnd(&notification);
    updateShredState();
}
