/*
 * Keeps attributed text as ordered runs that cover it without gaps, and paints it in a label.
 * Changing attributes splits runs at the ends of the range and joins equal neighbours again. The
 * label gives the runs to a QTextLayout only to break and measure lines; painting then draws those
 * lines piece by piece, each with a small layout of its own. The size hint, the truncation query
 * and painting share one layout step, whose last result is cached against its inputs.
 */
#include "platform/qt/attributed_string.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QPaintEvent>
#include <QTextOption>

#include <algorithm>
#include <cmath>

namespace ns {

// Starts from a copy of other and overwrites only what is set here, so a merge can replace a value
// but never clear one. Blue over a bold red run gives bold blue.
TextAttributes TextAttributes::mergedOver(const TextAttributes& other) const
{
    TextAttributes out = other;
    if (font) out.font = font;
    if (foregroundColor) out.foregroundColor = foregroundColor;
    if (alignment) out.alignment = alignment;
    if (truncation) out.truncation = truncation;
    if (shadow) out.shadow = shadow;
    if (link) out.link = link;
    return out;
}

AttributedString::AttributedString(const QString& text, const TextAttributes& attributes) : text_(text)
{
    // Empty text gets no run, so attributes given with it are dropped.
    if (!text_.isEmpty()) runs_.push_back({0, length(), attributes});
}

void AttributedString::addAttributes(const TextAttributes& attributes, int start, int count)
{
    start = std::clamp(start, 0, length());
    // A negative count becomes 0 and the end is held within the text: in 10 characters, start 8
    // with count 5 covers 8 to 10.
    const int end = std::clamp(start + std::max(count, 0), start, length());
    if (start == end) return;
    std::vector<Run> out;
    for (const Run& run : runs_) {
        const int runEnd = run.start + run.length;
        if (runEnd <= start || run.start >= end) {
            out.push_back(run);
            continue;
        }
        // A run that straddles the range is cut in up to three. Adding to 3 to 7 of a single run 0
        // to 10 leaves 0 to 3 and 7 to 10 as they were and merges only the middle.
        if (run.start < start) out.push_back({run.start, start - run.start, run.attributes});
        const int a = std::max(run.start, start);
        const int b = std::min(runEnd, end);
        out.push_back({a, b - a, attributes.mergedOver(run.attributes)});
        if (runEnd > end) out.push_back({end, runEnd - end, run.attributes});
    }
    // Neighbours that became equal are one run.
    runs_.clear();
    // Equality compares the run lists themselves, so without this joining two strings that look
    // the same could compare unequal because they were built in different steps.
    for (const Run& run : out) {
        if (!runs_.empty() && runs_.back().attributes == run.attributes) runs_.back().length += run.length;
        else runs_.push_back(run);
    }
}

TextAttributes AttributedString::attributesAtIndex(int index) const
{
    for (const Run& run : runs_)
        if (index >= run.start && index < run.start + run.length) return run.attributes;
    return {};
}

QList<QTextLayout::FormatRange> AttributedString::formats(const QFont& base) const
{
    QList<QTextLayout::FormatRange> out;
    for (const Run& run : runs_) {
        QTextLayout::FormatRange range;
        range.start = run.start;
        range.length = run.length;
        range.format.setFont(run.attributes.font.value_or(base));
        if (run.attributes.foregroundColor) range.format.setForeground(*run.attributes.foregroundColor);
        out.push_back(range);
    }
    return out;
}

// --- the label ----------------------------------------------------------------

struct AttributedLabel::Laid {
    struct Line {
        QPointF position;     // top left of the line within the layout
        int start = 0;
        int length = 0;
        QString elided;       // the cut last line, drawn as one run
        TextAttributes attributes;
        double width = 0;
        double height = 0;
    };
    QString text;             // line feeds as line separators
    std::vector<Line> lines;
    QSizeF size;
    bool truncated = false;
};

// The inputs of one layout and its result. Anything new that layOut depends on must be added here
// and to its comparison, or a stale layout is returned.
struct AttributedLabel::Cache {
    AttributedString value;
    QFont font;
    bool wrap = false;
    double width = 0;
    double height = 0;
    std::shared_ptr<Laid> laid;
};

// QLabel's default format guesses whether a text is markup; plain text turns that guess off.
AttributedLabel::AttributedLabel(QWidget* parent) : QLabel(parent) { setTextFormat(Qt::PlainText); }

void AttributedLabel::setAttributedStringValue(const AttributedString& value)
{
    // The cache needs no reset here, since layOut compares the stored value with the current one.
    value_ = value;
    setText(value.string()); // plain, for assistive technology
    updateGeometry();
    update();
}

void AttributedLabel::setVerticallyCentered(bool centred)
{
    centred_ = centred;
    update();
}

// Breaks the text into lines and cuts the last one shown if the text does not fit. A width or
// height of 0 or less means no limit in that direction.
AttributedLabel::Laid AttributedLabel::layOut(double width, double height) const
{
    if (cache_ && cache_->width == width && cache_->height == height && cache_->wrap == wordWrap() &&
        cache_->font == font() && cache_->value == value_)
        return *cache_->laid;
    Laid laid;
    laid.text = value_.string();
    // QTextLayout breaks at a line separator but not at a line feed. One character replaces one,
    // so the run offsets stay valid in the new text.
    laid.text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    if (laid.text.isEmpty()) return laid;
    const TextAttributes first = value_.attributesAtIndex(0);
    const QFont base = font();
    QTextLayout layout(laid.text, base);
    layout.setFormats(value_.formats(base));
    QTextOption option;
    option.setWrapMode(wordWrap() ? QTextOption::WrapAtWordBoundaryOrAnywhere : QTextOption::NoWrap);
    layout.setTextOption(option);
    layout.beginLayout();
    double y = 0;
    double widest = 0;
    const bool bounded = width > 0;
    std::vector<QTextLine> made;
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        if (bounded) line.setLineWidth(width);
        else line.setLineWidth(1e6);
        line.setPosition(QPointF(0, y));
        if (height > 0 && y + line.height() > height + 0.01 && !made.empty()) {
            laid.truncated = true;
            break;
        }
        made.push_back(line);
        y += line.height();
    }
    layout.endLayout();
    const int textLength = static_cast<int>(laid.text.size());
    for (std::size_t i = 0; i < made.size(); ++i) {
        const QTextLine& line = made[i];
        Laid::Line out;
        out.position = line.position();
        out.start = line.textStart();
        out.length = line.textLength();
        out.height = line.height();
        out.width = line.naturalTextWidth();
        const bool last = i + 1 == made.size();
        const bool rest = out.start + out.length < textLength;
        // Without wrapping a line can run past the width it was given, which only its natural
        // width reveals.
        const bool tooWide = bounded && line.naturalTextWidth() > width + 0.01;
        if (last && (laid.truncated || rest || tooWide)) {
            // The last line shown takes the rest of the text, cut to fit.
            out.attributes = value_.attributesAtIndex(out.start);
            const QFont lineFont = out.attributes.font.value_or(base);
            // Text from the lines left out is joined on with spaces, so the ellipsis stands for
            // all that is missing and not just for the end of this line.
            QString remainder = laid.text.mid(out.start);
            remainder.replace(QChar::LineSeparator, QLatin1Char(' '));
            // The line's own truncation comes first, then that of the text's first character, then
            // a cut at the end.
            const auto mode = out.attributes.truncation.value_or(first.truncation.value_or(Qt::ElideRight));
            const QString cut = QFontMetricsF(lineFont).elidedText(remainder, mode, bounded ? width : 1e6);
            if (cut != remainder) laid.truncated = true;
            out.elided = cut;
            // Measured again after the cut, because alignment and the total size use the width
            // that is really drawn.
            out.width = QFontMetricsF(lineFont).horizontalAdvance(cut);
        }
        widest = std::max(widest, out.width);
        laid.lines.push_back(out);
    }
    laid.size = QSizeF(std::ceil(widest), std::ceil(y));
    cache_ = std::make_shared<Cache>(Cache{value_, font(), wordWrap(), width, height, std::make_shared<Laid>(laid)});
    return laid;
}

QSizeF AttributedLabel::textSizeForWidth(double width) const
{
    const Laid laid = layOut(width, 0);
    return laid.size;
}

bool AttributedLabel::isTextTruncated() const
{
    // The same rectangle that paintEvent lays out in, so the answer matches what is on screen.
    const QRect r = contentsRect();
    return layOut(r.width(), r.height()).truncated;
}

QSize AttributedLabel::sizeHint() const
{
    // With word wrap the height is worked out for the label's present width; otherwise the hint is
    // the unwrapped size. The line height below keeps an empty label one line tall.
    const QSizeF s = layOut(wordWrap() && width() > 0 ? contentsRect().width() : 0, 0).size;
    const QMargins m = contentsMargins();
    const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(font()).height()));
    return QSize(static_cast<int>(std::ceil(s.width())) + m.left() + m.right(),
                 std::max(static_cast<int>(std::ceil(s.height())), lineHeight) + m.top() + m.bottom());
}

QSize AttributedLabel::minimumSizeHint() const
{
    const int lineHeight = static_cast<int>(std::ceil(QFontMetricsF(font()).height()));
    // Zero width lets a parent layout squeeze the label until its text is elided, instead of the
    // text forcing the window wider.
    return QSize(0, lineHeight);
}

void AttributedLabel::paintEvent(QPaintEvent*)
{
    const QRectF r = contentsRect();
    const Laid laid = layOut(r.width(), r.height());
    if (laid.lines.empty()) return;
    QPainter painter(this);
    painter.setClipRect(r);
    const TextAttributes first = value_.attributesAtIndex(0);
    // An alignment in the text replaces the label's as a whole, vertical flags included: plain
    // AlignRight there also drops the label's AlignVCenter.
    const Qt::Alignment align = first.alignment.value_or(alignment());
    double top = r.top();
    // Rounded down to a whole pixel: text 17 high in a rectangle of 40 starts 11 below the top.
    if (centred_ || (align & Qt::AlignVCenter)) top += std::floor((r.height() - laid.size.height()) / 2);
    else if (align & Qt::AlignBottom) top = r.bottom() - laid.size.height();
    const QColor defaultColour = palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, foregroundRole());
    const QFont base = font();

    // One run of text at x, y (baseline-relative through QTextLayout).
    auto drawPiece = [&](const QString& text, const QFont& f, const QColor& colour,
                         const std::optional<TextShadow>& shadow, QPointF at) {
        QTextLayout piece(text, f);
        piece.beginLayout();
        QTextLine line = piece.createLine();
        line.setLineWidth(1e6);
        line.setPosition(QPointF(0, 0));
        piece.endLayout();
        // The shadow goes first so that the text covers it.
        if (shadow && shadow->color.isValid()) {
            painter.setPen(shadow->color);
            piece.draw(&painter, at + shadow->offset);
        }
        // The piece carries no formats of its own, so the painter's pen decides its colour.
        painter.setPen(colour);
        piece.draw(&painter, at);
    };

    for (const Laid::Line& line : laid.lines) {
        double x = r.left();
        if (align & Qt::AlignHCenter) x += (r.width() - line.width) / 2;
        else if (align & Qt::AlignRight) x = r.right() - line.width;
        const QPointF origin(x, top + line.position.y());
        if (!line.elided.isNull()) {
            drawPiece(line.elided, line.attributes.font.value_or(base),
                      line.attributes.foregroundColor.value_or(defaultColour), line.attributes.shadow, origin);
            continue;
        }
        // Each run of the line in its own font and colour.
        double dx = 0;
        for (const AttributedString::Run& run : value_.runs()) {
            // The part of the run that lies on this line. A run from 4 to 12 on a line from 0 to 8
            // gives 4 to 8 here, and the rest is drawn with the next line.
            const int a = std::max(run.start, line.start);
            const int b = std::min(run.start + run.length, line.start + line.length);
            if (a >= b) continue;
            QString text = laid.text.mid(a, b - a);
            // A separator at a line's end must neither draw a glyph nor add to the advance.
            text.replace(QChar::LineSeparator, QString());
            const QFont f = run.attributes.font.value_or(base);
            drawPiece(text, f, run.attributes.foregroundColor.value_or(defaultColour), run.attributes.shadow,
                      origin + QPointF(dx, 0));
            dx += QFontMetricsF(f).horizontalAdvance(text);
        }
    }
}

} // namespace ns
