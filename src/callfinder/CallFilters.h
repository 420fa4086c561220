#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "measurements/CallMeasurements.h"

namespace noctivox {

/// The parameters of the call filters at the end of a search.
struct CallFilterParameters {
    double mincalllength = 0.75;  ///< ms, shortest call kept
    /// With true, only calls strictly between `lengthMinimumMs` and `lengthMaximumMs` are kept.
    bool filterByLength = false;
    double lengthMinimumMs = 0.0;
    double lengthMaximumMs = 0.0;
    /// With true, the least gap before a call is `adaptiveFactor` × the length of the call
    /// before it instead of the fixed least distance.
    bool adaptiveIntervals = false;
    double adaptiveFactor = 5.0;
    /// With true (and more than two calls), calls far from the typical duration are dropped.
    bool qualityFilter = false;
    bool qualityByMedian = false;       ///< the typical duration is the median, else the mean
    std::int64_t qualityBandwidth = 0;  ///< 0: ±25 %, 1: ±37.5 %, 2: −50 … +100 %
    /// With true, a call is held to the least gap only after the last kept call within
    /// `kIntervalNeighbourKHz` of its frequencies, so that bats calling in other bands at the
    /// same time are kept.
    bool intervalsByFrequency = false;
    /// With `intervalsByFrequency`, a call that follows a kept call of other frequencies closer
    /// than the least gap is kept only when this holds for it (when set).
    std::function<bool(const CallMeasurements&)> keepsCrowdedCall;
};

/// Two calls closer than this in frequency (kHz) are spaced by the interval filter when
/// `CallFilterParameters::intervalsByFrequency` is set: wide enough that the harmonics and
/// sweeping pieces of one loud sound still hold each other back.
inline constexpr double kIntervalNeighbourKHz = 12.0;

/// Length, interval and quality filters on `calls` (in time order), the fixed least distance
/// between calls `mincalldist` samples; numbers the calls kept from 1 and sets their "IPI" (ms
/// from the start of the call before; none for a single call) and call shape. Pure apart from
/// `calls`.
void filterCalls(std::vector<CallMeasurements>& calls, const CallFilterParameters& parameters,
                 std::int64_t mincalldist);

}  // namespace noctivox
