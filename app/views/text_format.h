// TextFormat: the text styles of titles, descriptions, progress texts and
// alerts, as attributed strings or applied to a label.
//
//   title->setAttributedStringValue(TextFormat::attributedAlertTitle(tr("Warning")));
//   TextFormat::assignDescriptionAttributes(description);
//
// Sizes are in the points of the system font, whose standard size (13) is
// the application font's: a style of 44 points is 44/13 of the application
// font, so every style follows the user's font size. Main thread only.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include "platform/qt/attributed_string.h"

class QLabel;

class TextFormat {
public:
    // The standard size of the system font, in points.
    static constexpr double kSystemFontSize = 13;

    // The application font at size points of the system font.
    static QFont systemFontOfSize(double points, bool bold = false);
    // Calibrated white 227/255, the alerts' text colour.
    static QColor alertTextColor();

    // Colour white 0 at alpha 0.5, blur 1, offset 1.5 right and 1.5 down.
    static ns::TextShadow smallTextShadow();

    static ns::AttributedString attributedTitleString(const QString& text);
    static void assignTitleAttributes(QLabel* field);
    static ns::AttributedString attributedDescriptionString(const QString& text);
    static void assignDescriptionAttributes(QLabel* field);
    static ns::AttributedString attributedProgressNormalString(const QString& text);
    static void assignProgressNormalAttributes(QLabel* field);
    static void assignProgressSmallAttributes(QLabel* field);
    static void assignProgressLabelAttributes(QLabel* field);
    static ns::AttributedString attributedAlertTitle(const QString& text);
    static ns::AttributedString attributedAlertWarning(const QString& text);
    static ns::AttributedString attributedAlertDescription(const QString& text);
};
