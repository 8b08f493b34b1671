// The drive monitor's settings window: one window however often it is asked
// for, every control bound to the defaults, closing writes the domain file
// at once (read back with plistutil), the window reopens where it was; and
// the hand-over of the monitor options to the agent's domain writes only
// the application's own keys with values of their registered types.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QDialog>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <filesystem>
#include <regex>

#include "app/agent_prefs_controller.h"
#include "app/app_defaults.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/command.h"
#include "testing/scratch_dir.h"

namespace agent_prefs_tests {

using velmora::VLAgentPrefsController;

// The domain file as plistutil reads it (XML), empty when there is none.
std::string domainFile(const ns::UserDefaults& defaults)
{
    if (!std::filesystem::exists(defaults.filePath())) return {};
    return velmora_test::command_output("plistutil -i '" + defaults.filePath() + "' -f xml -o -");
}

// Whether the XML holds key with a value matching valuePattern.
bool holds(const std::string& xml, const std::string& key, const std::string& valuePattern)
{
    return std::regex_search(xml, std::regex("<key>" + key + "</key>\\s*" + valuePattern));
}

class AgentPrefs : public ::testing::Test {
protected:
    velmora_test::ScratchDir dir{"agent-prefs"};
    std::shared_ptr<ns::UserDefaults> defaults = ns::UserDefaults::create(velmora::kVLApplicationDomain, dir.path());

    void SetUp() override
    {
        velmora_test::testApplication();
        ns::Dict registered;
        for (const auto& [key, value] : velmora::VLMonitorOptionDefaults())
            registered.set(key, value);
        registered.set(velmora::kVLMonitorSystemIdlePeriodKey, ns::Value(std::uint32_t{309}));
        defaults->registerDefaults(registered);
    }
    void TearDown() override
    {
        if (auto* shared = VLAgentPrefsController::sharedController()) shared->window()->close();
        QApplication::processEvents();
        QApplication::processEvents();
    }
    static int openPrefsWindows()
    {
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            if (w->objectName() == "VLAgentPrefs" && w->isVisible()) ++n;
        return n;
    }
};

TEST_F(AgentPrefs, AskedTwiceShowsOneWindowAndANewOneAfterItClosed)
{
    auto* first = VLAgentPrefsController::showWindow(nullptr, defaults);
    auto* again = VLAgentPrefsController::showWindow(nullptr, defaults);
    EXPECT_EQ(first, again);
    EXPECT_EQ(openPrefsWindows(), 1);
    QPointer<VLAgentPrefsController> watch(first);
    first->window()->close();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_FALSE(watch) << "the controller ends with its window";
    EXPECT_EQ(VLAgentPrefsController::sharedController(), nullptr);
    auto* third = VLAgentPrefsController::showWindow(nullptr, defaults);
    ASSERT_TRUE(third);
    EXPECT_EQ(openPrefsWindows(), 1);
}

TEST_F(AgentPrefs, ControlsShowAndEditTheDefaultsAndClosingWritesTheFileAtOnce)
{
    defaults->setObject("monitorFrag", ns::Value(false));
    defaults->setObject(velmora::kVLMonitorRunningAppSuspendKey, ns::Value(ns::Array{ns::Value("blender")}));
    auto* prefs = VLAgentPrefsController::showWindow(nullptr, defaults);
    // The controls read the defaults, registered values included.
    ASSERT_TRUE(prefs->checkBoxForKey("monitorFrag"));
    EXPECT_FALSE(prefs->checkBoxForKey("monitorFrag")->isChecked());
    EXPECT_TRUE(prefs->checkBoxForKey("monitorPhysical")->isChecked());
    EXPECT_FALSE(prefs->checkBoxForKey("monitorPreventOnlyInternalDiskSleep")->isEnabled())
        << "only meaningful while drives are kept awake";
    EXPECT_EQ(prefs->idlePeriodField()->value(), 309);
    ASSERT_EQ(prefs->applicationsList()->count(), 1);
    EXPECT_EQ(prefs->applicationsList()->item(0)->text(), "blender");
    for (QWidget* w : prefs->window()->findChildren<QWidget*>())
        if (qobject_cast<QCheckBox*>(w) || qobject_cast<QSpinBox*>(w) || qobject_cast<QListWidget*>(w) ||
            qobject_cast<QLineEdit*>(w))
            if (!w->objectName().startsWith("qt_")) { // a spin box's own field
                EXPECT_FALSE(w->accessibleName().isEmpty()) << w->objectName().toStdString();
            }
    velmora_test::saveScreenshots(*prefs->window(), "app", "agent_preferences");

    // A click on the box's text (QCheckBox takes clicks on its indicator and text only).
    for (const char* key : {"monitorPhysical", "monitorPreventDiskSleep"})
        QTest::mouseClick(prefs->checkBoxForKey(key), Qt::LeftButton, {}, QPoint(8, prefs->checkBoxForKey(key)->height() / 2));
    EXPECT_TRUE(prefs->checkBoxForKey("monitorPreventOnlyInternalDiskSleep")->isEnabled());
    prefs->idlePeriodField()->setValue(600);
    QTest::keyClicks(prefs->applicationField(), "obs");
    QTest::mouseClick(prefs->window()->findChild<QPushButton*>("addApplication"), Qt::LeftButton);
    EXPECT_EQ(domainFile(*defaults), "") << "nothing written while the window is open";

    prefs->window()->close();
    const std::string xml = domainFile(*defaults);
    EXPECT_TRUE(holds(xml, "monitorPhysical", "<false/>")) << xml;
    EXPECT_TRUE(holds(xml, "monitorPreventDiskSleep", "<true/>")) << xml;
    EXPECT_TRUE(holds(xml, "monitorFrag", "<false/>")) << xml;
    EXPECT_TRUE(holds(xml, velmora::kVLMonitorSystemIdlePeriodKey, "<integer>600</integer>")) << xml;
    EXPECT_TRUE(holds(xml, velmora::kVLMonitorRunningAppSuspendKey,
                      "<array>\\s*<string>blender</string>\\s*<string>obs</string>\\s*</array>"))
        << xml;
}

TEST_F(AgentPrefs, TheWindowReopensWhereItWasClosed)
{
    auto* prefs = VLAgentPrefsController::showWindow(nullptr, defaults);
    prefs->window()->move(140, 90);
    prefs->window()->resize(prefs->window()->width() + 30, prefs->window()->height() + 20);
    const QRect was = prefs->window()->geometry();
    prefs->window()->close();
    QApplication::processEvents();
    QApplication::processEvents();

    // A new controller over the file as written (a new defaults object).
    auto reread = ns::UserDefaults::create(velmora::kVLApplicationDomain, dir.path());
    auto* again = VLAgentPrefsController::showWindow(nullptr, reread);
    EXPECT_EQ(again->window()->geometry(), was);
}

TEST_F(AgentPrefs, TheHandOverWritesOnlyTheMonitorOptionsWithTheirRegisteredTypes)
{
    auto agent = ns::UserDefaults::create(velmora::kVLAgentDomain, dir.path());
    agent->setObject("monitorFreeSpace", ns::Value(true)); // removed: the application has no value
    agent->setObject("monitorVolumes", ns::Value(true));   // kept: offered of the wrong type
    ASSERT_TRUE(agent->synchronize());
    auto from = ns::UserDefaults::create("com.kestrunelabs.handover", dir.path()); // nothing registered
    from->setObject("monitorFrag", ns::Value(false));
    from->setObject("monitorVolumes", ns::Value("no"));                       // a text, not a boolean
    from->setObject(velmora::kVLMonitorRunningAppSuspendKey, ns::Value(ns::Array{ns::Value("vlc")}));
    from->setObject("monitorScanForMalware", ns::Value(ns::Array{ns::Value(1)})); // an array for a boolean
    from->setObject("BackgroundMonitor", ns::Value(false));                   // not a monitor option
    // A list that claims more keys is not believed.
    from->setObject(velmora::kVLMonitorOptionKeysKey, ns::Value(ns::Array{ns::Value("BackgroundMonitor")}));

    ASSERT_TRUE(velmora::VLCopyMonitorOptionsToAgent(*from, *agent));
    const std::string xml = domainFile(*agent);
    EXPECT_TRUE(holds(xml, "monitorFrag", "<false/>")) << xml;
    EXPECT_TRUE(holds(xml, velmora::kVLMonitorRunningAppSuspendKey, "<array>\\s*<string>vlc</string>\\s*</array>"))
        << xml;
    EXPECT_TRUE(holds(xml, "monitorVolumes", "<true/>")) << xml;
    EXPECT_EQ(xml.find("monitorScanForMalware"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("monitorFreeSpace"), std::string::npos) << xml;
    EXPECT_EQ(xml.find("BackgroundMonitor"), std::string::npos) << xml;
    EXPECT_EQ(xml.find(velmora::kVLMonitorOptionKeysKey), std::string::npos) << xml;
    EXPECT_FALSE(from->hasUnsavedChanges()) << "the application's own domain is written too";
}

} // namespace agent_prefs_tests
