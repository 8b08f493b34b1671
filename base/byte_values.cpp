#include "base/byte_values.h"

#include "base/text_utils.h"

#include <charconv>
#include <climits>
#include <cstdint>
#include <cmath>
#include <langinfo.h>
#include <locale.h>
#include <mutex>

namespace {

// U+00A0 between number and unit, so that the two never break apart.
constexpr char kNoBreakSpace[] = "\xC2\xA0";

const KTByteUnitTable kEnglishDecimal = {"bytes", "KB", "MB", "GB", "TB", "PB", "EB", "ZB", "YB", "BB"};
const KTByteUnitTable kEnglishBinary = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB", "ZiB", "YiB", "BiB"};
const KTByteUnitTable kOctetBinary = {"octets", "Kio", "Mio", "Gio", "Tio", "Pio", "Eio", "Zio", "Yio", "Bio"};

const KTByteUnitTables& tables()
{
    // The suite's texts are English (KT::localized_string), so no localised
    // unit texts replace the table entries.
    static const KTByteUnitTables t = KTMakeByteUnitTables();
    return t;
}

} // namespace

KTByteUnitTables KTMakeByteUnitTables(const std::optional<std::array<std::string, 7>>& localised)
{
    KTByteUnitTables t{kEnglishDecimal, kEnglishBinary};
    if (!localised)
        return t;
    for (std::size_t i = 0; i < localised->size(); ++i)
        t.decimal[i] = (*localised)[i];
    t.binary[0] = t.decimal[0];
    if (t.decimal[0] == "octets")
        for (std::size_t i = 1; i < t.binary.size(); ++i)
            t.binary[i] = kOctetBinary[i];
    return t;
}

const KTByteUnitTable& KTDecimalByteUnits()
{
    return tables().decimal;
}

const KTByteUnitTable& KTBinaryByteUnits()
{
    return tables().binary;
}

KTNumberStyle KTNumberStyle::current()
{
    KTNumberStyle style;
    locale_t numeric = newlocale(LC_NUMERIC_MASK, "", static_cast<locale_t>(0));
    if (numeric == static_cast<locale_t>(0))
        return style;
    const char* radix = nl_langinfo_l(RADIXCHAR, numeric);
    const char* thousands = nl_langinfo_l(THOUSEP, numeric);
    const char* grouping = nl_langinfo_l(GROUPING, numeric);
    if (radix && *radix)
        style.decimalMark = radix;
    if (thousands)
        style.groupingSeparator = thousands;
    if (grouping && *grouping > 0 && *grouping != CHAR_MAX)
        style.groupingSize = static_cast<unsigned>(*grouping);
    else
        style.groupingSeparator.clear();
    freelocale(numeric);
    return style;
}

KTScaledBytes KTScaleBytes(std::uint64_t bytes, double kilo)
{
    double x = static_cast<double>(bytes);
    unsigned i = 0;
    while (x > kilo) {
        x /= kilo;
        ++i;
    }
    // Within one of the next unit: show 1 of that unit, not 1,000 of this.
    if (kilo - x < 1.0)
        return {std::ceil(x) / kilo, i + 1};
    return {x, i};
}

KTByteValue::KTByteValue() : KTByteValue(KTNumberStyle::current()) {}

KTByteValue::KTByteValue(KTNumberStyle style) : style_(std::move(style)) {}

namespace {

// Rounds the decimal digits of integer.fraction to `digits` fraction digits,
// half to even, and drops trailing zeros of the fraction.
void round_decimal(std::string& integer, std::string& fraction, std::size_t digits)
{
    if (fraction.size() > digits) {
        std::string rest = fraction.substr(digits);
        fraction.resize(digits);
        bool up = false;
        if (rest[0] > '5') {
            up = true;
        } else if (rest[0] == '5') {
            bool beyond = rest.find_first_not_of('0', 1) != std::string::npos;
            char last = digits > 0 ? fraction.back() : integer.back();
            up = beyond || ((last - '0') % 2 == 1);
        }
        if (up) {
            std::string all = integer + fraction;
            std::size_t i = all.size();
            while (i > 0) {
                --i;
                if (all[i] == '9') {
                    all[i] = '0';
                } else {
                    ++all[i];
                    break;
                }
                if (i == 0)
                    all.insert(all.begin(), '1');
            }
            integer = all.substr(0, all.size() - fraction.size());
            fraction = all.substr(all.size() - fraction.size());
        }
    }
    while (!fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
}

} // namespace

std::string KTByteValue::formatNumber(double value) const
{
    // The shortest decimal text that reads back as the same double, rounded
    // half to even in decimal: 1.135 (stored as 1.13499999...) gives 1.14 at
    // two digits, as the platform's number formatter writes it.
    char buffer[512];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    if (ec != std::errc())
        return {};
    std::string text(buffer, end);
    std::string integer = text, fraction;
    if (auto dot = text.find('.'); dot != std::string::npos) {
        integer = text.substr(0, dot);
        fraction = text.substr(dot + 1);
    }
    round_decimal(integer, fraction, maxFractionDigits_);
    std::string grouped;
    if (!style_.groupingSeparator.empty() && style_.groupingSize > 0) {
        std::size_t first = integer.size() % style_.groupingSize;
        if (first == 0)
            first = style_.groupingSize;
        grouped = integer.substr(0, first);
        for (std::size_t at = first; at < integer.size(); at += style_.groupingSize)
            grouped += style_.groupingSeparator + integer.substr(at, style_.groupingSize);
    } else {
        grouped = integer;
    }
    if (!fraction.empty())
        grouped += style_.decimalMark + fraction;
    return grouped;
}

kestrune::u8string KTByteValue::humanReadableByteStringWithBytes(std::uint64_t bytes, double kilo,
                                                                 const KTByteUnitTable& monikers) const
{
    KTScaledBytes scaled = KTScaleBytes(bytes, kilo);
    std::string unit;
    if (bytes == 1)
        unit = KT::localized_string("byte").str();
    else
        unit = monikers[std::min<std::size_t>(scaled.index, monikers.size() - 1)];
    return kestrune::u8string(formatNumber(scaled.value) + kNoBreakSpace + unit);
}

kestrune::u8string KTByteValue::humanReadableStringBase10WithBytes(std::uint64_t bytes) const
{
    return humanReadableByteStringWithBytes(bytes, 1000.0, KTDecimalByteUnits());
}

kestrune::u8string KTByteValue::humanReadableStringFromByteCount(std::uint64_t bytes) const
{
    return humanReadableStringBase10WithBytes(bytes);
}

kestrune::u8string KTByteValue::SIHumanReadableStringFromByteCount(std::uint64_t bytes) const
{
    return humanReadableStringBase10WithBytes(bytes);
}

kestrune::u8string KTByteValue::humanReadableStringBase2WithBytes(std::uint64_t bytes) const
{
    return humanReadableByteStringWithBytes(bytes, 1024.0, KTBinaryByteUnits());
}

kestrune::u8string KTByteValue::alternateHumanReadableStringFromByteCount(std::uint64_t bytes) const
{
    return humanReadableStringBase2WithBytes(bytes);
}

kestrune::u8string KTByteValue::binaryHumanReadableStringFromByteCount(std::uint64_t bytes) const
{
    return humanReadableStringBase2WithBytes(bytes);
}

kestrune::u8string KTByteValue::SIBinaryHumanReadableStringFromByteCount(std::uint64_t bytes) const
{
    return humanReadableByteStringWithBytes(bytes, 1024.0, KTDecimalByteUnits());
}

// --- parser --------------------------------------------------------------------

namespace {

// Length of the white-space or line-break character at text[at], 0 when
// there is none: ASCII white space and the Unicode space separators and
// line breaks (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000) in UTF-8.
std::size_t space_length(std::string_view text, std::size_t at)
{
    auto byte = [&](std::size_t i) { return at + i < text.size() ? static_cast<unsigned char>(text[at + i]) : 0u; };
    unsigned c0 = byte(0);
    if (c0 == ' ' || (c0 >= '\t' && c0 <= '\r'))
        return 1;
    if (c0 == 0xC2 && (byte(1) == 0x85 || byte(1) == 0xA0))
        return 2;
    if (c0 == 0xE1 && byte(1) == 0x9A && byte(2) == 0x80)
        return 3;
    if (c0 == 0xE2 && byte(1) == 0x80) {
        unsigned c2 = byte(2);
        if ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)
            return 3;
    }
    if (c0 == 0xE2 && byte(1) == 0x81 && byte(2) == 0x9F)
        return 3;
    if (c0 == 0xE3 && byte(1) == 0x80 && byte(2) == 0x80)
        return 3;
    return 0;
}

void skip_space(std::string_view text, std::size_t& at)
{
    while (at < text.size()) {
        std::size_t n = space_length(text, at);
        if (n == 0)
            return;
        at += n;
    }
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

// A decimal number: optional sign, digits with an optional fraction after
// the decimal mark, optional exponent (E, optional sign, digits). nullopt
// when there is no digit; +-infinity when the value is out of range.
std::optional<double> scan_number(std::string_view text, std::size_t& at, std::string_view decimalMark)
{
    std::size_t p = at;
    bool negative = false;
    if (p < text.size() && (text[p] == '+' || text[p] == '-')) {
        negative = text[p] == '-';
        ++p;
    }
    std::string plain; // digits with '.' as the mark, for from_chars
    std::size_t digits = 0;
    while (p < text.size() && is_digit(text[p])) {
        plain += text[p++];
        ++digits;
    }
    if (!decimalMark.empty() && text.substr(p, decimalMark.size()) == decimalMark) {
        std::size_t q = p + decimalMark.size();
        std::string fraction;
        while (q < text.size() && is_digit(text[q]))
            fraction += text[q++];
        if (!fraction.empty() || digits > 0) {
            plain += "." + fraction;
            digits += fraction.size();
            p = q;
        }
    }
    if (digits == 0)
        return std::nullopt;
    if (p < text.size() && text[p] == 'E') {
        std::size_t q = p + 1;
        std::string exponent = "e";
        if (q < text.size() && (text[q] == '+' || text[q] == '-'))
            exponent += text[q++];
        std::size_t expDigits = 0;
        while (q < text.size() && is_digit(text[q])) {
            exponent += text[q++];
            ++expDigits;
        }
        // "1E" is one exabyte, not an exponent.
        if (expDigits > 0) {
            plain += exponent;
            p = q;
        }
    }
    double value = 0;
    auto [end, ec] = std::from_chars(plain.data(), plain.data() + plain.size(), value, std::chars_format::general);
    if (ec == std::errc::result_out_of_range) {
        // Underflow gives a tiny value that rounds to 0; overflow is infinite.
        bool tiny = plain.find("e-") != std::string::npos;
        value = tiny ? 0.0 : HUGE_VAL;
    } else if (ec != std::errc() || end != plain.data() + plain.size()) {
        return std::nullopt;
    }
    at = p;
    return negative ? -value : value;
}

std::size_t scan_run(std::string_view text, std::size_t& at, std::string_view letters)
{
    std::size_t start = at;
    while (at < text.size() && letters.find(text[at]) != std::string_view::npos)
        ++at;
    return at - start;
}

// 2^64 as a double.
constexpr double kTwoTo64 = 18446744073709551616.0;

} // namespace

bool KTByteValue::getByteValueFromString(std::string_view text, std::uint64_t* byteValue)
{
    return getByteValueFromString(text, byteValue, KTNumberStyle::current());
}

bool KTByteValue::getByteValueFromString(std::string_view input, std::uint64_t* byteValue, const KTNumberStyle& style)
{
    std::uint64_t ignored = 0;
    std::uint64_t& result = byteValue ? *byteValue : ignored;
    result = 0;

    std::string text(input);
    for (char& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    std::string_view t(text);

    std::size_t at = 0;
    skip_space(t, at);
    std::optional<double> number = scan_number(t, at, style.decimalMark);
    if (!number || std::isinf(*number) || std::isnan(*number) || *number < 0)
        return false;

    skip_space(t, at);
    std::size_t unitStart = at;
    std::size_t units = scan_run(t, at, "KMGTPE");
    if (units == 0) {
        if (at != t.size() || std::floor(*number) != *number || *number >= kTwoTo64)
            return false;
        result = static_cast<std::uint64_t>(*number);
        return true;
    }
    skip_space(t, at);
    std::size_t suffixStart = at;
    std::size_t suffix = scan_run(t, at, "IBO");
    skip_space(t, at);
    if (at != t.size() || units != 1)
        return false;

    double base = (suffix > 0 && t[suffixStart] == 'I') ? 1024.0 : 1000.0;
    int power = static_cast<int>(std::string_view("KMGTPE").find(t[unitStart])) + 1;
    double product = *number;
    for (int i = 0; i < power; ++i)
        product *= base;
    if (!std::isfinite(product) || product >= kTwoTo64)
        return false;
    result = static_cast<std::uint64_t>(product);
    return true;
}

// --- number category --------------------------------------------------------------

namespace KTNumberByteValue {

namespace {

struct Shared {
    std::mutex mutex;
    KTByteValue formatter;
};

Shared& shared()
{
    static Shared* s = new Shared(); // kept until the process ends
    return *s;
}

template <class F>
kestrune::u8string with_shared(unsigned digits, F&& f)
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    s.formatter.setMaxFractionDigits(digits);
    return f(s.formatter);
}

} // namespace

std::uint64_t byteValue(const ns::Value& number)
{
    if (auto u = number.uint64())
        return *u;
    if (number.isReal()) {
        double d = *number.real();
        if (!(d > 0))
            return 0;
        return d >= kTwoTo64 ? UINT64_MAX : static_cast<std::uint64_t>(d);
    }
    if (number.isInteger())
        return static_cast<std::uint64_t>(*number.int64()); // two's complement, as a C cast
    if (number.isBoolean())
        return number.boolValue() ? 1 : 0;
    return 0;
}

ns::Value byteValueWithBytes(std::uint64_t bytes)
{
    return ns::Value(bytes);
}

double humanValue(std::uint64_t bytes)
{
    return KTScaleBytes(bytes, 1000.0).value;
}

double alternateHumanValue(std::uint64_t bytes)
{
    return KTScaleBytes(bytes, 1024.0).value;
}

double humanValueScale(std::uint64_t bytes)
{
    return static_cast<double>(KTScaleBytes(bytes, 1000.0).index);
}

double humanValueUsingScale(std::uint64_t bytes, double power)
{
    if (power >= 1)
        return static_cast<double>(bytes) / std::pow(1000.0, power);
    return humanValue(bytes);
}

kestrune::u8string humanReadableLabel(std::uint64_t bytes)
{
    const auto& table = KTDecimalByteUnits();
    return kestrune::u8string(table[std::min<std::size_t>(KTScaleBytes(bytes, 1000.0).index, table.size() - 1)]);
}

kestrune::u8string alternateHumanReadableLabel(std::uint64_t bytes)
{
    const auto& table = KTBinaryByteUnits();
    return kestrune::u8string(table[std::min<std::size_t>(KTScaleBytes(bytes, 1024.0).index, table.size() - 1)]);
}

std::uint64_t maxByteValue(std::uint64_t receiver, std::uint64_t other)
{
    return other > receiver ? other : receiver;
}

std::uint64_t minByteValue(std::uint64_t receiver, std::uint64_t other)
{
    return other < receiver ? other : receiver;
}

kestrune::u8string humanReadableStringValue(std::uint64_t bytes)
{
    return humanReadableStringFromByteCount(bytes);
}

kestrune::u8string alternateHumanReadableStringValue(std::uint64_t bytes)
{
    return alternateHumanReadableStringFromByteCount(bytes);
}

kestrune::u8string humanReadableStringFromByteCount(std::uint64_t bytes)
{
    return humanReadableStringFromByteCount(bytes, 2);
}

kestrune::u8string humanReadableStringFromByteCount(std::uint64_t bytes, unsigned maxFractionDigits)
{
    return with_shared(maxFractionDigits, [&](KTByteValue& f) { return f.humanReadableStringFromByteCount(bytes); });
}

kestrune::u8string alternateHumanReadableStringFromByteCount(std::uint64_t bytes)
{
    return with_shared(2, [&](KTByteValue& f) { return f.alternateHumanReadableStringFromByteCount(bytes); });
}

kestrune::u8string binaryHumanReadableStringFromByteCount(std::uint64_t bytes)
{
    return with_shared(2, [&](KTByteValue& f) { return f.binaryHumanReadableStringFromByteCount(bytes); });
}

kestrune::u8string SIHumanReadableStringFromByteCount(std::uint64_t bytes)
{
    return with_shared(2, [&](KTByteValue& f) { return f.SIHumanReadableStringFromByteCount(bytes); });
}

ns::Value kt_numberWithCGFloat(double value)
{
    return ns::Value(value);
}

double kt_CGFloatValue(const ns::Value& number)
{
    return number.doubleValue();
}

unsigned sharedMaxFractionDigits()
{
    Shared& s = shared();
    std::lock_guard lock(s.mutex);
    return s.formatter.maxFractionDigits();
}

} // namespace KTNumberByteValue
