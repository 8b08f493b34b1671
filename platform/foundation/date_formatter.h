// ns::DateFormatter: dates as the user reads them, in the user's locale
// (LC_ALL, else LC_TIME, else LANG) and time zone (TZ, else the system's),
// both read again at each use, with a date style and a time style.
//
//   ns::DateFormatter f;
//   f.setDateStyle(ns::DateFormatter::Style::longStyle);
//   f.setTimeStyle(ns::DateFormatter::Style::shortStyle);
//   f.stringFromDate(date);   // "December 17, 2026 at 3:26 PM" in en_US
//
// The current calendar's days (startOfDay) are those of the same time zone,
// so a day is not always 24 hours long (daylight saving time).
#pragma once

#include <string>

#include "platform/foundation/value.h"

namespace ns {

class DateFormatter {
public:
    enum class Style { none, shortStyle, mediumStyle, longStyle, fullStyle };

    Style dateStyle() const { return dateStyle_; }
    void setDateStyle(Style style) { dateStyle_ = style; }
    Style timeStyle() const { return timeStyle_; }
    void setTimeStyle(Style style) { timeStyle_ = style; }

    // The empty text when both styles are none.
    std::string stringFromDate(Date date) const;

private:
    Style dateStyle_ = Style::none;
    Style timeStyle_ = Style::none;
};

// The user's locale as an ICU-style identifier ("de_DE"); "en_US_POSIX"
// for the C and POSIX locales.
std::string userLocaleIdentifier();

// The first moment of the day that holds date, in the user's time zone;
// days later (or earlier, with a negative count) when dayOffset is given.
Date startOfDay(Date date, int dayOffset = 0);

} // namespace ns
