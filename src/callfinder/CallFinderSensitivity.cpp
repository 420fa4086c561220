/*
 * Turns a sensitivity setting into a detection level, either from fixed values or by measuring a
 * channel's noise. A number parsed from text is mapped to a level, and the automatic setting comes
 * out as a negative marker that must be exchanged for the measured level before samples are
 * compared with it. The functions share no state.
 */
#include "callfinder/CallFinderSensitivity.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace noctivox {

double thresholdForSensitivity(std::int64_t sensitivity) {
    switch (sensitivity) {
        case 0:
            return 0.0625;
        case 2:
            return 0.00390625;
        case kSensitivityAuto:
            return kDerivedThreshold;
        default:
            return 0.015625;
    }
}

std::optional<std::int64_t> parseSensitivity(std::string_view text) {
    if (text == "auto")
        return kSensitivityAuto;
    // The length test comes first, so empty text is never indexed and "12" is refused instead of
    // being read as 1.
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '3')
        return text[0] - '0';
    return std::nullopt;
}

namespace {

// Root mean square about the window's own mean, so that a DC offset does not count as noise.
// Both sums are 64-bit so the result does not depend on the window length's rounding.
double windowDeviation(std::span<const float> window) {
    double sum = 0.0;
    double sumOfSquares = 0.0;
    for (const float sample : window) {
        const double x = sample;
        sum += x;
        sumOfSquares += x * x;
    }
    const double n = static_cast<double>(window.size());
    const double mean = sum / n;
    // Rounding can leave a tiny negative variance for a constant window.
    return std::sqrt(std::max(0.0, sumOfSquares / n - mean * mean));
}

}  // namespace

double autoThreshold(std::span<const float> channel, std::int64_t samplesPerMs,
                     const AutoThresholdRule& rule) {
    const auto length = static_cast<std::int64_t>(channel.size());
    // At least one sample, because a zero step would keep the loop below from ending; only an
    // empty channel brings the window down to 0, and that skips the loop.
    std::int64_t window =
        std::max<std::int64_t>(1, std::llround(rule.windowMs * static_cast<double>(samplesPerMs)));
    if (window > length)
        window = length;

    std::vector<double> deviations;
    if (window > 0) {
        deviations.reserve(static_cast<std::size_t>(length / window));
        for (std::int64_t first = 0; first + window <= length; first += window) {
            const double deviation = windowDeviation(
                channel.subspan(static_cast<std::size_t>(first), static_cast<std::size_t>(window)));
            if (deviation > 0.0)
                deviations.push_back(deviation);
        }
    }
    if (deviations.empty())
        return kAutoThresholdLowest;

    // Five values at percentile 0.75 give rank 3, the fourth smallest; four give 2.25, floored to
    // index 2. Only that position must be in order, so a full sort is not needed.
    const double rank =
        std::clamp(rule.percentile, 0.0, 1.0) * static_cast<double>(deviations.size() - 1);
    const auto index = static_cast<std::size_t>(std::floor(rank));
    std::nth_element(deviations.begin(), deviations.begin() + static_cast<std::ptrdiff_t>(index),
                     deviations.end());
    const double level = rule.factor * deviations[index];
    return std::clamp(level, kAutoThresholdLowest, kAutoThresholdHighest);
}

}  // namespace noctivox
