/*
 * Runs read-speed tests for the page's media and draws them on a gauge next to an earlier result.
 * loadToolView builds the widgets and subscribes to the results store; progressButtonClicked then
 * picks the volume to measure, fixes the comparison speed in secondaryValue_ and queues a task.
 * The task's notifications arrive in taskProgress and taskDidTerminate, which both draw through
 * updateSpeedometerUsingTask. A successful end also adds a record to the shared store, whose
 * notification comes back to rebuild the pop-up. currentTask_ outlives the run, so that a later
 * pop-up choice can redraw the finished result.
 */
#include "app/tools/speed_view_controller.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <limits>

#include "app/presentation/presentation_text.h"
#include "app/presentation/tool_container_view.h"
#include "app/tools/speed_test_results_db.h"
#include "app/views/legend_views.h"
#include "appframework/build_info.h"
#include "base/byte_values.h"
#include "media/media.h"
#include "platform/qt/desktop_services.h"
#include "tasks/gui/media_icons.h"
#include "tasks/operations/speed_test_task.h"
#include "tasks/task_controller.h"
#include "tasks/task_text.h"
#include "uikit/extensions.h"
#include "uikit/speedometer_view.h"

namespace {

// h rounded to the nearest whole number, halves away from zero.
std::uint64_t roundedUnits(double h) { return h <= 0 ? 0 : static_cast<std::uint64_t>(std::llround(h)); }

// The pattern is translated before the argument goes in, because the lookup needs the unfilled
// English text as its key.
QString localizedFormat(const char* english, const std::string& argument)
{
    return QString::fromStdString(VLFormat(ns::localized(english), {argument}));
}

} // namespace

void VLSpeedViewController::registerPageClass()
{
    VLToolViewController::registerToolViewControllerClass(
        VLSpeedToolID, [](const std::string& toolID) -> std::shared_ptr<VLToolViewController> {
            return VLToolViewController::create<VLSpeedViewController>(toolID);
        });
}

VLSpeedViewController::~VLSpeedViewController()
{
    ns::NotificationCenter::defaultCenter().removeObserver(resultsObserver_);
    // comparePopup_ is a QPointer and reads null once Qt has destroyed the widget along with its
    // form.
    if (comparePopup_) comparePopup_->clear();
}

QString VLSpeedViewController::offersAddress()
{
    const QUrl url(QString::fromUtf8(KTServiceAddress("offers")));
    // An empty result hides the button in loadToolView and makes driveSpecials return false.
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) return {};
    return url.toString();
}

void VLSpeedViewController::loadToolView()
{
    VLToolViewController::loadToolView();

    auto* form = new QWidget;
    form->setObjectName(QStringLiteral("speedForm"));
    form->setAccessibleName(VLLocalizedQString("Speed Test"));
    auto* row = new QHBoxLayout(form);
    row->setContentsMargins(12, 8, 12, 8);

    speedview_ = new VLAspectView(form);
    speedview_->setObjectName(QStringLiteral("speedview"));
    speedview_->setAccessibleName(VLLocalizedQString("Speed gauge"));
    speedview_->setMinimumSize(220, 220);
    row->addWidget(speedview_, 1);

    auto* column = new QVBoxLayout;
    auto* compareLabel = new QLabel(VLLocalizedQString("Compare with:"), form);
    compareLabel->setObjectName(QStringLiteral("compareLabel"));
    column->addWidget(compareLabel);
    comparePopup_ = new QComboBox(form);
    comparePopup_->setObjectName(QStringLiteral("comparePopup"));
    comparePopup_->setAccessibleName(VLLocalizedQString("Compare with"));
    comparePopup_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    comparePopup_->setMinimumWidth(180);
    compareLabel->setBuddy(comparePopup_);
    column->addWidget(comparePopup_);
    column->addStretch(1);
    offersButton_ = new QPushButton(VLLocalizedQString("Drive Offers…"), form);
    offersButton_->setObjectName(QStringLiteral("driveSpecials"));
    offersButton_->setAccessibleName(VLLocalizedQString("Drive Offers"));
    offersButton_->setVisible(!offersAddress().isEmpty());
    QObject::connect(offersButton_, &QPushButton::clicked, offersButton_, [this] { driveSpecials(); });
    column->addWidget(offersButton_);
    row->addLayout(column);

    // The gauge fills the placeholder's square.
    speedometer_ = new KTSpeedometerView(speedview_->rect(), speedview_);
    speedometer_->setObjectName(QStringLiteral("speedometer"));
    speedometer_->setAccessibleName(VLLocalizedQString("Read speed"));
    // Three points right and three down (the toolkit's y grows downwards).
    NSShadow::applyShadow(speedometer_, NSShadow::shadowWithOffset(QPointF(3, 3), 5, QColor::fromRgbF(0, 0, 0, 0.75)));
    speedometer_->setMinValue(0);
    speedometer_->setMaxValue(100);
    speedometer_->setNeedle2Color(QColor(255, 204, 0));

    std::weak_ptr<VLToolViewController> weak = weak_from_this();
    // activated fires for a choice by the user, not for setCurrentIndex, so rebuilding the menu
    // does not come back here and overwrite secondaryValue_.
    QObject::connect(comparePopup_, &QComboBox::activated, comparePopup_, [weak](int index) {
        if (auto self = std::static_pointer_cast<VLSpeedViewController>(weak.lock())) self->comparePopupChosen(index);
    });

    setToolView(form);
    updateSavedResultsMenu();
    setWantsAutoReset(true);
    // Drawing changes the gauge's number of units, so the initial number is kept here as the fixed
    // base for the scale computed in updateSpeedometerUsingTask.
    speedUnits_ = speedometer_->numberOfUnits();
    resultsObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        VLSpeedTestResultsDidUpdateNotification, nullptr, nullptr, [weak](const ns::Notification& n) {
            if (auto self = std::static_pointer_cast<VLSpeedViewController>(weak.lock())) self->pastResultsDidUpdate(n);
        });
}

void VLSpeedViewController::representedObjectDidChange()
{
    // During a run the gauge and currentTask_ belong to that run, so a change of object leaves
    // them alone.
    if (!busy()) resetState();
}

// Gives the volume to read from, which can differ from the page's media. Null means that there is
// no media or no volume to measure, and progressButtonClicked then queues nothing.
std::shared_ptr<KTMedia> VLSpeedViewController::runTarget() const
{
    auto media = mediaObject();
    if (!media) return nullptr;
    auto target = media->volumeProxy();
    // The system's drive is measured on its mounted root volume. Only a
    // root volume on this drive: a drive that holds the application but
    // not the system is measured itself, not on another drive's volume.
    if (target.get() == media.get() && media->containsRoot()) {
        for (const auto& m : media->selfAndDescendants())
            if (m && m->isRoot()) return m;
    }
    return target;
}

void VLSpeedViewController::progressButtonClicked(QAbstractButton* sender)
{
    if (!busy()) {
        if (VLToolProgressViewProxy* progress = progressView()) progress->setDescription(QString());
        auto media = mediaObject();
        auto target = runTarget();
        if (media && target) {
            auto task = VLSpeedTestTask::taskWithMedia(target);
            // An index of -1 is what updateSavedResultsMenu sets when the store has no records;
            // the comparison then falls back to the results the task itself knows for the media,
            // or to 0.
            if (comparePopup_ && comparePopup_->currentIndex() < 0) {
                const auto previous = task->previousReadResults();
                secondaryValue_ = previous ? previous->median() : 0;
            } else if (comparePopup_) {
                // The run compares with what the pop-up shows, also when a
                // reset since the choice cleared the second needle.
                const std::string key = comparePopup_->currentData().toString().toStdString();
                secondaryValue_ = key.empty() ? 0 : VLSpeedTestResultsDB::sharedDB()->readResultForKey(key);
            }
            // The monitor is attached before the task is queued, so that the run's first
            // notifications already have a receiver.
            VLToolViewTaskMonitor::defaultTaskMonitorWithTask(task, shared_from_this());
            // The controller is that of the page's media, although the task itself reads from
            // target.
            setRunningTask(VLMediaTaskController::controllerForMedia(media)->addTaskAndRunNext(task));
            currentTask_ = task;
        }
    }
    VLToolViewController::progressButtonClicked(sender);
}

void VLSpeedViewController::taskProgress(const ns::Notification& notification)
{
    auto task = std::dynamic_pointer_cast<VLSpeedTestTask>(notification.objectAs<VLTask>());
    // When the notification's object does not convert to a speed test, its address is still
    // compared with the task this page started.
    if (!task && currentTask_ && notification.object() == currentTask_.get()) task = currentTask_;
    if (task) updateSpeedometerUsingTask(task, secondaryValue_);
}

void VLSpeedViewController::taskDidTerminate(const ns::Notification& notification)
{
    // Called before the checks below, so the page leaves its running state even when the ending
    // task is not recognised or has failed.
    runningTaskDidEnd(&notification);
    auto task = std::dynamic_pointer_cast<VLSpeedTestTask>(notification.objectAs<VLTask>());
    if (!task && currentTask_ && notification.object() == currentTask_.get()) task = currentTask_;
    if (!task) return;
    // A failed or cancelled run leaves no record, so the drive's earlier result stays available
    // for comparison.
    if (task->hasError() || task->canceled()) {
        if (speedometer_) speedometer_->setDoubleValue(0);
        return;
    }
    const std::uint64_t median = task->readResults().median();
    // The page's media: the drive the user chose, whose record it is.
    VLSpeedTestResultsDB::sharedDB()->addReadResult(median, mediaObject() ? mediaObject() : task->media());
    // Adding the record does not change secondaryValue_: the second needle still shows the speed
    // chosen at the start, not the run that has just ended.
    updateSpeedometerUsingTask(task, secondaryValue_);
    if (VLToolProgressViewProxy* progress = progressView())
        progress->setDescription(localizedFormat("Using optimal patterns, the sequential read speed is %@/s.",
                                                 KTNumberByteValue::humanReadableStringFromByteCount(median, 2).str()));
}

// Draws both needles on one scale. The larger of the run's peak and the past speed picks the unit
// and the range, and both values are then converted with that same factor, so that their positions
// can be compared.
void VLSpeedViewController::updateSpeedometerUsingTask(const std::shared_ptr<VLSpeedTestTask>& task,
                                                       std::uint64_t secondary)
{
    if (!speedometer_) return;
    const VLSpeedTestResults reads = task ? task->readResults() : VLSpeedTestResults::readResults(ns::Dict{});
    // Before the first reading nothing is redrawn; a past speed chosen by then waits in
    // secondaryValue_ and appears with the first sample.
    if (reads.max() == 0) return;
    const std::uint64_t peak = std::max(reads.max(), secondary);
    const double h = KTNumberByteValue::humanValue(peak);
    const double scale = KTNumberByteValue::humanValueScale(peak);
    if (h > 0) {
        const std::uint64_t n = roundedUnits(h);
        if (h > static_cast<double>(speedometer_->numberOfUnits())) {
            // At least 1, because k is a divisor below.
            const std::uint64_t k = std::max<std::uint64_t>(speedUnits_, 1);
            // q is the first whole multiple of k above n, and the maximum rounds q up to a
            // multiple of k again. With k = 5 and h = 30.2: n = 30, q = 35 / 5 = 7, (7 + 4) / 5 =
            // 2, maximum 5 * 5 * 2 = 50. With h = 7.4: n = 7, q = 2, maximum 25. Adding k instead
            // of k - 1 keeps the maximum above n even when n is an exact multiple.
            const std::uint64_t q = (n + k) / k;
            speedometer_->setNumberOfUnits(k);
            speedometer_->setMaxValue(static_cast<double>(k * k * ((q + k - 1) / k)));
        } else if (task && task->numberOfSamples() >= 2) {
            // A peak within the gauge's units gets a scale that ends at the peak: 4.2 gives 4
            // units and a maximum of 4.2. A single sample leaves the range as it was.
            speedometer_->setNumberOfUnits(n);
            speedometer_->setMaxValue(h);
        }
        speedometer_->setUnitLabel(localizedFormat("%@/s", KTNumberByteValue::humanReadableLabel(peak).str()));
    } else {
        speedometer_->setMaxValue(100);
    }
    if (task) {
        // The raw reading moves the needle while there is one; when it is 0 the median is shown.
        const std::uint64_t value = reads.raw() ? reads.raw() : reads.median();
        // Converted with the peak's factor, not the value's own: 900 MB/s beside a peak of 1.2
        // GB/s is drawn as 0.9, matching the GB/s label.
        speedometer_->setDoubleValue(KTNumberByteValue::humanValueUsingScale(value, scale));
    }
    if (secondary != 0) {
        speedometer_->setSecondaryUnitLabel(VLLocalizedQString("Now"));
        speedometer_->setTertiaryUnitLabel(VLLocalizedQString("Past"));
        speedometer_->setSecondaryDoubleValue(KTNumberByteValue::humanValueUsingScale(secondary, scale));
        // Read out with the gauge: what the second needle stands for.
        speedometer_->setAccessibleDescription(
            localizedFormat("Past: %@/s", KTNumberByteValue::humanReadableStringFromByteCount(secondary, 2).str()));
    } else if (speedometer_->secondaryDoubleValue() > 0) {
        resetSecondaryInfo();
    }
}

void VLSpeedViewController::resetSecondaryInfo()
{
    // Cleared ahead of the gauge check, so the value is reset even when no view has been loaded.
    secondaryValue_ = 0;
    if (!speedometer_) return;
    // Minus infinity stands for no second needle. It also fails the "greater than 0" test in
    // updateSpeedometerUsingTask, which therefore does not reset again on each update.
    speedometer_->setSecondaryDoubleValue(-std::numeric_limits<double>::infinity());
    speedometer_->setSecondaryUnitLabel(QString());
    speedometer_->setTertiaryUnitLabel(QString());
    speedometer_->setAccessibleDescription(QString());
}

void VLSpeedViewController::resetState()
{
    // Without the old task, a later pop-up choice cannot bring the old run's speed back onto the
    // gauge. The pop-up's own selection is kept.
    currentTask_.reset();
    if (VLToolProgressViewProxy* progress = progressView()) progress->setDescription(defaultDescription());
    if (speedometer_) speedometer_->setDoubleValue(0);
    resetSecondaryInfo();
}

void VLSpeedViewController::updateSavedResultsMenu()
{
    if (!comparePopup_) return;
    // The key is remembered instead of the index, because a new result moves its drive to the top
    // of the list. An invalid variant means no selection, while "None" carries an empty string.
    const QVariant remembered = comparePopup_->currentIndex() >= 0 ? comparePopup_->currentData() : QVariant();
    comparePopup_->clear();
    auto store = VLSpeedTestResultsDB::sharedDB();
    int chosen = -1;
    int results = 0;
    for (const std::string& key : store->allKeys()) {
        const QString k = QString::fromStdString(key);
        QIcon icon;
        if (auto present = store->mediaForKey(key)) {
            const QImage image = VLMediaIcons::iconForMedia(present);
            if (!image.isNull())
                icon = QIcon(QPixmap::fromImage(image.scaled(16, 16, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        }
        comparePopup_->addItem(icon, QString::fromStdString(store->nameForKey(key)), k);
        // results is also the index of the item just added: with keys B, A and A remembered,
        // chosen becomes 1.
        if (remembered.isValid() && remembered.toString() == k) chosen = results;
        ++results;
    }
    comparePopup_->addItem(VLLocalizedQString("None"), QString());
    // "None" was added last, so its index equals the number of results. It is taken when "None"
    // was selected before or the remembered drive has no record now.
    if (chosen < 0) chosen = results;
    if (results > 0) {
        comparePopup_->setEnabled(true);
        comparePopup_->setCurrentIndex(chosen);
    } else {
        comparePopup_->setEnabled(false);
        // With no selection, progressButtonClicked asks the task for its previous result.
        comparePopup_->setCurrentIndex(-1);
    }
}

void VLSpeedViewController::pastResultsDidUpdate(const ns::Notification&) { updateSavedResultsMenu(); }

void VLSpeedViewController::comparePopupChosen(int index)
{
    if (!comparePopup_ || index < 0) return;
    const std::string key = comparePopup_->itemData(index).toString().toStdString();
    secondaryValue_ = key.empty() ? 0 : VLSpeedTestResultsDB::sharedDB()->readResultForKey(key);
    // Redraws at once for the running or last finished task, without a new measurement.
    updateSpeedometerUsingTask(currentTask_, secondaryValue_);
}

bool VLSpeedViewController::driveSpecials()
{
    const QString address = offersAddress();
    if (address.isEmpty()) return false;
    logUserAction("driveSpecials");
    return ns::openURL(QUrl(address));
}
