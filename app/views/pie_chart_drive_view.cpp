/*
 * Shows a list of partitions as a pie in which one slice can be selected, and previews a resize or
 * move of that slice. Setting the list builds the slices with their original angles and picks a
 * first selection; a preview only adds override angles and at most one placeholder slice, and is
 * undone before the next one starts. Painting turns the angles into outlines and stores them in
 * the slices, and pointer hits and accessible rectangles read those outlines, so they reflect the
 * last paint. Pointer and assistive technology both select through the same setter, which tells
 * the observers.
 */
#include "app/views/pie_chart_drive_view.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/byte_values.h"
#include "base/utilities.h"
#include "uikit/accessibility.h"
#include "uikit/extensions.h"

namespace {

constexpr double kTwoPi = 2 * std::numbers::pi;
// Points kept free around the pie: the selected slice is drawn with a radius this much larger and
// still fits the square.
constexpr double kPullOut = 20;

// Declared early because the view's constructor calls it, while the accessible classes it needs
// are defined at the end.
void installPieAccessibility();

// A point at angle (counter-clockwise on the screen) and distance from c.
QPointF polar(QPointF c, double distance, double angle)
{
    // The sine is subtracted because y grows downwards on the screen.
    return QPointF(c.x() + distance * std::cos(angle), c.y() - distance * std::sin(angle));
}

// Slice angles are kept in radians, but QPainterPath takes degrees.
double degrees(double radians) { return radians * 180 / std::numbers::pi; }

} // namespace

// --- entries and slices ------------------------------------------------------

VLPieChartEntry VLPieChartEntry::freeSpace(std::int64_t blocks, QString name)
{
    VLPieChartEntry entry;
    // Only a null name gets the default text; an empty but non-null one is kept.
    entry.name = name.isNull() ? QWidget::tr("Free Space") : std::move(name);
    entry.size = blocks;
    entry.isFreeSpace = true;
    return entry;
}

VLPieChartEntry VLPieChartEntry::fromPartitionRow(const ns::Dict& row, bool hasUserVolumes)
{
    VLPieChartEntry entry;
    entry.isFreeSpace = row.string("type").value_or("") == VLPieChartFreeSpaceType;
    entry.size = row.int64("size").value_or(0);
    // A display name takes precedence over the plain name; with neither, the entry's name is
    // empty.
    const auto name = row.string("display_name") ? row.string("display_name") : row.string("name");
    entry.name = QString::fromStdString(name.value_or(""));
    entry.bootable = row.boolean("bootable").value_or(false);
    entry.hasUserVolumes = hasUserVolumes;
    return entry;
}

VLPieChartSlice VLPieChartSlice::initFreeSpacePlaceholder()
{
    // Both flags matter: hit testing, colouring and the accessible children skip slices by the
    // placeholder flag, and the index keeps it apart from list entries.
    VLPieChartSlice slice;
    slice.setIsPlaceholder(true);
    slice.setIsFreeSpace(true);
    slice.setVolumeListIndex(kPlaceholderIndex);
    return slice;
}

// --- the view ----------------------------------------------------------------

VLPieChartDriveView::VLPieChartDriveView(QWidget* parent) : QWidget(parent)
{
    installPieAccessibility();
    // Without tracking, moves would arrive only while a button is held and the hover highlight
    // would not follow the pointer.
    setMouseTracking(true);
    setAccessibleName(tr("Partition layout"));
    setMinimumSize(120, 120);
}

VLPieChartDriveView::~VLPieChartDriveView() = default;

const std::vector<QColor>& VLPieChartDriveView::sliceColors()
{
    // Built once and shared. Slices of used space take these in turn and start over after the
    // eleventh; free space does not use up a colour.
    static const std::vector<QColor> colours = {
        QColor::fromRgbF(18 / 255.f, 179 / 255.f, 249 / 255.f),
        QColor(235, 64, 52),   // red
        QColor(247, 147, 26),  // orange
        QColor(52, 199, 89),   // green
        QColor(166, 84, 219),  // purple
        QColor(242, 201, 20),  // yellow
        QColor::fromRgbF(0, 160 / 255.f, 140 / 255.f),
        QColor(160, 128, 92),  // brown
        QColor::fromRgbF(0, 120 / 255.f, 80 / 255.f),
        QColor::fromRgbF(1, 127 / 255.f, 190 / 255.f),
        NSColor::darkerBy(QColor(20, 110, 240), 0.1), // blue darkened by 0.1
    };
    return colours;
}

QColor VLPieChartDriveView::freeSpaceColor() const
{
    // The active group is asked for explicitly, so the colour stays the same when the window loses
    // focus.
    QColor c = palette().color(QPalette::Active, QPalette::Text);
    c.setAlphaF(0.5f);
    return c;
}

QColor VLPieChartDriveView::freeSpaceColorAlt() const
{
    QColor c = palette().color(QPalette::Active, QPalette::Text);
    c.setAlphaF(0.26f);
    return c;
}

QColor VLPieChartDriveView::greyOf(const QColor& colour)
{
    const QColor rgb = colour.toRgb();
    // Weighted brightness: the red (235, 64, 52) gives about 70.3 + 37.6 + 5.9 = 114 of 255 for
    // all three channels. Alpha is kept, so half-transparent free space stays so when greyed.
    const float l = static_cast<float>(0.299 * rgb.redF() + 0.587 * rgb.greenF() + 0.114 * rgb.blueF());
    return QColor::fromRgbF(l, l, l, rgb.alphaF());
}

void VLPieChartDriveView::colourFreeSpace()
{
    // Free space alternates between its two colours whatever lies between.
    bool alternate = false;
    // Runs after the slices are built and again when the palette changes, since the colours are
    // stored in the slices. With an empty list the single waiting slice is painted like free
    // space.
    for (VLPieChartSlice& slice : slices_) {
        if (slice.isPlaceholder()) continue;
        if (volumeList_.empty()) {
            slice.setColor(freeSpaceColor());
        } else if (slice.isFreeSpace()) {
            slice.setColor(alternate ? freeSpaceColorAlt() : freeSpaceColor());
            alternate = !alternate;
        }
    }
}

void VLPieChartDriveView::setVolumeList(const std::vector<VLPieChartEntry>& list)
{
    // Replaces every slice, so pointers from sliceForVolumeListIndex and any running preview end
    // here. Negative sizes weigh as 0.
    volumeList_ = list;
    std::vector<VLPieChartSlice> slices;
    long choice = -1;
    if (list.empty()) {
        VLPieChartSlice waiting;
        waiting.setName(tr("Waiting for drive…"));
        waiting.setTitle(waiting.name());
        waiting.setStartAngleOriginal(0);
        waiting.setEndAngleOriginal(kTwoPi);
        waiting.setVolumeListIndex(0);
        slices.push_back(waiting);
        // A full size of 0 makes both previews stop before they divide by it.
        fullVolumeSize_ = 0;
    } else {
        const double count = static_cast<double>(list.size());
        double total = 0;
        for (const auto& entry : list) total += static_cast<double>(std::max<std::int64_t>(entry.size, 0));
        // The least weight an entry gets, worth about 0.05 radians so that tiny partitions stay
        // visible. From 126 entries on an equal share is below 0.05 (2 pi / 126 = 0.0499), and the
        // average size becomes the minimum instead.
        const double minimum = kTwoPi / count > 0.05 ? total * 0.05 / kTwoPi : total / count;
        // With nothing to weigh (every size 0), every entry gets an equal share.
        const auto weight = [&](const VLPieChartEntry& entry) {
            return total > 0 ? std::max(static_cast<double>(std::max<std::int64_t>(entry.size, 0)), minimum) : 1.0;
        };
        fullVolumeSize_ = 0;
        // The sum of the raised weights, not of the sizes, is the full circle. Sizes 1000 and 0
        // weigh 1000 and 7.96, so the full size is 1007.96 and the empty entry spans 0.0496
        // radians.
        for (const auto& entry : list) fullVolumeSize_ += weight(entry);
        double angle = 0;
        std::size_t colour = 0;
        for (std::size_t i = 0; i < list.size(); ++i) {
            const VLPieChartEntry& entry = list[i];
            VLPieChartSlice slice;
            slice.setIsFreeSpace(entry.isFreeSpace);
            slice.setSize(entry.size);
            slice.setVolumeListIndex(static_cast<long>(i));
            slice.setName(entry.name);
            slice.setBootable(entry.bootable);
            // Sizes count blocks of 512 bytes: 2048 blocks give 1048576 bytes.
            const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(entry.size, 0)) * 512;
            slice.setSizeText(QString::fromStdString(KTNumberByteValue::humanReadableStringFromByteCount(bytes).str()));
            // Both values go into one arg call, so a partition name that contains %2 is not itself
            // filled in. The line break puts the size on a second line, which drawSliceTitle
            // counts for the height.
            slice.setTitle((entry.bootable ? QStringLiteral("%1 *\n%2") : QStringLiteral("%1\n%2"))
                               .arg(entry.name, slice.sizeText()));
            // Each slice starts at exactly the angle where the one before ended, so neighbours
            // share an edge without a gap.
            slice.setStartAngleOriginal(angle);
            angle += weight(entry) * kTwoPi / fullVolumeSize_;
            slice.setEndAngleOriginal(angle);
            if (!entry.isFreeSpace) slice.setColor(sliceColors()[colour++ % sliceColors().size()]);
            slices.push_back(slice);
        }
        // The first entry with user volumes is chosen, else the first free space, else nothing
        // (-1).
        for (std::size_t i = 0; i < list.size() && choice == -1; ++i)
            if (list[i].hasUserVolumes) choice = static_cast<long>(i);
        for (std::size_t i = 0; i < list.size() && choice == -1; ++i)
            if (list[i].isFreeSpace) choice = static_cast<long>(i);
    }
    slices_ = std::move(slices);
    colourFreeSpace();
    const long before = selectedIndex_;
    // Clearing the old index first makes the setter notify even when the same number is chosen
    // again, because that number now refers to an entry of the new list.
    selectedIndex_ = -1;
    setSelectedItemIndex(choice);
    // The quiet reset above is a change too when nothing is chosen now.
    if (choice == -1 && before != -1) notifySelection();
    update();
    if (QAccessible::isActive()) {
        // The accessible children are numbered by list position, so assistive technology has to
        // read them anew.
        QAccessibleEvent event(this, QAccessible::ObjectReorder);
        QAccessible::updateAccessibility(&event);
    }
}

void VLPieChartDriveView::setSelectedItemIndex(long index)
{
    // Setting the current index again is silent, with neither a repaint nor a call to the
    // observers. The index is stored as given; -1 stands for no selection.
    if (index == selectedIndex_) return;
    selectedIndex_ = index;
    update();
    notifySelection();
}

void VLPieChartDriveView::notifySelection()
{
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::SelectionWithin);
        QAccessible::updateAccessibility(&event);
    }
    // An observer may remove itself (or others) while told.
    const auto observers = observers_;
    // The loop runs over a copy, while the lookup in the live map skips observers removed during
    // the loop. One added meanwhile waits for the next change. The index is read at each call, so
    // a later observer gets the value an earlier one may have set.
    for (const auto& [token, observer] : observers)
        if (observers_.count(token)) observer(selectedIndex_);
}

int VLPieChartDriveView::addSelectedItemIndexObserver(SelectionObserver observer)
{
    // Tokens only count up, so a removed one is not handed out again. The observer is not called
    // on registration.
    const int token = nextToken_++;
    observers_.emplace(token, std::move(observer));
    return token;
}

void VLPieChartDriveView::removeSelectedItemIndexObserver(int token) { observers_.erase(token); }

void VLPieChartDriveView::setShowArrow(bool show)
{
    showArrow_ = show;
    update();
}

long VLPieChartDriveView::sliceIndexForLocation(const QPointF& point) const
{
    // Tests the outlines stored by the last paint, including a preview's shifted angles. The first
    // match wins, and a point outside the pie or on a placeholder gives -1.
    for (const VLPieChartSlice& slice : slices_)
        if (!slice.isPlaceholder() && slice.bezierPath().contains(point)) return slice.volumeListIndex();
    return -1;
}

void VLPieChartDriveView::selectVolume(const QPointF& point)
{
    const long index = sliceIndexForLocation(point);
    // A click or drag outside the slices keeps the selection, so the pointer cannot clear it.
    if (index != -1 && index != selectedIndex_) setSelectedItemIndex(index);
}

void VLPieChartDriveView::setMouseSelection(long index)
{
    // Pointer moves come often; this avoids a repaint while the pointer stays within one slice.
    if (index == mouseSelection_) return;
    mouseSelection_ = index;
    update();
}

const VLPieChartSlice* VLPieChartDriveView::sliceForVolumeListIndex(long index) const
{
    // The pointer returned leads into slices_, so it holds only until the list is set or a preview
    // adds or removes a placeholder.
    for (const VLPieChartSlice& slice : slices_)
        if (slice.volumeListIndex() == index) return &slice;
    return nullptr;
}

QColor VLPieChartDriveView::colorForVolumeListIndex(long index) const
{
    const VLPieChartSlice* slice = sliceForVolumeListIndex(index);
    return slice ? slice->color() : QColor();
}

// --- previews ----------------------------------------------------------------

void VLPieChartDriveView::resetPlaceholderAndOverrides()
{
    // Brings the slices back to their original angles. Each preview calls this first, so one does
    // not build on another.
    for (VLPieChartSlice& slice : slices_) slice.clearOverrides();
    for (auto it = slices_.rbegin(); it != slices_.rend(); ++it) {
        if (it->isPlaceholder()) {
            // A reverse iterator's base lies one element further on, hence the step before
            // converting. One removal is enough, as a preview inserts at most one placeholder.
            slices_.erase(std::next(it).base());
            break;
        }
    }
}

void VLPieChartDriveView::hideResize()
{
    resetPlaceholderAndOverrides();
    update();
}

namespace {

// A placeholder from start to end at position of slices; a span that is
// empty or runs backwards (a preview the page would not ask for) shows
// nothing rather than a wedge over its neighbours.
void insertPlaceholder(std::vector<VLPieChartSlice>& slices, std::size_t position, double start, double end)
{
    // Written as a negation so that a NaN angle is turned away too.
    if (!(end > start)) return;
    VLPieChartSlice placeholder = VLPieChartSlice::initFreeSpacePlaceholder();
    placeholder.setStartAngleOriginal(start);
    placeholder.setEndAngleOriginal(end);
    // The position decides only the painting and search order; the angles decide where the wedge
    // appears. Inserting may move the whole vector, so pointers to slices held by the caller must
    // not be used afterwards.
    slices.insert(slices.begin() + static_cast<std::ptrdiff_t>(std::min(position, slices.size())), placeholder);
}

VLPieChartSlice* sliceAt(std::vector<VLPieChartSlice>& slices, long index)
{
    // Searches by list index instead of position, because a placeholder shifts the positions
    // behind it.
    for (VLPieChartSlice& slice : slices)
        if (slice.volumeListIndex() == index && !slice.isPlaceholder()) return &slice;
    return nullptr;
}

} // namespace

void VLPieChartDriveView::showResizeToSize(std::int64_t blocks)
{
    resetPlaceholderAndOverrides();
    VLPieChartSlice* s = sliceAt(slices_, selectedIndex_);
    // Nothing selected or no real list: the old preview is already gone, and the repaint shows
    // that.
    if (!s || fullVolumeSize_ <= 0 || selectedIndex_ < 0) {
        update();
        return;
    }
    // Blocks become radians on the scale used for the slices. With a full size of 1000, a resize
    // to 300 spans 0.3 * 2 pi = 1.885 radians from the slice's start.
    s->setEndAngleOverride(s->startAngleOriginal() + static_cast<double>(blocks) * kTwoPi / fullVolumeSize_);
    const double newEnd = s->endAngleOverride();
    const double oldEnd = s->endAngleOriginal();
    VLPieChartSlice* n = sliceAt(slices_, selectedIndex_ + 1);
    if (n && n->isFreeSpace()) {
        // Free space behind the slice follows its new end, keeping any original distance between
        // them. The minimum stops growth at the far edge of the free space, which then shrinks to
        // nothing instead of running backwards.
        n->setStartAngleOverride(std::min(n->endAngle(), newEnd + n->startAngleOriginal() - oldEnd));
    } else {
        const double end = n ? n->startAngleOriginal() : kTwoPi;
        // With no free space behind, shrinking leaves a gap that the placeholder fills up to the
        // next slice or the full circle. Growing makes the span run backwards, so nothing is
        // inserted.
        insertPlaceholder(slices_, static_cast<std::size_t>(selectedIndex_), newEnd, end);
    }
    update();
}

void VLPieChartDriveView::showMoveBy(std::int64_t blocks)
{
    resetPlaceholderAndOverrides();
    VLPieChartSlice* s = sliceAt(slices_, selectedIndex_);
    if (!s || fullVolumeSize_ <= 0 || selectedIndex_ < 0) {
        update();
        return;
    }
    // Positive blocks move the slice counter-clockwise, towards the later entries: 100 of 1000 is
    // 0.628 radians.
    const double delta = static_cast<double>(blocks) * kTwoPi / fullVolumeSize_;
    s->setStartAngleOverride(s->startAngleOriginal() + delta);
    // Derived from the moved start, so the slice keeps its width.
    s->setEndAngleOverride(s->startAngleOverride() + (s->endAngleOriginal() - s->startAngleOriginal()));
    // Read before any insertion, which may invalidate s.
    const double sEnd = s->endAngleOverride();
    VLPieChartSlice* next = sliceAt(slices_, selectedIndex_ + 1);
    VLPieChartSlice* previous = sliceAt(slices_, selectedIndex_ - 1);
    if (delta > 0) {
        // Moving forward takes the angle from the next slice's start; the space left behind goes
        // to free space in front, or to a placeholder if there is none.
        if (next) next->setStartAngleOverride(next->startAngleOriginal() + delta);
        if (previous && previous->isFreeSpace()) {
            previous->setEndAngleOverride(previous->endAngleOriginal() + delta);
        } else {
            const double start = previous ? previous->endAngleOriginal() : 0;
            insertPlaceholder(slices_, previous ? static_cast<std::size_t>(selectedIndex_ - 1) : 0, start, start + delta);
        }
    } else if (delta < 0) {
        if (previous) previous->setEndAngleOverride(previous->endAngleOriginal() - std::abs(delta));
        if (next && next->isFreeSpace()) {
            next->setStartAngleOverride(next->startAngleOriginal() - std::abs(delta));
        } else {
            const double end = next ? next->startAngleOriginal() : kTwoPi;
            // Fills what the slice vacates at its old end: a slice from 1.0 to 2.0 moved by -0.5
            // now ends at 1.5, and the placeholder covers 1.5 to 2.0.
            insertPlaceholder(slices_, static_cast<std::size_t>(selectedIndex_ + 1), sEnd, end);
        }
    }
    update();
}

// --- drawing -----------------------------------------------------------------

void VLPieChartDriveView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // A margin of 4 points on each side; the square's side is then rounded down to whole points.
    const QRectF r = QRectF(rect()).adjusted(4, 4, -4, -4);
    const double side = std::floor(std::min(r.width(), r.height()));
    const KTRect square = KTRectForSizeInRect(false, {side, side}, {{r.x(), r.y()}, {r.width(), r.height()}});
    drawPieImageInRect(painter, QRectF(square.origin.x, square.origin.y, side, side));
}

void VLPieChartDriveView::drawPieImageInRect(QPainter& painter, const QRectF& square)
{
    const double side = square.width();
    // Stored in the view because the titles need the same radius and centre. A side of 232 gives
    // 116 - 20 = 96, and a pulled-out slice uses the full 116.
    radius_ = std::floor(side / 2) - kPullOut;
    center_ = QPointF(square.x() + side / 2, square.y() + side / 2);
    if (radius_ <= 0) {
        // Too small to draw (a side below 42): the outlines are emptied so that hit tests do not
        // find those of an earlier, larger size.
        for (VLPieChartSlice& slice : slices_) slice.setBezierPath(QPainterPath());
        return;
    }
    painter.setRenderHint(QPainter::Antialiasing);
    const bool enabled = isEnabled();
    for (VLPieChartSlice& slice : slices_) {
        // A lone slice is the whole circle and has nothing to stand out from. A preview's
        // placeholder counts as a slice here.
        const bool pulled = slices_.size() >= 2 && !slice.isPlaceholder() && slice.volumeListIndex() == selectedIndex_;
        const double r = pulled ? radius_ + kPullOut : radius_;
        QPainterPath outline;
        outline.moveTo(center_);
        // Arcs take a start and a sweep, not an end; positive sweeps run counter-clockwise, as the
        // slice angles do.
        outline.arcTo(QRectF(center_.x() - r, center_.y() - r, 2 * r, 2 * r), degrees(slice.startAngle()),
                      degrees(slice.endAngle() - slice.startAngle()));
        outline.closeSubpath();
        slice.setBezierPath(outline);
        QColor colour = slice.isPlaceholder() ? freeSpaceColor() : slice.color();
        // The hover shade is applied before greying, and a disabled view shows no hover.
        if (enabled && !slice.isPlaceholder() && slice.volumeListIndex() == mouseSelection_)
            colour = NSColor::darkerBy(colour, 0.1);
        if (!enabled) colour = greyOf(colour);
        NSBezierPath::strokeInside(painter, outline, QPen(colour, 1));
        painter.fillPath(outline, colour);
    }
    // Above 45 the arcsines below stay in range, as 45 / r is less than 1.
    if (showArrow_ && radius_ > 45) {
        const double r = radius_;
        // The line runs from the centre to the right edge and along the rim until it is 45 points
        // above the centre. For r = 96 it ends at 28 degrees; the head's base lies at about 26.5
        // degrees and its tip 20 points further along the rim.
        const double a = std::asin(45 / (r + 5));
        const double b = 20 / r;
        QPainterPath line;
        line.moveTo(center_);
        line.arcTo(QRectF(center_.x() - r, center_.y() - r, 2 * r, 2 * r), 0, degrees(std::asin(45 / r)));
        painter.strokePath(line, QPen(Qt::white, 5));
        QPainterPath head;
        head.moveTo(polar(center_, r, a + b));
        head.lineTo(polar(center_, r - 10, a));
        head.lineTo(polar(center_, r + 10, a));
        head.closeSubpath();
        painter.fillPath(head, Qt::white);
    }
    // A second pass, so that no later slice paints over a title. Only arcs longer than 60 points
    // get one: at radius 96 that is more than 0.625 radians.
    for (const VLPieChartSlice& slice : slices_)
        if ((slice.endAngle() - slice.startAngle()) * radius_ > 60)
            drawSliceTitle(painter, slice, !slice.isPlaceholder() && slice.volumeListIndex() == selectedIndex_);
}

void VLPieChartDriveView::drawSliceTitle(QPainter& painter, const VLPieChartSlice& slice, bool selected)
{
    QFont font = QApplication::font();
    font.setPixelSize(12);
    font.setBold(selected);
    QPointF point = center_;
    // A single slice has its title in the middle of the pie.
    if (slices_.size() != 1) {
        const double start = slice.startAngle(), end = slice.endAngle();
        const double m = (start + end) / 2;
        // 0 for slices of half the circle or more, nearing 1 for narrow ones, which pushes narrow
        // titles outwards where the wedge is wider.
        const double k = std::clamp((start - end) / std::numbers::pi + 1, 0.0, 1.0);
        // Between 0.5 and 0.85 of the radius, furthest out near the top and bottom. A quarter
        // centred on pi / 4 has k = 0.5 and lands at 0.5 + (0.2 + 0.106) * 0.5 = 0.65.
        const double d = radius_ * (0.5 + (0.2 + 0.15 * std::abs(std::sin(m))) * k);
        point = polar(center_, d, m);
    }
    const QFontMetricsF fm(font);
    // The height covers all lines of the title, so that the box, and not just its first line, is
    // centred on the point.
    const double height = fm.lineSpacing() * (slice.title().count(QLatin1Char('\n')) + 1);
    const QRectF box(point.x() - 0.45 * radius_, point.y() - height / 2, 0.9 * radius_, height);
    painter.save();
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(box, Qt::AlignHCenter | Qt::AlignTop, slice.title());
    painter.restore();
}

// --- the pointer ---------------------------------------------------------------

void VLPieChartDriveView::mousePressEvent(QMouseEvent* event)
{
    // The press itself selects nothing: the drag and the release do.
    if (event->button() != Qt::LeftButton || !isEnabled() || slices_.empty()) return;
    tracking_ = true;
}

void VLPieChartDriveView::mouseMoveEvent(QMouseEvent* event)
{
    // A drag moves the selection along and leaves the hover alone. The button is checked again, so
    // tracking without a held button selects nothing.
    if (tracking_ && (event->buttons() & Qt::LeftButton)) {
        selectVolume(event->position());
        return;
    }
    if (slices_.size() > 1) setMouseSelection(sliceIndexForLocation(event->position()));
}

void VLPieChartDriveView::mouseReleaseEvent(QMouseEvent* event)
{
    // Only a press that began on this view is completed here.
    if (!tracking_ || event->button() != Qt::LeftButton) return;
    tracking_ = false;
    selectVolume(event->position());
}

void VLPieChartDriveView::enterEvent(QEnterEvent* event)
{
    // Highlights the slice on entry instead of waiting for the first move.
    if (slices_.size() > 1) setMouseSelection(sliceIndexForLocation(event->position()));
}

void VLPieChartDriveView::leaveEvent(QEvent*) { setMouseSelection(-1); }

void VLPieChartDriveView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) {
        // Free-space colours come from the palette and are stored in the slices, so a repaint
        // alone would still show the old ones.
        colourFreeSpace();
        update();
    }
    QWidget::changeEvent(event);
}

// --- what assistive technology sees ---------------------------------------------

namespace {

// One slice as a list item with a press action. It holds the list index and looks the slice up on
// every call, because slices are rebuilt and moved; once the view or that index is gone it reports
// itself invalid.
class SliceAccessible : public KTAccessibleWidgetPart, public QAccessibleActionInterface {
public:
    SliceAccessible(VLPieChartDriveView* view, long listIndex) : KTAccessibleWidgetPart(view), view_(view), index_(listIndex) {}

    const VLPieChartSlice* slice() const { return view_ ? view_->sliceForVolumeListIndex(index_) : nullptr; }
    bool isValid() const override { return slice() != nullptr; }
    QString text(QAccessible::Text t) const override
    {
        const VLPieChartSlice* s = slice();
        if (!s) return {};
        if (t == QAccessible::Name) return s->name();
        if (t == QAccessible::Value) return s->sizeText();
        if (t == QAccessible::Description && s->bootable()) return VLPieChartDriveView::tr("Startup partition");
        return {};
    }
    QRect rect() const override
    {
        const VLPieChartSlice* s = slice();
        if (!s) return {};
        // The outline is in the view's coordinates and dates from the last paint, so a pulled-out
        // or previewed slice reports the place where it was drawn.
        const QRect r = s->bezierPath().boundingRect().toAlignedRect();
        return QRect(view_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        s.selectable = true;
        s.selected = view_->selectedItemIndex() == index_;
        s.disabled = !view_->isEnabled();
        s.hotTracked = view_->mouseSelection() == index_;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& name) override
    {
        // Goes through the normal setter, so observers hear of it just as after a click.
        if (isValid() && name == pressAction() && view_->isEnabled()) view_->setSelectedItemIndex(index_);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<VLPieChartDriveView> view_;
    long index_;
};

// Presents the pie as a list whose children are its slices. The child numbers are worked out
// afresh on each call, so they follow a new list, and leaving out placeholders keeps them steady
// during a preview.
class PieAccessible : public QAccessibleWidget {
public:
    explicit PieAccessible(VLPieChartDriveView* view) : QAccessibleWidget(view, QAccessible::List) {}
    VLPieChartDriveView* pie() const { return static_cast<VLPieChartDriveView*>(widget()); }
    // The list indexes of the slices shown, placeholders left out.
    std::vector<long> indexes() const
    {
        std::vector<long> out;
        for (const VLPieChartSlice& slice : pie()->slices())
            if (!slice.isPlaceholder()) out.push_back(slice.volumeListIndex());
        return out;
    }
    int childCount() const override { return static_cast<int>(indexes().size()); }
    QAccessibleInterface* child(int index) const override
    {
        const auto all = indexes();
        if (index < 0 || index >= static_cast<int>(all.size())) return nullptr;
        // Children are stored under the list index, which lets indexOfChild find the way back from
        // an interface to its number.
        const long key = all[static_cast<std::size_t>(index)];
        return slices_.child(key, [&] { return new SliceAccessible(pie(), key); });
    }
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        const auto key = slices_.keyOf(child);
        if (!key) return -1;
        const auto all = indexes();
        const auto at = std::find(all.begin(), all.end(), *key);
        return at == all.end() ? -1 : static_cast<int>(at - all.begin());
    }
    QAccessibleInterface* childAt(int x, int y) const override
    {
        // A miss yields -1, which is not among the indexes, so the result is null.
        const long index = pie()->sliceIndexForLocation(pie()->mapFromGlobal(QPoint(x, y)));
        const auto all = indexes();
        const auto at = std::find(all.begin(), all.end(), index);
        return at == all.end() ? nullptr : child(static_cast<int>(at - all.begin()));
    }

private:
    // Mutable because the const lookup above creates children on demand.
    mutable KTAccessibleChildren<long> slices_;
};

void installPieAccessibility() { KTInstallAccessibleInterface<VLPieChartDriveView, PieAccessible>(); }

} // namespace
