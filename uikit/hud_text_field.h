// KTHUDTextField, a one-line text field for dark HUD panels, and
// KTHUDTextFieldCell, the table cell (item delegate) of HUD tables.
//
//   auto* name = new KTHUDTextField(panel);
//   table->setItemDelegateForColumn(0, new KTHUDTextFieldCell(table));
//
// The field draws no face of its own over the panel: its text is white 0.9
// on the panel's colour, its placeholder and selection follow from that.
//
// The cell draws the item's display text through a
// QNVerticallyCenteredTextFieldCell (centred vertically, cut at the end) in
// white 0.9; in a selected row of a table that shows its selection (any but
// KTHUDTableViewNoHighlite) in white 0.1, dark on the light selection. Main
// thread only.
#pragma once

#include <QLineEdit>
#include <QStyledItemDelegate>

#include "uikit/text_field_cell.h"

class KTHUDTextField : public QLineEdit {
public:
    explicit KTHUDTextField(QWidget* parent = nullptr);
    static QColor textColor();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void applyColours();
};

class KTHUDTextFieldCell : public QStyledItemDelegate {
public:
    explicit KTHUDTextFieldCell(QObject* parent = nullptr);

    // The text cell whose alignment and truncation the rows use (the font
    // is the view's).
    QNVerticallyCenteredTextFieldCell& cell() { return cell_; }
    // The colour of the text for a row drawn with option in view.
    static QColor textColorFor(const QStyleOptionViewItem& option);

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

private:
    QNVerticallyCenteredTextFieldCell cell_;
};
