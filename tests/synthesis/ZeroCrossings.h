#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace noctivox::synthesis::test {

/// One period of a tonal signal, measured between two rising zero crossings.
struct Period {
    double midSeconds = 0.0;
    double frequencyKHz = 0.0;
};

/// The periods of `samples` (at `rateHz`) between the sample indices `first` and `last`, from
/// rising zero crossings located by linear interpolation: the frequency a zero-crossing call
/// finder sees.
template <typename Sample>
std::vector<Period> periods(const std::vector<Sample>& samples, double rateHz, long first,
                            long last) {
    std::vector<Period> result;
    first = std::max(first, 0L);
    last = std::min(last, static_cast<long>(samples.size()) - 1);
    double previous = -1.0;
    for (long k = first; k < last; ++k) {
        const double x0 = static_cast<double>(samples[k]);
        const double x1 = static_cast<double>(samples[k + 1]);
        if (!(x0 <= 0.0 && x1 > 0.0))
            continue;
        const double crossing = (static_cast<double>(k) + x0 / (x0 - x1)) / rateHz;
        if (previous >= 0.0) {
            result.push_back({0.5 * (previous + crossing), 1.0 / (crossing - previous) / 1000.0});
        }
        previous = crossing;
    }
    return result;
}

/// The mean frequency of the periods whose middle lies within `halfWindowSeconds` of
/// `timeSeconds` (their count over their total length, so that alternately long and short
/// periods, as a subharmonic makes them, average out); NaN when there are fewer than
/// `minimumCount`.
inline double frequencyNear(const std::vector<Period>& all, double timeSeconds,
                            double halfWindowSeconds, std::size_t minimumCount = 3) {
    std::size_t count = 0;
    double totalSeconds = 0.0;
    for (const Period& period : all) {
        if (std::abs(period.midSeconds - timeSeconds) <= halfWindowSeconds) {
            ++count;
            totalSeconds += 1.0 / (period.frequencyKHz * 1000.0);
        }
    }
    if (count < minimumCount)
        return std::nan("");
    return static_cast<double>(count) / totalSeconds / 1000.0;
}

}  // namespace noctivox::synthesis::test
