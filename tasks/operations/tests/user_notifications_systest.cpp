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
#include "platform/foundation/error.h"
#include "media/media.h"
#include "tasks/operations/volume_tasks.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

namespace {

using velmora_test::PrivateBus;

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
    // "summary|body|app|expire|hint=value,..." with the hints sorted.
    std::vector<std::string> sent(std::size_t atLeast)
    {
        std::vector<std::string> lines;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        do {
            const std::string out = dir_.file("calls.txt");
            EXPECT_TRUE(bus_.python(
                "o = dbus.Interface(bus.get_object('org.freedesktop.Notifications', "
                "'/org/freedesktop/Notifications'), 'org.freedesktop.DBus.Mock')\n"
                "rows = []\n"
                "for args in [c[1] for c in o.GetMethodCalls('Notify')]:\n"
                "    hints = ','.join('%s=%s' % (k, 'true' if v is True or (isinstance(v, dbus.Boolean) and v) else\n"
                "                     ('false' if isinstance(v, dbus.Boolean) else str(v)))\n"
                "                     for k, v in sorted(args[6].items()))\n"
                "    rows.append('%s|%s|%s|%d|%s' % (args[3], args[4], args[0], args[7], hints))\n"
                "open('" + out + "', 'w').write(''.join(r + '\\n' for r in rows))\n"))
                << bus_.why();
            lines.clear();
            const std::string text = velmora_test::readFile(out);
            std::size_t start = 0;
            for (auto nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', start = nl + 1))
                lines.push_back(text.substr(start, nl - start));
            if (lines.size() >= atLeast) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        } while (std::chrono::steady_clock::now() < end);
        return lines;
    }

    PrivateBus bus_{PrivateBus::Type::session};
    velmora_test::ScratchDir dir_{"notifications"};
    std::shared_ptr<dbus::Connection> connection_;
    VLUserNotificationController controller_;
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
    EXPECT_EQ(lines[0], "Backup|The backup has finished.|Velmora|-1|x-velmora-VLForceDisplay=false");
    EXPECT_EQ(lines[1], "Verify|Disk is fine.|Velmora|-1|x-velmora-VLForceDisplay=true");
    EXPECT_EQ(lines[2], "The drive failed|It stopped answering.|Velmora|-1|x-velmora-VLForceDisplay=false,"
                        "x-velmora-VLIsErrorNotificationKey=true");
    EXPECT_EQ(lines[3], "The drive failed|It stopped answering.|Velmora|-1|x-velmora-VLForceDisplay=true,"
                        "x-velmora-VLIsErrorNotificationKey=true");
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
