/*
 * Shows the heading row of an outline group: a title, an optional disclosure button, an optional
 * view at the right, and a themed background. The child views are placed by hand, without a
 * layout, so sizes and visibility have to be kept in step here. The button appears once both a
 * target and an action are set, and the title then gives up room for it. A click runs the action
 * with the target and the row. The title takes its look from the row's own theme, while painting
 * asks KTThemeOrCurrent which theme to use.
 */
#include "uikit/outline_group_row_view.h"

#include <QEvent>
#include <QPainter>
#include <QPaintEvent>
#include <QResizeEvent>

#include <cmath>

#include "uikit/add_remove_toggle_button.h"
#include "uikit/extensions.h"
#include "uikit/text_field_cell.h"

KTOutlineGroupRowView::KTOutlineGroupRowView(const QRect& frame, QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("outlineGroupRow"));
    setGeometry(frame);
    // The children are laid out for this size, so it is noted as the one already fitted. Otherwise
    // the first resize event would add the whole width to the title again.
    titleFittedSize_ = frame.size();
    addChildViews();
    centerSubviews();
}

void KTOutlineGroupRowView::addChildViews()
{
    button_ = new KTAddRemoveToggleButton(QRect(4, 0, 14, 14), this);
    button_->setObjectName(QStringLiteral("disclosureButton"));
    button_->setTheme(theme_);
    // An explicit hide keeps the button out of sight when the row is shown, until
    // adjustDisclosureButton lets it appear.
    button_->hide();
    QObject::connect(button_, &QAbstractButton::clicked, this, [this] { handleDisclosureButtonClick(); });

    auto cell = std::make_unique<KTVerticallyCenteredTextFieldCell>();
    cell->setTruncation(Qt::ElideRight);
    cell->setTextIsVerticallyCentered(true);
    titleField_ = new KTTextField(std::move(cell), this);
    titleField_->setObjectName(QStringLiteral("titleField"));
    // Two points up from the row's own frame, as tall as the row.
    titleField_->setGeometry(4, -2, width(), height());
    adjustTitleField();
}

void KTOutlineGroupRowView::setTheme(std::shared_ptr<KTUIThemeProtocol> theme)
{
    theme_ = std::move(theme);
    // The button uses the row's theme unless that theme holds another one for it under
    // KTOutlineGroupRowButtonThemeKey. A null pointer stored there is ignored.
    std::shared_ptr<KTUIThemeProtocol> buttonTheme = theme_;
    if (theme_) {
        const QVariant own = theme_->objectForKeyedSubscript(KTOutlineGroupRowButtonThemeKey);
        if (own.canConvert<std::shared_ptr<KTUIThemeProtocol>>()) {
            if (auto t = own.value<std::shared_ptr<KTUIThemeProtocol>>()) buttonTheme = t;
        }
    }
    button_->setTheme(buttonTheme);
    applyThemeToTitle();
    update();
}

void KTOutlineGroupRowView::applyThemeToTitle()
{
    // Without a theme the title keeps the font and colour it has.
    if (!theme_) return;
    titleField_->setCellFont(theme_->titleFont());
    // Read now: a system colour of the theme follows the palette.
    titleField_->setTextColor(theme_->titleColor());
}

void KTOutlineGroupRowView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange) applyThemeToTitle();
    QWidget::changeEvent(event);
}

QString KTOutlineGroupRowView::title() const { return titleField_->stringValue(); }

void KTOutlineGroupRowView::setTitle(const QString& title)
{
    titleField_->setStringValue(title);
    titleField_->setAccessibleName(title);
    setAccessibleName(title);
    // The button has no text of its own, so an empty title must not leave it without an accessible
    // name.
    button_->setAccessibleName(title.isEmpty() ? QStringLiteral("Show details") : title);
}

void KTOutlineGroupRowView::setTarget(QObject* target)
{
    target_ = target;
    adjustDisclosureButton();
}

void KTOutlineGroupRowView::setAction(Action action)
{
    action_ = std::move(action);
    adjustDisclosureButton();
}

bool KTOutlineGroupRowView::isExpanded() const { return button_->isChecked(); }

// The button's checked state is the one record of expansion. setChecked emits toggled but not
// clicked, so setting it from code does not run the action.
void KTOutlineGroupRowView::setExpanded(bool expanded) { button_->setChecked(expanded); }

void KTOutlineGroupRowView::adjustDisclosureButton()
{
    const bool show = target_ && action_;
    // Goes on only when the visibility changes, because adjustTitleField works relative to the
    // title's present width and would shift it again. isHidden is asked, not isVisible, which is
    // also false while the row itself is not on screen.
    if (show == !button_->isHidden()) return;
    button_->setHidden(!show);
    button_->setEnabled(show);
    button_->update();
    adjustTitleField();
}

// Fits the title to the button's state. With the button at x = 4 and 14 wide, a shown button puts
// the title at x = 20 and makes it 16 narrower; a hidden one lets it start at x = 4.
void KTOutlineGroupRowView::adjustTitleField()
{
    const QRect b = button_->geometry();
    const QRect t = titleField_->geometry();
    if (button_->isHidden())
        titleField_->setGeometry(b.x(), t.y(), t.width() + b.width() + 4, t.height());
    else
        titleField_->setGeometry(b.x() + b.width() + 2, t.y(), t.width() - b.width() - 2, t.height());
}

// Changes the y positions alone. In a row 25 high the 14 high button goes to round(5.5) = 6; a
// child as tall as the row or taller keeps its y.
void KTOutlineGroupRowView::centerSubviews()
{
    if (height() > button_->height())
        button_->move(button_->x(), static_cast<int>(std::round((height() - button_->height()) / 2.0)));
    if (ancillary_ && ancillary_->height() < height())
        ancillary_->move(ancillary_->x(), static_cast<int>(std::round((height() - ancillary_->height()) / 2.0)));
}

void KTOutlineGroupRowView::setAncillaryView(QWidget* view)
{
    // Setting the same view again must stop here, or it would be deleted below while still in use.
    if (view == ancillary_) return;
    if (ancillary_) {
        ancillary_->hide();
        // The row owns the view it is given. Deleting later lets a view be replaced from within
        // one of its own event handlers.
        ancillary_->deleteLater();
    }
    ancillary_ = view;
    if (!view) return;
    view->setParent(this);
    if (view->height() > height()) view->resize(view->width(), height());
    // The view's own position counts as an offset. At x = 0, a view 40 wide in a row 200 wide goes
    // to 158, which leaves two points at the right.
    view->move(view->x() + (width() - 2 - view->width()),
               view->y() + static_cast<int>(std::round((height() - view->height()) / 2.0)));
    // setParent hides a widget, so it has to be shown again; raise then puts it above the title,
    // which can reach under it.
    view->show();
    view->raise();
}

void KTOutlineGroupRowView::handleDisclosureButtonClick()
{
    // Qt does not support exceptions that leave a slot, so whatever the action throws is caught
    // and logged here.
    try {
        if (action_) action_(target_, this);
    } catch (...) {
        KTLogCaughtExceptionAtLine(__LINE__, std::current_exception());
    }
}

void KTOutlineGroupRowView::resizeEvent(QResizeEvent* event)
{
    // The title follows the row in width and height. The change is taken
    // from the size the title was last fitted to, not from the event: a row
    // resized while hidden gets one event when shown, without an old size.
    const QSize delta = event->size() - titleFittedSize_;
    titleFittedSize_ = event->size();
    QRect t = titleField_->geometry();
    t.setWidth(t.width() + delta.width());
    t.setHeight(t.height() + delta.height());
    titleField_->setGeometry(t);
    centerSubviews();
    QWidget::resizeEvent(event);
}

void KTOutlineGroupRowView::paintEvent(QPaintEvent* event)
{
    const auto theme = KTThemeOrCurrent(theme_);
    if (!theme || !theme->drawsBackground()) return;
    QPainter painter(this);
    const QVariant gradient = theme->objectForKeyedSubscript(KTUIThemeBackgroundFillGradientKey);
    const auto policy = theme->policy();
    // The plain colour is used when the theme has no gradient or its policy prefers the colour;
    // the policy may be null.
    if (!gradient.canConvert<KTGradient>() || (policy && policy->preferBackgroundColor())) {
        if (theme->backgroundColor().isValid()) painter.fillRect(event->rect(), theme->backgroundColor());
    } else {
        // Fills the whole row, not just the exposed part, so the gradient is laid over the full
        // height; Qt clips the drawing to the exposed region.
        painter.fillRect(rect(), gradient.value<KTGradient>().linearGradientInRect(QRectF(rect()), -90));
    }
    const int w = width(), h = height();
    // Dark lines at the right and bottom, then a light one along the top. The light line comes
    // last and so lies over the dark one in the top right pixel.
    painter.setPen(QColor::fromRgbF(0, 0, 0, 0.8f));
    painter.drawLine(w - 1, 0, w - 1, h - 1);
    painter.drawLine(0, h - 1, w - 1, h - 1);
    painter.setPen(QColor::fromRgbF(1, 1, 1, 0.7f));
    painter.drawLine(0, 0, w - 1, 0);
}
