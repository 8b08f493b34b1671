/*
 * Keeps one backdrop window per screen name in windows_, each with a child view that paints an
 * image or a colour. setImage and setColor both go through forEachScreen, which resizes a known
 * window or builds a new one, and afterwards stretch the child views to their windows. Added,
 * removed and resized screens lead to applicationDidChangeScreenParameters, which takes the same
 * path without an image. The screens come from screens(), whose list a test can replace.
 */
#include "uikit/desktop_picture_window.h"

#include <QGuiApplication>
#include <QPainter>
#include <QPaintEvent>
#include <QScreen>

#include <xcb/xcb.h>

#include <unistd.h>

#include <cstring>

namespace {

// Types a window as the desktop on X11 (before it is mapped).
void typeAsDesktop(QWidget* window)
{
    // The interface is null when Qt runs on another platform such as Wayland, and the window then
    // keeps only its Qt flags.
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    xcb_connection_t* connection = x11->connection();
    auto intern = [&](const char* name) -> xcb_atom_t {
        // The 0 asks the server to create the atom if it doesn't exist yet. The reply is allocated
        // by xcb and must be freed here; a failed request becomes XCB_ATOM_NONE, which the caller
        // checks.
        xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
            connection, xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        const xcb_atom_t atom = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
        std::free(reply);
        return atom;
    };
    const xcb_atom_t type = intern("_NET_WM_WINDOW_TYPE");
    const xcb_atom_t desktop = intern("_NET_WM_WINDOW_TYPE_DESKTOP");
    if (type == XCB_ATOM_NONE || desktop == XCB_ATOM_NONE) return;
    // winId() creates the native window if there is none yet, so the property can be set before
    // the window is shown. The value is one 32-bit atom.
    xcb_change_property(connection, XCB_PROP_MODE_REPLACE, static_cast<xcb_window_t>(window->winId()), type,
                        XCB_ATOM_ATOM, 32, 1, &desktop);
    // xcb buffers requests; the flush sends this one now instead of with some later request.
    xcb_flush(connection);
}

} // namespace

void KTDesktopPictureColorView::setColor(const QColor& color)
{
    color_ = color;
    update();
}

void KTDesktopPictureColorView::paintEvent(QPaintEvent* event)
{
    // Until a valid colour is set, nothing is painted here.
    if (!color_.isValid()) return;
    QPainter painter(this);
    painter.fillRect(event->rect(), color_);
}

void KTDesktopPictureImageView::setImage(const QImage& image)
{
    image_ = image;
    update();
}

void KTDesktopPictureImageView::paintEvent(QPaintEvent*)
{
    if (image_.isNull()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // Centred, scaled proportionally up or down to fit.
    QSizeF size = image_.size() / image_.devicePixelRatio();
    // A 100 × 50 image in a 1920 × 1080 view becomes 1920 × 960, and the target below then starts
    // at y 60, leaving equal bands above and below.
    size.scale(QSizeF(width(), height()), Qt::KeepAspectRatio);
    const QRectF target((width() - size.width()) / 2, (height() - size.height()) / 2, size.width(), size.height());
    painter.drawImage(target, image_);
}

KTDesktopPictureWindow& KTDesktopPictureWindow::sharedDesktop()
{
    return sharedDesktopWithWindowLevel(kDesktopWindowLevel);
}

KTDesktopPictureWindow& KTDesktopPictureWindow::sharedDesktopWithWindowLevel(std::int64_t level)
{
    // Made on first use; it lives as long as the application object.
    static KTDesktopPictureWindow* shared = [level] {
        auto* desktop = new KTDesktopPictureWindow(level);
        if (qApp) QObject::connect(qApp, &QObject::destroyed, [desktop] { delete desktop; });
        return desktop;
    }();
    return *shared;
}

KTDesktopPictureWindow::KTDesktopPictureWindow(std::int64_t level) : level_(level)
{
    // Without an application object there are no screen signals to follow.
    if (!qGuiApp) return;
    connect(qGuiApp, &QGuiApplication::screenAdded, this, [this](QScreen* screen) {
        // A new screen needs its own geometry connection, as the constructor's loop covers just
        // the screens present at that time.
        watchScreen(screen);
        applicationDidChangeScreenParameters();
    });
    connect(qGuiApp, &QGuiApplication::screenRemoved, this, [this](QScreen*) { applicationDidChangeScreenParameters(); });
    for (QScreen* screen : QGuiApplication::screens()) watchScreen(screen);
}

void KTDesktopPictureWindow::watchScreen(QScreen* screen)
{
    // With this as the context, the connection ends when either the screen or the backdrop is
    // destroyed.
    connect(screen, &QScreen::geometryChanged, this, [this](const QRect&) { applicationDidChangeScreenParameters(); });
}

KTDesktopPictureWindow::~KTDesktopPictureWindow()
{
    // The windows have no parent, so this map owns them; each child view is deleted with its
    // window.
    for (auto& [name, window] : windows_) {
        window->close();
        delete window;
    }
}

std::vector<KTDesktopPictureWindow::Screen> KTDesktopPictureWindow::screens() const
{
    if (testScreens_) return testScreens_();
    std::vector<Screen> list;
    for (QScreen* screen : QGuiApplication::screens()) list.push_back({screen->name(), screen->geometry(), screen});
    return list;
}

bool KTDesktopPictureWindow::setScreensForTesting(std::function<std::vector<Screen>()> screens)
{
    if (::getuid() != ::geteuid()) return false;
    // An empty function brings back the real screens, because screens() tests whether one is set.
    testScreens_ = std::move(screens);
    return true;
}

QWidget* KTDesktopPictureWindow::windowForScreen(const QString& name) const
{
    auto at = windows_.find(name);
    return at == windows_.end() ? nullptr : at->second;
}

// Returns a hidden window without a parent. The caller must add the view, show the window and
// record it in windows_, which is what gets it deleted.
QWidget* KTDesktopPictureWindow::makeWindowForScreen(const Screen& screen)
{
    auto* window = new QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnBottomHint |
                                            Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus |
                                            Qt::NoDropShadowWindowHint);
    window->setAttribute(Qt::WA_ShowWithoutActivating);
    window->setWindowOpacity(1.0);
    // A screen described by a test has no QScreen, so its geometry alone places the window.
    if (screen.screen) window->setScreen(screen.screen);
    window->setGeometry(screen.geometry);
    // Must come before show(): window managers read the type when the window is mapped.
    typeAsDesktop(window);
    return window;
}

template <typename View, typename Apply>
void KTDesktopPictureWindow::forEachScreen(Apply apply)
{
    for (const Screen& screen : screens()) {
        QWidget* window = windowForScreen(screen.name);
        if (window) {
            // Keeps its place; takes the screen's size.
            if (window->size() != screen.geometry.size()) {
                window->resize(screen.geometry.size());
                window->repaint();
            }
            if (auto* view = dynamic_cast<View*>(window->findChild<QWidget*>(QString(), Qt::FindDirectChildrenOnly)))
                apply(*view);
            window->update();
            continue;
        }
        window = makeWindowForScreen(screen);
        auto* view = new View(window);
        view->setGeometry(0, 0, screen.geometry.width(), screen.geometry.height());
        view->setAttribute(Qt::WA_TransparentForMouseEvents);
        apply(*view);
        window->show();
        view->show();
        // Recorded under the screen's name, which is how the next call finds the window again. Two
        // screens with the same name share one window, since the second finds this entry within
        // the same pass.
        windows_[screen.name] = window;
    }
}

void KTDesktopPictureWindow::setImage(const std::optional<QImage>& image)
{
    forEachScreen<KTDesktopPictureImageView>([&](KTDesktopPictureImageView& view) {
        // Without an image the view keeps the one it has, while a null QImage replaces it and
        // leaves the view painting nothing.
        if (image) view.setImage(*image);
    });
    // No layout ties a view to its window, so a resized window needs its child stretched by hand.
    // The loop covers windows_, not the current screens, and so includes windows whose screen has
    // gone.
    for (auto& [name, window] : windows_)
        for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->setGeometry(0, 0, window->width(), window->height());
}

void KTDesktopPictureWindow::setColor(const QColor& color)
{
    forEachScreen<KTDesktopPictureColorView>([&](KTDesktopPictureColorView& view) { view.setColor(color); });
    for (auto& [name, window] : windows_)
        for (QWidget* child : window->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            child->setGeometry(0, 0, window->width(), window->height());
}

void KTDesktopPictureWindow::applicationDidChangeScreenParameters()
{
    // Passing no image resizes windows without touching their content. Colour views are stretched
    // as well, since setImage's last loop takes child widgets of either kind.
    setImage(std::nullopt);
}
