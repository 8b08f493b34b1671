// The agent's image lookup over two bundles of the test's own (the agent's
// and the main application's), its tool icons in the light and the dark
// appearance, and its shared notification controller.
#include "agent/agent_tool_icons.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>

#include <filesystem>

#include "agent/agent_alert_notification_controller.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/user_defaults.h"
#include "platform/qt/appearance.h"
#include "platform/qt/tests/support/appearance_palette.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "app/clone/copy_task.h"
#include "app/presentation/vigilor_presentation.h"
#include "tasks/operations/fsck_tasks.h"
#include "tasks/tool_registry.h"
#include "testing/environment.h"
#include "uikit/image_manager.h"
#include "testing/scratch_dir.h"

namespace {

// Gives each test two throwaway bundles whose images are told apart by colour, so the pixel a
// lookup returns shows which bundle answered. TWRepair is in both bundles, red in the agent's and
// blue in the main one, while TWSpeed and vigilor are in the main one only. The image manager's
// bundles and the application's palette are shared by the whole process, so SetUp sets them and
// TearDown puts them back.
class AgentImages : public testing::Test {
protected:
    void SetUp() override
    {
        velmora_test::testApplication();
        for (const char* bundle : {"Agent.app", "Velmora.app"})
            std::filesystem::create_directories(dir.path() + "/" + bundle + "/Contents/Resources");
        write("Agent.app", "TWRepair.png", Qt::red);
        write("Velmora.app", "TWRepair.png", Qt::blue);
        write("Velmora.app", "TWSpeed.png", Qt::green);
        write("Velmora.app", "vigilor.png", Qt::yellow);
        VLImageManager::setResourceBundle(ns::Bundle::bundleWithPath(dir.path() + "/Agent.app"));
        vigilor::VLInstallAgentImageLookup(ns::Bundle::bundleWithPath(dir.path() + "/Velmora.app"));
        // Saved before a test switches the appearance, so that TearDown has the original to
        // restore.
        palette = QApplication::palette();
        KTAppearanceReload();
    }
    void TearDown() override
    {
        // Both bundles are cleared, or a later test in this process could still look for images in
        // this test's directory.
        VLImageManager::setFallbackResourceBundle(nullptr);
        VLImageManager::setResourceBundle(nullptr);
        QApplication::setPalette(palette);
        // Reloaded only after the palette is back, so that the appearance is worked out from the
        // restored colours.
        KTAppearanceReload();
    }
    void write(const std::string& bundle, const std::string& file, QColor colour)
    {
        QImage image(16, 16, QImage::Format_ARGB32);
        // A new QImage holds uninitialised pixels, so the border has to be cleared explicitly.
        image.fill(Qt::transparent);
        // Paints an opaque square over pixels 4 to 11 each way: (8, 8) lies inside it and (1, 1)
        // in the transparent border, the two points the tests read.
        for (int y = 4; y < 12; ++y)
            for (int x = 4; x < 12; ++x) image.setPixelColor(x, y, colour);
        // A fatal assertion returns from this helper only; the caller carries on with its next
        // statement.
        ASSERT_TRUE(image.save(QString::fromStdString(path(bundle, file)), "PNG"));
    }
    std::string path(const std::string& bundle, const std::string& file) const
    {
        return dir.path() + "/" + bundle + "/Contents/Resources/" + file;
    }
    static void useAppearance(bool dark) { velmora_test::useAppearancePalette(dark); }

    // Set while the fixture is constructed, thus before SetUp asks for the application; a session
    // bus client that goes by this address finds no socket there.
    velmora_test::ScopedEnv noPortal{"DBUS_SESSION_BUS_ADDRESS", std::string("unix:path=/nonexistent/bus")};
    velmora_test::ScratchDir dir{"agent-images"};
    QPalette palette;
};

TEST_F(AgentImages, TheAgentsBundleWinsAndTheMainBundlesImageIsReadOnceAndKept)
{
    EXPECT_EQ(VLImageManager::imageWithResourceNamed("TWRepair").pixelColor(8, 8), QColor(Qt::red));

    // Checked before the first lookup, so that the registration seen afterwards must come from
    // that lookup.
    EXPECT_FALSE(VLImageManager::isRegisteredName("TWSpeed"));
    const QImage first = VLImageManager::imageWithResourceNamed("TWSpeed");
    EXPECT_EQ(first.pixelColor(8, 8), QColor(Qt::green));
    EXPECT_TRUE(VLImageManager::isRegisteredName("TWSpeed"));
    // Gone from the disk: the registered image still answers.
    std::filesystem::remove(path("Velmora.app", "TWSpeed.png"));
    EXPECT_EQ(VLImageManager::imageWithResourceNamed("TWSpeed").pixelColor(8, 8), QColor(Qt::green));

    // The second round shows that a failed lookup leaves nothing behind: the name is still
    // unregistered and the answer still null.
    for (int round = 0; round < 2; ++round) {
        EXPECT_TRUE(VLImageManager::imageWithResourceNamed("TWNowhere").isNull());
        EXPECT_FALSE(VLImageManager::isRegisteredName("TWNowhere"));
    }
    // A path is no name in either bundle.
    EXPECT_TRUE(VLImageManager::imageWithResourceNamed("../../Velmora.app/Contents/Resources/vigilor.png").isNull());
}

TEST_F(AgentImages, TemplateToolIconsTakeTheToolsBlueInTheLightAppearanceOnly)
{
    const QColor blue(59, 140, 185);
    struct Case {
        const char* tool;
        bool dark;
        QColor inside;  // the picture's own pixels
    };
    // The red TWRepair picture should come out as (59, 140, 185) in light and stay (255, 0, 0) in
    // dark; the yellow one stays (255, 255, 0) in both.
    const Case cases[] = {
        {VLRepairToolID, false, blue},
        {VLRepairToolID, true, QColor(Qt::red)},
        {VLVigilorToolID, false, QColor(Qt::yellow)},  // never tinted
        {VLVigilorToolID, true, QColor(Qt::yellow)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(VLToolRegistry::nameOfTool(c.tool) + (c.dark ? " dark" : " light"));
        useAppearance(c.dark);
        // Stops the test if the palette switch did not take effect, since the row would then be
        // compared under the wrong appearance.
        ASSERT_EQ(VLImageManager::isDarkMode(), c.dark);
        const QImage icon = vigilor::VLAgentIconForTool(c.tool);
        // A null icon has size 0x0 and fails here, before any pixel is read out of range.
        ASSERT_EQ(icon.size(), QSize(16, 16));
        const QColor inside = icon.pixelColor(8, 8);
        // One step either way is allowed per channel, so a tinted red of 58 to 60 passes.
        EXPECT_NEAR(inside.red(), c.inside.red(), 1);
        EXPECT_NEAR(inside.green(), c.inside.green(), 1);
        EXPECT_NEAR(inside.blue(), c.inside.blue(), 1);
        EXPECT_EQ(icon.pixelColor(1, 1).alpha(), 0) << "the transparent border stays so";
    }
    // A tool whose image neither bundle holds has no icon.
    EXPECT_TRUE(vigilor::VLAgentIconForTool(VLCloneToolID).isNull());
}

// Installed with the agent's own settings, whose preferences window writes
// "monitorAlertNotifications" (the process's standard defaults are the
// application bundle's).
TEST(AgentNotifications, TheSharedPassiveControllerIsTheAgentsOnce)
{
    velmora_test::ScratchDir folder("agent-alert-settings");
    auto agentSettings = ns::UserDefaults::create("com.kestrunelabs.Velmora2.Vigilor", folder.path());
    // Expects true, so no earlier test in the same process may have installed the controller.
    ASSERT_TRUE(vigilor::VLAgentAlertNotificationController::install(agentSettings));
    EXPECT_EQ(vigilor::VLAgentAlertNotificationController::alertNotificationController()->settings(), agentSettings);
    EXPECT_NE(vigilor::VLAgentAlertNotificationController::alertNotificationController()->settings(),
              ns::UserDefaults::standardUserDefaults());
    auto& shared = VLUserNotificationController::defaultPassiveNotificationController();
    // The pointer form of dynamic_cast gives null on a type mismatch, so a wrong controller fails
    // the check instead of throwing.
    EXPECT_NE(dynamic_cast<vigilor::VLAgentAlertNotificationController*>(&shared), nullptr);
    // A second install is refused, and the address compared next shows that the shared controller
    // was not replaced.
    EXPECT_FALSE(vigilor::VLAgentAlertNotificationController::install());
    EXPECT_EQ(&VLUserNotificationController::defaultPassiveNotificationController(), &shared);
}

} // namespace
