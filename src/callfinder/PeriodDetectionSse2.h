#pragma once

// The SSE2 steps of the branch-free crossing detector (PeriodDetection.cpp), four samples or
// four crossings at a time. Every float operation is one of the plain loop's, in the same order:
// the periods they give are bit-identical to it. Internal to the period detection; included
// only where __SSE2__ is defined.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "callfinder/PeriodDetection.h"
#include "callfinder/PeriodDetectionTables.h"

namespace noctivox::period_detection {

/// The first pass over a stretch `x[0 …]` of `length` samples (less the DC offset `dc`): the
/// offsets of the acting crossings of ±`level` are appended to `acting` from `acts` on (which
/// moves on), the detector's `state` advanced. Runs while four samples are left; returns the
/// offset where the plain loop takes over. `acting` must have room for four more offsets than
/// the stretch has samples.
[[gnu::always_inline]] inline std::int32_t actingCrossingsSse2(const float* x, std::int32_t length,
                                                               float dc, float level,
                                                               float negativeLevel, unsigned& state,
                                                               std::int32_t* acting,
                                                               std::int32_t& acts) {
    std::int32_t i = 0;
    const __m128 dcs = _mm_set1_ps(dc);
    const __m128 levels = _mm_set1_ps(level);
    const __m128 negativeLevels = _mm_set1_ps(negativeLevel);
    // The transition word of the four samples starting at x + at.
    auto four = [&](std::int32_t at) {
        const __m128 x0 = _mm_sub_ps(_mm_loadu_ps(x + at), dcs);
        const __m128 x1 = _mm_sub_ps(_mm_loadu_ps(x + at + 1), dcs);
        const __m128 rising = _mm_and_ps(_mm_cmple_ps(x0, levels), _mm_cmplt_ps(levels, x1));
        const __m128 falling =
            _mm_and_ps(_mm_cmpgt_ps(x0, negativeLevels), _mm_cmpge_ps(negativeLevels, x1));
        return kActingTransitions
            .words[_mm_movemask_ps(_mm_or_ps(rising, falling))][_mm_movemask_ps(rising)];
    };
    auto store = [&](std::int32_t at, unsigned field) {
        const __m128i positions =
            _mm_add_epi32(_mm_set1_epi32(at), _mm_load_si128(reinterpret_cast<const __m128i*>(
                                                  kBitPositions.positions[field & kActingBits])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(acting + acts), positions);
        acts += static_cast<std::int32_t>((field >> kActingCountShift) & 7u);
    };
    // Eight samples a step: the state is the only chain between the steps.
    for (; i + 8 <= length; i += 8) {
        const std::uint64_t firstWord = four(i);
        const std::uint64_t secondWord = four(i + 4);
        const auto first = static_cast<unsigned>(firstWord >> state);
        state = first & kStateBits;
        const auto second = static_cast<unsigned>(secondWord >> state);
        state = second & kStateBits;
        store(i, first);
        store(i + 4, second);
    }
    for (; i + 4 <= length; i += 4) {
        const auto word = static_cast<unsigned>(four(i) >> state);
        state = word & kStateBits;
        store(i, word);
    }
    return i;
}

/// The second pass over the stretch `x` that starts at sample `begin` (counted from the
/// positions' base): the periods closed by the acting crossings `acting[j …]`, four at a time
/// while four are left of `acts`, written to `out[count …]` (`count` moves on), each measured
/// from the one before (`reference`, the position of the last acting crossing, moves on).
/// Returns the index where the plain loop takes over. The sample indices are converted to float
/// from 32 bits: only for positions below 2^31 from the base.
[[gnu::always_inline]] inline std::int32_t periodsSse2(const float* x, std::int64_t begin, float dc,
                                                       const std::int32_t* acting, std::int32_t j,
                                                       std::int32_t acts, float& reference,
                                                       PeriodEntry* out, std::size_t& count) {
    const __m128 dcs = _mm_set1_ps(dc);
    const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    const __m128 halves = _mm_set1_ps(0.5f);
    const __m128i begins = _mm_set1_epi32(static_cast<std::int32_t>(begin));
    // Both samples of a crossing in the low half of a register.
    auto pair = [&](std::int32_t at) {
        return _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(x + acting[at])));
    };
    __m128 previous = _mm_set_ss(reference);
    for (; j + 4 <= acts; j += 4) {
        const __m128 low = _mm_unpacklo_ps(pair(j), pair(j + 1));
        const __m128 high = _mm_unpacklo_ps(pair(j + 2), pair(j + 3));
        const __m128 x0 = _mm_sub_ps(_mm_movelh_ps(low, high), dcs);
        const __m128 x1 = _mm_sub_ps(_mm_movehl_ps(high, low), dcs);
        const __m128 a0 = _mm_and_ps(x0, magnitude);
        const __m128 fraction = _mm_div_ps(a0, _mm_add_ps(a0, _mm_and_ps(x1, magnitude)));
        const __m128 index = _mm_cvtepi32_ps(
            _mm_add_epi32(begins, _mm_loadu_si128(reinterpret_cast<const __m128i*>(acting + j))));
        const __m128 positions = _mm_add_ps(index, fraction);
        // Each crossing's reference is the position of the one before.
        const __m128 references =
            _mm_move_ss(_mm_shuffle_ps(positions, positions, _MM_SHUFFLE(2, 1, 0, 3)), previous);
        const __m128 period = _mm_add_ps(_mm_sub_ps(index, references), fraction);
        const __m128 mid = _mm_add_ps(_mm_mul_ps(period, halves), references);
        float* entry = &out[count].mid;
        _mm_storeu_ps(entry, _mm_unpacklo_ps(mid, period));
        _mm_storeu_ps(entry + 4, _mm_unpackhi_ps(mid, period));
        count += 4;
        previous = _mm_shuffle_ps(positions, positions, _MM_SHUFFLE(3, 3, 3, 3));
    }
    reference = _mm_cvtss_f32(previous);
    return j;
}

}  // namespace noctivox::period_detection
