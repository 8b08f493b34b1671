// VLRepartTabsView: a horizontal strip of tabs over a content area. Each
// tab is a title with an optional small image; an optional action image (a
// gear) after the last tab opens the delegate's menu. Selecting a tab asks
// the delegate for the view to show below the strip.
//
//   auto* tabs = new VLRepartTabsView(QRect(0, 0, 500, 300));
//   tabs->setDelegate(page);                      // a VLRepartTabsViewDelegate
//   tabs->setTitles({"Add", "Delete"}, {}, VLImageManager::imageWithResourceNamed("repart-gear"));
//   tabs->setIndexEnabled(1, false);
//   tabs->selectIndex(0);                         // the page's view for tab 0 shows
//
// Layout of the strip (logical pixels, y down): a band as high as the
// tallest title plus 6 above and below, at the top of the view; a 1-pixel
// line of the top-border colour along the view's top edge and one of the
// background darkened by 0.1 along the band's lower edge. Tabs are as wide
// as their title plus 16 on each side (plus the image's square), laid out
// from the centre the measuring found; the selected tab is drawn in the
// selection colour over a 3-pixel bar, the tab under the pointer gets a bar
// in the mouse-over colour, a disabled tab a title in the disabled colour.
//
// The delegate keeps the content views it hands out: a view that leaves the
// content area is hidden and given back without a parent.
//
// Assistive technology sees a tab list whose children are the tabs (page
// tabs named by their titles, selected and disabled as drawn; pressing one
// selects it as a click does), the action button ("Actions") when there is
// an action image, and the content view shown. Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

class QMenu;
class QVBoxLayout;
class VLRepartTabsView;

class VLRepartTabsViewDelegate {
public:
    virtual ~VLRepartTabsViewDelegate() = default;
    // The menu of a click on the action image (kept by the delegate), or
    // null.
    virtual QMenu* actionMenuForRepartTabs(VLRepartTabsView& tabs) = 0;
    // Asked before hover and before a click selects; index -1 is no tab.
    virtual bool repartTabsCanSelectTitleAtIndex(VLRepartTabsView& tabs, long index) = 0;
    // The content view of index (-1 allowed), or null; setting *stretch
    // (false at first) makes the view fill the content area instead of
    // being centred in it. Asked on every selection and while measuring.
    virtual QWidget* repartTabsViewForIndex(VLRepartTabsView& tabs, long index, bool* stretch) = 0;
    // After a selection made by the mouse (or assistive technology).
    virtual void repartTabsSelectionDidChange(VLRepartTabsView& tabs) = 0;
};

class VLRepartTabsView : public QWidget {
public:
    explicit VLRepartTabsView(const QRect& frame = QRect(0, 0, 400, 200), QWidget* parent = nullptr);
    ~VLRepartTabsView() override;

    // Titles, one image per title (empty: no tab images) and the action
    // image (null: none). Every tab becomes enabled; the selection and the
    // measured content height stay. The action image is tinted with the
    // text colour, again whenever the palette changes.
    void setTitles(const QStringList& titles, const std::vector<QImage>& images, const QImage& actionImage);
    const QStringList& titles() const { return titles_; }

    // Measures the titles and the band; the first call also makes the
    // content area, its top at the band height of that moment.
    void update();
    using QWidget::update; // a repaint request, as for any widget

    void setDelegate(std::weak_ptr<VLRepartTabsViewDelegate> delegate) { delegate_ = std::move(delegate); }
    std::shared_ptr<VLRepartTabsViewDelegate> delegate() const { return delegate_.lock(); }

    // true without a delegate, else the delegate's answer.
    bool canSelectIndex(long index);
    // The first tab rectangle of the last drawing that holds point, or -1.
    long selForPoint(const QPoint& point) const;
    // Whether point lies in the band (the view's width, the band's height).
    bool mouseInTitlesRect(const QPoint& point) const;
    // The tab under point becomes the one under the pointer when it
    // differs and canSelectIndex allows it.
    void checkMouseOver(const QPoint& point);

    void selectIndex(long index) { selectIndex(index, false); }
    // Replaces the content view with the delegate's view for index (none
    // when it gives none), makes index the selection, and with notify tells
    // the delegate.
    void selectIndex(long index, bool notify);
    long selectedIndex() const { return sel_; }
    long sel() const { return sel_; }
    // Asks the delegate again for the selected tab's view (no notice).
    void updateView() { selectIndex(sel_, false); }

    void setIndexEnabled(long index, bool enabled);
    // true while the content is measured; false for -1 and unknown tabs.
    bool isIndexEnabled(long index) const;

    long mouseOver() const { return mouseOver_; }
    void setMouseOver(long index);

    // The delegate's view for index.
    QWidget* delegateViewForIndex(long index, bool* stretch);

    // Band size (measured by update) and the tab and action rectangles of
    // the last drawing.
    QSize bandSize() const { return intrinsicSize_; }
    double totalWidth() const { return totalWidth_; }
    double maxHeight() const { return maxHeight_; }
    const std::vector<QSize>& titleSizes() const { return titleSizes_; }
    const std::vector<QRect>& rects() const { return rects_; }
    QRect gearRect() const { return gearRect_; }
    QImage gearImg() const { return gearImg_; }
    // The measured title cell size of a text: the 14-pixel system font,
    // with the cell's 2-pixel inset on each side, rounded up.
    static QSize titleCellSize(const QString& title);
    static QFont titleFont();

    unsigned xPadding() const { return xPadding_; }
    unsigned yPadding() const { return yPadding_; }
    unsigned imageTextSpacing() const { return imageTextSpacing_; }

    // The content area's container (made by the first update) and the view
    // shown in it, and whether that view fills it.
    QWidget* contentViewSuperview() const { return contentViewSuperview_; }
    QWidget* contentView() const { return contentView_; }
    bool contentViewStretches() const { return contentStretch_; }

    // Colours: a set colour, else the palette's (background Base, top
    // border Base as the first alternating row colour, text Text, mouse-over
    // Highlight as the accent, selection Text as a selected control's text,
    // disabled text the disabled group's Text).
    QColor backgroundColor() const;
    void setBackgroundColor(const QColor& colour) { background_ = colour; }
    QColor topBorderColor() const;
    void setTopBorderColor(const QColor& colour) { topBorder_ = colour; }
    QColor textColor() const;
    void setTextColor(const QColor& colour) { text_ = colour; }
    QColor textColorMouseOver() const;
    void setTextColorMouseOver(const QColor& colour) { mouseOverColour_ = colour; }
    QColor textColorSelection() const;
    void setTextColorSelection(const QColor& colour) { selection_ = colour; }
    QColor disabledTextColor() const;
    void setDisabledTextColor(const QColor& colour) { disabledText_ = colour; }

    // (band width, band height + the tallest content view's preferred
    // height), measured once while a height above 0 is found.
    QSize sizeHint() const override;
    unsigned largestViewHeight() const { return largestViewHeight_; }

    // The name of the drawn gear the page asks the image manager for.
    static constexpr const char* gearImageName() { return "repart-gear"; }

    // Opens the delegate's action menu under the action image (what a
    // click on it does).
    void openActionMenu();

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;
    // Draws the view; subclasses draw over it.
    virtual void drawRect(QPainter& painter);

private:
    void makeContentContainer();

    QSize intrinsicSize_;
    double maxHeight_ = 0;
    double totalWidth_ = 0;
    QStringList titles_;
    std::vector<QImage> titleImages_;
    std::vector<QSize> titleSizes_;
    QImage actionImage_;
    QImage gearImg_;
    QSize gearImgSize_;
    unsigned xPadding_ = 16;
    unsigned yPadding_ = 6;
    mutable unsigned largestViewHeight_ = 0;
    unsigned imageTextSpacing_ = 2;
    std::vector<bool> enabled_;
    mutable bool forceEnabled_ = false;
    std::weak_ptr<VLRepartTabsViewDelegate> delegate_;
    std::vector<QRect> rects_;
    long mouseOver_ = -1;
    long sel_ = -1;
    std::optional<QColor> background_, topBorder_, text_, mouseOverColour_, selection_, disabledText_;
    QWidget* contentViewSuperview_ = nullptr;
    QVBoxLayout* contentLayout_ = nullptr;
    QPointer<QWidget> contentView_;
    bool contentStretch_ = false;
    QRect gearRect_;
};

// The same strip on the theme's alternate selection colour, with a line of
// the top-border colour along its right edge.
class VLRepartTabsSideView : public VLRepartTabsView {
public:
    explicit VLRepartTabsSideView(const QRect& frame = QRect(0, 0, 400, 200), QWidget* parent = nullptr);

protected:
    void drawRect(QPainter& painter) override;
};
