// Pictures of what GUI tests show, for a person to look at (never compared
// pixel by pixel):
//
//   velmora_test::saveScreenshots(window, "presentation", "status_view_grid");
//     -> build/screenshots/presentation/status_view_grid-light@1x.png
//        build/screenshots/presentation/status_view_grid-dark@1x.png
//
// The device pixel ratio is the test program's own: the same tests run a
// second time with VELMORA_TEST_DPR=2 (the offscreen platform's configfile
// "dpr"), which writes the @2x pictures. A failing test saves a grab of every
// visible window under build/screenshots/failures/.
//
// Lengthened strings: pseudoLocalized() makes a text about 40 % longer, as
// translations often are, and cutLabels() lists the labels of a window whose
// text no longer fits (text width above the label's width, or wrapped lines
// below its bottom). Main thread only.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QPalette>
#include <QPixmap>
#include <QStyle>
#include <QWidget>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/qt/attributed_string.h"

#ifndef VELMORA_BINARY_DIR
#define VELMORA_BINARY_DIR "."
#endif

namespace velmora_test {

// The folder the pictures go in (made when missing).
inline QString screenshotFolder(const std::string& module)
{
    const QString folder = QStringLiteral(VELMORA_BINARY_DIR "/screenshots/") + QString::fromStdString(module);
    QDir().mkpath(folder);
    return folder;
}

// A palette of light or dark window colours, the rest worked out by Qt.
inline QPalette lightPalette() { return QApplication::style()->standardPalette(); }

inline QPalette darkPalette()
{
    QPalette p(QColor(53, 53, 53), QColor(40, 40, 40));
    p.setColor(QPalette::WindowText, QColor(230, 230, 230));
    p.setColor(QPalette::Text, QColor(230, 230, 230));
    p.setColor(QPalette::ButtonText, QColor(230, 230, 230));
    p.setColor(QPalette::Base, QColor(35, 35, 35));
    p.setColor(QPalette::AlternateBase, QColor(45, 45, 45));
    p.setColor(QPalette::Active, QPalette::Highlight, QColor(42, 130, 218));
    p.setColor(QPalette::Inactive, QPalette::Highlight, QColor(80, 80, 90));
    p.setColor(QPalette::HighlightedText, Qt::white);
    p.setColor(QPalette::Disabled, QPalette::WindowText, QColor(127, 127, 127));
    p.setColor(QPalette::Disabled, QPalette::Text, QColor(127, 127, 127));
    return p;
}

// Runs body with the application palette set to palette (its views told of
// the change), then puts the old palette back.
template <class Body>
void withApplicationPalette(const QPalette& palette, Body&& body)
{
    const QPalette saved = QApplication::palette();
    QApplication::setPalette(palette);
    QApplication::processEvents();
    body();
    QApplication::setPalette(saved);
    QApplication::processEvents();
}

inline QString dprSuffix(const QWidget* widget)
{
    const double dpr = widget ? widget->devicePixelRatioF() : qApp->devicePixelRatio();
    return QStringLiteral("@%1x").arg(static_cast<int>(std::lround(dpr)));
}

// Saves widget (as it draws now) under name; answers the file's path.
inline QString saveGrab(QWidget* widget, const std::string& module, const QString& name)
{
    const QString path = screenshotFolder(module) + QLatin1Char('/') + name + dprSuffix(widget) + QStringLiteral(".png");
    widget->grab().toImage().save(path);
    return path;
}

// The light and the dark picture of widget.
inline void saveScreenshots(QWidget* widget, const std::string& module, const std::string& caseName)
{
    const QString name = QString::fromStdString(caseName);
    withApplicationPalette(lightPalette(), [&] { saveGrab(widget, module, name + QStringLiteral("-light")); });
    withApplicationPalette(darkPalette(), [&] { saveGrab(widget, module, name + QStringLiteral("-dark")); });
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

// Saves the visible windows of a test that failed.
class FailureScreenshots : public testing::EmptyTestEventListener {
public:
    void OnTestEnd(const testing::TestInfo& info) override
    {
        if (!info.result()->Failed() || !qApp) return;
        int n = 0;
        for (QWidget* w : QApplication::topLevelWidgets()) {
            if (!w->isVisible()) continue;
            QString name = QString::fromLatin1(info.test_suite_name()) + QLatin1Char('.') +
                           QString::fromLatin1(info.name()) + QLatin1Char('-') + QString::number(n++);
            name.replace(QLatin1Char('/'), QLatin1Char('_'));
            const QString path = saveGrab(w, "failures", name);
            std::printf("[ screenshot ] %s\n", path.toLocal8Bit().constData());
        }
    }
};

} // namespace velmora_test
