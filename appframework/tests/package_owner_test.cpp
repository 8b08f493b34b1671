// Which package owns a path, answered by dpkg-query itself from a package
// database made for the test (dpkg-query --admindir): a status file with
// two installed packages and their file lists.
#include "appframework/package_owner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

std::string stanza(const std::string& package)
{
    return "Package: " + package +
           "\nStatus: install ok installed\nPriority: optional\nSection: admin\n"
           "Maintainer: Test <test@example.org>\nArchitecture: amd64\nVersion: 1.0.0\nDescription: test\n\n";
}

class PackageOwner : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "dpkg-query is not installed";
        ::mkdir(db.file("info").c_str(), 0755);
        ::mkdir(db.file("updates").c_str(), 0755);
        db.write("status", stanza("velmora") + stanza("other-tools"));
        db.write("info/velmora.list", "/opt\n/opt/kestrune\n/opt/kestrune/Velmora.app\n"
                                      "/opt/kestrune/Velmora.app/Contents\n/opt/kestrune/Velm[a]ra.app\n"
                                      "/usr/share/both\n");
        db.write("info/other-tools.list", "/opt\n/usr/bin/other\n/usr/share/both\n");
    }

    ScratchDir db{"dpkg-db"};
};

TEST_F(PackageOwner, AnswersThePackageListingExactlyThatPath)
{
    struct Case {
        const char* path;
        std::optional<std::string> owner;
    } cases[] = {
        {"/opt/kestrune/Velmora.app", "velmora"},
        {"/opt/kestrune/Velmora.app/", "velmora"},
        {"/usr/bin/other", "other-tools"},
        {"/usr/share/both", "other-tools"},        // two owners: the first dpkg names
        {"/opt/kestrune/Velmora.ap", std::nullopt}, // a leading part of a listed path
        {"/opt/kestrune/Velmora.app/Contents/MacOS", std::nullopt},
        {"/opt/kestrune/Velm*", std::nullopt},      // a wildcard matches only itself
        {"/opt/kestrune/Velm?ra.app", std::nullopt},
        {"/opt/kestrune/Velm[a]ra.app", "velmora"}, // brackets are part of the name
        {"/home/user/Velmora.app", std::nullopt},
        {"opt/kestrune/Velmora.app", std::nullopt}, // not absolute
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KTPackageOwningPath(c.path, db.path()), c.owner) << c.path;
}

TEST_F(PackageOwner, NoDatabaseOwnsNothing)
{
    EXPECT_EQ(KTPackageOwningPath("/opt/kestrune/Velmora.app", db.file("missing")), std::nullopt);
}

TEST_F(PackageOwner, ADivertedPathIsOwnedByItsPackageNotByTheDiversion)
{
    db.write("diversions", "/usr/bin/other\n/usr/bin/other.real\nvelmora\n");
    EXPECT_EQ(KTPackageOwningPath("/usr/bin/other", db.path()), "other-tools");
}

} // namespace
