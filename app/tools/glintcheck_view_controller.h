// VLGlintcheckViewController: the page of the quick drive check. Before a
// run it lists the tests a run will perform (with the warning that the
// computer may be slow first, for the startup drive); during the run each
// test becomes a line that turns from busy into its result (success,
// warning or error) with its last message under it, and the bar moves by
// whole tests and within the running one.
//
//   auto page = VLToolViewController::create<VLGlintcheckViewController>(VLGlintcheckToolID);
//   page->setRepresentedObject(VLRepresentedObject(disk));   // the idle list
//   page->runTool();
//
// The results stay until the next run, a new item or a cancel; a new probe
// of the drive rebuilds the idle list but leaves results alone. Main thread
// only.
#pragma once

#include <QPointer>
#include <QVariantList>

#include <memory>
#include <optional>
#include <string>

#include "app/presentation/tool_view_controller.h"
#include "appframework/multi_step_progress.h"
#include "tasks/operations/glintcheck_task.h"

class VLStatusView;

class VLGlintcheckViewController : public VLToolViewController {
public:
    ~VLGlintcheckViewController() override;
    std::string className() const override { return "VLGlintcheck"; }
    void loadToolView() override;
    void representedObjectDidChange() override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    void progressButtonClicked(QAbstractButton* sender) override;

    // The group's and its tests' notifications.
    void taskDidRun(const ns::Notification& n) override;
    void taskProgress(const ns::Notification& n) override;
    void taskMessage(const ns::Notification& n) override;
    void taskDidTerminate(const ns::Notification& n) override;

    VLStatusView* statusView() const;
    const QVariantList& statusContent() const { return statusContent_; }
    const QVariantList& placeholderContent() const { return placeholderContent_; }
    bool displayingResults() const { return displayingResults_; }
    // The combined progress of a run; none while idle.
    const std::optional<KTMultiStepProgress>& multiStepProgress() const { return prog_; }

private:
    void makePlaceholderContent();
    void mediaDidProbe(const ns::Notification& n);

    QVariantList statusContent_;
    std::optional<KTMultiStepProgress> prog_;
    bool displayingResults_ = false;
    QVariantList placeholderContent_;
    bool hasPlaceholder_ = false;
    std::weak_ptr<VLTask> group_;
    ns::NotificationCenter::ObserverToken probed_;
};
