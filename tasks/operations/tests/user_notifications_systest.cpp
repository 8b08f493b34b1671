// User notifications reach the desktop's notification service: a
// python3-dbusmock notification daemon on a private session bus records
// each Notify call, and the test reads back what was sent.
#include "tasks/operations/user_notifications.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/dbus/bus.h"
#include "platform/foundation/run_loop.h"
#include "platform/foundation/error.h"
#include "media/media.h"
#include "tasks/operations/volume_tasks.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::PrivateBus;

// Records what the user activated and can refuse to show notifications.
class RecordingController : public VLUserNotificationController {
public:
    bool shouldPresentNotification(const VLUserNotification& n) override { return n.title != "hidden"; }
    void didActivateNotification(const VLUserNotification& n) override { activated.push_back(n); }
    void didActivateNotification(const VLUserNotification& n, VLUserNotificationActivation how) override
    {
        if (how == VLUserNotificationActivation::actionButtonClicked)
            buttons.push_back(n);
        else
            VLUserNotificationController::didActivateNotification(n, how);
    }
    std::vector<VLUserNotification> activated;
    std::vector<VLUserNotification> buttons;
};

class UserNotifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!bus_.ready()) GTEST_SKIP() << bus_.why();
        if (!bus_.startTemplate("notification_daemon")) GTEST_SKIP() << bus_.why();
        std::string error;
        connection_ = dbus::Connection::openAddress(bus_.address(), &error);
        ASSERT_TRUE(connection_) << error;
        controller_.setConnection(connection_);
    }

    // The Notify calls the daemon received, one line each:
    // "summary|body|app|expire|hint=value,...|icon|action,..." with the
    // hints sorted.
    std::vector<std::string> sent(std::size_t atLeast)
    {
        return bus_.methodCalls(
            "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "Notify",
            "'%s|%s|%s|%d|%s|%s|%s' % (a[3], a[4], a[0], a[7], ','.join('%s=%s' % (k, 'y%d' % int(v) "
            "if isinstance(v, dbus.Byte) else 'true' if v is True or (isinstance(v, dbus.Boolean) and v) else "
            "('false' if isinstance(v, dbus.Boolean) else str(v))) for k, v in sorted(a[6].items())), a[2], "
            "','.join(a[5]))",
            atLeast);
    }

    // Runs the main loop until the controller's table holds count entries.
    bool tableHolds(const VLUserNotificationController& c, std::size_t count)
    {
        return velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return c.deliveredCount() == count; });
    }

    PrivateBus bus_{PrivateBus::Type::session};
    velmora_test::ScratchDir dir_{"notifications"};
    std::shared_ptr<dbus::Connection> connection_;
    RecordingController controller_;
};

// A message goes out with its title and text and the force-display flag;
// an error with its description as title, its failure reason as text and
// the error mark besides.
TEST_F(UserNotifications, MessagesAndErrorsAreSentWithTheirFlags)
{
    controller_.postNotificationWithTitle("Backup", "The backup has finished.", false);
    controller_.postNotificationWithTitle("Verify", "Disk is fine.", true);
    const ns::Error error("VLTestDomain", 5,
                          ns::Dict{{ns::NSLocalizedDescriptionKey, "The drive failed"},
                                   {ns::NSLocalizedFailureReasonErrorKey, "It stopped answering."}});
    controller_.postNotificationUsingError(error, false);
    controller_.postNotificationUsingError(error, true);
    const auto lines = sent(4);
    ASSERT_EQ(lines.size(), 4u);
    // Every notification names the application (icon, desktop entry) and
    // offers the default action; an error is critical, anything else normal
    // (the urgency a byte, "y").
    const std::string common = "desktop-entry=com.kestrunelabs.Velmora2,urgency=y";
    const std::string tail = "|com.kestrunelabs.Velmora2|default,Show";
    EXPECT_EQ(lines[0], "Backup|The backup has finished.|Velmora|-1|" + common + "1,x-velmora-VLForceDisplay=false" + tail);
    EXPECT_EQ(lines[1], "Verify|Disk is fine.|Velmora|-1|" + common + "1,x-velmora-VLForceDisplay=true" + tail);
    EXPECT_EQ(lines[2], "The drive failed|It stopped answering.|Velmora|-1|" + common +
                            "2,x-velmora-VLForceDisplay=false,x-velmora-VLIsErrorNotificationKey=true" + tail);
    EXPECT_EQ(lines[3], "The drive failed|It stopped answering.|Velmora|-1|" + common +
                            "2,x-velmora-VLForceDisplay=true,x-velmora-VLIsErrorNotificationKey=true" + tail);
}

// The server's ids are kept with each notification's user information: a
// click (ActionInvoked "default") hands the matching one back, another
// action does nothing, and NotificationClosed empties its entry; a
// notification the controller refuses to show never reaches the server.
TEST_F(UserNotifications, TheServersSignalsAreMatchedThroughTheTable)
{
    controller_.postNotificationWithTitle("hidden", "never sent", false);
    controller_.deliverNotification({"Verify Finished", "disk2", ns::Dict{{"dev", "disk2"}, {"autoRun", false}}});
    controller_.deliverNotification({"Repair Finished", "disk3", ns::Dict{{"dev", "disk3"}}});
    ASSERT_TRUE(tableHolds(controller_, 2));
    const auto lines = sent(2);
    ASSERT_EQ(lines.size(), 2u) << "the refused notification is not sent";
    EXPECT_EQ(lines[0].substr(0, 16), "Verify Finished|");
    // The mock daemon numbers its notifications from 1.
    ASSERT_TRUE(controller_.deliveredNotification(1));
    EXPECT_EQ(controller_.deliveredNotification(1)->userInfo.string("dev"), "disk2");
    const std::string mock = "o = dbus.Interface(bus.get_object('org.freedesktop.Notifications', "
                             "'/org/freedesktop/Notifications'), 'org.freedesktop.DBus.Mock')\n";
    ASSERT_TRUE(bus_.python(mock + "o.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us', "
                                   "[dbus.UInt32(2), 'other'])\n"
                                   "o.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us', "
                                   "[dbus.UInt32(2), 'default'])\n"))
        << bus_.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] { return !controller_.activated.empty(); }));
    velmora_test::runLoopFor(*ns::RunLoop::main(), std::chrono::milliseconds(100));
    ASSERT_EQ(controller_.activated.size(), 1u);
    EXPECT_EQ(controller_.activated[0].title, "Repair Finished");
    EXPECT_EQ(controller_.activated[0].userInfo.string("dev"), "disk3");

    ASSERT_TRUE(bus_.python("n = dbus.Interface(bus.get_object('org.freedesktop.Notifications', "
                            "'/org/freedesktop/Notifications'), 'org.freedesktop.Notifications')\n"
                            "n.CloseNotification(dbus.UInt32(1))\n"))
        << bus_.why();
    ASSERT_TRUE(tableHolds(controller_, 1));
    EXPECT_FALSE(controller_.deliveredNotification(1));
    EXPECT_TRUE(controller_.deliveredNotification(2));
}

// A notification with an action-button title offers "open" beside
// "default", and a click on that button is told apart from one on the body;
// a message of level 4 or above is urgent.
TEST_F(UserNotifications, TheActionButtonAndTheUrgencyOfAMessage)
{
    VLUserNotification warning{"Warning", "Low space", ns::Dict{{"dev", "sdb"}}};
    warning.actionButtonTitle = "Open Velmora";
    warning.level = 3;
    VLUserNotification error{"Error", "Bad blocks", ns::Dict{{"dev", "sdc"}}};
    error.level = 4;
    controller_.deliverNotification(warning);
    controller_.deliverNotification(error);
    ASSERT_TRUE(tableHolds(controller_, 2));
    const auto lines = sent(2);
    ASSERT_EQ(lines.size(), 2u);
    const std::string hints = "desktop-entry=com.kestrunelabs.Velmora2,urgency=y";
    EXPECT_EQ(lines[0], "Warning|Low space|Velmora|-1|" + hints +
                            "1,x-velmora-VLForceDisplay=false|com.kestrunelabs.Velmora2|default,Show,open,Open Velmora");
    EXPECT_EQ(lines[1], "Error|Bad blocks|Velmora|-1|" + hints +
                            "2,x-velmora-VLForceDisplay=false|com.kestrunelabs.Velmora2|default,Show");
    const std::string mock = "o = dbus.Interface(bus.get_object('org.freedesktop.Notifications', "
                             "'/org/freedesktop/Notifications'), 'org.freedesktop.DBus.Mock')\n";
    ASSERT_TRUE(bus_.python(mock + "o.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us', "
                                   "[dbus.UInt32(1), 'open'])\n"
                                   "o.EmitSignal('org.freedesktop.Notifications', 'ActionInvoked', 'us', "
                                   "[dbus.UInt32(2), 'default'])\n"))
        << bus_.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(),
                                           [&] { return !controller_.buttons.empty() && !controller_.activated.empty(); }));
    EXPECT_EQ(controller_.buttons.size(), 1u);
    EXPECT_EQ(controller_.buttons[0].userInfo.string("dev"), "sdb");
    EXPECT_EQ(controller_.activated.size(), 1u);
    EXPECT_EQ(controller_.activated[0].userInfo.string("dev"), "sdc");
}

// The table keeps the newest notifications only.
TEST_F(UserNotifications, TheTableIsBounded)
{
    const std::size_t limit = VLUserNotificationController::kNotificationTableLimit;
    for (std::size_t i = 0; i < limit + 5; ++i)
        controller_.deliverNotification({"n" + std::to_string(i), "", ns::Dict{{"dev", "loop1"}}});
    ASSERT_EQ(sent(limit + 5).size(), limit + 5);
    ASSERT_TRUE(velmora_test::runLoopUntil(*ns::RunLoop::main(), [&] {
        return controller_.deliveredNotification(static_cast<std::uint32_t>(limit + 5)).has_value();
    }));
    EXPECT_EQ(controller_.deliveredCount(), limit);
    EXPECT_FALSE(controller_.deliveredNotification(5)) << "the oldest went first";
    EXPECT_TRUE(controller_.deliveredNotification(6));
    EXPECT_EQ(controller_.deliveredNotification(6)->title, "n5");
}

// Below level 4 a task's message is titled with its class's name; from 4
// on it is a warning about the drive; without a task there is no title.
TEST(UserNotificationTitles, TheTitleFollowsTheMessageLevel)
{
    auto& controller = VLUserNotificationController::defaultPassiveNotificationController();
    EXPECT_EQ(&controller, &VLUserNotificationController::defaultPassiveNotificationController());
    auto task = VLMountTask::taskWithMedia(KTMedia::initWithDeviceName("velmoratest9", {}));
    struct Case {
        int level;
        std::optional<std::string> title;
    } cases[] = {
        {0, "Mount"}, {3, "Mount"}, {4, "Drive Integrity Warning"}, {10, "Drive Integrity Warning"},
    };
    for (const auto& c : cases) EXPECT_EQ(controller.suggestedTitleForTask(task.get(), c.level), c.title) << c.level;
    EXPECT_EQ(controller.suggestedTitleForTask(nullptr, 3), std::nullopt);
}

} // namespace
