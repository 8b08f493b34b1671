// The helper's idle exit: the helper ends by itself once no message has
// arrived for its idle time T.
//
// A timer on the run loop first checks T after start, then every T/2 (with
// a second of leeway); a check ends the helper when T or more whole seconds
// have passed since the last message arrived. The idle time comes from the
// job's "TimeOut": absent means 10 seconds, an integer value below 2 turns
// the idle exit off.
//
// Time is the run loop's monotonic clock (a test gives the loop a
// ns::ManualClock), so setting the wall clock neither ends the helper early
// nor keeps it alive. An install or uninstall that is still running holds
// the exit off until a later check finds it done.
//
// noteMessage and the operation counter are safe from any thread (messages
// arrive on the handler queue); start and the checks run on the loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/foundation/value.h"

namespace ns {
class RunLoop;
class Timer;
} // namespace ns

class KTHelperIdleExit {
public:
    static constexpr std::int64_t kDefaultIdleSeconds = 10;

    // The idle time of a job dictionary in seconds; nullopt: no idle exit.
    static std::optional<std::int64_t> idleSecondsForJob(const std::optional<ns::Dict>& job);

    // exit runs on the loop's thread when a check finds the helper idle.
    KTHelperIdleExit(std::shared_ptr<ns::RunLoop> loop, std::function<void()> exit);
    ~KTHelperIdleExit();
    KTHelperIdleExit(const KTHelperIdleExit&) = delete;
    KTHelperIdleExit& operator=(const KTHelperIdleExit&) = delete;

    // Takes now as the last activity and schedules the checks; a second
    // start replaces the first.
    void start(std::int64_t idleSeconds);
    void stop();

    // A message arrived now.
    void noteMessage();
    // Whole seconds of the loop's clock at the last message.
    std::int64_t lastMessageSeconds() const { return lastMessage_.load(); }

    // An install or uninstall started or ended.
    void beginOperation() { operations_.fetch_add(1); }
    void endOperation() { operations_.fetch_sub(1); }
    std::int64_t operationsInProgress() const { return operations_.load(); }

    // One check as the timer makes it; true when it called exit.
    bool check();

private:
    std::int64_t nowSeconds() const;

    std::shared_ptr<ns::RunLoop> loop_;
    std::function<void()> exit_;
    std::int64_t idleSeconds_ = 0;
    std::atomic<std::int64_t> lastMessage_{0};
    std::atomic<std::int64_t> operations_{0};
    std::shared_ptr<ns::Timer> timer_;
};
