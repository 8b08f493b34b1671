// The dark HUD buttons for panels with a dark background: KTHUDButton, a
// pill-shaped push button, and KTHUDCheckBox, a dark check box. Both draw
// through a KTHUDButtonCell, which a table delegate can also draw with.
//
//   auto* done = new KTHUDButton(QStringLiteral("Done"), panel);
//   auto* hidden = new KTHUDCheckBox(QStringLiteral("Show hidden files"), panel);
//
// The push button's face is a white pill with a shadow one point below,
// covered by the innerGradient2 gradient (white 0.25 at the top to 0.1 at
// the bottom; 0.7 to 0.5 while pressed) and outlined inside in white 0.8;
// its title is bold, white 0.9 (0.7 when disabled), centred. Its size is
// the title's text-cell size plus 20 by 3 points.
//
// The check box is an 18 by 18 picture: a rounded box (side 14 at the
// regular control size, 12 at the others) filled with the innerGradient
// gradient (0.2 at the top to 0.4; 0.6 to 0.8 while pressed), outlined in
// white 0.8, and a white 0.8 check mark while checked; its title follows
// in white 0.9 (0.7 when disabled).
//
// Widgets are flipped (y grows downwards), so the gradients' start colour
// is the darker one, as the cell's functions give it for flipped = true.
// Main thread only.
#pragma once

#include <QCheckBox>
#include <QImage>
#include <QPushButton>
#include <QRectF>
#include <QSizeF>

#include <memory>
#include <optional>

#include "uikit/extensions.h"
#include "uikit/text_field_cell.h"
#include "uikit/theme.h"

class KTHUDButtonCell {
public:
    // A switch shows its state (a check box); otherwise a push button.
    explicit KTHUDButtonCell(bool isSwitch = false) : switch_(isSwitch) {}

    bool isSwitch() const { return switch_; }
    bool isHighlighted() const { return highlighted_; }
    void setHighlighted(bool highlighted) { highlighted_ = highlighted; }
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }
    bool isOn() const { return on_; }
    void setOn(bool on) { on_ = on; }
    KTControlSize controlSize() const { return controlSize_; }
    void setControlSize(KTControlSize size) { controlSize_ = size; }
    Qt::Alignment alignment() const { return alignment_; }
    void setAlignment(Qt::Alignment alignment) { alignment_ = alignment; }
    // The font of a switch's title (a push button's title is bold).
    const QFont& font() const { return font_; }
    void setFont(const QFont& font) { font_ = font; }

    // The face gradients for the cell's highlight: start and end colour in
    // calibrated white, the lighter one first unless flipped.
    KTGradient innerGradient(bool flipped) const;
    KTGradient innerGradient2(bool flipped) const;
    // frame with its height reduced by 1 (room for the shadow).
    static QRectF usableFrame(const QRectF& frame);
    // The title's colour: white 0.9, or 0.7 when disabled.
    QColor titleColor() const;

    // The pill of a push button.
    void drawBezelWithFrame(QPainter& painter, const QRectF& frame) const;
    // A switch's 18 by 18 check-box picture at devicePixelRatio.
    QImage checkBoxImage(double devicePixelRatio = 1) const;
    // The box's rectangle inside that picture.
    QRectF checkBoxRect() const;
    // Draws the title; answers where the text went.
    QRectF drawTitle(QPainter& painter, const QString& title, const QRectF& frame, const QPalette& palette);
    // The whole control drawn in frame.
    void drawWithFrame(QPainter& painter, const QString& title, const QRectF& frame, const QPalette& palette,
                       double devicePixelRatio = 1);
    // Push button: the text cell's size for title plus 20 by 3; switch: the
    // check box, a gap and the title.
    QSizeF cellSize(const QString& title);

    // The push button's text cell: bold system font, the cell's alignment;
    // made on first use.
    KTTextFieldCell& textCell();

private:
    bool switch_;
    bool highlighted_ = false;
    bool enabled_ = true;
    bool on_ = false;
    KTControlSize controlSize_ = KTControlSize::regular;
    Qt::Alignment alignment_ = Qt::AlignHCenter;
    QFont font_ = KTSystemFontOfControlSize(KTControlSize::regular);
    std::unique_ptr<KTTextFieldCell> textCell_;
    mutable std::optional<QImage> checkmark_;
};

// What the two HUD buttons share: their cell, size and painting.
namespace KTHUDButtonDrawing {
QSize sizeHint(KTHUDButtonCell& cell, const QAbstractButton& button);
void paint(KTHUDButtonCell& cell, QAbstractButton& button);
} // namespace KTHUDButtonDrawing

template <class Button>
class KTHUDButtonBase : public Button {
public:
    KTHUDButtonCell& cell() { return cell_; }
    QSize sizeHint() const override { return KTHUDButtonDrawing::sizeHint(cell_, *this); }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    KTHUDButtonBase(const QString& title, QWidget* parent, bool isSwitch) : Button(title, parent), cell_(isSwitch)
    {
        this->setAttribute(Qt::WA_TranslucentBackground);
    }
    void paintEvent(QPaintEvent*) override { KTHUDButtonDrawing::paint(cell_, *this); }
    // The whole control answers clicks, not only the style's parts.
    bool hitButton(const QPoint& pos) const override { return this->rect().contains(pos); }

private:
    mutable KTHUDButtonCell cell_;
};

class KTHUDButton : public KTHUDButtonBase<QPushButton> {
public:
    explicit KTHUDButton(const QString& title = {}, QWidget* parent = nullptr)
        : KTHUDButtonBase(title, parent, false)
    {
    }
};

class KTHUDCheckBox : public KTHUDButtonBase<QCheckBox> {
public:
    explicit KTHUDCheckBox(const QString& title = {}, QWidget* parent = nullptr)
        : KTHUDButtonBase(title, parent, true)
    {
    }
};
