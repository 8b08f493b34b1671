/*
 * Scales each style's size from the application font and delivers the style in two ways: as an
 * attributed string for the caller to place, or set straight on a QLabel. The description setter
 * and two of the progress setters put colour and font on the widget, then pass a string carrying
 * the shadow to applyAttributed, which acts by the label's type. Those strings hold no font or
 * colour of their own, so whoever uses them alone must supply both. Nothing is stored between
 * calls.
 */
#include "app/views/text_format.h"

#include <QApplication>
#include <QLabel>
#include <QPalette>

namespace {

void setTextColour(QLabel* field, const QColor& colour)
{
    QPalette p = field->palette();
    p.setColor(QPalette::WindowText, colour);
    p.setColor(QPalette::Text, colour);
    field->setPalette(p);
}

// The field's text, given the attributes (an attributed label keeps them;
// a plain one takes the font and colour).
void applyAttributed(QLabel* field, const ns::AttributedString& value)
{
    if (auto* attributed = dynamic_cast<ns::AttributedLabel*>(field)) {
        attributed->setAttributedStringValue(value);
        return;
    }
    // Without this, QLabel could take a text with tags for rich text and hide the tags.
    field->setTextFormat(Qt::PlainText);
    field->setText(value.string());
    // Only the alignment is taken from the attributes. Font and colour were already set on the
    // label by the callers, and the shadow is not passed on to a plain label.
    const ns::TextAttributes a = value.attributesAtIndex(0);
    if (a.alignment) field->setAlignment(*a.alignment);
}

QString fieldString(const QLabel* field)
{
    if (auto* attributed = dynamic_cast<const ns::AttributedLabel*>(field)) return attributed->stringValue();
    return field->text();
}

} // namespace

QFont TextFormat::systemFontOfSize(double points, bool bold)
{
    QFont font = qobject_cast<QApplication*>(QCoreApplication::instance()) ? QApplication::font() : QFont();
    // pointSizeF() is -1 for a font sized in pixels; 10 points then stand in, so that the scaled
    // size stays positive. From 10 points, a style of 44 becomes 10 * 44 / 13, about 33.85.
    const double standard = font.pointSizeF() > 0 ? font.pointSizeF() : 10.0;
    font.setPointSizeF(standard * points / kSystemFontSize);
    // Set in both cases, so that a regular style is not bold when the application font is.
    font.setBold(bold);
    return font;
}

QColor TextFormat::alertTextColor() { return QColor::fromRgbF(227 / 255.0f, 227 / 255.0f, 227 / 255.0f, 1.0f); }

ns::TextShadow TextFormat::smallTextShadow() { return {QPointF(1.5, 1.5), 1.0, QColor::fromRgbF(0, 0, 0, 0.5f)}; }

ns::AttributedString TextFormat::attributedTitleString(const QString& text)
{
    ns::TextAttributes a;
    a.font = systemFontOfSize(20, true);
    a.foregroundColor = QColor(Qt::gray);
    return ns::AttributedString(text, a);
}

void TextFormat::assignTitleAttributes(QLabel* field)
{
    if (!field) return;
    setTextColour(field, QColor(Qt::gray));
    field->setFont(systemFontOfSize(20, true));
}

ns::AttributedString TextFormat::attributedDescriptionString(const QString& text)
{
    ns::TextAttributes a;
    a.shadow = smallTextShadow();
    return ns::AttributedString(text, a);
}

void TextFormat::assignDescriptionAttributes(QLabel* field)
{
    if (!field) return;
    // Read before applyAttributed replaces the label's content; the same text serves the tool tip
    // and the label.
    const QString text = fieldString(field);
    field->setToolTip(text);
    setTextColour(field, QColor::fromRgbF(0.95f, 0.95f, 0.95f, 1.0f));
    field->setFont(systemFontOfSize(13));
    applyAttributed(field, attributedDescriptionString(text));
}

ns::AttributedString TextFormat::attributedProgressNormalString(const QString& text)
{
    ns::TextAttributes a;
    a.shadow = smallTextShadow();
    return ns::AttributedString(text, a);
}

void TextFormat::assignProgressNormalAttributes(QLabel* field)
{
    if (!field) return;
    setTextColour(field, QColor::fromRgbF(0.95f, 0.95f, 0.95f, 1.0f));
    field->setFont(systemFontOfSize(10, true));
    applyAttributed(field, attributedProgressNormalString(fieldString(field)));
}

void TextFormat::assignProgressSmallAttributes(QLabel* field)
{
    if (!field) return;
    setTextColour(field, QColor(Qt::lightGray));
    field->setFont(systemFontOfSize(9, true));
}

void TextFormat::assignProgressLabelAttributes(QLabel* field)
{
    if (!field) return;
    setTextColour(field, QColor::fromRgbF(0.95f, 0.95f, 0.95f, 1.0f));
    field->setFont(systemFontOfSize(10, true));
    ns::AttributedString value = attributedProgressNormalString(fieldString(field));
    ns::TextAttributes right;
    // QLabel::setAlignment replaces both axes at once, so the vertical centring is named together
    // with the right edge.
    right.alignment = Qt::AlignRight | Qt::AlignVCenter;
    value.addAttributes(right);
    applyAttributed(field, value);
}

namespace {
ns::AttributedString alertString(const QString& text, const QFont& font)
{
    ns::TextAttributes a;
    a.font = font;
    a.foregroundColor = TextFormat::alertTextColor();
    return ns::AttributedString(text, a);
}
} // namespace

ns::AttributedString TextFormat::attributedAlertTitle(const QString& text)
{
    return alertString(text, systemFontOfSize(44, true));
}

ns::AttributedString TextFormat::attributedAlertWarning(const QString& text)
{
    return alertString(text, systemFontOfSize(16, true));
}

ns::AttributedString TextFormat::attributedAlertDescription(const QString& text)
{
    // 13 of 13 is the application font's own size, and bold is off by default.
    return alertString(text, systemFontOfSize(kSystemFontSize));
}
