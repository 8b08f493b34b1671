// Texts of the task framework: lookups in the main bundle's strings by the
// English wording, "%@" filling, and the phrase that lists several items.
//
//   VLFormat(VLLocalized("%@ appears to be in good health."), {name});
//   VLListDescriptionForItems({"/a/Charlie", "/b/alpha", "/c/Bravo"}, 3);  // "alpha, Bravo, and Charlie"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/value.h"

// The main bundle's translation of the English text; the text itself when
// there is no bundle or no translation.
std::string VLLocalized(const char* english);

// Replaces each "%@" of text, in order, with the next argument; spare
// placeholders stay, spare arguments are dropped.
std::string VLFormat(std::string text, const std::vector<std::string>& args);

// The items' last path components, sorted by case- and diacritic-
// insensitive numeric comparison, at most limit of them, joined by ", "
// with the last of two or more written as "and %@"; when more items remain,
// followed by ", and one other item…" or ", and %@ other items…".
std::string VLListDescriptionForItems(const std::vector<std::string>& items, long limit);

// A fraction (0.256) as a percentage with at most one decimal, in the
// user's locale ("25.6 %" without one; VLNumberRole::percent).
std::string VLPercentText(double fraction);

// When a task last ran, as of now, in the user's locale and time zone:
// "Last ran today at <time>.", "Last ran yesterday at <time>.", else
// "Last ran <long date>." with " at <time>" while the date is less than
// three days away. The empty text without a date.
std::string VLLastRanDescription(const std::optional<ns::Date>& date, ns::Date now);

// A count (of blocks, items, areas) with the user's locale's digit
// grouping and no fraction ("1,000").
std::string VLCountText(std::uint64_t count);
