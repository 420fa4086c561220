/*
 * Condenses a list of call records into one map holding their count and the mean and median of
 * five measures. Each measure passes through the same lambda, which fills a shared buffer, sums it
 * and then sorts it. A name table links the summary keys to their texts in both directions.
 */
#include "measurements/CallStatistics.h"

#include <string_view>

#include "measurements/FloatOrder.h"

namespace noctivox {

namespace {

// Indexed by the enum's numeric value, so the texts must follow its declared order; the assertion
// below compares just the lengths and would not notice two swapped names.
constexpr std::string_view kKeyNames[] = {
    "callCount",       "durationAverage", "durationMedian", "bandwidthAverage",
    "bandwidthMedian", "sfreqAverage",    "sfreqMedian",    "efreqAverage",
    "efreqMedian",     "fmitteAverage",   "fmitteMedian",
};
static_assert(std::size(kKeyNames) == std::size(kAllCallMeasurementAverageKeys));

float valueOrZero(const FloatMap& callData, std::string_view key) {
    const auto it = callData.find(key);
    return it != callData.end() ? it->second : 0.0f;
}

}  // namespace

std::string_view toString(callMeasurementAverageKeys key) {
    return kKeyNames[static_cast<std::size_t>(key)];
}

std::optional<callMeasurementAverageKeys> callMeasurementAverageKeysFromString(
    std::string_view name) {
    for (const callMeasurementAverageKeys key : kAllCallMeasurementAverageKeys) {
        if (toString(key) == name)
            return key;
    }
    return std::nullopt;
}

std::optional<CallStatisticsMap> callStatistics(const std::vector<CallMeasurements>& calls) {
    // Without this return the means would divide by zero and the medians would read element 0 of
    // an empty column.
    if (calls.empty())
        return std::nullopt;
    const std::size_t count = calls.size();
    const auto countValue = static_cast<float>(count);

    // One column of per-call values: its mean (summed in list order in single precision) and
    // its median (the value at position count / 2 once sorted, the upper one of an even pair).
    std::vector<float> column(count);
    CallStatisticsMap summary;
    summary[callMeasurementAverageKeys::callCount] = countValue;
    // Each run overwrites the whole column, so the previous sort leaves no trace. Sizes 4, 2, 8, 6
    // give the mean 5 and, sorted to 2, 4, 6, 8, the median at index 2, which is 6. One NaN makes
    // the mean NaN, while the median stays a number as long as more than count / 2 values are
    // numbers.
    auto summarise = [&](callMeasurementAverageKeys average, callMeasurementAverageKeys median,
                         auto valueOf) {
        float sum = 0.0f;
        for (std::size_t i = 0; i < count; ++i) {
            column[i] = valueOf(calls[i]);
            sum += column[i];
        }
        summary[average] = sum / countValue;
        sortAscendingNanLast(column);
        summary[median] = column[count / 2];
    };
    using K = callMeasurementAverageKeys;
    summarise(K::durationAverage, K::durationMedian,
              [](const CallMeasurements& c) { return valueOrZero(c.callData, "Size"); });
    // The median is taken over the per-call differences, which can differ from sfreqMedian minus
    // efreqMedian. A call with "EFreq" 40 and no "SFreq" contributes -40.
    summarise(K::bandwidthAverage, K::bandwidthMedian, [](const CallMeasurements& c) {
        return valueOrZero(c.callData, "SFreq") - valueOrZero(c.callData, "EFreq");
    });
    summarise(K::sfreqAverage, K::sfreqMedian,
              [](const CallMeasurements& c) { return valueOrZero(c.callData, "SFreq"); });
    summarise(K::efreqAverage, K::efreqMedian,
              [](const CallMeasurements& c) { return valueOrZero(c.callData, "EFreq"); });
    // Comes from the stored shape value, not from `callData`, so it is as current as the last
    // `calculateCallShape()`.
    summarise(K::fmitteAverage, K::fmitteMedian,
              [](const CallMeasurements& c) { return c.middleFreq.value_or(0.0f); });
    return summary;
}

}  // namespace noctivox
