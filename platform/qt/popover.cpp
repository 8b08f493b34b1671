/*
 * Shows a widget in a rounded panel whose arrow points at a rectangle. showRelativeToRect() sets
 * the parent, then place() fixes the side, position, size and tip, and only then is the panel
 * shown; painting relies on what place() stored. The size comes from the content, so content must
 * be set and sized before showing. Hiding runs the close handler and leads to the panel's
 * deletion.
 */
#include "platform/qt/popover.h"

#include <QEvent>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>

#include <algorithm>

namespace ns {

namespace {

const QColor kBody(36, 37, 41, 245);
const QColor kEdge(255, 255, 255, 40);

} // namespace

Popover::Popover(QWidget* content) : QFrame(nullptr, Qt::Popup | Qt::FramelessWindowHint)
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_TranslucentBackground);
    setFrameShape(QFrame::NoFrame);
    setObjectName(QStringLiteral("popover"));
    setAccessibleName(QStringLiteral("Popover"));
    applyDarkPalette();
    if (content) setContentView(content);
}

Popover::~Popover() = default;

void Popover::applyDarkPalette()
{
    QPalette p = palette();
    const QColor text(236, 236, 238);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::BrightText})
        p.setColor(role, text);
    p.setColor(QPalette::Window, kBody);
    p.setColor(QPalette::Base, kBody);
    p.setColor(QPalette::Link, QColor(120, 180, 255));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(150, 150, 150));
    setPalette(p);
}

void Popover::changeEvent(QEvent* event)
{
    // The popover keeps its own look whatever the application's palette.
    if (event->type() == QEvent::ApplicationPaletteChange) applyDarkPalette();
    QFrame::changeEvent(event);
}

void Popover::setContentView(QWidget* content)
{
    // Setting the same widget again must stop here, or the next line would delete it.
    if (content == content_) return;
    delete content_.data();
    content_ = content;
    if (content_) {
        content_->setParent(this);
        // setParent() hides a widget, so it has to be shown again.
        content_->show();
    }
}

QRect Popover::contentFrame() const
{
    // With content of 200 × 100, place() makes the popover 216 × 126; the content then starts at
    // (8, 18) with the arrow on top and at (8, 8) with it at the bottom.
    const int top = kMargin + (below_ ? kArrowHeight : 0);
    return QRect(kMargin, top, width() - 2 * kMargin, height() - 2 * kMargin - kArrowHeight);
}

void Popover::showRelativeToRect(const QRect& rect, QWidget* anchor)
{
    anchor_ = anchor;
    if (anchor && anchor->window() != this && !parentWidget()) {
        // The anchor's window is the popup's transient parent.
        const Qt::WindowFlags flags = windowFlags();
        // Passing the flags keeps it a popup; without them it would become a child inside the
        // anchor's window. setParent() also hides the widget, so it comes before show().
        setParent(anchor->window(), flags);
    }
    const QRect global = anchor ? QRect(anchor->mapToGlobal(rect.topLeft()), rect.size()) : rect;
    place(global);
    show();
    raise();
}

void Popover::place(const QRect& globalRect)
{
    const QSize contentSize = content_ ? content_->size() : QSize(0, 0);
    const QSize size(contentSize.width() + 2 * kMargin, contentSize.height() + 2 * kMargin + kArrowHeight);
    QScreen* screen = anchor_ ? anchor_->screen() : QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1 << 20, 1 << 20);

    const int middle = globalRect.left() + globalRect.width() / 2;
    // QRect's bottom() is the last row inside, hence the + 1. On rows 0 to 1079, a rectangle from
    // 971 to 1000 and a height of 126 would end at 1127, so the popover goes above, at 845. When
    // neither side has room it hangs below.
    below_ = globalRect.bottom() + 1 + size.height() <= available.bottom() + 1 ||
             globalRect.top() - size.height() < available.top();
    const int y = below_ ? globalRect.bottom() + 1 : globalRect.top() - size.height();
    int x = middle - size.width() / 2;
    // std::max keeps the upper bound from falling under the lower one, which std::clamp does not
    // allow. On columns 0 to 1919 with middle 1900 and width 216, x moves from 1792 to 1704, and
    // the tip is then at 196.
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    setGeometry(x, y, size.width(), size.height());
    // The tip stays on the rectangle's middle, within the body's straight edge.
    const int tipX = std::clamp(middle - x, kCornerRadius + kArrowWidth / 2,
                                std::max(kCornerRadius + kArrowWidth / 2, size.width() - kCornerRadius - kArrowWidth / 2));
    tip_ = QPoint(tipX, below_ ? 0 : size.height());
    if (content_) content_->setGeometry(contentFrame());
}

void Popover::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF body = below_ ? QRectF(0.5, kArrowHeight + 0.5, width() - 1, height() - kArrowHeight - 1)
                               : QRectF(0.5, 0.5, width() - 1, height() - kArrowHeight - 1);
    QPainterPath path;
    path.addRoundedRect(body, kCornerRadius, kCornerRadius);
    QPainterPath arrow;
    const double half = kArrowWidth / 2.0;
    if (below_) {
        // The arrow's base reaches one unit into the body, so that the union has no outline
        // between them.
        arrow.moveTo(tip_.x() - half, body.top() + 1);
        arrow.lineTo(tip_.x(), 0.5);
        arrow.lineTo(tip_.x() + half, body.top() + 1);
    } else {
        arrow.moveTo(tip_.x() - half, body.bottom() - 1);
        arrow.lineTo(tip_.x(), height() - 0.5);
        arrow.lineTo(tip_.x() + half, body.bottom() - 1);
    }
    arrow.closeSubpath();
    path = path.united(arrow);
    painter.setPen(QPen(kEdge, 1));
    painter.setBrush(kBody);
    painter.drawPath(path);
}

void Popover::hideEvent(QHideEvent* event)
{
    if (!closing_) {
        closing_ = true;
        if (willClose_) {
            // Moved out first, so the handler is no longer stored while it runs; closing_ stays
            // true, so no later hide runs one.
            auto handler = std::move(willClose_);
            willClose_ = nullptr;
            handler();
        }
    }
    QFrame::hideEvent(event);
    // A popover hidden by its window system (a click outside) goes as a
    // closed one does.
    if (isVisible() == false && testAttribute(Qt::WA_DeleteOnClose)) deleteLater();
}

} // namespace ns
