/*
 * Puts one-point outlines on pixel centres and has the widget's or application's style paint an
 * item's row panel.
 */
#include "uikit/drawing_utilities.h"

#include <QApplication>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QWidget>

#include <cmath>

namespace KTDrawingUtilities {

QRectF prepareRectForRoundedCorners(const QRectF& rect)
{
    // (2, 2, 14, 14) becomes (2.5, 2.5, 13, 13).
    return {std::floor(rect.x()) + 0.5, std::floor(rect.y()) + 0.5, rect.width() - 1, rect.height() - 1};
}

void drawItemBackground(QPainter& painter, const QStyleOptionViewItem& option)
{
    QStyleOptionViewItem panel = option;
    // Clearing it on the copy leaves the caller's option unchanged.
    panel.state &= ~QStyle::State_HasFocus;
    QStyle* style = option.widget ? option.widget->style() : QApplication::style();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &panel, &painter, option.widget);
}

} // namespace KTDrawingUtilities
