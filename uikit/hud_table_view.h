// The dark HUD table: KTHUDTableView with its header, KTHUDTableHeaderView,
// the variant without a selection look, KTHUDTableViewNoHighlite, and the
// scroll area that frames HUD content, KTHUDScrollView.
//
//   auto* table = new KTHUDTableView(panel);
//   table->setModel(results);
//   table->setItemDelegateForColumn(1, new KTHUDTextFieldCell(table));
//
// The table draws its own background: bands one row high in device white
// 0.25 and 0.27 down the whole viewport, also below the last row. A
// selected row gets a one-point line of white 0.8, a gradient from white
// 0.9 down to 0.8, another line of 0.8 and its last line untouched; it
// looks the same whether or not the window is active (activation changes
// only repaint). Cells get no highlight colour of their own: the palette's
// Highlight is clear. The header is a KTHUDTableHeaderView; a second one,
// without sections, sits above the vertical scroll bar as its corner. No
// focus frame, no grid.
//
// The header fills each section with the gradient from white 0.4 at the
// top to 0.2 (one point in from the top and bottom edges, one point short
// of the section's right edge) and draws the title in white 0.9, 4 points
// in. The scroll view fills itself with white 0.6 (seen as its border)
// unless it has no frame. Main thread only.
#pragma once

#include <QHeaderView>
#include <QScrollArea>
#include <QTableView>

class KTHUDTableHeaderView : public QHeaderView {
public:
    explicit KTHUDTableHeaderView(Qt::Orientation orientation = Qt::Horizontal, QWidget* parent = nullptr);

    static QColor textColor();
    // Where section's gradient goes for its rectangle, and the corner's
    // for the header's bounds.
    static QRectF sectionFillRect(const QRect& section);
    static QRectF cornerFillRect(const QRect& bounds);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class KTHUDTableView : public QTableView {
public:
    explicit KTHUDTableView(QWidget* parent = nullptr);

    static QColor backgroundColor();
    static QColor altRowColor();
    KTHUDTableHeaderView* hudHeader() const { return header_; }
    KTHUDTableHeaderView* cornerView() const { return corner_; }

    // The background bands' colours from y = 0 for a viewport of height:
    // (top, colour) per band.
    std::vector<std::pair<int, QColor>> backgroundBands(int height) const;
    int rowStride() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;
    virtual void drawBackgroundInClipRect(QPainter& painter, const QRect& clip);
    virtual void highlightSelectionInClipRect(QPainter& painter, const QRect& clip);

private:
    KTHUDTableHeaderView* header_;
    KTHUDTableHeaderView* corner_;
};

// A HUD table whose selection shows nothing; its KTHUDTextFieldCells keep
// their light text in selected rows.
class KTHUDTableViewNoHighlite : public KTHUDTableView {
public:
    using KTHUDTableView::KTHUDTableView;

protected:
    void highlightSelectionInClipRect(QPainter&, const QRect&) override {}
};

class KTHUDScrollView : public QScrollArea {
public:
    explicit KTHUDScrollView(QWidget* parent = nullptr);
    static QColor backgroundColor();

protected:
    bool event(QEvent* event) override;
};
