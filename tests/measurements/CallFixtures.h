#pragma once

#include <string>
#include <vector>

#include "measurements/CallMeasurements.h"

namespace noctivox::testing {

/// "Freq12", "X62": a key made of a prefix and a number.
inline std::string numberedKey(const char* prefix, std::size_t number) {
    std::string key = prefix;
    key += std::to_string(number);
    return key;
}

/// callData of a call whose contour is `contour`: "SFreq" = contour[0], "Freq1" ... "Freq<n>"
/// the inner values, "EFreq" the last one, with "Time<k>" beside each point.
inline FloatMap contourCallData(const std::vector<float>& contour, float sizeMs,
                                float startMs = 10.0f) {
    FloatMap data;
    data["Start"] = startMs;
    data["Size"] = sizeMs;
    data["SFreq"] = contour.front();
    data["EFreq"] = contour.back();
    for (std::size_t k = 1; k + 1 < contour.size(); ++k) {
        data[numberedKey("Freq", k)] = contour[k];
        data[numberedKey("Time", k)] = static_cast<float>(k) * 0.1f;
    }
    return data;
}

/// A call of the given contour whose duration covers exactly its inner points.
inline CallMeasurements contourCall(const std::vector<float>& contour, int callNumber = 1) {
    const float size = static_cast<float>(contour.size() - 2) * 0.1f;
    return CallMeasurements(contourCallData(contour, size), callNumber);
}

/// A falling sweep: `length` values starting at `startKHz`, `stepKHz` lower each 0.1 ms.
inline std::vector<float> linearSweep(float startKHz, float stepKHz, std::size_t length) {
    std::vector<float> contour(length);
    for (std::size_t i = 0; i < length; ++i) contour[i] = startKHz - stepKHz * i;
    return contour;
}

/// A hockey-stick call of 25 values: 8 steps falling 1 kHz each from 80 kHz, 10 flat steps at
/// 72 kHz, then 6 steps falling 1 kHz each to 66 kHz. It flattens sharply at point 8 (the knee)
/// and steepens sharply at point 18 (the end bend).
inline std::vector<float> kneeAndEndBendContour() {
    std::vector<float> contour{80.0f};
    for (int i = 0; i < 8; ++i) contour.push_back(contour.back() - 1.0f);
    for (int i = 0; i < 10; ++i) contour.push_back(contour.back());
    for (int i = 0; i < 6; ++i) contour.push_back(contour.back() - 1.0f);
    return contour;
}

}  // namespace noctivox::testing
