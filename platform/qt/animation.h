// The duration of every animation the desktop programs run, in one place:
// an animation asks animationDuration for its length, so that setting the
// scale to 0 (as GUI tests do) makes every animation end at once and no
// test waits for one.
//
//   auto* fade = new QVariantAnimation(widget);
//   fade->setDuration(ns::animationDuration(0.25));   // 250 ms, or 0 in tests
//
// Main thread only.
#pragma once

namespace ns {

// seconds times the animation scale, in whole milliseconds (never below 0).
int animationDuration(double seconds);

// The factor every animation's length is multiplied by: 1 by default, 0 to
// switch animations off.
double animationDurationScale();
void setAnimationDurationScale(double scale);

} // namespace ns
