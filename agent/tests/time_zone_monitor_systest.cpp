// The time-zone watch against timedated (python3-dbusmock's template on a
// private system bus): a new zone set through it is announced, other
// settings are not.
#include "agent/time_zone_monitor.h"

#include <gtest/gtest.h>

#include "agent/scheduled_task.h"
#include "platform/dbus/bus.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"
#include "testing/scratch_dir.h"

using namespace std::chrono_literals;

namespace {

// Two connections share one private bus: the monitor listens on the first and the test calls
// timedated from the second, so a change reaches the monitor only over the bus. An observer counts
// the announcements while the run loop given to the monitor is turned. The setting that must stay
// silent goes first, so the count is still 0 when the zone is set.
TEST(TimeZoneMonitorOnTheBus, TimedatedsNewZoneIsAnnounced)
{
    velmora_test::PrivateBus bus{velmora_test::PrivateBus::Type::system};
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    if (!bus.startTemplate("timedated")) GTEST_SKIP() << bus.why();
    auto connection = dbus::Connection::openAddress(bus.address());
    ASSERT_TRUE(connection);
    velmora_test::ScratchDir dir("tz-bus");
    auto loop = ns::RunLoop::create();
    VLTimeZoneMonitor::Environment env;
    env.systemBus = connection;
    env.zoneFile = dir.file("localtime");
    env.loop = loop;
    auto monitor = VLTimeZoneMonitor::create(env);
    ASSERT_TRUE(monitor->watchesBus());
    int posted = 0;
    auto token = ns::NotificationCenter::defaultCenter().addObserver(
        VLSystemTimeZoneDidChangeNotification, nullptr, nullptr, [&](const ns::Notification&) { ++posted; });

    auto caller = dbus::Connection::openAddress(bus.address());
    const dbus::Reply ntp = caller->call({"org.freedesktop.timedate1", "/org/freedesktop/timedate1",
                                          "org.freedesktop.timedate1", "SetNTP", {true, false}});
    ASSERT_TRUE(ntp.ok());
    // Silence can only be shown by waiting: the loop turns for the whole 300 ms, so a wrong
    // announcement has time to be counted.
    velmora_test::runLoopFor(*loop, 300ms);
    EXPECT_EQ(posted, 0) << "another setting is no zone change";
    const dbus::Reply zone = caller->call({"org.freedesktop.timedate1", "/org/freedesktop/timedate1",
                                           "org.freedesktop.timedate1", "SetTimezone",
                                           {std::string("Asia/Tokyo"), false}});
    ASSERT_TRUE(zone.ok());
    // Ends as soon as the count is 1 and gives up after 5 s.
    EXPECT_TRUE(velmora_test::runLoopUntil(*loop, [&] { return posted == 1; }, 5s));
    // The observer writes to a local variable, so it must not outlive the test.
    ns::NotificationCenter::defaultCenter().removeObserver(token);
}

} // namespace
