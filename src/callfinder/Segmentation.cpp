/*
 * Slides a window of srahead points along a contour one point at a time and turns runs of accepted
 * windows into calls. Element 0 of the time data holds the point count, so points are numbered
 * from 1. A window whose residual or largest time gap exceeds its limit closes the open call, and
 * the next accepted one opens another. A call still open when the windows run out is closed by a
 * last test on the remaining points.
 */
#include "callfinder/Segmentation.h"

#include <algorithm>
#include <cstdint>

#include "callfinder/Contour.h"

namespace noctivox {

namespace {

// The segmentation stops looking for new calls once this many are found in one region.
constexpr std::int64_t kMaxCallsPerRegion = 199;

// The last point before the first gap above `gapLimit` after `index`, or the contour's last point.
std::int64_t firstGapAfter(std::span<const float> zcTimeData, std::int64_t index, float gapLimit) {
    const auto last = static_cast<std::int64_t>(zcTimeData.size()) - 1;
    std::int64_t j = index;
    while (j + 1 <= last && !(zcTimeData[j + 1] - zcTimeData[j] > gapLimit)) {
        ++j;
    }
    return std::min(j, last);
}

}  // namespace

std::vector<CallSegment> segmentContour(std::span<const float> zcTimeData,
                                        std::span<const double> zcFreqData,
                                        const SegmentationParameters& parameters) {
    const double formse = parameters.formse;
    std::vector<CallSegment> calls;
    const auto pointCount = static_cast<std::int64_t>(zcTimeData[0]);
    const std::int64_t windowPoints = parameters.srahead;
    if (windowPoints > pointCount) {
        return calls;
    }
    const float gapLimit = static_cast<float>(parameters.mincallint);
    auto largestGap = [&](std::int64_t from, std::int64_t to) {
        float gap = 0.0f;
        for (std::int64_t i = from + 1; i <= to; ++i) {
            gap = std::max(gap, zcTimeData[i] - zcTimeData[i - 1]);
        }
        return gap;
    };
    auto duration = [&](std::int64_t endIndex, float startTime) {
        return static_cast<std::int64_t>(zcTimeData[endIndex] - startTime);
    };

    std::int64_t k = 1;
    std::int64_t w = k + windowPoints - 1;
    bool inCall = false;
    std::int64_t found = 0;
    std::int64_t start = 0;
    float startTime = 0.0f;
    while (found < kMaxCallsPerRegion) {
        w = k + windowPoints - 1;
        const double residual = fitContourSegment(zcTimeData, zcFreqData, k, w).residual;
        const float gap = largestGap(k, w);
        if (gap <= gapLimit) {
            // A NaN residual passes neither this test nor the one below, so it opens no call and
            // leaves an open one open.
            if (residual <= formse) {
                if (!inCall) {
                    start = k;
                    startTime = zcTimeData[k];
                    inCall = true;
                }
            } else if (residual > formse && inCall) {
                // The window before this one was accepted and ended at w - 1, so the call ends
                // there. As k moves on by one point only, the next call may start before that end.
                calls.push_back({start, w - 1, duration(w - 1, startTime)});
                ++found;
                inCall = false;
            }
        } else {
            if (inCall) {
                // The window before held no such gap, so it lies between w - 1 and w: with k = 5
                // and windows of four points, w is 8 and the call ends at 7.
                const std::int64_t j = firstGapAfter(zcTimeData, k, gapLimit);
                calls.push_back({start, j, duration(j, startTime)});
                ++found;
            }
            inCall = false;
        }
        ++k;
        if (k + windowPoints - 1 > pointCount) {
            break;
        }
    }

    // Reaching the call limit closes the call as well, so one is open here only when the contour
    // ran out: with 5 points and windows of 3, k is then 4 and w is 5.
    if (inCall && k < pointCount) {
        const double residual = fitContourSegment(zcTimeData, zcFreqData, k, pointCount).residual;
        const float gap = largestGap(k, pointCount);
        if (gap <= gapLimit && residual <= formse) {
            calls.push_back({start, pointCount, duration(pointCount, startTime)});
        } else if (gap <= gapLimit) {
            // The call ends at the last window's end but is timed to the point before it.
            calls.push_back({start, w, duration(w - 1, startTime)});
        } else {
            const std::int64_t j = firstGapAfter(zcTimeData, k, gapLimit);
            calls.push_back({start, j, duration(j, startTime)});
        }
    }
    return calls;
}

}  // namespace noctivox
