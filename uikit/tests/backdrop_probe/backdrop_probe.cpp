// Makes the backdrop on the X server of $DISPLAY (Qt's xcb platform) and
// prints, for each window, its screen's geometry and the window type that
// xprop reads from the server.
#include "uikit/desktop_picture_window.h"

#include <QApplication>
#include <QScreen>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    KTDesktopPictureWindow desktop(KTDesktopPictureWindow::kDesktopWindowLevel);
    desktop.setColor(QColor(10, 20, 30));
    QApplication::processEvents();
    for (QScreen* screen : QGuiApplication::screens()) {
        QWidget* window = desktop.windowForScreen(screen->name());
        if (!window) {
            std::printf("screen %s: no window\n", qPrintable(screen->name()));
            continue;
        }
        const QRect g = screen->geometry();
        std::printf("screen %dx%d+%d+%d\n", g.width(), g.height(), g.x(), g.y());
        std::fflush(stdout);
        const std::string command = "xprop -id " + std::to_string(window->winId()) + " _NET_WM_WINDOW_TYPE";
        if (std::system(command.c_str()) != 0) return 2;
    }
    return 0;
}
