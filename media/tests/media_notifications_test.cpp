/*
 * Checks the path of a media notification from the post to its observers. A post made on whichever
 * thread is queued, and the harness's run loop hands it on, so observers run on the thread that
 * drives the loop. Each test builds a PosterHarness, posts through the free functions, drains the
 * loop and moves the harness's clock by hand, then reads what arrived from h.seen. The drain comes
 * before each step of the clock, so that a request is taken in at a known time.
 */
#include "media/media_notifications.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "media/tests/media_test_support.h"
#include "platform/foundation/main_queue.h"

namespace {

using media_test::makeMedia;
using media_test::PosterHarness;
using std::chrono::milliseconds;

// Joins name and object, so that one comparison covers both what was delivered and in which order;
// a post without an object leaves nothing after the colon.
std::vector<std::string> heard(const std::vector<media_test::Seen>& seen)
{
    std::vector<std::string> out;
    for (const auto& s : seen)
        out.push_back(s.name + ":" + s.object);
    return out;
}

TEST(MediaNotifications, ReachObserversOnTheMainLoopInPostingOrder)
{
    PosterHarness h;
    auto media = makeMedia("sda1", h.table);
    // A default id equals no running thread's, so the check at the end also fails if the observer
    // never ran.
    std::thread::id observedOn;
    auto token = h.center.addObserver(kKTMediaNotificationMounted, nullptr, nullptr,
                                      [&](const ns::Notification&) { observedOn = std::this_thread::get_id(); });
    std::thread worker([&] {
        KTPostMediaNotification(kKTMediaNotificationMounted, media);
        KTPostMediaNotification(kKTMediaNotificationRenamed, media);
    });
    // Joining before the third post fixes the expected order, and shows that a worker can post
    // while nobody runs the loop.
    worker.join();
    KTPostMediaNotification(kKTMediaNotificationProbed, media);
    EXPECT_TRUE(h.seen.empty());
    h.drain();
    EXPECT_EQ(heard(h.seen), (std::vector<std::string>{"KTMediaNotificationMounted:sda1",
                                                       "KTMediaNotificationRenamed:sda1",
                                                       "KTMediaNotificationProbed:sda1"}));
    EXPECT_EQ(observedOn, std::this_thread::get_id()) << "the loop's thread, not the poster's";
    // The observer holds a reference to observedOn, which is destroyed before the harness; it must
    // be gone by then.
    h.center.removeObserver(token);
}

// Each request restarts a 200 ms wait for its media. Here sdb is requested at 0, 150 and 300 ms
// and falls due at 500; sdc is requested once at 150, falls due at 350 and so overtakes it.
TEST(MediaNotifications, UpdatedInfoIsCoalescedPerMediaAfterTheLastRequest)
{
    PosterHarness h;
    auto one = makeMedia("sdb", h.table);
    auto two = makeMedia("sdc", h.table);
    // Another object of the same name counts as the same media.
    auto oneAgain = KTMedia::initWithDeviceName("sdb", h.table);

    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, one);
    h.drain();
    h.advance(milliseconds(150));
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, oneAgain);
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, two);
    h.drain();
    h.advance(milliseconds(150));
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, one);
    h.drain();
    // 300 ms after the first request, 150 after the second: only "sdc" is due.
    h.advance(milliseconds(50));
    EXPECT_EQ(heard(h.seen), (std::vector<std::string>{"KTMediaNotificationUpdatedInfo:sdc"}));
    // 350 + 149 = 499 ms, one short of sdb's time; the single millisecond after it pins the limit.
    h.advance(milliseconds(149));
    EXPECT_EQ(h.seen.size(), 1u) << "199 ms after the last request for sdb";
    h.advance(milliseconds(1));
    EXPECT_EQ(heard(h.seen), (std::vector<std::string>{"KTMediaNotificationUpdatedInfo:sdc",
                                                       "KTMediaNotificationUpdatedInfo:sdb"}));
    h.advance(milliseconds(1000));
    EXPECT_EQ(h.seen.size(), 2u);
}

// User info is part of what makes two requests the same: the two with k = 2 merge, the one with k
// = 1 stays apart.
TEST(MediaNotifications, DifferentUserInfoIsNotCoalesced)
{
    PosterHarness h;
    auto media = makeMedia("sdd", h.table);
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, media, ns::Dict{{"k", 1}});
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, media, ns::Dict{{"k", 2}});
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, media, ns::Dict{{"k", 2}});
    h.drain();
    h.advance(milliseconds(200));
    ASSERT_EQ(h.seen.size(), 2u);
    EXPECT_EQ(h.seen[0].userInfo, (ns::Dict{{"k", 1}}));
    EXPECT_EQ(h.seen[1].userInfo, (ns::Dict{{"k", 2}}));
}

// The table is consulted at delivery, not only at posting: UpdatedInfo was requested while sde was
// still present and is dropped all the same. Disappeared has to be exempt, since it is posted
// after the removal.
TEST(MediaNotifications, MediaThatLeftTheTableHearOnlyDisappeared)
{
    PosterHarness h;
    auto media = makeMedia("sde", h.table);
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, media);
    h.drain();
    h.advance(milliseconds(100));
    h.table->remove("sde");
    KTPostMediaNotification(kKTMediaNotificationUnmounted, media);
    KTPostMediaNotification(kKTMediaNotificationDisappeared, media);
    // sdq was never in the table, yet its failure must be heard; the post after it names no media
    // at all.
    KTPostMediaNotification(kKTMediaNotificationCreationFailed, "sdq");
    KTPostMediaNotification(kKTMediaNotificationInitialDiscoveryCompleted);
    h.drain();
    h.advance(milliseconds(500));
    EXPECT_EQ(heard(h.seen), (std::vector<std::string>{"KTMediaNotificationDisappeared:sde",
                                                       "KTMediaNotificationCreationFailed:sdq",
                                                       "KTMediaNotificationInitialDiscoveryCompleted:"}));
}

// The second argument of other() names the media to look up: sdf is present and passes, sdx is
// absent and is dropped, and an object standing for none passes.
TEST(MediaNotifications, AnObjectStandingForAMediaIsFilteredAsThatMedia)
{
    PosterHarness h;
    struct Group {
        std::string name;
    };
    auto group = std::make_shared<Group>(Group{"group"});
    makeMedia("sdf", h.table);
    KTPostMediaNotification(kKTMediaNotificationAppeared, KTMediaNotificationObject::other(group, "sdf"));
    KTPostMediaNotification(kKTMediaNotificationAppeared, KTMediaNotificationObject::other(group, "sdx"));
    KTPostMediaNotification(kKTMediaNotificationAppeared, KTMediaNotificationObject::other(group));
    h.drain();
    EXPECT_EQ(h.seen.size(), 2u) << "the one standing for an absent media is dropped";
}

TEST(MediaNotifications, PendingRequestsDieWithThePoster)
{
    auto h = std::make_unique<PosterHarness>();
    auto media = makeMedia("sdg", h->table);
    KTPostMediaNotification(kKTMediaNotificationUpdatedInfo, media);
    h->drain();
    // Loop and clock are kept beyond the harness, so that whatever was still scheduled on them
    // gets its chance to run.
    auto loop = h->loop;
    auto clock = h->clock;
    int late = 0;
    auto token = h->center.addObserver("", nullptr, nullptr, [&](const ns::Notification&) { ++late; });
    h->center.removeObserver(token);
    h.reset();
    // Past the request's 200 ms, with the poster already destroyed.
    clock->advance(milliseconds(300));
    while (loop->runOnce(std::chrono::nanoseconds(0)) == ns::RunLoop::RunResult::HandledSource) {
    }
    EXPECT_EQ(late, 0);
}

TEST(MediaNotifications, PostAndWaitReturnsOnlyAfterTheObserversRan)
{
    PosterHarness h;
    auto media = makeMedia("sdh", h.table);
    std::atomic<bool> returned{false};
    std::atomic<bool> finished{false};
    std::vector<bool> returnedWhenObserved;
    auto token = h.center.addObserver(kKTMediaNotificationApplicationWillUnmount, nullptr, nullptr,
                                      [&](const ns::Notification&) { returnedWhenObserved.push_back(returned); });
    // The observer copies the flag while it runs; false there proves that the worker was still
    // held inside the waiting call.
    std::thread worker([&] {
        KTPostMediaNotification(kKTMediaNotificationMounted, media);
        KTPostMediaNotificationAndWait(kKTMediaNotificationApplicationWillUnmount, media);
        returned = true;
        // Wake the loop so that the test sees the flag.
        h.loop->post([&] { finished = true; });
    });
    // The loop must run here before the join: the worker waits for the loop, so joining first
    // would block both threads for good.
    EXPECT_TRUE(h.runUntil([&] { return finished.load(); }));
    worker.join();
    EXPECT_EQ(returnedWhenObserved, std::vector<bool>{false});
    EXPECT_EQ(heard(h.seen), (std::vector<std::string>{"KTMediaNotificationMounted:sdh",
                                                       "KTMediaNotificationApplicationWillUnmount:sdh"}))
        << "in posting order";
    h.center.removeObserver(token);
}

// Waiting for the loop on its own thread would never end, so the call delivers before it returns;
// seenOnReturn records what had arrived by then.
TEST(MediaNotifications, PostAndWaitOnTheLoopsOwnThreadHandsOnAtOnce)
{
    PosterHarness h;
    auto media = makeMedia("sdi", h.table);
    std::vector<std::string> seenOnReturn;
    h.loop->post([&] {
        KTPostMediaNotificationAndWait(kKTMediaNotificationApplicationWillUnmount, media);
        // Coalesced requests wait their 0.2 s even so; the rest are delivered.
        KTPostMediaNotificationAndWait(kKTMediaNotificationUpdatedInfo, media);
        seenOnReturn = heard(h.seen);
    });
    h.drain();
    EXPECT_EQ(seenOnReturn, std::vector<std::string>{"KTMediaNotificationApplicationWillUnmount:sdi"});
    h.advance(milliseconds(200));
    EXPECT_EQ(heard(h.seen), (std::vector<std::string>{"KTMediaNotificationApplicationWillUnmount:sdi",
                                                       "KTMediaNotificationUpdatedInfo:sdi"}));
}

}  // namespace
