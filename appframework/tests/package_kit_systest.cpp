// PackageKit's transactions against the suite's PackageKit stand-in
// (testing/dbusmock/packagekit.py) on a private system bus: each request
// is one transaction with the method and arguments PackageKit expects, its
// Package signals are collected, and an ErrorCode makes it a failure.
#include "appframework/package_kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "testing/packagekit_standin.h"

namespace {

class PackageKit : public ::testing::Test {
protected:
    void start(const std::string& parameters)
    {
        if (!standIn.start(parameters)) GTEST_SKIP() << standIn.why();
        connection = standIn.connection();
    }
    std::vector<std::string> calls() const { return standIn.calls(); }

    velmora_test::PackageKitStandIn standIn;
    std::shared_ptr<dbus::Connection> connection;
};

TEST_F(PackageKit, UpdatesOfThePackageAreFoundAndInstalled)
{
    start("{'installed': ['velmora;1.0.0;amd64;installed'], "
          "'updates': ['libother;2.0;amd64;debian', 'velmora;1.1.0;amd64;debian']}");
    const auto installed = KTPackageKit::resolveInstalled(*connection, "velmora");
    ASSERT_TRUE(installed.ok()) << installed.error.value_or("");
    ASSERT_EQ(installed.packages.size(), 1u);
    EXPECT_EQ(installed.packages[0].id, "velmora;1.0.0;amd64;installed");
    EXPECT_EQ(installed.packages[0].version(), "1.0.0");

    const auto updates = KTPackageKit::getUpdates(*connection, "velmora");
    ASSERT_TRUE(updates.ok()) << updates.error.value_or("");
    ASSERT_EQ(updates.packages.size(), 1u) << "another package's update is not ours";
    EXPECT_EQ(updates.packages[0].name(), "velmora");
    EXPECT_EQ(updates.packages[0].version(), "1.1.0");

    const auto done = KTPackageKit::updatePackages(*connection, {updates.packages[0].id});
    EXPECT_TRUE(done.ok()) << done.error.value_or("");
    EXPECT_EQ(calls(), (std::vector<std::string>{"Resolve velmora", "GetUpdates",
                                                 "UpdatePackages velmora;1.1.0;amd64;debian"}));
}

TEST_F(PackageKit, ARemovalIsOneRemovePackagesCall)
{
    start("{'installed': ['velmora;1.0.0;amd64;installed']}");
    const auto removed = KTPackageKit::removePackages(*connection, {"velmora;1.0.0;amd64;installed"});
    EXPECT_TRUE(removed.ok()) << removed.error.value_or("");
    EXPECT_EQ(calls(), std::vector<std::string>{"RemovePackages velmora;1.0.0;amd64;installed"});
}

TEST_F(PackageKit, AnErrorCodeIsAFailureWithItsDetails)
{
    start("{'updates': ['velmora;1.1.0;amd64;debian'], "
          "'fail': {'method': 'UpdatePackages', 'code': 4, 'details': 'Not authorized'}}");
    const auto failed = KTPackageKit::updatePackages(*connection, {"velmora;1.1.0;amd64;debian"});
    EXPECT_TRUE(failed.reached);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error, "Not authorized");
    EXPECT_EQ(failed.exit, 2u);
}

TEST_F(PackageKit, WithoutPackageKitNothingIsReached)
{
    if (!standIn.bus().ready()) GTEST_SKIP() << standIn.bus().why();
    std::string why;
    connection = dbus::Connection::openAddress(standIn.bus().address(), &why);
    ASSERT_TRUE(connection) << why;
    const auto none = KTPackageKit::getUpdates(*connection, "velmora", std::chrono::seconds(5));
    EXPECT_FALSE(none.reached);
    EXPECT_FALSE(none.ok());
    EXPECT_TRUE(none.packages.empty());
}

} // namespace
