/*
 * Shows the about box, one at a time, with its icon replaced by two copies that turn in opposite
 * directions: a blurred glow and a sharp copy over it. showWindow() brings up the open box or
 * makes one, colours it from the theme and watches for its closing. The background view's first
 * paint with an icon starts two endless animations; each step repaints the turning widget, which
 * reads both angles back from the view. The open box is held in a file-level pointer, which the
 * appearance monitor also uses to renew the gradient and which is cleared on closing.
 */
#include "app/about/about_box.h"

#include "base/utilities.h"
#include "platform/qt/appearance.h"

#include <QEvent>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// One loop of an animation is a quarter turn, so a full turn takes four loops, 120 seconds.
constexpr int kQuarterTurnMilliseconds = 30000;
constexpr int kInset = 8;

// Null while no box is open; otherwise it keeps the box's controller alive.
std::shared_ptr<KTAboutController> current;
std::function<std::shared_ptr<KTUITheme>()> themeProvider;
KTAppearanceMonitor* appearanceMonitor = nullptr; // made once, kept for the process

std::shared_ptr<KTUITheme> presentationTheme()
{
    // A provider that is unset or returns null leaves the choice to the current theme.
    if (themeProvider)
        if (auto theme = themeProvider())
            return theme;
    return KTUITheme::currentTheme();
}

// The angle of an animation that repeats without end, counting its turns.
double cumulative(const QVariantAnimation* animation, double perLoop)
{
    if (!animation)
        return 0;
    // The value starts again from 0 with each loop, so the finished loops are added. In loop 2 at
    // value 30 the angle is 2 * 90 + 30 = 210; loop 2 ends at 270 and loop 3 starts at 270, so the
    // icon does not jump.
    return animation->currentLoop() * perLoop + animation->currentValue().toDouble();
}

// The two turning copies: the glow under the front copy.
class TurningIcon : public QWidget {
public:
    // The glow is computed once here, as blurring at each repaint would be costly. The owner is
    // also the parent widget, which deletes this one, so the plain pointer stays valid.
    TurningIcon(QWidget* parent, const QImage& icon, const VLAboutBackgroundView* owner)
        : QWidget(parent), front_(icon), glow_(VLAboutBackgroundView::glowImage(icon)), owner_(owner)
    {
        // Clicks go through to the view below.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setObjectName("animationView");
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(kInset, kInset, -kInset, -kInset);
        // The glow is drawn first to lie underneath, and the front copy's opacity of 0.9 lets a
        // little of it through.
        draw(painter, glow_, r, owner_->glowRotation(), 1.0);
        draw(painter, front_, r, owner_->frontRotation(), 0.9);
    }

private:
    static void draw(QPainter& painter, const QImage& image, const QRectF& r, double degrees, double opacity)
    {
        painter.save();
        // Moves the origin to the centre so that the image turns about its own middle; it is then
        // drawn from minus half its size. The save and restore around this keep one copy's turn
        // and opacity from reaching the next.
        painter.translate(r.center());
        // The kit counts angles counter-clockwise with y upwards; the
        // painter's y grows downwards.
        painter.rotate(-degrees);
        painter.setOpacity(opacity);
        QSizeF size = QSizeF(image.size()).scaled(r.size(), Qt::KeepAspectRatio);
        painter.drawImage(QRectF(QPointF(-size.width() / 2, -size.height() / 2), size), image);
        painter.restore();
    }

    QImage front_;
    QImage glow_;
    const VLAboutBackgroundView* owner_;
};

} // namespace

VLAboutBackgroundView::VLAboutBackgroundView(QWidget* parent) : KTAboutBackgroundView(parent) {}

QImage VLAboutBackgroundView::glowImage(const QImage& icon)
{
    if (icon.isNull())
        return {};
    // Brightened, then blurred with three box passes (close to a Gaussian of
    // radius 2 at this size).
    QImage image = icon.convertToFormat(QImage::Format_ARGB32_Premultiplied);
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QRgb p = line[x];
            const int a = qAlpha(p);
            // Raises a colour by a third of its distance to the alpha: with alpha 255, 105 becomes
            // 105 + 150 / 3 = 155. In the premultiplied format a colour may not exceed its alpha,
            // which is why alpha and not 255 is the limit; a fully transparent pixel stays 0.
            auto up = [a](int c) { return std::min(a, c + (a - c) / 3); };
            line[x] = qRgba(up(qRed(p)), up(qGreen(p)), up(qBlue(p)), a);
        }
    }
    const int radius = 2;
    for (int pass = 0; pass < 3; ++pass) {
        // Each pass reads one image and writes another; writing in place would mix pixels already
        // blurred into their neighbours' sums.
        QImage out = image;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                int sum[4] = {0, 0, 0, 0};
                int n = 0;
                for (int dy = -radius; dy <= radius; ++dy)
                    for (int dx = -radius; dx <= radius; ++dx) {
                        // Beyond an edge the edge pixel is repeated: at x = 0 the offsets -2 and
                        // -1 both read column 0. So n is 25 for each pixel, and the borders do not
                        // darken.
                        const int sx = std::clamp(x + dx, 0, image.width() - 1);
                        const int sy = std::clamp(y + dy, 0, image.height() - 1);
                        const QRgb p = reinterpret_cast<const QRgb*>(image.constScanLine(sy))[sx];
                        sum[0] += qRed(p);
                        sum[1] += qGreen(p);
                        sum[2] += qBlue(p);
                        sum[3] += qAlpha(p);
                        ++n;
                    }
                reinterpret_cast<QRgb*>(out.scanLine(y))[x] = qRgba(sum[0] / n, sum[1] / n, sum[2] / n, sum[3] / n);
            }
        image = out;
    }
    return image;
}

void VLAboutBackgroundView::paintEvent(QPaintEvent* event)
{
    // Comes before the base class paints, because it turns off the still icon, which would
    // otherwise show beneath the turning copies.
    startAnimation();
    KTAboutBackgroundView::paintEvent(event);
}

void VLAboutBackgroundView::startAnimation()
{
    // Later paints stop here once the widget exists. Without an icon nothing is started, and the
    // next paint tries again.
    if (icon().isNull() || animation_)
        return;
    setDrawsIcon(false);
    animation_ = new TurningIcon(this, icon(), this);
    animation_->setGeometry(imageRect());
    animation_->raise();
    animation_->show();
    // Makes one endless animation owned by the view. The turning widget is the connection's
    // context, so the repaint calls end when it is destroyed.
    auto turn = [this](double to) {
        auto* a = new QVariantAnimation(this);
        a->setStartValue(0.0);
        a->setEndValue(to);
        a->setDuration(kQuarterTurnMilliseconds);
        a->setLoopCount(-1);
        QObject::connect(a, &QVariantAnimation::valueChanged, animation_, [this] { animation_->update(); });
        a->start();
        return a;
    };
    glow_ = turn(-90.0);  // clockwise
    front_ = turn(90.0);  // anticlockwise
}

double VLAboutBackgroundView::glowRotation() const
{
    // The step per loop has to equal the end value given to turn(), or the angle would jump where
    // a loop begins again.
    return cumulative(glow_, -90.0);
}

double VLAboutBackgroundView::frontRotation() const
{
    return cumulative(front_, 90.0);
}

// ---- VLAboutController --------------------------------------------------------------

std::shared_ptr<VLAboutController> VLAboutController::sharedController()
{
    // Each call makes a new object; the open box is kept in the file-level pointer, so any of
    // these objects can show it.
    return std::make_shared<VLAboutController>();
}

std::shared_ptr<KTAboutController> VLAboutController::currentAboutController()
{
    return current;
}

void VLAboutController::setPresentationThemeProvider(std::function<std::shared_ptr<KTUITheme>()> provider)
{
    themeProvider = std::move(provider);
}

std::optional<KTGradient> VLAboutController::themeGradient()
{
    auto theme = presentationTheme();
    if (!theme)
        return std::nullopt;
    auto variant = theme->effective();
    if (!variant)
        return std::nullopt;
    const QVariant value = variant->objectForKeyedSubscript(VL4UIContentAlternateFillGradientKey);
    // A missing entry, or one of another type, gives no gradient, and the callers then leave the
    // box's gradient as it is.
    if (!value.canConvert<KTGradient>())
        return std::nullopt;
    return value.value<KTGradient>();
}

namespace {

// Ends the current box when its window closes.
class CloseWatcher : public QObject {
public:
    explicit CloseWatcher(QObject* parent) : QObject(parent) {}

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Close) {
            // Released from the event loop, not while Qt is still in the
            // window's close handling.
            auto closing = std::move(current);
            current.reset();
            QTimer::singleShot(0, [closing] {});
        }
        // The event is only observed: returning false lets the window carry on with its close.
        return false;
    }
};

} // namespace

void VLAboutController::showWindow()
{
    try {
        // An open box is brought up again instead of making a second one.
        if (current) {
            current->showWindow();
            return;
        }
        auto controller = KTAboutController::initWithViewClass([] { return new VLAboutBackgroundView; });
        if (!controller)
            return;
        current = controller;
        if (auto theme = presentationTheme())
            controller->setTextColor(theme->foregroundColor());
        if (auto gradient = themeGradient())
            controller->setGradient(*gradient, 135);
        // The watcher is a child of the window and goes with it.
        controller->window()->installEventFilter(new CloseWatcher(controller->window()));
        if (!appearanceMonitor) {
            // The callback captures nothing and looks up the box at the time of the change. One
            // monitor therefore serves boxes opened later as well, and does nothing while none is
            // open.
            appearanceMonitor = new KTAppearanceMonitor([](bool) {
                if (current)
                    if (auto gradient = themeGradient())
                        current->setGradient(*gradient, 135);
            });
        }
        controller->showWindow();
    } catch (const std::exception& e) {
        KTLogError("Exception @ %u: %s Backtrace: %s", 211u, e.what(), "");
    }
}
