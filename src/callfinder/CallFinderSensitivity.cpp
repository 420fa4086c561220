#include "callfinder/CallFinderSensitivity.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace noctivox {

CallFinderSensitivity sensitivityFromStored(std::int64_t stored) {
    switch (stored) {
        case 0:
            return CallFinderSensitivity::Low;
        case 2:
            return CallFinderSensitivity::High;
        case 3:
            return CallFinderSensitivity::Auto;
        default:
            return CallFinderSensitivity::Middle;
    }
}

DetectionLevel detectionLevelFor(CallFinderSensitivity sensitivity) {
    switch (sensitivity) {
        case CallFinderSensitivity::Low:
            return DetectionLevel::fixed(0.0625);
        case CallFinderSensitivity::High:
            return DetectionLevel::fixed(0.00390625);
        case CallFinderSensitivity::Auto:
            return DetectionLevel::derived();
        case CallFinderSensitivity::Middle:
            break;
    }
    return DetectionLevel::fixed(0.015625);
}

std::optional<CallFinderSensitivity> parseSensitivity(std::string_view text) {
    if (text == "auto")
        return CallFinderSensitivity::Auto;
    if (text.size() == 1 && text[0] >= '0' && text[0] <= '3')
        return sensitivityFromStored(text[0] - '0');
    return std::nullopt;
}

namespace {

// Root mean square about the window's own mean, so that a DC offset does not count as noise.
// The sums are 64-bit, in four interleaved parts added at the end, so that the additions do not
// wait on each other (a recording is read several times over by "Auto").
double windowDeviation(std::span<const float> window) {
    double sum[4] = {0.0, 0.0, 0.0, 0.0};
    double sumOfSquares[4] = {0.0, 0.0, 0.0, 0.0};
    std::size_t i = 0;
    for (; i + 4 <= window.size(); i += 4) {
        for (std::size_t k = 0; k < 4; ++k) {
            const double x = window[i + k];
            sum[k] += x;
            sumOfSquares[k] += x * x;
        }
    }
    for (; i < window.size(); ++i) {
        const double x = window[i];
        sum[0] += x;
        sumOfSquares[0] += x * x;
    }
    const double n = static_cast<double>(window.size());
    const double mean = ((sum[0] + sum[1]) + (sum[2] + sum[3])) / n;
    const double meanSquare =
        ((sumOfSquares[0] + sumOfSquares[1]) + (sumOfSquares[2] + sumOfSquares[3])) / n;
    // Rounding can leave a tiny negative variance for a constant window.
    return std::sqrt(std::max(0.0, meanSquare - mean * mean));
}

}  // namespace

double autoThreshold(std::span<const float> channel, std::int64_t samplesPerMs,
                     const AutoThresholdRule& rule) {
    const auto length = static_cast<std::int64_t>(channel.size());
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
        return rule.lowestLevel;

    const double rank =
        std::clamp(rule.percentile, 0.0, 1.0) * static_cast<double>(deviations.size() - 1);
    const auto index = static_cast<std::size_t>(std::floor(rank));
    std::nth_element(deviations.begin(), deviations.begin() + static_cast<std::ptrdiff_t>(index),
                     deviations.end());
    const double level = rule.factor * deviations[index];
    return std::clamp(level, rule.lowestLevel, kAutoThresholdHighest);
}

}  // namespace noctivox
