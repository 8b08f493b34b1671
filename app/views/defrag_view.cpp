/*
 * Keeps one state per disk block and draws the blocks as rows of coloured squares, with a scroll
 * area to hold the map. Data comes in as a block total, then a bitmap, then the ranges of
 * fragmented files, and blockAtIndex turns it into a type for drawing. Painting goes through a
 * cached image that is built on the first paint after it was dropped, while a newly added file is
 * drawn straight into an existing one. The total must be set before the bitmap, because it sizes
 * the block array. Block size and width decide the squares per row, on which the geometry, the
 * map's height and the range reported to the strip depend.
 */
#include "app/views/defrag_view.h"

#include <QEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>
#include <exception>

#include "base/exception.h"
#include "base/utilities.h"
#include "platform/foundation/value.h"
#include "tasks/operations/defrag_tasks.h"
#include "trace/global.h"
#include "trace/logger.h"

namespace {

void traceNoBits(const char* method)
{
    if (auto log = KT::trace::global_logger())
        log->write(KT::trace::subsystems::app, 0, 2, "%s: bits is NULL!", method);
}

} // namespace

VLDefragView::VLDefragView(QWidget* parent) : QWidget(parent)
{
    // Before the name: naming asks for the accessible form, which is kept.
    KTInstallAccessibleFactory();
    setObjectName(QStringLiteral("diskMapView"));
    setAccessibleName(QStringLiteral("Block map"));
    // Indexed by block type, so the order here must follow the type values.
    colors_ = {QColor(255, 255, 255), QColor(127, 208, 108), QColor(221, 220, 126), QColor(209, 101, 98),
               QColor(0, 0, 0)};
    // The size hint has no say: adjustDiskMapViewSize works out the size and sets it.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
}

VLDefragView::~VLDefragView() { setData(nullptr); }

QColor VLDefragView::frameColor() { return QColor::fromRgbF(0.5f, 0.5f, 0.5f); }

QColor VLDefragView::colorForBlockType(int type)
{
    // An unknown type gives an invalid QColor instead of reading past the table.
    if (type < 0 || type >= kTypeCount) return {};
    return colors_[static_cast<std::size_t>(type)];
}

void VLDefragView::setTotalBlocks(std::uint64_t blocks)
{
    totalBlocks_ = blocks;
    notifyAccessibleValue();
}

// Replaces the block states with those of the bitmap, or drops them on null. The array gets
// totalBlocks_ entries, so a total changed later needs this call again.
void VLDefragView::setData(const ns::Data* bitmap)
{
    if (!bitmap) {
        bits_.reset();
        return;
    }
    auto bits = std::make_unique<KT::TriboolArray>(totalBlocks_);
    const std::uint8_t* bytes = bitmap->bytes();
    // Stops at the shorter of the two: bits beyond the last block are ignored, and blocks beyond
    // the bitmap are left unset.
    const std::uint64_t covered = std::min<std::uint64_t>(totalBlocks_, std::uint64_t{bitmap->length()} * 8);
    // The highest bit of a byte is its first block. Block 10 is in byte 1 under the mask 0x80 >> 2
    // = 0x20.
    for (std::uint64_t i = 0; i < covered; ++i)
        if (bytes[static_cast<std::size_t>(i / 8)] & (0x80u >> (i % 8))) bits->set(i, 1);
    bits_ = std::move(bits);
}

void VLDefragView::setReservedZoneLastBlock(std::uint64_t last) { reservedZoneLastBlock_ = last; }

int VLDefragView::blockAtIndex(std::uint64_t index) const
{
    if (!bits_) {
        traceNoBits("-[VLDefragView blockAtIndex:]");
        return Free;
    }
    // The reserved zone is inclusive and wins over the stored state: with a last block of 15,
    // blocks 0 to 15 are Reserved even when used or fragmented. Being optional, it tells a last
    // block of 0 from no zone at all.
    if (reservedZoneLastBlock_ && index <= *reservedZoneLastBlock_) return Reserved;
    try {
        switch (bits_->get(index)) {
        case 1: return Used;
        case 2: return Fragmented;
        default: return Free;
        }
    } catch (const std::exception& e) {
        KT::print_exception(e, __LINE__);
        // A block that can't be read counts as Free, so counting and drawing go on with the next
        // one.
        return Free;
    }
}

// Marks the file's blocks and draws them over the existing picture, which saves building it anew.
// The count rises by one per call, however many ranges the file has.
void VLDefragView::addFragmentedFile(const VLFragmentedFile& file)
{
    if (!bits_) {
        traceNoBits("-[VLDefragView addFragmentedFile:]");
        return;
    }
    const QRectF bounds(QPointF(0, 0), QSizeF(size()));
    for (const auto& [location, length] : file.blockRanges) {
        // Comparing the distance from location keeps the count right even if location + length
        // would wrap around.
        for (std::uint64_t i = location; i - location < length; ++i) {
            try {
                bits_->set(i, 2);
            } catch (const std::exception& e) {
                KT::print_exception(e, __LINE__);
            }
        }
        // With a range given, the bounds don't limit what is drawn. Without a picture this does
        // nothing, and the next paint draws these blocks along with the others.
        updateLayerForRect(bounds, BlockRange{location, length});
    }
    ++fragmentedFiles_;
    notifyAccessibleValue();
    update();
    if (scrubView_) scrubView_->destroyBitmap();
}

// Empties the map but keeps the block size and reserved zone. The total must be 0 before the final
// resize, so that the height falls back to that of the visible area.
void VLDefragView::clearAll()
{
    setData(nullptr);
    setTotalBlocks(0);
    fragmentedFiles_ = 0;
    if (scrubView_) scrubView_->setTotalBlocks(0);
    destroyBitmap();
    adjustDiskMapViewSize();
}

void VLDefragView::updateDiskMapFrom(std::uint64_t, std::uint64_t, std::uint64_t, bool) {}

void VLDefragView::setBlockSize(std::uint64_t size)
{
    // A size of 0 gets through; the geometry methods test for it before dividing, and no squares
    // are drawn.
    blockSize_ = std::min(size, kMaxBlockSize);
    adjustDiskMapViewSize();
}

std::uint64_t VLDefragView::blocksPerColumnInRect(const QRectF& rect) const
{
    if (blockSize_ == 0 || rect.height() <= 0) return 0;
    return static_cast<std::uint64_t>(rect.height()) / blockSize_;
}

// Gives the blocks from start up to, but not including, end. The end is counted in full rows from
// start, so the rectangle's width plays no part. With size 10 and 50 per row, a rectangle at y 20
// with height 95 starts at block 100, spans 9 rows and a partial one, and ends at 600. Either
// pointer may be null.
void VLDefragView::getBlocksRangeForRect(const QRectF& rect, std::uint64_t* startBlock, std::uint64_t* endBlock) const
{
    std::uint64_t start = 0, end = 0;
    if (blockSize_ > 0) {
        const double bs = static_cast<double>(blockSize_);
        const double first =
            std::max(rect.x(), 0.0) / bs + std::floor(std::max(rect.y(), 0.0) / bs) * static_cast<double>(blocksPerRow_);
        start = static_cast<std::uint64_t>(first);
        const std::uint64_t height = rect.height() > 0 ? static_cast<std::uint64_t>(rect.height()) : 0;
        const std::uint64_t rows = blocksPerColumnInRect(rect) + (height % blockSize_ != 0 ? 1 : 0);
        // Only the end is held to the total; start can lie beyond it, which callers must take as
        // an empty range.
        end = std::min(start + blocksPerRow_ * rows, totalBlocks_);
    }
    if (startBlock) *startBlock = start;
    if (endBlock) *endBlock = end;
}

QRectF VLDefragView::rectOfBlockAtIndex(std::uint64_t index) const
{
    const double bs = static_cast<double>(blockSize_);
    return QRectF(bs * static_cast<double>(index % blocksPerRow_), bs * static_cast<double>(index / blocksPerRow_), bs,
                  bs);
}

std::uint64_t VLDefragView::blockIndexAtPoint(QPointF point) const
{
    if (blockSize_ == 0) return 0;
    const double bs = static_cast<double>(blockSize_);
    std::uint64_t start = 0;
    // The point is first moved to the corner of its square, so x gives a whole column. With size
    // 10 and 50 per row, (37, 24) becomes (30, 20) and gives 3 + 2 * 50 = 103. The result may
    // exceed the last block.
    getBlocksRangeForRect(QRectF(std::floor(point.x() / bs) * bs, std::floor(point.y() / bs) * bs, bs, bs), &start,
                          nullptr);
    return start;
}

// Expects the index of a row's first block. A short last row is compared only as far as its blocks
// go.
bool VLDefragView::isRowEqualAtIndex(std::uint64_t index) const
{
    if (totalBlocks_ == 0) return false;
    const std::uint64_t last = std::min(index + blocksPerRow_ - 1, totalBlocks_ - 1);
    const int type = blockAtIndex(index);
    for (std::uint64_t i = index + 1; i <= last; ++i)
        if (blockAtIndex(i) != type) return false;
    return true;
}

// Takes the most frequent type, not a mean, among one row's length of blocks from index. Past the
// last block nothing is counted and the result is type 0.
int VLDefragView::averageBlockTypeAtRow(std::uint64_t index)
{
    std::array<std::uint64_t, kTypeCount> counts{};
    const std::uint64_t end = std::min(index + blocksPerRow_, totalBlocks_);
    for (std::uint64_t i = index; i < end; ++i) ++counts[static_cast<std::size_t>(blockAtIndex(i))];
    // The first of the largest counts: ties go to the lower type.
    return static_cast<int>(std::max_element(counts.begin(), counts.end()) - counts.begin());
}

void VLDefragView::scrollToBlock(std::uint64_t index)
{
    if (QScrollArea* scroll = enclosingScrollView())
        scroll->verticalScrollBar()->setValue(static_cast<int>(rectOfBlockAtIndex(index).y()));
}

void VLDefragView::setScrubView(DefragScrubView* strip)
{
    scrubView_ = strip;
    if (strip) strip->setDefragView(this);
    updateScrubOffsets();
}

QScrollArea* VLDefragView::enclosingScrollView() const
{
    for (QWidget* w = parentWidget(); w; w = w->parentWidget())
        if (auto* scroll = qobject_cast<QScrollArea*>(w)) return scroll;
    return nullptr;
}

QRectF VLDefragView::visibleRect() const
{
    const QScrollArea* scroll = enclosingScrollView();
    if (!scroll) return QRectF(QPointF(0, 0), QSizeF(size()));
    const QWidget* viewport = scroll->viewport();
    // The viewport's corner in map coordinates: scrolled down by 200, the map stands at -200 and
    // this gives y 200.
    const QPoint origin = mapFrom(viewport, QPoint(0, 0));
    return QRectF(QRect(origin, viewport->size())).intersected(QRectF(QPointF(0, 0), QSizeF(size())));
}

// Fits the width to the visible area and makes the height hold every row, but never less than the
// visible height. With 1001 blocks, size 10 and width 500 there are 50 per row, hence 21 rows and
// a height of 210.
void VLDefragView::adjustDiskMapViewSize()
{
    QSize area = size();
    if (QScrollArea* scroll = enclosingScrollView()) area = scroll->viewport()->size();
    const int width = std::max(area.width(), 0);
    // Must come before the row count, which divides by the squares per row for the new width.
    updateBlocksPerRowWtihFrameWidth(width);
    int height = std::max(area.height(), 0);
    if (width > 0 && totalBlocks_ > 0 && blocksPerRow_ > 0) {
        // Whole rows: a partial last row still takes its row.
        const std::uint64_t rows = (totalBlocks_ + blocksPerRow_ - 1) / blocksPerRow_;
        const double content = static_cast<double>(blockSize_) * static_cast<double>(rows);
        // Limited while still a double, since the height of a huge map might not fit an int.
        height = std::max(height, static_cast<int>(std::min(content, 16777215.0)));
    }
    // A resize reaches layoutMap through resizeEvent. When the size stays the same no such event
    // comes, yet the squares per row or the total may have changed, so it is called directly.
    if (QSize(width, height) != size()) resize(width, height);
    else layoutMap();
    update();
}

void VLDefragView::updateBlocksPerRowWtihFrameWidth(double width)
{
    if (width > 0 && blockSize_ != 0) {
        // At least one, even when a square is wider than the view, because other methods divide by
        // it. A width of 495 with size 10 gives 49 and leaves 5 points empty.
        blocksPerRow_ = std::max<std::uint64_t>(static_cast<std::uint64_t>(width) / blockSize_, 1);
        return;
    }
    blocksPerRow_ = 1;
    KTLogWarning("Defrag: unable to determine blocks per row for frame width %g and block size %llu", width,
                 static_cast<unsigned long long>(blockSize_));
}

void VLDefragView::updateScrubOffsets()
{
    if (!scrubView_) return;
    std::uint64_t start = 0, end = 0;
    getBlocksRangeForRect(visibleRect(), &start, &end);
    if (scrubView_->totalBlocks() != totalBlocks_) scrubView_->setTotalBlocks(totalBlocks_);
    scrubView_->setStartBlock(start);
    scrubView_->setEndBlock(end);
    scrubView_->update();
}

// Fills one list of rectangles per type, joining equal neighbours to keep the lists short. With 4
// per row, size 10 and ten blocks, of which 0 to 8 are used and 9 is fragmented, the used list
// gets one 40 by 20 rectangle and one 10 by 10, the fragmented list one 10 by 10. A given range
// takes the place of rect.
void VLDefragView::prepareRectsForDrawRect(const QRectF& rect, std::optional<BlockRange> range)
{
    for (auto& list : rects_) list.clear();
    if (blockSize_ == 0 || blocksPerRow_ == 0) return;
    std::uint64_t index = 0, end = 0;
    if (range) {
        index = range->location;
        end = std::min(range->location + range->length, totalBlocks_);
    } else {
        getBlocksRangeForRect(rect, &index, &end);
    }
    if (index >= end) return;
    const double bs = static_cast<double>(blockSize_);
    const double rowWidth = bs * static_cast<double>(blocksPerRow_);
    std::uint64_t column = index % blocksPerRow_;
    double x = bs * static_cast<double>(column);
    double y = bs * static_cast<double>(index / blocksPerRow_);
    int previousType = -1;
    bool previousWholeRow = false;
    while (index < end) {
        if (column >= blocksPerRow_) {
            column = 0;
            x = 0;
            y += bs;
        }
        const int type = blockAtIndex(index);
        // A whole-row step only for a row that ends inside the range: the
        // squares of a partial last row stop at the last block.
        const bool wholeRow = column == 0 && end - index >= blocksPerRow_ && isRowEqualAtIndex(index);
        if (type != Free) {
            std::vector<QRectF>& list = rects_[static_cast<std::size_t>(type)];
            if (wholeRow && previousWholeRow && type == previousType && !list.empty()) {
                // Two equal full rows in succession: the rectangle above grows by one row.
                list.back().setHeight(list.back().height() + bs);
            } else if (!wholeRow && column > 0 && type == previousType && !list.empty()) {
                // Needs a column above 0, so that a run never continues from the end of one row
                // into the next.
                list.back().setWidth(list.back().width() + bs);
            } else {
                list.emplace_back(x, y, wholeRow ? rowWidth : bs, bs);
            }
        }
        // Set for free blocks too, so that a gap ends the run before it.
        previousType = type;
        previousWholeRow = wholeRow;
        if (wholeRow) {
            index += blocksPerRow_;
            // Marks the row as finished; the next pass then moves down and back to the left edge.
            column = blocksPerRow_;
        } else {
            ++index;
            ++column;
            x += bs;
        }
    }
}

// Only paints over what is there and erases nothing. A block that has become free keeps its old
// square until the picture is dropped and rebuilt.
void VLDefragView::updateLayerForRect(const QRectF& rect, std::optional<BlockRange> range)
{
    if (bitmap_.isNull()) return;
    prepareRectsForDrawRect(rect, range);
    QPainter painter(&bitmap_);
    // The rectangles are in view points, the picture in device pixels.
    painter.scale(bitmapScale_, bitmapScale_);
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setPen(Qt::NoPen);
    for (int type = 0; type < kTypeCount; ++type) {
        std::vector<QRectF>& list = rects_[static_cast<std::size_t>(type)];
        if (list.empty()) continue;
        painter.setBrush(colors_[static_cast<std::size_t>(type)]);
        painter.drawRects(list.data(), static_cast<int>(list.size()));
        list.clear();
    }
}

// Makes the picture if there is none or if its size, scale or block size no longer match. Changes
// to block states are not noticed here; they need updateLayerForRect or destroyBitmap.
void VLDefragView::updateLayer()
{
    if (!bits_ || totalBlocks_ == 0) return;
    const double scale = devicePixelRatioF();
    if (!bitmap_.isNull() && (bitmapSize_ != size() || bitmapScale_ != scale || bitmapBlockSize_ != blockSize_))
        destroyBitmap();
    if (!bitmap_.isNull()) return;
    const QSize points = size();
    const QSize pixels(static_cast<int>(points.width() * scale), static_cast<int>(points.height() * scale));
    QImage made;
    if (!pixels.isEmpty()) made = QImage(pixels, QImage::Format_ARGB32_Premultiplied);
    if (made.isNull()) {
        KTLogWarning("Failed to create defrag bitmap: scale = %g, rect = {{0, 0}, {%d, %d}}", scale, points.width(),
                     points.height());
        return;
    }
    // A new QImage holds undefined pixels, and free blocks are never painted, so they must start
    // out transparent.
    made.fill(Qt::transparent);
    // The picture and its scale must be stored before the drawing call below, which uses both.
    bitmap_ = std::move(made);
    bitmapSize_ = points;
    bitmapScale_ = scale;
    bitmapBlockSize_ = blockSize_;
    updateLayerForRect(QRectF(QPointF(0, 0), QSizeF(points)), std::nullopt);
}

void VLDefragView::destroyBitmap()
{
    bitmap_ = QImage();
    bitmapSize_ = QSize();
    bitmapScale_ = 0;
    bitmapBlockSize_ = 0;
    update();
}

void VLDefragView::paintEvent(QPaintEvent* event)
{
    updateLayer();
    if (bitmap_.isNull()) return;
    QPainter painter(this);
    const QRect exposed = event->rect();
    // The exposed part in picture pixels: at scale 2, x 10 and width 100 become 20 and 200.
    const QRectF source(exposed.x() * bitmapScale_, exposed.y() * bitmapScale_, exposed.width() * bitmapScale_,
                        exposed.height() * bitmapScale_);
    painter.drawImage(QRectF(exposed), bitmap_, source);
}

void VLDefragView::layoutMap()
{
    // Comes first, because the range sent to the strip is computed from the squares per row.
    updateBlocksPerRowWtihFrameWidth(width());
    // A height change of one point is let pass here; updateLayer still compares the exact size at
    // the next paint.
    if (bitmapSize_.height() > 0 && std::abs(height() - bitmapSize_.height()) > 1) destroyBitmap();
    updateScrubOffsets();
}

void VLDefragView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutMap();
}

// With Shift held, changes the block size by one per event, however large the delta, between 1 and
// kMaxBlockSize. Other wheel events are ignored so that they go on to the scroll area.
void VLDefragView::wheelEvent(QWheelEvent* event)
{
    if (!(event->modifiers() & Qt::ShiftModifier)) {
        event->ignore();
        return;
    }
    // The vertical delta as Qt reports it here (a horizontal one where a
    // device sends only that).
    const int delta = event->angleDelta().y() != 0 ? event->angleDelta().y() : event->angleDelta().x();
    if (delta > 0 && blockSize_ < kMaxBlockSize) setBlockSize(blockSize_ + 1);
    else if (delta < 0 && blockSize_ > 1) setBlockSize(blockSize_ - 1);
    event->accept();
}

void VLDefragView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::ScreenChangeInternal) destroyBitmap();
    QWidget::changeEvent(event);
}

std::optional<double> VLDefragView::accessibleCurrentValue() const { return static_cast<double>(fragmentedFiles_); }

double VLDefragView::accessibleMaximumValue() const { return static_cast<double>(totalBlocks_); }

QString VLDefragView::accessibleValueText() const
{
    return QStringLiteral("%1 blocks shown, %2 fragmented files").arg(totalBlocks_).arg(fragmentedFiles_);
}

void VLDefragView::notifyAccessibleValue() { KTNotifyAccessibleValueChange(this, static_cast<double>(fragmentedFiles_)); }

// Houses the map and feeds it the two changes it can't see itself: scrolling, which moves the
// range shown in the strip, and a new viewport size, which alters the squares per row. The map
// sets its own size in return, so the area must not resize it.
VLDefragScrollView::VLDefragScrollView(QWidget* parent)
    : QScrollArea(parent), map_(new VLDefragView), frameColor_(VLDefragView::frameColor())
{
    setObjectName(QStringLiteral("defragScrollView"));
    setFrameStyle(QFrame::Box | QFrame::Plain);
    setLineWidth(1);
    QPalette framePalette = palette();
    // A plain box frame is drawn in the WindowText colour.
    framePalette.setColor(QPalette::WindowText, frameColor_);
    setPalette(framePalette);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Always there: a bar that came and went with the height would change
    // the width, the squares per row and so the height again.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setWidgetResizable(false);
    // Hands ownership to the scroll area and puts the map under its viewport, where
    // enclosingScrollView finds it by walking up the parents.
    setWidget(map_);
    // The free blocks are left transparent: this colour shows through.
    QPalette back = viewport()->palette();
    back.setColor(QPalette::Window, map_->colorForBlockType(VLDefragView::Free));
    viewport()->setPalette(back);
    viewport()->setBackgroundRole(QPalette::Window);
    viewport()->setAutoFillBackground(true);
    // With the map as context, the connection ends when the map is destroyed.
    connect(verticalScrollBar(), &QScrollBar::valueChanged, map_, [this] { map_->updateScrubOffsets(); });
}

bool VLDefragScrollView::viewportEvent(QEvent* event)
{
    const bool handled = QScrollArea::viewportEvent(event);
    if (event->type() == QEvent::Resize) map_->adjustDiskMapViewSize();
    return handled;
}
