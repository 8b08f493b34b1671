// Who owns the bundle: dpkg-query's answer read line by line, and asked of
// a status database of the test's own (dpkg-query --admindir), the real
// tool being the oracle of what "owned" means.
#include "appframework/package_ownership.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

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
        // A diversion names a package that does not own the path.
        SearchCase{"diversion",
                   "diversion by local from: /opt/kestrune/Velmora.app\n"
                   "diversion by local to: /opt/kestrune/Velmora.app.distrib\n"
                   "velmora: /opt/kestrune/Velmora.app\n",
                   "/opt/kestrune/Velmora.app",
                   {"velmora"}},
        // A search pattern may match other paths; only the asked one counts.
        SearchCase{"another_path", "velmora: /opt/kestrune/Velmora.app/Contents\n", "/opt/kestrune/Velmora.app", {}},
        SearchCase{"no_newline_at_end", "velmora: /opt/kestrune/Velmora.app", "/opt/kestrune/Velmora.app",
                   {"velmora"}},
        SearchCase{"nothing", "", "/opt/kestrune/Velmora.app", {}}),
    [](const ::testing::TestParamInfo<SearchCase>& info) { return std::string(info.param.name); });

// A dpkg database that knows one installed package and its files.
class FakeStatusDatabase : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::access("/usr/bin/dpkg-query", X_OK) != 0) GTEST_SKIP() << "dpkg-query is not installed";
        std::filesystem::create_directories(dir_.file("admin/info"));
        std::filesystem::create_directories(dir_.file("admin/updates"));
        velmora_test::writeFile(dir_.file("admin/status"),
                                "Package: velmora\nStatus: install ok installed\nPriority: optional\n"
                                "Section: admin\nMaintainer: Test <test@example.com>\nArchitecture: amd64\n"
                                "Version: 1.0\nDescription: test\n\n");
        velmora_test::writeFile(dir_.file("admin/info/velmora.list"),
                                "/opt\n/opt/kestrune\n/opt/kestrune/Velmora.app\n"
                                "/opt/kestrune/Velmora.app/Contents\n/opt/kestrune/Velmora Beta.app\n");
    }
    velmora_test::ScratchDir dir_{"dpkg-admin"};
};

TEST_F(FakeStatusDatabase, APathListedForAnInstalledPackageIsThatPackagesAndNoOtherIs)
{
    const std::string admin = dir_.file("admin");
    struct Case {
        std::string path;
        std::optional<std::string> owner;
    };
    for (const Case& c : {Case{"/opt/kestrune/Velmora.app", "velmora"}, Case{"/opt/kestrune/Velmora Beta.app", "velmora"},
                          Case{"/home/user/Velmora.app", std::nullopt}, Case{"/opt/kestrune/Velmora", std::nullopt},
                          // Patterns are not paths: nothing is searched for them.
                          Case{"*Velmora.app", std::nullopt}, Case{"-S", std::nullopt},
                          // dpkg-query takes this for a pattern matching two listed paths.
                          Case{"/opt/kestrune/Velmora*.app", std::nullopt}}) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(KTPackageOwningPath(c.path, admin), c.owner);
    }
}

TEST_F(FakeStatusDatabase, APackageThatIsNoLongerInstalledOwnsNothing)
{
    velmora_test::writeFile(dir_.file("admin/status"),
                            "Package: velmora\nStatus: deinstall ok config-files\nPriority: optional\n"
                            "Section: admin\nMaintainer: Test <test@example.com>\nArchitecture: amd64\n"
                            "Version: 1.0\nDescription: test\n\n");
    ::unlink(dir_.file("admin/info/velmora.list").c_str());
    EXPECT_EQ(KTPackageOwningPath("/opt/kestrune/Velmora.app", dir_.file("admin")), std::nullopt);
}

} // namespace
