#include "callfinder/ContourMeasurement.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "callfinder/Contour.h"

namespace noctivox {

namespace {

// Calls shorter than this many samples between their first and last contour point are not
// measured.
constexpr std::int64_t kShortestMeasuredCall = 250;

std::string numberedKey(std::string_view stem, std::int64_t number) {
    std::string key(stem);
    key += std::to_string(number);
    return key;
}

// The line through the five contour points from `index`, or the last five up to `end`.
ContourLine fitAround(std::span<const float> zcTimeData, std::span<const double> zcFreqData,
                      std::int64_t index, std::int64_t end) {
    if (end >= index + 4) {
        return fitContourSegment(zcTimeData, zcFreqData, index, index + 4);
    }
    // Element 0 is the point count, not a contour point: a call of fewer than five points is
    // fitted over the points it has.
    return fitContourSegment(zcTimeData, zcFreqData, std::max<std::int64_t>(end - 4, 1), end);
}

}  // namespace

std::optional<MeasuredCall> measureCall(std::span<const float> zcTimeData,
                                        std::span<const double> zcFreqData,
                                        const CallSegment& segment,
                                        const MeasurementParameters& parameters,
                                        std::int64_t base) {
    const double zcwindowsize = parameters.zcwindowsize;
    if (segment.duration < kShortestMeasuredCall) {
        return std::nullopt;
    }
    const auto pointCount = static_cast<std::int64_t>(zcFreqData.size()) - 1;
    const std::int64_t sf = parameters.sampleFactor;
    const double tc = parameters.time_correct;
    const std::int64_t tenth = sf / 10;  // samples per 0.1 ms
    const std::int64_t twentieth = sf / 20;
    const std::int64_t s = segment.start;
    const std::int64_t end = segment.end;
    const float t0 = zcTimeData[s];
    // The contour times count from `base`, the measurements from the channel's first sample:
    // a contour time as a channel position, and a channel position as the contour's.
    const auto origin = static_cast<double>(base);
    const auto channelPosition = [origin](float time) {
        return origin + static_cast<double>(time);
    };
    const auto contourPosition = [origin](double position) { return position - origin; };

    // Collected in the order measured and sorted once at the end; a later value of a key
    // replaces an earlier one.
    std::vector<FloatMap::value_type> data;
    data.reserve(128);
    auto store = [&](std::string key, double value) {
        data.emplace_back(std::move(key), static_cast<float>(value));
    };

    // The first contour point sits at the centre of its period window.
    const double startSample = origin + (static_cast<double>(t0) - zcwindowsize * 0.5);
    const double startMs = tc * startSample;

    std::int64_t j = s + 1;
    const float tenthF = static_cast<float>(tenth);
    while (j < pointCount && !(zcTimeData[j] - t0 > tenthF)) {
        ++j;
    }
    const ContourLine head = fitContourSegment(zcTimeData, zcFreqData, s, std::min(j, pointCount));
    store("Startsample", startSample);
    store("Start", startMs);
    store("SFreq", head.at(contourPosition(startSample)));
    store("Freq1", head.at(contourPosition(startSample + static_cast<double>(tenth))));
    store("Time1", (startSample + static_cast<double>(tenth)) * tc - startMs);
    store("Freq2", head.at(contourPosition(startSample + static_cast<double>(2 * tenth))));
    store("Time2", (startSample + static_cast<double>(2 * tenth)) * tc - startMs);

    // One contour value every 0.1 ms, each from a five-point line around the scan index.
    std::int64_t u = s;
    double previousStep = startSample + static_cast<double>(2 * tenth);
    std::int64_t number = 2;
    const float endTime = zcTimeData[end];
    const double limit = channelPosition(endTime) + static_cast<double>(twentieth);
    double probe = (startMs + 0.2) * static_cast<double>(sf) + static_cast<double>(tenth);
    for (;;) {
        bool step = false;
        for (;;) {
            if (u >= end || zcTimeData[end] <= zcTimeData[u] || limit < probe) {
                break;
            }
            if (probe <= channelPosition(zcTimeData[u])) {
                step = true;
                break;
            }
            ++u;
            // Compared with the previous step position, not with the probe.
            if (channelPosition(zcTimeData[u]) >= previousStep) {
                step = true;
                break;
            }
        }
        if (!step) {
            break;
        }
        ++number;
        const double position =
            static_cast<double>(sf) * (static_cast<double>(number) * 0.1 + startMs);
        // Element 0 holds the point count, so the walk back stops at the first point.
        while (u > 1 && channelPosition(zcTimeData[u]) > position) {
            --u;
        }
        const ContourLine line = fitAround(zcTimeData, zcFreqData, u, end);
        store(numberedKey("Freq", number), line.at(contourPosition(position)));
        store(numberedKey("Time", number), tc * position - startMs);
        previousStep = position;
        probe = position + static_cast<double>(tenth);
    }

    const ContourLine tail = fitAround(zcTimeData, zcFreqData, u, end);
    const auto endFrequency = static_cast<float>(tail.at(contourPosition(probe)));
    data.emplace_back("EFreq", endFrequency);
    store("Size", tc * (probe - startSample));
    store("Sizesample", probe - startSample);

    // The last contour time is the centre of its window: when the probe stopped short of the
    // window's end, one more point is added and the end moves on by 0.1 ms.
    if (probe < channelPosition(endTime) + zcwindowsize * 0.5 - static_cast<double>(tenth)) {
        ++number;
        data.emplace_back(numberedKey("Freq", number), endFrequency);
        store(numberedKey("Time", number), tc * probe - startMs);
        probe = probe + static_cast<double>(tenth);
        const ContourLine last =
            fitContourSegment(zcTimeData, zcFreqData, std::max<std::int64_t>(end - 4, 1), end);
        store("EFreq", last.at(contourPosition(probe)));
        store("Size", tc * (probe - startSample));
        store("Sizesample", probe - startSample);
    }
    return MeasuredCall{FloatMap::fromEntries(std::move(data)), startSample, probe - startSample};
}

}  // namespace noctivox
