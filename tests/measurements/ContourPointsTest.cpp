/*
 * Checks that ContourPoints picks the numbered points, the start and end frequencies and the size
 * out of a key-ordered map, whatever other keys lie between them. Each case is read by the same
 * object, so the table also proves that a read leaves nothing behind from the one before.
 */
#include "measurements/ContourPoints.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace noctivox {
namespace {

// Keys that sort before, between and after the ones the reader looks for, more of them in each
// gap than it walks over before it searches.
FloatMap withKeysInEveryGap(FloatMap data) {
    for (const char* key :
         {"A1",         "A2",     "A3",     "A4",     "A5", "A6",        // before "EFreq"
          "EFreqX",     "F0",     "F1",     "FRmin",  "Fa", "Fb",        // before "Freq"
          "Freq",       "Freq01", "Freq1x", "Freq-2",                    // not points
          "G1",         "G2",     "IPI",    "R1",     "R2", "R3", "SA",  // before "SFreq"
          "SFreq2",     "SFreqs", "Sa",     "Sb",     "Sc", "Sd",        // before "Size"
          "Sizesample", "Start",  "Time1"}) {
        // emplace leaves an existing key alone, so the real values survive. The filler -1 occurs
        // in no expected result, so a wrongly read key shows up at once. "Freq1x" sorts between
        // "Freq1" and "Freq2", which means the run of points must continue past a key that is not
        // a point.
        data.emplace(key, -1.0f);
    }
    return data;
}

TEST(ContourPointsTest, ReadsThePointsAndTheValuesAroundThem) {
    const FloatMap plain{{"EFreq", 40.0f}, {"Freq1", 70.0f}, {"Freq2", 60.0f},
                         {"Freq3", 50.0f}, {"SFreq", 80.0f}, {"Size", 0.3f}};
    // An absent key is expected as nullopt, not as 0, so a missing frequency stays distinct from a
    // measured zero.
    struct Case {
        const char* what;
        FloatMap data;
        std::vector<float> values;
        std::optional<float> start;
        std::optional<float> end;
        std::optional<float> size;
    };
    // The map is taken by value, so erasing a key leaves `plain` intact for the cases that follow.
    auto without = [](FloatMap data, const char* key) {
        data.erase(key);
        return data;
    };
    const Case cases[] = {
        {"plain", plain, {70, 60, 50}, 80.0f, 40.0f, 0.3f},
        {"other keys around", withKeysInEveryGap(plain), {70, 60, 50}, 80.0f, 40.0f, 0.3f},
        {"no EFreq",
         withKeysInEveryGap(without(plain, "EFreq")),
         {70, 60, 50},
         80.0f,
         std::nullopt,
         0.3f},
        {"no SFreq",
         withKeysInEveryGap(without(plain, "SFreq")),
         {70, 60, 50},
         std::nullopt,
         40.0f,
         0.3f},
        {"no Size",
         withKeysInEveryGap(without(plain, "Size")),
         {70, 60, 50},
         80.0f,
         40.0f,
         std::nullopt},
        {"no points",
         withKeysInEveryGap({{"EFreq", 40.0f}, {"SFreq", 80.0f}, {"Size", 0.3f}}),
         {},
         80.0f,
         40.0f,
         0.3f},
        {"nothing but other keys",
         withKeysInEveryGap({}),
         {},
         std::nullopt,
         std::nullopt,
         std::nullopt},
    };
    // Declared outside the loop on purpose: "no EFreq" follows a case that read 40, and "no
    // points" follows one that read three values. A read that did not reset its results would fail
    // there.
    ContourPoints points;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        points.read(c.data);
        EXPECT_EQ(points.values(), c.values);
        EXPECT_EQ(points.startFrequency(), c.start);
        EXPECT_EQ(points.endFrequency(), c.end);
        EXPECT_EQ(points.sizeMs(), c.size);
    }
}

}  // namespace
}  // namespace noctivox
