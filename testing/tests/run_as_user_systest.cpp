// What a test runs as another user is reached from a folder that user can
// enter, whatever folder the original lies in: a program below a folder
// only root may enter (as a checkout can be) runs as the user from its
// copy, the user reads the copied files, and the folder goes at the end.
// stat(1), id(1) and cat(1) run as the user are the oracles.
#include "testing/run_as_user.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using velmora_test::Drop;
using velmora_test::FolderForUser;
using velmora_test::runAsUser;
using velmora_test::ScratchDir;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

// A folder only root may enter (0700), holding a program and a file.
struct RootOnlyOriginals {
    RootOnlyOriginals()
    {
        velmora_test::writeFile(program, velmora_test::readFile("/usr/bin/id"), 0755);
        velmora_test::writeFile(text, "the fixture's text\n", 0644);
    }
    ScratchDir dir{"root-only-originals"};
    std::string program = dir / "id-tool";
    std::string text = dir / "fixture.txt";
};

class FolderForUserTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    }
};

TEST_F(FolderForUserTest, AProgramAndAFileBelowARootOnlyFolderAreReachedThroughTheirCopies)
{
    RootOnlyOriginals originals;
    // The originals are out of the user's reach.
    EXPECT_NE(runAsUser(kUser, kGroup, Drop::allIds, {originals.program, "-u"}).status, 0);
    EXPECT_FALSE(velmora_test::userMayAccess(kUser, kGroup, originals.text, R_OK));

    FolderForUser folder("for-user", kUser, kGroup);
    const std::string program = folder.program(originals.program);
    const std::string text = folder.fixture(originals.text, "renamed.txt");
    ASSERT_EQ(folder.why(), "");
    EXPECT_EQ(program, folder / "id-tool");
    EXPECT_EQ(text, folder / "renamed.txt");

    const auto id = runAsUser(kUser, kGroup, Drop::allIds, {program, "-u"});
    EXPECT_EQ(id.status, 0) << id.err;
    EXPECT_EQ(id.out, std::to_string(kUser) + "\n");
    const auto read = runAsUser(kUser, kGroup, Drop::allIds, {"/bin/cat", text});
    EXPECT_EQ(read.out, "the fixture's text\n") << read.err;
    const auto modes =
        runAsUser(kUser, kGroup, Drop::allIds, {"/usr/bin/stat", "-c", "%a", folder.path(), program, text});
    EXPECT_EQ(modes.out, "755\n755\n644\n") << modes.err;
}

TEST_F(FolderForUserTest, TheFolderAndItsCopiesGoAtTheEnd)
{
    std::string path, program;
    {
        FolderForUser folder("for-user", kUser, kGroup);
        path = folder.path();
        program = folder.program("/usr/bin/id");
        ASSERT_EQ(folder.why(), "");
        struct stat st {};
        ASSERT_EQ(::stat(program.c_str(), &st), 0);
    }
    struct stat st {};
    EXPECT_NE(::lstat(path.c_str(), &st), 0) << path;
}

// A temporary folder the user cannot enter gives a reason to skip, naming
// it, instead of a program that cannot start.
TEST_F(FolderForUserTest, ATemporaryFolderTheUserCannotEnterIsTheReasonGiven)
{
    ScratchDir rootOnly("root-only-tmp");
    const char* before = std::getenv("TMPDIR");
    const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
    ::setenv("TMPDIR", rootOnly.path().c_str(), 1);
    std::string why;
    {
        FolderForUser folder("for-user", kUser, kGroup);
        folder.program("/usr/bin/id");
        why = folder.why();
    }
    if (saved)
        ::setenv("TMPDIR", saved->c_str(), 1);
    else
        ::unsetenv("TMPDIR");
    EXPECT_NE(why.find("cannot enter the temporary folder " + rootOnly.path() + "/for-user-"), std::string::npos)
        << why;
}

// The user's program starts in the root folder, not in the test's working
// folder, which may be one the user cannot enter.
TEST_F(FolderForUserTest, TheUsersProgramStartsInTheRootFolder)
{
    ScratchDir rootOnly("root-only-cwd");
    char* before = ::getcwd(nullptr, 0);
    ASSERT_NE(before, nullptr);
    ASSERT_EQ(::chdir(rootOnly.path().c_str()), 0);
    const auto pwd = runAsUser(kUser, kGroup, Drop::allIds, {"/bin/pwd", "-P"});
    const auto asRoot = runAsUser(0, 0, Drop::realIdsOnly, {"/bin/pwd", "-P"});
    EXPECT_EQ(::chdir(before), 0);
    std::free(before);
    EXPECT_EQ(pwd.status, 0) << pwd.err;
    EXPECT_EQ(pwd.out, "/\n");
    EXPECT_EQ(asRoot.out, "/\n");
}

} // namespace
