// date(1) as the oracle of dates shown to users: local times read and
// written in a named time zone, in the C locale (English month names and a
// 12-hour clock, as the en_US formats write them).
//
//   const ns::Date d = velmora_test::localDateIn("Europe/Berlin", "2026-12-18 15:00");
//   velmora_test::dateText("Europe/Berlin", d, "%-I:%M %p");   // "3:00 PM"
#pragma once

#include <string>

#include "platform/foundation/value.h"
#include "testing/command.h"

namespace velmora_test {

inline std::string dateOracle(const std::string& tz, const std::string& args)
{
    std::string out = command_output("LC_ALL=C TZ=" + tz + " date " + args);
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

// A local time in the zone, as date(1) reads it.
inline ns::Date localDateIn(const std::string& tz, const std::string& when)
{
    return ns::Date::fromUnixTime(std::stod(dateOracle(tz, "-d '" + when + "' +%s")));
}

// The moment written with date(1)'s format in the zone.
inline std::string dateText(const std::string& tz, ns::Date date, const std::string& format)
{
    return dateOracle(tz, "-d @" + std::to_string(static_cast<long long>(date.timeIntervalSince1970())) + " '+" +
                              format + "'");
}

// ICU writes a narrow no-break space before AM/PM where date(1) writes a
// space.
inline std::string plainSpaces(std::string text)
{
    for (std::size_t at; (at = text.find("\u202f")) != std::string::npos;)
        text.replace(at, 3, " ");
    return text;
}

} // namespace velmora_test
