#include "measurements/FloatMath.h"

#include <cmath>
#include <limits>

namespace noctivox {

float correctlyRoundedAtan(float x) {
    const double wide = std::atan(static_cast<double>(x));
    const auto narrow = static_cast<float>(wide);
    if (std::isnan(wide) || static_cast<double>(narrow) == wide)
        return narrow;
    // The double result is within one unit in its last place of the true value; unless it
    // lies within a few such units of the midpoint between `narrow` and the float on its other
    // side, rounding it gives the correctly rounded float. (Among all floats only a handful come
    // that close, and for one of them the double result is the midpoint itself.)
    const float beyond = std::nextafter(narrow, wide > static_cast<double>(narrow)
                                                    ? std::numeric_limits<float>::infinity()
                                                    : -std::numeric_limits<float>::infinity());
    const double midpoint = (static_cast<double>(narrow) + static_cast<double>(beyond)) / 2.0;
    const double unit =
        std::nextafter(std::fabs(wide), std::numeric_limits<double>::infinity()) - std::fabs(wide);
    if (std::fabs(wide - midpoint) > 4.0 * unit)
        return narrow;
    return static_cast<float>(std::atan(static_cast<long double>(x)));
}

}  // namespace noctivox
