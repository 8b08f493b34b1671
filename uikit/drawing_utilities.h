// KTDrawingUtilities: small geometry helpers for the kit's hand-drawn
// controls.
//
//   const QRectF box = KTDrawingUtilities::prepareRectForRoundedCorners(QRectF(2, 2, 14, 14));
//   painter.drawRoundedRect(box, 2, 2);   // a crisp one-point outline
#pragma once

#include <QRectF>

namespace KTDrawingUtilities {

// (floor(x) + 0.5, floor(y) + 0.5, width - 1, height - 1): a one-point
// stroke along the result covers whole pixels instead of blurring over two.
QRectF prepareRectForRoundedCorners(const QRectF& rect);

} // namespace KTDrawingUtilities

class QPainter;
class QStyleOptionViewItem;

namespace KTDrawingUtilities {

// The row's panel as the style draws it under an item (the selection in an
// ordinary view; nothing in a HUD table, whose highlight colour is clear),
// for item delegates that draw the rest themselves.
void drawItemBackground(QPainter& painter, const QStyleOptionViewItem& option);

} // namespace KTDrawingUtilities
