// VLMediaChooserViewController: the list of drives and volumes a tool page
// offers as its target, optionally followed by a "New Disk Image" entry that
// asks for a raw image file (".img") instead. It keeps the list current while
// media appear, disappear, mount and change; its delegate filters,
// describes and orders the entries and hears of every choice.
//
//   auto chooser = VLMediaChooserViewController::mediaChooserController();
//   chooser->setDelegate(page);                           // a VLMediaChooserDelegate
//   chooser->setDisplayNewDiskImageOption(true);
//   layout->addWidget(chooser->view());
//   ... chooser->chosenMedia() or chooser->chosenDiskImageURL()
//
//   // in the delegate: never the source, what it rests on, multi-device
//   // members or the startup drive
//   bool chooserShouldDisplayMedia(..., const KTMediaRef& m) override
//   { return !exclusions.count(m); }   // exclusions = standardExclusionsForMedia(source)
//
// A media is listed when it is writable (or read-only media are shown), is
// not a disk image (or disk images are shown, or it lies on a loop device
// that velmorad's test build presents as a physical drive:
// VLToolRegistry::setDrivesPresentedAsPhysical) and the delegate agrees. With
// nothing to list and no new-image entry, a disabled warning entry says that
// no suitable drive was found. Choosing the new-image entry opens a save
// panel through the process's file-chooser presenter; while it is open the
// list cannot be selected. Entry texts are plain text. Main thread only.
#pragma once

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/media.h"
#include "media/media_provider.h"
#include "platform/foundation/notification_center.h"

class VLStatusItemView;
class VLStatusView;
class VLMediaChooserViewController;

// What the chooser asks its delegate; each default answers as when the
// delegate has nothing to say.
class VLMediaChooserDelegate {
public:
    virtual ~VLMediaChooserDelegate() = default;
    // The final say on listing a media (default: listed).
    virtual bool chooserShouldDisplayMedia(VLMediaChooserViewController&, const KTMediaRef&) { return true; }
    // Told of every choice; null when nothing (or the new-image entry) is chosen.
    virtual void chooserDidChooseMedia(VLMediaChooserViewController&, const KTMediaRef&) {}
    // The second paragraph of an entry (none: the media's own).
    virtual std::optional<std::string> descriptionForMedia(const KTMediaRef&) { return std::nullopt; }
    // The save panel's file name (none: empty).
    virtual std::optional<std::string> suggestedDiskImageName() { return std::nullopt; }
    // Whether the file chosen in the save panel may be taken; false with why
    // keeps the panel open and shows why.
    virtual bool validateURL(const std::string& /*path*/, std::string* /*why*/) { return true; }
    // The not-found text (empty: the built-in one).
    virtual std::string suitableDriveNotFoundDescription() { return {}; }
    // Whether the not-found entry follows a lone new-image entry.
    virtual bool displaySuitableDriveNotFoundWarningForNewDiskImageOnlyOption() { return false; }
};

// The chooser's entries as a list model (the status view shows the same):
// media, the new-image placeholder, the not-found entry. DisplayRole is the
// entry's title, kMediaRole the media (none for the not-found entry).
class VLMediaChooserContentModel : public QAbstractListModel {
public:
    static constexpr int kMediaRole = Qt::UserRole + 1;
    static constexpr int kDisabledRole = Qt::UserRole + 2;
    using QAbstractListModel::QAbstractListModel;
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
    void setEntries(QVariantList entries);
    // Announces that the entries holding media changed their looks.
    void mediaChanged(const KTMediaRef& media);

private:
    QVariantList entries_;
};

class VLMediaChooserViewController : public QObject {
public:
    static std::shared_ptr<VLMediaChooserViewController> mediaChooserController();
    // provider: where the media come from (none: the process's media controller).
    explicit VLMediaChooserViewController(std::shared_ptr<KTMediaProvider> provider = nullptr);
    ~VLMediaChooserViewController() override;

    // The list, made on first use (loadView).
    VLStatusView* view();
    bool isViewLoaded() const { return view_ != nullptr; }
    VLMediaChooserContentModel* contentModel() { return &model_; }

    std::shared_ptr<VLMediaChooserDelegate> delegate() const { return delegate_.lock(); }
    void setDelegate(std::weak_ptr<VLMediaChooserDelegate> delegate) { delegate_ = std::move(delegate); }
    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    bool displayNewDiskImageOption() const { return newImage_; }
    void setDisplayNewDiskImageOption(bool display) { newImage_ = display; }
    bool displayReadOnlyMedia() const { return readOnly_; }
    void setDisplayReadOnlyMedia(bool display) { readOnly_ = display; }
    bool displayDiskImages() const { return diskImages_; }
    void setDisplayDiskImages(bool display) { diskImages_ = display; }
    using Comparator = std::function<bool(const KTMediaRef&, const KTMediaRef&)>;
    void setMediaSortComparator(Comparator comparator) { comparator_ = std::move(comparator); }

    // The selected media; null when nothing or the new-image entry is selected.
    KTMediaRef chosenMedia() const;
    // The image file chosen through the new-image entry; empty otherwise.
    const std::string& chosenDiskImageURL() const { return chosenDiskImageURL_; }
    void setChosenDiskImageURL(std::string path) { chosenDiskImageURL_ = std::move(path); }

    // The media listed now, in list order.
    const KTMediaList& content() const { return content_; }
    bool shouldDisplayMedia(const KTMediaRef& media);
    void updateKnownMedia();
    void updateItem(VLStatusItemView* view, const KTMediaRef& media);
    // The warning entry (a content dictionary) and its text.
    QVariant suitableDriveNotFoundContentItem();
    std::string suitableDriveNotFoundDescription();
    // Forgets the choice and the chosen file and lists the media afresh.
    void reset();

    // The new-image entry's media (the disk model's placeholder).
    KTMediaRef placeholderMedia() const;

    // The media a tool working on source must never write to: the source,
    // the media it rests on and their drives, down to the last one (a loop
    // device's partition rests on the volume holding the device's image
    // file too), every member of a volume that rests on two or more media,
    // and every media holding the root volume.
    static std::set<KTMediaRef> standardExclusionsForMedia(const KTMediaRef& source,
                                                           const std::shared_ptr<KTMediaProvider>& provider = nullptr);

    // The media events (the notification centre's observers call them).
    void mediaAdded(const KTMediaRef& media);
    void mediaRemoved(const KTMediaRef& media);
    void mediaMounted(const KTMediaRef& media);
    void mediaUpdated(const KTMediaRef& media);
    // A new selection in the list.
    void mediaSelectionChanged();

private:
    void loadView();
    void refill();
    std::shared_ptr<KTMediaProvider> provider() const;

    std::shared_ptr<KTMediaProvider> provider_;
    std::weak_ptr<VLMediaChooserDelegate> delegate_;
    QPointer<VLStatusView> view_;
    VLMediaChooserContentModel model_;
    KTMediaList content_;
    Comparator comparator_;
    std::string chosenDiskImageURL_;
    std::vector<ns::NotificationCenter::ObserverToken> observers_;
    int selectionObserver_ = 0;
    bool enabled_ = true;
    bool newImage_ = false;
    bool readOnly_ = false;
    bool diskImages_ = false;
    bool panelOpen_ = false;
};
