// The row of mount overlay panels: where panels stand across a host of a
// given width. Panels are 200 wide and stand 210 apart.
//
//   VLOverlayRowCapacity(1440);             // 6
//   VLOverlayRowStart(1440, 1);             // 505: the first panel's new x
//   VLOverlayClosingMoves(3, 1);            // {{0, +210}}: who moves where
#pragma once

#include <utility>
#include <vector>

inline constexpr int kVLOverlayPanelPitch = 210;

// How many panels fit side by side in width.
int VLOverlayRowCapacity(int width);
// The x of the first panel of a row of showing + 1 panels, the new one
// last; positions are in the host's coordinates from its left edge.
int VLOverlayRowStart(int width, int showing);
// Closing the panel at index of count panels: the panels that move, each
// with its shift (+210 right, -210 left). The first and the last move
// nobody.
std::vector<std::pair<int, int>> VLOverlayClosingMoves(int count, int index);
