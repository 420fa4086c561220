#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "callfinder/Segmentation.h"
#include "measurements/ParameterRow.h"

namespace noctivox {

/// The parameters of the measurement of a call from its contour.
struct MeasurementParameters {
    std::int64_t sampleFactor = 0;  ///< samples per ms
    double time_correct = 0.0;      ///< ms per sample
    double zcwindowsize = 0.0;      ///< samples, length of a period window
};

/// One measured call: its record's measurements, and where it lies in the channel as the
/// measurement computed it (samples), before the record's 32-bit fields round it.
struct MeasuredCall {
    FloatMap callData;
    double startSample = 0.0;  ///< "Startsample"
    double sizeSample = 0.0;   ///< "Sizesample"
};

/// The measurements of one call of a region's contour: "Startsample", "Start", "SFreq",
/// "EFreq", "Size", "Sizesample" and a contour value "Freq<n>" with its "Time<n>" every 0.1 ms,
/// each from a line fitted to five points around it (ms, kHz, samples). The contour times count
/// from sample `base` of the channel (positionBase), the measurements from its first sample.
/// Nothing for a call shorter than 250 samples between its first and last point. Pure.
std::optional<MeasuredCall> measureCall(std::span<const float> zcTimeData,
                                        std::span<const double> zcFreqData,
                                        const CallSegment& segment,
                                        const MeasurementParameters& parameters,
                                        std::int64_t base = 0);

}  // namespace noctivox
