// The about box, offscreen: its text in each form, its geometry, the
// background, the turning icon, one box at a time and its gradient across
// appearances; screenshots in both palettes at both ratios.
#include "app/about/about_box.h"

#include "platform/foundation/bundle.h"
#include "platform/qt/tests/support/qt_test_application.h"
#include "platform/qt/tests/support/screenshots.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

#include <QAccessible>
#include <QLabel>
#include <QPainter>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using velmora_test::ScratchDir;

// Gives each test a bundle with known version strings, a known application icon and no box left
// open, so the expected texts and pixels don't depend on the program's own bundle.
class AboutTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The application object has to exist first: the QPixmap made further down needs a running
        // QGuiApplication.
        velmora_test::testApplication();
        velmora_test::writeFile(dir_ / "About.app/Contents/Info.plist",
                                "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict>"
                                "<key>CFBundleShortVersionString</key><string>1.2</string>"
                                "<key>CFBundleVersion</key><string>345</string>"
                                "<key>NSHumanReadableCopyright</key><string>Copyright 2024 Kestrune</string>"
                                "</dict></plist>");
        KTAboutController::setInfoBundle(ns::Bundle::bundleWithPath(dir_ / "About.app"));
        // A blue disc with a 16 pixel clear margin and a white bar across its centre. The glow
        // test relies on this layout: scaled to 64 pixels, the disc starts at row 4 and the bar
        // covers the middle.
        QImage icon(256, 256, QImage::Format_ARGB32_Premultiplied);
        // A new QImage holds undefined pixels, so the margin is only clear after this fill.
        icon.fill(Qt::transparent);
        QPainter p(&icon);
        p.setBrush(QColor(40, 120, 220));
        p.drawEllipse(16, 16, 224, 224);
        p.setBrush(Qt::white);
        p.drawRect(100, 40, 56, 176);
        // Painting has to end before the image is copied into a pixmap.
        p.end();
        QApplication::setWindowIcon(QIcon(QPixmap::fromImage(icon)));
    }
    void TearDown() override
    {
        // The bundle and the theme provider are set for the whole process, so they are put back
        // before the next test.
        KTAboutController::setInfoBundle(nullptr);
        VLAboutController::setPresentationThemeProvider(nullptr);
        // A failed ASSERT leaves its test early with the box still open; closing it here keeps it
        // from being taken for the next test's box.
        if (auto open = VLAboutController::currentAboutController())
            open->window()->close();
        QApplication::processEvents();
    }

    // The bundle's property list has no name entry, so the first line of the text is expected to
    // be the executable's short name.
    const std::string name = program_invocation_short_name;
    ScratchDir dir_{"about"};
};

TEST_F(AboutTest, TheTextHasFiveLinesAndTheExtrasAfterAnEmptyLine)
{
    auto about = KTAboutController::create();
    ASSERT_TRUE(about);
    const std::string base = name + "\nversion 1.2 (345)\n\nCopyright 2024 Kestrune\nAll rights reserved.";
    EXPECT_EQ(about->infoText(), base) << "no trailing line end";
    about->setAncillaryInfo(std::string("Licensed to Ann"));
    EXPECT_EQ(about->infoText(), base + "\n\nLicensed to Ann");
    EXPECT_TRUE(about->infoField()->textInteractionFlags() & Qt::LinksAccessibleByMouse)
        << "extra lines make the text selectable, for their links";
    about->setAncillaryInfoList(std::vector<std::string>{"one", "two"});
    EXPECT_EQ(about->infoText(), base + "\n\none\ntwo\n") << "two lines: each ends with a line end";
    // Taking the extras away restores the text exactly, while the link flag that they switched on
    // stays.
    about->setAncillaryInfoList(std::nullopt);
    EXPECT_EQ(about->infoText(), base);
    EXPECT_TRUE(about->infoField()->textInteractionFlags() & Qt::LinksAccessibleByMouse) << "never switched back";
    about->setShows64Bit(true);
    EXPECT_EQ(about->infoText(), name + "\nversion 1.2 (345) / 64-bit\n\nCopyright 2024 Kestrune\nAll rights reserved.");
}

TEST_F(AboutTest, TheContentIs232HighAnd252WiderThanTheText)
{
    auto about = KTAboutController::create();
    // No extras, one wide line and three short lines: the width has to follow the text while the
    // height stays the same.
    for (auto lines : {std::vector<std::string>{}, std::vector<std::string>{"a much longer line of extra text"},
                       std::vector<std::string>{"one", "two", "three"}}) {
        about->setAncillaryInfoList(lines);
        QLabel* info = about->infoField();
        EXPECT_EQ(about->contentView()->height(), 232);
        // The text starts at 232, which is the 192 pixel icon with 20 on either side; the other 20
        // of the 252 are the margin to the right of the text.
        EXPECT_EQ(about->contentView()->width(), 252 + info->width());
        EXPECT_EQ(info->x(), 232);
        // One pixel of slack covers rounding: a label 101 high leaves 131, and half of that may
        // come out as 65 or 66.
        EXPECT_LE(std::abs(info->y() - (232 - info->height()) / 2), 1) << "centred vertically";
        EXPECT_EQ(about->window()->size(), about->contentView()->size());
    }
    auto* view = dynamic_cast<KTAboutBackgroundView*>(about->contentView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->imageRect(), QRect(20, 20, 192, 192));
    EXPECT_EQ(view->gradientAngle(), -90);
}

TEST_F(AboutTest, AnUnchangedAngleIsKeptAndOtherViewsIgnoreTheBackground)
{
    auto about = KTAboutController::create();
    auto* view = dynamic_cast<KTAboutBackgroundView*>(about->contentView());
    const KTGradient g = KTGradient::gradientWithStartingColor(Qt::red, Qt::blue);
    about->setGradient(g, 135);
    EXPECT_EQ(view->gradientAngle(), 135);
    about->setGradient(g);
    EXPECT_EQ(view->gradientAngle(), 135) << "an angle of 0 keeps the one before";
    EXPECT_EQ(view->gradient(), g);

    // A plain QWidget has no gradient or background colour to receive, so both setters must pass
    // over it. A factory that returns null gives no controller at all.
    auto plain = KTAboutController::initWithViewClass([] { return new QWidget; });
    ASSERT_TRUE(plain);
    plain->setGradient(g, 45); // nothing to set: no failure either
    plain->setBackgroundColor(Qt::green);
    EXPECT_EQ(KTAboutController::initWithViewClass([]() -> QWidget* { return nullptr; }), nullptr);
}

TEST_F(AboutTest, ShowingIsLaterThanTheCallAndCentresUntilThen)
{
    auto about = KTAboutController::create();
    // The call only schedules the showing; the window appears once the event loop runs, which is
    // why both checks before processEvents expect false.
    about->showWindow();
    EXPECT_FALSE(about->window()->isVisible());
    EXPECT_FALSE(about->hasBeenVisible());
    QApplication::processEvents();
    EXPECT_TRUE(about->window()->isVisible());
    EXPECT_TRUE(about->hasBeenVisible());
    about->window()->move(10, 10);
    // A changed text lays the box out again. Before the first showing that would centre it anew,
    // so the moved position proves that centring has stopped.
    about->setAncillaryInfo(std::string("moved"));
    EXPECT_EQ(about->window()->pos(), QPoint(10, 10)) << "once shown, layouts keep the place";
}

TEST_F(AboutTest, TheIconTurnsOnceDrawnAndTheStillIconGoes)
{
    VLAboutBackgroundView view;
    // Taken at 192 pixels and ratio 1, the size of imageRect, whatever the screen's own ratio is.
    QImage still = QApplication::windowIcon().pixmap(QSize(192, 192), 1.0).toImage();
    still.setDevicePixelRatio(1.0);
    view.setIcon(still);
    view.resize(232, 232);
    EXPECT_EQ(view.animationView(), nullptr);
    // grab() paints the widget without showing it, and this first paint is what creates the
    // animation.
    view.grab();
    ASSERT_NE(view.animationView(), nullptr);
    QWidget* first = view.animationView();
    EXPECT_FALSE(view.drawsIcon());
    view.grab();
    view.grab();
    EXPECT_EQ(view.animationView(), first) << "made once however often it is drawn";
    // Both turning copies are drawn within a single child widget, so a count of two would mean
    // that a later paint had made another.
    EXPECT_EQ(view.findChildren<QWidget*>().size(), 1);
    EXPECT_EQ(first->geometry(), view.imageRect());
    EXPECT_EQ(view.glowAnimation()->duration(), 30000);
    EXPECT_EQ(view.glowAnimation()->loopCount(), -1) << "without end";
    EXPECT_DOUBLE_EQ(view.glowAnimation()->endValue().toDouble(), -90.0) << "the glow turns clockwise";
    EXPECT_DOUBLE_EQ(view.frontAnimation()->endValue().toDouble(), 90.0);
    // 45 s is one whole loop of 30 s (-90) plus half of the next (-45), hence -135. A rotation
    // that began again with each loop would give -45.
    view.glowAnimation()->setCurrentTime(45000); // the second loop, half way
    EXPECT_DOUBLE_EQ(view.glowRotation(), -135.0) << "the turns add up";

    VLAboutBackgroundView bare;
    bare.resize(232, 232);
    bare.grab();
    EXPECT_EQ(bare.animationView(), nullptr) << "no icon, no animation";

    // At 64 pixels everything is a quarter of its size: (32, 3) lies just above the disc, and (32,
    // 32) is 128 in the full icon, inside the white bar.
    const QImage icon = QApplication::windowIcon().pixmap(QSize(64, 64), 1.0).toImage();
    const QImage glow = VLAboutBackgroundView::glowImage(icon);
    ASSERT_EQ(glow.size(), icon.size());
    // The glow is softer at the edge of a shape and no darker inside it.
    EXPECT_LT(qAlpha(glow.pixel(32, 3)), 255);
    // The icon is white here, so its blue is 255 and the glow must reach 255 as well.
    EXPECT_GE(qBlue(glow.pixel(32, 32)), qBlue(icon.convertToFormat(QImage::Format_ARGB32_Premultiplied).pixel(32, 32)));
}

// Builds a theme whose two variants differ in their gradient. The foreground colour is set on the
// light variant, the one in force when the box is made.
std::shared_ptr<KTUITheme> themeWithGradients(const KTGradient& light, const KTGradient& dark)
{
    auto theme = KTUITheme::create();
    theme->light()->setForegroundColor(KTColor(QColor(250, 250, 240)));
    theme->light()->setObjectForKeyedSubscript(QVariant::fromValue(light), VL4UIContentAlternateFillGradientKey);
    theme->dark();
    theme->dark()->setObjectForKeyedSubscript(QVariant::fromValue(dark), VL4UIContentAlternateFillGradientKey);
    return theme;
}

TEST_F(AboutTest, OneBoxAtATimeWithTheThemesColoursFollowingTheAppearance)
{
    const KTGradient light = KTGradient::gradientWithStartingColor(QColor(200, 220, 255), QColor(90, 120, 200));
    const KTGradient dark = KTGradient::gradientWithStartingColor(QColor(20, 20, 40), QColor(60, 60, 90));
    auto theme = themeWithGradients(light, dark);
    // The lambda holds its own reference to the theme, which keeps it alive until TearDown clears
    // the provider.
    VLAboutController::setPresentationThemeProvider([theme] { return theme; });

    // Fixes the appearance before the box is made, so the desktop's own setting can't decide which
    // gradient it starts with.
    velmora_test::ScopedPalette lightPalette(false);
    VLAboutController::sharedController()->showWindow();
    QApplication::processEvents();
    auto box = VLAboutController::currentAboutController();
    ASSERT_TRUE(box);
    EXPECT_TRUE(box->window()->isVisible());
    VLAboutController::sharedController()->showWindow();
    QApplication::processEvents();
    EXPECT_EQ(VLAboutController::currentAboutController(), box) << "a second call keeps the one box";
    // Counts the windows themselves, since a second box could be on screen without
    // currentAboutController reporting it.
    int aboutWindows = 0;
    for (QWidget* w : QApplication::topLevelWidgets())
        aboutWindows += w->isVisible() && w->objectName() == "KTAboutWindow";
    EXPECT_EQ(aboutWindows, 1);

    auto* view = dynamic_cast<VLAboutBackgroundView*>(box->contentView());
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view->gradient(), light);
    EXPECT_EQ(view->gradientAngle(), 135);
    EXPECT_EQ(box->infoField()->palette().color(QPalette::WindowText), QColor(250, 250, 240));
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(box->window())->text(QAccessible::Name).isEmpty());
    // The callback sets the gradient again for the appearance in force at that moment, so a
    // picture doesn't depend on the monitor having run.
    velmora_test::saveScreenshots(*box->window(), "support", "about-box", [&] {
        if (auto g = VLAboutController::themeGradient())
            box->setGradient(*g, 135);
    });

    {
        // The dark palette lasts until the end of this block, and the box stays open throughout,
        // so the same view has to change its gradient.
        velmora_test::ScopedPalette darkPalette(true); // the monitor sees the palette change
        QApplication::processEvents();
        EXPECT_EQ(view->gradient(), dark) << "the dark appearance's gradient";
        EXPECT_EQ(view->gradientAngle(), 135);
        EXPECT_EQ(box->infoField()->palette().color(QPalette::WindowText), QColor(250, 250, 240))
            << "the text colour stays";
    }
    // Lets the return to the light palette be handled before the box closes.
    QApplication::processEvents();

    box->window()->close();
    QApplication::processEvents();
    EXPECT_EQ(VLAboutController::currentAboutController(), nullptr);
    VLAboutController::sharedController()->showWindow();
    QApplication::processEvents();
    // The test still holds the closed controller in box, so the new one can't be given the same
    // address and the comparison below means what it says.
    auto fresh = VLAboutController::currentAboutController();
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh, box) << "closed and shown again: a new box";
}

} // namespace
