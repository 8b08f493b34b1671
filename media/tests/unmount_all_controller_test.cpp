#include "media/unmount_all_controller.h"

#include <gtest/gtest.h>

#include "media/media_notifications.h"
#include "media/tests/media_test_support.h"

namespace {

using media_test::link;
using media_test::makeMedia;

std::vector<std::string> names(const KTMediaList& list)
{
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back(m->bsdName());
    return out;
}

void setMounted(const KTMediaRef& m, bool on)
{
    m->modify([&](KTMediaFields& f) { f.set(KTMediaFlag::mounted, on); });
}

class Recorder final : public KTUnmountAllDelegate {
public:
    bool unmountAllShouldContinueFor(const KTMediaRef&) override { return questions++ < allowed; }
    void unmountAllDidCompleteFor(const KTMediaRef&, bool f) override
    {
        ++completions;
        failed = f;
    }
    int allowed = 1000;
    int questions = 0;
    int completions = 0;
    bool failed = false;
};

// A disk "sdk" with a mounted volume nested in a mounted partition, a
// partition that is not mounted and a second mounted partition; the root
// itself mounted when asked.
class UnmountAll : public ::testing::Test {
protected:
    void SetUp() override
    {
        disk = makeMedia("sdk", table, [](KTMediaFields& f) { f.set(KTMediaFlag::wholeDisk, true); });
        p1 = makeMedia("sdk1", table);
        nested = makeMedia("sdk1n", table);
        p2 = makeMedia("sdk2", table);
        p3 = makeMedia("sdk3", table);
        link(disk, p1);
        link(p1, nested);
        link(disk, p2);
        link(disk, p3);
        for (const auto& m : {p1, nested, p3}) setMounted(m, true);
        options.loop = loop;
        options.center = &center;
        options.timeLimit = std::chrono::seconds(60);
        // The media controller's part: the unmount is started, and its end
        // is announced on the loop afterwards (unless a case says otherwise).
        options.unmount = [this](const KTMediaRef& m) {
            started.push_back(m->bsdName());
            if (refuse == m->bsdName()) return EBUSY;
            if (silent == m->bsdName()) return 0;
            loop->post([this, m] {
                const bool fails = failing == m->bsdName();
                if (!fails) setMounted(m, false);
                center.post(fails ? kKTMediaNotificationOpFailure : kKTMediaNotificationUnmounted, m);
            });
            return 0;
        };
    }
    void run()
    {
        for (int i = 0; i < 1000 && recorder->completions == 0; ++i)
            loop->runOnce(std::chrono::nanoseconds(0));
    }

    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<ns::RunLoop> loop = ns::RunLoop::create(clock);
    ns::NotificationCenter center;
    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    KTMediaRef disk, p1, nested, p2, p3;
    KTUnmountAllOptions options;
    std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
    std::vector<std::string> started;
    std::string refuse, silent, failing;
};

TEST_F(UnmountAll, ListsMountedVolumesBelowBeforeTheVolumesThatHoldThem)
{
    EXPECT_EQ(names(KTUnmountAllController::mountedVolumesUsingMedia(disk)),
              (std::vector<std::string>{"sdk1n", "sdk1", "sdk3"}));
    setMounted(disk, true);
    EXPECT_EQ(names(KTUnmountAllController::mountedVolumesUsingMedia(disk)),
              (std::vector<std::string>{"sdk1n", "sdk1", "sdk3", "sdk"}));
    EXPECT_EQ(names(KTUnmountAllController::mountedVolumesUsingMedia(p3)), (std::vector<std::string>{"sdk3"}));
    EXPECT_TRUE(KTUnmountAllController::mountedVolumesUsingMedia(p2).empty());
}

// How a run ends, case by case: which unmounts were started, whether it
// failed, and that the delegate hears of the end exactly once.
TEST_F(UnmountAll, RunsOneUnmountAfterTheOtherUntilTheEndOrTheFirstFailure)
{
    struct Case {
        const char* what;
        std::string refuse, silent, failing;
        int allowed;
        std::vector<std::string> started;
        bool failed;
        std::vector<std::string> stillMounted;
    };
    const Case cases[] = {
        {"all unmount", "", "", "", 1000, {"sdk1n", "sdk1", "sdk3"}, false, {}},
        {"one cannot be started", "sdk1", "", "", 1000, {"sdk1n", "sdk1"}, true, {"sdk1", "sdk3"}},
        {"one reports a failure", "", "", "sdk1n", 1000, {"sdk1n"}, true, {"sdk1n", "sdk1", "sdk3"}},
        {"the delegate stops after one", "", "", "", 1, {"sdk1n"}, false, {"sdk1", "sdk3"}},
        {"the delegate stops at once", "", "", "", 0, {}, false, {"sdk1n", "sdk1", "sdk3"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& m : {p1, nested, p3}) setMounted(m, true);
        started.clear();
        refuse = c.refuse;
        silent = c.silent;
        failing = c.failing;
        recorder = std::make_shared<Recorder>();
        recorder->allowed = c.allowed;
        auto controller = KTUnmountAllController::unmountAllWithMedia(disk, recorder, options);
        // Nothing happens before the caller's turn is over.
        EXPECT_TRUE(started.empty());
        EXPECT_EQ(recorder->completions, 0);
        controller.reset(); // the run keeps itself alive
        run();
        EXPECT_EQ(started, c.started);
        EXPECT_EQ(recorder->completions, 1);
        EXPECT_EQ(recorder->failed, c.failed);
        std::vector<std::string> mounted;
        for (const auto& m : {nested, p1, p3})
            if (m->isMounted()) mounted.push_back(m->bsdName());
        EXPECT_EQ(mounted, c.stillMounted);
        // Late notifications change nothing.
        center.post(kKTMediaNotificationUnmounted, p3);
        for (int i = 0; i < 10; ++i) loop->runOnce(std::chrono::nanoseconds(0));
        EXPECT_EQ(recorder->completions, 1);
    }
}

// An unmount whose end is never announced ends the run failed when its time
// is up, instead of leaving the caller waiting for good.
TEST_F(UnmountAll, AnUnmountThatNeverEndsTimesOut)
{
    silent = "sdk1";
    auto controller = KTUnmountAllController::unmountAllWithMedia(disk, recorder, options);
    run();
    EXPECT_EQ(started, (std::vector<std::string>{"sdk1n", "sdk1"}));
    EXPECT_EQ(recorder->completions, 0);
    clock->advance(std::chrono::seconds(59));
    run();
    EXPECT_EQ(recorder->completions, 0);
    clock->advance(std::chrono::seconds(2));
    run();
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_TRUE(recorder->failed);
}

// Another disk's unmount is ignored; the disappearance of the volume being
// unmounted ends the run failed; a root with nothing mounted completes
// without failure.
TEST_F(UnmountAll, NotificationsOfOtherMediaAndDisappearances)
{
    auto other = makeMedia("sdz1", table, [](KTMediaFields& f) { f.set(KTMediaFlag::mounted, true); });
    silent = "sdk1n";
    auto controller = KTUnmountAllController::unmountAllWithMedia(disk, recorder, options);
    run();
    center.post(kKTMediaNotificationUnmounted, other);
    run();
    EXPECT_EQ(controller->mounts().size(), 3u);
    EXPECT_EQ(recorder->completions, 0);
    center.post(kKTMediaNotificationDisappeared, nested);
    run();
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_TRUE(recorder->failed);

    recorder = std::make_shared<Recorder>();
    KTUnmountAllController::unmountAllWithMedia(p2, recorder, options);
    EXPECT_EQ(recorder->completions, 0);
    run();
    EXPECT_EQ(recorder->completions, 1);
    EXPECT_FALSE(recorder->failed);
}

// The synchronous form answers whether the run completed without failure.
TEST_F(UnmountAll, TheSynchronousFormAnswersSuccess)
{
    EXPECT_TRUE(KTUnmountAllController::unmountAllWithMedia(disk, options));
    EXPECT_FALSE(p1->isMounted());
    for (const auto& m : {p1, nested, p3}) setMounted(m, true);
    refuse = "sdk3";
    EXPECT_FALSE(KTUnmountAllController::unmountAllWithMedia(disk, options));
}

} // namespace
