/*
 * Shows a warning with up to three buttons over a host widget and reports the tag of the button
 * chosen. The sheet is a child of the host's window, and present lays it over the host, slides the
 * panel in and filters the whole application's events so that the widgets behind it get no input.
 * A click or key ends in choose, which gives the answer once, slides the panel out and deletes the
 * sheet; destroying an unanswered sheet answers 0. runModal wraps the same path in a local event
 * loop. Titles can be set at any time before the answer, as each change lays out the button row
 * again.
 */
#include "app/views/confirm_sheet.h"

#include <QApplication>
#include <QEventLoop>
#include <QGraphicsOpacityEffect>
#include <QIcon>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QSequentialAnimationGroup>

#include <utility>

#include "app/views/alert_view.h"
#include "app/views/text_format.h"
#include "platform/qt/animation.h"
#include "platform/qt/attributed_string.h"
#include "uikit/image_manager.h"
#include "uikit/window_blur.h"

namespace {

// The panel and where its parts stand, from its top left corner.
constexpr int kPanelWidth = 600, kPanelHeight = 300;
// The text column ends at 152 + 416 = 568, the same right edge as kButtonRowRight.
constexpr int kTextLeft = 152, kTextWidth = 416;
constexpr QRect kIconFrame(32, 56, 96, 96);
constexpr QRect kTitleFrame(kTextLeft, 20, kTextWidth, 60);
constexpr QRect kWarningFrame(kTextLeft, 84, kTextWidth, 44);
constexpr QRect kDescriptionFrame(kTextLeft, 132, kTextWidth, 104);
constexpr int kButtonTop = 252, kButtonHeight = 30, kButtonRowRight = 568;

constexpr char kHudName[] = "alerthud";
constexpr char kHudShadowName[] = "alerthudshadow";
constexpr char kWarningIconName[] = "alertwarning";

// A clear picture of width x height points at twice the pixels.
QImage clearPicture(int width, int height)
{
    // For 600 x 300 points this makes 1200 x 600 pixels; with the ratio set, painters go on
    // working in points.
    QImage image(width * 2, height * 2, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(2);
    image.fill(Qt::transparent);
    return image;
}

// The pictures drawn when the bundle has none: a dark rounded heads-up
// panel, the shadow along its top, and a warning triangle.
QImage drawnHud()
{
    QImage image = clearPicture(kPanelWidth, kPanelHeight);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    // The inset of one point leaves room for the outline, which is drawn centred on this path.
    path.addRoundedRect(QRectF(1, 1, kPanelWidth - 2, kPanelHeight - 2), 18, 18);
    QLinearGradient fill(0, 0, 0, kPanelHeight);
    fill.setColorAt(0, QColor(48, 48, 52, 240));
    fill.setColorAt(1, QColor(22, 22, 26, 240));
    p.fillPath(path, fill);
    p.setPen(QPen(QColor(255, 255, 255, 60), 1));
    p.drawPath(path);
    return image;
}

QImage drawnHudShadow()
{
    QImage image = clearPicture(kPanelWidth, VLAlertView::kShadowHeight);
    QPainter p(&image);
    QLinearGradient shade(0, 0, 0, VLAlertView::kShadowHeight);
    shade.setColorAt(0, QColor(0, 0, 0, 110));
    shade.setColorAt(1, QColor(0, 0, 0, 0));
    // The inset equals the panel's corner radius of 18, so the strip runs from 18 to 582 and stays
    // clear of the rounded corners.
    p.fillRect(QRectF(18, 0, kPanelWidth - 36, VLAlertView::kShadowHeight), shade);
    return image;
}

QImage drawnWarningIcon()
{
    const QIcon themed = QIcon::fromTheme(QStringLiteral("dialog-warning"));
    if (!themed.isNull()) {
        const QImage image = themed.pixmap(QSize(kIconFrame.width(), kIconFrame.height()), 2.0).toImage();
        // A theme can have the icon and still give an empty picture, in which case the triangle
        // below is drawn.
        if (!image.isNull()) return image;
    }
    const int side = kIconFrame.width();
    QImage image = clearPicture(side, side);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath triangle;
    triangle.moveTo(side / 2.0, 6);
    triangle.lineTo(side - 4, side - 10);
    triangle.lineTo(4, side - 10);
    triangle.closeSubpath();
    p.setPen(QPen(QColor(120, 80, 0), 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(QColor(250, 196, 40));
    p.drawPath(triangle);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(40, 30, 10));
    // The exclamation mark: a bar from 30 to 64 and a dot from 68 to 78, above the triangle's base
    // at 86.
    p.drawRoundedRect(QRectF(side / 2.0 - 4, 30, 8, 34), 4, 4);
    p.drawEllipse(QPointF(side / 2.0, 73), 5, 5);
    return image;
}

void registerPictures()
{
    // The static's initializer runs once per process, so panelSize and every sheet can call this
    // without registering twice.
    static const bool registered = [] {
        VLImageManager::registerFallbackImage(kHudName, drawnHud);
        VLImageManager::registerFallbackImage(kHudShadowName, drawnHudShadow);
        VLImageManager::registerFallbackImage(kWarningIconName, drawnWarningIcon);
        return true;
    }();
    (void)registered;
}

ns::AttributedLabel* textField(QWidget* parent, const char* name, QRect frame, bool wrap)
{
    auto* field = new ns::AttributedLabel(parent);
    field->setObjectName(QString::fromLatin1(name));
    field->setGeometry(frame);
    field->setWordWrap(wrap);
    field->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    return field;
}

QPushButton* button(QWidget* parent, const char* name, long tag)
{
    auto* b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    b->setProperty("tag", static_cast<qlonglong>(tag));
    b->setAutoDefault(false);
    // Only the right edge, top and height last; setTitleOfButton replaces the width of 80 with one
    // that fits the title.
    b->setGeometry(kButtonRowRight - 80, kButtonTop, 80, kButtonHeight);
    return b;
}

// Lists what a sheet keeps from the widgets behind it. Painting, timers and layout are not in it,
// so the covered window goes on drawing.
bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::Shortcut:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

} // namespace

QSize VLConfirmSheet::panelSize()
{
    // The drawn pictures must be registered before the size is asked for, or a bundle without the
    // picture would seem to have none at all.
    registerPictures();
    const QSize picture = VLAlertView::backgroundImageSize();
    return picture.isEmpty() ? QSize(kPanelWidth, kPanelHeight) : picture;
}

// The parent is the host's window, not the host, so the sheet can stand above the host's siblings
// too. It stays hidden until present.
VLConfirmSheet::VLConfirmSheet(QWidget* host) : QWidget(host ? host->window() : nullptr), host_(host)
{
    registerPictures();
    setObjectName(QStringLiteral("confirmSheet"));
    setAccessibleName(tr("Confirmation"));
    // Mouse events that the sheet leaves unhandled would otherwise pass on to the window under it.
    setAttribute(Qt::WA_NoMousePropagation);
    setFocusPolicy(Qt::StrongFocus);
    hide();

    content_ = new VLAlertView(this);
    content_->resize(panelSize());

    glow_ = new QLabel(content_);
    glow_->setObjectName(QStringLiteral("iconGlow"));
    icon_ = new QLabel(content_);
    icon_->setObjectName(QStringLiteral("iconView"));
    glow_->setAccessibleName(tr("Warning glow"));
    icon_->setAccessibleName(tr("Warning"));
    for (QLabel* picture : {glow_, icon_}) {
        picture->setGeometry(kIconFrame);
        picture->setAlignment(Qt::AlignCenter);
    }
    QImage warning = VLImageManager::imageWithResourceNamed(kWarningIconName);
    // Scaled to fit 192 x 192 pixels, which the ratio of 2 below turns into the 96 points of
    // kIconFrame.
    warning = warning.scaled(kIconFrame.size() * 2, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    warning.setDevicePixelRatio(2);
    icon_->setPixmap(QPixmap::fromImage(warning));
    glow_->setPixmap(QPixmap::fromImage(KTGaussianBlurredImage(warning, kGlowBlurRadius)));
    // The label takes ownership of the effect. present casts it back without a check, so the glow
    // must keep an effect of this type.
    auto* glowOpacity = new QGraphicsOpacityEffect(glow_);
    glowOpacity->setOpacity(0);
    glow_->setGraphicsEffect(glowOpacity);

    title_ = textField(content_, "titleText", kTitleFrame, false);
    warning_ = textField(content_, "warningText", kWarningFrame, true);
    description_ = textField(content_, "descriptionText", kDescriptionFrame, true);

    ok_ = button(content_, "okButton", kOKButtonTag);
    cancel_ = button(content_, "cancelButton", kCancelButtonTag);
    alternate_ = button(content_, "alternateButton", kAlternateButtonTag);
    alternate_->hide();
    for (QPushButton* b : {ok_, cancel_, alternate_}) {
        const long tag = b->property("tag").toLongLong();
        connect(b, &QPushButton::clicked, this, [this, tag] { choose(tag); });
    }
    // Cancel comes first because it anchors the row at the right; the continue button is then
    // placed against its left edge.
    setCancelButtonTitle(tr("Cancel"));
    setOKButtonTitle(tr("Continue"));
    setTitle(tr("Warning"));
    setWarningTitle(tr("The operation you are about to perform may cause data loss."));
}

VLConfirmSheet::~VLConfirmSheet()
{
    // After choose there is nothing left to do. Otherwise the sheet is going away unanswered, so
    // the filter and backdrop are removed and a waiting caller gets 0.
    if (done_) return;
    done_ = true;
    qApp->removeEventFilter(this);
    if (backdrop_) backdrop_->deleteLater();
    if (auto answered = std::move(answered_)) answered(0);
}

void VLConfirmSheet::setTitle(const QString& text)
{
    title_->setAttributedStringValue(TextFormat::attributedAlertTitle(text));
}

void VLConfirmSheet::setWarningTitle(const QString& text)
{
    warning_->setAttributedStringValue(TextFormat::attributedAlertWarning(text));
}

void VLConfirmSheet::setMessage(const QString& text)
{
    description_->setAttributedStringValue(TextFormat::attributedAlertDescription(text));
}

// Fits the button to its title while its right edge stays put, or stands kButtonGap left of
// relation, which must therefore be placed first. A button at 488 with width 80 has its edge at
// 568; with a new width of 90 it starts at 478. The edge is left plus width because QRect::right()
// would give 567.
void VLConfirmSheet::setTitleOfButton(QPushButton* button, const QString& title, QPushButton* relation)
{
    const QRect was = button->geometry();
    button->setText(title);
    const int width = button->sizeHint().width();
    const int right = relation ? relation->geometry().left() - kButtonGap : was.left() + was.width();
    button->setGeometry(right - width, was.top(), width, was.height());
}

void VLConfirmSheet::setOKButtonTitle(const QString& title)
{
    setTitleOfButton(ok_, title, cancel_);
    // isHidden tells whether the button itself was hidden. isVisible would be false for every
    // button until the sheet is shown.
    if (!alternate_->isHidden()) setTitleOfButton(alternate_, alternate_->text(), ok_);
}

void VLConfirmSheet::setCancelButtonTitle(const QString& title)
{
    setTitleOfButton(cancel_, title, nullptr);
    // A new width moves the left edge of this button, so the others are placed again from right to
    // left, with their titles unchanged.
    setOKButtonTitle(ok_->text());
}

void VLConfirmSheet::setAlternateButtonTitle(const std::optional<QString>& title)
{
    // No title hides the button; an empty string still shows it.
    alternate_->setHidden(!title);
    setTitleOfButton(alternate_, title.value_or(QString()), ok_);
}

// Centred at the top: a host 1000 wide and a panel of 600 give x = 200. In a host narrower than
// the panel x is 0, so the left side stays in view.
QPoint VLConfirmSheet::restingPosition() const
{
    const int spare = width() - content_->width();
    return {spare > 0 ? spare / 2 : 0, 0};
}

void VLConfirmSheet::layoutOverHost()
{
    if (!host_ || !parentWidget()) return;
    // The sheet's geometry is in the window's coordinates, so a host deeper in the window has its
    // origin mapped there.
    const QPoint origin = host_ == parentWidget() ? QPoint(0, 0) : host_->mapTo(parentWidget(), QPoint(0, 0));
    setGeometry(QRect(origin, host_->size()));
    // While a slide is set it moves the panel itself, and a move from here would make it jump.
    if (!slide_) content_->move(restingPosition());
}

void VLConfirmSheet::present(std::function<void(long tag)> answered)
{
    // A sheet is presented once; a later call returns without keeping its callback.
    if (shown_) return;
    shown_ = true;
    static unsigned long presented = 0;
    // Rises with each sheet presented, and isOutside compares it to tell which sheet is on top.
    order_ = ++presented;
    answered_ = std::move(answered);
    // Needed before restingPosition below, which depends on the sheet's width.
    layoutOverHost();
    if (QWidget* window = parentWidget()) {
        backdrop_ = NSWindow::gaussianBlurForWindow(window);
        KTFadeInBlur(backdrop_);
    }
    show();
    raise();
    // Installed on the application because the widgets to be blocked are not children of the
    // sheet.
    qApp->installEventFilter(this);
    ok_->setFocus(Qt::ActiveWindowFocusReason);

    const QPoint rest = restingPosition();
    // A duration of 0 means no animation, and the panel goes straight to its place.
    if (const int ms = ns::animationDuration(kSlideSeconds); ms > 0) {
        auto* slide = new QPropertyAnimation(content_, "pos", this);
        slide->setDuration(ms);
        slide->setStartValue(QPoint(rest.x(), -content_->height()));
        slide->setEndValue(rest);
        slide_ = slide;
        // Puts the panel just above the sheet, at y = -300 for a height of 300, so it is not seen
        // at rest before the slide starts.
        content_->move(rest.x(), -content_->height());
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        content_->move(rest);
    }

    auto* glowOpacity = static_cast<QGraphicsOpacityEffect*>(glow_->graphicsEffect());
    if (const int ms = ns::animationDuration(kGlowSeconds); ms > 0) {
        auto* cycle = new QSequentialAnimationGroup(this);
        auto* rise = new QPropertyAnimation(glowOpacity, "opacity", cycle);
        rise->setDuration(ms);
        rise->setStartValue(0.0);
        rise->setEndValue(kGlowPeak);
        rise->setEasingCurve(QEasingCurve::InOutQuad);
        auto* fall = new QPropertyAnimation(glowOpacity, "opacity", cycle);
        fall->setDuration(ms);
        fall->setStartValue(kGlowPeak);
        fall->setEndValue(0.0);
        fall->setEasingCurve(QEasingCurve::InOutQuad);
        cycle->addAnimation(rise);
        cycle->addAnimation(fall);
        // -1 repeats until stopped, which choose does.
        cycle->setLoopCount(-1);
        glowRise_ = rise;
        glowCycle_ = cycle;
        cycle->start();
    } else {
        glowOpacity->setOpacity(kGlowPeak); // a glow at rest
    }
}

long VLConfirmSheet::runModal()
{
    long tag = 0;
    QEventLoop loop;
    // The sheet can be deleted while the loop runs, so its members are touched afterwards only if
    // this pointer still holds.
    QPointer<VLConfirmSheet> self(this);
    loop_ = &loop;
    present([&tag, &loop](long chosen) {
        tag = chosen;
        loop.quit();
    });
    // An answer given inside present has already called quit, which has no effect on a loop not
    // yet started; entering it then would wait for good.
    if (self && !done_) loop.exec();
    if (self) loop_ = nullptr;
    return tag;
}

void VLConfirmSheet::choose(long tag)
{
    // The buttons remain on screen during the slide out, and this makes further clicks harmless to
    // the answer already given.
    if (done_) return;
    done_ = true;
    clicked_ = tag;
    // The widgets behind get their input back at once, not only when the panel has left.
    qApp->removeEventFilter(this);
    if (glowCycle_) glowCycle_->stop();
    if (backdrop_) KTFadeOutBlur(backdrop_);
    backdrop_ = nullptr;
    if (slide_) slide_->stop();
    if (const int ms = ns::animationDuration(kSlideSeconds); ms > 0) {
        auto* slide = new QPropertyAnimation(content_, "pos", this);
        slide->setDuration(ms);
        // Starts from where the panel is now, so an answer during the opening slide turns it
        // around smoothly. With a sheet 800 high it leaves at y = 800.
        slide->setStartValue(content_->pos());
        slide->setEndValue(QPoint(content_->x(), height()));
        slide_ = slide;
        connect(slide, &QPropertyAnimation::finished, this, [this] {
            hide();
            // The sheet deletes itself, so callers must not use a plain pointer to it after the
            // answer.
            deleteLater();
        });
        slide->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        hide();
        deleteLater();
    }
    // Called last and from a local, so the callback may destroy the sheet, and the destructor
    // finds no second answer to give.
    if (auto answered = std::move(answered_)) answered(tag);
}

// Decides whether an object's input is to be blocked. Objects that are not widgets, and widgets in
// other windows, are left alone.
bool VLConfirmSheet::isOutside(QObject* object) const
{
    auto* widget = qobject_cast<QWidget*>(object);
    if (!widget || !parentWidget() || widget->window() != parentWidget()->window()) return false;
    // A sheet shown later stands over this one: its widgets take their
    // input, and this sheet's own widgets take none until it is answered.
    for (QWidget* w = widget; w; w = w->parentWidget())
        if (auto* sheet = dynamic_cast<VLConfirmSheet*>(w)) return sheet != this && sheet->order_ < order_;
    return true;
}

bool VLConfirmSheet::eventFilter(QObject* watched, QEvent* event)
{
    if (done_) return false;
    // The host is only watched here; returning false lets it handle its own resize or move.
    if (watched == host_ && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        layoutOverHost();
        return false;
    }
    if (!isOutside(watched)) return false;
    if (event->type() == QEvent::FocusIn) {
        // The outside widget still gets its event, but the focus is taken back straight away.
        ok_->setFocus(Qt::OtherFocusReason); // keep the keyboard on the sheet
        return false;
    }
    if (isInput(event->type())) {
        // Accepted as well as stopped, so that Qt does not offer the event to the widget's
        // parents.
        event->accept();
        return true;
    }
    return false;
}

void VLConfirmSheet::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // click() goes through the clicked signal, so keys and mouse reach choose by the same path
        // and with the same tags.
        ok_->click();
        return;
    case Qt::Key_Escape:
        cancel_->click();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
