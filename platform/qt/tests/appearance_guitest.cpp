// The appearance: the settings portal's colour scheme (a mock portal on a
// private session bus), else the palette; one monitor report per change.
#include "platform/qt/appearance.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>

#include <string>
#include <vector>

#include "platform/qt/application_extensions.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/environment.h"
#include "testing/private_bus.h"

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";

class Appearance : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        palette_ = QApplication::palette();
        usePalette(false);
    }
    void TearDown() override
    {
        QApplication::setPalette(palette_);
        KTAppearanceReload();
    }

    static void usePalette(bool dark)
    {
        QPalette p = QApplication::palette();
        p.setColor(QPalette::Window, dark ? QColor(35, 35, 38) : QColor(239, 239, 239));
        QApplication::setPalette(p);
    }

    // A portal whose Read answers scheme (inside two variants, as the
    // desktop's portal does).
    bool startPortal(velmora_test::PrivateBus& bus, unsigned scheme)
    {
        return bus.startMock(kPortal, kPortalPath, kSettings) && answerRead(bus, scheme);
    }
    static bool answerRead(velmora_test::PrivateBus& bus, unsigned scheme)
    {
        return bus.mock(kPortal, kPortalPath,
                        "AddMethod('" + std::string(kSettings) + "', 'Read', 'ss', 'v', " +
                            "'ret = dbus.UInt32(" + std::to_string(scheme) + ", variant_level=2) "
                            "if args[0] == \"org.freedesktop.appearance\" and args[1] == \"color-scheme\" "
                            "else dbus.String(\"\", variant_level=1)')");
    }
    static bool announce(velmora_test::PrivateBus& bus, const std::string& ns, const std::string& key,
                         unsigned scheme)
    {
        return bus.mock(kPortal, kPortalPath,
                        "EmitSignal('" + std::string(kSettings) + "', 'SettingChanged', 'ssv', ['" + ns + "', '" +
                            key + "', dbus.UInt32(" + std::to_string(scheme) + ", variant_level=1)])");
    }

    QPalette palette_;
};

TEST_F(Appearance, ThePortalsPreferDarkTurnsDarkModeOnAndItsChangesReachTheMonitorOnce)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    if (!startPortal(bus, 1)) GTEST_SKIP() << bus.why();
    velmora_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    KTAppearanceReload();

    EXPECT_EQ(KTPortalColorScheme(), 1u);
    EXPECT_TRUE(KTIsDarkMode()) << "prefer dark wins over a light palette";
    EXPECT_EQ(KTEffectiveAppearanceName(), NSAppearanceNameDarkAqua);

    std::vector<bool> reports;
    KTAppearanceMonitor monitor([&](bool dark) { reports.push_back(dark); });
    EXPECT_TRUE(monitor.isDark());

    // Another key of the namespace, and the same key of another one, are
    // not the colour scheme.
    ASSERT_TRUE(announce(bus, "org.freedesktop.appearance", "accent-color", 0)) << bus.why();
    ASSERT_TRUE(announce(bus, "org.gnome.desktop.interface", "color-scheme", 0)) << bus.why();
    ASSERT_TRUE(announce(bus, "org.freedesktop.appearance", "color-scheme", 0)) << bus.why();
    ns::waitInEventLoopFor(10, [&] { return !reports.empty(); });
    ASSERT_EQ(reports, std::vector<bool>{false});
    EXPECT_FALSE(KTIsDarkMode());
    EXPECT_EQ(KTPortalColorScheme(), 0u);

    // "Prefer light" is no change of the answer: no report. Dark again is.
    ASSERT_TRUE(announce(bus, "org.freedesktop.appearance", "color-scheme", 2)) << bus.why();
    ASSERT_TRUE(announce(bus, "org.freedesktop.appearance", "color-scheme", 1)) << bus.why();
    ns::waitInEventLoopFor(10, [&] { return reports.size() >= 2; });
    EXPECT_EQ(reports, (std::vector<bool>{false, true}));
    EXPECT_TRUE(KTIsDarkMode());
    EXPECT_TRUE(monitor.isDark());

    // A palette change that does not change the answer reports nothing.
    usePalette(true);
    usePalette(false);
    QApplication::processEvents();
    EXPECT_EQ(reports.size(), 2u);
}

TEST_F(Appearance, APortalWithoutAPreferenceLeavesItToThePaletteAndANewReadFollowsTheBus)
{
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    if (!startPortal(bus, 0)) GTEST_SKIP() << bus.why();
    velmora_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    KTAppearanceReload();
    EXPECT_EQ(KTPortalColorScheme(), 0u);
    EXPECT_FALSE(KTIsDarkMode());
    usePalette(true);
    EXPECT_TRUE(KTIsDarkMode());
    usePalette(false);

    // The answer is read once: a new answer counts after a reload only.
    ASSERT_TRUE(answerRead(bus, 1)) << bus.why();
    EXPECT_FALSE(KTIsDarkMode());
    KTAppearanceReload();
    EXPECT_TRUE(KTIsDarkMode());
}

TEST_F(Appearance, WithoutAPortalTheDarkPaletteDecidesAndEachPaletteChangeIsReportedOnce)
{
    // A bus with nobody on it: the portal does not answer.
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    std::optional<velmora_test::ScopedEnv> session;
    if (bus.ready())
        session.emplace("DBUS_SESSION_BUS_ADDRESS", bus.address());
    else
        session.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
    KTAppearanceReload();
    EXPECT_FALSE(KTPortalColorScheme());

    std::vector<bool> reports;
    KTAppearanceMonitor monitor([&](bool dark) { reports.push_back(dark); });
    EXPECT_FALSE(monitor.isDark());
    EXPECT_EQ(KTEffectiveAppearanceName(), NSAppearanceNameAqua);

    usePalette(true);
    QApplication::processEvents();
    EXPECT_TRUE(KTIsDarkMode());
    usePalette(true); // the same palette again
    QApplication::processEvents();
    usePalette(false);
    QApplication::processEvents();
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));

    // A monitor that is gone hears nothing; one made later starts from the
    // answer then.
    {
        std::vector<bool> second;
        KTAppearanceMonitor other([&](bool dark) { second.push_back(dark); });
        usePalette(true);
        QApplication::processEvents();
        EXPECT_EQ(second, std::vector<bool>{true});
    }
    usePalette(false);
    QApplication::processEvents();
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true, false}));
}

} // namespace
