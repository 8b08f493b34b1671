/*
 * Checks the health of the drives after the health engine reports new scores and posts a message
 * for one whose level is above VLHealthPoor. startAtInitialDiscovery waits for the first disk
 * discovery, then makes and runs the process's single monitor, whose commonInit subscribes to the
 * engine. Each report leads to driveHealthUpdate, which makes one drive at a time the task's
 * media, so that the stored warning date and the message built by postError and actionInfo belong
 * to that drive. Members left empty in the environment fall back to the process's own provider,
 * clock, analyzer and Event Viewer opener.
 */
#include "agent/drive_health_monitor_task.h"

#include <unistd.h>

#include <exception>

#include "agent/system_health_analyzation_engine.h"
#include "agent/task_message_actions.h"
#include "base/utilities.h"
#include "media/media.h"
#include "media/media_controller.h"
#include "media/media_notifications.h"
#include "media/media_provider.h"
#include "platform/foundation/main_queue.h"
#include "tasks/media_rules.h"
#include "tasks/system_health_analyzer.h"
#include "tasks/task_text.h"

namespace {

constexpr char kSynthesizedKey[] = "VLTaskMessageSynthesized";
constexpr char kForceKey[] = "force";

// State shared by the static methods. The monitor is owned here, and discovery holds a token only
// while the first discovery is still awaited.
struct Process {
    std::shared_ptr<VLDriveHealthMonitorTask> monitor;
    ns::NotificationCenter::ObserverToken discovery;
    std::function<void()> openEventViewer;
};

Process& process()
{
    // Built on first use, so it is ready even for a caller that runs during program load.
    static Process p;
    return p;
}

bool isDrive(const std::shared_ptr<KTMedia>& media)
{
    return media && media->isWholeDisk() && !media->isLogicalVolume();
}

} // namespace

std::string VLDriveHealthMonitorTask::taskName() { return VLLocalized("Drive Health Monitor"); }

VLDriveHealthMonitorTask::VLDriveHealthMonitorTask(Environment environment, std::shared_ptr<KTMedia> media)
    : VLTask(std::move(media)), environment_(std::move(environment))
{
}

VLDriveHealthMonitorTask::~VLDriveHealthMonitorTask()
{
    if (token_) ns::NotificationCenter::defaultCenter().removeObserver(token_);
}

std::shared_ptr<VLDriveHealthMonitorTask> VLDriveHealthMonitorTask::createWithEnvironment(Environment environment)
{
    // No media is passed: the monitor belongs to no drive and borrows one during a check.
    return VLTask::create<VLDriveHealthMonitorTask>(std::move(environment));
}

std::shared_ptr<VLDriveHealthMonitorTask> VLDriveHealthMonitorTask::taskWithMedia(const std::shared_ptr<KTMedia>& media)
{
    if (!isDrive(media)) return nullptr;
    return VLTask::create<VLDriveHealthMonitorTask>(Environment{}, media);
}

std::shared_ptr<VLDriveHealthMonitorTask> VLDriveHealthMonitorTask::monitor() { return process().monitor; }

void VLDriveHealthMonitorTask::startAtInitialDiscovery()
{
    auto& p = process();
    // A pending wait or an existing monitor makes a further call do nothing, so a second observer
    // is not added.
    if (p.discovery || p.monitor) return;
    p.discovery = ns::NotificationCenter::defaultCenter().addObserver(
        kKTMediaNotificationInitialDiscoveryCompleted, nullptr, &ns::mainQueue(), [](const ns::Notification&) {
            auto& p = process();
            // The wait is for one notification. The token is dropped before the monitor is made,
            // and from then on p.monitor is what blocks another start.
            if (p.discovery) ns::NotificationCenter::defaultCenter().removeObserver(p.discovery);
            p.discovery = {};
            if (p.monitor) return;
            p.monitor = createWithEnvironment({});
            p.monitor->run();
        });
}

void VLDriveHealthMonitorTask::setEventViewerOpener(std::function<void()> opener)
{
    // Messages posted earlier keep the opener they were built with, because actionInfo copies it.
    process().openEventViewer = std::move(opener);
}

void VLDriveHealthMonitorTask::commonInit()
{
    setFlags(vltask::kLowImpact);
    // The observer holds a weak pointer. A strong one would keep the task alive through its own
    // subscription, and the destructor that removes the observer would not run.
    std::weak_ptr<VLTask> weak = weak_from_this();
    token_ = ns::NotificationCenter::defaultCenter().addObserver(
        vigilor::kVLSystemHealthAnalyzationEngineDidCompleteAnalyzation, nullptr, nullptr,
        [weak](const ns::Notification& n) {
            if (auto task = std::static_pointer_cast<VLDriveHealthMonitorTask>(weak.lock()))
                task->driveHealthUpdate(n);
        });
}

std::string VLDriveHealthMonitorTask::itemName() const
{
    // Zero-filled and one byte longer than the length passed on, so a name cut short still ends in
    // a null.
    char name[256] = {};
    if (::gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

ns::Date VLDriveHealthMonitorTask::now() const { return environment_.now ? environment_.now() : ns::Date::now(); }

void VLDriveHealthMonitorTask::driveHealthUpdate(const ns::Notification&)
{
    auto provider = environment_.provider ? environment_.provider : KTMediaController::mediaProvider();
    if (!provider) return;
    const auto drives = provider->mediaPassingTest([](const std::shared_ptr<KTMedia>& m) { return isDrive(m); });
    for (const auto& drive : drives) {
        // The try block is inside the loop, so a failure on one drive does not keep the remaining
        // drives from being checked.
        try {
            std::optional<ns::Error> error;
            const int level = environment_.healthOf ? environment_.healthOf(drive, &error)
                                                    : VLSystemHealthAnalyzer::healthOfMedia(drive, &error);
            if (level <= VLHealthPoor) continue;
            // From here the persistent value and the message refer to this drive. Reading the date
            // before this call would not give the drive's own last warning.
            setMedia(drive);
            const auto last = persistentValueForKey(kLastWarnKey).date();
            // Read once, so the time tested is also the time stored.
            const ns::Date at = now();
            // A date in the future (a clock set back) counts as old.
            if (!last || at.timeIntervalSince(*last) >= kWarnInterval || at < *last) {
                // With the last warning at 10:00, a check at 09:00 next day is 82800 s later and
                // stays silent; one at 10:00 reaches 86400 s and posts. The date is stored after
                // the post, so an exception while posting leaves the drive due at the next check.
                postError(error);
                setPersistentValue(at, kLastWarnKey);
            }
            setMedia(nullptr);
        } catch (const std::exception& e) {
            // The drive must be released on this path too, or the monitor would stay bound to the
            // one that failed.
            setMedia(nullptr);
            KTLogError("%s::%u Exception: %s Backtrace: %s", __FILE__, static_cast<unsigned>(__LINE__), e.what(),
                       "");
        }
    }
}

// Reads media() for the storage text, so driveHealthUpdate calls it, through postError, while the
// drive is still set. Without media or a description the text is empty.
ns::Dict VLDriveHealthMonitorTask::actionInfo()
{
    auto opener = environment_.openEventViewer ? environment_.openEventViewer : process().openEventViewer;
    ns::Dict info;
    info.set(VLTaskMessageActionKey, VLTaskMessageActionRegister([opener] {
                 if (opener) opener();
             }));
    info.set(VLTaskMessageActionTitleKey, VLLocalized("Review Issues"));
    info.set(VLTaskMessageSystemHealthWeightKey, 0.0);
    std::string storage;
    if (media()) storage = VLMediaRules::deviceStorageDescription(media()).value_or(std::string());
    info.set(VLTaskMessageMoreInformationKey, storage);
    return info;
}

void VLDriveHealthMonitorTask::postError(const std::optional<ns::Error>& error)
{
    postMessage(error ? error->localizedDescription() : std::string(), 10, actionInfo());
}

void VLDriveHealthMonitorTask::mockError()
{
    // Neither reads nor writes the last-warning date, so a sample does not silence a real warning.
    ns::Dict info = actionInfo();
    info.set(kSynthesizedKey, "mockHealthMonitor");
    info.set(kForceKey, true);
    postMessage(VLLocalized("MOCK appears to be in degraded condition. In the recent past this drive has had one or "
                            "more issues."),
                3, info);
}
