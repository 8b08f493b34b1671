// KT::NotificationCenter: who is called, in which order, on which thread,
// and what happens to failures. Trace records are read back with the
// trace-log reader's decoder.
#include "appframework/notification_center.h"

#include "appframework/tests/queue_gate.h"
#include "base/async_queue.h"
#include "logsift/decoder.h"
#include "platform/foundation/tests/foundation_test_support.h"
#include "trace/global.h"
#include "trace/logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using KT::NotificationCenter;
using Registration = KT::NotificationCenter::Registration;

// The destruction of a test's centre must not wait on the clock.
void noSleep(std::chrono::milliseconds) {}

// Checks who hears a notification by registering observers, posting directly or through a queue,
// and comparing the recorded calls. CallLog collects labels in call order, and TraceLog catches
// the records written when an observer fails. A direct post has called its observers when it
// returns; notify hands the post to a queue, which a Gate can hold back. Registrations are
// declared after whatever their observers refer to, so they are removed before those objects go.
std::unique_ptr<NotificationCenter> makeCentre()
{
    return std::make_unique<NotificationCenter>(noSleep);
}

// Calls in the order they happened, from any thread.
class CallLog {
public:
    void add(std::string what)
    {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(what));
    }
    // Empties the log as it returns it, so each check sees only the calls made since the one
    // before.
    std::vector<std::string> take()
    {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    // The returned function copies the label but only points to this log, so the log must outlive
    // the registration.
    NotificationCenter::Observer observer(std::string label)
    {
        return [this, label](const std::string&, const std::any&) { add(label); };
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

using Calls = std::vector<std::string>;

using appframework_test::Gate;

// A trace log in a scratch folder installed as the global logger for one
// scope; records() releases it and decodes the file.
class TraceLog {
public:
    TraceLog() { KT::trace::set_global_logger(KT::trace::open_logger(path_, 1 << 16, 5)); }
    // Clears the global logger even when records() was not called, so that later tests do not
    // write to this log.
    ~TraceLog() { KT::trace::set_global_logger(nullptr); }

    // Ends the capture: the global logger is gone afterwards, so anything traced later does not
    // reach this file.
    std::vector<KT::trace::decoded_entry> records()
    {
        KT::trace::set_global_logger(nullptr); // flushes the file
        std::vector<KT::trace::decoded_entry> entries;
        KT::trace::decode_file(
            path_,
            [&](const KT::trace::decoded_entry& e, unsigned long) {
                entries.push_back(e);
                return std::string();
            },
            KT::trace::no_watch);
        return entries;
    }

private:
    // Must stay above path_, which is built from it; members are initialised in the order of their
    // declaration.
    ns::testing::ScratchDir dir_;
    std::string path_ = dir_.file("note.tlg");
};

// Returns the message of the exception that the call raises. Only Exception and types derived from
// it are caught; another type passes through and fails the test, so a wrong type is not mistaken
// for a wrong text.
template <class Exception>
std::string thrownText(const std::function<void()>& call)
{
    try {
        call();
    } catch (const Exception& e) {
        return e.what();
    }
    return "(nothing raised)";
}

TEST(NotificationCenterDelivery, RegistrationOrderAndRemoval)
{
    auto centre = makeCentre();
    CallLog log;
    const std::any payload = std::string("p");
    const std::any* seen = nullptr;
    Registration a = centre->addObserver("x", [&](const std::string& name, const std::any& p) {
        EXPECT_EQ(name, "x");
        // Keeps the address rather than a copy, so the check below can tell the poster's own
        // object from an equal one.
        seen = &p;
        log.add("A");
    });
    Registration b = centre->addObserver("x", log.observer("B"));
    Registration other = centre->addObserver("y", log.observer("Y"));
    // Tokens count up from 1 across all names, so the first observer of "y" gets 3. Zero marks a
    // registration that holds no observer.
    EXPECT_EQ(a.token(), 1u);
    EXPECT_EQ(b.token(), 2u);
    EXPECT_EQ(other.token(), 3u);
    EXPECT_EQ(a.name(), "x");

    centre->post("x", payload);
    EXPECT_EQ(log.take(), (Calls{"A", "B"}));
    EXPECT_EQ(seen, &payload) << "observers get the poster's own payload object";

    // Assigning an empty registration removes the observer that a held.
    a = Registration();
    EXPECT_EQ(a.token(), 0u);
    centre->post("x", payload);
    EXPECT_EQ(log.take(), Calls{"B"});
    centre->post("nobody", payload);
    EXPECT_TRUE(log.take().empty());

    // Removing twice, or removing through the centre, is harmless.
    centre->removeObserver(b);
    EXPECT_EQ(b.token(), 0u);
    b.reset();
    centre->post("x", payload);
    centre->post("y", payload);
    EXPECT_EQ(log.take(), Calls{"Y"});
}

TEST(NotificationCenterDelivery, MovedRegistrations)
{
    auto centre = makeCentre();
    CallLog log;
    // Held by pointer so that the moved-from registration can be destroyed while the test goes on.
    auto first = std::make_unique<Registration>(centre->addObserver("x", log.observer("first")));
    Registration moved = std::move(*first);
    EXPECT_EQ(first->token(), 0u);
    EXPECT_TRUE(first->name().empty());
    first.reset(); // a moved-from registration removes nothing
    centre->post("x", {});
    EXPECT_EQ(log.take(), Calls{"first"});

    // Assignment removes the observer the target held.
    Registration target = centre->addObserver("x", log.observer("second"));
    centre->post("x", {});
    EXPECT_EQ(log.take(), (Calls{"first", "second"}));
    target = std::move(moved);
    centre->post("x", {});
    EXPECT_EQ(log.take(), Calls{"first"});
    target.reset();
    centre->post("x", {});
    EXPECT_TRUE(log.take().empty());
}

TEST(NotificationCenterDelivery, ObserveGetsThePayloadAlone)
{
    auto centre = makeCentre();
    std::vector<int> got;
    // The cast names the exact type posted; a payload of another type would make it throw
    // std::bad_any_cast.
    Registration r = centre->observe("n", [&](const std::any& p) { got.push_back(std::any_cast<int>(p)); });
    centre->post("n", 4);
    centre->post("n", 5);
    EXPECT_EQ(got, (std::vector<int>{4, 5}));
}

TEST(NotificationCenterDelivery, RefusedNamesAndObservers)
{
    auto centre = makeCentre();
    // One text serves both an empty name and an empty function.
    const std::string emptyObserver = "NotificationCenter cannot add an empty observer.";
    const std::string emptyNotification = "NotificationCenter cannot post an empty notification.";
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { centre->addObserver("", [](auto&, auto&) {}); }), emptyObserver);
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { centre->addObserver("x", nullptr); }), emptyObserver);
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { centre->observe("", [](auto&) {}); }), emptyObserver);
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { centre->post("", {}); }), emptyNotification);

    KT::async::queue queue("kt.test.note-empty", true, 0);
    // With wait, the error raised for the empty name reaches the caller instead of staying on the
    // queue.
    EXPECT_EQ(thrownText<std::invalid_argument>([&] { centre->notify(queue, "", 1, true); }), emptyNotification);
    // Without wait the error stays in the task's discarded future.
    EXPECT_NO_THROW(centre->notify(queue, "", 1, false));
    queue.wait();
}

TEST(NotificationCenterDelivery, ObserverExceptionsAreTracedAndSkipped)
{
    auto centre = makeCentre();
    CallLog log;
    std::vector<Registration> regs;
    regs.push_back(centre->addObserver("x", [](auto&, auto&) { throw std::runtime_error("boom"); }));
    regs.push_back(centre->addObserver("x", log.observer("after boom")));
    // An empty function given to observe fails when called.
    regs.push_back(centre->observe("x", nullptr));
    regs.push_back(centre->addObserver("x", log.observer("after empty")));
    regs.push_back(centre->addObserver("other.name", [](auto&, auto&) { throw std::out_of_range("range"); }));

    // Installed before the posts, since the records are written while the observers run.
    TraceLog trace;
    centre->post("x", {});
    centre->post("other.name", {});
    EXPECT_EQ(log.take(), (Calls{"after boom", "after empty"}));

    std::vector<std::string> messages;
    for (const auto& e : trace.records()) {
        // The logger is global, so other code may write to it too; the records checked here carry
        // subsystem 107.
        if (e.subsystem != 107)
            continue;
        EXPECT_EQ(e.event, 0);
        EXPECT_EQ(e.level, 1);
        messages.push_back(e.message);
    }
    // The standard leaves this text to the library, so it is asked for instead of written out.
    const std::string badCall = std::bad_function_call().what();
    EXPECT_EQ(messages, (std::vector<std::string>{"x observer exception: boom", "x observer exception: " + badCall,
                                                  "other.name observer exception: range"}));
}

TEST(NotificationCenterDelivery, OtherExceptionsLeaveThePost)
{
    auto centre = makeCentre();
    CallLog log;
    Registration a = centre->addObserver("x", log.observer("A"));
    // An int is not derived from std::exception, so it is not traced and skipped like the failures
    // above; it leaves post.
    Registration thrower = centre->addObserver("x", [](auto&, auto&) { throw 42; });
    Registration c = centre->addObserver("x", log.observer("C"));
    try {
        centre->post("x", {});
        ADD_FAILURE() << "nothing raised";
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
    // The post ended at the thrower, so C, registered after it, was not called.
    EXPECT_EQ(log.take(), Calls{"A"});

    // Through notify with wait, the caller receives it.
    KT::async::queue queue("kt.test.note-raise", true, 0);
    try {
        // The exception crosses from the queue's thread to the waiting caller with its type and
        // value intact.
        centre->notify(queue, "x", {}, true);
        ADD_FAILURE() << "nothing raised";
    } catch (int value) {
        EXPECT_EQ(value, 42);
    }
    EXPECT_EQ(log.take(), Calls{"A"});
}

TEST(NotificationCenterDelivery, ChangesDuringAPostTakeEffectAfterIt)
{
    auto centre = makeCentre();
    CallLog log;
    // Declared before the observer of A, which refers to it, and filled in only after A is
    // registered. That places B behind A in call order.
    Registration b;
    std::vector<Registration> added;
    Registration self;
    Registration a = centre->addObserver("x", [&](auto&, auto&) {
        log.add("A");
        b.reset();
        added.push_back(centre->addObserver("x", log.observer("C")));
    });
    b = centre->addObserver("x", log.observer("B"));
    self = centre->addObserver("x", [&](auto&, auto&) {
        log.add("S");
        // The function being run belongs to the registration removed here, so it has to survive
        // until its own call returns.
        self.reset(); // removes itself while being called
    });

    centre->post("x", {});
    // B is still called although A has just removed it, and the new C is not: a post keeps to the
    // observers it started with.
    EXPECT_EQ(log.take(), (Calls{"A", "B", "S"}));
    centre->post("x", {});
    // B and S are gone by now, and C is the one added during the first post.
    EXPECT_EQ(log.take(), (Calls{"A", "C"}));
    // A adds a C on each call, so there are two; the second came too late for the post that added
    // it.
    EXPECT_EQ(added.size(), 2u);
}

TEST(NotificationCenterDelivery, NotifyWithoutWaitRunsLaterOnTheQueueInOrder)
{
    auto centre = makeCentre();
    KT::async::queue queue("kt.test.note-order", true, 0);
    std::mutex mutex;
    std::vector<int> seen;
    std::vector<std::thread::id> threads;
    Registration r = centre->observe("n", [&](const std::any& p) {
        std::lock_guard lock(mutex);
        seen.push_back(std::any_cast<int>(p));
        threads.push_back(std::this_thread::get_id());
    });
    Gate gate;
    // Blocks the serial queue, so the three posts below pile up behind the gate and none can run
    // before the loop is done.
    gate.block(queue);
    std::any payload = 1;
    for (int i = 1; i <= 3; ++i) {
        payload = i;
        centre->notify(queue, "n", payload, false);
    }
    payload = 99; // the posts carry the values at their calls
    {
        std::lock_guard lock(mutex);
        EXPECT_TRUE(seen.empty()) << "observers ran before the queue did";
    }
    gate.open();
    queue.wait();
    // Taken only after queue.wait(), because the observer needs the same mutex; waiting with it
    // held would block both sides.
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    for (auto id : threads)
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST(NotificationCenterDelivery, NotifyWithWaitReturnsAfterTheObservers)
{
    auto centre = makeCentre();
    // The promise must hold for a serial queue and for a concurrent one alike.
    for (bool serial : {true, false}) {
        KT::async::queue queue("kt.test.note-wait", serial, 0);
        std::atomic<int> calls{0};
        // Needs no lock: the observer writes it before notify with wait returns, and it is read
        // only after that.
        std::thread::id ranOn;
        Registration r = centre->addObserver("w", [&](auto&, auto&) {
            ranOn = std::this_thread::get_id();
            ++calls;
        });
        // A standard exception ends inside the post, so even a waiting caller does not receive it.
        Registration failing = centre->addObserver("w", [](auto&, auto&) { throw std::logic_error("traced only"); });
        EXPECT_NO_THROW(centre->notify(queue, "w", {}, true));
        // The counter and the registrations are made anew in each turn, so the count is 1 both
        // times.
        EXPECT_EQ(calls.load(), 1) << (serial ? "serial" : "concurrent");
        EXPECT_NE(ranOn, std::this_thread::get_id());
    }
}

TEST(NotificationCenterDelivery, PostsFromSeveralThreads)
{
    auto centre = makeCentre();
    constexpr int kThreads = 8;
    constexpr int kPosts = 400;
    // Atomic because the observer can run on several posting threads at once.
    std::atomic<int> permanent{0};
    std::atomic<int> sum{0};
    Registration r = centre->observe("x", [&](const std::any& p) {
        ++permanent;
        sum += std::any_cast<int>(p);
    });
    std::atomic<bool> stop{false};
    // Registrations come and go under the same name meanwhile.
    std::thread churn([&] {
        std::atomic<int> ignored{0};
        while (!stop.load()) {
            Registration temporary = centre->observe("x", [&](const std::any&) { ++ignored; });
            // Nobody posts "y"; it makes the centre change under a second name as well while "x"
            // is being posted.
            Registration another = centre->observe("y", [&](const std::any&) { ++ignored; });
        }
    });
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
        posters.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i)
                centre->post("x", t);
        });
    }
    for (auto& p : posters)
        p.join();
    // Set only after the posters have finished, so that registrations can keep changing throughout
    // the posting.
    stop = true;
    churn.join();
    EXPECT_EQ(permanent.load(), kThreads * kPosts);
    // Each thread posts its own number 400 times: 0 + 1 + ... + 7 = 28, and 28 * 400 = 11200, from
    // 8 * 400 = 3200 calls. A lost or doubled post would change one of the totals.
    EXPECT_EQ(sum.load(), kPosts * (kThreads * (kThreads - 1) / 2));
}

TEST(NotificationCenterDelivery, NotifyFromSeveralThreads)
{
    auto centre = makeCentre();
    KT::async::queue queue("kt.test.note-threads", false, 0);
    std::atomic<int> calls{0};
    Registration r = centre->observe("x", [&](const std::any&) { ++calls; });
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&] {
            // Even numbers wait and odd ones do not, so each thread mixes 50 posts of either kind.
            for (int i = 0; i < 100; ++i)
                centre->notify(queue, "x", i, i % 2 == 0);
        });
    }
    for (auto& t : threads)
        t.join();
    // The threads are joined first, so no more posts can be added. This then waits for those sent
    // without wait, which may still be pending.
    queue.wait();
    EXPECT_EQ(calls.load(), 600);
}

TEST(NotificationCenterDelivery, ProcessWideCentre)
{
    NotificationCenter& centre = NotificationCenter::instance();
    NotificationCenter* fromThread = nullptr;
    // The join makes the pointer written by the other thread visible here.
    std::thread([&] { fromThread = &NotificationCenter::instance(); }).join();
    EXPECT_EQ(fromThread, &centre);
    std::vector<int> got;
    {
        // The centre is shared by the whole process, so the name is one that belongs to this test.
        // The enclosing block removes the observer before the second post, which therefore leaves
        // got at 1.
        Registration r = centre.observe("kt.test.process-wide", [&](const std::any& p) {
            got.push_back(std::any_cast<int>(p));
        });
        centre.post("kt.test.process-wide", 1);
    }
    centre.post("kt.test.process-wide", 2);
    EXPECT_EQ(got, std::vector<int>{1});
}

} // namespace
