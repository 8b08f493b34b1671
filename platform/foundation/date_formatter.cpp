#include "platform/foundation/date_formatter.h"

#include <unicode/ucal.h>
#include <unicode/udat.h>
#include <unicode/ustring.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

namespace ns {
namespace {

std::vector<UChar> hostTimeZone()
{
    std::vector<UChar> zone(128);
    UErrorCode status = U_ZERO_ERROR;
    const int32_t length = ucal_getHostTimeZone(zone.data(), static_cast<int32_t>(zone.size()), &status);
    if (U_FAILURE(status) || length <= 0) return {u'U', u'T', u'C'};
    zone.resize(static_cast<std::size_t>(length));
    return zone;
}

UDateFormatStyle icuStyle(DateFormatter::Style style)
{
    switch (style) {
    case DateFormatter::Style::none: return UDAT_NONE;
    case DateFormatter::Style::shortStyle: return UDAT_SHORT;
    case DateFormatter::Style::mediumStyle: return UDAT_MEDIUM;
    case DateFormatter::Style::longStyle: return UDAT_LONG;
    case DateFormatter::Style::fullStyle: return UDAT_FULL;
    }
    return UDAT_NONE;
}

UDate icuDate(Date date) { return date.timeIntervalSince1970() * 1000.0; }

std::string utf8(const std::vector<UChar>& text)
{
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = 0;
    u_strToUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
    std::string out(static_cast<std::size_t>(length), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
    return U_SUCCESS(status) ? out : std::string();
}

} // namespace

std::string userLocaleIdentifier()
{
    std::string id;
    for (const char* variable : {"LC_ALL", "LC_TIME", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value && *value) {
            id = value;
            break;
        }
    }
    // "de_DE.UTF-8@euro" names the locale "de_DE"; the charset and the
    // modifier are not part of it.
    id = id.substr(0, id.find_first_of(".@"));
    if (id.empty() || id == "C" || id == "POSIX") return "en_US_POSIX";
    return id;
}

std::string DateFormatter::stringFromDate(Date date) const
{
    if (dateStyle_ == Style::none && timeStyle_ == Style::none) return {};
    const std::string locale = userLocaleIdentifier();
    const std::vector<UChar> zone = hostTimeZone();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UDateFormat, void (*)(UDateFormat*)> format(
        udat_open(icuStyle(timeStyle_), icuStyle(dateStyle_), locale.c_str(), zone.data(),
                  static_cast<int32_t>(zone.size()), nullptr, 0, &status),
        udat_close);
    if (U_FAILURE(status) || !format) return {};
    std::vector<UChar> text(256);
    status = U_ZERO_ERROR;
    int32_t length = udat_format(format.get(), icuDate(date), text.data(), static_cast<int32_t>(text.size()),
                                 nullptr, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        text.resize(static_cast<std::size_t>(length));
        status = U_ZERO_ERROR;
        length = udat_format(format.get(), icuDate(date), text.data(), length, nullptr, &status);
    }
    if (U_FAILURE(status)) return {};
    text.resize(static_cast<std::size_t>(length));
    return utf8(text);
}

Date startOfDay(Date date, int dayOffset)
{
    const std::vector<UChar> zone = hostTimeZone();
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCalendar, void (*)(UCalendar*)> calendar(
        ucal_open(zone.data(), static_cast<int32_t>(zone.size()), userLocaleIdentifier().c_str(),
                  UCAL_GREGORIAN, &status),
        ucal_close);
    if (U_FAILURE(status) || !calendar) throw std::runtime_error("no calendar for the user's time zone");
    UCalendar* cal = calendar.get();
    ucal_setMillis(cal, icuDate(date), &status);
    if (dayOffset != 0) ucal_add(cal, UCAL_DATE, dayOffset, &status);
    // The first moment of the day, which a clock change may move from
    // midnight (a day that begins at 1:00): the calendar resolves it.
    ucal_set(cal, UCAL_HOUR_OF_DAY, 0);
    ucal_set(cal, UCAL_MINUTE, 0);
    ucal_set(cal, UCAL_SECOND, 0);
    ucal_set(cal, UCAL_MILLISECOND, 0);
    const UDate start = ucal_getMillis(cal, &status);
    if (U_FAILURE(status)) throw std::runtime_error("no start of day in the user's time zone");
    return Date::fromUnixTime(start / 1000.0);
}

} // namespace ns
