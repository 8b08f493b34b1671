// The packaged suite's updates through PackageKit, against the suite's
// PackageKit stand-in on a private system bus: the check finds the
// package's update, the agent stops before PackageKit installs it and the
// application starts again after; a skipped version is not offered again by
// the automatic check; a failed install says so and relaunches nothing.
#include "app/software_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updater_delegate.h"
#include "appframework/package_kit.h"
#include "appframework/software_updater.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/packagekit_standin.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using velmora::VLSoftwareUpdates;
// The callbacks write into one list of events, so a test can compare the order of offer, agent
// stop, relaunch and message as a whole.
class PackageUpdates : public ::testing::Test {
protected:
    // A skip or a failed assertion in here only leaves this helper, not the test that called it.
    // That is why each test returns when updates is still null after the call.
    void start(const std::string& parameters)
    {
        if (!standIn.start(parameters)) GTEST_SKIP() << standIn.why();
        connection = standIn.connection();
        VLSoftwareUpdates::Environment environment;
        environment.defaults = defaults;
        environment.info = ns::Dict{{"CFBundleShortVersionString", "1.0.0"}, {"CFBundleVersion", "1.0.0"}};
        environment.package = "velmora";
        environment.systemBus = [this] { return connection; };
        environment.killBackgroundMonitor = [this] {
            events.push_back("agent stopped");
            // Notes how many PackageKit calls had been made at the moment the agent was stopped. A
            // count of 1 means only the query had gone out and the install had not yet been
            // requested.
            events.push_back("calls then: " + std::to_string(calls().size()));
        };
        environment.relaunch = [this] { events.push_back("relaunched"); };
        environment.inform = [this](const std::string& message) { events.push_back("told: " + message); };
        environment.offerPackage = [this](const std::string& version) {
            events.push_back("offered " + version);
            // The choice is read when the offer is made, so a test may still change it after
            // start().
            return int(choice);
        };
        updates = std::make_unique<VLSoftwareUpdates>(std::move(environment));
        updates->initializeUpdater();
        ASSERT_EQ(updates->route(), VLSoftwareUpdates::Route::packageManager);
    }

    std::vector<std::string> calls() const { return standIn.calls(); }

    // Waits only for the version check to end. Tests that follow an install wait for its last
    // event instead.
    bool settle()
    {
        return velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !updates->versionCheckInProgress(); },
                                          std::chrono::seconds(20));
    }

    velmora_test::PackageKitStandIn standIn;
    std::shared_ptr<dbus::Connection> connection;
    velmora_test::ScratchDir dir{"package-updates"};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::unique_ptr<VLSoftwareUpdates> updates;
    KTUpdater::Choice choice = KTUpdater::Choice::install;
    std::vector<std::string> events;
};

TEST_F(PackageUpdates, TheAgentStopsBeforeTheInstallAndTheApplicationStartsAgainAfter)
{
    // The package id holds name, version, architecture and origin, separated by semicolons. The
    // offer shows only the second part, 1.1.0-1, while the install request passes the whole id
    // back.
    start("{'updates': ['velmora;1.1.0-1;amd64;debian']}");
    if (!updates) return;
    updates->checkForUpdate(true);
    // The relaunch is the last step of a successful install, so once it is recorded the whole
    // sequence can be compared.
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
        return !events.empty() && events.back() == "relaunched";
    }, std::chrono::seconds(20))) << ::testing::PrintToString(events);
    EXPECT_EQ(events, (std::vector<std::string>{"offered 1.1.0-1", "agent stopped", "calls then: 1", "relaunched"}));
    EXPECT_EQ(calls(), (std::vector<std::string>{"GetUpdates 2", "UpdatePackages 2 velmora;1.1.0-1;amd64;debian"}));
    EXPECT_TRUE(updates->lastCheckDate());
    // rfind with position 0 can only match at the start, so this tests the prefix and leaves the
    // date open.
    EXPECT_EQ(updates->checkForUpdateToolTip().rfind("Last check: ", 0), 0u);
}

TEST_F(PackageUpdates, ASkippedVersionIsNotOfferedByTheAutomaticCheck)
{
    start("{'updates': ['velmora;1.1.0-1;amd64;debian']}");
    if (!updates) return;
    choice = KTUpdater::Choice::skip;
    updates->checkForUpdate(true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(events, std::vector<std::string>{"offered 1.1.0-1"});
    // The skipped version is stored under the updater's own key, the one the feed route's class
    // defines, and in the package manager's spelling with its revision.
    EXPECT_EQ(defaults->stringForKey(KTUpdater::kSkippedVersionKey), "1.1.0-1");
    // The tool request without a tool: an automatic check.
    updates->checkForUpdate(false);
    ASSERT_TRUE(settle());
    // The count stays at 1: the automatic check neither offers the skipped version nor tells the
    // user that there is no update.
    EXPECT_EQ(events.size(), 1u) << ::testing::PrintToString(events);
    // The user may still ask for it.
    updates->checkForUpdate(true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(events.size(), 2u);
    // Three queries and no install: the skipped version is held back after PackageKit has
    // answered, not by leaving out the query.
    EXPECT_EQ(calls(), (std::vector<std::string>{"GetUpdates 2", "GetUpdates 2", "GetUpdates 2"}));
}

TEST_F(PackageUpdates, AFailedInstallIsToldAndRelaunchesNothing)
{
    // The query still succeeds and only UpdatePackages fails, so the failure comes after the user
    // has accepted the offer.
    start("{'updates': ['velmora;1.1.0-1;amd64;debian'], "
          "'fail': {'method': 'UpdatePackages', 'code': 4, 'details': 'Not authorized'}}");
    if (!updates) return;
    updates->checkForUpdate(true);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
        return !events.empty() && events.back().rfind("told: ", 0) == 0;
    }, std::chrono::seconds(20))) << ::testing::PrintToString(events);
    // The details from PackageKit's error follow the fixed sentence, so the user reads the actual
    // reason.
    EXPECT_EQ(events.back(), "told: The update was not installed: Not authorized");
    EXPECT_EQ(std::count(events.begin(), events.end(), "relaunched"), 0);
}

TEST_F(PackageUpdates, NoUpdateIsToldOnlyToAUserWhoAsked)
{
    // An update exists, but for another package, so the result for velmora is the same as no
    // update at all.
    start("{'updates': ['libother;2.0;amd64;debian']}");
    if (!updates) return;
    updates->checkForUpdate(false);
    ASSERT_TRUE(settle());
    // The automatic check stays silent; the same result is told below, once the user has asked.
    EXPECT_TRUE(events.empty()) << ::testing::PrintToString(events);
    updates->checkForUpdate(true);
    ASSERT_TRUE(settle());
    EXPECT_EQ(events, std::vector<std::string>{"told: Velmora is up to date."});
}

} // namespace
