/*
 * Checks how numbers are written for each role and locale, and which environment variable chooses
 * the locale. The tests change the variables between calls in one process, with no other setup, so
 * the formatter has to notice the change at the next call.
 */
#include "tasks/number_formatters.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "tasks/task_text.h"
#include "testing/environment.h"

namespace {

// Each role in a few locales, the locale pinned through LC_ALL; C is the
// neutral form. "\u00a0" is the no-break space German puts before "%".
TEST(NumberFormatters, EachRoleWritesTheNumberInTheUsersLocale)
{
    // Percent takes a fraction, so 12.5 becomes 1.250 in German. Count rounds to a whole number,
    // 2.6 to 3. Decimal keeps at most two places and pads none, so 2 stays "2". Rounding down cuts
    // toward zero: -1.239 gives -1.23, not -1.24.
    struct Case {
        const char* locale;
        VLNumberRole role;
        double value;
        const char* text;
    } cases[] = {
        {"en_US.UTF-8", VLNumberRole::count, 1000, "1,000"},
        {"de_DE.UTF-8", VLNumberRole::count, 1234567, "1.234.567"},
        {"en_US.UTF-8", VLNumberRole::count, 2.6, "3"},
        {"en_US.UTF-8", VLNumberRole::decimal, 1234.5678, "1,234.57"},
        {"de_DE.UTF-8", VLNumberRole::decimal, 1234.5678, "1.234,57"},
        {"en_US.UTF-8", VLNumberRole::decimal, 1.239, "1.24"},
        {"en_US.UTF-8", VLNumberRole::decimal, 2, "2"},
        {"en_US.UTF-8", VLNumberRole::decimalRoundedDown, 1.239, "1.23"},
        {"en_US.UTF-8", VLNumberRole::decimalRoundedDown, -1.239, "-1.23"},
        {"de_DE.UTF-8", VLNumberRole::decimalRoundedDown, 0.999, "0,99"},
        {"en_US.UTF-8", VLNumberRole::percent, 0.256, "25.6%"},
        {"en_US.UTF-8", VLNumberRole::percent, 1, "100%"},
        {"de_DE.UTF-8", VLNumberRole::percent, 0.256, "25,6\u00a0%"},
        {"de_DE.UTF-8", VLNumberRole::percent, 12.5, "1.250\u00a0%"},
        {"C", VLNumberRole::percent, 0.256, "25.6 %"},
        {"C", VLNumberRole::percent, 1, "100 %"},
        {"POSIX", VLNumberRole::count, 1000, "1,000"},
        {"C.UTF-8", VLNumberRole::decimal, 0.5, "0.5"},
    };
    for (const auto& c : cases) {
        velmora_test::ScopedEnv locale("LC_ALL", c.locale);
        // The role is cast because a scoped enum does not convert to a printable number by itself.
        EXPECT_EQ(VLFormatNumber(c.role, c.value), c.text) << c.locale << " " << static_cast<int>(c.role) << " "
                                                           << c.value;
    }
}

// LC_ALL overrides LC_NUMERIC, which overrides LANG; counts and percentages
// of the task texts follow the same locale, and the largest count is
// written exactly.
TEST(NumberFormatters, TheLocaleVariablesAreReadInOrderAndTaskTextsFollowThem)
{
    // An empty LC_ALL counts as not set, so LC_NUMERIC decides, and a value from the surrounding
    // environment cannot interfere.
    velmora_test::ScopedEnv all("LC_ALL", "");
    velmora_test::ScopedEnv numeric("LC_NUMERIC", "de_DE.UTF-8");
    velmora_test::ScopedEnv lang("LANG", "en_US.UTF-8");
    EXPECT_EQ(VLCountText(1000), "1.000");
    // This is 2^64 - 1. A double has 53 bits of precision and would round it to a number ending in
    // 616, so counts must stay integers all the way.
    EXPECT_EQ(VLCountText(std::numeric_limits<std::uint64_t>::max()), "18.446.744.073.709.551.615");
    EXPECT_EQ(VLPercentText(0.5), "50\u00a0%");
    {
        velmora_test::ScopedEnv over("LC_ALL", "en_US.UTF-8");
        EXPECT_EQ(VLCountText(1000), "1,000");
        EXPECT_EQ(VLPercentText(0.5), "50%");
    }
    // With LC_NUMERIC empty as well, LANG is next in line, and the separator changes from the
    // German point to the comma.
    velmora_test::ScopedEnv noNumeric("LC_NUMERIC", "");
    EXPECT_EQ(VLCountText(1000), "1,000");
}

} // namespace
