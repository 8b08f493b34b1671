// KTTableCell: one table cell with an icon, a title, an optional subtitle
// under it and an optional count badge at its right end; an item delegate.
//
//   auto* cell = new KTTableCell(view);
//   cell->setTextColor(Qt::black);                             // white while highlighted
//   model->setData(index, QStringLiteral("Movies"));            // the title
//   model->setData(index, QStringLiteral("12 files"), KTSubtitleRole);
//   model->setData(index, QIcon::fromTheme("folder"), Qt::DecorationRole);
//   model->setData(index, 12, KTRawDataRole);                  // the badge
//
// In a frame (x, y, w, h): a count above 0 takes its badge width + 4 at the
// right end (a count of 0 or less takes nothing); the icon is scaled,
// proportions kept and sides rounded, to fill the rest less the image
// spacing (4) across and h down, at (x + spacing, y); the text column starts
// a spacing after the icon and is w - count area - icon - 2 spacings wide;
// the title and subtitle (one line each, cut at their end; title at the
// regular, subtitle at the small control size) sit together in the middle,
// the subtitle under the title. The badge is centred in the count area.
//
// Highlight colours are used for a row the user has just pressed, and for a
// selected row while its view has the focus (or edits) in the active
// window of the active application. Colours not set follow the palette:
// title in its text, subtitle in its placeholder text, both highlighted in
// its highlighted text. Main thread only.
#pragma once

#include <QColor>
#include <QPersistentModelIndex>
#include <QStyledItemDelegate>

#include <memory>

#include "uikit/cell_roles.h"
#include "uikit/count_cell.h"
#include "uikit/image_cell.h"
#include "uikit/text_field_cell.h"

class KTTableCell : public QStyledItemDelegate {
public:
    explicit KTTableCell(QObject* parent = nullptr);
    ~KTTableCell() override;

    // Where the parts of a row go.
    struct Layout {
        QRectF image;     // the icon's rectangle (empty without an icon)
        QRectF title;
        QRectF subtitle;  // empty without a subtitle
        QRectF countArea; // empty without a badge
        QRectF badge;
    };
    // For a frame, the icon's natural size, the count and the two texts'
    // heights (0 for an empty subtitle).
    Layout layoutForFrame(const QRectF& frame, const QSizeF& imageSize, long long count, double titleHeight,
                          double subtitleHeight) const;
    Layout layoutForIndex(const QStyleOptionViewItem& option, const QModelIndex& index) const;

    QColor titleColor() const { return titleColor_; }
    void setTitleColor(const QColor& colour) { titleColor_ = colour; }
    QColor titleHighlightColor() const { return titleHiColor_; }
    void setTitleHighlightColor(const QColor& colour) { titleHiColor_ = colour; }
    QColor subtitleColor() const { return subtitleColor_; }
    void setSubtitleColor(const QColor& colour) { subtitleColor_ = colour; }
    QColor subtitleHighlightColor() const { return subtitleHiColor_; }
    void setSubtitleHighlightColor(const QColor& colour) { subtitleHiColor_ = colour; }
    // The title colour; the highlighted title becomes white for black,
    // else the same colour.
    void setTextColor(const QColor& colour);
    double imageSpacing() const { return imageSpacing_; }
    void setImageSpacing(double spacing) { imageSpacing_ = spacing; }
    // The badge's colours (the count cell is made on first use).
    void setCountTextColor(const QColor& colour);
    void setCountBackgroundColor(const QColor& colour);
    KTCountCell& countCell();

    KTImageCell& imageCell() { return imageCell_; }
    KTTextFieldCell& titleCell() { return titleCell_; }
    KTTextFieldCell& subtitleCell() { return subtitleCell_; }

    // Whether a row drawn with option gets the highlight colours (the press
    // mark aside).
    static bool highlightsSelection(const QStyleOptionViewItem& option);
    // The colours a row is drawn with: title, subtitle.
    std::pair<QColor, QColor> colorsFor(const QStyleOptionViewItem& option, bool highlighted) const;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    KTImageCell imageCell_;
    KTTextFieldCell titleCell_;
    KTTextFieldCell subtitleCell_;
    std::unique_ptr<KTCountCell> countCell_;
    QColor titleColor_, titleHiColor_, subtitleColor_, subtitleHiColor_;
    double imageSpacing_ = 4;
    // The row just pressed: drawn highlighted once.
    mutable QPersistentModelIndex mouseOver_;
};
