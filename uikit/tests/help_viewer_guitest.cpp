// The help viewer: the help book named by the bundle's Info.plist, its
// index.htm or else index.html, a beep and no window without either, and
// the window titled after the application; a picture of the window.
#include "uikit/help_viewer.h"

#include "platform/foundation/bundle.h"
#include "platform/qt/desktop_services.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "uikit/image_manager.h"

#include <gtest/gtest.h>

#include <QFileInfo>

#include <filesystem>

namespace {

// Each test works on a throwaway bundle, Kit.app, whose Info.plist names the application and its
// help folder. A test fills that folder as its case needs and calls useBundle, which makes the
// bundle the one VLImageManager hands out, and then asks the viewer for its window, page or title.
// The beeper is swapped for a counter, so a refusal to open shows up as a number. Bundle and
// beeper outlive a single test, so TearDown clears the one and puts back the other.
class HelpViewer : public testing::Test {
protected:
    void SetUp() override
    {
        // The application object has to exist before a test creates a widget.
        velmora_test::testApplication();
        std::filesystem::create_directories(resources + "/Manual");
        std::filesystem::create_directories(resources + "/de.lproj");
        velmora_test::writeFile(dir.file("Kit.app/Contents/Info.plist"),
                                "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                                "<key>CFBundleName</key><string>Velmora</string>"
                                "<key>CFBundleHelpBookFolder</key><string>Manual</string></dict></plist>\n");
        // The lambda holds this fixture's address, so it must not stay installed once the fixture
        // is gone.
        previousBeeper = ns::setBeeper([this] { ++beeps; });
    }
    void TearDown() override
    {
        VLImageManager::setResourceBundle(nullptr);
        ns::setBeeper(previousBeeper);
    }
    void useBundle() { VLImageManager::setResourceBundle(ns::Bundle::bundleWithPath(dir.file("Kit.app"))); }

    velmora_test::ScratchDir dir{"help-viewer"};
    // Built from dir, so it has to stay declared after it: members are initialised in the order
    // they are declared.
    std::string resources = dir.file("Kit.app/Contents/Resources");
    int beeps = 0;
    ns::Beeper previousBeeper;
};

TEST_F(HelpViewer, WithoutAnIndexPageItBeeps)
{
    useBundle();
    EXPECT_EQ(KTHelpViewer::showHelp(), nullptr);
    EXPECT_EQ(beeps, 1);
    // An index that is a folder is no page either.
    std::filesystem::create_directories(resources + "/Manual/index.html");
    // Here the name exists but is a directory, so a check for mere existence would open it. The
    // counter is not reset between the calls, hence 2.
    EXPECT_EQ(KTHelpViewer::showHelp(), nullptr);
    EXPECT_EQ(beeps, 2);
}

TEST_F(HelpViewer, OpensIndexHtmlOrPrefersIndexHtm)
{
    velmora_test::writeFile(resources + "/Manual/index.html",
                            "<html><head><title>Contents</title></head><body><h1>Velmora Help</h1>"
                            "<p>Choose a tool in the sidebar.</p></body></html>");
    useBundle();
    KTHelpViewer* viewer = KTHelpViewer::showHelp();
    ASSERT_TRUE(viewer);
    EXPECT_EQ(beeps, 0);
    EXPECT_TRUE(viewer->isVisible());
    EXPECT_TRUE(viewer->testAttribute(Qt::WA_DeleteOnClose));
    EXPECT_EQ(QFileInfo(viewer->webView()->source().toLocalFile()).fileName(), "index.html");
    EXPECT_EQ(viewer->windowTitle(), "Velmora Help") << "the application's name, not the page's title";
    velmora_test::saveScreenshots(*viewer, "iconmere", "help-window");
    // Deleted by hand, because WA_DeleteOnClose acts only when the window is closed.
    delete viewer;

    // index.html from above is still in the folder, so this shows which of the two wins.
    velmora_test::writeFile(resources + "/Manual/index.htm", "<html><body>htm</body></html>");
    EXPECT_EQ(QFileInfo(KTHelpViewer::helpIndexURL().toLocalFile()).fileName(), "index.htm");
}

TEST_F(HelpViewer, TheTitleTakesTheLocalizedName)
{
    // The German strings and LANGUAGE are in place before the bundle is opened, so the name cannot
    // have been settled from Info.plist earlier. Only the name is translated; the word Help after
    // it stays.
    velmora_test::writeFile(resources + "/de.lproj/InfoPlist.strings", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict>"
                            "<key>CFBundleName</key><string>Velmora Werkzeuge</string></dict></plist>\n");
    velmora_test::ScopedEnv language("LANGUAGE", std::string("de"));
    useBundle();
    EXPECT_EQ(KTHelpViewer::helpTitle(), "Velmora Werkzeuge Help");
}

} // namespace
