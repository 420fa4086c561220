#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace noctivox {

/// One call as the segmentation cuts it out of a region's contour.
struct CallSegment {
    std::int64_t start;     ///< contour index of the first point
    std::int64_t end;       ///< contour index of the last point
    std::int64_t duration;  ///< samples from the first to the last point, truncated
};

/// The parameters of the segmentation.
struct SegmentationParameters {
    std::int64_t srahead = 0;  ///< contour points per segmentation window
    double formse = 0.0;       ///< kHz², largest residual of a contour window in a call
    double mincallint = 0.0;   ///< samples, largest gap inside a call
};

/// The calls of a region's contour (`zcTimeData`/`zcFreqData` as buildContour leaves them):
/// windows of `srahead` points slide along it; a call runs while the windows fit a line within
/// `formse` and hold no gap above `mincallint`. At most 199 calls from the sliding windows,
/// plus one still open at the contour's end. Pure.
std::vector<CallSegment> segmentContour(std::span<const float> zcTimeData,
                                        std::span<const double> zcFreqData,
                                        const SegmentationParameters& parameters);

}  // namespace noctivox
