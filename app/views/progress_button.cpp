/*
 * Paints a round push button with a progress ring and a fitted title, and reports its progress to
 * assistive technology. The setters store their value and ask for a repaint; paintEvent then works
 * out ring, image and title afresh from those fields, so no geometry is cached. Layout runs
 * inwards: outerSquare gives the ring, imageRect centres the image in it, and fittedTitle fits the
 * text into the image. The constructor registers the centre images first, because imageRect takes
 * its size from one of them. An unknown fraction needs setIndeterminate(true) before
 * startAnimation, which otherwise returns at once.
 */
#include "app/views/progress_button.h"

#include <QAccessible>
#include <QAccessibleValueInterface>
#include <QAccessibleWidget>
#include <QConicalGradient>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>
#include <QScreen>
#include <QVariantAnimation>

#include <cmath>
#include <limits>

#include "base/utilities.h"
#include "platform/qt/animation.h"
#include "uikit/extensions.h"
#include "uikit/image_manager.h"

namespace {

constexpr char kImageOn[] = "ProgressButtonBlueOn";
constexpr char kImageOff[] = "ProgressButtonBlueOff";
constexpr char kImageDisabled[] = "ProgressButtonDisabled";
// The drawn centre images: a disc this many points across, drawn at twice
// the resolution for screens of ratio 2.
constexpr int kCenterSide = 108;

// The "at the minimum" test: a comparison that involves a value that is
// not a number counts as being at the minimum.
bool atMinimum(double value, double minimum)
{
    // The explicit isnan test is needed because a plain comparison with not-a-number is false and
    // would count as being away from the minimum.
    const double d = std::fabs(value - minimum);
    return std::isnan(d) || d <= 0.0001;
}

// Draws in logical coordinates of 0 to 108 on a 216-pixel image. The ratio has to be set before
// the painter is opened, and the fill clears memory that QImage leaves uninitialised.
QImage drawnCenter(const QColor& inner, const QColor& outer, bool gloss)
{
    QImage image(kCenterSide * 2, kCenterSide * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // One unit of margin keeps the outline, half of whose width lies outside the disc, from being
    // cut off at the image's edge.
    const QRectF disc(1, 1, kCenterSide - 2, kCenterSide - 2);
    // The light spot sits about 19 units above the centre with a radius of about 67. The disc's
    // lowest point is about 72 away, so the bottom edge has the full outer colour.
    QRadialGradient body(disc.center() + QPointF(0, -kCenterSide * 0.18), kCenterSide * 0.62);
    body.setColorAt(0, inner);
    body.setColorAt(1, outer);
    p.setPen(QPen(QColor(0, 0, 0, 90), 1));
    p.setBrush(body);
    p.drawEllipse(disc);
    if (gloss) {
        // Both ends share the same x, so the shine fades straight down and is clear from the
        // disc's middle, y = 54. The ellipse it fills ends near y = 59, so its lower edge does not
        // show.
        QLinearGradient shine(disc.topLeft(), QPointF(disc.left(), disc.center().y()));
        shine.setColorAt(0, QColor(255, 255, 255, 110));
        shine.setColorAt(1, QColor(255, 255, 255, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(shine);
        p.drawEllipse(disc.adjusted(12, 4, -12, -disc.height() * 0.45));
    }
    return image;
}

QImage centerImage(const char* name)
{
    return VLImageManager::imageWithResourceNamed(name);
}

// The button as assistive technology sees it: a push button named by its
// title, whose value is the progress.
class ProgressButtonAccessible : public QAccessibleWidget, public QAccessibleValueInterface {
public:
    explicit ProgressButtonAccessible(VLProgressButton* button) : QAccessibleWidget(button, QAccessible::Button) {}

    VLProgressButton* button() const { return static_cast<VLProgressButton*>(widget()); }

    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast matters: with two base classes the value interface lies at another address than
        // the object, and the caller gets a bare void pointer.
        if (type == QAccessible::ValueInterface) return static_cast<QAccessibleValueInterface*>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Name) {
            // A name set explicitly on the widget wins over the title. The title is given as it
            // was set, not in the capitals that are drawn.
            const QString own = widget()->accessibleName();
            return own.isEmpty() ? button()->title() : own;
        }
        if (t == QAccessible::Value) {
            const QVariant v = currentValue();
            return v.isValid() ? QString::number(v.toDouble()) : QString();
        }
        return QAccessibleWidget::text(t);
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        // The widget base class knows nothing of buttons, so the pressed state is added here.
        s.pressed = button()->isDown();
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names = QAccessibleWidget::actionNames();
        if (widget()->isEnabled()) names.prepend(pressAction());
        return names;
    }
    void doAction(const QString& name) override
    {
        // Enabled is tested again although actionNames leaves the action out when disabled, since
        // a client may still hold a list it fetched earlier.
        if (name == pressAction() && widget()->isEnabled()) {
            button()->click();
            return;
        }
        QAccessibleWidget::doAction(name);
    }

    QVariant currentValue() const override
    {
        const VLProgressButton* b = button();
        // An invalid value means no progress to report. notifyAccessibleValue uses the same
        // condition, so the event and a later query agree.
        if (!b->drawsProgress() || b->isIndeterminate()) return {};
        return b->doubleValue();
    }
    // Progress is read-only for assistive technology, so a written value is dropped.
    void setCurrentValue(const QVariant&) override {}
    QVariant maximumValue() const override { return button()->maxValue(); }
    QVariant minimumValue() const override { return button()->minValue(); }
    QVariant minimumStepSize() const override { return 0.0; }
};

QAccessibleInterface* progressButtonFactory(const QString&, QObject* object)
{
    // Tests the object itself and ignores the class name, because the button declares no
    // meta-object of its own and Qt would report its base class. Null leaves the object to other
    // factories.
    if (auto* button = dynamic_cast<VLProgressButton*>(object)) return new ProgressButtonAccessible(button);
    return nullptr;
}

} // namespace

void VLProgressButton::registerCenterImages()
{
    // The static initialiser runs once per process, so further buttons neither register the images
    // again nor install a second factory.
    static const bool registered = [] {
        struct Drawn {
            const char* name;
            QColor inner, outer;
            bool gloss;
        } images[] = {
            {kImageOff, QColor(62, 150, 250), QColor(12, 62, 168), true},
            {kImageOn, QColor(120, 205, 255), QColor(30, 110, 220), true},
            {kImageDisabled, QColor(150, 154, 160), QColor(80, 84, 90), false},
        };
        for (const auto& d : images) {
            if (!VLImageManager::imageWithResourceNamed(d.name).isNull()) continue; // the bundle's own
            // The callable keeps its own copy of the colours, because the array is local to this
            // initialiser and is gone once it returns.
            const Drawn copy = d;
            VLImageManager::registerNamedImage(d.name,
                                               [copy] { return drawnCenter(copy.inner, copy.outer, copy.gloss); });
        }
        QAccessible::installFactory(progressButtonFactory);
        return true;
    }();
    (void)registered;
}

VLProgressButton::VLProgressButton(const QRect& frame, QWidget* parent) : QAbstractButton(parent)
{
    registerCenterImages();
    setGeometry(frame);
    setObjectName(QStringLiteral("progressButton"));
    // Strong focus takes both Tab and a click; without focus the Space key would not reach the
    // button.
    setFocusPolicy(Qt::StrongFocus);
    setCheckable(false);
    setAutoRepeat(false);
}

VLProgressButton::~VLProgressButton() = default;

QColor VLProgressButton::progressRingBackgroundColor() { return QColor(19, 37, 90); }
QColor VLProgressButton::progressRingForegroundColor() { return QColor(0, 255, 255); }

namespace {
// Qt's points per logical pixel on the screen (fonts are sized in points of
// 1/72 inch, the drawing in logical pixels).
double pointsPerPixel()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    // Without a screen, or with a resolution that is not positive, 96 dpi is assumed, which gives
    // 72 / 96 = 0.75 points per pixel.
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96;
    return 72.0 / (dpi > 0 ? dpi : 96);
}
} // namespace

double VLProgressButton::regularTitleSize()
{
    // Converts the system font's points to logical pixels, the unit of the sizes in this class:
    // 9.75 points at 96 dpi are 13. titleFont converts back.
    return KTSystemFontOfControlSize(KTControlSize::regular).pointSizeF() / pointsPerPixel();
}

QFont VLProgressButton::titleFont(double size)
{
    QFont font(QStringLiteral("Helvetica"));
    font.setPointSizeF((size > 0 ? size : regularTitleSize()) * pointsPerPixel());
    font.setWeight(QFont::Black);
    font.setBold(true);
    return font;
}

QSizeF VLProgressButton::measure(const QString& text, double size)
{
    const QFontMetricsF metrics(titleFont(size));
    // The huge rectangle keeps the text from being limited, and line feeds start new lines.
    // Rounding outwards to whole units, 40.2 to 41, means the result is not smaller than the text.
    return metrics.boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::AlignLeft | Qt::AlignTop, text).toAlignedRect().size();
}

void VLProgressButton::setTitle(const QString& title)
{
    titleText_ = title;
    redisplay();
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::NameChanged);
        QAccessible::updateAccessibility(&event);
    }
}

void VLProgressButton::redisplay() { update(); }

void VLProgressButton::notifyAccessibleValue()
{
    if (!QAccessible::isActive()) return;
    // Sends an invalid value when no progress is shown or it is unknown, so that a stale number is
    // not announced.
    QAccessibleValueChangeEvent event(this, drawsProgress() && !indeterminate_ ? QVariant(value_) : QVariant());
    QAccessible::updateAccessibility(&event);
}

void VLProgressButton::setStyle(std::uint64_t style)
{
    style_ = style;
    redisplay();
    // The style decides whether progress is shown at all, so changing it can make the accessible
    // value appear or vanish.
    notifyAccessibleValue();
}

void VLProgressButton::setIndeterminate(bool indeterminate)
{
    indeterminate_ = indeterminate;
    // Leaving the unknown state ends the animation, but entering it does not start one; the caller
    // does that, as setNormalizedValue shows.
    if (!indeterminate) stopAnimation();
    redisplay();
    notifyAccessibleValue();
}

void VLProgressButton::setDoubleValue(double value)
{
    value_ = value;
    redisplay();
    notifyAccessibleValue();
}

void VLProgressButton::setMinValue(double value)
{
    min_ = value;
    redisplay();
}

void VLProgressButton::setMaxValue(double value)
{
    max_ = value;
    redisplay();
}

double VLProgressButton::normalizedValue() const
{
    if (indeterminate_) return -1;
    // A value of 30 between 0 and 100 gives 0.3. With value, minimum and maximum all equal this is
    // 0 / 0, not a number, which sectorSweep turns into no sector.
    return (value_ - min_) / (max_ - min_);
}

void VLProgressButton::setNormalizedValue(double v)
{
    if (v >= 0) {
        // The unknown state has to end before the value is set, or the value's accessibility event
        // would carry no number.
        if (indeterminate_) setIndeterminate(false);
        setDoubleValue(min_ + (max_ - min_) * v);
    } else {
        // Not-a-number also lands here, since it fails the test for v >= 0. The state must be set
        // first because startAnimation checks it.
        setIndeterminate(true);
        startAnimation();
    }
}

bool VLProgressButton::isDisplayedWhenStopped() const
{
    // Three states: -1 means not set, so the style decides; 0 and 1 are an explicit choice that
    // outlasts style changes.
    if (displayedWhenStoppedSet_ >= 0) return displayedWhenStoppedSet_ == 1;
    return style_ == 0;
}

void VLProgressButton::setDisplayedWhenStopped(bool displayed)
{
    displayedWhenStoppedSet_ = displayed ? 1 : 0;
    redisplay();
}

void VLProgressButton::startAnimation()
{
    if (!indeterminate_ || animating_) return;
    // Set even when the duration is zero and no animation object is made, so that drawsProgress
    // still shows the ring, standing still.
    animating_ = true;
    // One pass of the animation is one turn's worth of steps; each step
    // that passes turns the ring by 10 degrees.
    const int duration = ns::animationDuration(36 * 0.03);
    if (duration > 0) {
        auto* animation = new QVariantAnimation(this);
        animation->setStartValue(0);
        animation->setEndValue(36);
        animation->setDuration(duration);
        animation->setLoopCount(-1);
        lastTick_ = 0;
        QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
            const int tick = v.toInt();
            int steps = tick - lastTick_;
            // A smaller tick means the loop has wrapped: from 34 to 1 is -33 + 36 = 3 steps. From
            // 36 to 0 gives no step, as both are the same position. Late frames catch up by
            // turning several steps at once.
            if (steps < 0) steps += 36;
            lastTick_ = tick;
            for (int i = 0; i < steps; ++i) rotate();
        });
        animation_ = animation;
        animation->start();
    }
    redisplay();
}

void VLProgressButton::stopAnimation()
{
    if (animation_) {
        animation_->stop();
        // Deferred deletion keeps the object alive until control is back in the event loop, so
        // stopping from within its own signal does not destroy it mid-call. The angle is kept, and
        // a new start goes on from there.
        animation_->deleteLater();
        animation_ = nullptr;
    }
    animating_ = false;
    redisplay();
}

void VLProgressButton::rotate()
{
    angle_ += 10;
    // From 45 the angle climbs to 355, and 365 becomes 0; after that it runs through multiples of
    // 10, with 360 itself kept.
    if (angle_ > 360) angle_ = 0;
    redisplay();
}

bool VLProgressButton::drawsProgress() const
{
    if (style_ == kNoProgress) return false;
    // The ring is hidden only when all three hold. With style 1 and a minimum of 0, a stopped
    // button shows nothing at value 0 but still shows a sector at 30.
    if (!isDisplayedWhenStopped() && !animating_ && atMinimum(value_, min_)) return false;
    return true;
}

std::optional<double> VLProgressButton::sectorSweep() const
{
    if (!drawsProgress() || indeterminate_) return std::nullopt;
    const double v = normalizedValue();
    if (std::isnan(v)) return std::nullopt;
    // A fraction of 0.3 gives 108 degrees.
    return v * 360;
}

QRectF VLProgressButton::outerSquare() const
{
    // A 2-point strip along the lower edge holds the disc's light edge.
    const QRectF r(0, 0, width(), height() - 2);
    // The lower bound of zero covers a button less than 2 high. At 128 by 128 the side is 126 and
    // the square starts at (1, 0); rounding down keeps it on whole coordinates.
    const double side = std::max(0.0, std::min(r.width(), r.height()));
    return QRectF(std::floor(r.left() + (r.width() - side) / 2), std::floor(r.top() + (r.height() - side) / 2), side,
                  side);
}

QRectF VLProgressButton::imageRect() const
{
    // The resting image sets the frame for every state, so neither image nor title moves on a
    // press. The drawn image, 108 across, lands at (10, 9) in a 128-square button; a missing one
    // gives an empty frame, in which no title fits.
    const QImage image = centerImage(kImageOff);
    const QSizeF size = image.isNull() ? QSizeF(0, 0) : image.deviceIndependentSize();
    const QRectF outer = outerSquare();
    return QRectF(std::floor(outer.left() + (outer.width() - size.width()) / 2),
                  std::floor(outer.top() + (outer.height() - size.height()) / 2), size.width(), size.height());
}

std::optional<double> VLProgressButton::fitString(const QString& text, const QSizeF& container,
                                                  std::optional<double> startingSize, QSizeF* finalSize)
{
    if (text.isEmpty()) return std::nullopt;
    double size = startingSize ? *startingSize : regularTitleSize();
    std::optional<double> fitted;
    QSizeF fittedSize;
    // Grows in quarter points while the text still fits (never below the
    // starting size); the limit only guards against a container that no
    // text ever fills.
    for (int step = 0; step < 4000; ++step) {
        const QSizeF bounds = measure(text, size);
        // Stops at the first size that is too large and keeps the one before: if 13.25 fits and
        // 13.5 does not, the result is 13.25. If the starting size fails, nothing has been stored.
        if (bounds.width() > container.width() || bounds.height() > container.height()) break;
        fitted = size;
        fittedSize = bounds;
        size += 0.25;
    }
    // Text that measures zero in width or height counts as not fitting.
    if (!fitted || fittedSize.isEmpty()) return std::nullopt;
    if (finalSize) *finalSize = fittedSize;
    return fitted;
}

std::optional<VLProgressButton::FittedTitle> VLProgressButton::fittedTitle() const
{
    if (titleText_.isEmpty()) return std::nullopt;
    // Capitals are made before measuring, because they are usually wider than the text as set.
    QString text = titleText_.toUpper();
    const QRectF image = imageRect();
    // Each round tries the text as it is, then broken at its spaces, and only then shortens it.
    // For an image 108 across the first try has 56 by 56 to fill from the regular size up, the
    // second 48 by 48 from size 9 up.
    for (;;) {
        const QRectF container = image.adjusted(26, 26, -26, -26);
        QSizeF size;
        if (auto fitted = fitString(text, container.size(), std::nullopt, &size)) {
            return FittedTitle{text, *fitted,
                               QRectF(std::floor(container.left() + (container.width() - size.width()) / 2),
                                      std::floor(container.top() + (container.height() - size.height()) / 2),
                                      size.width(), size.height())};
        }
        const QRectF narrower = image.adjusted(30, 30, -30, -30);
        QString lines = text;
        lines.replace(QLatin1Char(' '), QLatin1Char('\n'));
        if (auto fitted = fitString(lines, narrower.size(), 9.0, &size)) {
            return FittedTitle{lines, *fitted,
                               QRectF(std::floor(narrower.left() + (narrower.width() - size.width()) / 2),
                                      std::floor(narrower.top() + (narrower.height() - size.height()) / 2),
                                      size.width(), size.height())};
        }
        // Ends the loop: the shortening leads down to a lone ellipsis, and if that does not fit
        // either, the button is drawn without a title.
        if (text.size() < 2) {
            if (!text.isEmpty()) KTLogWarning("VLProgressButton: Can't fit %s", text.toUtf8().constData());
            return std::nullopt;
        }
        // One character shorter, ending in one ellipsis.
        if (text.endsWith(QChar(0x2026))) text.chop(1);
        // START becomes STAR…, then STA…, because an ellipsis from the round before is removed
        // first. The first cut keeps the length and each later one takes one off, so the loop
        // comes to an end.
        text.chop(1);
        text += QChar(0x2026);
    }
}

void VLProgressButton::changeEvent(QEvent* event)
{
    // The disabled state has its own centre image, so a change needs a repaint.
    if (event->type() == QEvent::EnabledChange) update();
    QAbstractButton::changeEvent(event);
}

void VLProgressButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF outer = outerSquare();

    // The black disc with its 2-point light edge below it.
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // Shifted down by 2, the white disc shows only as a thin crescent under the black one, in the
    // strip outerSquare leaves free.
    painter.drawEllipse(outer.translated(0, 2));
    painter.setBrush(Qt::black);
    painter.drawEllipse(outer);

    const QRectF ring = ringRect();
    painter.setBrush(progressRingBackgroundColor());
    painter.drawEllipse(ring);

    if (drawsProgress()) {
        if (indeterminate_) {
            // Cyan fading to nothing half-way round and back to cyan, turned
            // clockwise by the angle.
            QConicalGradient conic(outer.center(), -angle_);
            const QColor cyan = progressRingForegroundColor();
            conic.setColorAt(0, cyan);
            conic.setColorAt(0.5, Qt::transparent);
            // The last colour equals the first, so no seam shows where the gradient closes.
            conic.setColorAt(1, cyan);
            QPainterPath circle;
            circle.addEllipse(ring);
            painter.fillPath(circle, conic);
        } else if (const auto sweep = sectorSweep()) {
            QPainterPath sector;
            sector.moveTo(ring.center());
            // Qt counts angles counter-clockwise from three o'clock, so 90 is twelve o'clock and a
            // negative sweep runs clockwise. The arc joins itself to the centre by a line, which
            // makes a wedge.
            sector.arcTo(ring, 90, -*sweep);
            sector.closeSubpath();
            painter.fillPath(sector, progressRingForegroundColor());
        }
    }

    // Covers the middle of the wedge or gradient, leaving a ring 5 wide; it therefore has to come
    // after the progress.
    painter.setBrush(progressRingBackgroundColor());
    painter.drawEllipse(ring.adjusted(5, 5, -5, -5));

    const bool highlighted = isDown();
    // Disabled is tested first and wins over pressed.
    const QImage image = centerImage(!isEnabled() ? kImageDisabled : highlighted ? kImageOn : kImageOff);
    const QRectF imageFrame = imageRect();
    const auto title = fittedTitle();

    // Image and title are drawn into a layer of their own, so that a press
    // darkens them by half where they are opaque.
    const qreal ratio = devicePixelRatioF();
    // The layer is sized in device pixels and then given the ratio, so drawing stays sharp while
    // the coordinates remain logical.
    QImage layer((size() * ratio), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(ratio);
    layer.fill(Qt::transparent);
    {
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        if (!image.isNull()) p.drawImage(imageFrame, image);
        if (title) {
            p.setFont(titleFont(title->size));
            // A soft shadow under the white capitals.
            p.setPen(QColor(0, 0, 0, 150));
            p.drawText(title->rect.translated(0, 2), Qt::AlignCenter, title->text);
            p.setPen(Qt::white);
            p.drawText(title->rect, Qt::AlignCenter, title->text);
        }
        if (highlighted) {
            // This mode paints only where the layer already has content. Done straight on the
            // widget, the half-black rectangle would also darken the ring around the image.
            p.setCompositionMode(QPainter::CompositionMode_SourceAtop);
            p.fillRect(imageFrame, QColor(0, 0, 0, 128));
        }
    }
    painter.drawImage(QPointF(0, 0), layer);

    if (hasFocus()) {
        painter.setBrush(Qt::NoBrush);
        painter.setPen(QPen(palette().color(QPalette::Highlight), 2));
        // Drawn last so that nothing covers it; the inset of 1 keeps the 2-wide line inside the
        // outer disc.
        painter.drawEllipse(outer.adjusted(1, 1, -1, -1));
    }
}
