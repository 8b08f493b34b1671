// PackageKit's transactions against the suite's PackageKit stand-in
// (testing/dbusmock/packagekit.py) on a private system bus: each request
// is one transaction with the method and arguments PackageKit expects, its
// Package signals are collected, and an ErrorCode makes it a failure. The
// suite's removal resolves its package and removes only that one, and tells
// polkit's no, a missing package, a failure and a missing PackageKit apart.
#include "appframework/package_kit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/dbus/bus.h"
#include "testing/environment.h"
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
    // libother comes first in the updates, so taking the first answer, or keeping both, would fail
    // the checks on getUpdates below.
    start("{'installed': ['velmora;1.0.0;amd64;installed'], "
          "'updates': ['libother;2.0;amd64;debian', 'velmora;1.1.0;amd64;debian']}");
    const auto installed = KTPackageKit::resolveInstalled(*connection, "velmora");
    ASSERT_TRUE(installed.ok()) << installed.error.value_or("");
    ASSERT_EQ(installed.packages.size(), 1u);
    EXPECT_EQ(installed.packages[0].id, "velmora;1.0.0;amd64;installed");
    // The version is the second field between semicolons of the id:
    // "velmora;1.0.0;amd64;installed" gives 1.0.0, and name() gives the first field.
    EXPECT_EQ(installed.packages[0].version(), "1.0.0");

    const auto updates = KTPackageKit::getUpdates(*connection, "velmora");
    ASSERT_TRUE(updates.ok()) << updates.error.value_or("");
    ASSERT_EQ(updates.packages.size(), 1u) << "another package's update is not ours";
    EXPECT_EQ(updates.packages[0].name(), "velmora");
    EXPECT_EQ(updates.packages[0].version(), "1.1.0");

    const auto done = KTPackageKit::updatePackages(*connection, {updates.packages[0].id});
    EXPECT_TRUE(done.ok()) << done.error.value_or("");
    // The whole record is compared in order, so an extra, missing or reordered request fails too.
    // The id in the last entry is the one getUpdates returned, passed on unchanged.
    EXPECT_EQ(calls(), (std::vector<std::string>{"Resolve 4 velmora", "GetUpdates 2",
                                                 "UpdatePackages 2 velmora;1.1.0;amd64;debian"}));
}

TEST_F(PackageKit, ARemovalIsOneRemovePackagesCall)
{
    start("{'installed': ['velmora;1.0.0;amd64;installed']}");
    const auto removed = KTPackageKit::removePackages(*connection, {"velmora;1.0.0;amd64;installed"});
    EXPECT_TRUE(removed.ok()) << removed.error.value_or("");
    // removePackages takes an id that is already resolved, so no Resolve comes first. The two
    // booleans are PackageKit's allow_deps and autoremove: with both false, packages that depend
    // on this one are not taken along and unneeded dependencies stay.
    EXPECT_EQ(calls(), std::vector<std::string>{"RemovePackages 0 velmora;1.0.0;amd64;installed false false"});
}

TEST_F(PackageKit, AnErrorCodeIsAFailureWithItsDetails)
{
    start("{'updates': ['velmora;1.1.0;amd64;debian'], "
          "'fail': {'method': 'UpdatePackages', 'code': 4, 'details': 'Not authorized'}}");
    const auto failed = KTPackageKit::updatePackages(*connection, {"velmora;1.1.0;amd64;debian"});
    // PackageKit did answer, so reached is true although ok() is false; the two have to be read
    // together to tell a failed request from an absent service.
    EXPECT_TRUE(failed.reached);
    EXPECT_FALSE(failed.ok());
    EXPECT_EQ(failed.error, "Not authorized");
    EXPECT_EQ(failed.exit, 2u);
    EXPECT_EQ(failed.errorCode, 4u);
    // The details say "Not authorized", but the code is 4 and not 48, so the decision must rest on
    // the code and never on the text.
    EXPECT_FALSE(failed.notAuthorized) << "only PackageKit's not-authorized code is polkit's no";
}

TEST_F(PackageKit, WithoutPackageKitNothingIsReached)
{
    if (!standIn.bus().ready()) GTEST_SKIP() << standIn.bus().why();
    std::string why;
    // start() is not called here, so the test opens its own connection to a bus on which nobody
    // owns PackageKit's name.
    connection = dbus::Connection::openAddress(standIn.bus().address(), &why);
    ASSERT_TRUE(connection) << why;
    const auto none = KTPackageKit::getUpdates(*connection, "velmora", std::chrono::seconds(5));
    EXPECT_FALSE(none.reached);
    EXPECT_FALSE(none.ok());
    EXPECT_TRUE(none.packages.empty());
}

struct RemovalCase {
    // GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
    // bytes of the struct.
    friend void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    const char* parameters; // the stand-in's
    KTPackageStatus status;
    // Stays 0 when no ErrorCode was sent, as when the call itself is refused or the transaction
    // ends as cancelled.
    std::uint32_t errorCode;
    const char* details;
    // False where the removal must end after Resolve: when that request fails, or when it lists no
    // package of exactly the asked name.
    bool removeCalled;
};

class PackageRemoval : public ::testing::TestWithParam<RemovalCase> {};

TEST_P(PackageRemoval, ResolvesTheInstalledPackageAndRemovesItAlone)
{
    const RemovalCase& c = GetParam();
    velmora_test::PackageKitStandIn standIn;
    if (!standIn.start(c.parameters)) GTEST_SKIP() << standIn.why();
    velmora_test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", standIn.bus().address());

    const KTPackageRemoval removal = KTRemovePackage("velmora", std::chrono::seconds(30));
    EXPECT_EQ(removal.status, c.status) << removal.details;
    EXPECT_EQ(removal.errorCode, c.errorCode);
    EXPECT_EQ(removal.details, c.details);

    std::vector<std::string> expected = {"Resolve 4 velmora"};
    // The id carries the data field "installed:local" exactly as Resolve gave it, and
    // velmora-extra must not appear beside it.
    if (c.removeCalled) expected.push_back("RemovePackages 0 velmora;1.0;amd64;installed:local false false");
    EXPECT_EQ(standIn.calls(), expected);
}

// The backend also lists "velmora-extra" for the name: it is not removed.
#define VELMORA_INSTALLED "'installed': ['velmora;1.0;amd64;installed:local'], " \
                          "'also_resolves': ['velmora-extra;1.0;amd64;installed:local']"

// Three different endings count as notAuthorized: error code 48, a RefusedByPolicy error in reply
// to the call, and exit 3 without any error code. Code 16 from the same method is a plain failure.
// The case names become part of the test names, so they must be unique and hold just letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, PackageRemoval,
    ::testing::Values(
        RemovalCase{"removed", "{" VELMORA_INSTALLED "}", KTPackageStatus::done, 0, "", true},
        // polkit's dialogue dismissed: PackageKit's not-authorized error.
        RemovalCase{"not_authorized",
                    "{" VELMORA_INSTALLED ", 'fail': {'method': 'RemovePackages', 'code': 48, "
                    "'details': 'Failed to obtain authentication.'}}",
                    KTPackageStatus::notAuthorized, 48, "Failed to obtain authentication.", true},
        RemovalCase{"refused_at_the_call",
                    "{" VELMORA_INSTALLED ", 'fail': {'method': 'RemovePackages', 'details': 'not allowed', "
                    "'refuse': 'org.freedesktop.PackageKit.Transaction.RefusedByPolicy'}}",
                    KTPackageStatus::notAuthorized, 0, "not allowed", true},
        RemovalCase{"cancelled", "{" VELMORA_INSTALLED ", 'fail': {'method': 'RemovePackages', 'exit': 3}}",
                    KTPackageStatus::notAuthorized, 0, "", true},
        RemovalCase{"failed",
                    "{" VELMORA_INSTALLED ", 'fail': {'method': 'RemovePackages', 'code': 16, "
                    "'details': 'dpkg returned an error'}}",
                    KTPackageStatus::failed, 16, "dpkg returned an error", true},
        RemovalCase{"resolve_failed",
                    "{" VELMORA_INSTALLED ", 'fail': {'method': 'Resolve', 'code': 4, 'details': 'no cache'}}",
                    KTPackageStatus::failed, 4, "no cache", false},
        // Only another package of a similar name answers.
        RemovalCase{"not_installed", "{'also_resolves': ['velmora-extra;1.0;amd64;installed:local']}",
                    KTPackageStatus::notInstalled, 0, "velmora is not installed", false}),
    [](const ::testing::TestParamInfo<RemovalCase>& info) { return std::string(info.param.name); });

#undef VELMORA_INSTALLED

TEST(PackageRemovalWithoutPackageKit, SaysSoAndSendsNothing)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::system);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    velmora_test::ScopedEnv system("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    const KTPackageRemoval removal = KTRemovePackage("velmora", std::chrono::seconds(5));
    EXPECT_EQ(removal.status, KTPackageStatus::noPackageKit);
    EXPECT_EQ(removal.details, "PackageKit is not running");
}

} // namespace
