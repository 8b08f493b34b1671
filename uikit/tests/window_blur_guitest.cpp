// The blurred backdrop: a still, blurred picture of the window over all of
// it, faded in and out.
#include "uikit/window_blur.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPainter>
#include <QPointer>

#include "platform/qt/tests/support/qt_test_application.h"
#include "uikit/tests/support/kit_test_support.h"

namespace {

// Black on the left half, white on the right.
class Halves : public QWidget {
protected:
    // The white part takes the width that is left after the division, so an odd width has no
    // unpainted column: 81 splits into 40 and 41.
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(QRect(0, 0, width() / 2, height()), Qt::black);
        p.fillRect(QRect(width() / 2, 0, width() - width() / 2, height()), Qt::white);
    }
};

TEST(WindowBlur, TheBackdropIsABlurredStillOfTheWholeWindow)
{
    velmora_test::testApplication();
    Halves window;
    window.resize(80, 40);
    window.show();
    // The window is shown first so that there is something to picture. The backdrop becomes its
    // child, so Qt deletes it together with the window and the test must not.
    QLabel* backdrop = NSWindow::gaussianBlurForWindow(&window);
    ASSERT_TRUE(backdrop);
    EXPECT_EQ(backdrop->parentWidget(), &window);
    EXPECT_EQ(backdrop->geometry(), window.rect());
    EXPECT_TRUE(backdrop->isHidden()) << "the caller shows it";
    const QImage picture = backdrop->pixmap().toImage();
    ASSERT_FALSE(picture.isNull());
    // pixelColor() counts device pixels while the window is measured in points. At a ratio of 2,
    // the point x = 40 is pixel 80.
    const int ratio = static_cast<int>(picture.devicePixelRatio());
    const int mid = picture.height() / 2;
    // The border between the halves, 80 / 2 = 40. Unblurred, this pixel would be plain black or
    // white, so a lightness between the limits proves the blur.
    const QColor edge = picture.pixelColor(40 * ratio, mid);
    EXPECT_GT(edge.lightness(), 40) << "the sharp edge is soft now";
    EXPECT_LT(edge.lightness(), 215);
    // This sample and the next lie 35 points from the border, too far for the blur to mix in the
    // other colour.
    EXPECT_LT(picture.pixelColor(5 * ratio, mid).lightness(), 30) << "far from the edge the colours stay";
    EXPECT_GT(picture.pixelColor(75 * ratio, mid).lightness(), 225);
    // Later changes of the window do not reach it.
    window.resize(120, 40);
    // The backdrop is a still and doesn't follow its window, so a caller that lets the window
    // resize meanwhile gets an uncovered strip, here 40 points wide.
    EXPECT_EQ(backdrop->geometry().size(), QSize(80, 40));
}

TEST(WindowBlur, APictureOfRatioTwoIsBlurredInPlaceAndAtItsSize)
{
    velmora_test::testApplication();
    // 80 x 80 pixels (40 x 40 points), white in the middle 40 x 40 pixels.
    QImage picture(80, 80, QImage::Format_ARGB32_Premultiplied);
    picture.fill(Qt::transparent);
    // The temporary painter ends with this statement. The ratio is set only afterwards, so the
    // rectangle is still given in pixels.
    QPainter(&picture).fillRect(QRect(20, 20, 40, 40), Qt::white);
    picture.setDevicePixelRatio(2);
    const QImage blurred = KTGaussianBlurredImage(picture, 1.0);
    EXPECT_EQ(blurred.size(), picture.size());
    EXPECT_DOUBLE_EQ(blurred.devicePixelRatio(), 2.0);
    // The square covers pixels 20 to 59, and these points lie at least 11 pixels inside it. The
    // two off-centre ones would catch a result that is shifted or drawn at another scale.
    for (const QPoint inside : {QPoint(40, 40), QPoint(48, 32), QPoint(32, 48)})
        EXPECT_GE(qAlpha(blurred.pixel(inside)), 250) << inside.x() << "," << inside.y();
    // The nearest of these, (12, 12), is 8 pixels from the square in both directions, so a blur
    // this small must leave it fully transparent.
    for (const QPoint outside : {QPoint(5, 5), QPoint(74, 40), QPoint(12, 12)})
        EXPECT_EQ(qAlpha(blurred.pixel(outside)), 0) << outside.x() << "," << outside.y();
}

TEST(WindowBlur, TheBackdropFadesInAndFadesOutOfExistence)
{
    velmora_test::testApplication();
    // Animation time moves only through advanceBy(), which makes the opacities below independent
    // of the speed of the machine.
    velmora_test::ManualAnimationClock clock;
    Halves window;
    window.resize(60, 30);
    window.show();
    // The label deletes itself after fading out. QPointer turns null when that happens, where a
    // plain pointer would dangle.
    QPointer<QLabel> backdrop = NSWindow::staticGaussianBlurForWindow(&window);
    KTFadeInBlur(backdrop);
    EXPECT_TRUE(backdrop->isVisible());
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(backdrop->graphicsEffect());
    ASSERT_TRUE(effect);
    // The label is visible at once but fully transparent, so it doesn't flash before the first
    // step of the animation.
    EXPECT_NEAR(effect->opacity(), 0, 1e-9);
    clock.advanceBy(100);
    EXPECT_GT(effect->opacity(), 0.1);
    EXPECT_LT(effect->opacity(), 0.9);
    clock.advanceBy(200);
    // 100 + 200 = 300 on the clock is enough to finish the fade, while after the first 100 it was
    // still under way.
    EXPECT_NEAR(effect->opacity(), 1, 1e-9);
    KTFadeOutBlur(backdrop);
    clock.advanceBy(300);
    // A deferred deletion waits for the event loop, which isn't running here, so the pending
    // delete events are delivered by hand.
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(backdrop.isNull());
}

} // namespace
