// VLShredViewController: the page of the Secure Erase tool. It overwrites a
// drive, partition or volume with the chosen pattern (only its free space
// when it is mounted, optionally followed by a fresh initialisation), or a
// file or folder, and shows the erase's progress with its elapsed time.
//
//   auto page = VLToolViewController::create<VLShredViewController>(VLSecureEraseToolID);
//   page->setRepresentedObject(VLRepresentedObject(media));   // or a file URL
//   page->runTool();
//
// The pattern ("VLShredStrength", the number of passes of the erase) and
// the format choice ("VLShredFormat") are kept in the user defaults; free
// space only is worked out again for every item. A full erase and a file
// erase are confirmed first (also when the user turned confirmations off
// and the run came from another process); a free-space erase starts at
// once. Main thread only.
#pragma once

#include <memory>
#include <string>

#include "app/presentation/tool_view_controller.h"

class KTMediaController;
class QCheckBox;
class QComboBox;
class QLabel;

inline constexpr char kVLShredStrengthKey[] = "VLShredStrength";
inline constexpr char kVLShredFormatKey[] = "VLShredFormat";

class VLShredViewController : public VLToolViewController {
public:
    std::string className() const override { return "VLShred"; }
    void loadToolView() override;
    void representedObjectDidChange() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void cancelToolOperation(QAbstractButton* sender) override;
    void taskDidRun(const ns::Notification& notification) override;
    void taskDidTerminate(const ns::Notification& notification) override;

    // Enables and fills the options from the item and the busy state.
    void updateShredState();
    // Whether the free space of volume can be erased: an initialise task can
    // be made for it.
    static bool supportsVolume(const std::shared_ptr<KTMedia>& volume);
    // The patterns in menu order: the number of passes and the title.
    static const std::vector<std::pair<int, std::string>>& patterns();

    // The controls (null before the page's view is made).
    QCheckBox* freeSpaceOnly() const { return freeSpaceOnly_; }
    QLabel* freeSpaceInfo() const { return freeSpaceInfo_; }
    QComboBox* strength() const { return strength_; }
    QCheckBox* formatDrive() const { return formatDrive_; }

    // The disk model whose task controllers take a file's erase: the
    // process's own unless set.
    void setMediaController(std::shared_ptr<KTMediaController> controller) { controller_ = std::move(controller); }

private:
    enum class Sender { strength, format, freeSpace };
    void uiAction(Sender sender);
    bool startMediaErase(const std::shared_ptr<KTMedia>& media, bool freeSpace, int passes, bool format);
    bool startItemErase(const std::string& path, int passes);
    void showUnsupportedConfigAlert();
    void shredProgressUpdate(const std::shared_ptr<VLTask>& erase);
    int selectedPasses() const;

    QCheckBox* freeSpaceOnly_ = nullptr;
    QLabel* freeSpaceInfo_ = nullptr;
    QComboBox* strength_ = nullptr;
    QCheckBox* formatDrive_ = nullptr;
    std::shared_ptr<KTMediaController> controller_;
    // What the running erase is: a media erased whole with format on, or a
    // file (their cancel asks first).
    bool partialCancelAsks_ = false;
    bool fileErase_ = false;
};
