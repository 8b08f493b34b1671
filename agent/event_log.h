// VLEventLog: Vigilor's journal of what its tasks did and found. Each entry
// is a dictionary (also the element of the files):
//
//   "VLEventLogMessage"  text, never empty
//   "VLEventLogLevel"    2 informational, 3 warning, 4 error, 10 critical
//   "VLEventLogDate"     when the entry was made
//   "VLEventLogInfo"     dictionary, absent when the writer gave none; for a
//                        task with a drive: "objectID" (the drive's persistent
//                        identifier), "type" (the task's class name) and
//                        "VLTaskMessageSystemHealthWeight" (when the message
//                        has a weight)
//
//   auto log = vigilor::VLEventLog::eventLog();
//   log->logMessage("The drive failed its check", 4,
//                   ns::Dict{{"objectID", id}, {"type", "VLFsckTask"}});
//   log->messagesSinceDate(ns::startOfDay(now), 3, [](ns::Array entries) { ... });
//
// The entries of this launch are held in memory, newest first, and are only
// ever added at the front (on the main thread). Each add posts
// "VLEventLogDidReceiveNewMessage" on the default centre with the log as
// object (std::shared_ptr<VLEventLog>) and the entry as user info.
//
// Files: binary property lists in <applicationSupportPath()>/EventLog
// ($XDG_DATA_HOME/Velmora/EventLog), each an array of entries, newest first.
// A launch is named by its launch date in UTC, "yyyy-MM-dd-HHmmss", whatever
// the locale and time zone. Every 30 seconds (and at quit) the entries made
// since the last save are written as the launch's next segment: the first
// save is "<launch>.plist", the next ones "<launch>-1.plist", "<launch>-2.plist"
// …; readers join a launch's segments. A failed save keeps its entries for
// the next timer. At creation the files of launches whose period (their
// launch until the next launch) ended before the start of the day one year
// ago are removed in the background; the newest launch is never removed.
// Files over 512 MiB are never read ("evlog: ignored large file '%s' (%llu)"
// in the application log).
//
// The log does not flood: a message (text and level) equal to the last one
// of the same task ("type") and drive ("objectID") within 24 hours of the
// entry that was logged is not logged again; the repeats become one entry
// "<text> (repeated N times)" when a different message of that task and
// drive comes, when the 24 hours are over (checked at the save timer and at
// the next message) or when the agent quits. A launch keeps at most 50,000
// entries in memory: older ones are dropped from the front of queries and
// counted in one last entry "<N> earlier entries of this launch are not
// shown" (they stay in the files already saved).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/value.h"

namespace ns {
class Timer;
}

namespace vigilor {

inline constexpr char kVLEventLogMessage[] = "VLEventLogMessage";
inline constexpr char kVLEventLogLevel[] = "VLEventLogLevel";
inline constexpr char kVLEventLogDate[] = "VLEventLogDate";
inline constexpr char kVLEventLogInfo[] = "VLEventLogInfo";
inline constexpr char kVLEventLogDidReceiveNewMessage[] = "VLEventLogDidReceiveNewMessage";
// Keys of the info dictionary.
inline constexpr char kVLEventLogInfoObjectID[] = "objectID";
inline constexpr char kVLEventLogInfoType[] = "type";
inline constexpr char kVLEventLogInfoHealthWeight[] = "VLTaskMessageSystemHealthWeight";

inline constexpr int kVLEventLogLevelInformational = 2;
inline constexpr int kVLEventLogLevelWarning = 3;
inline constexpr int kVLEventLogLevelError = 4;
inline constexpr int kVLEventLogLevelCritical = 10;

// Files larger than this are never read.
inline constexpr std::uint64_t kVLEventLogMaxFileBytes = 536870912;
inline constexpr std::size_t kVLEventLogMaxEntries = 50000;

// The calling thread's return addresses as one line, for the exception
// records of the log and its viewer.
std::string VLFormattedCallStack();

class VLEventLog : public std::enable_shared_from_this<VLEventLog> {
public:
    struct Options {
        // The folder of the files (empty: <applicationSupportPath()>/EventLog).
        std::string folder;
        // The launch this log belongs to (none: KTApplication's launch date).
        std::optional<ns::Date> launchDate;
        // The wall clock of entry dates and the flood window (null: ns::Date::now).
        std::function<ns::Date()> now;
        // Start the 30-second save timer on the main run loop.
        bool startTimer = true;
        // Purge old files in the background at creation.
        bool purge = true;
        // Entries kept in memory (tests make it small).
        std::size_t maxEntries = kVLEventLogMaxEntries;
    };

    // The process's log, made on first call with default options.
    static std::shared_ptr<VLEventLog> eventLog();
    // Replaces the process's log (tests; null: the next eventLog() makes one).
    static void setEventLog(std::shared_ptr<VLEventLog> log);
    static std::shared_ptr<VLEventLog> create(Options options);

    ~VLEventLog();

    // Does nothing without a text (or with an empty one). Main thread.
    void logMessage(const std::optional<std::string>& message, int level,
                    const std::optional<ns::Dict>& info = std::nullopt);

    // Entries since date (none: all of this launch), newest first, of at
    // least minLevel (0: all). A date before the launch adds the earlier
    // launches' entries after this launch's. Main thread; reads files.
    ns::Array messagesSinceDate(std::optional<ns::Date> date, int minLevel) const;
    // The same over a given store (newest first).
    ns::Array messagesSinceDate(std::optional<ns::Date> date, int minLevel, const ns::Array& store) const;
    // The same in the background; completion runs on the main queue with the
    // entries made in the meantime (level-filtered) in front.
    void messagesSinceDate(std::optional<ns::Date> date, int minLevel, std::function<void(ns::Array)> completion);

    // The leading part of store (newest first) dated at or after date.
    static ns::Array messagesGreaterThanDate(ns::Date date, const ns::Array& store);
    // The entries of earlier launches since date, newest first.
    ns::Array archivedMessagesSinceDate(ns::Date date) const;

    // Writes the unsaved entries as the next segment when dirty. wait: the
    // call returns once the file is written (quit). False when a write failed
    // (the entries stay unsaved) or, without wait, one is still in flight.
    bool save(bool wait);
    // Logs pending repeat counts and saves, waiting.
    void applicationWillTerminate();
    // Ends the flood windows that are over (the save timer calls it).
    void flushExpiredRepeats();

    bool dirty() const { return dirty_; }
    const std::string& folderPath() const { return folder_; }
    // "<launch>.plist" (the first segment's name).
    std::string currentFileName() const;
    ns::Date launchDate() const { return launchDate_; }

    // The names in folder, sorted by plain string comparison.
    static std::vector<std::string> sortedContentsOfEventLogDirectory(const std::string& folder);
    // "yyyy-MM-dd-HHmmss" of date in UTC.
    static std::string launchNameForDate(ns::Date date);
    // A file name's launch date and segment number (0 for "<launch>.plist");
    // none for names that are not the log's.
    static std::optional<std::pair<ns::Date, int>> parseFileName(const std::string& name);
    // Removes the files whose period ended before epoch; returns (removed, total).
    static std::pair<std::size_t, std::size_t> purge(const std::string& folder, ns::Date epoch);
    // The start of the day one calendar year before now (the user's zone).
    static ns::Date purgeEpoch(ns::Date now);

private:
    explicit VLEventLog(Options options);
    void start();
    ns::Date now() const;
    void insert(ns::Dict entry);
    void logRepeats(const std::tuple<std::string, std::string>& key);
    // The store with the count of dropped entries as its last entry.
    ns::Array snapshot() const;

    struct PendingWrite {
        std::atomic<bool> done{false};
        bool ok = false;
        bool applied = false; // main thread only
        std::size_t count = 0;
        std::size_t overflow = 0;
    };
    void applyWrite(std::shared_ptr<PendingWrite> write); // by value: it may be pending_

    struct Repeat {
        std::string message;
        int level = 0;
        std::optional<ns::Dict> info;
        ns::Date logged;
        std::size_t count = 0;
        std::size_t overflow = 0;
    };

    Options options_;
    std::string folder_;
    ns::Date launchDate_;
    ns::Array store_;
    std::size_t dropped_ = 0;
    ns::Array overflow_; // dropped from the store before they were written, newest first
    ns::Date droppedNewest_;
    std::uint64_t added_ = 0;
    std::size_t unsaved_ = 0; // entries at the front not yet written
    int nextSegment_ = 0;
    bool dirty_ = false;
    std::shared_ptr<PendingWrite> pending_;
    ns::NotificationCenter::ObserverToken terminateObserver_;
    std::map<std::tuple<std::string, std::string>, Repeat> last_;
    std::shared_ptr<ns::Timer> timer_;
};

} // namespace vigilor
