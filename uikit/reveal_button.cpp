/*
 * Draws a small arrow-in-a-ring glyph and, when the button is clicked, asks the file manager to
 * show the stored path. The cell class keeps no state and does the drawing from its arguments
 * alone, so it also works without a button; paintEvent passes it the widget's rectangle, palette
 * and pressed and enabled states. A click runs reveal, which reports a failure through its
 * argument, and the click handler logs it.
 */
#include "uikit/reveal_button.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "base/utilities.h"
#include "platform/workspace/file_manager.h"

QRectF KTRevealButtonCell::imageRectForFrame(const QRectF& frame)
{
    // A frame 30 wide and 17 high gives a side of 17 at x 6 (6.5 floored) and y 0, so the glyph
    // starts on whole coordinates.
    const double side = std::floor(std::min(frame.width(), frame.height()));
    return {std::floor(frame.x() + (frame.width() - side) / 2), std::floor(frame.y() + (frame.height() - side) / 2),
            side, side};
}

void KTRevealButtonCell::drawWithFrame(QPainter& painter, const QRectF& frame, const QPalette& palette, bool pressed,
                                       bool enabled) const
{
    const QRectF square = imageRectForFrame(frame);
    // Below 4 points nothing is drawn.
    if (square.width() < 4) return;
    const QPalette::ColorGroup group = enabled ? QPalette::Active : QPalette::Disabled;
    const QColor tint = palette.color(group, pressed ? QPalette::Highlight : QPalette::ButtonText);
    // The glyph drawn on a 16-point grid and scaled to the square.
    const double s = square.width() / 16.0;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(square.topLeft());
    painter.scale(s, s);
    QPainterPath ring;
    ring.addEllipse(QPointF(8, 8), 7.25, 7.25);
    // The path's default odd-even fill turns the inner ellipse into a hole, leaving a ring 1.5
    // grid units thick.
    ring.addEllipse(QPointF(8, 8), 5.75, 5.75);
    painter.fillPath(ring, tint);
    QPainterPath arrow;
    arrow.moveTo(4.5, 7.2);
    arrow.lineTo(8.0, 7.2);
    arrow.lineTo(8.0, 5.0);
    arrow.lineTo(11.6, 8.0);
    arrow.lineTo(8.0, 11.0);
    arrow.lineTo(8.0, 8.8);
    arrow.lineTo(4.5, 8.8);
    arrow.closeSubpath();
    painter.fillPath(arrow, tint);
    painter.restore();
}

KTRevealButton::KTRevealButton(QWidget* parent) : QPushButton(parent)
{
    setFlat(true);
    // The Tab key can reach the button, but a click does not take the keyboard focus.
    setFocusPolicy(Qt::TabFocus);
    // An icon-only control still has a name for assistive technology.
    setAccessibleName(QStringLiteral("Show in File Manager"));
    setToolTip(accessibleName());
    connect(this, &QPushButton::clicked, this, [this] {
        std::string why;
        if (!reveal(why)) KTLogWarning("cannot show %s in the file manager: %s", path_.c_str(), why.c_str());
    });
}

void KTRevealButton::setItemPath(std::string path) { path_ = std::move(path); }

bool KTRevealButton::reveal(std::string& why) const
{
    // An empty path never reaches the file manager.
    if (path_.empty()) {
        why = "no item";
        return false;
    }
    return workspace::show_items({path_}, why);
}

void KTRevealButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    cell_.drawWithFrame(painter, QRectF(rect()), palette(), isDown(), isEnabled());
}
