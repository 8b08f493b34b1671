/*
 * Draws and lays out a progress display and the two painted indicators it uses. Values end in
 * value_, min_ and max_; normalizedValue turns them into a share that updateBar and the pie show.
 * Style, animation and the indeterminate flag feed a few booleans, from which
 * applyIndicatorVisibility decides whether bar, spinner or pie is seen. Changes that affect
 * placement call doLayout, which restarts a short timer; layoutNow then measures the visible
 * parts, stacks them and renews the mouse tracking. While the pointer is over a tracked control,
 * the description row borrows that control's tool tip, and description_ keeps the real text for
 * later.
 */
#include "uikit/progress_view.h"

#include <QApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QFontMetricsF>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStyle>
#include <QToolButton>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "uikit/text_field_cell.h"

namespace {

// Dynamic property under which a hovered control keeps its own tool tip until the mouse leaves.
constexpr char kSavedToolTip[] = "kt.savedToolTip";
// stopButton() recognises the default button by this object name, so a replacement view must not
// use it.
constexpr char kStopButtonName[] = "stopButton";

// An icon theme without this name gives a null icon, so the widget's style then supplies its own.
QIcon stopIcon(const QWidget* widget)
{
    QIcon icon = QIcon::fromTheme(QStringLiteral("process-stop"));
    if (icon.isNull()) icon = widget->style()->standardIcon(QStyle::SP_BrowserStop);
    return icon;
}

} // namespace

// --- KTSpinner -------------------------------------------------------------------

KTSpinner::KTSpinner(QWidget* parent) : QWidget(parent)
{
    KTInstallAccessibleFactory();
    setObjectName(QStringLiteral("spinner"));
    setAccessibleName(QStringLiteral("In progress"));
    // Twelve steps of 83 ms make 996 ms, so the spinner turns about once a second.
    timer_.setInterval(83);
    QObject::connect(&timer_, &QTimer::timeout, this, [this] {
        phase_ = (phase_ + 1) % 12;
        update();
    });
}

void KTSpinner::startAnimation()
{
    // Starting a running QTimer begins its interval again, so repeated calls without this check
    // would hold back the next step.
    if (!timer_.isActive()) timer_.start();
}

void KTSpinner::stopAnimation() { timer_.stop(); }

void KTSpinner::setColor(const QColor& colour)
{
    color_ = colour;
    update();
}

// Paints twelve spokes 30° apart, each from 0.25 to 0.45 of the shorter side away from the centre,
// so the middle stays open. An unset colour falls back to the palette's text colour.
void KTSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect()).adjusted(1, 1, -1, -1);
    const double side = std::min(r.width(), r.height());
    const QPointF c = r.center();
    const QColor base = color_.isValid() ? color_ : palette().color(QPalette::WindowText);
    QPen pen(base, std::max(1.0, side / 10.0), Qt::SolidLine, Qt::RoundCap);
    for (int i = 0; i < 12; ++i) {
        // The front spoke is solid, the ones behind it fade.
        const int behind = (phase_ - i + 12) % 12;
        QColor spoke = base;
        // While turning, the alpha falls from 1.0 at the front to 1 - 11/13, about 0.15, at the
        // last spoke. At rest all spokes share 0.35, so no direction shows.
        spoke.setAlphaF(static_cast<float>(isAnimating() ? 1.0 - behind / 13.0 : 0.35));
        pen.setColor(spoke);
        painter.setPen(pen);
        const double a = i * std::numbers::pi / 6.0;
        // Widget y grows downwards, so the negated cosine puts spoke 0 at twelve o'clock and later
        // spokes follow clockwise.
        const QPointF direction(std::sin(a), -std::cos(a));
        painter.drawLine(c + direction * side * 0.25, c + direction * side * 0.45);
    }
}

// --- KTPieProgressIndicator --------------------------------------------------------

KTPieProgressIndicator::KTPieProgressIndicator(QWidget* parent) : QWidget(parent)
{
    KTInstallAccessibleFactory();
    setObjectName(QStringLiteral("pieProgressView"));
    setAccessibleName(QStringLiteral("Progress"));
}

void KTPieProgressIndicator::setColor(const QColor& colour)
{
    color_ = colour;
    update();
}

void KTPieProgressIndicator::setNormalizedValue(double value)
{
    // An unchanged value causes neither a repaint nor an accessibility notice. value_ keeps the
    // number as given; the clamping to 0 to 1 happens where it is reported or drawn.
    if (value == value_) return;
    value_ = value;
    update();
    KTNotifyAccessibleValueChange(this, std::clamp(value, 0.0, 1.0));
}

std::optional<double> KTPieProgressIndicator::accessibleCurrentValue() const { return std::clamp(value_, 0.0, 1.0); }

// Builds a closed sector from the centre. The radius is half the average side after the 1 pixel
// inset: bounds of 16 by 16 become 14 by 14, giving a radius of 7. A value of 0.25 sweeps -90°,
// from twelve to three o'clock.
QPainterPath KTPieProgressIndicator::wedgePath(const QRectF& bounds, double value)
{
    const QRectF r = bounds.adjusted(1, 1, -1, -1);
    const QPointF c = r.center();
    const double radius = (r.width() + r.height()) * 0.25;
    // std::clamp hands NaN straight through, so it is turned into an empty wedge first.
    const double v = std::isnan(value) ? 0.0 : std::clamp(value, 0.0, 1.0);
    QPainterPath path;
    path.moveTo(c);
    // Qt counts degrees counter-clockwise from three o'clock: 90 is twelve
    // o'clock, and a negative sweep turns clockwise.
    path.arcTo(QRectF(c.x() - radius, c.y() - radius, 2 * radius, 2 * radius), 90.0, -v * 360.0);
    path.closeSubpath();
    return path;
}

void KTPieProgressIndicator::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor colour = color_.isValid() ? color_ : palette().color(QPalette::Highlight);
    painter.fillPath(wedgePath(QRectF(rect()), value_), colour);
    painter.setPen(QPen(colour, 1.0));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(QRectF(rect()).adjusted(1, 1, -1, -1));
}

// --- KTProgressView ---------------------------------------------------------------------

KTProgressView::KTProgressView(const QRect& frame, QWidget* parent)
    : QWidget(parent),
      titleField_(new KTTextField(std::make_unique<KTTextFieldCell>(), this)),
      descriptionField_(new KTTextField(std::make_unique<KTVerticallyCenteredTextFieldCell>(), this)),
      iconView_(new QLabel(this)),
      bar_(new QProgressBar(this)),
      spinner_(new KTSpinner(this))
{
    setObjectName(QStringLiteral("progressView"));
    setGeometry(frame);
    // Single shot, so a burst of doLayout calls ends in one layoutNow.
    layoutTimer_.setSingleShot(true);
    layoutTimer_.setInterval(10);
    QObject::connect(&layoutTimer_, &QTimer::timeout, this, [this] { layoutNow(); });

    bar_->setObjectName(QStringLiteral("progressIndicator"));
    bar_->setAccessibleName(QStringLiteral("Progress"));
    bar_->setTextVisible(false);
    // The bar works in thousandths of the range, whatever min_ and max_ are; updateBar does the
    // conversion.
    bar_->setRange(0, 1000);
    spinner_->hide();

    iconView_->setObjectName(QStringLiteral("iconView"));
    iconView_->setAccessibleName(QStringLiteral("Icon"));
    iconView_->setGeometry(0, 0, 32, 32);
    iconView_->setAlignment(Qt::AlignCenter);
    iconView_->hide();

    titleField_->setObjectName(QStringLiteral("titleField"));
    titleField_->cell()->setTruncation(Qt::ElideRight);
    titleField_->hide();

    descriptionField_->setObjectName(QStringLiteral("descriptionField"));
    descriptionField_->cell()->setTruncation(Qt::ElideRight);
    descriptionField_->hide();

    // The children's order: indicator, icon, title, description.
    iconView_->raise();
    titleField_->raise();
    descriptionField_->raise();

    // Sets fonts and heights on the fields, bar and spinner, so it has to come after they are
    // made.
    setControlSize(KTControlSize::small);

    // Made without a parent, because setActionView below takes it over and parents it.
    auto* stop = new QToolButton;
    stop->setObjectName(QLatin1String(kStopButtonName));
    stop->setAutoRaise(true);
    stop->setFocusPolicy(Qt::TabFocus);
    stop->setIcon(stopIcon(this));
    stop->setIconSize(QSize(14, 14));
    stop->setFixedSize(16, 16);
    stop->setToolTip(QStringLiteral("Cancel"));
    stop->setAccessibleName(QStringLiteral("Stop"));
    setActionView(stop);
    applyIndicatorVisibility();
    updateBar();
}

// Takes the filters off while tracked_ still exists; the child widgets are deleted later, by
// QWidget's destructor.
KTProgressView::~KTProgressView() { removeTracking(); }

// --- content ---

QString KTProgressView::title() const { return titleField_->stringValue(); }

void KTProgressView::setTitle(const QString& title)
{
    titleField_->setStringValue(title);
    titleField_->setAccessibleName(title);
    setAccessibleName(title);
    const bool hide = title.isEmpty();
    // The title's frame does not depend on its text, so only appearing or disappearing needs a
    // layout. isHidden reads the widget's own flag and so works before the window is shown, when
    // isVisible would be false.
    if (titleField_->isHidden() != hide) {
        titleField_->setHidden(hide);
        doLayout();
    }
}

void KTProgressView::setIcon(const QIcon& icon)
{
    if (!icon.isNull()) {
        icon_ = icon;
        // Rendered at the label's size and the screen's pixel ratio, so that it stays sharp on
        // dense displays.
        iconView_->setPixmap(icon.pixmap(iconView_->size(), devicePixelRatioF()));
    }
    const bool hide = icon.isNull();
    if (iconView_->isHidden() != hide) {
        iconView_->setHidden(hide);
        doLayout();
    }
}

void KTProgressView::showDescriptionText(const QString& text)
{
    descriptionField_->setStringValue(text);
    descriptionField_->setAccessibleName(text);
}

// Stores the text even while the row shows a control's tool tip; mouseExitedControl puts
// description_ back, so a change made during hovering appears then.
void KTProgressView::setDescription(const QString& description)
{
    description_ = description;
    setAccessibleDescription(description);
    if (!showsToolTip_) showDescriptionText(description);
    const bool hide = description.isEmpty();
    if (descriptionField_->isHidden() != hide) {
        descriptionField_->setHidden(hide);
        doLayout();
    } else {
        // No layout follows when the visibility stays the same, so the tool tip for clipped text
        // has to be renewed here.
        updateExpansionToolTip(descriptionField_);
    }
}

void KTProgressView::setTextColor(const QColor& colour)
{
    descriptionField_->setTextColor(colour);
    titleField_->setTextColor(colour);
}

// Refits the heights to the new fonts and keeps the widths, which layoutNow assigns. At the small
// size the bar is 12 high and the spinner 16 by 16.
void KTProgressView::setControlSize(KTControlSize size)
{
    controlSize_ = size;
    descriptionField_->setCellFont(KTSystemFontOfControlSize(size));
    descriptionField_->resize(descriptionField_->width(), descriptionField_->sizeHint().height());
    titleField_->setCellFont(KTBoldSystemFontOfControlSize(size));
    titleField_->resize(titleField_->width(), titleField_->sizeHint().height());
    bar_->resize(bar_->width(), indicatorHeight());
    spinner_->resize(spinnerSide(), spinnerSide());
    doLayout();
}

int KTProgressView::indicatorHeight() const
{
    if (indicatorStyle_ == spinning) return spinnerSide();
    switch (controlSize_) {
    case KTControlSize::regular:
        return 16;
    case KTControlSize::small:
        return 12;
    case KTControlSize::mini:
        return 10;
    }
    return 12;
}

int KTProgressView::spinnerSide() const
{
    switch (controlSize_) {
    case KTControlSize::regular:
        return 32;
    case KTControlSize::small:
        return 16;
    case KTControlSize::mini:
        return 10;
    }
    return 16;
}

// --- values ---

void KTProgressView::updateBar()
{
    // A range of 0 to 0 is how QProgressBar shows its busy state, so the real range has to be put
    // back before a value is set.
    if (indeterminate_) {
        bar_->setRange(0, 0);
        return;
    }
    bar_->setRange(0, 1000);
    const double n = normalizedValue();
    // The value itself may lie outside min_ to max_; only the bar's copy is clamped. With 0 to
    // 100, a value of 25 gives 0.25 and so 250, and 130 gives 1000.
    bar_->setValue(static_cast<int>(std::lround(std::clamp(n, 0.0, 1.0) * 1000)));
}

void KTProgressView::setDoubleValue(double value)
{
    value_ = value;
    updateBar();
    if (pie_) pie_->setNormalizedValue(normalizedValue());
}

void KTProgressView::setMinValue(double value)
{
    min_ = value;
    updateBar();
}

void KTProgressView::setMaxValue(double value)
{
    max_ = value;
    updateBar();
}

double KTProgressView::normalizedValue() const
{
    if (indeterminate_) return -1;
    if (max_ == min_) return 0; // an empty range has no share to show
    return (value_ - min_) / (max_ - min_);
}

void KTProgressView::setNormalizedValue(double value)
{
    if (value >= 0) {
        // Has to come before setDoubleValue: while indeterminate, normalizedValue returns -1 and
        // updateBar keeps the bar busy. With 0 to 100, an argument of 0.25 then stores 25.
        if (indeterminate_) setIndeterminate(false);
        setDoubleValue(min_ + value * (max_ - min_));
    } else {
        // The flag has to be set first, because startAnimation does nothing while the view is
        // determinate.
        setIndeterminate(true);
        startAnimation();
    }
}

void KTProgressView::setIndeterminate(bool indeterminate)
{
    // stopAnimation returns at once when the view is determinate, so it has to run before the flag
    // is cleared; otherwise the spinner's timer would go on and animating_ would stay true.
    if (!indeterminate && animating_) stopAnimation();
    indeterminate_ = indeterminate;
    updateBar();
    // The test against none matters: substituteSpinner can clear indicatorHidden_ or pieHidden_
    // and so would bring back an indicator that the style had removed.
    if (indicatorStyle_ == spinning && style_ != none) {
        // An indeterminate spinner is seen only while it animates.
        displayedWhenStopped_ = !indeterminate;
        substituteSpinner();
        doLayout();
    }
    applyIndicatorVisibility();
}

// --- style and animation ---

QWidget* KTProgressView::indicatorWidget() const
{
    return indicatorStyle_ == spinning ? static_cast<QWidget*>(spinner_) : static_cast<QWidget*>(bar_);
}

bool KTProgressView::indicatorShown() const
{
    // While the pie stands in for the spinner, indicatorHidden_ is true, so the pie needs its own
    // test to count as the indicator for layout and for the auto-hiding action view.
    if (!indicatorHidden_ && (displayedWhenStopped_ || animating_)) return true;
    return pie_ && pieInView_ && !pieHidden_;
}

void KTProgressView::applyIndicatorVisibility()
{
    const bool visible = !indicatorHidden_ && (displayedWhenStopped_ || animating_);
    bar_->setVisible(indicatorStyle_ == bar && visible);
    spinner_->setVisible(indicatorStyle_ == spinning && visible);
    if (pie_) pie_->setVisible(pieInView_ && !pieHidden_);
}

void KTProgressView::setStyle(std::uint64_t style)
{
    if (style == style_) return;
    style_ = style;
    // none only hides: indicatorStyle_ keeps the last real kind. A value other than none and
    // spinning is taken as bar.
    if (style == none) {
        indicatorHidden_ = true;
    } else {
        indicatorStyle_ = style == spinning ? spinning : bar;
        displayedWhenStopped_ = indicatorStyle_ == bar || !indeterminate_;
        indicatorHidden_ = false;
        bar_->resize(bar_->width(), indicatorHeight());
    }
    pieHidden_ = indicatorHidden_;
    // A spinner cannot show a share: while determinate the pie stands in.
    if (indicatorStyle_ == spinning && style != none) substituteSpinner();
    applyIndicatorVisibility();
    doLayout();
}

// Swaps spinner and pie by flags: indeterminate takes the pie out and unhides the spinner,
// determinate hides the spinner and puts the pie in its place. The pie is made once and reused.
void KTProgressView::substituteSpinner()
{
    if (indeterminate_) {
        pieInView_ = false;
        indicatorHidden_ = false;
    } else {
        indicatorHidden_ = true;
        if (!pie_) {
            pie_ = new KTPieProgressIndicator(this);
            pie_->setGeometry(spinner_->geometry());
            // What the platform's indicator would draw a determinate share in.
            pie_->setColor(palette().color(QPalette::Highlight));
        }
        if (!pieInView_) {
            pie_->setGeometry(spinner_->geometry());
            pieInView_ = true;
            // Keeps the stacking order set in the constructor, with the indicator below the icon
            // and the text fields.
            pie_->stackUnder(iconView_);
        }
        pieHidden_ = false;
        pie_->setNormalizedValue(normalizedValue());
    }
    applyIndicatorVisibility();
}

void KTProgressView::startAnimation()
{
    // Animation belongs to the indeterminate state; in the determinate state the call has no
    // effect.
    if (!indeterminate_) return;
    spinner_->stopAnimation();
    spinner_->startAnimation();
    animating_ = true;
    applyIndicatorVisibility();
    // A spinner that appears takes room beside the description, so the row has to be placed again.
    if (indicatorStyle_ == spinning) doLayout();
}

void KTProgressView::stopAnimation()
{
    if (!indeterminate_) return;
    spinner_->stopAnimation();
    if (animating_) {
        animating_ = false;
        applyIndicatorVisibility();
        if (indicatorStyle_ == spinning) doLayout();
    }
}

// --- the action view ---

QToolButton* KTProgressView::stopButton() const
{
    auto* button = qobject_cast<QToolButton*>(actionView_.data());
    return button && button->objectName() == QLatin1String(kStopButtonName) ? button : nullptr;
}

// Replaces the action view and takes ownership of the new one. Passing the current view changes
// nothing, which also keeps it from being deleted.
void KTProgressView::setActionView(QWidget* view)
{
    if (view == actionView_) return;
    // Done while the old view's children can still be reached through tracked_.
    removeTracking();
    if (actionView_) {
        actionView_->removeEventFilter(this);
        actionView_->hide();
        // Deferred deletion lets the old view finish an event it is still handling, such as the
        // click that led to its replacement.
        actionView_->deleteLater();
    }
    actionView_ = view;
    if (view) {
        view->setParent(this);
        view->installEventFilter(this);
        // setParent hides a widget, so it has to be shown again; layoutNow later hides it if it
        // should not be seen.
        view->show();
    }
    doLayout();
}

void KTProgressView::setActionViewAutoHides(bool autoHides)
{
    actionViewAutoHides_ = autoHides;
    doLayout();
}

// --- layout ---

void KTProgressView::doLayout()
{
    layoutTimer_.stop();
    layoutTimer_.start();
}

void KTProgressView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A resize is laid out at once, so the parts follow the view's edge without the timer's delay;
    // a pending layout becomes needless.
    layoutTimer_.stop();
    layoutNow();
}

void KTProgressView::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    doLayout();
}

void KTProgressView::changeEvent(QEvent* event)
{
    // The pie was given a fixed colour rather than reading the palette, so it has to be handed the
    // new highlight.
    if (event->type() == QEvent::PaletteChange && pie_) pie_->setColor(palette().color(QPalette::Highlight));
    QWidget::changeEvent(event);
}

// Turns a y measured from the bottom into Qt's y from the top: in a view 60 high, a part at y 10
// with height 12 gets top 60 - 22 = 38.
QRect KTProgressView::flipped(double x, double y, double w, double h) const
{
    return QRect(static_cast<int>(std::lround(x)), static_cast<int>(std::lround(height() - (y + h))),
                 static_cast<int>(std::lround(w)), static_cast<int>(std::lround(h)));
}

// Adds up the heights of the visible rows in h, centres that stack, then places the rows from the
// bottom up: description, indicator, title. The action view comes last because it needs the
// stack's right edge and top.
void KTProgressView::layoutNow()
{
    layoutTimer_.stop();
    const double W = width() - 2, H = height() - 2;
    double x = 0;

    const bool indicator = indicatorShown();
    const bool icon = !iconView_->isHidden();
    const bool title = !titleField_->isHidden();
    const bool description = !descriptionField_->isHidden();
    // With auto-hiding on, the action view needs a visible indicator; the pie counts as one.
    const bool action = actionView_ && (!actionViewAutoHides_ || indicator);
    const bool spinner = indicatorStyle_ == spinning;

    if (icon) {
        const double iy = std::floor((H - iconView_->height()) * 0.5);
        iconView_->setGeometry(flipped(x + 4, iy, iconView_->width(), iconView_->height()));
        x = x + 4 + iconView_->width();
    }

    const double titleHeight = titleField_->sizeHint().height();
    double descriptionHeight = descriptionField_->sizeHint().height();
    double descriptionY = 0;
    double h = title ? titleHeight : 0;
    const double indicatorWidthOwn = spinner ? spinnerSide() : bar_->width();
    const double indicatorH = indicatorHeight();
    if (indicator) {
        if (title) h += 4;
        h += indicatorH;
    }
    if (description) {
        // Under a title or a bar the description is one row of the title's height. Otherwise it
        // fills the view less 4 at top and bottom, and its cell centres the text.
        if (title || (!spinner && indicator)) {
            descriptionHeight = titleHeight;
            descriptionCentred_ = false;
        } else {
            descriptionY = 4;
            descriptionHeight = H - 8;
            descriptionCentred_ = true;
        }
        if (auto* cell = descriptionField_->centeredCell()) cell->setTextIsVerticallyCentered(descriptionCentred_);
        // Beside a spinner the description shares the indicator's row, so it adds no height of its
        // own.
        if (!(spinner && indicator)) {
            if (title || indicator) h += 4;
            h += descriptionHeight;
        }
    }

    double y0 = 0;
    if (h > 0) {
        // Example: a view 60 high with title 16, bar 12 and description 16 has h = 16 + 4 + 12 + 4
        // + 16 = 52 and H = 58, so y0 is 3. The description lands at 3, the bar at 23 and the
        // title at 39, which flipped turns into a top of 5.
        y0 = std::floor((H - h) * 0.5);
        double w = W - 8 - x;
        // Example: 400 wide, without icon and with a 16 wide action view, W is 398 and w is 398 -
        // 8 - 24 = 366. The rows run from 4 to 370 and the action view starts at 374.
        if (action) w -= 8 + actionView_->width();
        x += 4;
        double next = y0;
        if (description) {
            double dx = x, dw = w;
            if (spinner && indicator) {
                dx += spinnerSide() + 4;
                dw -= spinnerSide() + 4;
            }
            const double dy = descriptionCentred_ ? descriptionY : y0;
            descriptionField_->setGeometry(flipped(dx, dy, dw, descriptionHeight));
            updateExpansionToolTip(descriptionField_);
            // Beside a spinner, next stays at y0 so that the indicator lands on the same row.
            next = (spinner && indicator) ? y0 : y0 + descriptionHeight + 4;
        }
        if (indicator) {
            const double iw = spinner ? indicatorWidthOwn : w;
            const QRect frame = flipped(x, next, iw, indicatorH);
            indicatorWidget()->setGeometry(frame);
            if (pie_ && pieInView_) pie_->setGeometry(frame);
            next += indicatorH + 4;
        }
        if (title) titleField_->setGeometry(flipped(x, next, w, titleHeight));
        x += w;
    }

    if (actionView_) {
        if (action) {
            actionView_->show();
            const double ax = h < 1 ? W - 4 - actionView_->width() : x + 4;
            // An auto-hiding action view lines its top edge up with the top row; one that stays is
            // centred in the height, so it does not shift as rows come and go.
            const double ay = (h > 0 && actionViewAutoHides_) ? y0 + h - actionView_->height()
                                                              : std::floor((H - actionView_->height()) * 0.5);
            actionView_->move(flipped(ax, ay, actionView_->width(), actionView_->height()).topLeft());
            // Moving it reports a move, which would lay out again.
            layoutTimer_.stop();
        } else {
            actionView_->hide();
        }
    }

    if (description) {
        // A description with nothing else visible is centred across the view; beside or below
        // other parts it starts at the left.
        const bool alone = !indicator && !title && !icon && !action;
        descriptionField_->cell()->setAlignment(alone ? Qt::AlignHCenter : Qt::AlignLeft);
    }
    update();
    // Comes last, since it depends on whether the action view ended up shown or hidden.
    updateTracking();
}

void KTProgressView::updateExpansionToolTip(KTTextField* field)
{
    if (!field) return;
    const QString text = field->stringValue();
    const QRectF inset = QRectF(field->rect()).adjusted(2, 2, -2, -2);
    // The text is measured on one line in the cell's font: a field 100 wide holds up to 96 before
    // the tool tip is given. A text that fits clears an earlier tip.
    const bool fits = text.isEmpty() || QFontMetricsF(field->cell()->font()).horizontalAdvance(text) <= inset.width();
    field->setToolTip(fits ? QString() : text);
}

// --- tracked controls ---

void KTProgressView::removeTracking()
{
    for (const auto& control : tracked_)
        if (control) control->removeEventFilter(this);
    tracked_.clear();
}

void KTProgressView::updateTracking()
{
    removeTracking();
    // Tool tips are borrowed by the description row, so without a visible row or action view there
    // is nothing to track.
    if (!actionView_ || actionView_->isHidden() || descriptionField_->isHidden()) return;
    const auto children = actionView_->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly);
    if (!children.isEmpty()) {
        for (QWidget* child : children) {
            child->installEventFilter(this);
            tracked_.emplace_back(child);
        }
    } else {
        tracked_.emplace_back(actionView_.data());
    }
}

bool KTProgressView::eventFilter(QObject* watched, QEvent* event)
{
    auto* widget = qobject_cast<QWidget*>(watched);
    if (widget) {
        const bool isTracked =
            std::any_of(tracked_.begin(), tracked_.end(), [&](const QPointer<QWidget>& w) { return w == widget; });
        if (isTracked && event->type() == QEvent::Enter) mouseEnteredControl(widget);
        if (isTracked && event->type() == QEvent::Leave) mouseExitedControl(widget);
        // A change of the action view's size or place from outside asks for a new layout;
        // layoutNow stops the timer after its own move, so it does not trigger itself again.
        if (widget == actionView_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) doLayout();
    }
    return QWidget::eventFilter(watched, event);
}

// Shows the control's tip in the description row. A control without one leaves the row as it is.
void KTProgressView::mouseEnteredControl(QWidget* control)
{
    const QString tip = control->toolTip();
    if (tip.isEmpty()) return;
    showDescriptionText(tip);
    updateExpansionToolTip(descriptionField_);
    control->setProperty(kSavedToolTip, tip);
    // The tip is parked in the property and cleared here, so that Qt does not also pop it up over
    // the control.
    control->setToolTip(QString());
    // From now on setDescription only stores its text and leaves the row to the tip.
    showsToolTip_ = true;
}

void KTProgressView::mouseExitedControl(QWidget* control)
{
    const QVariant saved = control->property(kSavedToolTip);
    if (saved.isValid()) {
        control->setToolTip(saved.toString());
        // Setting an invalid QVariant removes the dynamic property, so a second leave finds
        // nothing to restore.
        control->setProperty(kSavedToolTip, QVariant());
    }
    // Cleared before the row gets description_ back, which may have changed while the tip was
    // showing.
    showsToolTip_ = false;
    showDescriptionText(description_);
    updateExpansionToolTip(descriptionField_);
}
