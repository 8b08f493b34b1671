/*
 * Takes a still picture of a widget, blurs it through an offscreen graphics scene and lays it over
 * the widget as a hidden label. The fades then drive one opacity effect kept on that label, and
 * fading out ends the label's life. A null window gives a null backdrop, which both fades accept.
 */
#include "uikit/window_blur.h"

#include <QGraphicsBlurEffect>
#include <QGraphicsOpacityEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QLabel>
#include <QPainter>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QWidget>

namespace {
constexpr double kBlurRadius = 5.0;
constexpr int kBackdropFadeMilliseconds = 200;
constexpr char kOpacityProperty[] = "opacity";
} // namespace

QImage KTGaussianBlurredImage(const QImage& image, double radius)
{
    if (image.isNull()) return image;
    const double ratio = image.devicePixelRatio();
    QGraphicsScene scene;
    // The scene works in the picture's pixels: a pixmap that kept the
    // picture's ratio would stand in a corner of it at 1/ratio of its size.
    QPixmap pixels = QPixmap::fromImage(image);
    pixels.setDevicePixelRatio(1);
    auto* item = new QGraphicsPixmapItem(pixels);
    auto* blur = new QGraphicsBlurEffect;
    // The radius comes in points but the scene counts pixels: 5 points at ratio 2 become 10
    // pixels.
    blur->setBlurRadius(radius * ratio);
    blur->setBlurHints(QGraphicsBlurEffect::QualityHint);
    item->setGraphicsEffect(blur);
    scene.addItem(item);
    QImage out(image.size(), QImage::Format_ARGB32_Premultiplied);
    out.fill(Qt::transparent);
    QPainter painter(&out);
    const QRectF area(0, 0, image.width(), image.height());
    // Equal target and source rectangles map one scene unit to one pixel and cut off blur that
    // spreads past the edges. The result gets its ratio only afterwards, as the painter would
    // otherwise scale by it.
    scene.render(&painter, area, area);
    painter.end();
    out.setDevicePixelRatio(ratio);
    return out;
}

namespace NSWindow {

QLabel* staticGaussianBlurForWindow(QWidget* window)
{
    if (!window) return nullptr;
    const QImage picture = window->grab().toImage();
    auto* backdrop = new QLabel(window);
    backdrop->setObjectName(QStringLiteral("blurBackdrop"));
    backdrop->setAccessibleName(QStringLiteral("Backdrop"));
    backdrop->setGeometry(window->rect());
    backdrop->setAlignment(Qt::AlignCenter);
    backdrop->setScaledContents(false);
    backdrop->setFrameShape(QFrame::NoFrame);
    backdrop->setPixmap(QPixmap::fromImage(KTGaussianBlurredImage(picture, kBlurRadius)));
    backdrop->hide();
    return backdrop;
}

QLabel* gaussianBlurForWindow(QWidget* window) { return staticGaussianBlurForWindow(window); }

} // namespace NSWindow

namespace {

QPropertyAnimation* fade(QLabel* backdrop, double from, double to)
{
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(backdrop->graphicsEffect());
    // A later fade reuses the effect, since setting a new one would delete the old one.
    if (!effect) {
        effect = new QGraphicsOpacityEffect(backdrop);
        backdrop->setGraphicsEffect(effect);
    }
    // Set before KTFadeInBlur() shows the label, so it does not flash at the effect's default
    // opacity.
    effect->setOpacity(from);
    auto* animation = new QPropertyAnimation(effect, kOpacityProperty, backdrop);
    animation->setStartValue(from);
    animation->setEndValue(to);
    animation->setDuration(kBackdropFadeMilliseconds);
    return animation;
}

} // namespace

void KTFadeInBlur(QLabel* backdrop)
{
    if (!backdrop) return;
    auto* animation = fade(backdrop, 0.0, 1.0);
    backdrop->show();
    backdrop->raise();
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void KTFadeOutBlur(QLabel* backdrop)
{
    if (!backdrop) return;
    auto* animation = fade(backdrop, 1.0, 0.0);
    // The animation is the label's child and is still emitting here, so the deletion waits for the
    // event loop.
    QObject::connect(animation, &QPropertyAnimation::finished, backdrop, [backdrop] { backdrop->deleteLater(); });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}
