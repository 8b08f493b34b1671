/*
 * Lets the user choose a format and name, then erases a whole drive or a single volume. resetState
 * sets the form from the present format of the media; the tag of the chosen cell (0 to 3) then
 * decides the file system and partition scheme. After confirmation, startInitialize builds an
 * alliance of unmount, erase and, if the old volume had a custom icon that could be read, mount
 * and set icon. The alliance is queued on the media's controller with a remount behind it, and
 * taskDidTerminate gives the button back.
 */
#include "app/tools/initialize_view_controller.h"

#include <unistd.h>

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QWidget>

#include <cmath>

#include "app/presentation/tool_container_view.h"
#include "appframework/gui/confirm_operation_controller.h"
#include "base/utilities.h"
#include "base/volume_icon.h"
#include "media/media.h"
#include "platform/qt/popover.h"
#include "tasks/media_rules.h"
#include "tasks/operations/initialize_tasks.h"
#include "tasks/operations/set_icon_task.h"
#include "tasks/operations/volume_tasks.h"
#include "tasks/task_controller.h"
#include "tasks/task_group.h"
#include "tasks/task_guards.h"
#include "tasks/task_monitor.h"
#include "tasks/task_text.h"

namespace {

QString q(const std::string& text) { return QString::fromStdString(text); }

// Empty for a type that has no display name.
std::string displayName(KTMediaFSType type) { return KTMediaFileSystemDisplayName(type).value_or(""); }

// rfind from position 0 can match only at the very start, so the rest of the text is not searched.
bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

VLInitializeViewController::~VLInitializeViewController()
{
    if (formatAsControl_) QObject::disconnect(formatAsControl_, nullptr, nullptr, nullptr);
}

// Without a file system policy the answer is false, and the page then hides the Compatible box.
bool VLInitializeViewController::isAPFSCapable()
{
    auto policy = VLInitializeTask::filesystemPolicy();
    return policy && policy->apfsSupported();
}

void VLInitializeViewController::loadToolView()
{
    setDisplayProgressView(true);
    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("initializeForm"));
    auto* layout = new QFormLayout(form);

    auto* cells = new QWidget(form);
    cells->setObjectName(QStringLiteral("formatAs"));
    auto* cellLayout = new QVBoxLayout(cells);
    cellLayout->setContentsMargins(0, 0, 0, 0);
    formatAsControl_ = new QButtonGroup(form);
    formatAsControl_->setExclusive(true);
    // The index in this list is the button's ID, the tag that fileSystemType, partitionTableType
    // and resetState switch on. Changing the order means changing those as well.
    const char* titles[] = {"Mac", "Mac (Case-sensitive)", "Windows", "Mac (Apple Partition Map)"};
    for (int tag = 0; tag < 4; ++tag) {
        auto* cell = new QRadioButton(q(VLLocalized(titles[tag])), cells);
        cell->setObjectName(QStringLiteral("formatCell%1").arg(tag));
        cell->setAccessibleName(cell->text());
        formatAsControl_->addButton(cell, tag);
        cellLayout->addWidget(cell);
    }
    layout->addRow(q(VLLocalized("Format:")), cells);

    formatCompatibleControl_ = new QCheckBox(q(VLLocalized("Compatible")), form);
    formatCompatibleControl_->setObjectName(QStringLiteral("formatCompatible"));
    formatCompatibleControl_->setAccessibleName(q(VLLocalized("Compatible format (Mac OS Extended)")));
    formatCompatibleControl_->setToolTip(q(VLLocalized("Format as HFS+.")));
    layout->addRow(formatCompatibleControl_);

    nameControl_ = new QLineEdit(form);
    nameControl_->setObjectName(QStringLiteral("volumeName"));
    nameControl_->setAccessibleName(q(VLLocalized("Volume name")));
    layout->addRow(q(VLLocalized("Name:")), nameControl_);

    // The handlers hold the page weakly, and the form is their context object, so the connections
    // end with the form.
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    const auto page = [weak] { return std::static_pointer_cast<VLInitializeViewController>(weak.lock()); };
    // idClicked comes from user clicks, not from setChecked. Code that selects a cell, such as
    // resetState, must therefore call formatControlSelectionDidChange itself.
    QObject::connect(formatAsControl_, &QButtonGroup::idClicked, form, [page](int) {
        if (auto self = page()) self->formatControlSelectionDidChange();
    });
    QObject::connect(formatCompatibleControl_, &QCheckBox::clicked, form, [page](bool) {
        if (auto self = page()) self->formatCompatabileControlDidChange();
    });
    // textEdited is not sent for setText, so the corrections made in controlTextDidChange do not
    // call it again.
    QObject::connect(nameControl_, &QLineEdit::textEdited, form, [page](const QString&) {
        if (auto self = page()) self->controlTextDidChange();
    });
    setToolView(form);
}

void VLInitializeViewController::representedObjectDidChange()
{
    // While a run is on, the form stays as it was when the run started.
    if (!busy()) resetState();
}

// Null before the form is made and for a tag without a cell; selectTag(-1) uses the latter to
// clear the selection.
QRadioButton* VLInitializeViewController::formatCell(int tag) const
{
    return formatAsControl_ ? static_cast<QRadioButton*>(formatAsControl_->button(tag)) : nullptr;
}

// The result is -1 both when no cell is checked and when there is no form.
int VLInitializeViewController::selectedTag() const { return formatAsControl_ ? formatAsControl_->checkedId() : -1; }

bool VLInitializeViewController::compatible() const
{
    return formatCompatibleControl_ && formatCompatibleControl_->isChecked();
}

KTMediaFSType VLInitializeViewController::defaultMacOSType() const
{
    return compatible() ? kKTMediaFSTypeHFSPlusJ : kKTMediaFSTypeAPFS;
}

// Zero without a media, which the size tests below treat as a small drive.
std::uint64_t VLInitializeViewController::driveSize() const
{
    auto media = mediaObject();
    return media ? media->deviceSize() : 0;
}

// The file system for the chosen cell and the Compatible box; kKTMediaFSTypeUnknown when nothing
// is selected.
KTMediaFSType VLInitializeViewController::fileSystemType()
{
    switch (selectedTag()) {
    case 0:
    case 3: return defaultMacOSType();
    case 1: return compatible() ? kKTMediaFSTypeHFSPlusCSJ : VLDefaultFileSystemType;
    // The limit itself counts as large: one byte below it gives FAT, exactly at it ExFAT.
    // partitionTableType and controlTextDidChange use the same comparison and must stay in step
    // with it.
    case 2: return driveSize() < kVLInitializeLargeDriveSize ? kKTMediaFSTypeFAT : kKTMediaFSTypeExFAT;
    default: return kKTMediaFSTypeUnknown;
    }
}

// Gives the scheme number for VLInitializeTask. 0 means that no scheme fits: startInitialize then
// puts a refusal in place of the erase for the Windows cell and gives up otherwise.
std::int32_t VLInitializeViewController::partitionTableType()
{
    switch (selectedTag()) {
    case 0:
    case 1: return 2;
    case 3: return 1;
    case 2: {
        if (driveSize() < kVLInitializeLargeDriveSize) return 3;
        auto media = mediaObject();
        // Reached only by drives at or above the size limit; a smaller camera card has already
        // been given scheme 3.
        if (media && media->isPossibleCameraCard()) {
            KTLogError("Possible camera card using GPT! (%s)", media->ioRegistryName().c_str());
            return 0;
        }
        return 2;
    }
    default: return 0;
    }
}

// Null means that the item cannot be repartitioned. The format cells are then locked and only the
// volume itself is erased.
std::shared_ptr<KTMedia> VLInitializeViewController::wholeDrive() const
{
    auto media = mediaObject();
    return media ? VLMediaRules::partitionableMedia(media) : nullptr;
}

// Finds the cell that matches the present format; the first match wins. Besides returning the tag
// it may set the Compatible box, so resetState must give the box its default before the call. An
// empty result means that no cell could be chosen.
std::optional<int> VLInitializeViewController::preselectedTag(const std::shared_ptr<KTMedia>& media, bool hasWhole)
{
    const bool apfsCapable = isAPFSCapable();
    if (media->possiblePartitionTableType() == 1) return 3;
    auto volume = media->volumeProxy();
    // The volume's content is preferred to the media's when there is a volume.
    const std::string content = (volume ? volume : media)->content();
    if ((volume && volume->APFS()) || startsWith(content, "APFS")) {
        // Without APFS support the box stays checked, so the Mac cell keeps offering HFS+ even
        // though the volume is APFS.
        if (apfsCapable) formatCompatibleControl_->setChecked(false);
        return volume && volume->isCaseSensitive() ? 1 : 0;
    }
    if ((volume && volume->isHFS()) || startsWith(content, "Apple_HFS")) {
        formatCompatibleControl_->setChecked(true);
        return volume && (volume->isCaseSensitive() || volume->fsType() == kKTMediaFSTypeHFSPlusCSJ) ? 1 : 0;
    }
    if ((volume && volume->isWindowsFS()) || content == "Windows_FAT_32" || content == "Windows_FAT_16" ||
        content == "Windows_NTFS") {
        const KTMediaFSType type = volume ? volume->fsType() : kKTMediaFSTypeUnknown;
        // When the whole drive can be rewritten, an NTFS or undetermined volume preselects Windows
        // only up to the small-drive limit. Above it the empty result makes resetState choose the
        // Mac cell.
        if (hasWhole && (type == kKTMediaFSTypeNTFS || type == kKTMediaFSTypeUnknown))
            return driveSize() <= kVLInitializeSmallWindowsDriveSize ? std::optional<int>(2) : std::nullopt;
        return 2;
    }
    if (VLMediaRules::coreStorageVolume(media)) {
        formatCompatibleControl_->setChecked(true);
        return 0;
    }
    if (media->APFSReferenceContainer() || (volume && volume->APFSReferenceContainer())) {
        if (apfsCapable) formatCompatibleControl_->setChecked(false);
        return 0;
    }
    return std::nullopt;
}

void VLInitializeViewController::selectTag(int tag)
{
    if (auto* cell = formatCell(tag)) {
        cell->setChecked(true);
        return;
    }
    // No cell: nothing selected.
    if (auto* checked = formatAsControl_->checkedButton()) {
        // An exclusive group does not let its checked button be unchecked, so exclusivity is
        // lifted for that one step.
        formatAsControl_->setExclusive(false);
        checked->setChecked(false);
        formatAsControl_->setExclusive(true);
    }
}

// Sets every control from the present media. It is also the way back after a start that failed,
// since it unlocks what progressButtonClicked locked.
void VLInitializeViewController::resetState()
{
    if (!formatAsControl_) return;
    // Drops the icon read for an earlier run, so it cannot end up on another volume.
    initializeInfo_.reset();
    auto media = mediaObject();
    if (!media) {
        for (auto* cell : formatAsControl_->buttons()) cell->setEnabled(false);
        formatCompatibleControl_->setEnabled(false);
        nameControl_->setEnabled(false);
        return;
    }
    const bool storage = VLMediaRules::coreStorageVolume(media);
    auto whole = wholeDrive();
    const bool apfsCapable = isAPFSCapable();
    formatCompatibleControl_->setEnabled(whole && apfsCapable);
    formatCompatibleControl_->setVisible(apfsCapable);
    // The default has to come before preselectedTag, which unchecks the box for APFS media.
    formatCompatibleControl_->setChecked(true);

    const std::optional<int> preselected = preselectedTag(media, whole != nullptr);
    bool unknown = false;
    if (!preselected) {
        // For a whole drive an unrecognised format does no harm, as it will be replaced, and Mac
        // is offered. A single volume must keep a known format, so there nothing is selected and
        // the button is disabled.
        if (whole) {
            selectTag(0);
        } else {
            unknown = true;
            selectTag(-1);
            KTLogWarning("Unknown volume fomat: content: %s, hint: %s", media->content().c_str(),
                         media->contentHint().c_str());
            if (auto* button = progressButton()) button->setEnabled(false);
            alertWithTitle(VLLocalized("Unable To Determine Format"),
                           VLLocalized("The volume contains an unknown format and cannot be initialized."),
                           {VLLocalized("OK")}, [weak = weak_from_this()](long) {
                               // The button stays disabled until the next reset.
                               if (auto self = weak.lock())
                                   if (auto* button = self->progressButton()) button->setEnabled(false);
                           });
        }
    } else {
        selectTag(*preselected);
    }

    auto volume = media->volumeProxy();
    const std::string name = volume ? volume->volumeName() : media->volumeName();
    nameControl_->setText(q(name.empty() ? VLLocalized("Untitled") : name));

    // A single volume shows its current format but cannot change it; only its name can be edited.
    for (auto* cell : formatAsControl_->buttons()) cell->setEnabled(whole != nullptr);
    if (whole) {
        formatCell(2)->setEnabled(!storage);
        // The Apple Partition Map cell is still offered at exactly the large-drive limit, unlike
        // FAT, which stops just below it.
        formatCell(3)->setEnabled(!storage && whole->deviceSize() <= kVLInitializeLargeDriveSize);
    }
    if (!unknown)
        if (auto* button = progressButton()) button->setEnabled(true);
    nameControl_->setEnabled(true);
    // Comes last because it works on the selection and name set above: for Windows it puts the
    // name in capitals and checks it, and it has the final say on whether the Compatible box is
    // enabled.
    formatControlSelectionDidChange();
    updateCellToolTips();
}

// The first two tips depend on the Compatible box, so they are renewed when it is toggled. The
// Windows tip names both FAT and ExFAT, since the size of the drive decides between them.
void VLInitializeViewController::updateCellToolTips()
{
    if (!formatAsControl_) return;
    formatCell(0)->setToolTip(q(displayName(defaultMacOSType())));
    formatCell(1)->setToolTip(q(displayName(compatible() ? kKTMediaFSTypeHFSPlusCSJ : kKTMediaFSTypeAPFS)));
    formatCell(2)->setToolTip(q(VLFormat(VLLocalized("%@ / %@"),
                                         {displayName(kKTMediaFSTypeFAT), displayName(kKTMediaFSTypeExFAT)})));
    formatCell(3)->setToolTip(q(displayName(kKTMediaFSTypeHFSPlusJ)));
}

void VLInitializeViewController::formatControlSelectionDidChange()
{
    if (!formatAsControl_) return;
    // Ends an edit in progress: the text typed so far is the field's.
    if (nameControl_->hasFocus()) nameControl_->clearFocus();
    const int tag = selectedTag();
    if (tag == 2 || tag == 3) {
        formatCompatibleControl_->setEnabled(false);
        // Choosing Windows turns "Backup" into "BACKUP". Going back to a Mac cell does not restore
        // the former spelling.
        if (tag == 2) nameControl_->setText(QLocale().toUpper(nameControl_->text()));
    } else if (tag == 0 || tag == 1) {
        // Needed after a visit to the Windows or Apple Partition Map cell, which disables the box.
        formatCompatibleControl_->setEnabled(isAPFSCapable() && wholeDrive() != nullptr);
    }
    controlTextDidChange();
}

void VLInitializeViewController::formatCompatabileControlDidChange() { updateCellToolTips(); }

// Checks the name while Windows is selected and replaces a refused one with the suggested name.
// Other formats are not checked here. A caller may pass the text to be checked; otherwise it is
// the field's own.
void VLInitializeViewController::controlTextDidChange(const std::optional<QString>& fieldEditorText)
{
    if (!nameControl_ || selectedTag() != 2) return;
    const QString text = fieldEditorText.value_or(nameControl_->text());
    const KTMediaFSType type = driveSize() < kVLInitializeLargeDriveSize ? kKTMediaFSTypeFAT : kKTMediaFSTypeExFAT;
    const auto refusal = VLInitializeVolumeTask::validateProposedVolumeName(text.toStdString(), type);
    if (!refusal) return;
    // setText moves the cursor to the end, so its place is saved and put back, limited to the new
    // length: cursor 14 with a suggestion of 11 characters becomes 11.
    const int cursor = nameControl_->cursorPosition();
    nameControl_->setText(q(refusal->suggestedName));
    nameControl_->setCursorPosition(std::min(cursor, static_cast<int>(nameControl_->text().size())));
    displayInvalidVolumeNameAlertWithMessage(refusal->message);
}

void VLInitializeViewController::displayInvalidVolumeNameAlertWithMessage(const std::string& message)
{
    auto* view = toolView();
    if (!view || !nameControl_) return;
    // The member holds the popover's content, so the popover itself is reached through the parent.
    if (invalidNameContent_) {
        // Closed before the next one shows.
        if (auto* shown = dynamic_cast<ns::Popover*>(invalidNameContent_->parentWidget())) shown->close(), shown->deleteLater();
        invalidNameContent_ = nullptr;
    }
    // Half the page's width, rounded, and at least 1: a width of 301 gives 151, and a page not yet
    // laid out gives 1.
    const int width = static_cast<int>(std::lround(view->width() / 2.0));
    ns::Popover* popover = popoverWithMessage(q(message), std::max(width, 1));
    popover->setAttribute(Qt::WA_DeleteOnClose);
    invalidNameContent_ = popover->contentView();
    // geometry() is given in the parent's coordinates, so the parent has to be the anchor for the
    // popover to point at the field.
    QWidget* anchor = nameControl_->parentWidget() ? nameControl_->parentWidget() : nameControl_;
    popover->showRelativeToRect(nameControl_->geometry(), anchor);
}

void VLInitializeViewController::progressButtonClicked(QAbstractButton* sender)
{
    // During a run, or in any state but ready, the base class handles the click; the code below
    // only starts a new run.
    if (busy() || progressButtonState() != kStateReady) {
        VLToolViewController::progressButtonClicked(sender);
        return;
    }
    auto media = mediaObject();
    if (!media) return;
    logUserAction("initialize");
    const std::string okTitle = toolName();
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    beginConfirmation(
        [media, okTitle](VLConfirmOperationController& confirm) {
            confirm.setDestructiveMessage(*media);
            confirm.setOKButtonTitle(okTitle);
        },
        [weak, media, sender](bool confirmed) {
            auto self = std::static_pointer_cast<VLInitializeViewController>(weak.lock());
            // The page may have gone or become busy while the question was open, so both are
            // tested again. The media is the one the user confirmed, captured before the question.
            if (!self || !confirmed || self->busy()) return;
            if (self->nameControl_) {
                self->nameControl_->clearFocus();
                self->nameControl_->setEnabled(false);
                // Locks the form for the run. Disabled cells keep their checked state, so
                // startInitialize can still read the choice.
                for (auto* cell : self->formatAsControl_->buttons()) cell->setEnabled(false);
            }
            if (!self->startInitialize(media)) {
                QApplication::beep();
                self->resetState();
                return;
            }
            // The base class gets the click only after the task has been set as the running one.
            self->VLToolViewController::progressButtonClicked(sender);
        });
}

namespace {

// The erase of a drive that may be a camera's card of 2 TB or more: such a
// card is formatted in the camera, with no partition map of ours.
std::shared_ptr<VLTask> cameraCardRefusal(const std::shared_ptr<KTMedia>& whole)
{
    // A task that does nothing but fail with EINVAL and this message. It takes the place of the
    // erase, so the user gets the refusal as the result of a run and the drive is not written.
    auto task = VLBlockTask::taskWithQueue(nullptr, 0, [](std::optional<ns::Error>& error) {
        error = ns::Error(VLTaskErrorDomain, EINVAL,
                          ns::Dict{{ns::NSLocalizedDescriptionKey,
                                    VLLocalized("The drive may be a camera's memory card of 2 TB or more, which "
                                                "needs the camera's own format. Format it in the camera.")}});
    });
    task->setName(VLLocalized("Initialize"));
    task->setItemName(whole->displayName());
    return task;
}

} // namespace

// Builds and queues the whole chain. False means that no erase could be made; nothing has been
// queued by then, and the caller resets the form.
bool VLInitializeViewController::startInitialize(const std::shared_ptr<KTMedia>& media)
{
    auto alliance = VLTask::create<VLTaskAlliance>(media);
    initializeInfo_ = std::make_shared<VLInitializeInfo>();

    // The custom icon, read with the user's own rights through the one safe
    // reader: only its bytes go on to the new volume.
    auto volume = media->volumeProxy();
    // The icon has to be read now, while the old volume is mounted; after the erase it is gone.
    // Recovery volumes are left out, and an icon that cannot be read is logged without stopping
    // the erase.
    if (volume && volume->isMounted()) {
        const std::string root = volume->mountPoint();
        if (!root.empty() && !NSFileManager::isKestruneRecoveryVolumeAtMountedURL(root) &&
            NSFileManager::itemHasCustomIcon(root)) {
            std::string why;
            initializeInfo_->customVolumeIcon = NSFileManager::readCustomVolumeIcon(root, &why);
            if (!initializeInfo_->customVolumeIcon)
                KTLogWarning("custom icon of %s not kept: %s", media->bsdName().c_str(), why.c_str());
        }
    }

    auto unmount = VLUnmountTask::taskWithMedia(media);
    std::shared_ptr<VLTask> erase;
    auto whole = wholeDrive();
    const KTMediaFSType type = fileSystemType();
    const std::string name = nameControl_ ? nameControl_->text().toStdString() : std::string();
    if (whole) {
        const std::int32_t scheme = partitionTableType();
        // A scheme of 0 for another cell leaves erase null, which ends the method below.
        if (scheme == 0 && selectedTag() == 2) erase = cameraCardRefusal(whole);
        else if (scheme != 0) erase = VLInitializeTask::initializeMedia(whole, scheme, type, name);
    } else {
        // For a single volume there is no scheme to choose. Arguments the task rejects by throwing
        // are turned into the same null result as above.
        try {
            erase = VLInitializeVolumeTask::initializeMedia(media, type, name);
        } catch (const std::invalid_argument&) {
            erase = nullptr;
        }
    }
    if (!erase) return false;

    // Once the erase starts it cannot be cancelled.
    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // Watches the erase and not the alliance, so the button still works while the unmount before
    // it is running. taskDidTerminate enables it again.
    VLTaskNotificationObserver::observerForTask(erase, "VLTaskWillRun", [weak](const ns::Dict&) {
        if (auto self = weak.lock())
            if (auto* button = self->progressButton()) button->setEnabled(false);
    });
    if (unmount) alliance->addTask(unmount);
    alliance->addTask(erase);
    alliance->setName(erase->name());

    if (initializeInfo_->customVolumeIcon) {
        // Runs as part of the alliance after the erase. The new volume is mounted before the icon
        // is set, because the icon is written to the mounted volume.
        auto icon = VLTask::create<VLTaskGroup>(media);
        icon->setSupportTask(true);
        icon->addTask(VLMountTask::taskWithMedia(media));
        icon->addTask(VLSetIconTask::taskWithMediaIconData(media, *initializeInfo_->customVolumeIcon));
        alliance->addTask(icon);
    }
    VLTaskExclusiveAccess::getExclusiveMediaAccessForTask(alliance, VLTaskMediaClaims(), nullptr);
    if (auto* progress = progressView()) {
        progress->setDescription(q(erase->activityDescription()));
        progress->setStyle(1);
        progress->startAnimation();
    }
    auto controller = VLMediaTaskController::controllerForMedia(media);
    // Made before the alliance is queued but added behind it, outside the alliance; null means
    // that there is nothing to remount.
    auto remount = VLMountTask::remountTaskForMedia(media);
    // The monitor and the running task are set before queueing, so the page is ready when the
    // first task starts.
    VLToolViewTaskMonitor::defaultTaskMonitorWithTask(alliance, shared_from_this());
    setRunningTask(alliance);
    controller->addTaskAndRunNext(alliance);
    if (remount) controller->addTask(remount);
    return true;
}

void VLInitializeViewController::taskDidTerminate(const ns::Notification& notification)
{
    // Undoes the disabling done when the erase began, whatever the outcome, before the base class
    // ends the run.
    if (auto* button = progressButton()) button->setEnabled(true);
    runningTaskDidEnd(&notification);
}
