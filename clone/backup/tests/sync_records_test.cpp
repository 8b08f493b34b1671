/*
 * Checks how ProgressCounter folds unit reports, alone and from several threads, that the end
 * markers are shared objects, and that State::report contains an exception from the callback. The
 * table test gives each case a fresh counter, folds its earlier reports, then checks what one more
 * report returns. Two further counter tests also read the state left behind.
 */
#include "clone/backup/sync_records.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using KT::ProgressCounter;

struct fold_case {
    const char* name;
    std::uint32_t units;
    std::vector<double> earlier;  // reports folded before, without markers
    double report;
    bool withMarker;
    double expected;
    bool markerKept;
};

TEST(ProgressCounter, FoldsReportsOfSeveralUnits)
{
    // Half a unit after one of three ended is (0.5 + 1) * 100 / 3 = 50. In the last row done has
    // stayed at 1, so the extra end is again (1 + 1) * 100 / 2 = 100 and keeps its marker.
    const fold_case cases[] = {
        {"one unit ends", 1, {}, 100.0, true, 100.0, true},
        {"first of three ends", 3, {}, 100.0, true, 100.0 / 3, false},
        {"second of three ends", 3, {100.0}, 100.0, true, 200.0 / 3, false},
        {"third of three ends", 3, {100.0, 100.0}, 100.0, true, 100.0, true},
        {"half of one of three, none done", 3, {}, 50.0, false, 50.0 / 3, false},
        {"half of any unit after one ended", 3, {100.0}, 50.0, false, 50.0, false},
        {"start marker before anything", 3, {}, -1.0, false, -1.0, false},
        {"start marker after 40", 1, {40.0}, -1.0, false, 40.0, false},
        {"keep-alive passes", 3, {50.0}, -100.0, true, -100.0, true},
        {"below keep-alive passes", 3, {50.0}, -250.0, false, -250.0, false},
        {"end after all ended", 2, {100.0, 100.0}, 100.0, true, 100.0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProgressCounter counter;
        counter.reset(c.units);
        for (double e : c.earlier)
            (void)counter.fold(e, KT::backup::syncDoneMarker());
        auto marker = c.withMarker ? KT::backup::syncDoneMarker() : nullptr;
        auto out = counter.fold(c.report, marker);
        EXPECT_NEAR(out.percent, c.expected, 1e-9);
        // Compares pointers, so a kept marker must be the very object passed in, not an equal
        // copy.
        EXPECT_EQ(out.error.get(), c.markerKept ? marker.get() : nullptr);
    }
}

TEST(ProgressCounter, KeepAliveLeavesTheCounterAlone)
{
    ProgressCounter counter;
    counter.reset(4);
    (void)counter.fold(100.0, nullptr);
    (void)counter.fold(-100.0, nullptr);
    // One end of four gives 25; the keep-alive returns before it touches the counter.
    EXPECT_EQ(counter.done, 1u);
    EXPECT_DOUBLE_EQ(counter.last, 25.0);
}

TEST(ProgressCounter, ConcurrentUnitEndsReachExactlyOneHundred)
{
    constexpr std::uint32_t units = 8;
    ProgressCounter counter;
    counter.reset(units);
    std::vector<double> finals(units);
    std::vector<std::thread> threads;
    for (std::uint32_t i = 0; i < units; ++i)
        threads.emplace_back([&, i] {
            // k / 10.0 stops at 99.9, so only the fold after the loop ends the unit.
            for (int k = 0; k < 1000; ++k)
                (void)counter.fold(k / 10.0, nullptr);
            finals[i] = counter.fold(100.0, KT::backup::syncDoneMarker()).percent;
        });
    for (auto& t : threads) t.join();
    int hundreds = 0;
    for (double f : finals) hundreds += f == 100.0;
    // The ends take the lock in turn and get 12.5, 25 and so on; only the eighth gets 100, and it
    // leaves done at 7.
    EXPECT_EQ(hundreds, 1);
    EXPECT_EQ(counter.done, units - 1);
}

TEST(SyncRecords, MarkersAreSharedWithTheirCodes)
{
    EXPECT_EQ(KT::backup::syncDoneMarker()->code, -99998);
    EXPECT_EQ(KT::backup::syncStoppedMarker()->code, -99999);
    EXPECT_EQ(KT::backup::syncDoneMarker()->domain, "KT::BACKUP");
    EXPECT_TRUE(KT::backup::syncDoneMarker()->message.empty());
    EXPECT_EQ(KT::backup::syncDoneMarker().get(), KT::backup::syncDoneMarker().get());
}

TEST(SyncRecords, ACallbackThatThrowsIsPrintedNotPassedOn)
{
    KT::backup::State state;
    int calls = 0;
    // The return type is spelled out because a body that only throws would be deduced as void.
    state.progress = [&](KT::FS::Item, std::shared_ptr<KT::Error>, double) -> bool {
        ++calls;
        throw std::runtime_error("callback failed");
    };
    testing::internal::CaptureStdout();
    EXPECT_NO_THROW(state.report(KT::FS::Item(), nullptr, 10.0, 7));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Exception @ 7: callback failed\n");
    EXPECT_EQ(calls, 1);
}

}  // namespace
