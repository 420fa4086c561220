#include "callfinder/CallFinderSensitivity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string_view>
#include <vector>

#include "tests/callfinder/TestSignals.h"

namespace noctivox {
namespace {

TEST(CallFinderSensitivity, AutoHasItsOwnValueAndSpelling) {
    // The fixed values keep their table (BatCallFinderTest); 3 is "Auto", 4 is unknown again.
    using S = CallFinderSensitivity;
    EXPECT_TRUE(detectionLevelFor(S::Auto).isDerived());
    EXPECT_FALSE(detectionLevelFor(S::Auto).fixedLevel().has_value());
    EXPECT_EQ(sensitivityFromStored(3), S::Auto);
    EXPECT_EQ(sensitivityFromStored(4), S::Middle);
    // Settings files and the command line keep their numbers.
    for (const S s : {S::Low, S::Middle, S::High, S::Auto})
        EXPECT_EQ(sensitivityFromStored(storedValue(s)), s);
    EXPECT_EQ(storedValue(S::Auto), 3);

    const struct {
        std::string_view text;
        std::optional<S> value;
    } spellings[] = {
        {"0", S::Low},
        {"1", S::Middle},
        {"2", S::High},
        {"3", S::Auto},
        {"auto", S::Auto},
        {"4", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {"03", std::nullopt},
        {"Auto", std::nullopt},
        {"auto ", std::nullopt},
        {"high", std::nullopt},
    };
    for (const auto& row : spellings) {
        EXPECT_EQ(parseSensitivity(row.text), row.value) << '"' << row.text << '"';
    }
}

std::vector<float> noise(std::size_t length, double sigma, std::uint64_t seed = 7) {
    std::vector<float> samples(length, 0.0f);
    test::addNoise(samples, sigma, seed);
    return samples;
}

// One second at 500 kHz: 500 windows of 1 ms.
constexpr std::size_t kSecond = 500000;
constexpr std::int64_t kSamplesPerMs = 500;

TEST(AutoThreshold, FollowsTheNoiseFloorInsideItsLimits) {
    // White noise of RMS σ: any percentile of the 1 ms window values lies within a few per cent
    // of σ (500 samples a window).
    const double factor = kAutoThresholdRule.factor;
    const struct {
        double sigma;
        double lowest;
        double highest;
    } table[] = {
        {0.002, 0.95 * factor * 0.002, 1.05 * factor * 0.002},
        {0.0008, 0.95 * factor * 0.0008, 1.05 * factor * 0.0008},
        {0.05, kAutoThresholdHighest, kAutoThresholdHighest},  // loud: clamped to "Low"
        {0.0001, kAutoThresholdLowest, kAutoThresholdLowest},  // near silence: the floor
    };
    for (const auto& row : table) {
        const double level = autoThreshold(noise(kSecond, row.sigma), kSamplesPerMs);
        EXPECT_GE(level, row.lowest) << row.sigma;
        EXPECT_LE(level, row.highest) << row.sigma;
    }
    EXPECT_EQ(kAutoThresholdLowest, 0.0009765625);
    EXPECT_EQ(kAutoThresholdHighest, 0.0625);
}

TEST(AutoThreshold, ConstantStretchesAreNoNoise) {
    // Nothing to measure: the most sensitive level.
    EXPECT_EQ(autoThreshold({}, kSamplesPerMs), kAutoThresholdLowest);
    EXPECT_EQ(autoThreshold(std::vector<float>(kSecond, 0.25f), kSamplesPerMs),
              kAutoThresholdLowest);
    EXPECT_EQ(autoThreshold(std::vector<float>(kSecond, 0.0f), kSamplesPerMs),
              kAutoThresholdLowest);

    // Digital silence before the noise (a whole number of windows) leaves the level as the
    // noise alone gives it; counted as windows of zero noise it would drag the level down.
    const std::vector<float> alone = noise(kSecond, 0.002);
    std::vector<float> padded(kSecond, 0.0f);
    padded.insert(padded.end(), alone.begin(), alone.end());
    EXPECT_EQ(autoThreshold(padded, kSamplesPerMs), autoThreshold(alone, kSamplesPerMs));

    // A DC offset is not noise either.
    std::vector<float> shifted = alone;
    for (float& sample : shifted) sample += 0.1f;
    EXPECT_NEAR(autoThreshold(shifted, kSamplesPerMs), autoThreshold(alone, kSamplesPerMs), 1e-5);
}

TEST(AutoThreshold, LoudCallsDoNotRaiseTheFloor) {
    // Calls fill about a twentieth of the windows; the low percentile does not see them.
    const double quiet = autoThreshold(noise(kSecond, 0.001), kSamplesPerMs);
    std::vector<float> withCalls = noise(kSecond, 0.001);
    for (int i = 0; i < 10; ++i) {
        test::addSweep(withCalls, 500000.0, 80000.0, 40000.0, 5.0, 0.3, 20000 + i * 50000);
    }
    const double level = autoThreshold(withCalls, kSamplesPerMs);
    EXPECT_NEAR(level, quiet, 0.02 * quiet);
}

TEST(AutoThreshold, ACapOnTheSpreadHoldsLongCallsButNotLastingSoundsToTheNoise) {
    // 50 ms constant-frequency calls every 120 ms, as a horseshoe bat calls: two windows in five
    // are calls, and the upper quartile lies on them.
    std::vector<float> horseshoe = noise(kSecond, 0.001);
    for (int i = 0; i < 8; ++i)
        test::addTone(horseshoe, 500000.0, 105000.0, 0.02, 10000 + i * 60000, 25000);
    // The same share of the windows filled by one steady tone of 450 ms.
    std::vector<float> steady = noise(kSecond, 0.001);
    test::addTone(steady, 500000.0, 105000.0, 0.02, 250000, 225000);

    AutoThresholdRule capped = kAutoThresholdRule;
    capped.quartileSpread = 1.5;
    const double noiseLevel = kAutoThresholdRule.factor * 0.001;
    EXPECT_GT(autoThreshold(horseshoe, kSamplesPerMs), 5.0 * noiseLevel);
    const double held = autoThreshold(horseshoe, kSamplesPerMs, capped);
    EXPECT_GT(held, 0.95 * noiseLevel);
    EXPECT_LT(held, 1.5 * 1.05 * noiseLevel);
    EXPECT_EQ(autoThreshold(steady, kSamplesPerMs, capped), autoThreshold(steady, kSamplesPerMs));
    // Noise alone spreads far less than the cap allows: the level stays as it was.
    const std::vector<float> plain = noise(kSecond, 0.001);
    EXPECT_EQ(autoThreshold(plain, kSamplesPerMs, capped), autoThreshold(plain, kSamplesPerMs));
}

TEST(AutoThreshold, AChannelShorterThanOneWindowIsOneWindow) {
    // 100 samples at 500 per ms: the whole channel is measured.
    const double level = autoThreshold(noise(100, 0.002), kSamplesPerMs);
    EXPECT_GT(level, 0.8 * kAutoThresholdRule.factor * 0.002);
    EXPECT_LT(level, 1.2 * kAutoThresholdRule.factor * 0.002);
}

}  // namespace
}  // namespace noctivox
