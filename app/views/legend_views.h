// VLAspectView keeps its last child square and centred, as tall as the
// view allows less its padding; VLLegendView is the light box behind a
// legend; VLLegendColorView is a legend's colour swatch, painted as a
// diagonal gradient and not clickable.
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QRect>
#include <QWidget>

class VLAspectView : public QWidget {
public:
    explicit VLAspectView(QWidget* parent = nullptr);

    double padding() const { return padding_; }
    // A padding whose whole part is 0 counts as -24.
    void setPadding(double padding);
    double effectivePadding() const;
    // Where the last child goes for the view's size.
    QRect squareFrame() const;

protected:
    void resizeEvent(QResizeEvent* event) override;
    void childEvent(QChildEvent* event) override;

private:
    void place();
    double padding_ = 0;
};

class VLLegendView : public QWidget {
public:
    explicit VLLegendView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

class VLLegendColorView : public QWidget {
public:
    explicit VLLegendColorView(QWidget* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& colour);
    // From the colour to it darkened by 0.1, at -45 degrees over rect (top
    // left to bottom right).
    QLinearGradient gradientInRect(const QRectF& rect) const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};
