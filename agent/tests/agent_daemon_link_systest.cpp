// The agent's link to velmorad when velmorad dies: the agent connects
// again — at once while the main application does not run, after a wait
// while it does — and says whether it recovered. velmorad is a stand-in
// that answers the launch's requests (fake_velmorad), which the launcher,
// running as root here, starts itself when nothing listens on its socket.
#include "agent/agent_application.h"

#include "base/filesystem.h"
#include "platform/ipc/socket_paths.h"
#include "tasks/helper_launcher.h"
#include "tasks/helper_proxy.h"
#include "testing/files.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"
#include "testing/socket_wait.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace fs = kestrune::filesystem::v1;

class TestAgent : public vigilor::VLAgentApplication {
public:
    std::atomic<int> exited{-1};

protected:
    void exitProcess(int status) override { exited = status; }
    friend class KTApplication;
};

// The pid the stand-in's start script left (exec keeps it).
pid_t readPid(const std::string& file)
{
    const std::string text = velmora_test::readFile(file);
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

TEST(AgentDaemonLink, AfterVelmoradDiesTheAgentConnectsAgainAndSaysSoWaitingWhileTheMainApplicationRuns)
{
    if (::geteuid() != 0) GTEST_SKIP() << "the launcher starts velmorad only as root";
    velmora_test::ScratchDir dir("agent-daemon-link");
    ::mkdir(dir.file("sock").c_str(), 0755);
    ::mkdir(dir.file("support").c_str(), 0755);
    ASSERT_TRUE(ipc::setSocketFolderOverride(dir.file("sock")));
    fs::detail::set_shared_directory_override(fs::search_directory::application_support, fs::path(dir.file("support")));
    const auto socket = ipc::socketPathForService("com.kestrunelabs.Velmora", ipc::Domain::System);
    ASSERT_TRUE(socket);
    // velmorad as the launcher starts it: a program of no arguments that
    // leaves its pid where the test finds it.
    const std::string daemon = dir.file("velmorad");
    VLSetLaunchBundlePath(std::string());

    struct Case {
        bool mainRunning;
        std::chrono::milliseconds delay;
        bool restartFails; // the next velmorad never listens
    };
    for (const Case& c : {Case{false, 0ms, false}, Case{true, 1500ms, false}, Case{false, 0ms, true}}) {
        velmora_test::writeFile(daemon,
                                "#!/bin/sh\necho $$ > '" + dir.file("pid") + "'\nexec '" FAKE_VELMORAD "' '" + *socket +
                                    "' '" + dir.file("record.txt") + "'\n",
                                0755);
        SCOPED_TRACE(c.mainRunning ? "the main application runs" : "the main application does not run");
        auto agent = KTApplication::create<TestAgent>();
        std::mutex mutex;
        std::vector<std::string> alerts;
        std::vector<std::chrono::steady_clock::time_point> alertTimes;
        vigilor::VLAgentApplication::Seams seams;
        seams.alert = [&](const std::string& title, const std::string& text, const std::vector<std::string>& buttons) {
            std::lock_guard lock(mutex);
            alerts.push_back(title + "|" + text + "|" + (buttons.empty() ? "" : buttons[0]));
            alertTimes.push_back(std::chrono::steady_clock::now());
            return 1000L;
        };
        seams.mainApplicationRunning = [&] { return c.mainRunning; };
        seams.reconnectDelay = c.delay;
        seams.velmoraBundleKnown = true;
        seams.sessionBusAddress = "";
        agent->setSeams(seams);
        agent->installDaemonLossHandling();

        // Nothing listens and no program is where the agent looks.
        ASSERT_EQ(agent->launchHelper(agent->sharedApplicationSupportPath() + "/velmorad"), -ENOENT);
        ASSERT_EQ(agent->launchHelper(daemon), 0);
        ASSERT_TRUE(VLHelperProxy::shared());
        const pid_t first = readPid(dir.file("pid"));
        ASSERT_GT(first, 0);

        if (c.restartFails) {
            velmora_test::writeFile(daemon, "#!/bin/sh\necho $$ > '" + dir.file("pid") + "'\nexit 1\n", 0755);
            VLSetHelperStartTimeout(500ms);
        }
        const auto killed = std::chrono::steady_clock::now();
        ASSERT_EQ(::kill(first, SIGKILL), 0);
        // The death comes to the main run loop, as the relaunch does.
        ASSERT_TRUE(velmora_test::runLoopUntil(
            *ns::RunLoop::main(),
            [&] {
                std::lock_guard lock(mutex);
                return !alerts.empty();
            },
            20s))
            << "no alert after velmorad died";
        std::lock_guard lock(mutex);
        ASSERT_EQ(alerts.size(), 1u);
        EXPECT_GE(alertTimes[0] - killed, c.delay) << "connected again before the wait";
        const pid_t second = readPid(dir.file("pid"));
        EXPECT_GT(second, 0);
        EXPECT_NE(second, first) << "a new velmorad was started";
        if (c.restartFails) {
            EXPECT_EQ(alerts[0], std::string("Internal Failure|") + vl_not_recovered_alert_text + "|OK");
            EXPECT_FALSE(VLDaemonConnectionHolder());
            EXPECT_EQ(agent->exited.load(), -1) << "the agent goes on without velmorad";
            VLSetHelperStartTimeout(10000ms);
        } else {
            EXPECT_EQ(alerts[0], std::string("Internal Failure|") + vl_recovered_alert_text + "|OK");
            EXPECT_TRUE(VLDaemonConnectionHolder());
        }
        ::kill(second, SIGTERM);
        VLSetHelperReconnectDelay({});
        VLSetHelperAlertHandler({});
        // The next case starts from no velmorad.
        for (int i = 0; i < 100 && ::kill(second, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
        ::unlink(socket->c_str());
    }
    ipc::setSocketFolderOverride(std::nullopt);
    fs::detail::set_shared_directory_override(fs::search_directory::application_support, fs::path());
    VLSetLaunchBundlePath(std::nullopt);
}

} // namespace
