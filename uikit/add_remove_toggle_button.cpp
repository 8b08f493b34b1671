#include "uikit/add_remove_toggle_button.h"

#include <QPainter>

#include <cmath>

#include "uikit/extensions.h"

namespace {
double roundHalfAway(double v) { return std::round(v); } // std::round rounds halves away from zero
} // namespace

KTAddRemoveToggleButtonCell::Geometry KTAddRemoveToggleButtonCell::geometryForFrame(const QRectF& frame)
{
    double x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    if (w > h) {
        x += std::floor((w - h) / 2);
        w = h;
    } else if (h > w) {
        y += std::floor((h - w) / 2);
        h = w;
    }
    Geometry g;
    g.square = QRectF(x, y, w, h);
    const double s = std::min(w, h);
    const double f = roundHalfAway(s / 2);
    g.lineWidth = roundHalfAway(f / 3);
    const double inset = std::floor(f / 2);
    g.inner = g.square.adjusted(inset, inset, -inset, -inset);
    const double midY = roundHalfAway(g.inner.y() + g.inner.height() / 2);
    const double midX = roundHalfAway(g.inner.x() + g.inner.width() / 2);
    g.horizontal = QLineF(g.inner.left(), midY, g.inner.right(), midY);
    g.vertical = QLineF(midX, g.inner.bottom(), midX, g.inner.top());
    return g;
}

QColor KTAddRemoveToggleButtonCell::backgroundColour(const KTUIThemeProtocol* theme, const State& state)
{
    if (!theme || !theme->drawsBackground()) return {};
    const QColor base = theme->backgroundColor();
    if (!base.isValid()) return {};
    if (!state.enabled) return NSColor::lighterBy(base, 0.2);
    if (state.highlighted) return NSColor::darkerBy(base, 0.2);
    return base;
}

QColor KTAddRemoveToggleButtonCell::signColour(const KTUIThemeProtocol* theme, const State& state)
{
    if (!theme) return {};
    QColor colour = theme->foregroundColor();
    if (state.on && theme->alternateForegroundColor().isValid()) colour = theme->alternateForegroundColor();
    if (!colour.isValid()) return {};
    if (!state.enabled || state.highlighted) colour = NSColor::lighterBy(colour, 0.2);
    return colour;
}

void KTAddRemoveToggleButtonCell::drawInteriorWithFrame(QPainter& painter, const QRectF& frame,
                                                        const State& state) const
{
    const auto theme = KTThemeOrCurrent(theme_);
    const Geometry g = geometryForFrame(frame);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    if (const QColor fill = backgroundColour(theme.get(), state); fill.isValid()) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill);
        painter.drawEllipse(g.square);
    }
    if (theme && theme->borderWidth() > 0 && theme->borderColor().isValid()) {
        painter.setPen(QPen(theme->borderColor(), theme->borderWidth()));
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(g.square);
    }
    if (const QColor sign = signColour(theme.get(), state); sign.isValid()) {
        painter.setPen(QPen(sign, g.lineWidth, Qt::SolidLine, Qt::FlatCap));
        painter.drawLine(g.horizontal);
        if (!state.on) painter.drawLine(g.vertical);
    }
    painter.restore();
}

KTAddRemoveToggleButton::KTAddRemoveToggleButton(const QRect& frame, QWidget* parent) : QAbstractButton(parent)
{
    setObjectName(QStringLiteral("addRemoveToggleButton"));
    setAccessibleName(QStringLiteral("Show details"));
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setGeometry(frame);
}

void KTAddRemoveToggleButton::setTheme(std::shared_ptr<KTUIThemeProtocol> theme)
{
    cell_.setTheme(std::move(theme));
    update();
}

void KTAddRemoveToggleButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    cell_.drawInteriorWithFrame(painter, QRectF(rect()), {isEnabled(), isDown(), isChecked()});
}
