// The band filter in 256-bit registers: built with the instructions of processors that have
// them (see CMakeLists.txt), run only when the processor does.
#include "callfinder/BandFilterKernel.h"

#include <immintrin.h>

namespace noctivox {

namespace {

using Oct = float __attribute__((vector_size(32)));

// An 8×8 block of floats turned around: row r of the result is column r of `rows`.
__attribute__((always_inline)) inline void transpose(__m256 (&rows)[kBandStretches]) {
    // Unpacking and shuffling work within each 128-bit half, so columns 0 to 3 form in the low
    // halves and 4 to 7 in the high ones: t0 starts with rows[0][0], rows[1][0], rows[0][1],
    // rows[1][1].
    const __m256 t0 = _mm256_unpacklo_ps(rows[0], rows[1]);
    const __m256 t1 = _mm256_unpackhi_ps(rows[0], rows[1]);
    const __m256 t2 = _mm256_unpacklo_ps(rows[2], rows[3]);
    const __m256 t3 = _mm256_unpackhi_ps(rows[2], rows[3]);
    const __m256 t4 = _mm256_unpacklo_ps(rows[4], rows[5]);
    const __m256 t5 = _mm256_unpackhi_ps(rows[4], rows[5]);
    const __m256 t6 = _mm256_unpacklo_ps(rows[6], rows[7]);
    const __m256 t7 = _mm256_unpackhi_ps(rows[6], rows[7]);
    // Pairs from two rows join into four: u0 holds column 0 of rows 0 to 3 low and column 4 high,
    // u4 the same of rows 4 to 7.
    const __m256 u0 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u1 = _mm256_shuffle_ps(t0, t2, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u2 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u3 = _mm256_shuffle_ps(t1, t3, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u4 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u5 = _mm256_shuffle_ps(t4, t6, _MM_SHUFFLE(3, 2, 3, 2));
    const __m256 u6 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(1, 0, 1, 0));
    const __m256 u7 = _mm256_shuffle_ps(t5, t7, _MM_SHUFFLE(3, 2, 3, 2));
    // 0x20 joins the two low halves, 0x31 the two high ones, so u0 and u4 give both column 0 and
    // column 4.
    rows[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
    rows[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
    rows[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
    rows[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
    rows[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
    rows[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
    rows[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
    rows[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// Must stand before runBoth<Oct, N> is first used below, or the general Tile would be instantiated
// for Oct.
template <>
struct Tile<Oct> {
    static constexpr bool kAvailable = true;

    __attribute__((always_inline)) static void load(const float* const (&from)[kBandStretches], Oct (&rows)[kBandStretches]) {
        __m256 wide[kBandStretches];
        // Unaligned loads, since a lane begins at any multiple of `part`. Once turned, rows[r]
        // holds the samples at memory offset r of all eight lanes.
        for (std::int64_t r = 0; r < kBandStretches; ++r) wide[r] = _mm256_loadu_ps(from[r]);
        transpose(wide);
        for (std::int64_t r = 0; r < kBandStretches; ++r) rows[r] = static_cast<Oct>(wide[r]);
    }

    __attribute__((always_inline)) static void store(Oct (&rows)[kBandStretches], float* const (&to)[kBandStretches]) {
        __m256 wide[kBandStretches];
        for (std::int64_t r = 0; r < kBandStretches; ++r) wide[r] = static_cast<__m256>(rows[r]);
        transpose(wide);
        for (std::int64_t r = 0; r < kBandStretches; ++r) _mm256_storeu_ps(to[r], wide[r]);
    }
};

}  // namespace

// Needs stretches of at least kBandSettlingSamples, because runSplit reads that far before each
// lane's start; filterBands sends shorter recordings to runOnce.
void bandPassTogetherWide(const float* input, std::int64_t length, std::size_t count,
                          const BandBiquad* highs, const BandBiquad* lows, float* const* outputs,
                          const BandBlockObserver& observer) {
    constexpr std::size_t kTogether = 3;
    for (std::size_t from = 0; from < count; from += kTogether) {
        // Five bands run as three, then two. WindowCollector::finish steps through the bands in
        // the same threes and checks only the first band of each, so the two groupings must agree.
        const std::size_t group = count - from < kTogether ? count - from : kTogether;
        // `from` goes along as the first band's index, as the observer would otherwise file every
        // group's windows under band 0.
        if (group == 1)
            runBoth<Oct, 1>(input, length, highs + from, lows + from, outputs + from, observer,
                             from);
        else if (group == 2)
            runBoth<Oct, 2>(input, length, highs + from, lows + from, outputs + from, observer,
                             from);
        else
            runBoth<Oct, 3>(input, length, highs + from, lows + from, outputs + from, observer,
                             from);
    }
}

namespace {

template <std::size_t C>
void windowSums(const float* const* from, std::size_t size, double* sums, double* squares) {
    __m256d sum[C];
    __m256d square[C];
    for (std::size_t c = 0; c < C; ++c) {
        sum[c] = _mm256_setzero_pd();
        square[c] = _mm256_setzero_pd();
    }
    // With size 10 this stops after sample 7; windowDeviations adds samples 8 and 9 to part 0
    // itself.
    for (std::size_t i = 0; i + 4 <= size; i += 4) {
        for (std::size_t c = 0; c < C; ++c) {
            // A float's square is exact in 64 bits, so only the additions round, in the same order
            // as in the plain loop.
            const __m256d x = _mm256_cvtps_pd(_mm_loadu_ps(from[c] + i));
            sum[c] = _mm256_add_pd(sum[c], x);
            square[c] = _mm256_add_pd(square[c], _mm256_mul_pd(x, x));
        }
    }
    for (std::size_t c = 0; c < C; ++c) {
        // Overwrites four values per window, matching the rows of the caller's sum[C][4].
        _mm256_storeu_pd(sums + 4 * c, sum[c]);
        _mm256_storeu_pd(squares + 4 * c, square[c]);
    }
}

}  // namespace

void windowSumsWide(const float* const* from, std::size_t count, std::size_t size, double* sums,
                    double* squares) {
    // Any count but 3 or 2 is taken as 1, so from[0] must be readable.
    if (count == 3)
        windowSums<3>(from, size, sums, squares);
    else if (count == 2)
        windowSums<2>(from, size, sums, squares);
    else
        windowSums<1>(from, size, sums, squares);
}

}  // namespace noctivox
