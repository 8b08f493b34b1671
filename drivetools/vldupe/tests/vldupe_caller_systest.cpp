// vldupe run as root for another user, and as root itself, on image files:
// a link the user planted as the source, as the destination or as a folder
// on the way, and a root-only file named directly, never let the tool read
// or overwrite what the user could not (sha256sum before and after is the
// oracle). The user's own files are still copied.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "drivetools/vldupe/tests/vldupe_program.h"
#include "systools/newfs_hfs/fixtures/hfs_fixture.h"
#include "testing/run_as_user.h"

namespace {

using velmora_test::runAs;
using velmora_test::UserAndRootFolders;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

using vldupe_test::vldupe_program;

std::string sha256_of(const std::string& path) { return hfs_test::run({"sha256sum", path}).out.substr(0, 64); }

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

const std::vector<velmora_test::Caller> kCallers = velmora_test::callersFor(kUser, kGroup);

class VLDupeAsCaller : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the tool for another user";
        ASSERT_TRUE(folders.ok);
        tool = folders.top.program(vldupe_program());
        if (!folders.top.why().empty()) GTEST_SKIP() << folders.top.why();
        own = folders.userFile("own.img", std::string(65536, 'u'), kUser, kGroup);
        ASSERT_FALSE(own.empty());
        secret_sum = sha256_of(folders.secret);
    }

    UserAndRootFolders folders{kUser, kGroup, std::string(70000, 's')};
    std::string tool, own, secret_sum;
};

TEST_F(VLDupeAsCaller, PlantedLinksAreRefusedAndTheirTargetsStayUnread)
{
    struct link_case {
        const char* name;
        std::string source, destination;
        std::string text;  // in the ERROR line
    };
    const std::string out = folders.user + "/out.img";
    const link_case cases[] = {
        {"destination_link", own, folders.fileLink, "Failed to open the destination drive."},
        {"destination_beyond_folder_link", own, folders.folderLink + "/secret", "Failed to open the destination drive."},
        {"source_link", folders.fileLink, out, ""},
        {"source_beyond_folder_link", folders.folderLink + "/secret", out, ""},
    };
    for (const velmora_test::Caller& caller : kCallers) {
        for (const link_case& c : cases) {
            SCOPED_TRACE(std::string(caller.name) + " " + c.name);
            auto r = runAs(caller, {tool, c.source, c.destination});
            EXPECT_NE(r.status, 0) << r.out;
            EXPECT_EQ(r.err.rfind("ERROR,", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
            EXPECT_EQ(r.out, "") << "nothing was copied";
            EXPECT_EQ(sha256_of(folders.secret), secret_sum);
            EXPECT_FALSE(exists(out)) << "no copy of the secret was made";
            EXPECT_TRUE(exists(folders.fileLink)) << "the link itself stays";
        }
    }
}

TEST_F(VLDupeAsCaller, RootOnlyFileNamedDirectlyIsRefusedToTheUser)
{
    const std::string out = folders.user + "/copy.img";
    for (const velmora_test::Caller& caller : kCallers) {
        if (caller.uid == 0) continue;
        SCOPED_TRACE(caller.name);
        auto read = runAs(caller, {tool, folders.secret, out});
        EXPECT_NE(read.status, 0);
        EXPECT_EQ(read.err.rfind("ERROR,", 0), 0u) << read.err;
        EXPECT_FALSE(exists(out));
        auto write = runAs(caller, {tool, own, folders.secret});
        EXPECT_NE(write.status, 0);
        EXPECT_EQ(write.err, "ERROR," + std::to_string(0x4000000 | EACCES) + ",Failed to open the destination drive.\n");
        EXPECT_EQ(sha256_of(folders.secret), secret_sum);
    }
}

TEST_F(VLDupeAsCaller, TheUsersOwnFilesAreCopiedAndTheCopyIsTheirs)
{
    for (const velmora_test::Caller& caller : kCallers) {
        SCOPED_TRACE(caller.name);
        const std::string copy = folders.user + "/copy-" + caller.name + ".img";
        auto r = runAs(caller, {tool, "-v", own, copy});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sha256_of(copy), sha256_of(own));
        struct stat st {};
        ASSERT_EQ(::stat(copy.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, caller.uid) << "made with the caller's credentials";
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

}  // namespace
