/*
 * Draws light text on dark panels, once as an editable line and once as an item delegate for
 * tables. The field keeps its colours in its palette: applyColours sets them at construction, and
 * changeEvent sets them again when another palette has replaced the text colour. The delegate
 * holds one text cell as a template; paint copies it, fills the copy from the model and the view's
 * option, and draws it over the item background.
 */
#include "uikit/hud_text_field.h"

#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

#include "uikit/drawing_utilities.h"
#include "uikit/hud_table_view.h"

// --- KTHUDTextField --------------------------------------------------------------

KTHUDTextField::KTHUDTextField(QWidget* parent) : QLineEdit(parent)
{
    setFrame(false);
    setAttribute(Qt::WA_TranslucentBackground);
    applyColours();
}

QColor KTHUDTextField::textColor() { return QColor::fromRgbF(0.9f, 0.9f, 0.9f); }

void KTHUDTextField::applyColours()
{
    QPalette p = palette();
    // Active and Inactive get the same colours, so the text does not change when the window loses
    // activation. Disabled is set apart below with a dimmer text.
    for (const auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Text, textColor());
        p.setColor(group, QPalette::Base, Qt::transparent);
        p.setColor(group, QPalette::PlaceholderText, QColor::fromRgbF(0.6f, 0.6f, 0.6f));
        p.setColor(group, QPalette::Highlight, QColor::fromRgbF(0.8f, 0.8f, 0.8f));
        p.setColor(group, QPalette::HighlightedText, QColor::fromRgbF(0.1f, 0.1f, 0.1f));
    }
    p.setColor(QPalette::Disabled, QPalette::Text, QColor::fromRgbF(0.6f, 0.6f, 0.6f));
    p.setColor(QPalette::Disabled, QPalette::Base, Qt::transparent);
    setPalette(p);
}

// applyColours calls setPalette, which raises PaletteChange again. Comparing the text colour first
// keeps an enabled field from applying the colours a second time.
void KTHUDTextField::changeEvent(QEvent* event)
{
    // A new application palette would bring back a dark text colour.
    if (event->type() == QEvent::PaletteChange && palette().color(QPalette::Text) != textColor()) applyColours();
    QLineEdit::changeEvent(event);
}

void KTHUDTextField::paintEvent(QPaintEvent* event)
{
    // A thin line of the text colour under the text while editing, in place
    // of the light frame the style would draw.
    QLineEdit::paintEvent(event);
    if (!hasFocus()) return;
    QPainter painter(this);
    QColor line = textColor();
    line.setAlphaF(0.5f);
    // The line takes the last pixel row: y is 21 in a field 22 high.
    painter.fillRect(QRect(0, height() - 1, width(), 1), line);
}

// --- KTHUDTextFieldCell --------------------------------------------------------------

KTHUDTextFieldCell::KTHUDTextFieldCell(QObject* parent) : QStyledItemDelegate(parent)
{
    cell_.setTruncation(Qt::ElideRight);
}

QColor KTHUDTextFieldCell::textColorFor(const QStyleOptionViewItem& option)
{
    const bool highlighted = option.state & QStyle::State_Selected;
    // An option without a widget gives a null cast and so counts as a table that shows its
    // selection.
    const bool showsSelection = !dynamic_cast<const KTHUDTableViewNoHighlite*>(option.widget);
    const double level = highlighted && showsSelection ? 0.1 : 0.9;
    return QColor::fromRgbF(level, level, level);
}

void KTHUDTextFieldCell::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    KTDrawingUtilities::drawItemBackground(*painter, option);
    // Works on a copy, so that the text, font and alignment of one item do not carry over to the
    // next.
    QNVerticallyCenteredTextFieldCell row = cell_;
    row.setStringValue(index.data(Qt::DisplayRole).toString());
    row.setFont(option.font);
    const QVariant alignment = index.data(Qt::TextAlignmentRole);
    // The mask drops vertical flags, since the cell centres the text itself: AlignRight with
    // AlignVCenter leaves AlignRight. Without a valid value the alignment of cell_ stands.
    if (alignment.isValid()) row.setAlignment(Qt::Alignment(alignment.toInt()) & Qt::AlignHorizontal_Mask);
    row.setTextColor(textColorFor(option));
    row.drawWithFrame(*painter, option.rect, option.palette);
}

QSize KTHUDTextFieldCell::sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    const QFontMetricsF metrics(option.font);
    const QString text = index.data(Qt::DisplayRole).toString();
    // Rounded up so that a fraction of a point does not cut the text: an advance of 50.2 gives 51
    // + 4 = 55.
    return {static_cast<int>(std::ceil(metrics.horizontalAdvance(text))) + 4,
            static_cast<int>(std::ceil(metrics.height()))};
}
