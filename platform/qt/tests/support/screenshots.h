// Pictures of what GUI tests show, for a person to look at (never compared
// pixel by pixel): each widget drawn in the light and the dark palette at
// device pixel ratios 1 and 2, written as PNG files to
// <build>/screenshots/<folder>/<name>-<light|dark>@<1|2>x.png.
//
//   velmora_test::saveScreenshots(view, "uikit", "progress-bar", [&] { view.layoutNow(); });
//
// The pages' and views' tests also run a second time on a screen of device
// pixel ratio 2 (VELMORA_TEST_DPR=2, the offscreen platform's configfile
// "dpr"), so that their layouts are checked scaled as well. A failing test
// saves a grab of every visible window under <build>/screenshots/failures/.
//
// Lengthened strings: pseudoLocalized() makes a text about 40 % longer, as
// translations often are, and cutLabels() lists the labels of a window whose
// text no longer fits (text width above the label's width, or wrapped lines
// below its bottom).
//
// Header-only, for the GUI tests of several modules. Main thread only.
#pragma once

#include <unistd.h>

#include <QAbstractButton>
#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/qt/attributed_string.h"

#ifndef VELMORA_BINARY_DIR
#define VELMORA_BINARY_DIR "."
#endif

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
    p.setColor(QPalette::Inactive, QPalette::Highlight, QColor(80, 80, 90));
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

// widget drawn at ratio into a picture of its own.
inline QImage renderAt(QWidget& widget, int ratio)
{
    QImage image(widget.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(widget.palette().color(QPalette::Window));
    widget.render(&image);
    return image;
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
            const std::string path =
                dir + "/" + name + "-" + (dark ? "dark" : "light") + "@" + std::to_string(ratio) + "x.png";
            // Written beside it and renamed into place: the same test runs
            // at both pixel ratios at once, and a reader never meets a
            // picture half written.
            const std::string next = path + "." + std::to_string(::getpid()) + ".next";
            if (renderAt(widget, ratio).save(QString::fromStdString(next), "PNG") &&
                std::rename(next.c_str(), path.c_str()) == 0)
                written.push_back(path);
            else
                std::remove(next.c_str());
        }
    }
    return written;
}

// How many colours a picture shows, sampled every 8 pixels: a blank or
// one-colour square shows one.
inline std::size_t coloursIn(const QImage& image)
{
    std::set<QRgb> colours;
    for (int y = 0; y < image.height(); y += 8)
        for (int x = 0; x < image.width(); x += 8) colours.insert(image.pixel(x, y));
    return colours.size();
}

// The contrast ratio of two colours as the web's accessibility guidelines
// define it: (L1 + 0.05) / (L2 + 0.05) of their relative luminances, the
// lighter over the darker; 1 for equal colours, 21 for black on white.
inline double contrastRatio(const QColor& a, const QColor& b)
{
    const auto luminance = [](const QColor& c) {
        const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
    };
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The colours of a text drawn in area of a picture (the whole picture for
// an empty area): its most frequent colour is taken as the background, the
// pixel of the highest contrast ratio against it as the text. The colours
// are those drawn, so the answer holds whatever decided them.
struct DrawnText {
    QColor background;
    QColor text;
    double contrast() const { return contrastRatio(text, background); }
    // Whether the text is lighter than its background.
    bool isLight() const { return text.lightnessF() > background.lightnessF(); }
};

inline DrawnText drawnText(const QImage& picture, QRect area = {})
{
    const QImage image = picture.convertToFormat(QImage::Format_ARGB32);
    area = area.isEmpty() ? image.rect() : area.intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    if (counts.empty()) return {};
    QRgb background = counts.begin()->first;
    for (const auto& [colour, n] : counts)
        if (n > counts[background]) background = colour;
    DrawnText drawn{QColor(background), QColor(background)};
    for (const auto& [colour, n] : counts)
        if (contrastRatio(QColor(colour), drawn.background) > drawn.contrast()) drawn.text = QColor(colour);
    return drawn;
}

// The widget as drawn now, over its palette's window colour.
inline DrawnText drawnText(QWidget& widget, QRect area = {})
{
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(widget.palette().color(QPalette::Window));
    widget.render(&image);
    return drawnText(image, area);
}

// About 40 % longer, with accents, in brackets: "Repair" -> "[Ŕéþåîŕ ~~~]".
inline QString pseudoLocalized(const QString& text)
{
    static const QString from = QStringLiteral("aeiouAEIOUcnyrp");
    static const QString to = QStringLiteral("åéîöüÅÉÎÖÜçñýŕþ");
    QString out = QStringLiteral("[");
    for (const QChar c : text) {
        const auto at = from.indexOf(c);
        out += at >= 0 ? to.at(at) : c;
    }
    const int extra = std::max(2, static_cast<int>(text.size() * 4 / 10));
    out += QLatin1Char(' ') + QString(extra, QLatin1Char('~')) + QLatin1Char(']');
    return out;
}

// The visible labels and buttons under root whose text does not fit.
inline std::vector<QWidget*> cutLabels(QWidget* root)
{
    std::vector<QWidget*> cut;
    for (QWidget* w : root->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(root)) continue;
        if (auto* attributed = dynamic_cast<ns::AttributedLabel*>(w)) {
            if (!attributed->stringValue().isEmpty() && attributed->isTextTruncated()) cut.push_back(w);
        } else if (auto* label = qobject_cast<QLabel*>(w)) {
            if (label->text().isEmpty() || label->textFormat() == Qt::RichText) continue;
            const QRect r = label->contentsRect();
            const QFontMetrics fm(label->font());
            if (label->wordWrap()) {
                if (fm.boundingRect(r, Qt::TextWordWrap, label->text()).height() > r.height()) cut.push_back(w);
            } else if (fm.horizontalAdvance(label->text()) > r.width()) {
                cut.push_back(w);
            }
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            if (button->text().isEmpty()) continue;
            const QFontMetrics fm(button->font());
            if (fm.horizontalAdvance(button->text()) > button->width()) cut.push_back(w);
        }
    }
    return cut;
}

// What cutLabels found, for a failure message.
inline std::string describeCut(const std::vector<QWidget*>& cut)
{
    std::string out;
    for (QWidget* w : cut) {
        QString text;
        if (auto* a = dynamic_cast<ns::AttributedLabel*>(w)) text = a->stringValue();
        else if (auto* l = qobject_cast<QLabel*>(w)) text = l->text();
        else if (auto* b = qobject_cast<QAbstractButton*>(w)) text = b->text();
        out += "\n  " + w->objectName().toStdString() + " (" + std::to_string(w->width()) + " wide): \"" +
               text.toStdString() + "\"";
    }
    return out;
}

// Saves the visible windows of a test that failed, as they are drawn.
class FailureScreenshots : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo& info) override
    {
        if (!info.result()->Failed() || !qApp) return;
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            std::string name = std::string(info.test_suite_name()) + "." + info.name() + "-" + std::to_string(n++);
            for (char& c : name)
                if (c == '/') c = '_';
            const std::string path = screenshotFolder("failures") + "/" + name + ".png";
            if (w->grab().toImage().save(QString::fromStdString(path), "PNG"))
                std::printf("[ screenshot ] %s\n", path.c_str());
        }
    }
};

} // namespace velmora_test
