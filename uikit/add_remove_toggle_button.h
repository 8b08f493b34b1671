// KTAddRemoveToggleButton: a round toggle drawn from a theme: a plus while
// off, a minus while on; the disclosure control of outline group rows.
//
//   auto* toggle = new KTAddRemoveToggleButton(QRect(0, 0, 14, 14), row);
//   toggle->setTheme(theme);
//   toggle->setChecked(true);   // the minus
//
// The theme's background colour fills the circle (lighter by 0.2 when
// disabled, darker by 0.2 while pressed), its border colour and width ring
// it; the sign is drawn in the foreground colour (the minus in the
// alternate foreground colour when there is one), lighter by 0.2 when
// disabled or pressed. A colour the theme lacks is not drawn. Main thread
// only.
#pragma once

#include <QAbstractButton>
#include <QLineF>
#include <QRectF>

#include <memory>

#include "uikit/theme.h"

class KTAddRemoveToggleButtonCell {
public:
    struct State {
        bool enabled = true;
        bool highlighted = false;
        bool on = false;
    };
    // Where the parts go in a frame.
    struct Geometry {
        QRectF square;    // the circle's square, centred in the frame
        double lineWidth; // of the sign's bars
        QRectF inner;     // the square the sign spans
        QLineF horizontal;
        QLineF vertical;  // drawn only while off (the plus)
    };
    static Geometry geometryForFrame(const QRectF& frame);
    // The colours a state draws with (invalid: not drawn).
    static QColor backgroundColour(const KTUIThemeProtocol* theme, const State& state);
    static QColor signColour(const KTUIThemeProtocol* theme, const State& state);

    std::shared_ptr<KTUIThemeProtocol> theme() const { return theme_; }
    void setTheme(std::shared_ptr<KTUIThemeProtocol> theme) { theme_ = std::move(theme); }

    void drawInteriorWithFrame(QPainter& painter, const QRectF& frame, const State& state) const;

private:
    std::shared_ptr<KTUIThemeProtocol> theme_;
};

class KTAddRemoveToggleButton : public QAbstractButton {
public:
    explicit KTAddRemoveToggleButton(const QRect& frame = QRect(0, 0, 14, 14), QWidget* parent = nullptr);

    std::shared_ptr<KTUIThemeProtocol> theme() const { return cell_.theme(); }
    // The theme the button draws with (the current theme when none is set).
    void setTheme(std::shared_ptr<KTUIThemeProtocol> theme);
    KTAddRemoveToggleButtonCell& cell() { return cell_; }

    QSize sizeHint() const override { return {14, 14}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    KTAddRemoveToggleButtonCell cell_;
};
