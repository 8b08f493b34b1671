/*
 * Polls for watched process names on a thread of its own and posts a launch or termination note
 * when a name appears or disappears. The mutex guards the name set, the idle state and the ending
 * flag, and wake_ tells the thread to look at them again. A round copies the names, looks them up
 * without the lock and compares the answer with the names seen before. The notes then travel
 * through the main queue to the notification centre.
 */
#include "agent/background_process_monitor.h"

#include <pthread.h>

#include "base/system_idle.h"
#include "platform/foundation/run_loop.h"
#include "platform/workspace/process_watcher.h"

namespace vigilor {

std::shared_ptr<VLBackgroundProcessMonitor> VLBackgroundProcessMonitor::backgroundProcessMonitor()
{
    static const std::shared_ptr<VLBackgroundProcessMonitor> shared = create({});
    return shared;
}

std::shared_ptr<VLBackgroundProcessMonitor> VLBackgroundProcessMonitor::create(Environment environment)
{
    std::shared_ptr<VLBackgroundProcessMonitor> monitor(new VLBackgroundProcessMonitor(std::move(environment)));
    monitor->self_ = monitor;
    return monitor;
}

VLBackgroundProcessMonitor::VLBackgroundProcessMonitor(Environment environment) : env_(std::move(environment))
{
    if (!env_.center) env_.center = &ns::NotificationCenter::defaultCenter();
    if (!env_.runningOf) {
        const std::string root = env_.procRoot;
        env_.runningOf = [root](const std::set<std::string>& names) {
            std::set<std::string> running;
            for (const auto& process : workspace::process_watcher::running_processes(root))
                if (names.count(process.name)) running.insert(process.name);
            return running;
        };
    }
    userIdle_ = env_.userIdleNow ? env_.userIdleNow() : KTSystemIdle::shared().isIdle();
    // Synchronous observers: the thread hears of the change at once, on
    // whichever thread the idle monitor posts from.
    idleToken_ = env_.center->addObserver(KTSystemDidIdleNotification, nullptr, nullptr,
                                          [this](const ns::Notification&) { setUserIdle(true); });
    activeToken_ = env_.center->addObserver(KTSystemDidActivateNotification, nullptr, nullptr,
                                            [this](const ns::Notification&) { setUserIdle(false); });
}

VLBackgroundProcessMonitor::~VLBackgroundProcessMonitor()
{
    // Observers go first, because their callbacks use this object's mutex and condition variable.
    env_.center->removeObserver(idleToken_);
    env_.center->removeObserver(activeToken_);
    {
        std::lock_guard lock(mutex_);
        // Set under the lock so the thread cannot test its wait condition and then miss the
        // wake-up.
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void VLBackgroundProcessMonitor::setUserIdle(bool idle)
{
    {
        std::lock_guard lock(mutex_);
        userIdle_ = idle;
    }
    wake_.notify_all();
}

bool VLBackgroundProcessMonitor::userIdle() const
{
    std::lock_guard lock(mutex_);
    return userIdle_;
}

bool VLBackgroundProcessMonitor::threadRunning() const
{
    std::lock_guard lock(mutex_);
    return threadRunning_;
}

std::size_t VLBackgroundProcessMonitor::rounds() const
{
    std::lock_guard lock(mutex_);
    return rounds_;
}

void VLBackgroundProcessMonitor::watchForProcesses(const std::vector<std::string>& names)
{
    if (names.empty()) return;
    std::unique_lock lock(mutex_);
    // A present set, even an empty one, means the thread has not yet given up, so adding names is
    // enough to keep it going.
    if (watched_) {
        watched_->insert(names.begin(), names.end());
        lock.unlock();
        wake_.notify_all();
        return;
    }
    watched_.emplace(names.begin(), names.end());
    // A thread that ended at an empty round is joined before its follower starts.
    if (thread_.joinable()) {
        // The old thread takes the mutex once more to clear threadRunning_, so joining it with the
        // lock held would deadlock.
        lock.unlock();
        thread_.join();
        lock.lock();
    }
    threadRunning_ = true;
    thread_ = std::thread([this] { processMonitorThread(); });
}

void VLBackgroundProcessMonitor::stopWatchingForProcesses(const std::vector<std::string>& names)
{
    if (names.empty()) return;
    {
        std::lock_guard lock(mutex_);
        if (!watched_) return;
        for (const auto& name : names) watched_->erase(name);
    }
    wake_.notify_all();
}

void VLBackgroundProcessMonitor::sendProcessLaunchNote(const std::string& name)
{
    env_.center->post(kVLWorkspaceDidLaunchApplicationNotification, ns::Dict{{kVLApplicationPathKey, name}});
}

void VLBackgroundProcessMonitor::sendProcessDiedNote(const std::string& name)
{
    env_.center->post(kVLWorkspaceDidTerminateApplicationNotification, ns::Dict{{kVLApplicationPathKey, name}});
}

void VLBackgroundProcessMonitor::processMonitorThread()
{
    ::pthread_setname_np(::pthread_self(), "vg.processMonitor");
    std::set<std::string> seen;
    std::weak_ptr<VLBackgroundProcessMonitor> weak = self_;
    ns::Queue* main = env_.mainQueue ? env_.mainQueue : ns::RunLoop::main().get();
    auto perform = [weak, main](bool launched, std::string name) {
        // The block holds only a weak pointer: a note still queued when the monitor is gone is
        // dropped.
        main->async([weak, launched, name = std::move(name)] {
            if (auto self = weak.lock()) launched ? self->sendProcessLaunchNote(name) : self->sendProcessDiedNote(name);
        });
    };
    for (;;) {
        std::set<std::string> snapshot;
        {
            std::unique_lock lock(mutex_);
            // While the user works nothing is read: the wait ends when the
            // user is idle again, the names change or the monitor goes.
            wake_.wait(lock, [&] { return ending_ || userIdle_ || watched_->empty(); });
            if (ending_) break;
            if (watched_->empty()) {
                // Clearing the optional under the same lock tells watchForProcesses() that a new
                // thread is needed.
                watched_.reset();
                break;
            }
            snapshot = *watched_;
            ++rounds_;
        }
        // Works on the copy with the mutex free, so callers changing names do not wait for a scan
        // of the processes.
        const std::set<std::string> runningNow = env_.runningOf(snapshot);
        // insert and erase report whether seen changed, so a note goes out once per change. For a
        // name found in rounds 1 and 2 and gone in round 3, round 1 inserts it and posts the
        // launch, round 2 inserts nothing, and round 3 erases it and posts the end.
        for (const auto& name : snapshot) {
            const bool running = runningNow.count(name) != 0;
            if (running && seen.insert(name).second)
                perform(true, name);
            else if (!running && seen.erase(name))
                perform(false, name);
        }
        std::unique_lock lock(mutex_);
        // Only ending_ cuts the pause short; a change of names or idle state is noticed after it,
        // at the top of the loop.
        wake_.wait_for(lock, env_.period, [&] { return ending_; });
        if (ending_) break;
    }
    std::lock_guard lock(mutex_);
    threadRunning_ = false;
}

} // namespace vigilor
