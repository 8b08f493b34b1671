// VLProgressButton: the large round start and stop button of every tool
// page. Inside a square of its bounds it draws a black disc with a light
// lower edge, a progress ring (a sector growing clockwise from twelve
// o'clock, or a turning conic gradient while the fraction is unknown), a
// centre image and its title in capitals, fitted into the centre.
//
//   auto* button = new VLProgressButton(QRect(0, 0, 128, 128));
//   button->setTitle("Start");
//   button->setNormalizedValue(0.3);     // a ring of 30 %
//   button->setNormalizedValue(-1);      // unknown: the ring turns
//
// It answers the vocabulary of a progress indicator (VLProgressVocabulary:
// style, indeterminate, minimum, maximum and current value, animation), so
// that a tool page's progress proxy forwards every progress change to it as
// to the page's progress view. It is a plain push button otherwise: Space
// presses it while it has the focus, and a shortcut set with setShortcut
// clicks it. Assistive technology sees a button named by its title whose
// value is the progress (none while it is unknown or not shown).
//
// The centre images are the application images "ProgressButtonBlueOff" (at
// rest), "ProgressButtonBlueOn" (pressed) and "ProgressButtonDisabled";
// where the bundle has none, the button registers drawn ones under those
// names. The ring turns 10 degrees every 0.03 seconds through a
// QVariantAnimation whose length follows ns::animationDuration (with
// animations off it stands still). Main thread only.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QFont>
#include <QPointer>
#include <QSizeF>
#include <QString>

#include <cstdint>
#include <optional>

class QVariantAnimation;

// What a view answers of a progress indicator's messages. A view that
// answers only some of them says so through respondsTo.
class VLProgressVocabulary {
public:
    enum class Message {
        setStyle,
        setIndeterminate,
        setDoubleValue,
        setMinValue,
        setMaxValue,
        setNormalizedValue,
        startAnimation,
        stopAnimation,
    };
    virtual ~VLProgressVocabulary() = default;
    virtual bool respondsTo(Message) const { return true; }
    virtual void setStyle(std::uint64_t style) = 0;
    virtual void setIndeterminate(bool indeterminate) = 0;
    virtual void setDoubleValue(double value) = 0;
    virtual void setMinValue(double value) = 0;
    virtual void setMaxValue(double value) = 0;
    virtual void setNormalizedValue(double value) = 0;
    virtual void startAnimation() = 0;
    virtual void stopAnimation() = 0;
};

class VLProgressButton : public QAbstractButton, public VLProgressVocabulary {
public:
    // The style value that shows no progress.
    static constexpr std::uint64_t kNoProgress = ~std::uint64_t(0);

    explicit VLProgressButton(const QRect& frame = QRect(0, 0, 128, 128), QWidget* parent = nullptr);
    ~VLProgressButton() override;

    // The dark navy of the ring's track and the inner disc, and the cyan of
    // the progress.
    static QColor progressRingBackgroundColor();
    static QColor progressRingForegroundColor();

    // The plain title last set (empty: none); the one drawn is in capitals.
    QString title() const { return titleText_; }
    void setTitle(const QString& title);
    // The title's font: bold "Helvetica" (the desktop's stand-in) at size
    // points of the drawing (logical pixels); 0: the regular control size.
    static QFont titleFont(double size = 0);
    static double regularTitleSize();

    // Keeps the frame as it is.
    void sizeToFit() {}

    // Progress vocabulary.
    std::uint64_t progressStyle() const { return style_; }
    void setStyle(std::uint64_t style) override;
    bool isIndeterminate() const { return indeterminate_; }
    void setIndeterminate(bool indeterminate) override;
    double doubleValue() const { return value_; }
    void setDoubleValue(double value) override;
    double minValue() const { return min_; }
    void setMinValue(double value) override;
    double maxValue() const { return max_; }
    void setMaxValue(double value) override;
    // -1 while indeterminate; else (value - minimum) / (maximum - minimum),
    // which is not a number for an empty range.
    double normalizedValue() const;
    // v >= 0 leaves the indeterminate state and sets the value to minimum +
    // (maximum - minimum) × v; v < 0 makes the button indeterminate and
    // starts the animation.
    void setNormalizedValue(double value) override;
    // Only while indeterminate and not yet animating.
    void startAnimation() override;
    void stopAnimation() override;
    bool isAnimating() const { return animating_; }
    // The explicitly set value, else true for style 0 (bar) only.
    bool isDisplayedWhenStopped() const;
    void setDisplayedWhenStopped(bool displayed);

    // The indeterminate ring's rotation in degrees (45 at first), and one
    // step of it: 10 more, and a result above 360 becomes 0.
    double angle() const { return angle_; }
    void rotate();

    // Whether a progress ring is drawn now, and the sector's sweep in
    // degrees (none while indeterminate or no sector is drawn).
    bool drawsProgress() const;
    std::optional<double> sectorSweep() const;

    // The outer square, the ring's rectangle and the centre image's
    // rectangle, in the button's coordinates.
    QRectF outerSquare() const;
    QRectF ringRect() const { return outerSquare().adjusted(3, 3, -3, -3); }
    QRectF imageRect() const;

    // The title as drawn: its text after the fitting (capitals, maybe on
    // two lines or shortened with an ellipsis) and its size in points of the
    // drawing; none when no title fits. Works out what paintEvent draws.
    struct FittedTitle {
        QString text;
        double size = 0;
        QRectF rect;
    };
    std::optional<FittedTitle> fittedTitle() const;

    // The largest title size, from startingSize (none: the regular size)
    // upward in steps of a quarter point, at which text (its lines as given)
    // fits container; none for an empty text or when even the first size
    // does not fit. finalSize, when given, receives the text's size.
    static std::optional<double> fitString(const QString& text, const QSizeF& container,
                                           std::optional<double> startingSize, QSizeF* finalSize);
    // The text's bounding size at a title size, in whole points.
    static QSizeF measure(const QString& text, double size);

    QSize sizeHint() const override { return {128, 128}; }

    // Registers the drawn centre images where the bundle has none.
    static void registerCenterImages();

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void redisplay();
    void notifyAccessibleValue();

    QString titleText_;
    double angle_ = 45;
    QPointer<QVariantAnimation> animation_;
    int lastTick_ = 0;
    bool animating_ = false;
    double value_ = 0;
    double min_ = 0;
    double max_ = 100;
    int displayedWhenStoppedSet_ = -1;
    bool indeterminate_ = false;
    std::uint64_t style_ = 0;
};
