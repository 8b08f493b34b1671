/*
 * Draws and lays out a page's chrome: a themed panel with a centred title and description, each on
 * a pale backdrop, a content view below them and an optional ancillary view to the left of the
 * description. The labels are created on first need, and most setters store their value and then
 * call adjustLayout(). That pass places the texts first, because the content and ancillary views
 * take their positions from the texts and backdrops. Colours, fonts and opacity come from the
 * view's own theme, or from the current theme when it has none.
 */
#include "app/presentation/presentation_view.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

#include "app/presentation/status_view.h"
#include "uikit/theme.h"

namespace {

std::shared_ptr<KTUITheme> themeOr(const std::shared_ptr<KTUITheme>& own)
{
    return own ? own : KTUITheme::currentTheme();
}

// A widget's first baseline, from its top.
int baselineOf(QWidget* w)
{
    // Rounded up to a whole pixel: an ascent of 11.2 with no top margin gives 12.
    return w->contentsMargins().top() + static_cast<int>(std::ceil(QFontMetricsF(w->font()).ascent()));
}

} // namespace

// --- content view ----------------------------------------------------------------

VLPresentationContentView::VLPresentationContentView(const QRect& frame, std::shared_ptr<KTUITheme> theme,
                                                     QWidget* parent)
    : QWidget(parent), VLPresentationContent(std::move(theme))
{
    setGeometry(frame);
}

// --- backdrop --------------------------------------------------------------------

VLPresentationBackdropView::VLPresentationBackdropView(QWidget* parent) : QWidget(parent)
{
    // Mouse events pass through as if the backdrop weren't there, so it can't block what lies
    // beneath.
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

QLinearGradient VLPresentationBackdropView::gradient() const
{
    // At 90 degrees: from the bottom edge up.
    QLinearGradient g(QPointF(0, height()), QPointF(0, 0));
    // Below the first stop its colour simply continues. On a backdrop 40 high, the lower 28 pixels
    // stay at 0.1 white and the top 12 brighten to 0.55.
    g.setColorAt(0.7, QColor::fromRgbF(1, 1, 1, 0.1f));
    g.setColorAt(1.0, QColor::fromRgbF(1, 1, 1, 0.55f));
    return g;
}

void VLPresentationBackdropView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), kCornerRadius, kCornerRadius);
    painter.fillPath(path, gradient());
}

// --- chrome ----------------------------------------------------------------------

struct VLPresentationView::Tint {
    // No Tint at all means the effects were never set; hidden means they were switched off.
    bool hidden = false;
};

VLPresentationView::VLPresentationView(const QRect& frame, std::shared_ptr<KTUITheme> theme, QWidget* parent)
    : VLPresentationContentView(frame, std::move(theme), parent)
{
    VLInstallStatusViewAccessibility();
    setObjectName(QString::fromLatin1(constraintName()));
}

// Defined here because deleting the Tint needs its full type, which only this file has.
VLPresentationView::~VLPresentationView() = default;

ns::AttributedLabel* VLPresentationView::titleView()
{
    if (!title_) {
        title_ = new ns::AttributedLabel(this);
        // The name must be set before the backdrop is made, since the backdrop derives its own
        // from it ("pv_title_bg").
        title_->setObjectName(QStringLiteral("pv_title"));
        title_->resize(256, 40);
        // Lowered first, then the backdrop goes directly beneath, so the pair sits below the other
        // children.
        title_->lower();
        addBackdropViewForView(title_);
        // The title may have been hidden before the label existed, so the stored flag is applied
        // on creation.
        title_->setVisible(!titleHidden_);
    }
    return title_;
}

ns::AttributedLabel* VLPresentationView::textView()
{
    // Built in the same order as the title: name, lower, backdrop, then the stored visibility.
    if (!text_) {
        text_ = new ns::AttributedLabel(this);
        text_->setObjectName(QStringLiteral("pv_description"));
        text_->resize(256, 40);
        text_->lower();
        addBackdropViewForView(text_);
        text_->setVisible(!stringHidden_);
    }
    return text_;
}

VLPresentationBackdropView* VLPresentationView::addBackdropViewForView(QWidget* field)
{
    auto* backdrop = new VLPresentationBackdropView(this);
    backdrop->setObjectName(field->objectName() + QStringLiteral("_bg"));
    backdrop->stackUnder(field);
    // The link from field to backdrop is a dynamic property on the field, stored as a plain
    // QObject pointer so that backdropForView() can read it back.
    field->setProperty("pv_backdrop", QVariant::fromValue(static_cast<QObject*>(backdrop)));
    return backdrop;
}

VLPresentationBackdropView* VLPresentationView::backdropForView(QWidget* field) const
{
    if (!field) return nullptr;
    // A field without the property yields a null pointer, which the cast passes on as null.
    return dynamic_cast<VLPresentationBackdropView*>(field->property("pv_backdrop").value<QObject*>());
}

ns::TextAttributes VLPresentationView::titleFormattingAttributes() const
{
    const auto theme = themeOr(UITheme());
    ns::TextAttributes a;
    QFont font = theme ? theme->titleFont() : QApplication::font();
    // pointSizeF() is -1 for a font sized in pixels; 10 stands in then.
    const double standard = QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10;
    // Half as large again as the application font, in whole points: 10 gives 15, and 9 gives 13.5,
    // rounded to 14.
    font.setPointSizeF(std::round(standard * 1.5));
    a.font = font;
    if (theme) a.foregroundColor = KTTextColorFollowingPalette(theme->labelColor());
    a.truncation = Qt::ElideMiddle;
    return a;
}

ns::TextAttributes VLPresentationView::stringFormattingAttributes() const
{
    const auto theme = themeOr(UITheme());
    ns::TextAttributes a;
    // Uses the theme's title font too, but at the application's standard size.
    QFont font = theme ? theme->titleFont() : QApplication::font();
    font.setPointSizeF(QApplication::font().pointSizeF() > 0 ? QApplication::font().pointSizeF() : 10);
    a.font = font;
    if (theme) a.foregroundColor = KTTextColorFollowingPalette(theme->labelColor());
    a.truncation = Qt::ElideMiddle;
    return a;
}

// Reads the label directly instead of through titleView(), so asking for the title doesn't create
// one.
QString VLPresentationView::title() const { return title_ ? title_->stringValue() : QString(); }

void VLPresentationView::setTitle(const QString& title)
{
    titleView()->setAttributedStringValue(ns::AttributedString(title, titleFormattingAttributes()));
    titleView()->setAccessibleName(title);
    setAccessibleName(title);
    adjustLayout();
}

QString VLPresentationView::stringValue() const { return text_ ? text_->stringValue() : QString(); }

void VLPresentationView::setStringValue(const QString& text)
{
    setAttributedStringValue(ns::AttributedString(text, stringFormattingAttributes()));
    // Must come after the call above, which clears the flag. It marks the text as one that
    // changeEvent() may format again.
    plainDescription_ = true;
}

ns::AttributedString VLPresentationView::attributedStringValue() const
{
    return text_ ? text_->attributedStringValue() : ns::AttributedString();
}

void VLPresentationView::setAttributedStringValue(const ns::AttributedString& text)
{
    plainDescription_ = false;
    textView()->setAttributedStringValue(text);
    setAccessibleDescription(text.string());
    adjustLayout();
}

void VLPresentationView::setTitleHidden(bool hidden)
{
    // Set before titleView(), which may create the label and reads this flag to do so.
    titleHidden_ = hidden;
    titleView()->setVisible(!hidden);
    if (auto* b = backdropForView(title_)) b->setVisible(!hidden);
    adjustLayout();
}

void VLPresentationView::setStringHidden(bool hidden)
{
    // The ancillary view is aligned to the description, so the description can't be hidden while
    // one is set.
    if (hidden && ancillaryView_) return;
    stringHidden_ = hidden;
    textView()->setVisible(!hidden);
    if (auto* b = backdropForView(text_)) b->setVisible(!hidden);
    adjustLayout();
}

void VLPresentationView::setIcon(const QImage& icon)
{
    if (icon == icon_) return;
    icon_ = icon;
    update();
}

void VLPresentationView::setLayoutStyle(long style)
{
    layoutStyle_ = style;
    update();
}

QRect VLPresentationView::iconLayerFrame() const
{
    const int w = kIconSide;
    const int h = kIconSide;
    int left = 0;
    switch (layoutStyle_) {
    case 0:
        left = width() - static_cast<int>(std::floor(0.53 * w));
        // About 53% of the icon lies inside the view and the rest passes the right edge, where
        // paintEvent() clips it. For a side of 100, left is width - 53; style 1 shows 61, and
        // other styles show the whole icon.
        break;
    case 1:
        left = width() - static_cast<int>(std::floor(0.61 * w));
        break;
    default:
        left = width() - w;
        break;
    }
    return QRect(left, kIconTop, w, h);
}

void VLPresentationView::setIconOpacity(std::optional<double> opacity)
{
    iconOpacity_ = opacity;
    update();
}

double VLPresentationView::iconOpacity() const
{
    // An opacity set on this view wins, then the theme's value, then 1. Setting an empty optional
    // returns to the theme.
    if (iconOpacity_) return *iconOpacity_;
    const auto theme = themeOr(UITheme());
    if (!theme) return 1;
    const QVariant v = theme->objectForKeyedSubscript("VL4UIBackgroundOpacity");
    return v.isValid() ? v.toDouble() : 1;
}

void VLPresentationView::setContentView(QWidget* view)
{
    // Setting the same view again must stop here, or the code below would hide and delete the view
    // in use.
    if (view == contentView_) return;
    QWidget* old = contentView_;
    contentView_ = view;
    if (view) {
        view->setParent(this);
        // Takes the old view's place in the stack, so views raised above it stay above. Both need
        // the same parent for this, hence setParent() first.
        if (old) view->stackUnder(old);
        else view->raise();
        // Changing a widget's parent hides it, so it has to be shown again.
        view->show();
    }
    if (old) {
        old->hide();
        old->setParent(nullptr);
        // The replaced view is destroyed, so callers mustn't keep using it. Deletion waits for the
        // event loop, which lets the swap be made from one of the old view's own handlers.
        old->deleteLater();
    }
    adjustLayout();
}

void VLPresentationView::setAncillaryView(QWidget* view)
{
    // As with the content view, a repeated call must not delete the view in use.
    if (view == ancillaryView_) return;
    QWidget* old = ancillaryView_;
    ancillaryView_ = view;
    if (view) {
        view->setParent(this);
        view->show();
        view->raise();
        // The description it stands beside stays shown.
        if (stringHidden_) setStringHidden(false);
    }
    if (old) {
        old->hide();
        old->setParent(nullptr);
        old->deleteLater();
    }
    adjustLayout();
}

bool VLPresentationView::displaysBackgroundEffects() const { return tint_ && !tint_->hidden; }

void VLPresentationView::setDisplaysBackgroundEffects(bool display)
{
    if (!tint_) tint_ = std::make_unique<Tint>();
    tint_->hidden = !display;
    for (QObject* child : children()) {
        // Only direct children marked with the "vloverlay" property follow the switch; the tint
        // itself is drawn in paintEvent().
        if (auto* w = qobject_cast<QWidget*>(child); w && w->property("vloverlay").toBool()) w->setVisible(display);
    }
    update();
}

void VLPresentationView::adjustTextViewLayout()
{
    const int w = width();
    auto place = [&](ns::AttributedLabel* field, int top) {
        const QSize hint = field->sizeHint();
        // Keeps at least 12 pixels free on each side. In a view 400 wide, a hint of 500 is cut to
        // 376 at x 12, while a hint of 100 keeps its width at x 150.
        const int fieldWidth = std::min(hint.width(), std::max(0, w - 24));
        field->setGeometry((w - fieldWidth) / 2, top, fieldWidth, hint.height());
        if (auto* b = backdropForView(field)) {
            b->setGeometry(field->geometry().adjusted(-6, -4, 6, 4));
            b->stackUnder(field);
        }
    };
    if (title_) place(title_, 10);
    if (text_) {
        // QRect::bottom() is the last row inside, hence the + 1. A title at 10 that is 20 high
        // ends at row 29, so the description starts at 42; with no visible title it starts at 12.
        const int top = titleHidden_ || !title_ ? 12 : title_->geometry().bottom() + 1 + 12;
        place(text_, top);
    }
}

void VLPresentationView::adjustContentViewLayout()
{
    if (!contentView_) return;
    int top = 0;
    const bool titleShows = title_ && !titleHidden_;
    const bool textShows = text_ && !stringHidden_;
    // Measured from the backdrop, which reaches 4 below its text. A description at 42 that is 20
    // high has a backdrop ending at row 65, so with a title the content starts at 70. With neither
    // text shown, it fills the view from 0.
    if (textShows) top = backdropForView(text_)->geometry().bottom() + 1 + (titleShows ? 4 : 6);
    else if (titleShows) top = backdropForView(title_)->geometry().bottom() + 1 + 6;
    contentView_->setGeometry(0, top, width(), std::max(0, height() - top));
}

void VLPresentationView::adjustAncillaryLayout()
{
    if (!ancillaryView_) return;
    QWidget* text = textView();
    const QRect backdrop = backdropForView(text)->geometry();
    const QSize hint = ancillaryView_->sizeHint();
    // Leaves 8 pixels at the left edge and 4 before the backdrop: a backdrop starting at 120
    // allows a width of 108.
    const int maxWidth = std::max(0, backdrop.left() - 4 - 8);
    // Lines up the first baselines, not the tops. With the text at 42 and baselines of 12 and 10,
    // the view goes to 44.
    const int y = text->geometry().top() + baselineOf(text) - baselineOf(ancillaryView_);
    ancillaryView_->setGeometry(8, y, std::min(hint.width(), maxWidth), hint.height());
}

void VLPresentationView::adjustLayout()
{
    // Has to run first: the two calls after it read the geometry it sets.
    adjustTextViewLayout();
    adjustContentViewLayout();
    adjustAncillaryLayout();
    update();
}

void VLPresentationView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    adjustLayout();
}

void VLPresentationView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange) {
        // Texts take the theme's colours and fonts of the new appearance.
        if (title_) title_->setAttributedStringValue(ns::AttributedString(title_->stringValue(), titleFormattingAttributes()));
        // A description set with its own attributes is left alone, because rebuilding it from the
        // plain string would drop its formatting.
        if (text_ && plainDescription_)
            text_->setAttributedStringValue(ns::AttributedString(text_->stringValue(), stringFormattingAttributes()));
        // A new font changes the size hints, so everything is placed again.
        adjustLayout();
    }
    QWidget::changeEvent(event);
}

void VLPresentationView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto theme = themeOr(UITheme());
    const double radius = theme ? theme->cornerRadius() : 0;
    QPainterPath panel;
    panel.addRoundedRect(QRectF(rect()), radius, radius);
    painter.setClipPath(panel); // the chrome cuts off what reaches past it
    QColor background = theme ? theme->backgroundColor() : QColor();
    // Covers both a missing theme and a theme without a valid background colour.
    if (!background.isValid()) background = palette().color(QPalette::Window);
    painter.fillPath(panel, background);
    if (tint_ && !tint_->hidden) {
        // From the top left to the bottom right over a rectangle 200 larger
        // to the top and the right: dark blue at 0.3 fading out by 0.6.
        const QRectF r(0, -200, width() + 200, height() + 200);
        // Runs along the middle part of the diagonal. For a view of 400 by 300 the rectangle is
        // 600 by 500, and the line goes from (87.6, -127) to (512.4, 227).
        QLinearGradient g(r.left() + 0.146 * r.width(), r.top() + 0.146 * r.height(),
                          r.left() + 0.854 * r.width(), r.top() + 0.854 * r.height());
        g.setColorAt(0.3, QColor::fromRgbF(0, 0, 0.1f, 0.2f));
        g.setColorAt(0.6, QColor::fromRgbF(0, 0, 0, 0));
        painter.fillRect(r, g);
    }
    if (!icon_.isNull()) {
        const QRect frame = iconLayerFrame();
        QSizeF size = icon_.deviceIndependentSize();
        size.scale(frame.size(), Qt::KeepAspectRatio);
        // Centres the scaled icon in its frame: a 200 by 100 image in a square of 100 becomes 100
        // by 50 and sits 25 down.
        const QRectF target(frame.left() + (frame.width() - size.width()) / 2,
                            frame.top() + (frame.height() - size.height()) / 2, size.width(), size.height());
        painter.setOpacity(iconOpacity());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, icon_);
        // Reset so that the border below is drawn at full strength.
        painter.setOpacity(1);
    }
    if (theme && theme->borderWidth() > 0) {
        painter.setClipping(false);
        painter.setPen(QPen(theme->borderColor(), theme->borderWidth()));
        // A pen straddles its path, so the rectangle moves in by half the width. A border of 2 is
        // inset by 1 and stays within the widget.
        const double half = theme->borderWidth() / 2;
        painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), radius, radius);
    }
}
