// The agent's menu (offscreen, as a QMenu): its fixed tail for each
// combination of main application, test key, badge and Quit; the drive
// items for duplicate names and no volumes, the tail kept over rebuilds and
// a live item reused; the icon's states and the blink on an injected timer;
// the settings synchronisation from a fixture main domain, read back with
// plistutil.
#include "agent/agent_ui_controller.h"

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

#include "media/media.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/command.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

using vigilor::VLAgentUIController;

// The body must be complete pairs of a key and its value, since it goes straight into the top
// dictionary without any check.
std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// The menu's titles, "-" for a separator.
std::vector<std::string> titles(const QMenu& menu)
{
    std::vector<std::string> out;
    for (QAction* a : menu.actions()) out.push_back(a->isSeparator() ? "-" : a->text().toStdString());
    return out;
}

// What a controller needs from outside, kept in one scratch folder. The folder is declared first
// because both settings domains are created from its path, and it is therefore destroyed after
// them.
struct Fixture {
    velmora_test::ScratchDir dir{"agent-menu"};
    std::shared_ptr<ns::UserDefaults> agent = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", dir.path());
    std::shared_ptr<ns::UserDefaults> main = ns::UserDefaults::create("com.kestrunelabs.Velmora2", dir.path());
    // Delays and blocks the controller asked for. Nothing runs them by itself; a test calls them
    // in the order it wants, so no test waits for real time.
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;

    // Passing nullopt stands for a main application that was not found. The environment takes the
    // settings objects the fixture holds at this moment, so a test that replaces them must do so
    // before calling this.
    VLAgentUIController::Environment environment(std::optional<std::string> velmoraPath = std::string("/opt/Velmora.app"))
    {
        VLAgentUIController::Environment env;
        env.agent = agent;
        env.application = main;
        env.velmoraPath = std::move(velmoraPath);
        env.bundleVersion = "5.2";
        env.openSalvora = [] {};
        // Without a tray the controller makes no icon but still builds the menu, which is all
        // these tests look at.
        env.trayAvailable = [] { return false; };
        // The block captures the fixture by address, so the fixture has to outlive the controller.
        // The tests declare it first for that reason.
        env.after = [this](std::chrono::milliseconds delay, std::function<void()> block) {
            timers.emplace_back(delay, std::move(block));
        };
        return env;
    }
};

TEST(AgentMenu, TheFixedTailFollowsTheMainApplicationTheTestKeyTheBadgeAndQuit)
{
    // The title ends in the single character U+2026, not in three dots, and the titles are
    // compared exactly.
    const std::string prefs = std::string("Preferences") + "\u2026";
    struct Case {
        bool mainFound, testKey, badge, quit;
        std::vector<std::string> expected;
    };
    // The rows show how the conditions combine. The two "Open" items depend on the main
    // application alone. The test items need both the main application and the test key: the
    // second row has the key without the application and gets none. Each group that is present
    // brings its own separator, so a missing group leaves no double one.
    const std::vector<Case> cases = {
        {true, false, true, false,
         {"-", "Event Viewer", "Reset Errors and Warnings", "-", "Open Velmora", "Open Salvora", "-", prefs, "-",
          "Velmora Vigilor v5.2"}},
        {false, true, false, false, {"-", "Event Viewer", "Reset Errors and Warnings", "-", prefs}},
        {true, true, false, true,
         {"-", "Event Viewer", "Reset Errors and Warnings", "-", "Open Velmora", "Open Salvora", "-", "Test Errors",
          "Test Promo", "-", prefs, "-", "Quit"}},
        {false, false, true, true,
         {"-", "Event Viewer", "Reset Errors and Warnings", "-", prefs, "-", "Velmora Vigilor v5.2", "-", "Quit"}},
    };
    for (const Case& c : cases) {
        // Names the failing row by its four flags in the order of the struct, for example 1010 for
        // the first.
        SCOPED_TRACE(testing::Message() << c.mainFound << c.testKey << c.badge << c.quit);
        Fixture f;
        // Registered values are only the fallback; the values set below take precedence over them.
        // The menu switch is registered as on, since no menu is made when it is off.
        f.agent->registerDefaults(ns::Dict{{"monitorShowMenu", true}, {"monitorHasBadgeItem", true},
                                           {"monitorHasQuitItem", false}});
        f.agent->setObject(vigilor::kVLShowTestItemsKey, ns::Value(c.testKey));
        f.agent->setObject("monitorHasBadgeItem", ns::Value(c.badge));
        f.agent->setObject("monitorHasQuitItem", ns::Value(c.quit));
        // The controller is made after all the settings are in place, because the menu built by
        // showWindow() is not expected to follow later changes here.
        VLAgentUIController ui(f.environment(c.mainFound ? std::optional<std::string>("/opt/Velmora.app") : std::nullopt));
        ui.showWindow();
        ASSERT_TRUE(ui.menu());
        EXPECT_EQ(titles(*ui.menu()), c.expected);
        // The count includes separators: the first row has ten entries, four of them separators.
        // Other tests subtract this number to find where the drive items end.
        EXPECT_EQ(ui.staticItems(), static_cast<int>(c.expected.size()));
        EXPECT_EQ(ui.trayIcon(), nullptr) << "no tray offscreen: no icon, the menu is still made";
        for (QAction* a : ui.menu()->actions())
            if (a->text() == "Reset Errors and Warnings") {
                // No error or warning has been reported to this controller yet, so there is
                // nothing to reset.
                EXPECT_FALSE(a->isEnabled());
            }
    }
}

// "Test Errors" opens the test-errors window; the promotion's test stays
// disabled.
TEST(AgentMenu, TestErrorsOpensTheTestWindow)
{
    Fixture f;
    f.agent->registerDefaults(ns::Dict{{"monitorShowMenu", true}});
    f.agent->setObject(vigilor::kVLShowTestItemsKey, ns::Value(true));
    int opened = 0;
    auto env = f.environment();
    // The callback is set before the controller receives the environment. It counts into a local
    // declared earlier, which therefore outlives the controller.
    env.showTestErrors = [&] { ++opened; };
    VLAgentUIController ui(env);
    ui.showWindow();
    ASSERT_TRUE(ui.menu());
    QAction* testErrors = nullptr;
    QAction* testPromo = nullptr;
    // Items are found by title, so the test does not depend on their position. A missing item
    // leaves its pointer null, and the assertions below stop before it is used.
    for (QAction* a : ui.menu()->actions()) {
        if (a->text() == "Test Errors") testErrors = a;
        if (a->text() == "Test Promo") testPromo = a;
    }
    ASSERT_TRUE(testErrors);
    ASSERT_TRUE(testPromo);
    EXPECT_TRUE(testErrors->isEnabled());
    EXPECT_FALSE(testPromo->isEnabled());
    testErrors->trigger();
    // Read straight after trigger() without running an event loop, so the handler has to be called
    // within the trigger itself.
    EXPECT_EQ(opened, 1);
}

TEST(AgentMenu, WithTheMenuSwitchedOffNothingIsMadeAndListsAreStillKept)
{
    Fixture f;
    f.agent->setObject("monitorShowMenu", ns::Value(false));
    VLAgentUIController ui(f.environment());
    ui.showWindow();
    EXPECT_EQ(ui.menu(), nullptr);
    // A drive list that arrives while the menu is off has to be accepted without a menu to put it
    // in, and must not bring one into being.
    ui.setVolumes({KTMedia::initWithDeviceName("sda1", {})});
    EXPECT_EQ(ui.menu(), nullptr);
}

TEST(AgentMenu, DriveItemsStandBeforeTheTailWithOneSeparatorBetweenVolumesAndDevices)
{
    auto sda1 = KTMedia::initWithDeviceName("sda1", {});
    // A second media object with the same kernel name, not a second pointer to the first. The
    // duplicate case thus tests that names are compared and not objects.
    auto sda1Again = KTMedia::initWithDeviceName("sda1", {});
    auto sdb1 = KTMedia::initWithDeviceName("sdb1", {});
    auto sda = KTMedia::initWithDeviceName("sda", {});
    auto sdb = KTMedia::initWithDeviceName("sdb", {});
    struct Case {
        const char* name;
        std::vector<std::shared_ptr<KTMedia>> volumes, devices;
        std::vector<std::string> expected; // kernel names, "-" for a separator
    };
    // The separator is placed by counting items against the number of volumes. With no volumes
    // that number, zero, is reached before the first device, so the separator leads. With two
    // volumes of one name only one item is made, and the first device brings the count to two.
    const std::vector<Case> cases = {
        {"volumes and devices", {sda1, sdb1}, {sda, sdb}, {"sda1", "sdb1", "-", "sda", "sdb"}},
        {"no volumes", {}, {sda, sdb}, {"-", "sda", "sdb"}},
        {"no devices", {sda1, sdb1}, {}, {"sda1", "sdb1"}},
        // A name listed twice is shown once; the separator then comes after
        // the first device, where the count of volumes is reached.
        {"duplicate kernel names", {sda1, sda1Again}, {sda, sdb}, {"sda1", "sda", "-", "sdb"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        VLAgentUIController ui(f.environment());
        ui.showWindow();
        // Taken before the lists are set, as the number of entries at the end of the menu that do
        // not belong to drives.
        const int tail = ui.staticItems();
        ui.setVolumes(c.volumes);
        ui.setDevices(c.devices);
        const QList<QAction*> actions = ui.menu()->actions();
        // Checks the total first, so that the loop below cuts the tail off at the right place and
        // an extra entry cannot slip in between.
        ASSERT_EQ(actions.size(), static_cast<qsizetype>(c.expected.size() + tail));
        std::vector<std::string> drives;
        // A drive item carries the kernel name as its object name. That is compared instead of the
        // visible text.
        for (int i = 0; i < actions.size() - tail; ++i)
            drives.push_back(actions[i]->isSeparator() ? "-" : actions[i]->objectName().toStdString());
        EXPECT_EQ(drives, c.expected);
    }
}

TEST(AgentMenu, RebuildsKeepTheTailAndReuseALiveItem)
{
    Fixture f;
    VLAgentUIController ui(f.environment());
    ui.showWindow();
    // No list has been set yet, so the menu consists of the tail alone and its titles can serve as
    // the reference for later.
    const std::vector<std::string> tail = titles(*ui.menu());
    auto sda1 = KTMedia::initWithDeviceName("sda1", {});
    auto sda = KTMedia::initWithDeviceName("sda", {});
    ui.setVolumes({sda1});
    ui.setDevices({sda});
    QAction* first = ui.menu()->actions().front();
    // Volumes come and go on alternate rounds: even rounds list sda1, odd ones list nothing. The
    // last round, 49, is odd, so the volume is gone when the loop ends and the next call has to
    // bring it back.
    for (int i = 0; i < 50; ++i) {
        ui.setVolumes(i % 2 ? std::vector<std::shared_ptr<KTMedia>>{} : std::vector<std::shared_ptr<KTMedia>>{sda1});
        ui.setDevices({sda});
    }
    ui.setVolumes({sda1});
    const auto now = titles(*ui.menu());
    // Three more entries than the tail: the volume, the separator and the device. Leftovers from
    // any of the rebuilds would make the number larger.
    ASSERT_EQ(now.size(), tail.size() + 3);
    EXPECT_EQ(std::vector<std::string>(now.end() - tail.size(), now.end()), tail);
    // The same address is expected although sda1 was off the list many times in between. The local
    // pointer keeps the media alive all along, and the item goes with the media's life, not with
    // its place in the list.
    EXPECT_EQ(ui.menu()->actions().front(), first) << "the item of a media that lives is reused";
    // With both lists empty the separator between volumes and devices has to go as well, leaving
    // exactly the tail.
    ui.setVolumes({});
    ui.setDevices({});
    EXPECT_EQ(titles(*ui.menu()), tail);
}

TEST(AgentMenu, TheIconShowsTheWorstStateAndBlinksFourTimesOnTheTimer)
{
    Fixture f;
    VLAgentUIController ui(f.environment());
    ui.showWindow();
    // Fetched once and used in each case below, which relies on state changes leaving this menu
    // entry in place.
    QAction* reset = nullptr;
    for (QAction* a : ui.menu()->actions())
        if (a->text() == "Reset Errors and Warnings") reset = a;
    ASSERT_TRUE(reset);
    struct Case {
        bool error, warning;
        const char* icon;
        const char* alternate;
    };
    // The first case reports an error and a warning together, and the error's icon wins. The plain
    // state has an empty alternate name, as there is nothing to highlight.
    for (const Case& c : {Case{true, true, vigilor::kVLTrayIconError, vigilor::kVLTrayIconHighlight},
                          Case{false, true, vigilor::kVLTrayIconWarning, vigilor::kVLTrayIconHighlight},
                          Case{false, false, vigilor::kVLTrayIconPlain, ""}}) {
        SCOPED_TRACE(c.icon);
        ui.taskControllerStateDidUpdate(c.error, c.warning);
        EXPECT_EQ(ui.iconName(), c.icon);
        EXPECT_EQ(ui.alternateIconName(), c.alternate);
        if (c.error || c.warning) {
            EXPECT_TRUE(reset->isEnabled());
        }
        // Drops the blocks recorded in the case before; otherwise the count below would include
        // them.
        f.timers.clear();
        ui.blinkStatusMenu();
        // Four blinks make eight timers, one for each change of the icon, all requested at once
        // and not one after the other.
        ASSERT_EQ(f.timers.size(), 8u);
        // Puts the blocks in the order in which a real clock would run them, so the order of the
        // requests does not matter.
        std::sort(f.timers.begin(), f.timers.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        for (std::size_t i = 0; i < 8; ++i) {
            // The delays count from the start of the blinking: 500 ms for the first change, 1000
            // ms for the second and so on up to 4000 ms.
            EXPECT_EQ(f.timers[i].first, std::chrono::milliseconds(500 * (i + 1)));
            f.timers[i].second();
            // Even steps show the alternate icon and odd ones the state's own, so the last step,
            // 7, leaves the normal icon in place. In the plain state the even steps give an empty
            // name.
            EXPECT_EQ(ui.iconName(), i % 2 ? std::string(c.icon) : std::string(c.alternate)) << i;
        }
    }
    // The loop ended in the plain state, so an error is reported first to give the reset something
    // to clear.
    ui.taskControllerStateDidUpdate(true, false);
    ui.resetErrors();
    EXPECT_FALSE(reset->isEnabled());
}

TEST(AgentSettingsSync, TheSevenKeysAreCopiedOrRemovedAndTheAgentsOwnNoticeIsIgnored)
{
    Fixture f;
    // The two files are laid out so that each rule shows: EmailTo stands only in the agent's
    // domain and has to go, AppcastStage only in the main one and has to be copied, and
    // monitorFrag in both with different values, of which the agent's must stay.
    velmora_test::writeFile(f.dir.file("com.kestrunelabs.Velmora2.plist"),
                            plist("<key>KTPromoIgnoreAll</key><true/><key>AIWARN</key><false/>"
                                  "<key>SuppressiPods</key><false/><key>AAEnabled</key><true/>"
                                  "<key>BetaUpdateChannel</key><true/><key>AppcastStage</key><integer>2</integer>"
                                  "<key>monitorFrag</key><false/>"));
    velmora_test::writeFile(f.dir.file("com.kestrunelabs.Velmora2.Vigilor.plist"),
                            plist("<key>EmailTo</key><array><string>old@example.org</string></array>"
                                  "<key>monitorFrag</key><true/>"));
    // The settings objects are made anew now that the files exist, because those of the fixture
    // were created while the folder was still empty. The environment below then picks up the new
    // ones.
    f.agent = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", f.dir.path());
    f.main = ns::UserDefaults::create("com.kestrunelabs.Velmora2", f.dir.path());
    auto ui = std::make_unique<VLAgentUIController>(f.environment());
    ASSERT_TRUE(ui->applicationShouldTerminate());
    // Reads the file itself through another program, so the checks cover what was stored and not
    // just what the settings object holds in memory. Error output is dropped; the output is
    // printed when a check fails.
    const std::string stored = velmora_test::command_output("plistutil -f xml -i '" +
                                                            f.dir.file("com.kestrunelabs.Velmora2.Vigilor.plist") +
                                                            "' -o - 2>/dev/null");
    EXPECT_EQ(stored.find("old@example.org"), std::string::npos) << "a key the main domain lacks is removed\n" << stored;
    // The pattern spans the line break and the tab that plistutil writes between a key and its
    // value, so it ties the value to this key.
    EXPECT_NE(stored.find("<key>AppcastStage</key>\n\t<integer>2</integer>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<key>AAEnabled</key>\n\t<true/>"), std::string::npos) << stored;
    EXPECT_NE(stored.find("<key>monitorFrag</key>\n\t<true/>"), std::string::npos) << "other keys stay the agent's";

    // A later change of the main domain arrives with the notice.
    velmora_test::writeFile(f.dir.file("com.kestrunelabs.Velmora2.plist"), plist("<key>AIWARN</key><true/>"));
    // The entry in the notice names the domain that sent it. AAEnabled serves as the probe: the
    // main domain's new file no longer has it, so it would turn false as soon as the settings were
    // copied again. The first two notices must leave it true, the third must not be ignored.
    ui->didUpdateState(ns::Dict{{"4FB28F11095A8DDFC9ED21D844590588", "com.kestrunelabs.Velmora2.Vigilor"}});
    EXPECT_TRUE(f.agent->boolForKey("AAEnabled", false)) << "the agent's own notice changes nothing";
    ui->didUpdateState(std::nullopt);
    EXPECT_TRUE(f.agent->boolForKey("AAEnabled", false)) << "a notice without its sender changes nothing";
    ui->didUpdateState(ns::Dict{{"4FB28F11095A8DDFC9ED21D844590588", "com.kestrunelabs.Velmora2"}});
    EXPECT_TRUE(f.agent->boolForKey("AIWARN", false));
    // The file is read again only after this call has returned true, as in the first half of the
    // test.
    ASSERT_TRUE(ui->applicationShouldTerminate());
    const std::string after = velmora_test::command_output("plistutil -f xml -i '" +
                                                           f.dir.file("com.kestrunelabs.Velmora2.Vigilor.plist") +
                                                           "' -o - 2>/dev/null");
    // Absent from the main domain now, so the key must be removed from the agent's file and not
    // merely set to false.
    EXPECT_EQ(after.find("AAEnabled"), std::string::npos) << after;
    EXPECT_NE(after.find("<key>AIWARN</key>\n\t<true/>"), std::string::npos) << after;
}

} // namespace
