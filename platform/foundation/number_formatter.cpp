#include "platform/foundation/number_formatter.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

namespace ns {

namespace {

// Adds one to the decimal digits (no sign); "999" becomes "1000".
void increment(std::string& digits)
{
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
        if (*it != '9') {
            ++*it;
            return;
        }
        *it = '0';
    }
    digits.insert(digits.begin(), '1');
}

} // namespace

void NumberFormatter::setNumberStyle(Style style)
{
    style_ = style;
    grouping_ = style == Style::decimal;
    minFraction_ = 0;
    maxFraction_ = style == Style::decimal ? 3 : 0;
}

void NumberFormatter::setMinimumFractionDigits(int digits)
{
    minFraction_ = std::clamp(digits, 0, 340);
    maxFraction_ = std::max(maxFraction_, minFraction_);
}

void NumberFormatter::setMaximumFractionDigits(int digits)
{
    maxFraction_ = std::clamp(digits, 0, 340);
    minFraction_ = std::min(minFraction_, maxFraction_);
}

std::string NumberFormatter::formatDecimal(bool negative, std::string integer, std::string fraction) const
{
    // Round the fraction to the allowed digits, halves to even.
    if (static_cast<int>(fraction.size()) > maxFraction_) {
        const std::size_t keep = static_cast<std::size_t>(maxFraction_);
        const char first = fraction[keep];
        const bool restNonZero = fraction.find_first_not_of('0', keep + 1) != std::string::npos;
        fraction.resize(keep);
        const char last = keep > 0 ? fraction.back() : (integer.empty() ? '0' : integer.back());
        const bool up = first > '5' || (first == '5' && (restNonZero || (last - '0') % 2 == 1));
        if (up) {
            std::string all = integer + fraction;
            increment(all);
            integer = all.substr(0, all.size() - keep);
            fraction = all.substr(all.size() - keep);
        }
    }
    while (static_cast<int>(fraction.size()) > minFraction_ && !fraction.empty() && fraction.back() == '0')
        fraction.pop_back();
    while (static_cast<int>(fraction.size()) < minFraction_)
        fraction.push_back('0');
    integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
    if (integer.empty())
        integer = "0";
    if (grouping_) {
        for (int at = static_cast<int>(integer.size()) - 3; at > 0; at -= 3)
            integer.insert(static_cast<std::size_t>(at), ",");
    }
    std::string text = negative ? "-" : ""; // -0.4 rounded is "-0", as is -0.0
    text += integer;
    if (!fraction.empty())
        text += "." + fraction;
    return text;
}

std::optional<std::string> NumberFormatter::stringFromNumber(const Value& number) const
{
    if (number.isBoolean())
        return formatDecimal(false, *number.boolean() ? "1" : "0", "");
    if (number.isInteger()) {
        if (auto u = number.uint64(); u && !number.int64())
            return formatDecimal(false, std::to_string(*u), "");
        const std::int64_t v = *number.int64();
        const std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
        return formatDecimal(v < 0, std::to_string(magnitude), "");
    }
    if (!number.isReal())
        return std::nullopt;
    const double v = *number.real();
    if (std::isnan(v))
        return std::string("NaN");
    if (std::isinf(v))
        return std::string(v < 0 ? "-\u221e" : "\u221e");
    // The shortest digits that read back as v, then placed by the exponent
    // (zeros beyond the shortest digits, never the binary value's tail).
    char buffer[64];
    const auto done = std::to_chars(buffer, buffer + sizeof buffer, std::fabs(v), std::chars_format::scientific);
    const std::string text(buffer, done.ptr);
    const auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e))
        if (c != '.')
            digits.push_back(c);
    const int exponent = std::stoi(text.substr(e + 1));
    const long point = 1L + exponent; // digits before the decimal point
    std::string integer, fraction;
    if (point <= 0) {
        integer = "0";
        fraction = std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (static_cast<std::size_t>(point) >= digits.size()) {
        integer = digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
    } else {
        integer = digits.substr(0, static_cast<std::size_t>(point));
        fraction = digits.substr(static_cast<std::size_t>(point));
    }
    return formatDecimal(std::signbit(v), integer, fraction);
}

} // namespace ns
