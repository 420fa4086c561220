#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "callfinder/PeriodDetection.h"

namespace noctivox {

/// A least-squares line of contour frequency against contour time.
struct ContourLine {
    float origin = 0.0f;   ///< time subtracted from every contour time before fitting
    double intercept = 0;  ///< kHz at time `origin`
    double slope = 0;      ///< kHz per sample
    double residual = 0;   ///< mean squared residual (kHz²)

    /// The line's frequency at the sample position `position`.
    double at(double position) const {
        return (position - static_cast<double>(origin)) * slope + intercept;
    }
};

/// The parameters of the contour stage. Lengths in samples.
struct ContourParameters {
    double zcwindowsize = 0.0;  ///< length of a period window
    double zcmse = 0.0;         ///< samples², largest mean squared period residual of a window
    double time_correct = 0.0;  ///< ms per sample
    /// With false the plain loops everywhere; the contour is bit-identical either way.
    bool fastPaths = true;
};

/// Straight-line fit of period against time over `window`; the fitted period at the window
/// centre (`zcwindowsize` ÷ 2 after the first entry, samples), or −1 when the mean squared
/// residual exceeds `zcmse` or the fit is degenerate. Pure.
double fitPeriodWindow(std::span<const PeriodEntry> window, double zcmse, double zcwindowsize);

/// The contour of a region from its periods (at least one): a point for every period window
/// that fits (fitPeriodWindow) with a period below 60 samples, its time the window's centre
/// (samples) and its frequency in kHz. Appends to `zcTimeData` and `zcFreqData` (expected
/// empty): element 0 of each is a header, the point count (as a float) in `zcTimeData[0]`, then
/// the points in order. `wholeSamples` is working memory, kept by the caller between regions.
/// With `fastPaths`, windows that certainly fail are passed over unfitted.
void buildContour(std::span<const PeriodEntry> periods, const ContourParameters& parameters,
                  std::vector<double>& wholeSamples, std::vector<float>& zcTimeData,
                  std::vector<double>& zcFreqData);

/// Straight-line fit of the contour points `first` … `last` (inclusive, indices into
/// `zcTimeData`/`zcFreqData`). A range without points gives a line of NaNs. Pure.
ContourLine fitContourSegment(std::span<const float> zcTimeData, std::span<const double> zcFreqData,
                              std::int64_t first, std::int64_t last);

}  // namespace noctivox
