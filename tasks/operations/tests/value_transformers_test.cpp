/*
 * Checks the program's value transformers through the name registry, the way other code reaches
 * them. Each test fetches its transformer with named and runs it on fixed inputs, including ones
 * it has no answer for. The array and non-empty tests go through tables whose rows hold an input
 * and the expected result.
 */
#include "tasks/operations/value_transformers.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// EXPECT_TRUE is used because gtest's fatal assertions need a function returning void; after a
// failed lookup the null pointer still reaches the caller.
std::shared_ptr<VLValueTransformer> named(const char* name)
{
    auto transformer = VLValueTransformer::valueTransformerForName(name);
    EXPECT_TRUE(transformer) << name;
    return transformer;
}

TEST(ValueTransformers, TheProgramsTransformersAreFoundByNameAndOnlyTheListOneReverses)
{
    EXPECT_TRUE(std::dynamic_pointer_cast<VLDateToString>(named("VLDateToString")));
    EXPECT_TRUE(std::dynamic_pointer_cast<VLArrayToCSV>(named("VLArrayToCSV")));
    EXPECT_TRUE(std::dynamic_pointer_cast<VLValueIsNotEmpty>(named("VLValueIsNotEmpty")));
    EXPECT_EQ(VLValueTransformer::valueTransformerForName("VLNoSuchTransformer"), nullptr);
    EXPECT_FALSE(named("VLDateToString")->allowsReverseTransformation());
    EXPECT_TRUE(named("VLArrayToCSV")->allowsReverseTransformation());
    EXPECT_FALSE(named("VLValueIsNotEmpty")->allowsReverseTransformation());
    // A one-way transformer answers a reverse call with null.
    EXPECT_TRUE(named("VLValueIsNotEmpty")->reverseTransformedValue(ns::Value(1)).isNull());
}

// Joined with ","; split back at every ",": the empty array gives the empty
// text, which comes back as one empty text; an element holding "," does not
// survive the round trip.
TEST(ValueTransformers, ArraysBecomeCommaSeparatedTextAndBack)
{
    auto csv = named("VLArrayToCSV");
    // back is what the reverse gives from text, not always the original array: {"a,b", "c"} joins
    // to "a,b,c", which splits into three elements.
    struct Case {
        ns::Array array;
        std::string text;
        ns::Array back;
    } cases[] = {
        {ns::Array{}, "", ns::Array{""}},
        {ns::Array{"a"}, "a", ns::Array{"a"}},
        {ns::Array{"a", "b", "c"}, "a,b,c", ns::Array{"a", "b", "c"}},
        {ns::Array{"a,b", "c"}, "a,b,c", ns::Array{"a", "b", "c"}},
        {ns::Array{"", "x", ""}, ",x,", ns::Array{"", "x", ""}},
    };
    for (const auto& c : cases) {
        const ns::Value text = csv->transformedValue(c.array);
        // The fallback differs from each expected text, so a result that is not text cannot pass
        // for the empty text of the first row.
        EXPECT_EQ(text.stringValue("<none>"), c.text);
        EXPECT_EQ(csv->reverseTransformedValue(text), ns::Value(c.back)) << c.text;
    }
    // Input of the wrong kind gives null in both directions: null is no array, and 3 is no text.
    EXPECT_TRUE(csv->transformedValue(ns::Value()).isNull());
    EXPECT_TRUE(csv->reverseTransformedValue(ns::Value(3)).isNull());
}

// 1 for a non-empty container or text, 0 for an empty one, false for
// anything that has neither a count nor a length.
TEST(ValueTransformers, NotEmptyCountsContainersAndTextsOnly)
{
    auto notEmpty = named("VLValueIsNotEmpty");
    struct Case {
        const char* label;
        ns::Value value;
        ns::Value result;
    } cases[] = {
        {"empty array", ns::Array{}, std::int64_t{0}},
        {"array", ns::Array{1, 2}, std::int64_t{1}},
        {"empty text", "", std::int64_t{0}},
        {"text", "x", std::int64_t{1}},
        {"empty dictionary", ns::Dict{}, std::int64_t{0}},
        {"dictionary", ns::Dict{{"k", 1}}, std::int64_t{1}},
        {"empty data", ns::Data(), std::int64_t{0}},
        {"number", 5, false},
        {"zero", 0, false},
        {"date", ns::Date::now(), false},
        {"null", ns::Value(), false},
    };
    for (const auto& c : cases) {
        const ns::Value result = notEmpty->transformedValue(c.value);
        EXPECT_EQ(result, c.result) << c.label;
        // The kind is checked apart from the value, so the test does not depend on whether
        // equality tells the integer 0 from false.
        EXPECT_EQ(result.isBoolean(), c.result.isBoolean()) << c.label;
    }
}

// The description of the value; null stays null.
TEST(ValueTransformers, DatesBecomeTheirDescription)
{
    auto toString = named("VLDateToString");
    const ns::Date date = ns::Date::now();
    // Both sides use the same date, so the expectation does not depend on when the test runs.
    EXPECT_EQ(toString->transformedValue(date), ns::Value(ns::Value(date).description()));
    // A text passes through as it is, without going through description().
    EXPECT_EQ(toString->transformedValue("text"), ns::Value("text"));
    EXPECT_TRUE(toString->transformedValue(ns::Value()).isNull());
}

} // namespace
