// Opening the main application at a tool: the selection goes once the
// application's bus name appears (a cold start of 3 s loses nothing), at
// once when it runs, never when it cannot be started or never appears, and
// never asks for a run by itself.
#include "agent/velmora_launch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace std::chrono_literals;

// A launch on a clock of the test's own: timers run when the clock passes them.
struct FakeSession {
    std::chrono::steady_clock::time_point clock{};
    std::chrono::milliseconds appearsAfter{-1}; // -1: never
    bool startable = true;
    bool runningAlready = false;
    std::vector<std::string> started;
    std::vector<ns::Dict> posted;
    std::vector<std::chrono::milliseconds> postedAt;
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::function<void()>>> timers;
    std::chrono::steady_clock::time_point startedAt{};

    vigilor::VLVelmoraLaunchEnvironment environment()
    {
        vigilor::VLVelmoraLaunchEnvironment env;
        env.start = [this](const std::string& program) {
            started.push_back(program);
            startedAt = clock;
            return startable;
        };
        env.running = [this] {
            if (runningAlready) return true;
            return !started.empty() && startable && appearsAfter.count() >= 0 && clock - startedAt >= appearsAfter;
        };
        env.post = [this](const ns::Dict& selection) {
            posted.push_back(selection);
            postedAt.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(clock - startedAt));
            return true;
        };
        env.after = [this](std::chrono::milliseconds delay, std::function<void()> block) {
            timers.emplace_back(clock + delay, std::move(block));
        };
        env.now = [this] { return clock; };
        return env;
    }
    // Runs the timers in their order until none is left (bounded).
    void run()
    {
        for (int i = 0; i < 100000 && !timers.empty(); ++i) {
            auto next = std::min_element(timers.begin(), timers.end(),
                                         [](const auto& a, const auto& b) { return a.first < b.first; });
            auto timer = std::move(*next);
            timers.erase(next);
            clock = std::max(clock, timer.first);
            timer.second();
        }
    }
};

const ns::Dict kSelection{{"ID", "C72F1147-F31C-438E-95A9-772B89DE9550"}, {"dev", "sdb"}, {"autoRun", true}};

TEST(VelmoraLaunch, TheSelectionGoesWhenTheApplicationAppearsAndNeverWithoutIt)
{
    struct Case {
        const char* name;
        bool running, startable;
        std::chrono::milliseconds appears;
        bool result;
        bool sent;
        std::chrono::milliseconds earliest; // the selection not before
    };
    const std::vector<Case> cases = {
        {"cold start of 3 s", false, true, 3000ms, true, true, 3000ms},
        {"running already", true, true, -1ms, true, true, 0ms},
        {"cannot be started", false, false, 0ms, false, false, 0ms},
        {"never appears", false, true, -1ms, true, false, 0ms},
        {"appears after 29 s", false, true, 29000ms, true, true, 29000ms},
        {"appears after 31 s", false, true, 31000ms, true, false, 0ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeSession session;
        session.runningAlready = c.running;
        session.startable = c.startable;
        session.appearsAfter = c.appears;
        EXPECT_EQ(vigilor::VLLaunchVelmoraWithToolSelection("/opt/Velmora.app", kSelection, session.environment()),
                  c.result);
        session.run();
        EXPECT_EQ(session.started.size(), c.running ? 0u : 1u);
        if (!c.running) {
            EXPECT_EQ(session.started[0], "/opt/Velmora.app/Contents/MacOS/Velmora");
        }
        ASSERT_EQ(session.posted.size(), c.sent ? 1u : 0u);
        if (!c.sent) continue;
        EXPECT_GE(session.postedAt[0], c.earliest);
        EXPECT_LT(session.postedAt[0], c.earliest + vigilor::kVLSelectionPollInterval + 1ms) << "sent late";
        EXPECT_EQ(session.posted[0].string("dev"), std::optional<std::string>("sdb"));
        EXPECT_EQ(session.posted[0].boolean("autoRun"), std::optional<bool>(false)) << "the agent asked for a run";
    }
}

} // namespace
