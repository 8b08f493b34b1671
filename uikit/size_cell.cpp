/*
 * Shows a byte count as right-aligned text in an item view. Painting and size hints both take
 * their text from textForIndex, so the measured width belongs to the text that is drawn.
 */
#include "uikit/size_cell.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "base/byte_values.h"
#include "uikit/drawing_utilities.h"

namespace {
constexpr double kRightMargin = 11; // room after right-aligned sizes
}

QRectF KTSizeCell::TextCell::drawingRectForBounds(const QRectF& bounds) const
{
    QRectF rect = QNVerticallyCenteredTextFieldCell::drawingRectForBounds(bounds);
    // Only the width shrinks, so the gap opens on the right: a rectangle 100 wide becomes 89.
    if (alignment() & Qt::AlignRight) rect.setWidth(rect.width() - kRightMargin);
    return rect;
}

KTSizeCell::KTSizeCell(QObject* parent) : QStyledItemDelegate(parent)
{
    cell_.setAlignment(Qt::AlignRight);
    cell_.setTruncation(Qt::ElideRight);
}

QString KTSizeCell::textForIndex(const QModelIndex& index)
{
    const QVariant bytes = index.data(KTRawDataRole);
    bool ok = false;
    const qulonglong count = bytes.toULongLong(&ok);
    // A count of 0 is still written as a size; only a missing or non-numeric value falls back to
    // the display text.
    if (bytes.isValid() && ok)
        return QString::fromStdString(KTNumberByteValue::humanReadableStringFromByteCount(count).str());
    return index.data(Qt::DisplayRole).toString();
}

void KTSizeCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    KTDrawingUtilities::drawItemBackground(*painter, option);
    // paint is const and one delegate serves many rows, so the row's text, font and colour go into
    // a copy.
    TextCell row = cell_;
    row.setStringValue(textForIndex(index));
    row.setFont(option.font);
    const bool selected = option.state & QStyle::State_Selected;
    row.setTextColor(option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text));
    row.drawWithFrame(*painter, option.rect, option.palette);
}

QSize KTSizeCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QFontMetricsF metrics(option.font);
    const double margin = cell_.alignment() & Qt::AlignRight ? kRightMargin : 0;
    // Adds 4 points to the text plus the right margin, rounded up.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(textForIndex(index)) + 4 + margin)),
            static_cast<int>(std::ceil(metrics.height()))};
}
