// Text cells: what a one-line text field draws and where, and KTTextField,
// the label that draws through one.
//
//   auto* field = new KTTextField(std::make_unique<KTVerticallyCenteredTextFieldCell>(), parent);
//   field->centeredCell()->setTextIsVerticallyCentered(true);
//   field->setStringValue("Verifying volume…");
//
// A cell keeps the text, font, colour, alignment and truncation, answers
// its natural size for a frame (cellSizeForBounds) and the rectangle its
// text goes in (drawingRectForBounds), and draws. Three cells place their
// text in the middle of a taller frame:
//   KTTextFieldCell                     optional one-point shadow, optional centring
//   KTVerticallyCenteredTextFieldCell   centring that the field editor follows
//   QNVerticallyCenteredTextFieldCell   the search results' cell: always centred
// A field editor (editing or selecting) lies over the centred text; the
// rectangle asked for while it is up is not centred a second time. Main
// thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <functional>
#include <memory>

class QLineEdit;
class QPainter;

class KTTextCellBase {
public:
    virtual ~KTTextCellBase() = default;

    const QString& stringValue() const { return text_; }
    virtual void setStringValue(const QString& text) { text_ = text; }
    const QFont& font() const { return font_; }
    void setFont(const QFont& font) { font_ = font; }
    // An invalid colour draws in the palette's window text.
    const QColor& textColor() const { return textColor_; }
    void setTextColor(const QColor& colour) { textColor_ = colour; }
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment alignment) { alignment_ = alignment; }
    // Where text that does not fit is cut (Qt::ElideNone: clipped).
    Qt::TextElideMode truncation() const { return truncation_; }
    void setTruncation(Qt::TextElideMode mode) { truncation_ = mode; }

    // The size the text needs in bounds: its width (at most the bounds')
    // and one line's height, plus the cell's insets.
    virtual QSizeF cellSizeForBounds(const QRectF& bounds) const;
    // Where the text is drawn in bounds: the bounds less 2 points on the
    // left and right.
    virtual QRectF drawingRectForBounds(const QRectF& bounds) const;
    // Draws the text, truncated as set, in drawingRectForBounds(frame).
    virtual void drawWithFrame(QPainter& painter, const QRectF& frame, const QPalette& palette) const;
    // The text as drawn in a rectangle of that width.
    QString displayedText(double width) const;
    // Whether the text needs more than frame's width.
    bool textIsTruncated(const QRectF& frame) const;

protected:
    void drawText(QPainter& painter, const QRectF& rect, const QPalette& palette, const QColor& colour) const;

private:
    QString text_;
    QFont font_;
    QColor textColor_;
    Qt::Alignment alignment_ = Qt::AlignLeft;
    Qt::TextElideMode truncation_ = Qt::ElideRight;
};

class KTTextFieldCell : public KTTextCellBase {
public:
    // A shadow one point down, blur 0, in colour (invalid: none).
    void setShadowColor(const QColor& colour) { shadowColor_ = colour; }
    QColor shadowColor() const { return shadowColor_; }
    bool verticallyCenter() const { return verticallyCenter_; }
    void setVerticallyCenter(bool centre) { verticallyCenter_ = centre; }

    // Centred: the natural size fitted into bounds (shrunk to fit when
    // needed, KTRectForSizeInRect), across the whole width.
    QRectF drawingRectForBounds(const QRectF& bounds) const override;
    void drawWithFrame(QPainter& painter, const QRectF& frame, const QPalette& palette) const override;

private:
    QColor shadowColor_;
    bool verticallyCenter_ = false;
};

class KTVerticallyCenteredTextFieldCell : public KTTextCellBase {
public:
    bool textIsVerticallyCentered() const { return centred_; }
    void setTextIsVerticallyCentered(bool centred) { centred_ = centred; }

    // The base rectangle, made the natural height and moved to the middle
    // when centred, not editing, and taller than the text.
    QRectF drawingRectForBounds(const QRectF& bounds) const override;
    // A different text is set and asks for layout; the same text does
    // nothing.
    void setStringValue(const QString& text) override;
    void setNeedsLayoutHandler(std::function<void()> handler) { needsLayout_ = std::move(handler); }

    // The field editor's rectangle for frame (centred), handed to editor
    // while the cell counts as editing.
    void editWithFrame(const QRectF& frame, const std::function<void(const QRectF&)>& editor);
    void selectWithFrame(const QRectF& frame, const std::function<void(const QRectF&)>& editor);
    bool isInUserInteraction() const { return interacting_; }

private:
    bool centred_ = false;
    bool interacting_ = false;
    std::function<void()> needsLayout_;
};

// The search results' text cell: always centred (the same placing).
class QNVerticallyCenteredTextFieldCell : public KTVerticallyCenteredTextFieldCell {
public:
    QNVerticallyCenteredTextFieldCell() { setTextIsVerticallyCentered(true); }
};

// A label that draws its text through a cell; the label's own text (what
// assistive technology reads) follows the cell's. Editing puts a field
// editor over the cell's text.
class KTTextField : public QLabel {
public:
    explicit KTTextField(std::unique_ptr<KTTextCellBase> cell = nullptr, QWidget* parent = nullptr);
    ~KTTextField() override;

    KTTextCellBase* cell() const { return cell_.get(); }
    // The cell when it is one of these kinds, else null.
    KTVerticallyCenteredTextFieldCell* centeredCell() const;
    KTTextFieldCell* textFieldCell() const;

    void setStringValue(const QString& text);
    QString stringValue() const { return cell_->stringValue(); }
    void setTextColor(const QColor& colour);
    void setCellFont(const QFont& font);

    // A field editor over the text while editing; ends with endEditing
    // (the editor's text becomes the value when commit is true).
    void beginEditing();
    void endEditing(bool commit);
    QLineEdit* fieldEditor() const { return editor_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

    // Called when the cell asks for layout.
    void setNeedsLayoutHandler(std::function<void()> handler) { needsLayout_ = std::move(handler); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::unique_ptr<KTTextCellBase> cell_;
    QLineEdit* editor_ = nullptr;
    std::function<void()> needsLayout_;
};
