/*
 * Integer arithmetic for a row of 200-wide panels with 10-wide gaps: how many fit, where the first
 * one stands and which neighbours shift on closing.
 */
#include "app/mainwindow/mount_overlay_layout.h"

#include <cmath>

namespace {

int rowWidth(int n) { return kVLOverlayPanelPitch * n + 10; }

}  // namespace

int VLOverlayRowCapacity(int width)
{
    int n = static_cast<int>(std::floor(0.005 * width));
    // For 1440, n starts at 7, whose row needs 1480, so 6 remain.
    if (rowWidth(n) > width)
        --n;
    return n < 0 ? 0 : n;
}

int VLOverlayRowStart(int width, int showing)
{
    const int n = VLOverlayRowCapacity(width);
    const int total = rowWidth(n);
    // Halves round away from zero; the integer division floors (both
    // operands are positive).
    return static_cast<int>(std::lround((width - total) / 2.0)) + static_cast<int>(std::lround(total / 2.0)) -
           (kVLOverlayPanelPitch * showing + 220) / 2;
}

std::vector<std::pair<int, int>> VLOverlayClosingMoves(int count, int index)
{
    std::vector<std::pair<int, int>> moves;
    if (index <= 0 || index >= count - 1)
        return moves;
    // Of 5 panels, closing index 3 shifts panel 4 left; closing index 2 shifts panels 1 and 0
    // right.
    if (index > count / 2) {
        for (int i = index + 1; i < count; ++i)
            moves.emplace_back(i, -kVLOverlayPanelPitch);
    } else {
        for (int i = index - 1; i >= 0; --i)
            moves.emplace_back(i, kVLOverlayPanelPitch);
    }
    return moves;
}
