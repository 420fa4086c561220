#include "measurements/CallCSVExporter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "CallFixtures.h"
#include "measurements/ParameterTable.h"

namespace noctivox {
namespace {

using testing::contourCall;
using testing::contourCallData;
using testing::kneeAndEndBendContour;
using testing::linearSweep;

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// Derives one call in the given mode and returns it.
CallMeasurements derived(CallMeasurements call, bool shortMode = false) {
    std::vector<CallMeasurements> calls{std::move(call)};
    CallCSVExporter exporter;
    exporter.deriveParameters(calls, shortMode);
    return calls.front();
}

std::set<std::string> keysOf(const FloatMap& map) {
    std::set<std::string> keys;
    for (const auto& [key, value] : map) keys.insert(key);
    return keys;
}

// The X keys and the keys written in both modes.
std::set<std::string> shortModeKeys() {
    std::set<std::string> keys{"NMod", "FMod", "FRmin", "Rmin", "tRmin", "Rlastms", "Flastms"};
    for (int b = 10; b <= 60; ++b) keys.insert(testing::numberedKey("X", b));
    for (int j = 62; j <= 150; j += 2) keys.insert(testing::numberedKey("X", j));
    return keys;
}

TEST(CallCSVExporterTest, FreshExporterHasAnEmptyProfile) {
    CallCSVExporter exporter;
    for (const double value : exporter.klassen_avg) EXPECT_EQ(value, 0.0);
}

TEST(CallCSVExporterTest, ProfileOfACallBetween40And41kHz) {
    // n = 9: ten 0.1 ms intervals, all in band 40, give 100 counts there.
    const std::vector<float> contour{40.1f, 40.9f, 40.5f, 40.0f, 40.99f, 40.3f,
                                     40.7f, 40.2f, 40.8f, 40.4f, 40.6f};
    CallCSVExporter exporter;
    const FrequencyPeak peak = exporter.frequencyProfile(contourCallData(contour, 0.9f));
    EXPECT_EQ(peak.index, 40);
    EXPECT_EQ(peak.height, 50.0f);
    for (std::size_t i = 0; i < exporter.klassen_avg.size(); ++i) {
        const double expected = i == 40 ? 50.0 : (i == 39 || i == 41) ? 25.0 : 0.0;
        EXPECT_EQ(exporter.klassen_avg[i], expected) << i;
    }

    const CallMeasurements call = derived(contourCall(contour));
    ASSERT_TRUE(call.identData.has_value());
    const FloatMap& p = *call.identData;
    EXPECT_EQ(p.at("NMod"), 50.0f);
    EXPECT_EQ(p.at("FMod"), 40.0f);
    EXPECT_EQ(p.at("X39"), 25.0f);
    EXPECT_EQ(p.at("X40"), 50.0f);
    EXPECT_EQ(p.at("X41"), 25.0f);
    EXPECT_EQ(p.at("X42"), 0.0f);
    EXPECT_EQ(p.at("X62"), 0.0f);
}

TEST(CallCSVExporterTest, ProfileInterpolatesBetweenPointsAndSkipsTheEndFrequency) {
    // 60 -> 50 kHz in one 0.1 ms step: the start counts in band 60, the nine points between
    // in bands 59 ... 51 (one each); the end frequency itself is never counted.
    CallCSVExporter exporter;
    exporter.frequencyProfile(contourCallData({60.5f, 50.5f, 50.5f}, 0.1f));
    // Counts: band 50 ten (its own point and the flat interval after it), bands 51 ... 60
    // one each, smoothed with the weights 1/4, 1/2, 1/4.
    EXPECT_EQ(exporter.klassen_avg[49], 2.5);
    EXPECT_EQ(exporter.klassen_avg[50], 5.25);
    EXPECT_EQ(exporter.klassen_avg[55], 1.0);
    EXPECT_EQ(exporter.klassen_avg[60], 0.75);
    EXPECT_EQ(exporter.klassen_avg[61], 0.25);
}

TEST(CallCSVExporterTest, StepFromBelowToAboveTheBandsCountsThePointsBetween) {
    // -20 -> 180 kHz: the points between are 0, 20, ..., 160 kHz. The first and the last lie
    // in band 0, the seven between in bands 20, 40, ..., 140.
    CallCSVExporter exporter;
    const FrequencyPeak peak =
        exporter.frequencyProfile(contourCallData({-20.0f, 180.0f, 180.0f}, 0.1f));
    for (std::size_t band = 20; band <= 140; band += 20) {
        EXPECT_EQ(exporter.klassen_avg[band], 0.5) << band;
        EXPECT_EQ(exporter.klassen_avg[band + 1], 0.25) << band;
        EXPECT_EQ(exporter.klassen_avg[band + 2], 0.0) << band;
    }
    EXPECT_EQ(peak.index, 20);
    EXPECT_EQ(peak.height, 0.5f);
}

TEST(CallCSVExporterTest, EqualPeaksGiveTheLowerBand) {
    // 40.5 kHz for three values, 50.5 kHz for five, 40.5 kHz for three: bands 40 and 50 get 41
    // counts each and smooth to the same height.
    const std::vector<float> contour{40.5f, 40.5f, 40.5f, 50.5f, 50.5f, 50.5f,
                                     50.5f, 50.5f, 40.5f, 40.5f, 40.5f};
    CallCSVExporter exporter;
    const FrequencyPeak peak = exporter.frequencyProfile(contourCallData(contour, 0.9f));
    EXPECT_EQ(exporter.klassen_avg[40], 21.0);
    EXPECT_EQ(exporter.klassen_avg[50], 21.0);
    EXPECT_EQ(peak.index, 40);
    EXPECT_EQ(peak.height, 21.0f);
}

TEST(CallCSVExporterTest, ValuesOutsideTheBandsLandInBandZero) {
    struct Case {
        const char* what;
        float frequency;
    };
    const Case cases[] = {
        {"below 1 kHz", 0.5f}, {"151 kHz", 151.5f},    {"far above", 400.0f},
        {"negative", -20.0f},  {"not a number", kNan}, {"infinite", kInf},
    };
    for (const Case& c : cases) {
        const std::vector<float> contour(11, c.frequency);
        CallCSVExporter exporter;
        const FrequencyPeak peak = exporter.frequencyProfile(contourCallData(contour, 0.9f));
        EXPECT_EQ(peak.index, 0) << c.what;
        EXPECT_EQ(peak.height, 0.0f) << c.what;
        for (const double value : exporter.klassen_avg) EXPECT_EQ(value, 0.0) << c.what;
    }
    // Non-finite points among normal ones count in band 0 and leave the rest in place.
    std::vector<float> contour(11, 40.5f);
    contour[4] = kNan;
    contour[7] = -kInf;
    CallCSVExporter exporter;
    const FrequencyPeak peak = exporter.frequencyProfile(contourCallData(contour, 0.9f));
    EXPECT_EQ(peak.index, 40);
    // Four intervals touch a non-finite point; two of them start at a finite one, which still
    // counts: 62 of the 100 counts stay in band 40.
    EXPECT_EQ(exporter.klassen_avg[40], 31.0);
}

TEST(CallCSVExporterTest, TopBandsAndX150) {
    // Band 149: smoothed into entries 148 ... 150, but entry 150 is never smoothed.
    const CallMeasurements top = derived(contourCall(std::vector<float>(11, 149.5f)));
    const FloatMap& p = *top.identData;
    EXPECT_EQ(p.at("X150"), 50.0f);
    EXPECT_EQ(p.at("X148"), 25.0f);
    EXPECT_EQ(p.at("FMod"), 149.0f);
    EXPECT_EQ(p.at("NMod"), 50.0f);
    // Band 150 is counted, but reaches the peak search only through entry 149.
    CallCSVExporter exporter;
    const FrequencyPeak peak =
        exporter.frequencyProfile(contourCallData(std::vector<float>(11, 150.5f), 0.9f));
    EXPECT_EQ(exporter.klassen_avg[150], 0.0);
    EXPECT_EQ(peak.index, 149);
    EXPECT_EQ(peak.height, 25.0f);
}

TEST(CallCSVExporterTest, PairedXKeysAddBothBands) {
    // Band 70 (100 counts) smooths to 25 / 50 / 25 in entries 69, 70, 71.
    const FloatMap p = *derived(contourCall(std::vector<float>(11, 70.5f))).identData;
    EXPECT_EQ(p.at("X70"), 25.0f + 50.0f);
    EXPECT_EQ(p.at("X72"), 25.0f);
    EXPECT_EQ(p.at("X68"), 0.0f);
    EXPECT_EQ(p.count("X69"), 0u);
}

TEST(CallCSVExporterTest, FlattestSection) {
    struct Case {
        const char* what;
        std::vector<float> contour;
        float size;
        FlattestSection expected;
    };
    const Case cases[] = {
        // Windows of |R| 35/3, 15/3, 10/3: the last; in it the 0 slope of step 3, whose time
        // value is -(0.6 - (0.6 - 4 x 0.1)).
        {"flat in the middle",
         {60, 58, 57, 56.5f, 56.5f, 56, 54, 50},
         0.6f,
         {0.0f, 56.5f, -0.4000000059604645f}},
        // Slopes 20, 30, 40, 50, 60 kHz/ms: the first window and its first step.
        {"steepening", {80, 78, 75, 71, 66, 60, 53, 45}, 0.6f, {20.0f, 79.0f, -0.5f}},
        // All windows equal: the first wins.
        {"linear", linearSweep(80.0f, 2.0f, 12), 1.0f, {20.0f, 79.0f, -0.9f}},
        // Slopes are taken as absolute values: a rising call gives a positive Rmin.
        {"rising", {40, 42, 45, 49, 54, 60, 67, 75}, 0.6f, {20.0f, 41.0f, -0.5f}},
    };
    for (const Case& c : cases) {
        CallCSVExporter exporter;
        const FlattestSection result = exporter.flattestSection(contourCallData(c.contour, c.size));
        EXPECT_EQ(result.rmin, c.expected.rmin) << c.what;
        EXPECT_EQ(result.frmin, c.expected.frmin) << c.what;
        EXPECT_EQ(result.trmin, c.expected.trmin) << c.what;
    }
}

TEST(CallCSVExporterTest, FlattestSectionNeedsFourPoints) {
    for (std::size_t points = 0; points <= 3; ++points) {
        const std::vector<float> contour = linearSweep(80.0f, 2.0f, points + 2);
        CallCSVExporter exporter;
        const FlattestSection result =
            exporter.flattestSection(contourCallData(contour, 0.1f * points));
        EXPECT_EQ(result.rmin, 0.0f) << points;
        EXPECT_EQ(result.frmin, 0.0f) << points;
        EXPECT_EQ(result.trmin, 0.0f) << points;
    }
}

TEST(CallCSVExporterTest, LastContourIndex) {
    struct Case {
        const char* what;
        int points;
        float size;
        std::vector<int> removed;
        int expected;
    };
    const Case cases[] = {
        {"duration covers all points", 20, 2.0f, {}, 20},
        {"points beyond the duration are ignored", 20, 1.45f, {}, 15},
        {"duration beyond the points", 20, 5.0f, {}, 20},
        {"gap above the duration is harmless", 20, 1.0f, {15}, 10},
        {"gap below n", 20, 2.0f, {7}, 0},
        {"first point missing", 20, 2.0f, {1}, 0},
        {"no point within the duration", 20, 0.0f, {}, 0},
        {"points only beyond the duration", 20, 0.3f, {1, 2, 3, 4}, 0},
        {"negative duration", 20, -1.0f, {}, 0},
        {"no points at all", 0, 2.0f, {}, 0},
    };
    for (const Case& c : cases) {
        FloatMap data = contourCallData(linearSweep(80.0f, 1.0f, c.points + 2), c.size);
        for (const int k : c.removed) data.erase(testing::numberedKey("Freq", k));
        EXPECT_EQ(CallCSVExporter::lastContourIndex(data), c.expected) << c.what;
    }
    FloatMap data = contourCallData(linearSweep(80.0f, 1.0f, 22), 2.0f);
    data.erase("Size");
    EXPECT_EQ(CallCSVExporter::lastContourIndex(data), 0) << "no Size";
    for (const float size : {kNan, kInf, -kInf}) {
        data["Size"] = size;
        EXPECT_EQ(CallCSVExporter::lastContourIndex(data), 0) << size;
    }
    data["Size"] = 1e30f;
    EXPECT_EQ(CallCSVExporter::lastContourIndex(data), 20) << "huge Size";
    data["Size"] = 2.0f;
    data.erase("SFreq");
    EXPECT_EQ(CallCSVExporter::lastContourIndex(data), 0) << "no SFreq";
}

TEST(CallCSVExporterTest, CallsWithoutAUsableContourKeepTheirParameters) {
    FloatMap gapped = contourCallData(linearSweep(80.0f, 1.0f, 22), 2.0f);
    gapped.erase("Freq7");
    FloatMap noSize = contourCallData(linearSweep(80.0f, 1.0f, 22), 2.0f);
    noSize.erase("Size");
    FloatMap noEnd = contourCallData(linearSweep(80.0f, 1.0f, 22), 2.0f);
    noEnd.erase("EFreq");
    const FloatMap earlier{{"NMod", 1.0f}};
    std::vector<CallMeasurements> calls{
        CallMeasurements(gapped, 1),
        CallMeasurements(noSize, 2, {}, 0.0f, 0.0f, earlier),
        CallMeasurements(noEnd, 3),
        contourCall(linearSweep(80.0f, 1.0f, 22), 4),
    };
    CallCSVExporter exporter;
    exporter.deriveParameters(calls, false);
    EXPECT_FALSE(calls[0].identData.has_value());
    EXPECT_EQ(calls[1].identData, earlier);
    EXPECT_FALSE(calls[2].identData.has_value());
    EXPECT_TRUE(calls[3].identData.has_value());
    // The profile left behind is that of the last call with a contour.
    EXPECT_EQ(exporter.klassen_avg[70], 10.0);
}

TEST(CallCSVExporterTest, LastMillisecondKeepsItsDivisorsForShortCalls) {
    struct Case {
        std::size_t points;
        float flastms;
        float rlastms;
    };
    // Contour 80, 79, 78, ... so F(k) = 80 - k and every step is -10 kHz/ms.
    const Case cases[] = {
        // Points 2 ... 8 and the six steps from 2 on.
        {14, 75.0f, -10.0f},
        // Only points 1 ... 4 exist (79 + 78 + 77 + 76) / 7, and three steps: -30 / 6.
        {10, 44.28571319580078f, -5.0f},
        // Nothing before point 1.
        {6, 0.0f, 0.0f},
    };
    for (const Case& c : cases) {
        const FloatMap p = *derived(contourCall(linearSweep(80.0f, 1.0f, c.points + 2))).identData;
        EXPECT_EQ(p.at("Flastms"), c.flastms) << c.points;
        EXPECT_EQ(p.at("Rlastms"), c.rlastms) << c.points;
    }
}

TEST(CallCSVExporterTest, CompleteModeOfAHockeyStickCall) {
    const CallMeasurements call = derived(contourCall(kneeAndEndBendContour()));
    ASSERT_TRUE(call.identData.has_value());
    const FloatMap& p = *call.identData;
    const std::pair<const char*, float> expected[] = {
        {"Fknee", 72.0f},
        {"Alphaknee", 45.000003814697266f},
        {"Rknee", -0.5f},
        {"ptknee", 0.3199999928474426f},  // 8 / 25
        {"Fmk", 72.0f},
        {"Alphamk", -45.000003814697266f},
        {"Rmk", -0.5f},
        {"ptmk", 0.7200000286102295f},  // 18 / 25
        {"Fmed", 72.0f},
        {"Fmidt", 72.0f},
        {"Fmidf", 73.0f},
        {"tmidf", 0.7f},
        {"ptmidf", 0.30434781312942505f},  // 0.7 / 2.3
        {"PFmidt", 0.4285714328289032f},   // (72 - 66) / (80 - 66)
        {"Rmidt", 0.0f},
        {"Rmed", -1.0f},
        {"Rges", -0.5833333134651184f},
        {"Dfm", 1.1f},
        {"Dqcf", 1.0f},
        {"Typ", 2.0f},
        // The flattest step is the first flat one, at 72 kHz.
        {"Rmin", 0.0f},
        {"FRmin", 72.0f},
    };
    for (const auto& [key, value] : expected) {
        ASSERT_EQ(p.count(key), 1u) << key;
        EXPECT_EQ(p.at(key), value) << key;
    }
    EXPECT_EQ(call.callType, 2);
}

TEST(CallCSVExporterTest, KeysOfShortAndCompleteMode) {
    const CallMeasurements shortCall = derived(contourCall(kneeAndEndBendContour()), true);
    EXPECT_EQ(keysOf(*shortCall.identData), shortModeKeys());

    const CallMeasurements complete = derived(contourCall(kneeAndEndBendContour()));
    // Every classifier input except the three from callData, plus "X150".
    std::set<std::string> expected{"X150"};
    for (const std::string_view name : classifierFeatureNames()) expected.emplace(name);
    for (const char* fromCallData : {"Dur", "Sfreq", "Efreq"}) expected.erase(fromCallData);
    EXPECT_EQ(keysOf(*complete.identData), expected);
}

TEST(CallCSVExporterTest, ShortContourWithoutCachedSeries) {
    // n = 1: the parameters exist, but the record has no contour series (3 values).
    const CallMeasurements call = derived(contourCall({50.0f, 45.0f, 40.0f}));
    ASSERT_TRUE(call.identData.has_value());
    const FloatMap& p = *call.identData;
    EXPECT_EQ(p.count("tmidf"), 0u);
    EXPECT_EQ(p.count("ptmidf"), 0u);
    EXPECT_EQ(p.count("Fmidf"), 0u);
    // Shape fields stay 0; the extremes for PFmidt come from the contour: (0 - 40) / 10.
    EXPECT_EQ(p.at("PFmidt"), -4.0f);
    EXPECT_EQ(p.at("ptknee"), 0.0f);
    EXPECT_EQ(p.at("ptmk"), 0.0f);
    EXPECT_EQ(p.at("Rges"), 0.0f);
    EXPECT_EQ(p.at("Rmin"), 0.0f);
    EXPECT_EQ(p.at("Typ"), 0.0f);
}

TEST(CallCSVExporterTest, EqualContourValuesGiveANanPFmidt) {
    const FloatMap p = *derived(contourCall(std::vector<float>(12, 45.0f))).identData;
    EXPECT_TRUE(std::isnan(p.at("PFmidt")));
}

TEST(CallCSVExporterTest, CallTypeFromTheStretchDurations) {
    struct Case {
        float dqcf;
        float dfm;
        int before;
        int expected;
    };
    const Case cases[] = {
        {1.0f, 0.7f, 0, 1}, {1.0f, 1.0f, 0, 2}, {0.7f, 1.0f, 0, 3},
        {0.5f, 0.5f, 0, 0}, {0.5f, 0.5f, 3, 3}, {0.99f, 0.5f, 1, 1},
    };
    for (const bool shortMode : {false, true}) {
        for (const Case& c : cases) {
            CallMeasurements call = contourCall(linearSweep(80.0f, 1.0f, 22));
            call.dqcf = c.dqcf;
            call.dfm = c.dfm;
            call.callType = c.before;
            const CallMeasurements result = derived(call, shortMode);
            EXPECT_EQ(result.callType, c.expected) << c.dqcf << " " << c.dfm;
            if (!shortMode) {
                EXPECT_EQ(result.identData->at("Typ"), static_cast<float>(c.expected));
            }
        }
    }
    // Without a usable contour the type is still updated.
    CallMeasurements noContour(FloatMap{{"Size", 2.0f}}, 1);
    noContour.dqcf = 1.5f;
    noContour.dfm = 0.3f;
    EXPECT_EQ(derived(noContour).callType, 1);
}

TEST(CallCSVExporterTest, RerunReplacesTheParameters) {
    std::vector<CallMeasurements> calls{contourCall(kneeAndEndBendContour())};
    CallCSVExporter exporter;
    exporter.deriveParameters(calls, false);
    ASSERT_EQ(calls[0].identData->count("Fknee"), 1u);
    exporter.deriveParameters(calls, true);
    EXPECT_EQ(calls[0].identData->count("Fknee"), 0u);
    EXPECT_EQ(keysOf(*calls[0].identData), shortModeKeys());
}

}  // namespace
}  // namespace noctivox
