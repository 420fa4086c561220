#include "measurements/CallMeasurements.h"

#include <cmath>
#include <cstddef>
#include <string_view>
#include <utility>

#include "audio/MemoryReserve.h"
#include "measurements/ContourPoints.h"
#include "measurements/FloatMath.h"
#include "measurements/FloatOrder.h"
#include "measurements/NumberText.h"

namespace noctivox {

namespace {

using Series = std::vector<float>;

// Contours shorter than this have too few smoothed slopes to say anything about the shape.
constexpr std::size_t kMinimumContourLength = 4;

// The divisor of the degree conversion is this constant, not the float nearest to pi: the
// trained classifiers saw angles converted with it.
constexpr float kHalfTurn = 3.1415925f;

// The contour C of a dictionary read into `points`: "SFreq", the consecutive "Freq" points from
// 1, "EFreq". Absent without the start or end frequency (then there is no contour at all) or
// with fewer than 4 values.
std::optional<Series> contourOf(const ContourPoints& points) {
    if (!points.startFrequency() || !points.endFrequency())
        return std::nullopt;
    if (points.values().size() + 2 < kMinimumContourLength)
        return std::nullopt;
    Series contour;
    contour.reserve(points.values().size() + 2);
    contour.push_back(*points.startFrequency());
    contour.insert(contour.end(), points.values().begin(), points.values().end());
    contour.push_back(*points.endFrequency());
    return contour;
}

// One reader per thread: its buffers are reused from call to call.
ContourPoints& contourPointsOfThread() {
    thread_local ContourPoints points;
    return points;
}

std::optional<Series> contourOf(const FloatMap& callData) {
    ContourPoints& points = threadLocalOnReserve<contourPointsOfThread>();
    points.read(callData);
    return contourOf(points);
}

Series slopesOf(const Series& contour) {
    Series slopes(contour.size() - 1);
    for (std::size_t i = 0; i + 1 < contour.size(); ++i) slopes[i] = contour[i + 1] - contour[i];
    return slopes;
}

// Smoothed slope i: the mean of `CallMeasurements::stepSize` slopes from i on, summed from the
// left; `slope(k)` gives slope k.
template <typename Slope>
float smoothedSlopeAt(Slope slope, std::size_t i) {
    const auto divisor = static_cast<float>(CallMeasurements::stepSize);
    return (((slope(i) + slope(i + 1)) + slope(i + 2)) + slope(i + 3)) / divisor;
}

float smoothedSlopeAt(const Series& slopes, std::size_t i) {
    return smoothedSlopeAt([&slopes](std::size_t k) { return slopes[k]; }, i);
}

Series smoothedSlopesOf(const Series& slopes) {
    // A contour has at least 4 values, so there are at least 3 slopes and |S| = |D| - 3 >= 0.
    const std::size_t count = slopes.size() - (CallMeasurements::stepSize - 1);
    Series smoothed(count);
    for (std::size_t i = 0; i < count; ++i) smoothed[i] = smoothedSlopeAt(slopes, i);
    return smoothed;
}

// The smoothed slope at mid-call from the `count` smoothed slopes that `at` gives: the middle
// one for an odd count. For an even count the two values after the middle are averaged, not the
// pair around it; with 0 or 2 values that pair does not exist and the result is 0.
template <typename At>
float midSmoothedSlope(std::size_t count, At at) {
    if (count % 2 == 1)
        return at(count / 2);
    if (count / 2 + 1 >= count)
        return 0.0f;
    return (at(count / 2) + at(count / 2 + 1)) / 2.0f;
}

// Value at mid-series: the middle one for an odd count, the mean of the two around the middle
// for an even count.
float midValue(const Series& values) {
    const std::size_t count = values.size();
    if (count % 2 == 1)
        return values[count / 2];
    return (values[count / 2 - 1] + values[count / 2]) * 0.5f;
}

// Length of the longest stretch of smoothed slopes that pass `test`. A stretch that ends
// without beating the best so far is not reset: the next passing values add to it. The
// classifiers were trained on durations counted this way, so it must stay.
template <typename Test>
int longestStretch(const Series& smoothed, Test test) {
    int run = 0;
    int best = 0;
    for (const float value : smoothed) {
        if (test(value)) {
            ++run;
        } else if (run > best) {
            best = run;
            run = 0;
        }
    }
    return std::max(best, run);
}

// The bend angle in degrees between two smoothed slopes: the tangent of the angle between two
// lines in single precision, its arctangent correctly rounded (so that the angle does not depend
// on a platform's single-precision arctangent), the conversion to degrees in single precision.
float bendAngle(float before, float after) {
    const float tangent = (after - before) / (after * before + 1.0f);
    return correctlyRoundedAtan(tangent) * 180.0f / kHalfTurn;
}

// One sorting buffer per thread: its capacity is reused from call to call.
Series& sortingBufferOfThread() {
    thread_local Series sorted;
    return sorted;
}

}  // namespace

CallMeasurements::CallMeasurements(FloatMap callData, int callNumber, std::string species,
                                   float speciesProb, float meanFrequency,
                                   std::optional<FloatMap> identData)
    : callData(std::move(callData)),
      callNumber(callNumber),
      species(std::move(species)),
      speciesProb(speciesProb),
      meanFrequency(meanFrequency),
      identData(std::move(identData)) {
    calculateCallShape();
}

void CallMeasurements::calculateCallShape() {
    // The shape follows callData as it is now, not the cached series.
    const std::optional<Series> maybeContour = contourOf(callData);
    if (!maybeContour)
        return;
    const Series& contour = *maybeContour;
    const Series smoothed = smoothedSlopesOf(slopesOf(contour));
    const std::size_t contourLength = contour.size();

    // Angle k sits at contour point k + 4, between the smoothed slope before and after it.
    // Contours of fewer than 8 values have none.
    Series angles;
    if (smoothed.size() > 4) {
        angles.resize(smoothed.size() - 4);
        for (std::size_t k = 0; k < angles.size(); ++k) {
            angles[k] = bendAngle(smoothed[k], smoothed[k + 4]);
        }
    }
    const std::size_t angleCount = angles.size();

    // Knee: the strongest flattening in the first half of the angles; only a strictly greater
    // angle replaces the current one, so the earliest of equal maxima wins.
    float kneeAngle = -100000.0f;
    std::size_t kneeIndex = 0;
    if (angleCount > 0) {
        for (std::size_t k = 0; k <= angleCount / 2; ++k) {
            if (angles[k] > kneeAngle) {
                kneeAngle = angles[k];
                kneeIndex = k;
            }
        }
    }
    const auto kneeLimit = static_cast<std::size_t>(static_cast<double>(contourLength) * 0.75);
    if (kneeAngle > 0.0f && kneeIndex + 4 <= kneeLimit) {
        kneeFreq = contour[kneeIndex + 4];
        kneePos = static_cast<float>(kneeIndex + 4);
        kneeAlpha = kneeAngle;
        kneeR = (smoothed[kneeIndex] + smoothed[kneeIndex + 4]) * 0.5f;
    } else {
        kneeFreq = contour.front();
        kneePos = 0.0f;
        kneeAlpha = 0.0f;
        kneeR = 0.0f;
    }

    // End bend: the strongest steepening after the knee (or after the middle of the angles).
    const std::size_t searchStart =
        kneePos != 0.0f ? kneeIndex
                        : static_cast<std::size_t>(static_cast<double>(angleCount) * 0.5);
    const bool rangeEmpty = searchStart >= angleCount;
    float endAngle = 10000.0f;
    std::size_t endIndex = searchStart;
    if (!rangeEmpty) {
        for (std::size_t k = searchStart; k < angleCount; ++k) {
            if (angles[k] < endAngle) {
                endAngle = angles[k];
                endIndex = k;
            }
        }
    }
    const auto endLimit = static_cast<std::size_t>(static_cast<double>(contourLength) * 0.5);
    if (!rangeEmpty && endAngle < 0.0f && endIndex + 4 >= endLimit) {
        myoFreq = contour[endIndex + 4];
        myoPos = static_cast<float>(endIndex + 4);
        myoAlpha = endAngle;
        myoR = (smoothed[endIndex] + smoothed[endIndex + 4]) * 0.5f;
    } else {
        myoFreq = contour.back();
        myoPos = static_cast<float>(contourLength);
        myoAlpha = endAngle;
        myoR = smoothed.empty() ? 0.0f : smoothed.back();
    }

    middleFreq = midValue(contour);
    Series sorted = contour;
    sortAscendingNanLast(sorted);
    medianFreq = midValue(sorted);

    // 0.1 kHz per 0.1 ms step is 1 kHz/ms; the stretch durations get the 3 steps that the
    // smoothing window spans added back.
    const int flatSteps = longestStretch(smoothed, [](float v) { return std::fabs(v) < 0.1f; });
    const int steepSteps = longestStretch(smoothed, [](float v) { return std::fabs(v) > 0.1f; });
    dqcf = static_cast<float>(flatSteps + 3) * 0.1f;
    dfm = static_cast<float>(steepSteps + 3) * 0.1f;
}

const std::optional<std::vector<float>>& CallMeasurements::measurements() {
    if (!measurementsCache_)
        measurementsCache_ = contourOf(callData);
    return *measurementsCache_;
}

const std::optional<std::vector<float>>& CallMeasurements::measurements(
    const ContourPoints& points) {
    if (!measurementsCache_)
        measurementsCache_ = contourOf(points);
    return *measurementsCache_;
}

const std::optional<std::vector<float>>& CallMeasurements::steigungen() {
    if (!steigungenCache_) {
        const auto& contour = measurements();
        steigungenCache_ = contour ? std::optional<Series>(slopesOf(*contour)) : std::nullopt;
    }
    return *steigungenCache_;
}

const std::optional<std::vector<float>>& CallMeasurements::steigungsMittel() {
    if (!steigungsMittelCache_) {
        const auto& slopes = steigungen();
        steigungsMittelCache_ =
            slopes ? std::optional<Series>(smoothedSlopesOf(*slopes)) : std::nullopt;
    }
    return *steigungsMittelCache_;
}

float CallMeasurements::avgSteig() {
    if (!avgSteigCache_) {
        const auto& slopes = steigungen();
        float mean = 0.0f;
        if (slopes) {
            float sum = 0.0f;
            for (const float slope : *slopes) sum += slope;
            mean = sum / static_cast<float>(slopes->size());
        }
        avgSteigCache_ = mean;
    }
    return *avgSteigCache_;
}

float CallMeasurements::medSteig() {
    if (!medSteigCache_) {
        const auto& slopes = steigungen();
        float median = 0.0f;
        if (slopes) {
            Series& sorted = threadLocalOnReserve<sortingBufferOfThread>();
            sorted.assign(slopes->begin(), slopes->end());
            sortAscendingNanLast(sorted);
            median = midValue(sorted);
        }
        medSteigCache_ = median;
    }
    return *medSteigCache_;
}

std::optional<float> CallMeasurements::Fmidf() {
    if (!fmidfCache_) {
        const auto& contour = measurements();
        std::optional<float> mid;
        if (contour) {
            // A NaN never replaces the running extreme (and stays there if it comes first).
            float lowest = contour->front();
            float highest = contour->front();
            for (const float value : *contour) {
                if (value < lowest)
                    lowest = value;
                if (value > highest)
                    highest = value;
            }
            mid = (highest - lowest) * 0.5f + lowest;
        }
        fmidfCache_ = mid;
    }
    return *fmidfCache_;
}

std::optional<float> CallMeasurements::tmidf() {
    if (!tmidfCache_) {
        const std::optional<float> mid = Fmidf();
        std::optional<float> time;
        if (mid) {
            const Series& contour = *measurements();
            const float f = *mid;
            // A falling call reaches the mid frequency from above, a rising one from below.
            const bool falling = f < contour.front();
            for (std::size_t i = 0; i < contour.size(); ++i) {
                if (falling ? contour[i] <= f : contour[i] >= f) {
                    time = static_cast<float>(i) * 0.1f;
                    break;
                }
            }
        }
        tmidfCache_ = time;
    }
    return *tmidfCache_;
}

float CallMeasurements::midSteig() const {
    // The smoothed slopes as the cached accessor would give them: from the first filled cache
    // along the chain contour -> slopes -> smoothed slopes, else from callData. Only the one or
    // two values at mid-series are needed, so no series is built for them.
    if (steigungsMittelCache_) {
        if (!*steigungsMittelCache_)
            return 0.0f;
        const Series& smoothed = **steigungsMittelCache_;
        return midSmoothedSlope(smoothed.size(), [&](std::size_t i) { return smoothed[i]; });
    }
    if (steigungenCache_) {
        if (!*steigungenCache_)
            return 0.0f;
        const Series& slopes = **steigungenCache_;
        return midSmoothedSlope(slopes.size() - (stepSize - 1),
                                [&](std::size_t i) { return smoothedSlopeAt(slopes, i); });
    }
    std::optional<Series> read;
    if (!measurementsCache_)
        read = contourOf(callData);
    const std::optional<Series>& contour = measurementsCache_ ? *measurementsCache_ : read;
    if (!contour)
        return 0.0f;
    const Series& c = *contour;
    const auto slope = [&c](std::size_t k) { return c[k + 1] - c[k]; };
    return midSmoothedSlope(c.size() - stepSize,
                            [&](std::size_t i) { return smoothedSlopeAt(slope, i); });
}

std::string CallMeasurements::description() const {
    auto valueText = [this](std::string_view key) {
        const auto it = callData.find(key);
        return positionalDecimal(it != callData.end() ? it->second : std::nanf(""));
    };
    return "Call Number: " + std::to_string(callNumber) +
           " with start and dur: " + valueText("Start") + " " + valueText("Size") + " \n";
}

bool CallMeasurements::operator==(const CallMeasurements& other) const {
    if (callNumber != other.callNumber)
        return false;
    const auto mine = callData.find(std::string_view("Start"));
    const auto theirs = other.callData.find(std::string_view("Start"));
    if (mine == callData.end() || theirs == other.callData.end()) {
        return mine == callData.end() && theirs == other.callData.end();
    }
    return mine->second == theirs->second;
}

}  // namespace noctivox
