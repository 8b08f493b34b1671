// KTSpeedometerView: a round gauge over 270°: a textured face, a scale of
// ticks and numbers, a unit caption, a main needle for the current value
// and a shorter second needle for another value (shown only while that
// lies on the scale), and two readout rows in the free quarter.
//
//   auto* gauge = new KTSpeedometerView(QRect(0, 0, 240, 240), page);
//   gauge->setMaxValue(500);
//   gauge->setUnitLabel("MB/s");
//   gauge->setDoubleValue(312);          // the needle turns there, animated
//   gauge->setSecondaryDoubleValue(280); // the second needle fades in
//
// The minimum points at six o'clock and the scale runs clockwise to three
// o'clock at the maximum. Value changes within one pass of the event loop
// start one animation; a sweep of 0.9π or more runs in linear steps of
// 0.9π, the last step eases out onto the value current then. The dial and
// needle artwork are SVG resources of the application bundle
// ("KTSpeedometerDial", "KTSpeedometerNeedle", "KTSpeedometerNeedleShort",
// and the texture "KTCarbonFiber.png"); a view cannot be made without them
// (KTInvalidArgumentException "nil @ 547!"). The needles are neutral
// artwork recoloured with the needle colours. Assistive technology reads
// the value, minimum and maximum, and the value with its unit as text. An
// animation duration of 0 (or one too short for a millisecond) turns the
// needles at once and shows or hides the second needle without fading.
// Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QRectF>
#include <QString>
#include <QTimer>
#include <QVariantAnimation>
#include <QWidget>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

#include "uikit/accessibility.h"

class QSvgRenderer;

// Draws one SVG resource of the bundle ("name.svg").
class KTSpeedometerPDFDrawDelegate {
public:
    // Raises KTInvalidArgumentException ("nil @ 547!") when the resource is
    // missing or not an SVG document.
    explicit KTSpeedometerPDFDrawDelegate(const std::string& name);
    ~KTSpeedometerPDFDrawDelegate();

    QSvgRenderer* document() const { return document_.get(); }
    // The artwork at the height of rect, its aspect kept, from rect's left.
    void drawLayer(QPainter& painter, const QRectF& rect) const;
    // The artwork stretched over rect.
    void drawStretched(QPainter& painter, const QRectF& rect) const;

private:
    std::unique_ptr<QSvgRenderer> document_;
};

class KTSpeedometerView : public QWidget, public KTAccessibleValue {
public:
    explicit KTSpeedometerView(const QRect& frame = QRect(0, 0, 200, 200), QWidget* parent = nullptr);
    ~KTSpeedometerView() override;

    double doubleValue() const { return value_; }
    // Stores value clamped to the scale and turns the main needle there.
    void setDoubleValue(double value);
    double secondaryDoubleValue() const { return secondaryValue_; }
    // Stores value as it is; the second needle shows while it lies on the
    // scale (−∞ hides it) and turns there.
    void setSecondaryDoubleValue(double value);
    double minValue() const { return min_; }
    void setMinValue(double value);
    double maxValue() const { return max_; }
    void setMaxValue(double value);
    std::uint64_t numberOfUnits() const { return units_; }
    // 0 is taken as 1.
    void setNumberOfUnits(std::uint64_t units);
    bool displayInterUnitMarks() const { return interUnitMarks_; }
    void setDisplayInterUnitMarks(bool display);
    QString unitLabel() const { return unitLabel_; }
    void setUnitLabel(const QString& label);
    std::uint64_t decimals() const { return decimals_; }
    void setDecimals(std::uint64_t decimals);
    double animationDuration() const { return duration_; }
    void setAnimationDuration(double seconds) { duration_ = seconds; }
    QImage texture() const { return texture_; }
    void setTexture(const QImage& texture);

    QString secondaryLabel() const { return labels_[0]; }
    void setSecondaryLabel(const QString& text);
    QString tertiaryLabel() const { return labels_[1]; }
    void setTertiaryLabel(const QString& text);
    QString secondaryUnitLabel() const { return labels_[2]; }
    void setSecondaryUnitLabel(const QString& text);
    QString tertiaryUnitLabel() const { return labels_[3]; }
    void setTertiaryUnitLabel(const QString& text);

    QColor needleColor() const { return needleColor_; }
    void setNeedleColor(const QColor& colour);
    QColor needle2Color() const { return needle2Color_; }
    void setNeedle2Color(const QColor& colour);

    double contentsScale() const { return devicePixelRatioF(); }

    // The needle's rotation for value: counter-clockwise radians from the
    // artwork's own direction (tip to the left); the minimum gives π/2, the
    // maximum −π; an empty scale leaves the needle at the minimum.
    double angleForValue(double value) const;
    // Where each needle is drawn now (the animation's current angle).
    double needleAngle() const { return needleAngle_; }
    double secondNeedleAngle() const { return secondNeedleAngle_; }
    double secondNeedleOpacity() const { return secondNeedleOpacity_; }
    // The running animations (null when none runs).
    QVariantAnimation* needleAnimation() const { return needleAnimation_.data(); }
    QVariantAnimation* secondNeedleAnimation() const { return secondNeedleAnimation_.data(); }
    // How many needle animations were started (both needles).
    int animationsStarted() const { return animationsStarted_; }
    bool needleUpdatePending() const { return needleTimer_.isActive(); }

    // The tick marks for units in a 100 × 100 square (Qt's coordinates: y
    // down), the dots between ticks included when marks is set.
    static QPainterPath tickPath(std::uint64_t units, bool marks);
    // The scale's numbers as drawn.
    QStringList scaleNumbers() const;

    // Fits image into a rectangle of size, its aspect kept (an image of
    // that size already comes back as it is).
    static QImage scaledImageByPreservingAspectInRect(const QImage& image, const QSizeF& size);

    std::optional<double> accessibleCurrentValue() const override { return value_; }
    double accessibleMinimumValue() const override { return min_; }
    double accessibleMaximumValue() const override { return max_; }
    QAccessible::Role accessibleRole() const override { return QAccessible::Dial; }
    // The value as read out: at most two fraction digits, with the unit
    // label when there is one ("52.31 MB/s").
    QString accessibleValueText() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    enum class Needle { main, second };
    void requestUpdate(Needle needle);
    void updateNeedle(Needle needle);
    void animate(Needle needle, double target);
    void fadeSecondNeedle(double opacity);
    QImage needleImage(Needle needle, const QSizeF& size) const;
    void drawNeedle(QPainter& painter, Needle needle, const QRectF& square) const;
    QRectF dialSquare() const;

    KTSpeedometerPDFDrawDelegate dial_;
    KTSpeedometerPDFDrawDelegate needle_;
    KTSpeedometerPDFDrawDelegate shortNeedle_;
    QPainterPath ticks_;
    QTimer needleTimer_;
    QTimer secondNeedleTimer_;
    QPointer<QVariantAnimation> needleAnimation_;
    QPointer<QVariantAnimation> secondNeedleAnimation_;
    QPointer<QVariantAnimation> fade_;
    double secondNeedleTargetOpacity_ = 0;

    bool interUnitMarks_ = true;
    double value_ = 0;
    double secondaryValue_ = -std::numeric_limits<double>::infinity();
    double min_ = 0;
    double max_ = 1;
    std::uint64_t units_ = 5;
    QString unitLabel_;
    double duration_ = 0.5;
    std::uint64_t decimals_ = 0;
    QImage texture_;
    QString labels_[4];
    QColor needleColor_;
    QColor needle2Color_;

    double needleAngle_;
    double secondNeedleAngle_;
    double secondNeedleOpacity_ = 0;
    int animationsStarted_ = 0;
};
