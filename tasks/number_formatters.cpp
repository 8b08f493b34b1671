/*
 * Turns numbers into text with ICU, opening and closing a formatter for each call, so no formatter
 * is kept between calls. The two public functions take the locale from the environment, choose an
 * ICU style and pass formatWith a callback that writes the value. formatWith sets digits and
 * rounding for the role, runs the callback and converts the UTF-16 result to UTF-8. An ICU failure
 * comes out of formatWith as an empty string, not as an exception.
 */
#include "tasks/number_formatters.h"

#include <unicode/unum.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

// The user's locale for numbers; empty for the neutral one.
std::string numberLocale()
{
    // The first variable that is set and not empty decides, even when it names the neutral locale:
    // LC_ALL=C with LANG=de_DE gives the neutral form. C.UTF-8 is cut to C and counts as neutral
    // too.
    for (const char* variable : {"LC_ALL", "LC_NUMERIC", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            // "de_DE.UTF-8@euro" names the locale "de_DE".
            std::string id = std::string(value).substr(0, std::string(value).find_first_of(".@"));
            return id == "C" || id == "POSIX" ? std::string() : id;
        }
    }
    return {};
}

using Formatter = std::unique_ptr<UNumberFormat, decltype(&unum_close)>;

// Formats with an ICU formatter of the style set up for the role; empty
// when ICU fails.
std::string formatWith(UNumberFormatStyle style, const std::string& locale, VLNumberRole role,
                       const std::function<int32_t(UNumberFormat*, UChar*, int32_t, UErrorCode*)>& write)
{
    UErrorCode status = U_ZERO_ERROR;
    Formatter f(unum_open(style, nullptr, 0, locale.c_str(), nullptr, &status), &unum_close);
    if (U_FAILURE(status) || !f) return {};
    switch (role) {
    case VLNumberRole::decimal:
        unum_setAttribute(f.get(), UNUM_MAX_FRACTION_DIGITS, 2);
        unum_setAttribute(f.get(), UNUM_ROUNDING_MODE, UNUM_ROUND_HALFEVEN);
        break;
    case VLNumberRole::decimalRoundedDown:
        unum_setAttribute(f.get(), UNUM_MAX_FRACTION_DIGITS, 2);
        unum_setAttribute(f.get(), UNUM_ROUNDING_MODE, UNUM_ROUND_DOWN);
        break;
    case VLNumberRole::count:
        unum_setAttribute(f.get(), UNUM_MAX_FRACTION_DIGITS, 0);
        break;
    case VLNumberRole::percent:
        unum_setAttribute(f.get(), UNUM_MAX_FRACTION_DIGITS, 1);
        break;
    }
    // A text longer than 128 UTF-16 units makes ICU report an overflow, and the result is empty.
    // 128 units need at most 384 bytes in UTF-8, so out has room for whatever fits here.
    UChar buffer[128];
    const int32_t length = write(f.get(), buffer, 128, &status);
    if (U_FAILURE(status)) return {};
    char out[512];
    int32_t outLength = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out, sizeof out, &outLength, buffer, length, &status);
    return U_SUCCESS(status) ? std::string(out, static_cast<std::size_t>(outLength)) : std::string();
}

} // namespace

std::string VLFormatNumber(VLNumberRole role, double value)
{
    std::string locale = numberLocale();
    if (role == VLNumberRole::percent && locale.empty()) {
        // The neutral form: the English number and " %".
        return formatWith(UNUM_DECIMAL, "en_US", role,
                          [value](UNumberFormat* f, UChar* b, int32_t n, UErrorCode* s) {
                              // The decimal style does not scale, so the fraction is multiplied
                              // here: 0.256 becomes 25.6. UNUM_PERCENT below multiplies by itself
                              // and gets the raw fraction.
                              return unum_formatDouble(f, value * 100, b, n, nullptr, s);
                          }) +
               " %";
    }
    if (locale.empty()) locale = "en_US";
    return formatWith(role == VLNumberRole::percent ? UNUM_PERCENT : UNUM_DECIMAL, locale, role,
                      [value](UNumberFormat* f, UChar* b, int32_t n, UErrorCode* s) {
                          return unum_formatDouble(f, value, b, n, nullptr, s);
                      });
}

std::string VLFormatCount(std::uint64_t count)
{
    std::string locale = numberLocale();
    if (locale.empty()) locale = "en_US";
    // Through the decimal text: ICU's int64 form cannot hold the largest counts.
    const std::string digits = std::to_string(count);
    return formatWith(UNUM_DECIMAL, locale, VLNumberRole::count,
                      [&digits](UNumberFormat* f, UChar* b, int32_t n, UErrorCode* s) {
                          return unum_formatDecimal(f, digits.c_str(), static_cast<int32_t>(digits.size()), b, n,
                                                    nullptr, s);
                      });
}
