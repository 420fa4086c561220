/*
 * Exercises the summary that callStatistics builds from a list of calls: a count plus a mean and a
 * median for five quantities. Most tests make small records with callOf, while the mid frequency
 * test needs real contours from the fixtures, because that value comes from the call shape. The
 * inputs are chosen so that sums and quotients are exact in float, which lets the checks use plain
 * equality. The last test ties the keys to their text names in both directions.
 */
#include "measurements/CallStatistics.h"

#include <gtest/gtest.h>

#include <string>

#include "CallFixtures.h"

namespace noctivox {
namespace {

using K = callMeasurementAverageKeys;

// The record has no "Freq" points, so its shape values stay at 0. All records share call number 1,
// which is harmless because the count follows the length of the list, not the distinct numbers.
CallMeasurements callOf(float sizeMs, float startKHz, float endKHz) {
    return CallMeasurements(FloatMap{{"Size", sizeMs}, {"SFreq", startKHz}, {"EFreq", endKHz}}, 1);
}

TEST(CallStatisticsTest, MeansAndUpperMedians) {
    // Given out of order: the median sorts, the mean adds in list order.
    const std::vector<CallMeasurements> calls{callOf(8, 50, 20), callOf(2, 40, 30),
                                              callOf(6, 45, 25), callOf(4, 60, 40)};
    const auto summary = callStatistics(calls);
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->size(), 11u);
    const CallStatisticsMap& s = *summary;
    EXPECT_EQ(s.at(K::callCount), 4.0f);
    // (8 + 2 + 6 + 4) / 4 = 5. Sorted, the durations are 2, 4, 6, 8, and index 4 / 2 = 2 gives the
    // median 6.
    EXPECT_EQ(s.at(K::durationAverage), 5.0f);
    // Even count: the upper of the two middle values, no averaging.
    EXPECT_EQ(s.at(K::durationMedian), 6.0f);
    // Bandwidths 30, 10, 20, 20.
    EXPECT_EQ(s.at(K::bandwidthAverage), 20.0f);
    // Sorted 10, 20, 20, 30: both middle values are 20, so this check cannot tell an upper median
    // from a lower one. The other medians here do.
    EXPECT_EQ(s.at(K::bandwidthMedian), 20.0f);
    EXPECT_EQ(s.at(K::sfreqAverage), 48.75f);
    // Sorted 40, 45, 50, 60: a lower median would give 45 and an averaged one 47.5.
    EXPECT_EQ(s.at(K::sfreqMedian), 50.0f);
    EXPECT_EQ(s.at(K::efreqAverage), 28.75f);
    EXPECT_EQ(s.at(K::efreqMedian), 30.0f);
    // No contour, so every middleFreq is 0.
    EXPECT_EQ(s.at(K::fmitteAverage), 0.0f);
    EXPECT_EQ(s.at(K::fmitteMedian), 0.0f);
}

TEST(CallStatisticsTest, MidFrequencyComesFromTheShape) {
    // Middle frequencies 69, 45 and 54.
    const std::vector<CallMeasurements> calls{
        testing::contourCall(testing::linearSweep(80.0f, 2.0f, 12)),
        testing::contourCall(std::vector<float>(9, 45.0f)),
        testing::contourCall(testing::linearSweep(60.0f, 1.0f, 13))};
    // (69 + 45 + 54) / 3 = 56. The middle entry in list order is 45, so the median 54 also shows
    // that the values are sorted first.
    const auto s = *callStatistics(calls);
    EXPECT_EQ(s.at(K::fmitteAverage), 56.0f);
    EXPECT_EQ(s.at(K::fmitteMedian), 54.0f);
}

TEST(CallStatisticsTest, OneCallIsItsOwnMeanAndMedian) {
    const auto s = *callStatistics({callOf(3.5f, 52.0f, 41.0f)});
    EXPECT_EQ(s.at(K::callCount), 1.0f);
    // The bandwidth is derived, 52 - 41 = 11; the other values pass straight through from the
    // record.
    for (const auto& [average, median, value] :
         {std::tuple{K::durationAverage, K::durationMedian, 3.5f},
          std::tuple{K::bandwidthAverage, K::bandwidthMedian, 11.0f},
          std::tuple{K::sfreqAverage, K::sfreqMedian, 52.0f},
          std::tuple{K::efreqAverage, K::efreqMedian, 41.0f}}) {
        EXPECT_EQ(s.at(average), value) << toString(average);
        EXPECT_EQ(s.at(median), value) << toString(median);
    }
}

TEST(CallStatisticsTest, MissingKeysCountAsZero) {
    const std::vector<CallMeasurements> calls{
        CallMeasurements(FloatMap{{"Size", 4.0f}, {"SFreq", 50.0f}}, 1),
        CallMeasurements(FloatMap{{"EFreq", 30.0f}}, 2)};
    const auto s = *callStatistics(calls);
    EXPECT_EQ(s.at(K::callCount), 2.0f);
    // The call without "Size" still counts in the divisor: (4 + 0) / 2 = 2, not 4.
    EXPECT_EQ(s.at(K::durationAverage), 2.0f);
    // Without "EFreq" the whole start frequency is the bandwidth; without "SFreq" it is -EFreq.
    EXPECT_EQ(s.at(K::bandwidthAverage), 10.0f);
    // The bandwidths are 50 - 0 = 50 and 0 - 30 = -30. Negative values are kept, so the mean is 10
    // and the upper median of -30, 50 is 50.
    EXPECT_EQ(s.at(K::bandwidthMedian), 50.0f);
}

// An empty list gives no map at all, not one with a count of 0, so callers must test the result
// before reading it.
TEST(CallStatisticsTest, EmptyListHasNoSummary) {
    EXPECT_FALSE(callStatistics({}).has_value());
}

TEST(CallStatisticsTest, KeyNames) {
    std::size_t index = 0;
    const char* names[] = {"callCount",        "durationAverage", "durationMedian",
                           "bandwidthAverage", "bandwidthMedian", "sfreqAverage",
                           "sfreqMedian",      "efreqAverage",    "efreqMedian",
                           "fmitteAverage",    "fmitteMedian"};
    // The names stand in the order of the key list, so reordering the keys means reordering the
    // names too.
    for (const K key : kAllCallMeasurementAverageKeys) {
        EXPECT_EQ(toString(key), names[index]);
        EXPECT_EQ(callMeasurementAverageKeysFromString(names[index]), key);
        ++index;
    }
    EXPECT_EQ(index, std::size(names));
    // The lookup is case-sensitive: this differs from a valid name just in its small "m".
    EXPECT_FALSE(callMeasurementAverageKeysFromString("durationmedian").has_value());
    EXPECT_FALSE(callMeasurementAverageKeysFromString("").has_value());
}

}  // namespace
}  // namespace noctivox
