// KTProgressView: the progress display of the tool pages and other windows:
// an optional icon, then up to three rows (a bold title, a bar or spinner,
// a one-line description), and an action view on the right, by default a
// small flat stop button ("Stop"; its tool tip reads "Cancel").
//
//   auto* progress = new KTProgressView(QRect(0, 0, 400, 60), page);
//   progress->setTitle("Verifying");
//   progress->setNormalizedValue(-1);            // unknown: indeterminate, animating
//   progress->setNormalizedValue(0.25);          // a quarter done
//   progress->setDescription("Checking the catalog file");
//   NSControl::setActionHandler(progress->stopButton(), [](auto*) { cancel(); });
//
// The view lays its parts out itself (bursts of changes once, 10 ms after
// the last), shows the action view only with the indicator while
// actionViewAutoHides, gives a description that does not fit its whole
// text as tool tip, and shows the tool tip of the control under the mouse
// in its description row. A determinate spinner is drawn as a pie
// (KTPieProgressIndicator). The bar (QProgressBar, 0 to 1000) and the pie
// tell assistive technology their value. Main thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPainterPath>
#include <QPointer>
#include <QProgressBar>
#include <QRect>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "uikit/accessibility.h"
#include "uikit/extensions.h"

class QLabel;
class QToolButton;
class KTTextField;

// A spinning indicator: twelve spokes turning while it animates.
class KTSpinner : public QWidget, public KTAccessibleValue {
public:
    explicit KTSpinner(QWidget* parent = nullptr);

    void startAnimation();
    void stopAnimation();
    bool isAnimating() const { return timer_.isActive(); }
    void setColor(const QColor& colour);
    // The spoke in front (0 to 11) as drawn now.
    int phase() const { return phase_; }

    std::optional<double> accessibleCurrentValue() const override { return std::nullopt; }

    QSize sizeHint() const override { return {16, 16}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QTimer timer_;
    int phase_ = 0;
    QColor color_;
};

// A pie that fills clockwise from twelve o'clock as the value goes from 0
// to 1, inside a circle of the same colour.
class KTPieProgressIndicator : public QWidget, public KTAccessibleValue {
public:
    explicit KTPieProgressIndicator(QWidget* parent = nullptr);

    QColor color() const { return color_; }
    void setColor(const QColor& colour);
    double normalizedValue() const { return value_; }
    void setNormalizedValue(double value);

    // The wedge drawn for value in a view of size: from 90° (twelve
    // o'clock), clockwise, the clamped value's share of the circle.
    static QPainterPath wedgePath(const QRectF& bounds, double value);

    std::optional<double> accessibleCurrentValue() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
    double value_ = 0;
};

class KTProgressView : public QWidget {
public:
    enum Style : std::uint64_t {
        bar = 0,
        spinning = 1,
        none = ~std::uint64_t(0), // no indicator
    };

    explicit KTProgressView(const QRect& frame = QRect(0, 0, 300, 40), QWidget* parent = nullptr);
    ~KTProgressView() override;

    // Content.
    QString title() const;
    void setTitle(const QString& title);
    QIcon icon() const { return icon_; }
    void setIcon(const QIcon& icon);
    QString description() const { return description_; }
    void setDescription(const QString& description);
    void setTextColor(const QColor& colour);
    KTControlSize controlSize() const { return controlSize_; }
    void setControlSize(KTControlSize size);

    // Values.
    double doubleValue() const { return value_; }
    void setDoubleValue(double value);
    double minValue() const { return min_; }
    void setMinValue(double value);
    double maxValue() const { return max_; }
    void setMaxValue(double value);
    bool indeterminate() const { return indeterminate_; }
    void setIndeterminate(bool indeterminate);
    // -1 while indeterminate; else (value - min) / (max - min), 0 for an
    // empty range.
    double normalizedValue() const;
    // v >= 0: determinate, value = min + v × (max - min); v < 0:
    // indeterminate and animating.
    void setNormalizedValue(double value);

    // Style and animation.
    std::uint64_t style() const { return style_; }
    void setStyle(std::uint64_t style);
    bool animating() const { return animating_; }
    void startAnimation();
    void stopAnimation();

    // The action view (the stop button unless replaced; the view owns it
    // and deletes the one it replaces; null removes it).
    QWidget* actionView() const { return actionView_; }
    void setActionView(QWidget* view);
    bool actionViewAutoHides() const { return actionViewAutoHides_; }
    void setActionViewAutoHides(bool autoHides);
    // The default stop button while it is the action view, else null.
    QToolButton* stopButton() const;

    // Lays out 10 ms from now (a pending layout is put off).
    void doLayout();
    // Lays out now.
    void layoutNow();
    bool layoutPending() const { return layoutTimer_.isActive(); }

    // Gives field its whole text as tool tip when the text does not fit
    // the field less 2 points on every side; else no tool tip.
    static void updateExpansionToolTip(KTTextField* field);

    // The parts, for tests and pages that style them.
    KTTextField* titleField() const { return titleField_; }
    KTTextField* descriptionField() const { return descriptionField_; }
    QLabel* iconView() const { return iconView_; }
    QProgressBar* progressBar() const { return bar_; }
    KTSpinner* spinner() const { return spinner_; }
    // Made the first time a spinner turns determinate; null before.
    KTPieProgressIndicator* pieProgressView() const { return pie_; }
    // Whether the description row shows a tracked control's tool tip.
    bool descriptionShowsToolTip() const { return showsToolTip_; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    QWidget* indicatorWidget() const;
    bool indicatorShown() const;
    int indicatorHeight() const;
    int spinnerSide() const;
    void applyIndicatorVisibility();
    void updateBar();
    void substituteSpinner();
    void removeTracking();
    void updateTracking();
    void mouseEnteredControl(QWidget* control);
    void mouseExitedControl(QWidget* control);
    void showDescriptionText(const QString& text);
    // A frame measured up from the bottom of the view, as Qt places it.
    QRect flipped(double x, double y, double w, double h) const;

    KTTextField* titleField_;
    KTTextField* descriptionField_;
    QLabel* iconView_;
    QProgressBar* bar_;
    KTSpinner* spinner_;
    QPointer<KTPieProgressIndicator> pie_;
    QPointer<QWidget> actionView_;
    QIcon icon_;
    QString description_;
    KTControlSize controlSize_ = KTControlSize::small;

    std::uint64_t style_ = bar;
    std::uint64_t indicatorStyle_ = bar; // the indicator's own: bar or spinning
    bool indicatorHidden_ = false;
    bool displayedWhenStopped_ = true;
    bool indeterminate_ = false;
    bool animating_ = false;
    bool pieInView_ = false;
    bool pieHidden_ = false;
    double value_ = 0, min_ = 0, max_ = 100;

    bool actionViewAutoHides_ = true;
    bool showsToolTip_ = false;
    bool descriptionCentred_ = false;
    QTimer layoutTimer_;
    std::vector<QPointer<QWidget>> tracked_;
};
