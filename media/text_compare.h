// ASCII comparisons without regard to case, for the fixed names the disk
// model matches (partition types, roles, vendors).
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace KTMediaText {

inline bool sameLetter(char x, char y)
{
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
}

inline bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameLetter);
}

inline bool containsIgnoringCase(std::string_view text, std::string_view part)
{
    return std::search(text.begin(), text.end(), part.begin(), part.end(), sameLetter) != text.end();
}

}  // namespace KTMediaText
