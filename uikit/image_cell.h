// KTImageCell: the picture of a table cell, as an item delegate and as a
// drawing step of other cells (KTTableCell draws its icon with one).
//
//   view->setItemDelegateForColumn(0, new KTImageCell(view));   // Qt::DecorationRole
//
// The picture keeps its size, centred in the frame (origin floored), and is
// scaled down proportionally when it does not fit, smoothly. In a selected
// row it is drawn plus-darker (each channel D + S - 1 over what is below, at
// least 0), so that a light icon stays visible on the light selection,
// unless drawHighlightedDarker is off; otherwise over what is below. Main
// thread only.
#pragma once

#include <QImage>
#include <QStyledItemDelegate>

class KTImageCell : public QStyledItemDelegate {
public:
    explicit KTImageCell(QObject* parent = nullptr);

    bool drawHighlightedDarker() const { return darker_; }
    void setDrawHighlightedDarker(bool darker) { darker_ = darker; }

    // Where image goes in frame.
    static QRectF imageRectInFrame(const QSizeF& imageSize, const QRectF& frame);
    // The picture of a model's decoration (QIcon, QPixmap or QImage) at its
    // natural size in points for a device pixel ratio.
    static QImage imageFromDecoration(const QVariant& decoration, double devicePixelRatio, const QSize& iconSize);
    void drawImage(QPainter& painter, const QImage& image, const QRectF& frame, bool highlighted) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    bool darker_ = true;
};
