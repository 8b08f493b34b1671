// VLCloneViewController: the page of the Clone tool. It copies the media
// selected in the sidebar (the page's object, the source) onto a drive,
// partition or volume picked in its drive chooser, or into a new raw disk
// image (".img") chosen in the chooser's save panel.
//
//   auto page = VLToolViewController::create<VLCloneViewController>(VLCloneToolID);
//   page->setRepresentedObject(VLRepresentedObject(sourceVolume));
//   ... the user picks a target in page->chooser() and presses the button
//
// The page decides which media the chooser offers (chooserShouldDisplayMedia,
// one clone trace record per answer), orders them (dedicated backup drives
// first when a file copy is possible, else the larger first), sizes the
// target (minimumDiskSize: the data plus 10 % headroom) and checks an image
// destination (validateDiskImagePath: not on the source's volume, room for
// the data plus 10 MiB, files above 4 GiB where the image needs them).
//
// The button asks first: a source that depends on another drive for the
// home folder, a pair already synchronised by a copy set, a target that is
// the source of copy sets, and the destructive confirmation for a target
// drive. The copy sets of the target are removed only once the user has
// confirmed the erase and the clone is being started. An HFS+ source is
// verified quickly first; damage offers "Cancel and Repair" (the Repair tool
// on the source, started by itself) or "Continue Clone". The clone itself is
// VLCloneTask's (app/clone/clone_task.h): the page follows each of its steps
// in a status list, and a running clone is cancelled only after the user
// confirmed that the target may be left unusable.
//
// The "Continuous Clone" box keeps the pair synchronised afterwards: when it
// is on and a clone onto a drive ends well, the page makes a copy set of the
// source volume and the target's volume and hands it to the copy-set
// manager (app/copysets/), which writes its file and keeps the volumes in
// step from then on. The box is offered only for a formatted, writable
// source volume with a UUID that is not a backup volume, once a drive is
// chosen; it is on by itself when the pair has a set already, and turning
// it off (after "Disable") removes that set and its file. Its tool tip says
// why it is unavailable. Main thread only.
#pragma once

#include <QPointer>
#include <QVariant>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/presentation/media_chooser_view_controller.h"
#include "app/presentation/tool_view_controller.h"
#include "platform/foundation/error.h"
#include "platform/qt/popover.h"

class QCheckBox;
class QTextEdit;
class QToolButton;
class QWidget;
class VLCloneTaskDelegate;
class VLStatusView;
namespace KT {
class BackupSet;
}

// The copy sets whose sources name the volume (by its UUID text, in any
// letter case); none without a UUID or when the copy-set manager cannot be
// had.
std::vector<std::shared_ptr<KT::BackupSet>> VLCopySetsForVolume(const KTMediaRef& volume);

class VLCloneViewController : public VLToolViewController, public VLMediaChooserDelegate {
public:
    // Added to the minimum size of an APFS source (a partition map's room).
    static constexpr std::uint64_t kPartitionMapReserve = 209'756'160ull;
    // Added to the minimum size when the target is a disk image.
    static constexpr std::uint64_t kDiskImageSlack = 10'485'760ull;
    // From this size on an image needs a volume that holds files above 4 GiB.
    static constexpr std::uint64_t kLargeFileLimit = 4'294'967'296ull;

    // Enters the page class for the Clone tool.
    static void registerPageClass();

    std::string className() const override { return "VLClone"; }
    void loadToolView() override;
    void representedObjectDidChange() override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    void resetProgressState();
    void helpViewDidHide() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void cancelToolOperation(QAbstractButton* sender) override;
    ~VLCloneViewController() override;

    // --- sizes and rules ----------------------------------------------------------------------
    // The smallest target the source fits on.
    static std::uint64_t minimumDiskSizeForSource(const KTMediaRef& source);
    std::uint64_t minimumDiskSize() const;
    // Both HFS, or both Windows file systems.
    static bool volumesMatchInType(KTMedia& a, KTMedia& b);
    bool fileCopyIsSupported() const;
    bool diskImageCopyIsSupported() const;
    bool prefersFileCopy() const;
    bool usingCopySet() const;

    // The filter's answer for a candidate and the trace record it writes
    // (empty for the silent refusal of a partition that is its drive's only
    // volume).
    struct FilterOutcome {
        bool shown = false;
        std::string record;
    };
    FilterOutcome filterCandidate(const KTMediaRef& candidate);
    // The chooser's order (true: a before b).
    bool chooserOrder(const KTMediaRef& a, const KTMediaRef& b) const;
    static bool isDedicatedBackupDrive(const KTMediaRef& media);

    // What the page knows of the folder an image would be written to.
    struct ImageDestination {
        std::optional<std::string> volumePath;  // the mount point holding the folder
        std::uint64_t available = 0;             // bytes free to the user
        bool supportsLargeFiles = false;
    };
    using ImageDestinationProbe = std::function<ImageDestination(const std::string& folder)>;
    // The running system's answer: the mount table, statvfs (f_bavail ×
    // f_frsize) and the file-size bits pathconf reports.
    static ImageDestination probeImageDestination(const std::string& folder);
    // For tests: another answer (null: the running system's).
    void setImageDestinationProbe(ImageDestinationProbe probe) { imageProbe_ = std::move(probe); }
    // Whether an image may be written at path; false with a POSIX error (22
    // on the source's volume, 28 too little room, 1 no large files) whose
    // failure reason says why.
    bool validateDiskImagePath(const std::string& path, ns::Error* error) const;

    // --- the chooser's delegate --------------------------------------------------------------
    bool chooserShouldDisplayMedia(VLMediaChooserViewController& chooser, const KTMediaRef& media) override;
    void chooserDidChooseMedia(VLMediaChooserViewController& chooser, const KTMediaRef& media) override;
    std::optional<std::string> suggestedDiskImageName() override;
    bool validateURL(const std::string& path, std::string* why) override;
    std::string suitableDriveNotFoundDescription() override;
    bool displaySuitableDriveNotFoundWarningForNewDiskImageOnlyOption() override { return true; }

    // --- running and following ----------------------------------------------------------------
    // Starts the clone onto a media or into an image file (Algorithm of the
    // start action's end); a plan that cannot be made shows why and resets.
    void cloneToTarget(const KTMediaRef& media, const std::string& imagePath);
    void taskDidRun(const ns::Notification& notification) override;
    void taskMessage(const ns::Notification& notification) override;
    void taskDidFinish(const ns::Notification& notification) override;
    void taskDidTerminate(const ns::Notification& notification) override;
    void taskProgressUpdate(const ns::Notification& notification);
    void updateTaskStatusEntryForID(const std::string& instanceID, const std::optional<std::string>& title,
                                    int status);
    // The clone task ended: a copy set is made when the box is on and the
    // clone onto a drive ended well, then the page's end of the run.
    void cloneDidTerminate(const std::shared_ptr<VLTask>& task);

    // --- continuous synchronisation ---------------------------------------------------------
    // Turns the box off and on again for the chosen target (null: none, or
    // an image), with its tool tip and its trace record.
    void updateStateForSelectedTarget(const KTMediaRef& target);
    // The user toggled the box: turning it off for a pair that has a set
    // asks, then removes the set (or turns the box on again).
    void handleContinuousCloneOptionChange();
    // Makes the pair's copy set and hands it to the manager, unless it has
    // one; an image target (no media) is refused with a notification.
    void createBackupSetWithSource(const KTMediaRef& source, const KTMediaRef& target,
                                   const std::string& targetDescription = {});
    void showContinuousCloneHelp();
    QToolButton* continuousHelpButton() const { return continuousHelpButton_; }
    // The help's popover while it is shown, and its text view.
    ns::Popover* continuousHelpPopover() const;
    QTextEdit* continuousHelpTextView() const;
    // Where the page's user notifications go (null: the shared controller).
    using NotificationPoster = std::function<void(const std::string& title, const std::string& message)>;
    void setNotificationPoster(NotificationPoster poster) { notificationPoster_ = std::move(poster); }

    // --- for the window and for tests -----------------------------------------------------------
    VLMediaChooserViewController* chooser() const { return chooser_.get(); }
    VLStatusView* statusView() const { return statusView_; }
    const QVariantList& statusContent() const { return statusContent_; }
    QCheckBox* continuousCloneButton() const { return continuousCloneButton_; }
    QWidget* mainView() const { return mainView_; }
    // Where the media come from (null: the process's media controller);
    // set before the view is made.
    void setMediaProvider(std::shared_ptr<KTMediaProvider> provider) { provider_ = std::move(provider); }
    QString progressDescription();
    // The start's continuation once every question is answered: removes the
    // target's copy sets (when asked to), shows the status list and runs the
    // verification or the clone.
    void startAction(const KTMediaRef& target, const std::string& imagePath, bool removeTargetSets);

private:
    std::shared_ptr<KTMediaProvider> provider() const;
    void setProgressDescription(const std::string& text);
    void addSubview(QWidget* view);
    void showStatus(bool scroll);
    void repairCheck(const std::shared_ptr<VLTask>& verify, const KTMediaRef& target, const std::string& imagePath);
    void removeCopySetsOfTarget(const KTMediaRef& target);
    std::shared_ptr<VLCloneTaskDelegate> taskDelegate();
    void postFailure(const std::string& message);

    std::shared_ptr<VLMediaChooserViewController> chooser_;
    std::shared_ptr<KTMediaProvider> provider_;
    std::shared_ptr<VLCloneTaskDelegate> taskDelegate_;
    ImageDestinationProbe imageProbe_;
    VLStatusView* statusView_ = nullptr;
    QWidget* mainView_ = nullptr;
    QCheckBox* continuousCloneButton_ = nullptr;
    QToolButton* continuousHelpButton_ = nullptr;
    QPointer<ns::Popover> continuousHelpPopover_;  // deletes itself once closed
    NotificationPoster notificationPoster_;
    // The source item and the target drive of the running clone.
    KTMediaRef cloneSource_;
    KTMediaRef cloneTarget_;
    std::string cloneTargetPath_;
    QVariantList statusContent_;
    std::shared_ptr<VLTask> cloneTask_;
};
