#include "base/system_idle.h"

#include <pthread.h>
#include <time.h>

#include <cmath>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/foundation_extensions.h"
#include "platform/dbus/bus.h"
#include "platform/dbus/well_known.h"

#include <dlfcn.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <mutex>
#include "platform/foundation/timer.h"
#include "platform/foundation/value.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

constexpr std::uint16_t kUact = KT::trace::subsystems::uact;
constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

template <class... Args>
void trace(std::uint16_t event, std::uint8_t level, const char* format, const Args&... args)
{
    if (auto log = KT::trace::global_logger())
        log->write(kUact, event, level, format, args...);
}

void declare_events()
{
    KT::trace::declare_event(kUact, 1, "tap_on");
    KT::trace::declare_event(kUact, 2, "tap_off");
    KT::trace::declare_event(kUact, 3, "will_act");
    KT::trace::declare_event(kUact, 4, "did_act");
    KT::trace::declare_event(kUact, 5, "did_idle");
    KT::trace::declare_event(kUact, 6, "no_idle");
}

ns::Clock::duration period_of(std::uint64_t interval)
{
    return ns::fromSeconds(static_cast<double>(interval) + 1.0);
}

// The X server's screen-saver extension through xcb, loaded when first
// needed so that nothing here links X (the root daemon and the command-line
// tools share this library). xcb, unlike Xlib, reports a lost server as an
// error instead of ending the process. One short connection per question:
// no state to share between the threads that ask.
class X11IdleQuery {
public:
    // Milliseconds since the last input the X server saw on its first
    // screen; nullopt without DISPLAY, without the libraries, the server or
    // its extension.
    std::optional<std::int64_t> idleMilliseconds()
    {
        const char* display = std::getenv("DISPLAY");
        if (!display || !*display || !load())
            return std::nullopt;
        int screen = 0;
        xcb_connection_t* c = connect_(display, &screen);
        if (!c)
            return std::nullopt;
        std::optional<std::int64_t> idle;
        if (has_error_(c) == 0) {
            xcb_screen_iterator_t roots = roots_iterator_(get_setup_(c));
            if (roots.rem > 0 && roots.data) {
                const auto cookie = query_(c, roots.data->root);
                xcb_generic_error_t* error = nullptr;
                if (auto* reply = query_reply_(c, cookie, &error)) {
                    idle = reply->ms_since_user_input;
                    std::free(reply);
                }
                std::free(error);
            }
        }
        disconnect_(c);
        return idle;
    }

private:
    bool load()
    {
        std::call_once(once_, [this] {
            void* xcb = ::dlopen("libxcb.so.1", RTLD_NOW | RTLD_LOCAL);
            void* saver = xcb ? ::dlopen("libxcb-screensaver.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
            if (!saver)
                return;
            connect_ = reinterpret_cast<decltype(&xcb_connect)>(::dlsym(xcb, "xcb_connect"));
            has_error_ = reinterpret_cast<decltype(&xcb_connection_has_error)>(::dlsym(xcb, "xcb_connection_has_error"));
            disconnect_ = reinterpret_cast<decltype(&xcb_disconnect)>(::dlsym(xcb, "xcb_disconnect"));
            get_setup_ = reinterpret_cast<decltype(&xcb_get_setup)>(::dlsym(xcb, "xcb_get_setup"));
            roots_iterator_ =
                reinterpret_cast<decltype(&xcb_setup_roots_iterator)>(::dlsym(xcb, "xcb_setup_roots_iterator"));
            query_ = reinterpret_cast<decltype(&xcb_screensaver_query_info)>(
                ::dlsym(saver, "xcb_screensaver_query_info"));
            query_reply_ = reinterpret_cast<decltype(&xcb_screensaver_query_info_reply)>(
                ::dlsym(saver, "xcb_screensaver_query_info_reply"));
            loaded_ = connect_ && has_error_ && disconnect_ && get_setup_ && roots_iterator_ && query_ && query_reply_;
        });
        return loaded_;
    }

    std::once_flag once_;
    bool loaded_ = false;
    decltype(&xcb_connect) connect_ = nullptr;
    decltype(&xcb_connection_has_error) has_error_ = nullptr;
    decltype(&xcb_disconnect) disconnect_ = nullptr;
    decltype(&xcb_get_setup) get_setup_ = nullptr;
    decltype(&xcb_setup_roots_iterator) roots_iterator_ = nullptr;
    decltype(&xcb_screensaver_query_info) query_ = nullptr;
    decltype(&xcb_screensaver_query_info_reply) query_reply_ = nullptr;
};

// Asks, in order, the desktop's idle monitor (GNOME's), the freedesktop
// screen saver's session idle time (both on the session bus), the X
// server's screen-saver extension, and logind's idle hint (system bus); the
// first that answers gives the answer. A
// service that is not there is skipped at once by the bus; one that does
// not answer within kAskLimit counts as unknown for this question. The
// calls run on the connections' own threads; the caller only waits for
// their answers, at most kAskLimit each.
class DbusIdleTimeSource final : public KTIdleTimeSource {
public:
    static constexpr std::chrono::milliseconds kAskLimit{300};

    DbusIdleTimeSource(std::shared_ptr<dbus::Connection> session, std::shared_ptr<dbus::Connection> system,
                       bool useX11, std::chrono::steady_clock::duration recheck)
        : session_(std::move(session)), system_(std::move(system)), useX11_(useX11), recheck_(recheck)
    {
    }

    std::optional<std::int64_t> idleNanoseconds() override
    {
        // The service that answered last, alone, while it answers and the
        // order was last gone through within `recheck_`.
        const auto now = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex_);
        if (answered_ != Service::none && now - wholeOrderAt_ < recheck_) {
            const Service last = answered_;
            lock.unlock();
            if (auto idle = ask(last))
                return idle;
            lock.lock();
        }
        wholeOrderAt_ = now;
        answered_ = Service::none;
        lock.unlock();
        for (const Service service : {Service::mutter, Service::screenSaver, Service::x11, Service::logind}) {
            if (auto idle = ask(service)) {
                std::lock_guard relock(mutex_);
                answered_ = service;
                return idle;
            }
        }
        return std::nullopt;
    }

private:
    enum class Service { none, mutter, screenSaver, x11, logind };

    std::optional<std::int64_t> ask(Service service)
    {
        switch (service) {
        case Service::mutter:
            return session_ ? fromMutter() : std::nullopt;
        case Service::screenSaver:
            return session_ ? fromScreenSaver() : std::nullopt;
        case Service::x11:
            if (useX11_)
                if (const auto ms = x11_.idleMilliseconds())
                    return *ms * 1'000'000;
            return std::nullopt;
        case Service::logind:
            return system_ ? fromLogind() : std::nullopt;
        case Service::none:
            break;
        }
        return std::nullopt;
    }

    static std::optional<std::int64_t> milliseconds(const dbus::Reply& r)
    {
        if (!r.ok() || r.arguments.size() != 1)
            return std::nullopt;
        const auto ms = r.arguments[0].asUInt64();
        if (!ms)
            return std::nullopt;
        return *ms > static_cast<std::uint64_t>(INT64_MAX / 1'000'000) ? INT64_MAX
                                                                       : static_cast<std::int64_t>(*ms) * 1'000'000;
    }

    std::optional<std::int64_t> fromMutter()
    {
        return milliseconds(session_->call({"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core",
                                            "org.gnome.Mutter.IdleMonitor", "GetIdletime", {}, kAskLimit}));
    }

    // Implementations disagree on the unit (the published interface says
    // seconds, the most common desktop answers milliseconds). Reading it as
    // milliseconds can only make the user look more present than he is,
    // never start idle work while he is at the machine.
    std::optional<std::int64_t> fromScreenSaver()
    {
        return milliseconds(session_->call({dbus::names::kScreenSaver, dbus::names::kScreenSaverPath,
                                            dbus::names::kScreenSaver, "GetSessionIdleTime", {}, kAskLimit}));
    }

    std::optional<std::int64_t> fromLogind()
    {
        using dbus::names::kLogind;
        using dbus::names::kLogindManager;
        using dbus::names::kLogindPath;
        const dbus::Reply hint = system_->getProperty(kLogind, kLogindPath, kLogindManager, "IdleHint", kAskLimit);
        if (!hint.ok())
            return std::nullopt;
        const auto idle = hint.arguments[0].asBool();
        if (!idle)
            return std::nullopt;
        if (!*idle)
            return 0;
        const dbus::Reply since = system_->getProperty(kLogind, kLogindPath, kLogindManager, "IdleSinceHintMonotonic", kAskLimit);
        if (!since.ok())
            return std::nullopt;
        const auto since_us = since.arguments[0].asUInt64();
        if (!since_us)
            return std::nullopt;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const std::int64_t now_us = static_cast<std::int64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
        return KT::detail::logind_idle_nanoseconds(true, *since_us, now_us);
    }

    const std::shared_ptr<dbus::Connection> session_;
    const std::shared_ptr<dbus::Connection> system_;
    const bool useX11_;
    const std::chrono::steady_clock::duration recheck_;
    X11IdleQuery x11_;
    std::mutex mutex_;
    Service answered_ = Service::none;
    std::chrono::steady_clock::time_point wholeOrderAt_{};
};

} // namespace

// --- sources -------------------------------------------------------------------------

std::shared_ptr<KTIdleTimeSource> KTIdleTimeSource::system()
{
    static const auto source = fromBuses(dbus::Connection::shared(dbus::BusKind::session),
                                         dbus::Connection::shared(dbus::BusKind::system), true);
    return source;
}

std::shared_ptr<KTIdleTimeSource> KTIdleTimeSource::fromBuses(std::shared_ptr<dbus::Connection> session,
                                                              std::shared_ptr<dbus::Connection> system, bool useX11,
                                                              std::chrono::steady_clock::duration recheck)
{
    return std::make_shared<DbusIdleTimeSource>(std::move(session), std::move(system), useX11, recheck);
}

namespace KT::detail {

std::optional<std::int64_t> logind_idle_nanoseconds(bool idleHint, std::uint64_t idleSinceMonotonicUs,
                                                    std::int64_t nowMicroseconds)
{
    if (!idleHint)
        return 0;
    if (idleSinceMonotonicUs == 0 || idleSinceMonotonicUs > static_cast<std::uint64_t>(nowMicroseconds))
        return std::nullopt;
    const std::int64_t idle_us = nowMicroseconds - static_cast<std::int64_t>(idleSinceMonotonicUs);
    if (idle_us > INT64_MAX / 1000)
        return INT64_MAX;
    return idle_us * 1000;
}

} // namespace KT::detail

// --- the poll tap ---------------------------------------------------------------------

// A repeating timer on the tap loop that is either polling (every 0.85 s)
// or asleep far in the future. Enabled from the main thread, disabled from
// the tap's own thread: both only move the timer's next fire date.
class KTSystemIdle::PollTap {
public:
    explicit PollTap(std::shared_ptr<ns::Timer> timer, std::shared_ptr<ns::Clock> clock)
        : timer_(std::move(timer)), clock_(std::move(clock))
    {
    }
    ~PollTap() { invalidate(); }

    void enable()
    {
        if (!active_.exchange(true)) {
            timer_->setFireDate(ns::addSaturating(clock_->now(), kPollPeriod));
        }
    }
    void disable()
    {
        if (active_.exchange(false)) {
            timer_->setFireDate(ns::addSaturating(clock_->now(), kSleepDistance));
        }
    }
    bool isActive() const { return active_.load(); }
    bool isValid() const { return timer_ && timer_->isValid(); }
    void schedule(ns::RunLoop& loop) { loop.addTimer(timer_); }
    void invalidate()
    {
        if (timer_)
            timer_->invalidate();
    }

private:
    std::shared_ptr<ns::Timer> timer_;
    std::shared_ptr<ns::Clock> clock_;
    std::atomic<bool> active_{true};
};

// --- the monitor ----------------------------------------------------------------------

KTSystemIdle::KTSystemIdle(Environment environment) : env_(std::move(environment))
{
    if (!env_.idleTime)
        env_.idleTime = KTIdleTimeSource::system();
    if (!env_.mainLoop)
        env_.mainLoop = ns::RunLoop::main();
    if (!env_.center)
        env_.center = &ns::NotificationCenter::defaultCenter();
}

std::shared_ptr<KTSystemIdle> KTSystemIdle::create(Environment environment)
{
    std::shared_ptr<KTSystemIdle> monitor(new KTSystemIdle(std::move(environment)));
    monitor->start();
    return monitor;
}

std::shared_ptr<KTSystemIdle> KTSystemIdle::create() { return create(Environment{}); }

KTSystemIdle& KTSystemIdle::shared()
{
    static KTSystemIdle* const monitor = [] {
        declare_events();
        // Kept for the life of the process: its thread and timers refer to it.
        return new std::shared_ptr<KTSystemIdle>(create());
    }()->get();
    return *monitor;
}

void KTSystemIdle::start()
{
    const std::weak_ptr<KTSystemIdle> weak = weak_from_this();
    const std::shared_ptr<ns::Clock> clock = env_.mainLoop->clock();

    tapLoop_ = env_.tapLoop;
    bool own_thread = false;
    if (!tapLoop_) {
        tapLoop_ = ns::RunLoop::create(clock);
        own_thread = true;
    }

    // The tap exists and is scheduled before any registration can ask for
    // it; it starts asleep, as the user counts as active until an interval
    // is reached.
    auto timer = ns::Timer::create(ns::addSaturating(clock->now(), kPollPeriod), kPollPeriod, true,
                                   [weak](ns::Timer&) {
                                       if (auto self = weak.lock())
                                           self->pollTapFired();
                                   });
    timer->setTolerance(ns::Clock::duration::zero());
    tap_ = std::make_shared<PollTap>(timer, clock);
    tap_->disable();

    if (own_thread) {
        try {
            monitorThread_ = std::thread([loop = tapLoop_] {
                ::pthread_setname_np(::pthread_self(), "kt.userActMon");
                trace(0, 6, "using poll tap");
                trace(0, 6, "run start");
                loop->run();
                trace(0, 6, "run exit");
            });
        } catch (const std::system_error&) {
            // Without a thread of its own the tap polls from the main loop,
            // so that the return of activity is still seen.
            trace(0, 1, "failed to create timer tap");
            tapLoop_ = env_.mainLoop;
        }
    }
    tap_->schedule(*tapLoop_);
}

KTSystemIdle::~KTSystemIdle()
{
    std::map<std::uint64_t, std::shared_ptr<ns::Timer>> timers;
    {
        std::lock_guard lock(mutex_);
        timers.swap(timers_);
    }
    for (auto& [interval, timer] : timers)
        timer->invalidate();
    if (tap_)
        tap_->invalidate();
    if (monitorThread_.joinable()) {
        tapLoop_->stop();
        // The last reference can go on the monitor's own thread (a poll that
        // held the monitor while its owner let go); a thread cannot join
        // itself, and its loop ends on its own once stopped.
        if (monitorThread_.get_id() == std::this_thread::get_id())
            monitorThread_.detach();
        else
            monitorThread_.join();
    }
}

bool KTSystemIdle::hasSystemBeenIdleFor(double seconds)
{
    return hasSystemBeenIdleFor(seconds, *KTIdleTimeSource::system());
}

bool KTSystemIdle::hasSystemBeenIdleFor(double seconds, KTIdleTimeSource& source)
{
    const std::int64_t idle = source.idleNanoseconds().value_or(0);
    const double threshold = (seconds - 0.000001) * 1e9;
    if (!(threshold < 9.2e18))  // NaN, or more than any idle time
        return false;
    if (threshold <= -9.2e18)
        return true;
    return idle >= static_cast<std::int64_t>(threshold);
}

std::uint64_t KTSystemIdle::intervalForSeconds(double seconds)
{
    // The comparison is written so that NaN fails it too; intervals past the
    // 64-bit range have no whole-number value.
    if (!(seconds >= 0.999999999) || !(seconds < 1.8e19))
        throw std::invalid_argument("Idle detection requires an interval of at least 1 second.");
    return static_cast<std::uint64_t>(std::llround(std::min(seconds, 9.0e18)));
}

std::optional<std::uint64_t> KTSystemIdle::intervalOfNotification(const ns::Notification& notification)
{
    if (notification.name() != KTSystemDidIdleNotification)
        return std::nullopt;
    const auto value = notification.objectAs<ns::Value>();
    return value ? value->uint64() : std::nullopt;
}

std::int64_t KTSystemIdle::idleNanoseconds() const { return env_.idleTime->idleNanoseconds().value_or(0); }

std::uint64_t KTSystemIdle::registerInterval(double seconds)
{
    const std::uint64_t interval = intervalForSeconds(seconds);
    trace(0, 6, "add observer: %@", ns::Value(interval));

    std::shared_ptr<ns::Timer> timer;
    {
        std::lock_guard lock(mutex_);
        if (registrations_[interval]++ != 0)
            return interval;
        // A new first registration hears an idle period already under way.
        told_.erase(interval);
        const ns::Clock::time_point first = ns::addSaturating(env_.mainLoop->clock()->now(), period_of(interval));
        if (auto lingering = timers_.find(interval); lingering != timers_.end()) {
            // The timer of an earlier registration that has not yet noticed
            // it lost its last one: take it over instead of running two
            // timers, which would post the interval twice.
            timer = lingering->second;
            timer->setFireDate(first);
        } else {
            const std::weak_ptr<KTSystemIdle> weak = weak_from_this();
            timer = ns::Timer::create(first, period_of(interval), true, [weak, interval](ns::Timer& t) {
                if (auto self = weak.lock())
                    self->intervalTimerFired(t, interval);
            });
            timer->setTolerance(ns::fromSeconds(NSTimer::defaultToleranceForTimerInterval(static_cast<double>(interval))));
            env_.mainLoop->addTimer(timer);
            timers_[interval] = timer;
        }
    }

    // When the user is already idle that long, say so now rather than
    // after a whole period.
    askForInterval(timer, interval, true);
    return interval;
}

void KTSystemIdle::unregisterInterval(double seconds)
{
    trace(0, 6, "rem observer: %u",
          static_cast<unsigned>(seconds >= 0 && seconds < 4294967296.0 ? seconds : 0));
    std::uint64_t interval = 0;
    try {
        interval = intervalForSeconds(seconds);
    } catch (const std::invalid_argument&) {
        return;  // no such interval can have been registered
    }
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(interval);
    if (it != registrations_.end() && --it->second == 0)
        registrations_.erase(it);
}

ns::NotificationCenter::ObserverToken KTSystemIdle::addObserver(ns::Queue* queue, ns::NotificationCenter::Block block,
                                                                double seconds)
{
    registerInterval(seconds);
    return env_.center->addObserver(KTSystemDidIdleNotification, nullptr, queue, std::move(block));
}

void KTSystemIdle::removeObserver(const ns::NotificationCenter::ObserverToken& token, double seconds)
{
    unregisterInterval(seconds);
    env_.center->removeObserver(token);
}

std::uint64_t KTSystemIdle::registrationCount(std::uint64_t interval) const
{
    std::lock_guard lock(mutex_);
    auto it = registrations_.find(interval);
    return it == registrations_.end() ? 0 : it->second;
}

bool KTSystemIdle::hasTimerForInterval(std::uint64_t interval) const
{
    std::lock_guard lock(mutex_);
    return timers_.count(interval) != 0;
}

bool KTSystemIdle::isPolling() const { return tap_ && tap_->isActive(); }

void KTSystemIdle::askIdleTime(std::function<void(KTSystemIdle&, std::int64_t)> answered)
{
    const std::weak_ptr<KTSystemIdle> weak = weak_from_this();
    tapLoop_->post([weak, answered] {
        const std::shared_ptr<KTSystemIdle> self = weak.lock();
        if (!self)
            return;
        const std::int64_t idle = self->idleNanoseconds();
        self->env_.mainLoop->post([weak, answered, idle] {
            if (auto self = weak.lock())
                answered(*self, idle);
        });
    });
}

void KTSystemIdle::intervalTimerFired(ns::Timer& timer, std::uint64_t interval)
{
    std::shared_ptr<ns::Timer> held;
    {
        std::lock_guard lock(mutex_);
        const auto it = timers_.find(interval);
        if (it == timers_.end() || it->second.get() != &timer)
            return;  // the monitor is going away
        held = it->second;
    }
    askForInterval(held, interval, false);
}

void KTSystemIdle::askForInterval(const std::shared_ptr<ns::Timer>& timer, std::uint64_t interval, bool onlyWhenIdle)
{
    askIdleTime([timer, interval, onlyWhenIdle](KTSystemIdle& self, std::int64_t idle) {
        if (!timer->isValid())
            return;
        if (onlyWhenIdle &&
            idle / kNanosecondsPerSecond < static_cast<std::int64_t>(std::min<std::uint64_t>(interval, INT64_MAX)))
            return;
        if (onlyWhenIdle)
            trace(0, 6, "add observer: user is idle, manual fire");
        self.systemDidIdle(*timer, interval, idle);
    });
}

void KTSystemIdle::systemDidIdle(ns::Timer& timer, std::uint64_t interval, std::int64_t idle)
{
    const std::int64_t needed =
        interval > static_cast<std::uint64_t>(INT64_MAX / kNanosecondsPerSecond)
            ? INT64_MAX
            : static_cast<std::int64_t>(interval) * kNanosecondsPerSecond;
    const ns::Clock::time_point now = env_.mainLoop->clock()->now();
    if (needed > idle) {
        // Not idle long enough. When the user has been away a while, fire
        // again at the very moment the interval will be reached; otherwise
        // the timer keeps to its period.
        if (idle > kNanosecondsPerSecond)
            timer.setFireDate(ns::addSaturating(now, ns::Clock::duration(needed - idle)));
        return;
    }

    bool alreadyTold = false;
    {
        // A registration's answer and the timer's can both find the same
        // idle period: it is told once.
        std::lock_guard lock(mutex_);
        alreadyTold = told_.count(interval) != 0;
    }
    if (alreadyTold) {
        timer.setFireDate(ns::addSaturating(now, kSleepDistance));
        return;
    }

    trace(5, 7, "%.0f", static_cast<double>(interval));
    const bool was_idle = idle_.exchange(true);
    std::uint64_t count = 0;
    {
        std::lock_guard lock(mutex_);
        auto it = registrations_.find(interval);
        count = it == registrations_.end() ? 0 : it->second;
        if (count > 0)
            told_.insert(interval);
        if (count == 0) {
            auto t = timers_.find(interval);
            if (t != timers_.end() && t->second.get() == &timer)
                timers_.erase(t);
        }
    }
    timer.setFireDate(ns::addSaturating(now, kSleepDistance));
    if (!was_idle)
        tap_->enable();
    if (count > 0) {
        env_.center->post(ns::Notification(KTSystemDidIdleNotification,
                                           std::make_shared<const ns::Value>(ns::Value(interval))));
    } else {
        timer.invalidate();
    }
}

void KTSystemIdle::pollTapFired()
{
    if (idleNanoseconds() > 999'999'999)
        return;  // still away
    if (!idle_.exchange(false))
        return;
    tap_->disable();
    const std::weak_ptr<KTSystemIdle> weak = weak_from_this();
    env_.mainLoop->post([weak] {
        if (auto self = weak.lock())
            self->systemDidActivate();
    });
}

void KTSystemIdle::systemDidActivate()
{
    trace(4, 7, "");
    std::vector<std::shared_ptr<ns::Timer>> timers;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [interval, timer] : timers_)
            timers.push_back(timer);
        told_.clear();
    }
    const ns::Clock::time_point now = env_.mainLoop->clock()->now();
    for (const auto& timer : timers)
        timer->setFireDate(ns::addSaturating(now, timer->interval()));
    env_.center->post(ns::Notification(KTSystemDidActivateNotification));
}

// --- category -------------------------------------------------------------------------

namespace NSNotificationCenter {

ns::NotificationCenter::ObserverToken addObserver(ns::NotificationCenter& center, ns::Queue* queue,
                                                  ns::NotificationCenter::Block block, double whenSystemHasBeenIdleFor)
{
    KTSystemIdle::shared().registerInterval(whenSystemHasBeenIdleFor);
    return center.addObserver(KTSystemDidIdleNotification, nullptr, queue, std::move(block));
}

void removeObserver(ns::NotificationCenter& center, const ns::NotificationCenter::ObserverToken& token,
                    double idleSeconds)
{
    KTSystemIdle::shared().unregisterInterval(idleSeconds);
    center.removeObserver(token);
}

} // namespace NSNotificationCenter
