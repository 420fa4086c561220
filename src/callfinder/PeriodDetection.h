#pragma once

#include <cstdint>
#include <vector>

namespace noctivox {

/// One measured period of the fine crossing detector: its mid time (samples from the base the
/// periods were measured from) and its length (samples).
struct PeriodEntry {
    float mid;
    float period;
};

/// What the fine detector's hysteresis level is derived from. Levels in full scale.
struct HysteresisInput {
    const float* samples = nullptr;  ///< the channel searched; not owned
    std::int64_t length = 0;         ///< samples of the channel
    std::int64_t sampleFactor = 0;   ///< samples per ms
    bool useHyst = true;             ///< estimate the level from the channel's noise
    double hystThres = 0.0;          ///< factor on the noise level
    double ampThres = 0.0;           ///< the level without a noise estimate
    double zfthreshold = 0.0;        ///< the coarse detector's level
};

/// The fine detector's hysteresis level (`zeroThres`, full scale) for a channel: from the RMS
/// of ten windows of 1000 samples across its first 250000 samples when `useHyst` and the channel
/// is longer than 300 ms, else `ampThres`; 0.0003 when that exceeds `zfthreshold`. Pure.
double estimateZeroThreshold(const HysteresisInput& input);

/// The periods between the crossings of ±`level` by `samples` − `offset` in [`first`, `last`]
/// (clipped to the channel of `length` samples), into `periods` (replaced): the first
/// crossing fixes the direction, and every later crossing that follows one of the other
/// direction closes a period. The mid times count from sample `base` (at most `first`): a
/// float holds a crossing's position to a quarter of a sample only up to 2^22 (and every sample
/// only up to 2^24), so far into a long channel the positions are taken from a base near the
/// region (see positionBase). With `fastPaths` the branch-free
/// detector runs (SSE2 where the target has it, PeriodDetectionSse2.h); its periods are
/// bit-identical to the plain loop's. Pure apart from `periods`; thread-safe on distinct
/// outputs.
void findPeriods(const float* samples, std::int64_t length, float offset, double level,
                 std::int64_t first, std::int64_t last, std::int64_t base, bool fastPaths,
                 std::vector<PeriodEntry>& periods);

/// The sample the positions of the fine analysis of the region [`first`, `last`] count from:
/// 0 while the region ends below 2^22 (8.4 s at 500 kHz, where a float still holds a position to
/// a quarter of a sample, so the positions are the channel's own; beyond, the frequencies the
/// periods give drift by kilohertz), else a multiple of 2^20 between 2^20 and 2^21 samples before
/// `first` (never below 0): the positions within the region then keep a fraction of a sample,
/// and lie far enough from 0 for the contour's screens, which need a window's times within a
/// factor of two of each other, to apply as they do in the first seconds of a channel.
std::int64_t positionBase(std::int64_t first, std::int64_t last);

}  // namespace noctivox
