#pragma once

namespace noctivox {

/// The arctangent (radians) of `x`, correctly rounded to single precision on every platform:
/// evaluated in double precision and, where that result lies too close to the half-way point
/// between two floats for its own error to decide the side, again in extended precision.
/// A platform's single-precision arctangent is not used; its last bit varies between libraries.
float correctlyRoundedAtan(float x);

}  // namespace noctivox
