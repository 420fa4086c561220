#pragma once

#include <cstdint>

namespace noctivox {

/// The smoothing value the application hands to every call search.
inline constexpr double kCallFinderSmooth = 20.0;

/// The detection threshold (full scale) for a call finder sensitivity: 0 (low) → 0.0625,
/// 1 (middle) → 0.015625, 2 (high) → 0.00390625; any other value gives the middle one.
/// Every front end maps the sensitivity through this one function.
double thresholdForSensitivity(std::int64_t sensitivity);

}  // namespace noctivox
