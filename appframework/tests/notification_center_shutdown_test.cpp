// The end of a KT::NotificationCenter: refusing new work, waiting for posts
// in flight, and what outlives it. The destruction's pauses go through an
// injected sleeper, so no test waits on the clock.
#include "appframework/notification_center.h"

#include "appframework/tests/queue_gate.h"
#include "base/async_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using KT::NotificationCenter;
using Registration = KT::NotificationCenter::Registration;
using std::chrono::milliseconds;

// Records each pause the destruction asks for, and runs a hook with the
// pause's number (1 for the first) before returning.
struct Sleeps {
    std::vector<milliseconds> requested;
    std::function<void(std::size_t)> hook;

    NotificationCenter::Sleeper sleeper()
    {
        return [this](milliseconds d) {
            requested.push_back(d);
            if (hook)
                hook(requested.size());
        };
    }
    std::size_t countOf(milliseconds d) const { return std::count(requested.begin(), requested.end(), d); }
};

using appframework_test::Gate;

TEST(NotificationCenterShutdown, WithNothingInFlightOnePauseOf10ms)
{
    Sleeps sleeps;
    {
        NotificationCenter centre(sleeps.sleeper());
        Registration r = centre.observe("x", [](const std::any&) {});
        centre.post("x", 1);
        KT::async::queue queue("kt.test.note-idle", true, 0);
        centre.notify(queue, "x", 2, true); // ran and finished: nothing in flight
        EXPECT_TRUE(sleeps.requested.empty());
    }
    EXPECT_EQ(sleeps.requested, std::vector<milliseconds>{milliseconds(10)});
}

TEST(NotificationCenterShutdown, RefusesWorkOnceClosing)
{
    Sleeps sleeps;
    KT::async::queue queue("kt.test.note-closing", true, 0);
    std::atomic<int> calls{0};
    bool acquiredWhileClosing = true;
    Registration r;
    {
        auto centre = std::make_unique<NotificationCenter>(sleeps.sleeper());
        r = centre->observe("x", [&](const std::any&) { ++calls; });
        EXPECT_TRUE(centre->acquire()) << "an open centre hands out use references";
        // The unique_ptr lets go of its pointer before the destruction runs.
        NotificationCenter* closing = centre.get();
        sleeps.hook = [&, closing](std::size_t n) {
            if (n != 1)
                return;
            acquiredWhileClosing = static_cast<bool>(closing->acquire());
            closing->notify(queue, "x", 1, false);
            closing->notify(queue, "x", 2, true); // must not wait for anything
        };
        centre.reset();
    }
    queue.wait();
    EXPECT_FALSE(acquiredWhileClosing);
    EXPECT_EQ(calls.load(), 0);
    // The refused calls gave their counts back: the first check found nothing
    // in flight.
    EXPECT_EQ(sleeps.requested, std::vector<milliseconds>{milliseconds(10)});
    // The registration outlived its centre; letting it go does nothing.
    EXPECT_NE(r.token(), 0u);
    r.reset();
}

TEST(NotificationCenterShutdown, UseReferenceHoldsTheDestruction)
{
    Sleeps sleeps;
    auto centre = std::make_unique<NotificationCenter>(sleeps.sleeper());
    NotificationCenter::UseReference use = centre->acquire();
    ASSERT_TRUE(use);
    sleeps.hook = [&](std::size_t n) {
        if (n == 4)
            use.reset();
    };
    centre.reset();
    EXPECT_EQ(sleeps.requested, std::vector<milliseconds>(4, milliseconds(10)));
}

TEST(NotificationCenterShutdown, WaitsForQueuedPosts)
{
    Sleeps sleeps;
    KT::async::queue queue("kt.test.note-inflight", true, 0);
    Gate gate;
    gate.block(queue);
    std::vector<int> seen;
    auto centre = std::make_unique<NotificationCenter>(sleeps.sleeper());
    Registration r = centre->observe("x", [&](const std::any& p) { seen.push_back(std::any_cast<int>(p)); });
    centre->notify(queue, "x", 5, false);
    centre->notify(queue, "x", 6, false);
    // The posts are stuck behind the gate until the third pause.
    sleeps.hook = [&](std::size_t n) {
        if (n == 3) {
            EXPECT_TRUE(seen.empty());
            gate.open();
            queue.wait(); // the tasks have run and are gone
        }
    };
    centre.reset();
    EXPECT_EQ(seen, (std::vector<int>{5, 6}));
    EXPECT_EQ(sleeps.requested, std::vector<milliseconds>(3, milliseconds(10)));
}

TEST(NotificationCenterShutdown, GivesUpAfter101PausesAndLatePostsFindNothing)
{
    Sleeps sleeps;
    KT::async::queue queue("kt.test.note-late", true, 0);
    Gate gate;
    gate.block(queue);
    std::atomic<int> calls{0};
    auto centre = std::make_unique<NotificationCenter>(sleeps.sleeper());
    Registration r = centre->observe("x", [&](const std::any&) { ++calls; });
    centre->notify(queue, "x", 1, false);
    centre.reset();
    EXPECT_EQ(sleeps.countOf(milliseconds(10)), 101u);
    EXPECT_EQ(sleeps.requested.size(), 101u) << "no other pause: nothing was running on the centre";

    // The post that was still queued runs after the centre is gone; it must
    // reach neither the centre nor its observers.
    gate.open();
    queue.wait();
    EXPECT_EQ(calls.load(), 0);
    r.reset();
}

TEST(NotificationCenterShutdown, WaitsForAPostThatIsRunning)
{
    // A post that began before the destruction gave up waiting is waited
    // for a little longer: here its observer is held until the first pause
    // after the 101 checks.
    Sleeps sleeps;
    KT::async::queue queue("kt.test.note-running", true, 0);
    std::promise<void> entered;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> finished{false};
    auto centre = std::make_unique<NotificationCenter>(sleeps.sleeper());
    Registration holder = centre->observe("hold", [&](const std::any&) {
        entered.set_value();
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
        finished = true;
    });
    centre->notify(queue, "hold", 0, false);
    entered.get_future().wait();
    sleeps.hook = [&](std::size_t n) {
        if (n == 102) {
            {
                std::lock_guard lock(mutex);
                release = true;
                cv.notify_all();
            }
            queue.wait(); // the post has returned and its task is gone
        }
    };
    centre.reset();
    EXPECT_TRUE(finished.load()) << "the centre went away under a running post";
    EXPECT_EQ(sleeps.countOf(milliseconds(10)), 101u);
    EXPECT_EQ(sleeps.requested.size(), 102u);
}

TEST(NotificationCenterShutdown, DoesNotHangOnAnObserverThatNeverReturns)
{
    // An observer still running when the centre goes (here: until after the
    // destruction) holds up the exit only for a bounded number of pauses,
    // and finishes afterwards without the centre.
    Sleeps sleeps;
    KT::async::queue queue("kt.test.note-stuck", true, 0);
    std::promise<void> entered;
    std::mutex mutex;
    std::condition_variable cv;
    bool release = false;
    std::vector<std::string> afterwards;
    auto centre = std::make_unique<NotificationCenter>(sleeps.sleeper());
    Registration stuck = centre->observe("hold", [&](const std::any&) {
        entered.set_value();
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return release; });
    });
    Registration next = centre->addObserver("hold", [&](const std::string& name, const std::any&) {
        afterwards.push_back(name);
    });
    centre->notify(queue, "hold", 0, false);
    entered.get_future().wait();
    centre.reset();
    EXPECT_EQ(sleeps.countOf(milliseconds(10)), 101u);
    EXPECT_EQ(sleeps.requested.size(), 201u) << "101 checks for posts in flight, 100 for the running one";
    {
        std::lock_guard lock(mutex);
        release = true;
        cv.notify_all();
    }
    queue.wait();
    // The post goes on with the observers it had copied.
    EXPECT_EQ(afterwards, std::vector<std::string>{"hold"});
    stuck.reset();
    next.reset();
}

TEST(NotificationCenterShutdown, NotifyWithWaitOnADestroyedQueueReturns)
{
    Sleeps sleeps;
    std::atomic<int> calls{0};
    {
        NotificationCenter centre(sleeps.sleeper());
        Registration r = centre.observe("x", [&](const std::any&) { ++calls; });
        KT::async::queue owner("kt.test.note-dead", true, 0);
        KT::async::queue copy = owner;
        owner.destroy();
        ASSERT_TRUE(copy.dead());
        centre.notify(copy, "x", 1, true); // returns: the queue refused the post
        centre.notify(copy, "x", 2, false);
        KT::async::queue empty = std::move(copy);
        centre.notify(copy, "x", 3, true); // a handle without a queue
    }
    EXPECT_EQ(calls.load(), 0);
    // Nothing was left counted in flight.
    EXPECT_EQ(sleeps.requested, std::vector<milliseconds>{milliseconds(10)});
}

} // namespace
