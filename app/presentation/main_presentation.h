// VLMainPresentation: the system overview page of the main window. Its
// content, VLMainStatusController, describes the machine (model, time
// since the last restart, processor, memory and swap) and all known drives
// together, above the overview's inline help.
//
//   auto page = VLPresentationController::presentationWithName("MainPresentation", frame, theme);
//   page->awakeFromNib();                       // fills the overview at once
//   ns::NotificationCenter::defaultCenter().post(VL4UIControllerDidUpdateKnownDisksNotification, &disks);
//
// The overview text is rebuilt one second after every full minute of the
// wall clock (on the run loop's clock, which tests replace) and at once
// whenever the known drives change; a list without drives keeps the drives
// line shown before. Main thread only.
#pragma once

#include <QPointer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/presentation/presentation_controller.h"
#include "app/presentation/tool_container_view.h"
#include "app/presentation/tool_view_cache.h"
#include "appframework/system_information.h"
#include "platform/foundation/notification_center.h"
#include "platform/qt/attributed_string.h"

class KTMedia;
class VLToolInlineHelpViewController;

namespace ns {
class RunLoop;
class Timer;
} // namespace ns

// The sidebar posts VL4UIControllerDidUpdateKnownDisksNotification with the
// known drives (a VLKnownDisks) whenever they change.

// The overview tool of the registry.
inline constexpr char VLOverviewToolID[] = "9A7F7BA1-BC63-4BDA-A3DE-A6064946BBEE";

class VLMainStatusController : public ns::ViewController,
                               public std::enable_shared_from_this<VLMainStatusController> {
public:
    // The machine's facts come from info (the running machine by default),
    // the refresh runs on loop (the main run loop by default).
    static std::shared_ptr<VLMainStatusController> create(std::shared_ptr<KTSystemInformation> info = {},
                                                          std::shared_ptr<ns::RunLoop> loop = {});
    ~VLMainStatusController() override;

    // The object is ignored; the overview is filled at once.
    void setRepresentedObject(const QVariant& object) override;
    void updateSystemOverview();
    void updateUsingKnownDisks(const VLKnownDisks& disks);

    const std::optional<std::string>& diskStatsDescription() const { return diskStats_; }
    void setDiskStatsDescription(std::optional<std::string> text) { diskStats_ = std::move(text); }

    ns::AttributedLabel* textView() const { return textView_; }
    VLToolContainerView* containerView() const { return container_; }
    // When the pending refresh fires, on the run loop's clock; nullopt
    // before the first one is scheduled.
    std::optional<std::chrono::steady_clock::duration> timeUntilRefresh() const;

    // The texts of the overview.
    // Seconds from a wall-clock second to one second after the next full
    // minute (2 to 61).
    static int refreshDelayForSecond(std::int64_t secondsSinceEpoch);
    // "8 GB memory, 1.2 GB swap used (of 2 GB)".
    static std::string memoryDescription(std::uint64_t physicalMemory,
                                         const std::optional<KTSystemInformation::SwapUsage>& swap);
    // The drives line for a non-empty list of drives.
    static std::string drivesDescription(const VLKnownDisks& disks);

protected:
    VLMainStatusController(std::shared_ptr<KTSystemInformation> info, std::shared_ptr<ns::RunLoop> loop);
    void loadView() override;

private:
    std::shared_ptr<KTSystemInformation> info_;
    std::shared_ptr<ns::RunLoop> loop_;
    std::shared_ptr<VLToolInlineHelpViewController> helpController_;
    // The views belong to the page that shows them and may go first.
    QPointer<VLToolContainerView> container_;
    QPointer<QWidget> toolView_;
    QPointer<ns::AttributedLabel> textView_;
    std::optional<std::string> diskStats_;
    std::shared_ptr<ns::Timer> refresh_;
};

class VLMainPresentation : public VLPresentationController {
public:
    static constexpr char kName[] = "MainPresentation";
    std::string name() const override { return kName; }
    // The one overview page's content of the process (made on first use
    // with the running machine and the main run loop; tests put their own).
    static std::shared_ptr<VLMainStatusController> sharedStatusController();
    static void setSharedStatusController(std::shared_ptr<VLMainStatusController> controller);

    ~VLMainPresentation() override;
    void awakeFromNib() override;
    void knownDisksUpdated(const ns::Notification& notification);
    void update() override;
    const VLKnownDisks& knownDisks() const { return knownDisks_; }

private:
    VLKnownDisks knownDisks_;
    ns::NotificationCenter::ObserverToken observer_;
};

// Enters the overview page in the page registry.
bool VLRegisterMainPresentation();
