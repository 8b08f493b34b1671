// The Event Viewer's value transformers, found by name as the window's
// texts find them.
#include "agent/event_log_viewer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "testing/command.h"

namespace event_log_transformers_test {

// The lookup by name works on what the register call puts in place, so that call comes first.
// Levels go one way only, from number to text.
TEST(EventLogTransformers, LevelsBecomeTheirNames)
{
    vigilor::VLRegisterEventLogValueTransformers();
    auto levels = VLValueTransformer::valueTransformerForName("VLEventLogLevelToString");
    ASSERT_TRUE(levels);
    EXPECT_FALSE(levels->allowsReverseTransformation());
    // Only the four levels 2, 3, 4 and 10 have names. A number between or outside them, the text
    // "3" and a null value all become the empty string.
    struct Case {
        ns::Value in;
        std::string out;
    } cases[] = {{ns::Value(std::int64_t{2}), "Informational"}, {ns::Value(std::int64_t{3}), "Warning"},
                 {ns::Value(std::int64_t{4}), "Error"},         {ns::Value(std::int64_t{10}), "Critical"},
                 {ns::Value(std::int64_t{0}), ""},              {ns::Value(std::int64_t{5}), ""},
                 {ns::Value(std::int64_t{-3}), ""},             {ns::Value("3"), ""},
                 {ns::Value(), ""}};
    for (const auto& c : cases) EXPECT_EQ(levels->transformedValue(c.in).string(), c.out) << c.out;
    // Even a name the forward direction gives out comes back as null, not as 4.
    EXPECT_TRUE(levels->reverseTransformedValue(ns::Value("Error")).isNull());
}

TEST(EventLogTransformers, PeriodsGoBothWays)
{
    vigilor::VLRegisterEventLogValueTransformers();
    auto periods = VLValueTransformer::valueTransformerForName("VLEventLogDateViewOptionToString");
    ASSERT_TRUE(periods);
    ASSERT_TRUE(periods->allowsReverseTransformation());
    // The place in this list is the setting's number, so 2 becomes "In the past week" and that
    // text becomes 2 again.
    const std::vector<std::string> names = {"Today", "Since yesterday", "In the past week", "In the past month"};
    for (std::int64_t i = 0; i < 4; ++i) {
        EXPECT_EQ(periods->transformedValue(ns::Value(i)).string(), names[static_cast<std::size_t>(i)]);
        EXPECT_EQ(periods->reverseTransformedValue(ns::Value(names[static_cast<std::size_t>(i)])).int64(), i);
    }
    // 4 is one past the last period and -1 one before the first; text is no setting either.
    EXPECT_EQ(periods->transformedValue(ns::Value(std::int64_t{4})).string(), "Unknown");
    EXPECT_EQ(periods->transformedValue(ns::Value(std::int64_t{-1})).string(), "Unknown");
    EXPECT_EQ(periods->transformedValue(ns::Value("Today")).string(), "Unknown");
    // Anything but a known name falls back to 0, the number of "Today", so a caller can't tell the
    // fallback from a match. The way there and back therefore turns 4 into "Unknown" and then into
    // 0.
    EXPECT_EQ(periods->reverseTransformedValue(ns::Value("Unknown")).int64(), 0);
    EXPECT_EQ(periods->reverseTransformedValue(ns::Value("today")).int64(), 0);
    EXPECT_EQ(periods->reverseTransformedValue(ns::Value(std::int64_t{3})).int64(), 0);
    // The general transformers are there beside them.
    for (const char* name : {"VLDateToString", "VLArrayToCSV", "VLValueIsNotEmpty"})
        EXPECT_TRUE(VLValueTransformer::valueTransformerForName(name)) << name;
}

TEST(EventLogViewerPeriods, StartsAtTheStartOfTheChosenDay)
{
    // 2020-03-10 15:00 in New York (EDT since 8 March): the week back crosses
    // the change of clocks, the month back is 10 February 00:00 EST.
    const char* saved = std::getenv("TZ");
    // Copied before setenv, which may invalidate the pointer from getenv; afterwards the pointer
    // is only tested for null.
    const std::string keep = saved ? saved : "";
    ::setenv("TZ", "America/New_York", 1);
    ::tzset();
    // date(1) gives the local midnights.
    const auto local = [](const std::string& when) {
        return ns::Date::fromUnixTime(std::stod(velmora_test::command_output(
            "TZ=America/New_York date -d '" + when + "' +%s")));
    };
    const ns::Date now = local("2020-03-10 15:00");
    // Indexed by setting. Seven days of 24 hours before 10 March 00:00 EDT would be 2 March 23:00
    // EST, so the week has to be counted in calendar days to reach 3 March 00:00.
    const char* starts[] = {"2020-03-10 00:00", "2020-03-09 00:00", "2020-03-03 00:00", "2020-02-10 00:00"};
    for (int setting = 0; setting < 4; ++setting)
        EXPECT_EQ(vigilor::VLEventLogViewer::periodStart(setting, now), local(starts[setting])) << setting;
    // An unset TZ and an empty one mean different zones, so an unset one is removed again. A
    // failed EXPECT_EQ above doesn't leave the test, so the zone is still put back for the tests
    // that follow.
    if (saved) ::setenv("TZ", keep.c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

} // namespace event_log_transformers_test
