#include "platform/foundation/plist.h"

#include "platform/foundation/tests/foundation_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <sys/stat.h>

namespace {

using ns::Array;
using ns::Data;
using ns::Date;
using ns::Dict;
using ns::Error;
using ns::PropertyListFormat;
using ns::Value;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

const char* formatName(PropertyListFormat f) { return f == PropertyListFormat::Binary ? "binary" : "XML"; }

Value roundTrip(const Value& v, PropertyListFormat format) {
    Error error;
    const auto data = ns::dataFromPropertyList(v, format, &error);
    EXPECT_TRUE(data.has_value()) << error.description();
    if (!data) {
        return {};
    }
    PropertyListFormat detected{};
    Value back = ns::propertyListFromData(*data, &error, &detected);
    EXPECT_FALSE(back.isNull()) << error.description();
    EXPECT_EQ(detected, format);
    return back;
}

Data allBytes() {
    std::vector<std::uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) {
        bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    return Data(bytes);
}

// Values that both formats hold exactly (XML dates are whole seconds).
std::vector<Value> exactValues() {
    return {
        Value(true),
        Value(false),
        Value(0),
        Value(1),
        Value(-1),
        Value(255),
        Value(256),
        Value(65536),
        Value(std::int64_t{4294967296}),
        Value(kMin),
        Value(kMax),
        Value(static_cast<std::uint64_t>(kMax) + 1),
        Value(kUMax),
        Value(0.0),
        Value(-0.5),
        Value(0.1),
        Value(1e300),
        Value(-2.2250738585072014e-308),
        Value(std::numeric_limits<double>::infinity()),
        Value(-std::numeric_limits<double>::infinity()),
        Value(""),
        Value("plain ascii"),
        Value("<tag> & \"quotes\" 'apostrophes' ]]>"),
        Value("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x92\xbe"), // é, €, and a character outside the BMP
        Value(std::string(300, 'x')),                   // longer than the short length forms
        Value(" leading and trailing spaces \n\t"),
        Value(Data()),
        Value(allBytes()),
        Value(Date(0)),
        Value(Date(725846400)),   // 2024-01-01
        Value(Date(-978307200)),  // 1970-01-01
        Value(Date(-3187296000)), // 1900-01-01, beyond 32-bit seconds
        Value(Date(3155760000)),  // 2101-01-01
        Value(Array{}),
        Value(Dict{}),
        Value(Array{1, "two", Array{3.5, Dict{{"four", false}}}, Data("\0\1", 2)}),
        Value(Dict{{"", "empty key"},
                   {"nested", Dict{{"deeper", Dict{{"deepest", Array{Date(60)}}}}}},
                   {"k\xc3\xa9y", kUMax},
                   {"list", Array{Array{}, Dict{}}}}),
    };
}

TEST(PropertyListRoundTrip, EveryKindSurvivesBothFormats) {
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        for (const Value& v : exactValues()) {
            SCOPED_TRACE(std::string(formatName(format)) + ": " + v.description());
            const Value back = roundTrip(v, format);
            EXPECT_EQ(back, v) << back.description();
            // The sign of zero is part of a real's value.
            if (v.isReal()) {
                EXPECT_EQ(std::signbit(*back.real()), std::signbit(*v.real()));
            }
        }
    }
}

TEST(PropertyListRoundTrip, NotANumberStaysNotANumber) {
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        const Value back = roundTrip(Value(std::nan("")), format);
        ASSERT_TRUE(back.isReal()) << formatName(format);
        EXPECT_TRUE(std::isnan(*back.real())) << formatName(format);
    }
}

TEST(PropertyListRoundTrip, BinaryDatesKeepMicroseconds) {
    const double moments[] = {0.5, 1.25, 123456789.000001, 725846400.999999, -5.25, -86400.75, 2147483000.5,
                              -2147483000.5};
    for (double t : moments) {
        SCOPED_TRACE(t);
        const Value back = roundTrip(Value(Date(t)), PropertyListFormat::Binary);
        ASSERT_TRUE(back.isDate());
        EXPECT_NEAR(back.date()->timeIntervalSinceReferenceDate(), t, 1.01e-6);
    }
}

TEST(PropertyListRoundTrip, RepeatedBinaryRoundTripsDoNotDriftDates) {
    // Far from the reference date libplist cuts a microsecond off when it
    // reads a date back; a file rewritten again and again must not walk
    // away from what was first written.
    const double moments[] = {-2147481853.516352, 2147481853.516352, -1000000000.123457, -123456.000001,
                              1999999999.999998};
    for (double t : moments) {
        SCOPED_TRACE(::testing::Message() << std::fixed << t);
        Value v{Date(t)};
        for (int i = 0; i < 10; ++i) {
            v = roundTrip(v, PropertyListFormat::Binary);
            ASSERT_TRUE(v.isDate());
        }
        EXPECT_NEAR(v.date()->timeIntervalSinceReferenceDate(), t, 1.01e-6);
    }
}

TEST(PropertyListRoundTrip, DatesBeyondThirtyTwoBitSecondsKeepWholeSeconds) {
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        SCOPED_TRACE(formatName(format));
        // 9999-12-31 23:59:59 and 1000-01-01 00:00:00 (proleptic Gregorian).
        const double last = 253402300799.0 - Date::kUnixEpochOffset;
        const double first = -30610224000.0 - Date::kUnixEpochOffset;
        EXPECT_EQ(roundTrip(Value(Date(last)), format), Value(Date(last)));
        EXPECT_EQ(roundTrip(Value(Date(first)), format), Value(Date(first)));
        EXPECT_EQ(roundTrip(Value(Date(4000000000.7)), format), Value(Date(4000000000.0)));
    }
}

TEST(PropertyListWrite, RefusesWhatAPropertyListCannotHold) {
    struct Case {
        const char* name;
        Value value;
    };
    const Case cases[] = {
        {"null", Value()},
        {"null inside an array", Value(Array{1, Value()})},
        {"NUL in a string", Value(std::string("a\0b", 3))},
        {"NUL in a key", Value(Dict{{std::string("k\0", 2), 1}})},
        {"invalid UTF-8", Value("bad \xff")},
        {"overlong UTF-8", Value("\xc0\xaf")},
        {"UTF-16 surrogate in UTF-8", Value("\xed\xa0\x80")},
        {"truncated UTF-8", Value("\xe2\x82")},
        {"invalid UTF-8 key", Value(Dict{{"\x80", 1}})},
        {"infinite date", Value(Date(std::numeric_limits<double>::infinity()))},
        {"date in the year 20000", Value(Date(568000000000.0))},
        {"date before the year 1000", Value(Date(-40000000000.0))},
    };
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(formatName(format)) + ": " + c.name);
            Error error;
            EXPECT_FALSE(ns::dataFromPropertyList(c.value, format, &error).has_value());
            EXPECT_TRUE(error.is(ns::NSCocoaErrorDomain, ns::NSPropertyListWriteInvalidError)) << error.description();
        }
    }
}

TEST(PropertyListWrite, RefusesNestingDeeperThanTheLimit) {
    Value v = Array{};
    for (int i = 0; i < ns::kMaxPropertyListDepth; ++i) {
        v = Array{v};
    }
    EXPECT_TRUE(ns::dataFromPropertyList(v, PropertyListFormat::Binary).has_value());
    v = Array{v};
    Error error;
    EXPECT_FALSE(ns::dataFromPropertyList(v, PropertyListFormat::Binary, &error).has_value());
    EXPECT_EQ(error.code(), ns::NSPropertyListWriteInvalidError);
}

// ---- A binary encoder written from the published format, independent of
// libplist: objects, then the offset table, then the 32-byte trailer. ----

struct BinaryBuilder {
    std::vector<std::string> objects;

    std::size_t add(std::string encoded) {
        objects.push_back(std::move(encoded));
        return objects.size() - 1;
    }
    static std::string bigEndian(std::uint64_t v, int width) {
        std::string out;
        for (int i = width - 1; i >= 0; --i) {
            out += static_cast<char>((v >> (8 * i)) & 0xFF);
        }
        return out;
    }
    std::size_t integer8(std::int64_t v) { return add("\x13" + bigEndian(static_cast<std::uint64_t>(v), 8)); }
    std::size_t integer16(std::uint64_t high, std::uint64_t low) {
        return add("\x14" + bigEndian(high, 8) + bigEndian(low, 8));
    }
    std::size_t real(double v) { return add("\x23" + bigEndian(std::bit_cast<std::uint64_t>(v), 8)); }
    std::size_t date(double v) { return add("\x33" + bigEndian(std::bit_cast<std::uint64_t>(v), 8)); }
    // An object's marker byte with its element count: in the low half when
    // it fits, else 0xF there and the count as a 4-byte integer object after.
    static std::string marker(unsigned kind, std::size_t count) {
        if (count < 15) return std::string(1, static_cast<char>(kind << 4 | count));
        return std::string(1, static_cast<char>(kind << 4 | 0x0F)) + "\x12" + bigEndian(count, 4);
    }
    std::size_t ascii(const std::string& s) { return add(marker(0x5, s.size()) + s); }
    std::size_t data(const std::string& bytes) { return add(marker(0x4, bytes.size()) + bytes); }
    std::size_t utf16(const std::u16string& s) {
        std::string out = marker(0x6, s.size());
        for (char16_t c : s) {
            out += bigEndian(c, 2);
        }
        return add(out);
    }
    std::size_t array(const std::vector<std::size_t>& refs) {
        std::string out = marker(0xA, refs.size());
        for (auto r : refs) out += bigEndian(r, 2);
        return add(out);
    }
    std::size_t dict(const std::vector<std::pair<std::size_t, std::size_t>>& entries) {
        std::string out = marker(0xD, entries.size());
        for (const auto& e : entries) out += bigEndian(e.first, 2);
        for (const auto& e : entries) out += bigEndian(e.second, 2);
        return add(out);
    }
    std::string build(std::size_t top) const {
        std::string out = "bplist00";
        std::vector<std::size_t> offsets;
        for (const auto& o : objects) {
            offsets.push_back(out.size());
            out += o;
        }
        const std::size_t table = out.size();
        for (auto o : offsets) out += bigEndian(o, 4);
        out += std::string(6, '\0');
        out += '\x04'; // offset size
        out += '\x02'; // object reference size
        out += bigEndian(objects.size(), 8) + bigEndian(top, 8) + bigEndian(table, 8);
        return out;
    }
};

TEST(PropertyListRead, ReadsBinaryBuiltFromThePublishedFormat) {
    BinaryBuilder b;
    const auto kNeg = b.ascii("negative");
    const auto vNeg = b.integer8(-1);
    const auto kBig = b.ascii("unsigned");
    const auto vBig = b.integer16(0, kUMax);
    const auto kDate = b.ascii("date");
    const auto vDate = b.date(1e9 + 0.5);
    const auto kReal = b.ascii("real");
    const auto vReal = b.real(-0.1);
    const auto kText = b.ascii("text");
    const auto vText = b.utf16(u"\u00e9t\u00e9");
    const auto kList = b.ascii("list");
    const auto vList = b.array({vNeg, vNeg, vText});
    // Keys deliberately out of order: the reader sorts them.
    const auto top = b.dict({{kText, vText}, {kNeg, vNeg}, {kList, vList}, {kBig, vBig}, {kDate, vDate},
                             {kReal, vReal}});

    Error error;
    PropertyListFormat format{};
    const Value v = ns::propertyListFromData(b.build(top), &error, &format);
    ASSERT_TRUE(v.isDict()) << error.description();
    EXPECT_EQ(format, PropertyListFormat::Binary);
    const Value expected = Dict{
        {"negative", -1},
        {"unsigned", kUMax},
        {"date", Date(1e9 + 0.5)},
        {"real", -0.1},
        {"text", "\xc3\xa9t\xc3\xa9"},
        {"list", Array{-1, -1, "\xc3\xa9t\xc3\xa9"}},
    };
    EXPECT_EQ(v, expected) << v.description();
}

// Many references to one object: each is an element of its own, read
// whole (through the array's iterator, not by index); the limits count
// every one of them, and bound the string bytes they reach.
TEST(PropertyListRead, SharedObjectsCountOncePerReferenceWithinTheLimits) {
    constexpr std::size_t kReferences = 100000;
    BinaryBuilder b;
    const auto seven = b.integer8(7);
    const auto text = b.ascii(std::string(100, 'x'));
    const auto numbers = b.array(std::vector<std::size_t>(kReferences, seven));
    const auto texts = b.array(std::vector<std::size_t>(1000, text));
    const std::string manyNumbers = b.build(numbers);
    const std::string manyTexts = b.build(texts);

    const Value all = ns::propertyListFromData(manyNumbers);
    ASSERT_TRUE(all.isArray());
    const Array& items = *all.arrayPtr();
    ASSERT_EQ(items.size(), kReferences);
    EXPECT_EQ(std::count(items.begin(), items.end(), Value(7)), static_cast<std::ptrdiff_t>(kReferences));

    struct Case {
        const char* what;
        const std::string* bytes;
        ns::PropertyListLimits limits;
        bool read;
    };
    const std::vector<Case> cases = {
        {"elements at the bound", &manyNumbers, {.maxNodes = kReferences + 1}, true},
        {"one element past it", &manyNumbers, {.maxNodes = kReferences}, false},
        {"string bytes at the bound", &manyTexts, {.maxContentBytes = 100 * 1000}, true},
        {"string bytes past it", &manyTexts, {.maxContentBytes = 100 * 1000 - 1}, false},
    };
    for (const auto& c : cases) {
        Error error;
        const Value v = ns::propertyListFromData(*c.bytes, c.limits, &error);
        EXPECT_EQ(!v.isNull(), c.read) << c.what << ": " << error.description();
        if (!c.read) {
            EXPECT_EQ(error.code(), ns::NSPropertyListReadCorruptError) << c.what;
        }
    }
    // XML is not measured before libplist reads it: refused when only
    // binary lists are taken.
    const auto xml = ns::dataFromPropertyList(Value(Array{1, 2}), PropertyListFormat::XML);
    ASSERT_TRUE(xml);
    EXPECT_FALSE(ns::propertyListFromData(xml->view(), ns::PropertyListLimits{}).isNull());
    EXPECT_TRUE(ns::propertyListFromData(xml->view(), ns::PropertyListLimits{.binaryOnly = true}).isNull());
}

// ---- The plistutil converter as the outside reader and writer ----

class PlistutilOracle : public ::testing::Test {
protected:
    void SetUp() override {
        if (!ns::testing::haveProgram("plistutil")) {
            GTEST_SKIP() << "plistutil (libplist-utils) not installed";
        }
    }
    static bool convert(const std::string& in, const std::string& out, const char* format) {
        return ns::testing::runProgram({"plistutil", "-i", in, "-o", out, "-f", format}) == 0;
    }
    ns::testing::ScratchDir dir;
};

TEST_F(PlistutilOracle, FilesWeWriteReadBackAfterConversion) {
    const Value all = Array(exactValues());
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        SCOPED_TRACE(formatName(format));
        const bool binary = format == PropertyListFormat::Binary;
        const std::string ours = dir.file(binary ? "ours.bplist" : "ours.xml");
        const std::string theirs = dir.file(binary ? "converted.xml" : "converted.bplist");
        Error error;
        ASSERT_TRUE(ns::writePropertyListToFile(all, ours, format, &error)) << error.description();
        ASSERT_TRUE(convert(ours, theirs, binary ? "xml" : "bin"));
        PropertyListFormat detected{};
        const Value back = ns::propertyListFromFile(theirs, &error, &detected);
        EXPECT_EQ(detected, binary ? PropertyListFormat::XML : PropertyListFormat::Binary);
        EXPECT_EQ(back, all) << error.description();
    }
}

TEST_F(PlistutilOracle, FilesItWritesReadAsTheTextSays) {
    const std::string xml = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<!-- a comment with <dict> inside -->
<dict>
	<key>CFBundleIdentifier</key>
	<string>com.kestrunelabs.Velmora2</string>
	<key>Escapes</key>
	<string>&lt;a&gt; &amp; &#233;&#x20AC;</string>
	<key>Flags</key>
	<array><true/><false/></array>
	<key>Big</key>
	<integer>18446744073709551615</integer>
	<key>Small</key>
	<integer>-9223372036854775808</integer>
	<key>Ratio</key>
	<real>0.25</real>
	<key>Built</key>
	<date>2024-02-29T12:34:56Z</date>
	<key>Blob</key>
	<data>
	AAEC/w==
	</data>
	<key>Empty</key>
	<dict/>
</dict>
</plist>
)";
    const Value expected = Dict{
        {"CFBundleIdentifier", "com.kestrunelabs.Velmora2"},
        {"Escapes", "<a> & \xc3\xa9\xe2\x82\xac"},
        {"Flags", Array{true, false}},
        {"Big", kUMax},
        {"Small", kMin},
        {"Ratio", 0.25},
        {"Built", Date::fromUnixTime(1709210096)},
        {"Blob", Data("\x00\x01\x02\xff", 4)},
        {"Empty", Dict{}},
    };
    const std::string text = dir.file("input.xml");
    const std::string binary = dir.file("converted.bplist");
    ns::testing::writeText(text, xml);
    ASSERT_TRUE(convert(text, binary, "bin"));
    Error error;
    EXPECT_EQ(ns::propertyListFromFile(binary, &error), expected) << error.description();
    EXPECT_EQ(ns::propertyListFromFile(text, &error), expected) << error.description();
}

// ---- Hostile input: always an error, never a crash or a hang ----

void expectCorrupt(std::string_view bytes, const std::string& what) {
    Error error;
    const Value v = ns::propertyListFromData(bytes, &error);
    EXPECT_TRUE(v.isNull()) << what << ": " << v.description();
    EXPECT_TRUE(error.is(ns::NSCocoaErrorDomain, ns::NSPropertyListReadCorruptError)) << what << ": "
                                                                                      << error.description();
}

TEST(PropertyListRead, MalformedInputIsAnError) {
    const std::string cases[] = {
        "",
        "bplist00",
        "bplist00" + std::string(40, '\0'),
        "not a property list",
        "<plist version=\"1.0\"><dict><key>a</key></plist>",
        "<plist version=\"1.0\"><array><integer>1</integer>",
        "<plist version=\"1.0\"><dict><string>no key</string></dict></plist>",
        "<plist version=\"1.0\"><unknown/></plist>",
        std::string("\xff\xfe<\0p\0", 6),
    };
    for (const std::string& c : cases) {
        expectCorrupt(c, "case " + Value(c).description());
    }
}

TEST(PropertyListRead, EveryTruncationOfAValidListIsAnError) {
    const Value v = Dict{{"name", "disk0"}, {"list", Array{1, 2.5, Date(10)}}, {"blob", allBytes()}};
    for (PropertyListFormat format : {PropertyListFormat::Binary, PropertyListFormat::XML}) {
        const auto data = ns::dataFromPropertyList(v, format);
        ASSERT_TRUE(data);
        const std::string_view whole = data->view();
        // XML stays well-formed only while the closing tags are there.
        const std::size_t end = format == PropertyListFormat::XML ? whole.rfind("</dict>") : whole.size();
        for (std::size_t n = 0; n < end; ++n) {
            expectCorrupt(whole.substr(0, n), std::string(formatName(format)) + " cut at " + std::to_string(n));
        }
    }
}

TEST(PropertyListRead, DamagedBytesGiveAValueOrAnErrorNeverACrash) {
    const Value v = Dict{{"name", "disk0"}, {"list", Array{1, -2, 2.5, Date(10), "x"}}, {"nested", Dict{{"a", 1}}}};
    const auto data = ns::dataFromPropertyList(v, PropertyListFormat::Binary);
    ASSERT_TRUE(data);
    const std::string original(data->view());
    for (std::size_t i = 0; i < original.size(); ++i) {
        for (unsigned char pattern : {0x01, 0x0F, 0x80, 0xFF}) {
            std::string damaged = original;
            damaged[i] = static_cast<char>(damaged[i] ^ pattern);
            Error error;
            const Value back = ns::propertyListFromData(damaged, &error);
            // Either outcome is fine; a failure must say why.
            if (back.isNull()) {
                EXPECT_EQ(error.domain(), ns::NSCocoaErrorDomain) << "byte " << i;
            }
        }
    }
}

TEST(PropertyListRead, DeepNestingIsRefusedBeforeParsing) {
    const int deep = 200000;
    std::string xml = "<plist version=\"1.0\">";
    for (int i = 0; i < deep; ++i) xml += "<array>";
    for (int i = 0; i < deep; ++i) xml += "</array>";
    xml += "</plist>";
    expectCorrupt(xml, "deep XML");

    // Closing tags hidden in comments and CDATA must not make the depth look smaller.
    std::string hidden = "<plist version=\"1.0\">";
    for (int i = 0; i < 2 * ns::kMaxPropertyListDepth; ++i) hidden += "<array><!-- </array> --><![CDATA[</array>]]>";
    expectCorrupt(hidden, "XML with hidden closing tags");

    // Quotes as libplist reads them: only double quotes enclose an
    // attribute's value, in closing tags as in opening ones. A single quote
    // must not hide the tags after it, nor closing tags inside a closing
    // tag's quoted value make the depth look smaller.
    std::string openers;
    std::string closers;
    for (int i = 0; i < deep; ++i) openers += "<array>";
    for (int i = 0; i < deep; ++i) closers += "</array>";
    const std::string head = "<plist version=\"1.0\">";
    const std::string quoted[][2] = {
        {"single quote in an opening tag", head + "<array a='>" + openers + closers + "</array></plist>"},
        {"closing tags quoted in a closing tag",
         head + "<array><array></array a=\"" + closers + "\">" + openers + closers + "</array></plist>"},
    };
    for (const auto& [title, text] : quoted) {
        expectCorrupt(text, title);
    }

    // Binary: a chain of one-element arrays, each holding the next (as long
    // as the builder's two-byte references reach).
    BinaryBuilder chain;
    for (int i = 0; i < 60000; ++i) {
        chain.add(std::string(1, '\xA1') + BinaryBuilder::bigEndian(static_cast<std::uint64_t>(i + 1), 2));
    }
    chain.add("\x10\x01");
    expectCorrupt(chain.build(0), "deep binary");

    // Just within the limit still reads.
    std::string ok = "<plist version=\"1.0\">";
    for (int i = 0; i < ns::kMaxPropertyListDepth; ++i) ok += "<array>";
    for (int i = 0; i < ns::kMaxPropertyListDepth; ++i) ok += "</array>";
    ok += "</plist>";
    EXPECT_TRUE(ns::propertyListFromData(ok).isArray());
}

TEST(PropertyListRead, SharedAndCyclicReferencesAreRefused) {
    // Each array holds the next one twice: 64 levels expand to 2^64 nodes.
    BinaryBuilder laugh;
    for (std::size_t i = 0; i < 64; ++i) {
        laugh.array({i + 1, i + 1});
    }
    laugh.add("\x10\x01");
    expectCorrupt(laugh.build(0), "exponential sharing");

    BinaryBuilder cycle;
    cycle.array({1});
    cycle.array({0});
    expectCorrupt(cycle.build(0), "cycle");

    BinaryBuilder badRef;
    badRef.array({7});
    expectCorrupt(badRef.build(0), "reference past the objects");

    // Modest sharing, as writers that reuse equal values produce, is fine.
    BinaryBuilder shared;
    const auto leaf = shared.ascii("same");
    const auto list = shared.array({leaf, leaf, leaf, leaf});
    const auto top = shared.array({list, list});
    const Value v = ns::propertyListFromData(shared.build(top));
    EXPECT_EQ(v, Value(Array{Array{"same", "same", "same", "same"}, Array{"same", "same", "same", "same"}}));
}

TEST(PropertyListRead, LongValuesSharedByManyReferencesAreRefused) {
    // libplist makes a copy of an object for every reference to it, so a
    // few kilobytes of list that refer to one long value thousands of times
    // would expand to tens of megabytes (and a megabyte of list to hundreds
    // of gigabytes). Each row expands to 64 MiB from under 40 KiB.
    constexpr std::size_t kLong = 8192;
    struct row {
        const char* title;
        std::function<std::size_t(BinaryBuilder&)> top;
    } rows[] = {
        {"ASCII string in every slot of an array",
         [](BinaryBuilder& b) { return b.array(std::vector<std::size_t>(kLong, b.ascii(std::string(kLong, 'a')))); }},
        {"data in every slot of an array",
         [](BinaryBuilder& b) { return b.array(std::vector<std::size_t>(kLong, b.data(std::string(kLong, '\x7f')))); }},
        {"UTF-16 string in every slot of an array",
         [](BinaryBuilder& b) {
             return b.array(std::vector<std::size_t>(kLong / 2, b.utf16(std::u16string(kLong, u'\u00e9'))));
         }},
        {"array of a long string, shared by an array",
         [](BinaryBuilder& b) {
             const auto inner = b.array(std::vector<std::size_t>(128, b.ascii(std::string(kLong, 'a'))));
             return b.array(std::vector<std::size_t>(64, inner));
         }},
        {"dictionary values",
         [](BinaryBuilder& b) {
             const auto value = b.ascii(std::string(kLong, 'v'));
             std::vector<std::pair<std::size_t, std::size_t>> entries;
             for (std::size_t i = 0; i < kLong; ++i) entries.emplace_back(b.ascii("k" + std::to_string(i)), value);
             return b.dict(entries);
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        BinaryBuilder b;
        const std::string bytes = b.build(r.top(b));
        ASSERT_LT(bytes.size(), 160u * 1024);
        Error error;
        const Value v = ns::propertyListFromData(bytes, &error);
        // (Not printed on failure: it would be 64 MiB of text.)
        EXPECT_TRUE(v.isNull()) << "read a list of " << bytes.size() << " bytes";
        EXPECT_TRUE(error.is(ns::NSCocoaErrorDomain, ns::NSPropertyListReadCorruptError)) << error.description();
    }

    // Sharing that expands a list many times over, but only to a modest
    // size, still reads in full: 500 references to one 1000-byte string.
    BinaryBuilder b;
    const std::string text(1000, 's');
    const auto top = b.array(std::vector<std::size_t>(500, b.ascii(text)));
    Error error;
    const Value v = ns::propertyListFromData(b.build(top), &error);
    ASSERT_TRUE(v.isArray()) << error.description();
    EXPECT_EQ(v, Value(Array(Array::Storage(500, Value(text)))));

    // Records that repeat their keys and a long shared value, as our own
    // writer stores them (each equal string once): many times larger read
    // than written, and still read in full.
    Array records;
    const std::string folder = "/home/someone/Documents/" + std::string(180, 'f');
    for (int i = 0; i < 40000; ++i)
        records.push_back(Value(Dict{{"sourceFolderPath", folder}, {"targetFolderPath", folder},
                                     {"lastFolderPath", folder}, {"index", i % 7}}));
    const auto written = ns::dataFromPropertyList(Value(records), ns::PropertyListFormat::Binary);
    ASSERT_TRUE(written);
    Error recordsError;
    const Value readBack = ns::propertyListFromData(*written, &recordsError);
    ASSERT_TRUE(readBack.isArray()) << recordsError.description() << " (" << written->length() << " bytes)";
    EXPECT_TRUE(readBack == Value(records));
}

TEST(PropertyListRead, DictionaryKeysWithANulCharacterAreRefused) {
    // libplist aborts the process when it hands out such a key, so a list
    // with one is refused before libplist parses it.
    struct row {
        const char* title;
        std::function<std::size_t(BinaryBuilder&)> key;
    } rows[] = {
        {"ASCII key", [](BinaryBuilder& b) { return b.ascii(std::string("a\0b", 3)); }},
        {"UTF-16 key", [](BinaryBuilder& b) { return b.utf16(std::u16string(u"a\0b", 3)); }},
        {"key of a NUL alone", [](BinaryBuilder& b) { return b.ascii(std::string(1, '\0')); }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.title);
        BinaryBuilder b;
        const auto key = r.key(b);
        const auto value = b.integer8(1);
        const auto inner = b.dict({{key, value}});
        const auto name = b.ascii("inner");
        expectCorrupt(b.build(b.dict({{name, inner}})), r.title);
    }

    // The same lists with the NUL replaced read.
    BinaryBuilder b;
    const auto inner = b.dict({{b.utf16(u"a-b"), b.integer8(1)}});
    const Value v = ns::propertyListFromData(b.build(b.dict({{b.ascii("inner"), inner}})));
    EXPECT_EQ(v, Value(Dict{{"inner", Dict{{"a-b", 1}}}}));
}

// ---- Files ----

TEST(PropertyListFiles, AtomicWriteReplacesTheFileAndLeavesNoTemporary) {
    ns::testing::ScratchDir dir;
    const std::string path = dir.file("settings.plist");
    ns::testing::writeText(path, "old contents");
    Error error;
    ASSERT_TRUE(ns::writePropertyListToFile(Dict{{"a", 1}}, path, PropertyListFormat::Binary, &error, 0600))
        << error.description();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"settings.plist"});
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(ns::propertyListFromFile(path), Value(Dict{{"a", 1}}));
    EXPECT_EQ(ns::testing::readText(path).substr(0, 8), "bplist00");

    // A symbolic link in the file's place is replaced, its target left alone.
    const std::string target = dir.file("target");
    ns::testing::writeText(target, "target contents");
    const std::string link = dir.file("link.plist");
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    ASSERT_TRUE(ns::writeFileAtomically(link, "new", &error)) << error.description();
    EXPECT_EQ(ns::testing::readText(target), "target contents");
    EXPECT_EQ(ns::testing::readText(link), "new");
}

// Names up to the longest a folder takes are written, their temporary file
// named within that limit too; a longer one is refused by the folder.
TEST(PropertyListFiles, AtomicWriteTakesNamesOfTheLongestLength) {
    ns::testing::ScratchDir dir;
    std::string accents;
    for (int i = 0; i < 127; ++i) {
        accents += "\xc3\xa9";
    }
    const std::string cases[] = {std::string(255, 'n'), std::string(250, 'n'), accents + "x", "short.txt"};
    for (const auto& name : cases) {
        SCOPED_TRACE(name.size());
        Error error;
        ASSERT_TRUE(ns::writeFileAtomically(dir.file(name), "contents " + name, &error)) << error.description();
        EXPECT_EQ(ns::testing::readText(dir.file(name)), "contents " + name);
        EXPECT_EQ(dir.entries(), std::vector<std::string>{name});
        ASSERT_EQ(::unlink(dir.file(name).c_str()), 0);
    }
    Error error;
    EXPECT_FALSE(ns::writeFileAtomically(dir.file(std::string(256, 'n')), "x", &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, ENAMETOOLONG)) << error.description();
    EXPECT_TRUE(dir.entries().empty());
}

TEST(PropertyListFiles, FailuresNameTheErrnoAndLeaveNothingBehind) {
    ns::testing::ScratchDir dir;
    Error error;
    EXPECT_FALSE(ns::writeFileAtomically(dir.file("missing/x.plist"), "x", &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, ENOENT)) << error.description();
    EXPECT_EQ(error.userInfo().string(ns::NSFilePathErrorKey), dir.file("missing/x.plist"));

    // Renaming over a folder fails after the temporary file was written.
    ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0755), 0);
    EXPECT_FALSE(ns::writeFileAtomically(dir.file("folder"), "x", &error));
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EISDIR)) << error.description();
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"folder"});

    struct Case {
        std::string path;
        int code;
    };
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    const Case reads[] = {
        {dir.file("absent.plist"), ENOENT},
        {dir.file("folder"), EISDIR},
        {dir.file("fifo"), EINVAL}, // refused without blocking on the open
    };
    for (const Case& c : reads) {
        EXPECT_TRUE(ns::propertyListFromFile(c.path, &error).isNull()) << c.path;
        EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, c.code)) << c.path << ": " << error.description();
    }

    EXPECT_FALSE(ns::readFileContents(dir.file("folder/../fifo"), &error, 0).has_value());
    ns::testing::writeText(dir.file("five"), "12345");
    EXPECT_FALSE(ns::readFileContents(dir.file("five"), &error, 4).has_value());
    EXPECT_TRUE(error.is(ns::NSPOSIXErrorDomain, EFBIG)) << error.description();
    EXPECT_EQ(ns::readFileContents(dir.file("five"), &error, 5)->view(), "12345");

    // Contents that are no property list: the corrupt error, with the path.
    ns::testing::writeText(dir.file("bad.plist"), "<plist><dict><key>x</key>");
    EXPECT_TRUE(ns::propertyListFromFile(dir.file("bad.plist"), &error).isNull());
    EXPECT_TRUE(error.is(ns::NSCocoaErrorDomain, ns::NSPropertyListReadCorruptError));
    EXPECT_EQ(error.userInfo().string(ns::NSFilePathErrorKey), dir.file("bad.plist"));
}

} // namespace
