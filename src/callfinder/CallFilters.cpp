/*
 * Thins a time-ordered list of calls in place and annotates the ones that stay. The length filter
 * runs first, so a call it drops can't hold back a later one in the interval filter, which
 * compares each call with calls already kept. Numbers, intervals and call shapes are then set on
 * what is left, and the quality filter measures those calls against their own typical duration and
 * closes the gaps in the numbering. All measurements are read by key from each call's `callData`.
 */
#include "callfinder/CallFilters.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>

#include "measurements/CallStatistics.h"

namespace noctivox {

namespace {

// A missing key reads as 0, so a call without "Size" counts as 0 ms long and falls to any positive
// minimum length.
float valueOf(const CallMeasurements& call, std::string_view key) {
    const auto found = call.callData.find(key);
    return found == call.callData.end() ? 0.0f : found->second;
}

// Starts inverted, so the first value sets both ends. A call without a usable frequency keeps the
// inverted range, which nearInFrequency finds near nothing.
struct FrequencyRange {
    double low = std::numeric_limits<double>::infinity();
    double high = -std::numeric_limits<double>::infinity();
};

FrequencyRange frequencyRange(const CallMeasurements& call) {
    FrequencyRange range;
    for (const auto& [key, value] : call.callData) {
        // "Freq" must be followed by something: "Freq1" counts, plain "Freq" does not.
        const bool frequency =
            key == "SFreq" || key == "EFreq" || (key.size() > 4 && key.compare(0, 4, "Freq") == 0);
        // A single infinite value would stretch the range until it neighboured every other band.
        if (frequency && std::isfinite(value)) {
            range.low = std::min(range.low, static_cast<double>(value));
            range.high = std::max(range.high, static_cast<double>(value));
        }
    }
    return range;
}

// True when the ranges overlap or the gap between them is at most the neighbour distance. With 12
// kHz, 40–50 and 60–70 are near (60 ≤ 62), while 40–50 and 63–70 are not.
bool nearInFrequency(const FrequencyRange& a, const FrequencyRange& b) {
    return a.low <= b.high + kIntervalNeighbourKHz && b.low <= a.high + kIntervalNeighbourKHz;
}

}  // namespace

void filterCalls(std::vector<CallMeasurements>& dataArray, const CallFilterParameters& parameters,
                 std::int64_t mincalldist) {
    // Length filter.
    const auto shortest = static_cast<float>(parameters.mincalllength);
    const bool byLength = parameters.filterByLength;
    const auto lengthMinimum = static_cast<float>(parameters.lengthMinimumMs);
    const auto lengthMaximum = static_cast<float>(parameters.lengthMaximumMs);
    std::erase_if(dataArray, [&](const CallMeasurements& call) {
        const float size = valueOf(call, "Size");
        if (size < shortest) {
            return true;
        }
        // Written as a negation so that a size that is not a number fails it too.
        return byLength && !(lengthMinimum < size && size < lengthMaximum);
    });

    if (dataArray.empty()) {
        return;
    }
    if (dataArray.size() == 1) {
        dataArray.front().callNumber = 1;
        return;
    }

    // Interval filter: a call starting too soon after the end of the last kept one is an echo
    // or a fragment of it.
    {
        const bool adaptive = parameters.adaptiveIntervals;
        const double factor = parameters.adaptiveFactor;
        const auto factorF = static_cast<float>(factor);
        const auto fixedDistance = static_cast<float>(mincalldist);
        std::vector<CallMeasurements> kept;
        kept.reserve(dataArray.size());
        if (parameters.intervalsByFrequency) {
            // Each kept call holds back only the calls near its own frequencies.
            std::vector<FrequencyRange> ranges;
            ranges.reserve(dataArray.size());
            float longest = 0.0f;
            for (CallMeasurements& call : dataArray) {
                const FrequencyRange range = frequencyRange(call);
                // This looks at the latest kept call whatever its frequencies. With a fixed
                // distance of 25000, a call starting 10000 samples after that one's end is dropped
                // unless the predicate accepts it; an accepted call must still pass the neighbour
                // search below.
                if (!kept.empty() && parameters.keepsCrowdedCall) {
                    const CallMeasurements& latest = kept.back();
                    const float latestEnd =
                        valueOf(latest, "Startsample") + valueOf(latest, "Sizesample");
                    const float required =
                        adaptive ? factorF * valueOf(latest, "Sizesample") : fixedDistance;
                    if (required > valueOf(call, "Startsample") - latestEnd &&
                        !parameters.keepsCrowdedCall(call))
                        continue;
                }
                // A kept call starting more than `reach` before this one (the longest call so
                // far and its gap) cannot hold it back, nor can any before it: the search for
                // the last neighbour in frequency stops there.
                const float start = valueOf(call, "Startsample");
                // Upper bound on how long after its start a kept call can hold others back: its
                // length plus its gap. With a longest call of 2000 samples and a factor of 5, that
                // is 12000 samples.
                const float reach = adaptive ? (1.0f + factorF) * longest : longest + fixedDistance;
                std::size_t k = kept.size();
                while (k > 0 && !nearInFrequency(range, ranges[k - 1]) &&
                       !(valueOf(kept[k - 1], "Startsample") + reach < start))
                    --k;
                // The search may also have ended at the reach limit, on a call of another band, so
                // nearness is tested again.
                if (k > 0 && nearInFrequency(range, ranges[k - 1])) {
                    const CallMeasurements& earlier = kept[k - 1];
                    const float lastEnd =
                        valueOf(earlier, "Startsample") + valueOf(earlier, "Sizesample");
                    const float required =
                        adaptive ? factorF * valueOf(earlier, "Sizesample") : fixedDistance;
                    if (required > start - lastEnd)
                        continue;
                }
                // `ranges[i]` must describe `kept[i]`, so both grow together, and the length is
                // read before the call is moved away.
                longest = std::max(longest, valueOf(call, "Sizesample"));
                ranges.push_back(range);
                kept.push_back(std::move(call));
            }
        } else {
            // At least two calls are left here, so there is a first one, and it is kept
            // unconditionally.
            kept.push_back(std::move(dataArray.front()));
            float lastEnd =
                valueOf(kept.back(), "Startsample") + valueOf(kept.back(), "Sizesample");
            float distance = factorF * valueOf(kept.back(), "Sizesample");
            for (std::size_t i = 1; i < dataArray.size(); ++i) {
                CallMeasurements& call = dataArray[i];
                const float start = valueOf(call, "Startsample");
                const float length = valueOf(call, "Sizesample");
                const float required = adaptive ? distance : fixedDistance;
                // A dropped call leaves `lastEnd` alone and so holds nothing back. With a distance
                // of 25000 and a kept call ending at 10000, a call at 30000 is dropped, but one at
                // 36000 stays, its gap being 26000. A gap equal to the distance is enough.
                if (required > start - lastEnd) {
                    continue;
                }
                lastEnd = start + length;
                distance = factorF * length;
                kept.push_back(std::move(call));
            }
        }
        dataArray = std::move(kept);
    }

    // Numbering and intervals. "Startsample" is already counted from the channel's first
    // sample (the search sees the channel alone), so no channel correction is needed here.
    for (std::size_t i = 0; i < dataArray.size(); ++i) {
        CallMeasurements& call = dataArray[i];
        call.callNumber = static_cast<int>(i + 1);
        float interval = 0.0f;
        if (i > 0) {
            const float previousStart = valueOf(dataArray[i - 1], "Start");
            // After a negative start the interval stays 0.
            if (!(previousStart < 0.0f)) {
                interval = valueOf(call, "Start") - previousStart;
            }
        }
        // Replaces an "IPI" the call may already carry.
        call.callData.insert_or_assign("IPI", interval);
        call.calculateCallShape();
    }

    // Quality filter: calls far from the recording's typical duration are dropped.
    if (dataArray.size() > 2 && parameters.qualityFilter) {
        const std::optional<CallStatisticsMap> summary = callStatistics(dataArray);
        const auto which = parameters.qualityByMedian ? callMeasurementAverageKeys::durationMedian
                                                      : callMeasurementAverageKeys::durationAverage;
        if (summary && summary->contains(which)) {
            const float reference = summary->at(which);
            // These limits serve every bandwidth other than 1 and 2. For a reference of 8 ms they
            // keep 6 to 10 ms; bandwidth 1 keeps 5 to 11 ms and bandwidth 2 keeps 4 to 16 ms, ends
            // included.
            float lower = 0.75f;
            float upper = 1.25f;
            switch (parameters.qualityBandwidth) {
                case 1:
                    lower = 0.625f;
                    upper = 1.375f;
                    break;
                case 2:
                    lower = 0.5f;
                    upper = 2.0f;
                    break;
                default:
                    break;
            }
            std::vector<CallMeasurements> kept;
            kept.reserve(dataArray.size());
            int removed = 0;
            for (CallMeasurements& call : dataArray) {
                const float size = valueOf(call, "Size");
                if (size > upper * reference || lower * reference > size) {
                    ++removed;
                    continue;
                }
                // Moves the number down by the calls dropped so far: of 1, 2, 3, 4 without the
                // second, 3 becomes 2 and 4 becomes 3.
                call.callNumber -= removed;
                kept.push_back(std::move(call));
            }
            dataArray = std::move(kept);
        }
    }
}

}  // namespace noctivox
