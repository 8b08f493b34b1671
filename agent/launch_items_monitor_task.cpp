/*
 * Keeps a stored fingerprint for each launch-item place and posts a warning when a later reading
 * differs from it. start() opens the store and then passes every path of the table to
 * monitorPath(), which sets a watch and queues a first reading. Watch callbacks only queue further
 * readings; readNow() lists a place's members, compares them with the store, saves the new state
 * and hands the difference to reportChange(). From there the two notifications on the main queue
 * lead to postWarning(). mutex_ guards the table, the observer maps and the replaceable handlers,
 * while running_ and generation_ make work queued before a stop give up.
 */
#include "agent/launch_items_monitor_task.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>
#include <system_error>
#include <thread>

#include "agent/agent_host_name.h"
#include "agent/task_message_actions.h"
#include "appframework/application.h"
#include "appframework/persistent_store.h"
#include "base/machine_id.h"
#include "base/utilities.h"
#include "base/version_numbers.h"
#include "platform/foundation/main_queue.h"
#include "platform/workspace/file_manager.h"
#include "tasks/task_text.h"
#include "trace/app_log.h"

extern char** environ;

namespace {

// The monitor's concurrent queue as the queue its item observers report on.
class AsyncQueueAdapter final : public ns::Queue {
public:
    explicit AsyncQueueAdapter(KT::async::queue queue) : queue_(std::move(queue)) {}
    void async(std::function<void()> block) override
    {
        // An exception thrown by the block lands in the packaged task's future, which is dropped,
        // so it does not escape on the queue's thread.
        queue_.async(std::packaged_task<void()>(std::move(block)));
    }

private:
    KT::async::queue queue_;
};

void onQueue(KT::async::queue& queue, std::function<void()> block)
{
    queue.async(std::packaged_task<void()>(std::move(block)));
}

// Starts a program found in an absolute folder of PATH with an argument
// vector (never a shell) and reaps it.
bool startProgram(const std::vector<std::string>& command)
{
    // front() on an empty vector is undefined, so this test has to come first.
    if (command.empty()) return false;
    const std::string program = VLProgramPathOnPath(command.front());
    if (program.empty()) return false;
    std::vector<char*> argv;
    // posix_spawn wants char* const[] but does not write to the strings. The pointers refer into
    // command, which outlives the call.
    for (const auto& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawn returns an error number instead of setting errno, so anything but 0 means no
    // child exists and nothing has to be reaped.
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Waiting on a detached thread keeps the caller from blocking for the program's whole life,
    // and the waitpid keeps the finished child from staying a zombie.
    std::thread([pid] {
        int status = 0;
        ::waitpid(pid, &status, 0);
    }).detach();
    // True says that the program was started, not that it did its work: its exit status is read
    // and dropped.
    return true;
}

} // namespace

std::shared_ptr<VLLaunchItemsMonitorTask> VLLaunchItemsMonitorTask::systemLaunchItemMonitor()
{
    // The static local is initialized once, even with concurrent first callers, so the support
    // folder is looked up only on the first call. Without an application object at that moment the
    // folder stays empty, and initDatabase(), and with it start(), fails for this monitor from
    // then on.
    static std::shared_ptr<VLLaunchItemsMonitorTask> monitor = [] {
        std::string folder;
        if (auto app = KTApplication::sharedApplication()) folder = app->applicationSupportPath();
        return monitorWithPlaces(VLLaunchItemPlaces::standard(), folder);
    }();
    return monitor;
}

std::shared_ptr<VLLaunchItemsMonitorTask> VLLaunchItemsMonitorTask::monitorWithPlaces(
    const VLLaunchItemPlaces& places, const std::string& storeFolder)
{
    auto task = VLTask::create<VLLaunchItemsMonitorTask>(places, storeFolder);
    task->setFlags(vltask::kLowImpact);
    task->setCid(-1);
    // The task owns the notifications and they own these handlers, so capturing a shared pointer
    // would form a cycle and the task would not be destroyed.
    std::weak_ptr<VLLaunchItemsMonitorTask> weak = task;
    task->itemNotification_->setNotificationHandler([weak](VLLaunchItemChangeNotification& note) {
        auto self = weak.lock();
        if (!self) return;
        const VLLaunchItemWarning warning = VLLaunchItemItemWarning(note);
        self->postWarning(warning, [weak, reveal = warning.reveal] {
            auto monitor = weak.lock();
            if (!monitor) return;
            RevealHandler handler;
            {
                // The handler is copied under the lock and called after it is released, so it may
                // itself call methods that take mutex_, such as setRevealHandler().
                std::lock_guard lock(monitor->mutex_);
                handler = monitor->revealHandler_;
            }
            // Chosen later: what is gone by then is shown through its folder.
            if (handler) handler(VLLaunchItemRevealPaths(reveal));
        });
    });
    task->loginListNotification_->setNotificationHandler([weak](VLLaunchItemChangeNotification& note) {
        auto self = weak.lock();
        if (!self) return;
        std::function<bool()> available;
        {
            std::lock_guard lock(self->mutex_);
            available = self->reviewAvailable_;
        }
        // Asked once, when the warning is made, and captured by the action. The warning's text and
        // what its button does therefore rest on the same answer, even if the review program
        // appears or goes before the user clicks.
        const bool reviewable = available && available();
        const VLLaunchItemWarning warning = VLLaunchItemLoginListWarning(note, reviewable);
        self->postWarning(warning, [weak, reviewable, reveal = warning.reveal] {
            auto monitor = weak.lock();
            if (!monitor) return;
            std::function<void()> review;
            RevealHandler show;
            {
                std::lock_guard lock(monitor->mutex_);
                review = monitor->reviewHandler_;
                show = monitor->revealHandler_;
            }
            if (reviewable && review) review();
            if (!reviewable && show) show(VLLaunchItemRevealPaths(reveal));
        });
    });
    return task;
}

std::string VLLaunchItemsMonitorTask::taskName() { return VLLocalized("Login Item Monitor"); }

namespace {
std::vector<std::string> tablePaths(const VLLaunchItemWatchTable& table)
{
    std::vector<std::string> paths;
    // The map is sorted, so a folder comes before what lies below it: "/etc" before "/etc/cron.d".
    // start() walks the places in this order.
    for (const auto& [path, row] : table) paths.push_back(path);
    return paths;
}
} // namespace

// The base class is built before the members, so the table is computed once for its path list and
// a second time for table_. The default handlers set below capture no pointer to the task and can
// run without it.
VLLaunchItemsMonitorTask::VLLaunchItemsMonitorTask(const VLLaunchItemPlaces& places, std::string storeFolder)
    : VLTask(tablePaths(VLLaunchItemWatchRows(places))),
      places_(places),
      storeFolder_(std::move(storeFolder)),
      queue_("vl.launchItemMonitor", false, KT::async::priority_low),
      table_(VLLaunchItemWatchRows(places))
{
    observerQueue_ = std::make_shared<AsyncQueueAdapter>(queue_);
    itemNotification_ = VLLaunchItemChangeNotification::create();
    loginListNotification_ = VLLaunchItemChangeNotification::create();
    revealHandler_ = [](const std::vector<std::string>& paths) {
        std::string why;
        if (!workspace::show_items(paths, why))
            KTLogError("Login Item monitor: could not show the items: %s", why.c_str());
    };
    reviewHandler_ = [configHome = places_.configHome] {
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        const auto command = VLLoginItemsReviewCommand(desktop ? desktop : "", VLProgramOnPath);
        // The folder is shown both when no review command suits the desktop and when the chosen
        // one cannot be started.
        if (!command.empty() && startProgram(command)) return;
        std::string why;
        if (!workspace::show_folders({configHome + "/autostart"}, why))
            KTLogError("Login Item monitor: could not show the autostart folder: %s", why.c_str());
    };
    reviewAvailable_ = [] {
        const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
        return !VLLoginItemsReviewCommand(desktop ? desktop : "", VLProgramOnPath).empty();
    };
}

VLLaunchItemsMonitorTask::~VLLaunchItemsMonitorTask()
{
    running_ = false;
    // The adapter is made for this monitor alone, so removing by queue takes its row watches and
    // member watches together and leaves those of other monitors in place.
    KTItemContentChangeMonitor::removeAllObserversUsingQueue(observerQueue_);
}

std::string VLLaunchItemsMonitorTask::itemName() const { return vigilor::VLAgentHostName(); }

// The cid is -1 from creation until start() sets it to 1, and again after stop(), so a running
// monitor does not offer to run a second time.
bool VLLaunchItemsMonitorTask::canRun() const { return cid() == -1 && VLTask::canRun(); }

void VLLaunchItemsMonitorTask::setRevealHandler(RevealHandler handler)
{
    std::lock_guard lock(mutex_);
    revealHandler_ = std::move(handler);
}

void VLLaunchItemsMonitorTask::setReviewHandler(std::function<void()> handler, std::function<bool()> available)
{
    std::lock_guard lock(mutex_);
    reviewHandler_ = std::move(handler);
    reviewAvailable_ = std::move(available);
}

VLLaunchItemWatchTable VLLaunchItemsMonitorTask::watchTable() const
{
    // Returned as a copy, because addEnablementRows() can insert rows while the caller is still
    // iterating.
    std::lock_guard lock(mutex_);
    return table_;
}

std::vector<std::string> VLLaunchItemsMonitorTask::watchedPaths() const
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> paths;
    // Only watched rows are listed; the watches on single member files are kept in
    // memberObservers_.
    for (const auto& [path, proxy] : observers_) paths.push_back(path);
    return paths;
}

// The function runs in readNow() after the members are listed and before they are fingerprinted,
// which lets a caller hold a reading open in that window.
void VLLaunchItemsMonitorTask::setReadingPause(std::function<void(const std::string& path)> pause)
{
    std::lock_guard lock(mutex_);
    readingPause_ = std::move(pause);
}

void VLLaunchItemsMonitorTask::waitForReadings()
{
    // The pointers are collected under the lock but waited on outside it, because the readings
    // take mutex_ themselves and would deadlock otherwise. They stay valid since entries of
    // pathQueues_ are not erased while the monitor lives. Queues created after this point are not
    // waited for.
    std::vector<KT::async::queue*> queues;
    {
        std::lock_guard lock(mutex_);
        for (auto& [path, queue] : pathQueues_) queues.push_back(queue.get());
    }
    for (auto* queue : queues) queue->wait();
}

// --- the store ---------------------------------------------------------------

bool VLLaunchItemsMonitorTask::initDatabase()
{
    // stop() leaves the store open, so a later start() goes on with the same fingerprints.
    if (db_) return true;
    // A second pass happens only after another machine's store was deleted: it opens a new store
    // at the same path, which has no MachineID yet.
    for (;;) {
        if (storeFolder_.empty() || storeFolder_.front() != '/') {
            KTLogError("Login Item monitor: no support folder for %s", kStoreName);
            return false;
        }
        auto store = KTPersistentStore::persistentStoreWithURL(storePath());
        if (!store) return false;
        ns::Dict metadata = store->metadata();
        // A new store has no version and yields 0, which writes no LastSystemVersion. With 5
        // stored and 6 running, the metadata ends up with LastSystemVersion 5 and
        // CurrentSystemVersion 6. These edits go to the store only with setMetadata() below, so a
        // store that is about to be deleted is not updated.
        const std::uint64_t lastVersion = metadata.get("CurrentSystemVersion").uint64().value_or(0);
        metadata.set("CurrentSystemVersion", static_cast<std::uint64_t>(KTRunningSystemVersion()));
        if (lastVersion != 0) metadata.set("LastSystemVersion", lastVersion);
        const auto id = KTCopyAnonymousMachineID();
        const std::string machine = id ? std::string(id->c_str()) : std::string(KTFallbackMachineID().c_str());
        const auto stored = metadata.string("MachineID");
        if (stored && *stored != machine) {
            // The store was made on another machine: its fingerprints say
            // nothing about this one.
            store->waitForPendingWork();
            store.reset();
            std::error_code ec;
            std::filesystem::remove_all(storePath(), ec);
            if (ec) {
                KTLogError("Login Item monitor: failed to remove stale DB %s: %s", storePath().c_str(),
                           ec.message().c_str());
                // Going on would compare this machine's files with another machine's fingerprints,
                // so the monitor does not start.
                return false;
            }
            continue;
        }
        if (!stored) metadata.set("MachineID", machine);
        store->setMetadata(metadata);
        auto cache = KTPersistentCache::cacheWithPersistentStore(store);
        {
            std::lock_guard lock(mutex_);
            // The cache holds one entry per row path, and enablement rows found later need entries
            // too. 21 is the floor: 10 rows give a limit of 42, 30 rows give 60. A row without an
            // entry counts as read for the first time and reports nothing.
            cache->setCountLimit(2 * std::max<std::size_t>(table_.size(), 21));
        }
        // Both members are set last, so a non-null db_ means that the store is fully prepared.
        // This happens before start() queues any work, which then reads db_ without the lock.
        store_ = std::move(store);
        db_ = std::move(cache);
        return true;
    }
}

// --- running -------------------------------------------------------------------

bool VLLaunchItemsMonitorTask::start()
{
    if (!initDatabase()) return false;
    setCid(1);
    running_ = true;
    // running_ alone cannot tell a quick stop and start from an unbroken run, since it is true
    // again when old blocks get their turn. Those blocks carry the older number and return.
    const std::uint64_t generation = ++generation_;
    std::weak_ptr<VLLaunchItemsMonitorTask> weak = std::static_pointer_cast<VLLaunchItemsMonitorTask>(shared_from_this());
    const std::vector<std::string> paths = tablePaths(watchTable());
    onQueue(KT::async::low_queue(), [weak, paths, generation] {
        auto self = weak.lock();
        if (!self) return;
        for (const auto& path : paths) {
            if (self->generation_ != generation) return;
            self->monitorPath(path);
        }
    });
    return true;
}

void VLLaunchItemsMonitorTask::stop()
{
    // The flag and the number change before the watches are removed. A monitorPath() that is just
    // adding a watch either registered it early enough for the removal below or sees the change in
    // its last check and removes it itself.
    running_ = false;
    ++generation_;
    KTItemContentChangeMonitor::removeAllObserversUsingQueue(observerQueue_);
    {
        std::lock_guard lock(mutex_);
        observers_.clear();
        memberObservers_.clear();
    }
    setCid(-1);
    auto self = shared_from_this();
    // The shared pointer keeps the task alive until the main queue has delivered the cancellation.
    ns::mainQueue().async([self] { self->commandDidCancel(ns::Dict{}); });
}

std::optional<VLLaunchItemRow> VLLaunchItemsMonitorTask::rowForPath(const std::string& path) const
{
    std::lock_guard lock(mutex_);
    const auto it = table_.find(path);
    if (it == table_.end()) return std::nullopt;
    return it->second;
}

KT::async::queue& VLLaunchItemsMonitorTask::queueForPath(const std::string& path)
{
    std::lock_guard lock(mutex_);
    // Each path has a queue of its own, so the compare and store steps of two readings of one
    // place do not overlap, while different places can be read side by side. The unique_ptr keeps
    // the queue's address fixed as the map grows, which makes the returned reference usable after
    // the lock is gone.
    auto& queue = pathQueues_[path];
    if (!queue) queue = std::make_unique<KT::async::queue>("vl.launchItemMonitor.path", true, KT::async::priority_low);
    return *queue;
}

void VLLaunchItemsMonitorTask::removeObserverOf(const std::string& path)
{
    KTItemContentChangeMonitor::Proxy proxy;
    {
        std::lock_guard lock(mutex_);
        const auto it = observers_.find(path);
        if (it == observers_.end()) return;
        // The entry leaves the map under the lock, so of two callers only one gets the proxy to
        // remove.
        proxy = it->second;
        observers_.erase(it);
    }
    KTItemContentChangeMonitor::removeObserver(proxy);
}

// Puts one row under watch and queues its first reading. It may be called repeatedly for the same
// path: by start(), by a parent row whose child appeared, by addEnablementRows() and after a
// watched item disappeared. A path that is already watched is left alone.
void VLLaunchItemsMonitorTask::monitorPath(const std::string& path)
{
    if (!running_) return;
    const auto row = rowForPath(path);
    if (!row) {
        VLLog(2, "Login Item monitor: provider is nil for %s", path.c_str());
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // This is only an early way out. The lock is released afterwards, so the test is repeated
        // before the proxy is stored.
        if (observers_.count(path)) return; // watched already
    }
    struct stat st {};
    // lstat sees a link itself while access follows it, so a link whose target is gone exists for
    // the first call and fails the second.
    if (::lstat(path.c_str(), &st) != 0 || ::access(path.c_str(), R_OK) != 0) {
        KTLogError("Login Item monitor: item '%s' does not exist or cannot be read", path.c_str());
        // A single file that went is a change of its own: its reading has
        // no member now. A missing folder is left to its parent row, known
        // as empty until then, so that what it holds when it comes is new.
        if (row->kind == VLLaunchItemRowKind::file)
            readPath(path);
        else
            rememberAsEmpty(path, true);
        return;
    }
    if (row->enablementRoot) addEnablementRows(path);

    std::weak_ptr<VLLaunchItemsMonitorTask> weak = std::static_pointer_cast<VLLaunchItemsMonitorTask>(shared_from_this());
    const std::uint64_t generation = generation_;
    auto proxy = KTItemContentChangeMonitor::addObserverForPath(
        path, observerQueue_, [weak, path, generation](const KTWatchedItem&, KTItemContentChangeKind kind) {
            auto self = weak.lock();
            if (!self || !self->running_ || self->generation_ != generation) return;
            switch (kind) {
            case KTItemContentChangeKindContents:
                self->readPath(path);
                break;
            // The watch is dropped and not set again from here. The path leaves observers_, so a
            // later monitorPath() can try once more.
            case KTItemContentChangeKindUnwatchable:
                KTLogError("Login Item monitor: '%s' error", path.c_str());
                self->removeObserverOf(path);
                break;
            case KTItemContentChangeKindGone:
                KTLogDebug("Login Item monitor: '%s' disappeared", path.c_str());
                self->removeObserverOf(path);
                // Replacing a file by rename makes the watched one disappear although the path is
                // soon in use again. After 10 ms the path is tried anew: if it is back, it gets a
                // fresh watch and a reading; if not, monitorPath() treats it as absent.
                onQueue(self->queue_, [weak, path, generation] {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    auto again = weak.lock();
                    if (again && again->generation_ == generation) again->monitorPath(path);
                });
                break;
            }
        });
    if (row->interval > 0) proxy->setContentChangeCoalesceInterval(row->interval);
    // The first reading, compared with the stored fingerprint; queued once
    // the watch is in place, so that nothing written in between goes
    // unseen, and before the place counts as watched, so that whoever
    // waits for the readings of the watched places waits for this one (a
    // reading of a place dropped below ends at once).
    readPath(path);
    bool keep = true;
    {
        std::lock_guard lock(mutex_);
        // Another thread may have watched the same path, or the monitor may have stopped, while
        // the lock was free. The surplus proxy is then removed, so a path keeps one watch.
        if (!running_ || generation_ != generation || observers_.count(path))
            keep = false;
        else
            observers_[path] = proxy;
    }
    if (!keep) KTItemContentChangeMonitor::removeObserver(proxy);
}

void VLLaunchItemsMonitorTask::addEnablementRows(const std::string& root)
{
    std::vector<std::string> added;
    {
        const auto children = VLLaunchItemEnablementChildren(root);
        std::lock_guard lock(mutex_);
        for (const auto& child : children)
            if (!table_.count(child)) {
                table_[child] = VLLaunchItemEnablementRow(child);
                added.push_back(child);
            }
        // Covers rows that are already in the table but have no watch, such as a folder that was
        // deleted and has come back. A brand-new child is found by both loops, and the set below
        // reduces it to one call.
        for (const auto& child : children)
            if (!observers_.count(child)) added.push_back(child);
    }
    std::set<std::string> once(added.begin(), added.end());
    // Called without the lock, because monitorPath() takes mutex_ itself.
    for (const auto& child : once) monitorPath(child);
}

void VLLaunchItemsMonitorTask::rememberAsEmpty(const std::string& path, bool whileMissing)
{
    std::weak_ptr<VLLaunchItemsMonitorTask> weak = std::static_pointer_cast<VLLaunchItemsMonitorTask>(shared_from_this());
    const std::uint64_t generation = generation_;
    // Using the path's own queue fixes the order: an empty state queued before monitorPath() is
    // stored before the first reading compares with it.
    onQueue(queueForPath(path), [weak, path, generation, whileMissing] {
        auto self = weak.lock();
        if (!self || !self->running_ || self->generation_ != generation || !self->db_) return;
        struct stat st {};
        if (whileMissing && ::lstat(path.c_str(), &st) == 0) return; // there by now: its watch reads it
        // An existing fingerprint is kept. A folder that goes away and returns with the same
        // contents therefore compares as equal instead of as all new.
        if (!self->db_->objectForKey(path).isDict()) self->db_->setObject(ns::Dict{}, path);
    });
}

void VLLaunchItemsMonitorTask::readPath(const std::string& path)
{
    std::weak_ptr<VLLaunchItemsMonitorTask> weak = std::static_pointer_cast<VLLaunchItemsMonitorTask>(shared_from_this());
    // The number is taken when the reading is queued, not when it runs, so a reading left over
    // from before a stop is recognized as old.
    const std::uint64_t generation = generation_;
    onQueue(queueForPath(path), [weak, path, generation] {
        if (auto self = weak.lock()) self->readNow(path, generation);
    });
}

void VLLaunchItemsMonitorTask::readNow(const std::string& path, std::uint64_t generation)
{
    if (!running_ || generation_ != generation) return;
    const auto row = rowForPath(path);
    if (!row) {
        VLLog(2, "Login Item monitor: provider is nil for %s", path.c_str());
        return;
    }
    const auto members = VLLaunchItemRowMembers(*row);
    // The stored fingerprint stays as it was, so a place that cannot be read for a moment is not
    // reported as having lost all its members.
    if (!members) {
        KTLogError("Login Item monitor: provider '%s' failed", path.c_str());
        return;
    }
    std::function<void(const std::string&)> pause;
    {
        std::lock_guard lock(mutex_);
        pause = readingPause_;
    }
    if (pause) pause(path);
    handleChangeForItem(path, *members);
    watchMembers(*row, *members);
}

void VLLaunchItemsMonitorTask::handleChangeForItem(const std::string& path, const std::vector<std::string>& members)
{
    if (!db_) return;
    const ns::Dict fresh = VLLaunchItemFingerprint(members);
    const ns::Value stored = db_->objectForKey(path);
    if (!stored.isDict()) {
        db_->setObject(fresh, path); // the first reading: nothing to compare with
        return;
    }
    const VLLaunchItemDifference difference = VLLaunchItemCompare(*stored.dictPtr(), fresh);
    if (difference.empty()) return;
    // Saved before it is reported, so the next reading compares with the new state and does not
    // repeat the warning. If {a:1, b:2} is stored and {b:3, c:4} is read, c is added, b changed
    // and a removed, and the second set becomes the stored one.
    db_->setObject(fresh, path);
    if (const auto row = rowForPath(path)) reportChange(*row, difference);
}

void VLLaunchItemsMonitorTask::reportChange(const VLLaunchItemRow& row, const VLLaunchItemDifference& difference)
{
    std::weak_ptr<VLLaunchItemsMonitorTask> weak = std::static_pointer_cast<VLLaunchItemsMonitorTask>(shared_from_this());
    switch (row.kind) {
    case VLLaunchItemRowKind::parent: {
        // Only arrivals matter here. A child that changes or goes is dealt with by the watch of
        // its own row, and no warning is posted for the parent.
        const auto added = difference.added;
        // A place that came while its parent was watched is new with all it
        // holds: its first reading is compared with an empty place, not
        // stored as the state to compare with.
        for (const auto& child : added) rememberAsEmpty(child, false);
        onQueue(KT::async::low_queue(), [weak, added] {
            auto self = weak.lock();
            if (!self) return;
            for (const auto& child : added) self->monitorPath(child);
        });
        return;
    }
    case VLLaunchItemRowKind::loginList:
        // The difference is captured by value because the block runs after this call has returned.
        // The login list passes no item path, unlike the other rows.
        ns::mainQueue().async([weak, difference] {
            if (auto self = weak.lock())
                self->loginListNotification_->noteChangedItem(std::nullopt, difference.added, difference.changed,
                                                              difference.removed);
        });
        return;
    case VLLaunchItemRowKind::folder:
    case VLLaunchItemRowKind::file:
    case VLLaunchItemRowKind::enablement:
        if (row.enablementRoot) {
            // A new *.wants or *.requires folder is watched from now on.
            bool enablement = false;
            for (const auto& path : difference.added)
                enablement = enablement || VLLaunchItemIsEnablementName(VLLaunchItemLastComponent(path));
            if (enablement) {
                // Queued before the folder is watched, so links that were already in it at its
                // first reading count as added. The new folder itself is still reported below as
                // an added member of this row.
                for (const auto& path : difference.added)
                    if (VLLaunchItemIsEnablementName(VLLaunchItemLastComponent(path))) rememberAsEmpty(path, false);
                const std::string root = row.path;
                onQueue(KT::async::low_queue(), [weak, root] {
                    if (auto self = weak.lock()) self->addEnablementRows(root);
                });
            }
        }
        // A single file is reported as a member of the folder that holds it
        // (the watched place itself never counts as changed).
        const std::string item =
            row.kind == VLLaunchItemRowKind::file ? VLLaunchItemParentFolder(row.path) : row.path;
        // For a file row /etc/crontab the path passed on is /etc, with /etc/crontab in one of the
        // three lists.
        ns::mainQueue().async([weak, path = item, difference] {
            if (auto self = weak.lock())
                self->itemNotification_->noteChangedItem(path, difference.added, difference.changed,
                                                         difference.removed);
        });
        return;
    }
}

// Brings the member watches of one row in line with its current regular files: stale ones are
// removed, missing ones added within the budget. It runs after each successful reading, so files
// that come and go are followed.
void VLLaunchItemsMonitorTask::watchMembers(const VLLaunchItemRow& row, const std::vector<std::string>& members)
{
    // A folder's watch sees entries come and go, not a file written in
    // place: each regular member file gets a watch of its own.
    if (row.kind != VLLaunchItemRowKind::folder && row.kind != VLLaunchItemRowKind::loginList) return;
    std::set<std::string> regular;
    for (const auto& member : members) {
        struct stat st {};
        // lstat keeps links out, so a link's target is not watched.
        if (::lstat(member.c_str(), &st) == 0 && S_ISREG(st.st_mode)) regular.insert(member);
    }
    if (row.kind == VLLaunchItemRowKind::loginList) {
        // Disabled entries are no members but may be enabled by a write.
        if (auto all = VLLaunchItemRowMembers(VLLaunchItemRow{row.path, VLLaunchItemRowKind::folder, {}, false, 0}))
            for (const auto& member : *all) {
                struct stat st {};
                if (::lstat(member.c_str(), &st) == 0 && S_ISREG(st.st_mode)) regular.insert(member);
            }
    }
    // Every watch costs the user one inotify instance, of which a desktop has
    // few (128 by default): a large place (package-managed unit folders) is
    // left to its folder's watch, which sees files replaced, as package
    // managers replace them, and the monitor keeps to a budget.
    const bool tooMany = regular.size() > kMostMemberWatchesPerRow;
    // Proxies are collected here and removed after the lock is released; likewise new watches are
    // only chosen under the lock and created later.
    std::vector<KTItemContentChangeMonitor::Proxy> gone;
    std::vector<std::string> wanted;
    const std::uint64_t generation = generation_;
    {
        std::lock_guard lock(mutex_);
        if (!running_ || generation_ != generation) return;
        std::size_t total = 0;
        for (const auto& [path, watches] : memberObservers_) total += watches.size();
        auto& watches = memberObservers_[row.path];
        for (auto it = watches.begin(); it != watches.end();) {
            // When the row has grown past its limit, all its watches go, not just the surplus.
            if (tooMany || !regular.count(it->first)) {
                gone.push_back(it->second);
                it = watches.erase(it);
            } else {
                ++it;
            }
        }
        // total still counts the watches just dropped from this row. With 10 in all and 3 dropped
        // it becomes 7, and only the room between 7 and kMostMemberWatches is filled.
        total -= gone.size();
        if (!tooMany)
            for (const auto& member : regular)
                if (!watches.count(member) && total + wanted.size() < kMostMemberWatches) wanted.push_back(member);
    }
    for (const auto& proxy : gone) KTItemContentChangeMonitor::removeObserver(proxy);
    std::weak_ptr<VLLaunchItemsMonitorTask> weak = std::static_pointer_cast<VLLaunchItemsMonitorTask>(shared_from_this());
    for (const auto& member : wanted) {
        auto proxy = KTItemContentChangeMonitor::addObserverForPath(
            member, observerQueue_,
            [weak, rowPath = row.path, generation](const KTWatchedItem&, KTItemContentChangeKind kind) {
                auto self = weak.lock();
                if (!self || !self->running_ || self->generation_ != generation) return;
                // A write to one member queues a reading of the whole row, because fingerprints
                // are stored and compared per row.
                if (kind == KTItemContentChangeKindContents) self->readPath(rowPath);
                // Gone or unwatchable: the folder's own watch sees the entry go.
            });
        proxy->setContentChangeCoalesceInterval(row.interval > 0 ? row.interval : 1.0);
        bool keep = true;
        {
            std::lock_guard lock(mutex_);
            // Counted again because readings of other rows run on their own queues and may have
            // used up the budget since the first count. The count and the insertion share one
            // lock, so the total cannot pass kMostMemberWatches.
            std::size_t total = 0;
            for (const auto& [path, kept] : memberObservers_) total += kept.size();
            auto& watches = memberObservers_[row.path];
            if (!running_ || generation_ != generation || watches.count(member) || total >= kMostMemberWatches)
                keep = false;
            else
                watches[member] = proxy;
        }
        if (!keep) KTItemContentChangeMonitor::removeObserver(proxy);
    }
}

// --- warnings ------------------------------------------------------------------

void VLLaunchItemsMonitorTask::postWarning(const VLLaunchItemWarning& warning, std::function<void()> action)
{
    // The dictionary carries what VLTaskMessageActionRegister returns, not the function itself.
    // The actions given here hold only weak pointers to the monitor, so a message that is still
    // waiting for an answer does not keep it alive.
    ns::Dict info{{VLTaskMessageMoreInformationKey, warning.moreInformation},
                  {VLTaskMessageActionKey, VLTaskMessageActionRegister(std::move(action))},
                  {VLTaskMessageActionTitleKey, warning.actionTitle},
                  {VLTaskMessageCancelActionTitleKey, warning.cancelActionTitle}};
    postMessage(warning.text, 3, info);
}
