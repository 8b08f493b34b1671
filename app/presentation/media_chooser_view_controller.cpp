/*
 * Keeps a filtered list of media in step with media notifications and turns a selection into
 * either a media or an image file path. The media pass from the provider through
 * shouldDisplayMedia into content_, and updateKnownMedia builds from that one list of entries for
 * both the status view and the list model. Notifications either change content_ and rebuild the
 * entries or redraw single entries in place. Selections go through mediaSelectionChanged, which
 * tells the delegate and runs the save panel for a new image. The view is made on first request,
 * and the observers are registered along with it.
 */
#include "app/presentation/media_chooser_view_controller.h"

#include <QApplication>

#include <algorithm>

#include "app/presentation/status_content.h"
#include "app/presentation/status_item_view.h"
#include "app/presentation/status_view.h"
#include "base/byte_values.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "platform/qt/file_chooser.h"
#include "tasks/gui/media_icons.h"
#include "tasks/media_rules.h"
#include "tasks/tool_registry.h"
#include "uikit/theme.h"

namespace {

// Tells the two kinds of entry apart: a variant holding a media reference, or a map of content
// keys. A null reference does not count as media, so callers may use the value without a further
// check.
bool isMediaEntry(const QVariant& entry) { return entry.canConvert<KTMediaRef>() && entry.value<KTMediaRef>(); }

} // namespace

// --- the list model ---------------------------------------------------------------------

int VLMediaChooserContentModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat: a valid parent is one of the rows, and rows have no children.
    return parent.isValid() ? 0 : static_cast<int>(entries_.size());
}

QVariant VLMediaChooserContentModel::data(const QModelIndex& index, int role) const
{
    // Rejects invalid, out-of-range and child indexes, so the at() below stays within the list.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid)) return {};
    const QVariant& entry = entries_.at(index.row());
    const KTMediaRef media = isMediaEntry(entry) ? entry.value<KTMediaRef>() : nullptr;
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        if (media) return QString::fromStdString(media->displayName());
        return entry.toMap().value(QString::fromLatin1(VLContentStringValueKey));
    case kMediaRole:
        return media ? entry : QVariant();
    case kDisabledRole:
        return media ? false : entry.toMap().value(QString::fromLatin1(VLContentDisabledKey)).toBool();
    default:
        return {};
    }
}

void VLMediaChooserContentModel::setEntries(QVariantList entries)
{
    // The reset must enclose the exchange of the entries, so that attached views drop their
    // indexes into the old list.
    beginResetModel();
    entries_ = std::move(entries);
    endResetModel();
}

void VLMediaChooserContentModel::mediaChanged(const KTMediaRef& media)
{
    // Media are compared by reference, not by name. The signal carries no roles, which in Qt means
    // that all of them may have changed.
    for (int row = 0; row < static_cast<int>(entries_.size()); ++row)
        if (isMediaEntry(entries_.at(row)) && entries_.at(row).value<KTMediaRef>() == media)
            Q_EMIT dataChanged(index(row), index(row));
}

// --- the chooser ----------------------------------------------------------------------------

std::shared_ptr<VLMediaChooserViewController> VLMediaChooserViewController::mediaChooserController()
{
    return std::make_shared<VLMediaChooserViewController>();
}

VLMediaChooserViewController::VLMediaChooserViewController(std::shared_ptr<KTMediaProvider> provider)
    : provider_(std::move(provider))
{
    content_.reserve(1);
}

VLMediaChooserViewController::~VLMediaChooserViewController()
{
    auto& center = ns::NotificationCenter::defaultCenter();
    // The notification handlers capture a bare this, so they must be gone before the object is.
    for (const auto& token : observers_)
        center.removeObserver(token);
    if (view_) {
        view_->setPrepareItemHandler(nullptr);
        view_->removeSelectionObserver(selectionObserver_);
        // A view placed in a layout belongs to its parent widget and is left to it. A view that
        // was never placed has no other owner and is deleted here.
        if (!view_->parentWidget()) delete view_.data();
    }
}

std::shared_ptr<KTMediaProvider> VLMediaChooserViewController::provider() const
{
    // Looked up on each call, so a chooser without a provider of its own follows whatever the
    // process's media controller offers at that time.
    return provider_ ? provider_ : KTMediaController::mediaProvider();
}

VLStatusView* VLMediaChooserViewController::view()
{
    if (!view_) loadView();
    return view_;
}

// Reads the provider afresh through the filter but leaves the view alone; callers follow it with
// updateKnownMedia. The display setters merely store flags, so media left out earlier by such a
// flag come in through reset, which calls this.
void VLMediaChooserViewController::refill()
{
    content_.clear();
    if (auto source = provider())
        for (const auto& media : source->mediaPassingTest([this](const KTMediaRef& m) { return shouldDisplayMedia(m); }))
            content_.push_back(media);
}

void VLMediaChooserViewController::loadView()
{
    VLMediaIcons::loadMediaIcons(); // the not-found entry's "hdd" among them
    refill();
    auto& center = ns::NotificationCenter::defaultCenter();
    auto observe = [&](const char* name, void (VLMediaChooserViewController::*handler)(const KTMediaRef&)) {
        observers_.push_back(center.addObserver(name, nullptr, nullptr, [this, handler](const ns::Notification& n) {
            // A notification whose object is not a media is ignored.
            if (auto media = n.objectAs<KTMedia>()) (this->*handler)(media);
        }));
    };
    observe(kKTMediaNotificationAppeared, &VLMediaChooserViewController::mediaAdded);
    observe(kKTMediaNotificationDisappeared, &VLMediaChooserViewController::mediaRemoved);
    observe(kKTMediaNotificationUpdatedInfo, &VLMediaChooserViewController::mediaUpdated);
    observe(kKTMediaNotificationChildChange, &VLMediaChooserViewController::mediaUpdated);
    observe(kKTMediaNotificationMounted, &VLMediaChooserViewController::mediaMounted);

    auto* view = new VLStatusView(QRect(0, 0, 200, 200));
    view->setObjectName("mediaChooser");
    view->setAccessibleName(QObject::tr("Target drive"));
    view->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* prototype = VLStatusItemView::initWithNibName();
    prototype->setStringValue(QStringLiteral("\n"));
    view->setItemPrototype(prototype);
    view->setHasContentChangeHint(true);
    view->setAutoSelectsFirstItem(false);
    selectionObserver_ = view->addSelectionObserver([this](bool didChange) {
        if (didChange) mediaSelectionChanged();
    });
    // Must come before updateKnownMedia, which returns at once while view_ is null.
    view_ = view;
    updateKnownMedia();
}

bool VLMediaChooserViewController::shouldDisplayMedia(const KTMediaRef& media)
{
    if (!media) return false;
    if (!readOnly_ && !media->isMediaWritable()) return false;
    // A loop device that velmorad's test build presents as a physical drive
    // is listed as one (never in a normal run).
    if (!diskImages_ && media->isDiskImage() && !VLToolRegistry::isMediaOnDrivePresentedAsPhysical(*media))
        return false;
    // The delegate comes last, so it is asked only about media that passed the built-in rules.
    // Without a delegate those rules alone decide.
    auto delegate = delegate_.lock();
    return !delegate || delegate->chooserShouldDisplayMedia(*this, media);
}

// The new-image entry is recognized by comparing references with a fresh call to this method, so
// calls with the same provider must yield the same media object.
KTMediaRef VLMediaChooserViewController::placeholderMedia() const
{
    return KTMedia::newDiskImagePlaceholderMedia(provider());
}

// Rebuilds all entries from content_. Media come first, then the placeholder if the new-image
// option is on, then perhaps the warning. With no media and the option on, the list holds the
// placeholder, plus the warning if the delegate wants it; with no media and the option off, it
// holds the warning alone and cannot be selected.
void VLMediaChooserViewController::updateKnownMedia()
{
    if (!view_) return;
    QVariantList entries;
    if (newImage_ || !content_.empty()) {
        // The view may outlive the chooser, so its handler checks a guarded pointer instead of
        // relying on this.
        QPointer<VLMediaChooserViewController> self(this);
        view_->setPrepareItemHandler([self](VLStatusItemView* item, const QVariant& entry) {
            if (isMediaEntry(entry)) {
                if (self) self->updateItem(item, entry.value<KTMediaRef>());
            } else {
                VLStatusViewStandardPrepareItemHandler(item, entry);
            }
        });
        if (enabled_) view_->setSelectable(true);
        // Sorts content_ itself, so content() has the order shown. Media that compare equal keep
        // their earlier order. The comparator must be a strict weak ordering, as std::stable_sort
        // requires.
        if (content_.size() >= 2 && comparator_) std::stable_sort(content_.begin(), content_.end(), comparator_);
        for (const auto& media : content_)
            entries.push_back(QVariant::fromValue(media));
        if (newImage_) {
            entries.push_back(QVariant::fromValue(placeholderMedia()));
            auto delegate = delegate_.lock();
            if (content_.empty() && delegate && delegate->displaySuitableDriveNotFoundWarningForNewDiskImageOnlyOption())
                entries.push_back(suitableDriveNotFoundContentItem());
        }
    } else {
        view_->setPrepareItemHandler(VLStatusViewStandardPrepareItemHandler);
        view_->setSelectable(false);
        entries.push_back(suitableDriveNotFoundContentItem());
    }
    view_->setContent(entries);
    model_.setEntries(entries);
}

std::string VLMediaChooserViewController::suitableDriveNotFoundDescription()
{
    if (auto delegate = delegate_.lock()) {
        std::string text = delegate->suitableDriveNotFoundDescription();
        if (!text.empty()) return text;
    }
    return QObject::tr("A suitable drive could not be found, please connect a new drive.").toStdString();
}

QVariant VLMediaChooserViewController::suitableDriveNotFoundContentItem()
{
    // A map rather than a media reference, which is how isMediaEntry sends it to the standard item
    // handler. The disabled key also feeds the model's kDisabledRole.
    QVariantMap entry;
    entry[QString::fromLatin1(VLContentStringValueKey)] = QString::fromStdString(suitableDriveNotFoundDescription());
    entry[QString::fromLatin1(VLContentIconNameKey)] = QStringLiteral("hdd");
    entry[QString::fromLatin1(VLContentStatusKey)] = static_cast<unsigned>(VLStatusItemStatusWarning);
    entry[QString::fromLatin1(VLContentDisabledKey)] = true;
    return entry;
}

void VLMediaChooserViewController::updateItem(VLStatusItemView* view, const KTMediaRef& media)
{
    if (!view || !media) return;
    const auto theme = KTUITheme::currentTheme();
    QFont titleFont = QApplication::font();
    if (theme) titleFont = theme->titleFont();
    else titleFont.setBold(true); // as the default theme's title font
    QFont plainFont = titleFont;
    plainFont.setBold(false);
    const QColor colour = VLStatusTitles::statusTextColor();

    QString text = QString::fromStdString(media->displayName());
    // Measured before the size is added, so the title font covers the name alone: for a drive
    // named "Backup" with its size after it, the title run is 0 to 6. A size of zero is left out
    // of the text.
    const int titleLength = static_cast<int>(text.size());
    if (const std::uint64_t size = media->size(); size != 0)
        text += QStringLiteral(", ") + QString::fromStdString(KTNumberByteValue::humanReadableStringFromByteCount(size).str());
    std::optional<std::string> description;
    if (auto delegate = delegate_.lock()) description = delegate->descriptionForMedia(media);
    // Only a missing answer from the delegate leads to the media's own description. An empty
    // string counts as an answer and leaves the entry without a second paragraph.
    if (!description) {
        if (media->hasFileSystem())
            description = media->volumeFormatName();
        else if (media->isWholeDisk())
            description = VLMediaRules::deviceStorageDescription(media);
    }
    if (description && !description->empty()) text += QStringLiteral("\n\n") + QString::fromStdString(*description);

    ns::TextAttributes plain;
    plain.font = plainFont;
    plain.foregroundColor = colour;
    ns::AttributedString value(text, plain);
    ns::TextAttributes title;
    title.font = titleFont;
    value.addAttributes(title, 0, titleLength);
    view->setAttributedStringValue(value);
    view->setAccessibleName(QString::fromStdString(media->displayName()));

    view->setImage(VLMediaIcons::iconForMedia(media));
    view->setEnabled(true);
}

void VLMediaChooserViewController::mediaAdded(const KTMediaRef& media)
{
    if (!shouldDisplayMedia(media)) return;
    // The media may already be listed, from refill or an earlier notification, and must not appear
    // twice.
    if (std::find(content_.begin(), content_.end(), media) != content_.end()) return;
    content_.push_back(media);
    updateKnownMedia();
}

void VLMediaChooserViewController::mediaRemoved(const KTMediaRef& media)
{
    const std::size_t before = content_.size();
    std::erase(content_, media);
    // Media that were filtered out vanish without a rebuild of the list.
    if (content_.size() != before) updateKnownMedia();
}

void VLMediaChooserViewController::mediaMounted(const KTMediaRef& media)
{
    // A mount can concern a volume that is not listed while its drive is, so the topmost media is
    // looked up too. A mounted partition on a listed drive thus redraws the list.
    const KTMediaRef top = media->progenitor();
    if (std::find(content_.begin(), content_.end(), media) != content_.end() ||
        (top && std::find(content_.begin(), content_.end(), top) != content_.end()))
        updateKnownMedia();
}

void VLMediaChooserViewController::mediaUpdated(const KTMediaRef& media)
{
    if (!view_) return;
    // Redraws just the matching items in place. The entries, their order and content_ stay as they
    // are.
    view_->updateItemsPassingTest([&](VLStatusItemView*, QVariant* entry) {
        return isMediaEntry(*entry) && entry->value<KTMediaRef>() == media;
    });
    model_.mediaChanged(media);
}

KTMediaRef VLMediaChooserViewController::chosenMedia() const
{
    if (!view_) return nullptr;
    const QVariant selected = view_->selectedContent();
    if (!isMediaEntry(selected)) return nullptr;
    KTMediaRef media = selected.value<KTMediaRef>();
    // The placeholder stands for a file still to be chosen, so callers get null for it and look at
    // chosenDiskImageURL instead.
    return media == placeholderMedia() ? nullptr : media;
}

void VLMediaChooserViewController::mediaSelectionChanged()
{
    // Selection changes are ignored while the panel is open, since the chooser itself clears the
    // selection when the panel closes. They are also ignored while the list is not selectable or
    // the view has no parent.
    if (!view_ || panelOpen_ || !view_->selectable() || !view_->parentWidget()) return;
    const QVariant selected = view_->selectedContent();
    // Every accepted selection drops the earlier file, so a media and an image file are not chosen
    // together.
    chosenDiskImageURL_.clear();
    const KTMediaRef chosen = isMediaEntry(selected) ? selected.value<KTMediaRef>() : nullptr;
    auto delegate = delegate_.lock();

    // A cleared selection or an entry without media arrives here as null and is passed on as such;
    // the rest of the method deals with the placeholder alone.
    if (!chosen || chosen != placeholderMedia()) {
        if (delegate) delegate->chooserDidChooseMedia(*this, chosen);
        return;
    }

    auto panel = ns::SavePanel::savePanel();
    panel->setAllowedFileTypes({"img"});
    panel->setMessage({});
    panel->setCanCreateDirectories(true);
    if (delegate)
        if (auto name = delegate->suggestedDiskImageName()) panel->setNameFieldStringValue(*name);
    std::weak_ptr<VLMediaChooserDelegate> weakDelegate = delegate_;
    panel->setValidator([weakDelegate](const std::string& path, std::string* why) {
        // With the delegate gone there is nobody to object, and the path is accepted.
        auto d = weakDelegate.lock();
        return !d || d->validateURL(path, why);
    });
    const bool wasSelectable = view_->selectable();
    view_->setSelectable(false);
    panelOpen_ = true;
    // Withdraws the delegate's earlier choice while the panel is open. The delegate is called
    // again when the panel closes.
    if (delegate) delegate->chooserDidChooseMedia(*this, nullptr);

    QPointer<VLMediaChooserViewController> self(this);
    panel->beginSheetModalForWindow(view_->window(), [self, panel, wasSelectable](long response) {
        if (!self) return;
        // The path is stored before the delegate is told, so the delegate can read
        // chosenDiskImageURL inside the call. After a cancel the path is still empty, which tells
        // the two outcomes apart.
        if (response == ns::kModalResponseOK) self->chosenDiskImageURL_ = panel->URL();
        if (auto d = self->delegate_.lock()) d->chooserDidChooseMedia(*self, nullptr);
        if (self->view_) {
            self->view_->deselectAll();
            if (self->enabled_ && wasSelectable) self->view_->setSelectable(true);
        }
        // Cleared last, so that a selection change caused by deselectAll above is still ignored.
        self->panelOpen_ = false;
    });
}

void VLMediaChooserViewController::reset()
{
    chosenDiskImageURL_.clear();
    if (view_) view_->deselectAll();
    // Asks the filter again about every media, which brings changed display flags and new answers
    // of the delegate into effect.
    refill();
    updateKnownMedia();
}

void VLMediaChooserViewController::setEnabled(bool enabled)
{
    enabled_ = enabled;
    if (!view_) return;
    view_->setSelectable(enabled && !content_.empty());
}

// Works in two passes: first it follows the backing stores down from the source, then it scans the
// provider's media for members of multi-device volumes and holders of the root volume. A null
// source gives an empty set, and without any provider the result is that of the first pass.
std::set<KTMediaRef> VLMediaChooserViewController::standardExclusionsForMedia(
    const KTMediaRef& source, const std::shared_ptr<KTMediaProvider>& given)
{
    std::set<KTMediaRef> out;
    if (!source) return out;
    // What the source rests on, and what that rests on in turn: a partition
    // of a loop device rests on its disk, and the disk on the volume holding
    // its image file, which may itself be a loop device's.
    out.insert(source);
    // A work list of media whose stores are still to be followed. Take a partition P on a loop
    // disk L whose image lies on volume V of drive D: P yields L, L yields V, and V's progenitor
    // adds D, so the set becomes P, L, V and D.
    std::vector<KTMediaRef> pending{source};
    while (!pending.empty()) {
        const KTMediaRef media = pending.back();
        pending.pop_back();
        for (const auto& store : media->physicalBackingStore()) {
            // The result set also records what has been visited: a media is queued only when it is
            // newly inserted, so shared stores are followed once and a cycle cannot loop forever.
            if (out.insert(store).second) pending.push_back(store);
            if (auto top = store->progenitor(); top && out.insert(top).second) pending.push_back(top);
        }
    }
    const auto provider = given ? given : KTMediaController::mediaProvider();
    if (!provider) return out;
    for (const auto& media : provider->media()) {
        if (out.count(media)) continue;
        bool member = false;
        for (const auto& logical : media->logicalVolumes()) {
            const auto stores = logical->physicalBackingStore();
            // A volume resting on a single media does not exclude that media. With stores A and B
            // both are excluded; with store C alone, C stays available unless it contains the
            // root.
            if (stores.size() >= 2 && std::find(stores.begin(), stores.end(), media) != stores.end()) {
                member = true;
                break;
            }
        }
        if (member || media->containsRoot()) out.insert(media);
    }
    return out;
}
