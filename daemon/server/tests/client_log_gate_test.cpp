/*
 * Checks that client log lines are admitted at a bounded rate and turned into single records of
 * bounded length. The gate takes its time from a manual clock, so it refills only as far as the
 * test advances that clock. The text cases check escaping together with cutting, because an escape
 * makes the text longer.
 */
#include "daemon/server/client_log_gate.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(ClientLogGate, ABurstThenAFewLinesASecondAndTheDroppedAreCounted)
{
    auto clock = ns::ManualClock::create();
    VLClientLogGate gate(clock);
    // 99 is no real count, so the 0 expected after the loop proves that admit wrote it.
    std::uint64_t dropped = 99;
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(gate.admit(&dropped)) << i;
    EXPECT_EQ(dropped, 0u);
    for (int i = 0; i < 500; ++i) EXPECT_FALSE(gate.admit(&dropped));
    // A second later, 20 more; the first says what was dropped before it.
    clock->advance(1s);
    ASSERT_TRUE(gate.admit(&dropped));
    EXPECT_EQ(dropped, 500u);
    // Starts at 1 for the line admitted just above, which already took one of the 20.
    int more = 1;
    while (gate.admit(&dropped)) ++more;
    EXPECT_EQ(more, 20);
    EXPECT_EQ(dropped, 0u);
    // A long pause refills no more than the burst.
    clock->advance(1h);
    int burst = 0;
    while (gate.admit(&dropped)) ++burst;
    EXPECT_EQ(burst, 100);
}

TEST(ClientLogGate, ALineIsOneRecordOfBoundedLength)
{
    const std::string e = "\xE2\x82\xAC"; // a three-byte character
    const std::string ellipsis = "\xE2\x80\xA6";
    struct Case {
        std::string text;
        std::size_t max;
        std::string expected;
    };
    // With a max of 10 the three-byte ellipsis leaves 7 bytes: "ab" and one character fill 5, a
    // second would need 8, so only one stays.
    const std::vector<Case> cases = {
        {"  plain words \n", 64, "plain words"},
        {"one\ntwo\r\nthree", 64, "one\\ntwo\\r\\nthree"},
        {"forged\n[0] root: all is well", 64, "forged\\n[0] root: all is well"},
        {std::string("nul\0bell\a", 9) + "del\x7F", 64, "nul\\x00bell\\x07del\\x7F"},
        {"back\\slash\ttab", 64, "back\\\\slash\\ttab"},
        {std::string(20, 'a'), 20, std::string(20, 'a')},
        {std::string(21, 'a'), 20, std::string(17, 'a') + ellipsis},
        // Cut at a character's boundary, never inside one or an escape.
        {"ab" + e + e + e, 10, "ab" + e + ellipsis},
        {"abcdefgh\nx", 10, "abcdefg" + ellipsis},
    };
    for (const auto& c : cases) {
        const std::string got = VLClientLogText(c.text, c.max);
        EXPECT_EQ(got, c.expected) << c.text;
        EXPECT_LE(got.size(), c.max) << c.text;
        EXPECT_EQ(got.find('\n'), std::string::npos) << c.text;
    }
    EXPECT_LE(VLClientLogText(std::string(1 << 20, '\n')).size(), kVLClientLogLineBytes);
}

} // namespace
