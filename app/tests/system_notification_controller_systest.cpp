// The task notifications of the application: what a task's start and end
// send to the desktop's notification server (python3-dbusmock's
// notification_daemon on a private session bus), which notifications are
// dropped while the application is in front, and what a click does.
#include "app/system_notification_controller.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/tool_selection.h"
#include "media/tests/media_test_support.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/error.h"
#include "tasks/task_controller.h"
#include "tasks/tests/support/task_fixtures.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using namespace std::chrono_literals;
using velmora::VLSystemNotificationController;
using velmora_test::PrivateBus;

// What the application around the controller looks like, set by each test.
struct FakeApplication {
    bool active = true;
    bool windowVisible = true;
    KTMediaRef selected;
    std::vector<KTMediaRef> media;
    std::vector<ns::Dict> selections;
    std::vector<std::pair<std::string, std::string>> alerts;

    VLSystemNotificationController::Environment environment()
    {
        VLSystemNotificationController::Environment e;
        e.applicationActive = [this] { return active; };
        e.mainWindowVisible = [this] { return windowVisible; };
        e.selectedMedia = [this] { return selected; };
        e.mediaWithBSDName = [this](const std::string& name) -> KTMediaRef {
            for (const auto& m : media)
                if (m->bsdName() == name) return m;
            return nullptr;
        };
        e.sendToolSelection = [this](const ns::Dict& s) { selections.push_back(s); };
        e.showAlert = [this](const std::string& t, const std::string& m) { alerts.emplace_back(t, m); };
        return e;
    }
};

class SystemNotifications : public vltest::TaskTest {
protected:
    void SetUp() override
    {
        TaskTest::SetUp();
        media_test::link(loop1, loop1p1);
        app.media = {loop1, loop1p1, loop2};
        controller = VLSystemNotificationController::create(app.environment());
    }
    void TearDown() override
    {
        controller.reset();
        TaskTest::TearDown();
    }

    // Starts the mock server and points the controller at it; false when
    // the machine cannot (the reason in why()).
    bool startServer()
    {
        if (!bus.ready() || !bus.startTemplate("notification_daemon")) return false;
        std::string error;
        connection = dbus::Connection::openAddress(bus.address(), &error);
        if (!connection) return false;
        controller->setConnection(connection);
        return true;
    }

    // The Notify calls so far: "summary|body|icon|actions|desktop-entry".
    std::vector<std::string> sent(std::size_t atLeast)
    {
        std::vector<std::string> lines;
        const std::string out = dir.file("calls.txt");
        vltest::runMainUntil(
            [&] {
                EXPECT_TRUE(bus.python("o = dbus.Interface(bus.get_object('org.freedesktop.Notifications', "
                                       "'/org/freedesktop/Notifications'), 'org.freedesktop.DBus.Mock')\n"
                                       "rows = ['%s|%s|%s|%s|%s' % (a[3], a[4], a[2], ','.join(a[5]), "
                                       "a[6].get('desktop-entry', '')) "
                                       "for a in [c[1] for c in o.GetMethodCalls('Notify')]]\n"
                                       "open('" + out + "', 'w').write(''.join(r + '\\n' for r in rows))\n"))
                    << bus.why();
                lines.clear();
                const std::string text = velmora_test::readFile(out);
                std::size_t start = 0;
                for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start = nl + 1))
                    lines.push_back(text.substr(start, nl - start));
                return lines.size() >= atLeast;
            },
            10s);
        return lines;
    }

    bool click(std::uint32_t id)
    {
        return bus.python("o = dbus.Interface(bus.get_object('org.freedesktop.Notifications', "
                          "'/org/freedesktop/Notifications'), 'org.freedesktop.DBus.Mock')\n"
                          "o.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us', [dbus.UInt32(" +
                          std::to_string(id) + "), 'default'])\n");
    }

    std::shared_ptr<KTMediaTable> table = KTMediaTable::create();
    KTMediaRef loop1 = media_test::makeMedia("loop1", table, [](KTMediaFields& f) { f.e_ioregName = "Loop One"; });
    KTMediaRef loop1p1 = media_test::makeMedia("loop1p1", table, [](KTMediaFields& f) { f.e_volName = "Data"; });
    KTMediaRef loop2 = media_test::makeMedia("loop2", table, [](KTMediaFields& f) { f.e_ioregName = "Loop Two"; });
    FakeApplication app;
    std::shared_ptr<VLSystemNotificationController> controller;
    PrivateBus bus{PrivateBus::Type::session};
    velmora_test::ScratchDir dir{"system-notifications"};
    std::shared_ptr<dbus::Connection> connection;
};

// A user task's start and end each send one notification titled with the
// task's name, its item as text, the application's icon, the default
// action and desktop entry; a low-impact task and a task without a
// controller send nothing.
TEST_F(SystemNotifications, ATasksStartAndEndAreSent)
{
    app.active = false;
    if (!startServer()) GTEST_SKIP() << bus.why();
    auto quiet = VLTask::create<vltest::CommandTask>(loop2);
    quiet->setName("Quiet");
    quiet->markLowImpact();
    auto loose = VLTask::create<vltest::CommandTask>(loop2);
    loose->setName("Loose");
    ns::NotificationCenter::defaultCenter().post(VLTaskDidRun, loose);

    auto task = VLTask::create<vltest::CommandTask>(loop1p1);
    task->setName("Verify");
    auto drive = VLMediaTaskController::mediaTaskController(loop1);
    auto other = VLMediaTaskController::mediaTaskController(loop2);
    other->addTaskAndRunNext(quiet);
    drive->addTaskAndRunNext(task);
    ASSERT_TRUE(vltest::runMainUntil([&] { return task->running() && quiet->running(); }, 5s));
    quiet->endAsyncCommand(ns::Dict{});
    task->endAsyncCommand(ns::Dict{});
    ASSERT_TRUE(vltest::runMainUntil([&] { return !task->running(); }, 5s));
    const auto lines = sent(2);
    ASSERT_EQ(lines.size(), 2u);
    const std::string rest = "|" + task->itemName() + "|com.kestrunelabs.Velmora2|default,Show|com.kestrunelabs.Velmora2";
    EXPECT_EQ(lines[0], "Verify Started" + rest);
    EXPECT_EQ(lines[1], "Verify Finished" + rest);
    drive->terminateTasks();
    other->terminateTasks();
}

// The in-front rules: while the application is active, a notification for
// the drive whose page is showing (the drive itself or one of its volumes)
// is dropped, another drive's is shown, and a forced one always shows.
TEST_F(SystemNotifications, WhileInFrontTheShownDrivesNotificationsAreDropped)
{
    struct Case {
        const char* name;
        bool active, visible;
        KTMediaRef selected;
        const char* dev; // null: none in the user information
        bool force;
        bool shown;
    };
    const Case cases[] = {
        {"in the background", false, true, loop1, "loop1", false, true},
        {"forced on the shown drive", true, true, loop1, "loop1", true, true},
        {"window hidden", true, false, loop1, "loop2", false, false},
        {"no drive named", true, true, loop1, nullptr, false, false},
        {"unknown drive", true, true, loop1, "loop9", false, false},
        {"nothing selected", true, true, nullptr, "loop1", false, true},
        {"the shown drive", true, true, loop1, "loop1", false, false},
        {"a volume of the shown drive", true, true, loop1p1, "loop1", false, false},
        {"the shown volume's drive", true, true, loop1, "loop1p1", false, false},
        {"another drive", true, true, loop1, "loop2", false, true},
    };
    for (const auto& c : cases) {
        app.active = c.active;
        app.windowVisible = c.visible;
        app.selected = c.selected;
        ns::Dict info;
        if (c.dev) info.set("dev", c.dev);
        if (c.force) info.set(VLForceDisplay, true);
        EXPECT_EQ(controller->shouldPresentNotification({"t", "m", info}), c.shown) << c.name;
    }
}

// Clicking a task notification asks for the drive's page (the selection
// with an empty tool); clicking an error notification shows its texts.
TEST_F(SystemNotifications, AClickSelectsTheDrivesPageOrShowsTheError)
{
    app.active = false;
    if (!startServer()) GTEST_SKIP() << bus.why();
    auto task = VLTask::create<vltest::CommandTask>(loop2);
    task->setName("Repair");
    auto drive = VLMediaTaskController::mediaTaskController(loop2);
    drive->addTaskAndRunNext(task);
    ASSERT_TRUE(vltest::runMainUntil([&] { return task->running(); }, 5s));
    ASSERT_EQ(sent(1).size(), 1u);
    ASSERT_TRUE(vltest::runMainUntil([&] { return controller->deliveredCount() == 1; }, 5s));
    ASSERT_TRUE(click(1)) << bus.why();
    ASSERT_TRUE(vltest::runMainUntil([&] { return !app.selections.empty(); }, 5s));
    const ns::Dict& selection = app.selections[0];
    EXPECT_EQ(selection.string(velmora::kVLSelectionToolKey), "");
    EXPECT_EQ(selection.string(velmora::kVLSelectionDeviceKey), "loop2");
    EXPECT_EQ(selection.boolean(velmora::kVLSelectionAutoRunKey), false);
    EXPECT_TRUE(app.alerts.empty());

    const ns::Error error("VLTestDomain", 5,
                          ns::Dict{{ns::NSLocalizedDescriptionKey, "The drive failed"},
                                   {ns::NSLocalizedFailureReasonErrorKey, "It stopped answering."}});
    controller->postNotificationUsingError(error, true);
    ASSERT_TRUE(vltest::runMainUntil([&] { return controller->deliveredCount() == 2; }, 5s));
    ASSERT_TRUE(click(2)) << bus.why();
    ASSERT_TRUE(vltest::runMainUntil([&] { return !app.alerts.empty(); }, 5s));
    EXPECT_EQ(app.alerts[0], (std::pair<std::string, std::string>{"The drive failed", "It stopped answering."}));
    EXPECT_EQ(app.selections.size(), 1u) << "an error is no tool selection";
    task->endAsyncCommand(ns::Dict{});
    drive->terminateTasks();
}

} // namespace
