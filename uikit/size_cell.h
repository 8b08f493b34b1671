// KTSizeCell: the byte-size column of result tables, an item delegate.
//
//   auto* sizes = new KTSizeCell(view);                      // right-aligned
//   view->setItemDelegateForColumn(3, sizes);
//   model->setData(index, QVariant::fromValue<qulonglong>(1'234'567), KTRawDataRole);   // "1.23 MB"
//
// The byte count is read as a number from KTRawDataRole and written in the
// application's 1000-based form (KTNumberByteValue); a row without one shows
// its display text. The text is centred vertically
// (QNVerticallyCenteredTextFieldCell) and cut at its end; right-aligned, it
// keeps 11 points clear of the column's right edge. Selected rows draw in
// the palette's highlighted text. Main thread only.
#pragma once

#include <QStyledItemDelegate>

#include "uikit/cell_roles.h"
#include "uikit/text_field_cell.h"

class KTSizeCell : public QStyledItemDelegate {
public:
    // The text cell of the rows: QNVerticallyCenteredTextFieldCell's
    // rectangle, 11 points narrower when right-aligned.
    class TextCell : public QNVerticallyCenteredTextFieldCell {
    public:
        QRectF drawingRectForBounds(const QRectF& bounds) const override;
    };

    explicit KTSizeCell(QObject* parent = nullptr);

    TextCell& cell() { return cell_; }
    QRectF drawingRectForBounds(const QRectF& bounds) const { return cell_.drawingRectForBounds(bounds); }
    // What a row shows.
    static QString textForIndex(const QModelIndex& index);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    TextCell cell_;
};
