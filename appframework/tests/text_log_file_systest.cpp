// The text log file of a root process that works for another user (a
// set-uid program): folders and files are made with the real user's
// credentials, so they belong to that user and the user's links cannot
// steer root into folders the user may not write. Needs root; the probe
// program runs with real user 65534 and effective user root.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "base/tests/command_output.h"
#include "testing/files.h"

#ifdef VELMORA_TEXT_LOG_PROBE

namespace {

namespace fsys = std::filesystem;
using kt_test::command_output;
using kt_test::shell_quote;

constexpr uid_t kUser = 65534;
constexpr gid_t kGroup = 65534;

using velmora_test::readFile;

// Owner and group as stat(1) prints them, "uid:gid".
std::string ownerOf(const std::string& path)
{
    std::string out = command_output("stat -c %u:%g " + shell_quote(path) + " 2>/dev/null");
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

class TextLogAsRealUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to start a process with another real user";
        std::string pattern = (fsys::temp_directory_path() / "textlog-user-XXXXXX").string();
        ASSERT_TRUE(::mkdtemp(pattern.data()));
        scratch = pattern;
        ASSERT_EQ(::chmod(scratch.c_str(), 0755), 0);
        user = scratch + "/user";
        root = scratch + "/root";
        ASSERT_EQ(::mkdir(user.c_str(), 0755), 0);
        ASSERT_EQ(::chown(user.c_str(), kUser, kGroup), 0);
        ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
        std::ofstream(root + "/x.log") << "root data\n";
        // The user's link into the root-only folder.
        fsys::create_symlink(root, user + "/evil");
        ASSERT_EQ(::lchown((user + "/evil").c_str(), kUser, kGroup), 0);
    }
    void TearDown() override
    {
        if (!scratch.empty()) {
            std::error_code ignored;
            fsys::remove_all(scratch, ignored);
        }
    }

    // Runs the probe with real ids 65534 (or as plain root) and returns its
    // "key=value" report.
    std::map<std::string, std::string> runProbe(bool asOtherUser)
    {
        const std::string program = VELMORA_TEXT_LOG_PROBE;
        int pipeFds[2];
        EXPECT_EQ(::pipe(pipeFds), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls until exec.
            ::dup2(pipeFds[1], STDOUT_FILENO);
            ::close(pipeFds[0]);
            ::close(pipeFds[1]);
            if (asOtherUser && (::setgroups(0, nullptr) != 0 || ::setresgid(kGroup, 0, 0) != 0 ||
                                ::setresuid(kUser, 0, 0) != 0))
                ::_exit(126);
            ::execl(program.c_str(), program.c_str(), user.c_str(), root.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(pipeFds[1]);
        std::string output;
        char buffer[1024];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
            output.append(buffer, static_cast<std::size_t>(n));
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe status " << status << "\n" << output;
        std::map<std::string, std::string> values;
        // Every blank-separated "key=value" word; a key's first word wins.
        std::istringstream in(output);
        for (std::string word; in >> word;) {
            const auto eq = word.find('=');
            if (eq != std::string::npos)
                values.try_emplace(word.substr(0, eq), word.substr(eq + 1));
        }
        report = output;
        return values;
    }

    std::string scratch, user, root, report;
};

TEST_F(TextLogAsRealUser, FilesAndFoldersBelongToTheRealUser)
{
    auto r = runProbe(true);
    ASSERT_EQ(r["uid"], "65534") << report;
    ASSERT_EQ(r["euid"], "0") << report;

    EXPECT_EQ(r["mkdir_user"], "1") << report;
    EXPECT_EQ(r["open_user"], "1") << report;
    EXPECT_EQ(r["open_user_again"], "1") << report;
    const std::string owned = std::to_string(kUser) + ":" + std::to_string(kGroup);
    for (const char* item : {"/Logs", "/Logs/a", "/Logs/a/x.log", "/Logs/a/x0.log"})
        EXPECT_EQ(ownerOf(user + item), owned) << item;
    EXPECT_NE(readFile(user + "/Logs/a/x.log").find("[I] written by uid 65534 euid 0"), std::string::npos);
    EXPECT_NE(readFile(user + "/Logs/a/x0.log").find("[I] written by uid 65534 euid 0"), std::string::npos);
}

TEST_F(TextLogAsRealUser, RootOnlyFoldersStayUntouched)
{
    auto r = runProbe(true);
    // The user may not write there, so neither may the log on the user's
    // behalf: no folder, no file, no rotation of root's file.
    EXPECT_EQ(r["mkdir_root"], "0") << report;
    EXPECT_EQ(r["open_root"], "0") << report;
    EXPECT_EQ(r["open_through_link"], "0") << report;
    EXPECT_FALSE(fsys::exists(root + "/sub"));
    EXPECT_FALSE(fsys::exists(root + "/x0.log"));
    EXPECT_EQ(readFile(root + "/x.log"), "root data\n");
    EXPECT_EQ(ownerOf(root + "/x.log"), "0:0");
    // The probe's own credentials came back: as root it could write there.
    EXPECT_EQ(r["after"], "1") << report;
    EXPECT_EQ(ownerOf(root + "/after"), "0:0");
}

TEST_F(TextLogAsRealUser, PlainRootWritesWhereRootMay)
{
    // The same probe without another real user: every attempt succeeds, and
    // root's file is rotated as any old log (so the refusals above come from
    // the user's credentials, not from the folders).
    auto r = runProbe(false);
    ASSERT_EQ(r["uid"], "0") << report;
    EXPECT_EQ(r["mkdir_root"], "1") << report;
    EXPECT_EQ(r["open_root"], "1") << report;
    EXPECT_EQ(r["open_through_link"], "1") << report;
    // Opened twice (directly, then through the user's link): root's old file
    // went to generation 0, then on to 1.
    EXPECT_EQ(readFile(root + "/x1.log"), "root data\n");
    EXPECT_EQ(ownerOf(root + "/x.log"), "0:0");
    EXPECT_EQ(ownerOf(user + "/Logs/a/x.log"), "0:0");
}

} // namespace

#endif
