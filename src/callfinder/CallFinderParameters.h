#pragma once

#include <cstdint>

#include "callfinder/CallFilters.h"
#include "callfinder/CoarseScan.h"
#include "callfinder/Contour.h"
#include "callfinder/ContourMeasurement.h"
#include "callfinder/PeriodDetection.h"
#include "callfinder/Segmentation.h"
#include "settings/SettingsStore.h"

namespace noctivox {

/// Samples per ms with which the settings' lengths in time become sample counts (500 kHz).
inline constexpr std::int64_t kBuiltInSamplesPerMs = 500;

/// Every parameter of one call search, as a value. The members hold the built-in values;
/// callFinderParameters replaces those the settings store holds, and the driver then sets the
/// rate (setSampleRate), the detection level `zfthreshold` and `smooth` for its search.
///
/// Units: lengths in samples unless said otherwise, levels in full scale. Lengths that the
/// settings give in time are converted with the built-in 500 samples per ms, and not again
/// when the rate is set: the windows are fixed sample counts at every rate. "Auto" alone
/// takes the least distance between calls and the largest gap within a call again at the
/// recording's own rate (rescaleTimeLengths).
///
/// A plain value: each search takes its own copy, so threads share nothing through it.
struct CallFinderParameters {
    // The rate.
    std::int64_t samplerate = 500000;  ///< Hz, effective (time expansion applied)
    std::int64_t sampleFactor = 500;   ///< samples per ms
    double time_correct = 0.002;       ///< ms per sample

    // The coarse scan.
    double zfthreshold = 0.015625;     ///< level of the coarse crossing detector
    double smooth = 2;                 ///< largest mean second difference of a tonal block
    std::int64_t samplehi = 200;       ///< least span of a tonal block's crossings
    std::int64_t mincalldist = 25000;  ///< least distance between calls

    // The fine crossing detector and its hysteresis level.
    bool useHyst = true;      ///< derive the hysteresis level from the channel's noise
    double hystThres = 0.4;   ///< factor on the noise level
    double ampThres = 0.003;  ///< the hysteresis level without a noise estimate

    // The contour.
    double zcwindowsize = 150;  ///< length of a period window
    double zcmse = 2;           ///< samples², largest mean squared period residual of a window

    // The segmentation.
    std::int64_t srahead = 8;  ///< contour points per segmentation window
    double formse = 0.06;      ///< kHz², largest residual of a contour window in a call
    double mincallint = 550;   ///< largest gap inside a call

    /// The call filters (the fixed least distance between calls is `mincalldist`).
    CallFilterParameters filters;

    /// With false, the search takes its plain loops everywhere instead of the screened and
    /// branch-free ones; the results are bit-identical either way (the tests compare them).
    bool fastPaths = true;

    /// The rate step: `samplerate` = `effectiveRate`; when it is above 0 also `sampleFactor` =
    /// rate ÷ 1000 (truncating) and `time_correct` = 1 ÷ `sampleFactor`. The lengths stay.
    void setSampleRate(std::int64_t effectiveRate);

    /// The least distance between calls (`mincalldist`) and the largest gap within a call's
    /// contour (`mincallint`), which the settings give in ms, converted from `fromSamplesPerMs`
    /// to `toSamplesPerMs`, so that they last as long at the new rate: 50 ms stay 50 ms at
    /// 250 kHz, where 25000 samples would be 100 ms and hold back every other call of a
    /// pipistrelle calling every 70 ms, and 1.1 ms stay 1.1 ms, where 550 samples would join
    /// pieces of noise and echoes 2.2 ms apart into calls. Equal rates, or a
    /// `fromSamplesPerMs` below 1, change nothing.
    void rescaleTimeLengths(std::int64_t fromSamplesPerMs, std::int64_t toSamplesPerMs);

    /// The stages' shares of the parameters.
    CoarseScanParameters coarseScan() const;
    HysteresisInput hysteresis(const float* samples, std::int64_t length) const;
    ContourParameters contour() const;
    SegmentationParameters segmentation() const;
    MeasurementParameters measurement() const;
};

/// The built-in parameters with those stored in `settings` laid over them (the call finder
/// keys of SettingsKeys.h). Reads the store once; the result does not refer to it.
CallFinderParameters callFinderParameters(const SettingsStore& settings);

}  // namespace noctivox
