// Splitting text at delimiter characters, and the code-point comparator that
// compare(), find() and rfind() of kestrune::u8string (declared in
// base/u8string.h) are built on.
//
// Split modes: 1 drops empty fields; any other value keeps the empty fields
// that lie between two delimiters. A delimiter at the very start or end of
// the text never makes a field of its own.
//
//   std::vector<kestrune::u8string> parts;
//   kestrune::split("a/b//c", parts, "/", 0);   // a, b, "", c
#pragma once

#include <string>
#include <vector>

#include "base/u8string.h"

namespace kestrune {

// Compares two code points: -1, 0 or 1. ASCII pairs compare by value when
// case matters; otherwise each side is canonically decomposed (after case
// folding when `ignore_case`) and the decompositions are compared, so
// U+00C5 equals U+212B and U+00E9 sorts between e and f. A surrogate or a
// value above U+10FFFF on either side yields -1.
int compare_code_points(char32_t a, char32_t b, bool ignore_case);

// Appends the fields of `text` to `out`. A code point is a delimiter when
// `delimiters` holds it (as find(c, 0, 0) sees it). Fields are not
// revalidated: they are cut from valid text at code-point boundaries.
void split(const u8string& text, std::vector<u8string>& out, const u8string& delimiters,
           int mode = 0);
// The same over the text between two iterators of one string.
void split(u8string::const_iterator first, u8string::const_iterator last,
           std::vector<u8string>& out, const u8string& delimiters, int mode = 0);

}  // namespace kestrune

namespace KT {

// The same algorithm over bytes: a byte is a delimiter when `delimiters`
// holds it.
void split(const char* first, const char* last, const std::string& delimiters,
           std::vector<std::string>& out, int mode = 0);
void split(const std::string& text, const std::string& delimiters, std::vector<std::string>& out,
           int mode = 0);

using kestrune::split;

}  // namespace KT
