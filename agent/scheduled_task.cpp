/*
 * Decides when a repeating task may run again and keeps the text about it fresh. The run date is
 * loaded from the task's persistent values, tested by canRun, and moved and stored when a command
 * of the current run ends. Separately, a one-shot timer and two system notifications prompt
 * observers to read the text again, since its wording depends on the current day. Times come from
 * the clock of one shared run loop, and the callbacks hold weak pointers, so they do not keep a
 * task alive between firings.
 */
#include "agent/scheduled_task.h"

#include <chrono>
#include <mutex>

#include "appframework/power.h"
#include "platform/foundation/date_formatter.h"
#include "platform/foundation/timer.h"
#include "tasks/task_text.h"

namespace {

std::mutex loopMutex;
std::shared_ptr<ns::RunLoop> loopOverride;

// Three days: from this far ahead the text gives the date alone.
constexpr double kDateOnlyDistance = 259200;
constexpr double kVerySoon = 900;
constexpr double kSoon = 3600;
// The refresh fires this long after midnight, give or take the tolerance.
constexpr double kAfterMidnight = 5;
// Smaller than kAfterMidnight: a refresh 4 s early still comes at 00:00:01, after the day has
// changed.
constexpr auto kRefreshTolerance = std::chrono::seconds(4);

// The one formatter of every scheduled task (main thread only).
ns::DateFormatter& sharedFormatter()
{
    static ns::DateFormatter formatter;
    return formatter;
}

// As a date prints in a description: UTC, to the second.
std::string dateDescription(const std::optional<ns::Date>& date)
{
    return date ? ns::Value(*date).description() : "(null)";
}

} // namespace

void VLScheduledTask::setScheduleLoop(std::shared_ptr<ns::RunLoop> loop)
{
    std::lock_guard lock(loopMutex);
    loopOverride = std::move(loop);
}

std::shared_ptr<ns::RunLoop> VLScheduledTask::scheduleLoop()
{
    {
        std::lock_guard lock(loopMutex);
        if (loopOverride) return loopOverride;
    }
    return ns::RunLoop::main();
}

ns::Date VLScheduledTask::now()
{
    const auto wall = scheduleLoop()->clock()->wallNow().time_since_epoch();
    return ns::Date::fromUnixTime(std::chrono::duration<double>(wall).count());
}

VLScheduledTask::~VLScheduledTask() { invalidateTickleTimer(); }

void VLScheduledTask::commonInit()
{
    VLTask::commonInit(); // loads the stored date for a media task
    auto& center = ns::NotificationCenter::defaultCenter();
    // weak_from_this is empty until a shared_ptr owns the task, so this setup cannot move into a
    // constructor.
    const std::weak_ptr<VLTask> weak = weak_from_this();
    for (const char* name : {VLSystemTimeZoneDidChangeNotification, KTPowerDidWakeNotification})
        observers_.push_back(center.addObserver(name, nullptr, nullptr, [weak](const ns::Notification&) {
            if (auto task = std::static_pointer_cast<VLScheduledTask>(weak.lock())) task->resetTickleTimer(true);
        }));
    resetTickleTimer(false);
}

void VLScheduledTask::willTerminate()
{
    invalidateTickleTimer();
    VLTask::willTerminate();
}

// --- the date -----------------------------------------------------------------

void VLScheduledTask::storeRunDate()
{
    if (runDate_) setPersistentValue(runDate_->timeIntervalSinceReferenceDate(), scheduleKeyForClass(className()));
}

void VLScheduledTask::rescheduleRunAfterInterval(double seconds)
{
    runDate_ = now().addingTimeInterval(seconds);
    storeRunDate();
    postNotification(VLTaskProgressUpdate);
}

bool VLScheduledTask::canRun() const
{
    if (!runDate_) runDate_ = distantPast();
    if (!VLTask::canRun()) return false;
    return now() >= *runDate_;
}

void VLScheduledTask::endAsyncCommand(const ns::Dict& result)
{
    // Only the end of this run's command moves the date: a late report of
    // another run (or of no run) leaves it.
    const bool ofThisRun = (flags() & vltask::kRunning) && !reportIsForAnotherRun(result);
    // With a run interval of 86400 an error waits min(86400, 43200) = 43200 s; with 3600 it waits
    // 3600 s, so the default error interval never lengthens the wait.
    if (ofThisRun && runInterval() > 0) {
        const bool failed = !result.get("error").stringValue().empty();
        rescheduleRunAfterInterval(failed ? std::min(runInterval(), errorRunInterval()) : runInterval());
    }
    VLTask::endAsyncCommand(result);
}

void VLScheduledTask::persistenceChanged()
{
    if (!running()) {
        runDate_.reset();
        const ns::Value stored = persistentValueForKey(scheduleKeyForClass(className()));
        // A missing or non-numeric value becomes the distant past, which makes the date test in
        // canRun pass.
        runDate_ = stored.isNumber() ? ns::Date(stored.doubleValue()) : distantPast();
    }
    VLTask::persistenceChanged();
}

// --- texts ----------------------------------------------------------------------

std::string VLScheduledTask::progressDescription() const
{
    if (running()) return {};
    using Style = ns::DateFormatter::Style;
    ns::DateFormatter& formatter = sharedFormatter();
    // The formatter is shared and the branches below switch styles off, so both are set afresh on
    // each call.
    formatter.setDateStyle(Style::longStyle);
    formatter.setTimeStyle(Style::shortStyle);
    const ns::Date current = now();
    std::string text;
    if (!runDate_ || *runDate_ < current) {
        text = VLLocalized("Scheduled to run as soon as possible.");
    } else {
        const ns::Date date = *runDate_;
        const double x = date.timeIntervalSince(current);
        // Midnight at the start of the day after tomorrow. On Monday at 10:00 this is Wednesday
        // 00:00: Wednesday 09:00 prints date and time, while Thursday 10:00 is 259200 s away and
        // prints the date alone.
        const ns::Date boundary = ns::startOfDay(current, 2);
        if (date >= boundary) {
            if (x >= kDateOnlyDistance) formatter.setTimeStyle(Style::none);
            text = VLFormat(VLLocalized("Scheduled to run on %@."), {formatter.stringFromDate(date)});
        } else if (x <= kVerySoon) {
            text = VLLocalized("Scheduled to run very soon.");
        } else if (x <= kSoon) {
            // Nearness is tested before the day, so at 23:50 a run due at 00:10 reads "soon" and
            // not "tomorrow".
            text = VLLocalized("Scheduled to run soon.");
        } else {
            formatter.setDateStyle(Style::none);
            // The date lies before the boundary, so its day starts after now only if that day is
            // tomorrow.
            const char* form = ns::startOfDay(date) > current ? "Scheduled to run tomorrow at %@."
                                                              : "Scheduled to run today at %@.";
            text = VLFormat(VLLocalized(form), {formatter.stringFromDate(date)});
        }
    }
    // The store is read, not changed: the identifier is only cached.
    auto& self = const_cast<VLScheduledTask&>(*this);
    const std::string lastRan = VLLastRanDescription(self.lastRanDate(), current);
    if (!lastRan.empty()) text += "\n" + lastRan;
    return text;
}

std::string VLScheduledTask::description() const { return VLTask::description() + ", @ " + dateDescription(runDate_); }

// --- the refresh timer --------------------------------------------------------------

void VLScheduledTask::tickleProgressObservers()
{
    if (!running() && runDate_) postNotification(VLTaskProgressUpdate);
    // False, because the update was posted just above; true would post it twice.
    resetTickleTimer(false);
}

void VLScheduledTask::resetTickleTimer(bool tickle)
{
    if (tickle) {
        // tickleProgressObservers arms the timer again.
        if (!running() && runDate_) postNotification(VLTaskProgressUpdate);
    }
    if (tickleTimer_) tickleTimer_->invalidate();
    tickleTimer_.reset();
    const auto loop = scheduleLoop();
    const ns::Date current = now();
    // At 22:00:00, on a night without a clock change, this is 00:00:05, 7205 s ahead. That
    // distance in wall time is added to the loop clock's now(), so the timer has to be armed again
    // after a wake or a time zone change.
    const ns::Date fire = ns::startOfDay(current, 1).addingTimeInterval(kAfterMidnight);
    tickleDate_ = fire;
    const std::weak_ptr<VLTask> weak = weak_from_this();
    tickleTimer_ = ns::Timer::create(
        ns::addSaturating(loop->clock()->now(), ns::fromSeconds(fire.timeIntervalSince(current))), {}, false,
        [weak](ns::Timer&) {
            if (auto task = std::static_pointer_cast<VLScheduledTask>(weak.lock())) {
                // Dropped first, so that resetTickleTimer does not invalidate the timer whose
                // callback is running.
                task->tickleTimer_.reset();
                task->tickleProgressObservers();
            }
        });
    tickleTimer_->setTolerance(kRefreshTolerance);
    tickleTimer_->schedule(*loop);
}

// Also removes the observers, so a later wake or zone change cannot arm the timer again. Both
// willTerminate and the destructor call this; a second pass finds nothing left to release.
void VLScheduledTask::invalidateTickleTimer()
{
    if (tickleTimer_) tickleTimer_->invalidate();
    tickleTimer_.reset();
    tickleDate_.reset();
    for (const auto& token : observers_) ns::NotificationCenter::defaultCenter().removeObserver(token);
    observers_.clear();
}

std::optional<ns::Date> VLScheduledTask::refreshDate() const
{
    if (!tickleTimer_ || !tickleTimer_->isValid()) return std::nullopt;
    return tickleDate_;
}
