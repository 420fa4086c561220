#include "measurements/CallCSVExporter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

#include "audio/MemoryReserve.h"
#include "measurements/ContourPoints.h"
#include "measurements/ParameterTable.h"

namespace noctivox {

namespace {

// Bands of the frequency profile: 0 collects everything below 1 kHz, from 151 kHz up and
// every non-finite value; 1 ... 150 are the 1-kHz bands.
constexpr int kBandCount = 152;
constexpr int kHighestBand = 150;
// Every 0.1 ms between two contour points is sampled at ten points, one per 0.01 ms.
constexpr int kPointsPerStep = 10;

// The band of floor(x): floor(x) lies in 1 ... 150 exactly when 1 <= x < 151, and there
// truncation equals the floor. Testing the range first spares a floor call per profile point
// and keeps NaN (which fails every comparison) and infinities in band 0.
int bandOf(double frequencyKHz) {
    if (!(frequencyKHz >= 1.0 && frequencyKHz < kHighestBand + 1.0))
        return 0;
    return static_cast<int>(frequencyKHz);
}

// The contour of a call as the parameter derivation sees it: P[0] = "SFreq",
// P[k] = F(k) for k = 1 ... n, P[n + 1] = "EFreq", with n the last contour index.
struct ParameterContour {
    int n = 0;
    float sizeMs = 0.0f;
    float startKHz = 0.0f;
    float endKHz = 0.0f;
    const ContourPoints* points = nullptr;

    float F(int k) const { return points->at(k); }
    float P(int k) const { return k == 0 ? startKHz : k == n + 1 ? endKHz : points->at(k); }
};

// Reads the contour and computes n. Without "SFreq", "EFreq" or a finite "Size", or with a gap
// in F(1) ... F(n), n is 0.
ParameterContour readParameterContour(const FloatMap& callData, ContourPoints& points) {
    ParameterContour contour;
    points.read(callData);
    if (!points.sizeMs() || !points.startFrequency() || !points.endFrequency())
        return contour;
    contour.points = &points;
    contour.sizeMs = *points.sizeMs();
    contour.startKHz = *points.startFrequency();
    contour.endKHz = *points.endFrequency();
    contour.n = points.lastIndex(contour.sizeMs);
    return contour;
}

FrequencyPeak profileOf(const ParameterContour& contour, std::array<double, 152>& klassenAvg) {
    if (contour.n == 0)
        return {};
    std::array<int, kBandCount> counts{};
    klassenAvg.fill(0.0);

    // Neighbouring points nearly always share a band: counting runs in a register instead of
    // incrementing the histogram point by point keeps the loop free of store-to-load stalls.
    int runBand = 0;
    int runLength = 0;
    auto count = [&](int band, int times) {
        if (band == runBand) {
            runLength += times;
            return;
        }
        counts[static_cast<std::size_t>(runBand)] += runLength;
        runBand = band;
        runLength = times;
    };
    // Ten counts for the interval from P[v] to P[v + 1]: P[v] itself and nine points between,
    // interpolated in double precision from the single-precision difference.
    auto countInterval = [&](int v) {
        const float near = contour.P(v);
        const float difference = near - contour.P(v + 1);
        const double step = static_cast<double>(difference) / kPointsPerStep;
        auto point = [&](int j) { return static_cast<double>(near) - step * j; };
        // Rounding keeps the points in order, so when the first and the last lie in the same
        // 1-kHz band, all nine do. Band 0 is no such band: it lies on both sides of the others
        // (and holds NaN).
        const int first = bandOf(point(1));
        if (first != 0 && first == bandOf(point(kPointsPerStep - 1))) {
            count(first, kPointsPerStep - 1);
            return;
        }
        for (int j = 1; j < kPointsPerStep; ++j) count(bandOf(point(j)), 1);
    };
    count(bandOf(contour.P(0)), 1);
    for (int v = contour.n; v >= 1; --v) {
        count(bandOf(contour.P(v)), 1);
        countInterval(v);
    }
    countInterval(0);
    counts[static_cast<std::size_t>(runBand)] += runLength;

    for (std::size_t i = 10; i <= 149; ++i) {
        klassenAvg[i] = (counts[i - 1] + 2 * counts[i] + counts[i + 1]) * 0.25;
    }

    // The lowest band of equal maxima wins: only a strictly greater value replaces.
    FrequencyPeak peak;
    double highest = 0.0;
    for (std::size_t i = 10; i <= kHighestBand; ++i) {
        if (klassenAvg[i] > highest) {
            highest = klassenAvg[i];
            peak.index = static_cast<int>(i);
        }
    }
    peak.height = static_cast<float>(highest);
    return peak;
}

// Small fixed buffers would not do: n follows the call's duration.
struct FlattestBuffers {
    std::vector<float> slope;
    std::vector<float> mean;
    std::vector<float> time;
};

FlattestBuffers& flattestBuffersOfThread() {
    thread_local FlattestBuffers buffers;
    return buffers;
}

// The flattest stretch of three contour steps, and in it the flattest step. Needs at least one
// window of three steps (n >= 4); otherwise all three values are 0.
FlattestSection flattestOf(const ParameterContour& contour) {
    const int n = contour.n;
    if (n < 4)
        return {};
    const float size = contour.sizeMs;
    const auto stepCount = static_cast<std::size_t>(n - 1);
    FlattestBuffers& buffers = threadLocalOnReserve<flattestBuffersOfThread>();
    std::vector<float>& slope = buffers.slope;
    std::vector<float>& mean = buffers.mean;
    std::vector<float>& time = buffers.time;
    slope.resize(stepCount);
    mean.resize(stepCount);
    time.resize(stepCount);

    slope[0] = (contour.startKHz - contour.F(1)) / 0.1f;
    mean[0] = (contour.startKHz + contour.F(1)) * 0.5f;
    time[0] = -(size - 0.1f);
    for (int i = 1; i <= n - 2; ++i) {
        const auto at = static_cast<std::size_t>(i);
        slope[at] = (contour.F(i) - contour.F(i + 1)) / 0.1f;
        mean[at] = (contour.F(i) + contour.F(i + 1)) * 0.5f;
        // Kept in this round-about order: the trained classifiers saw its rounding.
        const auto q = static_cast<float>(n - i + 1);
        time[at] = -(size - (size - q * 0.1f));
    }

    auto windowSlope = [&](std::size_t s) {
        return std::fabs(((slope[s] + slope[s + 1]) + slope[s + 2]) / 3.0f);
    };
    std::size_t window = 0;
    float flattest = windowSlope(0);
    for (std::size_t s = 1; s + 3 <= stepCount; ++s) {
        if (const float w = windowSlope(s); w < flattest) {
            flattest = w;
            window = s;
        }
    }
    std::size_t step = window;
    for (std::size_t i = window + 1; i < window + 3; ++i) {
        if (std::fabs(slope[i]) < std::fabs(slope[step]))
            step = i;
    }
    return {std::fabs(slope[step]), mean[step], time[step]};
}

// Every key the derivation can write, as slots of a fixed table; the values of one call are
// filled into the slots and then inserted into the dictionary in key order, which keeps the
// per-call work free of key texts and of tree searches.
enum Slot : int {
    kNMod,
    kFMod,
    kFRmin,
    kRmin,
    kTRmin,
    kRlastms,
    kFlastms,
    kFknee,
    kAlphaknee,
    kRknee,
    kPtknee,
    kFmk,
    kAlphamk,
    kRmk,
    kPtmk,
    kFmed,
    kFmidt,
    kFmidf,
    kTmidf,
    kPtmidf,
    kPFmidt,
    kRmidt,
    kRmed,
    kRges,
    kDfm,
    kDqcf,
    kTyp,
    kFirstX,
};
constexpr int kSlotCount = kFirstX + kXKeyCount;
static_assert(std::size(kShapeParameters) == kFirstX,
              "one slot per shape parameter, in the table's order");

struct SlotTable {
    std::array<std::string, kSlotCount> keys;
    // Slot numbers in the dictionary's key order.
    std::array<int, kSlotCount> keyOrder;
};

const SlotTable& slotTable() {
    static const SlotTable table = [] {
        SlotTable t;
        for (int s = 0; s < kFirstX; ++s) {
            t.keys[static_cast<std::size_t>(s)] = kShapeParameters[s].name;
        }
        int slot = kFirstX;
        for (const XBandRange& range : kXBandRanges) {
            for (int band = range.first; band <= range.last; band += range.width) {
                t.keys[static_cast<std::size_t>(slot++)] = xBandKey(band);
            }
        }
        for (int s = 0; s < kSlotCount; ++s) t.keyOrder[static_cast<std::size_t>(s)] = s;
        std::sort(t.keyOrder.begin(), t.keyOrder.end(), [&t](int a, int b) {
            return FloatMap::key_compare{}(t.keys[static_cast<std::size_t>(a)],
                                           t.keys[static_cast<std::size_t>(b)]);
        });
        return t;
    }();
    return table;
}

struct SlotValues {
    std::array<float, kSlotCount> value{};
    std::array<bool, kSlotCount> present{};

    void set(int slot, float v) {
        value[static_cast<std::size_t>(slot)] = v;
        present[static_cast<std::size_t>(slot)] = true;
    }
    void set(int slot, const std::optional<float>& v) {
        if (v)
            set(slot, *v);
    }
};

// The call type from the durations of the flat and the steep stretch (ms); when both are
// shorter than 1 ms the type stays what it was.
void updateCallType(CallMeasurements& call) {
    if (!call.dqcf || !call.dfm)
        return;
    const float flat = *call.dqcf;
    const float steep = *call.dfm;
    if (flat >= 1.0f && steep >= 1.0f) {
        call.callType = 2;
    } else if (flat < 1.0f && steep >= 1.0f) {
        call.callType = 3;
    } else if (flat >= 1.0f && steep < 1.0f) {
        call.callType = 1;
    }
}

// The keys of the two common dictionaries (short mode, and complete mode with every shape value
// present) as ready-made maps. Copying one copies the keys without a single key comparison.
// The values of a call are written into the ready-made map through pointers to its entries,
// taken once the map is complete and never changed in size again, so that the copy comes out
// complete.
struct KeyLayout {
    std::array<bool, kSlotCount> present{};
    FloatMap prototype;
    std::array<float*, kSlotCount> valueOf{};
};

KeyLayout makeLayout(bool shortMode) {
    KeyLayout layout;
    for (int s = 0; s < kSlotCount; ++s) {
        const bool completeOnly = s >= kFknee && s <= kTyp;
        layout.present[static_cast<std::size_t>(s)] = !(shortMode && completeOnly);
    }
    const SlotTable& table = slotTable();
    for (const int s : table.keyOrder) {
        const auto at = static_cast<std::size_t>(s);
        if (layout.present[at])
            layout.prototype.emplace(table.keys[at], 0.0f);
    }
    for (int s = 0; s < kSlotCount; ++s) {
        const auto at = static_cast<std::size_t>(s);
        if (layout.present[at])
            layout.valueOf[at] = &layout.prototype.at(table.keys[at]);
    }
    return layout;
}

// Writes the present slots in key order over `map`; false (with `map` partly overwritten) when
// `map` does not hold exactly the keys of the present slots.
bool assignInKeyOrder(const SlotValues& slots, FloatMap& map) {
    const SlotTable& table = slotTable();
    auto it = map.begin();
    for (const int s : table.keyOrder) {
        const auto at = static_cast<std::size_t>(s);
        if (!slots.present[at])
            continue;
        if (it == map.end() || it->first != table.keys[at])
            return false;
        (it++)->second = slots.value[at];
    }
    return it == map.end();
}

// One set per thread: the ready-made maps are written to.
std::array<KeyLayout, 2>& keyLayoutsOfThread() {
    thread_local std::array<KeyLayout, 2> layouts = {makeLayout(true), makeLayout(false)};
    return layouts;
}

// Replaces `identData` with the present slots. A dictionary with the same keys (a re-run in the
// same mode) is updated in place.
void storeParameters(const SlotValues& slots, std::optional<FloatMap>& identData) {
    if (identData && assignInKeyOrder(slots, *identData))
        return;
    for (KeyLayout& layout : threadLocalOnReserve<keyLayoutsOfThread>()) {
        if (layout.present == slots.present) {
            for (std::size_t s = 0; s < layout.valueOf.size(); ++s) {
                if (layout.present[s])
                    *layout.valueOf[s] = slots.value[s];
            }
            identData = layout.prototype;
            return;
        }
    }
    const SlotTable& table = slotTable();
    FloatMap parameters;
    for (const int s : table.keyOrder) {
        const auto at = static_cast<std::size_t>(s);
        if (slots.present[at]) {
            parameters.emplace(table.keys[at], slots.value[at]);
        }
    }
    identData = std::move(parameters);
}

}  // namespace

CallCSVExporter::CallCSVExporter() {
    klassen_avg.fill(0.0);
}

int CallCSVExporter::lastContourIndex(const FloatMap& callData) {
    ContourPoints points;
    return readParameterContour(callData, points).n;
}

FrequencyPeak CallCSVExporter::frequencyProfile(const FloatMap& callData) {
    ContourPoints points;
    return profileOf(readParameterContour(callData, points), klassen_avg);
}

FlattestSection CallCSVExporter::flattestSection(const FloatMap& callData) const {
    ContourPoints points;
    return flattestOf(readParameterContour(callData, points));
}

void CallCSVExporter::deriveParameters(std::vector<CallMeasurements>& calls, bool shortMode) {
    ContourPoints points;
    SlotValues slots;
    for (CallMeasurements& call : calls) {
        slots.present.fill(false);
        const ParameterContour contour = readParameterContour(call.callData, points);

        const FrequencyPeak peak = profileOf(contour, klassen_avg);
        slots.set(kNMod, peak.height);
        slots.set(kFMod, static_cast<float>(peak.index));
        const FlattestSection flattest = flattestOf(contour);
        slots.set(kFRmin, flattest.frmin);
        slots.set(kRmin, flattest.rmin);
        slots.set(kTRmin, flattest.trmin);
        updateCallType(call);

        const int n = contour.n;
        if (n == 0)
            continue;

        // Points n - 12 ... n - 6; slots before the first point stay 0, but the divisors do
        // not shrink for short calls.
        std::array<float, 7> lastFrequencies{};
        for (int k = n - 12, slot = 0; k <= n - 6; ++k, ++slot) {
            if (k >= 1)
                lastFrequencies[static_cast<std::size_t>(slot)] = contour.F(k);
        }
        float frequencySum = 0.0f;
        for (const float f : lastFrequencies) frequencySum += f;
        slots.set(kFlastms, frequencySum / 7.0f);
        std::array<float, 6> lastSlopes{};
        for (int i = n - 12, slot = 0; i <= n - 7; ++i, ++slot) {
            if (i >= 1) {
                lastSlopes[static_cast<std::size_t>(slot)] =
                    (contour.F(i + 1) - contour.F(i)) / 0.1f;
            }
        }
        float slopeSum = 0.0f;
        for (const float r : lastSlopes) slopeSum += r;
        slots.set(kRlastms, slopeSum / 6.0f);

        int slot = kFirstX;
        static_assert(kSingleXBands.width == 1 && kPairXBands.width == 2);
        for (int b = kSingleXBands.first; b <= kSingleXBands.last; ++b) {
            slots.set(slot++, static_cast<float>(klassen_avg[static_cast<std::size_t>(b)]));
        }
        // Each pair is added in single precision, after both halves are rounded.
        for (int j = kPairXBands.first; j <= kPairXBands.last; j += kPairXBands.width) {
            slots.set(slot++, static_cast<float>(klassen_avg[static_cast<std::size_t>(j - 1)]) +
                                  static_cast<float>(klassen_avg[static_cast<std::size_t>(j)]));
        }

        if (!shortMode) {
            // The contour of the record; with fewer than 4 values there is no cached series,
            // but the contour itself (start, consecutive points, end) still has a length and
            // extremes.
            const std::optional<std::vector<float>>& cached = call.measurements(points);
            std::vector<float> shortContour;
            if (!cached) {
                shortContour.push_back(contour.startKHz);
                shortContour.insert(shortContour.end(), points.values().begin(),
                                    points.values().end());
                shortContour.push_back(contour.endKHz);
            }
            const std::vector<float>& values = cached ? *cached : shortContour;
            const auto length = static_cast<float>(values.size());

            if (call.kneeFreq) {
                slots.set(kFknee, *call.kneeFreq);
                slots.set(kAlphaknee, call.kneeAlpha);
                slots.set(kRknee, call.kneeR);
                if (call.kneePos)
                    slots.set(kPtknee, *call.kneePos / length);
            }
            if (call.myoFreq) {
                slots.set(kFmk, *call.myoFreq);
                slots.set(kAlphamk, call.myoAlpha);
                slots.set(kRmk, call.myoR);
                if (call.myoPos)
                    slots.set(kPtmk, *call.myoPos / length);
            }
            slots.set(kFmed, call.medianFreq);
            slots.set(kFmidt, call.middleFreq);
            slots.set(kFmidf, call.Fmidf());
            if (const std::optional<float> midTime = call.tmidf()) {
                slots.set(kTmidf, *midTime);
                slots.set(kPtmidf, *midTime / contour.sizeMs);
            }
            if (call.middleFreq) {
                // NaN never replaces a running extreme (the same rule as the cached
                // mid frequency). An all-equal contour gives 0 / 0, kept as NaN.
                float lowest = values.front();
                float highest = values.front();
                for (const float v : values) {
                    if (v < lowest)
                        lowest = v;
                    if (v > highest)
                        highest = v;
                }
                slots.set(kPFmidt, (*call.middleFreq - lowest) / (highest - lowest));
            }
            slots.set(kRmidt, call.midSteig());
            slots.set(kRmed, call.medSteig());
            slots.set(kRges, call.avgSteig());
            slots.set(kDfm, call.dfm);
            slots.set(kDqcf, call.dqcf);
            updateCallType(call);
            if (call.callType)
                slots.set(kTyp, static_cast<float>(*call.callType));
        }

        storeParameters(slots, call.identData);
    }
}

}  // namespace noctivox
