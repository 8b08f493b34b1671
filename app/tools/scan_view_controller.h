// VLScanViewController: the page of the Physical Check tool. The user
// chooses how the drive's surface is scanned (spare the damaged areas found,
// then initialise the drive when areas were spared; an extended, writing
// scan), the page queues the logical scan (and the initialise after it) on
// the item's task controller and, while the check runs, lists its messages
// in place of the options, closing with one line on the outcome.
//
//   auto page = VLToolViewController::create<VLScanViewController>(VLPhysicalCheckToolID);
//   page->setRepresentedObject(VLRepresentedObject(disk));
//   page->spareBadBlocks()->setChecked(true);        // the options' own action follows
//   page->runTool();
//
// The options are not kept between items: each new item starts with sparing
// and the extended scan off, the initialise after sparing on. Sparing or
// the extended scan on a drive whose volumes cannot be unmounted (the
// startup drive) needs a restart. Main thread only.
#pragma once

#include <QPointer>
#include <QVariantList>

#include <cstdint>
#include <memory>
#include <string>

#include "app/presentation/tool_view_controller.h"
#include "tasks/operations/scan_task.h"

class QCheckBox;
class QGroupBox;
class QLabel;
class VLStatusView;
namespace ns {
class Error;
}

// What the estimate field shows for an extended scan of a solid-state drive.
inline constexpr char kVLScanSolidStateWarning[] =
    "THIS IS NOT RECOMMENDED FOR SSD DRIVES, UNLESS ALL OTHER OPTIONS HAVE BEEN EXAUSTED.";
// The list's line when the initialise after sparing starts.
inline constexpr char kVLScanInitializeLine[] = "Erasing drive after reviving damaged areas…";
inline constexpr char kVLScanSucceededLine[] = "Check completed successfully.";
inline constexpr char kVLScanFailedLine[] = "Check did not complete successfully.";

class VLScanViewController : public VLToolViewController {
public:
    ~VLScanViewController() override;
    std::string className() const override { return "VLScan"; }
    void loadToolView() override;
    void representedObjectDidChange() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    void cancelToolOperation(QAbstractButton* sender) override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    void resetUI();

    // The options' action: the estimate under the extended option and the
    // restart requirement.
    void uiAction();
    // Enables the options (the initialise follows sparing: it is enabled
    // only while sparing is enabled and on).
    void setEnabled(bool enabled);

    // Builds and queues the check of item (on a later pass of the main
    // loop, so that the caller's observers are in place first); null with
    // the error set when it cannot be built.
    std::shared_ptr<VLTask> beginTaskWithItem(const std::shared_ptr<KTMedia>& item, ns::Error* error);

    // The estimate field's text for an extended scan of a rotating drive of
    // that many bytes: 30 minutes a decimal gigabyte, nothing below 2 GB.
    static std::string extendedTimeEstimateText(std::uint64_t deviceSize);

    // The monitors' steps.
    void scanWillRun(const ns::Notification& notification);
    void scanMessage(const ns::Notification& notification);
    void appendScanMessage(const std::string& text);
    void scanProgress(const ns::Notification& notification);
    void initDidRun(const ns::Notification& notification);
    void scanDidFinishSuccessfully(bool ok);

    // The views (null before the page's view is made).
    QCheckBox* spareBadBlocks() const { return spareBadBlocks_; }
    QCheckBox* initializeIfSpared() const { return initializeIfSpared_; }
    QCheckBox* extended() const { return extended_; }
    QLabel* extendedTimeEstimate() const { return extendedTimeEstimate_; }
    QWidget* runView() const { return runView_; }
    QGroupBox* optionsBox() const { return optionsBox_; }
    VLStatusView* statusView() const { return statusView_; }
    const QVariantList& statusContent() const { return statusContent_; }

    // VLTaskMonitorDelegate: the scan's monitor forwards here.
    void taskWillRun(const ns::Notification& n) override;
    void taskProgress(const ns::Notification& n) override;
    void taskMessage(const ns::Notification& n) override;

private:
    void appendLine(const QString& text, unsigned status);
    // The end of the watched task.
    void checkDidEnd();
    void updateInitializeEnabled();

    QPointer<QCheckBox> spareBadBlocks_;
    QPointer<QCheckBox> initializeIfSpared_;
    QPointer<QCheckBox> extended_;
    QPointer<QLabel> extendedTimeEstimate_;
    QPointer<QWidget> runView_;
    QPointer<QGroupBox> optionsBox_;
    QPointer<VLStatusView> statusView_;
    QVariantList statusContent_;
    std::weak_ptr<VLLogicalScanTask> scan_;
    // Whether the watched task ran: only a run gets a closing line.
    bool taskRan_ = false;
};
