/*
 * Turns names and sizes into text for output and cuts text into words. Stored HFS Plus names are
 * decoded to UTF-16 units, which utf16_to_utf8 joins into code points and append_utf8 encodes. The
 * trimming and splitting functions all find their separators through space_at, so they agree on
 * what whitespace is. The functions keep no state between calls.
 */
#include "vldefrag/NFKit/nf_string_utilities.h"

#include <cstdio>

namespace vldefrag {
namespace {

// Picks one to four bytes by the size of c: U+20AC takes the third branch and gives E2 82 AC.
// Surrogates are not checked here; utf16_to_utf8 replaces them before it calls.
void append_utf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

// Length of the whitespace character at text[i], 0 when there is none.
std::size_t space_at(std::string_view text, std::size_t i)
{
    // The index i must be inside the text. The bytes are made unsigned because a plain char may be
    // negative, and then no comparison with 0xC2 or the packed values would hold.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    if (text[i] == ' ' || text[i] == '\t') return 1;
    if (i + 1 < text.size() && b(i) == 0xC2 && b(i + 1) == 0xA0) return 2;  // U+00A0
    if (i + 2 < text.size()) {
        // Three bytes packed into one number, so U+2000 to U+200A, which differ only in the last
        // byte, become one range test.
        const unsigned c = b(i) << 16 | b(i + 1) << 8 | b(i + 2);
        if (c == 0xE19A80) return 3;                   // U+1680
        if (c >= 0xE28080 && c <= 0xE2808A) return 3;  // U+2000..U+200A
        if (c == 0xE280AF || c == 0xE2819F) return 3;  // U+202F, U+205F
        if (c == 0xE38080) return 3;                   // U+3000
    }
    return 0;
}

} // namespace

std::string outputSafeString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        // Doubling the backslash keeps escapes apart from text that looks like them: a line feed
        // becomes \x0A, while those same four characters in the input become \\x0A.
        case '\\': out += "\\\\"; break;
        case ',': out += "\\,"; break;
        case '\0': out += "\\xC0\\x80"; break;
        case '\n': out += "\\x0A"; break;
        case '\r': out += "\\x0D"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::string utf16_to_utf8(const std::u16string& units)
{
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            // Each half carries ten bits: D83D DE00 gives 10000 + F400 + 200 = 1F600 in
            // hexadecimal. The low half is then skipped, or it would be read again as unpaired.
            c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        append_utf8(out, c);
    }
    return out;
}

std::string stringWithHFSUniStr255(const std::uint8_t* stored, std::size_t available)
{
    if (available < 2) return {};
    std::size_t length = static_cast<std::size_t>(stored[0] << 8 | stored[1]);
    if (length > 255) length = 255;
    // Keeps the reads below inside the buffer: with 7 bytes available and a stored length of 4,
    // only (7 - 2) / 2 = 2 units are taken, and the odd byte is ignored.
    if (length > (available - 2) / 2) length = (available - 2) / 2;
    std::u16string units(length, u'\0');
    for (std::size_t i = 0; i < length; ++i) {
        char16_t u = static_cast<char16_t>(stored[2 + 2 * i] << 8 | stored[3 + 2 * i]);
        // A "/" left in the name would read as a path separator.
        units[i] = u == u'/' ? u':' : u;
    }
    return utf16_to_utf8(units);
}

std::string trim(std::string_view text)
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        std::size_t n = space_at(text, begin);
        if (n == 0) break;
        begin += n;
    }
    std::size_t end = begin;
    // Only a non-space moves end, so inner blanks stay and trailing ones fall away: for "  a b "
    // begin is 2, end stops at 5 and "a b" is returned. An all-whitespace text leaves both at its
    // size, which gives an empty string.
    for (std::size_t i = begin; i < text.size();) {
        std::size_t n = space_at(text, i);
        if (n == 0) {
            ++i;
            end = i;
        } else {
            i += n;
        }
    }
    return std::string(text.substr(begin, end - begin));
}

std::vector<std::string> trimmedComponentsSeparatedByCharactersInSet(std::string_view text)
{
    std::vector<std::string> words;
    std::string current;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = space_at(text, i);
        if (n == 0) {
            current.push_back(text[i]);
            ++i;
            continue;
        }
        // The test for an empty word makes a run of separators, or one at the start, add nothing
        // to the list.
        if (!current.empty()) words.push_back(std::move(current));
        // A moved-from string has no guaranteed content, so it is cleared before the next word is
        // built in it.
        current.clear();
        i += n;
    }
    // The last word has no separator after it to push it.
    if (!current.empty()) words.push_back(std::move(current));
    return words;
}

std::string firstComponentSeparatedByCharactersInSet(std::string_view text)
{
    std::vector<std::string> words = trimmedComponentsSeparatedByCharactersInSet(text);
    return words.empty() ? std::string() : words.front();
}

std::string stringWithPrettySize(std::uint64_t n)
{
    char text[64];
    if (n < 1024) {
        std::snprintf(text, sizeof text, "%lluB", static_cast<unsigned long long>(n));
        return text;
    }
    // The unit changes exactly at the power of two, and truncation never rounds up into the next
    // one: 1048575 gives "1023.999KiB".
    const char* unit = n < (1ull << 20) ? "KiB" : n < (1ull << 30) ? "MiB" : "GiB";
    const std::uint64_t size = n < (1ull << 20) ? 1024 : n < (1ull << 30) ? (1ull << 20) : (1ull << 30);
    const unsigned long long whole = n / size;
    const std::uint64_t rest = n % size;
    // Thousandths, truncated; computed without overflow for any 64-bit n.
    const std::uint64_t f = static_cast<std::uint64_t>((static_cast<unsigned __int128>(rest) * 1000) / size);
    // The branches drop trailing zeros but keep leading ones: 1536 has f = 500 and gives "1.5KiB",
    // 1280 has 250 and gives "1.25KiB", 1088 has 62 and gives "1.062KiB". A remainder below one
    // thousandth, as in 1025, prints as "1KiB".
    if (f == 0) {
        std::snprintf(text, sizeof text, "%llu%s", whole, unit);
    } else if (f % 100 == 0) {
        std::snprintf(text, sizeof text, "%llu.%llu%s", whole, static_cast<unsigned long long>(f / 100), unit);
    } else if (f % 10 == 0) {
        std::snprintf(text, sizeof text, "%llu.%02llu%s", whole, static_cast<unsigned long long>(f / 10), unit);
    } else {
        std::snprintf(text, sizeof text, "%llu.%03llu%s", whole, static_cast<unsigned long long>(f), unit);
    }
    return text;
}

} // namespace vldefrag
