// The system's idle-time source over D-Bus, against mock services on
// private session and system buses: which service is asked first, the
// units of each answer, logind's hint last, and a service that does not
// answer costing no more than its time limit.
#include "base/system_idle.h"

#include "platform/dbus/bus.h"
#include "testing/files.h"
#include "testing/private_bus.h"
#include "testing/scratch_dir.h"

#include <gtest/gtest.h>

#include <time.h>

#include <chrono>

namespace {

using velmora_test::PrivateBus;

constexpr char kMutter[] = "org.gnome.Mutter.IdleMonitor";
constexpr char kMutterPath[] = "/org/gnome/Mutter/IdleMonitor/Core";
constexpr char kSaver[] = "org.freedesktop.ScreenSaver";
constexpr char kSaverPath[] = "/org/freedesktop/ScreenSaver";
constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kLogindPath[] = "/org/freedesktop/login1";

std::int64_t monotonicNs()
{
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

class IdleOverBuses : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (PrivateBus* bus : {&session_, &system_})
            if (!bus->ready())
                GTEST_SKIP() << bus->why();
        if (!system_.startTemplate("logind"))
            GTEST_SKIP() << system_.why();
        // logind: idle since three seconds ago (the mock's monotonic clock is ours).
        ASSERT_TRUE(system_.python("import time\n"
                                   "o = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')\n"
                                   "p = 'org.freedesktop.DBus.Properties'\n"
                                   "m = 'org.freedesktop.login1.Manager'\n"
                                   "o.Set(m, 'IdleHint', dbus.Boolean(True), dbus_interface=p)\n"
                                   "o.Set(m, 'IdleSinceHintMonotonic', "
                                   "dbus.UInt64(time.monotonic_ns() // 1000 - 3000000), dbus_interface=p)\n"))
            << system_.why();
        std::string error;
        sessionConnection_ = dbus::Connection::openAddress(session_.address(), &error);
        ASSERT_TRUE(sessionConnection_) << error;
        systemConnection_ = dbus::Connection::openAddress(system_.address(), &error);
        ASSERT_TRUE(systemConnection_) << error;
    }

    bool addService(const char* name, const char* path, const char* method, const char* type, const char* code)
    {
        return session_.startMock(name, path, name) &&
               session_.mock(name, path,
                             std::string("AddMethod('', '") + method + "', '', '" + type + "', '" + code + "')");
    }

    std::shared_ptr<KTIdleTimeSource> source() const
    {
        return KTIdleTimeSource::fromBuses(sessionConnection_, systemConnection_);
    }

    PrivateBus session_{PrivateBus::Type::session};
    PrivateBus system_{PrivateBus::Type::system};
    std::shared_ptr<dbus::Connection> sessionConnection_;
    std::shared_ptr<dbus::Connection> systemConnection_;
};

TEST_F(IdleOverBuses, TheDesktopsIdleMonitorAnswersFirstInMilliseconds)
{
    ASSERT_TRUE(addService(kMutter, kMutterPath, "GetIdletime", "t", "ret = dbus.UInt64(42000)")) << session_.why();
    ASSERT_TRUE(addService(kSaver, kSaverPath, "GetSessionIdleTime", "u", "ret = dbus.UInt32(7000)"))
        << session_.why();
    EXPECT_EQ(source()->idleNanoseconds(), 42'000'000'000LL);
}

TEST_F(IdleOverBuses, TheScreenSaverAnswersWhenTheDesktopMonitorIsAbsent)
{
    ASSERT_TRUE(addService(kSaver, kSaverPath, "GetSessionIdleTime", "u", "ret = dbus.UInt32(7000)"))
        << session_.why();
    EXPECT_EQ(source()->idleNanoseconds(), 7'000'000'000LL);
}

TEST_F(IdleOverBuses, LogindsHintAnswersLast)
{
    const std::int64_t before = monotonicNs();
    const auto idle = source()->idleNanoseconds();
    const std::int64_t after = monotonicNs();
    ASSERT_TRUE(idle);
    // Idle since three seconds before the hint was set, which was before
    // `before` and after the test started.
    EXPECT_GE(*idle, 3'000'000'000LL);
    EXPECT_LE(*idle, 3'000'000'000LL + (after - before) + 60'000'000'000LL);

    ASSERT_TRUE(system_.python("o = bus.get_object('org.freedesktop.login1', '/org/freedesktop/login1')\n"
                               "o.Set('org.freedesktop.login1.Manager', 'IdleHint', dbus.Boolean(False), "
                               "dbus_interface='org.freedesktop.DBus.Properties')\n"))
        << system_.why();
    EXPECT_EQ(source()->idleNanoseconds(), 0);
}

TEST_F(IdleOverBuses, AServiceThatDoesNotAnswerCostsOnlyItsTimeLimit)
{
    ASSERT_TRUE(addService(kMutter, kMutterPath, "GetIdletime", "t", "import time; time.sleep(5); ret = dbus.UInt64(1)"))
        << session_.why();
    ASSERT_TRUE(addService(kSaver, kSaverPath, "GetSessionIdleTime", "u", "ret = dbus.UInt32(9000)"))
        << session_.why();
    const auto start = std::chrono::steady_clock::now();
    const auto idle = source()->idleNanoseconds();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(idle, 9'000'000'000LL);
    EXPECT_LT(waited, std::chrono::seconds(3));
}

// While the user is away the question comes about once a second: the
// service that answered is asked alone, one that failed is not asked again
// until the order is gone through anew (at the latest after the recheck
// time), and a service that comes later is heard from then on.
TEST_F(IdleOverBuses, TheServiceThatAnsweredIsAskedAloneUntilTheRecheck)
{
    velmora_test::ScratchDir dir("idle-calls");
    const std::string mutterCalls = dir.file("mutter"), saverCalls = dir.file("saver");
    // Each call leaves a byte in its service's file.
    auto counted = [](const std::string& file, const std::string& then) {
        return "open('" + file + "', 'a').write('x'); " + then;
    };
    const std::string failing = counted(mutterCalls, "raise dbus.exceptions.DBusException('not now', "
                                                     "name='org.gnome.Mutter.IdleMonitor.Error')");
    // The code is quoted with double quotes: it holds single ones.
    auto method = [&](const char* name, const char* path, const char* member, const char* type,
                      const std::string& code) {
        return session_.mock(name, path,
                             std::string("AddMethod('', '") + member + "', '', '" + type + "', \"" + code + "\")");
    };
    ASSERT_TRUE(session_.startMock(kMutter, kMutterPath, kMutter)) << session_.why();
    ASSERT_TRUE(session_.startMock(kSaver, kSaverPath, kSaver)) << session_.why();
    ASSERT_TRUE(method(kMutter, kMutterPath, "GetIdletime", "t", failing)) << session_.why();
    ASSERT_TRUE(method(kSaver, kSaverPath, "GetSessionIdleTime", "u", counted(saverCalls, "ret = dbus.UInt32(7000)")))
        << session_.why();
    auto calls = [](const std::string& file) { return velmora_test::readFile(file).size(); };

    const auto sticky = KTIdleTimeSource::fromBuses(sessionConnection_, systemConnection_, false, std::chrono::hours(1));
    for (int question = 0; question < 4; ++question)
        EXPECT_EQ(sticky->idleNanoseconds(), 7'000'000'000LL);
    EXPECT_EQ(calls(mutterCalls), 1u) << "the failing service was asked at every question";
    EXPECT_EQ(calls(saverCalls), 4u);

    // The desktop's monitor answers from now on: the sticky source keeps
    // the screen saver within its recheck time; one whose recheck time has
    // passed (none) hears the monitor, which comes first.
    const std::string answering = counted(mutterCalls, "ret = dbus.UInt64(42000)");
    ASSERT_TRUE(method(kMutter, kMutterPath, "GetIdletime", "t", answering)) << session_.why();
    EXPECT_EQ(sticky->idleNanoseconds(), 7'000'000'000LL);
    const auto rechecking =
        KTIdleTimeSource::fromBuses(sessionConnection_, systemConnection_, false, std::chrono::seconds(0));
    EXPECT_EQ(rechecking->idleNanoseconds(), 42'000'000'000LL);

    // The screen saver goes: the sticky source goes through the order
    // again at once and gets the monitor's answer.
    ASSERT_TRUE(method(kSaver, kSaverPath, "GetSessionIdleTime", "u",
                       "raise dbus.exceptions.DBusException('gone', name='org.freedesktop.ScreenSaver.Error')"))
        << session_.why();
    EXPECT_EQ(sticky->idleNanoseconds(), 42'000'000'000LL);
}

TEST_F(IdleOverBuses, WithNoServiceAtAllTheIdleTimeIsUnknown)
{
    // A session bus with nothing on it, and a system bus without logind.
    PrivateBus emptySystem(PrivateBus::Type::system);
    ASSERT_TRUE(emptySystem.ready()) << emptySystem.why();
    auto bare = dbus::Connection::openAddress(emptySystem.address());
    ASSERT_TRUE(bare);
    EXPECT_EQ(KTIdleTimeSource::fromBuses(sessionConnection_, bare)->idleNanoseconds(), std::nullopt);
}

} // namespace
