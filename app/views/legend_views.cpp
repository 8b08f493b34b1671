/*
 * Lays out and paints the parts of a legend. The aspect view gives its last child widget a centred
 * square and works it out again after a resize, a change of padding, or a child being added or
 * polished, so a geometry set on that child from outside does not last. The other two views only
 * paint: a faint box with an inner border, and a swatch whose gradient comes from one colour.
 */
#include "app/views/legend_views.h"

#include <QChildEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "uikit/extensions.h"
#include "uikit/theme.h"

// --- aspect ----------------------------------------------------------------------

VLAspectView::VLAspectView(QWidget* parent) : QWidget(parent) {}

void VLAspectView::setPadding(double padding)
{
    padding_ = padding;
    place();
}

// Truncation makes 0.9 and -0.9 both count as -24, while 1 is used as it is.
double VLAspectView::effectivePadding() const { return std::trunc(padding_) == 0 ? -24 : padding_; }

QRect VLAspectView::squareFrame() const
{
    // The height follows the view's (less the padding) but gives way to the
    // stronger rules: square, and no wider than the view.
    const double side = std::max(0.0, std::min(height() + effectivePadding(), static_cast<double>(width())));
    // A 200 by 124 view with padding 0 gives min(124 - 24, 200) = 100, so the square sits at (50,
    // 12).
    const int s = static_cast<int>(std::floor(side));
    return QRect((width() - s) / 2, (height() - s) / 2, s, s);
}

void VLAspectView::place()
{
    QWidget* last = nullptr;
    // Later matches replace earlier ones; child windows are skipped because they are not laid out
    // inside this view.
    for (QObject* child : children())
        if (auto* w = qobject_cast<QWidget*>(child); w && !w->isWindow()) last = w;
    if (last) last->setGeometry(squareFrame());
}

void VLAspectView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    place();
}

void VLAspectView::childEvent(QChildEvent* event)
{
    QWidget::childEvent(event);
    if (event->type() == QEvent::ChildPolished || event->type() == QEvent::ChildAdded) place();
}

// --- legend box ------------------------------------------------------------------

VLLegendView::VLLegendView(QWidget* parent) : QWidget(parent) {}

void VLLegendView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.fillRect(rect(), QColor::fromRgbF(0, 0, 0, 0.05f));
    QPainterPath path;
    path.addRect(QRectF(rect()));
    NSBezierPath::strokeInside(painter, path, QPen(QColor::fromRgbF(0, 0, 0, 0.3f), 1));
}

// --- colour swatch ---------------------------------------------------------------

VLLegendColorView::VLLegendColorView(QWidget* parent) : QWidget(parent)
{
    setEnabled(false); // a click opens nothing
    setFocusPolicy(Qt::NoFocus);
}

void VLLegendColorView::setColor(const QColor& colour)
{
    color_ = colour;
    update();
}

QLinearGradient VLLegendColorView::gradientInRect(const QRectF& rect) const
{
    const KTGradient gradient = KTGradient::gradientWithStartingColor(color_, NSColor::darkerBy(color_, 0.1));
    return gradient.linearGradientInRect(rect, -45);
}

void VLLegendColorView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    const QRectF bounds = rect();
    if (color_.isValid()) painter.fillRect(bounds, gradientInRect(bounds));
    painter.setPen(QPen(QColor::fromRgbF(0.6f, 0.6f, 0.6f), 1));
    // Half a point in on each side keeps the one-point pen within the bounds.
    painter.drawRect(bounds.adjusted(0.5, 0.5, -0.5, -0.5));
}
