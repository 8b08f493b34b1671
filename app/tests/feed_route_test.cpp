// The feed route end to end against a loopback HTTPS update service: the
// build information names the stages, the check reads the feed of the
// installation's stage, only a newer release is offered, and nothing at all
// is asked of the service before the user said yes.
#include "app/software_updates.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/updater_delegate.h"
#include "appframework/software_updater.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "testing/main_bundle_fixture.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/update_service_standin.h"

namespace {

using velmora::VLSoftwareUpdates;

// Gives a feed with one item. The same version string fills the title and both version attributes,
// so a test decides the outcome of the comparison with this argument alone.
std::string feedOffering(const std::string& version)
{
    return "<?xml version=\"1.0\"?><rss version=\"2.0\" xmlns:kt=\"https://kestrunelabs.com/xml/update\"><channel>"
           "<item><title>Velmora " + version + "</title><pubDate>Tue, 05 Mar 2024 10:00:00 +0000</pubDate>"
           "<enclosure url=\"https://127.0.0.1/none.tar.gz\" kt:version=\"" + version +
           "\" kt:shortVersionString=\"" + version + "\"/></item></channel></rss>";
}

// Each test gets a fresh scratch directory, service and settings, so neither the stored yes nor a
// drawn stage passes from one test to the next. Within a test they stay, even when make() is
// called again.
class FeedRoute : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so a service the client would not
        // accept shows up as this failure and not as a timeout later on.
        ASSERT_TRUE(service.trusted());
        service.setFeed(feedOffering("2.0"));
        // The installed bundle the items are compared with.
        velmora_test::makeMainBundle(dir);
    }

    // Builds the updater and the updates object over the same settings and initializes them at
    // once. With allowed set, the user's yes is already stored; otherwise the answer stays unset
    // and askPermission says no.
    std::unique_ptr<VLSoftwareUpdates> make(bool allowed)
    {
        if (allowed) defaults->setObject(KTUpdater::kAutomaticChecksAnswerKey, ns::Value(true));
        KTUpdater::Environment updaterEnvironment;
        updaterEnvironment.hostBundlePath = dir.file("Velmora.app");
        updaterEnvironment.defaults = defaults;
        updaterEnvironment.askPermission = [] { return false; };
        updaterEnvironment.offer = [this](const KTAppcastItem& item) {
            offers.push_back(item.versionString);
            return KTUpdater::Choice::later;
        };
        // The word "none" goes into the same list as the offered versions, so a test can tell a
        // finished check without an offer from a check that never came to an end.
        updaterEnvironment.noUpdate = [this] { offers.push_back("none"); };
        updater = KTUpdater::create(std::move(updaterEnvironment));
        VLSoftwareUpdates::Environment environment;
        environment.defaults = defaults;
        environment.bundlePath = dir.file("Velmora.app");
        environment.info = ns::Dict{{"CFBundleShortVersionString", "1.0"}};
        environment.serviceBase = service.url("");
        environment.updater = updater;
        auto updates = std::make_unique<VLSoftwareUpdates>(std::move(environment));
        updates->initializeUpdater();
        return updates;
    }

    std::vector<std::string> targets() const { return service.targets(); }

    // Waits for both conditions because neither is enough alone: the request count can be reached
    // while the feed is still being handled, and no update is in progress before the check begins.
    // More requests than asked for also pass, so a test that needs the exact number compares it
    // afterwards.
    bool settle(std::size_t requests)
    {
        return velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
            return service.requestCount() >= requests && !updater->updateInProgress();
        });
    }

    // The directory has to stay the first member: the service and the settings are both built from
    // its path, and members are initialized in the order they are declared.
    velmora_test::ScratchDir dir{"feed-route"};
    velmora_test::UpdateServiceStandIn service{dir.path()};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::shared_ptr<KTUpdater> updater;
    std::vector<std::string> offers;
};

TEST_F(FeedRoute, TheCheckReadsTheFeedOfTheInstallationsStage)
{
    // The stage is the number after "cast/" in the expected path. The first two cases share the
    // same build information: the build's own member gives 5, and the beta setting turns that into
    // 9. A single published stage gives 3, and the last three cases, which carry no usable stages,
    // all fall back to 4.
    struct Case {
        const char* name;
        std::string buildInfo;
        bool beta;
        std::string feed;
    } cases[] = {
        {"the build's own stage", R"({"appcast": {"stages": [1, 2], "bstage": 9, "1000.00.01": 5}})", false,
         "/resources/vl/6/cast/5/feed.rss"},
        {"the beta channel", R"({"appcast": {"stages": [1, 2], "bstage": 9, "1000.00.01": 5}})", true,
         "/resources/vl/6/cast/9/feed.rss"},
        {"the one published stage, drawn", R"({"appcast": {"stages": [3]}})", false, "/resources/vl/6/cast/3/feed.rss"},
        {"no build information", "", false, "/resources/vl/6/cast/4/feed.rss"},
        {"no appcast member", R"({"other": 1})", false, "/resources/vl/6/cast/4/feed.rss"},
        {"not JSON", "<html/>", false, "/resources/vl/6/cast/4/feed.rss"},
    };
    for (const auto& c : cases) {
        // A drawn stage is kept in the settings, so without this removal the 3 from the third case
        // could still be there when the later cases expect 4.
        defaults->removeObjectForKey(velmora::kVLAppcastStageKey);
        defaults->setObject(velmora::kVLBetaUpdateChannelKey, ns::Value(c.beta));
        service.setBuildInfo(c.buildInfo);
        // The service counts requests over the whole test. Each case adds two, so the second case
        // starts at 2 and looks at targets 2 and 3.
        const std::size_t before = service.requestCount();
        auto updates = make(true);
        // The build information comes first, then the user's check.
        ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return updates->buildInfoArrived(); }))
            << c.name;
        updates->checkForUpdate(true);
        ASSERT_TRUE(settle(before + 2)) << c.name;
        const auto seen = targets();
        // The exact size is asserted before indexing; it also rules out a third request that
        // settle() would have let through.
        ASSERT_EQ(seen.size(), before + 2) << c.name;
        EXPECT_EQ(seen[before], "/resources/vl/info.json") << c.name;
        EXPECT_EQ(seen[before + 1], c.feed) << c.name;
    }
}

TEST_F(FeedRoute, ADrawnStageIsKept)
{
    // With only one stage published, the draw can only give 3, so the stored value can be checked
    // without controlling the choice.
    service.setBuildInfo(R"({"appcast": {"stages": [3]}})");
    auto updates = make(true);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return updates->buildInfoArrived(); }));
    updates->checkForUpdate(true);
    ASSERT_TRUE(settle(2));
    EXPECT_EQ(defaults->objectForKey(velmora::kVLAppcastStageKey).int64(), 3);
}

TEST_F(FeedRoute, OnlyANewerReleaseIsOffered)
{
    for (const char* version : {"2.0", "1.0", "0.9"}) {
        service.setFeed(feedOffering(version));
        // The list belongs to the fixture and would otherwise still hold the answer of the
        // previous version.
        offers.clear();
        const std::size_t before = service.requestCount();
        auto updates = make(true);
        updates->checkForUpdate(true);
        ASSERT_TRUE(settle(before + 2)) << version;
        ASSERT_EQ(offers.size(), 1u) << version;
        // The installed version is 1.0: 2.0 is offered, while the equal 1.0 and the older 0.9 both
        // end in "none".
        EXPECT_EQ(offers[0], std::string(version) == "2.0" ? "2.0" : "none") << version;
    }
}

TEST_F(FeedRoute, NothingReachesTheServiceBeforeTheUsersYes)
{
    service.setBuildInfo(R"({"appcast": {"stages": [1]}})");
    defaults->setObject(velmora::kVLAutomaticallyCheckForUpdatesKey, ns::Value(true));
    // Major version 1 matches the installed 1.0, so the version policy does not hold the launch
    // check back. The check really runs, and only the missing yes can keep it from the service.
    defaults->setObject(velmora::kKTHasCheckedForUpdatesBeforeKey, ns::Value(ns::Array{ns::Value(std::int64_t(1))}));
    auto updates = make(false);
    EXPECT_EQ(updates->launchDidComplete(), VLSoftwareUpdates::AutomaticCheck::performed);
    updates->checkForUpdate(false);
    // There is no condition to wait for when nothing should happen, so the loop runs for a fixed
    // time in which a stray request could show up.
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(300));
    EXPECT_EQ(service.requestCount(), 0u) << ::testing::PrintToString(targets());
    EXPECT_FALSE(updates->buildInfoArrived());
    EXPECT_TRUE(offers.empty());
}

} // namespace
