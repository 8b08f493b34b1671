// VLDiskPresentation: the drive page. Its header names the drive (its
// single volume's name when it has one) with a summary of its volumes; a
// pop-up narrows the page to one volume when the drive has several; below,
// the tool list for the drive or the chosen volume.
//
//   auto page = VLPresentationController::presentationWithName("DiskPresentation", frame, theme);
//   page->setRepresentedObject(VLRepresentedObject(disk));
//   page->awakeFromNib();
//   static_cast<VLDiskPresentation&>(*page).selectAndRunTool(tool, VLRepresentedObject(volume));
//
// The pop-up is disabled while the drive's task controller holds tasks.
// Notifications (object: the page): VLDiskPresentationWillChangeSelectedMediaNotification
// and VLDiskPresentationDidChangeSelectedMediaNotification around a change
// of the chosen media. Volume names are shown as plain text. Main thread only.
#pragma once

#include <QComboBox>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/presentation/tool_presentation.h"
#include "platform/foundation/notification_center.h"

class KTMedia;
class VLDiskStatusController;

inline constexpr char VLDiskPresentationWillChangeSelectedMediaNotification[] =
    "VLDiskPresentationWillChangeSelectedMediaNotification";
inline constexpr char VLDiskPresentationDidChangeSelectedMediaNotification[] =
    "VLDiskPresentationDidChangeSelectedMediaNotification";

class VLDiskPresentation : public VLToolPresentation {
public:
    static constexpr char kName[] = "DiskPresentation";
    std::string name() const override { return kName; }

    VLDiskPresentation();
    ~VLDiskPresentation() override;

    void awakeFromNib() override;
    void update() override;
    void updateVolumes();

    std::shared_ptr<KTMedia> disk() const;
    std::shared_ptr<KTMedia> selectedMedia() const;
    QVariant representedItem() const override;
    void setSelectedMedia_(const std::shared_ptr<KTMedia>& media);
    bool selectPopupItemMedia(const std::shared_ptr<KTMedia>& media);
    void selectAndRunTool(const std::string& toolID, const QVariant& item, bool fromOutside = false) override;
    void mediaTasksDidChange(const ns::Notification& notification);

    // The volume pop-up, or null while the drive has at most one volume.
    QComboBox* volumePopup() const { return popup_; }
    // The media of a pop-up entry.
    std::shared_ptr<KTMedia> mediaOfPopupEntry(int index) const;
    std::shared_ptr<VLDiskStatusController> diskStatusController() const;

    // The header's summary for the drive ("3 volumes totaling …").
    static std::string summaryForDisk(const std::shared_ptr<KTMedia>& disk);

private:
    void popupActivated(int index);

    QPointer<QComboBox> popup_;
    std::vector<std::shared_ptr<KTMedia>> entries_; // the pop-up's media, by index
    ns::NotificationCenter::ObserverToken tasksObserver_;
};

// VLFSObjectPresentation: the page of a file or folder the user added, with
// its tool list; titled with the item's name.
class VLFSObjectPresentation : public VLToolPresentation {
public:
    static constexpr char kName[] = "FSObjectPresentation";
    std::string name() const override { return kName; }
    void awakeFromNib() override;
    void update() override;
};

// A localised format with one "%ld" (filled with count) and "%@"s (filled
// with args in order), as the pages' summaries use them.
std::string VLFormatWithCount(const std::string& format, long count, const std::vector<std::string>& args);
// A byte count as the pages show it (1000-based units).
std::string VLByteText(std::uint64_t bytes);

// Enters the drive and file-or-folder pages in the page registry.
bool VLRegisterDiskPresentations();
