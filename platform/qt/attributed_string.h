// ns::AttributedString: text with fonts, colours, alignment, truncation and
// shadows over ranges of it, built by code (never parsed from markup), and
// ns::AttributedLabel, the label that draws one.
//
//   ns::TextAttributes bold;
//   bold.font = QFont(base.family(), 11, QFont::Bold);
//   bold.foregroundColor = QColor(60, 60, 60);
//   ns::AttributedString title(volumeName, bold);   // a name from a disk stays plain text
//   label->setAttributedStringValue(title);
//
// Every character has the attributes of the run that covers it; a value
// left unset in a run falls back to the label's font, palette and
// alignment. Main thread only (fonts).
#pragma once

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QList>
#include <QMetaType>
#include <QPointF>
#include <QString>
#include <QTextLayout>

#include <memory>
#include <optional>
#include <vector>

namespace ns {

struct TextShadow {
    QPointF offset; // x right, y down
    double blurRadius = 0;
    QColor color;
    friend bool operator==(const TextShadow&, const TextShadow&) = default;
};

struct TextAttributes {
    std::optional<QFont> font;
    std::optional<QColor> foregroundColor;
    std::optional<Qt::Alignment> alignment;       // of the paragraph
    std::optional<Qt::TextElideMode> truncation;  // where a line that does not fit is cut
    std::optional<TextShadow> shadow;
    std::optional<QString> link;

    // These values over other's: a value set here wins.
    TextAttributes mergedOver(const TextAttributes& other) const;
    friend bool operator==(const TextAttributes&, const TextAttributes&) = default;
};

class AttributedString {
public:
    struct Run {
        int start = 0;
        int length = 0;
        TextAttributes attributes;
        friend bool operator==(const Run&, const Run&) = default;
    };

    AttributedString() = default;
    explicit AttributedString(const QString& text, const TextAttributes& attributes = {});

    const QString& string() const { return text_; }
    int length() const { return static_cast<int>(text_.size()); }
    bool isEmpty() const { return text_.isEmpty(); }

    // Sets the values of attributes over [start, start + length) (clipped
    // to the text), keeping the values it does not set.
    void addAttributes(const TextAttributes& attributes, int start, int length);
    void addAttributes(const TextAttributes& attributes) { addAttributes(attributes, 0, length()); }
    // The attributes of the character at index (none past the end).
    TextAttributes attributesAtIndex(int index) const;
    // Runs of equal attributes covering the whole text, in order.
    const std::vector<Run>& runs() const { return runs_; }

    // The formats for a QTextLayout of the text over the base font.
    QList<QTextLayout::FormatRange> formats(const QFont& base) const;

    friend bool operator==(const AttributedString&, const AttributedString&) = default;

private:
    QString text_;
    std::vector<Run> runs_;
};

// A label that draws an attributed string: wrapped at words when word wrap
// is on, the last line that fits cut as the text's truncation says (at the
// end by default); one line otherwise, cut the same way. Its QLabel text is
// always the plain string (what assistive technology reads), and it never
// reads markup.
class AttributedLabel : public QLabel {
public:
    explicit AttributedLabel(QWidget* parent = nullptr);

    void setAttributedStringValue(const AttributedString& value);
    const AttributedString& attributedStringValue() const { return value_; }
    // Plain text in the label's font and palette.
    void setStringValue(const QString& text) { setAttributedStringValue(AttributedString(text)); }
    QString stringValue() const { return value_.string(); }

    // The size the text needs at width (one line's width when width <= 0).
    QSizeF textSizeForWidth(double width) const;
    // Whether the text as laid out in the label's contents rectangle is
    // cut (a line elided or lines left out).
    bool isTextTruncated() const;
    // Whether to centre the text block vertically in the label.
    void setVerticallyCentered(bool centred);
    bool isVerticallyCentered() const { return centred_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    struct Laid;
    Laid layOut(double width, double height) const;
    // The last layout, kept while the text, font and rectangle stay.
    struct Cache;
    mutable std::shared_ptr<Cache> cache_;

    AttributedString value_;
    bool centred_ = false;
};

} // namespace ns

Q_DECLARE_METATYPE(ns::AttributedString)
