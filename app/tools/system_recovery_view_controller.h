// VLSystemRecoveryViewController: the page of the Ignivane tool. It makes a
// bootable copy of the running system (the volume mounted at "/") on an
// external drive, or updates an Ignivane drive made before, and in restart
// mode (the Ignivane window, app/mainwindow/system_recovery_controller.h)
// lets the user pick the Ignivane drive to restart into.
//
//   auto page = VLToolViewController::create<VLSystemRecoveryViewController>(kVLIgnivaneToolID);
//   page->setRepresentedObject(VLRepresentedObject(rootVolume));
//   ... the user picks a drive in page->chooser() and presses the button
//
// The whole tool view is a drive chooser. Offered are whole drives outside
// the standard exclusions that are external (USB) or on the Secure Digital
// bus, larger than kMinimumTargetSize, holding no backups (Timeshift
// snapshots, the suite's own stores; the user default
// "ShowTimeMachineAsRecoveryTarget" lets them in), and a partition only
// when it already is an Ignivane root on a drive of several volumes.
// Ignivane drives come first, the others by ascending size.
//
// The button asks first, whatever a drive carries: the destructive
// confirmation when the job will erase the target
// (VLRecoveryTask::willEraseTarget, the very answer the job is built by),
// a plain one naming the drive when it is updated in place. Every time the
// page is shown outside restart mode an alert says how a copied system
// starts; its installer button opens the build's https address
// (KTServiceAddress("installer")) and is left out without one. Main thread
// only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/presentation/media_chooser_view_controller.h"
#include "app/presentation/status_view.h"
#include "app/presentation/tool_view_controller.h"

namespace ns {
class Bundle;
}

inline constexpr char kVLShowTimeMachineAsRecoveryTargetKey[] = "ShowTimeMachineAsRecoveryTarget";

class VLSystemRecoveryViewController : public VLToolViewController, public VLMediaChooserDelegate {
public:
    // Drives must be larger than this to be offered; the text shown when
    // none is found speaks of kSuggestedTargetSize.
    static constexpr std::uint64_t kMinimumTargetSize = 15'500'000'000ull;
    static constexpr std::uint64_t kSuggestedTargetSize = 32'000'000'000ull;

    // Enters the page class for the Ignivane tool.
    static void registerPageClass();

    std::string className() const override { return "VLSystemRecovery"; }
    void loadToolView() override;
    void toolWillAppear() override;
    void representedObjectDidChange() override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    void resetProgressState();
    void helpViewDidHide() override;
    bool shouldDisplayToolHelp() const override;
    QAbstractButton* makeDefaultButton() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void cancelToolOperation(QAbstractButton* sender) override;

    // --- the chooser's delegate --------------------------------------------------------------
    bool chooserShouldDisplayMedia(VLMediaChooserViewController& chooser, const KTMediaRef& media) override;
    void chooserDidChooseMedia(VLMediaChooserViewController& chooser, const KTMediaRef& media) override;
    std::optional<std::string> descriptionForMedia(const KTMediaRef& media) override;
    std::string suitableDriveNotFoundDescription() override;
    // The chooser's order: Ignivane drives first, then by ascending size.
    static bool chooserOrder(const KTMediaRef& a, const KTMediaRef& b);

    // --- the steps of the job ------------------------------------------------------------------
    void taskDidRun(const ns::Notification& notification) override;
    void taskDidFinish(const ns::Notification& notification) override;
    void taskMessage(const ns::Notification& notification) override;

    // Starts the job from source onto target and follows it; a job that
    // cannot begin beeps and resets the page.
    void createRecoveryOn(const KTMediaRef& target, const KTMediaRef& source);
    // Restart mode's button: remembers the choice and closes the window.
    void doRestart();
    // The copy of this application on an Ignivane volume
    // (<mount>/opt/kestrune/<this bundle's folder name>); null without one.
    std::shared_ptr<ns::Bundle> applicationTwinFromRecoveryVolume(const KTMediaRef& volume) const;
    // The drive to restart into: null until the user pressed Restart.
    KTMediaRef chosenMedia() const;
    bool willRestart() const { return willRestart_; }
    void setWillRestart(bool restart) { willRestart_ = restart; }

    // --- the opening alert ----------------------------------------------------------------------
    // The build's installer address when it is an https address with a
    // host; empty otherwise.
    static std::string installerAddress();
    // The alert with installer as its installer page (empty: no such button).
    void showBootPolicyAlert(const std::string& installer);

    // --- for the window and for tests -------------------------------------------------------------
    VLMediaChooserViewController* chooser() const { return chooser_.get(); }
    // Where the media come from (null: the process's media controller);
    // set before the view is made.
    void setMediaProvider(std::shared_ptr<KTMediaProvider> provider) { provider_ = std::move(provider); }
    // The application whose version and copy are compared (null: the main bundle).
    void setApplicationBundle(std::shared_ptr<ns::Bundle> bundle) { appBundle_ = std::move(bundle); }
    std::shared_ptr<ns::Bundle> applicationBundle() const;
    // The progress description now (empty before the view is made).
    QString progressDescription();

private:
    std::shared_ptr<KTMediaProvider> provider() const;
    void setProgressDescription(const std::string& text);
    void startCreation(const KTMediaRef& target, const KTMediaRef& source, QAbstractButton* sender);
    bool holdsBackups(const KTMediaRef& media) const;

    std::shared_ptr<VLMediaChooserViewController> chooser_;
    std::shared_ptr<KTMediaProvider> provider_;
    std::shared_ptr<ns::Bundle> appBundle_;
    bool restartSelectionMade_ = false;
    bool willRestart_ = false;
};
