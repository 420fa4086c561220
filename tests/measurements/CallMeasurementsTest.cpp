#include "measurements/CallMeasurements.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "CallFixtures.h"

namespace noctivox {
namespace {

using testing::contourCall;
using testing::contourCallData;
using testing::kneeAndEndBendContour;
using testing::linearSweep;

struct Shape {
    float kneeFreq, kneePos, kneeAlpha, kneeR;
    float myoFreq, myoPos, myoAlpha, myoR;
    float middleFreq, medianFreq, dqcf, dfm;
};

void expectShape(const CallMeasurements& call, const Shape& expected) {
    EXPECT_EQ(call.kneeFreq, expected.kneeFreq);
    EXPECT_EQ(call.kneePos, expected.kneePos);
    EXPECT_EQ(call.kneeAlpha, expected.kneeAlpha);
    EXPECT_EQ(call.kneeR, expected.kneeR);
    EXPECT_EQ(call.myoFreq, expected.myoFreq);
    EXPECT_EQ(call.myoPos, expected.myoPos);
    EXPECT_EQ(call.myoAlpha, expected.myoAlpha);
    EXPECT_EQ(call.myoR, expected.myoR);
    EXPECT_EQ(call.middleFreq, expected.middleFreq);
    EXPECT_EQ(call.medianFreq, expected.medianFreq);
    EXPECT_EQ(call.dqcf, expected.dqcf);
    EXPECT_EQ(call.dfm, expected.dfm);
}

const Shape kZeroShape{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

TEST(CallMeasurementsTest, NewRecordHasTheInitialFieldValues) {
    CallMeasurements call(FloatMap{{"Start", 1.0f}}, 7, "Pipistrellus pipistrellus", 0.5f);
    EXPECT_EQ(call.callNumber, 7);
    EXPECT_EQ(call.species, "Pipistrellus pipistrellus");
    EXPECT_EQ(call.speciesProb, 0.5f);
    EXPECT_EQ(call.meanFrequency, 0.0f);
    EXPECT_FALSE(call.identData.has_value());
    EXPECT_EQ(call.callClass, 0);
    EXPECT_FALSE(call.callDist.has_value());
    // "0 at construction" means present with the value 0, not absent.
    ASSERT_TRUE(call.callType.has_value());
    EXPECT_EQ(*call.callType, 0);
    ASSERT_TRUE(call.kneeFreq.has_value());
    ASSERT_TRUE(call.dfm.has_value());
    expectShape(call, kZeroShape);
}

TEST(CallMeasurementsTest, ThreeValueContourHasNoSeriesAndKeepsTheShapeAtZero) {
    CallMeasurements call = contourCall({50.0f, 45.0f, 40.0f});
    EXPECT_FALSE(call.measurements().has_value());
    EXPECT_FALSE(call.steigungen().has_value());
    EXPECT_FALSE(call.steigungsMittel().has_value());
    EXPECT_FALSE(call.Fmidf().has_value());
    EXPECT_FALSE(call.tmidf().has_value());
    EXPECT_EQ(call.avgSteig(), 0.0f);
    EXPECT_EQ(call.medSteig(), 0.0f);
    EXPECT_EQ(call.midSteig(), 0.0f);
    expectShape(call, kZeroShape);
}

TEST(CallMeasurementsTest, RecordWithoutStartOrEndFrequencyHasNoContour) {
    for (const char* missing : {"SFreq", "EFreq"}) {
        FloatMap data = contourCallData(linearSweep(80.0f, 2.0f, 12), 1.0f);
        data.erase(missing);
        CallMeasurements call(data, 1);
        EXPECT_FALSE(call.measurements().has_value()) << missing;
        EXPECT_FALSE(call.steigungsMittel().has_value()) << missing;
        EXPECT_FALSE(call.Fmidf().has_value()) << missing;
        EXPECT_EQ(call.avgSteig(), 0.0f) << missing;
        EXPECT_EQ(call.midSteig(), 0.0f) << missing;
        expectShape(call, kZeroShape);
    }
}

TEST(CallMeasurementsTest, EightValueContourSeriesAndShape) {
    // Slopes -2 ... -8; smoothed slopes -3.5, -4.5, -5.5, -6.5: too few for a bend angle.
    CallMeasurements call = contourCall({80, 78, 75, 71, 66, 60, 53, 45});
    EXPECT_EQ(call.measurements(), (std::vector<float>{80, 78, 75, 71, 66, 60, 53, 45}));
    EXPECT_EQ(call.steigungen(), (std::vector<float>{-2, -3, -4, -5, -6, -7, -8}));
    EXPECT_EQ(call.steigungsMittel(), (std::vector<float>{-3.5f, -4.5f, -5.5f, -6.5f}));
    EXPECT_EQ(call.avgSteig(), -5.0f);
    EXPECT_EQ(call.medSteig(), -5.0f);
    // Even count: the two values after the middle, (-5.5 + -6.5) / 2.
    EXPECT_EQ(call.midSteig(), -6.0f);
    EXPECT_EQ(call.Fmidf(), 62.5f);
    // Falling: first value at or below 62.5 kHz is 60 kHz at index 5.
    EXPECT_EQ(call.tmidf(), 0.5f);
    expectShape(call, {80, 0, 0, 0, 45, 8, 10000, -6.5f, 68.5f, 68.5f, 0.3f, 0.7f});
}

TEST(CallMeasurementsTest, LinearSweepHasNeitherKneeNorEndBend) {
    CallMeasurements call = contourCall(linearSweep(80.0f, 2.0f, 12));
    // All bend angles are 0: not above 0 for a knee, not below 0 for an end bend.
    expectShape(call, {80, 0, 0, 0, 58, 12, 0, -2, 69, 69, 0.3f, 1.1f});
    EXPECT_EQ(call.medSteig(), -2.0f);
    EXPECT_EQ(call.midSteig(), -2.0f);
    EXPECT_EQ(call.tmidf(), 0.6f);
}

TEST(CallMeasurementsTest, KneeAndEndBendOfAHockeyStickCall) {
    CallMeasurements call = contourCall(kneeAndEndBendContour());
    // The bend from slope -1 to 0 is 45 degrees; the divisor 3.1415925 (not pi) lifts it by
    // a few units in the last place.
    const float alpha = 45.000003814697266f;
    expectShape(call, {72, 8, alpha, -0.5f, 72, 18, -alpha, -0.5f, 72, 72, 1.0f, 1.1f});
    EXPECT_EQ(call.Fmidf(), 73.0f);
    EXPECT_EQ(call.tmidf(), 0.7f);
    EXPECT_EQ(call.midSteig(), 0.0f);
    EXPECT_EQ(call.medSteig(), -1.0f);
    EXPECT_EQ(call.avgSteig(), -0.5833333134651184f);
}

TEST(CallMeasurementsTest, FlatteningInTheSecondHalfIsNoKnee) {
    // The same bend placed in the second half of the angles is outside the knee search.
    std::vector<float> contour{80.0f};
    for (int i = 0; i < 14; ++i) contour.push_back(contour.back() - 1.0f);
    for (int i = 0; i < 6; ++i) contour.push_back(contour.back());
    CallMeasurements call = contourCall(contour);
    EXPECT_EQ(call.kneePos, 0.0f);
    EXPECT_EQ(call.kneeFreq, 80.0f);
    // No steepening anywhere: the end bend falls back to the end of the contour.
    EXPECT_EQ(call.myoPos, 21.0f);
    EXPECT_EQ(call.myoFreq, 66.0f);
}

TEST(CallMeasurementsTest, QuasiConstantStretchCarriesOverAShortInterruption) {
    // Smoothed slopes 0, 0, -0.5, 0, -0.5, 0, 0, 0: stretches of 2, then 1 (does not beat 2,
    // is carried over), then 3 more: best 4.
    CallMeasurements call = contourCall({50, 50, 50, 50, 50, 50, 48, 50, 48, 50, 48, 50});
    ASSERT_EQ(call.steigungsMittel(), (std::vector<float>{0, 0, -0.5f, 0, -0.5f, 0, 0, 0}));
    EXPECT_EQ(call.dqcf, 0.7f);
    EXPECT_EQ(call.dfm, 0.4f);
}

TEST(CallMeasurementsTest, ShortContoursOfFourToSevenValues) {
    struct Case {
        std::vector<float> contour;
        float myoR;
        float middle;
        float median;
        float midSteig;
        float dfm;
    };
    const Case cases[] = {
        // |S| = 0: no smoothed slope at all.
        {{80, 78, 75, 71}, 0.0f, 76.5f, 76.5f, 0.0f, 0.3f},
        // |S| = 1.
        {{80, 78, 75, 71, 66}, -3.5f, 75.0f, 75.0f, -3.5f, 0.4f},
        // |S| = 2: the pair after the middle would be read past the end.
        {{80, 78, 75, 71, 66, 60}, -4.5f, 73.0f, 73.0f, 0.0f, 0.5f},
        // |S| = 3.
        {{66, 71, 80, 75, 78, 60, 53}, -6.75f, 75.0f, 71.0f, -2.75f, 0.6f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.contour.size());
        CallMeasurements call = contourCall(c.contour);
        ASSERT_TRUE(call.measurements().has_value());
        const auto length = static_cast<float>(c.contour.size());
        expectShape(call, {c.contour.front(), 0, 0, 0, c.contour.back(), length, 10000, c.myoR,
                           c.middle, c.median, 0.3f, c.dfm});
        EXPECT_EQ(call.midSteig(), c.midSteig);
    }
}

TEST(CallMeasurementsTest, MidFrequencyTimeOfRisingAndFallingCalls) {
    // Rising: the first value at or above the mid frequency 45 kHz.
    EXPECT_EQ(contourCall({40, 41, 44, 46, 50}).tmidf(), 0.3f);
    // Falling: the first value at or below it.
    EXPECT_EQ(contourCall({50, 49, 46, 44, 40}).tmidf(), 0.3f);
    // A flat call: the start already reaches it.
    EXPECT_EQ(contourCall({45, 45, 45, 45}).tmidf(), 0.0f);
}

TEST(CallMeasurementsTest, CachesKeepTheirFirstValues) {
    CallMeasurements call = contourCall(linearSweep(80.0f, 2.0f, 12));
    CallMeasurements absent = contourCall({50.0f, 45.0f, 40.0f});
    ASSERT_EQ(call.Fmidf(), 69.0f);
    ASSERT_EQ(call.avgSteig(), -2.0f);
    ASSERT_FALSE(absent.measurements().has_value());

    // Point 6 enters the two smoothed slopes that midSteig averages.
    call.callData["Freq6"] = 10.0f;
    absent.callData["Freq2"] = 35.0f;
    absent.callData["Freq3"] = 30.0f;
    // Computed values and computed absences both stay.
    EXPECT_EQ(call.Fmidf(), 69.0f);
    EXPECT_EQ(call.avgSteig(), -2.0f);
    EXPECT_FALSE(absent.measurements().has_value());
    EXPECT_FALSE(absent.Fmidf().has_value());
    EXPECT_EQ(call.measurements()->at(6), 68.0f);
    // midSteig is not cached itself but reads the series through the caches.
    EXPECT_EQ(call.midSteig(), -2.0f);
    // Copies carry the cache with them.
    CallMeasurements copy = call;
    EXPECT_EQ(copy.Fmidf(), 69.0f);

    // The shape is recomputed from callData on request; a fresh record sees the new contour.
    absent.calculateCallShape();
    EXPECT_EQ(absent.myoPos, 5.0f);
    EXPECT_EQ(CallMeasurements(absent.callData, 1).measurements()->size(), 5u);
}

TEST(CallMeasurementsTest, ContourStopsAtTheFirstMissingPoint) {
    FloatMap data = contourCallData(linearSweep(80.0f, 1.0f, 10), 0.8f);
    data.erase("Freq5");
    // Keys that only look like contour points are not points.
    data["Freq05"] = 1.0f;
    data["Freqx"] = 1.0f;
    data["Freq"] = 1.0f;
    CallMeasurements call(data, 1);
    EXPECT_EQ(call.measurements(), (std::vector<float>{80, 79, 78, 77, 76, 71}));
}

TEST(CallMeasurementsTest, NonFiniteContourValuesDoNotBreakTheShape) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> contour = linearSweep(80.0f, 1.0f, 20);
    contour[3] = nan;
    contour[9] = inf;
    CallMeasurements call = contourCall(contour);
    ASSERT_TRUE(call.measurements().has_value());
    // NaN sorts after every number, so the median of the 20 values is still a number.
    ASSERT_TRUE(call.medianFreq.has_value());
    EXPECT_TRUE(std::isfinite(*call.medianFreq));
    EXPECT_TRUE(std::isnan(call.measurements()->at(3)));
    EXPECT_TRUE(call.tmidf().has_value());
}

TEST(CallMeasurementsTest, Description) {
    struct Case {
        float start;
        float size;
        const char* text;
    };
    const Case cases[] = {
        {12.5f, 3.0f, "Call Number: 5 with start and dur: 12.5 3.0 \n"},
        {0.1f, 1e10f, "Call Number: 5 with start and dur: 0.1 10000000000.0 \n"},
        {1e-5f, -0.0f, "Call Number: 5 with start and dur: 0.00001 -0.0 \n"},
        {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
         "Call Number: 5 with start and dur: nan inf \n"},
    };
    for (const Case& c : cases) {
        CallMeasurements call(FloatMap{{"Start", c.start}, {"Size", c.size}}, 5);
        EXPECT_EQ(call.description(), c.text);
    }
    EXPECT_EQ(CallMeasurements(FloatMap{}, 2).description(),
              "Call Number: 2 with start and dur: nan nan \n");
}

TEST(CallMeasurementsTest, EqualityComparesCallNumberAndStartOnly) {
    CallMeasurements a(contourCallData(linearSweep(80, 1, 10), 0.8f, 12.5f), 3);
    CallMeasurements b(contourCallData(linearSweep(40, 2, 20), 1.8f, 12.5f), 3);
    b.species = "Myotis";
    EXPECT_TRUE(a == b);
    CallMeasurements otherNumber(a.callData, 4);
    EXPECT_FALSE(a == otherNumber);
    CallMeasurements otherStart(contourCallData(linearSweep(80, 1, 10), 0.8f, 12.75f), 3);
    EXPECT_FALSE(a == otherStart);
    // Without "Start" on both sides the call numbers decide; on one side only, never equal.
    EXPECT_TRUE(CallMeasurements(FloatMap{}, 3) == CallMeasurements(FloatMap{}, 3));
    EXPECT_FALSE(a == CallMeasurements(FloatMap{}, 3));
    // A NaN start compares unequal, as floats do.
    CallMeasurements nanStart(FloatMap{{"Start", std::nanf("")}}, 3);
    EXPECT_FALSE(nanStart == nanStart);
}

}  // namespace
}  // namespace noctivox
