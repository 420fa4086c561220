#pragma once

#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "measurements/CallMeasurements.h"

namespace noctivox {

/// The entries of a recording's call summary; each case's text value is its own name.
enum class callMeasurementAverageKeys {
    callCount,
    durationAverage,
    durationMedian,
    bandwidthAverage,
    bandwidthMedian,
    sfreqAverage,
    sfreqMedian,
    efreqAverage,
    efreqMedian,
    fmitteAverage,
    fmitteMedian,
};

/// Every case, in declared order.
inline constexpr callMeasurementAverageKeys kAllCallMeasurementAverageKeys[] = {
    callMeasurementAverageKeys::callCount,       callMeasurementAverageKeys::durationAverage,
    callMeasurementAverageKeys::durationMedian,  callMeasurementAverageKeys::bandwidthAverage,
    callMeasurementAverageKeys::bandwidthMedian, callMeasurementAverageKeys::sfreqAverage,
    callMeasurementAverageKeys::sfreqMedian,     callMeasurementAverageKeys::efreqAverage,
    callMeasurementAverageKeys::efreqMedian,     callMeasurementAverageKeys::fmitteAverage,
    callMeasurementAverageKeys::fmitteMedian,
};

/// The case's name ("durationMedian").
std::string_view toString(callMeasurementAverageKeys key);
/// The case with that exact name, or nothing.
std::optional<callMeasurementAverageKeys> callMeasurementAverageKeysFromString(
    std::string_view name);

/// Counts, means and medians of a list of calls (durations in ms, frequencies in kHz).
using CallStatisticsMap = std::map<callMeasurementAverageKeys, float>;

/// Summarises `calls` (does not change them); nothing for an empty list. A missing key or an
/// absent `middleFreq` counts as 0 for that call. Medians take the value at position
/// count / 2 of the sorted values (the upper middle for an even count).
std::optional<CallStatisticsMap> callStatistics(const std::vector<CallMeasurements>& calls);

}  // namespace noctivox
