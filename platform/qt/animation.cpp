/*
 * Converts seconds to whole milliseconds through one scale factor that the entire process shares.
 */
#include "platform/qt/animation.h"

#include <cmath>

namespace ns {

namespace {
double& scaleValue()
{
    static double scale = 1.0;
    return scale;
}
} // namespace

int animationDuration(double seconds)
{
    const double ms = seconds * scaleValue() * 1000.0;
    // Written as a negated comparison so that NaN also gives 0.
    if (!(ms > 0)) return 0;
    return static_cast<int>(std::lround(ms));
}

double animationDurationScale() { return scaleValue(); }

void setAnimationDurationScale(double scale) { scaleValue() = scale > 0 ? scale : 0; }

} // namespace ns
