// The application's update policies: when the launch checks by itself,
// which route a check takes, what the build information sets, and that
// nothing reaches the update service before the user said yes.
#include "app/software_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updater_delegate.h"
#include "appframework/software_updater.h"
#include "platform/foundation/user_defaults.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using velmora::VLSoftwareUpdates;
using Check = VLSoftwareUpdates::AutomaticCheck;
using velmora_test::ScratchDir;
using namespace std::chrono_literals;

// The clock, the build information and the user's answer all come from members, so the policies
// run without a network or real time. The counters and lists record which callbacks were used and
// how often.
class SoftwareUpdates : public ::testing::Test {
protected:
    // Builds a new updater and updates object over the shared settings, as a new launch would find
    // them. Without a package the feed route applies, provided the base address is usable.
    // Initializing is left to the caller, so a test can prepare more first.
    std::unique_ptr<VLSoftwareUpdates> make(std::optional<std::string> package = std::nullopt,
                                            std::string base = "https://127.0.0.1:9")
    {
        KTUpdater::Environment updaterEnvironment;
        updaterEnvironment.defaults = defaults;
        // The answer is always no, and the counter shows whether the question was put at all.
        updaterEnvironment.askPermission = [this] {
            ++permissionAsked;
            return false;
        };
        updater = KTUpdater::create(std::move(updaterEnvironment));
        VLSoftwareUpdates::Environment environment;
        environment.defaults = defaults;
        environment.info = ns::Dict{{"CFBundleShortVersionString", "7.0.2"}, {"CFBundleVersion", "7000.00.01"}};
        environment.serviceBase = std::move(base);
        environment.package = std::move(package);
        environment.updater = updater;
        // The completion is called before the loader returns, so what the build information sets
        // can be checked right after initializeUpdater(), without running a loop.
        environment.loadBuildInfo = [this](std::function<void(std::optional<ns::Dict>)> completion) {
            ++buildInfoLoads;
            completion(buildInfo);
        };
        environment.killBackgroundMonitor = [this] { events.push_back("kill agent"); };
        environment.inform = [this](const std::string& message) { messages.push_back(message); };
        environment.now = [this] { return now; };
        // Copied before the environment is moved away, so a test can change one part and build a
        // second object from the rest. The copy also shares ownership of the settings and the
        // updater, which matters to the test of their lifetime.
        lastEnvironment = environment;
        return std::make_unique<VLSoftwareUpdates>(std::move(environment));
    }

    // Stores a check time counted back from the fixture's fixed clock and not from the real one,
    // so intervals are exact to the second.
    void lastCheck(std::chrono::seconds ago)
    {
        const double at = std::chrono::duration<double>((now - ago).time_since_epoch()).count();
        defaults->setObject(KTUpdater::kLastCheckTimeKey, ns::Value(ns::Date::fromUnixTime(at)));
    }

    ScratchDir dir{"software-updates"};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::shared_ptr<KTUpdater> updater;
    VLSoftwareUpdates::Environment lastEnvironment;
    // This moment is 14 November 2023, 22:13:20 UTC. In local time it may already be the 15th, but
    // the year stays 2023 in every time zone.
    std::chrono::system_clock::time_point now = std::chrono::system_clock::from_time_t(1'700'000'000);
    // Empty by default, which the loader passes on as no build information.
    std::optional<ns::Dict> buildInfo;
    int permissionAsked = 0;
    int buildInfoLoads = 0;
    std::vector<std::string> events;
    std::vector<std::string> messages;
};

TEST_F(SoftwareUpdates, TheLaunchChecksByItselfOnlyAsThePoliciesAllow)
{
    // The installed version 7.0.2 makes 7 the major version looked for in the list. An unset list
    // and {5, 6} both lack it, and the policy holds the check back; {6, 7} has it. The interval is
    // one day with the boundary included: 23 h 59 min is too early, exactly 24 h is enough.
    struct Case {
        const char* name;
        bool setting;
        std::optional<std::vector<std::int64_t>> majorsBefore;
        std::optional<std::chrono::seconds> lastCheckAgo;
        Check expected;
    } cases[] = {
        {"switched off", false, std::vector<std::int64_t>{7}, std::nullopt, Check::userDisabled},
        {"first launch ever", true, std::nullopt, std::nullopt, Check::versionPolicy},
        {"first launch of major 7", true, std::vector<std::int64_t>{5, 6}, std::nullopt, Check::versionPolicy},
        {"never checked", true, std::vector<std::int64_t>{6, 7}, std::nullopt, Check::performed},
        {"checked 23 h 59 min ago", true, std::vector<std::int64_t>{7}, 23h + 59min, Check::intervalPolicy},
        {"checked a minute ago", true, std::vector<std::int64_t>{7}, 1min, Check::intervalPolicy},
        {"checked 24 h ago", true, std::vector<std::int64_t>{7}, 24h, Check::performed},
        {"checked a week ago", true, std::vector<std::int64_t>{7}, 7 * 24h, Check::performed},
    };
    for (const auto& c : cases) {
        // The cases share one settings object, so all four keys are cleared first. The answer key
        // matters too: a performed check stores the user's no, and a later case would then not ask
        // again.
        for (const char* key : {velmora::kVLAutomaticallyCheckForUpdatesKey, velmora::kKTHasCheckedForUpdatesBeforeKey,
                                KTUpdater::kLastCheckTimeKey, KTUpdater::kAutomaticChecksAnswerKey})
            defaults->removeObjectForKey(key);
        defaults->setObject(velmora::kVLAutomaticallyCheckForUpdatesKey, ns::Value(c.setting));
        if (c.majorsBefore) {
            ns::Array majors;
            for (auto m : *c.majorsBefore) majors.push_back(ns::Value(m));
            defaults->setObject(velmora::kKTHasCheckedForUpdatesBeforeKey, ns::Value(majors));
        }
        // Without a value the key stays unset, which stands for never having checked and lets the
        // check through.
        if (c.lastCheckAgo) lastCheck(*c.lastCheckAgo);
        permissionAsked = 0;
        auto updates = make();
        updates->initializeUpdater();
        EXPECT_EQ(updates->launchDidComplete(), c.expected) << c.name;
        // A performed check is the updater's background check, which first
        // asks the user whether to check at all.
        EXPECT_EQ(permissionAsked, c.expected == Check::performed ? 1 : 0) << c.name;
        if (c.expected == Check::versionPolicy) {
            const auto majors = defaults->arrayForKey(velmora::kKTHasCheckedForUpdatesBeforeKey);
            ASSERT_TRUE(majors) << c.name;
            // The launch that is held back adds the current major version at the end of the list,
            // whether the list was missing or already held 5 and 6.
            EXPECT_EQ((*majors)[majors->size() - 1].int64(), 7) << c.name;
        }
    }
    // The version policy holds once per major version: the next launch checks.
    defaults->setObject(velmora::kVLAutomaticallyCheckForUpdatesKey, ns::Value(true));
    defaults->removeObjectForKey(velmora::kKTHasCheckedForUpdatesBeforeKey);
    defaults->removeObjectForKey(KTUpdater::kLastCheckTimeKey);
    auto first = make();
    // This launch is held back but records major version 7. The second object reads the same
    // settings, finds the 7 and no earlier check time, and so performs the check.
    first->initializeUpdater();
    EXPECT_EQ(first->launchDidComplete(), Check::versionPolicy);
    auto second = make();
    second->initializeUpdater();
    EXPECT_EQ(second->launchDidComplete(), Check::performed);
}

TEST_F(SoftwareUpdates, NothingIsAskedOfTheServiceBeforeTheUsersYes)
{
    defaults->setObject(velmora::kVLAutomaticallyCheckForUpdatesKey, ns::Value(true));
    // Lists the current major version as seen, so the launch check gets past the version policy
    // and as far as the question to the user.
    defaults->setObject(velmora::kKTHasCheckedForUpdatesBeforeKey, ns::Value(ns::Array{ns::Value(std::int64_t(7))}));
    auto updates = make();
    updates->initializeUpdater();
    EXPECT_EQ(updates->route(), VLSoftwareUpdates::Route::feed);
    EXPECT_EQ(updates->launchDidComplete(), Check::performed);
    updates->checkForUpdate(false); // a tool request without a tool
    // Two checks ran, at launch and by the tool request, but the second finds the stored no and
    // does not ask again.
    EXPECT_EQ(permissionAsked, 1) << "the user is asked once, and a no is kept";
    EXPECT_EQ(defaults->objectForKey(KTUpdater::kAutomaticChecksAnswerKey).boolean(), false);
    EXPECT_EQ(buildInfoLoads, 0) << "the build information waits for a yes";
    // A check refused by the user does not count as one: no date is stored, so the tool tip still
    // says that none was performed.
    EXPECT_FALSE(updater->lastUpdateCheckDate());
    EXPECT_EQ(updates->checkForUpdateToolTip(), "Update check has not been performed.");
}

TEST_F(SoftwareUpdates, TheBuildInformationSetsTheDelegatesStages)
{
    // With the yes already stored, initializeUpdater() loads the build information at once and
    // does not wait for an answer.
    defaults->setObject(KTUpdater::kAutomaticChecksAnswerKey, ns::Value(true));
    buildInfo = ns::Dict{{"appcast", ns::Dict{{"stages", ns::Array{ns::Value(std::int64_t(1)), ns::Value(std::int64_t(2))}},
                                              {"bstage", std::int64_t(9)},
                                              {"1000.00.01", std::int64_t(5)}}}};
    auto updates = make();
    updates->initializeUpdater();
    EXPECT_EQ(buildInfoLoads, 1);
    const auto& delegate = updates->delegate();
    ASSERT_TRUE(delegate);
    EXPECT_EQ(delegate->feedStages(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(delegate->betaStage(), 9);
    EXPECT_EQ(delegate->buildStage(), 5); // the member named by this build's number
    // The build's own stage wins over the list {1, 2}, and the beta stage 9 is not used because
    // the beta setting was not switched on.
    EXPECT_EQ(delegate->VLCurrentAppcastStage(), 5);

    // Without "appcast", or with members of the wrong kind, nothing is set.
    buildInfo = ns::Dict{{"other", true}};
    auto bare = make();
    bare->initializeUpdater();
    EXPECT_FALSE(bare->delegate()->feedStages());
    // Here the list is one string and the beta stage is text. Neither is converted, so "1,2" does
    // not become two stages and "9" does not become 9.
    bare->applyCastInfo(ns::Value(ns::Dict{{"stages", "1,2"}, {"bstage", "9"}}));
    EXPECT_FALSE(bare->delegate()->feedStages());
    EXPECT_FALSE(bare->delegate()->betaStage());
}

TEST_F(SoftwareUpdates, APackagedBundleWithoutPackageKitOnlySaysUpdatesComeThroughThePackageManager)
{
    defaults->setObject(velmora::kVLAutomaticallyCheckForUpdatesKey, ns::Value(true));
    defaults->setObject(velmora::kKTHasCheckedForUpdatesBeforeKey, ns::Value(ns::Array{ns::Value(std::int64_t(7))}));
    auto updates = make("velmora");
    int busAsked = 0;
    // The first object only served to fill lastEnvironment. It is replaced by one whose bus
    // callback counts its calls and returns no connection, as on a system where the bus cannot be
    // reached.
    updates = [&] {
        auto environment = lastEnvironment;
        environment.systemBus = [&busAsked] {
            ++busAsked;
            return std::shared_ptr<dbus::Connection>();
        };
        return std::make_unique<VLSoftwareUpdates>(std::move(environment));
    }();
    updates->initializeUpdater();
    EXPECT_EQ(updates->route(), VLSoftwareUpdates::Route::packageManager);
    EXPECT_TRUE(updates->canCheckForUpdates());
    // The policies hold for this route too; the check itself finds no
    // package manager and stays silent.
    EXPECT_EQ(updates->launchDidComplete(), Check::performed);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !updates->versionCheckInProgress(); }));
    EXPECT_TRUE(messages.empty());
    updates->checkForUpdate(true);
    // The same failure that was silent at launch is told once the user asks, so the test waits for
    // the message itself.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !messages.empty(); }));
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].find("come through the package manager"), std::string::npos) << messages[0];
    // One request for the bus from the launch check and one from the user's: the missing
    // connection is not remembered, and each check tries again.
    EXPECT_EQ(busAsked, 2);
    EXPECT_EQ(buildInfoLoads, 0);
    EXPECT_EQ(permissionAsked, 0) << "the feed's question is not asked";
    EXPECT_FALSE(updates->delegate());
    EXPECT_FALSE(updates->lastCheckDate()) << "no check was made";
}

TEST_F(SoftwareUpdates, WithoutAnUpdateServiceTheCommandDoesNothing)
{
    // An empty address and one without HTTPS are treated alike: there is no route, the command is
    // unavailable, and even an explicit check starts nothing.
    for (const char* base : {"", "http://updates.example.org"}) {
        auto updates = make(std::nullopt, base);
        updates->initializeUpdater();
        EXPECT_EQ(updates->route(), VLSoftwareUpdates::Route::none) << base;
        EXPECT_FALSE(updates->canCheckForUpdates());
        EXPECT_EQ(updates->launchDidComplete(), Check::notSetUp);
        updates->checkForUpdate(true);
        EXPECT_FALSE(updates->versionCheckInProgress());
    }
    EXPECT_EQ(permissionAsked, 0);
    EXPECT_EQ(buildInfoLoads, 0);
    EXPECT_TRUE(messages.empty());
}

TEST_F(SoftwareUpdates, TheAgentStopsBeforeAnInstallAndOtherEventsRefreshTheTexts)
{
    auto updates = make();
    updates->initializeUpdater();
    std::vector<std::string> changes;
    updates->setChangeObserver([&](const char* property) { changes.push_back(property); });
    // The event is fired without naming an object and still reaches this one. Before an install it
    // only stops the agent and announces no changed property.
    velmora::VLFireUpdateEvent(velmora::kVLUpdateEventWillInstall);
    EXPECT_EQ(events, std::vector<std::string>{"kill agent"});
    EXPECT_TRUE(changes.empty());
    velmora::VLFireUpdateEvent(velmora::kVLUpdateEventNotFound);
    // The end of a check changes both texts, in this order, and the agent is left alone.
    EXPECT_EQ(changes, (std::vector<std::string>{"versionCheckInProgress", "checkForUpdateToolTip"}));
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(SoftwareUpdates, TheToolTipNamesTheLastCheck)
{
    auto updates = make();
    updates->initializeUpdater();
    EXPECT_EQ(updates->checkForUpdateToolTip(), "Update check has not been performed.");
    // Zero seconds ago is the fixture's fixed time, so the expected year does not depend on when
    // the test runs.
    lastCheck(0s);
    const std::string tip = updates->checkForUpdateToolTip();
    EXPECT_EQ(tip.rfind("Last check: ", 0), 0u) << tip;
    EXPECT_NE(tip.find("2023"), std::string::npos) << tip; // 14 November 2023
    EXPECT_EQ(tip.back(), '.');
}

} // namespace

// The process's current delegate belongs to the updates object that made it:
// once that object is gone, nothing keeps its delegate (and the settings it
// holds) for the rest of the process; another's delegate stays current.
TEST_F(SoftwareUpdates, TheCurrentDelegateGoesWithTheUpdatesThatMadeIt)
{
    {
        auto updates = make();
        updates->initializeUpdater();
        ASSERT_TRUE(updates->delegate());
        EXPECT_EQ(velmora::VLUpdaterDelegate::current(), updates->delegate());
        // A weak pointer watches the settings without keeping them alive, so it expires only when
        // the last owner has let go.
        const std::weak_ptr<ns::UserDefaults> held = defaults;
        updates.reset();
        EXPECT_EQ(velmora::VLUpdaterDelegate::current(), nullptr);
        // The fixture itself still holds the settings in three places: through the updater,
        // through the copied environment and directly. All three must go before the check below
        // can say anything about the delegate.
        updater.reset();
        lastEnvironment = {};
        defaults.reset();
        EXPECT_TRUE(held.expired()) << "the settings outlive everything that used them";
        // The second half of the test calls make() again, which needs settings to work with.
        defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    }
    auto first = make();
    first->initializeUpdater();
    auto other = velmora::VLUpdaterDelegate::create({});
    // Replaces the delegate that first made current. When first is destroyed, it must clear only
    // its own delegate and leave this one in place.
    velmora::VLUpdaterDelegate::setCurrent(other);
    first.reset();
    EXPECT_EQ(velmora::VLUpdaterDelegate::current(), other);
    // The current delegate is state of the whole process, so it is cleared here and does not reach
    // the tests that run afterwards.
    velmora::VLUpdaterDelegate::setCurrent(nullptr);
}
