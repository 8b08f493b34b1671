// The agent's update check of a packaged suite: dpkg (asked of a package
// database made for the test) says that "velmora" owns the main bundle, and
// the suite's PackageKit stand-in on a private system bus offers updates.
// A newer "velmora" is announced with the text of its major version; the
// agent asks PackageKit for the updates and nothing else, never installs.
#include "agent/agent_updater.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "testing/main_bundle_fixture.h"
#include "app/software_updates.h"
#include "appframework/package_owner.h"
#include "appframework/software_updater.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/user_defaults.h"
#include "tasks/task.h"
#include "testing/files.h"
#include "testing/packagekit_standin.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLAgentUpdater;

class AgentPackageUpdates : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "dpkg-query is not installed";
        bundle = velmora_test::makeMainBundle(dir, "1.0.0");
        // The package database: "velmora" installed, owning the bundle.
        std::filesystem::create_directories(dir.file("dpkg/info"));
        // dpkg keeps pending changes to the status file in this folder; left empty, the status
        // file stands as written.
        std::filesystem::create_directories(dir.file("dpkg/updates"));
        // The blank line at the end closes the package's entry. Version 1.0.0-1 is the installed
        // one, so the 1.1.0-1 offered later is newer.
        velmora_test::writeFile(dir.file("dpkg/status"),
                                "Package: velmora\nStatus: install ok installed\nPriority: optional\nSection: admin\n"
                                "Maintainer: Test <test@example.org>\nArchitecture: amd64\nVersion: 1.0.0-1\n"
                                "Description: test\n\n");
        // dpkg finds a path's owner in these lists, one path a line, so the bundle's own path has
        // to be among them.
        velmora_test::writeFile(dir.file("dpkg/info/velmora.list"), dir.path() + "\n" + bundle + "\n" + bundle +
                                                                         "/Contents\n" + bundle + "/Contents/Info.plist\n");
        ASSERT_EQ(KTPackageOwningPath(bundle, dir.file("dpkg")), "velmora") << "dpkg itself says who owns it";
        // A message without text is recorded as an empty string, so it still counts as a notice
        // and fails a case that expects none.
        token = ns::NotificationCenter::defaultCenter().addObserver(
            VLTaskMessageNotification, nullptr, nullptr, [this](const ns::Notification& n) {
                std::lock_guard lock(mutex);
                notices.push_back(n.userInfo().string(VLTaskMessageKey).value_or(""));
            });
    }
    void TearDown() override
    {
        // TearDown also runs when SetUp skipped or failed before the observer was added. Removing
        // it matters because the centre outlives the fixture that the callback points to.
        if (token) ns::NotificationCenter::defaultCenter().removeObserver(token);
    }

    // The updater over the stand-in with those parameters; null (skipped)
    // without a bus.
    std::unique_ptr<VLAgentUpdater> start(const std::string& parameters)
    {
        standIn = std::make_unique<velmora_test::PackageKitStandIn>();
        if (!standIn->start(parameters)) return nullptr;
        auto environment = VLAgentUpdater::standardEnvironment(agentDefaults, mainDefaults, bundle);
        environment.serviceBase.clear();
        const std::string admin = dir.file("dpkg");
        // Ownership is looked up in the scratch database instead of the machine's own. The path is
        // captured by value because the closure outlives this function.
        environment.packageOwning = [admin](const std::string& path) { return KTPackageOwningPath(path, admin); };
        auto connection = standIn->connection();
        environment.systemBus = [connection] { return connection; };
        auto updater = std::make_unique<VLAgentUpdater>(std::move(environment));
        // EXPECT is used because ASSERT returns without a value, which does not compile in a
        // function with a result.
        EXPECT_TRUE(updater->setUpUpdater());
        EXPECT_EQ(updater->updates()->route(), velmora::VLSoftwareUpdates::Route::packageManager);
        return updater;
    }

    // False when timerFired() returns false or when the check is still in progress after 20
    // seconds. The main run loop is turned while waiting, so work queued on it can go on.
    bool checked(VLAgentUpdater& updater)
    {
        if (!updater.timerFired()) return false;
        return velmora_test::runLoopUntil(*ns::RunLoop::main(),
                                          [&] { return !updater.updates()->versionCheckInProgress(); },
                                          std::chrono::seconds(20));
    }

    // Returns a copy taken under the lock, so the caller can compare it while the observer may
    // still add to notices.
    std::vector<std::string> seen()
    {
        std::lock_guard lock(mutex);
        return notices;
    }

    velmora_test::ScratchDir dir{"agent-package"};
    std::unique_ptr<velmora_test::PackageKitStandIn> standIn;
    std::shared_ptr<ns::UserDefaults> agentDefaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    std::shared_ptr<ns::UserDefaults> mainDefaults = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    std::string bundle;
    std::mutex mutex;
    std::vector<std::string> notices;
    ns::NotificationCenter::ObserverToken token;
};

TEST_F(AgentPackageUpdates, ANewerPackageIsAnnouncedWithTheTextOfItsMajorVersionAndNotInstalled)
{
    struct Case {
        const char* name;
        // A PackageKit package id has four parts: name, version, architecture and data.
        const char* parameters;
        // The text leaves out epoch and revision: 2:2.0.1-3 is announced as 2.0.1. Its major
        // version 2 differs from the bundle's 1, which adds the discount sentence; 1.1.0-1 gives
        // 1.1.0 with the same major version and the plain text.
        std::vector<std::string> notices;
    } cases[] = {
        {"same major", "{'updates': ['velmora;1.1.0-1;amd64;debian']}", {"Velmora version 1.1.0 is available!"}},
        {"higher major", "{'updates': ['velmora;2:2.0.1-3;amd64;debian']}",
         {"Velmora version 2.0.1 is available! As a current customer, you are entitled to a discount on this major "
          "software upgrade."}},
        {"another package's update", "{'updates': ['libother;2.0;amd64;debian']}", {}},
    };
    for (const auto& c : cases) {
        {
            // The lock has its own block because the observer and seen() take the same
            // non-recursive mutex; held any longer, it would deadlock them.
            std::lock_guard lock(mutex);
            notices.clear();
        }
        auto updater = start(c.parameters);
        if (!updater) GTEST_SKIP() << standIn->why();
        ASSERT_TRUE(checked(*updater)) << c.name;
        // The check may be over before its message is delivered, and a surplus message could come
        // later still, so the loop runs a little longer before the comparison.
        velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(200));
        EXPECT_EQ(seen(), c.notices) << c.name;
        EXPECT_EQ(standIn->calls(), std::vector<std::string>{"GetUpdates 2"}) << c.name << ": the agent installs nothing";
        EXPECT_TRUE(ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path())->dateForKey(KTUpdater::kLastCheckTimeKey))
            << c.name << ": stored as the main application's last check";
        // Without this the next case would find the date stored by this one and pass even if its
        // own check stored nothing.
        mainDefaults->removeObjectForKey(KTUpdater::kLastCheckTimeKey);
        ASSERT_TRUE(mainDefaults->synchronize());
    }
}

TEST_F(AgentPackageUpdates, AVersionTheUserSkippedInTheMainApplicationIsNotAnnounced)
{
    // The skipped version is the full package version with its revision, as in the package id, and
    // not the shortened 1.1.0 of the announcement.
    mainDefaults->setObject(KTUpdater::kSkippedVersionKey, ns::Value("1.1.0-1"));
    auto updater = start("{'updates': ['velmora;1.1.0-1;amd64;debian']}");
    if (!updater) GTEST_SKIP() << standIn->why();
    ASSERT_TRUE(checked(*updater));
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(200));
    EXPECT_TRUE(seen().empty()) << ::testing::PrintToString(seen());
    // Shows that PackageKit was really asked, so the silence does not come from a check that never
    // ran.
    EXPECT_EQ(standIn->calls(), std::vector<std::string>{"GetUpdates 2"});
}

} // namespace
