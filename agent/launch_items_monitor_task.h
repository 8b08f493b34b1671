// VLLaunchItemsMonitorTask: the agent's watch on the places where Linux
// starts programs by itself (systemd units and their enablement links, init
// scripts, cron, udev rules, preloaded libraries, XDG autostart entries; see
// agent/launch_item_watch_table.h). When something there is added, changed
// or removed it warns the user once, after two seconds of gathering
// (agent/launch_item_change_notification.h), also for changes made while
// the agent was not running: every watched place's fingerprint is kept in
// the persistent store "LoginItemsStore" of the agent's support folder.
//
//   auto monitor = VLLaunchItemsMonitorTask::systemLaunchItemMonitor();
//   monitor->run();        // first reading of every place, then watching
//   monitor->suspend();    // the setting went off: nothing is watched
//   monitor->resume();     // every place read again, changes meanwhile reported
//
// The warning is a task message of level 3 with the keys of
// agent/task_message_actions.h; its action shows the items in the desktop's
// file manager ("Show … in file manager") or the autostart settings ("Review
// Login Items").
//
// Readings of one watched path never overlap: each path has its own serial
// queue, on which its reading, comparison and store update are one step;
// readings of different paths run side by side on the monitor's concurrent
// queue. The monitor only reads: nothing of the watched places is written.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/launch_item_change_notification.h"
#include "agent/launch_item_watch_table.h"
#include "appframework/item_content_change_monitor.h"
#include "base/async_queue.h"
#include "tasks/task.h"

class KTPersistentCache;
class KTPersistentStore;

class VLLaunchItemsMonitorTask : public VLTask {
public:
    static constexpr char kStoreName[] = "LoginItemsStore";
    // Regular member files written in place are seen through watches of
    // their own: in places of at most this many files, and this many in all.
    static constexpr std::size_t kMostMemberWatchesPerRow = 16;
    static constexpr std::size_t kMostMemberWatches = 48;

    // The single monitor of the process: the build's places, the store in
    // the application's support folder.
    static std::shared_ptr<VLLaunchItemsMonitorTask> systemLaunchItemMonitor();
    // A monitor of the given places with its store below storeFolder (tests,
    // and tools that watch another tree).
    static std::shared_ptr<VLLaunchItemsMonitorTask> monitorWithPlaces(const VLLaunchItemPlaces& places,
                                                                       const std::string& storeFolder);
    // "Login Item Monitor".
    static std::string taskName();
    ~VLLaunchItemsMonitorTask() override;

    std::string className() const override { return "VLLaunchItemsMonitorTask"; }
    std::string classTitle() const override { return taskName(); }
    // The computer's host name.
    std::string itemName() const override;
    bool canRun() const override;
    bool start() override;
    void stop() override;

    // Opens the store (once): metadata updated, a store of another machine
    // removed and made anew. False when it cannot be opened.
    bool initDatabase();
    // Starts watching one path of the table (a missing one is left to its
    // parent row).
    void monitorPath(const std::string& path);
    // Fingerprints the members and compares them with the stored fingerprint
    // of the watched path; runs on the path's own queue.
    void handleChangeForItem(const std::string& path, const std::vector<std::string>& members);

    // The watch table (watched path -> row), enablement rows included.
    VLLaunchItemWatchTable watchTable() const;
    std::string storePath() const { return storeFolder_ + "/" + kStoreName; }
    const std::shared_ptr<VLLaunchItemChangeNotification>& itemNotification() const { return itemNotification_; }
    const std::shared_ptr<VLLaunchItemChangeNotification>& loginListNotification() const
    {
        return loginListNotification_;
    }
    // Who shows items in the file manager (workspace::show_items by default)
    // and who opens the autostart settings. Whether there is such a review
    // is asked at each login-list warning (by default: whether a program of
    // VLLoginItemsReviewCommand is on PATH); without one the warning shows
    // the entries in the file manager instead.
    using RevealHandler = std::function<void(const std::vector<std::string>& paths)>;
    void setRevealHandler(RevealHandler handler);
    void setReviewHandler(std::function<void()> handler, std::function<bool()> available = [] { return true; });
    // The paths watched now.
    std::vector<std::string> watchedPaths() const;
    // Returns once every reading handed out before the call has run (for
    // tests; not from the monitor's own queues).
    void waitForReadings();
    // For tests: called by every reading between listing its place and
    // comparing, on the reading's queue.
    void setReadingPause(std::function<void(const std::string& path)> pause);

protected:
    friend class VLTask;
    VLLaunchItemsMonitorTask(const VLLaunchItemPlaces& places, std::string storeFolder);

private:
    KT::async::queue& queueForPath(const std::string& path);
    std::optional<VLLaunchItemRow> rowForPath(const std::string& path) const;
    void readPath(const std::string& path);
    void readNow(const std::string& path, std::uint64_t generation);
    void watchMembers(const VLLaunchItemRow& row, const std::vector<std::string>& members);
    void reportChange(const VLLaunchItemRow& row, const VLLaunchItemDifference& difference);
    void addEnablementRows(const std::string& root);
    void postWarning(const VLLaunchItemWarning& warning, std::function<void()> action);
    void removeObserverOf(const std::string& path);
    // Stores an empty fingerprint for the path unless it has one, on the
    // path's queue (only while the path is missing, with whileMissing): a
    // place that appears later then reports what it came with.
    void rememberAsEmpty(const std::string& path, bool whileMissing);

    VLLaunchItemPlaces places_;
    std::string storeFolder_;
    KT::async::queue queue_; // "vl.launchItemMonitor": concurrent, utility
    std::shared_ptr<ns::Queue> observerQueue_;
    mutable std::mutex mutex_;
    VLLaunchItemWatchTable table_;
    std::map<std::string, std::unique_ptr<KT::async::queue>> pathQueues_;
    std::map<std::string, KTItemContentChangeMonitor::Proxy> observers_;
    // Per row: its regular member files' observers (writes in place).
    std::map<std::string, std::map<std::string, KTItemContentChangeMonitor::Proxy>> memberObservers_;
    std::atomic<std::uint64_t> generation_{0}; // raised by every start and stop
    std::atomic<bool> running_{false};
    std::shared_ptr<KTPersistentStore> store_;
    std::shared_ptr<KTPersistentCache> db_;
    std::shared_ptr<VLLaunchItemChangeNotification> itemNotification_;
    std::shared_ptr<VLLaunchItemChangeNotification> loginListNotification_;
    RevealHandler revealHandler_;
    std::function<void()> reviewHandler_;
    std::function<bool()> reviewAvailable_;
    std::function<void(const std::string&)> readingPause_;
};
