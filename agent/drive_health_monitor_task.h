// VLDriveHealthMonitorTask: the agent's always-running watch on the drives'
// health. Each time the health engine has written new scores
// ("VLSystemHealthAnalyzationEngineDidCompleteAnalyzation") it asks
// VLSystemHealthAnalyzer for the level of every whole disk that is not a
// logical volume and posts a critical task message for a drive in critical
// condition, at most once a day per drive: the date of the last warning is
// the drive's persistent value "HealthLastWarn", so the rule holds across
// launches.
//
//   VLDriveHealthMonitorTask::startAtInitialDiscovery();   // at program load
//   ...
//   VLDriveHealthMonitorTask::monitor();   // the one monitor, once the drives are known
//
// The message's action opens the Event Viewer ("Review Issues"). The task is
// low-impact and is not created through a controller (it announces no
// creation). Main thread only.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "tasks/task.h"

class KTMediaProvider;

class VLDriveHealthMonitorTask : public VLTask {
public:
    static constexpr char kToolID[] = "9EBB4935-A1E4-4288-9718-878C29B13385";
    static constexpr char kLastWarnKey[] = "HealthLastWarn";
    static constexpr double kWarnInterval = 86400;

    struct Environment {
        // The drives (null: the disk model's).
        std::shared_ptr<KTMediaProvider> provider;
        // The clock of "HealthLastWarn" (null: the wall clock).
        std::function<ns::Date()> now;
        // A drive's level and its sentence (null: VLSystemHealthAnalyzer).
        std::function<int(const std::shared_ptr<KTMedia>&, std::optional<ns::Error>*)> healthOf;
        // What "Review Issues" does (null: the process's Event Viewer opener).
        std::function<void()> openEventViewer;
    };

    // "Drive Health Monitor".
    static std::string taskName();
    // The monitor with its own environment (tests).
    static std::shared_ptr<VLDriveHealthMonitorTask> createWithEnvironment(Environment environment);
    // A task for a whole disk that is not a logical volume; null otherwise.
    static std::shared_ptr<VLDriveHealthMonitorTask> taskWithMedia(const std::shared_ptr<KTMedia>& media);
    // The process's monitor: made and run when the disk model's first
    // discovery has completed (startAtInitialDiscovery); null before.
    static std::shared_ptr<VLDriveHealthMonitorTask> monitor();
    // Waits, once, for "KTMediaNotificationInitialDiscoveryCompleted" on the
    // main queue, then makes the monitor, keeps it and runs it.
    static void startAtInitialDiscovery();
    // Who opens the Event Viewer for the monitors' messages (the agent's
    // interface sets it).
    static void setEventViewerOpener(std::function<void()> opener);
    ~VLDriveHealthMonitorTask() override;

    std::string className() const override { return "VLDriveHealthMonitorTask"; }
    std::string classTitle() const override { return taskName(); }
    std::string toolID() const override { return kToolID; }
    // The computer's host name.
    std::string itemName() const override;
    bool start() override { return true; }
    void stop() override {}

    // The health check of every drive.
    void driveHealthUpdate(const ns::Notification& notification);
    // A critical message with the error's description, the drive's storage
    // description and the "Review Issues" action.
    void postError(const std::optional<ns::Error>& error);
    // The test-errors window's sample: a warning marked "force".
    bool supportsMockError() const override { return true; }
    void mockError() override;

protected:
    friend class VLTask;
    explicit VLDriveHealthMonitorTask(Environment environment, std::shared_ptr<KTMedia> media = {});
    // Only the class's own initialisation: the low-impact flag and the
    // observer of the engine.
    void commonInit() override;

private:
    ns::Dict actionInfo();
    ns::Date now() const;

    Environment environment_;
    ns::NotificationCenter::ObserverToken token_;
};
