// VLInitializeViewController: the page of the Initialize tool. It erases a
// drive and gives it a new partition map with one volume, or reformats a
// single volume, with the format and the name the user picks. The format is
// preselected from what the item holds now; names for the Windows format
// are checked while they are typed; a mounted volume's custom icon is read
// before the erase and set again on the new volume.
//
//   auto page = VLToolViewController::create<VLInitializeViewController>(VLInitializeToolID);
//   page->setRepresentedObject(VLRepresentedObject(disk));   // preselects
//   page->runTool();                                         // confirms, then erases
//
// Format cells by tag: 0 Mac (APFS, or Mac OS Extended when "compatible"
// is on), 1 the same case-sensitive, 2 Windows (FAT below 2 TB, else
// exFAT), 3 Mac with an Apple partition map. "APFS-capable" means the
// formatter of the initialize tasks can make APFS (mkapfs is installed).
// Main thread only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/presentation/tool_view_controller.h"
#include "media/fs_types.h"

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QLineEdit;
class QRadioButton;

inline constexpr char VLInitializeToolID[] = "CCEA95B3-6470-459D-9B89-FAFBAE636146";
// Drives of this size or more get exFAT and a GUID partition table.
inline constexpr std::uint64_t kVLInitializeLargeDriveSize = 2'000'000'000'000ull;
// An NTFS (or unrecognised) volume on a whole drive preselects Windows only
// on drives up to this size.
inline constexpr std::uint64_t kVLInitializeSmallWindowsDriveSize = 4'294'967'296ull;

// What one run carries.
class VLInitializeInfo {
public:
    // A volume identifier slot; the page never sets it.
    std::optional<std::int64_t> hfsVolumeID;
    // The bytes of the volume's custom icon, read before the erase with the
    // user's rights; none when the volume has none (or it was refused).
    std::optional<std::string> customVolumeIcon;
};

class VLInitializeViewController : public VLToolViewController {
public:
    std::string className() const override { return "VLInitialize"; }
    ~VLInitializeViewController() override;
    void loadToolView() override;
    void representedObjectDidChange() override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void taskDidTerminate(const ns::Notification& notification) override;

    void formatControlSelectionDidChange();
    void formatCompatabileControlDidChange();
    // The name check for the Windows format; fieldEditorText is the text
    // being typed when it differs from the field's.
    void controlTextDidChange(const std::optional<QString>& fieldEditorText = std::nullopt);
    void displayInvalidVolumeNameAlertWithMessage(const std::string& message);
    // Builds and queues the task graph; false when there is no erase for
    // the choice (nothing is queued).
    bool startInitialize(const std::shared_ptr<KTMedia>& media);

    // The choice: the selected tag (-1: none) and what it makes.
    int selectedTag() const;
    bool compatible() const;
    KTMediaFSType defaultMacOSType() const;
    KTMediaFSType fileSystemType();
    std::int32_t partitionTableType();
    // Whether the initialize tasks can make APFS volumes here.
    static bool isAPFSCapable();

    // The controls (null before the page's view is made).
    QButtonGroup* formatAsControl() const { return formatAsControl_; }
    QRadioButton* formatCell(int tag) const;
    QLineEdit* nameControl() const { return nameControl_; }
    QCheckBox* formatCompatibleControl() const { return formatCompatibleControl_; }
    QWidget* invalidNameAlertViewController() const { return invalidNameContent_; }
    const std::shared_ptr<VLInitializeInfo>& initializeInfo() const { return initializeInfo_; }

private:
    void selectTag(int tag);
    void updateCellToolTips();
    std::shared_ptr<KTMedia> wholeDrive() const;
    std::optional<int> preselectedTag(const std::shared_ptr<KTMedia>& media, bool hasWhole);
    std::uint64_t driveSize() const;

    QButtonGroup* formatAsControl_ = nullptr;
    QLineEdit* nameControl_ = nullptr;
    QCheckBox* formatCompatibleControl_ = nullptr;
    QWidget* invalidNameContent_ = nullptr;
    std::shared_ptr<VLInitializeInfo> initializeInfo_;
    std::shared_ptr<void> eraseObserver_;
};
