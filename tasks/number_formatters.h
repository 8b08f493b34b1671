// The process's number formatters by role, in the user's locale (LC_ALL,
// else LC_NUMERIC, else LANG): digit grouping and decimal mark as the
// locale gives them.
//
//   VLFormatNumber(VLNumberRole::count, 1000);      // "1,000" (en), "1.000" (de)
//   VLFormatNumber(VLNumberRole::percent, 0.256);   // "25.6%" (en_US), "25,6 %" (de)
//
// Without a named locale (C, POSIX, unset) numbers are written as in
// English with the neutral percent form "25.6 %".
#pragma once

#include <cstdint>
#include <string>

enum class VLNumberRole {
    decimal,            // at most 2 fraction digits, rounded half to even
    decimalRoundedDown, // at most 2 fraction digits, rounded toward zero
    count,              // whole numbers (blocks, items, areas)
    percent,            // a fraction as a percentage (1 is 100 %), at most 1 fraction digit
};

std::string VLFormatNumber(VLNumberRole role, double value);
// A count exactly, however large.
std::string VLFormatCount(std::uint64_t count);
