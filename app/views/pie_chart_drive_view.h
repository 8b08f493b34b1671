// VLPieChartDriveView: the partition map of one drive as a pie, one slice
// per entry of the drive's partition list (free space included), each
// titled with the entry's name and size. A click or a drag over the pie
// selects an entry; the selected slice is drawn pulled out by 20 pixels.
// Previews of a resize or a move show the slices where the operation will
// put them.
//
//   VLPieChartDriveView pie;
//   pie.setVolumeList({VLPieChartEntry::freeSpace(409600),
//                      {.name = "Data", .size = 2000000, .hasUserVolumes = true}});
//   int token = pie.addSelectedItemIndexObserver([](long index) { showRow(index); });
//   pie.showResizeToSize(3000000);     // the selected slice as it will be
//   pie.hideResize();
//
// What feeds it is a list of entries, each a size in 512-byte blocks, a
// name, whether it is free space, bootable, and whether its media reports a
// list of user-accessible volumes (the first such entry is selected when a
// list is given). The partition editor makes them from its partition rows
// (VLPieChartEntry::fromPartitionRow reads the rows' keys).
//
// Angles are radians, counter-clockwise from three o'clock as the screen
// shows them. A preview's angles are overrides with a flag each, so that a
// preview that puts a slice at angle 0 shows it there.
//
// Assistive technology sees a list whose items are the slices (placeholders
// of a preview left out) in list order: named by the entry's name, with the
// size text as value, selected as drawn; pressing one selects it. Main
// thread only.
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPointF>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <vector>

#include "platform/foundation/value.h"

// One entry of the partition list as the pie reads it.
struct VLPieChartEntry {
    QString name;
    std::int64_t size = 0; // 512-byte blocks
    bool isFreeSpace = false;
    bool bootable = false;
    // The entry's media reports a list of user-accessible volumes (an empty
    // list included).
    bool hasUserVolumes = false;

    static VLPieChartEntry freeSpace(std::int64_t blocks, QString name = QString());
    // From a partition row: "type" ("Apple_Free" marks free space), "size"
    // (blocks), "display_name" or else "name", "bootable".
    static VLPieChartEntry fromPartitionRow(const ns::Dict& row, bool hasUserVolumes);
};

inline constexpr char VLPieChartFreeSpaceType[] = "Apple_Free";

class VLPieChartSlice {
public:
    static constexpr long kPlaceholderIndex = std::numeric_limits<long>::max();

    VLPieChartSlice() = default;
    // A temporary free-space slice of a preview.
    static VLPieChartSlice initFreeSpacePlaceholder();

    bool isFreeSpace() const { return isFreeSpace_; }
    void setIsFreeSpace(bool v) { isFreeSpace_ = v; }
    bool isPlaceholder() const { return isPlaceholder_; }
    void setIsPlaceholder(bool v) { isPlaceholder_ = v; }
    std::int64_t size() const { return size_; }
    void setSize(std::int64_t v) { size_ = v; }
    // "name\nsize", with " *" after a bootable entry's name.
    QString title() const { return title_; }
    void setTitle(const QString& v) { title_ = v; }
    QString name() const { return name_; }
    void setName(const QString& v) { name_ = v; }
    QString sizeText() const { return sizeText_; }
    void setSizeText(const QString& v) { sizeText_ = v; }
    bool bootable() const { return bootable_; }
    void setBootable(bool v) { bootable_ = v; }

    double startAngleOriginal() const { return startAngleOriginal_; }
    void setStartAngleOriginal(double v) { startAngleOriginal_ = v; }
    double endAngleOriginal() const { return endAngleOriginal_; }
    void setEndAngleOriginal(double v) { endAngleOriginal_ = v; }
    // Preview positions; each in force while its flag is set.
    double startAngleOverride() const { return startAngleOverride_; }
    void setStartAngleOverride(double v)
    {
        startAngleOverride_ = v;
        hasStartOverride_ = true;
    }
    double endAngleOverride() const { return endAngleOverride_; }
    void setEndAngleOverride(double v)
    {
        endAngleOverride_ = v;
        hasEndOverride_ = true;
    }
    bool hasStartAngleOverride() const { return hasStartOverride_; }
    bool hasEndAngleOverride() const { return hasEndOverride_; }
    void clearOverrides()
    {
        startAngleOverride_ = endAngleOverride_ = 0;
        hasStartOverride_ = hasEndOverride_ = false;
    }
    // The override while one is in force, else the original.
    double startAngle() const { return hasStartOverride_ ? startAngleOverride_ : startAngleOriginal_; }
    double endAngle() const { return hasEndOverride_ ? endAngleOverride_ : endAngleOriginal_; }

    // The outline of the last drawing (hit tests use it).
    const QPainterPath& bezierPath() const { return bezierPath_; }
    void setBezierPath(const QPainterPath& v) { bezierPath_ = v; }
    long volumeListIndex() const { return volumeListIndex_; }
    void setVolumeListIndex(long v) { volumeListIndex_ = v; }
    QColor color() const { return color_; }
    void setColor(const QColor& v) { color_ = v; }

private:
    bool isFreeSpace_ = false;
    bool isPlaceholder_ = false;
    std::int64_t size_ = 0;
    QString title_, name_, sizeText_;
    bool bootable_ = false;
    double startAngleOriginal_ = 0, endAngleOriginal_ = 0;
    double startAngleOverride_ = 0, endAngleOverride_ = 0;
    bool hasStartOverride_ = false, hasEndOverride_ = false;
    QPainterPath bezierPath_;
    long volumeListIndex_ = 0;
    QColor color_;
};

class VLPieChartDriveView : public QWidget {
public:
    using SelectionObserver = std::function<void(long selectedItemIndex)>;

    explicit VLPieChartDriveView(QWidget* parent = nullptr);
    ~VLPieChartDriveView() override;

    // Rebuilds the slices (angles, titles, colours) and chooses the
    // selection: the first entry with user volumes, else the first free
    // space, else none. An empty list shows one disc "Waiting for drive…".
    void setVolumeList(const std::vector<VLPieChartEntry>& list);
    const std::vector<VLPieChartEntry>& volumeList() const { return volumeList_; }
    const std::vector<VLPieChartSlice>& slices() const { return slices_; }

    long selectedItemIndex() const { return selectedIndex_; }
    // Stores, redraws and tells the observers when the value changes.
    void setSelectedItemIndex(long index);
    int addSelectedItemIndexObserver(SelectionObserver observer);
    void removeSelectedItemIndexObserver(int token);

    bool showArrow() const { return showArrow_; }
    void setShowArrow(bool show);

    // The list index of the first slice (not a placeholder) whose outline of
    // the last drawing holds point, else -1.
    long sliceIndexForLocation(const QPointF& point) const;
    // The slice under point becomes the selection (none: no change).
    void selectVolume(const QPointF& point);
    long mouseSelection() const { return mouseSelection_; }
    void setMouseSelection(long index);

    // The first slice of that list index; null when none.
    const VLPieChartSlice* sliceForVolumeListIndex(long index) const;
    // Its colour, so that the partition table's rows match the slices; an
    // invalid colour when none.
    QColor colorForVolumeListIndex(long index) const;

    // Previews: the selected slice resized to blocks, or moved by blocks
    // (positive: towards the end). Each starts with the reset; nothing
    // changes without a selection.
    void showResizeToSize(std::int64_t blocks);
    void showMoveBy(std::int64_t blocks);
    void hideResize();
    void resetPlaceholderAndOverrides();

    // Geometry of the last drawing.
    QPointF center() const { return center_; }
    double radius() const { return radius_; }
    double fullVolumeSize() const { return fullVolumeSize_; }

    // The 11 colours of slices that are not free space, used in turn, and
    // the two of free space (the palette's text at half and a quarter of
    // its strength), used alternately.
    static const std::vector<QColor>& sliceColors();
    QColor freeSpaceColor() const;
    QColor freeSpaceColorAlt() const;
    // The colour as the disabled view draws it: its grey of equal
    // luminance, alpha kept.
    static QColor greyOf(const QColor& colour);

    QSize sizeHint() const override { return QSize(300, 300); }

    // Drawing: the pie square in the bounds, the slices, the arrow and the
    // titles of slices whose arc is longer than 60 pixels.
    void drawPieImageInRect(QPainter& painter, const QRectF& square);
    virtual void drawSliceTitle(QPainter& painter, const VLPieChartSlice& slice, bool selected);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void colourFreeSpace();
    void notifySelection();

    QPointF center_;
    double radius_ = 0;
    long selectedIndex_ = -1;
    double fullVolumeSize_ = 0;
    std::vector<VLPieChartSlice> slices_;
    long mouseSelection_ = -1;
    bool showArrow_ = false;
    bool tracking_ = false;
    std::vector<VLPieChartEntry> volumeList_;
    std::map<int, SelectionObserver> observers_;
    int nextToken_ = 1;
};
