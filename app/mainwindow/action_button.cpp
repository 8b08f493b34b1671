/*
 * Paints a push button in three layers: the style's bevel, a rounded fill over it, and the style's
 * label last. The setters store a colour, gradient or font and ask for a repaint, and paintEvent
 * reads what they stored.
 */
#include "app/mainwindow/action_button.h"

#include <QStyleOptionButton>
#include <QStylePainter>

VLActionButton::VLActionButton(const QString& title, QWidget* parent) : QPushButton(title, parent)
{
    setAccessibleName(title);
}

void VLActionButton::setBackgroundColor(const QColor& colour)
{
    background_ = colour;
    update();
}

void VLActionButton::setGradientStartColor(const QColor& start, const QColor& end)
{
    gradient_ = KTGradient::gradientWithStartingColor(start, end);
    update();
}

void VLActionButton::makeTitleBold()
{
    QFont bold = font();
    bold.setBold(true);
    setFont(bold);
    update();
}

QPainterPath VLActionButton::bezelPath(const QRectF& frame)
{
    QPainterPath path;
    // A frame of 100 by 30 gives a fill from (1, 3) to (99, 27).
    path.addRoundedRect(frame.adjusted(1, 3, -1, -3), 4, 4);
    return path;
}

void VLActionButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    painter.drawControl(QStyle::CE_PushButtonBevel, option);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath path = bezelPath(QRectF(rect()));
    // A gradient wins over a background colour, whichever was set last; with neither, the plain
    // bevel shows.
    if (gradient_)
        painter.fillPath(path, QBrush(gradient_->linearGradientInRect(path.boundingRect(), 0)));
    else if (background_.isValid())
        painter.fillPath(path, background_);
    painter.drawControl(QStyle::CE_PushButtonLabel, option);
}
