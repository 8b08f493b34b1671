/*
 * Waits by dispatching events until a monotonic deadline passes or the caller's predicate answers
 * true. With a Qt application it processes Qt events, and a timer restarted on each round wakes
 * the blocking call at the deadline; without one it steps the current run loop against that loop's
 * own clock.
 */
#include "platform/qt/application_extensions.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <climits>

#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"
#include "platform/qt/qt_run_loop.h"

namespace ns {

void waitInEventLoopFor(double seconds, const std::function<bool()>& until)
{
    if (!(seconds > 0)) return; // also NaN
    if (until && until()) return;
    auto* app = QCoreApplication::instance();
    if (!app) {
        auto loop = RunLoop::current();
        const Clock::time_point limit = addSaturating(loop->clock()->now(), fromSeconds(seconds));
        while (loop->clock()->now() < limit) {
            // A stopped loop ends the wait even with time left.
            if (loop->runOnce(limit) == RunLoop::RunResult::Stopped) return;
            if (until && until()) return;
        }
        return;
    }
    auto steadyNow = [] { return std::chrono::time_point_cast<Clock::duration>(std::chrono::steady_clock::now()); };
    const Clock::time_point deadline = addSaturating(steadyNow(), fromSeconds(seconds));
    // Its expiry is an event of its own, so the wait below never outlasts
    // the moment.
    QtEventWaitScope ownWait;
    QTimer wakeUp;
    wakeUp.setSingleShot(true);
    wakeUp.setTimerType(Qt::PreciseTimer);
    for (;;) {
        const Clock::time_point now = steadyNow();
        if (now >= deadline) return;
        // Rounded up: 0.4 ms left becomes 1 ms, where truncation would start a 0 ms timer and spin
        // until the deadline.
        const long long ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        wakeUp.start(static_cast<int>(ms > INT_MAX ? INT_MAX : ms));
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (until && until()) return;
    }
}

} // namespace ns
