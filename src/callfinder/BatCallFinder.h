#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "callfinder/CallFinderDelegate.h"
#include "callfinder/CoarseScan.h"
#include "callfinder/Contour.h"
#include "callfinder/PeriodDetection.h"
#include "measurements/CallMeasurements.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// The call detection engine: finds the echolocation calls in one channel of a recording and
/// measures each into a `CallMeasurements` record.
///
/// The search runs in stages, one file each: the coarse scan for candidate regions
/// (CoarseScan.h), the fine crossing detector's periods (PeriodDetection.h, its SSE2 steps in
/// PeriodDetectionSse2.h), the contour (Contour.h), its segmentation into calls
/// (Segmentation.h), the measurement of each call (ContourMeasurement.h) and the call filters
/// (CallFilters.h). The finder holds the parameters and the working data and runs them in turn.
///
/// A finder serves one search. Construction sets the built-in parameters and replaces them by
/// the stored settings; the driver then sets the rate fields, `zfthreshold` and `smooth`, and
/// calls `detectCalls` once. The samples are read through `delegate`.
///
/// Units: lengths and positions in samples unless said otherwise, frequencies in kHz, times of
/// the call records in ms, amplitudes as fractions of full scale. All positions the finder
/// works with (crossings, contour times, "Startsample") count from the first sample of the
/// channel searched, exactly as if that channel were a mono recording.
///
/// Not thread-safe; use one finder per thread.
class BatCallFinder {
  public:
    /// The stages' types, by the names the finder's users know them.
    using PeriodEntry = noctivox::PeriodEntry;
    using CrossingBlock = noctivox::CrossingBlock;
    using ContourLine = noctivox::ContourLine;

    /// Sets the built-in values and reads the call finder settings from `settings`. The store
    /// must outlive the finder: the call filters read their settings at the end of the search.
    explicit BatCallFinder(const SettingsStore& settings);
    virtual ~BatCallFinder() = default;

    /// The driver's rate step: `samplerate` = `effectiveRate`; when it is above 0 also
    /// `sampleFactor` = rate × `delayFactor` ÷ 1000 (truncating) and `time_correct`.
    void setSampleRate(std::int64_t effectiveRate);

    /// Runs the whole search over the channel [`first`, `first` + `count`) of the delegate's
    /// samples (clipped to the samples that exist) and returns the filtered, numbered calls
    /// (also kept in `dataArray`). Finds nothing without a delegate or with `sampleFactor` < 1.
    std::vector<CallMeasurements> detectCalls(std::int64_t first, std::int64_t count);

    /// Sets `zeroThres` from the noise level of the channel.
    void estimateZeroThreshold();
    /// The coarse scan in blocks of 250 samples; runs `analyseRegion` on every candidate region.
    void scanForCandidates();
    /// Fine analysis of the region [`first`, `last`] of the channel: appends its calls to
    /// `dataArray` and returns the end sample of the last call measured, or 0.
    /// Virtual so that tests can watch which regions the coarse scan hands over.
    virtual std::int64_t analyseRegion(std::int64_t first, std::int64_t last);
    /// The up-crossings of `level` by `samples` − `offset` in the block of 250 samples starting
    /// at `samples[0]` (reads 251 samples).
    static CrossingBlock scanBlock(const float* samples, float offset, float level);
    /// Straight-line fit of period against time over `window`; the fitted period at the
    /// window centre (samples), or −1 when the fit is too poor or degenerate.
    double fitPeriodWindow(std::span<const PeriodEntry> window) const;
    /// Straight-line fit of the contour points `first` … `last` (inclusive, indices into
    /// `zcTimeData`/`zcFreqData`). A range without points gives a line of NaNs.
    ContourLine fitContourSegment(std::int64_t first, std::int64_t last) const;
    /// Length, interval and quality filters on `dataArray`; numbers the calls and sets "IPI".
    void filterCalls();

    // Parameters, in the order the rest of the system knows them.
    const CallFinderDelegate* delegate = nullptr;  ///< not owned; see the class comment
    double zcmse = 0;                  ///< samples², largest mean squared period residual
    double zcwindowsize = 100;         ///< samples, length of a period window
    double srwindowsize = 200;         ///< samples; kept, not used by the search
    double smooth = 2;                 ///< samples, largest mean second difference of a tonal block
    std::int64_t samplehi = 200;       ///< samples, least span of a block's crossings
    double zfthreshold = 0;            ///< full scale, level of the coarse crossing detector
    std::int64_t mincalldist = 15;     ///< samples, least distance between calls
    double mincalllength = 0;          ///< ms, shortest call kept
    double backmse = 100;              ///< kept, not used by the search
    double formse = 100;               ///< kHz², largest residual of a contour window in a call
    double mincallint = 15;            ///< samples, largest gap inside a call
    std::int64_t srahead = 30;         ///< contour points per segmentation window
    double zeroThres = 1.0;            ///< full scale, hysteresis level of the fine detector
    double hystThres = 2.0;            ///< factor on the noise level
    bool useHyst = true;               ///< estimate `zeroThres` from the noise
    double ampThres = 500;             ///< full scale, `zeroThres` without a noise estimate
    std::int64_t samplerate = 500000;  ///< Hz, effective (time expansion applied)
    std::int64_t sampleFactor = 500;   ///< samples per ms
    double time_correct = 0.002;       ///< ms per sample
    std::int64_t delayFactor = 1;
    std::int64_t sampleCount = 0;  ///< samples of the channel searched
    std::int64_t sampleStart = 0;  ///< index of the channel's first sample in the buffer
    float offset = 0;              ///< full scale, DC offset of the channel

    /// With false, the search takes its plain loops everywhere instead of the screened and
    /// branch-free ones; the results are bit-identical either way (the tests compare them).
    bool fastPaths = true;

    // Working data of the search.
    std::vector<CallMeasurements> dataArray;  ///< calls found so far
    std::vector<float> zcTimeData;            ///< [0]: point count; [1…]: contour times (samples)
    std::vector<double> zcFreqData;           ///< [0]: unused; [1…]: contour frequencies (kHz)

  private:
    const SettingsStore& settings_;
    // The channel searched: `channelLength_` samples from `samples_`.
    const float* samples_ = nullptr;
    std::int64_t channelLength_ = 0;
    // The delegate's chunk peaks when the fast paths may use them (else empty), and the index
    // of the channel's first sample in the buffer they describe.
    std::span<const float> peaks_;
    std::int64_t channelFirst_ = 0;
    std::vector<PeriodEntry> periods_;
    std::vector<double> wholeSamples_;
};

}  // namespace noctivox
