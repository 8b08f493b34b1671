// Character sets, comparison, trimming, run replacement, time intervals for
// people, Base64 and the upper-case formatter.
#include "base/string_extensions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/tests/command_output.h"
#include "base/tests/fs_test_support.h"
#include "platform/foundation/bundle.h"

namespace {

using kt_test::command_output;
using kt_test::shell_quote;

TEST(CharacterSet, MembershipFollowsUnicodeCategories)
{
    const auto ws = KTCharacterSet::whitespaceCharacterSet();
    const auto wsnl = KTCharacterSet::whitespaceAndNewlineCharacterSet();
    const auto digits = KTCharacterSet::decimalDigitCharacterSet();
    const auto abc = KTCharacterSet::characterSetWithCharactersInString("a\u00e9\U0001F600");
    struct Case {
        char32_t c;
        bool in_ws, in_wsnl, in_digits, in_abc;
    };
    const Case cases[] = {
        {U' ', true, true, false, false},     {U'\t', true, true, false, false},
        {U'\n', false, true, false, false},   {U'\r', false, true, false, false},
        {0x0B, false, true, false, false},    {0x85, false, true, false, false},
        {0xA0, true, true, false, false},     {0x3000, true, true, false, false},
        {0x2028, false, true, false, false},  {0x2029, false, true, false, false},
        {0x200B, false, false, false, false}, {U'7', false, false, true, false},
        {0x0663, false, false, true, false},  {0xFF19, false, false, true, false},
        {0x00B2, false, false, false, false},  // superscript two is No, not Nd
        {U'a', false, false, false, true},    {0xE9, false, false, false, true},
        {0x1F600, false, false, false, true}, {U'b', false, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<unsigned>(c.c));
        EXPECT_EQ(ws.characterIsMember(c.c), c.in_ws);
        EXPECT_EQ(wsnl.characterIsMember(c.c), c.in_wsnl);
        EXPECT_EQ(digits.characterIsMember(c.c), c.in_digits);
        EXPECT_EQ(abc.characterIsMember(c.c), c.in_abc);
        EXPECT_EQ(abc.invertedSet().characterIsMember(c.c), !c.in_abc);
        EXPECT_EQ(abc.unionWith(digits).characterIsMember(c.c), c.in_abc || c.in_digits);
    }
}

struct RunCase {
    const char* text;
    const char* set;  // characters of the set; null: white space
    const char* replacement;
    const char* replaced;
    const char* removed;
};

TEST(CharacterRuns, ReplaceAndRemove)
{
    const RunCase cases[] = {
        {" a  b ", nullptr, "_", "a_b_", "ab"},
        {"--a", "-", "+", "a", "a"},
        {"a--", "-", "+", "a+", "a"},
        {"a-b--c---", "-", "+", "a+b+c+", "abc"},
        {"1b2", "abd.", ".", "1.2", "12"},
        {"a1.2", "abd.", ".", "1.2", "12"},
        {"", "-", "+", "", ""},
        {"----", "-", "+", "", ""},
        {"abc", "-", "+", "abc", "abc"},
        {"x\u00e9\u00e9y\u00e9", "\u00e9", "[]", "x[]y[]", "xy"},
        {"a--b", "-", "", "ab", "ab"},
        // A byte that is no UTF-8 is copied and never taken for a member.
        {"\xff-\xfe", "-", "+", "\xff+\xfe", "\xff\xfe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const KTCharacterSet set = c.set ? KTCharacterSet::characterSetWithCharactersInString(c.set)
                                         : KTCharacterSet::whitespaceCharacterSet();
        EXPECT_EQ(NSString::kt_stringByReplacingCharactersInSet(c.text, set, c.replacement), c.replaced);
        EXPECT_EQ(NSString::kt_stringByRemovingCharactersInSet(c.text, set), c.removed);
    }
}

TEST(Trimming, WhiteSpaceAndLineBreaksAtBothEnds)
{
    const std::pair<const char*, const char*> cases[] = {
        {"  a b  ", "a b"},
        {"\n\t a\nb \r\n", "a\nb"},
        {"\u00a0\u3000x\u2028", "x"},
        {"\u200bx", "\u200bx"},  // a zero-width space is no white space
        {"   ", ""},
        {"", ""},
        {"\xff ", "\xff"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(NSString::kt_stringByTrimmingWhitespace(in), out);
        std::string s = in;
        NSString::trimWhitespace(s);
        EXPECT_EQ(s, out);
    }
}

// Placeholders are filled in order; a value is never read as a format,
// so a name holding "%@" or "%s" arrives unchanged.
TEST(Placeholders, FilledInOrderWithValuesTakenAsTheyStand)
{
    struct Case {
        const char* format;
        std::initializer_list<std::string_view> values;
        const char* expected;
    };
    const Case cases[] = {
        {"%@ will be copied to the %@ folder.", {"Velmora", "kestrune"}, "Velmora will be copied to the kestrune folder."},
        {"%@ and %@", {"a %@ b", "%s%n"}, "a %@ b and %s%n"},
        {"%@ then %@", {"only"}, "only then %@"},
        {"no mark", {"unused"}, "no mark"},
        {"%@%@", {"", "x"}, "x"},
        {"100%% %@", {"sure"}, "100%% sure"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NSString::stringByFillingPlaceholders(c.format, c.values), c.expected) << c.format;
}

TEST(NumericCompare, IgnoresCaseAndDiacriticsAndReadsNumbers)
{
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"file2", "File10", -1},   {"File10", "file2", 1}, {"a01", "a1", 0},      {"\u00c9cole", "ecole", 0},
        {"e\u0301", "E", 0},       {"abc", "abd", -1},     {"10", "9", 1},        {"", "a", -1},
        {"", "", 0},               {"x2y10", "x2y9", 1},   {"Disk 2", "disk 10", -1},
        {"100000000000000000000001", "99999999999999999999999", 1},
        {"a 007", "A 7", 0},       {"stra\u00dfe", "STRASSE", 0},  // case folding is the full one
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(NSString::caseInsensitiveNumericCompare(c.a, c.b), c.expected);
        EXPECT_EQ(NSString::caseInsensitiveNumericCompare(c.b, c.a), -c.expected);
    }
}

TEST(NumericCompare, SortsNamesAsSortVersionDoes)
{
    // Lower-case names with distinct numbers: natural order and GNU sort -V
    // agree on them.
    const std::vector<std::string> names = {"photo 10.jpg", "photo 9.jpg", "photo 100.jpg", "photo 1.jpg",
                                            "album 20",     "album 3",     "zeta",          "alpha 7 beta 12",
                                            "alpha 7 beta 3", "alpha 70"};
    std::string input;
    for (const auto& n : names)
        input += n + "\n";
    int status = 0;
    const std::string out = command_output("printf %s " + shell_quote(input) + " | LC_ALL=C sort -V", &status);
    ASSERT_EQ(status, 0);
    std::vector<std::string> expected;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);)
        expected.push_back(line);
    std::vector<std::string> ours = names;
    std::sort(ours.begin(), ours.end(), [](const std::string& a, const std::string& b) {
        return NSString::caseInsensitiveNumericCompare(a, b) < 0;
    });
    EXPECT_EQ(ours, expected);
}

TEST(UnsignedLongLong, ReadsAsStrtoullInBaseTen)
{
    const std::pair<const char*, std::uint64_t> cases[] = {
        {"42", 42},
        {"  7x", 7},
        {"", 0},
        {"abc", 0},
        {"0x10", 0},
        {"010", 10},
        {"18446744073709551615", UINT64_MAX},
        {"18446744073709551616", UINT64_MAX},
        {"-1", UINT64_MAX},
        {"+5", 5},
    };
    for (const auto& [text, value] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(NSString::unsignedLongLongValue(text), value);
    }
}

TEST(FileSystemRepresentation, IsTheNfcFormOrNothing)
{
    EXPECT_EQ(NSString::safeFileSystemRepresentation("e\u0301t\u00e9"), "\u00e9t\u00e9");
    EXPECT_EQ(NSString::safeFileSystemRepresentation("/tmp/plain"), "/tmp/plain");
    EXPECT_EQ(NSString::safeFileSystemRepresentation(""), "");
    EXPECT_EQ(NSString::safeFileSystemRepresentation(std::string("a\0b", 3)), std::nullopt);
    EXPECT_EQ(NSString::safeFileSystemRepresentation("bad\xff"), std::nullopt);
}

struct IntervalCase {
    double seconds;
    int format;
    const char* text;
};

TEST(TimeInterval, ClockAndPhrasesInEnglish)
{
    const IntervalCase cases[] = {
        // The clock: the form is chosen by the rounded seconds.
        {0, 0, "0:00"},
        {59.4, 0, "0:59"},
        {59.6, 0, "1:00"},
        {61, 0, "1:01"},
        {3599.4, 0, "59:59"},
        {3599.6, 0, "1:00:00"},
        {3661, 0, "1:01:01"},
        {360000, 0, "100:00:00"},
        // Phrases: seconds cut to a whole number.
        {0, 1, "A few seconds"},
        {29.9, 1, "A few seconds"},
        {30, 1, "About a minute"},
        {89, 1, "About a minute"},
        {95, 1, "About 2 minutes"},
        {119, 1, "About 2 minutes"},
        {120, 1, "2 minutes"},
        {150, 1, "About 3 minutes"},
        {899, 1, "About 15 minutes"},
        {930, 1, "15 minutes"},
        {1000, 1, "16 minutes"},
        {3599, 1, "59 minutes"},
        {3600, 1, "1 hour"},
        {3600 + 89, 1, "1 hour"},
        {3600 + 90, 1, "1 hour, 2 minutes"},
        {5400, 1, "1 hour, 30 minutes"},
        {7200, 1, "2 hours"},
        {7200 + 150, 1, "2 hours, 3 minutes"},
        {86399, 1, "23 hours, 60 minutes"},
        {86400, 1, "1 day"},
        {90000, 1, "1 day"},
        {86400 + 5399, 1, "1 day"},
        {86400 + 5400, 1, "1 day, 2 hours"},
        {100000, 1, "1 day, 4 hours"},
        {3 * 86400, 1, "3 days"},
        {3 * 86400 + 7200, 1, "3 days, 2 hours"},
        {-5, 1, "A few seconds"},
        {std::nan(""), 1, "A few seconds"},
        {100, 2, ""},
        {100, -1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.seconds) + " format " + std::to_string(c.format));
        EXPECT_EQ(NSString::stringWithTimeInterval(c.seconds, c.format, nullptr), c.text);
        // The test program's bundle has no strings: the English keys stand.
        EXPECT_EQ(NSString::stringWithTimeInterval(c.seconds, c.format), c.text);
    }
}

TEST(TimeInterval, PhrasesComeFromTheBundlesStrings)
{
    kt_test::scratch_tree tree("interval");
    tree.dir("Tool");
    tree.dir("Tool/Resources");
    tree.dir("Tool/Resources/en.lproj");
    const std::string xml = tree.file("strings.xml",
                                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                                      "<key>%u minutes</key><string>%u Minuten</string>"
                                      "<key>1 day, %u hours</key><string>1 Tag, %1$u Stunden</string>"
                                      "<key>%u days, %u hours</key><string>%2$u Stunden nach %1$u Tagen</string>"
                                      "<key>A few seconds</key><string>Ein paar Sekunden</string>"
                                      // Translations that would read arguments never passed:
                                      "<key>About %u minutes</key><string>Etwa %s Minuten</string>"
                                      "<key>%u hours</key><string>%u Stunden %u</string>"
                                      "</dict></plist>\n");
    int status = 0;
    command_output("plistutil -i " + shell_quote(xml) + " -o " +
                       shell_quote(tree.at("Tool/Resources/en.lproj/Localizable.strings")) + " -f bin",
                   &status);
    ASSERT_EQ(status, 0);
    auto bundle = ns::Bundle::bundleWithPath(tree.at("Tool"));
    ASSERT_TRUE(bundle);

    const IntervalCase cases[] = {
        {1000, 1, "16 Minuten"},
        {100000, 1, "1 Tag, 4 Stunden"},
        {3 * 86400 + 7200, 1, "2 Stunden nach 3 Tagen"},
        {3, 1, "Ein paar Sekunden"},
        {150, 1, "About 3 minutes"},
        {7200, 1, "2 hours"},
        {3600, 1, "1 hour"},
        {61, 0, "1:01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(NSString::stringWithTimeInterval(c.seconds, c.format, bundle.get()), c.text);
    }
}

TEST(Base64, EncodesAsCoreutilsDoes)
{
    kt_test::scratch_tree tree("b64");
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    const std::string inputs[] = {"", "f", "fo", "foo", "foob", "fooba", "foobar", all, std::string(1000, '\xfb')};
    int n = 0;
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.size());
        const std::string file = tree.file("in" + std::to_string(n++), in);
        int status = 0;
        const std::string expected = command_output("base64 -w0 < " + shell_quote(file), &status);
        ASSERT_EQ(status, 0);
        const ns::Data data(in);
        const std::string encoded = NSData::base64EncodedString(data);
        EXPECT_EQ(encoded, expected);
        EXPECT_EQ(NSData::dataWithBase64EncodedString(encoded), data);
    }
}

TEST(Base64, DecodingSkipsWhatIsNotBase64)
{
    kt_test::scratch_tree tree("b64d");
    // Garbage that base64 -d -i skips as well.
    const std::string texts[] = {"Zm9v\nYmFy\n", " Z m 9 v ", "Zm9vYg==", "Zm9vYmE=", "*Zm*9v#YmFy!", "", "\n\n",
                                 "AAECAwQFBgcICQ==\n"};
    int n = 0;
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        const std::string file = tree.file("t" + std::to_string(n++), text);
        int status = 0;
        const std::string expected = command_output("base64 -d -i < " + shell_quote(file), &status);
        ASSERT_EQ(status, 0);
        EXPECT_EQ(NSData::dataWithBase64EncodedString(text).view(), expected);
    }
    // Two characters carry one byte, a lone one nothing.
    EXPECT_EQ(NSData::dataWithBase64EncodedString("QUJD" "QQ").view(), "ABCA");
    EXPECT_EQ(NSData::dataWithBase64EncodedString("QUJD" "Q").view(), "ABC");
}

TEST(Base64, NoTextIsAProgrammingError)
{
    try {
        (void)NSData::dataWithBase64EncodedString(std::nullopt);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Input string cannot be nil.");
    }
}

TEST(UppercaseFormatter, KeepsFieldsInUpperCase)
{
    KTUppercaseStringFormatter formatter;
    struct Case {
        const char* proposed;
        bool valid;
        const char* shown;
    };
    const Case cases[] = {
        {"ABC-123", true, "ABC-123"},
        {"abc", false, "ABC"},
        {"MixEd", false, "MIXED"},
        {"\u00e9t\u00e9", false, "\u00c9T\u00c9"},
        {"", true, ""},
        {"12 34", true, "12 34"},
        {"\xff" "a", false, "\xff" "A"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proposed);
        std::string text = c.proposed;
        std::string error = "stale";
        EXPECT_EQ(formatter.isPartialStringValid(text, &error), c.valid);
        EXPECT_EQ(text, c.shown);
        EXPECT_TRUE(error.empty());
    }
    std::string value;
    EXPECT_TRUE(formatter.getObjectValue(value, "Serial x", nullptr));
    EXPECT_EQ(value, "Serial x");
    EXPECT_EQ(formatter.stringForObjectValue("as is"), "as is");
}

} // namespace
