/*
 * Paints a whole block map squeezed into a strip and turns mouse positions on it back into blocks
 * to scroll to. Changed state asks for a repaint; paintEvent then calls updateLayer, which redraws
 * the kept image in full and allocates a new one when it is flagged invalid, null or at another
 * pixel ratio. blockForRow maps rows to blocks for both the drawing and the mouse, so the two
 * agree. The map pointer is borrowed and may be null, which leaves the frame and the viewer on
 * white.
 */
#include "app/views/scrub_view.h"

#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "base/utilities.h"

DefragScrubView::DefragScrubView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("scrubView"));
    setMouseTracking(false);
    updateCursor();
}

QColor DefragScrubView::frameColor() { return QColor::fromRgbF(0.5f, 0.5f, 0.5f); }

QColor DefragScrubView::viewerFillColor() { return QColor::fromRgbF(0, 0, 0, 0.2f); }

void DefragScrubView::setTotalBlocks(std::uint64_t blocks)
{
    if (blocks == totalBlocks_) return;
    totalBlocks_ = blocks;
    destroyBitmap();
}

void DefragScrubView::setStartBlock(std::uint64_t block)
{
    startBlock_ = block;
    update();
}

void DefragScrubView::setEndBlock(std::uint64_t block)
{
    endBlock_ = block;
    update();
}

QRectF DefragScrubView::fixedBounds() const
{
    return QRectF(0, 1, std::floor(static_cast<double>(width())) - 1, std::floor(static_cast<double>(height())) - 1);
}

std::uint64_t DefragScrubView::blockForRow(double y) const
{
    const double h = fixedBounds().height();
    if (h <= 0) return 0;
    // A negative y counts as row 0. With 20,000 blocks on a height of 299, row 150 gives 20,000 *
    // 150 / 299, cut down to block 10,033.
    return static_cast<std::uint64_t>(static_cast<long double>(totalBlocks_) * std::max(y, 0.0) / h);
}

QRectF DefragScrubView::viewerRect() const
{
    const QRectF f = fixedBounds();
    // No blocks gives an empty rectangle and keeps the divisions below from dividing by zero.
    if (totalBlocks_ == 0) return {};
    const double total = static_cast<double>(totalBlocks_);
    const double top = f.y() + std::round(static_cast<double>(startBlock_) * f.height() / total);
    const double bottom = std::round(static_cast<double>(endBlock_) * f.height() / total);
    return QRectF(f.x(), top, f.width(), bottom - top);
}

void DefragScrubView::destroyBitmap()
{
    bitmapInvalid_ = true;
    update();
}

void DefragScrubView::updateLayer()
{
    const QRectF f = fixedBounds();
    const double s = devicePixelRatioF();
    if (bitmapInvalid_ || bitmap_.isNull() || s != bitmapScale_) {
        const QSize pixels(static_cast<int>(f.width() * s), static_cast<int>(f.height() * s));
        QImage made;
        if (pixels.width() > 0 && pixels.height() > 0) made = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
        // On failure the old image and the need for a new one both stay, so the next paint tries
        // again and meanwhile shows the old image if there is one.
        if (made.isNull()) {
            KTLogWarning("Failed to create defrag scrub bitmap: scale = %g, rect = {{%g, %g}, {%g, %g}}", s, f.x(),
                         f.y(), f.width(), f.height());
            return;
        }
        made.fill(Qt::transparent);
        bitmap_ = made;
        bitmapScale_ = s;
        bitmapInvalid_ = false;
    }
    QPainter painter(&bitmap_);
    painter.scale(s, s);
    // Source mode makes the transparent fill replace the old pixels; blended over them it would
    // change nothing, and the translucent viewer would pile up.
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.fillRect(QRectF(QPointF(0, 0), f.size()), Qt::transparent);
    painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    painter.fillRect(f, map_ ? map_->colorForBlockType(0) : QColor(Qt::white));
    painter.setRenderHint(QPainter::Antialiasing, false);
    auto outline = [&] {
        painter.setPen(QPen(frameColor(), 1));
        painter.setBrush(Qt::NoBrush);
        // A pen one wide draws one unit beyond the rectangle's right and bottom, hence the -1.
        painter.drawRect(f.adjusted(0, 0, -1, -1));
    };
    if (totalBlocks_ == 0) {
        outline();
        return;
    }
    if (map_) {
        const int end = static_cast<int>(f.height());
        for (int y = static_cast<int>(f.y()); y < end; ++y) {
            const int type = map_->averageBlockTypeAtRow(blockForRow(y));
            if (type != 0) painter.fillRect(QRectF(f.x(), y, f.width(), 1), map_->colorForBlockType(type));
        }
    }
    outline();
    const QRectF viewer = viewerRect();
    painter.fillRect(viewer, viewerFillColor());
    painter.setPen(QPen(Qt::black, 1));
    painter.drawRect(viewer.adjusted(0, 0, -1, -1));
    painter.drawRect(viewer.adjusted(1, 1, -2, -2));
}

void DefragScrubView::paintEvent(QPaintEvent*)
{
    updateLayer();
    if (bitmap_.isNull()) return;
    QPainter painter(this);
    QImage shown = bitmap_;
    // The ratio goes on the copy: bitmap_ stays at ratio 1 because updateLayer scales its own
    // painter and would otherwise scale twice.
    shown.setDevicePixelRatio(bitmapScale_);
    const QSizeF size = shown.deviceIndependentSize();
    painter.drawImage(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), shown);
}

void DefragScrubView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    destroyBitmap();
}

void DefragScrubView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ScreenChangeInternal)
        destroyBitmap();
    QWidget::changeEvent(event);
}

void DefragScrubView::handleMouseEvent(double y)
{
    if (totalBlocks_ == 0) return;
    const std::uint64_t block = blockForRow(y);
    // Half the visible span, to centre the clicked block: with 3,000 to 5,000 visible, a click on
    // 4,500 scrolls to 3,500. std::min keeps the unsigned difference from wrapping when the start
    // lies past the end.
    const std::uint64_t half = (endBlock_ - std::min(startBlock_, endBlock_)) / 2;
    inDrag_ = true;
    updateCursor();
    if (map_) map_->scrollToBlock(block < half ? 0 : block - half);
}

void DefragScrubView::mousePressEvent(QMouseEvent* event) { handleMouseEvent(event->position().y()); }

void DefragScrubView::mouseMoveEvent(QMouseEvent* event)
{
    if (event->buttons() & Qt::LeftButton) handleMouseEvent(event->position().y());
}

void DefragScrubView::mouseReleaseEvent(QMouseEvent*)
{
    inDrag_ = false;
    updateCursor();
}

void DefragScrubView::updateCursor() { setCursor(inDrag_ ? Qt::ClosedHandCursor : Qt::OpenHandCursor); }
