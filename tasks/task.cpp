/*
 * Keeps a task's life cycle as flag bits, from creation through start, suspension and end to
 * termination, and sends its abort requests over a replaceable daemon channel. run() and resume()
 * pass an optional gate before start(); reports then enter through progressReport, endAsyncCommand
 * and commandDidCancel, which drop those of another run by instance identifier or command serial.
 * Stopping is a request: a flag is set, and the change completes when a report or the stop timer
 * arrives. Values kept per item in the user defaults include the run identifier, through which a
 * later launch takes over an unfinished run. A process-wide list of task classes lives here too.
 */
#include "tasks/task.h"

#include <atomic>
#include <cstdio>
#include <exception>
#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>

#include "base/crc64.h"
#include "base/string_extensions.h"
#include "base/system_checks.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/foundation/main_queue.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/timer.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task_internal.h"
#include "tasks/task_sync.h"
#include "tasks/task_text.h"

namespace {

// Guards both overrides below, the persistence one included, not just the channel.
std::mutex channelMutex;
std::shared_ptr<VLTaskDaemon> channelOverride;

// Null means the standard user defaults.
std::shared_ptr<ns::UserDefaults> persistenceOverride;

std::shared_ptr<ns::UserDefaults> persistenceDefaults()
{
    std::lock_guard lock(channelMutex);
    return persistenceOverride ? persistenceOverride : ns::UserDefaults::standardUserDefaults();
}

// One dictionary in the defaults, keyed by persistentID(). Each entry is itself a dictionary with
// keys such as "RunID-" or "LastRun-" plus the class name, and "LastKnownName".
constexpr char kTaskPersistenceKey[] = "TaskPersistence";

// Milliseconds, shared by all tasks: 30 s for a stop and 10 s for a kill. A wait reads its limit
// when it is armed, so a new value does not change one already pending.
std::atomic<std::int64_t> stopTimeoutMs{30000};
std::atomic<std::int64_t> killTimeoutMs{10000};

// Tasks whose command was killed: the daemon reports its end to the
// application object, which hands it on by the task's instance identifier.
std::map<std::string, std::weak_ptr<VLTask>>& killedTasks()
{
    // Weak references, so an entry does not keep its task alive. killStop adds entries;
    // disarmStopWait and deliverReportOfKilledCommand remove them. No lock protects the table, so
    // its users must stay on one thread.
    static std::map<std::string, std::weak_ptr<VLTask>> table;
    return table;
}

// The channel used when no override is set. It looks up the shared proxy for each call, so a proxy
// that appears or goes away later is noticed; without one, aborts and prompt answers are dropped.
class HelperProxyChannel : public VLTaskDaemon {
public:
    std::int32_t startCommand(const std::string& selector, const ns::Dict& request,
                              std::shared_ptr<VLUiDelegate> delegate) override
    {
        auto proxy = VLHelperProxy::shared();
        // The same value cid_ holds while no command is known.
        if (!proxy) return -1;
        return proxy->startCommand(selector, request, std::move(delegate));
    }
    void abortAsyncCommand(const ns::Dict& request) override
    {
        if (auto proxy = VLHelperProxy::shared()) proxy->abortAsyncCommand(request);
    }
    void respondToPrompt(const ns::Dict& request) override
    {
        if (auto proxy = VLHelperProxy::shared()) proxy->respondToPrompt(request);
    }
};

std::string localized(const char* key) { return VLLocalized(key); }
std::string format1(std::string text, const std::vector<std::string>& args) { return VLFormat(std::move(text), args); }

using vltask_internal::logLine;

ns::RunLoop& mainLoop() { return *ns::RunLoop::main(); }

// Runs the block on the main loop after the delay. The timer holds the task weakly, so a pending
// one does not prolong its life, and the lock keeps the task alive while the block runs.
std::shared_ptr<ns::Timer> later(std::chrono::milliseconds delay, std::weak_ptr<VLTask> weak,
                                 std::function<void(VLTask&)> block)
{
    return ns::performAfterDelay(mainLoop(), delay, [weak = std::move(weak), block = std::move(block)] {
        if (auto task = weak.lock()) block(*task);
    });
}

// Accepts an empty pointer, so callers need not check whether a timer is pending.
void cancel(std::shared_ptr<ns::Timer>& timer)
{
    if (timer) timer->invalidate();
    timer.reset();
}

} // namespace

// Returns shared ownership, so a caller in the middle of a call keeps its channel even if the
// override is replaced meanwhile.
std::shared_ptr<VLTaskDaemon> VLTaskDaemonChannel()
{
    std::lock_guard lock(channelMutex);
    if (channelOverride) return channelOverride;
    static const auto proxyChannel = std::make_shared<HelperProxyChannel>();
    return proxyChannel;
}

// Null brings back the helper proxy channel.
void VLSetTaskDaemonChannel(std::shared_ptr<VLTaskDaemon> channel)
{
    std::lock_guard lock(channelMutex);
    channelOverride = std::move(channel);
}

std::chrono::milliseconds VLTask::stopTimeout() { return std::chrono::milliseconds(stopTimeoutMs.load()); }
void VLTask::setStopTimeout(std::chrono::milliseconds t) { stopTimeoutMs = t.count(); }
std::chrono::milliseconds VLTask::killTimeout() { return std::chrono::milliseconds(killTimeoutMs.load()); }
void VLTask::setKillTimeout(std::chrono::milliseconds t) { killTimeoutMs = t.count(); }

// A task works on either a media or a list of paths. Names, equality and the persistent identifier
// all branch on which one is set.
VLTask::VLTask(std::shared_ptr<KTMedia> media) : media_(std::move(media)) {}
VLTask::VLTask(std::vector<std::string> paths) : paths_(std::move(paths)) {}

VLTask::~VLTask()
{
    cancel(createdTimer_);
    cancel(terminateTimer_);
    cancel(progressTimer_);
    cancel(stopWaitTimer_);
    ns::NotificationCenter::defaultCenter().removeObserver(probedObserver_);
}

// Must run once a shared_ptr owns the task, not from a constructor: weak_from_this() would be
// empty there, and the timer and the observer would do nothing.
void VLTask::commonInit()
{
    flags_ |= vltask::kMaySuspend | vltask::kThrottled;
    cid_ = -1;
    // A run of this class on this item that never terminated (the program
    // ended meanwhile) is taken over.
    instanceID_ = persistentValueForKey("RunID-" + className()).stringValue();
    // Posted on the next pass, withdrawn when the task terminates first.
    createdTimer_ = later(std::chrono::milliseconds(0), weak_from_this(), [](VLTask& t) {
        t.createdTimer_.reset();
        t.postNotification(VLTaskCreated);
    });
    if (media_) {
        probedObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
            kKTMediaNotificationProbed, media_.get(), nullptr, [weak = weak_from_this()](const ns::Notification&) {
                if (auto task = weak.lock()) task->mediaProbed();
            });
        // The media may have been probed before the observer existed, so the handler runs once
        // right away.
        mediaProbed();
    }
}

// --- task classes ---------------------------------------------------------

namespace {

// The mutex guards byName, whose key is the class name rather than the displayed name.
struct TaskClasses {
    std::mutex mutex;
    std::map<std::string, VLTaskClass> byName;
};

// A function-local static is built on first use, so registrations made by global objects in other
// source files find it ready whatever the initialization order.
TaskClasses& taskClasses()
{
    static TaskClasses classes;
    return classes;
}

// Names kept out of the class list: the general classes that concrete tasks build on, and an empty
// name.
bool isBaseClass(const std::string& className)
{
    return className == "VLTask" || className == "VLScheduledTask" || className == "VLTaskGroup" ||
           className == "VLTaskSynchronization" || className.empty();
}

} // namespace

VLTaskClassRegistration::VLTaskClassRegistration(VLTaskClass taskClass)
{
    VLTask::registerTaskClass(std::move(taskClass));
}

void VLTask::registerTaskClass(VLTaskClass taskClass)
{
    if (isBaseClass(taskClass.className)) return;
    auto& classes = taskClasses();
    std::lock_guard lock(classes.mutex);
    // A second registration under the same name replaces the first. std::move is only a cast here,
    // so the key is still intact when the index is evaluated; the record is moved out by the
    // assignment after that.
    classes.byName[taskClass.className] = std::move(taskClass);
}

// Lists the class of a live task that was not registered, using what the task itself says about
// its title and icon.
void VLTask::noteTaskClass(const VLTask& task)
{
    const std::string name = task.className();
    if (isBaseClass(name)) return;
    // Asked before the lock: the title may look into the list itself.
    std::string title = task.classTitle();
    auto& classes = taskClasses();
    std::lock_guard lock(classes.mutex);
    // An existing entry wins, so a full registration is not overwritten by this reduced one, whose
    // last member is null.
    if (classes.byName.count(name)) return;
    classes.byName.emplace(name, VLTaskClass{name, std::move(title), task.iconName(), nullptr});
}

// Falls back to the raw class name when the class is not listed or its listed name is empty.
std::string VLTask::classTitle() const
{
    const std::string name = className();
    auto& classes = taskClasses();
    std::lock_guard lock(classes.mutex);
    const auto found = classes.byName.find(name);
    return found != classes.byName.end() && !found->second.name.empty() ? found->second.name : name;
}

// Returns copies, so the caller can use them without the lock. They come in class name order, the
// order of the map.
std::vector<VLTaskClass> VLTask::allTasks()
{
    auto& classes = taskClasses();
    std::lock_guard lock(classes.mutex);
    std::vector<VLTaskClass> all;
    for (const auto& [name, taskClass] : classes.byName) all.push_back(taskClass);
    return all;
}

std::vector<VLTaskClass> VLTask::allTasksSortedByName()
{
    auto all = allTasks();
    // Compares bytes, so "Zip" sorts before "alpha". Being stable, the sort leaves classes with
    // equal names in class name order.
    std::stable_sort(all.begin(), all.end(),
                     [](const VLTaskClass& a, const VLTaskClass& b) { return a.name < b.name; });
    return all;
}

// --- identity -------------------------------------------------------------

std::string VLTask::name() const
{
    if (const auto* n = values_.find("__name"); n && n->isString()) return *n->stringPtr();
    return classTitle();
}

// An empty name stores null, which removes the key, and name() goes back to the class title.
void VLTask::setName(const std::string& name) { setValue("__name", name.empty() ? ns::Value() : ns::Value(name)); }

std::string VLTask::itemName() const
{
    if (media_) {
        // The flag only prefers the volume's name. Without a volume proxy the media's own name is
        // used.
        if (flags_ & vltask::kNamesFromVolume)
            if (auto proxy = media_->volumeProxy()) return proxy->displayName();
        return media_->displayName();
    }
    return VLListDescriptionForItems(paths_, 3);
}

std::string VLTask::description() const
{
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string text = className() + "<" + address + ">: " + itemName();
    if (const std::string second = secondaryItemName(); !second.empty()) text += " -> " + second;
    return text;
}

// The secondary item is a media or a path; setting one clears the other, so secondaryItemName()
// has no conflict to settle.
void VLTask::setSecondaryItem(std::shared_ptr<KTMedia> media)
{
    secondaryMedia_ = std::move(media);
    secondaryPath_.reset();
}

void VLTask::setSecondaryItem(std::string path)
{
    secondaryMedia_.reset();
    secondaryPath_ = std::move(path);
}

std::string VLTask::secondaryItemName() const
{
    if (secondaryMedia_) {
        if (flags_ & vltask::kNamesFromVolume)
            if (auto proxy = secondaryMedia_->volumeProxy()) return proxy->displayName();
        return secondaryMedia_->displayName();
    }
    if (secondaryPath_) return VLListDescriptionForItems({*secondaryPath_}, 1);
    return {};
}

// Returns the topmost ancestor, or null for a task without a parent, not the task itself. With A
// the parent of B and B the parent of C, both B and C give A, and A gives null.
std::shared_ptr<VLTask> VLTask::progenitor() const
{
    auto top = parent();
    while (top)
        if (auto up = top->parent())
            top = std::move(up);
        else
            break;
    return top;
}

// Equal means the same dynamic type and the same target: equal media, or identical path lists in
// the same order. Two separate tasks with neither media nor paths are not equal.
bool VLTask::isEqualToTask(const VLTask& other) const
{
    if (this == &other) return true;
    if (typeid(*this) != typeid(other)) return false;
    if (media_ && other.media_ && media_->isEqual(*other.media_)) return true;
    return !paths_.empty() && paths_ == other.paths_;
}

bool VLTask::supportTask() const { return values_.get("__hidden").boolValue(); }
void VLTask::setSupportTask(bool support) { setValue("__hidden", support ? ns::Value(true) : ns::Value()); }

// --- state ----------------------------------------------------------------

bool VLTask::canRun() const
{
    // endAsyncCommand clears kFinished again for a task that simply stays, and that is what lets
    // it run a second time. While the flag is set, observers of the finish cannot start a new run.
    constexpr std::uint64_t busy =
        vltask::kSuspendRequested | vltask::kTerminateRequested | vltask::kStarting | vltask::kFinished;
    return !(flags_ & busy) && !running();
}

void VLTask::setProgressNotificationIsThrottled(bool throttled)
{
    if (throttled)
        setFlags(vltask::kThrottled);
    else
        setFlags(0, vltask::kThrottled);
}

// Null removes the key, so readers see their default afterwards instead of a stored null.
void VLTask::setValue(std::string key, ns::Value value)
{
    if (value.isNull())
        values_.remove(key);
    else
        values_.set(std::move(key), std::move(value));
}

// A fraction from 0 upwards, or -1 when the progress is unknown.
double VLTask::progress() const { return values_.get("__progressValue").doubleValue(-1); }

std::string VLTask::statusDescription() const
{
    // Tested first because kRunning stays set until the stop is confirmed.
    if (flags_ & (vltask::kSuspendRequested | vltask::kTerminateRequested)) return localized("Stopping");
    if (suspended()) return localized("Waiting to run");
    if (flags_ & vltask::kRunning) return localized("Running");
    return localized("Pending");
}

std::string VLTask::activityDescription() const
{
    std::string text = running() ? progressDescription() : statusDescription();
    return text.empty() ? statusDescription() : text;
}

// Counts live while a run is timed, then gives the length stored by finaliseElapsed, and -1 for a
// task that has not been timed yet. The time is measured from the last run or resume.
double VLTask::elapsedRunTimeInterval() const
{
    if (runStart_) return std::chrono::duration<double>(mainLoop().clock()->now() - *runStart_).count();
    if (const auto* e = values_.find("__elapsedRInt")) return e->doubleValue(-1);
    return -1;
}

std::string VLTask::elapsedRunTimeDescription() const
{
    const std::string elapsed = NSString::stringWithTimeInterval(elapsedRunTimeInterval(), 1);
    const double done = progress();
    if (done >= 0) return VLFormat(VLLocalized("%@ complete. %@ elapsed."), {VLPercentText(done), elapsed});
    return VLFormat(VLLocalized("%@ elapsed."), {elapsed});
}

void VLTask::finaliseElapsed()
{
    // A second call does nothing. endAsyncCommand may go on to commandDidCancel, which calls this
    // again, and the first result must stay.
    if (!runStart_) return;
    values_.set("__elapsedRInt", std::chrono::duration<double>(mainLoop().clock()->now() - *runStart_).count());
    runStart_.reset();
}

// --- life cycle -------------------------------------------------------------

bool VLTask::callStart()
{
    // An exception from start() is logged and then counts as a refused start, just like a false
    // result, so callers have one failure to handle.
    try {
        return start();
    } catch (const std::exception& e) {
        logLine("Exception in " + description() + " start: " + e.what());
    } catch (...) {
        logLine("Exception in " + description() + " start");
    }
    return false;
}

// With a gate, true means only that the wait has begun: the caller marks the task running although
// start() has not been called. What comes of it arrives later in the callback, which ends the run
// through endAsyncCommand on failure.
bool VLTask::startThroughGate()
{
    if (!startGate_) return callStart();
    setFlags(vltask::kWaitingForSync);
    // Numbers the waits so that a late answer can be told apart. If round 1 is stopped and the
    // task runs again as round 2, the answer to round 1 finds gateRound_ at 2 and is ignored, even
    // though the task is waiting again.
    const std::uint64_t round = ++gateRound_;
    startGate_([weak = weak_from_this(), round](bool open, const std::string& reason) {
        auto task = weak.lock();
        // A stop withdrew the wait, or a later run waits now.
        if (!task || task->gateRound_ != round || !(task->flags_ & vltask::kWaitingForSync)) return;
        task->setFlags(0, vltask::kWaitingForSync);
        if (!open) {
            task->endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", reason}});
            return;
        }
        // run() or resume() has already returned true for this start, so a failure can only be
        // told by ending the run.
        if (!task->callStart())
            task->endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", localized("Failed to start task.")}});
    });
    return true;
}

void VLTask::requestStop()
{
    if (flags_ & vltask::kWaitingForSync) {
        // A wait for the target ends through the synchronization's
        // termination, which cancels this run (startTaskSync's waiter).
        if (syncWaiting_ && sync_ && !sync_->terminated()) {
            auto sync = sync_;
            sync->terminate();
            return;
        }
        // Nothing was sent to the daemon yet.
        syncWaiting_ = false;
        // Clearing the flag also disarms the gate's callback, which checks it before starting
        // anything.
        setFlags(0, vltask::kWaitingForSync);
        // Queued rather than called, so the cancellation arrives after the caller has finished, as
        // a report from the daemon would. The empty report carries no identifiers and so passes
        // reportIsForAnotherRun.
        ns::mainQueue().async([weak = weak_from_this()] {
            if (auto task = weak.lock()) task->commandDidCancel(ns::Dict{});
        });
        return;
    }
    stop();
}

void VLTask::run()
{
    if (flags_ & vltask::kSuspended) {
        resume();
        return;
    }
    if (!canRun()) return;
    // Each run gets a fresh identifier, so reports tagged with an earlier one are dropped. It is
    // also stored, so that commonInit of a later launch can recognise a run still in progress.
    instanceID_ = KT::uuid_string(KT::uuid_generate());
    setPersistentValue(instanceID_, "RunID-" + className());
    // The second argument lists the bits to clear. The outcome of the previous run goes, while
    // lasting settings such as kMaySuspend stay.
    setFlags(vltask::kStarting,
             vltask::kStarting | vltask::kCanceled | vltask::kAcked | vltask::kWarning | vltask::kError);
    postNotification(VLTaskWillRun);
    const bool started = startThroughGate();
    if (started) {
        setFlags(vltask::kRunning, vltask::kStarting);
        runStart_ = mainLoop().clock()->now();
        postNotification(VLTaskDidRun);
    } else {
        // The instance identifier is kept after a refused start; isEndOfRefusedStart needs it to
        // match a report that follows.
        setFlags(0, vltask::kStarting);
        postNotification(VLTaskDidSuspend);
    }
}

// Keeps the instance identifier, unlike run(), so it is the same run that goes on. If the start
// fails, kSuspended is put back and resume() can be tried again.
bool VLTask::resume()
{
    if (!(flags_ & vltask::kSuspended)) return false;
    setFlags(vltask::kRunning, vltask::kRunning | vltask::kSuspended);
    if (startThroughGate()) {
        runStart_ = mainLoop().clock()->now();
        postNotification(VLTaskDidResume);
        return true;
    }
    setFlags(vltask::kSuspended, vltask::kRunning | vltask::kSuspended);
    return false;
}

// True means the stop was requested, not that the task is suspended. kSuspended is set in
// commandDidCancel once the end of the command is known.
bool VLTask::suspend()
{
    if (!running() || !(flags_ & vltask::kMaySuspend)) return false;
    setFlags(vltask::kSuspendRequested);
    requestStop();
    return true;
}

// Asks the daemon to abort by command serial and returns at once. The run ends when a report
// arrives or, failing that, when the timer expires.
void VLTask::stop()
{
    VLTaskDaemonChannel()->abortAsyncCommand(ns::Dict{{"cmdserial", cid_}});
    armStopWait(stopTimeout(), "velmorad did not confirm the stop of the command.");
}

void VLTask::kill()
{
    VLTaskDaemonChannel()->abortAsyncCommand(ns::Dict{{"cmdserial", cid_}, {"dieNow", true}});
}

void VLTask::killStop()
{
    // The daemon reports a killed command to the application object, which
    // hands the report back through deliverReportOfKilledCommand. Until it
    // comes the task stays running, so its controller starts nothing else.
    if (flags_ & vltask::kWaitingForSync) {
        // Nothing runs in the daemon yet: the wait is withdrawn (its start
        // never comes) and the run ends canceled.
        requestStop();
        return;
    }
    // No run is in progress that could wait for a confirmation, so the request is sent without a
    // timer or a table entry.
    if (!(flags_ & vltask::kRunning)) {
        kill();
        return;
    }
    // The table entry and killWaiting_ are set before the request goes out, so a report that comes
    // back quickly already finds them.
    if (!instanceID_.empty()) killedTasks()[instanceID_] = weak_from_this();
    killWaiting_ = true;
    kill();
    armStopWait(killTimeout(), "velmorad did not confirm the end of the killed command.");
}

// Returns true only when a task took the report. An unknown identifier, a task that is gone or one
// no longer waiting for a kill gives false.
bool VLTask::deliverReportOfKilledCommand(const ns::Dict& report)
{
    const auto uid = report.string("$uid$");
    if (!uid) return false;
    auto& table = killedTasks();
    const auto it = table.find(*uid);
    if (it == table.end()) return false;
    auto task = it->second.lock();
    // The entry goes whether or not the task still exists. disarmStopWait erases the same key
    // later, which does nothing for a missing entry.
    table.erase(it);
    if (!task || !task->killWaiting_) return false;
    task->commandDidCancel(report);
    return true;
}

void VLTask::armStopWait(std::chrono::milliseconds timeout, const std::string& info)
{
    if (cid_ == -1 && !running()) return; // nothing in the daemon to wait for
    // A new wait replaces the old one. With the default limits, a stop at 0 s would expire at 30
    // s, but a killStop at 5 s moves the expiry to 15 s.
    cancel(stopWaitTimer_);
    stopWaitTimer_ = later(timeout, weak_from_this(), [info](VLTask& t) { t.stopWaitExpired(info); });
}

// Called by both ways a run can end. It has to come before the next run, because the table entry
// is found by the current instanceID_.
void VLTask::disarmStopWait()
{
    cancel(stopWaitTimer_);
    if (killWaiting_) {
        killWaiting_ = false;
        killedTasks().erase(instanceID_);
    }
}

void VLTask::stopWaitExpired(const std::string& info)
{
    stopWaitTimer_.reset();
    // The run may have ended in some other way; then there is nothing left to fail.
    if (!(flags_ & vltask::kRunning)) return;
    logLine(description() + ": " + info);
    // Ends as a failure, never as a clean cancel: the daemon may still run it.
    endAsyncCommand(ns::Dict{{"error", "failed"}, {"info", info}});
}

// Ends a running task in two steps: the request here, the completion in commandDidCancel. A task
// that is not running is terminated before this returns. While a suspension or termination is
// pending, or after termination, the call does nothing.
void VLTask::terminate()
{
    cancel(terminateTimer_);
    if (flags_ & (vltask::kSuspendRequested | vltask::kTerminateRequested | vltask::kTerminated)) return;
    // Set while the observers of VLTaskWillTerminate run, so a terminate() called from one of them
    // returns at the check above instead of recursing.
    setFlags(vltask::kTerminateRequested);
    postNotification(VLTaskWillTerminate);
    setFlags(0, vltask::kTerminateRequested);
    if (flags_ & vltask::kRunning) {
        setFlags(vltask::kTerminateRequested);
        requestStop();
        return;
    }
    // A task that has finished is not marked canceled by being terminated afterwards.
    if (!(flags_ & (vltask::kTerminated | vltask::kFinished))) setFlags(vltask::kCanceled);
    terminateNow();
}

// Leaves 100 ms before terminating; another call within that time starts the delay again.
void VLTask::terminateLater()
{
    cancel(terminateTimer_);
    terminateTimer_ = later(std::chrono::milliseconds(100), weak_from_this(), [](VLTask& t) {
        t.terminateTimer_.reset();
        t.terminate();
    });
}

// The last step for every termination. The hook and the first notification come before kTerminated
// is set, the second notification after it, so observers can rely on the flag in each.
void VLTask::terminateNow()
{
    auto self = shared_from_this(); // observers may drop the last owner
    cancel(createdTimer_);
    willTerminate();
    postNotification(VLTaskWillTerminateImmediately);
    setFlags(vltask::kTerminated);
    postNotification(VLTaskDidTerminate);
    // Without this, the next task of this class on the same item would take over a run that is
    // already over.
    setPersistentValue(ns::Value(), "RunID-" + className());
    uiDelegate_.reset();
}

// --- daemon callbacks -------------------------------------------------------

bool VLTask::reportIsForAnotherRun(const ns::Dict& report) const
{
    // Only a mismatch rejects a report; a missing identifier is accepted.
    if (const auto uid = report.string("$uid$"); uid && *uid != instanceID_) return true;
    // With cid_ at 7, a report for serial 6 is dropped. With cid_ at -1 there is nothing to
    // compare, so serial 6 passes.
    if (const auto serial = report.int64("cmdserial"); serial && cid_ != -1 && *serial != cid_) return true;
    return false;
}

// Recognises the "not_started" report of a run that was refused: run() has cleared kStarting
// without setting kRunning, yet its instance identifier is still there. endAsyncCommand would
// ignore such a report because the task is not running.
bool VLTask::isEndOfRefusedStart(const ns::Dict& result) const
{
    if (reportIsForAnotherRun(result)) return false;
    constexpr std::uint64_t began = vltask::kRunning | vltask::kStarting | vltask::kFinished | vltask::kTerminated;
    return !(flags_ & began) && cid_ == -1 && !instanceID_.empty() &&
           result.get("error").stringValue() == "not_started";
}

// Records the error for later readers without the finish notification or failure message of a
// normal end.
void VLTask::recordRefusedStart(const ns::Dict& result)
{
    setValue("__lastErrorInfo", result.get("info"));
    setValue("__lastErrorCode", result.get("errCode"));
    setFlags(vltask::kError);
}

void VLTask::commandDidCancel(const ns::Dict& report)
{
    if (reportIsForAnotherRun(report)) return;
    // The request flags are accepted as well as kRunning, because endAsyncCommand clears kRunning
    // before it calls this to complete a suspension or termination.
    if (!(flags_ & (vltask::kRunning | vltask::kSuspendRequested | vltask::kTerminateRequested))) return;
    // Observers notified below may release the last other owner.
    auto self = shared_from_this();
    disarmStopWait();
    cid_ = -1;
    setFlags(0, vltask::kRunning);
    finaliseElapsed();
    // A suspended run is to go on later and a finished one reached its end, so neither counts as
    // canceled.
    if (!(flags_ & (vltask::kFinished | vltask::kSuspendRequested))) setFlags(vltask::kCanceled);
    if (flags_ & vltask::kSuspendRequested) {
        setFlags(vltask::kSuspended, vltask::kSuspendRequested | vltask::kSuspended);
        postNotification(VLTaskDidSuspend);
    } else if (flags_ & vltask::kTerminateRequested) {
        setFlags(vltask::kTerminated | vltask::kFinished, vltask::kTerminateRequested);
        terminateNow();
    } else if (flags_ & vltask::kTerminateWhenFinished) {
        setFlags(vltask::kFinished);
        terminateLater();
    }
}

void VLTask::endAsyncCommand(const ns::Dict& result)
{
    if (reportIsForAnotherRun(result)) return;
    // Only a run in progress ends (a task that ends itself is running too).
    if (!(flags_ & vltask::kRunning)) return;
    auto self = shared_from_this();
    disarmStopWait();
    // Set before observers run, so a command that has ended is not addressed again.
    cid_ = -1;
    setFlags(vltask::kFinished, vltask::kRunning);
    finaliseElapsed();
    // Recorded for a failed run as well, but just for tasks on a media.
    if (media_) setPersistentValue(ns::Date::now(), "LastRun-" + className());
    const std::string error = result.get("error").stringValue();
    const auto level = result.get(VLTaskMessageLevelKey).int64Value(0);
    // An error text counts as a failure when the report has no level (read as 0) or a level of 4
    // and up. With level 3 the text is not stored and kError is not set here.
    if (!error.empty() && (level == 0 || level >= 4)) {
        const std::string info = result.get("info").stringValue();
        setValue("__lastErrorInfo", info);
        setValue("__lastErrorCode", result.get("errCode"));
        setFlags(vltask::kError);
        if (!(flags_ & vltask::kNoFailureMessage)) {
            const std::string text =
                info.empty() ? format1(localized("%@ did not complete successfully for %@."), {name(), itemName()})
                             : format1(localized("%@ did not complete successfully for %@: %@"),
                                       {name(), itemName(), info});
            postMessage(text, failureMessageLevel_, ns::Dict{{VLTaskMessageSystemHealthWeightKey, 0.0}});
        }
    }
    // Posted after the error values and flags are in place, so observers can read the outcome from
    // the task.
    postNotification(VLTaskDidFinish, result);
    if (flags_ & (vltask::kSuspendRequested | vltask::kTerminateRequested)) {
        // Completes the requested suspension or termination.
        commandDidCancel(ns::Dict{});
    } else if (flags_ & vltask::kTerminateWhenFinished) {
        terminateLater();
    } else {
        setFlags(0, vltask::kFinished);
    }
}

void VLTask::progressReport(const ns::Dict& report)
{
    if (reportIsForAnotherRun(report)) return;
    if (!(flags_ & vltask::kRunning)) return;
    // Remembers the error without setting kError, since the run goes on and its end decides the
    // outcome.
    if (!report.get("error").stringValue().empty()) {
        setValue("__lastErrorInfo", report.get("info"));
        setValue("__lastErrorCode", report.get("errCode"));
    }
    const double max = report.get("max").doubleValue(0);
    // With max 200 and current 50 the progress becomes 0.25. A negative current leaves the last
    // value alone, and a max of 0 or less makes the progress unknown (-1).
    if (max > 0) {
        const double current = report.get("current").doubleValue(0);
        if (current >= 0) values_.set("__progressValue", current / max);
    } else {
        values_.set("__progressValue", -1.0);
    }
    postProgressUpdate(report);
}

// --- notifications and messages ----------------------------------------------

void VLTask::postNotification(const std::string& name, ns::Dict info)
{
    // Observers are called on the main thread, so a call from another thread is queued there. It
    // is dropped if the task is gone by then.
    if (!ns::isMainThread()) {
        ns::mainQueue().async([weak = weak_from_this(), name, info = std::move(info)] {
            if (auto task = weak.lock()) task->postNotification(name, info);
        });
        return;
    }
    if (!instanceID_.empty()) info.set(VLTaskInstanceIDKey, instanceID_);
    // A standard exception from an observer is logged and goes no further, so the state change
    // that posted the notification can complete.
    try {
        ns::NotificationCenter::defaultCenter().post(name, shared_from_this(), std::move(info));
    } catch (const std::exception& e) {
        logLine("Exception posting " + name + ": " + e.what());
    }
}

void VLTask::postProgressUpdate(const ns::Dict& info)
{
    cancel(progressTimer_);
    const auto now = mainLoop().clock()->now();
    if (!progressNotificationIsThrottled() || !lastProgress_ || now - *lastProgress_ > std::chrono::seconds(1)) {
        deferredProgressInfo_.reset();
        lastProgress_ = now;
        postNotification(VLTaskProgressUpdate, info);
        return;
    }
    deferredProgressInfo_ = info;
    progressTimer_ = later(std::chrono::milliseconds(1100), weak_from_this(), [info](VLTask& t) {
        t.progressTimer_.reset();
        t.lastProgress_.reset(); // the held report is due now
        t.postProgressUpdate(info);
    });
}

void VLTask::postMessage(const std::string& text, int level, const ns::Dict& userInfo)
{
    if (!ns::isMainThread()) {
        ns::mainQueue().async([weak = weak_from_this(), text, level, userInfo] {
            if (auto task = weak.lock()) task->postMessage(text, level, userInfo);
        });
        return;
    }
    // The task's flags follow its messages: exactly 3 marks a warning, anything higher an error.
    // run() clears both.
    if (level == 3) setFlags(vltask::kWarning);
    if (level > 3) setFlags(vltask::kError);
    ns::Dict info{{VLTaskMessageKey, text},
                  {VLTaskMessageLevelKey, level},
                  {VLTaskMessageToolIDKey, toolID()},
                  {VLTaskMessageTaskNameKey, className()}};
    info.merge(userInfo);
    postNotification(VLTaskMessageNotification, std::move(info));
}

void VLTask::setAcked(bool acked)
{
    // Observers are told only of a real change.
    if (acked == this->acked()) return;
    if (acked)
        setFlags(vltask::kAcked);
    else
        setFlags(0, vltask::kAcked);
    postNotification(VLTaskProgressUpdate);
}

// --- persistence -------------------------------------------------------------------

void VLTask::setPersistenceDefaults(std::shared_ptr<ns::UserDefaults> defaults)
{
    std::lock_guard lock(channelMutex);
    persistenceOverride = std::move(defaults);
}

// Paths are hashed in their given order and the result is cached; a media is asked each time. A
// task with neither gets an empty identifier, and then nothing is read from or written to the
// defaults.
std::string VLTask::persistentID()
{
    if (media_) return media_->persistentID();
    if (!persistentID_.empty() || paths_.empty()) return persistentID_;
    std::uint64_t crc = ~std::uint64_t{0};
    for (const auto& p : paths_) crc = KT::crc64_ecma182(p.data(), p.size(), crc);
    persistentID_ = std::to_string(~crc);
    return persistentID_;
}

ns::Value VLTask::persistentValueForKey(const std::string& key)
{
    const std::string id = persistentID();
    if (id.empty()) return {};
    return persistenceDefaults()->objectForKey(kTaskPersistenceKey)[id][key];
}

void VLTask::setPersistentValue(ns::Value value, const std::string& key)
{
    const std::string id = persistentID();
    if (id.empty()) return;
    auto defaults = persistenceDefaults();
    // Reads the whole dictionary, changes one item's entry in a copy and writes everything back,
    // so other items and other keys of this item are kept. A null value removes just its key.
    const ns::Value stored = defaults->objectForKey(kTaskPersistenceKey);
    ns::Dict outer = stored.dict().value_or(ns::Dict{});
    ns::Dict inner = outer.dict(id).value_or(ns::Dict{});
    if (value.isNull())
        inner.remove(key);
    else
        inner.set(key, std::move(value));
    outer.set(id, std::move(inner));
    defaults->setObject(kTaskPersistenceKey, std::move(outer));
    if (!defaults->synchronize()) logLine("Task persistence could not be written.");
}

std::optional<ns::Date> VLTask::lastRanDate() { return persistentValueForKey("LastRun-" + className()).date(); }

std::string VLTask::lastRanDescription() { return VLLastRanDescription(lastRanDate(), ns::Date::now()); }

void VLTask::persistenceChanged()
{
    // Lets views showing an idle task refresh; a running one posts updates with its progress.
    if (!running()) postNotification(VLTaskProgressUpdate);
    if (!media_) return;
    // Only a media the user already ran something on gets a name record.
    const std::string id = media_->persistentID();
    if (id.empty()) return;
    const ns::Value stored = persistenceDefaults()->objectForKey(kTaskPersistenceKey);
    if (!stored.dict().value_or(ns::Dict{}).contains(id)) return;
    const std::string name = media_->displayName();
    // Compared first, so an unchanged name causes no write.
    if (persistentValueForKey("LastKnownName").stringValue() != name) setPersistentValue(name, "LastKnownName");
}

// --- analytics -------------------------------------------------------------------------

namespace {

// Short tool names for analytics events, looked up by tool identifier.
const std::map<std::string, std::string>& analyticsNames()
{
    static const std::map<std::string, std::string> table = {
        {"C72F1147-F31C-438E-95A9-772B89DE9550", "info"},
        {"F3123E33-FD3C-4232-8E22-D67A9E507E05", "defrag"},
        {"E1DF596A-21AC-4692-B800-E3CDC9BDE195", "repair"},
        {"7A8DD5B3-ADC0-40FA-B3B9-7933E9A565A4", "speed"},
        {"09CF171A-391F-4DDD-BAA5-1E35737A3D1E", "scan"},
        {"9EBB4935-A1E4-4288-9718-878C29B13385", "health"},
        {"CCEA95B3-6470-459D-9B89-FAFBAE636146", "initialize"},
        {"DDF0E6EA-F6C7-4FD5-BAD0-239712A64903", "repartition"},
        {"11C93D55-906E-433B-BE54-AD7F6EF1CFDA", "clone"},
        {"22EEF053-56E8-4474-B039-7FED60E0D95B", "sec_erase"},
        {"4AA32F4D-5209-47A0-A473-76BEA1BBA795", "glintcheck"},
        {"060F59D2-2F3C-44FC-A250-313A696DF2A2", "icon"},
        {"FA063F0F-6981-4589-A784-F50275EAA2C4", "active_files"},
        {"2585AAC1-B380-4C44-ADE8-A5DC6B931D62", "ignivane"},
        {"CA7C41A7-28FF-4A3A-AB3A-569A14C405ED", "malware_scan"},
        {"0635ED70-6150-4CB7-A22C-3C444774E256", "duplicate_files"},
        {"2AC52C17-81B1-426D-9ADB-0758C7B42A29", "large_files"},
        {"60501E6C-7FDF-4389-9C66-7A0D6E92D07D", "verify"},
        {"7AB1215A-E67B-4AD2-83E1-0FDEAEA21440", "rebuild"},
        {"631BEAAA-FF9A-4715-916B-D041719A92E7", "verify_prefs"},
        {"31BD4FE9-BA0E-4964-9693-58FBCF2EABE5", "free_space"},
    };
    return table;
}

} // namespace

// Throws on an empty event or tool identifier. Unlike postNotification it posts on the calling
// thread, with a string holding the tool identifier as the sender instead of a task.
void VLTask::postAnalyticsEvent(const std::string& event, const std::string& toolID, const ns::Dict& info)
{
    if (event.empty() || toolID.empty()) throw std::invalid_argument("Invalid AA Event!");
    const auto& names = analyticsNames();
    const auto it = names.find(toolID);
    // A tool missing from the table is reported under its raw identifier.
    ns::Dict parameters{{"tool", it == names.end() ? toolID : it->second}};
    parameters.merge(info);
    ns::NotificationCenter::defaultCenter().post(
        VLTaskAnalyticsEvent, std::make_shared<const std::string>(toolID),
        ns::Dict{{VLTaskAnalyticsEventIDKey, event}, {VLTaskAnalyticsEventInfoKey, parameters}});
}
