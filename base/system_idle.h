// The system idle monitor: tells a program when the user has left the
// machine alone for a number of seconds, and when the user is back.
//
//   auto token = NSNotificationCenter::addObserver(
//       ns::NotificationCenter::defaultCenter(), nullptr,
//       [](const ns::Notification& n) {
//           if (KTSystemIdle::intervalOfNotification(n) == 300) startIdleTasks();
//       },
//       300);
//   auto back = ns::NotificationCenter::defaultCenter().addObserver(
//       KTSystemDidActivateNotification, nullptr, nullptr, [](const ns::Notification&) { pauseIdleTasks(); });
//   ...
//   NSNotificationCenter::removeObserver(ns::NotificationCenter::defaultCenter(), token, 300);
//
// "KTSystemDidIdle" is posted, with the interval in whole seconds as its
// object (an ns::Value), once the user has been idle that long; an observer
// gets the notifications of every registered interval and tells them apart
// by that object. "KTSystemDidActivate" (no object) follows at the first
// sign of activity after an interval was reached. Both are posted on the
// main run loop's thread.
//
// How it watches: one repeating timer per registered interval on the main
// run loop (period interval + 1 s) finds the moment the idle time reaches
// the interval and then sleeps; while the user is idle, a poll tap on the
// monitor's own thread ("kt.userActMon") asks for the idle time every
// 0.85 s to catch the return of activity. Nothing polls while the user is
// active.
//
// The idle time comes from a KTIdleTimeSource. On Linux the system's
// source asks over D-Bus, in process: the session's input idle time where
// the desktop offers it (org.gnome.Mutter.IdleMonitor, then
// org.freedesktop.ScreenSaver, then the X server's screen-saver extension
// on $DISPLAY), logind's IdleHint and
// IdleSinceHintMonotonic last. Where nothing answers (no desktop, no
// logind, a CI machine) the idle time is unknown and counts as zero: the
// user counts as present, so no interval is ever reached and no idle work
// starts on a guess.
//
// Tests build a monitor of their own with KTSystemIdle::create, giving it
// a fake source, a run loop on an ns::ManualClock as the main loop and a
// second loop for the tap, which they run themselves.
#pragma once

#include <chrono>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"

namespace dbus {
class Connection;
}

inline constexpr char KTSystemDidIdleNotification[] = "KTSystemDidIdle";
inline constexpr char KTSystemDidActivateNotification[] = "KTSystemDidActivate";

// Where the time since the last user input comes from. Called from the
// main thread and from the monitor's thread: implementations are
// thread-safe.
class KTIdleTimeSource {
public:
    virtual ~KTIdleTimeSource() = default;

    // Nanoseconds since the last input event of any kind; nullopt when the
    // system cannot tell.
    virtual std::optional<std::int64_t> idleNanoseconds() = 0;

    // The system's source over the user's session bus and the system bus,
    // made on first use and kept.
    static std::shared_ptr<KTIdleTimeSource> system();
    // The same over the given connections; either may be null (that bus
    // is then not asked); useX11 asks the X server of $DISPLAY between the
    // session's services and logind. Each question waits at most 300 ms
    // per service for an answer, on the connections' own threads. The
    // service that answered is asked alone at the next questions (the
    // poll while the user is away asks about once a second); the whole
    // order is gone through again once it fails and at least every
    // `recheck`, so that a service that came later in the session is heard.
    static std::shared_ptr<KTIdleTimeSource> fromBuses(std::shared_ptr<dbus::Connection> session,
                                                       std::shared_ptr<dbus::Connection> system,
                                                       bool useX11 = false,
                                                       std::chrono::steady_clock::duration recheck =
                                                           std::chrono::minutes(1));
};

namespace KT::detail {
// The idle time from the logind manager's IdleHint and
// IdleSinceHintMonotonic, at monotonic time nowMicroseconds: 0 when not
// idle, the time since the hint when idle, nullopt for a hint that is not
// in the past (or not set at all).
std::optional<std::int64_t> logind_idle_nanoseconds(bool idleHint, std::uint64_t idleSinceMonotonicUs,
                                                    std::int64_t nowMicroseconds);
} // namespace KT::detail

class KTSystemIdle : public std::enable_shared_from_this<KTSystemIdle> {
public:
    struct Environment {
        // Default: KTIdleTimeSource::system().
        std::shared_ptr<KTIdleTimeSource> idleTime;
        // Where the interval timers run and the notifications are posted.
        // Default: ns::RunLoop::main().
        std::shared_ptr<ns::RunLoop> mainLoop;
        // Default: the default centre. Must outlive the monitor.
        ns::NotificationCenter* center = nullptr;
        // The poll tap's loop. Null: the monitor makes one on the main loop's
        // clock and runs it on a thread of its own, "kt.userActMon". Given:
        // the caller runs it.
        std::shared_ptr<ns::RunLoop> tapLoop;
    };

    // How often the poll tap asks while the user is idle.
    static constexpr ns::Clock::duration kPollPeriod = std::chrono::milliseconds(850);
    // How far ahead a sleeping timer is put (about 101 years).
    static constexpr ns::Clock::duration kSleepDistance = std::chrono::seconds(3185136000LL);

    // A monitor of its own (tests, or a program that wants another centre).
    static std::shared_ptr<KTSystemIdle> create(Environment environment);
    static std::shared_ptr<KTSystemIdle> create();
    // The process's monitor on the main run loop and the default centre,
    // made on first use and never freed.
    static KTSystemIdle& shared();

    // True when the idle time is at least seconds minus a microsecond. Needs
    // no monitor. Unknown idle time counts as zero.
    static bool hasSystemBeenIdleFor(double seconds);
    static bool hasSystemBeenIdleFor(double seconds, KTIdleTimeSource& source);

    // The interval of a registration: the seconds rounded to the nearest
    // whole number. Fewer than 0.999999999 seconds (or no number at all)
    // raise std::invalid_argument "Idle detection requires an interval of
    // at least 1 second.".
    static std::uint64_t intervalForSeconds(double seconds);
    // The interval that a "KTSystemDidIdle" notification carries.
    static std::optional<std::uint64_t> intervalOfNotification(const ns::Notification& notification);

    // Registers the interval and the observer (name "KTSystemDidIdle", any
    // object) on this monitor's centre. Any thread.
    ns::NotificationCenter::ObserverToken addObserver(ns::Queue* queue, ns::NotificationCenter::Block block,
                                                      double seconds);
    // Drops one registration of the interval and the observer. The
    // interval's timer stays until it next reaches the interval, and goes
    // then when no registration is left.
    void removeObserver(const ns::NotificationCenter::ObserverToken& token, double seconds);

    // The interval part of the two calls above.
    std::uint64_t registerInterval(double seconds);
    void unregisterInterval(double seconds);

    // State, for tests and diagnostics.
    bool isIdle() const { return idle_.load(); }
    std::uint64_t registrationCount(std::uint64_t interval) const;
    bool hasTimerForInterval(std::uint64_t interval) const;
    bool isPolling() const;

    ~KTSystemIdle();
    KTSystemIdle(const KTSystemIdle&) = delete;
    KTSystemIdle& operator=(const KTSystemIdle&) = delete;

private:
    class PollTap;

    explicit KTSystemIdle(Environment environment);
    void start();

    std::int64_t idleNanoseconds() const;
    // Asks the idle time on the tap's loop and hands the answer to
    // `answered` on the main loop: a question may wait on several desktop
    // services in turn, and the main loop never waits for them.
    void askIdleTime(std::function<void(KTSystemIdle&, std::int64_t)> answered);
    void intervalTimerFired(ns::Timer& timer, std::uint64_t interval);
    // Asks the idle time for the interval's timer; `onlyWhenIdle`: a
    // registration's question, which only fires an interval already reached.
    void askForInterval(const std::shared_ptr<ns::Timer>& timer, std::uint64_t interval, bool onlyWhenIdle);
    void systemDidIdle(ns::Timer& timer, std::uint64_t interval, std::int64_t idle);
    void systemDidActivate();
    void pollTapFired();

    Environment env_;
    std::shared_ptr<ns::RunLoop> tapLoop_;
    std::thread monitorThread_;
    std::shared_ptr<PollTap> tap_;

    std::atomic<bool> idle_{false};
    mutable std::mutex mutex_; // guards the maps and told_
    std::map<std::uint64_t, std::uint64_t> registrations_;           // interval -> count
    std::map<std::uint64_t, std::shared_ptr<ns::Timer>> timers_;     // interval -> its timer
    std::set<std::uint64_t> told_;  // intervals posted in the idle period under way
};

// The registration as a category of the notification centre: the
// observer goes on the given centre, the interval on the process's monitor
// (KTSystemIdle::shared()), which posts on the default centre.
namespace NSNotificationCenter {
ns::NotificationCenter::ObserverToken addObserver(ns::NotificationCenter& center, ns::Queue* queue,
                                                  ns::NotificationCenter::Block block, double whenSystemHasBeenIdleFor);
void removeObserver(ns::NotificationCenter& center, const ns::NotificationCenter::ObserverToken& token,
                    double idleSeconds);
} // namespace NSNotificationCenter
