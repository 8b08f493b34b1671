/*
 * Draws a speedometer dial with two needles that turn smoothly to their values. A setter stores
 * its value and starts a zero-length timer; when that fires, updateNeedle works out the angle and
 * animate changes it over time, asking for a repaint at each change. paintEvent only reads the
 * resulting state. Angles are in radians and count counter-clockwise, and the scale runs 270°
 * clockwise from six o'clock to three o'clock. The tick marks are kept as a ready path and must be
 * rebuilt whenever the number of units or the inter-unit marks change.
 */
#include "uikit/speedometer_view.h"

#include <QEvent>
#include <QFile>
#include <QLocale>
#include <QPainter>
#include <QResizeEvent>
#include <QSvgRenderer>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

#include "base/exception.h"
#include "platform/foundation/bundle.h"
#include "uikit/extensions.h"
#include "uikit/image_manager.h"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr double kStep = 0.9 * kPi; // the longest turn one animation step makes
constexpr int kSecondNeedleFadeMilliseconds = 250;

std::string missingResourceReason()
{
    char reason[32];
    std::snprintf(reason, sizeof reason, "nil @ %d!", 547);
    return reason;
}

// Gives nullopt both without a resource bundle and without the named file. The artwork constructor
// turns that into an exception, whereas the view simply goes without its texture.
std::optional<std::string> resourcePath(const std::string& name, const std::string& type)
{
    const auto bundle = VLImageManager::resourceBundle();
    if (!bundle) return std::nullopt;
    return bundle->pathForResource(name, type);
}

double degrees(double radians) { return radians * 180.0 / kPi; }

} // namespace

// --- the artwork ------------------------------------------------------------------

KTSpeedometerPDFDrawDelegate::KTSpeedometerPDFDrawDelegate(const std::string& name)
{
    const auto path = resourcePath(name, "svg");
    if (path) document_ = std::make_unique<QSvgRenderer>(QString::fromStdString(*path));
    // Throws unless the artwork was loaded and parsed, so the drawing methods can use document_
    // without a null check. The view builds three of these in its initialiser list, so one missing
    // file makes the construction of the view fail.
    if (!document_ || !document_->isValid()) throw KTInvalidArgumentException(missingResourceReason());
}

KTSpeedometerPDFDrawDelegate::~KTSpeedometerPDFDrawDelegate() = default;

// Scales by height alone and keeps the artwork's proportions from the left edge: a view box of 400
// by 10 drawn into a height of 5 comes out 200 wide, whatever the width of rect.
void KTSpeedometerPDFDrawDelegate::drawLayer(QPainter& painter, const QRectF& rect) const
{
    const QRectF box = document_->viewBoxF();
    if (box.height() <= 0) return;
    const double scale = rect.height() / box.height();
    document_->render(&painter, QRectF(rect.topLeft(), QSizeF(box.width() * scale, rect.height())));
}

// Fills the whole of rect, changing the artwork's proportions if they differ.
void KTSpeedometerPDFDrawDelegate::drawStretched(QPainter& painter, const QRectF& rect) const
{
    document_->render(&painter, rect);
}

// --- the view ------------------------------------------------------------------------

KTSpeedometerView::KTSpeedometerView(const QRect& frame, QWidget* parent)
    : QWidget(parent),
      dial_("KTSpeedometerDial"),
      needle_("KTSpeedometerNeedle"),
      shortNeedle_("KTSpeedometerNeedleShort"),
      ticks_(tickPath(5, true)),
      needleColor_(QColor::fromRgbF(0, 0.75f, 0)),
      needle2Color_(QColor::fromRgbF(0.75f, 0, 0)),
      needleAngle_(kPi / 2),
      secondNeedleAngle_(kPi / 2)
{
    KTInstallAccessibleFactory();
    setObjectName(QStringLiteral("speedometer"));
    setAccessibleName(QStringLiteral("Speed"));
    setGeometry(frame);
    if (const auto path = resourcePath("KTCarbonFiber", "png")) texture_ = QImage(QString::fromStdString(*path));
    for (QTimer* timer : {&needleTimer_, &secondNeedleTimer_}) {
        timer->setSingleShot(true);
        // An interval of 0 fires on the next pass of the event loop, so several setter calls in a
        // row lead to one update per needle.
        timer->setInterval(0);
    }
    QObject::connect(&needleTimer_, &QTimer::timeout, this, [this] { updateNeedle(Needle::main); });
    QObject::connect(&secondNeedleTimer_, &QTimer::timeout, this, [this] { updateNeedle(Needle::second); });
}

KTSpeedometerView::~KTSpeedometerView() = default;

// Maps the minimum to π/2 and the maximum to -π, a turn of 270°. On a scale from 0 to 100, the
// value 50 gives π/2 - 3π/4 = -π/4. Values outside the limits give angles beyond the scale, so
// callers clamp or test first.
double KTSpeedometerView::angleForValue(double value) const
{
    if (max_ == min_) return kPi / 2; // an empty scale: the needle rests at the minimum
    return (min_ - value) * (3 * kPi / 2) / (max_ - min_) + kPi / 2;
}

void KTSpeedometerView::setDoubleValue(double value)
{
    // Raises to the minimum first and then lowers to the maximum, so the maximum wins if the
    // limits are crossed. The accessibility notice below reports the clamped value.
    value_ = std::min(std::max(value, min_), max_);
    KTNotifyAccessibleValueChange(this, value_);
    requestUpdate(Needle::main);
}

// This value is stored unclamped: outside the limits the second needle fades out instead of
// resting at an end of the scale.
void KTSpeedometerView::setSecondaryDoubleValue(double value)
{
    secondaryValue_ = value;
    const double target = (min_ <= value && value <= max_) ? 1.0 : 0.0;
    // Compares with the opacity being aimed at, not the present one, so repeated values do not
    // restart a fade that is under way.
    if (target != secondNeedleTargetOpacity_) fadeSecondNeedle(target);
    requestUpdate(Needle::second);
}

void KTSpeedometerView::setMinValue(double value)
{
    min_ = value;
    // Both angles depend on both limits, so each needle has to be aimed again; the repaint renews
    // the scale numbers.
    requestUpdate(Needle::main);
    requestUpdate(Needle::second);
    update();
}

void KTSpeedometerView::setMaxValue(double value)
{
    max_ = value;
    requestUpdate(Needle::main);
    requestUpdate(Needle::second);
    update();
}

void KTSpeedometerView::setNumberOfUnits(std::uint64_t units)
{
    if (units == 0) units = 1; // the scale divides by it
    // Compared after 0 has been raised to 1, so asking for 0 units on a scale of 1 changes
    // nothing.
    if (units == units_) return;
    units_ = units;
    ticks_ = tickPath(units_, interUnitMarks_);
    update();
}

void KTSpeedometerView::setDisplayInterUnitMarks(bool display)
{
    interUnitMarks_ = display;
    ticks_ = tickPath(units_, interUnitMarks_);
    update();
}

void KTSpeedometerView::setUnitLabel(const QString& label)
{
    if (label == unitLabel_) return;
    unitLabel_ = label;
    update();
}

void KTSpeedometerView::setDecimals(std::uint64_t decimals) { decimals_ = decimals; }

void KTSpeedometerView::setTexture(const QImage& texture) { texture_ = texture; }

void KTSpeedometerView::setSecondaryLabel(const QString& text)
{
    labels_[0] = text;
    update();
}

void KTSpeedometerView::setTertiaryLabel(const QString& text)
{
    labels_[1] = text;
    update();
}

void KTSpeedometerView::setSecondaryUnitLabel(const QString& text)
{
    labels_[2] = text;
    update();
}

void KTSpeedometerView::setTertiaryUnitLabel(const QString& text)
{
    labels_[3] = text;
    update();
}

void KTSpeedometerView::setNeedleColor(const QColor& colour)
{
    needleColor_ = colour;
    update();
}

void KTSpeedometerView::setNeedle2Color(const QColor& colour)
{
    needle2Color_ = colour;
    update();
}

QString KTSpeedometerView::accessibleValueText() const
{
    // Rounds to two decimals and drops trailing zeros in the user's number format: 12.3456 gives
    // 12.35 and 12.50 gives 12.5 where the decimal sign is a point.
    const QString number = QLocale().toString(std::round(value_ * 100) / 100, 'f', QLocale::FloatingPointShortest);
    return unitLabel_.isEmpty() ? number : number + QLatin1Char(' ') + unitLabel_;
}

// --- needles ---

void KTSpeedometerView::requestUpdate(Needle needle)
{
    QTimer& timer = needle == Needle::main ? needleTimer_ : secondNeedleTimer_;
    if (timer.isActive()) return; // the next pass animates once, to the latest value
    timer.start();
}

// Reads the values when the timer fires, not when it was started, so the latest one counts. A
// second value outside the limits leaves that needle at its last angle while it fades.
void KTSpeedometerView::updateNeedle(Needle needle)
{
    KTCatchingExceptions("-[KTSpeedometerView updateValueNeedleTimed:]", __LINE__, [&] {
        if (needle == Needle::main) {
            animate(Needle::main, angleForValue(value_));
        } else if (min_ <= secondaryValue_ && secondaryValue_ <= max_) {
            animate(Needle::second, angleForValue(secondaryValue_));
        }
    });
}

// Turns a needle from where it stands to target. Less than kStep (162°) is one eased turn lasting
// duration_ seconds. Anything longer begins with a linear step of 162° in a proportionally shorter
// time, and its end calls animate again for the rest. With duration_ at 1, a full sweep of 270°
// takes 1000 * 0.9 / 1.5 = 600 ms for the first step, and the remaining 108° then take 1000 ms.
void KTSpeedometerView::animate(Needle needle, double target)
{
    QPointer<QVariantAnimation>& running = needle == Needle::main ? needleAnimation_ : secondNeedleAnimation_;
    double& angle = needle == Needle::main ? needleAngle_ : secondNeedleAngle_;
    if (running) {
        // Disconnected before it is stopped, so that the old animation can neither move the angle
        // nor start another step while it is being replaced.
        running->disconnect(this);
        running->stop(); // deletes it
    }
    // The angle last shown is the starting point, so a new value arriving in mid-turn causes no
    // jump.
    const double current = angle;
    const double d = target - current;
    const double milliseconds = duration_ * 1000 * (std::abs(d) >= kStep ? kStep / std::abs(d) : 1.0);
    if (std::lround(milliseconds) <= 0) {
        // No time to turn in: the needle stands at its value now. (A step
        // of no length ends within its own start, which starts the next
        // step the same way, without end.)
        running.clear();
        angle = target;
        update();
        return;
    }
    auto* animation = new QVariantAnimation(this);
    animation->setStartValue(current);
    if (std::abs(d) >= kStep) {
        // A long sweep turns in steps, so each turns the right way round;
        // the next step aims at the value current when this one ends.
        animation->setEndValue(current + (d >= 0 ? kStep : -kStep));
        animation->setDuration(static_cast<int>(std::lround(milliseconds)));
        animation->setEasingCurve(QEasingCurve::Linear);
        QObject::connect(animation, &QVariantAnimation::finished, this, [this, needle] {
            KTCatchingExceptions("-[KTSpeedometerView animateLayer:toAngle:]", __LINE__, [&] {
                // Aims afresh from the stored value rather than the old target. The second needle
                // stops here if its value has left the limits in the meantime.
                if (needle == Needle::main)
                    animate(Needle::main, angleForValue(value_));
                else if (min_ <= secondaryValue_ && secondaryValue_ <= max_)
                    animate(Needle::second, angleForValue(secondaryValue_));
            });
        });
    } else {
        animation->setEndValue(target);
        animation->setDuration(static_cast<int>(std::lround(milliseconds)));
        animation->setEasingCurve(QEasingCurve::OutCubic);
    }
    QObject::connect(animation, &QVariantAnimation::valueChanged, this, [this, needle](const QVariant& v) {
        (needle == Needle::main ? needleAngle_ : secondNeedleAngle_) = v.toDouble();
        update();
    });
    // Recorded before the start, so that whatever start() sets off at once already finds this
    // animation as the running one.
    running = animation;
    ++animationsStarted_;
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

// Starts from the opacity reached so far, so a fade reversed at 0.4 goes back from 0.4. The fade
// has its own fixed length; duration_ only decides whether there is one at all.
void KTSpeedometerView::fadeSecondNeedle(double opacity)
{
    // setSecondaryDoubleValue compares against this, so it has to be set on the path without
    // animation too.
    secondNeedleTargetOpacity_ = opacity;
    if (fade_) fade_->stop();
    if (std::lround(duration_ * 1000) <= 0) {
        // Without animation the needle shows and hides at once.
        fade_.clear();
        secondNeedleOpacity_ = opacity;
        update();
        return;
    }
    auto* fade = new QVariantAnimation(this);
    fade->setStartValue(secondNeedleOpacity_);
    fade->setEndValue(opacity);
    fade->setDuration(kSecondNeedleFadeMilliseconds);
    QObject::connect(fade, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        secondNeedleOpacity_ = v.toDouble();
        update();
    });
    fade_ = fade;
    fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void KTSpeedometerView::changeEvent(QEvent* event)
{
    // Taken out of its window: nothing more to turn.
    if (event->type() == QEvent::ParentChange && !parentWidget()) {
        needleTimer_.stop();
        secondNeedleTimer_.stop();
    }
    QWidget::changeEvent(event);
}

void KTSpeedometerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    update();
}

// --- drawing ---

QPainterPath KTSpeedometerView::tickPath(std::uint64_t units, bool marks)
{
    if (units == 0) units = 1;
    const auto rotated = [](const QPainterPath& shape, double turns) {
        QTransform t;
        // Qt applies the last call first: the shape's centre moves to the origin, the shape is
        // turned and then moved back.
        t.translate(50, 50);
        t.rotate(270.0 * turns); // clockwise on the screen
        t.translate(-50, -50);
        return t.map(shape);
    };
    QPainterPath tick, dot, path;
    tick.addRect(QRectF(49.7, 86.1, 0.6, 7.0)); // at six o'clock, just inside the rim
    dot.addEllipse(QRectF(49.6, 91.2, 0.8, 0.8));
    // Divides the scale into about 50 parts by whole-number division: 5 units get 9 dots between
    // ticks and 10 units get 4. From 26 units on, k is below 2 and there are no dots.
    const std::uint64_t k = 50 / units;
    for (std::uint64_t i = 0; i < units; ++i) {
        if (k >= 2 && marks)
            for (std::uint64_t j = 1; j < k; ++j)
                path.addPath(rotated(dot, (static_cast<double>(i) + static_cast<double>(j) / static_cast<double>(k)) /
                                              static_cast<double>(units)));
        path.addPath(rotated(tick, static_cast<double>(i) / static_cast<double>(units)));
    }
    path.addPath(rotated(tick, 1.0));
    return path;
}

// Gives one number more than there are units, as both ends are labelled: 0 to 100 in 5 units gives
// 0, 20, 40, 60, 80, 100. The order matters, since paintEvent places them by turning one unit at a
// time.
QStringList KTSpeedometerView::scaleNumbers() const
{
    QStringList numbers;
    for (std::uint64_t i = 0; i <= units_; ++i) {
        const double v = min_ + static_cast<double>(i) * (max_ - min_) / static_cast<double>(units_);
        // The limit of 15 also keeps a huge count of decimals from overflowing the int.
        numbers << QString::number(v, 'f', static_cast<int>(std::min<std::uint64_t>(decimals_, 15)));
    }
    return numbers;
}

QImage KTSpeedometerView::scaledImageByPreservingAspectInRect(const QImage& image, const QSizeF& size)
{
    const double ew = image.width(), eh = image.height();
    const double W = size.width(), H = size.height();
    if (static_cast<unsigned>(ew) == static_cast<unsigned>(W) && static_cast<unsigned>(eh) == static_cast<unsigned>(H))
        return image;
    // Has to come before the divisions by width and height below.
    if (ew <= 0 || eh <= 0) return image;
    const double sx = W / ew, sy = H / eh;
    double s;
    // Each branch ends up with the smaller of the two scales, so the whole image fits. For 200 by
    // 100 into 50 by 50, sx is 0.25 and sy is 0.5; 50 is not below 100 * 0.25, so s is 0.25 and
    // the result is 50 by 25.
    if (ew > eh)
        s = H < eh * sx ? sy : sx;
    else if (eh > ew)
        s = W < ew * sy ? sx : sy;
    else
        s = std::min(sx, sy);
    return image.scaled(static_cast<int>(std::lround(ew * s)), static_cast<int>(std::lround(eh * s)),
                        Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
}

// The largest centred square: a view of 300 by 200 gives a side of 200 at x 50, y 0. All drawing
// is measured in fractions of this side.
QRectF KTSpeedometerView::dialSquare() const
{
    const double S = std::min(width(), height());
    return {(width() - S) * 0.5, (height() - S) * 0.5, S, S};
}

QImage KTSpeedometerView::needleImage(Needle needle, const QSizeF& size) const
{
    const double scale = devicePixelRatioF();
    // Sized in device pixels so that the needle stays sharp on dense screens, and at least 1 by 1
    // because a painter cannot draw on an empty image.
    QImage image(std::max(1, static_cast<int>(std::ceil(size.width() * scale))),
                 std::max(1, static_cast<int>(std::ceil(size.height() * scale))), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    (needle == Needle::main ? needle_ : shortNeedle_).drawLayer(painter, QRectF(QPointF(0, 0), size));
    // The neutral artwork takes the needle's colour where it is drawn.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(QRectF(QPointF(0, 0), size), needle == Needle::main ? needleColor_ : needle2Color_);
    return image;
}

void KTSpeedometerView::drawNeedle(QPainter& painter, Needle needle, const QRectF& square) const
{
    const double S = square.width();
    const QSizeF size(needle == Needle::main ? 0.92 * S : 0.61 * S, 0.0168 * S);
    painter.save();
    painter.translate(square.center());
    // The needle's angle counts counter-clockwise; Qt turns clockwise.
    painter.rotate(-degrees(needle == Needle::main ? needleAngle_ : secondNeedleAngle_));
    if (needle == Needle::second) painter.setOpacity(secondNeedleOpacity_);
    // The image is centred on the pivot, and its left end is the one that follows the scale: at
    // π/2 it points to six o'clock, at -π to three o'clock.
    painter.drawImage(QRectF(QPointF(-size.width() / 2, -size.height() / 2), size), needleImage(needle, size));
    painter.restore();
}

void KTSpeedometerView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF square = dialSquare();
    const double S = square.width();
    // An empty view has nothing to scale to.
    if (S <= 0) return;
    const double x0 = square.x(), y0 = square.y();

    // 1. The textured face, turned by 30°, darkened a little.
    if (!texture_.isNull()) {
        painter.save();
        QPainterPath face;
        face.addEllipse(QRectF(x0 + 0.005 * S, y0 + 0.005 * S, 0.99 * S, 0.99 * S));
        painter.setClipPath(face);
        // This inner save confines the rotation to the texture; the darkening below still needs
        // the round clip but not the turn.
        painter.save();
        painter.rotate(-30.0);
        // The rotation is about the widget's corner, not the dial's centre, so the tiled area
        // reaches far beyond the view on all sides to leave no corner bare.
        const double reach = 2 * (width() + height());
        painter.drawTiledPixmap(QRectF(-reach, -reach, 2 * reach, 2 * reach), QPixmap::fromImage(texture_));
        painter.restore();
        painter.fillRect(square, QColor(0, 0, 0, 26));
        painter.restore();
    }
    // 2. The dial's artwork over the square.
    dial_.drawStretched(painter, square);
    // 3. The ticks.
    painter.save();
    painter.translate(x0, y0);
    painter.scale(S / 100.0, S / 100.0);
    painter.fillPath(ticks_, QColor::fromRgbF(0.7f, 0.7f, 0.7f, 1.0f));
    painter.restore();
    // 4. The unit caption.
    QFont font = this->font();
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(0.074 * S))));
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(QRectF(x0 + 0.3 * S, y0 + 0.26 * S, 0.4 * S, 0.1 * S), Qt::AlignCenter, unitLabel_);
    // 5. The numbers: the first at six o'clock, each turned to face out.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(0.06 * S))));
    font.setKerning(false);
    painter.setFont(font);
    // The slot lies at the top of the dial. The half turn below brings it to six o'clock for the
    // first number.
    const QRectF slot(x0 + 0.35 * S, y0 + 0.14 * S, 0.3 * S, 0.07 * S);
    const QPointF centre = square.center();
    painter.save();
    painter.translate(centre);
    painter.rotate(180.0);
    painter.translate(-centre);
    const QStringList numbers = scaleNumbers();
    for (const QString& number : numbers) {
        painter.drawText(slot, Qt::AlignCenter, number);
        painter.translate(centre);
        // Each turn adds to the one before, so 5 units advance by 54° and the last number lands at
        // three o'clock. units_ must not be 0 here, which setNumberOfUnits ensures.
        painter.rotate(270.0 / static_cast<double>(units_));
        painter.translate(-centre);
    }
    painter.restore();
    // 6. The needles, the second under the main one.
    drawNeedle(painter, Needle::second, square);
    drawNeedle(painter, Needle::main, square);
    // 7. The readouts: value right-aligned, unit left-aligned, meeting at 0.7 S.
    font.setPixelSize(std::max(1, static_cast<int>(std::lround(0.055 * S))));
    painter.setFont(font);
    const double rows[2] = {y0 + 0.65 * S, y0 + 0.725 * S};
    const QColor unitColours[2] = {needleColor_, needle2Color_};
    // labels_ holds the two values at 0 and 1 and their units at 2 and 3, hence row + 2 for the
    // unit.
    for (int row = 0; row < 2; ++row) {
        const double top = rows[row] - 0.035 * S;
        painter.setPen(Qt::white);
        painter.drawText(QRectF(x0 + 0.3 * S, top, 0.4 * S, 0.07 * S), Qt::AlignRight | Qt::AlignVCenter,
                         labels_[row]);
        QColor unit = unitColours[row];
        // A translucent needle colour still gives fully opaque text.
        unit.setAlphaF(1.0f);
        painter.setPen(unit);
        painter.drawText(QRectF(x0 + 0.7 * S, top, 0.2 * S, 0.07 * S), Qt::AlignLeft | Qt::AlignVCenter,
                         labels_[row + 2]);
    }
}
