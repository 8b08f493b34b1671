// VLSystemHealthAnalyzationEngine: turns the event log's entries of the last
// three months into health scores, one for each attached physical drive that
// had events and one for the computer, and writes them into
// "SystemHealth.plist" in the support folder, where VLSystemHealthAnalyzer
// (tasks/system_health_analyzer.h) reads them for both applications.
//
//   auto engine = vigilor::VLSystemHealthAnalyzationEngine::healthEngine();
//   engine->startAnalyzationAfterDelay(60);   // pushes a pending start back
//
// The file (binary property list): one dictionary per drive under its
// persistent identifier ("score", "sampleValue", "sampleCount", "root") and
// the computer's under VLSystemHealthStoreKey ("score", "sampleStart",
// "sampleEnd", "version" 1.0). Each write keeps the file it replaces as
// "SystemHealth-Previous.plist"; a complete "SystemHealth.plist" exists at
// every moment (replaceHealthFile). After a successful write
// "VLSystemHealthAnalyzationEngineDidCompleteAnalyzation" is posted on the
// main queue (object: the engine).
//
// Triggers: a task message above level 1 about a drive (60 seconds on mains,
// 180 on battery), a drive that appears (600 seconds) or goes (60/180), the
// end of the disk model's first discovery (360 seconds). Disk images and
// media that are not writable are never scored and trigger nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/error.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

class KTMedia;
class KTMediaProvider;

namespace ns {
class RunLoop;
}

namespace vigilor {

inline constexpr char kVLSystemHealthAnalyzationEngineDidCompleteAnalyzation[] =
    "VLSystemHealthAnalyzationEngineDidCompleteAnalyzation";
inline constexpr char kVLSystemHealthPreviousFileName[] = "SystemHealth-Previous.plist";

// A media that is not scored: a disk image, or a medium that cannot be
// written.
bool ignoreHealthAnalyzation(const std::shared_ptr<KTMedia>& media);

// Whole calendar days (the user's time zone) from one date to another:
// negative when to is earlier; a day of a daylight-saving change counts once.
int wholeCalendarDays(ns::Date from, ns::Date to);
// The same wall-clock time a number of calendar days or months away.
ns::Date addingCalendarDays(ns::Date date, int days);
ns::Date addingCalendarMonths(ns::Date date, int months);

// Replaces <folder>/SystemHealth.plist with data: the data goes to a
// temporary file that is synced, the current file is then linked to the
// previous file's name (replacing the old previous file), and the temporary
// file is renamed over the current one. A failure at any step leaves the
// current file as it was and no temporary file behind.
bool replaceHealthFile(const std::string& folder, const ns::Data& data, ns::Error* error = nullptr);

class VLSystemHealthAnalyzationEngine : public std::enable_shared_from_this<VLSystemHealthAnalyzationEngine> {
public:
    // The drive an event is scored on, as the engine needs it.
    struct Drive {
        std::string persistentID;
        bool boot = false;
    };

    struct Options {
        // The folder of the file (empty: the application's support folder).
        std::string folder;
        // The attached drive (progenitor) of a media's persistent
        // identifier; none when it is not attached or is not scored (null:
        // the disk model's media).
        std::function<std::optional<Drive>(const std::string& objectID)> driveOf;
        // The event log's entries since a date of at least a level, newest
        // first, handed to the completion on the main queue (null: the
        // agent's event log).
        std::function<void(ns::Date since, int minLevel, std::function<void(ns::Array)>)> query;
        std::function<ns::Date()> now;   // null: the wall clock
        std::function<bool()> onBattery; // null: KTPower
        // The loop of delayed starts (null: the main run loop).
        std::shared_ptr<ns::RunLoop> runLoop;
        // Observe the disk model and task messages on the default centre.
        bool observe = true;
        // Score on a background queue (false: at once, on the calling thread).
        bool background = true;
    };

    // The process's engine, made on first use with default options.
    static std::shared_ptr<VLSystemHealthAnalyzationEngine> healthEngine();
    static std::shared_ptr<VLSystemHealthAnalyzationEngine> create(Options options);
    ~VLSystemHealthAnalyzationEngine();

    // Cancels a pending start and schedules one after seconds.
    void startAnalyzationAfterDelay(double seconds);
    // Queries the log and scores in the background; a start while an
    // analysis runs is postponed by 60 (mains) or 180 (battery) seconds.
    void startAnalyzation();
    // Scores entries (newest first) up to end, leaving out the entries not
    // earlier than cutoff (none: none left out), and writes the file. False
    // when nothing was written (no entries, too few boot samples, a failed
    // write).
    bool analyzeEvents(const ns::Array& entries, ns::Date end, std::optional<ns::Date> cutoff);
    // The file's root dictionary for entries, or none when nothing is to be
    // written.
    std::optional<ns::Dict> scoreEvents(const ns::Array& entries, ns::Date end, std::optional<ns::Date> cutoff) const;

    void handleTaskMessage(const ns::Notification& notification);
    void attachedMediaChanged(const ns::Notification& notification);
    void initialMediaDiscoveryCompleted(const ns::Notification& notification);

    std::int64_t analyzationInProgress() const { return inProgress_.load(); }
    std::string folderPath() const;
    // Seconds of the delay after a drive went or a message came: 60 or 180.
    double shortDelay() const;

private:
    explicit VLSystemHealthAnalyzationEngine(Options options);
    void start();
    ns::Date now() const;
    ns::RunLoop& loop() const;

    Options options_;
    std::atomic<std::int64_t> inProgress_{0};
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
};

} // namespace vigilor
