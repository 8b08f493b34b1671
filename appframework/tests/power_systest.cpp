// KTPower against UPower and logind (dbusmock templates) on a private system
// bus and a screen saver on a private session bus: battery and power
// source, sleep and wake notifications, and inhibitors held exactly as long
// as their tokens.
#include "appframework/power.h"

#include "platform/dbus/bus.h"
#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"
#include "testing/logind_inhibitors.h"
#include "testing/private_bus.h"
#include "testing/run_loop_wait.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

using velmora_test::PrivateBus;

// Drives a KTPower instance against mocked services and checks both its direct answers and the
// notifications it posts. The fixture starts two private buses, puts the mocks on the system one
// and hands KTPower both connections, a notification center and a run loop. Tests then change the
// mocks' state or emit signals, and turn the loop until the observer has recorded the expected
// number of notifications. The inhibitor test instead reads logind's list back over the bus and
// polls it, because another process does the releasing.
constexpr char kUPower[] = "org.freedesktop.UPower";
constexpr char kUPowerPath[] = "/org/freedesktop/UPower";
constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";

// Members are destroyed in reverse order of declaration, so power_ goes first, while the center,
// run loop, connections and buses it was given still exist. Keep power_ last and the buses first.
class PowerOnPrivateBuses : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP returns from SetUp and the test body does not run, so a machine without a
        // usable bus reports a skip and not a failure.
        for (PrivateBus* bus : {&system_, &session_})
            if (!bus->ready())
                GTEST_SKIP() << bus->why();
        // The mock starts on battery with the lid closed. The first test reads these values, and
        // the power source test relies on its first update to False being a real change.
        if (!system_.startTemplate("upower", "{'OnBattery': True, 'LidIsClosed': True}") ||
            !system_.startTemplate("logind"))
            GTEST_SKIP() << system_.why();
        systemConnection_ = dbus::Connection::openAddress(system_.address());
        sessionConnection_ = dbus::Connection::openAddress(session_.address());
        // Both buses are running by now, so a connection that cannot be opened is a failure and no
        // longer a reason to skip.
        ASSERT_TRUE(systemConnection_ && sessionConnection_);
        // Registered before KTPower exists, so nothing it posts can be missed. seen_ gets each
        // notification's name, while sources_ grows only when the object is a string, as with the
        // new power source.
        center_.addObserver({}, nullptr, nullptr, [this](const ns::Notification& n) {
            seen_.push_back(n.name());
            if (auto source = n.objectAs<const std::string>())
                sources_.push_back(*source);
        });
        KTPower::Environment env;
        env.systemBus = systemConnection_;
        env.sessionBus = sessionConnection_;
        // A plain pointer, so center_ has to outlive power_.
        env.center = &center_;
        // Tests have to turn loop_ themselves before they look at seen_ or sources_.
        env.mainQueue = loop_;
        env.processName = "vltest";
        power_ = KTPower::create(env);
        // The matches are installed asynchronously: a round trip orders them
        // before the first signal.
        ASSERT_TRUE(systemConnection_->getProperty(kUPower, kUPowerPath, kUPower, "OnBattery").ok());
    }

    // The inhibitors logind holds now, as "what who why mode".
    std::vector<std::string> inhibitors() { return velmora_test::logindInhibitors(*systemConnection_); }

    PrivateBus system_{PrivateBus::Type::system};
    PrivateBus session_{PrivateBus::Type::session};
    std::shared_ptr<dbus::Connection> systemConnection_;
    std::shared_ptr<dbus::Connection> sessionConnection_;
    std::shared_ptr<ns::RunLoop> loop_ = ns::RunLoop::create();
    ns::NotificationCenter center_;
    std::vector<std::string> seen_;
    std::vector<std::string> sources_;
    std::unique_ptr<KTPower> power_;
};

// The queries follow the mock calls without the run loop being turned, so these answers must not
// depend on work waiting on the main queue.
TEST_F(PowerOnPrivateBuses, BatteryPowerSourceAndLid)
{
    EXPECT_TRUE(power_->registeredForSystemPower());
    EXPECT_TRUE(power_->registeredForPowerSource());
    EXPECT_TRUE(power_->isMachineOnBatteryPower());
    // The answer is optional. Comparing it with true fails both for an open lid and for an unknown
    // one.
    EXPECT_EQ(power_->lidIsClosed(), true);
    // Only an AC adapter: no battery.
    ASSERT_TRUE(system_.mock(kUPower, kUPowerPath, "AddAC('mock_ac', 'Mock AC')")) << system_.why();
    EXPECT_FALSE(power_->machineHasBattery());
    ASSERT_TRUE(system_.mock(kUPower, kUPowerPath, "AddDischargingBattery('mock_bat', 'Mock Battery', 30.0, 1200)"))
        << system_.why();
    // The adapter added earlier is still present, so one battery among other devices is enough.
    EXPECT_TRUE(power_->machineHasBattery());
}

TEST_F(PowerOnPrivateBuses, PowerSourceChangesArePosted)
{
    // The mock starts with OnBattery True, so False and then True are two real changes and must
    // give AC first, then battery.
    for (bool onBattery : {false, true}) {
        ASSERT_TRUE(system_.mock(kUPower, kUPowerPath,
                                 std::string("UpdateProperties('org.freedesktop.UPower', {'OnBattery': ") +
                                     (onBattery ? "True" : "False") + "})"))
            << system_.why();
        EXPECT_EQ(power_->isMachineOnBatteryPower(), onBattery);
    }
    // A change of another property is no change of power source.
    ASSERT_TRUE(system_.mock(kUPower, kUPowerPath, "UpdateProperties('org.freedesktop.UPower', {'LidIsClosed': False})"))
        << system_.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop_, [&] { return sources_.size() == 2; }));
    // The wait above ends as soon as two sources are recorded. The extra 200 ms give a wrong third
    // notification, such as one for the lid, time to arrive and fail the comparisons below.
    velmora_test::runLoopFor(*loop_, std::chrono::milliseconds(200));
    EXPECT_EQ(sources_, (std::vector<std::string>{KTPowerSourceAC, KTPowerSourceBattery}));
    EXPECT_EQ(seen_, (std::vector<std::string>(2, KTPowerSourceDidChangeNotification)));
}

// One PrepareForSleep signal with True posts a single notification, and one with False posts two,
// so the waits expect one entry and then three.
TEST_F(PowerOnPrivateBuses, SleepAndWakeArePostedInOrder)
{
    ASSERT_TRUE(system_.mock(kLogind, kLogindPath,
                             "EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 'b', [True])"))
        << system_.why();
    // Waiting here ensures the sleep notification is recorded before the wake signal is sent, so
    // the final order does not depend on timing.
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop_, [&] { return seen_.size() == 1; }));
    ASSERT_TRUE(system_.mock(kLogind, kLogindPath,
                             "EmitSignal('org.freedesktop.login1.Manager', 'PrepareForSleep', 'b', [False])"))
        << system_.why();
    ASSERT_TRUE(velmora_test::runLoopUntil(*loop_, [&] { return seen_.size() == 3; }));
    EXPECT_EQ(seen_, (std::vector<std::string>{KTPowerWillSleepNotification, KTPowerWillWakeNotification,
                                               KTPowerDidWakeNotification}));
}

TEST_F(PowerOnPrivateBuses, InhibitorsLastAsLongAsTheirTokens)
{
    // The screen saver appears only now, after KTPower was created, so it must be found when a
    // token is requested and not just at creation.
    ASSERT_TRUE(session_.startMock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                   "org.freedesktop.ScreenSaver"))
        << session_.why();
    // Inhibit always returns the cookie 77, which gives the check at the end a fixed value to look
    // for in the UnInhibit call.
    ASSERT_TRUE(session_.mock("org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                              "AddMethods('', [('Inhibit', 'ss', 'u', 'ret = dbus.UInt32(77)'), "
                              "('UnInhibit', 'u', '', '')])"))
        << session_.why();

    // Starting from an empty list makes the exact comparisons below valid.
    EXPECT_TRUE(inhibitors().empty());
    auto scan = power_->preventSystemIdleSleep("Scanning sda");
    auto display = power_->preventDisplaySleep("");
    ASSERT_TRUE(scan->holdsSleep());
    EXPECT_FALSE(scan->holdsDisplay());
    ASSERT_TRUE(display->holdsSleep());
    ASSERT_TRUE(display->holdsDisplay());
    // The third part is the reason. The display token was requested with an empty one, so the
    // process name takes its place and "vltest" appears twice. It holds a sleep inhibitor as well
    // as the screen saver's.
    EXPECT_EQ(inhibitors(), (std::vector<std::string>{"idle vltest Scanning sda block", "idle vltest vltest block"}));

    // The variable scan still holds its token after this call, so the release must come from
    // allowSleep itself and not from the token's destruction.
    KTPower::allowSleep(scan);
    // logind notices the closed descriptor on its own time.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Both polling loops share one deadline, so together they wait about 5 s at most. On a timeout
    // the loop just ends and the comparison after it reports the inhibitors still held.
    while (inhibitors().size() != 1 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(inhibitors(), (std::vector<std::string>{"idle vltest vltest block"}));
    // The other way to release: dropping the token without calling allowSleep.
    display.reset();
    while (!inhibitors().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(inhibitors().empty());
    // The screen saver got its cookie back.
    ASSERT_TRUE(session_.python(
        "calls = dbus.Interface(bus.get_object('org.freedesktop.ScreenSaver', '/org/freedesktop/ScreenSaver'), "
        "'org.freedesktop.DBus.Mock').GetMethodCalls('UnInhibit')\n"
        "sys.exit(0 if [list(c[1]) for c in calls] == [[77]] else 1)\n"))
        << session_.why();
}

} // namespace
