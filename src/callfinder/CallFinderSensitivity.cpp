#include "callfinder/CallFinderSensitivity.h"

#include <algorithm>
#include <cmath>
#include <utility>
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

// Longest stretch a bat's calls keep loud: a horseshoe bat's constant-frequency call with its
// echo. A sound that stays loud for longer (a steady electronic tone, a buzzing insect) is no
// call, and the upper quartile is left to keep the level above it.
constexpr double kLongestCallBurstMs = 100.0;

// True when no run of windows of `inOrder` above `level` is longer than `longestRun` windows.
bool loudInBursts(const std::vector<double>& inOrder, double level, double longestRun) {
    double run = 0.0;
    for (const double deviation : inOrder) {
        run = deviation > level ? run + 1.0 : 0.0;
        if (run > longestRun)
            return false;
    }
    return true;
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
    return autoThresholdOfWindows(std::move(deviations), rule);
}

double autoThresholdOfWindows(std::vector<double> deviations, const AutoThresholdRule& rule) {
    if (deviations.empty())
        return rule.lowestLevel;

    const double rank =
        std::clamp(rule.percentile, 0.0, 1.0) * static_cast<double>(deviations.size() - 1);
    const auto index = static_cast<std::size_t>(std::floor(rank));
    // The windows in time order, for the cap on the spread below.
    std::vector<double> inOrder;
    if (rule.quartileSpread > 0.0)
        inOrder = deviations;
    std::nth_element(deviations.begin(), deviations.begin() + static_cast<std::ptrdiff_t>(index),
                     deviations.end());
    double noiseFloor = deviations[index];
    const auto lower =
        static_cast<std::size_t>(std::floor(0.25 * static_cast<double>(deviations.size() - 1)));
    if (rule.quartileSpread > 0.0 && lower < index) {
        // Everything before `index` is at most the floor, so the lower quartile lies among them.
        std::nth_element(deviations.begin(),
                         deviations.begin() + static_cast<std::ptrdiff_t>(lower),
                         deviations.begin() + static_cast<std::ptrdiff_t>(index));
        const double capped = rule.quartileSpread * deviations[lower];
        if (capped < noiseFloor &&
            loudInBursts(inOrder, capped, kLongestCallBurstMs / rule.windowMs))
            noiseFloor = capped;
    }
    const double level = rule.factor * noiseFloor;
    return std::clamp(level, rule.lowestLevel, kAutoThresholdHighest);
}

}  // namespace noctivox
