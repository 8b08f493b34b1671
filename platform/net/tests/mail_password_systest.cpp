// The mail server's password in the Secret Service: GNOME Keyring's daemon
// runs on a private session bus with a keyring of the test's own (in a
// scratch home), and secret-tool, the service's own client, is the oracle
// of what was stored.
#include "platform/net/mail_password.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/net/mail_submission.h"
#include "testing/command.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::PrivateBus;

class MailPassword : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0 || ::access("/usr/bin/secret-tool", X_OK) != 0)
            GTEST_SKIP() << "gnome-keyring or secret-tool (libsecret-tools) is not installed";
        // libsecret finds the session bus through the environment; this
        // binary talks to no other session bus.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_.address().c_str(), 1);
        const std::string home = dir_.file("home"), run = dir_.file("run");
        std::filesystem::create_directories(home + "/data");
        std::filesystem::create_directories(run);
        std::filesystem::permissions(run, std::filesystem::perms::owner_all);
        std::vector<std::string> env = {"DBUS_SESSION_BUS_ADDRESS=" + bus_.address(), "HOME=" + home,
                                        "XDG_DATA_HOME=" + home + "/data", "XDG_RUNTIME_DIR=" + run,
                                        "PATH=/usr/bin:/bin"};
        std::vector<std::string> argv = {"/usr/bin/gnome-keyring-daemon", "--unlock", "--components=secrets",
                                         "--foreground"};
        int in[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, dir_.file("daemon.log").c_str(), O_WRONLY | O_CREAT, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const int spawned = posix_spawn(&daemon_, args[0], &actions, nullptr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        // The new login keyring's password, then end of input.
        (void)!::write(in[1], "keyring-pw", 10);
        ::close(in[1]);
        if (spawned != 0) {
            daemon_ = -1;
            GTEST_SKIP() << "gnome-keyring-daemon cannot start";
        }
        if (!bus_.waitForName("org.freedesktop.secrets"))
            GTEST_SKIP() << "the Secret Service did not come up: " << velmora_test::readFile(dir_.file("daemon.log"));
    }

    void TearDown() override
    {
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
    }

    std::string lookup(const ns::MailServer& s)
    {
        const auto r = velmora_test::run_command(dir_, "secret-tool lookup server " + s.host + " port " +
                                                           std::to_string(s.port) + " user " + s.user);
        return r.status == 0 ? r.out : "(none)";
    }

    PrivateBus bus_{PrivateBus::Type::session};
    velmora_test::ScratchDir dir_{"mail-password"};
    pid_t daemon_ = -1;
};

// A password stored for one server and user is found again for it only,
// secret-tool reads the same item, a new one replaces it, and clearing
// removes it.
TEST_F(MailPassword, StoredReadReplacedAndCleared)
{
    const ns::MailServer mine{"smtp.example.org", 587, "me@example.org", "", false};
    const ns::MailServer otherUser{"smtp.example.org", 587, "you@example.org", "", false};
    const ns::MailServer otherPort{"smtp.example.org", 465, "me@example.org", "", true};
    std::string error;
    EXPECT_FALSE(ns::mailPassword(mine, &error)) << "nothing stored yet";
    ASSERT_TRUE(ns::storeMailPassword(mine, "pass wörd", &error)) << error;
    EXPECT_EQ(ns::mailPassword(mine, &error), "pass wörd") << error;
    EXPECT_EQ(lookup(mine), "pass wörd");
    EXPECT_FALSE(ns::mailPassword(otherUser));
    EXPECT_FALSE(ns::mailPassword(otherPort));
    EXPECT_EQ(lookup(otherUser), "(none)");

    ASSERT_TRUE(ns::storeMailPassword(mine, "second", &error)) << error;
    EXPECT_EQ(ns::mailPassword(mine), "second");
    EXPECT_EQ(lookup(mine), "second");

    ASSERT_TRUE(ns::clearMailPassword(mine, &error)) << error;
    EXPECT_FALSE(ns::mailPassword(mine));
    EXPECT_EQ(lookup(mine), "(none)");
}

} // namespace
