// VLSpeedViewController: the Speed Test page. It measures the sequential
// read speed of the page's drive or volume with a VLSpeedTestTask and shows
// it on a two-needle gauge: the main needle is the run's speed, the second
// (yellow) needle a past result chosen in the compare pop-up ("Now" and
// "Past" under the scale), by default the task's previous result for that
// media. Every successful run is remembered per drive in the shared
// VLSpeedTestResultsDB, whose records the pop-up lists, newest first, with
// "None" at the end. Assistive technology reads the run's speed as the
// gauge's value and the second needle's speed in its description.
//
//   VLSpeedViewController::registerPageClass();   // once, by VLRegisterToolPages
//   auto page = VLToolViewController::controllerWithToolID(VLSpeedToolID, VLRepresentedObject(media));
//
// The gauge's range follows the larger of the run's peak and the past
// result, in that value's decimal unit: past the gauge's units, the
// maximum becomes a round multiple of them (a peak of 70 MB/s on 5 units
// gives 75, 24 gives 25, 25 gives 50). The "Offers" button opens the build's
// https address of the maker's offers page (KTServiceAddress("offers")) and
// is hidden when the build names none. Main thread only.
#pragma once

#include <QComboBox>
#include <QPointer>
#include <QPushButton>
#include <QString>

#include <cstdint>
#include <memory>
#include <string>

#include "app/presentation/tool_view_controller.h"
#include "app/views/legend_views.h"
#include "uikit/speedometer_view.h"
#include "platform/foundation/notification_center.h"

class VLSpeedTestTask;

class VLSpeedViewController : public VLToolViewController {
public:
    // Enters the page class for the Speed Test tool in the tool-page factory.
    static void registerPageClass();
    ~VLSpeedViewController() override;

    std::string className() const override { return "VLSpeed"; }
    static const char* nibName() { return "VL4Speed"; }

    void loadToolView() override;
    void representedObjectDidChange() override;
    void progressButtonClicked(QAbstractButton* sender) override;
    bool hasResetState() const override { return true; }
    void resetState() override;
    void resetSecondaryInfo();

    void taskProgress(const ns::Notification& notification) override;
    void taskDidTerminate(const ns::Notification& notification) override;

    // Redraws the gauge for task (may be null) with the secondary speed in
    // bytes per second (0: none).
    void updateSpeedometerUsingTask(const std::shared_ptr<VLSpeedTestTask>& task, std::uint64_t secondarySpeedValue);
    void updateSavedResultsMenu();
    void pastResultsDidUpdate(const ns::Notification& notification);
    // Opens the offers page in the user's browser; false when there is none.
    bool driveSpecials();
    // The build's offers address when it is an https address with a host,
    // else empty.
    static QString offersAddress();

    KTSpeedometerView* speedometer() const { return speedometer_; }
    VLAspectView* speedview() const { return speedview_; }
    QComboBox* comparePopup() const { return comparePopup_; }
    QPushButton* offersButton() const { return offersButton_; }
    std::uint64_t secondaryValue() const { return secondaryValue_; }
    std::uint64_t speedUnits() const { return speedUnits_; }
    const std::shared_ptr<VLSpeedTestTask>& currentTask() const { return currentTask_; }

protected:
    friend class VLToolViewController;
    VLSpeedViewController() = default;

private:
    void comparePopupChosen(int index);
    std::shared_ptr<KTMedia> runTarget() const;

    QPointer<KTSpeedometerView> speedometer_;
    QPointer<VLAspectView> speedview_;
    QPointer<QComboBox> comparePopup_;
    QPointer<QPushButton> offersButton_;
    std::uint64_t secondaryValue_ = 0;
    std::uint64_t speedUnits_ = 5;
    std::shared_ptr<VLSpeedTestTask> currentTask_;
    ns::NotificationCenter::ObserverToken resultsObserver_;
};
