/*
 * Shows one entry of a status view: an icon, a text, an optional second line and button, and a
 * spinner or coloured dot for its status. Setters store their value, and those that move a part
 * call doLayout, which places the icon above or beside the text or hands over to doDynamicLayout
 * for a centred column. setStatus leads to setImageUsingStatus, which respects a picture set by
 * the caller. Selecting the entry and clicking its button run stored actions with the view as
 * argument. For recycling, prepareForReuse empties the view with layout suspended, then schedules
 * one layout.
 */
#include "app/presentation/status_item_view.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFontMetricsF>
#include <QIcon>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QTimer>
#include <QToolBar>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>
#include <map>

#include "appframework/gui/gui_application.h"
#include "platform/qt/animation.h"
#include "uikit/extensions.h"
#include "uikit/image_manager.h"
#include "uikit/theme.h"

namespace {

struct ControlSizeDefaults {
    QSizeF minimum;
    unsigned icon;
};

// Gives the least size of an entry and the side of its square icon. Any size above 2 shares the
// minimum of size 2 but has a 128 icon.
ControlSizeDefaults defaultsFor(unsigned controlSize)
{
    switch (controlSize) {
    case 0:
        return {{192, 148}, 128};
    case 1:
        return {{128, 74}, 64};
    case 2:
        return {{96, 40}, 32};
    default:
        return {{96, 40}, 128};
    }
}

// Counts line breaks plus one, so an empty text is 1 line and "a\nb" is 2. Lines made by word
// wrapping are not counted.
int lineCount(const QString& text) { return static_cast<int>(text.split(QLatin1Char('\n')).size()); }

// The picture of a status code: the bundle's image of that name, else the
// desktop's icon of that meaning, else Qt's own.
QImage statusImage(unsigned code)
{
    const char* name = nullptr;
    const char* freedesktop = nullptr;
    QStyle::StandardPixmap fallback = QStyle::SP_MessageBoxInformation;
    switch (code) {
    case VLStatusItemStatusInfo:
        freedesktop = "dialog-information";
        fallback = QStyle::SP_MessageBoxInformation;
        break;
    case VLStatusItemStatusSuccess:
        name = "success";
        freedesktop = "emblem-ok";
        fallback = QStyle::SP_DialogApplyButton;
        break;
    case VLStatusItemStatusWarning:
        name = "warning";
        freedesktop = "dialog-warning";
        fallback = QStyle::SP_MessageBoxWarning;
        break;
    case VLStatusItemStatusError:
        name = "error";
        freedesktop = "dialog-error";
        fallback = QStyle::SP_MessageBoxCritical;
        break;
    default:
        // A code without a picture gives a null image, which clears the icon when
        // setImageUsingStatus passes it on.
        return {};
    }
    // The information status has no bundled name and goes straight to the desktop's icon.
    if (name) {
        const QImage image = VLImageManager::imageWithResourceNamed(name);
        if (!image.isNull()) return image;
    }
    // QIcon may give a pixmap smaller than the 128 asked for; drawBitmap stretches whatever comes
    // to the size of the view.
    const QIcon icon = QIcon::fromTheme(QString::fromLatin1(freedesktop), QApplication::style()->standardIcon(fallback));
    return icon.pixmap(128, 128).toImage();
}

} // namespace

// --- spinner -----------------------------------------------------------------------

VLStatusSpinner::VLStatusSpinner(bool small, QWidget* parent)
    : QWidget(parent), animation_(new QVariantAnimation(this)), small_(small)
{
    setObjectName(QStringLiteral("statusSpinner"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
    animation_->setStartValue(0.0);
    // 360 degrees looks the same as 0, so the endless loop has no visible jump.
    animation_->setEndValue(360.0);
    animation_->setDuration(ns::animationDuration(1.0));
    animation_->setLoopCount(-1);
    QObject::connect(animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& v) {
        angle_ = v.toDouble();
        update();
    });
    // With a duration of 0 the animation is not started and the spinner stays still at its first
    // angle.
    if (animation_->duration() > 0) animation_->start();
}

bool VLStatusSpinner::isAnimating() const
{
    // A spinner with a duration of 0 never runs but still counts as animating, so the answer does
    // not depend on whether animations are on.
    return animation_->state() == QAbstractAnimation::Running || animation_->duration() == 0;
}

void VLStatusSpinner::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The drawing is centred in the widget whatever its size. placeSpinner gives 32 by 32 in both
    // cases, so the small spinner has free space around it.
    const double side = small_ ? 16 : 32;
    painter.translate(width() / 2.0, height() / 2.0);
    painter.rotate(angle_);
    const QColor base = palette().color(QPalette::WindowText);
    // Twelve spokes, 30 degrees apart, fade from alpha 0.15 for the first to 1 for the last, which
    // makes the tail. At a side of 32 each runs from 8 to 14.4 from the centre.
    for (int i = 0; i < 12; ++i) {
        QColor c = base;
        c.setAlphaF(0.15f + 0.85f * static_cast<float>(i) / 11.0f);
        painter.setPen(QPen(c, side / 12, Qt::SolidLine, Qt::RoundCap));
        painter.drawLine(QPointF(0, -side * 0.25), QPointF(0, -side * 0.45));
        painter.rotate(30);
    }
}

// --- image view -----------------------------------------------------------------------

VLStatusItemImageView::VLStatusItemImageView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("imageView"));
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void VLStatusItemImageView::setImage(const QImage& image)
{
    image_ = image;
    // The cached bitmap may still have the right size, so without this flag drawBitmap would keep
    // showing the old picture.
    bitmapDirty_ = true;
    update();
}

void VLStatusItemImageView::setShowActivityIndicator(bool show)
{
    showIndicator_ = show;
    update();
}

void VLStatusItemImageView::setActivityIndicatorColor(const QColor& colour)
{
    if (colour == indicatorColor_) return;
    indicatorColor_ = colour;
    // The bloom is tinted with the old colour; the next paint finds or makes one for the new
    // colour.
    glow_ = QImage();
    update();
}

// A 128 by 128 view has its disc from 90 to 124 both ways.
QRectF VLStatusItemImageView::indicatorRect() const
{
    // Right edge 4 in from the view's, bottom edge 4 up from its bottom.
    return QRectF(width() - 4 - 34, height() - 4 - 34, 34, 34);
}

QRectF VLStatusItemImageView::highlightRect() const
{
    // Centred across the disc, its bottom edge on the disc's middle.
    const QRectF disc = indicatorRect();
    return QRectF(disc.center().x() - 15, disc.center().y() - 15, 30, 15);
}

// Keeps the picture scaled to device pixels, so that a repaint need not scale it again. The bitmap
// is square with its side taken from the width: 33 wide at a scale of 1.25 is 41.25, rounded up to
// 42.
void VLStatusItemImageView::drawBitmap()
{
    const double scale = devicePixelRatioF();
    QSizeF drawing = size();
    if (scale > 1) drawing *= scale;
    const int side = static_cast<int>(std::ceil(drawing.width()));
    if (side <= 0) return;
    // A change of size or scale makes a new bitmap and marks it dirty, as the new one has nothing
    // in it yet.
    if (bitmap_.isNull() || bitmap_.width() != side || scale != bitmapScale_) {
        bitmap_ = QImage(side, side, QImage::Format_ARGB32_Premultiplied);
        bitmapScale_ = scale;
        ++bitmapsMade_;
        bitmapDirty_ = true;
    }
    if (!bitmapDirty_) return; // the picture in it is still the one to show
    bitmapDirty_ = false;
    bitmap_.fill(Qt::transparent); // what an earlier drawing left is cleared
    QPainter painter(&bitmap_);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The image fills the whole view, so one that is not square is stretched.
    painter.drawImage(QRectF(QPointF(0, 0), drawing), image_);
}

void VLStatusItemImageView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (!image_.isNull()) {
        drawBitmap();
        QImage shown = bitmap_;
        // Set on a copy, because drawBitmap paints into bitmap_ in device pixels; a ratio on
        // bitmap_ itself would scale those coordinates a second time.
        shown.setDevicePixelRatio(std::max(1.0, bitmapScale_));
        painter.drawImage(QPointF(0, 0), shown);
    }
    if (showIndicator_ && indicatorColor_.isValid()) {
        const QRectF disc = indicatorRect();
        const QRectF shape = disc.adjusted(2, 2, -2, -2);
        // The bloom: a blurred copy of the disc under it.
        // One bloom per colour for the whole process.
        static std::map<QRgb, QImage> blooms;
        // The bloom is looked for in this view first, then in the shared map, and is computed only
        // if both lack it.
        if (glow_.isNull()) {
            if (const auto it = blooms.find(indicatorColor_.rgba()); it != blooms.end()) glow_ = it->second;
        }
        if (glow_.isNull()) {
            // 46 is the 34 of the disc plus 6 on each side for the blur to spread into. The
            // ellipse starts at 8, that margin plus the 2 by which the drawn shape is inset, so
            // the bloom lies exactly under it.
            QImage glow(46, 46, QImage::Format_ARGB32_Premultiplied);
            glow.fill(Qt::transparent);
            {
                QPainter g(&glow);
                g.setRenderHint(QPainter::Antialiasing);
                g.setPen(Qt::NoPen);
                g.setBrush(indicatorColor_);
                g.drawEllipse(QRectF(8, 8, 30, 30));
            }
            // A box blur of radius 3, twice.
            for (int pass = 0; pass < 2; ++pass) {
                // Each pass writes to a copy, so that every mean is taken from pixels not yet
                // blurred in that pass.
                QImage out = glow;
                for (int y = 0; y < glow.height(); ++y)
                    for (int x = 0; x < glow.width(); ++x) {
                        int r = 0, gg = 0, b = 0, a = 0, n = 0;
                        for (int dy = -3; dy <= 3; ++dy)
                            for (int dx = -3; dx <= 3; ++dx) {
                                const int sx = x + dx, sy = y + dy;
                                // Neighbours outside the image are left out of both sum and count,
                                // so the edges are not darkened. The pixel itself is always
                                // inside, so n is at least 1 and the division holds.
                                if (sx < 0 || sy < 0 || sx >= glow.width() || sy >= glow.height()) continue;
                                const QRgb p = glow.pixel(sx, sy);
                                r += qRed(p), gg += qGreen(p), b += qBlue(p), a += qAlpha(p), ++n;
                            }
                        out.setPixel(x, y, qRgba(r / n, gg / n, b / n, a / n));
                    }
                glow = out;
            }
            glow_ = glow;
            blooms[indicatorColor_.rgba()] = glow;
        }
        // Moved up and left by the 6 of margin, and painted before the disc so that it shows only
        // around it.
        painter.drawImage(disc.topLeft() - QPointF(6, 6), glow_);
        painter.setPen(QPen(Qt::white, 2));
        painter.setBrush(indicatorColor_);
        painter.drawEllipse(shape);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor::fromRgbF(1, 1, 1, 0.333f));
        painter.drawEllipse(highlightRect());
    }
}

void VLStatusItemImageView::changeEvent(QEvent* event)
{
    // The bitmap was made for the scale of the old screen, so it is dropped and made again at the
    // next paint.
    if (event->type() == QEvent::ScreenChangeInternal) {
        bitmap_ = QImage();
        update();
    }
    QWidget::changeEvent(event);
}

// --- item view ---------------------------------------------------------------------

VLStatusItemView::VLStatusItemView(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("statusItemView"));
    initSubviews();
}

VLStatusItemView::~VLStatusItemView() = default;

VLStatusItemView* VLStatusItemView::initWithNibName()
{
    // Has no parent, so the caller owns it.
    auto* view = new VLStatusItemView;
    view->setGeometry(0, 0, 100, 200);
    return view;
}

void VLStatusItemView::initSubviews()
{
    const int s = static_cast<int>(imageSize());
    imageView_ = new VLStatusItemImageView(this);
    imageView_->setGeometry(4, 4, s, s);
    // The icon and the text both start hidden and are shown once they are given content.
    imageView_->hide();
    textField_ = new ns::AttributedLabel(this);
    textField_->setObjectName(QStringLiteral("textField"));
    textField_->setWordWrap(true);
    // Lets a press on the text reach the item view itself.
    textField_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The text begins after a margin of 4, the icon and a gap of 4, and ends 4 short of the right
    // edge: 200 wide with a 64 icon gives x 72 and width 124. The clamp keeps a narrow view from
    // asking for a negative size.
    textField_->setGeometry(s + 8, 4, std::max(0, width() - s - 12), std::max(0, height() - 8));
    textField_->hide();
}

const ns::AttributedString& VLStatusItemView::attributedStringValue() const { return textField_->attributedStringValue(); }

void VLStatusItemView::setAttributedStringValue(const ns::AttributedString& value)
{
    textField_->setAttributedStringValue(value);
    if (!value.string().isNull()) textField_->show();
    // With the icon above, the text's frame depends on the text, so it is placed again; in a
    // collection this is done only for text with a line break. Otherwise the frame stays until the
    // next layout.
    if (imagePosition_ == kImageAbove && (!collectionLayout_ || value.string().contains(QLatin1Char('\n'))))
        doLayout();
    setAccessibleName(value.string());
}

QString VLStatusItemView::stringValue() const { return textField_->stringValue(); }

void VLStatusItemView::setStringValue(const QString& text)
{
    // A null text becomes a null attributed string, while an empty one still shows the field.
    if (text.isNull()) {
        setAttributedStringValue(ns::AttributedString());
        return;
    }
    ns::TextAttributes a;
    if (const auto theme = KTUITheme::currentTheme()) a.foregroundColor = theme->foregroundColor();
    setAttributedStringValue(ns::AttributedString(text, a));
}

ns::AttributedString VLStatusItemView::secondaryAttributedStringValue() const
{
    return secondaryTextField_ ? secondaryTextField_->attributedStringValue() : ns::AttributedString();
}

void VLStatusItemView::setSecondaryAttributedStringValue(const ns::AttributedString& value)
{
    if (value.string().isNull()) {
        clearSecondaryAttributedStringValue();
        return;
    }
    // Takes back the label that prepareForReuse put aside instead of making a new one. Ownership
    // passes to the parent with release, and show is needed because setParent hides a widget.
    if (!secondaryTextField_ && spareSecondary_) {
        secondaryTextField_ = spareSecondary_.release();
        secondaryTextField_->setParent(this);
        secondaryTextField_->setGeometry(0, 0, 0, 0);
        secondaryTextField_->show();
    }
    if (!secondaryTextField_) {
        secondaryTextField_ = new ns::AttributedLabel(this);
        secondaryTextField_->setObjectName(QStringLiteral("secondaryTextField"));
        secondaryTextField_->setWordWrap(true);
        secondaryTextField_->setAttribute(Qt::WA_TransparentForMouseEvents);
        // Empty until a layout places it, and only doDynamicLayout does, so a second line takes up
        // room only with dynamic height.
        secondaryTextField_->setGeometry(0, 0, 0, 0);
        secondaryTextField_->show();
    }
    secondaryTextField_->setAttributedStringValue(value);
    setAccessibleDescription(value.string());
    doLayout();
}

void VLStatusItemView::clearSecondaryAttributedStringValue()
{
    if (secondaryTextField_) {
        delete secondaryTextField_;
        secondaryTextField_ = nullptr;
    }
    setAccessibleDescription(QString());
    // The remaining parts are placed again, as the block is now shorter by the second line and its
    // gap.
    doLayout();
}

QImage VLStatusItemView::image() const { return imageView_->image(); }

void VLStatusItemView::setImage(const QImage& image)
{
    // Remembers that the picture is the caller's, so that a status change leaves it alone. A null
    // image gives the icon back to the status.
    customImage_ = !image.isNull();
    if (!image.isNull()) imageView_->show();
    imageView_->setImage(image);
}

unsigned VLStatusItemView::imageSize() const
{
    // A size of one's own counts only with dynamic height and when it is not 0; otherwise the
    // control size decides.
    if (imageSize_ != 0 && dynamicHeight_) return imageSize_;
    return defaultsFor(controlSize_).icon;
}

void VLStatusItemView::setImageSize(unsigned size)
{
    imageSize_ = size;
    if (dynamicHeight_) doLayout();
}

void VLStatusItemView::setControlSize(unsigned size)
{
    controlSize_ = size;
    // Also replaces the minimum size that was in force. No layout is run here.
    minimumSize_ = defaultsFor(size).minimum;
}

double VLStatusItemView::suggestedHeight()
{
    if (dynamicHeight_) {
        // A height of 0 stands for not yet known, and the layout fills it in. While layout is
        // suspended it stays 0.
        if (!(calculatedHeight_ > 0)) doLayout();
        return calculatedHeight_;
    }
    if (imagePosition_ == kImageAbove && collectionLayout_) {
        const int n = lineCount(stringValue());
        // Each line counts 20, plus spacing of 24 for one line or 16 for more. Control size 1 with
        // its 64 icon gives 108 for one line and 120 for two, both above its minimum of 74.
        return std::max(minimumSize_.height(), 20.0 * n + (n < 2 ? 24 : 16) + imageSize());
    }
    // Zero means there is no suggestion for this kind of layout.
    return 0;
}

void VLStatusItemView::setEnabled(bool enabled)
{
    enabled_ = enabled;
    QWidget::setEnabled(enabled); // the labels draw in the disabled colours
    // A disabled entry can't stay selected. Deselecting runs no action.
    if (!enabled && selected_) setSelected(false);
    update();
}

void VLStatusItemView::setStatus(unsigned status)
{
    // The same status again does nothing, so the picture is not fetched twice. prepareForReuse
    // needs the refresh in any case and writes status_ itself.
    if (status == status_) return;
    status_ = status;
    setImageUsingStatus();
}

// The spinner is looked up among the icon's children rather than kept in a member, so there is no
// pointer to go stale when it is deleted.
VLStatusSpinner* VLStatusItemView::spinner() const { return imageView_->findChild<VLStatusSpinner*>(); }

void VLStatusItemView::placeSpinner()
{
    VLStatusSpinner* spin = spinner();
    if (!spin) return;
    // 32 by 32, centred in the icon (each corner coordinate rounded).
    const QPointF c = QRectF(imageView_->rect()).center();
    // In a 128 icon this gives 48, 48; in a 32 icon the spinner covers it all.
    spin->setGeometry(static_cast<int>(std::lround(c.x() - 16)), static_cast<int>(std::lround(c.y() - 16)), 32, 32);
}

void VLStatusItemView::setImageUsingStatus()
{
    ++statusRefreshes_;
    // Busy returns early: the spinner lies over whatever picture the icon view holds, and a
    // spinner already there is kept so that it does not start over.
    if (status_ == VLStatusItemStatusBusy) {
        imageView_->show();
        if (!spinner()) {
            auto* spin = new VLStatusSpinner(controlSize_ == 2, imageView_);
            // A child made after its parent is on screen stays hidden until it is shown.
            spin->show();
            spin->raise();
            placeSpinner();
        }
        return;
    }
    // Any other status ends the spinner; deleting a null pointer is harmless when there was none.
    delete spinner();
    // The colour stays invalid for a status without a dot, and that alone switches the indicator
    // off below.
    QColor dot;
    if (status_ == VLStatusItemStatusActive) dot = activeColor();
    else if (status_ == VLStatusItemStatusWaiting) dot = waitColor();
    imageView_->setActivityIndicatorColor(dot);
    imageView_->setShowActivityIndicator(dot.isValid());
    if (!customImage_) {
        imageView_->show();
        // Goes to the image view directly; the setter of this class would mark the picture as the
        // caller's and block later status pictures.
        imageView_->setImage(statusImage(status_));
    }
    update();
}

void VLStatusItemView::setSelected(bool selected)
{
    // A request to select a disabled entry is treated as a request to deselect it.
    if (selected && !enabled_) selected = false;
    if (selected == selected_) return;
    selected_ = selected;
    update();
    // Run last, so the action sees the new state, and only on a change from unselected to
    // selected; selecting twice runs it once.
    if (selected) performAction();
}

QColor VLStatusItemView::selectionColor() const
{
    const bool key = isActiveWindow();
    if (const auto theme = KTUITheme::currentTheme()) {
        const QVariant v = theme->objectForKeyedSubscript(key ? "VL4UIContentSelectionColor"
                                                              : "VL4UIContentAlternateSelectionColor");
        // A theme value that is missing, of another type or not a valid colour falls through to
        // the palette's highlight.
        if (v.canConvert<QColor>() && v.value<QColor>().isValid()) return v.value<QColor>();
    }
    return palette().color(key ? QPalette::Active : QPalette::Inactive, QPalette::Highlight);
}

QPushButton* VLStatusItemView::defaultButtonView()
{
    // Made without a parent; setButtonView takes it over.
    auto* button = new QPushButton;
    button->setObjectName(QStringLiteral("buttonView"));
    button->setGeometry(0, 0, 40, 20);
    button->setFont(KTSystemFontOfControlSize(KTControlSize::regular));
    return button;
}

void VLStatusItemView::setButtonView(QPushButton* button)
{
    // Setting the same button again has to stop here, or it would be scheduled for deletion while
    // still in use.
    if (button == button_) return;
    if (button_) {
        button_->hide();
        // Deleted later, because the call may come from the old button's own click.
        button_->deleteLater();
    }
    button_ = button;
    if (button) {
        button->setParent(this);
        QObject::connect(button, &QPushButton::clicked, this, [this] { buttonClicked(); });
        // A new button stays hidden and disabled until setButtonTitle gives it a title.
        button->setEnabled(false);
        button->hide();
        button->raise();
    }
}

QString VLStatusItemView::buttonTitle() const { return button_ ? button_->text() : QString(); }

void VLStatusItemView::setButtonTitle(const QString& title)
{
    if (!button_) return;
    // Only a null title hides the button; an empty one shows it blank.
    if (title.isNull()) {
        button_->setEnabled(false);
        button_->hide();
        return;
    }
    button_->setEnabled(true);
    button_->setText(title);
    button_->setAccessibleName(title);
    button_->show();
    // The visible button needs room, which the layout takes from the text.
    doLayout();
}

void VLStatusItemView::buttonClicked()
{
    if (buttonAction_) buttonAction_(this);
}

void VLStatusItemView::performAction()
{
    if (action_) action_(this);
}

void VLStatusItemView::performDoubleAction()
{
    if (doubleAction_) doubleAction_(this);
}

void VLStatusItemView::doLayout()
{
    if (layoutSuspended_) return;
    // The maximum width may be infinite, in which case the view's own width is used.
    const double w = std::min(static_cast<double>(width()), maximumSize_.width());
    const double h = height();
    const int s = static_cast<int>(imageSize());
    if (dynamicHeight_) {
        doDynamicLayout(QRectF(0, 0, w, h));
        return;
    }
    const int W = static_cast<int>(w);
    const int H = static_cast<int>(h);
    // A starting frame for both arrangements: the icon keeps its x, and the text takes the room to
    // its right. The branches below correct it.
    imageView_->setGeometry(imageView_->x(), 4, s, s);
    textField_->setGeometry(s + 8, 4, std::max(0, W - s - 12), std::max(0, H - 8));
    if (imagePosition_ == kImageAbove) {
        const QSizeF fitted = textField_->textSizeForWidth(0);
        const double fw = std::ceil(fitted.width());
        const double fh = std::ceil(fitted.height());
        const double iw = imageView_->width();
        const double ih = imageView_->height();
        // The most height the text may have: 20 a line in a collection, otherwise what the icon
        // and a margin of 8 leave. A height of 200 with a 128 icon leaves 64.
        const double m = collectionLayout_ ? 20.0 * lineCount(stringValue()) : H - 8 - ih;
        double tw = std::min(fw, static_cast<double>(W - 8));
        double th = 0;
        // Text that needs the whole room or more is held to m. Shorter text gets its height plus
        // 4: in a collection with one line, a fitted height of 15 gives 19 and one of 22 gives 20.
        // Outside a collection the text is measured again at the width it really gets, as wrapping
        // can make it taller.
        if (m <= fh) th = m;
        else if (collectionLayout_) th = fh + 4;
        else th = std::min(m, 4 + std::ceil(textField_->textSizeForWidth(tw).height()));
        // The icon's top at 8, its height, and a gap of 8.
        const double ty = 16 + ih;
        double tx = 0;
        const auto alignment = attributedStringValue().attributesAtIndex(0).alignment;
        // Text centred by its own attribute gets the full width between the margins and centres
        // itself there; other text gets a field no wider than it needs, which is moved in instead.
        if (!stringValue().isEmpty() && alignment && (*alignment & Qt::AlignHCenter)) {
            tx = 4;
            tw = W - 8;
        } else {
            tx = std::ceil((W - 8 - tw) / 2);
        }
        textField_->setGeometry(static_cast<int>(tx), static_cast<int>(ty), static_cast<int>(tw),
                                static_cast<int>(th));
        textField_->setVerticallyCentered(false);
        imageView_->setGeometry(static_cast<int>(std::ceil((W - iw) / 2)), 8, static_cast<int>(iw),
                                static_cast<int>(ih));
    } else {
        const int ih = imageView_->height();
        // Any alignment other than 0 lines the icon up with the top of the text; 0 centres both in
        // the height. With a height of 41 and a 32 icon the top is 41 - 5 - 32 = 4, so the odd
        // pixel goes below.
        if (imageAlignment_ != 0) {
            textField_->setVerticallyCentered(false);
            imageView_->move(imageView_->x(), textField_->y());
        } else {
            imageView_->move(imageView_->x(), H - static_cast<int>(std::ceil((H - ih) / 2.0)) - ih);
            textField_->setVerticallyCentered(true);
        }
        // QRect's right is the last column inside, hence the 1 added to get the edge. The text is
        // held to 4 short of the row's right edge.
        if (std::isfinite(maximumSize_.width()) || textField_->geometry().right() + 1 > W)
            textField_->resize(std::max(0, W - 4 - textField_->x()), textField_->height());
    }
    imageView_->update();
    textField_->update();
    // The spinner is centred by the icon's size, so it is placed once the icon has its final
    // frame.
    placeSpinner();
    // isHidden is true only for a button hidden on purpose, so one in a view not yet on screen
    // still gets its place.
    if (!button_ || button_->isHidden()) {
        if (textField_->geometry().right() + 1 + 4 < W)
            textField_->resize(std::max(0, W - 4 - textField_->x()), textField_->height());
    } else {
        const QSize fitted = button_->sizeHint();
        // The button is as wide as its hint plus 16, but at most a quarter of the row: with W 400
        // and a hint of 70 it is 86 wide and starts at 310.
        const int bw = std::min(fitted.width() + 16, static_cast<int>(std::lround(W / 4.0)));
        const int bh = fitted.height();
        int bx = W - 4 - bw;
        const int by = 4;
        const int titleRight = textField_->geometry().right() + 1;
        // A floating button stays at the right edge and may cover the text. Otherwise they are
        // kept 8 apart: in the example above, text that ended at 396 is cut to end at 302, while
        // for short text the button moves left to follow it.
        if (!buttonFloats_) {
            if (titleRight + 8 > bx) textField_->resize(std::max(0, bx - 8 - textField_->x()), textField_->height());
            else bx = titleRight + 8;
        }
        button_->setGeometry(bx, by, bw, bh);
        button_->update();
    }
}

void VLStatusItemView::doDynamicLayout(const QRectF& r)
{
    // Margins of 4 at the sides and 14 above and below; the heights of the texts are measured at
    // the width that remains.
    const QRectF inner = r.adjusted(4, 14, -4, -14);
    const int s = static_cast<int>(imageSize());
    const double iconX = inner.x() + std::floor((inner.width() - s) / 2);
    double t = 0;
    const bool hasTitle = !stringValue().isEmpty();
    if (hasTitle) t = std::ceil(textField_->textSizeForWidth(inner.width()).height());
    const bool hasSecondary = secondaryTextField_ && !secondaryTextField_->stringValue().isEmpty();
    double u = 0;
    if (hasSecondary) u = std::ceil(secondaryTextField_->textSizeForWidth(inner.width()).height());
    // The height of the column: a 64 icon, the gap of 4 and an 18 title make 86; a second line of
    // 15 with its own gap makes 105.
    double k = s + 4 + t;
    if (hasSecondary) k += u + 4;
    // Centred in the inner rectangle, the odd point going below.
    const double blockTop = inner.bottom() - std::floor((inner.height() - k) / 2) - k;
    imageView_->setGeometry(static_cast<int>(iconX), static_cast<int>(blockTop), s, s);
    const double titleTop = blockTop + s + 4;
    // Without a title the field shrinks to nothing, so that text from an earlier layout takes no
    // room.
    if (hasTitle)
        textField_->setGeometry(static_cast<int>(inner.x()), static_cast<int>(titleTop),
                                static_cast<int>(inner.width()), static_cast<int>(t));
    else textField_->setGeometry(0, static_cast<int>(titleTop), 0, 0);
    textField_->setVerticallyCentered(false);
    imageView_->update();
    textField_->update();
    if (hasSecondary) {
        secondaryTextField_->setGeometry(static_cast<int>(inner.x()), static_cast<int>(titleTop + t + 4),
                                         static_cast<int>(inner.width()), static_cast<int>(u));
        secondaryTextField_->update();
    }
    // Adds back the two margins of 14, so a column of 86 suggests 114. A view given exactly that
    // height has its icon at y 14, with nothing left over to share out.
    calculatedHeight_ = k + 28;
    placeSpinner();
}

// Copies the settings, actions, second line and button, but not the main text, the picture, the
// status or the selection. The caller owns the result.
VLStatusItemView* VLStatusItemView::copy() const
{
    VLStatusItemView* view = makeEmpty();
    view->setGeometry(geometry());
    view->setSizePolicy(sizePolicy());
    view->setAction(action_);
    view->setDoubleAction(doubleAction_);
    view->setButtonAction(buttonAction_);
    view->setMinimumSize(minimumSize_);
    view->setMaximumSize(maximumSize_);
    view->setCollectionLayoutBehavior(collectionLayout_);
    view->setControlSize(controlSize_);
    view->setImagePosition(imagePosition_);
    view->setImageAlignment(imageAlignment_);
    view->imageSize_ = imageSize_;
    view->setDynamicHeight(dynamicHeight_);
    if (secondaryTextField_) view->setSecondaryAttributedStringValue(secondaryTextField_->attributedStringValue());
    // The layout run by the second line may have stored a height; zero makes the copy work out its
    // own when asked.
    view->setCalculatedHeight(0);
    if (button_) {
        // A widget can have only one parent, so the copy gets a new button that looks the same.
        // setButtonView leaves it hidden until a title is set.
        QPushButton* button = defaultButtonView();
        button->setObjectName(button_->objectName());
        button->setFont(button_->font());
        button->setGeometry(button_->geometry());
        button->setToolTip(button_->toolTip());
        button->setText(button_->text());
        view->setButtonView(button);
    }
    view->setButtonViewFloats(buttonFloats_);
    return view;
}

void VLStatusItemView::prepareForReuse()
{
    // The button and the second line leave the view; the spinner lives in
    // the image view and goes with the status refresh below.
    const QObjectList children = this->children();
    for (QObject* child : children) {
        auto* w = qobject_cast<QWidget*>(child);
        if (!w || w == imageView_ || w == textField_) continue;
        w->hide();
        w->setParent(nullptr); // out of the view at once
        if (w == secondaryTextField_) {
            // Kept aside for the next second line.
            secondaryTextField_ = nullptr;
            // With no parent any more, the label now belongs to this pointer, which deletes it if
            // it is not used again.
            spareSecondary_.reset(static_cast<ns::AttributedLabel*>(w));
            continue;
        }
        if (w == button_) button_ = nullptr;
        w->deleteLater(); // a button may be inside its own click
    }
    update();
    // Several of the setters below would run a layout each, on a view that is half emptied.
    layoutSuspended_ = true;
    setEnabled(true);
    setSelected(false);
    setButtonTitle(QString());
    setAttributedStringValue(ns::AttributedString());
    setAccessibleDescription(QString());
    // Written directly, since setStatus would return early for a view that already has no status,
    // and the refresh has to run to remove dot and spinner.
    status_ = VLStatusItemStatusNone;
    setImageUsingStatus();
    calculatedHeight_ = 0;
    // After the refresh, which leaves a caller's picture alone; this clears it and returns the
    // icon to the status.
    setImage(QImage());
    layoutSuspended_ = false;
    // At most one layout is pending however often the view is recycled. It runs from the event
    // loop, after new content set in the same turn, and is dropped if the view is destroyed first.
    if (!layoutScheduled_) {
        layoutScheduled_ = true;
        QTimer::singleShot(0, this, [this] {
            layoutScheduled_ = false;
            doLayout();
        });
    }
}

QPainterPath VLStatusItemView::outlinePath() const
{
    QPainterPath path;
    if (status_ == VLStatusItemStatusWarning || status_ == VLStatusItemStatusError)
        path.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 5, 5);
    return path;
}

void VLStatusItemView::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPainterPath outline = outlinePath();
    if (!outline.isEmpty()) {
        const QColor c = status_ == VLStatusItemStatusWarning ? KTGUIApplication::warningTextColor()
                                                              : KTGUIApplication::errorTextColor();
        painter.setPen(QPen(c, 1));
        painter.drawPath(outline);
    }
    // The icon, texts and button are child widgets, which Qt paints after this view, so the fill
    // stays behind them.
    if (selected_) {
        const QColor selection = selectionColor();
        // From the top: white 0.75 to the selection colour made lighter.
        QLinearGradient g(0, 0, 0, height());
        g.setColorAt(0, QColor::fromRgbF(0.75f, 0.75f, 0.75f, 1.0f));
        g.setColorAt(1, NSColor::lighterBy(selection, 0.08));
        painter.fillRect(rect(), g);
        QColor line = selection;
        line.setAlphaF(0.5f);
        painter.fillRect(QRect(0, 0, width(), 1), line);
    }
}

void VLStatusItemView::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    doLayout();
}

void VLStatusItemView::changeEvent(QEvent* event)
{
    // The selection has one colour for the active window and another for an inactive one.
    if (event->type() == QEvent::ActivationChange && selected_) update();
    // Status pictures can come from the desktop theme or the style, so they are fetched again for
    // the new palette. A caller's picture and codes outside 1 to 4 are left alone.
    if (event->type() == QEvent::PaletteChange && !customImage_ && status_ != 0 && status_ < 5) setImageUsingStatus();
    QWidget::changeEvent(event);
}

const QColor& VLStatusItemView::activeColor()
{
    static const QColor colour = QColor::fromRgbF(166 / 255.0f, 10 / 255.0f, 10 / 255.0f, 1.0f);
    return colour;
}

const QColor& VLStatusItemView::waitColor()
{
    static const QColor colour = QColor::fromRgbF(220 / 255.0f, 180 / 255.0f, 20 / 255.0f, 1.0f);
    return colour;
}

// Tells whether a view should look inactive. A null view does, and so does any view in a window
// that is not active.
bool VLViewIsInactive(const QWidget* view)
{
    if (!view) return true;
    const QWidget* window = view->window();
    bool sheet = false;
    // Only dialogs that are direct children of the window count, and only while they are visible
    // and window modal.
    for (const QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        if (dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) sheet = true;
    bool inToolbar = false;
    // The walk starts at the view itself, so a toolbar passed in counts as being in one.
    for (const QWidget* w = view; w; w = w->parentWidget())
        if (qobject_cast<const QToolBar*>(w)) inToolbar = true;
    // Under such a dialog a toolbar's views are inactive even if the window still reports itself
    // active.
    if (sheet && inToolbar) return true;
    return !window->isActiveWindow();
}
