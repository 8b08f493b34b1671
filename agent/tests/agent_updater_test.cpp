// The agent's update check: against a loopback HTTPS update service, a
// newer release of the same or a higher major version is only announced
// (the texts of the notice), never offered nor downloaded; the feed is the
// one of the stage copied from the main application, and the agent stores
// no stage of its own; without an update service nothing is asked of any
// server. The daily timer on a manual clock: its first delay from the last
// check, a firing within the last minute of the day checks, earlier ones do
// not, the main application's policy and waking from sleep.
#include "agent/agent_updater.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "testing/main_bundle_fixture.h"
#include "app/app_defaults.h"
#include "app/software_updates.h"
#include "app/velmora_controller.h"
#include "appframework/build_info.h"
#include "appframework/power.h"
#include "appframework/software_updater.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/clock.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/update_service_standin.h"

namespace {

using vigilor::VLAgentUpdater;
using velmora_test::makeMainBundle;

// The notices posted while it lives.
class NoticeRecorder {
public:
    // Listens from construction on, so a recorder has to be made before the action whose notices
    // it should hold. The observer refers to this object, which is why the destructor removes it.
    NoticeRecorder()
    {
        token_ = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskMessageNotification, nullptr, nullptr, [this](const ns::Notification& n) {
                // Notices and the object count change under one lock, and the readers take the
                // same lock and return copies. A notice posted on another thread cannot disturb a
                // test that is reading.
                std::lock_guard lock(mutex_);
                notices_.push_back(n.userInfo());
                objects_ += n.object() ? 1 : 0;
            });
    }
    ~NoticeRecorder() { ns::NotificationCenter::defaultCenter().removeObserver(token_); }
    std::vector<ns::Dict> notices() const
    {
        std::lock_guard lock(mutex_);
        return notices_;
    }
    int withObject() const
    {
        std::lock_guard lock(mutex_);
        return objects_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<ns::Dict> notices_;
    int objects_ = 0;
    ns::NotificationCenter::ObserverToken token_;
};

// One release entry, with the same version in both version attributes. The digest is just 64 equal
// digits, the length of a SHA-256 in hex, since these tests expect that the archive is never
// requested.
std::string feedItem(const std::string& version, const std::string& archive)
{
    return "<item><title>Velmora " + version + "</title><pubDate>Tue, 05 Mar 2024 10:00:00 +0000</pubDate>"
           "<enclosure url=\"" + archive + "\" length=\"10\" type=\"application/gzip\" kt:version=\"" + version +
           "\" kt:shortVersionString=\"" + version + "\" kt:sha256=\"" + std::string(64, 'a') + "\"/></item>";
}

// Runs the updater against a real HTTPS service on the loopback interface and on the main run
// loop, with both settings domains in a scratch folder. The service records each request, so tests
// can check what was asked for as well as what was announced.
class AgentFeedCheck : public ::testing::Test {
protected:
    void SetUp() override
    {
        // An HTTPS request fails if the service's certificate is not accepted, so there is no
        // point in going on without this.
        ASSERT_TRUE(service.trusted());
        service.setBuildInfo(R"({"appcast": {"stages": [1, 2, 3]}})");
        bundle = makeMainBundle(dir);
        // The user allowed automatic checks in the main application.
        mainDefaults->setObject(KTUpdater::kAutomaticChecksAnswerKey, ns::Value(true));
    }

    // A feed of those releases, whose archives the service would serve.
    std::string feed(const std::vector<std::string>& offered)
    {
        std::string items;
        // Releases keep the order given, so a case can put the newest one in the middle, as in
        // 1.0, 1.5, 1.2.
        for (const auto& v : offered) items += feedItem(v, service.url("/archive/Velmora-" + v + ".tar.gz"));
        return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:kt=\"https://kestrunelabs.com/xml/update\">"
               "<channel>" + items + "</channel></rss>";
    }

    // Sets the updater up at once, so settings and build information a case depends on have to be
    // in place before the call. An empty service base means that there is no update service.
    std::unique_ptr<VLAgentUpdater> make(const std::string& serviceBase)
    {
        auto environment = VLAgentUpdater::standardEnvironment(agentDefaults, mainDefaults, bundle);
        environment.serviceBase = serviceBase;
        // Owned by no package (dpkg's own answer for a scratch folder).
        auto updater = std::make_unique<VLAgentUpdater>(std::move(environment));
        // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns
        // nothing.
        EXPECT_TRUE(updater->setUpUpdater());
        return updater;
    }

    std::vector<std::string> targets() const { return service.targets(); }

    // One check: the build information first, then the firing.
    void check(VLAgentUpdater& updater, std::size_t requestsAfter)
    {
        // The feed's address depends on stages named in the build information, so firing before it
        // has arrived would not test the choice of the feed. The second parameter is the service's
        // total number of requests to wait for, not the number of new ones.
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(),
                                               [&] { return updater.updates()->buildInfoArrived(); }));
        // Due: no check on record.
        mainDefaults->removeObjectForKey(KTUpdater::kLastCheckTimeKey);
        // Returns whether the firing led to a check. With the record of the last check removed
        // above it must, even when an earlier case has just stored one.
        ASSERT_TRUE(updater.timerFired());
        // Both conditions are needed: the count rises as soon as the feed is requested, while the
        // answer still has to be read and judged.
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
            return service.requestCount() >= requestsAfter && !updater.updates()->versionCheckInProgress();
        }));
        // Anything the check would still do comes now.
        velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(200));
    }

    // Declared before the service and the settings, which are all created from its path.
    velmora_test::ScratchDir dir{"agent-feed"};
    velmora_test::UpdateServiceStandIn service{dir.path()};
    std::shared_ptr<ns::UserDefaults> agentDefaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    std::shared_ptr<ns::UserDefaults> mainDefaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::string bundle;
};

TEST_F(AgentFeedCheck, ANewerReleaseIsAnnouncedWithTheTextOfItsMajorVersionAndNeverFetched)
{
    struct Case {
        const char* name;
        std::vector<std::string> offered;
        // The discount sentence is expected only where the major version rises, as from 1 to 2.
        const char* text; // nullptr: no notice
    } cases[] = {
        {"same major", {"1.0", "1.5", "1.2"}, "Velmora version 1.5 is available!"},
        {"higher major", {"1.5", "2.1"},
         "Velmora version 2.1 is available! As a current customer, you are entitled to a discount on this major "
         "software upgrade."},
        {"nothing newer", {"0.9", "1.0"}, nullptr},
    };
    // Stored in the agent's own domain, where the copy of the main application's stage lives. It
    // reappears as the 2 in the feed's path below.
    agentDefaults->setObject(velmora::kVLAppcastStageKey, ns::Value(std::int64_t(2)));
    for (const auto& c : cases) {
        service.setFeed(feed(c.offered));
        // A fresh recorder for each case, made before the updater, so that it holds this case's
        // notices and no others.
        NoticeRecorder recorder;
        // The service counts over all cases, so the requests of this one are found by their offset
        // from here.
        const std::size_t before = service.requestCount();
        auto updater = make(service.url(""));
        ASSERT_EQ(updater->updates()->route(), velmora::VLSoftwareUpdates::Route::feed) << c.name;
        check(*updater, before + 2);
        const auto seen = targets();
        // Exactly two requests are allowed, the build information and then the feed. A third, such
        // as one for an archive, would fail the case.
        ASSERT_EQ(seen.size(), before + 2) << c.name << ": " << ::testing::PrintToString(seen);
        EXPECT_EQ(seen[before], "/resources/vl/info.json") << c.name;
        EXPECT_EQ(seen[before + 1], "/resources/vl/6/cast/2/feed.rss") << c.name;

        const auto notices = recorder.notices();
        if (!c.text) {
            EXPECT_TRUE(notices.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(notices.size(), 1u) << c.name;
        EXPECT_EQ(notices[0].string(VLTaskMessageKey), c.text) << c.name;
        EXPECT_EQ(notices[0].int64(VLTaskMessageLevelKey), 2) << c.name;
        EXPECT_EQ(notices[0].boolean("force"), true) << c.name;
        EXPECT_EQ(notices[0].string(vigilor::kVLUpdateNoticeHeaderKey), "Software Update") << c.name;
        EXPECT_EQ(recorder.withObject(), 0) << "the notice has no object";
        // Never offered, never downloaded: the updater heard of nothing newer.
        EXPECT_FALSE(updater->updates()->versionCheckInProgress()) << c.name;
    }
    // Goes over the requests of all the cases together, so a late download started by an earlier
    // case would show here as well.
    for (const auto& target : targets()) EXPECT_EQ(target.find("/archive/"), std::string::npos) << target;
    // The check is the main application's last check too, stored.
    EXPECT_TRUE(ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path())->dateForKey(KTUpdater::kLastCheckTimeKey));
    // Announcing a release must not leave it marked as skipped in the main application's settings,
    // which would affect that application's own updates.
    EXPECT_FALSE(mainDefaults->objectForKey(KTUpdater::kSkippedVersionKey).isString());
}

TEST_F(AgentFeedCheck, TheUpdaterOnlyEverReceivesAnEmptyItemOfTheInstalledMajorVersion)
{
    auto updater = make(service.url(""));
    const auto appcast = KTAppcast::parse(feed({"1.5", "2.1"}));
    ASSERT_TRUE(appcast);
    ASSERT_EQ(appcast->items.size(), 2u);
    const auto host = ns::Bundle::bundleWithPath(bundle);
    NoticeRecorder recorder;
    // Calls the delegate directly, without a request, to see what the updater is given. The answer
    // is an empty item, while the newest release, 2.1, leaves through the notice: announcing
    // happens as part of choosing the item.
    const auto answer = updater->delegate()->agentBestItem(*appcast, host.get());
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->isEmpty());
    EXPECT_EQ(answer->displayVersionString, "1");
    ASSERT_EQ(recorder.notices().size(), 1u);
    // rfind() with position 0 finds the text only at the very start, so this is a test for a
    // prefix. The fallback to an empty string makes a missing message fail the check.
    EXPECT_EQ(recorder.notices()[0].string(VLTaskMessageKey).value_or("").rfind("Velmora version 2.1 is available! As", 0), 0u);
    EXPECT_FALSE(updater->delegate()->agentBestItem(KTAppcast{}, host.get())) << "no items, no item";
}

TEST_F(AgentFeedCheck, TheFeedIsTheCopiedStagesAndTheAgentStoresNoStageOfItsOwn)
{
    // The rows give the order of precedence. The running build's own entry beats the stored stage:
    // 5 is used and not 7. On the beta channel "bstage" beats it too, giving 9, or 0 if there is
    // none; off that channel "bstage" is ignored. With nothing stored the stage is 4, though only
    // 3 is published.
    struct Case {
        const char* name;
        std::string buildInfo;
        bool beta;
        std::optional<std::int64_t> stored;
        std::string feed;
    } cases[] = {
        // The main application would draw one of the published stages and
        // keep it; the agent takes the default and keeps nothing.
        {"no stored stage", R"({"appcast": {"stages": [3]}})", false, std::nullopt, "/resources/vl/6/cast/4/feed.rss"},
        {"the copied stage", R"({"appcast": {"stages": [3]}})", false, 7, "/resources/vl/6/cast/7/feed.rss"},
        {"the build's stage", R"({"appcast": {"stages": [3], "bstage": 9, ")" + std::string(KTAppBuildNumber()) +
                                  R"(": 5}})",
         false, 7, "/resources/vl/6/cast/5/feed.rss"},
        {"the beta channel", R"({"appcast": {"stages": [3], "bstage": 9}})", true, 7, "/resources/vl/6/cast/9/feed.rss"},
        {"the beta channel without a beta stage", R"({"appcast": {"stages": [3]}})", true, 7,
         "/resources/vl/6/cast/0/feed.rss"},
    };
    for (const auto& c : cases) {
        service.setBuildInfo(c.buildInfo);
        service.setFeed(feed({"1.0"}));
        // The settings outlive a case, so the stage is either set or removed each time and the
        // beta switch below is always written.
        if (c.stored)
            agentDefaults->setObject(velmora::kVLAppcastStageKey, ns::Value(*c.stored));
        else
            agentDefaults->removeObjectForKey(velmora::kVLAppcastStageKey);
        agentDefaults->setObject(velmora::kVLBetaUpdateChannelKey, ns::Value(c.beta));
        const std::size_t before = service.requestCount();
        auto updater = make(service.url(""));
        check(*updater, before + 2);
        const auto seen = targets();
        ASSERT_EQ(seen.size(), before + 2) << c.name;
        EXPECT_EQ(seen[before + 1], c.feed) << c.name;
        // Compares two optional values: a stored number has to be unchanged, and where none was
        // stored there must still be none. The feed used may differ from it, as 5 does from 7.
        EXPECT_EQ(agentDefaults->objectForKey(velmora::kVLAppcastStageKey).int64(), c.stored) << c.name;
        EXPECT_TRUE(mainDefaults->objectForKey(velmora::kVLAppcastStageKey).isNull()) << c.name;
    }
}

TEST_F(AgentFeedCheck, WithoutAnUpdateServiceNothingIsAskedOfAnyServer)
{
    // Even a feed address in the main bundle is not read.
    bundle = makeMainBundle(dir, "1.0", "<key>VLFeedURL</key><string>" + service.url("/resources/vl/6/cast/4/feed.rss") +
                                            "</string>");
    // A release that would be announced is ready on the service, so silence cannot be put down to
    // an empty feed.
    service.setFeed(feed({"2.0"}));
    NoticeRecorder recorder;
    auto updater = make("");
    EXPECT_EQ(updater->updates()->route(), velmora::VLSoftwareUpdates::Route::none);
    EXPECT_TRUE(updater->timerFired()) << "the firing itself happens";
    // There is no condition to wait for when nothing should happen, so the loop simply runs for a
    // while to give an unwanted request time to arrive.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(300));
    EXPECT_EQ(service.requestCount(), 0u) << ::testing::PrintToString(targets());
    EXPECT_TRUE(recorder.notices().empty());
}

TEST_F(AgentFeedCheck, NothingIsAskedBeforeTheUserAllowedChecksInTheMainApplication)
{
    // Takes back the answer SetUp() stored. The rest is as in a working check, with a service and
    // a newer release, so the missing answer alone must hold the request back.
    mainDefaults->removeObjectForKey(KTUpdater::kAutomaticChecksAnswerKey);
    service.setFeed(feed({"2.0"}));
    auto updater = make(service.url(""));
    // No last check is on record, so the firing counts as due. Returning true does not mean that a
    // request is sent.
    EXPECT_TRUE(updater->timerFired());
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(300));
    EXPECT_EQ(service.requestCount(), 0u) << ::testing::PrintToString(targets());
    EXPECT_TRUE(mainDefaults->objectForKey(KTUpdater::kAutomaticChecksAnswerKey).isNull()) << "the agent never asks";
}

// The pair 10.0 and 9.4 needs a comparison by number, since as text "10" sorts before "9". The
// last pair shows that a differing major version is not enough: it has to be higher.
TEST(AgentUpdateNotice, TheTextFollowsTheMajorVersionsAndDebianVersionsLoseEpochAndRevision)
{
    struct Case {
        const char* offered;
        const char* installed;
        bool upgrade;
    } cases[] = {
        {"1.5", "1.0", false}, {"1.0.1", "1.0", false}, {"2.0", "1.9.9", true}, {"10.0", "9.4", true}, {"2.0", "3.0", false},
    };
    for (const auto& c : cases) {
        const std::string text = vigilor::VLUpdateNoticeText("Velmora", c.offered, c.installed);
        EXPECT_EQ(text.rfind("Velmora version " + std::string(c.offered) + " is available!", 0), 0u) << text;
        EXPECT_EQ(text.find("discount") != std::string::npos, c.upgrade) << c.offered << " over " << c.installed;
    }
    EXPECT_EQ(vigilor::VLUpstreamVersion("2.1.0-1"), "2.1.0");
    // The part up to the colon is the epoch and the part from the hyphen on is the Debian
    // revision, so "1:2.1.0-0+deb12u1" is left with 2.1.0.
    EXPECT_EQ(vigilor::VLUpstreamVersion("1:2.1.0-0+deb12u1"), "2.1.0");
    EXPECT_EQ(vigilor::VLUpstreamVersion("2.1"), "2.1");
}

// --- the timer on a manual clock ---------------------------------------------------------------

class AgentUpdateTimer : public ::testing::Test {
protected:
    void SetUp() override
    {
        bundle = makeMainBundle(dir);
        // The loop takes its time from the manual clock, so timers become due only when a test
        // moves that clock.
        loop = ns::RunLoop::create(clock);
    }

    // Unlike its namesake in the feed tests, this does not set the updater up, so a test can do so
    // itself or leave it to the launch notice. A check only counts; it records no time of its own.
    std::unique_ptr<VLAgentUpdater> make()
    {
        auto environment = VLAgentUpdater::standardEnvironment(agentDefaults, mainDefaults, bundle);
        environment.serviceBase.clear();
        environment.loop = loop;
        environment.check = [this] { ++checks; };
        return std::make_unique<VLAgentUpdater>(std::move(environment));
    }
    void lastCheckedAgo(std::chrono::seconds ago)
    {
        // Reckoned from the manual clock's wall time and not the system's, because the updater's
        // delays are measured on the same clock.
        const double at = std::chrono::duration<double>((clock->wallNow() - ago).time_since_epoch()).count();
        mainDefaults->setObject(KTUpdater::kLastCheckTimeKey, ns::Value(ns::Date::fromUnixTime(at)));
    }
    // The main application's stored policy, written by another process.
    void storePolicy(bool on)
    {
        // Writes through a separate settings object and the file. The object the updater holds is
        // not told, so the updater has to read the store again to see the change.
        auto other = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
        other->setObject(velmora::kVLAutomaticallyCheckForUpdatesKey, ns::Value(on));
        ASSERT_TRUE(other->synchronize());
    }
    // Both steps are needed: moving the clock makes a timer due, and one turn of the loop, which
    // does not wait, lets it fire.
    void advance(std::chrono::seconds by)
    {
        clock->advance(by);
        loop->runOnce(std::chrono::nanoseconds(0));
    }

    velmora_test::ScratchDir dir{"agent-timer"};
    std::shared_ptr<ns::ManualClock> clock = ns::ManualClock::create();
    std::shared_ptr<ns::RunLoop> loop;
    std::shared_ptr<ns::UserDefaults> agentDefaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    std::shared_ptr<ns::UserDefaults> mainDefaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::string bundle;
    int checks = 0;
};

TEST_F(AgentUpdateTimer, TheFirstDelayIsWhatIsLeftOfTheDayAndAtLeastThirtySeconds)
{
    using std::chrono::hours;
    using std::chrono::seconds;
    // The delay is 24 hours less the time since the last check, but at least 30 seconds. Ten hours
    // ago leaves 14 hours; two days ago leaves nothing and 20 seconds short of a day leaves 20
    // seconds, so both are raised to 30.
    struct Case {
        const char* name;
        std::optional<seconds> ago;
        seconds delay;
    } cases[] = {
        {"never checked", std::nullopt, seconds(30)},
        {"ten hours ago", hours(10), hours(14)},
        {"two days ago", hours(48), seconds(30)},
        {"twenty seconds short of a day", hours(24) - seconds(20), seconds(30)},
        {"just now", seconds(0), hours(24)},
    };
    for (const auto& c : cases) {
        if (c.ago)
            lastCheckedAgo(*c.ago);
        else
            mainDefaults->removeObjectForKey(KTUpdater::kLastCheckTimeKey);
        // A new updater for each case, because the first delay is reckoned during the set-up.
        auto updater = make();
        ASSERT_TRUE(updater->setUpUpdater()) << c.name;
        ASSERT_TRUE(updater->timerRunning()) << c.name;
        EXPECT_EQ(updater->timerDelay(), c.delay) << c.name;
    }
}

TEST_F(AgentUpdateTimer, AFiringChecksOnlyInTheDaysLastMinuteOrLater)
{
    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::seconds;
    // The limit lies one minute before the full day: at 23:59:01 only 59 seconds are left and the
    // check is made, at 23:58:59 there are 61 and it is not. The margin lets a timer that fires
    // slightly early still count for its day.
    struct Case {
        const char* name;
        std::optional<seconds> ago;
        bool checks;
    } cases[] = {
        {"never checked", std::nullopt, true},
        {"23:59:30 ago", hours(23) + minutes(59) + seconds(30), true},
        {"23:59:01 ago", hours(23) + minutes(59) + seconds(1), true},
        {"23:58:59 ago", hours(23) + minutes(58) + seconds(59), false},
        {"23 hours ago", hours(23), false},
        {"two days ago", hours(48), true},
    };
    auto updater = make();
    ASSERT_TRUE(updater->setUpUpdater());
    for (const auto& c : cases) {
        if (c.ago)
            lastCheckedAgo(*c.ago);
        else
            mainDefaults->removeObjectForKey(KTUpdater::kLastCheckTimeKey);
        const int before = checks;
        // The firing is called directly and the clock stands still, so the age of the last check
        // is all that varies. The return value has to agree with the counter below.
        EXPECT_EQ(updater->timerFired(), c.checks) << c.name;
        EXPECT_EQ(checks - before, c.checks ? 1 : 0) << c.name;
    }
}

TEST_F(AgentUpdateTimer, TheTimerRepeatsDailyAndSkipsADayTheMainApplicationChecked)
{
    using std::chrono::hours;
    using std::chrono::seconds;
    lastCheckedAgo(hours(10));
    auto updater = make();
    ASSERT_TRUE(updater->setUpUpdater());
    // One second short of the 14 hours left, to show that the timer does not fire early.
    advance(hours(14) - seconds(1));
    EXPECT_EQ(checks, 0);
    advance(seconds(1));
    EXPECT_EQ(checks, 1) << "a day after the last check";
    // The main application checks an hour later: the next firing, a day
    // after the agent's, finds 23 hours since then.
    advance(hours(1));
    lastCheckedAgo(seconds(0));
    // Brings the clock to 24 hours after the first firing. The timer fires, but the last check is
    // only 23 hours old, so the day is skipped.
    advance(hours(23));
    EXPECT_EQ(checks, 1);
    // The next firing finds a last check 47 hours old and checks again. A skipped firing therefore
    // must not stop the daily repeat.
    advance(hours(24));
    EXPECT_EQ(checks, 2);
}

TEST_F(AgentUpdateTimer, TheMainApplicationsPolicyStartsAndStopsTheTimer)
{
    // The policy is stored before the set-up, which must then start no timer at all.
    storePolicy(false);
    auto updater = make();
    ASSERT_TRUE(updater->setUpUpdater());
    EXPECT_FALSE(updater->timerRunning()) << "checks are off in the main application";
    advance(std::chrono::hours(48));
    EXPECT_EQ(checks, 0);
    storePolicy(true);
    // Storing the policy is not enough; this call makes the updater look at it again, as the
    // settings notice does in the running agent.
    updater->settingsChanged();
    ASSERT_TRUE(updater->timerRunning());
    // Nothing has been checked yet, so the restarted timer gets the shortest delay, although two
    // days have passed on the clock.
    EXPECT_EQ(updater->timerDelay(), std::chrono::seconds(30));
    storePolicy(false);
    updater->settingsChanged();
    EXPECT_FALSE(updater->timerRunning());
    // Shows that the timer was really taken off the loop: two days go by without the firing that
    // was due after 30 seconds.
    advance(std::chrono::hours(48));
    EXPECT_EQ(checks, 0);
}

TEST_F(AgentUpdateTimer, WakingStartsTheTimerAgainWithTheDelayReckonedAfresh)
{
    using std::chrono::hours;
    lastCheckedAgo(hours(1));
    auto updater = make();
    ASSERT_TRUE(updater->setUpUpdater());
    EXPECT_EQ(updater->timerDelay(), hours(23));
    // Asleep for five hours, then the main application checked at once.
    advance(hours(5));
    lastCheckedAgo(std::chrono::seconds(0));
    // The old timer had 18 of its 23 hours left. A full 24 hours afterwards shows that the delay
    // comes from the new last check and not from what remained.
    ns::NotificationCenter::defaultCenter().post(KTPowerDidWakeNotification);
    EXPECT_EQ(updater->timerDelay(), hours(24));
    EXPECT_EQ(checks, 0);
    // With checks off, a wake starts nothing.
    storePolicy(false);
    updater->settingsChanged();
    // The policy still counts after a wake, which must not revive a timer that settingsChanged()
    // has stopped.
    ns::NotificationCenter::defaultCenter().post(KTPowerDidWakeNotification);
    EXPECT_FALSE(updater->timerRunning());
}

TEST_F(AgentUpdateTimer, TheSetUpWaitsForTheLaunchToCompleteAndRunsOnce)
{
    auto updater = make();
    // Only prepares for the launch notice: neither the timer nor the object behind updates()
    // exists until that notice is posted.
    updater->initializeUpdater();
    EXPECT_FALSE(updater->timerRunning());
    EXPECT_EQ(updater->updates(), nullptr);
    ns::NotificationCenter::defaultCenter().post(velmora::VLLaunchDidCompleteNotification);
    ASSERT_TRUE(updater->timerRunning());
    auto* first = updater->updates();
    ASSERT_NE(first, nullptr);
    ns::NotificationCenter::defaultCenter().post(velmora::VLLaunchDidCompleteNotification);
    // The same address after a second notice means that the set-up did not run again and replace
    // the first object.
    EXPECT_EQ(updater->updates(), first);
}

TEST_F(AgentUpdateTimer, WithoutTheMainBundleThereIsNoUpdater)
{
    // An empty bundle path stands for a main application that was not found. The set-up must then
    // report false and leave no timer and no update object, so callers have to expect updates() to
    // be null.
    auto environment = VLAgentUpdater::standardEnvironment(agentDefaults, mainDefaults, "");
    environment.loop = loop;
    environment.check = [this] { ++checks; };
    VLAgentUpdater updater(std::move(environment));
    EXPECT_FALSE(updater.setUpUpdater());
    EXPECT_FALSE(updater.timerRunning());
    EXPECT_EQ(updater.updates(), nullptr);
}

} // namespace
