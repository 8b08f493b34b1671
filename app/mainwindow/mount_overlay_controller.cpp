/*
 * Lays a rounded panel over the host widget for each medium being mounted or unmounted, and lines
 * up several panels in a row. A "will mount" or "will unmount" notification creates a panel, and
 * the notification that ends the operation closes it. Three containers share the panels: overlays_
 * finds them by BSD name, panels_ holds each one's target and running move, and showing_ is the
 * row from left to right. Every widget in showing_ must also be in panels_, because the row code
 * uses the lookup's result unchecked. New places are worked out from targets, not current
 * positions, so changes during an animation still add up.
 */
#include "app/mainwindow/mount_overlay_controller.h"

#include <QApplication>
#include <QEvent>
#include <QFont>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPropertyAnimation>

#include <algorithm>

#include "app/mainwindow/mount_overlay_layout.h"
#include "media/media.h"
#include "media/media_notifications.h"
#include "platform/qt/animation.h"
#include "platform/qt/appearance.h"
#include "tasks/task_text.h"
#include "tasks/gui/media_icons.h"
#include "uikit/image_manager.h"

namespace {

constexpr int kSide = VLMountOverlayController::kPanelSide;

// The badges drawn when the bundle has no picture of that name: a white
// disc with an arrow into (mount) or out of (unmount) a tray.
QImage drawnOverlayBadge(bool mount)
{
    // Twice the side of the 32-point label that shows it, so the badge keeps its detail on a
    // screen with two pixels to the point.
    const int side = 64;
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 230));
    p.drawEllipse(QRectF(2, 2, side - 4, side - 4));
    p.setBrush(QColor(40, 40, 40));
    QPolygonF arrow;
    // With y growing downwards, the mount arrow has its tip at (32, 44), just above the tray at
    // 47, and the unmount arrow has its tip at (32, 12).
    if (mount)
        arrow << QPointF(32, 44) << QPointF(18, 28) << QPointF(27, 28) << QPointF(27, 14) << QPointF(37, 14)
              << QPointF(37, 28) << QPointF(46, 28);
    else
        arrow << QPointF(32, 12) << QPointF(46, 28) << QPointF(37, 28) << QPointF(37, 40) << QPointF(27, 40)
              << QPointF(27, 28) << QPointF(18, 28);
    p.drawPolygon(arrow);
    p.drawRect(QRectF(18, 47, 28, 5));
    return image;
}

// The drawn badge is registered only when the first lookup finds nothing, so a picture from the
// bundle wins. The closure takes mount by value because it can run after this function has
// returned.
QImage overlayBadge(const char* name, bool mount)
{
    if (VLImageManager::imageWithResourceNamed(name).isNull())
        VLImageManager::registerNamedImage(name, [mount] { return drawnOverlayBadge(mount); });
    return VLImageManager::imageWithResourceNamed(name);
}

}  // namespace

// Both settings keep the corners outside the rounded shape clear, as the paint event fills only
// that shape.
VLOverlayView::VLOverlayView(QWidget* parent) : QWidget(parent)
{
    setAttribute(Qt::WA_TranslucentBackground);
    setAutoFillBackground(false);
}

// Two layers: black at 38 percent in either appearance, then a sheen at 10 percent opacity. The
// sheen runs from white to black in the light appearance and from mid grey to dark grey in the
// dark one.
void VLOverlayView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), 25, 25);
    p.fillPath(path, QColor::fromRgbF(0, 0, 0, 0.38f));
    const bool dark = KTIsDarkMode();
    const float top = dark ? 0.5f : 1.0f, bottom = dark ? 0.1f : 0.0f;
    QLinearGradient gradient(rect().topLeft(), rect().bottomLeft());  // downwards
    gradient.setColorAt(0, QColor::fromRgbF(top, top, top, 0.1f));
    gradient.setColorAt(1, QColor::fromRgbF(bottom, bottom, bottom, 0.1f));
    p.fillPath(path, gradient);
}

// The appearance is read on each paint, so a repaint is enough to follow a switch between light
// and dark.
void VLOverlayView::changeEvent(QEvent* event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ApplicationPaletteChange)
        update();
    QWidget::changeEvent(event);
}

// A null host is allowed: no event filter is installed, and createWindowWithMedia then makes no
// panels.
VLMountOverlayController::VLMountOverlayController(QWidget* host, ns::NotificationCenter& center)
    : host_(host), center_(center)
{
    mountBadge_ = overlayBadge("mount", true);
    unmountBadge_ = overlayBadge("unmount", false);
    if (host_)
        host_->installEventFilter(this);
    for (const char* name : {kKTMediaNotificationApplicationWillMount, kKTMediaNotificationApplicationWillUnmount})
        tokens_.push_back(
            center_.addObserver(name, nullptr, nullptr, [this](const ns::Notification& n) { displayOverlay(n); }));
    for (const char* name : {kKTMediaNotificationMounted, kKTMediaNotificationUnmounted,
                             kKTMediaNotificationOpFailure, kKTMediaNotificationDisappeared})
        tokens_.push_back(
            center_.addObserver(name, nullptr, nullptr, [this](const ns::Notification& n) { closeOverlay(n); }));
}

// The observers capture this, so they go first. The panels are children of the host's window and
// not of the controller, so they would stay on screen without closeAll.
VLMountOverlayController::~VLMountOverlayController()
{
    for (auto& token : tokens_)
        center_.removeObserver(token);
    closeAll();
}

// One panel per BSD name: a repeated announcement for a medium that already has one is ignored, as
// is a medium with suppressed UI.
void VLMountOverlayController::displayOverlay(const ns::Notification& n)
{
    auto media = n.objectAs<KTMedia>();
    if (!media || media->suppressedUI() || overlays_.count(media->bsdName()))
        return;
    createWindowWithMedia(media, n.name() == kKTMediaNotificationApplicationWillMount ? Mount : Unmount);
}

// Does not ask which operation has ended, so a failure or a vanished medium takes the panel away
// just as success does.
void VLMountOverlayController::closeOverlay(const ns::Notification& n)
{
    if (auto media = n.objectAs<KTMedia>())
        closeWindowForMedia(media);
}

// Panels belong to the host's top-level window, so all their positions are in that window's
// coordinates.
QWidget* VLMountOverlayController::panelParent() const { return host_ ? host_->window() : nullptr; }

// The host's top left corner in the panels' coordinates, which is zero when the host is itself the
// window.
QPoint VLMountOverlayController::hostOrigin() const
{
    QWidget* parent = panelParent();
    return parent == host_ ? QPoint(0, 0) : host_->mapTo(parent, QPoint(0, 0));
}

// In a host smaller than a panel the offsets turn negative, and the panel sticks out about equally
// on both sides. The host must not be null.
QPoint VLMountOverlayController::centredPosition() const
{
    return hostOrigin() + QPoint((host_->width() - kSide) / 2, (host_->height() - kSide) / 2);
}

// Returns null without a medium, without a host, or while the host is hidden. Otherwise the panel
// is owned by the window, and the pointer returned is only for reference.
QWidget* VLMountOverlayController::createWindowWithMedia(const std::shared_ptr<KTMedia>& media, Operation op)
{
    if (!media || !host_ || !host_->isVisible())
        return nullptr;
    auto* view = new VLOverlayView(panelParent());
    view->setObjectName(QStringLiteral("mountOverlay"));
    view->setWindowFlags(Qt::Widget | Qt::FramelessWindowHint);
    view->resize(kSide, kSide);

    // The rows below are placed from the panel's top edge: the icon's top
    // 20 points down, the name's 122, the badge's 148.
    auto* icon = new QLabel(view);
    icon->setObjectName(QStringLiteral("icon"));
    icon->setGeometry(kSide / 2 - 46, 20, 92, 92);
    icon->setScaledContents(true);
    icon->setPixmap(QPixmap::fromImage(VLMediaIcons::iconForMedia(media)));

    auto* name = new QLabel(view);
    name->setObjectName(QStringLiteral("name"));
    name->setGeometry(10, 122, 180, 16);
    name->setTextFormat(Qt::PlainText);  // a name from a disk is text, never markup
    name->setAlignment(Qt::AlignCenter);
    QFont font = QApplication::font();
    font.setBold(true);
    // The point size is -1 when the font was set in pixels, and such a font keeps its size. A
    // 13-point font becomes 11 points.
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * 11.0 / 13.0);  // the small control size
    name->setFont(font);
    QPalette palette = name->palette();
    palette.setColor(QPalette::WindowText, Qt::white);
    name->setPalette(palette);
    name->setText(QString::fromStdString(media->displayName()));
    name->setAccessibleName(name->text());

    const QImage& badge = op == Mount ? mountBadge_ : unmountBadge_;
    if (!badge.isNull()) {
        auto* badgeView = new QLabel(view);
        badgeView->setObjectName(QStringLiteral("badge"));
        badgeView->setGeometry(84, 148, 32, 32);
        badgeView->setScaledContents(true);
        badgeView->setPixmap(QPixmap::fromImage(badge));
    }
    view->setAccessibleName(name->text());
    // What a screen reader says of the panel: the operation under way.
    view->setAccessibleDescription(QString::fromStdString(
        VLFormat(VLLocalized(op == Mount ? "Mounting %@…" : "Unmounting %@…"), {media->displayName()})));

    // Both entries must exist before showWindow, which looks the panel up in panels_ and does
    // nothing for an unknown widget.
    overlays_[media->bsdName()] = view;
    panels_.push_back({view, centredPosition(), nullptr});
    view->move(centredPosition());
    showWindow(view);
    return view;
}

// The result points into panels_, so it must not be kept across an insertion or removal there.
VLMountOverlayController::Panel* VLMountOverlayController::panel(const QWidget* widget)
{
    auto it = std::find_if(panels_.begin(), panels_.end(), [&](const Panel& p) { return p.widget == widget; });
    return it == panels_.end() ? nullptr : &*it;
}

// Borrows the search above; the cast is harmless because that search changes nothing.
const VLMountOverlayController::Panel* VLMountOverlayController::panel(const QWidget* widget) const
{
    return const_cast<VLMountOverlayController*>(this)->panel(widget);
}

// The target is recorded before any movement, so later layout steps see where the panel will end
// up, not where it happens to be.
void VLMountOverlayController::moveTo(Panel& p, QPoint target)
{
    p.target = target;
    if (p.move)
        p.move->stop();  // a move under way turns to the new place from where it is
    const int duration = ns::animationDuration(kAnimationSeconds);
    // With no duration to animate over, the panel jumps straight to its place.
    if (duration <= 0) {
        p.widget->move(target);
        return;
    }
    // The widget is the animation's parent, so deleting a panel in mid-move also deletes its
    // animation.
    auto* move = new QPropertyAnimation(p.widget, "pos", p.widget);
    move->setDuration(duration);
    move->setStartValue(p.widget->pos());
    move->setEndValue(target);
    p.move = move;
    // Each panel's move runs on its own: none waits for another's.
    move->start(QAbstractAnimation::DeleteWhenStopped);
}

// The first panel keeps its centred place. When one more fits, the panels already in the row slide
// to their new places, while the new one appears at its own without animation.
void VLMountOverlayController::showWindow(QWidget* widget)
{
    Panel* p = panel(widget);
    if (!p)
        return;
    const int width = host_->width();
    const int count = static_cast<int>(showing_.size());
    if (count == 0) {
        showing_.push_back(widget);
    } else if (count + 1 <= VLOverlayRowCapacity(width)) {
        const QPoint origin = hostOrigin();
        const int start = origin.x() + VLOverlayRowStart(width, count);
        for (int i = 0; i < count; ++i) {
            Panel* q = panel(showing_[i]);
            moveTo(*q, QPoint(start + kVLOverlayPanelPitch * i, q->target.y()));
        }
        // Read after the loop, so this is the last panel's new target. With two panels in the row,
        // the new one stands at the row's start plus two pitches.
        const QPoint last = panel(showing_.back())->target;
        p->target = QPoint(last.x() + kVLOverlayPanelPitch, last.y());
        widget->move(p->target);
        showing_.push_back(widget);
    }
    // A panel the row cannot take stays centred, outside the row.
    widget->show();
    widget->raise();
}

void VLMountOverlayController::closeWindow(QWidget* widget)
{
    auto it = std::find(showing_.begin(), showing_.end(), widget);
    if (it != showing_.end()) {
        const int index = static_cast<int>(it - showing_.begin());
        // The moves are worked out while the closing panel still counts in the row, since both the
        // size and the index passed here include it.
        for (const auto& [i, shift] : VLOverlayClosingMoves(static_cast<int>(showing_.size()), index)) {
            Panel* q = panel(showing_[i]);
            // The shift is added to the target; adding it to the current position would leave a
            // panel in mid-slide short of its place.
            moveTo(*q, q->target + QPoint(shift, 0));
        }
        showing_.erase(showing_.begin() + index);
    }
    panels_.erase(std::remove_if(panels_.begin(), panels_.end(), [&](const Panel& p) { return p.widget == widget; }),
                  panels_.end());
    // Needed for callers that close by widget; closeWindowForMedia has already removed its own
    // entry.
    for (auto entry = overlays_.begin(); entry != overlays_.end();)
        entry = entry->second == widget ? overlays_.erase(entry) : std::next(entry);
    if (widget) {
        widget->hide();
        // Hidden at once but deleted from the event loop, so an event handler of the panel still
        // on the call stack can finish.
        widget->deleteLater();
    }
}

void VLMountOverlayController::closeWindowForMedia(const std::shared_ptr<KTMedia>& media)
{
    if (overlays_.empty() || !media)
        return;
    // The media's own panel, else that of the nearest media above it (a
    // partition's drive), by the disk model's parent relation.
    std::shared_ptr<KTMedia> at = media;
    // For example, if only the drive disk2 has a panel, the end of an operation on its partition
    // disk2s1 finds no entry at first and closes disk2's panel one step up. The limit of 64 ends
    // the walk even if the parent relation were to loop.
    for (int depth = 0; at && depth < 64; ++depth, at = at->parent()) {
        auto found = overlays_.find(at->bsdName());
        if (found != overlays_.end()) {
            // Copied out before the erase, which invalidates the iterator.
            QPointer<QWidget> widget = found->second;
            overlays_.erase(found);
            closeWindow(widget);
            return;
        }
    }
}

// Takes everything down at once, with no closing moves. A panel's widget may already have been
// deleted along with its window, hence the check.
void VLMountOverlayController::closeAll()
{
    for (auto& p : panels_)
        if (p.widget) {
            p.widget->hide();
            p.widget->deleteLater();
        }
    panels_.clear();
    showing_.clear();
    overlays_.clear();
}

// Matches the rule that no panel is made while the host is hidden. The event is passed on, so the
// host still handles its own hiding.
bool VLMountOverlayController::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == host_ && event->type() == QEvent::Hide)
        closeAll();
    return QObject::eventFilter(watched, event);
}

QWidget* VLMountOverlayController::overlayFor(const std::string& bsdName) const
{
    auto it = overlays_.find(bsdName);
    return it == overlays_.end() ? nullptr : it->second.data();
}

std::vector<QWidget*> VLMountOverlayController::showing() const
{
    std::vector<QWidget*> out;
    for (const auto& w : showing_)
        out.push_back(w.data());
    return out;
}

// Gives the place a panel is heading for, which differs from its position during a move. An
// unknown widget yields (0, 0), which cannot be told apart from a real target there.
QPoint VLMountOverlayController::targetPosition(const QWidget* widget) const
{
    const Panel* p = panel(widget);
    return p ? p->target : QPoint();
}

bool VLMountOverlayController::isAnimating() const
{
    return std::any_of(panels_.begin(), panels_.end(), [](const Panel& p) {
        return p.move && p.move->state() == QAbstractAnimation::Running;
    });
}
