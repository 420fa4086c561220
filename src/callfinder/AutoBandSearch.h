#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "callfinder/BandSearch.h"
#include "callfinder/CallFinderParameters.h"
#include "measurements/CallMeasurements.h"

namespace noctivox {

/// 8 s at 500 kHz: 48 MB for the three bands' copies, kept by each searching thread (a night's
/// analysis has one on every core). Filtering them side by side saves about a fifth of the
/// filtering.
inline constexpr std::size_t kBandsTogetherSamples = std::size_t{4} << 20;

/// What the band searches of one "Auto" run share with the whole-channel search.
struct BandSearchSetup {
    std::int64_t start = 0;  ///< first sample of the searched channel in `samples`
    std::int64_t count = 0;  ///< samples of the searched channel
    /// Recordings up to this many samples have their bands filtered side by side, each in a
    /// copy of its own; longer ones one band after the other in one copy (the same results).
    std::size_t bandsTogetherSamples = kBandsTogetherSamples;
    /// The calls the whole-channel search measured (positions from the channel's first
    /// sample). A band leaves a candidate region alone when all it hears there is one of these
    /// calls loud enough to come through every band's slopes whole, unless the call belongs to
    /// the band (the one that holds the widest part of its frequencies): that band measures it
    /// again, as the others would have.
    std::span<const CallMeasurements> wholeChannel;
};

/// The band searches of one "Auto" run over `samples` (the recording, channels one after
/// another): each band of searchBandsFor the rate band-passed (bandPass; the part before the
/// searched channel, which the finder's noise estimate reads, on its own), brought up to
/// kBandNoiseFloor, searched by a finder with the whole-channel search's `parameters` (its rate,
/// smoothing and the rest) at the level derived from the band's own noise (kBandThresholdRule), and its calls taken for band noise (isBandNoise)
/// dropped. A band that needsTwiceTheRate (BandUpsampling.h) is searched in a copy
/// interpolated to twice the rate, with its parameters atTwiceTheRate, and its calls brought
/// back toRecordingRate. Returns the calls of each band in the order of the bands, and
/// appends one report a band (the level in the recording's own scale) to `reports`. The filtered samples are kept for
/// the thread's next recording: a night's analysis asks the system for them once.
std::vector<std::vector<CallMeasurements>> searchEachBand(const CallFinderParameters& parameters,
                                                          std::span<const float> samples,
                                                          const BandSearchSetup& setup,
                                                          std::vector<BandSearchReport>& reports);

}  // namespace noctivox
