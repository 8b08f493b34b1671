/*
 * Draws a search result as a table row and turns clicks on its two small squares into callbacks.
 * layoutForFrame is the one source of geometry: paint places the icon, texts and buttons by it,
 * and hitTest checks the mouse against the same rectangles, so what is seen and what reacts stay
 * together. editorEvent arms a button on press and fires it on release; the armed button and its
 * index stay in pressed_ and pressedIndex_, which paint reads to show the pressed look. One
 * delegate can serve many rows, so that pair is compared with the row at hand before it counts.
 */
#include "search/gui/result_cell.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QFontMetricsF>
#include <QIcon>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

#include "platform/qt/appearance.h"
#include "uikit/cell_roles.h"

namespace {

constexpr double kLargeIconWidth = 36;
constexpr double kSmallIconWidth = 28;
// The 60 pixels kept free hold both squares with room around them: counted back from the right
// edge, reveal covers 44 to 30 and preview 22 to 8, which leaves 16 between the text and the first
// square.
constexpr double kButtonsPlace = 60;
constexpr double kNameHeight = 17;
constexpr double kLocationTop = 17;
constexpr double kLocationHeight = 14;
constexpr double kButtonSide = 14;
constexpr double kRevealFromRight = 44;
constexpr double kQuicklookFromRight = 22;

} // namespace

QNResultCell::QNResultCell(bool large, bool hud, QObject* parent)
    : QStyledItemDelegate(parent), large_(large), hud_(hud)
{
}

QFont QNResultCell::nameFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(13);
    font.setWeight(QFont::Normal);
    return font;
}

QFont QNResultCell::locationFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(11);
    font.setWeight(QFont::Normal);
    return font;
}

QString QNResultCell::revealButtonName()
{
    return QStringLiteral("Show in File Manager");
}

QString QNResultCell::quicklookButtonName()
{
    return QStringLiteral("Preview");
}

QNResultCell::Layout QNResultCell::layoutForFrame(const QRectF& frame, bool hasLocation) const
{
    Layout l;
    const double iconWidth = large_ ? kLargeIconWidth : kSmallIconWidth;
    l.icon = QRectF(frame.x(), frame.y(), iconWidth, frame.height());
    double textWidth = frame.width() - iconWidth;
    if (large_) textWidth -= kButtonsPlace;
    // A narrow column would give a negative width: a large frame 80 wide leaves 80 - 36 - 60 =
    // -16, which becomes 0.
    textWidth = std::max(0.0, textWidth);
    const double textX = frame.x() + iconWidth;
    const bool location = large_ && hasLocation;
    if (location) {
        l.name = QRectF(textX, frame.y(), textWidth, kNameHeight);
        l.location = QRectF(textX, frame.y() + kLocationTop, textWidth, kLocationHeight);
    } else {
        // A lone name sits in the middle (the origin floored).
        const double y = std::floor(frame.y() + (frame.height() - kNameHeight) / 2);
        l.name = QRectF(textX, y, textWidth, kNameHeight);
    }
    if (large_) {
        const double top = frame.y() + std::floor(frame.height() * 0.5 - 7);
        l.reveal = QRectF(frame.right() - kRevealFromRight, top, kButtonSide, kButtonSide);
        l.quicklook = QRectF(frame.right() - kQuicklookFromRight, top, kButtonSide, kButtonSide);
    }
    return l;
}

QNResultCell::Hit QNResultCell::hitTest(const QRectF& frame, const QPointF& point) const
{
    if (!large_) return Hit::none;
    // The flag moves the text lines and not the squares, so true serves for rows with and without
    // a location.
    const Layout l = layoutForFrame(frame, true);
    if (l.reveal.contains(point)) return Hit::reveal;
    if (l.quicklook.contains(point)) return Hit::quicklook;
    return Hit::none;
}

void QNResultCell::drawQuicklookGlyph(QPainter& painter, const QRectF& square, const QColor& colour) const
{
    // An eye: a lens outline and its pupil.
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = square.adjusted(0.5, 2.5, -0.5, -2.5);
    QPainterPath lens;
    lens.moveTo(r.left(), r.center().y());
    // A quadratic curve reaches half way to its control point. In a 14 pixel square r is 9 high,
    // the control point lies 4.5 + 3 = 7.5 from the middle, and the lid peaks at 3.75, inside r.
    lens.quadTo(r.center().x(), r.top() - 3, r.right(), r.center().y());
    lens.quadTo(r.center().x(), r.bottom() + 3, r.left(), r.center().y());
    painter.setPen(QPen(colour, 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(lens);
    painter.setBrush(colour);
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(r.center(), 2.2, 2.2);
    painter.restore();
}

void QNResultCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    const QWidget* widget = option.widget;
    QStyle* style = widget ? widget->style() : QApplication::style();
    // The row's background (selection) as the style draws it, without text.
    opt.text.clear();
    opt.icon = QIcon();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &opt, painter, widget);

    const bool selected = option.state & QStyle::State_Selected;
    const bool active = (option.state & QStyle::State_Active) && widget && widget->hasFocus();
    const QString name = index.data(Qt::DisplayRole).toString();
    const QString location = large_ ? index.data(KTSubtitleRole).toString() : QString();
    const QRectF frame = option.rect;
    const Layout l = layoutForFrame(frame, !location.isEmpty());

    painter->save();
    // The icon, scaled down proportionally and centred in its column.
    const QVariant decoration = index.data(Qt::DecorationRole);
    const QIcon icon = decoration.canConvert<QIcon>() ? decoration.value<QIcon>() : QIcon();
    if (!icon.isNull()) {
        // The last term caps the size and the others keep a margin: a large row 34 high gives
        // min(32, 32, 32) = 32, one 24 high gives 22, and a small row 18 high gives 16.
        const double side = std::min({l.icon.width() - 4, l.icon.height() - 2, large_ ? 32.0 : 16.0});
        const QRectF square(l.icon.center().x() - side / 2, l.icon.center().y() - side / 2, side, side);
        icon.paint(painter, square.toAlignedRect(), Qt::AlignCenter);
    }

    // The name's colour: the row's own, the cell's, the HUD's greys or the
    // palette's text.
    QColor nameColour;
    // An invalid colour or a brush without a pattern counts as unset and the choice moves on.
    // Selection changes only the last two cases, so a colour from the row or from setFileNameColor
    // is kept on a selected row. HUD text goes from near white (0.9) to near black (0.1) when
    // selected.
    const QVariant foreground = index.data(Qt::ForegroundRole);
    if (foreground.canConvert<QColor>() && foreground.value<QColor>().isValid()) nameColour = foreground.value<QColor>();
    else if (foreground.canConvert<QBrush>() && foreground.value<QBrush>().style() != Qt::NoBrush)
        nameColour = foreground.value<QBrush>().color();
    else if (nameColor_.isValid()) nameColour = nameColor_;
    else if (hud_) nameColour = QColor::fromRgbF(selected ? 0.1f : 0.9f, selected ? 0.1f : 0.9f, selected ? 0.1f : 0.9f);
    else nameColour = option.palette.color(selected ? QPalette::HighlightedText : QPalette::Text);

    const QFont nf = nameFont();
    painter->setFont(nf);
    painter->setPen(nameColour);
    const QString shownName = QFontMetricsF(nf).elidedText(name, Qt::ElideMiddle, l.name.width());
    painter->drawText(l.name, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shownName);

    if (!l.location.isEmpty()) {
        QColor colour;
        if (selected && active) colour = option.palette.color(QPalette::HighlightedText);
        else colour = KTIsDarkMode() || option.palette.color(QPalette::Base).lightnessF() < 0.5 ? QColor(Qt::lightGray)
                                                                                           : QColor(Qt::gray);
        const QFont lf = locationFont();
        painter->setFont(lf);
        painter->setPen(colour);
        const QString shown = QFontMetricsF(lf).elidedText(location, Qt::ElideMiddle, l.location.width());
        painter->drawText(l.location, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, shown);
    }

    if (buttonsShown()) {
        const bool pressedHere = pressedIndex_ == index;
        revealCell_.drawWithFrame(*painter, l.reveal, option.palette, pressedHere && pressed_ == Hit::reveal);
        if (quicklook_) {
            const QColor glyph = option.palette.color(pressedHere && pressed_ == Hit::quicklook
                                                          ? QPalette::HighlightedText
                                                          : (selected ? QPalette::HighlightedText : QPalette::ButtonText));
            drawQuicklookGlyph(*painter, l.quicklook, glyph);
        }
    }
    painter->restore();
}

QSize QNResultCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    // The base result is replaced in both dimensions below, so a size hint from the model has no
    // effect.
    QSize size = QStyledItemDelegate::sizeHint(option, index);
    size.setHeight(large_ ? 34 : 18);
    const QString name = index.data(Qt::DisplayRole).toString();
    const double text = QFontMetricsF(nameFont()).horizontalAdvance(name);
    // Only the name counts; a longer location is cut when drawn. A large row with a name 120.3
    // wide asks for ceil(120.3 + 36 + 60 + 4) = 221, a small one for ceil(120.3 + 28 + 4) = 153.
    size.setWidth(static_cast<int>(std::ceil(text + (large_ ? kLargeIconWidth + kButtonsPlace : kSmallIconWidth) + 4)));
    return size;
}

bool QNResultCell::editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                               const QModelIndex& index)
{
    const auto type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonRelease &&
        type != QEvent::MouseButtonDblClick)
        return QStyledItemDelegate::editorEvent(event, model, option, index);
    const auto* mouse = static_cast<QMouseEvent*>(event);
    const Hit hit = hitTest(option.rect, mouse->position());
    // Qt sends a double click in place of the second press, so it has to arm the button as well;
    // otherwise the second of two quick clicks would be lost.
    if (type == QEvent::MouseButtonPress || type == QEvent::MouseButtonDblClick) {
        if (hit == Hit::none || mouse->button() != Qt::LeftButton) {
            pressed_ = Hit::none;
            pressedIndex_ = QPersistentModelIndex();
            return QStyledItemDelegate::editorEvent(event, model, option, index);
        }
        // The button's own press: the row is not selected by it.
        pressed_ = hit;
        // Being persistent, the index follows its item when rows are inserted above it before the
        // release, and turns invalid when the row is removed.
        pressedIndex_ = index;
        if (auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget)))
            view->viewport()->update(option.rect);
        return true;
    }
    // Release: the button acts when the press and the release are in its square.
    const Hit was = pressed_;
    const bool same = pressedIndex_ == index;
    // Cleared before the target is called, so one press fires at most once, whatever the target
    // does to the view.
    pressed_ = Hit::none;
    pressedIndex_ = QPersistentModelIndex();
    if (was == Hit::none) return QStyledItemDelegate::editorEvent(event, model, option, index);
    if (auto* view = qobject_cast<QAbstractItemView*>(const_cast<QWidget*>(option.widget)))
        view->viewport()->update(option.rect);
    // Pressing reveal and letting go on preview, or on another row, ends the press without a call.
    if (same && hit == was) {
        const Target& target = was == Hit::reveal ? reveal_ : quicklook_;
        // Calling an empty std::function would throw. The event still counts as handled, so a
        // square without a target does not fall back to the default handling.
        if (target) target(index);
    }
    return true;
}
