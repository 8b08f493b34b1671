/*
 * Draws a strip of tabs over a content area and swaps in the view that a delegate supplies for the
 * selected tab. setTitles stores the data, and the measuring update computes sizes from it.
 * drawRect then lays out the tabs and records their rectangles, which hover, clicks and
 * accessibility all read back, so hit testing follows the last paint. Mouse and accessibility
 * input both end in selectIndex, which detaches the old content view before asking for the new
 * one. The delegate is held weakly and locked for each call. The last part exposes tabs, action
 * button and content view as accessible children.
 */
#include "app/views/repart_tabs_view.h"

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

#include "base/utilities.h"
#include "uikit/accessibility.h"
#include "uikit/extensions.h"
#include "uikit/image_manager.h"
#include "uikit/theme.h"

namespace {

// A gear for the action image when the bundle has none: a ring with eight
// teeth around a hole, in black (the view tints it).
QImage drawnGear()
{
    // Sides are in logical units: 64 by 64 real pixels at ratio 2 are painted as 32 by 32, centred
    // on (16, 16).
    const int side = 32;
    QImage image(side * 2, side * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QPointF c(side / 2.0, side / 2.0);
    QPainterPath gear;
    for (int i = 0; i < 8; ++i) {
        // Each tooth is built around the origin, from 15 to 8 units above it, because the
        // transform turns it first and then moves it to the centre. Its inner end lies inside the
        // ring, whose radius is 11.52, and outside the hole, whose radius is 4.48.
        QPainterPath tooth;
        tooth.addRect(QRectF(-3, -side / 2.0 + 1, 6, 7));
        gear.addPath(QTransform().translate(c.x(), c.y()).rotate(45.0 * i).map(tooth));
    }
    QPainterPath ring;
    ring.addEllipse(c, side * 0.36, side * 0.36);
    // A real union is needed: merely adding the ring to the path would leave its overlaps with the
    // teeth unfilled under the default odd-even rule.
    gear = gear.united(ring);
    QPainterPath hole;
    hole.addEllipse(c, side * 0.14, side * 0.14);
    p.fillPath(gear.subtracted(hole), Qt::black);
    return image;
}

void registerGearImage()
{
    // A function-local static is initialised once, so however many views are constructed, the
    // drawer is registered a single time.
    static const bool registered = [] {
        VLImageManager::registerFallbackImage(VLRepartTabsView::gearImageName(), drawnGear);
        return true;
    }();
    (void)registered;
}

// Declared ahead because the constructor calls it, while its definition needs the accessible
// classes at the end.
void installTabsAccessibility();

// Size in layout units, not stored pixels: a 64 by 64 image with ratio 2 gives 32 by 32.
QSizeF logicalSize(const QImage& image) { return image.deviceIndependentSize(); }

} // namespace

VLRepartTabsView::VLRepartTabsView(const QRect& frame, QWidget* parent) : QWidget(parent)
{
    registerGearImage();
    installTabsAccessibility();
    setGeometry(frame);
    // Without tracking, move events arrive only while a button is held, and hovering would not
    // light up a tab.
    setMouseTracking(true);
    setAccessibleName(tr("Actions"));
}

VLRepartTabsView::~VLRepartTabsView()
{
    // The delegate keeps its views: the one shown leaves with no parent.
    if (contentView_) {
        contentView_->hide();
        // Were it still inside the container, the view would be deleted along with this widget's
        // children. contentView_ is a QPointer, so a view the delegate has already destroyed reads
        // as null and is skipped.
        contentView_->setParent(nullptr);
    }
}

QFont VLRepartTabsView::titleFont()
{
    QFont font = QApplication::font();
    font.setPixelSize(14);
    return font;
}

QSize VLRepartTabsView::titleCellSize(const QString& title)
{
    const QFontMetricsF fm(titleFont());
    // The extra 4 is the inset of both sides, and rounding up keeps the last glyph from being cut:
    // an advance of 30.2 gives a cell 35 wide.
    return QSize(static_cast<int>(std::ceil(fm.horizontalAdvance(title) + 4)), static_cast<int>(std::ceil(fm.height())));
}

void VLRepartTabsView::setTitles(const QStringList& titles, const std::vector<QImage>& images, const QImage& actionImage)
{
    titles_ = titles;
    titleImages_ = images;
    enabled_.assign(static_cast<std::size_t>(titles.size()), true);
    actionImage_ = actionImage;
    // Must be set before update(), which reserves room for the action image only when gearImg_ is
    // not null.
    gearImg_ = actionImage.isNull() ? QImage() : VLImageManager::imageWithTint(actionImage, textColor());
    update();
}

void VLRepartTabsView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange && !actionImage_.isNull()) {
        // Tints the untinted original again rather than gearImg_, so colours don't build up over
        // repeated palette changes.
        gearImg_ = VLImageManager::imageWithTint(actionImage_, textColor());
        QWidget::update();
    }
    QWidget::changeEvent(event);
}

// Recomputes every measure from titles_, so it can be called repeatedly. titleSizes_ ends up
// parallel to titles_, which drawRect relies on when it indexes both with the same number.
void VLRepartTabsView::update()
{
    maxHeight_ = 0;
    totalWidth_ = 0;
    titleSizes_.clear();
    for (const QString& title : titles_) {
        const QSize size = titleCellSize(title);
        titleSizes_.push_back(size);
        maxHeight_ = std::max(maxHeight_, static_cast<double>(size.height()));
        totalWidth_ += size.width();
    }
    const double h = std::trunc(maxHeight_);
    std::size_t items = static_cast<std::size_t>(titles_.size());
    // The test for items > 0 matters because items is unsigned, and 0 - 1 would wrap to a huge
    // width. The action image is not counted yet at this point.
    if (!titleImages_.empty() && items > 0) totalWidth_ += static_cast<double>(items - 1) * (h + imageTextSpacing_);
    if (!gearImg_.isNull()) {
        gearImgSize_ = QSize(static_cast<int>(maxHeight_), static_cast<int>(maxHeight_));
        totalWidth_ += h;
        // The action image counts as one more item, so it gets side padding like a tab.
        ++items;
    }
    // Example without tab images: titles 40, 50 and 60 wide and 17 high with an action image give
    // 150 + 17 + 4 * 32 = 295, and a band 17 + 12 = 29 high.
    totalWidth_ += static_cast<double>(items * 2 * xPadding_);
    intrinsicSize_ = QSize(static_cast<int>(totalWidth_), static_cast<int>(maxHeight_ + 2 * yPadding_));
    if (!contentViewSuperview_) makeContentContainer();
    // The qualified name is required: a plain update() here would call this method again without
    // end.
    QWidget::update();
}

void VLRepartTabsView::makeContentContainer()
{
    // Pinned to the view's bottom and sides, its top at the band height of
    // this moment.
    auto* outer = new QVBoxLayout(this);
    // The top margin keeps the content below the painted band, which is not a widget and so has no
    // place in the layout.
    outer->setContentsMargins(0, intrinsicSize_.height(), 0, 0);
    outer->setSpacing(0);
    contentViewSuperview_ = new QWidget(this);
    contentViewSuperview_->setObjectName(QStringLiteral("contentViewSuperview"));
    contentViewSuperview_->setAccessibleName(tr("Action"));
    // Kept as a member because selectIndex adds and removes the content view through it.
    contentLayout_ = new QVBoxLayout(contentViewSuperview_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(contentViewSuperview_);
    contentViewSuperview_->show();
}

bool VLRepartTabsView::canSelectIndex(long index)
{
    // The locked pointer keeps the delegate alive until its answer is back.
    const auto delegate = delegate_.lock();
    return !delegate || delegate->repartTabsCanSelectTitleAtIndex(*this, index);
}

long VLRepartTabsView::selForPoint(const QPoint& point) const
{
    // rects_ is filled by drawRect, so before the first paint every point gives -1. Neighbouring
    // rectangles share no pixel, so at most one can match.
    for (std::size_t i = 0; i < rects_.size(); ++i)
        if (rects_[i].contains(point)) return static_cast<long>(i);
    return -1;
}

bool VLRepartTabsView::mouseInTitlesRect(const QPoint& point) const
{
    return QRect(0, 0, width(), intrinsicSize_.height()).contains(point);
}

void VLRepartTabsView::checkMouseOver(const QPoint& point)
{
    const long index = selForPoint(point);
    // Comparing first spares the delegate a question on each move within the same tab. Moving off
    // the tabs gives -1, which the delegate is asked about too; if it refuses, the previous tab
    // stays highlighted.
    if (index != mouseOver_ && canSelectIndex(index)) {
        mouseOver_ = index;
        QWidget::update();
    }
}

// Sets the highlight without asking the delegate, which is how leaveEvent can clear it
// unconditionally.
void VLRepartTabsView::setMouseOver(long index)
{
    if (index == mouseOver_) return;
    mouseOver_ = index;
    QWidget::update();
}

void VLRepartTabsView::mouseMoveEvent(QMouseEvent* event) { checkMouseOver(event->position().toPoint()); }

void VLRepartTabsView::enterEvent(QEnterEvent* event) { checkMouseOver(event->position().toPoint()); }

void VLRepartTabsView::leaveEvent(QEvent*)
{
    if (mouseOver_ != -1) setMouseOver(-1);
}

void VLRepartTabsView::openActionMenu()
{
    const auto delegate = delegate_.lock();
    if (!delegate) return;
    // popup() returns at once instead of waiting for a choice, so the menu has to outlive this
    // call; the delegate owns it. The position is the first row under the image: a 29-pixel square
    // has bottom() 28, so the menu opens at 29.
    if (QMenu* menu = delegate->actionMenuForRepartTabs(*this))
        menu->popup(mapToGlobal(QPoint(gearRect_.left(), gearRect_.bottom() + 1)));
}

void VLRepartTabsView::mousePressEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton) return;
    const QPoint point = event->position().toPoint();
    // Tested before the tabs. The null check is needed because drawRect sets gearRect_ even when
    // there is no action image.
    if (!gearImg_.isNull() && gearRect_.contains(point)) {
        openActionMenu();
        return;
    }
    const long index = selForPoint(point);
    // A click in the band beside the tabs has index -1 and, if the delegate agrees, clears the
    // selection. The band test keeps clicks below it, which also give -1, from doing the same.
    if (mouseInTitlesRect(point) && index != sel_ && canSelectIndex(index)) selectIndex(index, true);
}

QWidget* VLRepartTabsView::delegateViewForIndex(long index, bool* stretch)
{
    const auto delegate = delegate_.lock();
    return delegate ? delegate->repartTabsViewForIndex(*this, index, stretch) : nullptr;
}

// Does not ask canSelectIndex; the mouse and accessibility callers do that first. Choosing the
// current index again is allowed and refetches its view, which updateView relies on.
void VLRepartTabsView::selectIndex(long index, bool notify)
{
    if (!contentViewSuperview_) makeContentContainer();
    // The old view is detached before the delegate is asked, so the delegate may hand back the
    // same view or reuse it elsewhere.
    if (contentView_) {
        contentLayout_->removeWidget(contentView_);
        contentView_->hide();
        contentView_->setParent(nullptr);
        contentView_ = nullptr;
    }
    bool stretch = false;
    if (QWidget* view = delegateViewForIndex(index, &stretch)) {
        view->setParent(contentViewSuperview_);
        // Without an alignment the layout stretches the view over the whole area; with AlignCenter
        // it keeps its preferred size in the middle.
        if (stretch) contentLayout_->addWidget(view);
        else contentLayout_->addWidget(view, 0, Qt::AlignCenter);
        // Changing a widget's parent leaves it hidden, so it has to be shown explicitly.
        view->show();
        contentView_ = view;
        contentStretch_ = stretch;
    }
    // Set even when the delegate gave no view, and before the notices below, so that whoever they
    // reach reads the new selection.
    sel_ = index;
    QWidget::update();
    if (QAccessible::isActive()) {
        QAccessibleEvent event(this, QAccessible::Selection);
        QAccessible::updateAccessibility(&event);
    }
    // Comes last, once all state is consistent, because the delegate may call back into this view.
    // Selections made through the one-argument overload pass false and stay silent.
    if (notify)
        if (const auto delegate = delegate_.lock()) delegate->repartTabsSelectionDidChange(*this);
}

// Out-of-range indexes are ignored. The flag affects how a tab is drawn and reported; whether a
// click selects it is up to canSelectIndex.
void VLRepartTabsView::setIndexEnabled(long index, bool enabled)
{
    if (index < 0 || static_cast<std::size_t>(index) >= enabled_.size()) return;
    enabled_[static_cast<std::size_t>(index)] = enabled;
    QWidget::update();
}

bool VLRepartTabsView::isIndexEnabled(long index) const
{
    if (forceEnabled_) return true;
    if (index < 0 || static_cast<std::size_t>(index) >= enabled_.size()) return false;
    return enabled_[static_cast<std::size_t>(index)];
}

QSize VLRepartTabsView::sizeHint() const
{
    // Zero stands for not measured yet, so without a delegate, or with views of no height, each
    // call measures again. Once a height is found it is kept, and the delegate is no longer asked.
    if (largestViewHeight_ == 0) {
        auto* self = const_cast<VLRepartTabsView*>(this);
        // Makes isIndexEnabled answer true for every tab while the delegate supplies its views, so
        // a disabled tab's view can be measured like the others.
        forceEnabled_ = true;
        for (long i = 0; i < static_cast<long>(titles_.size()); ++i) {
            bool stretch = false;
            // The larger of preferred and minimum height counts: 80 and 100 give 100, and a
            // 29-pixel band then makes the hint 129 high. An invalid size hint has height -1,
            // which must not reach the cast to unsigned.
            if (QWidget* view = self->delegateViewForIndex(i, &stretch))
                largestViewHeight_ = std::max(
                    largestViewHeight_,
                    static_cast<unsigned>(std::max(0, view->sizeHint().expandedTo(view->minimumSize()).height())));
        }
        forceEnabled_ = false;
    }
    return QSize(intrinsicSize_.width(), intrinsicSize_.height() + static_cast<int>(largestViewHeight_));
}

// The palette is consulted on each call, so a colour that was not set explicitly follows a theme
// change at the next paint.
QColor VLRepartTabsView::backgroundColor() const { return background_.value_or(palette().color(QPalette::Base)); }
QColor VLRepartTabsView::topBorderColor() const { return topBorder_.value_or(palette().color(QPalette::Base)); }
// Asks for the Active group by name, so the text does not change colour when the window loses
// focus.
QColor VLRepartTabsView::textColor() const { return text_.value_or(palette().color(QPalette::Active, QPalette::Text)); }
QColor VLRepartTabsView::textColorMouseOver() const
{
    return mouseOverColour_.value_or(palette().color(QPalette::Active, QPalette::Highlight));
}
QColor VLRepartTabsView::textColorSelection() const
{
    return selection_.value_or(palette().color(QPalette::Active, QPalette::Text));
}
QColor VLRepartTabsView::disabledTextColor() const
{
    return disabledText_.value_or(palette().color(QPalette::Disabled, QPalette::Text));
}

// Passes one painter to the virtual drawRect, so a subclass can call the base and then paint on
// top.
void VLRepartTabsView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    drawRect(painter);
}

void VLRepartTabsView::drawRect(QPainter& painter)
{
    const QRect bounds = rect();
    painter.fillRect(bounds, backgroundColor());
    // A line along the top edge, and one along the band's lower edge.
    const int band = intrinsicSize_.height();
    painter.fillRect(QRect(0, 0, bounds.width(), 1), topBorderColor());
    painter.fillRect(QRect(0, band - 1, bounds.width(), 1), NSColor::darkerBy(backgroundColor(), 0.1));

    // Centres the measured strip: 500 wide with 295 of tabs starts at 103. In a view narrower than
    // the strip x is negative, and the tabs are cut off at both ends: 200 wide starts at -47.
    int x = static_cast<int>(std::ceil((bounds.width() - totalWidth_) / 2));
    const int s = static_cast<int>(std::trunc(maxHeight_));
    std::vector<QRect> rects;
    painter.setFont(titleFont());
    for (std::size_t i = 0; i < static_cast<std::size_t>(titles_.size()); ++i) {
        const QSize title = titleSizes_.at(i);
        QColor text = isIndexEnabled(static_cast<long>(i)) ? textColor() : disabledTextColor();
        int w = title.width() + 2 * static_cast<int>(xPadding_);
        QImage image;
        QSize imageSize;
        // The image list may be shorter than the titles or hold null images; such tabs are drawn
        // with the title alone.
        if (!titleImages_.empty() && i < titleImages_.size() && !titleImages_[i].isNull()) {
            const QSizeF own = logicalSize(titleImages_[i]);
            const KTSize fitted = KTSizeScaledToFit({own.width(), own.height()}, {double(s), double(s)});
            imageSize = QSize(static_cast<int>(fitted.width), static_cast<int>(fitted.height));
            image = titleImages_[i];
        }
        // Once there is an image list, every tab reserves the square, including those with no
        // image of their own.
        if (!titleImages_.empty()) w += s;
        std::optional<QColor> bar;
        QColor tint = text;
        // Selection wins over hover, and it replaces the disabled colour too. Hover adds a bar but
        // leaves the text colour alone.
        if (static_cast<long>(i) == sel_) {
            text = tint = textColorSelection();
            bar = text;
        } else if (static_cast<long>(i) == mouseOver_) {
            bar = textColorMouseOver();
        }
        const QRect tab(x, 0, w, band);
        const int inset = static_cast<int>(xPadding_ / 2);
        // The bar is inset by half the padding, 8 on each side, so a 72-pixel tab gets one 56
        // wide. In a 29-pixel band it covers rows 26 to 28, including the lower border line.
        if (bar) painter.fillRect(QRect(tab.left() + inset, band - 3, tab.width() - 2 * inset, 3), *bar);

        // Image, gap and title are placed as one block: a 17-pixel image and a 40-pixel title make
        // 17 + 2 + 40 = 59.
        const QSize content = image.isNull()
                                  ? title
                                  : QSize(title.width() + imageSize.width() + static_cast<int>(imageTextSpacing_),
                                          std::max(title.height(), imageSize.height()));
        const KTRect c = KTRectForSizeInRect(false, {double(content.width()), double(content.height())},
                                             {{double(tab.x()), double(tab.y())}, {double(tab.width()), double(tab.height())}});
        const QRectF contentRect(c.origin.x, c.origin.y, c.size.width, c.size.height);
        if (!image.isNull()) {
            // The image takes the left end of the block and the title the right end, which leaves
            // the 2-pixel gap between them. Each is centred vertically on its own height.
            const QRectF imageRect(contentRect.left(), contentRect.center().y() - imageSize.height() / 2.0,
                                   imageSize.width(), imageSize.height());
            // Tinted at paint time, so the image always matches the tab's current state.
            painter.drawImage(imageRect, VLImageManager::imageWithTint(image, tint));
        }
        const QRectF titleRect(contentRect.right() - title.width(), contentRect.center().y() - title.height() / 2.0,
                               title.width(), title.height());
        painter.setPen(text);
        painter.drawText(titleRect, Qt::AlignCenter, titles_[static_cast<int>(i)]);
        rects.push_back(tab);
        x += w;
    }
    // Published after the loop, so hit testing gets the complete set of rectangles that were just
    // drawn.
    rects_ = std::move(rects);
    // A square as high as the band, directly after the last tab. Set without regard to gearImg_,
    // so users of it must check that image as well.
    gearRect_ = QRect(x, 0, band, band);
    if (!gearImg_.isNull() && !gearImgSize_.isEmpty()) {
        const KTRect g = KTRectForSizeInRect(true, {double(gearImgSize_.width()), double(gearImgSize_.height())},
                                             {{double(gearRect_.x()), double(gearRect_.y())},
                                              {double(gearRect_.width()), double(gearRect_.height())}});
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(QRectF(g.origin.x, g.origin.y, g.size.width, g.size.height), gearImg_);
    }
}

// --- the side view --------------------------------------------------------

VLRepartTabsSideView::VLRepartTabsSideView(const QRect& frame, QWidget* parent) : VLRepartTabsView(frame, parent)
{
    // With no theme, or no valid colour under this key, the background stays unset and the
    // palette's is used.
    if (const auto theme = KTUITheme::currentTheme()) {
        const QVariant v = theme->objectForKeyedSubscript("VL4UIContentAlternateSelectionColor");
        if (v.canConvert<QColor>() && v.value<QColor>().isValid()) setBackgroundColor(v.value<QColor>());
    }
}

void VLRepartTabsSideView::drawRect(QPainter& painter)
{
    VLRepartTabsView::drawRect(painter);
    // Must follow the base drawing, which fills the whole background and would cover the line.
    painter.fillRect(QRect(width() - 1, 0, 1, height()), topBorderColor());
}

// --- what assistive technology sees -----------------------------------------

namespace {

class TabAccessible : public KTAccessibleWidgetPart, public QAccessibleActionInterface {
public:
    // index -1: the action button.
    TabAccessible(VLRepartTabsView* view, long index) : KTAccessibleWidgetPart(view), view_(view), index_(index) {}

    bool isValid() const override
    {
        // Assistive technology may hold this object longer than the view lives, or past a
        // setTitles with fewer titles. The other methods check here before they use the view.
        if (!view_) return false;
        return index_ == -1 ? !view_->gearImg().isNull() : index_ < static_cast<long>(view_->titles().size());
    }
    QString text(QAccessible::Text t) const override
    {
        if (!isValid() || t != QAccessible::Name) return {};
        return index_ == -1 ? VLRepartTabsView::tr("Actions") : view_->titles().at(static_cast<int>(index_));
    }
    QRect rect() const override
    {
        if (!isValid()) return {};
        QRect r;
        if (index_ == -1) r = view_->gearRect();
        else if (index_ < static_cast<long>(view_->rects().size())) r = view_->rects()[static_cast<std::size_t>(index_)];
        // Accessibility works in screen coordinates. A tab not painted yet gives an empty
        // rectangle at the view's top-left corner.
        return QRect(view_->mapToGlobal(r.topLeft()), r.size());
    }
    QAccessible::Role role() const override { return index_ == -1 ? QAccessible::ButtonMenu : QAccessible::PageTab; }
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        if (index_ == -1) {
            s.hasPopup = true;
            return s;
        }
        s.selectable = true;
        s.selected = view_->selectedIndex() == index_;
        s.disabled = !view_->isIndexEnabled(index_);
        s.hotTracked = view_->mouseOver() == index_;
        return s;
    }
    void* interface_cast(QAccessible::InterfaceType type) override
    {
        // The cast matters: with two base classes the action interface sits at a different address
        // from this, and a void pointer can't correct that later.
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface*>(this) : nullptr;
    }
    QStringList actionNames() const override
    {
        return index_ == -1 ? QStringList{showMenuAction()} : QStringList{pressAction()};
    }
    void doAction(const QString& name) override
    {
        if (!isValid()) return;
        if (index_ == -1) {
            // Pressing is accepted as well, although actionNames lists just the menu action.
            if (name == showMenuAction() || name == pressAction()) view_->openActionMenu();
            return;
        }
        // As a click on the tab does.
        if (name == pressAction() && index_ != view_->selectedIndex() && view_->canSelectIndex(index_))
            view_->selectIndex(index_, true);
    }
    QStringList keyBindingsForAction(const QString&) const override { return {}; }

private:
    QPointer<VLRepartTabsView> view_;
    long index_;
};

// Children are numbered tabs first, then the action button, then the shown content view.
// childCount, child and indexOfChild must agree on this order.
class TabsAccessible : public QAccessibleWidget {
public:
    explicit TabsAccessible(VLRepartTabsView* view) : QAccessibleWidget(view, QAccessible::PageTabList) {}
    VLRepartTabsView* tabs() const { return static_cast<VLRepartTabsView*>(widget()); }
    int tabCount() const { return static_cast<int>(tabs()->titles().size()); }
    bool hasGear() const { return !tabs()->gearImg().isNull(); }
    QWidget* shown() const { return tabs()->contentView() && tabs()->contentView()->isVisible() ? tabs()->contentView() : nullptr; }

    // Three tabs with an action button and a visible view make 5 children: 0 to 2 are tabs, 3 the
    // button, 4 the view.
    int childCount() const override { return tabCount() + (hasGear() ? 1 : 0) + (shown() ? 1 : 0); }
    QAccessibleInterface* child(int index) const override
    {
        if (index < 0) return nullptr;
        // -2 marks neither tab nor button, since -1 is already the button's key.
        long key = -2;
        if (index < tabCount()) key = index;
        else if (index == tabCount() && hasGear()) key = -1;
        if (key != -2) return tabs_.child(key, [&] { return new TabAccessible(tabs(), key); });
        if (index == tabCount() + (hasGear() ? 1 : 0) && shown()) return QAccessible::queryAccessibleInterface(shown());
        return nullptr;
    }
    // The inverse of child(). A part whose tab or button has since gone gives -1 instead of a
    // stale position.
    int indexOfChild(const QAccessibleInterface* child) const override
    {
        if (!child) return -1;
        if (const auto key = tabs_.keyOf(child)) {
            if (*key == -1) return hasGear() ? tabCount() : -1;
            return *key < tabCount() ? static_cast<int>(*key) : -1;
        }
        // The content view has its own interface and no key in tabs_, so it is recognised by the
        // widget behind it.
        if (shown() && child->object() == shown()) return tabCount() + (hasGear() ? 1 : 0);
        return -1;
    }
    QAccessibleInterface* childAt(int x, int y) const override { return KTAccessibleChildAt(*this, x, y); }

private:
    // Mutable because child() is const yet creates the parts on demand through it.
    mutable KTAccessibleChildren<long> tabs_;
};

void installTabsAccessibility() { KTInstallAccessibleInterface<VLRepartTabsView, TabsAccessible>(); }

} // namespace
