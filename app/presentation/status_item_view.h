// VLStatusItemView: one entry of a status view (a row of a list or a cell of
// a grid) with an icon, a title, an optional second line, an optional push
// button and a status (a status picture, a spinning indicator over the icon
// or a glowing coloured dot), which can be selected, double-clicked and
// disabled. A status view copies a prototype entry and has a prepare-item
// handler fill each copy from one content object.
//
//   auto* prototype = new VLStatusItemView;
//   prototype->setImagePosition(VLStatusItemView::kImageAbove);
//   prototype->setControlSize(0);                    // 192 by 148 at least, 128-point icons
//   statusView->setItemPrototype(prototype);
//
// VLStatusItemImageView is the icon inside every entry: it draws its picture
// through one offscreen image kept between drawings, and the activity dot.
//
// Geometry follows the drawings' numbers in logical pixels, with y growing
// downward. Titles are drawn as plain text. Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QPainterPath>
#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <limits>
#include <memory>

#include "platform/qt/attributed_string.h"

class QPushButton;
class QVariantAnimation;

// The status codes of entries.
enum VLStatusItemStatus : unsigned {
    VLStatusItemStatusNone = 0,
    VLStatusItemStatusInfo = 1,
    VLStatusItemStatusSuccess = 2,
    VLStatusItemStatusWarning = 3,
    VLStatusItemStatusError = 4,
    VLStatusItemStatusBusy = 5,
    VLStatusItemStatusActive = 6,
    VLStatusItemStatusWaiting = 7,
};

// The spinning indicator shown over the icon of a busy entry.
class VLStatusSpinner : public QWidget {
public:
    explicit VLStatusSpinner(bool small, QWidget* parent = nullptr);
    bool isAnimating() const;
    double angle() const { return angle_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVariantAnimation* animation_;
    double angle_ = 0;
    bool small_;
};

class VLStatusItemImageView : public QWidget {
public:
    explicit VLStatusItemImageView(QWidget* parent = nullptr);

    const QImage& image() const { return image_; }
    void setImage(const QImage& image);
    bool showActivityIndicator() const { return showIndicator_; }
    void setShowActivityIndicator(bool show);
    const QColor& activityIndicatorColor() const { return indicatorColor_; }
    void setActivityIndicatorColor(const QColor& colour);
    // The drawing surface kept between drawings (device pixels), and how
    // often one was made.
    const QImage& offscreenBitmap() const { return bitmap_; }
    int bitmapsMade() const { return bitmapsMade_; }
    // The dot's disc and its highlight, in this view's coordinates.
    QRectF indicatorRect() const;
    QRectF highlightRect() const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void drawBitmap();
    QImage image_;
    QImage bitmap_;
    double bitmapScale_ = 0;
    int bitmapsMade_ = 0;
    bool bitmapDirty_ = true;
    bool showIndicator_ = false;
    QColor indicatorColor_;
    QImage glow_; // the dot's bloom, made once per colour
};

class VLStatusItemView : public QWidget {
public:
    using Action = std::function<void(VLStatusItemView*)>;
    static constexpr unsigned kImageLeft = 2;
    static constexpr unsigned kImageAbove = 5;

    explicit VLStatusItemView(QWidget* parent = nullptr);
    ~VLStatusItemView() override;
    // A prototype made the way a view controller is: a 100 by 200 frame.
    static VLStatusItemView* initWithNibName();
    // The item view itself (where a view controller's view is asked for).
    QWidget* view() { return this; }

    VLStatusItemImageView* imageView() const { return imageView_; }
    ns::AttributedLabel* textField() const { return textField_; }
    ns::AttributedLabel* secondaryTextField() const { return secondaryTextField_; }

    // Title.
    const ns::AttributedString& attributedStringValue() const;
    void setAttributedStringValue(const ns::AttributedString& value);
    QString stringValue() const;
    // Plain text in the current theme's foreground colour; a null string
    // clears the title.
    void setStringValue(const QString& text);
    ns::AttributedString secondaryAttributedStringValue() const;
    // An empty value removes the second line.
    void setSecondaryAttributedStringValue(const ns::AttributedString& value);
    void clearSecondaryAttributedStringValue();

    // Icon.
    QImage image() const;
    void setImage(const QImage& image);
    bool hasCustomImage() const { return customImage_; }
    unsigned imageSize() const;
    void setImageSize(unsigned size);
    unsigned imagePosition() const { return imagePosition_; }
    void setImagePosition(unsigned position) { imagePosition_ = position; }
    unsigned imageAlignment() const { return imageAlignment_; }
    void setImageAlignment(unsigned alignment) { imageAlignment_ = alignment; }

    // Sizes.
    unsigned controlSize() const { return controlSize_; }
    void setControlSize(unsigned size);
    QSizeF minimumSize() const { return minimumSize_; }
    void setMinimumSize(const QSizeF& size) { minimumSize_ = size; }
    QSizeF maximumSize() const { return maximumSize_; }
    void setMaximumSize(const QSizeF& size) { maximumSize_ = size; }
    double suggestedHeight();
    bool collectionLayoutBehavior() const { return collectionLayout_; }
    void setCollectionLayoutBehavior(bool on) { collectionLayout_ = on; }
    bool dynamicHeight() const { return dynamicHeight_; }
    void setDynamicHeight(bool on) { dynamicHeight_ = on; }
    double calculatedHeight() const { return calculatedHeight_; }
    void setCalculatedHeight(double height) { calculatedHeight_ = height; }

    // State.
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled);
    unsigned status() const { return status_; }
    void setStatus(unsigned status);
    void setImageUsingStatus();
    // How often the status display was refreshed.
    int statusRefreshes() const { return statusRefreshes_; }
    VLStatusSpinner* spinner() const;
    bool isSelected() const { return selected_; }
    void setSelected(bool selected);
    // The colour the selection is drawn in now (the window's key state
    // decides which).
    QColor selectionColor() const;

    // Button and actions.
    QPushButton* buttonView() const { return button_; }
    void setButtonView(QPushButton* button);
    QString buttonTitle() const;
    // A null title hides the button.
    void setButtonTitle(const QString& title);
    bool buttonViewFloats() const { return buttonFloats_; }
    void setButtonViewFloats(bool floats) { buttonFloats_ = floats; }
    static QPushButton* defaultButtonView();
    const Action& action() const { return action_; }
    void setAction(Action action) { action_ = std::move(action); }
    const Action& doubleAction() const { return doubleAction_; }
    void setDoubleAction(Action action) { doubleAction_ = std::move(action); }
    const Action& buttonAction() const { return buttonAction_; }
    void setButtonAction(Action action) { buttonAction_ = std::move(action); }
    void performAction();
    void performDoubleAction();
    void buttonClicked();

    // Layout.
    void doLayout();
    void doDynamicLayout(const QRectF& rect);

    // A new entry of the same class with the receiver's frame and settings
    // (not its title, icon, status or states).
    virtual VLStatusItemView* copy() const;
    void prepareForReuse();

    // The colours of the activity dot.
    static const QColor& activeColor();
    static const QColor& waitColor();

protected:
    // An empty entry of the receiver's class (what copy fills).
    virtual VLStatusItemView* makeEmpty() const { return new VLStatusItemView; }
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void initSubviews();
    void placeSpinner();
    QPainterPath outlinePath() const;

    VLStatusItemImageView* imageView_ = nullptr;
    ns::AttributedLabel* textField_ = nullptr;
    ns::AttributedLabel* secondaryTextField_ = nullptr;
    QPushButton* button_ = nullptr;
    unsigned imagePosition_ = kImageLeft;
    unsigned imageAlignment_ = 0;
    unsigned controlSize_ = 0;
    unsigned imageSize_ = 0;
    unsigned status_ = 0;
    QSizeF minimumSize_{192, 148};
    QSizeF maximumSize_{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()};
    bool collectionLayout_ = true;
    bool enabled_ = true;
    bool dynamicHeight_ = false;
    double calculatedHeight_ = 0;
    bool buttonFloats_ = false;
    bool selected_ = false;
    bool customImage_ = false;
    bool layoutSuspended_ = false;
    bool layoutScheduled_ = false;
    std::unique_ptr<ns::AttributedLabel> spareSecondary_;
    int statusRefreshes_ = 0;
    Action action_;
    Action doubleAction_;
    Action buttonAction_;
};

// Whether view should draw as inactive: its window shows a sheet and the
// view lies in the window's toolbar, or its window is not the active one.
bool VLViewIsInactive(const QWidget* view);
