// The badged image: the picture darkened over its own pixels, the badge
// laid over its top right corner at the given opacity. Expected pixels are
// worked out here with the plain compositing formulas.
#include "uikit/image_manager.h"

#include <gtest/gtest.h>

#include <QImage>

#include "platform/qt/tests/support/qt_test_application.h"
#include "uikit/theme.h"

namespace {

QImage filled(int w, int h, QColor colour)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(colour);
    return image;
}

// Source over destination, both opaque, source at opacity a.
int over(int source, int destination, double a) { return static_cast<int>(source * a + destination * (1 - a) + 0.5); }

TEST(ImageWithBadge, DarkensThePictureAndLaysTheBadgeOverTheTopRightCorner)
{
    // 40 by 30: the left half transparent, the right half opaque red.
    QImage picture(40, 30, QImage::Format_ARGB32);
    picture.fill(Qt::transparent);
    for (int y = 0; y < 30; ++y)
        for (int x = 20; x < 40; ++x) picture.setPixelColor(x, y, QColor(255, 0, 0));
    const int darkRed = over(0, 255, 128 / 255.0); // black at alpha 128 over red

    struct Case {
        const char* what;
        QImage badge;
        double alpha;
        QPoint at;
        QColor expected;
        int expectedAlpha;
    };
    const Case cases[] = {
        {"no badge: a transparent pixel stays so", QImage(), 1.0, {5, 25}, QColor(0, 0, 0, 0), 0},
        {"no badge: red is darkened", QImage(), 1.0, {25, 25}, QColor(darkRed, 0, 0), 255},
        {"half-opaque badge over darkened red", filled(10, 10, Qt::blue), 0.5, {35, 5},
         QColor(over(0, darkRed, 0.5), 0, over(255, 0, 0.5)), 255},
        {"below the badge the picture shows", filled(10, 10, Qt::blue), 0.5, {35, 15}, QColor(darkRed, 0, 0), 255},
        {"left of the badge the picture shows", filled(10, 10, Qt::blue), 0.5, {25, 5}, QColor(darkRed, 0, 0), 255},
        {"an opaque badge over a transparent pixel", filled(30, 10, Qt::blue), 1.0, {12, 5}, QColor(0, 0, 255), 255},
        {"a badge larger than the picture covers it all", filled(60, 50, Qt::green), 1.0, {0, 29},
         QColor(0, 255, 0), 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QImage out = VLImageManager::imageWithBadge(picture, c.badge, c.alpha);
        ASSERT_EQ(out.size(), picture.size());
        const QColor got = out.pixelColor(c.at);
        EXPECT_EQ(got.alpha(), c.expectedAlpha);
        if (c.expectedAlpha == 0) continue;
        EXPECT_NEAR(got.red(), c.expected.red(), 1);
        EXPECT_NEAR(got.green(), c.expected.green(), 1);
        EXPECT_NEAR(got.blue(), c.expected.blue(), 1);
    }
    // The picture itself is left as it was.
    EXPECT_EQ(picture.pixelColor(25, 25), QColor(255, 0, 0));
}

// A theme's tint covers exactly the painted pixels, each keeping its own
// alpha; without the key the picture comes back as it is; the picture is
// made when asked, so a later change of the theme does not reach it.
TEST(ImageWithTintFromTheme, TintsPaintedPixelsOnlyAndIsFixedWhenMade)
{
    velmora_test::testApplication();
    QImage shape(8, 4, QImage::Format_ARGB32);
    shape.fill(Qt::transparent);
    const int alphas[] = {255, 128, 40, 1};
    for (int x = 0; x < 4; ++x) shape.setPixelColor(x, 1, QColor(200, 200, 0, alphas[x]));
    auto theme = KTUITheme::create();
    theme->setObjectForKeyedSubscript(QColor(0, 0, 255), VLImageTintThemeKey);
    const QImage tinted = VLImageManager::imageWithTintFromTheme(shape, *theme);
    ASSERT_EQ(tinted.size(), shape.size());
    for (int x = 0; x < 4; ++x) {
        SCOPED_TRACE(x);
        const QColor c = tinted.pixelColor(x, 1);
        EXPECT_EQ(c.alpha(), alphas[x]) << "its own alpha";
        if (alphas[x] > 20) {
            EXPECT_EQ(c.red(), 0);
            EXPECT_NEAR(c.blue(), 255, 3);
        }
    }
    for (int x = 0; x < 8; ++x)
        for (int y : {0, 2, 3}) EXPECT_EQ(tinted.pixelColor(x, y).alpha(), 0) << x << "," << y;
    for (int x = 4; x < 8; ++x) EXPECT_EQ(tinted.pixelColor(x, 1).alpha(), 0);

    // Changing the theme afterwards changes nothing already made.
    theme->setObjectForKeyedSubscript(QColor(255, 0, 0), VLImageTintThemeKey);
    EXPECT_EQ(tinted.pixelColor(0, 1), QColor(0, 0, 255));

    // No tint in the theme: the source as it is.
    const QImage plain = VLImageManager::imageWithTintFromTheme(shape, *KTUITheme::create());
    EXPECT_EQ(plain.convertToFormat(QImage::Format_ARGB32), shape);
}

} // namespace

// --- the appearance images follow, and the theme tint -----------------------

#include <QApplication>
#include <QPalette>

#include "platform/qt/appearance.h"
#include "platform/qt/application_extensions.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "testing/environment.h"
#include "testing/private_bus.h"
#include "uikit/theme.h"

namespace {

TEST(ImageManagerAppearance, DarkModeIsTheDesktopsColourSchemeThroughThePortal)
{
    velmora_test::testApplication();
    velmora_test::PrivateBus bus(velmora_test::PrivateBus::Type::session);
    if (!bus.ready()) GTEST_SKIP() << bus.why();
    const std::string portal = "org.freedesktop.portal.Desktop", path = "/org/freedesktop/portal/desktop",
                      settings = "org.freedesktop.portal.Settings";
    if (!bus.startMock(portal, path, settings)) GTEST_SKIP() << bus.why();
    ASSERT_TRUE(bus.mock(portal, path,
                         "AddMethod('" + settings + "', 'Read', 'ss', 'v', 'ret = dbus.UInt32(1, variant_level=2)')"))
        << bus.why();
    velmora_test::ScopedEnv session("DBUS_SESSION_BUS_ADDRESS", bus.address());
    const QPalette saved = QApplication::palette();
    QPalette light = saved;
    light.setColor(QPalette::Window, QColor(240, 240, 240));
    QApplication::setPalette(light);
    KTAppearanceReload();
    EXPECT_TRUE(VLImageManager::isDarkMode());
    ASSERT_TRUE(bus.mock(portal, path,
                         "EmitSignal('" + settings + "', 'SettingChanged', 'ssv', ['org.freedesktop.appearance', "
                         "'color-scheme', dbus.UInt32(2, variant_level=1)])"))
        << bus.why();
    ns::waitInEventLoopFor(10, [] { return !VLImageManager::isDarkMode(); });
    EXPECT_FALSE(VLImageManager::isDarkMode());
    QApplication::setPalette(saved);
    KTAppearanceReload();
}

TEST(ImageManagerAppearance, TheThemeTintCoversTheImagesOwnPixelsOnlyWhenTheVariantHasOne)
{
    velmora_test::testApplication();
    auto theme = KTUITheme::create();
    theme->createVariants();
    theme->light()->setObjectForKeyedSubscript(QColor(0, 0, 255), VLImageTintThemeKey);
    QImage image(8, 8, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    image.setPixelColor(4, 4, Qt::red);
    {
        KTDrawingAppearance drawing(NSAppearanceNameAqua);
        const QImage tinted = VLImageManager::imageWithTintFromTheme(image, *theme);
        EXPECT_EQ(tinted.pixelColor(4, 4).rgba(), QColor(0, 0, 255).rgba());
        EXPECT_EQ(tinted.pixelColor(1, 1).alpha(), 0);
    }
    KTDrawingAppearance drawing(NSAppearanceNameDarkAqua);
    EXPECT_EQ(VLImageManager::imageWithTintFromTheme(image, *theme).pixelColor(4, 4).rgba(), QColor(Qt::red).rgba());
}

} // namespace
