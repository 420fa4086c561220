#pragma once

// The SSE2 steps of the contour stage (Contour.cpp): the whole samples of the period mid times,
// the window ends, the residual bound of the run screen and the sums of the two least-squares
// fits. Each does the operations of the plain loop it stands for, per lane and in the same
// order, so the contour is bit-identical to the one without them. Internal to the contour;
// included only where __SSE2__ is defined.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "callfinder/PeriodDetection.h"

namespace noctivox::contour {

/// The whole samples (floor) of `entries[i].mid` into `whole[i]`, four at a time while four
/// are left of `count`; returns the index where the plain loop takes over.
[[gnu::always_inline]] inline std::int64_t wholeSamplesSse2(const PeriodEntry* entries,
                                                            std::int64_t count, double* whole) {
    std::int64_t i = 0;
    // Below 2^23 the whole part truncated in 32 bits, less 1 where that rounded up, all exact
    // in float; from 2^23 on (or NaN) the value itself, as wholePart.
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 smallLimit = _mm_set1_ps(8388608.0f);
    const __m128 ones = _mm_set1_ps(1.0f);
    for (; i + 4 <= count; i += 4) {
        const __m128 low = _mm_loadu_ps(&entries[i].mid);
        const __m128 high = _mm_loadu_ps(&entries[i + 2].mid);
        const __m128 mids = _mm_shuffle_ps(low, high, _MM_SHUFFLE(2, 0, 2, 0));
        const __m128 truncated = _mm_cvtepi32_ps(_mm_cvttps_epi32(mids));
        const __m128 floors =
            _mm_sub_ps(truncated, _mm_and_ps(_mm_cmpgt_ps(truncated, mids), ones));
        const __m128 small = _mm_cmplt_ps(_mm_and_ps(mids, magnitude), smallLimit);
        const __m128 wholes = _mm_or_ps(_mm_and_ps(small, floors), _mm_andnot_ps(small, mids));
        _mm_storeu_pd(whole + i, _mm_cvtps_pd(wholes));
        _mm_storeu_pd(whole + i + 2, _mm_cvtps_pd(_mm_movehl_ps(wholes, wholes)));
    }
    return i;
}

/// How many of whole[from], whole[from + 1], … in a row lie at most `span` after `start`,
/// eight at a time. Reads up to eight entries past the first that fails.
[[gnu::always_inline]] inline std::int64_t entriesWithinSse2(const double* whole, std::int64_t from,
                                                             double start, double span) {
    std::int64_t taken = 0;
    const __m128d starts = _mm_set1_pd(start);
    const __m128d spans = _mm_set1_pd(span);
    for (;;) {
        const double* w = whole + from + taken;
        int within = 0;
        for (int q = 0; q < 4; ++q) {
            const __m128d offsets = _mm_sub_pd(_mm_loadu_pd(w + 2 * q), starts);
            within |= _mm_movemask_pd(_mm_cmple_pd(offsets, spans)) << (2 * q);
        }
        // The leading run of entries within; ~within has its bit 8 set.
        const int run = __builtin_ctz(~within);
        taken += run;
        if (run < 8) {
            return taken;
        }
    }
}

/// The sums of the residual bound (residualFloor) over the entries `i` … `last`, two at a
/// time, each half in a lane: the offsets from (`x0`, `y0`), their squares and products, added
/// to `sums[half]` (x, y, xx, yy, xy). Returns the index where the plain loop takes over.
[[gnu::always_inline]] inline std::int64_t residualFloorSumsSse2(const PeriodEntry* entries,
                                                                 std::int64_t i, std::int64_t last,
                                                                 double x0, double y0,
                                                                 double (&sums)[2][5]) {
    const __m128d x0s = _mm_set1_pd(x0);
    const __m128d y0s = _mm_set1_pd(y0);
    __m128d sumX = _mm_setzero_pd();
    __m128d sumY = _mm_setzero_pd();
    __m128d sumXX = _mm_setzero_pd();
    __m128d sumYY = _mm_setzero_pd();
    __m128d sumXY = _mm_setzero_pd();
    for (; i + 1 <= last; i += 2) {
        // mid, period, mid, period -> mid, mid, period, period
        const __m128 pair = _mm_loadu_ps(&entries[i].mid);
        const __m128 split = _mm_shuffle_ps(pair, pair, _MM_SHUFFLE(3, 1, 2, 0));
        const __m128d dx = _mm_sub_pd(_mm_cvtps_pd(split), x0s);
        const __m128d dy = _mm_sub_pd(_mm_cvtps_pd(_mm_movehl_ps(split, split)), y0s);
        sumX = _mm_add_pd(sumX, dx);
        sumY = _mm_add_pd(sumY, dy);
        sumXX = _mm_add_pd(sumXX, _mm_mul_pd(dx, dx));
        sumYY = _mm_add_pd(sumYY, _mm_mul_pd(dy, dy));
        sumXY = _mm_add_pd(sumXY, _mm_mul_pd(dx, dy));
    }
    const __m128d lanes[5] = {sumX, sumY, sumXX, sumYY, sumXY};
    for (int k = 0; k < 5; ++k) {
        sums[0][k] = _mm_cvtsd_f64(lanes[k]);
        sums[1][k] = _mm_cvtsd_f64(_mm_unpackhi_pd(lanes[k], lanes[k]));
    }
    return i;
}

/// The sums of a period window's fit (fitPeriodWindow) over all of `window`, the times less
/// `origin`: (sx, sy) and (sxx, sxy) in pairs, 32-bit differences and products, 64-bit sums.
/// The period less 0 is the period itself.
[[gnu::always_inline]] inline void periodWindowSumsSse2(std::span<const PeriodEntry> window,
                                                        float origin, double& sx, double& sy,
                                                        double& sxx, double& sxy) {
    const __m128 origins = _mm_set_ss(origin);
    __m128d linear = _mm_setzero_pd();
    __m128d products = _mm_setzero_pd();
    for (std::size_t i = 0; i < window.size(); ++i) {
        const __m128 entry = _mm_sub_ps(
            _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(&window[i]))),
            origins);
        const __m128 xs = _mm_shuffle_ps(entry, entry, _MM_SHUFFLE(0, 0, 0, 0));
        linear = _mm_add_pd(linear, _mm_cvtps_pd(entry));
        products = _mm_add_pd(products, _mm_cvtps_pd(_mm_mul_ps(xs, entry)));
    }
    sx = _mm_cvtsd_f64(linear);
    sy = _mm_cvtsd_f64(_mm_unpackhi_pd(linear, linear));
    sxx = _mm_cvtsd_f64(products);
    sxy = _mm_cvtsd_f64(_mm_unpackhi_pd(products, products));
}

/// The sums of a contour segment's fit (fitContourSegment) over the points `first` … `last`,
/// the times less `origin`: (sx, sy) and (sxx, sxy) in pairs.
[[gnu::always_inline]] inline void contourSegmentSumsSse2(std::span<const float> times,
                                                          std::span<const double> frequencies,
                                                          std::int64_t first, std::int64_t last,
                                                          float origin, double& sx, double& sy,
                                                          double& sxx, double& sxy) {
    __m128d linear = _mm_setzero_pd();
    __m128d products = _mm_setzero_pd();
    for (std::int64_t i = first; i <= last; ++i) {
        const auto x = static_cast<double>(times[i] - origin);
        const __m128d point = _mm_setr_pd(x, frequencies[i]);
        linear = _mm_add_pd(linear, point);
        products = _mm_add_pd(products, _mm_mul_pd(_mm_set1_pd(x), point));
    }
    sx = _mm_cvtsd_f64(linear);
    sy = _mm_cvtsd_f64(_mm_unpackhi_pd(linear, linear));
    sxx = _mm_cvtsd_f64(products);
    sxy = _mm_cvtsd_f64(_mm_unpackhi_pd(products, products));
}

}  // namespace noctivox::contour
