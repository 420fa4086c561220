#pragma once

// The SSE2 steps of the coarse scan (CoarseScan.cpp): a block's loudest sample and its
// up-crossings, four samples at a time. They give what the plain loops give, bit for bit.
// Internal to the coarse scan; included only where __SSE2__ is defined.

#include <emmintrin.h>

#include <algorithm>
#include <cstdint>

#include "callfinder/CoarseScan.h"

namespace noctivox::coarse_scan {

/// The largest of `peak` and samples[k] … while four are left of samples[1] …
/// samples[kScanBlockLength]; `k` moves on to where the plain loop takes over. NaNs are passed
/// over.
[[gnu::always_inline]] inline float blockPeakSse2(const float* samples, std::int64_t& k,
                                                  float peak) {
    // maxps gives its second operand when the first is NaN: the running peak goes second.
    // Four running peaks, so that the maxima need not wait for each other; the order in which
    // they are combined can only tell −0 from +0, which compare alike after the offset.
    __m128 peaks[4] = {_mm_set1_ps(peak), _mm_set1_ps(peak), _mm_set1_ps(peak), _mm_set1_ps(peak)};
    for (; k + 16 <= kScanBlockLength + 1; k += 16) {
        for (int q = 0; q < 4; ++q) {
            peaks[q] = _mm_max_ps(_mm_loadu_ps(samples + k + 4 * q), peaks[q]);
        }
    }
    for (; k + 4 <= kScanBlockLength + 1; k += 4) {
        peaks[0] = _mm_max_ps(_mm_loadu_ps(samples + k), peaks[0]);
    }
    const __m128 combined =
        _mm_max_ps(_mm_max_ps(peaks[0], peaks[1]), _mm_max_ps(peaks[2], peaks[3]));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, combined);
    return std::max(std::max(lanes[0], lanes[1]), std::max(lanes[2], lanes[3]));
}

/// The up-crossings of `level` by `samples` − `offset` between samples k and k + 1, four at a
/// time from `k` (which moves on to where the plain loop takes over): bit k of `marks` set for
/// each; returns how many.
[[gnu::always_inline]] inline int upCrossingsSse2(const float* samples, float offset, float level,
                                                  std::uint64_t* marks, std::int64_t& k) {
    const __m128 offsets = _mm_set1_ps(offset);
    const __m128 levels = _mm_set1_ps(level);
    // Each lane counts its crossings: a true comparison is −1.
    __m128i counts = _mm_setzero_si128();
    for (; k + 4 <= kScanBlockLength; k += 4) {
        const __m128 x0 = _mm_sub_ps(_mm_loadu_ps(samples + k), offsets);
        const __m128 x1 = _mm_sub_ps(_mm_loadu_ps(samples + k + 1), offsets);
        const __m128 up = _mm_and_ps(_mm_cmple_ps(x0, levels), _mm_cmplt_ps(levels, x1));
        counts = _mm_sub_epi32(counts, _mm_castps_si128(up));
        marks[k >> 6] |= static_cast<std::uint64_t>(_mm_movemask_ps(up)) << (k & 63);
    }
    counts = _mm_add_epi32(counts, _mm_shuffle_epi32(counts, _MM_SHUFFLE(1, 0, 3, 2)));
    counts = _mm_add_epi32(counts, _mm_shuffle_epi32(counts, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_cvtsi128_si32(counts);
}

}  // namespace noctivox::coarse_scan
