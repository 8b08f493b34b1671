// Text helpers that the whole suite shares: character sets, the numeric
// comparison used for sorting names, trimming and character-run
// replacement, time intervals written for people, Base64, and a formatter
// that keeps entry fields in upper case.
//
//   NSString::caseInsensitiveNumericCompare("Disk 2", "disk 10");       // -1
//   NSString::stringWithTimeInterval(5400, 1);                          // "1 hour, 30 minutes"
//   NSString::kt_stringByReplacingCharactersInSet(" a  b ",
//       KTCharacterSet::whitespaceCharacterSet(), "_");                 // "a_b_"
//   ns::Data bytes = NSData::dataWithBase64EncodedString("aGk=");      // "hi"
//
// Text is UTF-8 in std::string. A byte that does not begin a valid UTF-8
// sequence counts as one character that no set made from characters or
// Unicode categories holds (so the inverted sets hold it); where text is
// copied, the byte is copied as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/value.h"

namespace ns {
class Bundle;
}

// A set of Unicode code points, given by a membership rule.
class KTCharacterSet {
public:
    // The characters of the text (a UTF-8 string).
    static KTCharacterSet characterSetWithCharactersInString(std::string_view characters);
    // Horizontal white space: the space separators (general category Zs)
    // and the tab.
    static KTCharacterSet whitespaceCharacterSet();
    // The above, the line and paragraph separators (Zl, Zp), U+000A to
    // U+000D and U+0085 (next line).
    static KTCharacterSet whitespaceAndNewlineCharacterSet();
    // Every decimal digit of Unicode (general category Nd), not only 0-9.
    static KTCharacterSet decimalDigitCharacterSet();

    KTCharacterSet invertedSet() const;
    // The characters of this set and of other.
    KTCharacterSet unionWith(const KTCharacterSet& other) const;
    bool characterIsMember(char32_t c) const;

private:
    explicit KTCharacterSet(std::function<bool(char32_t)> member) : member_(std::move(member)) {}
    std::function<bool(char32_t)> member_;
};

namespace NSString {

// -1, 0 or 1: the order of a and b when case and diacritics are ignored
// and runs of the digits 0-9 are compared by their value ("file 9" before
// "File 10"; "01" and "1" are equal).
int caseInsensitiveNumericCompare(std::string_view a, std::string_view b);

// strtoull(3) in base 10 of the text: leading white space and a sign are
// accepted, an overflow gives UINT64_MAX, text without digits 0.
std::uint64_t unsignedLongLongValue(const std::string& text);

// The text without the characters of set.
std::string kt_stringByRemovingCharactersInSet(std::string_view text, const KTCharacterSet& set);

// The text split into runs inside and outside set: runs outside are
// copied; a run inside that follows copied text becomes one replacement
// (also at the end), a run at the very start is dropped. With white space
// and "_": " a  b " becomes "a_b_".
std::string kt_stringByReplacingCharactersInSet(std::string_view text, const KTCharacterSet& set,
                                                std::string_view replacement);

// Without leading and trailing white space and line breaks.
std::string kt_stringByTrimmingWhitespace(std::string_view text);

// The bytes to hand to file-system calls: the text in NFC, the form that
// the suite's paths use (base/path.h). Nothing for text that has no such
// form: invalid UTF-8, or a NUL character, which no path can hold.
std::optional<std::string> safeFileSystemRepresentation(std::string_view text);

// A time interval for people. format 0 is a clock: the seconds rounded to
// the nearest whole second as "0:ss", "m:ss" or "h:mm:ss". format 1 is a
// phrase ("A few seconds", "About %u minutes", "1 day, %u hours" ...) whose
// English text is the key looked up in the bundle's strings (the main
// bundle unless one is given), then filled in. Any other format gives "".
std::string stringWithTimeInterval(double seconds, int format);
std::string stringWithTimeInterval(double seconds, int format, const ns::Bundle* bundle);

// kt_stringByTrimmingWhitespace in place: leading and trailing white space
// and line breaks go.
void trimWhitespace(std::string& text);

// The "%@" placeholders of a (localised) format, filled in order with the
// values; a placeholder without a value stays as it is. Values go in as they
// stand: nothing in them is read as a placeholder or a format.
std::string stringByFillingPlaceholders(std::string_view format, std::initializer_list<std::string_view> values);
std::string stringByFillingPlaceholders(std::string_view format, const std::vector<std::string>& values);

} // namespace NSString

namespace NSData {

// The bytes of Base64 text; characters outside the Base64 alphabet
// (line breaks, "=", anything else) are skipped. A final group of one
// character gives nothing. No text at all (nullopt) is a programming error:
// std::invalid_argument "Input string cannot be nil.".
ns::Data dataWithBase64EncodedString(std::optional<std::string_view> text);

// Standard Base64 with "=" padding and no line breaks; "" for no bytes.
std::string base64EncodedString(const ns::Data& data);

} // namespace NSData

// Keeps an entry field in upper case: an edit that would put lower-case
// text in the field is refused and replaced by its upper-case form.
// Upper case is Unicode's simple (one-to-one) mapping.
class KTUppercaseStringFormatter {
public:
    // The text that the field shows for a value: the value itself.
    std::string stringForObjectValue(const std::string& value) const { return value; }
    // The value for the field's text: the text itself; never fails.
    bool getObjectValue(std::string& value, const std::string& text, std::string* errorDescription) const;
    // True when proposed is already upper case. Otherwise proposed is set to
    // its upper-case form and the answer is false, so that the field shows
    // that form instead. No error text.
    bool isPartialStringValid(std::string& proposed, std::string* errorDescription) const;

    static std::string uppercaseString(std::string_view text);
};
