// Which package owns a path: dpkg-query's answer read line by line, and
// asked of a package database made for the test (dpkg-query --admindir): a
// status file with two installed packages and their file lists, the real
// tool being the oracle of what "owned" means.
#include "appframework/package_owner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"

namespace {

using velmora_test::ScratchDir;

struct SearchCase {
    friend void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }
    const char* name;
    std::string output;
    std::string path;
    std::vector<std::string> owners;
};

class SearchOutput : public ::testing::TestWithParam<SearchCase> {};

TEST_P(SearchOutput, NamesTheOwnersOfThatPathOnly)
{
    const SearchCase& c = GetParam();
    EXPECT_EQ(KTPackagesInSearchOutput(c.output, c.path), c.owners);
}

INSTANTIATE_TEST_SUITE_P(
    Lines, SearchOutput,
    ::testing::Values(
        SearchCase{"one_owner", "velmora: /opt/kestrune/Velmora.app\n", "/opt/kestrune/Velmora.app", {"velmora"}},
        SearchCase{"shared_folder", "velmora, other-pkg: /opt/kestrune\n", "/opt/kestrune", {"velmora", "other-pkg"}},
        SearchCase{"architecture_qualified", "velmora:amd64: /opt/kestrune/Velmora.app\n",
                   "/opt/kestrune/Velmora.app", {"velmora:amd64"}},
        // A diversion names a package that does not own the path.
        SearchCase{"diversion",
                   "diversion by local from: /opt/kestrune/Velmora.app\n"
                   "diversion by local to: /opt/kestrune/Velmora.app.distrib\n"
                   "velmora: /opt/kestrune/Velmora.app\n",
                   "/opt/kestrune/Velmora.app",
                   {"velmora"}},
        // The administrator's own diversion names no package at all.
        SearchCase{"local_diversion",
                   "local diversion from: /opt/kestrune/Velmora.app\n"
                   "local diversion to: /opt/kestrune/Velmora.app.distrib\n",
                   "/opt/kestrune/Velmora.app",
                   {}},
        // A search pattern may match other paths; only the asked one counts.
        SearchCase{"another_path", "velmora: /opt/kestrune/Velmora.app/Contents\n", "/opt/kestrune/Velmora.app", {}},
        SearchCase{"no_newline_at_end", "velmora: /opt/kestrune/Velmora.app", "/opt/kestrune/Velmora.app",
                   {"velmora"}},
        SearchCase{"nothing", "", "/opt/kestrune/Velmora.app", {}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

std::string stanza(const std::string& package, const std::string& status = "install ok installed")
{
    return "Package: " + package + "\nStatus: " + status +
           "\nPriority: optional\nSection: admin\n"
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
                                      "/opt/kestrune/Velmora Beta.app\n/usr/share/both\n");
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
        {"/opt/kestrune/Velmora Beta.app", "velmora"},
        {"/usr/bin/other", "other-tools"},
        {"/usr/share/both", "other-tools"},        // two owners: the first dpkg names
        {"/opt/kestrune/Velmora.ap", std::nullopt}, // a leading part of a listed path
        {"/opt/kestrune/Velmora", std::nullopt},
        {"/opt/kestrune/Velmora.app/Contents/MacOS", std::nullopt},
        {"/opt/kestrune/Velm*", std::nullopt},      // a wildcard matches only itself
        {"/opt/kestrune/Velm?ra.app", std::nullopt},
        {"/opt/kestrune/Velmora*.app", std::nullopt}, // as a pattern it would match two listed paths
        {"/opt/kestrune/Velm[a]ra.app", "velmora"}, // brackets are part of the name
        {"/home/user/Velmora.app", std::nullopt},
        {"opt/kestrune/Velmora.app", std::nullopt}, // not absolute
        {"*Velmora.app", std::nullopt},
        {"-S", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KTPackageOwningPath(c.path, db.path()), c.owner) << c.path;
}

TEST_F(PackageOwner, NoDatabaseOwnsNothing)
{
    EXPECT_EQ(KTPackageOwningPath("/opt/kestrune/Velmora.app", db.file("missing")), std::nullopt);
}

TEST_F(PackageOwner, APackageThatIsNoLongerInstalledOwnsNothing)
{
    db.write("status", stanza("velmora", "deinstall ok config-files") + stanza("other-tools"));
    ::unlink(db.file("info/velmora.list").c_str());
    EXPECT_EQ(KTPackageOwningPath("/opt/kestrune/Velmora.app", db.path()), std::nullopt);
    EXPECT_EQ(KTPackageOwningPath("/usr/bin/other", db.path()), "other-tools");
}

TEST_F(PackageOwner, ADivertedPathIsOwnedByItsPackageNotByTheDiversion)
{
    db.write("diversions", "/usr/bin/other\n/usr/bin/other.real\nvelmora\n");
    EXPECT_EQ(KTPackageOwningPath("/usr/bin/other", db.path()), "other-tools");
}

} // namespace
