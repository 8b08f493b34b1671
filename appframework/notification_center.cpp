#include "appframework/notification_center.h"

#include "base/async_queue.h"
#include "base/exception.h"
#include "base/text_utils.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <algorithm>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

namespace KT {

namespace {

constexpr char kEmptyObserverText[] = "NotificationCenter cannot add an empty observer.";
constexpr char kEmptyNotificationText[] = "NotificationCenter cannot post an empty notification.";

// The destruction's wait for posts in flight: up to this many checks, each
// after one pause.
constexpr int kClosingChecks = 101;
constexpr std::chrono::milliseconds kClosingPause{10};
// The wait for calls that are using the centre's members when it goes:
// a removal, or a post copying its observer list. Both take microseconds; a
// post that is calling its observers no longer needs the centre, so the wait
// is bounded rather than hang the process's exit on a slow observer.
constexpr int kRunningChecks = 100;
constexpr std::chrono::milliseconds kRunningPause{1};

void realSleep(std::chrono::milliseconds duration)
{
    std::this_thread::sleep_for(duration);
}

} // namespace

// --- Registration ----------------------------------------------------------

NotificationCenter::Registration::Registration(std::weak_ptr<NotificationCenter> centre, std::string name,
                                               std::uint64_t token)
    : centre_(std::move(centre)), name_(std::move(name)), token_(token)
{
}

NotificationCenter::Registration::~Registration()
{
    reset();
}

NotificationCenter::Registration::Registration(Registration&& other) noexcept
    : centre_(std::move(other.centre_)), name_(std::move(other.name_)), token_(std::exchange(other.token_, 0))
{
    other.centre_.reset();
    other.name_.clear();
}

NotificationCenter::Registration& NotificationCenter::Registration::operator=(Registration&& other) noexcept
{
    if (this != &other) {
        reset();
        centre_ = std::move(other.centre_);
        name_ = std::move(other.name_);
        token_ = std::exchange(other.token_, 0);
        other.centre_.reset();
        other.name_.clear();
    }
    return *this;
}

void NotificationCenter::Registration::reset()
{
    // The registration's own centre does the work, whichever centre the
    // call came through.
    std::shared_ptr<NotificationCenter> centre = centre_.lock();
    if (!centre || name_.empty() || token_ == 0)
        return;
    centre->removeObserver(*this);
}

// --- NotificationCenter ----------------------------------------------------

NotificationCenter& NotificationCenter::instance()
{
    // Destroyed at exit, after the objects made before its first use.
    static NotificationCenter centre;
    return centre;
}

NotificationCenter::NotificationCenter(Sleeper sleeper)
    : sleeper_(sleeper ? std::move(sleeper) : Sleeper(realSleep)), counters_(std::make_shared<Counters>())
{
    table_.max_load_factor(1.0f);
    set_self(this);
}

NotificationCenter::~NotificationCenter()
{
    counters_->closing.fetch_add(1);
    for (int check = 0; check < kClosingChecks; ++check) {
        sleeper_(kClosingPause);
        if (counters_->inFlight.load() == 0)
            break;
    }
    // Queued posts that did not run in time and registrations destroyed from
    // now on find their weak reference expired and leave the centre alone.
    // A post or a removal already running holds a strong reference taken
    // from it, for as long as the call lasts.
    std::weak_ptr<NotificationCenter> running = release_self();
    for (int check = 0; check < kRunningChecks && running.use_count() > 0; ++check)
        sleeper_(kRunningPause);
}

NotificationCenter::UseReference NotificationCenter::acquire() const
{
    counters_->inFlight.fetch_add(1);
    if (counters_->closing.load() != 0) {
        counters_->inFlight.fetch_sub(1);
        return nullptr;
    }
    // The reference counts back on the shared counters, never on the centre,
    // so that releasing it late touches nothing that the centre owned.
    return UseReference(const_cast<NotificationCenter*>(this),
                        [counters = counters_](NotificationCenter*) noexcept { counters->inFlight.fetch_sub(1); });
}

NotificationCenter::Registration NotificationCenter::addObserver(const std::string& name, Observer observer)
{
    if (name.empty() || !observer)
        throw std::invalid_argument(kEmptyObserverText);
    std::uint64_t token = 0;
    {
        std::unique_lock lock(mutex_);
        auto& list = table_[name];
        token = ++lastToken_;
        try {
            list.push_back(Entry{token, std::move(observer)});
        } catch (...) {
            if (list.empty())
                table_.erase(name);
            throw;
        }
    }
    return Registration(weak_from_this(), name, token);
}

NotificationCenter::Registration NotificationCenter::observe(const std::string& name, PayloadObserver observer)
{
    // An empty function still registers; calling it raises
    // std::bad_function_call, which post traces like any observer failure.
    return addObserver(name, [observer = std::move(observer)](const std::string&, const std::any& payload) {
        observer(payload);
    });
}

void NotificationCenter::post(const std::string& name, const std::any& payload)
{
    if (name.empty())
        throw std::invalid_argument(kEmptyNotificationText);
    std::vector<Entry> observers;
    try {
        std::shared_lock lock(mutex_);
        if (auto it = table_.find(name); it != table_.end())
            observers = it->second;
    } catch (const std::exception&) {
        return; // no copy, nobody to call
    }
    for (const Entry& entry : observers) {
        try {
            entry.observer(name, payload);
        } catch (const std::exception& e) {
            if (auto log = KT::trace::global_logger())
                log->write(KT::trace::subsystems::note, 0, 1, "%s observer exception: %s", name, e.what());
        }
    }
}

void NotificationCenter::notify(KT::async::queue& queue, const std::string& name, std::any payload, bool wait) const
{
    UseReference caller = acquire();
    if (!caller)
        return;
    UseReference queued = acquire();
    if (!queued)
        return;
    // The task reaches the centre through a weak reference: a task that runs
    // after the centre is gone posts nothing.
    std::weak_ptr<NotificationCenter> centre = const_cast<NotificationCenter*>(this)->weak_from_this();
    std::packaged_task<void()> task(
        [queued = std::move(queued), centre = std::move(centre), name, payload = std::move(payload)]() {
            const std::any copy = payload;
            if (auto target = centre.lock())
                target->post(name, copy);
        });
    std::future<void> done;
    if (wait)
        done = task.get_future();
    queue.async(std::move(task));
    if (task.valid()) {
        // Refused: the task is still ours and will never run, so its future
        // would only be settled by the task's destruction. Do not wait on it.
        return;
    }
    if (wait)
        done.get();
}

void NotificationCenter::removeObserver(Registration& registration)
{
    std::shared_ptr<NotificationCenter> centre = registration.centre_.lock();
    if (!centre || registration.name_.empty() || registration.token_ == 0)
        return;
    if (centre.get() != this) {
        centre->removeObserver(registration);
        return;
    }
    // Destroyed after the lock is released: an observer's captures may
    // themselves hold registrations of this centre.
    Observer removed;
    std::unique_lock<std::shared_timed_mutex> lock(mutex_, std::defer_lock);
    try {
        lock.lock();
    } catch (const std::exception& e) {
        KT::print_exception(e, 24);
        return;
    } catch (...) {
        KT::print_unknown_exception(24);
        return;
    }
    if (auto it = table_.find(registration.name_); it != table_.end()) {
        auto& list = it->second;
        auto entry = std::find_if(list.begin(), list.end(),
                                  [&](const Entry& e) { return e.token == registration.token_; });
        if (entry != list.end()) {
            removed = std::move(entry->observer);
            list.erase(entry);
        }
        if (list.empty())
            table_.erase(it);
    }
    registration.centre_.reset();
    registration.token_ = 0;
    lock.unlock();
}

} // namespace KT
