#include "platform/foundation/notification_center.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/foundation/main_queue.h"
#include "platform/foundation/run_loop.h"

namespace {

using ns::Notification;
using ns::NotificationCenter;

// A queue that keeps its blocks until the test runs them.
class HeldQueue final : public ns::Queue {
public:
    void async(std::function<void()> block) override { blocks.push_back(std::move(block)); }
    void runAll()
    {
        while (!blocks.empty()) {
            auto block = std::move(blocks.front());
            blocks.pop_front();
            block();
        }
    }
    std::deque<std::function<void()>> blocks;
};

struct Media {
    std::string name;
};

// Restores the default exception handler when a test ends.
struct HandlerReset {
    ~HandlerReset() { NotificationCenter::setExceptionHandler(nullptr); }
};

// ---------------------------------------------------------------------------

TEST(NotificationCenter, FiltersByNameAndObject)
{
    auto disk1 = std::make_shared<Media>(Media{"disk1"});
    auto disk2 = std::make_shared<Media>(Media{"disk2"});

    NotificationCenter center;
    std::string log;
    struct Registration {
        const char* label;
        const char* name; // "" = any
        const void* object;
    } registrations[] = {
        {"any", "", nullptr},
        {"appeared", "Appeared", nullptr},
        {"disk1", "", disk1.get()},
        {"appeared-disk1", "Appeared", disk1.get()},
        {"gone-disk2", "Gone", disk2.get()},
    };
    for (const auto& r : registrations) {
        center.addObserver(r.name, r.object, nullptr,
                           [&log, label = std::string(r.label)](const Notification&) { log += label + " "; });
    }

    struct Post {
        const char* name;
        std::shared_ptr<Media> object;
        const char* expected; // registration order
    } posts[] = {
        {"Appeared", disk1, "any appeared disk1 appeared-disk1 "},
        {"Appeared", disk2, "any appeared "},
        {"Appeared", nullptr, "any appeared "},
        {"Gone", disk1, "any disk1 "},
        {"Gone", disk2, "any gone-disk2 "},
        {"Gone", nullptr, "any "},
        {"Other", nullptr, "any "},
        {"appeared", disk1, "any disk1 "}, // names are compared exactly
    };
    for (const auto& p : posts) {
        log.clear();
        center.post(p.name, p.object);
        EXPECT_EQ(log, p.expected) << p.name << " / " << (p.object ? p.object->name : "none");
    }
}

TEST(NotificationCenter, ObserverReceivesNameObjectAndUserInfo)
{
    NotificationCenter center;
    auto disk = std::make_shared<const Media>(Media{"disk3"});
    std::string name;
    std::shared_ptr<const Media> object;
    std::shared_ptr<int> wrongType;
    ns::Dict info;
    center.addObserver("Probed", nullptr, nullptr, [&](const Notification& n) {
        name = n.name();
        object = n.objectAs<const Media>();
        wrongType = n.objectAs<int>();
        info = n.userInfo();
    });
    center.post("Probed", disk, ns::Dict{{"VLTaskInstanceID", 42}});
    EXPECT_EQ(name, "Probed");
    EXPECT_EQ(object, disk);
    EXPECT_EQ(wrongType, nullptr);
    EXPECT_EQ(info.int64("VLTaskInstanceID"), 42);

    // Posted without an object.
    center.post("Probed");
    EXPECT_EQ(object, nullptr);
    EXPECT_TRUE(info.empty());
}

TEST(NotificationCenter, RemovalByToken)
{
    NotificationCenter center;
    NotificationCenter other;
    int a = 0, b = 0;
    auto ta = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { ++a; });
    auto tb = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { ++b; });
    EXPECT_TRUE(ta);
    EXPECT_NE(ta, tb);

    EXPECT_FALSE(other.removeObserver(ta)); // not registered there
    EXPECT_FALSE(center.removeObserver(NotificationCenter::ObserverToken()));
    EXPECT_TRUE(center.removeObserver(ta));
    EXPECT_FALSE(center.removeObserver(ta)); // already gone
    center.post("N");
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 1);

    // A null block registers nothing.
    EXPECT_FALSE(center.addObserver("N", nullptr, nullptr, nullptr));
}

TEST(NotificationCenter, ChangesDuringAPost)
{
    NotificationCenter center;
    std::string log;
    NotificationCenter::ObserverToken before, self, after, added;
    before = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { log += "before "; });
    self = center.addObserver("N", nullptr, nullptr, [&](const Notification&) {
        log += "self ";
        center.removeObserver(before); // already called in this post
        center.removeObserver(after);  // not called from now on
        center.removeObserver(self);   // finishes this call, no further ones
        added = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { log += "added "; });
    });
    after = center.addObserver("N", nullptr, nullptr, [&](const Notification&) { log += "after "; });

    center.post("N");
    EXPECT_EQ(log, "before self ");
    log.clear();
    center.post("N");
    EXPECT_EQ(log, "added "); // registered during the first post: only later posts see it
}

TEST(NotificationCenter, NestedPostReachesEveryoneInOrder)
{
    NotificationCenter center;
    std::string log;
    center.addObserver("Outer", nullptr, nullptr, [&](const Notification&) {
        log += "outer1 ";
        center.post("Inner");
    });
    center.addObserver("", nullptr, nullptr, [&](const Notification& n) { log += "any:" + n.name() + " "; });
    center.post("Outer");
    EXPECT_EQ(log, "outer1 any:Inner any:Outer ");
}

TEST(NotificationCenter, ObserverExceptionIsReportedAndOthersStillRun)
{
    HandlerReset reset;
    NotificationCenter center;
    std::vector<std::string> reports;
    NotificationCenter::setExceptionHandler([&](const Notification& n, std::exception_ptr e) {
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            reports.push_back(n.name() + ": " + ex.what());
        } catch (...) {
            reports.push_back(n.name() + ": unknown");
        }
    });
    std::string log;
    center.addObserver("N", nullptr, nullptr, [&](const Notification&) {
        log += "1 ";
        throw std::runtime_error("bad media");
    });
    center.addObserver("N", nullptr, nullptr, [&](const Notification&) {
        log += "2 ";
        throw 17;
    });
    center.addObserver("N", nullptr, nullptr, [&](const Notification&) { log += "3 "; });

    EXPECT_NO_THROW(center.post("N"));
    EXPECT_EQ(log, "1 2 3 ");
    EXPECT_EQ(reports, (std::vector<std::string>{"N: bad media", "N: unknown"}));

    // A handler that raises itself is contained too.
    NotificationCenter::setExceptionHandler([](const Notification&, std::exception_ptr e) { std::rethrow_exception(e); });
    log.clear();
    EXPECT_NO_THROW(center.post("N"));
    EXPECT_EQ(log, "1 2 3 ");
}

TEST(NotificationCenter, DefaultHandlerWritesToStandardError)
{
    HandlerReset reset;
    NotificationCenter::setExceptionHandler(nullptr);
    NotificationCenter center;
    center.addObserver("KTSystemDidIdle", nullptr, nullptr,
                       [](const Notification&) { throw std::runtime_error("no timer"); });
    testing::internal::CaptureStderr();
    center.post("KTSystemDidIdle");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("KTSystemDidIdle"), std::string::npos) << err;
    EXPECT_NE(err.find("no timer"), std::string::npos) << err;
}

TEST(NotificationCenter, QueuedObserversRunOnTheirQueue)
{
    NotificationCenter center;
    HeldQueue queue;
    std::string log;
    center.addObserver("N", nullptr, &queue, [&](const Notification& n) {
        log += "queued:" + n.userInfo().string("k").value_or("?") + " ";
    });
    auto dropped = center.addObserver("N", nullptr, &queue, [&](const Notification&) { log += "dropped "; });
    center.addObserver("N", nullptr, nullptr, [&](const Notification&) { log += "sync "; });

    center.post("N", ns::Dict{{"k", "v"}});
    EXPECT_EQ(log, "sync "); // post does not wait for the queue
    EXPECT_EQ(queue.blocks.size(), 2u);

    // Removed after the post, before its queue ran: not called.
    center.removeObserver(dropped);
    queue.runAll();
    EXPECT_EQ(log, "sync queued:v ");
}

TEST(NotificationCenter, QueuedObserverExceptionIsReported)
{
    HandlerReset reset;
    std::vector<std::string> reports;
    NotificationCenter::setExceptionHandler(
        [&](const Notification& n, std::exception_ptr) { reports.push_back(n.name()); });
    NotificationCenter center;
    HeldQueue queue;
    center.addObserver("N", nullptr, &queue, [](const Notification&) { throw std::runtime_error("x"); });
    center.post("N");
    EXPECT_NO_THROW(queue.runAll());
    EXPECT_EQ(reports, std::vector<std::string>{"N"});
}

TEST(NotificationCenter, DeliveriesOfAnEndedCenterDoNotRun)
{
    HeldQueue queue;
    bool called = false;
    {
        NotificationCenter center;
        center.addObserver("N", nullptr, &queue, [&](const Notification&) { called = true; });
        center.post("N");
    }
    queue.runAll();
    EXPECT_FALSE(called);
}

TEST(NotificationCenter, MainQueueObserverRunsOnTheMainThread)
{
    NotificationCenter center;
    bool onMain = false;
    std::string name;
    center.addObserver("FromWorker", nullptr, &ns::mainQueue(), [&](const Notification& n) {
        onMain = ns::isMainThread();
        name = n.name();
        ns::RunLoop::main()->stop();
    });
    std::thread worker([&] { center.post("FromWorker"); });
    ns::RunLoop::main()->run();
    worker.join();
    EXPECT_TRUE(onMain);
    EXPECT_EQ(name, "FromWorker");
}

TEST(NotificationCenter, PostsAndRemovalsFromManyThreads)
{
    NotificationCenter center;
    std::atomic<int> received{0};
    center.addObserver("N", nullptr, nullptr, [&](const Notification&) { ++received; });
    constexpr int kThreads = 4;
    constexpr int kPosts = 1000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kPosts; ++i) {
                // Churn: an observer that comes and goes while others post.
                auto token = center.addObserver("Other", nullptr, nullptr, [](const Notification&) {});
                center.post("N");
                center.removeObserver(token);
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(received.load(), kThreads * kPosts);
}

TEST(NotificationCenter, DefaultCenterIsOneObject)
{
    EXPECT_EQ(&NotificationCenter::defaultCenter(), &NotificationCenter::defaultCenter());
    NotificationCenter* fromThread = nullptr;
    std::thread([&] { fromThread = &NotificationCenter::defaultCenter(); }).join();
    EXPECT_EQ(fromThread, &NotificationCenter::defaultCenter());
}

} // namespace
