/*
 * Turns a count into grouped text, measures that text to size a badge, and paints the badge
 * centred in a frame. Both paint and sizeHint read the count from the model and rely on
 * sizeForCount, so the hinted size agrees with the drawn one.
 */
#include "uikit/count_cell.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "platform/foundation/number_formatter.h"
#include "uikit/drawing_utilities.h"
#include "uikit/extensions.h"

namespace {

const ns::NumberFormatter& integerFormatter()
{
    // Built once, on first use, because the text is formatted again for each measurement and each
    // drawing.
    static const ns::NumberFormatter formatter = [] {
        ns::NumberFormatter f;
        f.setNumberStyle(ns::NumberFormatter::Style::decimal);
        f.setMaximumFractionDigits(0);
        return f;
    }();
    return formatter;
}

} // namespace

KTCountCell::KTCountCell(QObject* parent) : QStyledItemDelegate(parent) {}

QString KTCountCell::stringForCount(long long count)
{
    const auto text = integerFormatter().stringFromNumber(ns::Value(static_cast<std::int64_t>(count)));
    // If the formatter gives no text, the plain digits are used, so 1234 would show ungrouped.
    return QString::fromStdString(text.value_or(std::to_string(count)));
}

QFont KTCountCell::badgeFont() { return KTBoldSystemFontOfControlSize(KTControlSize::small); }

QSizeF KTCountCell::sizeForCount(long long count)
{
    const double text = QFontMetricsF(badgeFont()).horizontalAdvance(stringForCount(count));
    // Text 7 wide would need 19 and gets the minimum of 22; text 30 wide gets 42.
    return {std::max(text + 12, 22.0), 14};
}

QRectF KTCountCell::drawCount(QPainter& painter, long long count, const QRectF& frame) const
{
    if (!shouldDisplay(count)) return {};
    const QSizeF size = sizeForCount(count);
    // A badge 22 wide in a frame 45 wide at x 0 starts at 11, not 11.5.
    const QRectF r(std::floor(frame.x() + (frame.width() - size.width()) / 2),
                   std::floor(frame.y() + (frame.height() - size.height()) / 2), size.width(), size.height());
    const QRectF badge = r.adjusted(0.5, 0, -0.5, 0);
    QPainterPath path;
    // With the fixed height of 14 the radius is 7, which makes both ends half circles.
    path.addRoundedRect(badge, badge.height() / 2, badge.height() / 2);
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, badgeColor_);
    painter.setFont(badgeFont());
    painter.setPen(textColor_);
    painter.drawText(r, Qt::AlignCenter | Qt::TextSingleLine, stringForCount(count));
    painter.restore();
    return r;
}

void KTCountCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    KTDrawingUtilities::drawItemBackground(*painter, option);
    drawCount(*painter, index.data(KTRawDataRole).toLongLong(), option.rect);
}

QSize KTCountCell::sizeHint(const QStyleOptionViewItem&, const QModelIndex& index) const
{
    const long long count = index.data(KTRawDataRole).toLongLong();
    // Keeps the badge height at zero width, so a row's height doesn't depend on whether it has a
    // count.
    if (!shouldDisplay(count)) return {0, 14};
    const QSizeF size = sizeForCount(count);
    // Rounded up, since a truncated width could be narrower than the badge.
    return {static_cast<int>(std::ceil(size.width())), static_cast<int>(size.height())};
}
