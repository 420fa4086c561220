#include "callfinder/PeriodDetection.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "callfinder/PeriodDetectionTables.h"

#if defined(__SSE2__)
#include "callfinder/PeriodDetectionSse2.h"
#endif

namespace noctivox {

using namespace period_detection;

namespace {

void findPeriodsPlain(const float* samples, float dc, float level, std::int64_t from,
                      std::int64_t to, std::int64_t base, std::vector<PeriodEntry>& periods) {
    const float negativeLevel = -level;

    // F: a rising crossing was seen since the reference; U: a falling one. The first crossing
    // found fixes the direction in which whole periods are measured.
    bool risen = false;
    bool fallen = false;
    float reference = 0.0f;
    for (std::int64_t k = from; k < to; ++k) {
        const float x0 = samples[k] - dc;
        const float x1 = samples[k + 1] - dc;
        const bool rising = x0 <= level && level < x1;
        const bool falling = x0 > negativeLevel && negativeLevel >= x1;
        if (!rising && !falling) {
            continue;
        }
        const float a0 = std::fabs(x0);
        const float fraction = a0 / (a0 + std::fabs(x1));
        // The index (from the base) is converted to 32 bits before the fraction is added.
        const auto index = static_cast<float>(k - base);
        const float position = index + fraction;
        // The flag of this crossing's direction, and that of the other one (a pair that both
        // rises and falls, possible only at a negative level, counts as rising).
        bool& seen = rising ? risen : fallen;
        bool& opposite = rising ? fallen : risen;
        if (risen == fallen) {
            if (risen) {
                const float period = (index - reference) + fraction;
                periods.push_back({period * 0.5f + reference, period});
            }
            reference = position;
            opposite = false;
        }
        seen = true;
    }
}

// The same detector as findPeriodsPlain, arranged for noisy regions where a crossing comes every
// few samples in no predictable order. After the first crossing one flag is always set, so a
// crossing acts only when both directions were seen since the reference, and every acting
// crossing but the region's first closes a period whose reference is the previous acting
// crossing. Hence two passes over each stretch, none with a branch that depends on the data:
// pick the acting crossings (four samples at a time where SSE2 is there, the flags advanced by
// a table over the four), and measure the periods of those. A reference is the previous acting
// crossing's position alone, so the periods are measured four at a time as well. Every float
// operation is one of the plain loop, in the same order, so the periods are bit-identical.
void findPeriodsBranchFree(const float* samples, float dc, float level, std::int64_t from,
                           std::int64_t to, std::int64_t base, std::vector<PeriodEntry>& periods) {
    constexpr std::int32_t kStretch = 4096;
    const float negativeLevel = -level;

    // Room for the four offsets the vector step always stores.
    alignas(16) std::int32_t acting[kStretch + 4];
    unsigned state = kBothSeen;
    float reference = 0.0f;
    bool hasReference = false;
    std::size_t count = 0;
    for (std::int64_t begin = from; begin < to; begin += kStretch) {
        const auto length = static_cast<std::int32_t>(std::min<std::int64_t>(to - begin, kStretch));
        const float* x = samples + begin;
        std::int32_t acts = 0;
        std::int32_t i = 0;
#if defined(__SSE2__)
        i = actingCrossingsSse2(x, length, dc, level, negativeLevel, state, acting, acts);
#endif
        for (; i < length; ++i) {
            const float x0 = x[i] - dc;
            const float x1 = x[i + 1] - dc;
            const unsigned rising = (x0 <= level) & (level < x1);
            const unsigned falling = (x0 > negativeLevel) & (negativeLevel >= x1);
            const auto word =
                static_cast<unsigned>(kActingTransitions.words[rising | falling][rising] >> state);
            state = word & kStateBits;
            acting[acts] = i;
            acts += static_cast<std::int32_t>(word & 1u);
        }

        periods.resize(count + static_cast<std::size_t>(acts));
        PeriodEntry* out = periods.data();
        std::int32_t j = 0;
        // The region's first acting crossing only sets the reference.
        if (!hasReference && acts > 0) {
            const std::int64_t k = begin + acting[0];
            const float a0 = std::fabs(samples[k] - dc);
            const float fraction = a0 / (a0 + std::fabs(samples[k + 1] - dc));
            reference = static_cast<float>(k - base) + fraction;
            hasReference = true;
            j = 1;
        }
#if defined(__SSE2__)
        // The vector step converts the sample indices (from the base) to float from 32 bits.
        if (to - base < std::numeric_limits<std::int32_t>::max()) {
            j = periodsSse2(x, begin - base, dc, acting, j, acts, reference, out, count);
        }
#endif
        for (; j < acts; ++j) {
            const std::int64_t k = begin + acting[j];
            const float x0 = samples[k] - dc;
            const float x1 = samples[k + 1] - dc;
            const float a0 = std::fabs(x0);
            const float fraction = a0 / (a0 + std::fabs(x1));
            const auto index = static_cast<float>(k - base);
            const float period = (index - reference) + fraction;
            out[count++] = {period * 0.5f + reference, period};
            reference = index + fraction;
        }
        periods.resize(count);
    }
}

}  // namespace

double estimateZeroThreshold(const HysteresisInput& input) {
    double zeroThres = 0.0;
    const std::int64_t n = std::min<std::int64_t>(input.length, 250000);
    if (input.useHyst && 300 * input.sampleFactor < n) {
        const std::int64_t step = n / 10;
        std::vector<float> levels;
        for (std::int64_t f = 0; f < input.length - 1001; f += step) {
            double squares = 0.0;
            for (std::int64_t i = 0; i < 1000; ++i) {
                const double x = input.samples[f + i];
                squares += x * x;
            }
            levels.push_back(static_cast<float>(std::sqrt(squares / 1000.0)));
        }
        if (levels.empty()) {
            zeroThres = input.ampThres;
        } else {
            // The loudest window is left out (a call may sit in it), but the divisor still
            // counts it: the estimate leans low on purpose.
            std::sort(levels.begin(), levels.end());
            float total = 0.0f;
            for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
                total += levels[i];
            }
            const double mean = static_cast<double>(total) / static_cast<double>(levels.size());
            zeroThres = input.hystThres * 1.5 * mean;
        }
    } else {
        zeroThres = input.ampThres;
    }
    if (zeroThres > input.zfthreshold) {
        zeroThres = 0.0003;
    }
    return zeroThres;
}

std::int64_t positionBase(std::int64_t first, std::int64_t last) {
    constexpr std::int64_t kExactInFloat = std::int64_t{1} << 22;
    constexpr std::int64_t kStep = std::int64_t{1} << 20;
    if (last < kExactInFloat) {
        return 0;
    }
    return std::max<std::int64_t>((first / kStep) * kStep - kStep, 0);
}

void findPeriods(const float* samples, std::int64_t length, float offset, double level,
                 std::int64_t first, std::int64_t last, std::int64_t base, bool fastPaths,
                 std::vector<PeriodEntry>& periods) {
    periods.clear();
    const std::int64_t from = std::max<std::int64_t>(first, 0);
    const std::int64_t to = std::min<std::int64_t>(last, length - 1);
    if (from >= to) {
        return;
    }
    if (fastPaths) {
        findPeriodsBranchFree(samples, offset, static_cast<float>(level), from, to, base, periods);
    } else {
        findPeriodsPlain(samples, offset, static_cast<float>(level), from, to, base, periods);
    }
}

}  // namespace noctivox
