// VLActionButton: a push button whose bezel carries a rounded rectangle,
// inset 1 point left and right and 3 points top and bottom with corners of
// radius 4, filled with a left-to-right gradient when one is set and with
// the button's background colour otherwise; the title is drawn over it,
// bold and centred after makeTitleBold.
//
//   auto* go = new VLActionButton(tr("Start"));
//   go->setGradientStartColor(QColor(90, 160, 250), QColor(40, 110, 230));
//   go->makeTitleBold();
#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPushButton>

#include <optional>

#include "uikit/theme.h"

class VLActionButton : public QPushButton {
public:
    explicit VLActionButton(const QString& title = QString(), QWidget* parent = nullptr);

    QColor backgroundColor() const { return background_; }
    void setBackgroundColor(const QColor& colour);
    const std::optional<KTGradient>& gradient() const { return gradient_; }
    void setGradientStartColor(const QColor& start, const QColor& end);
    void makeTitleBold();

    // The filled shape inside a bezel of that frame.
    static QPainterPath bezelPath(const QRectF& frame);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor background_;
    std::optional<KTGradient> gradient_;
};
