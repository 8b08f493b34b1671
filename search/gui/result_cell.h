// QNResultCell: one search result in a table or outline row, an item
// delegate: the file's icon, its name and, in the large form, its location
// under the name with two small buttons at the row's right end, one that
// shows the item in the file manager and one that previews it.
//
//   auto* cell = new QNResultCell(/*large*/ true, /*hud*/ false, table);
//   cell->setRevealTarget([&](const QModelIndex& row) { reveal(row); });
//   cell->setQuicklookTarget([&](const QModelIndex& row) { preview(row); });
//   table->setItemDelegateForColumn(1, cell);
//
// It reads Qt::DisplayRole (the name), Qt::DecorationRole (the icon),
// KTSubtitleRole (the location line) and Qt::ForegroundRole (the name's
// colour, when set). Layout in a frame (x, y, w, h), in logical pixels:
//
//                     large              small
//   icon column       36 wide, h high    28 wide
//   text from x +     36                 28
//   text width        w - 36 (- 60 with the buttons' place)   w - 28
//   name line         17 high: at the top with a location, else centred
//   location line     y + 17, 14 high    none
//   reveal square     14 x 14 at x + w - 44, y + floor(h / 2 - 7)
//   preview square    14 x 14 at x + w - 22, same top
//
// The buttons are drawn only while they have a target; a press in their
// square is theirs either way (without a target it does nothing). The
// large form keeps the buttons' place in its text width. Main thread only.
#pragma once

#include <QColor>
#include <QPersistentModelIndex>
#include <QRectF>
#include <QStyledItemDelegate>

#include <functional>

#include "uikit/reveal_button.h"

class QNResultCell : public QStyledItemDelegate {
public:
    using Target = std::function<void(const QModelIndex&)>;

    struct Layout {
        QRectF icon;
        QRectF name;
        QRectF location;  // empty in the small form or without a location
        QRectF reveal;    // empty in the small form
        QRectF quicklook; // empty in the small form
    };
    enum class Hit { none, reveal, quicklook };

    QNResultCell(bool large, bool hud, QObject* parent = nullptr);

    bool useLarge() const { return large_; }
    bool hud() const { return hud_; }
    void setRevealTarget(Target target) { reveal_ = std::move(target); }
    void setQuicklookTarget(Target target) { quicklook_ = std::move(target); }
    bool buttonsShown() const { return large_ && static_cast<bool>(reveal_); }
    // The name's colour for every row (an invalid colour: none).
    void setFileNameColor(const QColor& colour) { nameColor_ = colour; }

    Layout layoutForFrame(const QRectF& frame, bool hasLocation) const;
    Hit hitTest(const QRectF& frame, const QPointF& point) const;
    // The fonts of the two lines.
    static QFont nameFont();
    static QFont locationFont();
    // The names assistive technology reads for the two buttons.
    static QString revealButtonName();
    static QString quicklookButtonName();

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

protected:
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;

private:
    void drawQuicklookGlyph(QPainter& painter, const QRectF& square, const QColor& colour) const;

    bool large_;
    bool hud_;
    QColor nameColor_;
    Target reveal_;
    Target quicklook_;
    KTRevealButtonCell revealCell_;
    QPersistentModelIndex pressedIndex_;
    Hit pressed_ = Hit::none;
};
