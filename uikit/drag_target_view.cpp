/*
 * Shows a dashed square with a downward arrow, both scaled from the view's shorter side, and takes
 * drops of local files. Drag events switch drawHighlight_, which decides which of two colours the
 * drawing uses and gives the title the other one. readableItems filters the URLs on entry and
 * again on the drop, and the accepted ones go to a weakly held delegate on a later pass of the
 * event loop.
 */
#include "uikit/drag_target_view.h"

#include "uikit/extensions.h"
#include "uikit/text_field_cell.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QMimeData>
#include <QPainter>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace {

// The kit's light and dark grey: two thirds and one third white.
QColor lightGrey() { return QColor::fromRgbF(2.0 / 3, 2.0 / 3, 2.0 / 3); }
QColor darkGrey() { return QColor::fromRgbF(1.0 / 3, 1.0 / 3, 1.0 / 3); }

// The shorter side rounded up, so 99.2 × 150 gives 100; the outline and the arrow both take their
// proportions from it.
double side(const QRectF& rect) { return std::ceil(std::min(rect.width(), rect.height())); }

} // namespace

KTDragTargetView::KTDragTargetView(QWidget* parent)
    : QWidget(parent), color_(lightGrey()), highlightColor_(darkGrey())
{
    setAcceptDrops(true);
}

KTDragTargetView::~KTDragTargetView() = default;

void KTDragTargetView::setDrawHighlight(bool value)
{
    if (value == drawHighlight_) return;
    drawHighlight_ = value;
    update();
    updateTitleColor();
}

void KTDragTargetView::setColor(const QColor& color)
{
    color_ = color;
    update();
    updateTitleColor();
}

void KTDragTargetView::setHighlightColor(const QColor& color)
{
    highlightColor_ = color;
    update();
    updateTitleColor();
}

void KTDragTargetView::setBackgroundColor(const QColor& color)
{
    backgroundColor_ = color;
    update();
}

QString KTDragTargetView::title() const
{
    return titleView_ ? titleView_->stringValue() : QString();
}

void KTDragTargetView::setTitle(const QString& title)
{
    // The title field is made on the first call; later calls just replace its text.
    if (!titleView_) {
        auto cell = std::make_unique<KTVerticallyCenteredTextFieldCell>();
        cell->setAlignment(Qt::AlignHCenter);
        auto* field = new KTTextField(std::move(cell), this);
        field->centeredCell()->setTextIsVerticallyCentered(true);
        field->setAlignment(Qt::AlignCenter);
        QFont font = field->font();
        // A 13-point font becomes 11 points. The lower bound matters for a font sized in pixels,
        // whose pointSizeF() is -1, because setPointSizeF needs a value above 0.
        font.setPointSizeF(std::max(1.0, font.pointSizeF() * 11.0 / 13.0));
        field->setCellFont(font);
        field->setGeometry(rect());
        field->setAttribute(Qt::WA_TransparentForMouseEvents);
        field->setAutoFillBackground(false);
        // Must be set before updateTitleColor, which does nothing while there is no title field.
        titleView_ = field;
        updateTitleColor();
        field->show();
    }
    titleView_->setStringValue(title);
}

void KTDragTargetView::updateTitleColor()
{
    // Deliberately the reverse of the choice in paintEvent, so the title contrasts with the
    // outline and arrow.
    if (titleView_) titleView_->setTextColor(drawHighlight_ ? color_ : highlightColor_);
}

KTDragTargetView::Outline KTDragTargetView::outlineForRect(const QRectF& rect)
{
    // For 320 × 160 the side is 160: the square starts at (80, 0), the line is 5 wide, dashes are
    // 16 and gaps 10. At a side of 32 the line would be 1 wide, so the minimum of 2 applies. Only
    // the size of rect is used, not its origin.
    const double s = side(rect);
    Outline outline;
    outline.square = QRectF((rect.width() - s) / 2, (rect.height() - s) / 2, s, s);
    outline.radius = s / 14;
    outline.lineWidth = std::round(std::max(s / 32, 2.0));
    outline.dash = s * 0.1;
    outline.gap = s * 0.0625;
    outline.phase = 2;
    return outline;
}

QPen KTDragTargetView::outlinePen(const Outline& outline, const QColor& color)
{
    QPen pen(color, outline.lineWidth);
    // Other cap styles would lengthen each dash and eat into the gaps.
    pen.setCapStyle(Qt::FlatCap);
    // QPen counts dashes in line widths, hence the division: at width 5, a dash of 16 becomes 3.2
    // and a gap of 10 becomes 2. The offset below uses the same unit.
    pen.setDashPattern({outline.dash / outline.lineWidth, outline.gap / outline.lineWidth});
    pen.setDashOffset(outline.phase / outline.lineWidth);
    return pen;
}

QPolygonF KTDragTargetView::arrowForRect(const QRectF& rect)
{
    const double s = side(rect);
    // In a 160 × 160 rect d is 20 and q is 40: the shaft runs from (60, 40) to (100, 80), the head
    // spans x 40 to 120 at y 80, and the tip is at (80, 120).
    const double cx = rect.width() / 2, cy = rect.height() / 2, d = s / 8, q = s / 4;
    // Upwards is -y here: the shaft stands above the centre, the tip below.
    return QPolygonF({{cx - d, cy - 2 * d},
                      {cx + d, cy - 2 * d},
                      {cx + d, cy},
                      {cx + q, cy},
                      {cx, cy + q},
                      {cx - q, cy},
                      {cx - d, cy}});
}

void KTDragTargetView::drawOutlineInRect(QPainter& painter, const QRectF& rect)
{
    const Outline outline = outlineForRect(rect);
    painter.save();
    // Takes its colour from the painter's current pen, so the caller must set that first.
    painter.setPen(outlinePen(outline, painter.pen().color()));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(outline.square, outline.radius, outline.radius);
    painter.restore();
}

void KTDragTargetView::drawArrowInRect(QPainter& painter, const QRectF& rect)
{
    painter.save();
    // The arrow is filled with the caller's brush; a pen would add its width around the edges.
    painter.setPen(Qt::NoPen);
    painter.drawPolygon(arrowForRect(rect));
    painter.restore();
}

void KTDragTargetView::paintEvent(QPaintEvent* event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (backgroundColor_.isValid()) painter.fillRect(event->rect(), backgroundColor_);
    const QColor current = drawHighlight_ ? highlightColor_ : color_;
    painter.setPen(current);
    painter.setBrush(current);
    const QRectF bounds(0, 0, width(), height());
    drawOutlineInRect(painter, bounds);
    drawArrowInRect(painter, bounds);
}

void KTDragTargetView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The title isn't in a layout, so it has to follow the view's size here.
    if (titleView_) titleView_->setGeometry(rect());
}

bool KTDragTargetView::acceptsURL(const QUrl& url) const
{
    // Judged from the URL alone; whether the file exists isn't checked.
    return url.isLocalFile() && !url.toLocalFile().isEmpty();
}

QList<QUrl> KTDragTargetView::readableItems(const QMimeData* data) const
{
    QList<QUrl> items;
    if (!data || !data->hasUrls()) return items;
    // Order and duplicates are kept. A mixed drag yields just its accepted URLs, so one local file
    // among web links is enough for the drag to be taken.
    for (const QUrl& url : data->urls())
        if (acceptsURL(url)) items.push_back(url);
    return items;
}

void KTDragTargetView::dragEnterEvent(QDragEnterEvent* event)
{
    if (readableItems(event->mimeData()).isEmpty()) {
        event->ignore();
        return;
    }
    setDrawHighlight(true);
    // Reports a copy whatever the source proposed, so the source doesn't treat its files as moved
    // away.
    event->setDropAction(Qt::CopyAction);
    event->accept();
}

void KTDragTargetView::dragLeaveEvent(QDragLeaveEvent* event)
{
    setDrawHighlight(false);
    event->accept();
}

void KTDragTargetView::dropEvent(QDropEvent* event)
{
    // Qt sends no leave event after a drop, so the highlight has to be cleared here too.
    setDrawHighlight(false);
    const QList<QUrl> items = readableItems(event->mimeData());
    if (items.isEmpty()) {
        event->ignore();
        return;
    }
    event->setDropAction(Qt::CopyAction);
    event->accept();
    // With the view as the context: a view that goes first cancels it.
    QTimer::singleShot(0, this, [this, items] {
        // The items were captured by value because the event and its data are gone by now. The
        // locked pointer keeps the delegate alive during the call; if it has already gone, the
        // drop is discarded.
        auto delegate = delegate_.lock();
        if (!delegate) return;
        try {
            // Exceptions must not travel through Qt's event loop, so whatever the delegate throws
            // is caught and handed to the logging call.
            delegate->dragTargetReceivedDroppedItems(this, items);
        } catch (...) {
            KTLogCaughtExceptionAtLine(__LINE__, std::current_exception());
        }
    });
}
