/*
 * Builds the phrases that the task framework shows to the user. A sentence starts as an English
 * template, which VLLocalized() looks up and VLFormat() then fills, in that order, because the
 * lookup needs the unfilled English text as its key. Numbers and dates are formatted beforehand
 * and put in as finished text.
 */
#include "tasks/task_text.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "base/string_extensions.h"
#include "platform/foundation/bundle.h"
#include "platform/foundation/date_formatter.h"
#include "tasks/number_formatters.h"

std::string VLLocalized(const char* english)
{
    static const std::shared_ptr<ns::Bundle> bundle = ns::Bundle::mainBundle();
    return bundle ? bundle->localizedString(english) : std::string(english);
}

std::string VLFormat(std::string text, const std::vector<std::string>& args)
{
    return NSString::stringByFillingPlaceholders(text, args);
}

namespace {

// Trailing slashes go first, so "/a/b//" gives "b" and not an empty name.
std::string lastPathComponent(std::string path)
{
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    if (path == "/") return path;
    const auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

std::string VLListDescriptionForItems(const std::vector<std::string>& items, long limit)
{
    const long n = static_cast<long>(items.size());
    const long k = std::max(0L, std::min(limit, n));
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const auto& item : items) names.push_back(lastPathComponent(item));
    // All names are sorted before the cut, so the k listed are the first in order, not the first
    // given.
    std::stable_sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        return NSString::caseInsensitiveNumericCompare(a, b) < 0;
    });
    std::string text;
    // Plain means commas only. With 3 items and limit 3 the last name gets "and"; with 5 items the
    // three names stay plain, since the "and" belongs to the closing ", and 2 other items…".
    const bool plain = n > limit || k < 2;
    for (long i = 0; i < k; ++i) {
        if (!plain && i == k - 1)
            text += VLFormat(VLLocalized("and %@"), {names[i]});
        else
            text += names[i] + ", ";
    }
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ", ") == 0) text.resize(text.size() - 2);
    if (n > limit) {
        const long rest = n - std::max(0L, limit);
        const std::string others = rest == 1 ? VLLocalized("and one other item")
                                             : VLFormat(VLLocalized("and %@ other items"), {std::to_string(rest)});
        text += VLFormat(", %@…", {others});
    }
    return text;
}

std::string VLPercentText(double fraction) { return VLFormatNumber(VLNumberRole::percent, fraction); }

std::string VLLastRanDescription(const std::optional<ns::Date>& date, ns::Date now)
{
    if (!date) return {};
    using Style = ns::DateFormatter::Style;
    ns::DateFormatter formatter;
    formatter.setDateStyle(Style::longStyle);
    formatter.setTimeStyle(Style::shortStyle);
    const ns::Date today = ns::startOfDay(now);
    if (date->timeIntervalSince(ns::startOfDay(now, -1)) >= 0) {
        formatter.setDateStyle(Style::none);
        const char* text = date->timeIntervalSince(today) < 0 ? "Last ran yesterday at %@." : "Last ran today at %@.";
        return VLFormat(VLLocalized(text), {formatter.stringFromDate(*date)});
    }
    // Reached only for dates before the start of yesterday. At 15:00 on Wednesday, a run at 20:00
    // on Monday is 154800 seconds back and keeps its time; one at 14:00 on Sunday is 262800 back
    // and shows the date alone.
    constexpr double kThreeDays = 259200;
    if (std::abs(now.timeIntervalSince(*date)) >= kThreeDays) formatter.setTimeStyle(Style::none);
    return VLFormat(VLLocalized("Last ran %@."), {formatter.stringFromDate(*date)});
}

std::string VLCountText(std::uint64_t count)
{
    std::string text = VLFormatCount(count);
    return text.empty() ? std::to_string(count) : text;
}
