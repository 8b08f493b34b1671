// KTCountCell: a rounded count badge, as an item delegate and as a drawing
// step of other cells (KTTableCell draws its count with one).
//
//   view->setItemDelegateForColumn(2, new KTCountCell(view));
//   model->setData(index, 1234, KTRawDataRole);    // drawn as "1,234"
//
// The count is read as a number from KTRawDataRole. A count above 0 draws a
// badge of sizeForCount centred in the frame (origin floored): a rounded
// rectangle (radius half its height, inset half a point left and right) in
// the badge colour (white 0.8 unless set) with the count, bold, at the small
// control size, centred, in the text colour (black unless set). A count of 0
// or less draws nothing. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QSizeF>
#include <QStyledItemDelegate>

#include "uikit/cell_roles.h"

class KTCountCell : public QStyledItemDelegate {
public:
    explicit KTCountCell(QObject* parent = nullptr);

    // The count as the application writes counts: decimal, grouped by
    // thousands ("1,234"), no fraction.
    static QString stringForCount(long long count);
    // (max(width of that text in the badge font + 12, 22), 14).
    static QSizeF sizeForCount(long long count);
    static bool shouldDisplay(long long count) { return count > 0; }
    static QFont badgeFont();

    QColor textColor() const { return textColor_; }
    void setTextColor(const QColor& colour) { textColor_ = colour; }
    QColor backgroundColor() const { return badgeColor_; }
    void setBackgroundColor(const QColor& colour) { badgeColor_ = colour; }

    // The badge for count in frame; answers where it went (an empty
    // rectangle when nothing was drawn).
    QRectF drawCount(QPainter& painter, long long count, const QRectF& frame) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QColor textColor_ = Qt::black;
    QColor badgeColor_ = QColor::fromRgbF(0.8f, 0.8f, 0.8f);
};
