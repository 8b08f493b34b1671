// VLDefragView: the defragment page's block map. One square per map block,
// laid out row by row from the top left, coloured by what the block holds:
// free (left transparent: the scroll area's white shows through), used, the
// volume's reserved zone, or part of a fragmented file.
//
//   auto* scroll = new VLDefragScrollView(parent);      // owns the map
//   VLDefragView* map = scroll->defragView();
//   map->setScrubView(strip);
//   map->setTotalBlocks(blocks);                        // before setData
//   map->setData(&allocationBitmap);                    // most significant bit first
//   map->setReservedZoneLastBlock(last);                // blocks 0 ... last
//   map->adjustDiskMapViewSize();
//   map->addFragmentedFile(file);                       // as the scan finds them
//   map->clearAll();
//
// Runs of equal squares are merged into few rectangles per colour (a row of
// one type is one rectangle, equal rows below each other grow it) and drawn
// into one image in device pixels that lives on until the size, the block
// size or the pixel ratio changes; a fragmented file repaints only its own
// blocks into that image. Shift with the mouse wheel zooms (block size 1 to
// 10); the wheel alone scrolls. Assistive technology reads the number of
// blocks shown and of fragmented files. Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QScrollArea>
#include <QWidget>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/views/scrub_view.h"
#include "base/tribool_array.h"
#include "uikit/accessibility.h"

namespace ns {
class Data;
}
struct VLFragmentedFile;

class VLDefragView : public QWidget, public DefragScrubView::BlockMap, public KTAccessibleValue {
public:
    // Block types (what blockAtIndex answers) and the number of colours.
    enum BlockType { Free = 0, Used = 1, Reserved = 2, Fragmented = 3, None = 4 };
    static constexpr int kTypeCount = 5;
    static constexpr std::uint64_t kMaxBlockSize = 10;

    // A range of map blocks: [location, location + length).
    struct BlockRange {
        std::uint64_t location = 0;
        std::uint64_t length = 0;
    };

    explicit VLDefragView(QWidget* parent = nullptr);
    ~VLDefragView() override;

    // The colour of the scroll area's frame (white 0.5).
    static QColor frameColor();
    // Type 0 to 4 -> its colour; an invalid colour for other types.
    QColor colorForBlockType(int type) override;

    // Data in. setTotalBlocks comes first; setData makes the block array
    // from an allocation bitmap (bit i: bit 7 - i % 8 of byte i / 8) and
    // does not redraw; null drops it.
    std::uint64_t totalBlocks() const { return totalBlocks_; }
    void setTotalBlocks(std::uint64_t blocks);
    void setData(const ns::Data* bitmap);
    bool hasData() const { return bits_ != nullptr; }
    // The blocks of the volume's reserved zone: 0 up to and including last.
    // None until set.
    std::optional<std::uint64_t> reservedZoneLastBlock() const { return reservedZoneLastBlock_; }
    void setReservedZoneLastBlock(std::uint64_t last);
    // Marks the file's block ranges as fragmented and repaints them.
    void addFragmentedFile(const VLFragmentedFile& file);
    std::uint64_t fragmentedFileCount() const { return fragmentedFiles_; }
    // Drops the data, sets 0 blocks here and on the strip, and resizes.
    void clearAll();
    // Kept for callers of the older interface; does nothing.
    void updateDiskMapFrom(std::uint64_t from, std::uint64_t to, std::uint64_t blocks, bool update);

    // What the map shows at block index (a BlockType).
    int blockAtIndex(std::uint64_t index) const;

    // Geometry, in points of the view (y grows downwards).
    std::uint64_t blockSize() const { return blockSize_; }
    void setBlockSize(std::uint64_t size);
    std::uint64_t blocksPerRow() const { return blocksPerRow_; }
    std::uint64_t blocksPerColumnInRect(const QRectF& rect) const;
    void getBlocksRangeForRect(const QRectF& rect, std::uint64_t* startBlock, std::uint64_t* endBlock) const;
    QRectF rectOfBlockAtIndex(std::uint64_t index) const;
    std::uint64_t blockIndexAtPoint(QPointF point) const;
    bool isRowEqualAtIndex(std::uint64_t index) const;
    int averageBlockTypeAtRow(std::uint64_t index) override;
    void scrollToBlock(std::uint64_t index) override;

    // The overview strip kept informed of the visible blocks.
    DefragScrubView* scrubView() const { return scrubView_; }
    void setScrubView(DefragScrubView* strip);
    QScrollArea* enclosingScrollView() const;
    // The visible part of the view, in its own points (its whole bounds
    // outside a scroll area).
    QRectF visibleRect() const;

    // Sizes the view to the scroll area's width and the height its rows
    // take (at least the scroll area's), and redraws.
    void adjustDiskMapViewSize();
    void updateBlocksPerRowWtihFrameWidth(double width);
    void updateScrubOffsets();

    // Drawing. prepareRectsForDrawRect fills rectsForType with the merged
    // rectangles of a range (or of the blocks of rect); updateLayer makes
    // and draws the image when it is missing.
    void prepareRectsForDrawRect(const QRectF& rect, std::optional<BlockRange> range);
    const std::vector<QRectF>& rectsForType(int type) const { return rects_.at(static_cast<std::size_t>(type)); }
    void updateLayerForRect(const QRectF& rect, std::optional<BlockRange> range);
    void updateLayer();
    void destroyBitmap();
    // The map as last drawn, in device pixels; null when none.
    const QImage& bitmap() const { return bitmap_; }
    QSize bitmapSize() const { return bitmapSize_; }

    // Assistive technology.
    std::optional<double> accessibleCurrentValue() const override;
    double accessibleMaximumValue() const override;
    QAccessible::Role accessibleRole() const override { return QAccessible::Graphic; }
    QString accessibleValueText() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void layoutMap();
    void notifyAccessibleValue();

    std::uint64_t totalBlocks_ = 0;
    std::unique_ptr<KT::TriboolArray> bits_;
    std::array<std::vector<QRectF>, kTypeCount> rects_;
    std::array<QColor, kTypeCount> colors_;
    std::uint64_t blockSize_ = 1;
    std::uint64_t blocksPerRow_ = 1;
    QImage bitmap_;
    QSize bitmapSize_;
    double bitmapScale_ = 0;
    std::uint64_t bitmapBlockSize_ = 0;
    DefragScrubView* scrubView_ = nullptr;
    std::optional<std::uint64_t> reservedZoneLastBlock_;
    std::uint64_t fragmentedFiles_ = 0;
};

// The scroll area around the map: a one-point frame in the map's frame
// colour, the free blocks' white behind the map, the map as wide as the
// visible area.
class VLDefragScrollView : public QScrollArea {
public:
    explicit VLDefragScrollView(QWidget* parent = nullptr);

    VLDefragView* defragView() const { return map_; }
    QColor frameColor() const { return frameColor_; }

protected:
    bool viewportEvent(QEvent* event) override;

private:
    VLDefragView* map_;
    QColor frameColor_;
};
