// vlse run as root for another user, and as root itself: a link the user
// planted as a folder on the way to the target, or as the target, and a
// root-only file named directly, never let the tool erase what the user
// could not (sha256sum before and after is the oracle). The user's own
// files are still erased.
#include "drivetools/vlse/tests/support/vlse_test_support.h"
#include "testing/run_as_user.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

using velmora_test::runAs;
using velmora_test::UserAndRootFolders;
using vlse_test::exists;
using vlse_test::quote;
using vlse_test::shell;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

std::string sha256_of(const std::string& path) { return shell("sha256sum " + quote(path)).substr(0, 64); }

const std::vector<velmora_test::Caller> kCallers = velmora_test::callersFor(kUser, kGroup);

class VlseAsCaller : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool for another user";
        ASSERT_TRUE(folders.ok);
        tool = folders.top.program(VLSE_PATH);
        if (!folders.top.why().empty()) GTEST_SKIP() << folders.top.why();
        secret_sum = sha256_of(folders.secret);
    }

    UserAndRootFolders folders{kUser, kGroup, std::string(70000, 's')};
    std::string tool, secret_sum;
};

TEST_F(VlseAsCaller, LinksAndRootOnlyFilesAreNotErased)
{
    struct target_case {
        const char* name;
        std::string target;
        bool root_may;  // plain root may erase it (no link on the way)
    };
    const target_case cases[] = {
        {"beyond_folder_link", folders.folderLink + "/secret", false},
        {"beyond_folder_link_dot", folders.folderLink + "/./secret", false},
        {"folder_link_as_tree", folders.folderLink, false},
        {"file_link", folders.fileLink, false},
        {"root_only_file", folders.secret, true},
    };
    for (const velmora_test::Caller& caller : kCallers) {
        for (const target_case& c : cases) {
            if (caller.uid == 0 && c.root_may) continue;
            SCOPED_TRACE(std::string(caller.name) + " " + c.name);
            auto r = runAs(caller, {tool, "-z", c.target});
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_NE(r.err.find("Shred failed."), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("spath"), std::string::npos) << r.out;
            EXPECT_TRUE(exists(folders.secret));
            EXPECT_EQ(sha256_of(folders.secret), secret_sum);
        }
    }
}

TEST_F(VlseAsCaller, TheUsersOwnFileIsErased)
{
    for (const velmora_test::Caller& caller : kCallers) {
        SCOPED_TRACE(caller.name);
        const std::string own = folders.userFile(std::string("own-") + caller.name, std::string(20000, 'u'), kUser,
                                                 kGroup);
        ASSERT_FALSE(own.empty());
        // Each write is seen through a hard link the test keeps.
        const std::string kept = folders.top / (std::string("kept-") + caller.name);
        ASSERT_EQ(::link(own.c_str(), kept.c_str()), 0);
        auto r = runAs(caller, {tool, "-u", "A5", own});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_FALSE(exists(own));
        EXPECT_EQ(shell("wc -c < " + quote(kept)), "20000\n");
        EXPECT_EQ(shell("tr -d '\\245' < " + quote(kept) + " | wc -c"), "0\n") << "every byte is the pattern";
    }
}

}  // namespace
