#pragma once

#include <array>
#include <vector>

#include "measurements/CallMeasurements.h"
#include "measurements/ParameterRow.h"

namespace noctivox {

/// Peak of a call's smoothed frequency profile: the 1-kHz band and its height (0.01 ms).
struct FrequencyPeak {
    int index = 0;
    float height = 0.0f;
};

/// The flattest 0.1 ms step of a call's contour.
struct FlattestSection {
    /// Absolute slope (kHz/ms), "Rmin".
    float rmin = 0.0f;
    /// Mean frequency of the step (kHz), "FRmin".
    float frmin = 0.0f;
    /// Time value of the step (ms), "tRmin".
    float trmin = 0.0f;
};

/// Derives the classification parameters of calls from their contours and shape values and
/// stores them in each call's `identData`. Despite the name it writes no file. Create a fresh
/// object per derivation run; not thread-safe (the profile buffer is refilled per call).
class CallCSVExporter {
  public:
    CallCSVExporter();

    /// Smoothed frequency profile (0.01 ms per 1-kHz band) of the call last processed with a
    /// contour; 152 entries, all 0 on a fresh object.
    std::array<double, 152> klassen_avg;

    /// For each call in order: replaces `identData` with its parameters and updates
    /// `callType`. Short mode writes only the profile, flattest-section, last-millisecond and X
    /// keys. A call without contour points within its duration, or with a gap in them, keeps
    /// its previous `identData`.
    void deriveParameters(std::vector<CallMeasurements>& calls, bool shortMode);

    /// Refills `klassen_avg` from the contour of `callData` and returns its peak; index 0 and
    /// height 0 (and `klassen_avg` unchanged) without a usable contour.
    FrequencyPeak frequencyProfile(const FloatMap& callData);

    /// "Rmin", "FRmin", "tRmin" of `callData`; all 0 with fewer than 4 contour points.
    FlattestSection flattestSection(const FloatMap& callData) const;

    /// The last contour index n: the highest k <= ceil(10 * "Size") with a "Freq<k>" key,
    /// provided "Freq1" ... "Freq<n>" all exist. 0 when there is none, when "Size" is missing
    /// or not finite, or when a key below n is missing.
    static int lastContourIndex(const FloatMap& callData);
};

}  // namespace noctivox
