// The Ignivane window over a made-up machine: it hides the main window
// while it shows, answers nothing when closed without Restart, cannot be
// closed while the page works, and hands the drive chosen with Restart to
// the restart manager, which asks velmorad (its test seam records the
// request) to set the next start and logind (python3-dbusmock's template
// on a private bus) to restart. Nothing here restarts anything.
#include "app/mainwindow/system_recovery_controller.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "app/ignivane/restart_manager.h"
#include "app/presentation/status_view.h"
#include "app/tool_operation_notifications.h"
#include "app/tools/system_recovery_view_controller.h"
#include "media/media.h"
#include "media/tests/fake_machine.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "tasks/task.h"
#include "tasks/task_group.h"
#include "testing/environment.h"
#include "app/tools/tests/support/ignivane_fixtures.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_defaults.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;

// The count is 32,000,000,000 bytes / 512 = 62,500,000 sectors. The `ull` on the first factor
// makes the whole product 64 bits wide; as plain int it would overflow before the division.
constexpr std::uint64_t kIgnivaneWindowDriveSectors = 32ull * 1000 * 1000 * 1000 / 512;

// Checks the condition before it handles events, so one that already holds returns true at once.
// Between checks it spends up to 20 ms on pending Qt events, and after 10 seconds it gives up and
// returns false. The steady clock keeps the limit right if the system time is changed.
bool runWindowUntil(const std::function<bool()>& done)
{
    const auto end = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

// The application's side of the restart: the window for the choice, and
// alerts answered with their first button.
class IgnivaneWindowHost : public VLRestartHost {
public:
    // Answers at once, so no modal alert stops the test, and keeps the message so the test can
    // check which alert was asked for.
    long alert(const std::string& message, const std::string&, const std::string&,
               const std::optional<std::string>&) override
    {
        alerts.push_back(message);
        return VLAlertFirstButtonReturn;
    }
    // Opens the real window, but with the fixture's environment, so it lists the made-up machine's
    // drives and hides the test's main window. `environment` has to be filled in before the
    // manager asks for a volume.
    void chooseIgnivaneVolume(std::function<void(std::optional<VLRestartVolume>)> completion) override
    {
        VLChooseIgnivaneVolume(std::move(completion), environment);
    }
    VLSystemRecoveryController::Environment environment;
    std::vector<std::string> alerts;
};

class IgnivaneWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        auto defaults = ns::UserDefaults::standardUserDefaults();
        // The setting is written before the reload that follows.
        defaults->setObject(kVLHideAllInlineToolHelpKey, true);
        VLToolViewController::reloadHiddenToolHelp();
        // The internal disk's one partition is mounted at "/", which makes it the running system.
        // The USB drive has two partitions, of which just sdh1 is mounted, further down, on the
        // folder prepared as an Ignivane volume.
        machine.sataDisk("sda", "8:0", {{"sda1", "8:1"}});
        machine.usbDisk("sdh", "8:112", {{"sdh1", "8:113"}, {"sdh2", "8:114"}}, kIgnivaneWindowDriveSectors);
        machine.mount("sda1", "8:1", "/");
        const std::string volumes = machine.otherFileSystemFolder();
        // A skip in SetUp also keeps the test body from running, so the tests never see a
        // half-built machine.
        if (volumes.empty()) GTEST_SKIP() << "no file system apart from the root's (/dev/shm) for the volumes";
        const std::string root = volumes + "/ignivane";
        velmora_test::writeFile(root + "/.com.kestrunelabs.recoverydisk", "");
        velmora_test::writeFile(root + "/etc/os-release", "VERSION_ID=\"12\"\n");
        // The drive's copy is as new as this application: Restart is offered.
        ignivane_test::writeApplicationBundle(root + "/opt/kestrune/Velmora.app", "2.0");
        ignivane_test::writeApplicationBundle(scratch.file("Velmora.app"), "2.0");
        machine.mount("sdh1", "8:113", root);
        // The disks, the mounts and the files on the volume are all in place before the machine
        // starts. The wait that follows matters because the tests look both volumes up by name and
        // expect them mounted.
        ASSERT_TRUE(machine.start());
        ASSERT_TRUE(media_test::FakeMachine::waitFor([&] {
            return machine.media("sda1")->isMounted() && machine.media("sdh1")->isMounted();
        }));
        mainWindow.resize(300, 200);
        mainWindow.show();
        environment.mainWindow = &mainWindow;
        environment.provider = machine.controller();
        environment.applicationBundle = ns::Bundle::bundleWithPath(scratch.file("Velmora.app"));
    }

    // Selects the drive in the window's chooser.
    static void choose(VLSystemRecoveryViewController& page, const KTMediaRef& drive)
    {
        page.chooser()->reset();
        const auto& content = page.chooser()->content();
        // The selection is made by position, the distance from the start of the chooser's content:
        // a drive in third place gives index 2. A drive that isn't listed ends just this helper,
        // as ASSERT returns from the function it stands in, and the calling test goes on.
        const auto it = std::find(content.begin(), content.end(), drive);
        ASSERT_NE(it, content.end());
        page.chooser()->view()->setSelectionIndexes(VLIndexSet{static_cast<std::size_t>(it - content.begin())});
    }

    velmora_test::ScratchDefaults settings{"ignivane-window-settings"};
    velmora_test::ScratchDir scratch{"ignivane-window"};
    media_test::FakeMachine machine{"ignivane-window-machine"};
    QWidget mainWindow;
    // Declared last, so it is destroyed first: it points to `mainWindow` and holds the controller
    // of `machine`, and both must outlive it.
    VLSystemRecoveryController::Environment environment;
};

TEST_F(IgnivaneWindow, ClosedWithoutRestartItAnswersNothingAndBringsTheMainWindowBack)
{
    auto controller = VLSystemRecoveryController::systemRecoveryController(environment);
    QWidget* window = controller->window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->windowTitle().toStdString(), "Restart to Ignivane Drive");
    EXPECT_EQ(window->size(), QSize(600, 400));
    EXPECT_TRUE(controller->recovery()->willRestart());
    EXPECT_EQ(controller->recovery()->mediaObject(), machine.media("sda1")) << "the running system is the source";

    int calls = 0;
    // Starts as a real drive, so that finding null later proves the handler was called with null
    // and didn't just leave the variable alone.
    KTMediaRef answered = machine.media("sda");
    controller->beginWithCompletionHandler([&](const KTMediaRef& chosen) {
        ++calls;
        answered = chosen;
    });
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(mainWindow.isVisible()) << "the main window is hidden while the window shows";
    // Choosing a drive is not yet asking to restart.
    choose(*controller->recovery(), machine.media("sdh1"));
    EXPECT_EQ(controller->recovery()->buttonTitle().toStdString(), "Restart");
    velmora_test::saveScreenshots(*window, "mainwindow", "ignivane-window");
    EXPECT_TRUE(window->close());
    // The count is read straight after close() with no events handled in between, so the answer
    // has to come during the close, and exactly once.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(answered, nullptr);
    EXPECT_TRUE(mainWindow.isVisible());
}

TEST_F(IgnivaneWindow, ItCannotBeClosedWhileThePageWorks)
{
    auto controller = VLSystemRecoveryController::systemRecoveryController(environment);
    int calls = 0;
    controller->beginWithCompletionHandler([&](const KTMediaRef&) { ++calls; });
    QWidget* window = controller->window();
    EXPECT_TRUE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint));

    auto page = controller->recovery();
    // The task covers the whole USB drive. The page gets it before the start notification is
    // posted, and the page must report itself busy before the window's flags are checked.
    auto task = VLTask::create<VLTaskGroup>(machine.media("sdh"));
    page->setRunningTask(task);
    page->postToolOperationNotification(VLToolOperationDidStartNotification);
    ASSERT_TRUE(page->busy());
    EXPECT_FALSE(window->windowFlags().testFlag(Qt::WindowCloseButtonHint)) << "no close button while busy";
    EXPECT_FALSE(controller->windowShouldClose());
    // QWidget::close() returns false when the close event is refused. A refused close must leave
    // the window showing and must not count as an answer, so the handler's count stays at 0.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(calls, 0);

    // The run ends: the window may close again.
    task.reset();
    page->postToolOperationNotification(VLToolOperationDidFinishNotification);
    // The close button may come back in a later turn of the event loop, so the test waits for it.
    // The count then goes from 0 to 1: the refused attempt has not used up the one answer.
    ASSERT_TRUE(runWindowUntil([&] { return window->windowFlags().testFlag(Qt::WindowCloseButtonHint); }));
    EXPECT_TRUE(window->close());
    EXPECT_EQ(calls, 1);
}

TEST_F(IgnivaneWindow, RestartHandsTheChosenDriveToTheRestartManager)
{
    velmora_test::PrivateBus bus;
    // False when the private bus didn't come up or the template didn't start; the template isn't
    // tried without a bus. The test runs either way, and the last expectation depends on this
    // flag.
    const bool logind = bus.ready() && bus.startTemplate("logind");
    auto* manager = VLRestartManager::restartManager();
    // The manager is shared by the whole process, so state from an earlier test is cleared before
    // the host, bus address and daemon request are set.
    manager->resetForTesting();
    auto host = std::make_shared<IgnivaneWindowHost>();
    host->environment = environment;
    manager->setHost(host);
    // Without logind's stand-in the restart is refused: never a real one.
    manager->setBusAddress(logind ? bus.address() : "unix:path=/nonexistent/velmora-test-bus");
    std::vector<std::pair<std::string, ns::Dict>> requests;
    // Takes the place of the daemon: it records the selector and the request and replies with
    // status 0. It captures `requests` by reference, so it must not be called once this test has
    // returned.
    manager->setDaemonRequest([&](const std::string& selector, const ns::Dict& request) {
        requests.emplace_back(selector, request);
        return ns::Dict{{"status", 0}};
    });

    manager->restartToRecoverySystemUsingTool(std::nullopt);
    // The window the host opened, found among the top-level widgets.
    QWidget* window = nullptr;
    // The manager opens the window through the host, so the test holds no pointer to it and finds
    // it by object name. The visibility check passes over a hidden window of the same name.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("systemRecoveryWindow") && w->isVisible()) window = w;
    ASSERT_TRUE(window);
    EXPECT_FALSE(mainWindow.isVisible());
    // The drive, chosen in the window's chooser.
    for (auto* child : window->findChildren<QWidget*>())
        if (child->objectName() == QLatin1String("mediaChooser")) {
            // The cast isn't checked at run time; it relies on the object name "mediaChooser"
            // belonging to a VLStatusView. An entry that holds no media gives a null reference
            // from value(), which doesn't match the drive.
            auto* status = static_cast<VLStatusView*>(child);
            for (std::size_t i = 0; i < static_cast<std::size_t>(status->content().size()); ++i)
                if (status->content()[i].value<KTMediaRef>() == machine.media("sdh1"))
                    status->setSelectionIndexes(VLIndexSet{i});
        }
    // Lets pending events from the selection run before the button is looked up and must be
    // enabled.
    QApplication::processEvents();
    // Restart, as the user presses it.
    QAbstractButton* restart = nullptr;
    for (auto* b : window->findChildren<QAbstractButton*>())
        if (b->text() == QLatin1String("Restart")) restart = b;
    ASSERT_TRUE(restart) << "the Restart button";
    ASSERT_TRUE(restart->isEnabled());
    restart->click();
    ASSERT_TRUE(runWindowUntil([&] { return !window->isVisible(); }));
    EXPECT_TRUE(mainWindow.isVisible());

    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front().first, "setNextBoot:");
    // The request names the chosen partition, sdh1, and not the whole drive, sdh.
    EXPECT_EQ(requests.front().second.string("dev"), "sdh1");
    ASSERT_FALSE(host->alerts.empty());
    EXPECT_EQ(host->alerts.front(), "Restart Required");
    // With the template running, the request gets through and the manager waits for the restart.
    // Without it the bus address leads nowhere, and the manager must not be waiting.
    EXPECT_EQ(manager->waitingForRestart(), logind) << "logind's stand-in was asked to restart";
    manager->resetForTesting();
}

} // namespace
