#include "platform/foundation/value.h"

#include "platform/foundation/tests/foundation_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using ns::Array;
using ns::Data;
using ns::Date;
using ns::Dict;
using ns::Value;

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t kUMax = std::numeric_limits<std::uint64_t>::max();

// Every kind answers to its own accessor and to no other.
TEST(ValueKinds, EachKindAnswersOnlyToItsOwnAccessor) {
    struct Case {
        const char* name;
        Value value;
        Value::Type type;
    };
    const Case cases[] = {
        {"null", Value(), Value::Type::Null},
        {"bool", Value(true), Value::Type::Boolean},
        {"int", Value(-7), Value::Type::Integer},
        {"real", Value(2.5), Value::Type::Real},
        {"string", Value("text"), Value::Type::String},
        {"data", Value(Data("\x01\x02", 2)), Value::Type::Data},
        {"date", Value(Date(10.0)), Value::Type::Date},
        {"array", Value(Array{1, 2}), Value::Type::Array},
        {"dict", Value(Dict{{"k", 1}}), Value::Type::Dict},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Value& v = c.value;
        EXPECT_EQ(v.type(), c.type);
        EXPECT_EQ(v.isNull(), c.type == Value::Type::Null);
        EXPECT_EQ(v.boolean().has_value(), c.type == Value::Type::Boolean);
        EXPECT_EQ(v.int64().has_value(), c.type == Value::Type::Integer);
        // real() reads integers too.
        EXPECT_EQ(v.real().has_value(), c.type == Value::Type::Real || c.type == Value::Type::Integer);
        EXPECT_EQ(v.string().has_value(), c.type == Value::Type::String);
        EXPECT_EQ(v.stringPtr() != nullptr, c.type == Value::Type::String);
        EXPECT_EQ(v.data().has_value(), c.type == Value::Type::Data);
        EXPECT_EQ(v.date().has_value(), c.type == Value::Type::Date);
        EXPECT_EQ(v.array().has_value(), c.type == Value::Type::Array);
        EXPECT_EQ(v.dict().has_value(), c.type == Value::Type::Dict);
        // A value equals a copy of itself and no value of another kind.
        const Value copy = v;
        EXPECT_EQ(copy, v);
        for (const Case& other : cases) {
            if (other.type != c.type) {
                EXPECT_NE(v, other.value) << other.name;
            }
        }
    }
}

TEST(ValueKinds, ConstructorsPickTheIntendedKind) {
    EXPECT_TRUE(Value("literal").isString()); // not bool
    EXPECT_TRUE(Value(std::string("s")).isString());
    EXPECT_TRUE(Value(std::string_view("s")).isString());
    EXPECT_TRUE(Value(static_cast<const char*>(nullptr)).isString());
    EXPECT_TRUE(Value(false).isBoolean());
    EXPECT_TRUE(Value('a').isInteger());
    EXPECT_TRUE(Value(std::uint8_t{200}).isInteger());
    EXPECT_TRUE(Value(1.5f).isReal());
    EXPECT_TRUE(Value(nullptr).isNull());
    // Integers and reals are different kinds even with the same number.
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(true), Value(1));
}

TEST(ValueIntegers, SignedAndUnsignedRangesMeet) {
    struct Case {
        Value value;
        std::optional<std::int64_t> asInt64;
        std::optional<std::uint64_t> asUint64;
        bool large;
    };
    const Case cases[] = {
        {Value(kMin), kMin, std::nullopt, false},
        {Value(-1), -1, std::nullopt, false},
        {Value(0), 0, 0u, false},
        {Value(kMax), kMax, static_cast<std::uint64_t>(kMax), false},
        {Value(static_cast<std::uint64_t>(kMax)), kMax, static_cast<std::uint64_t>(kMax), false},
        {Value(static_cast<std::uint64_t>(kMax) + 1), std::nullopt, static_cast<std::uint64_t>(kMax) + 1, true},
        {Value(kUMax), std::nullopt, kUMax, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_TRUE(c.value.isInteger());
        EXPECT_EQ(c.value.int64(), c.asInt64);
        EXPECT_EQ(c.value.uint64(), c.asUint64);
        EXPECT_EQ(c.value.isLargeUnsigned(), c.large);
    }
    // One representation per number: an unsigned 5 is the signed 5.
    EXPECT_EQ(Value(5u), Value(5));
    EXPECT_EQ(Value(std::uint64_t{5}), Value(std::int64_t{5}));
    // 2^64-1 and -1 share their bits but are different numbers.
    EXPECT_NE(Value(kUMax), Value(-1));
    EXPECT_EQ(Value(kUMax).description(), "18446744073709551615");
}

TEST(ValueConversions, LenientReadsFollowNumberRules) {
    struct Case {
        Value value;
        bool asBool;
        std::int64_t asInt;
        double asDouble;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {Value(true), true, 1, 1.0},
        {Value(false), false, 0, 0.0},
        {Value(42), true, 42, 42.0},
        {Value(0), false, 0, 0.0},
        {Value(kUMax), true, kMax, 18446744073709551615.0},
        {Value(-2.75), true, -2, -2.75},
        {Value(1e300), true, kMax, 1e300},
        {Value(-1e300), true, kMin, -1e300},
        {Value(nan), false /*fallback*/, -9 /*fallback*/, nan},
        {Value(" 17 "), true, 17, 17.0},
        {Value("+3"), true, 3, 3.0},
        {Value("0"), false, 0, 0.0},
        {Value("YES"), true, -9, -9.0},
        {Value("no"), false, -9, -9.0},
        {Value("1.5"), false /*fallback: not whole*/, -9, 1.5},
        {Value("12abc"), false, -9, -9.0},
        {Value(""), false, -9, -9.0},
        {Value(Array{1}), false, -9, -9.0},
        {Value(), false, -9, -9.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.description());
        EXPECT_EQ(c.value.boolValue(false), c.asBool);
        EXPECT_EQ(c.value.int64Value(-9), c.asInt);
        const double d = c.value.doubleValue(-9.0);
        if (std::isnan(c.asDouble)) {
            EXPECT_TRUE(std::isnan(d));
        } else {
            EXPECT_EQ(d, c.asDouble);
        }
    }
    EXPECT_TRUE(Value().boolValue(true)); // absent -> the fallback
    EXPECT_EQ(Value(5).stringValue("dflt"), "dflt");
    EXPECT_EQ(Value("s").stringValue("dflt"), "s");
}

TEST(ValueContainers, CopiesDoNotSeeEachOthersChanges) {
    Dict original{{"a", 1}, {"list", Array{1, 2}}};
    Dict copy = original;
    copy.set("a", 2);
    copy.set("b", 3);
    EXPECT_EQ(original.int64("a"), 1);
    EXPECT_FALSE(original.contains("b"));
    EXPECT_EQ(copy.int64("a"), 2);

    // A nested container taken out, changed and put back changes only the copy.
    Array list = *copy.array("list");
    list.push_back(3);
    copy.set("list", list);
    EXPECT_EQ(original.array("list")->size(), 2u);
    EXPECT_EQ(copy.array("list")->size(), 3u);

    Data d1("abc", 3);
    Data d2 = d1;
    d2.append("d", 1);
    EXPECT_EQ(d1.view(), "abc");
    EXPECT_EQ(d2.view(), "abcd");
    d2.mutableBytes()[0] = 'X';
    EXPECT_EQ(d1.view(), "abc");

    // A wipe reaches every copy that shares the bytes, not one that has
    // its own.
    Data secret("pass", 4);
    Data shared = secret;
    Data own = secret;
    own.append("!", 1);
    Dict holder{{"p", secret}};
    secret.wipe();
    EXPECT_TRUE(secret.empty());
    EXPECT_EQ(shared.view(), std::string_view("\0\0\0\0", 4));
    EXPECT_EQ(holder.data("p")->view(), std::string_view("\0\0\0\0", 4));
    EXPECT_EQ(own.view(), "pass!");

    Array a1{1, 2, 3};
    Array a2 = a1;
    a2.erase(0);
    a2.set(0, "two");
    EXPECT_EQ(a1, (Array{1, 2, 3}));
    EXPECT_EQ(a2, (Array{"two", 3}));
    EXPECT_THROW(a2.set(5, 1), std::out_of_range);
    EXPECT_THROW(a2.erase(5), std::out_of_range);
}

TEST(ValueContainers, DictKeepsKeysInByteOrderAndDropsNulls) {
    Dict d;
    for (const char* key : {"b", "B", "a", "aa", "\xc3\xa9", "A", "_", "1"}) {
        d.set(key, key);
    }
    const std::vector<std::string> expected{"1", "A", "B", "_", "a", "aa", "b", "\xc3\xa9"};
    EXPECT_EQ(d.keys(), expected);
    std::vector<std::string> iterated;
    for (const auto& [key, value] : d) {
        iterated.push_back(key);
        EXPECT_EQ(value.stringValue(), key);
    }
    EXPECT_EQ(iterated, expected);

    d.set("a", Value());
    EXPECT_FALSE(d.contains("a"));
    EXPECT_TRUE(d.remove("b"));
    EXPECT_FALSE(d.remove("b"));
    EXPECT_EQ(d.size(), expected.size() - 2);
    EXPECT_EQ(Dict({{"x", Value()}, {"y", 1}}).keys(), std::vector<std::string>{"y"});

    Dict base{{"keep", 1}, {"replace", 1}};
    base.merge(Dict{{"replace", 2}, {"add", 3}});
    EXPECT_EQ(base, (Dict{{"keep", 1}, {"replace", 2}, {"add", 3}}));
}

TEST(ValueLookups, NestedPathsStopAtTheFirstMissingOrWrongStep) {
    const Dict root{
        {"Partitions", Array{Dict{{"Index", 1}, {"Name", "EFI"}}, Dict{{"Index", 2}}}},
        {"Name", "disk0"},
    };
    const Value v = root;
    struct Case {
        Value found;
        Value expected;
    };
    const Case cases[] = {
        {root.valueAtPath({"Partitions", 0, "Name"}), Value("EFI")},
        {root.valueAtPath({"Partitions", 1, "Index"}), Value(2)},
        {root.valueAtPath({"Partitions", 2, "Index"}), Value()},  // past the end
        {root.valueAtPath({"Partitions", -1, "Index"}), Value()}, // negative
        {root.valueAtPath({"Partitions", "Index"}), Value()},     // key into an array
        {root.valueAtPath({"Name", 0}), Value()},                 // index into a string
        {root.valueAtPath({"Missing", 0}), Value()},
        {root.valueAtPath({}), Value()},
        {v.valueAtPath({"Partitions", 0, "Index"}), Value(1)},
        {v.valueAtPath({}), v},
        {v["Partitions"][1]["Index"], Value(2)},
        {v["Name"]["x"], Value()},
        {v[0], Value()},
        {Value(Array{"a"})[0], Value("a")},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].found, cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(root.string("Name"), "disk0");
    EXPECT_EQ(root.int64("Name"), std::nullopt);
    EXPECT_EQ(root.string("Missing"), std::nullopt);
}

// GNU date is the independent clock arithmetic here.
TEST(ValueDates, ReferenceDateMatchesTheSystemCalendar) {
    if (!ns::testing::haveProgram("date")) {
        GTEST_SKIP() << "date(1) not found";
    }
    const char* moments[] = {"2001-01-01 00:00:00", "1970-01-01 00:00:00", "2024-02-29 12:34:56",
                             "1999-12-31 23:59:59", "2100-03-01 00:00:00"};
    for (const char* moment : moments) {
        SCOPED_TRACE(moment);
        std::string out;
        ASSERT_EQ(ns::testing::captureProgram({"date", "-u", "-d", std::string(moment) + " UTC", "+%s"}, &out), 0);
        const double unix = std::stod(out);
        const Date date = Date::fromUnixTime(unix);
        EXPECT_EQ(date.timeIntervalSince1970(), unix);
        EXPECT_EQ(Value(date).description(), "\"" + std::string(moment) + " +0000\"");
    }
    EXPECT_EQ(Date(0).timeIntervalSince1970(), 978307200.0);
    EXPECT_EQ(Date(100).timeIntervalSince(Date(40)), 60.0);
    EXPECT_LT(Date(1), Date(2));
    EXPECT_GT(Date::now(), Date::fromUnixTime(1700000000));
}

TEST(ValueDescription, ShowsStructureForLogs) {
    const Value v = Dict{{"name", "disk 0"}, {"bytes", Data("\x01\xab\x00\xff\x10", 5)}, {"list", Array{1, true}}};
    EXPECT_EQ(v.description(), "{\n    bytes = <01ab00ff 10>;\n    list = (\n        1,\n        true\n    );\n"
                               "    name = \"disk 0\";\n}");
    EXPECT_EQ(Value("quote\"\n").description(), "\"quote\\\"\\n\"");
    EXPECT_EQ(Value(Array{}).description(), "()");
    EXPECT_EQ(Value().description(), "(null)");
}

} // namespace
