/*
 * Measures, places and paints one line of text for a label, and lays a line editor over it on
 * request. KTTextField hands its widget rectangle to the cell, which turns it into a text
 * rectangle through the virtual drawingRectForBounds; painting, the truncation test and the
 * editor's place all use that rectangle, so a subclass moves the text by overriding that one
 * method. The text is held twice, in the cell and in the QLabel, and KTTextField::setStringValue
 * keeps both in step.
 */
#include "uikit/text_field_cell.h"

#include <QFontMetricsF>
#include <QLineEdit>
#include <QPainter>

#include <algorithm>
#include <cmath>

#include "base/utilities.h"
#include "uikit/extensions.h"

namespace {
constexpr double kTextInset = 2.0; // left and right, as a text field keeps its text off the edges
}

// --- KTTextCellBase ----------------------------------------------------------

QSizeF KTTextCellBase::cellSizeForBounds(const QRectF& bounds) const
{
    const QFontMetricsF metrics(font_);
    // An advance of 50 asks for 54; in bounds 40 wide the answer is 40. The height is not limited
    // by the bounds, so it can exceed them.
    const double width = metrics.horizontalAdvance(text_) + 2 * kTextInset;
    return {std::min(width, bounds.width()), std::ceil(metrics.height())};
}

QRectF KTTextCellBase::drawingRectForBounds(const QRectF& bounds) const
{
    return bounds.adjusted(kTextInset, 0, -kTextInset, 0);
}

QString KTTextCellBase::displayedText(double width) const
{
    // The whole text is returned here, and cutting it is left to painting.
    if (truncation_ == Qt::ElideNone) return text_;
    return QFontMetricsF(font_).elidedText(text_, truncation_, width);
}

bool KTTextCellBase::textIsTruncated(const QRectF& frame) const
{
    // The empty check matters for frames narrower than both insets: a width of 3 leaves -1, which
    // even an advance of 0 would exceed.
    return !text_.isEmpty() && QFontMetricsF(font_).horizontalAdvance(text_) > drawingRectForBounds(frame).width();
}

void KTTextCellBase::drawText(QPainter& painter, const QRectF& rect, const QPalette& palette,
                              const QColor& colour) const
{
    painter.setFont(font_);
    painter.setPen(colour.isValid() ? colour : palette.color(QPalette::WindowText));
    // Subclasses centre by moving rect, so the line is pinned to its top. The text is elided to
    // the same width it is drawn in.
    painter.drawText(rect, static_cast<int>(alignment_ | Qt::AlignTop) | Qt::TextSingleLine,
                     displayedText(rect.width()));
}

void KTTextCellBase::drawWithFrame(QPainter& painter, const QRectF& frame, const QPalette& palette) const
{
    painter.save();
    const QRectF rect = drawingRectForBounds(frame);
    // Intersecting keeps a clip already set on the painter in force.
    painter.setClipRect(frame, Qt::IntersectClip);
    drawText(painter, rect, palette, textColor_);
    painter.restore();
}

// --- KTTextFieldCell -----------------------------------------------------------

QRectF KTTextFieldCell::drawingRectForBounds(const QRectF& bounds) const
{
    if (!verticallyCenter_) return KTTextCellBase::drawingRectForBounds(bounds);
    const QSizeF natural = cellSizeForBounds(bounds);
    const KTRect fitted =
        KTRectForSizeInRect(true, KTSize{natural.width(), natural.height()},
                            KTRect{KTPoint{bounds.x(), bounds.y()}, KTSize{bounds.width(), bounds.height()}});
    // Only the vertical part of the fitted rectangle is used. Centred text spans the full bounds,
    // without the side insets of the uncentred case.
    return {bounds.x(), fitted.origin.y, bounds.width(), fitted.size.height};
}

void KTTextFieldCell::drawWithFrame(QPainter& painter, const QRectF& frame, const QPalette& palette) const
{
    // The base method still calls this class's drawingRectForBounds, so centring works without a
    // shadow too.
    if (!shadowColor_.isValid()) {
        KTTextCellBase::drawWithFrame(painter, frame, palette);
        return;
    }
    painter.save();
    painter.setClipRect(frame, Qt::IntersectClip);
    const QRectF rect = drawingRectForBounds(frame);
    const KTShadow shadow = NSShadow::etchedTextShadowWithColor(shadowColor_);
    // The shadow goes first so that the text covers it. The moved rectangle has the same width, so
    // both are elided alike.
    drawText(painter, rect.translated(shadow.offset), palette, shadow.color);
    drawText(painter, rect, palette, textColor());
    painter.restore();
}

// --- KTVerticallyCenteredTextFieldCell -------------------------------------------

QRectF KTVerticallyCenteredTextFieldCell::drawingRectForBounds(const QRectF& bounds) const
{
    QRectF rect = KTTextCellBase::drawingRectForBounds(bounds);
    if (!centred_ || interacting_) return rect;
    const double h = cellSizeForBounds(bounds).height();
    if (rect.height() > h) {
        // With 30 of height and a line of 17, the offset is floor(6.5) = 6; rounding down keeps it
        // whole.
        const double y = std::floor((rect.height() - h) * 0.5) + rect.y();
        // QRectF::setY moves the top edge and leaves the bottom, changing the height, so setHeight
        // has to come after it.
        rect.setY(y);
        rect.setHeight(h);
    }
    return rect;
}

void KTVerticallyCenteredTextFieldCell::setStringValue(const QString& text)
{
    // The texts themselves are compared: two texts can share a hash.
    if (text == stringValue()) return;
    KTTextCellBase::setStringValue(text);
    // Called after the text is stored, so a handler that measures the cell sees the new text.
    if (needsLayout_) needsLayout_();
}

void KTVerticallyCenteredTextFieldCell::editWithFrame(const QRectF& frame,
                                                      const std::function<void(const QRectF&)>& editor)
{
    // Taken before the flag is set, because drawingRectForBounds skips centring while interacting_
    // is true.
    const QRectF rect = drawingRectForBounds(frame);
    interacting_ = true;
    if (editor) editor(rect);
    interacting_ = false;
}

void KTVerticallyCenteredTextFieldCell::selectWithFrame(const QRectF& frame,
                                                        const std::function<void(const QRectF&)>& editor)
{
    editWithFrame(frame, editor);
}

// --- KTTextField ------------------------------------------------------------------

KTTextField::KTTextField(std::unique_ptr<KTTextCellBase> cell, QWidget* parent)
    : QLabel(parent), cell_(cell ? std::move(cell) : std::make_unique<KTTextFieldCell>())
{
    // Keeps QLabel from reading a text with angle brackets as markup.
    setTextFormat(Qt::PlainText);
    cell_->setFont(font());
    // The handler holds a bare this; the field owns the cell, which goes when the field does.
    if (auto* centred = centeredCell())
        centred->setNeedsLayoutHandler([this] {
            if (needsLayout_) needsLayout_();
            updateGeometry();
        });
}

KTTextField::~KTTextField() = default;

KTVerticallyCenteredTextFieldCell* KTTextField::centeredCell() const
{
    return dynamic_cast<KTVerticallyCenteredTextFieldCell*>(cell_.get());
}

KTTextFieldCell* KTTextField::textFieldCell() const { return dynamic_cast<KTTextFieldCell*>(cell_.get()); }

void KTTextField::setStringValue(const QString& text)
{
    cell_->setStringValue(text);
    // Compared on its own, since the label's copy can differ even when the cell already had this
    // text.
    if (QLabel::text() != text) QLabel::setText(text);
    update();
}

void KTTextField::setTextColor(const QColor& colour)
{
    cell_->setTextColor(colour);
    update();
}

void KTTextField::setCellFont(const QFont& font)
{
    setFont(font);
    cell_->setFont(font);
    // The font changes the natural size, so the layout is told as well; a colour change only
    // repaints.
    updateGeometry();
    update();
}

void KTTextField::beginEditing()
{
    // A second call keeps the open editor and what has been typed in it.
    if (editor_) return;
    editor_ = new QLineEdit(this);
    editor_->setObjectName(QStringLiteral("fieldEditor"));
    editor_->setAccessibleName(accessibleName().isEmpty() ? QStringLiteral("Text") : accessibleName());
    editor_->setFrame(false);
    editor_->setFont(cell_->font());
    editor_->setText(cell_->stringValue());
    const auto place = [this](const QRectF& rect) { editor_->setGeometry(rect.toAlignedRect()); };
    if (auto* centred = centeredCell())
        centred->editWithFrame(QRectF(rect()), place);
    else
        place(cell_->drawingRectForBounds(QRectF(rect())));
    // A child created after its parent became visible stays hidden until shown.
    editor_->show();
    editor_->setFocus();
}

void KTTextField::endEditing(bool commit)
{
    if (!editor_) return;
    // Read before the editor is deleted.
    const QString text = editor_->text();
    delete editor_;
    // Cleared before the value is set, so a layout handler finds the field no longer editing and
    // paintEvent draws again.
    editor_ = nullptr;
    if (commit) setStringValue(text);
    update();
}

QSize KTTextField::sizeHint() const
{
    // Bounds this large keep the width limit out of the result.
    const QSizeF size = cell_->cellSizeForBounds(QRectF(0, 0, 1e6, 1e6));
    return QSize(static_cast<int>(std::ceil(size.width())), static_cast<int>(std::ceil(size.height())));
}

// The width may shrink to nothing, as the cell can cut its text, but one line's height is kept.
QSize KTTextField::minimumSizeHint() const { return QSize(0, sizeHint().height()); }

void KTTextField::paintEvent(QPaintEvent*)
{
    if (editor_) return; // the editor shows the text
    QPainter painter(this);
    cell_->drawWithFrame(painter, QRectF(rect()), palette());
}
