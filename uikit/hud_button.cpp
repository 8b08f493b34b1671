/*
 * Draws and measures a dark push button or check box through one cell, whose switch_ flag picks
 * between the two looks. For a widget, paint copies the button's state into the cell and calls
 * drawWithFrame, which draws the pill or the check-box picture and then the title; sizeHint goes
 * through cellSize instead. Push-button titles pass through a text cell made on demand, while
 * switch titles are drawn and measured directly with font_. The check mark is kept between paints.
 */
#include "uikit/hud_button.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOptionButton>

#include <algorithm>
#include <cmath>

#include "uikit/drawing_utilities.h"

namespace {

QColor white(double level) { return QColor::fromRgbF(level, level, level); }

// The flag swaps the two ends and leaves the shades alone: pair(0.4, 0.2, true) starts at 0.2 and
// ends at 0.4. What lands at the top therefore depends on the angle used with it.
KTGradient pair(double lighter, double darker, bool flipped)
{
    return flipped ? KTGradient::gradientWithStartingColor(white(darker), white(lighter))
                   : KTGradient::gradientWithStartingColor(white(lighter), white(darker));
}

// A gradient angle of a flipped view as the screen sees it (KTGradient
// counts its angles with y growing upwards).
double screenAngle(double degrees, bool flipped) { return flipped ? -degrees : degrees; }

constexpr double kCheckBoxImageSide = 18;
constexpr double kSwitchTitleGap = 3;
const QColor kOutline = QColor::fromRgbF(0.8f, 0.8f, 0.8f);

// The check mark, drawn in black over a clear 12 by 12 square; the cell
// tints it.
QImage checkmarkImage(double devicePixelRatio)
{
    // Rounded up so that a fractional scale still covers the whole square: at 1.25 the side is 15
    // pixels, at 1.1 it is 14 rather than 13.2.
    const int side = static_cast<int>(std::ceil(12 * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    // Set before the painter is opened, so the coordinates below stay in the 12 by 12 square at
    // any scale.
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath mark;
    mark.moveTo(2.0, 6.5);
    mark.lineTo(5.0, 9.5);
    mark.lineTo(10.5, 2.5);
    QPen pen(Qt::black, 2.2);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    p.strokePath(mark, pen);
    return image;
}

} // namespace

KTGradient KTHUDButtonCell::innerGradient(bool flipped) const
{
    return highlighted_ ? pair(0.8, 0.6, flipped) : pair(0.4, 0.2, flipped);
}

KTGradient KTHUDButtonCell::innerGradient2(bool flipped) const
{
    return highlighted_ ? pair(0.7, 0.5, flipped) : pair(0.25, 0.1, flipped);
}

QRectF KTHUDButtonCell::usableFrame(const QRectF& frame) { return frame.adjusted(0, 0, 0, -1); }

QColor KTHUDButtonCell::titleColor() const { return white(enabled_ ? 0.9 : 0.7); }

// The alignment is read when the text cell is made, so setAlignment belongs before the first title
// is drawn or measured. The string and the colour are replaced on later uses.
KTTextFieldCell& KTHUDButtonCell::textCell()
{
    if (!textCell_) {
        textCell_ = std::make_unique<KTTextFieldCell>();
        textCell_->setStringValue(QString());
        textCell_->setAlignment(alignment_);
        textCell_->setFont(KTBoldSystemFontOfControlSize(KTControlSize::regular));
        textCell_->setTruncation(Qt::ElideRight);
    }
    return *textCell_;
}

void KTHUDButtonCell::drawBezelWithFrame(QPainter& painter, const QRectF& frame) const
{
    const QRectF r = usableFrame(frame);
    // Half the usable height, rounded down, makes the ends round: a frame 22 high leaves 21, and
    // the radius is 10.
    const double radius = std::floor(r.height() / 2);
    QPainterPath pill;
    pill.addRoundedRect(r, radius, radius);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    // The shadow: black one point below, its 0.9-point blur shown as a
    // partly transparent edge.
    painter.fillPath(pill.translated(0, 1), QColor(0, 0, 0, 150));
    painter.fillPath(pill, Qt::white);
    // The start colour is the darker one and the angle becomes +90, which runs upwards. At rest
    // the bottom is therefore 0.1 and the top 0.25; changing just the flag or just the angle would
    // turn the shading over.
    painter.fillPath(pill, innerGradient2(true).linearGradientInRect(r, screenAngle(-90, true)));
    // Stroked inside the pill, so the outline does not spread into the row kept for the shadow.
    NSBezierPath::strokeInside(painter, pill, QPen(kOutline, 1));
    painter.restore();
}

QRectF KTHUDButtonCell::checkBoxRect() const
{
    const double side = controlSize_ == KTControlSize::regular ? 14 : 12;
    // Centres the box in the 18-point picture: side 14 starts at 9 - 7 = 2, side 12 at 9 - 6 = 3.
    const double origin = std::floor(kCheckBoxImageSide / 2 - side / 2);
    // Square and centred, so the same in flipped and unflipped coordinates.
    return KTDrawingUtilities::prepareRectForRoundedCorners(QRectF(origin, origin, side, side));
}

QImage KTHUDButtonCell::checkBoxImage(double devicePixelRatio) const
{
    const int side = static_cast<int>(std::ceil(kCheckBoxImageSide * devicePixelRatio));
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(devicePixelRatio);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF box = checkBoxRect();
    QPainterPath path;
    path.addRoundedRect(box, 2, 2);
    p.save();
    // The clip gives the square gradient fill the box's rounded corners. It is lifted before the
    // outline is stroked, since half of that line lies outside the path and would be cut off.
    p.setClipPath(path);
    // The picture is drawn unflipped: -90 degrees runs from the top down,
    // from the start colour (the darker one, the control being flipped).
    p.fillRect(box, innerGradient(true).linearGradientInRect(box, -90));
    p.restore();
    p.strokePath(path, QPen(kOutline, 1));
    if (on_) {
        // The mark is drawn again only when the scale differs from the kept one, as after a move
        // to another screen. checkmark_ is mutable so that this const method can fill it.
        if (!checkmark_ || checkmark_->devicePixelRatio() != devicePixelRatio)
            checkmark_ = checkmarkImage(devicePixelRatio);
        // (4, 4, 12, 12) of the unflipped picture, from its top here.
        const QRectF at(4, kCheckBoxImageSide - 4 - 12, 12, 12);
        // The tint goes onto a copy, which leaves the kept mark black for the next paint.
        QImage layer = *checkmark_;
        {
            QPainter tint(&layer);
            // SourceAtop keeps the alpha already in the layer, so the fill colours the mark and
            // its soft edges while the clear area stays clear. The inner block ends this painter
            // before the layer is drawn.
            tint.setCompositionMode(QPainter::CompositionMode_SourceAtop);
            tint.fillRect(QRectF(0, 0, 12, 12), kOutline);
        }
        p.drawImage(at, layer);
    }
    return image;
}

// A switch title fills the given frame from the left, and that whole frame is returned. A
// push-button title is centred in the usable frame, and the returned rectangle is the text's own,
// after its shift.
QRectF KTHUDButtonCell::drawTitle(QPainter& painter, const QString& title, const QRectF& frame,
                                  const QPalette& palette)
{
    const QColor colour = titleColor();
    if (switch_) {
        painter.save();
        painter.setFont(font_);
        painter.setPen(colour);
        const QRectF rect = frame;
        painter.drawText(rect, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
                         QFontMetricsF(font_).elidedText(title, Qt::ElideRight, rect.width()));
        painter.restore();
        return rect;
    }
    KTTextFieldCell& cell = textCell();
    cell.setStringValue(title);
    cell.setTextColor(colour);
    const QRectF usable = usableFrame(frame);
    const QSizeF size = cell.cellSizeForBounds(usable);
    // Rounded down to whole points: text 61 wide in a usable width of 100 starts at 19, not 19.5.
    QRectF rect(std::floor(usable.x() + (usable.width() - size.width()) / 2),
                std::floor(usable.y() + (usable.height() - size.height()) / 2), size.width(), size.height());
    rect.translate(0, -1);
    cell.drawWithFrame(painter, rect, palette);
    return rect;
}

void KTHUDButtonCell::drawWithFrame(QPainter& painter, const QString& title, const QRectF& frame,
                                    const QPalette& palette, double devicePixelRatio)
{
    if (!switch_) {
        drawBezelWithFrame(painter, frame);
        drawTitle(painter, title, frame, palette);
        return;
    }
    // Centres the picture vertically on a whole point; in a frame 21 high it starts 1 point down.
    const double top = std::floor(frame.y() + (frame.height() - kCheckBoxImageSide) / 2);
    painter.drawImage(QRectF(frame.x(), top, kCheckBoxImageSide, kCheckBoxImageSide),
                      checkBoxImage(devicePixelRatio));
    // The title's frame starts 18 + 3 = 21 points in, the same distance that cellSize reserves.
    if (!title.isEmpty())
        drawTitle(painter, title, frame.adjusted(kCheckBoxImageSide + kSwitchTitleGap, 0, 0, 0), palette);
}

QSizeF KTHUDButtonCell::cellSize(const QString& title)
{
    if (switch_) {
        const QFontMetricsF metrics(font_);
        // The gap counts only when there is a title: text 40.2 wide gives 18 + 3 + 41 = 62, an
        // empty title gives 18.
        const double text = title.isEmpty() ? 0 : kSwitchTitleGap + std::ceil(metrics.horizontalAdvance(title));
        return {kCheckBoxImageSide + text, std::max(kCheckBoxImageSide, std::ceil(metrics.height()))};
    }
    KTTextFieldCell& cell = textCell();
    cell.setStringValue(title);
    // Bounds this large put no practical limit on the text, so the size is that of the full title.
    const QSizeF text = cell.cellSizeForBounds(QRectF(0, 0, 1e6, 1e6));
    return {text.width() + 20, text.height() + 3};
}

// --- the widgets ----------------------------------------------------------------

namespace KTHUDButtonDrawing {

QSize sizeHint(KTHUDButtonCell& cell, const QAbstractButton& button)
{
    // The font goes in first because a switch is measured with it. Fractions are rounded up so the
    // widget is not smaller than its content.
    cell.setFont(button.font());
    const QSizeF size = cell.cellSize(button.text());
    return {static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height()))};
}

void paint(KTHUDButtonCell& cell, QAbstractButton& button)
{
    // The button is the source of these values and overwrites them in the cell at each paint, so
    // setting them on a widget's cell does not last. The control size and alignment are not
    // touched here.
    cell.setEnabled(button.isEnabled());
    cell.setHighlighted(button.isDown());
    cell.setOn(button.isChecked());
    cell.setFont(button.font());
    QPainter painter(&button);
    cell.drawWithFrame(painter, button.text(), QRectF(button.rect()), button.palette(), button.devicePixelRatioF());
}

} // namespace KTHUDButtonDrawing
