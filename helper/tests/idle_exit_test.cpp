#include <gtest/gtest.h>

#include <chrono>
#include <cmath>

#include "helper/idle_exit.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/run_loop.h"

namespace {

using namespace std::chrono_literals;

TEST(IdleExit, IdleTimeFromTheJob)
{
    struct Case {
        std::optional<ns::Dict> job;
        std::optional<std::int64_t> seconds;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 10},
        {ns::Dict{}, 10},
        {ns::Dict{{"TimeOut", 30}}, 30},
        {ns::Dict{{"TimeOut", 2}}, 2},
        {ns::Dict{{"TimeOut", 1}}, std::nullopt},
        {ns::Dict{{"TimeOut", 0}}, std::nullopt},
        {ns::Dict{{"TimeOut", -5}}, std::nullopt},
        {ns::Dict{{"TimeOut", "ten"}}, std::nullopt},   // integer value 0
        {ns::Dict{{"TimeOut", "45"}}, 45},              // a numeric text reads as its number
        {ns::Dict{{"TimeOut", 12.9}}, 12},
        {ns::Dict{{"TimeOut", true}}, std::nullopt},    // 1
    };
    for (const auto& c : cases) {
        EXPECT_EQ(KTHelperIdleExit::idleSecondsForJob(c.job), c.seconds)
            << (c.job ? ns::Value(*c.job).description() : std::string("no job"));
    }
}

// The rule, written out independently of the timer: checks at T, T + T/2,
// T + 2*T/2, ...; the first check at which T or more whole seconds have
// passed since the last message (counted in whole seconds of the clock)
// ends the helper. Messages and times are in tenths of a second after the
// start, which is itself 0.3 s past a whole second of the clock.
struct IdleCase {
    const char* name;
    std::int64_t idle;                // T
    std::vector<int> messagesAtTenths; // message arrivals
    std::optional<int> busyFromTenths;  // an operation runs from here ...
    std::optional<int> busyUntilTenths; // ... to here
};

void PrintTo(const IdleCase& c, std::ostream* os)
{
    *os << c.name;
}

std::optional<int> expectedExitTenths(const IdleCase& c, int horizonTenths)
{
    const double start = 0.3; // the clock's second fraction at the start
    auto whole = [&](int tenths) { return static_cast<std::int64_t>(std::floor(start + tenths / 10.0)); };
    for (int check = static_cast<int>(c.idle * 10); check <= horizonTenths; check += static_cast<int>(c.idle * 5)) {
        std::int64_t last = whole(0);
        for (int m : c.messagesAtTenths) {
            if (m <= check) last = whole(m);
        }
        const bool busy = c.busyFromTenths && *c.busyFromTenths <= check && check < *c.busyUntilTenths;
        if (!busy && whole(check) - last >= c.idle) return check;
    }
    return std::nullopt;
}

class IdleRuleTest : public ::testing::TestWithParam<IdleCase> {};

TEST_P(IdleRuleTest, EndsAtTheFirstCheckAfterTheIdleTime)
{
    const IdleCase& c = GetParam();
    auto clock = ns::ManualClock::create();
    // Start 0.3 s past a whole second so that "whole seconds" matter.
    const auto sinceEpoch = clock->now().time_since_epoch();
    const auto fraction = sinceEpoch - std::chrono::duration_cast<std::chrono::seconds>(sinceEpoch);
    clock->advance(1s - fraction + 300ms);
    auto loop = ns::RunLoop::create(clock);
    std::optional<int> exitedAt;
    int now = 0;
    KTHelperIdleExit idle(loop, [&] { exitedAt = now; });
    idle.start(c.idle);

    const int horizon = static_cast<int>(c.idle * 10 * 6);
    for (now = 0; now <= horizon && !exitedAt; ++now) {
        if (now > 0) clock->advance(100ms);
        for (int m : c.messagesAtTenths) {
            if (m == now) idle.noteMessage();
        }
        if (c.busyFromTenths && *c.busyFromTenths == now) idle.beginOperation();
        if (c.busyUntilTenths && *c.busyUntilTenths == now) idle.endOperation();
        loop->runOnce(0ns);
    }
    EXPECT_EQ(exitedAt, expectedExitTenths(c, horizon)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IdleRuleTest,
    ::testing::Values(IdleCase{"no message, default time", 10, {}, {}, {}},
                      IdleCase{"message at 7 s", 10, {70}, {}, {}},
                      IdleCase{"message at 9.8 s", 10, {98}, {}, {}},
                      IdleCase{"messages keep it alive", 10, {40, 90, 140, 190}, {}, {}},
                      IdleCase{"thirty seconds", 30, {}, {}, {}},
                      IdleCase{"thirty seconds, message at 20 s", 30, {200}, {}, {}},
                      IdleCase{"operation still running at the first checks", 10, {}, 20, 170},
                      IdleCase{"two seconds", 2, {15}, {}, {}}),
    [](const ::testing::TestParamInfo<IdleCase>& info) { return "case" + std::to_string(info.index); });

// The examples as stated: 10 s by default, then every 5 s.
TEST(IdleExit, DefaultChecksAtTenThenEveryFive)
{
    auto clock = ns::ManualClock::create();
    auto loop = ns::RunLoop::create(clock);
    int exits = 0;
    KTHelperIdleExit idle(loop, [&] { ++exits; });
    idle.start(KTHelperIdleExit::kDefaultIdleSeconds);
    clock->advance(6s);
    idle.noteMessage(); // at 6 s
    for (int second = 7; second <= 14; ++second) {
        clock->advance(1s);
        loop->runOnce(0ns);
    }
    EXPECT_EQ(exits, 0) << "checks at 10 s (4 s idle) must not end it";
    clock->advance(1s); // 15 s: 9 s idle
    loop->runOnce(0ns);
    EXPECT_EQ(exits, 0);
    clock->advance(5s); // 20 s: 14 s idle
    loop->runOnce(0ns);
    EXPECT_EQ(exits, 1);
    clock->advance(30s);
    loop->runOnce(0ns);
    EXPECT_EQ(exits, 1) << "the timer stops once it has ended the helper";
}

TEST(IdleExit, StopCancelsTheChecks)
{
    auto clock = ns::ManualClock::create();
    auto loop = ns::RunLoop::create(clock);
    int exits = 0;
    KTHelperIdleExit idle(loop, [&] { ++exits; });
    idle.start(10);
    idle.stop();
    clock->advance(60s);
    loop->runOnce(0ns);
    EXPECT_EQ(exits, 0);
}

} // namespace
