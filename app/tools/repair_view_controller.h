// VLRepairViewController: the page of the three tools that run a volume's
// file-system checker: Consistency Check (verify), Repair and Rebuild. It
// unmounts the volume where it can, runs the check task, turns the
// checker's lines into a list of steps with their results, mounts the
// volume again when it was mounted before (read-only after a failed
// change), and after a failed verify offers Repair on the same volume.
//
//   auto page = VLToolViewController::create<VLRepairViewController>(VLVerifyToolID);
//   page->setRepresentedObject(VLRepresentedObject(volume));   // the idle list
//   page->runTool();                                         // the run
//
// A step line: a line that begins with "Checking" or ends with "OK." starts
// a new busy step (on a quick verify every line does); any other line only
// ends the current one. Error lines gathered meanwhile go under the step
// they end, which becomes an error (or a warning for lines of level 3).
//
// An encrypted volume that is locked (a LUKS container) cannot be checked:
// the page says so and its button offers "Unlock…", which asks for the
// passphrase through the disk model. An encrypted APFS volume, which Linux
// cannot unlock, can be verified while mounted but not repaired. Main
// thread only.
#pragma once

#include <QStringList>
#include <QVariantList>

#include <memory>
#include <string>

#include "app/presentation/tool_view_controller.h"

class VLStatusView;
class VLTask;
class VLTaskMonitor;
class VLTaskNotificationObserver;

inline constexpr char kVLRepairLockedText[] = "Encrypted volumes must be unlocked before they can be checked.";
inline constexpr char kVLRepairMinimalUsageText[] =
    "The drive's usage is minimal and it does not need to be rebuilt.";

class VLRepairViewController : public VLToolViewController {
public:
    std::string className() const override { return "VLRepair"; }
    void loadToolView() override;

    bool isVerify() const;
    bool isRebuild() const;
    // Whether a rebuild is worth it: less than full, and more than
    // 2,500,000,000 bytes used or at least 1 % full.
    bool canRebuild() const;
    static bool rebuildWorthIt(std::uint64_t used, std::uint64_t size);
    // The check task of the tool for the volume (null when the volume has
    // no checker for the tool).
    std::shared_ptr<VLTask> fsckTask() const;

    void representedObjectDidChange() override;
    bool hasResetState() const override { return true; }
    void resetState() override { resetStateWithWarnings(true); }
    void resetStateWithWarnings(bool warnings);
    void progressButtonClicked(QAbstractButton* sender) override;

    // The check task's monitor and the run group's end.
    void fsckDidRun(const ns::Notification& n);
    void fsckProgress(const ns::Notification& n);
    void fsckDidFinish(const ns::Notification& n);
    void fsckDidTerminate(const ns::Notification& n);
    void groupDidTerminate(const ns::Notification& n);
    // Closes the current step with its result; false when there was nothing
    // to close.
    bool fsckStepDidEnd();

    VLStatusView* statusView() const;
    const QVariantList& statusContent() const { return statusContent_; }
    // The check task of the run under way or last run.
    std::shared_ptr<VLTask> checkTask() const { return check_; }
    // Whether the volume is an encrypted one the page cannot check now.
    bool isLocked() const;

private:
    void showContent(bool scroll);
    void unlock();
    QVariantMap step(const QString& text, unsigned status) const;

    QVariantList statusContent_;
    QStringList errors_;
    std::int32_t errorLevel_ = 0;
    std::shared_ptr<VLTask> check_;
    std::shared_ptr<VLTask> group_;
    std::shared_ptr<VLTaskMonitor> checkMonitor_;
    std::shared_ptr<VLTaskMonitor> groupMonitor_;
    std::vector<std::shared_ptr<VLTaskNotificationObserver>> observers_;
};
