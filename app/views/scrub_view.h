// DefragScrubView: the thin overview strip beside the defragment block map.
// It shows the whole map compressed to its height, marks the part of the
// map that is visible, and scrolls the map when clicked or dragged.
//
//   strip->setDefragView(blockMap);          // a DefragScrubView::BlockMap
//   strip->setTotalBlocks(map.totalBlocks());
//   strip->setStartBlock(first); strip->setEndBlock(last);
//
// The strip draws into one image that lives on between drawings and is
// made again when its size, the block count or the pixel ratio changes.
// Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QRectF>
#include <QWidget>

#include <cstdint>

class DefragScrubView : public QWidget {
public:
    // What the block map tells the strip and does for it.
    class BlockMap {
    public:
        virtual ~BlockMap() = default;
        // The block type most of the map's blocks near block have (0:
        // nothing to draw).
        virtual int averageBlockTypeAtRow(std::uint64_t block) = 0;
        virtual QColor colorForBlockType(int type) = 0;
        virtual void scrollToBlock(std::uint64_t block) = 0;
    };

    explicit DefragScrubView(QWidget* parent = nullptr);

    // The outline colour (the block map's frame colour, white 0.5) and the
    // viewer's fill (black at alpha 0.2).
    static QColor frameColor();
    static QColor viewerFillColor();

    void setDefragView(BlockMap* map) { map_ = map; }
    BlockMap* defragView() const { return map_; }
    std::uint64_t totalBlocks() const { return totalBlocks_; }
    void setTotalBlocks(std::uint64_t blocks);
    std::uint64_t startBlock() const { return startBlock_; }
    void setStartBlock(std::uint64_t block);
    std::uint64_t endBlock() const { return endBlock_; }
    void setEndBlock(std::uint64_t block);
    bool bitmapInvalid() const { return bitmapInvalid_; }
    bool inDrag() const { return inDrag_; }

    // (x, y + 1, floor(width) - 1, floor(height) - 1): the drawing area
    // inside a one-point outline.
    QRectF fixedBounds() const;
    // The map block at row y of the strip.
    std::uint64_t blockForRow(double y) const;
    // The rectangle that marks the visible part of the map.
    QRectF viewerRect() const;
    // The strip as it was last drawn (device pixels).
    const QImage& bitmap() const { return bitmap_; }
    // Marks the image to be made again and the strip for redrawing.
    void destroyBitmap();
    // Draws the image now (as the next paint would).
    void updateLayer();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void handleMouseEvent(double y);
    void updateCursor();

    BlockMap* map_ = nullptr;
    QImage bitmap_;
    double bitmapScale_ = 0;
    bool inDrag_ = false;
    bool bitmapInvalid_ = true;
    std::uint64_t totalBlocks_ = 0;
    std::uint64_t startBlock_ = 0;
    std::uint64_t endBlock_ = 0;
};
