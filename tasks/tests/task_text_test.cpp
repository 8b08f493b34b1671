#include "tasks/task_text.h"

#include <gtest/gtest.h>

#include "base/string_extensions.h"
#include "tasks/tests/support/task_fixtures.h"

namespace {

TEST(ItemList, NamesAreSortedLimitedAndJoinedWithTheCountOfTheRest)
{
    struct Case {
        std::vector<std::string> items;
        long limit;
        std::string text;
    } cases[] = {
        {{"/a/Charlie", "/b/alpha", "/c/Bravo"}, 3, "alpha, Bravo, and Charlie"},
        {{"/c/Bravo", "/b/alpha"}, 3, "alpha, and Bravo"},
        {{"/only/one.txt"}, 3, "one.txt"},
        {{}, 3, ""},
        {{"/e/Echo", "/d/delta", "/a/Charlie", "/b/alpha", "/c/Bravo"}, 3, "alpha, Bravo, Charlie, and 2 other items…"},
        {{"/d/delta", "/a/Charlie", "/b/alpha", "/c/Bravo"}, 3, "alpha, Bravo, Charlie, and one other item…"},
        {{"/x/File10", "/x/File9"}, 3, "File9, and File10"},
        {{"/folder/", "relative"}, 3, "folder, and relative"},
        {{"b", "a", "c"}, 1, "a, and 2 other items…"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VLListDescriptionForItems(c.items, c.limit), c.text) << ::testing::PrintToString(c.items);
}

TEST(ItemList, FormatFillsPlaceholdersInOrderAndNeverInsideAFilledValue)
{
    EXPECT_EQ(VLFormat("%@ of %@", {"1", "2"}), "1 of 2");
    EXPECT_EQ(VLFormat("%@ of %@", {"%@", "x"}), "%@ of x");
    EXPECT_EQ(VLFormat("%@ and %@", {"one"}), "one and %@");
    EXPECT_EQ(VLFormat("none", {"spare"}), "none");
}

TEST(ItemList, PercentagesHaveAtMostOneDecimal)
{
    EXPECT_EQ(VLPercentText(0.256), "25.6 %");
    EXPECT_EQ(VLPercentText(1), "100 %");
    EXPECT_EQ(VLPercentText(0.12345), "12.3 %");
    EXPECT_EQ(VLPercentText(12.5), "1,250 %");
}

TEST(ItemList, CountsAreGroupedWholeNumbers)
{
    // Grouped by hand: a comma before every third digit from the right.
    for (const std::uint64_t n : {0ull, 7ull, 999ull, 1000ull, 1234567ull, 18446744073709551615ull}) {
        std::string grouped = std::to_string(n);
        for (int at = static_cast<int>(grouped.size()) - 3; at > 0; at -= 3) grouped.insert(at, ",");
        EXPECT_EQ(VLCountText(n), grouped) << n;
    }
}

class TaskItemName : public vltest::TaskTest {};

class PathTask : public VLTask {
protected:
    friend class VLTask;
    explicit PathTask(std::vector<std::string> paths) : VLTask(std::move(paths)) {}
};

TEST_F(TaskItemName, ATaskOnPathsNamesUpToThreeOfThem)
{
    auto three = VLTask::create<PathTask>(std::vector<std::string>{"/a/Charlie", "/b/alpha", "/c/Bravo"});
    EXPECT_EQ(three->itemName(), "alpha, Bravo, and Charlie");
    auto four = VLTask::create<PathTask>(std::vector<std::string>{"/d/delta", "/a/Charlie", "/b/alpha", "/c/Bravo"});
    EXPECT_EQ(four->itemName(), "alpha, Bravo, Charlie, and one other item…");
}

TEST_F(TaskItemName, TheElapsedTimeTextCarriesTheProgressWhenItIsKnown)
{
    auto task = VLTask::create<vltest::CommandTask>();
    task->run();
    // The elapsed time comes from the main loop's clock: whatever it is, the
    // phrase is the one the time-interval formatter gives for it.
    task->progressReport(ns::Dict{{"current", 1}, {"max", 4}});
    std::string text = task->elapsedRunTimeDescription();
    EXPECT_EQ(text.rfind("25 % complete. ", 0), 0u) << text;
    EXPECT_EQ(text.substr(text.size() - 9), " elapsed.") << text;
    task->progressReport(ns::Dict{{"max", 0}});
    text = task->elapsedRunTimeDescription();
    EXPECT_EQ(text.find("complete"), std::string::npos) << text;
    task->endAsyncCommand(ns::Dict{});
    EXPECT_EQ(text, NSString::stringWithTimeInterval(task->elapsedRunTimeInterval(), 1) + " elapsed.");
    task->terminate();
}

} // namespace
