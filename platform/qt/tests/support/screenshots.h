// Screenshots of widgets for people to look at (never compared pixel by
// pixel): each widget drawn in the light and the dark palette at device
// pixel ratios 1 and 2, written as PNG files to
// <build>/screenshots/<folder>/<name>-<light|dark>@<1|2>x.png.
//
//   velmora_test::saveScreenshots(view, "uikit", "progress-bar", [&] { view.layoutNow(); });
//
// Header-only, for the GUI tests of several modules.
#pragma once

#include <QApplication>
#include <QImage>
#include <QPalette>
#include <QStyle>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>


namespace velmora_test {

// The dark palette the tests draw with.
inline QPalette darkTestPalette()
{
    QPalette p;
    const QColor window(45, 45, 48), base(30, 30, 32), text(235, 235, 235);
    p.setColor(QPalette::Window, window);
    p.setColor(QPalette::WindowText, text);
    p.setColor(QPalette::Base, base);
    p.setColor(QPalette::AlternateBase, window);
    p.setColor(QPalette::Text, text);
    p.setColor(QPalette::Button, window);
    p.setColor(QPalette::ButtonText, text);
    p.setColor(QPalette::ToolTipBase, base);
    p.setColor(QPalette::ToolTipText, text);
    p.setColor(QPalette::PlaceholderText, QColor(150, 150, 150));
    p.setColor(QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Link, QColor(90, 170, 255));
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(120, 120, 120));
    p.setColor(QPalette::Disabled, QPalette::ButtonText, QColor(120, 120, 120));
    return p;
}

inline QPalette lightTestPalette() { return QApplication::style()->standardPalette(); }

// Sets the application palette for the life of the object.
class ScopedPalette {
public:
    explicit ScopedPalette(bool dark) : saved_(QApplication::palette())
    {
        QApplication::setPalette(dark ? darkTestPalette() : lightTestPalette());
    }
    ~ScopedPalette() { QApplication::setPalette(saved_); }
    ScopedPalette(const ScopedPalette&) = delete;
    ScopedPalette& operator=(const ScopedPalette&) = delete;

private:
    QPalette saved_;
};

inline std::string screenshotFolder(const std::string& folder)
{
    const std::string path = std::string(VELMORA_BINARY_DIR) + "/screenshots/" + folder;
    std::filesystem::create_directories(path);
    return path;
}

// Draws widget (after prepare, called once per palette) and writes the
// four pictures; answers their paths.
inline std::vector<std::string> saveScreenshots(QWidget& widget, const std::string& folder, const std::string& name,
                                                const std::function<void()>& prepare = {})
{
    std::vector<std::string> written;
    const std::string dir = screenshotFolder(folder);
    for (const bool dark : {false, true}) {
        ScopedPalette palette(dark);
        if (prepare) prepare();
        QApplication::processEvents();
        for (const int ratio : {1, 2}) {
            QImage image(widget.size() * ratio, QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(ratio);
            image.fill(widget.palette().color(QPalette::Window));
            widget.render(&image);
            const std::string path =
                dir + "/" + name + "-" + (dark ? "dark" : "light") + "@" + std::to_string(ratio) + "x.png";
            if (image.save(QString::fromStdString(path), "PNG")) written.push_back(path);
        }
    }
    return written;
}

} // namespace velmora_test
