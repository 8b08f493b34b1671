/*
 * Paints a dark table in layers: background bands, then the selection, then the cells drawn by
 * QTableView. For the lower layers to show, the constructor clears the palette colours and
 * viewport fill that would cover them. The header class paints its own sections, and a second
 * instance without a model serves as the corner, recognised by that missing model. The bands
 * follow the vertical scroll offset, and the selection follows the positions of the rows. The
 * scroll area at the end paints just its own face.
 */
#include "uikit/hud_table_view.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QItemSelectionModel>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QStyledItemDelegate>

#include <cmath>
#include <set>

#include "uikit/hud_button.h"

namespace {

QColor deviceWhite(double level) { return QColor::fromRgbF(level, level, level); }

// Gradient angles of these flipped views as KTGradient counts them (y up).
constexpr double kDownwards = -90; // 90 degrees in a flipped view

// The gradient of a header: KTHUDButtonCell's innerGradient unflipped
// (white 0.4 first, then 0.2).
KTGradient headerGradient() { return KTHUDButtonCell().innerGradient(false); }

// The plain cells of a HUD table: light text, no focus frame.
class HUDPlainDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override
    {
        // The option arrives const, so the focus flag is cleared on a copy; the selected state
        // stays and still picks the text colour.
        QStyleOptionViewItem plain = option;
        plain.state &= ~QStyle::State_HasFocus;
        QStyledItemDelegate::paint(painter, plain, index);
    }
};

} // namespace

// --- KTHUDTableHeaderView ----------------------------------------------------------

KTHUDTableHeaderView::KTHUDTableHeaderView(Qt::Orientation orientation, QWidget* parent)
    : QHeaderView(orientation, parent)
{
    // paintEvent leaves the edges of the sections unpainted; without an automatic fill, what lies
    // behind shows there.
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    setFrameShape(QFrame::NoFrame);
    setHighlightSections(false);
    setDefaultAlignment(Qt::AlignLeft | Qt::AlignTop);
    QPalette p = palette();
    p.setColor(QPalette::ButtonText, textColor());
    p.setColor(QPalette::WindowText, textColor());
    setPalette(p);
}

QColor KTHUDTableHeaderView::textColor() { return QColor::fromRgbF(0.9f, 0.9f, 0.9f); }

// A section at (0, 0) sized 100 by 20 gives (0, 1) sized 99 by 18. The column left free on the
// right separates neighbouring sections.
QRectF KTHUDTableHeaderView::sectionFillRect(const QRect& section)
{
    return QRectF(section).adjusted(0, 1, -1, -1);
}

QRectF KTHUDTableHeaderView::cornerFillRect(const QRect& bounds)
{
    const QRectF b(bounds);
    return {b.x(), b.y() + 1, b.width() - 1, b.height() - 2};
}

// Replaces QHeaderView's painting without calling it, so anything else a header should show, such
// as a sort arrow, has to be drawn here.
void KTHUDTableHeaderView::paintEvent(QPaintEvent*)
{
    QPainter painter(viewport());
    const KTGradient gradient = headerGradient();
    // A header without a model has no titles to ask for; this is the corner's case, and the
    // gradient fills its whole area.
    if (!model()) {
        const QRectF r = cornerFillRect(viewport()->rect());
        painter.fillRect(r, gradient.linearGradientInRect(r, kDownwards));
        return;
    }
    painter.setFont(font());
    painter.setPen(textColor());
    for (int visual = 0; visual < count(); ++visual) {
        // Sections are walked in visual order, but their sizes, positions and titles are asked for
        // by logical index. The two differ once columns have been moved.
        const int logical = logicalIndex(visual);
        if (isSectionHidden(logical)) continue;
        const QRect section = orientation() == Qt::Horizontal
                                  ? QRect(sectionViewportPosition(logical), 0, sectionSize(logical), viewport()->height())
                                  : QRect(0, sectionViewportPosition(logical), viewport()->width(), sectionSize(logical));
        const QRectF r = sectionFillRect(section);
        if (!r.intersects(viewport()->rect())) continue;
        painter.fillRect(r, gradient.linearGradientInRect(r, kDownwards));
        const QString title = model()->headerData(logical, orientation(), Qt::DisplayRole).toString();
        // The text starts 4 points in and its width shrinks by the same 4, so a long title is cut
        // with an ellipsis at the section's right edge.
        const QRectF text(r.x() + 4, r.y(), r.width() - 4, r.height());
        painter.drawText(text, Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         QFontMetricsF(font()).elidedText(title, Qt::ElideRight, text.width()));
    }
}

// --- KTHUDTableView ------------------------------------------------------------------

KTHUDTableView::KTHUDTableView(QWidget* parent)
    : QTableView(parent), header_(new KTHUDTableHeaderView(Qt::Horizontal, this)),
      corner_(new KTHUDTableHeaderView(Qt::Horizontal))
{
    // The table takes ownership of the header here. The corner is made without a parent and gets
    // one from addScrollBarWidget below.
    setHorizontalHeader(header_);
    header_->setStretchLastSection(true);
    verticalHeader()->hide();
    // One row: the font's line and a little room, as the kit's lists are.
    verticalHeader()->setDefaultSectionSize(static_cast<int>(std::ceil(QFontMetricsF(font()).height())) + 4);
    setShowGrid(false);
    setFrameShape(QFrame::NoFrame);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setItemDelegate(new HUDPlainDelegate(this));
    viewport()->setAutoFillBackground(false);
    QPalette p = palette();
    // A clear Base and Highlight keep the cell painting from covering the bands and the selection
    // gradient, which are already on the viewport by then.
    p.setColor(QPalette::Base, Qt::transparent);
    p.setColor(QPalette::Window, backgroundColor());
    p.setColor(QPalette::Highlight, Qt::transparent);
    for (const auto group : {QPalette::Active, QPalette::Inactive})
        p.setColor(group, QPalette::Highlight, Qt::transparent);
    p.setColor(QPalette::Text, QColor::fromRgbF(0.9f, 0.9f, 0.9f));
    // Dark text for selected rows, because their gradient is light; the other rows keep the light
    // text.
    p.setColor(QPalette::HighlightedText, QColor::fromRgbF(0.1f, 0.1f, 0.1f));
    setPalette(p);
    // The corner above the vertical scroll bar, as high as the header.
    corner_->setFixedHeight(header_->sizeHint().height());
    addScrollBarWidget(corner_, Qt::AlignTop);
    // Keeps the corner level with the header as it changes, and folds it to nothing while the
    // header is hidden.
    connect(header_, &QHeaderView::geometriesChanged, this,
            [this] { corner_->setFixedHeight(header_->isVisible() ? header_->height() : 0); });
}

QColor KTHUDTableView::backgroundColor() { return deviceWhite(0.25); }
QColor KTHUDTableView::altRowColor() { return deviceWhite(0.27); }

// Taken from the default section size, so the bands line up with the rows as long as the rows keep
// that height.
int KTHUDTableView::rowStride() const
{
    // No spacing between rows in a Qt table: the stride is the row height.
    return static_cast<int>(static_cast<float>(verticalHeader()->defaultSectionSize()));
}

// Starts at the band that holds the viewport's top edge, whose top may be negative. With offset
// 30, stride 20 and height 50 the tops are -10, 10, 30 and 50, beginning with band 1 in the
// alternate colour. A negative height or a stride of zero gives an empty list.
std::vector<std::pair<int, QColor>> KTHUDTableView::backgroundBands(int height) const
{
    std::vector<std::pair<int, QColor>> bands;
    const int stride = rowStride();
    if (height < 0 || stride <= 0) return bands;
    // Bands are counted from the table's top, so they scroll with the rows.
    const int offset = verticalOffset();
    // Colours follow the band's number from the table's top, not its place on screen, so a row
    // keeps its shade while scrolling.
    for (long band = offset / stride;; ++band) {
        const long top = band * stride - offset;
        if (top > height) break;
        bands.emplace_back(static_cast<int>(top), band % 2 == 0 ? backgroundColor() : altRowColor());
    }
    return bands;
}

void KTHUDTableView::drawBackgroundInClipRect(QPainter& painter, const QRect& clip)
{
    // Fills the clip first, so the area has a colour even when there are no bands.
    painter.fillRect(clip, backgroundColor());
    const QRect bounds = viewport()->rect();
    const int stride = rowStride();
    for (const auto& [top, colour] : backgroundBands(bounds.height())) {
        const QRect band(0, top, bounds.width(), stride);
        // A band may start exactly at the viewport's bottom edge, as the list includes a top equal
        // to the height; this test drops it.
        if (band.intersects(bounds)) painter.fillRect(band.intersected(clip), colour);
    }
}

void KTHUDTableView::highlightSelectionInClipRect(QPainter& painter, const QRect& clip)
{
    // There is no selection model until the table has been given a model.
    if (!selectionModel()) return;
    // Selecting a row yields an index for each of its columns; the set reduces them to one entry,
    // so the row is painted once.
    std::set<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedIndexes()) rows.insert(index.row());
    painter.save();
    // The gradient is computed for the full row and merely clipped, so a partial repaint matches
    // the pixels around it.
    painter.setClipRect(clip);
    const KTGradient gradient = KTGradient::gradientWithStartingColor(deviceWhite(0.9), deviceWhite(0.8));
    for (const int row : rows) {
        if (isRowHidden(row)) continue;
        const QRectF r(0, rowViewportPosition(row), viewport()->width(), rowHeight(row));
        painter.fillRect(QRectF(r.x(), r.y(), r.width(), r.height() - 1), deviceWhite(0.8));
        const QRectF inner(r.x(), r.y() + 1, r.width(), r.height() - 3);
        painter.fillRect(inner, gradient.linearGradientInRect(inner, kDownwards));
    }
    painter.restore();
}

void KTHUDTableView::paintEvent(QPaintEvent* event)
{
    {
        // This painter lives in its own block because QTableView opens another on the same
        // viewport, and a widget can have one active painter at a time. The base call comes last
        // so the text lands on top.
        QPainter painter(viewport());
        drawBackgroundInClipRect(painter, event->rect());
        highlightSelectionInClipRect(painter, event->rect());
    }
    QTableView::paintEvent(event);
}

bool KTHUDTableView::event(QEvent* event)
{
    if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
        viewport()->update();
    return QTableView::event(event);
}

// --- KTHUDScrollView --------------------------------------------------------------------

KTHUDScrollView::KTHUDScrollView(QWidget* parent) : QScrollArea(parent)
{
    setFrameShape(QFrame::Box);
    setLineWidth(1);
}

QColor KTHUDScrollView::backgroundColor() { return QColor::fromRgbF(0.6f, 0.6f, 0.6f); }

// Returning true for a paint event keeps the base class from drawing its frame over the fill.
// Without a frame nothing is painted, but the event still counts as handled.
bool KTHUDScrollView::event(QEvent* event)
{
    // The scroll area's own face (its frame); the viewport paints itself.
    if (event->type() == QEvent::Paint) {
        if (frameShape() != QFrame::NoFrame) {
            QPainter painter(this);
            // Fills the whole widget; the viewport lies on top, which leaves the one-point frame
            // visible around it.
            painter.fillRect(rect(), backgroundColor());
        }
        return true;
    }
    return QScrollArea::event(event);
}
