/*
 * Fills the drive page and the file-or-folder page and hands each page's object to its tool list.
 * For a drive, update() writes the title and summary, then updateVolumes() rebuilds the pop-up
 * together with entries_, which maps each pop-up index to its media. With several volumes the
 * chosen media is kept as the represented object of the tool list, where setSelectedMedia_() puts
 * it and selectedMedia() reads it back. awakeFromNib() must have installed that list first, since
 * setSelectedMedia_() returns early without it. The file page has no such choice and passes its
 * object straight on.
 */
#include "app/presentation/disk_presentation.h"

#include <QPixmap>
#include <QUrl>

#include <algorithm>
#include <filesystem>

#include "app/copysets/copy_sets.h"
#include "app/presentation/data_item_status_controller.h"
#include "app/presentation/presentation_view.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_page_support.h"
#include "base/byte_values.h"
#include "media/media.h"
#include "platform/qt/desktop_services.h"
#include "tasks/media_rules.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"
#include "uikit/image_manager.h"

namespace {

// Sorts a local copy, so the order in which the drive reports its volumes stays untouched; volumes
// that compare equal keep that order.
std::vector<std::shared_ptr<KTMedia>> sortedVolumes(const std::shared_ptr<KTMedia>& disk)
{
    auto volumes = disk->userAccessibleVolumes();
    std::stable_sort(volumes.begin(), volumes.end(),
                     [](const auto& a, const auto& b) { return a->compare(*b) < 0; });
    return volumes;
}

} // namespace

// Replaces only the first "%ld", and does so before the arguments go in, so an argument that
// happens to contain "%ld" is left as it is. With count 3, "%ld volumes totaling %@" becomes "3
// volumes totaling %@" and then goes to VLFormat.
std::string VLFormatWithCount(const std::string& format, long count, const std::vector<std::string>& args)
{
    std::string filled = format;
    const std::size_t at = filled.find("%ld");
    if (at != std::string::npos) filled.replace(at, 3, std::to_string(count));
    return VLFormat(filled, args);
}

std::string VLByteText(std::uint64_t bytes) { return KTNumberByteValue::humanReadableStringFromByteCount(bytes).str(); }

VLDiskPresentation::VLDiskPresentation() = default;

VLDiskPresentation::~VLDiskPresentation()
{
    // The pop-up is taken out of the header only if it is still the view shown there.
    // isViewLoaded() is asked first, so presentationView() is not called for a page whose view was
    // never loaded.
    if (tasksObserver_) ns::NotificationCenter::defaultCenter().removeObserver(tasksObserver_);
    if (VLPresentationView* chrome = isViewLoaded() ? presentationView() : nullptr;
        chrome && popup_ && chrome->ancillaryView() == popup_)
        chrome->setAncillaryView(nullptr);
}

std::shared_ptr<KTMedia> VLDiskPresentation::disk() const { return VLMediaOfObject(representedObject()); }

std::shared_ptr<VLDiskStatusController> VLDiskPresentation::diskStatusController() const
{
    return std::dynamic_pointer_cast<VLDiskStatusController>(statusController());
}

void VLDiskPresentation::awakeFromNib()
{
    VLPresentationView* chrome = presentationView();
    chrome->setProperty("accessibleRoleDescription", QString::fromStdString(VLLocalized("Drive")));
    auto tools = VLDiskStatusController::create();
    setStatusController(tools);
    chrome->setContentView(tools->view());
    // The observer holds the page weakly, so the registration does not keep it alive. The static
    // cast is sound because the pointer was taken from this very object.
    std::weak_ptr<VLPresentationController> weak = weak_from_this();
    tasksObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        VLMediaTaskControllerTasksDidChangeNotification, nullptr, nullptr, [weak](const ns::Notification& n) {
            if (auto self = std::static_pointer_cast<VLDiskPresentation>(weak.lock())) self->mediaTasksDidChange(n);
        });
    VLToolPresentation::awakeFromNib();
}

std::string VLDiskPresentation::summaryForDisk(const std::shared_ptr<KTMedia>& drive)
{
    const VLVolumeUsageSummary usage = VLVolumeUsageSummaryForMedia(*drive);
    // When the volumes report no total, the drive's own size stands in, both in the text and as
    // the divisor of the percentage. With 125 GB used of 500 GB the ratio passed on is 0.25; a
    // total of zero gives 0 instead of a division by zero.
    const std::uint64_t total = usage.totalSize ? usage.totalSize : drive->size();
    const long count = static_cast<long>(usage.volumeCount);
    std::string summary = VLByteText(total);
    if (usage.usedSize != 0) {
        const std::string used = VLByteText(usage.usedSize);
        const std::string percent =
            VLPercentText(total ? static_cast<double>(usage.usedSize) / static_cast<double>(total) : 0);
        // A single volume is tested first, so it gets the wording without a count even when it
        // lives in a shared pool. With no used bytes none of these forms applies and the summary
        // stays the bare size.
        if (count == 1)
            summary = VLFormat(VLLocalized("%@, %@ used (%@)"), {summary, used, percent});
        else if (drive->volumesUseSharedStoragePool())
            summary = VLFormatWithCount(VLLocalized("%ld volumes sharing %@, %@ used (%@)"), count,
                                        {VLByteText(total), used, percent});
        else
            summary = VLFormatWithCount(VLLocalized("%ld volumes totaling %@, %@ used (%@)"), count,
                                        {VLByteText(total), used, percent});
    }
    if (drive->containsRoot()) summary += " \u2014 " + VLLocalized("Startup drive");
    return summary;
}

void VLDiskPresentation::update()
{
    const auto drive = disk();
    if (!drive) return;
    VLPresentationView* chrome = presentationView();
    auto proxy = drive->displayProxy();
    chrome->setTitle(QString::fromStdString((proxy ? proxy : drive)->displayName()));
    const VLVolumeUsageSummary usage = VLVolumeUsageSummaryForMedia(*drive);
    // The summary is hidden below two volumes, but its text is still set.
    chrome->setStringHidden(usage.volumeCount < 2);
    chrome->setAttributedStringValue(
        ns::AttributedString(QString::fromStdString(summaryForDisk(drive)), chrome->stringFormattingAttributes()));
    updateVolumes();
}

void VLDiskPresentation::updateVolumes()
{
    const auto drive = disk();
    if (!drive) return;
    const auto volumes = sortedVolumes(drive);
    VLPresentationView* chrome = presentationView();
    // Without a choice to offer, the tool list works on the drive itself, while selectedMedia()
    // prefers the drive's volume proxy.
    if (volumes.size() <= 1) {
        if (popup_) {
            chrome->setAncillaryView(nullptr);
            // Deletion waits for the event loop, so a pop-up whose signal is still being handled
            // is not destroyed under it. Until then the QPointer would stay set, hence the
            // explicit null: a further call must not refill a widget about to go.
            popup_->deleteLater();
            popup_ = nullptr;
        }
        entries_.clear();
        setSelectedMedia_(drive);
        return;
    }

    // The choice is carried over the rebuild by BSD name, because the media objects may be
    // different ones afterwards. It has to be read before the pop-up and entries_ are cleared.
    std::string remembered;
    if (popup_) {
        if (auto chosen = mediaOfPopupEntry(popup_->currentIndex())) remembered = chosen->bsdName();
        popup_->blockSignals(true);
        popup_->clear();
        popup_->blockSignals(false);
    } else {
        popup_ = new QComboBox;
        popup_->setObjectName(QStringLiteral("volumePopup"));
        popup_->setAccessibleName(QString::fromStdString(VLLocalized("Volume")));
        popup_->resize(180, 24);
        popup_->setMinimumWidth(180);
        popup_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        std::weak_ptr<VLPresentationController> weak = weak_from_this();
        // QComboBox emits activated only for a choice by the user, not for setCurrentIndex(), so
        // code that moves the index must call popupActivated() itself.
        QObject::connect(popup_, QOverload<int>::of(&QComboBox::activated), popup_, [weak](int index) {
            if (auto self = std::static_pointer_cast<VLDiskPresentation>(weak.lock())) self->popupActivated(index);
        });
    }
    entries_.clear();
    popup_->blockSignals(true);
    popup_->addItem(QString::fromStdString(VLLocalized("All Volumes")));
    // Every addItem() is matched by one push_back(), which keeps indexes aligned: 0 is the whole
    // drive, and the first sorted volume is 1.
    entries_.push_back(drive);
    for (const auto& volume : volumes) {
        // Names are plain text: a combo box never reads markup.
        const QString title = QString::fromStdString(
            VLFormat("%@ (%@)", {volume->displayName(), volume->prettySize()}));
        QImage icon = VLImageManager::imageWithResourceNamed(VLMediaRules::vlicon(volume, true));
        if (!icon.isNull()) popup_->addItem(QPixmap::fromImage(icon.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)), title);
        else popup_->addItem(title);
        entries_.push_back(volume);
    }
    // Falls back to "All Volumes" when nothing was remembered or the volume is gone. If the
    // remembered name is found at entries_[2], index 2 is chosen again.
    int chosen = 0;
    for (std::size_t i = 1; i < entries_.size(); ++i)
        if (!remembered.empty() && entries_[i]->bsdName() == remembered) chosen = static_cast<int>(i);
    popup_->setCurrentIndex(chosen);
    popup_->blockSignals(false);
    chrome->setAncillaryView(popup_);
    // The same media object needs only a refresh of its tools. A different one, even under the
    // same BSD name, goes through setSelectedMedia_() so that the change is announced.
    if (selectedMedia() == entries_[static_cast<std::size_t>(chosen)]) {
        if (auto tools = diskStatusController()) tools->update();
    } else {
        popupActivated(chosen);
    }
}

std::shared_ptr<KTMedia> VLDiskPresentation::mediaOfPopupEntry(int index) const
{
    // A combo box without a current entry reports -1, which yields null here.
    if (index < 0 || static_cast<std::size_t>(index) >= entries_.size()) return nullptr;
    return entries_[static_cast<std::size_t>(index)];
}

void VLDiskPresentation::popupActivated(int index)
{
    if (auto media = mediaOfPopupEntry(index)) setSelectedMedia_(media);
}

std::shared_ptr<KTMedia> VLDiskPresentation::selectedMedia() const
{
    const auto drive = disk();
    if (!drive) return nullptr;
    // The branch depends on the drive's present volumes, not on whether the pop-up exists.
    if (drive->userAccessibleVolumes().size() > 1) {
        auto tools = diskStatusController();
        return tools ? VLMediaOfObject(tools->representedObject()) : nullptr;
    }
    auto proxy = drive->volumeProxy();
    return proxy ? proxy : drive;
}

QVariant VLDiskPresentation::representedItem() const
{
    const auto media = selectedMedia();
    return media ? VLRepresentedObject(media) : QVariant();
}

void VLDiskPresentation::setSelectedMedia_(const std::shared_ptr<KTMedia>& media)
{
    auto tools = diskStatusController();
    if (!tools) return;
    const QVariant object = media ? VLRepresentedObject(media) : QVariant();
    // Compared before the list takes the new object, as afterwards the two would always match. The
    // list is set even without a change, but the notifications are posted only around a real one.
    const bool changes = !VLObjectsIdentical(tools->representedObject(), object);
    auto& center = ns::NotificationCenter::defaultCenter();
    if (changes) center.post(VLDiskPresentationWillChangeSelectedMediaNotification, shared_from_this());
    tools->setRepresentedObject(object);
    if (changes) center.post(VLDiskPresentationDidChangeSelectedMediaNotification, shared_from_this());
}

bool VLDiskPresentation::selectPopupItemMedia(const std::shared_ptr<KTMedia>& media)
{
    // A disabled pop-up refuses every request, even for the media already chosen.
    if (!popup_ || !popup_->isEnabled() || !media) return false;
    int found = -1;
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i] == media) {
            found = static_cast<int>(i);
            break;
        }
    if (found < 0) return false;
    if (popup_->currentIndex() != found) {
        popup_->setCurrentIndex(found);
        if (selectedMedia() != media) popupActivated(found);
    }
    return true;
}

void VLDiskPresentation::selectAndRunTool(const std::string& toolID, const QVariant& item, bool fromOutside)
{
    const auto drive = disk();
    const auto media = VLMediaOfObject(item);
    // On a drive with several volumes the pop-up must first move to the item's media, so the tool
    // opens for what the page shows. If it cannot, the request ends with a beep. Items that are
    // not media skip this step.
    if (media && drive && drive->userAccessibleVolumes().size() > 1 && !selectPopupItemMedia(media)) {
        ns::beep();
        return;
    }
    VLToolPresentation::selectAndRunTool(toolID, item, fromOutside);
}

void VLDiskPresentation::mediaTasksDidChange(const ns::Notification& notification)
{
    const auto media = notification.objectAs<KTMedia>();
    const auto drive = disk();
    // Task changes of other drives arrive here too and are ignored.
    if (!popup_ || !media || !drive || !media->isEqual(*drive)) return;
    popup_->setEnabled(VLMediaTaskController::controllerForMedia(drive)->tasks().empty());
}

// --- files and folders -------------------------------------------------------------------------

void VLFSObjectPresentation::awakeFromNib()
{
    VLPresentationView* chrome = presentationView();
    chrome->setProperty("accessibleRoleDescription", QString::fromStdString(VLLocalized("File or Folder")));
    auto tools = VLFSObjectStatusController::create();
    setStatusController(tools);
    chrome->setContentView(tools->view());
    VLToolPresentation::awakeFromNib();
}

void VLFSObjectPresentation::update()
{
    const QVariant object = representedObject();
    if (statusController()) statusController()->setRepresentedObject(object);
    const auto url = VLURLOfObject(object);
    if (!url || !url->isLocalFile()) return;
    // The name as the file system has it; a path that cannot be read keeps
    // the title it had.
    const std::filesystem::path path = url->toLocalFile().toStdString();
    std::error_code ec;
    // symlink_status() does not follow links, so a link with a missing target still gets its name
    // as title. The error_code overload reports failure without throwing.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return;
    std::string name = path.filename().string();
    // A trailing slash leaves the filename empty: "/a/b/" falls back to its parent path "/a/b" and
    // gives "b". The root has no name either way and is shown as "/".
    if (name.empty()) name = path.parent_path().filename().string();
    if (name.empty()) name = "/";
    presentationView()->setTitle(QString::fromStdString(name));
}

bool VLRegisterDiskPresentations()
{
    const bool disk = VLPresentationController::registerPresentationClass(
        VLDiskPresentation::kName, [] { return std::make_shared<VLDiskPresentation>(); });
    const bool file = VLPresentationController::registerPresentationClass(
        VLFSObjectPresentation::kName, [] { return std::make_shared<VLFSObjectPresentation>(); });
    // Both registrations have already run here, so a failure of the first does not skip the
    // second.
    return disk && file;
}
