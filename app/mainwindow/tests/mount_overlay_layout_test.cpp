// The overlay row's arithmetic for a table of widths, and who moves when a
// panel of the row closes.
#include <gtest/gtest.h>

#include "app/mainwindow/mount_overlay_layout.h"

namespace overlay_layout_tests {

TEST(MountOverlayLayout, TheRowHoldsWhatFitsAndIsCentredInTheWindow)
{
    struct Case {
        int width, capacity, startWithOneShowing;
    };
    // capacity: the largest n with 210 n + 10 <= width; the row of two
    // with its margin (the first x to the last x + 220, 430 wide) centred
    // in width.
    const Case cases[] = {
        {1440, 6, 505},  // 7 would need 1,480
        {1480, 7, 525},
        {1000, 4, 285},
        {430, 2, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(VLOverlayRowCapacity(c.width), c.capacity);
        EXPECT_LE(210 * VLOverlayRowCapacity(c.width) + 10, c.width);
        EXPECT_GT(210 * (VLOverlayRowCapacity(c.width) + 1) + 10, c.width);
        EXPECT_EQ(VLOverlayRowStart(c.width, 1), c.startWithOneShowing);
    }
    // One showing on 1,440: the first moves to 505, the new one to 715.
    EXPECT_EQ(VLOverlayRowStart(1440, 1) + kVLOverlayPanelPitch, 715);
    // The row with its margin stays centred as it grows.
    for (int showing = 1; showing < 6; ++showing) {
        const int first = VLOverlayRowStart(1440, showing);
        const int last = first + kVLOverlayPanelPitch * showing;
        EXPECT_EQ(first + (last + 220 - first) / 2, 720) << showing;
    }
}

TEST(MountOverlayLayout, ClosingAPanelMovesTheShorterSideTowardsTheGap)
{
    using Moves = std::vector<std::pair<int, int>>;
    EXPECT_EQ(VLOverlayClosingMoves(3, 1), (Moves{{0, 210}}));                  // the middle of three
    EXPECT_EQ(VLOverlayClosingMoves(4, 2), (Moves{{1, 210}, {0, 210}}));        // the third of four
    EXPECT_EQ(VLOverlayClosingMoves(5, 3), (Moves{{4, -210}}));                 // the fourth of five
    EXPECT_TRUE(VLOverlayClosingMoves(5, 0).empty());
    EXPECT_TRUE(VLOverlayClosingMoves(5, 4).empty());
    EXPECT_TRUE(VLOverlayClosingMoves(1, 0).empty());
}

}  // namespace overlay_layout_tests
