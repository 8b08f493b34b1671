/*
 * Turns the text of a size field into a byte count and back, judging it against limits as the user
 * sees them. One number style serves both formatting and parsing, and each limit is held twice:
 * exact, and as it reads back from its displayed text. Checks compare with the displayed pair,
 * then sizeForString maps an accepted value onto the exact pair. Refusals become an error for the
 * delegate, while the text stays put. Both limits start at 0, so a nonzero entry is too large
 * until setMaxSize runs.
 */
#include "app/tools/repartition/size_entry_validator.h"

#include <QLineEdit>

#include <algorithm>

#include "platform/qt/desktop_services.h"
#include "tasks/task_text.h"

KTNumberStyle VLNumberStyleForLocale(const QLocale& locale)
{
    KTNumberStyle style;
    style.decimalMark = locale.decimalPoint().toStdString();
    // A locale that omits group separators leaves the style's default grouping separator in place.
    if (!(locale.numberOptions() & QLocale::OmitGroupSeparator))
        style.groupingSeparator = locale.groupSeparator().toStdString();
    return style;
}

VLSizeEntryValidator::VLSizeEntryValidator() : VLSizeEntryValidator(QLocale()) {}

// formatter_ is built from style_, so style_ must stay declared before it in the class: members
// initialize in declaration order.
VLSizeEntryValidator::VLSizeEntryValidator(const QLocale& locale)
    : locale_(locale), style_(VLNumberStyleForLocale(locale)), formatter_(style_)
{
}

std::string VLSizeEntryValidator::stringFromByteCount(std::uint64_t bytes) const
{
    return formatter_.humanReadableStringFromByteCount(bytes).str();
}

bool VLSizeEntryValidator::parse(const std::string& text, std::uint64_t* bytes) const
{
    return KTByteValue::getByteValueFromString(text, bytes, style_);
}

// Formatting can drop digits. If 52428800 is shown as "52.4 MB", it reads back as 52400000, and a
// user who types the displayed minimum must not be refused. When the text can't be read back, the
// exact value is kept.
std::uint64_t VLSizeEntryValidator::roundTrip(std::uint64_t bytes) const
{
    std::uint64_t shown = 0;
    return parse(stringFromByteCount(bytes), &shown) ? shown : bytes;
}

void VLSizeEntryValidator::setMinSize(std::uint64_t bytes)
{
    minSize_ = bytes;
    UIMinSize_ = roundTrip(bytes);
    updateTooltip();
}

void VLSizeEntryValidator::setMaxSize(std::uint64_t bytes)
{
    maxSize_ = bytes;
    UIMaxSize_ = roundTrip(bytes);
    updateTooltip();
}

QLineEdit* VLSizeEntryValidator::sizeEntryControl() const { return field_.data(); }

void VLSizeEntryValidator::setSizeEntryControl(QLineEdit* field)
{
    // Compared before field_ is overwritten, or a new field would never count as changed.
    const bool changed = field_.data() != field;
    field_ = field;
    if (changed && field) updateTooltip();
}

// Both displayed limits are themselves acceptable.
int VLSizeEntryValidator::validateSizeString(const std::string& text) const
{
    std::uint64_t bytes = 0;
    if (!parse(text, &bytes)) return VLSizeEntryInvalid;
    if (bytes < UIMinSize_) return VLSizeEntryTooSmall;
    if (bytes > UIMaxSize_) return VLSizeEntryTooLarge;
    return VLSizeEntryValid;
}

std::optional<std::uint64_t> VLSizeEntryValidator::sizeForString(const std::string& text, ns::Error* error) const
{
    const int result = validateSizeString(text);
    if (result != VLSizeEntryValid) {
        if (error) *error = errorForResult(result);
        return std::nullopt;
    }
    // This parse needs no check of its own: the text was judged valid only after the same parse
    // succeeded.
    std::uint64_t bytes = 0;
    parse(text, &bytes);
    // Within the limits as shown: the shown minimum and maximum stand for
    // the exact ones.
    if (bytes <= UIMinSize_ || bytes < minSize_) bytes = minSize_;
    // A maximum can be displayed rounded up: if 1999999999 is shown as "2 GB", that entry passes
    // as 2000000000 and is lowered here to 1999999999.
    if (bytes > maxSize_) bytes = maxSize_;
    return bytes;
}

std::optional<std::uint64_t> VLSizeEntryValidator::size(ns::Error* error) const
{
    return sizeForString(field_ ? field_->text().toStdString() : std::string(), error);
}

void VLSizeEntryValidator::setSize(std::uint64_t bytes)
{
    // setText does not emit textEdited, so a check wired to that signal does not run for sizes set
    // here.
    if (field_) field_->setText(QString::fromStdString(stringFromByteCount(bytes)));
}

bool VLSizeEntryValidator::validate()
{
    if (!field_) return true;
    // Read once, before the delegate is called: if the delegate changes the field, the result
    // still describes the text that was checked.
    const QString text = field_->text();
    controlTextDidEndEditing(text);
    return validateSizeString(text.toStdString()) == VLSizeEntryValid;
}

QString VLSizeEntryValidator::toolTipText() const
{
    const QString minimum = QString::fromStdString(stringFromByteCount(minSize_));
    const QString maximum = QString::fromStdString(stringFromByteCount(maxSize_));
    auto format = [](const char* text, std::vector<std::string> args) {
        return QString::fromStdString(VLFormat(VLLocalized(text), args));
    };
    if (minSize_ != 0 && hasMaximum())
        return format("The minimum size is %@. The maximum size is %@.", {minimum.toStdString(), maximum.toStdString()});
    if (hasMaximum()) return format("The maximum size is %@.", {maximum.toStdString()});
    if (minSize_ != 0) return format("The minimum size is %@.", {minimum.toStdString()});
    return {};
}

void VLSizeEntryValidator::updateTooltip()
{
    if (field_) field_->setToolTip(toolTipText());
}

void VLSizeEntryValidator::validateEnteredSize(const QString& text)
{
    const int result = validateSizeString(text.toStdString());
    if (result != VLSizeEntryInvalid && result != VLSizeEntryTooLarge) return;
    // "500" may be on its way to "500 MB", so it is not reported yet. An empty text also counts as
    // a number alone, since all_of is true for an empty range.
    const bool numberAlone = std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || c == QLatin1Char('.') || c == QLatin1Char(',') ||
               c == QLatin1Char(' ');
    });
    if (!numberAlone) handleInvalidSizeResult(result);
}

void VLSizeEntryValidator::controlTextDidEndEditing()
{
    controlTextDidEndEditing(field_ ? field_->text() : QString());
}

void VLSizeEntryValidator::controlTextDidEndEditing(const QString& text)
{
    const int result = validateSizeString(text.toStdString());
    if (result != VLSizeEntryValid) handleInvalidSizeResult(result);
}

void VLSizeEntryValidator::handleInvalidSizeResult(int code)
{
    ns::beep();
    // Locking keeps the delegate alive through the call; once it is gone, a refusal just beeps.
    if (auto delegate = delegate_.lock()) delegate->sizeEntryValidator(*this, errorForResult(code));
}

std::string VLSizeEntryValidator::messageForResult(int code) const
{
    switch (code) {
    case VLSizeEntryValid: return {};
    case VLSizeEntryTooSmall:
        return VLFormat(VLLocalized("The size is too small. The minimum size is %@"), {stringFromByteCount(minSize_)});
    case VLSizeEntryTooLarge:
        return VLFormat(VLLocalized("The size is too large. The maximum size is %@"), {stringFromByteCount(maxSize_)});
    default:
        return VLLocalized("The size is not valid. A valid size consists of a number followed by the unit specifier "
                           "(e.g. MB, GB, TB, etc).");
    }
}

ns::Error VLSizeEntryValidator::errorForResult(int code) const
{
    ns::Dict info{{ns::NSLocalizedDescriptionKey, messageForResult(code)}};
    // Tests whether a limit exists, not its value, so a limit of 0 is still recorded.
    if (auto limit = limitForResult(code)) info.set(VLSizeEntryLimitKey, ns::Value(*limit));
    return ns::Error(VLSizeEntryErrorDomain, code, info);
}

std::optional<std::uint64_t> VLSizeEntryValidator::limitForResult(int code) const
{
    if (code == VLSizeEntryTooSmall) return minSize_;
    if (code == VLSizeEntryTooLarge) return maxSize_;
    return std::nullopt;
}

// The field receives the limit's displayed text, which may read back as a slightly different
// number; checking against the displayed limits lets it pass. Without a field nothing is written,
// yet the result is still true.
bool VLSizeEntryValidator::applyLimitForResult(int code)
{
    const auto limit = limitForResult(code);
    if (!limit) return false;
    setSize(*limit);
    return true;
}
