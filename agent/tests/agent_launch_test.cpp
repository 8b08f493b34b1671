// The agent's link to velmorad at start: only a reached velmorad goes on
// with the launch; every failure says "Launch Failure" — "Open Velmora"
// when the main application is found, which opens it — and ends the agent.
// The trace-log rotation at the launch's end is left out while the main
// application runs.
#include "agent/agent_application.h"

#include "base/filesystem.h"
#include "platform/foundation/notification_center.h"
#include "tasks/helper_launcher.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

namespace fs = kestrune::filesystem::v1;

// The agent with its end recorded instead of ending the process.
class TestAgent : public vigilor::VLAgentApplication {
public:
    // -1 means the agent has not ended. Zero could not serve, as it is the status the agent ends
    // with after an alert.
    int exited = -1;

protected:
    // Unlike a real process exit this returns, so the agent's code after the call still runs in
    // the test.
    void exitProcess(int status) override { exited = status; }
    friend class KTApplication;
};

struct Shown {
    std::string title, text;
    std::vector<std::string> buttons;
};

class AgentLaunch : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The override is shared by the whole process, which is why TearDown puts an empty path
        // back before the scratch directory is removed.
        fs::detail::set_shared_directory_override(fs::search_directory::application_support, fs::path(dir_.path()));
    }
    void TearDown() override
    {
        fs::detail::set_shared_directory_override(fs::search_directory::application_support, fs::path());
    }
    velmora_test::ScratchDir dir_{"agent-launch"};
};

TEST_F(AgentLaunch, OnlyAReachedVelmoradCompletesTheLaunchAndEveryFailureAlertsAndEnds)
{
    struct Case {
        const char* name;
        // Not always the status that comes out: kVLLaunchComponentsDiffer becomes -70, and with an
        // unknown bundle the result is -3 although the launcher here would answer 0.
        int launcher;          // what the launcher answers
        bool bundleKnown;
        // Decides the alert's text and its buttons: without the folder there is nothing to open,
        // so only "Quit" is offered.
        bool mainFound;        // the main application's folder exists
        // Counts from 1000 in the order of the buttons, so its meaning depends on them: 1000 is
        // "Open Velmora" when both are shown, but "Quit" when that is the only one.
        long answer;           // the button pressed
        int status;            // the agent's status
        const char* text;      // start of the alert's text (nullptr: none)
        std::vector<std::string> buttons;
        bool opened;
    };
    // Held as a std::string so that the status can be appended to it with + further down.
    const std::string secondary = vigilor::kVLAgentSecondaryFailureText;
    const std::vector<Case> cases = {
        {"reached", 0, true, true, 1000, 0, nullptr, {}, false},
        {"unreachable, open", -ECONNREFUSED, true, true, 1000, -ECONNREFUSED, vigilor::kVLAgentSecondaryFailureText,
         {"Open Velmora", "Quit"}, true},
        {"unreachable, quit", -ECONNREFUSED, true, true, 1001, -ECONNREFUSED, vigilor::kVLAgentSecondaryFailureText,
         {"Open Velmora", "Quit"}, false},
        {"components differ", kVLLaunchComponentsDiffer, true, true, 1001, -70, vigilor::kVLAgentSecondaryFailureText,
         {"Open Velmora", "Quit"}, false},
        {"no main application", -ECONNREFUSED, true, false, 1000, -ECONNREFUSED, vigilor::kVLAgentNotFoundText,
         {"Quit"}, false},
        {"no bundle", 0, false, false, 1000, -3, vigilor::kVLAgentNotFoundText, {"Quit"}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto agent = KTApplication::create<TestAgent>();
        // The row's index gives each case a path of its own, Velmora-0.app to Velmora-5.app. With
        // a shared path, the folder made for an earlier row would still exist in the "no main
        // application" row.
        const std::string main = dir_.file(std::string("Velmora-") + std::to_string(&c - cases.data()) + ".app");
        if (c.mainFound) ::mkdir(main.c_str(), 0755);
        agent->setInstalledBundlePath(main);
        std::vector<Shown> shown;
        std::vector<std::string> opened;
        std::string daemonPath;
        vigilor::VLAgentApplication::Seams seams;
        seams.launch = [&](const std::string& path) {
            daemonPath = path;
            return c.launcher;
        };
        seams.alert = [&](const std::string& title, const std::string& text, const std::vector<std::string>& buttons) {
            shown.push_back({title, text, buttons});
            return c.answer;
        };
        seams.openMainApplication = [&](const std::string& path) { opened.push_back(path); };
        seams.velmoraBundleKnown = c.bundleKnown;
        // The seams must be in place before the launch starts, or the agent would use its real
        // launcher and alert.
        agent->setSeams(seams);
        bool completed = false;
        // The continuation is handed over first. It must have run by the time launchHelper
        // returns, and only when the status is 0.
        agent->installAndConnectToHelper([&] { completed = true; });
        EXPECT_EQ(agent->launchHelper(agent->sharedApplicationSupportPath() + "/velmorad"), c.status);
        EXPECT_EQ(completed, c.status == 0);
        // With an unknown bundle the row's outcome does not depend on the launcher, so the path is
        // checked only in the other rows.
        if (c.bundleKnown) {
            EXPECT_EQ(daemonPath, agent->sharedApplicationSupportPath() + "/velmorad");
        }
        if (!c.text) {
            EXPECT_TRUE(shown.empty());
            // Success shows no alert and leaves the recorder untouched. The remaining checks
            // concern the alert, so the row ends here.
            EXPECT_EQ(agent->exited, -1) << "the agent goes on";
            continue;
        }
        ASSERT_EQ(shown.size(), 1u);
        EXPECT_EQ(shown[0].title, "Launch Failure");
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        EXPECT_EQ(shown[0].text.rfind(c.text, 0), 0u) << shown[0].text;
        // Two buttons mark the rows with the secondary text, which ends in the status in
        // parentheses, such as " (-70)". For the not-found text only the beginning is compared.
        if (c.buttons.size() == 2) {
            EXPECT_EQ(shown[0].text, secondary + " (" + std::to_string(c.status) + ")");
        }
        EXPECT_EQ(shown[0].buttons, c.buttons);
        EXPECT_EQ(opened, c.opened ? std::vector<std::string>{main} : std::vector<std::string>{});
        // The failure's status is returned by launchHelper, while the process itself ends with 0
        // in every failing row.
        EXPECT_EQ(agent->exited, 0) << "the agent ends after the alert";
    }
}

TEST_F(AgentLaunch, TheLogsAreRotatedAtTheLaunchsEndOnlyWhileTheMainApplicationDoesNotRun)
{
    for (const bool mainRunning : {false, true}) {
        SCOPED_TRACE(mainRunning ? "main application runs" : "main application absent");
        auto agent = KTApplication::create<TestAgent>();
        // Atomic because the rotation increments it on another thread while this one polls it.
        std::atomic<int> rotations{0};
        vigilor::VLAgentApplication::Seams seams;
        seams.mainApplicationRunning = [&] { return mainRunning; };
        seams.rotateLogs = [&] { ++rotations; };
        seams.sessionBusAddress = "";
        agent->setSeams(seams);
        int posted = 0;
        auto token = ns::NotificationCenter::defaultCenter().addObserver(
            "VLLaunchDidCompleteNotification", nullptr, nullptr, [&](const ns::Notification&) { ++posted; });
        agent->launchDidComplete();
        ns::NotificationCenter::defaultCenter().removeObserver(token);
        EXPECT_TRUE(agent->launchComplete());
        // Checked without waiting, so the notification has to be posted before launchDidComplete
        // returns.
        EXPECT_EQ(posted, 1);
        // The rotation runs on a background queue.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        // Stops at the first rotation, and gives up after five seconds so that a missing one fails
        // the check below instead of hanging.
        while (!mainRunning && rotations == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // That nothing happens cannot be polled for, so this case allows a fixed 200 ms in which
        // an unwanted rotation would show up.
        if (mainRunning) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(rotations.load(), mainRunning ? 0 : 1);
    }
}

} // namespace
