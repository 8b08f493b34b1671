/*
 * Draws and measures one row of an item view: icon, title, optional subtitle and optional count
 * badge. Both paint and sizeHint read the row's texts and count from the model, while the fonts
 * come from the two text cells set up in the constructor. For drawing, layoutForIndex turns model
 * data into sizes and layoutForFrame turns those into rectangles; an empty rectangle tells paint
 * to skip that part. A mouse press noted by editorEvent reaches paint through mouseOver_, which
 * the next paint of that row uses up.
 */
#include "uikit/table_cell.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>

#include <cmath>

#include "base/utilities.h"
#include "uikit/drawing_utilities.h"
#include "uikit/extensions.h"

KTTableCell::KTTableCell(QObject* parent) : QStyledItemDelegate(parent)
{
    titleCell_.setFont(KTSystemFontOfControlSize(KTControlSize::regular));
    titleCell_.setTruncation(Qt::ElideRight);
    subtitleCell_.setFont(KTSystemFontOfControlSize(KTControlSize::small));
    subtitleCell_.setTruncation(Qt::ElideRight);
}

KTTableCell::~KTTableCell() = default;

void KTTableCell::setTextColor(const QColor& colour)
{
    titleColor_ = colour;
    // An invalid colour is not equal to black, so passing one leaves both title colours unset and
    // colorsFor goes back to the palette.
    titleHiColor_ = colour == QColor(Qt::black) ? QColor(Qt::white) : colour;
}

KTCountCell& KTTableCell::countCell()
{
    // Both badge colour setters come through here, so setting either makes the cell; until then
    // paint draws with a shared default badge.
    if (!countCell_) countCell_ = std::make_unique<KTCountCell>();
    return *countCell_;
}

void KTTableCell::setCountTextColor(const QColor& colour) { countCell().setTextColor(colour); }
void KTTableCell::setCountBackgroundColor(const QColor& colour) { countCell().setBackgroundColor(colour); }

KTTableCell::Layout KTTableCell::layoutForFrame(const QRectF& frame, const QSizeF& imageSize, long long count,
                                                double titleHeight, double subtitleHeight) const
{
    Layout layout;
    const double x = frame.x(), y = frame.y(), w = frame.width(), h = frame.height();
    double countWidth = 0;
    if (KTCountCell::shouldDisplay(count)) {
        const QSizeF badge = KTCountCell::sizeForCount(count);
        // The extra 4 leaves 2 on each side of the badge. In a frame 200 wide and 32 high, a 20 by
        // 14 badge gets an area from x 176 and sits at 178, 9.
        countWidth = badge.width() + 4;
        layout.countArea = QRectF(x + w - countWidth, y, countWidth, h);
        layout.badge = QRectF(std::floor(layout.countArea.x() + (countWidth - badge.width()) / 2),
                              std::floor(y + (h - badge.height()) / 2), badge.width(), badge.height());
    }
    const double available = w - countWidth;
    // No icon (an empty or invalid size) takes no room.
    const KTSize fitted = imageSize.isEmpty() ? KTSize{}
                                              : KTSizeScaledToFit(KTSize{imageSize.width(), imageSize.height()},
                                                                  KTSize{available - imageSpacing_, h});
    if (fitted.width > 0 && fitted.height > 0) layout.image = QRectF(x + imageSpacing_, y, fitted.width, fitted.height);
    const double textX = x + imageSpacing_ + fitted.width + imageSpacing_;
    // With that 24 wide count area and an icon fitted to 32 by 32, the text starts at 40 and is
    // 136 wide, ending at 176 where the count area begins.
    const double textWidth = w - countWidth - fitted.width - 2 * imageSpacing_;
    // Texts 17 and 14 high in a 40 high row give floor(4.5) = 4, so the title starts 4 down and
    // the subtitle 21 down. Texts taller than the row give a negative offset, and the clip in
    // paint cuts what sticks out.
    const double base = std::floor((h - titleHeight - subtitleHeight) / 2) + y;
    // Widgets are flipped: the title on top, the subtitle under it.
    layout.title = QRectF(textX, base, textWidth, titleHeight);
    if (subtitleHeight > 0) layout.subtitle = QRectF(textX, base + titleHeight, textWidth, subtitleHeight);
    return layout;
}

KTTableCell::Layout KTTableCell::layoutForIndex(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const double ratio = option.widget ? option.widget->devicePixelRatioF() : 1.0;
    const QImage icon = KTImageCell::imageFromDecoration(index.data(Qt::DecorationRole), ratio, option.decorationSize);
    const QString subtitle = index.data(KTSubtitleRole).toString();
    const double th = std::ceil(QFontMetricsF(titleCell_.font()).height());
    // A height of 0 stands for no subtitle, which centres the title alone.
    const double sh = subtitle.isEmpty() ? 0 : std::ceil(QFontMetricsF(subtitleCell_.font()).height());
    // The size is in device-independent units, so a 64 pixel image at ratio 2 counts as 32. A row
    // without a count role reads as 0.
    return layoutForFrame(option.rect, icon.isNull() ? QSizeF() : icon.deviceIndependentSize(),
                          index.data(KTRawDataRole).toLongLong(), th, sh);
}

bool KTTableCell::highlightsSelection(const QStyleOptionViewItem& option)
{
    if (!(option.state & QStyle::State_Selected)) return false;
    if (!(option.state & QStyle::State_Active)) return false; // the window is not the active one
    const QWidget* view = option.widget;
    // The view has the focus, or one of its editors does (a row is edited).
    const QWidget* focus = QApplication::focusWidget();
    // While a row is edited the focus is in the editor, a child of the view, so testing the view
    // alone would drop the highlight during editing.
    const bool focused = view && (view->hasFocus() || (focus && view->isAncestorOf(focus)));
    return focused && QGuiApplication::applicationState() == Qt::ApplicationActive;
}

std::pair<QColor, QColor> KTTableCell::colorsFor(const QStyleOptionViewItem& option, bool highlighted) const
{
    const QPalette& p = option.palette;
    // Each colour falls back on its own: with just a title colour set, the subtitle still follows
    // the palette, and so do both highlighted colours.
    if (highlighted)
        return {titleHiColor_.isValid() ? titleHiColor_ : p.color(QPalette::HighlightedText),
                subtitleHiColor_.isValid() ? subtitleHiColor_ : p.color(QPalette::HighlightedText)};
    return {titleColor_.isValid() ? titleColor_ : p.color(QPalette::Text),
            subtitleColor_.isValid() ? subtitleColor_ : p.color(QPalette::PlaceholderText)};
}

void KTTableCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    KTDrawingUtilities::drawItemBackground(*painter, option);
    bool highlighted = highlightsSelection(option);
    if (mouseOver_.isValid() && mouseOver_ == index) {
        highlighted = true;
        // The mark is cleared as soon as it is used, so later paints depend on selection and focus
        // again.
        mouseOver_ = QPersistentModelIndex();
    }
    const auto [title, subtitle] = colorsFor(option, highlighted);
    const Layout layout = layoutForIndex(option, index);

    painter->save();
    painter->setClipRect(option.rect, Qt::IntersectClip);
    if (!layout.image.isEmpty()) {
        const double ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
        // The icon is fetched again at its laid-out size and the painter's own ratio, which can
        // differ from the widget's ratio used for the layout.
        const QImage icon = KTImageCell::imageFromDecoration(index.data(Qt::DecorationRole), ratio,
                                                             layout.image.size().toSize());
        imageCell_.drawImage(*painter, icon, layout.image, option.state & QStyle::State_Selected);
    }
    // A copy takes this row's text and colour, since paint is const and the member is shared by
    // every row.
    KTTextFieldCell titleCell = titleCell_;
    titleCell.setStringValue(index.data(Qt::DisplayRole).toString());
    titleCell.setTextColor(title);
    titleCell.drawWithFrame(*painter, layout.title, option.palette);
    if (!layout.subtitle.isEmpty()) {
        KTTextFieldCell subtitleCell = subtitleCell_;
        subtitleCell.setStringValue(index.data(KTSubtitleRole).toString());
        subtitleCell.setTextColor(subtitle);
        subtitleCell.drawWithFrame(*painter, layout.subtitle, option.palette);
    }
    if (!layout.countArea.isEmpty()) {
        static const KTCountCell plain;
        const KTCountCell& badge = countCell_ ? *countCell_ : plain;
        badge.drawCount(*painter, index.data(KTRawDataRole).toLongLong(), layout.countArea);
    }
    painter->restore();
}

QSize KTTableCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QString subtitle = index.data(KTSubtitleRole).toString();
    const double th = std::ceil(QFontMetricsF(titleCell_.font()).height());
    const double sh = subtitle.isEmpty() ? 0 : std::ceil(QFontMetricsF(subtitleCell_.font()).height());
    const double text = std::max(QFontMetricsF(titleCell_.font()).horizontalAdvance(index.data().toString()),
                                 QFontMetricsF(subtitleCell_.font()).horizontalAdvance(subtitle));
    const long long count = index.data(KTRawDataRole).toLongLong();
    const double badge = KTCountCell::shouldDisplay(count) ? KTCountCell::sizeForCount(count).width() + 4 : 0;
    const double height = std::max(th + sh, static_cast<double>(option.decorationSize.height()));
    // The row height stands in for the icon's width, as if it were square, even without an icon.
    // Height 31, text 60 and no badge give 8 + 31 + 60 + 4 = 103.
    return {static_cast<int>(std::ceil(2 * imageSpacing_ + height + text + 4 + badge)),
            static_cast<int>(std::ceil(height))};
}

bool KTTableCell::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                              const QModelIndex& index)
{
    // Noted before the base class handles the event; a later press replaces a mark not yet drawn.
    if (event->type() == QEvent::MouseButtonPress) mouseOver_ = index;
    return QStyledItemDelegate::editorEvent(event, model, option, index);
}
