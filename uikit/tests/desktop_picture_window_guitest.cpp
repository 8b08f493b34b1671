// The backdrop: one frameless, click-through window per screen at the
// bottom, sized to its screen; an image or a colour in all of them; a
// screen that appears gets its window, an existing window its new size.
// The application's screens first, then screens that a test describes.
#include "uikit/desktop_picture_window.h"

#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/command.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QScreen>
#include <QTest>

namespace {

QImage grab(QWidget* window)
{
    QImage image(window->size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    window->render(&image);
    return image;
}

class Backdrop : public testing::Test {
protected:
    void SetUp() override { velmora_test::testApplication(); }
};

TEST_F(Backdrop, OneWindowPerScreenOfTheApplication)
{
    KTDesktopPictureWindow desktop(KTDesktopPictureWindow::kDesktopWindowLevel);
    desktop.setColor(QColor(20, 40, 200));
    const auto screens = QGuiApplication::screens();
    ASSERT_FALSE(screens.isEmpty());
    EXPECT_EQ(desktop.windowCount(), static_cast<std::size_t>(screens.size()));
    for (QScreen* screen : screens) {
        QWidget* window = desktop.windowForScreen(screen->name());
        ASSERT_TRUE(window);
        EXPECT_TRUE(window->isVisible());
        EXPECT_EQ(window->geometry(), screen->geometry());
        const auto flags = window->windowFlags();
        for (Qt::WindowType flag : {Qt::FramelessWindowHint, Qt::WindowStaysOnBottomHint, Qt::WindowTransparentForInput,
                                    Qt::WindowDoesNotAcceptFocus})
            EXPECT_TRUE(flags.testFlag(flag)) << flag;
        EXPECT_EQ(grab(window).pixelColor(window->width() / 2, window->height() / 2), QColor(20, 40, 200));
    }
}

TEST_F(Backdrop, ScreensThatAppearOrGrowAreCovered)
{
    std::vector<KTDesktopPictureWindow::Screen> screens = {{"left", QRect(0, 0, 320, 200)},
                                                           {"right", QRect(320, 0, 240, 160)}};
    KTDesktopPictureWindow desktop(0);
    ASSERT_TRUE(desktop.setScreensForTesting([&] { return screens; }));
    QImage picture(40, 20, QImage::Format_ARGB32);
    picture.fill(QColor(200, 30, 30));
    desktop.setImage(picture);
    ASSERT_EQ(desktop.windowCount(), 2u);
    for (const auto& s : screens) {
        QWidget* window = desktop.windowForScreen(s.name);
        ASSERT_TRUE(window);
        EXPECT_EQ(window->geometry(), s.geometry);
        const QImage shown = grab(window);
        // Scaled to fit, centred: a 2:1 picture fills the width, leaves bands above and below.
        EXPECT_EQ(shown.pixelColor(s.geometry.width() / 2, s.geometry.height() / 2), QColor(200, 30, 30)) << s.name.toStdString();
        EXPECT_NE(shown.pixelColor(s.geometry.width() / 2, 2), QColor(200, 30, 30)) << s.name.toStdString()
                                                                                  << ": a band above the picture";
    }
    // A third screen, and the first one larger: the screen notification
    // adds an empty window and resizes the other in place.
    screens.push_back({"third", QRect(560, 0, 100, 100)});
    screens[0].geometry = QRect(0, 0, 400, 250);
    desktop.applicationDidChangeScreenParameters();
    ASSERT_EQ(desktop.windowCount(), 3u);
    EXPECT_EQ(desktop.windowForScreen("left")->geometry(), QRect(0, 0, 400, 250));
    EXPECT_EQ(grab(desktop.windowForScreen("left")).pixelColor(200, 125), QColor(200, 30, 30)) << "the image stays";
    QWidget* third = desktop.windowForScreen("third");
    ASSERT_TRUE(third);
    EXPECT_EQ(third->geometry(), QRect(560, 0, 100, 100));
    EXPECT_NE(grab(third).pixelColor(50, 50), QColor(200, 30, 30)) << "empty until an image is set";
    desktop.setImage(picture);
    EXPECT_EQ(grab(third).pixelColor(50, 50), QColor(200, 30, 30));
    // A screen that goes keeps its window.
    screens.pop_back();
    desktop.applicationDidChangeScreenParameters();
    EXPECT_EQ(desktop.windowCount(), 3u);
}

TEST_F(Backdrop, TheSharedObjectKeepsItsFirstLevel)
{
    KTDesktopPictureWindow& shared = KTDesktopPictureWindow::sharedDesktop();
    EXPECT_EQ(&KTDesktopPictureWindow::sharedDesktopWithWindowLevel(0), &shared);
    EXPECT_EQ(shared.level(), KTDesktopPictureWindow::kDesktopWindowLevel);
}

} // namespace

namespace {

// On a real X server (a private Xvfb) every backdrop window is typed as
// the desktop; xprop reads the type back from the server.
TEST(BackdropOnX11, WindowsAreTypedAsTheDesktop)
{
    if (std::system("command -v xvfb-run >/dev/null && command -v xprop >/dev/null") != 0)
        GTEST_SKIP() << "xvfb-run or xprop is not installed";
    const std::string output = velmora_test::command_output(
        "xvfb-run -a -s '-screen 0 800x600x24' env -u WAYLAND_DISPLAY QT_QPA_PLATFORM=xcb " VELMORA_BACKDROP_PROBE
        " 2>&1");
    if (output.find("could not connect to display") != std::string::npos ||
        output.find("Xvfb failed") != std::string::npos)
        GTEST_SKIP() << "no X server here: " << output;
    EXPECT_NE(output.find("screen 800x600+0+0"), std::string::npos) << output;
    EXPECT_NE(output.find("_NET_WM_WINDOW_TYPE(ATOM) = _NET_WM_WINDOW_TYPE_DESKTOP"), std::string::npos) << output;
}

} // namespace
