/*
 * Builds the frame around a tool's view: an optional header, the tool's area and a footer with a
 * progress view that is created on first request. Changes to the parts end in layoutNow, which
 * derives the geometry from theme sizes and the window's layout style; outside a window it places
 * only the footer and the action control. VLToolProgressViewProxy passes progress messages both to
 * the real progress view and to a control laid over the footer. Gaining or losing a parent,
 * showing and hiding decide whether the frame counts as in a window, and a change of that posts a
 * notification.
 */
#include "app/presentation/tool_container_view.h"

#include <QEvent>
#include <QPainter>
#include <QResizeEvent>
#include <QUrl>

#include <algorithm>
#include <cmath>

#include "app/presentation/content_layout_manager.h"
#include "app/views/progress_button.h"
#include "tasks/tool_registry.h"
#include "uikit/progress_view.h"

// --- theme values ---------------------------------------------------------------

namespace VLThemeValues {

// A null theme, an unknown key and a value that is not a number all give 0, so callers cannot tell
// an absent size from a size of zero. A numeric string converts as well: "40" gives 40.
double number(const KTUIThemeProtocol* theme, const char* key)
{
    if (!theme) return 0;
    const QVariant v = theme->objectForKeyedSubscript(key);
    bool ok = false;
    const double d = v.toDouble(&ok);
    return ok ? d : 0;
}

// Gives 0 by 0 when there is no theme or no usable value. Because conversion is enough, a value
// stored as an integer QSize is accepted too.
QSizeF size(const KTUIThemeProtocol* theme, const char* key)
{
    if (!theme) return {0, 0};
    const QVariant v = theme->objectForKeyedSubscript(key);
    if (v.canConvert<QSizeF>()) return v.toSizeF();
    return {0, 0};
}

// Returns nothing instead of an invalid colour, so callers can chain their own fallback with
// value_or or an if.
std::optional<QColor> color(const KTUIThemeProtocol* theme, const char* key)
{
    if (!theme) return std::nullopt;
    const QVariant v = theme->objectForKeyedSubscript(key);
    if (!v.isValid()) return std::nullopt;
    // A KTColor is tested for by its exact type and resolved on each call; nothing is cached here,
    // so a repaint asks again.
    if (v.metaType() == QMetaType::fromType<KTColor>()) {
        const QColor c = v.value<KTColor>().resolved();
        return c.isValid() ? std::optional<QColor>(c) : std::nullopt;
    }
    // The conversion also takes text, so "#ff0000" gives red, while text that names no colour
    // becomes an invalid QColor and ends as no value.
    if (v.canConvert<QColor>()) {
        const QColor c = v.value<QColor>();
        return c.isValid() ? std::optional<QColor>(c) : std::nullopt;
    }
    return std::nullopt;
}

std::optional<KTGradient> gradient(const KTUIThemeProtocol* theme, const char* key)
{
    if (!theme) return std::nullopt;
    const QVariant v = theme->objectForKeyedSubscript(key);
    // The exact type is required on top of convertibility, so a plain colour under this key is
    // never turned into a gradient; the caller then draws its fallback or nothing.
    if (v.canConvert<KTGradient>() && v.metaType() == QMetaType::fromType<KTGradient>()) return v.value<KTGradient>();
    return std::nullopt;
}

} // namespace VLThemeValues

namespace {

// The header's icon: the image scaled proportionally into the view,
// centred.
class VLToolImageView : public QWidget {
public:
    explicit VLToolImageView(QWidget* parent) : QWidget(parent) { setObjectName(QStringLiteral("imageView")); }
    // Writing this member does not repaint; setImage calls update afterwards.
    QImage image;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (image.isNull()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The size in device-independent pixels, so an image of 128 pixels with a ratio of 2
        // counts as 64.
        QSizeF s = image.deviceIndependentSize();
        // Fits the image into the view and enlarges small ones too. An image of 64 by 32 in a view
        // of 48 by 48 becomes 48 by 24 and is drawn 12 pixels down.
        s.scale(QSizeF(size()), Qt::KeepAspectRatio);
        const QRectF r((width() - s.width()) / 2, (height() - s.height()) / 2, s.width(), s.height());
        p.drawImage(r, image);
    }
};

// Wraps the view in a shared pointer whose deleter does nothing, because the frame's lifetime is
// not governed by shared pointers. The result does not keep the view alive, so a receiver must not
// hold on to it.
std::shared_ptr<VLToolContainerView> unowned(VLToolContainerView* view)
{
    return std::shared_ptr<VLToolContainerView>(view, [](VLToolContainerView*) {});
}

} // namespace

// --- separator ------------------------------------------------------------------

VLToolSeparatorView::VLToolSeparatorView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("separator"));
}

void VLToolSeparatorView::setTheme(std::shared_ptr<KTUIThemeProtocol> theme)
{
    // Setting the same theme again costs no repaint. A null theme is allowed; lineColor then uses
    // the current one.
    if (theme == theme_) return;
    theme_ = std::move(theme);
    update();
}

// Looked up on each paint, so after a change of theme or palette a repaint is enough. Without an
// accent colour in the theme the palette's highlight colour is used.
QColor VLToolSeparatorView::lineColor() const
{
    const auto theme = KTThemeOrCurrent(theme_);
    if (auto c = VLThemeValues::color(theme.get(), VL4UIContentAccentColor)) return *c;
    return palette().color(QPalette::Highlight);
}

void VLToolSeparatorView::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    p.fillRect(event->rect(), lineColor());
}

// --- footer ----------------------------------------------------------------------

VLToolContainerFooterView::VLToolContainerFooterView(VLToolContainerView* container, QWidget* parent)
    : QWidget(parent), container_(container)
{
    setObjectName(QStringLiteral("footerView"));
    setFocusPolicy(Qt::NoFocus);
}

void VLToolContainerFooterView::paintEvent(QPaintEvent* event)
{
    QPainter p(this);
    // The footer has no theme of its own: it asks its container, and falls back to the current
    // theme if it was built without one.
    const auto theme = container_ ? container_->currentTheme() : KTThemeOrCurrent(nullptr);
    const QRectF bounds = rect();
    if (auto g = VLThemeValues::gradient(theme.get(), VL4UIContentAlternateFillGradient))
        p.fillRect(bounds, g->linearGradientInRect(bounds, 270));
    else
        p.fillRect(bounds, palette().color(QPalette::Button));
    // The line occupies only the top pixel row, so it is skipped when the repainted region does
    // not reach that row. Without a gradient for it in the theme no line is drawn.
    if (event->rect().top() <= 0) {
        const QRectF line(0, 0, width(), 1);
        if (auto g = VLThemeValues::gradient(theme.get(), VL4UIContentFooterSeparatorLineGradient))
            p.fillRect(line, g->linearGradientInRect(line, 0));
    }
}

// --- proxy -------------------------------------------------------------------------

namespace {

// Gives the view as a receiver only if it implements the vocabulary and answers this message; null
// and plain widgets give null. That is why an ordinary button can serve as the sibling.
VLProgressVocabulary* vocabularyOf(QWidget* view, VLProgressVocabulary::Message message)
{
    auto* vocabulary = dynamic_cast<VLProgressVocabulary*>(view);
    return vocabulary && vocabulary->respondsTo(message) ? vocabulary : nullptr;
}

} // namespace

// Keeps a plain reference to the progress view, which belongs to the footer. The methods test it
// before each use.
VLToolProgressViewProxy::VLToolProgressViewProxy(KTProgressView* progressView) : progressView_(progressView) {}

VLToolProgressViewProxy::~VLToolProgressViewProxy() = default;

void VLToolProgressViewProxy::setSiblingView(QWidget* view)
{
    // The proxy disposes of the sibling it replaces, so callers must not use an old one
    // afterwards. It disappears at once but is deleted later, because the change may come from one
    // of its own signal handlers. Passing the same view again leaves it alone; null just removes
    // it.
    if (sibling_ && sibling_ != view) {
        sibling_->hide();
        sibling_->deleteLater();
    }
    sibling_ = view;
}

// Unlike the values, the style goes to one receiver only. While a sibling is set the progress view
// keeps its style, even if the sibling does not answer the message.
void VLToolProgressViewProxy::setStyle(std::uint64_t style)
{
    if (sibling_) {
        using M = VLProgressVocabulary::Message;
        if (auto* v = vocabularyOf(sibling_, M::setStyle)) v->setStyle(style);
        return;
    }
    if (progressView_) progressView_->setStyle(style);
}

// Sends one call to the progress view and, if it answers the message, to the sibling. The
// arguments are expanded twice, so they must have no side effects; the do-while makes the macro
// behave as a single statement.
#define VL_FORWARD_BOTH(call, message, ...)                                                                       \
    do {                                                                                                           \
        if (progressView_) progressView_->call(__VA_ARGS__);                                                      \
        if (auto* v = vocabularyOf(sibling_, VLProgressVocabulary::Message::message)) v->call(__VA_ARGS__);       \
    } while (false)

void VLToolProgressViewProxy::setIndeterminate(bool indeterminate)
{
    VL_FORWARD_BOTH(setIndeterminate, setIndeterminate, indeterminate);
}
void VLToolProgressViewProxy::setDoubleValue(double value) { VL_FORWARD_BOTH(setDoubleValue, setDoubleValue, value); }
void VLToolProgressViewProxy::setMinValue(double value) { VL_FORWARD_BOTH(setMinValue, setMinValue, value); }
void VLToolProgressViewProxy::setMaxValue(double value) { VL_FORWARD_BOTH(setMaxValue, setMaxValue, value); }
void VLToolProgressViewProxy::setNormalizedValue(double value)
{
    VL_FORWARD_BOTH(setNormalizedValue, setNormalizedValue, value);
}
void VLToolProgressViewProxy::startAnimation() { VL_FORWARD_BOTH(startAnimation, startAnimation); }
void VLToolProgressViewProxy::stopAnimation() { VL_FORWARD_BOTH(stopAnimation, stopAnimation); }

#undef VL_FORWARD_BOTH

// The sibling takes precedence, because with a sibling in place the progress view holds only the
// spacer that setProgressActionView gave it.
QWidget* VLToolProgressViewProxy::actionView() const
{
    if (sibling_) return sibling_;
    return progressView_ ? progressView_->actionView() : nullptr;
}

// Always addresses the progress view, even while a sibling is set, so actionView may return a
// different widget from the one passed here.
void VLToolProgressViewProxy::setActionView(QWidget* view)
{
    if (progressView_) progressView_->setActionView(view);
}

// Texts go to the progress view alone; the sibling hears values and animation but neither title
// nor description.
void VLToolProgressViewProxy::setDescription(const QString& text)
{
    if (progressView_) progressView_->setDescription(text);
}
QString VLToolProgressViewProxy::description() const
{
    return progressView_ ? progressView_->description() : QString();
}
void VLToolProgressViewProxy::setTitle(const QString& title)
{
    if (progressView_) progressView_->setTitle(title);
}
void VLToolProgressViewProxy::setActionViewAutoHides(bool hides)
{
    if (progressView_) progressView_->setActionViewAutoHides(hides);
}
// Read from the progress view, so a style that setStyle passed to a sibling does not show up here.
std::uint64_t VLToolProgressViewProxy::style() const
{
    return progressView_ ? progressView_->style() : KTProgressView::none;
}
// The readers below answer for the progress view alone. Without one, the numbers are 0 and
// indeterminate is false.
double VLToolProgressViewProxy::doubleValue() const { return progressView_ ? progressView_->doubleValue() : 0; }
double VLToolProgressViewProxy::minValue() const { return progressView_ ? progressView_->minValue() : 0; }
double VLToolProgressViewProxy::maxValue() const { return progressView_ ? progressView_->maxValue() : 0; }
bool VLToolProgressViewProxy::indeterminate() const { return progressView_ && progressView_->indeterminate(); }

// --- container ---------------------------------------------------------------------

VLToolContainerView::VLToolContainerView(const QRect& frame, QWidget* parent) : QWidget(parent)
{
    const auto theme = currentTheme();
    const double header = VLThemeValues::number(theme.get(), VL4UIContentHeaderSize);
    // The given frame describes the tool's area and the header's height is added to it: a frame
    // 400 high with a header of 80 makes a widget 480 high.
    setGeometry(frame.x(), frame.y(), frame.width(), frame.height() + static_cast<int>(header));
    setAccessibleName(QStringLiteral("Tool"));
    dataView_ = new QWidget(this);
    dataView_->setObjectName(QStringLiteral("dataView"));
    dataView_->setGeometry(rect());
    // Whether there is a header is settled here by the theme in force at construction. setTheme
    // does not revisit it, and without a header the setters for image, title and description do
    // nothing.
    if (header > 0) createHeaderView();
    // The observer is registered without an object and the callback filters by window instead,
    // because the frame's window can change during its life. It captures this, so the destructor
    // has to remove it.
    styleObserver_ = ns::NotificationCenter::defaultCenter().addObserver(
        VLContentLayoutStyleDidChangeNotification, nullptr, nullptr, [this](const ns::Notification& n) {
            if (inWindow_ && n.object() == static_cast<const void*>(window())) layoutNow();
        });
    // A frame created with a parent counts as in a window at once, so the activation notification
    // is posted from inside the constructor, before the caller has set a title or a tool view.
    updateWindowState();
}

VLToolContainerView::~VLToolContainerView()
{
    // Comes first, so that no notification can reach the callback once the frame has begun to be
    // taken apart.
    ns::NotificationCenter::defaultCenter().removeObserver(styleObserver_);
    // The sibling and the footer go with the container's children.
    if (proxy_) proxy_.reset();
}

std::shared_ptr<KTUIThemeProtocol> VLToolContainerView::currentTheme() const { return KTThemeOrCurrent(theme_); }

void VLToolContainerView::setTheme(std::shared_ptr<KTUIThemeProtocol> theme)
{
    theme_ = std::move(theme);
    // Header, footer and margins take their sizes from the theme. Outside a window the layout is
    // left until updateWindowState runs it.
    if (inWindow_) layoutNow();
    update();
    if (footer_) footer_->update();
    if (separator_) separator_->update();
}

// Makes all header parts together, so one null test stands for the whole header. They are children
// of the data view and move with it; layoutHeader gives them their places.
void VLToolContainerView::createHeaderView()
{
    header_ = new QWidget(dataView_);
    header_->setObjectName(QStringLiteral("headerView"));
    header_->setFocusPolicy(Qt::NoFocus);
    imageView_ = new VLToolImageView(header_);
    titleView_ = new ns::AttributedLabel(header_);
    titleView_->setObjectName(QStringLiteral("titleView"));
    titleView_->setWordWrap(true);
    titleView_->setVerticallyCentered(true);
    separator_ = new VLToolSeparatorView(header_);
    descriptionView_ = new ns::AttributedLabel(header_);
    descriptionView_->setObjectName(QStringLiteral("descriptionView"));
    descriptionView_->setWordWrap(true);
    descriptionView_->setVerticallyCentered(true);
}

void VLToolContainerView::setToolView(QWidget* view)
{
    if (view == toolView_) return;
    if (toolView_) {
        toolView_->hide();
        // The old view is released and not deleted: it has no parent afterwards, and the caller is
        // responsible for it again.
        toolView_->setParent(nullptr);
    }
    toolView_ = view;
    if (view) {
        view->setParent(dataView_);
        // Qt hides a widget when its parent changes, so it must be shown again even if it was
        // visible before.
        view->show();
        view->raise();
    }
    layoutNow();
    update();
}

void VLToolContainerView::setToolViewMaxSize(const QSizeF& size)
{
    // Only the width limits the layout, and a width of zero or less means no limit.
    toolViewMaxSize_ = size;
    layoutNow();
}

QImage VLToolContainerView::image() const
{
    return header_ ? static_cast<VLToolImageView*>(imageView_)->image : QImage();
}

void VLToolContainerView::setImage(const QImage& image)
{
    // Without a header the image is dropped and not kept for later, so image() then returns a null
    // image.
    if (!header_) return;
    static_cast<VLToolImageView*>(imageView_)->image = image;
    imageView_->update();
}

// Takes the text with its own fonts and colours and does not remember it. If a plain title was set
// earlier, the next palette change puts that one back.
void VLToolContainerView::setTitle(const ns::AttributedString& title)
{
    if (!titleView_) return;
    titleView_->setAttributedStringValue(title);
    titleView_->update();
}

void VLToolContainerView::setDescription(const ns::AttributedString& description)
{
    if (!descriptionView_) return;
    descriptionView_->setAttributedStringValue(description);
    descriptionView_->update();
}

void VLToolContainerView::setTitle(const QString& title, const QString& description)
{
    if (!header_) return;
    // Remembered because the colours below are fixed into the attributed text; changeEvent needs
    // the plain strings to build it again.
    plainTitle_ = std::make_pair(title, description);
    // Assistive technology names the frame by its tool.
    if (!title.isEmpty()) setAccessibleName(title);
    const auto theme = currentTheme();
    // The colour is looked for in three steps: the theme's header title colour, then its general
    // title colour, then the palette's text colour when there is no theme.
    const QColor colour = VLThemeValues::color(theme.get(), VL4UIContentHeaderTitleColor)
                              .value_or(theme ? theme->titleColor() : palette().color(QPalette::WindowText));
    QFont big = theme ? theme->titleFont() : font();
    // The title is 36 points whatever size the theme's font has; the description below uses that
    // font at its own size.
    big.setPointSizeF(36);
    ns::TextAttributes titleAttributes;
    titleAttributes.font = big;
    titleAttributes.foregroundColor = colour;
    setTitle(ns::AttributedString(title, titleAttributes));
    if (!description.isEmpty()) {
        setDescriptionViewHidden(false);
        ns::TextAttributes attributes;
        attributes.font = theme ? theme->titleFont() : font();
        attributes.foregroundColor = theme ? theme->titleColor() : palette().color(QPalette::WindowText);
        setDescription(ns::AttributedString(description, attributes));
    } else {
        // An empty description also shrinks the header, since headerHeight then leaves out the
        // room for it.
        setDescriptionViewHidden(true);
    }
}

void VLToolContainerView::setDefaultDescriptionUsingItem(const std::shared_ptr<KTMedia>& media)
{
    // The tool's identifier selects both texts. Without media the registry is asked for the tool's
    // general description.
    const std::string tool = identifier().toStdString();
    const std::string description =
        media ? VLToolRegistry::descriptionForTool(tool, *media) : VLToolRegistry::descriptionForTool(tool);
    setTitle(QString::fromStdString(VLToolRegistry::nameOfTool(tool)), QString::fromStdString(description));
}

void VLToolContainerView::setDefaultDescriptionUsingItem(const QUrl&)
{
    // The address is not used: this overload gives the same general description as the one without
    // an argument.
    setDefaultDescriptionUsingItem(std::shared_ptr<KTMedia>());
}

void VLToolContainerView::setDefaultDescriptionUsingItem() { setDefaultDescriptionUsingItem(std::shared_ptr<KTMedia>()); }

void VLToolContainerView::setDescriptionViewHidden(bool hidden)
{
    // An unchanged state returns early and saves a layout pass. Without a header the flag is not
    // touched either.
    if (hidden == descriptionHidden_ || !descriptionView_) return;
    descriptionHidden_ = hidden;
    descriptionView_->setVisible(!hidden);
    layoutNow();
}

void VLToolContainerView::setAncillaryView(QWidget* view)
{
    // The frame owns the view from this call on, even when there is no header to put it in; it is
    // then deleted at once, so the caller must not touch it again.
    if (!header_) {
        delete view;
        return;
    }
    // Without this test, setting the same view again would delete it in the next line and then use
    // it.
    if (view == ancillary_) return;
    delete ancillary_.data();
    ancillary_ = view;
    if (view) {
        view->setParent(header_);
        view->show();
        view->raise();
    }
    layoutNow();
}

void VLToolContainerView::createFooterView()
{
    const auto theme = currentTheme();
    // A theme without a footer size gives 0, and the footer then takes no room.
    const int f = static_cast<int>(VLThemeValues::number(theme.get(), VL4UIContentFooterSize));
    footer_ = new VLToolContainerFooterView(this, this);
    footer_->setGeometry(0, height() - f, width(), f);
    // Starts one pixel down so that the separator line, which the footer paints in its top row,
    // stays visible. The clamp keeps the height from going to -1 when the footer's size is 0.
    auto* progress = new KTProgressView(QRect(0, 1, width(), std::max(0, f - 1)), footer_);
    progress->setObjectName(QStringLiteral("progressView"));
    if (theme) progress->setTextColor(theme->foregroundColor());
    footer_->show();
    progress->show();
    // The new footer is stacked above widgets that were there before it, so a control meant to lie
    // over it has to be raised again.
    if (actionControl_) actionControl_->raise();
    layoutNow();
}

// Searches only the footer's direct children, so a progress view nested deeper, for instance
// inside an action view, is not mistaken for this one. Gives null while there is no footer.
KTProgressView* VLToolContainerView::realProgressView() const
{
    if (!footer_) return nullptr;
    return footer_->findChild<KTProgressView*>(QString(), Qt::FindDirectChildrenOnly);
}

VLToolProgressViewProxy* VLToolContainerView::progressView()
{
    // Asking for the progress view is what makes the footer appear and the tool's area shrink. The
    // footer has to exist first, because the proxy is handed the view inside it.
    if (!proxy_) {
        createFooterView();
        proxy_ = std::make_unique<VLToolProgressViewProxy>(realProgressView());
    }
    return proxy_.get();
}

void VLToolContainerView::removeProgressView()
{
    if (!proxy_) return;
    // The sibling is a child of the frame and not of the footer, so it would stay on screen if
    // only the footer were removed.
    proxy_->setSiblingView(nullptr);
    actionControl_ = nullptr;
    proxy_.reset();
    if (footer_) {
        footer_->hide();
        footer_->deleteLater();
        // Cleared at once although the object lives until the event loop deletes it, so the layout
        // below already treats the footer as gone and gives its room to the tool.
        footer_ = nullptr;
    }
    layoutNow();
}

void VLToolContainerView::setProgressActionView(QWidget* view, bool parentIsProgressView)
{
    // Creates the footer if it is not there yet, so setting an action view is enough to make it
    // appear.
    VLToolProgressViewProxy* proxy = progressView();
    if (parentIsProgressView) {
        // Moving the action into the progress view discards any control laid over the footer
        // earlier. A null view is only possible in this branch; the other one uses it directly.
        proxy->setSiblingView(nullptr);
        actionControl_ = nullptr;
        proxy->setActionView(view);
        return;
    }
    // The control over the footer's right end; a spacer of its width keeps
    // the progress view's text clear of it.
    view->setParent(this);
    view->show();
    view->raise();
    auto* spacer = new QWidget;
    spacer->setObjectName(QStringLiteral("actionSpacer"));
    // Takes the width the control has at this moment, so the control should have its final size
    // before the call; a later resize does not reach the spacer.
    spacer->resize(view->width(), 1);
    proxy->setActionView(spacer);
    // This also disposes of the control set before, so actionControl_ is replaced right
    // afterwards.
    proxy->setSiblingView(view);
    actionControl_ = view;
    layoutNow();
}

int VLToolContainerView::headerHeight() const
{
    if (!header_) return 0;
    // Border, image, a gap of 2, the separator's 2, another gap of 2 and the border. These are the
    // steps layoutHeader takes, so the height left for the hidden description comes out as exactly
    // 0.
    if (descriptionHidden_) return kBorder + kImageSize + 2 + 2 + 2 + kBorder;
    return static_cast<int>(VLThemeValues::number(currentTheme().get(), VL4UIContentHeaderSize));
}

void VLToolContainerView::layoutHeader(int width)
{
    if (!header_) return;
    const int h = headerHeight();
    header_->setGeometry(0, 0, width, h);
    imageView_->setGeometry(kImageOffset, kBorder, kImageSize, kImageSize);
    const int titleX = kImageOffset + kImageSize + kGap;
    titleView_->setGeometry(titleX, kBorder, std::max(0, width - titleX - kBorder), kImageSize);
    const int separatorY = kBorder + kImageSize + 2;
    separator_->setGeometry(kBorder, separatorY, std::max(0, width - 2 * kBorder), 2);
    const int descriptionY = separatorY + 2 + 2;
    // The description gets a maximum width, so its lines stay readable in a wide window while the
    // separator above runs the full width.
    descriptionView_->setGeometry(kBorder, descriptionY, std::max(0, std::min(width - 2 * kBorder, kDescriptionMaxWidth)),
                                  std::max(0, h - descriptionY - kBorder));
    if (ancillary_) {
        QSize s = ancillary_->size();
        // A view that has not been given a size yet is placed at its preferred size.
        if (s.isEmpty()) s = ancillary_->sizeHint();
        // QRect's bottom() is the last row inside the rectangle, so 1 is added to get the edge.
        const int bottom = titleView_->geometry().bottom() + 1;
        // Aligned to the right with a margin of 2 and to the title's lower edge: in a header 600
        // wide, a view of 100 starts at 498. The lower bound keeps its left edge visible in a
        // narrow header.
        const int x = std::max(2, width - 2 - s.width());
        const int y = std::max(2, bottom - s.height());
        ancillary_->setGeometry(x, y, s.width(), s.height());
    }
}

void VLToolContainerView::layoutNow()
{
    const auto theme = currentTheme();
    const int f = footer_ ? static_cast<int>(VLThemeValues::number(theme.get(), VL4UIContentFooterSize)) : 0;
    if (footer_) {
        footer_->setGeometry(0, height() - f, width(), f);
        if (KTProgressView* progress = realProgressView()) progress->setGeometry(0, 1, width(), std::max(0, f - 1));
    }
    if (actionControl_) {
        // The control keeps its own size and is only moved to the lower right corner, inside its
        // margins and never beyond the left or top edge.
        const QSize s = actionControl_->size();
        actionControl_->move(std::max(0, width() - kActionRightMargin - s.width()),
                             std::max(0, height() - kActionBottomMargin - s.height()));
        actionControl_->raise();
    }
    // The layout style depends on the window, so the rest waits. updateWindowState calls this
    // method again when the frame gets into a window.
    if (!inWindow_) {
        constraintsBuilt_ = false;
        return;
    }
    const QSizeF offset = VLThemeValues::size(theme.get(), VL4UIContentOffset);
    const double w = offset.width();
    // The offset's height serves as the left and top margin, and as the bottom margin when there
    // is no footer.
    const int h = static_cast<int>(offset.height());
    const long style = VLContentLayoutManager::layoutStyleForWindow(window());
    // Computed afresh on each pass; no value means that the tool's area runs to the right edge.
    trailing_.reset();
    if (style == 0 || style == 1) {
        const double c = style == 1 ? w : w * 0.5;
        // With an offset of 200 by 20, style 1 leaves 200 - 20 = 180 pixels on the right and style
        // 0 leaves 100 - 20 = 80. With 30 by 20, style 0 gives 15 - 20 = -5, so no trailing margin
        // is set.
        const int d = static_cast<int>(std::floor(c)) - h;
        if (d >= 0) trailing_ = d;
    }
    const int left = h;
    const int right = width() - (trailing_ ? *trailing_ : 0);
    const int top = h;
    // With a footer the area ends right at its upper edge: a height of 500 and a footer of 40 give
    // 460. Without one, a margin of 20 gives 480.
    const int bottom = footer_ ? height() - f : height() - h;
    dataView_->setGeometry(left, top, std::max(0, right - left), std::max(0, bottom - top));
    constraintsBuilt_ = true;

    const int dataWidth = dataView_->width();
    layoutHeader(dataWidth);
    if (toolView_) {
        // The tool starts 4 pixels below the header. A header of 80 has its last row at 79, so the
        // tool begins at 84.
        const int y = header_ ? header_->geometry().bottom() + 1 + 4 : 0;
        int toolWidth = dataWidth;
        // A tool with a maximum width stays at the left edge of the area; the rest of the width is
        // left empty.
        if (toolViewMaxSize_.width() > 0 && toolWidth > toolViewMaxSize_.width())
            toolWidth = static_cast<int>(toolViewMaxSize_.width());
        toolView_->setGeometry(0, y, toolWidth, std::max(0, dataView_->height() - y));
    }
    // The frame paints the fill behind the tool itself, so it needs a repaint whenever the tool's
    // rectangle may have moved.
    update();
}

void VLToolContainerView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutNow();
}

void VLToolContainerView::paintEvent(QPaintEvent*)
{
    if (!toolView_ || !toolView_->isVisible()) return;
    QPainter p(this);
    // The header stays transparent; the tool's area gets the fill colour.
    if (auto fill = VLThemeValues::color(currentTheme().get(), VL4UIContentFillColor)) {
        // The tool is a child of the data view, so its position has to be mapped into the frame's
        // coordinates before painting.
        const QRect area(toolView_->mapTo(this, QPoint(0, 0)), toolView_->size());
        p.fillRect(area, *fill);
    }
}

void VLToolContainerView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange) return;
    if (plainTitle_) {
        // Copied out first, because setTitle writes to plainTitle_ while it works with these
        // strings.
        const auto [title, description] = *plainTitle_;
        setTitle(title, description);
    }
    // The progress view was given its text colour once, when the footer was made, so it has to be
    // told again.
    if (KTProgressView* progress = realProgressView())
        if (const auto theme = currentTheme()) progress->setTextColor(theme->foregroundColor());
}

void VLToolContainerView::updateWindowState()
{
    // A frame with a parent counts as in a window even while it is hidden; one without a parent
    // counts only while it is visible.
    const bool now = parentWidget() != nullptr || isVisible();
    // Several events may report the same state, such as a new parent followed by a show. Only a
    // real change posts a notification.
    if (now == inWindow_) return;
    // Set before posting, so a receiver that calls back into the frame meets the new state.
    inWindow_ = now;
    ns::NotificationCenter::defaultCenter().post(now ? VLToolViewWillActivate : VLToolViewWillDeactivate,
                                                 unowned(this));
    // Catches up on the layout that was skipped while the frame was outside a window.
    layoutNow();
}

bool VLToolContainerView::event(QEvent* event)
{
    // The base class handles the event first, and its answer is returned unchanged; the switch
    // only watches for events that can change the window state.
    const bool handled = QWidget::event(event);
    switch (event->type()) {
    case QEvent::ParentChange:
    case QEvent::Show:
    case QEvent::Hide:
        updateWindowState();
        break;
    default:
        break;
    }
    return handled;
}
