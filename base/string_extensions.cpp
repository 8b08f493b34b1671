/*
 * Edits, compares and formats UTF-8 text, and converts bytes to and from Base64. The text
 * functions walk a string through decode_at, which hands out one code point with its byte length,
 * or a marker value for a byte that is not valid UTF-8; character sets are predicates over those
 * values. Removing, replacing and trimming copy the original bytes, so malformed input passes
 * through unaltered unless a set matches it. Durations are split into whole units and then worded,
 * and a translation is checked against its English key before it reaches printf. No mutable state
 * is shared between calls.
 */
#include "base/string_extensions.h"

#include <utf8proc.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/text_utils.h"
#include "base/u8string.h"
#include "platform/foundation/bundle.h"

namespace {

// A byte that begins no valid UTF-8 sequence decodes to a value above every
// code point, so that no set holds it and comparisons keep it distinct.
constexpr char32_t kInvalidByteBase = 0x110000;

// One decoding step: the value, and the number of bytes it took. The length is at least 1 even for
// an invalid byte, so a loop that advances by it comes to an end.
struct Decoded {
    char32_t c;
    std::size_t length;
};

// Needs at < text.size(), because the failure path reads text[at]. A stray byte 0xFF gives the
// value 0x1100FF with length 1, and decoding resumes at the next byte.
Decoded decode_at(std::string_view text, std::size_t at)
{
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                                                static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (n <= 0 || cp < 0)
        return {kInvalidByteBase + static_cast<unsigned char>(text[at]), 1};
    return {static_cast<char32_t>(cp), static_cast<std::size_t>(n)};
}

// Takes real code points: for a value above 0x10FFFF utf8proc encodes zero bytes and nothing would
// be appended. Callers therefore handle the marker values of invalid bytes themselves.
void append_code_point(std::string& out, char32_t c)
{
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(c), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

utf8proc_category_t category(char32_t c)
{
    // Markers for invalid bytes count as unassigned, which keeps them out of the whitespace,
    // newline and digit sets.
    if (c > 0x10FFFF)
        return UTF8PROC_CATEGORY_CN;
    return utf8proc_category(static_cast<utf8proc_int32_t>(c));
}

bool is_whitespace(char32_t c)
{
    // Tab is a control character in Unicode, not a space separator, so the category test alone
    // would miss it.
    return c == U'\t' || category(c) == UTF8PROC_CATEGORY_ZS;
}

bool is_whitespace_or_newline(char32_t c)
{
    if (is_whitespace(c))
        return true;
    // Line feed, vertical tab, form feed, carriage return and next line are control characters too
    // and have to be named. The separators U+2028 and U+2029 have categories of their own, tested
    // below.
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85)
        return true;
    const auto cat = category(c);
    return cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP;
}

// The code points of text with case folded and diacritics taken off, the
// form in which caseInsensitiveNumericCompare looks at it.
std::vector<char32_t> comparison_form(std::string_view text)
{
    std::vector<char32_t> out;
    out.reserve(text.size());
    // Decomposing splits an accented letter into base and mark, and STRIPMARK then drops the mark,
    // so É ends as e. Folding can also lengthen the text: ß becomes ss.
    constexpr int options = UTF8PROC_DECOMPOSE | UTF8PROC_CASEFOLD | UTF8PROC_STRIPMARK;
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decode_at(text, at);
        at += d.length;
        // Marker values lie outside what utf8proc accepts, so they go into the result as they are
        // and still compare as distinct.
        if (d.c >= kInvalidByteBase) {
            out.push_back(d.c);
            continue;
        }
        utf8proc_int32_t buf[32];
        int boundclass = 0;
        const utf8proc_ssize_t n = utf8proc_decompose_char(static_cast<utf8proc_int32_t>(d.c), buf, 32,
                                                           static_cast<utf8proc_option_t>(options), &boundclass);
        // utf8proc returns the length it needs, which may exceed the buffer; the contents are then
        // incomplete and the code point is kept unchanged. Zero is a regular result: a combining
        // mark standing alone vanishes.
        if (n < 0 || n > 32) {
            out.push_back(d.c);
            continue;
        }
        for (utf8proc_ssize_t k = 0; k < n; ++k)
            out.push_back(static_cast<char32_t>(buf[k]));
    }
    return out;
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

// Cuts set members off both ends and keeps those inside. The result is a new string, so the view
// may point into the string that the caller assigns it to.
std::string trim(std::string_view text, bool (*member)(char32_t))
{
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (!member(d.c))
            break;
        begin += d.length;
    }
    // UTF-8 is decoded forwards here, so the end is found by remembering where the last non-member
    // stopped. For two spaces, "a b" and one space, begin is 2 and end settles at 5. Text made up
    // of members leaves begin at the end and gives an empty string.
    std::size_t end = begin;
    for (std::size_t at = begin; at < text.size();) {
        const Decoded d = decode_at(text, at);
        at += d.length;
        if (!member(d.c))
            end = at;
    }
    return std::string(text.substr(begin, end - begin));
}

// The conversions of a printf format, each reduced to its length modifier
// and conversion letter ("u", "lld"); nullopt for a format that takes a
// width or precision from the arguments, or that is cut off.
std::optional<std::vector<std::string>> conversions(std::string_view format)
{
    std::vector<std::string> out;
    for (std::size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        ++i;
        if (i < format.size() && format[i] == '%')
            continue;
        // Digits after the percent sign may be an argument position or a width, and the character
        // behind them decides. j looks ahead, and i moves only when a $ follows: "%2$u" continues
        // at u, while "%02u" is read again as a flag and a width.
        std::size_t j = i;
        while (j < format.size() && format[j] >= '0' && format[j] <= '9')
            ++j;
        if (j < format.size() && format[j] == '$')
            i = j + 1;  // a positional argument: its place does not matter here
        while (i < format.size() && std::string_view("-+ #0'").find(format[i]) != std::string_view::npos)
            ++i;
        while (i < format.size() && ((format[i] >= '0' && format[i] <= '9') || format[i] == '.'))
            ++i;
        // Reached for "%*u" and also for "%.*f", since the loop above has consumed the dot. Such a
        // conversion takes an extra int from the arguments, which a list of letters cannot
        // express.
        if (i < format.size() && format[i] == '*')
            return std::nullopt;
        std::string spec;
        while (i < format.size() && std::string_view("hljztL").find(format[i]) != std::string_view::npos)
            spec += format[i++];
        if (i >= format.size())
            return std::nullopt;
        spec += format[i];
        out.push_back(std::move(spec));
    }
    return out;
}

// The phrase for key in the bundle's strings, filled with the arguments.
// A translation whose conversions differ from the English key's would read
// arguments that were never passed; the key is used instead.
std::string localized_phrase(const ns::Bundle* bundle, const char* key, ...)
{
    // The arguments must match the conversions of the English key, as it is the reference for the
    // check. With the key "%u days", a translation using "%s" yields the list "s" instead of "u"
    // and is passed over. Without a bundle the key itself is the format.
    std::string format = key;
    if (bundle) {
        std::string localized = bundle->localizedString(key);
        if (localized != format && conversions(localized) == conversions(format))
            format = std::move(localized);
    }
    va_list args;
    va_start(args, key);
    std::string out = KT::string_vprintf(format.c_str(), args);
    va_end(args);
    return out;
}

// Rounds to the nearest second before splitting, so that a carry reaches the minutes: 59.6 becomes
// 60 and prints as "1:00", and 3661 prints as "1:01:01". NaN and infinities print as "0:00".
std::string clock_text(double seconds)
{
    // llround of NaN or of a value past the 64-bit range is undefined.
    long long s = 0;
    if (std::isfinite(seconds)) {
        const double r = std::round(seconds);
        // The bounds lie a little inside the range of long long, whose maximum is about 9.223e18,
        // so the cast below stays defined. Values beyond them are pinned to the limits.
        if (r >= 9.2e18)
            s = std::numeric_limits<long long>::max();
        else if (r <= -9.2e18)
            s = std::numeric_limits<long long>::min();
        else
            s = static_cast<long long>(r);
    }
    if (s < 60)
        return KT::string_printf("0:%02lld", s);
    if (s < 3600)
        return KT::string_printf("%lld:%02lld", s / 60, s % 60);
    return KT::string_printf("%lld:%02lld:%02lld", s / 3600, (s / 60) % 60, s % 60);
}

// Words a duration with at most two units, the smaller one rounded. Fractions of a second are cut
// off, and negative values and NaN count as zero, which reads "A few seconds".
std::string phrase_text(double seconds, const ns::Bundle* bundle)
{
    std::uint64_t t = 0;
    // Casting a double of 2^64 (about 1.845e19) or more to 64 bits is undefined, so large values
    // are capped shortly before that.
    if (seconds >= 1.8e19)
        t = std::numeric_limits<std::uint64_t>::max();
    else if (seconds > 0)  // also false for NaN
        t = static_cast<std::uint64_t>(seconds);

    // r is what remains after whole days and q what remains after whole hours. For 200000 seconds:
    // days 2, r 27200, hours 7, q 2000, minutes 33, sec 20.
    const std::uint64_t days = t / 86400;
    const std::uint64_t r = t % 86400;
    const unsigned hours = static_cast<unsigned>(r / 3600);
    const std::uint64_t q = r % 3600;
    const unsigned minutes = static_cast<unsigned>(q / 60);
    const std::uint64_t sec = q % 60;

    if (days >= 1) {
        // Half an hour or more rounds up: in the example above q is 2000, so 7 hours become 8 and
        // the text is "2 days, 8 hours". A rounded count of 0 or 1 is left out, which spares the
        // phrases a singular hour; 25 hours read "1 day".
        const unsigned rounded_hours = hours + (q > 1799 ? 1 : 0);
        if (rounded_hours >= 2) {
            if (days == 1)
                return localized_phrase(bundle, "1 day, %u hours", rounded_hours);
            // The format reads an unsigned int, so the 64-bit day count has to be narrowed before
            // it goes through the variable arguments.
            return localized_phrase(bundle, "%u days, %u hours", static_cast<unsigned>(days), rounded_hours);
        }
        if (days == 1)
            return localized_phrase(bundle, "1 day");
        return localized_phrase(bundle, "%u days", static_cast<unsigned>(days));
    }
    // days is 0 from here on, so r is the whole duration. 5430 seconds give 30 minutes and 30
    // seconds, rounded to "1 hour, 31 minutes". As with days, a rounded 0 or 1 minutes is dropped.
    if (r >= 3600) {
        const unsigned rounded_minutes = minutes + (sec > 29 ? 1 : 0);
        if (rounded_minutes >= 2) {
            // r is at least 3600 here, so staying below 7200 means exactly one whole hour and
            // selects the singular phrase.
            if (r < 7200)
                return localized_phrase(bundle, "1 hour, %u minutes", rounded_minutes);
            return localized_phrase(bundle, "%u hours, %u minutes", hours, rounded_minutes);
        }
        if (r < 7200)
            return localized_phrase(bundle, "1 hour");
        return localized_phrase(bundle, "%u hours", hours);
    }
    // Below an hour the order of the tests matters, as each one relies on the shorter durations
    // having returned already. The fixed phrases cover everything under 120 seconds, so the
    // counted ones start at 2 minutes.
    if (r < 30)
        return localized_phrase(bundle, "A few seconds");
    if (r < 90)
        return localized_phrase(bundle, "About a minute");
    if (r < 120)
        return localized_phrase(bundle, "About 2 minutes");
    // Under 15 minutes a half minute or more rounds up and is marked as approximate: 150 seconds
    // read "About 3 minutes", 140 read "2 minutes". From 15 minutes on the seconds are simply cut
    // off, so 1000 reads "16 minutes".
    if (r < 900 && sec >= 30)
        return localized_phrase(bundle, "About %u minutes", minutes + 1);
    return localized_phrase(bundle, "%u minutes", minutes);
}

// The position of a character is its 6-bit value; base64_value is the inverse and must change
// together with it.
constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63 for a character of the alphabet and -1 for others, padding and line breaks
// included. The decoder takes -1 as the sign to skip.
int base64_value(unsigned char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

} // namespace

// --- KTCharacterSet --------------------------------------------------------

KTCharacterSet KTCharacterSet::characterSetWithCharactersInString(std::string_view characters)
{
    // The predicate shares ownership of the list, so the characters live on after this call for as
    // long as the predicate does. Membership is a linear search; duplicates in the input change
    // nothing.
    auto members = std::make_shared<std::u32string>();
    for (std::size_t at = 0; at < characters.size();) {
        const Decoded d = decode_at(characters, at);
        at += d.length;
        // Invalid bytes in the argument are left out, so they do not make malformed bytes of
        // another text members.
        if (d.c < kInvalidByteBase)
            members->push_back(d.c);
    }
    return KTCharacterSet([members](char32_t c) { return members->find(c) != std::u32string::npos; });
}

KTCharacterSet KTCharacterSet::whitespaceCharacterSet() { return KTCharacterSet(is_whitespace); }

KTCharacterSet KTCharacterSet::whitespaceAndNewlineCharacterSet() { return KTCharacterSet(is_whitespace_or_newline); }

KTCharacterSet KTCharacterSet::decimalDigitCharacterSet()
{
    // Covers the decimal digits of all scripts, such as U+0663, unlike is_ascii_digit, which the
    // numeric comparison uses.
    return KTCharacterSet([](char32_t c) { return category(c) == UTF8PROC_CATEGORY_ND; });
}

KTCharacterSet KTCharacterSet::invertedSet() const
{
    // The predicate is copied instead of capturing this, because the new set may outlive the one
    // it was made from. Inverting also takes in the marker values of invalid bytes that the
    // original rejects.
    auto member = member_;
    return KTCharacterSet([member](char32_t c) { return !member(c); });
}

KTCharacterSet KTCharacterSet::unionWith(const KTCharacterSet& other) const
{
    // Both predicates are copied for the same reason as in invertedSet; the second is asked when
    // the first says no.
    auto a = member_;
    auto b = other.member_;
    return KTCharacterSet([a, b](char32_t c) { return a(c) || b(c); });
}

bool KTCharacterSet::characterIsMember(char32_t c) const { return member_(c); }

// --- NSString ----------------------------------------------------------------

namespace NSString {

// Returns -1, 0 or 1. Zero means equivalent, not identical: "File007" and "file7" compare equal,
// so a caller that needs a strict order of distinct strings has to break the tie itself. "file10"
// sorts after "file9", because its digit run is longer.
int caseInsensitiveNumericCompare(std::string_view a, std::string_view b)
{
    const std::vector<char32_t> x = comparison_form(a);
    const std::vector<char32_t> y = comparison_form(b);
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < x.size() && j < y.size()) {
        if (is_ascii_digit(x[i]) && is_ascii_digit(y[j])) {
            // Whole runs of digits by value: without leading zeros the
            // longer run is the larger number, equal lengths compare digit
            // by digit.
            while (i < x.size() && x[i] == U'0')
                ++i;
            while (j < y.size() && y[j] == U'0')
                ++j;
            // The runs start behind the leading zeros. A number made of zeros has length 0 here,
            // so "000" equals "0" and is below "1".
            const std::size_t xs = i;
            const std::size_t ys = j;
            while (i < x.size() && is_ascii_digit(x[i]))
                ++i;
            while (j < y.size() && is_ascii_digit(y[j]))
                ++j;
            const std::size_t xl = i - xs;
            const std::size_t yl = j - ys;
            if (xl != yl)
                return xl < yl ? -1 : 1;
            for (std::size_t k = 0; k < xl; ++k)
                if (x[xs + k] != y[ys + k])
                    return x[xs + k] < y[ys + k] ? -1 : 1;
            // Equal numbers may have had different counts of leading zeros, so i and j can differ
            // now; each stands just behind its own run.
            continue;
        }
        if (x[i] != y[j])
            return x[i] < y[j] ? -1 : 1;
        ++i;
        ++j;
    }
    // The loop ends when at least one side is used up, so equal flags mean that both are.
    // Otherwise the side that is a prefix of the other sorts first.
    const bool x_left = i < x.size();
    const bool y_left = j < y.size();
    if (x_left == y_left)
        return 0;
    return x_left ? 1 : -1;
}

std::uint64_t unsignedLongLongValue(const std::string& text)
{
    // strtoull sets errno on overflow, and the caller's value is put back. Its result is passed on
    // without an error sign: "12ab" gives 12, text without leading digits gives 0, and a number
    // too large gives the maximum of unsigned long long.
    const int saved = errno;
    const unsigned long long v = std::strtoull(text.c_str(), nullptr, 10);
    errno = saved;
    return v;
}

// Copies the source bytes of each code point outside the set instead of encoding it again, so
// invalid bytes survive unless the set holds their marker values.
std::string kt_stringByRemovingCharactersInSet(std::string_view text, const KTCharacterSet& set)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decode_at(text, at);
        if (!set.characterIsMember(d.c))
            out.append(text.substr(at, d.length));
        at += d.length;
    }
    return out;
}

// A run of members becomes one replacement, and a run at the very start is dropped. A run at the
// end does leave a replacement: with "-" in the set and "_" as replacement, "--a--b--" becomes
// "a_b_".
std::string kt_stringByReplacingCharactersInSet(std::string_view text, const KTCharacterSet& set,
                                                std::string_view replacement)
{
    std::string out;
    out.reserve(text.size());
    bool copied = false;    // some text outside the set was copied already
    bool in_run = false;    // inside a run of set members that follows copied text
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decode_at(text, at);
        if (set.characterIsMember(d.c)) {
            // Only the first member of a run appends; in_run silences the rest until other text
            // has been copied.
            if (copied && !in_run) {
                out.append(replacement);
                in_run = true;
            }
        } else {
            out.append(text.substr(at, d.length));
            copied = true;
            in_run = false;
        }
        at += d.length;
    }
    return out;
}

std::string kt_stringByTrimmingWhitespace(std::string_view text) { return trim(text, is_whitespace_or_newline); }

namespace {

// Puts the values in place of the "%@" marks from left to right. Spare marks stay as text and
// spare values are ignored: "%@ of %@" with the single value "1" gives "1 of %@".
template <class Values>
std::string fillPlaceholders(std::string_view format, const Values& values)
{
    std::string out;
    out.reserve(format.size());
    auto value = values.begin();
    std::size_t at = 0;
    for (;;) {
        const auto mark = format.find("%@", at);
        if (mark == std::string_view::npos || value == values.end()) {
            out.append(format.substr(at));
            return out;
        }
        out.append(format.substr(at, mark - at));
        out.append(*value++);
        // The search resumes in the format behind the mark, so a "%@" inside an inserted value is
        // not filled in turn.
        at = mark + 2;
    }
}

} // namespace

std::string stringByFillingPlaceholders(std::string_view format, std::initializer_list<std::string_view> values)
{
    return fillPlaceholders(format, values);
}

std::string stringByFillingPlaceholders(std::string_view format, const std::vector<std::string>& values)
{
    return fillPlaceholders(format, values);
}

std::optional<std::string> safeFileSystemRepresentation(std::string_view text)
{
    // A C path ends at the first NUL, so text with one inside would name a different file than the
    // whole string says.
    if (text.find('\0') != std::string_view::npos)
        return std::nullopt;
    if (text.empty())
        return std::string();
    try {
        // Composes characters, so that a letter followed by a combining accent and the single
        // accented letter give the same bytes. A std::exception from the conversion becomes
        // nullopt.
        return kestrune::utf8_normalize(text.data(), text.size(), UTF8PROC_STABLE | UTF8PROC_COMPOSE);
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this handler has to stand first; lack of
        // memory must not be reported as unusable text.
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string stringWithTimeInterval(double seconds, int format)
{
    // The main bundle is fetched just for format 1, the one that looks up phrases; other formats
    // go on with a null bundle.
    if (format != 1)
        return stringWithTimeInterval(seconds, format, nullptr);
    const auto main = ns::Bundle::mainBundle();
    return stringWithTimeInterval(seconds, format, main.get());
}

// Format 0 gives the clock form, 1 the worded form, and other numbers an empty string. The bundle
// may be null, which leaves the phrases in English.
std::string stringWithTimeInterval(double seconds, int format, const ns::Bundle* bundle)
{
    switch (format) {
    case 0:
        return clock_text(seconds);
    case 1:
        return phrase_text(seconds, bundle);
    default:
        return {};
    }
}

void trimWhitespace(std::string& text) { text = trim(text, is_whitespace_or_newline); }

} // namespace NSString

// --- NSData --------------------------------------------------------------------

namespace NSData {

// Collects 6 bits per character and writes three bytes for each group of four. Characters outside
// the alphabet are skipped wherever they stand, "=" among them, so the tail is recognised by the
// count of characters left over and padding is optional. A missing text throws, while an empty one
// gives empty data.
ns::Data dataWithBase64EncodedString(std::optional<std::string_view> text)
{
    if (!text)
        throw std::invalid_argument("Input string cannot be nil.");
    std::vector<std::uint8_t> out;
    out.reserve(text->size() / 4 * 3 + 3);
    std::uint32_t bits = 0;
    int count = 0;
    for (char ch : *text) {
        const int v = base64_value(static_cast<unsigned char>(ch));
        if (v < 0)
            continue;
        // bits holds at most 24 bits, since it is reset after the fourth character; the casts
        // below keep the low byte of each shift.
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    // Two characters carry one byte, three carry two; a lone one carries
    // less than a byte.
    if (count == 2) {
        // Two characters hold 12 bits, of which the lowest 4 are filler: "TQ" gives 1232, and 1232
        // >> 4 is 77, the letter M.
        out.push_back(static_cast<std::uint8_t>(bits >> 4));
    } else if (count == 3) {
        // Three characters hold 18 bits with 2 of filler, hence the shifts by 10 and 2: "TWE"
        // gives the bytes 77 and 97.
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return ns::Data(std::move(out));
}

// Turns each 3 bytes into 4 characters and pads the last group with "=", without line breaks. The
// reserved size is the exact one: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
std::string base64EncodedString(const ns::Data& data)
{
    const std::uint8_t* p = data.bytes();
    const std::size_t n = data.length();
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form a 24-bit number that is read out in 6-bit steps from the top: 77, 97,
        // 110 give the indexes 19, 22, 5, 46, which is "TWFu".
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += kBase64Alphabet[v & 63];
    }
    // One byte fills two characters and two bytes fill three; the low bits missing from the last
    // character are zero because the byte was shifted to the top first.
    if (n - i == 1) {
        const std::uint32_t v = std::uint32_t{p[i]} << 16;
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += "==";
    } else if (n - i == 2) {
        const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
        out += kBase64Alphabet[(v >> 18) & 63];
        out += kBase64Alphabet[(v >> 12) & 63];
        out += kBase64Alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

} // namespace NSData

// --- KTUppercaseStringFormatter ------------------------------------------------

bool KTUppercaseStringFormatter::getObjectValue(std::string& value, const std::string& text,
                                                std::string* errorDescription) const
{
    // Takes the text as it stands, without changing case, and accepts any input; uppercasing
    // happens in isPartialStringValid.
    value = text;
    if (errorDescription)
        errorDescription->clear();
    return true;
}

// Returns true when the text is uppercase already. Otherwise it replaces proposed with the
// uppercase form and returns false, so false here means changed, not refused, and the error text
// is empty in both cases. Passing the replaced text in again is expected to return true.
bool KTUppercaseStringFormatter::isPartialStringValid(std::string& proposed, std::string* errorDescription) const
{
    if (errorDescription)
        errorDescription->clear();
    std::string upper = uppercaseString(proposed);
    if (upper == proposed)
        return true;
    proposed = std::move(upper);
    return false;
}

std::string KTUppercaseStringFormatter::uppercaseString(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const Decoded d = decode_at(text, at);
        if (d.c >= kInvalidByteBase)
            out.append(text.substr(at, d.length));
        else
            append_code_point(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(d.c))));
        at += d.length;
    }
    return out;
}
