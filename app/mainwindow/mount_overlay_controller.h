// VLMountOverlayController: while a volume mounts or unmounts, a small
// translucent panel with the volume's icon, its name and a mount or unmount
// badge floats over the main window's content; it closes when the operation
// ends, fails or the media goes.
//
//   VLMountOverlayController overlays(contentWidget);   // works by itself
//
// Panels are frameless child widgets of the host's window laid over the host
// (no top-level windows: they stand where the window is on every desktop and
// offscreen). Several panels line up side by side across the host's width
// (VLOverlayRowCapacity and VLOverlayRowStart), centred vertically; a panel
// that no longer fits stays centred outside the row, and the row closes
// ranks when one of its panels goes. Moves are animations of 0.15 s
// (ns::animationDuration) that run side by side and never block the caller:
// a new panel's place is computed from where the others are going, not where
// they stand. While the host is hidden no panel opens, and hiding it closes
// every panel.
//
// A partition's end closes the panel of the nearest drive above it in the
// disk model's parent chain when it has none of its own, so that the end of
// an unmount of sda1 closes the panel opened for sda, and never the panel of
// another drive whose name happens to begin the same (sda / sdaa1). Media
// hidden from the interface get no panel; a second will-mount for a media
// whose panel is open is ignored. Main thread only.
#pragma once

#include <QImage>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/notification_center.h"

class KTMedia;
class QPropertyAnimation;

// The panel's background: a rounded translucent rectangle with a faint
// gradient that follows the light or dark appearance.
class VLOverlayView : public QWidget {
public:
    explicit VLOverlayView(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;
};

class VLMountOverlayController : public QObject {
public:
    // What a panel shows the operation as.
    enum Operation { Mount = 0, Unmount = 1 };
    static constexpr int kPanelSide = 200;
    static constexpr double kAnimationSeconds = 0.15;

    // host: the widget whose content the panels stand over (its window holds
    // them). center: where the media notifications arrive.
    explicit VLMountOverlayController(QWidget* host,
                                      ns::NotificationCenter& center = ns::NotificationCenter::defaultCenter());
    ~VLMountOverlayController() override;
    VLMountOverlayController(const VLMountOverlayController&) = delete;
    VLMountOverlayController& operator=(const VLMountOverlayController&) = delete;

    // The notification handlers.
    void displayOverlay(const ns::Notification& n);
    void closeOverlay(const ns::Notification& n);

    // Builds and shows the panel of a media; null while the host is hidden.
    QWidget* createWindowWithMedia(const std::shared_ptr<KTMedia>& media, Operation op);
    // Enters a new panel in the row (or leaves it centred when the row is
    // full) and brings it to the front.
    void showWindow(QWidget* panel);
    // Closes a panel and closes the gap it leaves in the row.
    void closeWindow(QWidget* panel);
    // Closes the panel of the media, or of the nearest drive above it.
    void closeWindowForMedia(const std::shared_ptr<KTMedia>& media);

    // The open panel under a BSD name; null when none.
    QWidget* overlayFor(const std::string& bsdName) const;
    // The panels of the row, left to right.
    std::vector<QWidget*> showing() const;
    // Where a panel stands once its moves are done, in its parent's
    // coordinates.
    QPoint targetPosition(const QWidget* panel) const;
    // Whether any move is still running.
    bool isAnimating() const;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct Panel {
        QPointer<QWidget> widget;
        QPoint target;
        QPointer<QPropertyAnimation> move;
    };

    QWidget* panelParent() const;
    QPoint hostOrigin() const;
    QPoint centredPosition() const;
    Panel* panel(const QWidget* widget);
    const Panel* panel(const QWidget* widget) const;
    void moveTo(Panel& p, QPoint target);
    void closeAll();

    QPointer<QWidget> host_;
    ns::NotificationCenter& center_;
    std::vector<ns::NotificationCenter::ObserverToken> tokens_;
    // Open panels by the BSD name of their media, and every open panel's
    // state (those of the row and a centred one outside it).
    std::map<std::string, QPointer<QWidget>> overlays_;
    std::vector<Panel> panels_;
    std::vector<QPointer<QWidget>> showing_;
    QImage mountBadge_, unmountBadge_;
};
