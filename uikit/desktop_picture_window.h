// KTDesktopPictureWindow: a backdrop over every screen, one frameless
// window per screen below all others that lets every click through,
// showing an image (centred, scaled to fit) or a colour over the whole
// screen. The application shell covers the screens with it in a recovery
// boot.
//
//   KTDesktopPictureWindow::sharedDesktop().setImage(QImage(":/icon.png"));
//
// On X11 the windows are typed _NET_WM_WINDOW_TYPE_DESKTOP, the desktop's
// own level; Wayland has no desktop level, so there they are plain
// full-screen windows kept at the bottom. A screen that appears gets its
// window at the next setImage / setColor, or at once, empty, when the
// screens change; windows of screens that went away stay until the shared
// object goes. Main thread only.
#pragma once

#include <QColor>
#include <QImage>
#include <QObject>
#include <QRect>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

class QScreen;

class KTDesktopPictureColorView : public QWidget {
public:
    explicit KTDesktopPictureColorView(QWidget* parent = nullptr) : QWidget(parent) {}
    const QColor& color() const { return color_; }
    void setColor(const QColor& color);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QColor color_;
};

class KTDesktopPictureImageView : public QWidget {
public:
    explicit KTDesktopPictureImageView(QWidget* parent = nullptr) : QWidget(parent) {}
    const QImage& image() const { return image_; }
    void setImage(const QImage& image);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QImage image_;
};

class KTDesktopPictureWindow : public QObject {
public:
    // The desktop picture's window level.
    static constexpr std::int64_t kDesktopWindowLevel = -2147483623;

    static KTDesktopPictureWindow& sharedDesktop();
    // The shared object, made with level on the first call; later calls
    // answer it whatever level they pass.
    static KTDesktopPictureWindow& sharedDesktopWithWindowLevel(std::int64_t level);

    explicit KTDesktopPictureWindow(std::int64_t level);
    // Closes every window.
    ~KTDesktopPictureWindow() override;

    std::int64_t level() const { return level_; }

    // nullopt: only gives every window its screen's size (and makes empty
    // ones for screens without one).
    void setImage(const std::optional<QImage>& image);
    void setColor(const QColor& color);
    void applicationDidChangeScreenParameters();

    // A screen as the backdrop sees it.
    struct Screen {
        QString name;
        QRect geometry;
        QScreen* screen = nullptr; // null for a screen a test describes
    };
    // The screens: QGuiApplication's, unless a test set a list of its own
    // (honoured only while the real and effective user ids are equal).
    std::vector<Screen> screens() const;
    bool setScreensForTesting(std::function<std::vector<Screen>()> screens);

    // The window of a screen (by name), or null.
    QWidget* windowForScreen(const QString& name) const;
    std::size_t windowCount() const { return windows_.size(); }

private:
    QWidget* makeWindowForScreen(const Screen& screen);
    template <typename View, typename Apply>
    void forEachScreen(Apply apply);
    void watchScreen(QScreen* screen);

    std::int64_t level_;
    std::map<QString, QWidget*> windows_;
    std::function<std::vector<Screen>()> testScreens_;
};
