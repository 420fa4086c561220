#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "callfinder/CallFinderDelegate.h"
#include "callfinder/CallFinderParameters.h"
#include "callfinder/PeriodDetection.h"
#include "measurements/CallMeasurements.h"

namespace noctivox {

/// The call detection engine: finds the echolocation calls in one channel of a recording and
/// measures each into a `CallMeasurements` record.
///
/// The search runs in stages, one file each: the coarse scan for candidate regions
/// (CoarseScan.h), the fine crossing detector's periods (PeriodDetection.h), the contour
/// (Contour.h), its segmentation into calls (Segmentation.h), the measurement of each call
/// (ContourMeasurement.h) and the call filters (CallFilters.h). The SSE2 steps of the first
/// three stand beside them (CoarseScanSse2.h, PeriodDetectionSse2.h, ContourSse2.h), each the
/// plain loop's operations in the same order. The finder runs them in turn with its parameters and
/// keeps the working data between the regions of a search.
///
/// Units: lengths and positions in samples unless said otherwise, frequencies in kHz, times of
/// the call records in ms, amplitudes as fractions of full scale. All positions the finder
/// reports ("Startsample", "Start") count from the first sample of the channel searched,
/// exactly as if that channel were a mono recording; the crossings and contour times of a
/// region count from that region's positionBase (PeriodDetection.h), which is that same first
/// sample unless the region reaches past 2^22 samples.
///
/// Not thread-safe; use one finder per thread.
class BatCallFinder {
  public:
    /// A finder with `parameters` (callFinderParameters, then the search's rate, level and
    /// smoothing) reading the samples through `delegate`: not owned, it must outlive the
    /// finder; without one nothing is found.
    BatCallFinder(const CallFinderParameters& parameters, const CallFinderDelegate* delegate);
    virtual ~BatCallFinder() = default;

    /// Runs the whole search over the channel [`first`, `first` + `count`) of the delegate's
    /// samples (clipped to the samples that exist) and returns the filtered, numbered calls.
    /// Finds nothing without a delegate or with `sampleFactor` < 1.
    std::vector<CallMeasurements> detectCalls(std::int64_t first, std::int64_t count);

    /// The parameters the finder searches with.
    const CallFinderParameters& parameters() const { return parameters_; }

    /// The fine detector's hysteresis level (`zeroThres`, full scale) of the last search; 1.0
    /// before the first.
    double zeroThreshold() const { return zeroThres_; }

    /// The calls measured so far by the search under way, before the filters.
    const std::vector<CallMeasurements>& callsSoFar() const { return dataArray_; }

    /// Fine analysis of the region [`first`, `last`] of the channel: appends its calls to
    /// callsSoFar() and returns the end sample of the last call measured, or 0. Called by the
    /// coarse scan; virtual so that tests can watch which regions it hands over.
    virtual std::int64_t analyseRegion(std::int64_t first, std::int64_t last);

  private:
    CallFinderParameters parameters_;
    const CallFinderDelegate* delegate_;
    double zeroThres_ = 1.0;  // full scale, hysteresis level of the fine detector
    float offset_ = 0.0f;     // full scale, DC offset of the channel
    // The channel searched: `channelLength_` samples from `samples_`.
    const float* samples_ = nullptr;
    std::int64_t channelLength_ = 0;
    // The delegate's chunk peaks when the fast paths may use them (else empty), and the index
    // of the channel's first sample in the buffer they describe.
    std::span<const float> peaks_;
    std::int64_t channelFirst_ = 0;
    // Working data of the search: the calls found so far, the periods and the contour of the
    // region analysed (zcTimeData_[0] holds its point count; see buildContour).
    std::vector<CallMeasurements> dataArray_;
    std::vector<PeriodEntry> periods_;
    std::vector<double> wholeSamples_;
    std::vector<float> zcTimeData_;
    std::vector<double> zcFreqData_;
};

}  // namespace noctivox
