// KTPower without any bus, and the reading of power settings text.
#include "appframework/power.h"

#include "platform/foundation/notification_center.h"
#include "platform/foundation/run_loop.h"

#include <gtest/gtest.h>

namespace {

// Checks the parts of the power code that need no bus: turning settings text into a dictionary,
// and the answers of a KTPower created with useBuses false. The first test parses one text that
// mixes ordinary lines with odd ones and compares each entry by type as well as value. The second
// asks for tokens with different arguments and checks that they carry a reason and options yet
// hold nothing.
TEST(PowerConfiguration, SettingsFromText)
{
    const std::string text = "System-wide power settings:\n"
                             "Currently in use:\n"
                             " standby              1\n"
                             " Sleep On Power Button 1\n"
                             " hibernatemode        3\n"
                             " sleep                10 (sleep prevented by backupd)\n"
                             " womp                 0\n"
                             "\thibernatefile        /var/vm/sleepimage\n"
                             " autopoweroff         -1\n"
                             " HibernateMode        25\n"
                             " lidwake|x-y          1\n"
                             "unindented 7\n"
                             " standby              0\n";
    const ns::Dict settings = KT::detail::power_configuration_from_text(text);
    struct Case {
        const char* key;
        ns::Value value;
    };
    // Only the first two words of a line count: "Sleep On Power Button 1" gives the key Sleep with
    // the value On, and the remark after sleep's 10 is dropped. Values stay text unless the key is
    // one of those read as numbers, so womp gives "0" and HibernateMode, unlike hibernatemode,
    // gives "25". A key ends at the first character that cannot belong to it, so lidwake leaves
    // "|x-y" as its value.
    const Case cases[] = {
        {"standby", ns::Value(std::int64_t(0))},         // the later line replaces the earlier
        {"Sleep", ns::Value("On")},                      // keys that become numbers keep their case
        {"hibernatemode", ns::Value(std::int64_t(3))},
        {"sleep", ns::Value(std::int64_t(10))},
        {"womp", ns::Value("0")},
        {"hibernatefile", ns::Value("/var/vm/sleepimage")},
        {"autopoweroff", ns::Value(std::int64_t(-1))},
        {"HibernateMode", ns::Value("25")},
        {"lidwake", ns::Value("|x-y")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(settings.contains(c.key));
        EXPECT_EQ(settings[c.key], c.value);
    }
    EXPECT_FALSE(settings.contains("unindented"));
    // Ten indented lines with standby twice make nine keys. The exact size shows that the two
    // heading lines added nothing.
    EXPECT_EQ(settings.size(), std::size(cases));
    EXPECT_TRUE(KT::detail::power_configuration_from_text("").empty());
    EXPECT_TRUE(KTPower::configuration().empty());
}

TEST(PowerWithoutServices, NeutralAnswersAndTokensThatHoldNothing)
{
    auto loop = ns::RunLoop::create();
    ns::NotificationCenter center;
    KTPower::Environment env;
    env.useBuses = false;
    env.center = &center;
    env.mainQueue = loop;
    env.processName = "vltest";
    auto power = KTPower::create(env);
    EXPECT_FALSE(power->machineHasBattery());
    EXPECT_FALSE(power->isMachineOnBatteryPower());
    // Without a bus the lid state is unknown, which is an empty optional and not false.
    EXPECT_EQ(power->lidIsClosed(), std::nullopt);
    EXPECT_FALSE(power->registeredForSystemPower());
    EXPECT_FALSE(power->registeredForPowerSource());

    struct Case {
        KTPower::Token token;
        const char* reason;
        std::uint64_t options;
    };
    // An empty reason is replaced by the process name. Leaving out the second argument gives the
    // same options as passing true, while false gives a different value.
    const Case cases[] = {
        {power->preventSystemIdleSleep("Scanning"), "Scanning", 0xFFFFFF},
        {power->preventSystemIdleSleep("", true), "vltest", 0xFFFFFF},
        {power->preventSystemIdleSleep("Copying", false), "Copying", 0x1000FF},
        {power->preventDisplaySleep(""), "vltest", 0x10000FFFFFFULL},
    };
    for (const Case& c : cases) {
        // A token is returned even when nothing can be inhibited, so callers can treat it like any
        // other.
        ASSERT_TRUE(c.token);
        EXPECT_EQ(c.token->reason(), c.reason);
        EXPECT_EQ(c.token->options(), c.options);
        EXPECT_FALSE(c.token->holdsSleep());
        EXPECT_FALSE(c.token->holdsDisplay());
        KTPower::allowSleep(c.token);
    }
    // Releasing a null token is allowed and does nothing the caller must guard against.
    KTPower::allowSleep(nullptr);
}

} // namespace
