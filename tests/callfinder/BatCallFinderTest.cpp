#include "callfinder/BatCallFinder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "callfinder/CallFilters.h"
#include "callfinder/CallFinderParameters.h"
#include "callfinder/CallFinderSensitivity.h"
#include "callfinder/CoarseScan.h"
#include "callfinder/Contour.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"
#include "tests/callfinder/TestSignals.h"

namespace noctivox {
namespace {

using test::VectorDelegate;

constexpr double kRate = 500000.0;

// ---------------------------------------------------------------------------------------------
// Parameters

TEST(BatCallFinderParameters, BuiltInValuesWithoutSettings) {
    MemorySettingsStore settings;
    const CallFinderParameters p = callFinderParameters(settings);
    EXPECT_EQ(p.zcwindowsize, 150.0);
    EXPECT_EQ(p.zcmse, 2.0);
    EXPECT_EQ(p.smooth, 2.0);
    EXPECT_EQ(p.samplehi, 200);
    EXPECT_EQ(p.zfthreshold, 0.015625);
    EXPECT_EQ(p.mincalldist, 25000);
    EXPECT_EQ(p.filters.mincalllength, 0.75);
    EXPECT_EQ(p.formse, 0.06);
    EXPECT_EQ(p.srahead, 8);
    EXPECT_EQ(p.mincallint, 550.0);
    EXPECT_EQ(p.hystThres, 0.4);
    EXPECT_TRUE(p.useHyst);
    EXPECT_EQ(p.ampThres, 0.003);
    EXPECT_EQ(p.samplerate, 500000);
    EXPECT_EQ(p.sampleFactor, 500);
    EXPECT_EQ(p.time_correct, 0.002);
    EXPECT_EQ(p.filters.adaptiveFactor, 5.0);
    EXPECT_TRUE(p.fastPaths);
    // A finder that has not searched yet holds the fine detector's built-in level.
    EXPECT_EQ(BatCallFinder(p, nullptr).zeroThreshold(), 1.0);
}

struct StoredSetting {
    std::string_view key;
    SettingValue stored;
    double expected;
    double (*read)(const CallFinderParameters&);
};

class BatCallFinderStoredSetting : public testing::TestWithParam<StoredSetting> {};

TEST_P(BatCallFinderStoredSetting, ReplacesTheBuiltInValue) {
    MemorySettingsStore settings;
    settings.setValue(GetParam().key, GetParam().stored);
    const CallFinderParameters p = callFinderParameters(settings);
    EXPECT_DOUBLE_EQ(GetParam().read(p), GetParam().expected) << GetParam().key;
}

using P = CallFinderParameters;

INSTANTIATE_TEST_SUITE_P(
    Table, BatCallFinderStoredSetting,
    testing::Values(
        // Lengths in µs or ms are converted with 500 samples per ms, whatever the rate.
        StoredSetting{keys::kZcWindowSize, 200.0, 100.0, [](const P& p) { return p.zcwindowsize; }},
        StoredSetting{keys::kZcMse, 3.5, 3.5, [](const P& p) { return p.zcmse; }},
        StoredSetting{keys::kCallFinderGeneralQuality, 7.0, 7.0,
                      [](const P& p) { return p.smooth; }},
        StoredSetting{keys::kSampleHi, std::int64_t{180}, 180.0,
                      [](const P& p) { return double(p.samplehi); }},
        StoredSetting{keys::kCallFinderGeneralThreshold, 0.03, 0.03,
                      [](const P& p) { return p.zfthreshold; }},
        StoredSetting{keys::kCallFinderMinimumCallIntervall, std::int64_t{20}, 10000.0,
                      [](const P& p) { return double(p.mincalldist); }},
        StoredSetting{keys::kMinCallLength, 1.5, 1.5,
                      [](const P& p) { return p.filters.mincalllength; }},
        StoredSetting{keys::kForMse, 0.1, 0.1, [](const P& p) { return p.formse; }},
        StoredSetting{keys::kSrAhead, std::int64_t{12}, 12.0,
                      [](const P& p) { return double(p.srahead); }},
        StoredSetting{keys::kMinCallInt, 2.0, 1000.0, [](const P& p) { return p.mincallint; }},
        StoredSetting{keys::kHystThres, 50.0, 0.5, [](const P& p) { return p.hystThres; }},
        StoredSetting{keys::kUseHyst, false, 0.0, [](const P& p) { return p.useHyst ? 1.0 : 0.0; }},
        StoredSetting{keys::kAmpThres, 1.0, 0.01, [](const P& p) { return p.ampThres; }},
        // The filter settings travel with the rest.
        StoredSetting{keys::kFilterCallsByLength, true, 1.0,
                      [](const P& p) { return p.filters.filterByLength ? 1.0 : 0.0; }},
        StoredSetting{keys::kFilterCallsByLengthMaximum, 6.0, 6.0,
                      [](const P& p) { return p.filters.lengthMaximumMs; }},
        StoredSetting{keys::kCallFinderUsesAdaptiveIntervallsFactor, 7.0, 7.0,
                      [](const P& p) { return p.filters.adaptiveFactor; }},
        StoredSetting{keys::kCallFilterQualityCriteriumSelector, std::int64_t{1}, 1.0,
                      [](const P& p) { return p.filters.qualityByMedian ? 1.0 : 0.0; }},
        StoredSetting{keys::kCallFilterQualityCriteriumBandwidth, std::int64_t{2}, 2.0,
                      [](const P& p) { return double(p.filters.qualityBandwidth); }},
        // A value stored as text (an INI file) reads through the usual conversion.
        StoredSetting{keys::kSampleHi, std::string("150"), 150.0,
                      [](const P& p) { return double(p.samplehi); }}));

TEST(BatCallFinderParameters, RateStepSetsFactorAndTimeButNotTheLengths) {
    MemorySettingsStore settings;
    struct Case {
        std::int64_t rate;
        std::int64_t factor;
        double msPerSample;
    };
    for (const Case& c : {Case{441000, 441, 1.0 / 441}, Case{384000, 384, 1.0 / 384},
                          Case{500000, 500, 0.002}, Case{0, 500, 0.002}}) {
        CallFinderParameters p = callFinderParameters(settings);
        p.setSampleRate(c.rate);
        EXPECT_EQ(p.samplerate, c.rate);
        EXPECT_EQ(p.sampleFactor, c.factor) << c.rate;
        EXPECT_EQ(p.time_correct, c.msPerSample) << c.rate;
        EXPECT_EQ(p.zcwindowsize, 150.0);
        EXPECT_EQ(p.mincalldist, 25000);
        EXPECT_EQ(p.mincallint, 550.0);
    }
}

TEST(BatCallFinderParameters, AutoTakesTheGapsInTimeAtTheRecordingsRate) {
    // "Auto" keeps the least gap between calls and the largest gap within a call's contour as
    // lengths in time at the recording's own rate, stored values (ms) included; the other
    // lengths stay in samples.
    struct Case {
        const char* name;
        std::int64_t samplesPerMs;
        bool stored;
        std::int64_t mincalldist;
        double mincallint;
    };
    for (const Case& c : {Case{"250 kHz", 250, false, 12500, 275.0},
                          Case{"384 kHz", 384, false, 19200, 422.4},
                          Case{"500 kHz", 500, false, 25000, 550.0},
                          Case{"250 kHz, 20 ms and 2 ms stored", 250, true, 5000, 500.0}}) {
        SCOPED_TRACE(c.name);
        MemorySettingsStore settings;
        if (c.stored) {
            settings.setValue(keys::kCallFinderMinimumCallIntervall, std::int64_t{20});
            settings.setValue(keys::kMinCallInt, 2.0);
        }
        CallFinderParameters p = callFinderParameters(settings);
        p.rescaleTimeLengths(500, c.samplesPerMs);
        EXPECT_EQ(p.mincalldist, c.mincalldist);
        EXPECT_DOUBLE_EQ(p.mincallint, c.mincallint);
        EXPECT_EQ(p.zcwindowsize, 150.0);
    }
}

TEST(CallFinderSensitivity, MapsToThreshold) {
    using S = CallFinderSensitivity;
    EXPECT_EQ(detectionLevelFor(S::Low), DetectionLevel::fixed(0.0625));
    EXPECT_EQ(detectionLevelFor(S::Middle), DetectionLevel::fixed(0.015625));
    EXPECT_EQ(detectionLevelFor(S::High), DetectionLevel::fixed(0.00390625));
    // A stored value the table does not know is the middle one.
    EXPECT_EQ(sensitivityFromStored(7), S::Middle);
    EXPECT_EQ(sensitivityFromStored(-1), S::Middle);
}

// ---------------------------------------------------------------------------------------------
// Coarse scan

TEST(BatCallFinderScan, FortyKilohertzToneIsTonalInEveryBlock) {
    std::vector<float> samples(5000, 0.0f);
    test::addTone(samples, kRate, 40000.0, 0.5, 0, 5000);
    for (std::int64_t g = 0; g + 251 <= 5000; g += 250) {
        const auto block = scanBlock(samples.data() + g, 0.0f, 0.015625f);
        // 19 or 20 up-crossings, 12 or 13 samples apart.
        EXPECT_GE(block.intervalCount, 18) << g;
        EXPECT_LE(block.intervalCount, 19) << g;
        EXPECT_LE(block.roughness, 2.0f) << g;
        EXPECT_GE(block.span, 200.0f) << g;
    }
}

TEST(BatCallFinderScan, QuietAndIrregularBlocks) {
    std::vector<float> quiet(251, 0.001f);
    EXPECT_EQ(scanBlock(quiet.data(), 0.0f, 0.015625f).intervalCount, 0);

    // Crossings at 0, 5, 25, 30, 50, ...: regular pairs with irregular gaps between them.
    std::vector<float> clicks(251, -0.1f);
    for (int k = 0; k < 250; k += 25) {
        clicks[k + 1] = 0.1f;
        clicks[k + 6] = 0.1f;
    }
    const auto block = scanBlock(clicks.data(), 0.0f, 0.015625f);
    EXPECT_EQ(block.intervalCount, 19);
    EXPECT_EQ(block.span, 230.0f);
    // |(5 − 20) − (20 − 5)| = 30 and |(20 − 5) − (5 − 20)| = 30 in turn: 16 terms of 30 over 16.
    EXPECT_EQ(block.roughness, 30.0f);
}

/// Records the regions the coarse scan hands over (and can answer for them).
class RegionRecorder : public BatCallFinder {
  public:
    using BatCallFinder::BatCallFinder;

    struct Region {
        std::int64_t first;
        std::int64_t last;
        std::size_t callsBefore;
        std::size_t callsAfter;
    };

    std::int64_t analyseRegion(std::int64_t first, std::int64_t last) override {
        const std::size_t before = callsSoFar().size();
        std::int64_t result = BatCallFinder::analyseRegion(first, last);
        if (!scriptedResults.empty()) {
            result = scriptedResults.front();
            scriptedResults.erase(scriptedResults.begin());
        }
        regions.push_back({first, last, before, callsSoFar().size()});
        snapshots.push_back(callsSoFar());
        return result;
    }

    std::vector<Region> regions;
    std::vector<std::vector<CallMeasurements>> snapshots;
    std::vector<std::int64_t> scriptedResults;
};

/// Runs the scan over `samples` (500 kHz, no noise estimate needed) and returns the regions.
std::vector<RegionRecorder::Region> regionsOf(std::vector<float> samples,
                                              std::vector<std::int64_t> scripted = {}) {
    MemorySettingsStore settings;
    VectorDelegate delegate(std::move(samples));
    RegionRecorder finder(callFinderParameters(settings), &delegate);
    finder.scriptedResults = std::move(scripted);
    finder.detectCalls(0, static_cast<std::int64_t>(delegate.samples().size()));
    return finder.regions;
}

std::vector<float> toneBursts(std::int64_t length,
                              const std::vector<std::pair<std::int64_t, std::int64_t>>& bursts) {
    std::vector<float> samples(static_cast<std::size_t>(length), 0.0f);
    for (const auto& [first, count] : bursts) {
        test::addTone(samples, kRate, 40000.0, 0.5, first, count);
    }
    return samples;
}

TEST(BatCallFinderScan, RegionOpensAtTheFirstTonalBlockAndClosesAtTheThirdQuietOne) {
    // Tone in the blocks at 20000, 20250 and 20500; quiet from 20750.
    const auto regions = regionsOf(toneBursts(100000, {{20000, 750}}));
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].first, 20000 - 15000);
    // Closed at the third quiet block (21250), plus the look-ahead of 30 ms.
    EXPECT_EQ(regions[0].last, 21250 + 15000);
}

TEST(BatCallFinderScan, ToneFromTheFirstSampleOpensAtSampleOne) {
    const auto regions = regionsOf(toneBursts(100000, {{0, 750}}));
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].first, 1);
    EXPECT_EQ(regions[0].last, 1250 + 15000);
}

TEST(BatCallFinderScan, RegionStartsAfterTheLastCall) {
    // The first region pretends to have measured a call ending at 20000.
    const auto regions = regionsOf(toneBursts(100000, {{10000, 750}, {30000, 750}}), {20000});
    ASSERT_EQ(regions.size(), 2u);
    EXPECT_EQ(regions[0].first, 1);  // 10000 − 15000 is negative
    EXPECT_EQ(regions[1].first, 20001);
}

TEST(BatCallFinderScan, TonalBlocksInBetweenDoNotDelayTheClose) {
    // Tonal, quiet, tonal, quiet, quiet: the third non-tonal block after the opening closes.
    const auto regions = regionsOf(toneBursts(100000, {{20000, 250}, {20500, 250}}));
    ASSERT_EQ(regions.size(), 1u);
    EXPECT_EQ(regions[0].first, 5000);
    EXPECT_EQ(regions[0].last, 21000 + 15000);
}

TEST(BatCallFinderScan, RegionInTheLastThreeBlocksIsNotAnalysed) {
    // Blocks start at 0, 250, … while below 50000 − 251: the last is 49500.
    struct Case {
        std::int64_t toneAt;
        std::size_t regions;
    };
    for (const Case& c : {Case{48750, 1u}, Case{49000, 0u}, Case{49250, 0u}}) {
        const auto regions = regionsOf(toneBursts(50000, {{c.toneAt, 250}}));
        ASSERT_EQ(regions.size(), c.regions) << c.toneAt;
        if (!regions.empty()) {
            EXPECT_EQ(regions[0].last, 49999);  // the look-ahead stops at the channel's end
        }
    }
}

TEST(BatCallFinderScan, NegativeMinimumIntervalSettingStillEnds) {
    // −20 ms gives a look-ahead of −10500 samples: the region would end before it began.
    MemorySettingsStore settings;
    settings.setValue(keys::kCallFinderMinimumCallIntervall, std::int64_t{-20});
    VectorDelegate delegate(toneBursts(100000, {{20000, 750}, {60000, 750}}));
    RegionRecorder finder(callFinderParameters(settings), &delegate);
    finder.detectCalls(0, 100000);
    // The scan resumes one block after the opening block each time: three regions a burst.
    ASSERT_EQ(finder.regions.size(), 6u);
    EXPECT_EQ(finder.regions[0].first, 5000);
    EXPECT_EQ(finder.regions[0].last, 21250 - 10500);
    EXPECT_EQ(finder.regions[1].first, 5250);
    EXPECT_EQ(finder.regions[3].first, 45000);
}

// ---------------------------------------------------------------------------------------------
// Noise estimate

double zeroThresholdFor(std::vector<float> samples, std::int64_t rate = 500000,
                        double threshold = 0.015625) {
    MemorySettingsStore settings;
    VectorDelegate delegate(std::move(samples));
    CallFinderParameters parameters = callFinderParameters(settings);
    parameters.setSampleRate(rate);
    parameters.zfthreshold = threshold;
    BatCallFinder finder(parameters, &delegate);
    finder.detectCalls(0, static_cast<std::int64_t>(delegate.samples().size()));
    return finder.zeroThreshold();
}

std::vector<float> alternating(std::size_t length, float amplitude) {
    std::vector<float> samples(length);
    for (std::size_t i = 0; i < length; ++i) {
        samples[i] = (i % 2 == 0) ? amplitude : -amplitude;
    }
    return samples;
}

TEST(BatCallFinderNoise, LoudestWindowIsDroppedButCounted) {
    // 1 s at 500 kHz: windows at 0, 25000, … 475000 (20 windows), each of RMS 0.01 except one.
    std::vector<float> samples = alternating(500000, 0.01f);
    for (std::size_t i = 100000; i < 101000; ++i) {
        samples[i] *= 20.0f;
    }
    // 0.4 × 1.5 × (19 × 0.01 ÷ 20)
    EXPECT_NEAR(zeroThresholdFor(samples), 0.0057, 1e-8);
}

TEST(BatCallFinderNoise, WithoutAnEstimate) {
    // A channel of 300 ms or less, and rates at which 300 ms exceed 250000 samples, use ampThres.
    EXPECT_DOUBLE_EQ(zeroThresholdFor(alternating(150000, 0.01f)), 0.003);
    EXPECT_DOUBLE_EQ(zeroThresholdFor(alternating(1000000, 0.01f), 834000), 0.003);
    // Two seconds at 500 kHz hold 40 windows: 0.4 × 1.5 × (39 × 0.01 ÷ 40).
    EXPECT_NEAR(zeroThresholdFor(alternating(1000000, 0.01f), 833000), 0.00585, 1e-8);
}

TEST(BatCallFinderNoise, SilenceAndLoudNoiseGiveZero) {
    EXPECT_EQ(zeroThresholdFor(std::vector<float>(500000, 0.0f)), 0.0);
    // 0.4 × 1.5 × 0.95 × 0.05 is above the threshold: 0.0003, then below 0.001: 0.
    EXPECT_EQ(zeroThresholdFor(alternating(500000, 0.05f)), 0.0);
}

TEST(BatCallFinderNoise, OnlyTheSearchedChannelCounts) {
    // Loud first channel, quiet second channel: the second channel's estimate is its own.
    std::vector<float> stereo = alternating(500000, 0.04f);
    const std::vector<float> second = alternating(500000, 0.01f);
    stereo.insert(stereo.end(), second.begin(), second.end());
    MemorySettingsStore settings;
    VectorDelegate delegate(stereo);
    BatCallFinder finder(callFinderParameters(settings), &delegate);
    finder.detectCalls(500000, 500000);
    EXPECT_NEAR(finder.zeroThreshold(), 0.0057, 1e-8);
}

// ---------------------------------------------------------------------------------------------
// Fits

TEST(BatCallFinderFits, PeriodWindowGivesTheLineAtTheWindowCentre) {
    MemorySettingsStore settings;
    const CallFinderParameters p = callFinderParameters(settings);  // zcwindowsize 150, zcmse 2
    const auto fit = [&](std::span<const PeriodEntry> entries) {
        return fitPeriodWindow(entries, p.zcmse, p.zcwindowsize);
    };
    std::vector<PeriodEntry> window;
    for (int i = 0; i < 12; ++i) {
        const float mid = 1000.0f + 12.5f * i;
        window.push_back({mid, 12.0f + 0.01f * (mid - 1000.0f)});
    }
    // Centre: 75 samples after the first entry, so the period there is 12.75.
    EXPECT_NEAR(fit(window), 12.75, 1e-5);
    // One entry cannot be fitted.
    EXPECT_EQ(fit(std::span(window).first(1)), -1.0);
    // Scattered periods fail the residual test.
    for (std::size_t i = 0; i < window.size(); i += 2) {
        window[i].period += 4.0f;
    }
    EXPECT_EQ(fit(window), -1.0);
}

TEST(BatCallFinderFits, ContourSegmentOfAStraightSweep) {
    std::vector<float> times = {5.0f};
    std::vector<double> frequencies = {0.0};
    for (int i = 0; i < 5; ++i) {
        times.push_back(2000.0f + 10.0f * i);
        frequencies.push_back(80.0 - 0.1 * (10.0 * i));
    }
    const auto line = fitContourSegment(times, frequencies, 1, 5);
    EXPECT_EQ(line.origin, 1999.0f);
    EXPECT_NEAR(line.slope, -0.1, 1e-12);
    EXPECT_NEAR(line.at(2000.0), 80.0, 1e-10);
    EXPECT_NEAR(line.at(2050.0), 75.0, 1e-10);
    EXPECT_NEAR(line.residual, 0.0, 1e-20);
    // A range without points, or beyond the contour, is not a line.
    EXPECT_TRUE(std::isnan(fitContourSegment(times, frequencies, 3, 2).residual));
    EXPECT_TRUE(std::isnan(fitContourSegment(times, frequencies, 4, 6).slope));
}

// ---------------------------------------------------------------------------------------------
// Whole search on generated signals

std::vector<CallMeasurements> search(std::vector<float> samples, std::int64_t rate,
                                     const SettingsStore& settings, double threshold = 0.015625,
                                     double smooth = 20.0) {
    VectorDelegate delegate(std::move(samples));
    CallFinderParameters parameters = callFinderParameters(settings);
    parameters.setSampleRate(rate);
    parameters.zfthreshold = threshold;
    parameters.smooth = smooth;
    return BatCallFinder(parameters, &delegate)
        .detectCalls(0, static_cast<std::int64_t>(delegate.samples().size()));
}

TEST(BatCallFinderSearch, SilenceHasNoCalls) {
    MemorySettingsStore settings;
    EXPECT_TRUE(search(std::vector<float>(1000000, 0.0f), 500000, settings).empty());
    EXPECT_TRUE(search({}, 500000, settings).empty());
}

void expectCallsMatch(const std::vector<CallMeasurements>& found,
                      const std::vector<test::TrueCall>& truth) {
    ASSERT_EQ(found.size(), truth.size());
    for (std::size_t i = 0; i < found.size(); ++i) {
        const FloatMap& data = found[i].callData;
        SCOPED_TRACE("call " + std::to_string(i + 1));
        EXPECT_EQ(found[i].callNumber, static_cast<int>(i + 1));
        EXPECT_NEAR(data.at("Start"), truth[i].startMs, 0.3);
        EXPECT_NEAR(data.at("Size"), truth[i].durationMs, 0.5);
        EXPECT_NEAR(data.at("SFreq"), truth[i].startKHz, 4.0);
        EXPECT_NEAR(data.at("EFreq"), truth[i].endKHz, 4.0);
        EXPECT_EQ(data.at("IPI"),
                  i == 0 ? 0.0f : data.at("Start") - found[i - 1].callData.at("Start"));
        // A contour value every 0.1 ms, numbered without gaps, all within the sweep.
        int contour = 0;
        while (data.contains("Freq" + std::to_string(contour + 1))) {
            ++contour;
            const float frequency = data.at("Freq" + std::to_string(contour));
            EXPECT_GT(frequency, truth[i].endKHz - 4.0);
            EXPECT_LT(frequency, truth[i].startKHz + 4.0);
            EXPECT_NEAR(data.at("Time" + std::to_string(contour)), 0.1 * contour, 1e-3);
        }
        EXPECT_NEAR(contour, truth[i].durationMs * 10.0, 3.0);
    }
}

TEST(BatCallFinderSearch, TrainOfSweepsInNoise) {
    const auto truth = test::callTrain(10, 50.0, 100.0, 4.0, 80.0, 40.0);
    MemorySettingsStore settings;
    const auto found = search(test::renderCalls(kRate, 1000.0, truth, 0.002), 500000, settings);
    expectCallsMatch(found, truth);
    // Startsample and Start agree at 500 samples per ms.
    for (const CallMeasurements& call : found) {
        EXPECT_NEAR(call.callData.at("Startsample") * 0.002f, call.callData.at("Start"), 1e-3);
    }
}

TEST(BatCallFinderSearch, ShortCallContourKeys) {
    // A 1 ms call: "Freq1" up to about "Freq10", Time1 0.1 and Time2 0.2.
    const std::vector<test::TrueCall> truth = {{100.0, 1.0, 60.0, 45.0}};
    MemorySettingsStore settings;
    const auto found = search(test::renderCalls(kRate, 400.0, truth, 0.001), 500000, settings);
    ASSERT_EQ(found.size(), 1u);
    const FloatMap& data = found[0].callData;
    EXPECT_EQ(found[0].callNumber, 1);
    EXPECT_FALSE(data.contains("IPI"));  // a single call gets no interval
    EXPECT_FLOAT_EQ(data.at("Time1"), 0.1f);
    EXPECT_FLOAT_EQ(data.at("Time2"), 0.2f);
    int contour = 0;
    while (data.contains("Freq" + std::to_string(contour + 1))) ++contour;
    EXPECT_GE(contour, 8);
    EXPECT_LE(contour, 12);
}

TEST(BatCallFinderSearch, TwoCallsOfOneRegionKeepTheirOwnKeys) {
    // A long call and, 1.3 ms after its end, a short one: one region, two records.
    const std::vector<test::TrueCall> truth = {{100.0, 6.0, 80.0, 40.0}, {107.3, 1.5, 70.0, 50.0}};
    MemorySettingsStore settings;
    VectorDelegate delegate(test::renderCalls(kRate, 400.0, truth, 0.001));
    CallFinderParameters parameters = callFinderParameters(settings);
    parameters.smooth = 20.0;
    RegionRecorder finder(parameters, &delegate);
    finder.detectCalls(0, static_cast<std::int64_t>(delegate.samples().size()));
    ASSERT_EQ(finder.regions.size(), 1u);
    const auto& calls = finder.snapshots.front();
    ASSERT_EQ(calls.size(), 2u);
    auto contourLength = [](const FloatMap& data) {
        int n = 0;
        while (data.contains("Freq" + std::to_string(n + 1))) ++n;
        return n;
    };
    EXPECT_NEAR(contourLength(calls[0].callData), 60, 3);
    EXPECT_NEAR(contourLength(calls[1].callData), 15, 3);
    // Only its own "Freq"/"Time" keys, plus Start, Startsample, Size, Sizesample, SFreq, EFreq.
    EXPECT_EQ(calls[1].callData.size(), 6u + 2u * contourLength(calls[1].callData));
    // The region's result is the end of its last call: the scan resumes after it.
    EXPECT_NEAR(calls[1].callData.at("Start"), 107.3, 0.3);
}

TEST(BatCallFinderSearch, LowRateFindsNothing) {
    MemorySettingsStore settings;
    std::vector<float> samples = toneBursts(100000, {{20000, 5000}});
    VectorDelegate delegate(samples);
    CallFinderParameters parameters = callFinderParameters(settings);
    parameters.setSampleRate(999);  // 0 samples per ms
    BatCallFinder finder(parameters, &delegate);
    EXPECT_TRUE(finder.detectCalls(0, 100000).empty());
}

TEST(BatCallFinderSearch, NeverReadsBeyondTheSamples) {
    // A header may promise more samples than the file holds.
    const auto truth = test::callTrain(3, 50.0, 100.0, 4.0, 80.0, 40.0);
    MemorySettingsStore settings;
    VectorDelegate delegate(test::renderCalls(kRate, 400.0, truth, 0.002));
    CallFinderParameters parameters = callFinderParameters(settings);
    parameters.smooth = 20.0;
    BatCallFinder finder(parameters, &delegate);
    EXPECT_EQ(finder.detectCalls(0, 10'000'000).size(), 3u);
    EXPECT_TRUE(finder.detectCalls(10'000'000, 200000).empty());
}

TEST(BatCallFinderSearch, LowRateCallContourStaysOnTheSweep) {
    // At 192 kHz a tenth of a millisecond is shorter than half a period window, so the contour
    // walk steps back before the call's first point; element 0 of the contour (the point count)
    // must not be taken for a point. Without noise the first point is the call's own.
    const std::vector<test::TrueCall> truth = {{60.0, 5.0, 70.0, 35.0}, {260.0, 5.0, 70.0, 35.0}};
    MemorySettingsStore settings;
    const auto found = search(test::renderCalls(192000.0, 500.0, truth, 0.0), 192000, settings);
    ASSERT_EQ(found.size(), 2u);
    for (const CallMeasurements& call : found) {
        std::vector<float> contour;
        for (int i = 1; call.callData.contains("Freq" + std::to_string(i)); ++i) {
            contour.push_back(call.callData.at("Freq" + std::to_string(i)));
        }
        ASSERT_GT(contour.size(), 40u);
        // A linear sweep: every value lies on the line through its neighbours.
        for (std::size_t i = 1; i + 1 < contour.size(); ++i) {
            EXPECT_NEAR(contour[i], 0.5f * (contour[i - 1] + contour[i + 1]), 0.3f) << i + 1;
        }
    }
}

TEST(BatCallFinderSearch, FastPathsGiveTheSameCalls) {
    // The screened and branch-free loops, and the chunk peaks that let the scan pass over
    // quiet blocks, must change nothing, bit for bit: noise from none to loud, the usual rates
    // and all three sensitivities, calls short, long and quasi-constant. Each signal is also
    // searched as the second channel after another, which puts the blocks across the chunks
    // at another offset (the channel's length is no multiple of the chunk).
    MemorySettingsStore settings;
    std::vector<test::TrueCall> truth = test::callTrain(6, 20.0, 140.0, 4.0, 80.0, 30.0);
    truth.push_back({860.0, 15.0, 42.0, 40.0});
    truth.push_back({1000.0, 1.0, 110.0, 100.0});
    int compared = 0;
    for (const double noise : {0.0, 0.0005, 0.002, 0.01, 0.03}) {
        for (const std::int64_t rate : {500000, 384000, 250000}) {
            const std::vector<float> samples =
                test::quantised(test::renderCalls(static_cast<double>(rate), 1100.0 + 0.07, truth,
                                                  noise, static_cast<std::uint64_t>(rate)));
            const auto length = static_cast<std::int64_t>(samples.size());
            std::vector<float> twoChannels = test::quantised(
                test::renderCalls(static_cast<double>(rate), 1100.0 + 0.07, {}, noise, 99));
            twoChannels.insert(twoChannels.end(), samples.begin(), samples.end());
            for (const double threshold : {0.0625, 0.015625, 0.00390625}) {
                // plain; fast without peaks; fast with peaks; fast with peaks, second channel
                std::vector<CallMeasurements> results[4];
                for (int variant = 0; variant < 4; ++variant) {
                    VectorDelegate delegate(variant == 3 ? twoChannels : samples, variant >= 2);
                    CallFinderParameters parameters = callFinderParameters(settings);
                    parameters.setSampleRate(rate);
                    parameters.zfthreshold = threshold;
                    parameters.smooth = 20.0;
                    parameters.fastPaths = variant > 0;
                    BatCallFinder finder(parameters, &delegate);
                    results[variant] = finder.detectCalls(variant == 3 ? length : 0, length);
                }
                SCOPED_TRACE(testing::Message() << "noise " << noise << " rate " << rate
                                                << " threshold " << threshold);
                for (int variant = 1; variant < 4; ++variant) {
                    SCOPED_TRACE(testing::Message() << "variant " << variant);
                    ASSERT_EQ(results[0].size(), results[variant].size());
                    for (std::size_t i = 0; i < results[0].size(); ++i) {
                        EXPECT_EQ(results[0][i].callData, results[variant][i].callData);
                    }
                }
                compared += static_cast<int>(results[0].size());
            }
        }
    }
    EXPECT_GT(compared, 100);
}

TEST(BatCallFinderSearch, FastPathsGiveTheSameCallsWithOtherPeriodWindows) {
    // The screens skip period windows whose fit must fail; with a looser residual limit or
    // longer and shorter windows, many noise windows come close to the limit from either side.
    struct Case {
        std::string_view key;
        double value;
    };
    const Case cases[] = {{keys::kZcMse, 8.0},
                          {keys::kZcMse, 40.0},
                          {keys::kZcWindowSize, 1000.0},
                          {keys::kZcWindowSize, 100.0}};
    const std::vector<test::TrueCall> truth = test::callTrain(5, 20.0, 90.0, 3.0, 90.0, 35.0);
    std::size_t compared = 0;
    for (const Case& c : cases) {
        MemorySettingsStore settings;
        settings.setValue(c.key, c.value);
        for (const double noise : {0.001, 0.002, 0.004}) {
            const std::vector<float> samples =
                test::quantised(test::renderCalls(kRate, 600.0, truth, noise, 7));
            std::vector<CallMeasurements> results[2];
            for (const bool fast : {false, true}) {
                VectorDelegate delegate(samples);
                CallFinderParameters parameters = callFinderParameters(settings);
                parameters.zfthreshold = 0.015625;
                parameters.smooth = 20.0;
                parameters.fastPaths = fast;
                BatCallFinder finder(parameters, &delegate);
                results[fast ? 1 : 0] =
                    finder.detectCalls(0, static_cast<std::int64_t>(samples.size()));
            }
            SCOPED_TRACE(testing::Message() << c.key << " " << c.value << " noise " << noise);
            ASSERT_EQ(results[0].size(), results[1].size());
            for (std::size_t i = 0; i < results[0].size(); ++i) {
                EXPECT_EQ(results[0][i].callData, results[1][i].callData);
            }
            compared += results[0].size();
        }
    }
    // The comparison means something only where calls were found.
    EXPECT_GT(compared, 40u);
}

// ---------------------------------------------------------------------------------------------
// Call filters (records made by hand)

CallMeasurements record(float startSample, float sizeMs, float startMs = -1.0f) {
    FloatMap data;
    data["Startsample"] = startSample;
    data["Start"] = startMs >= 0.0f ? startMs : startSample * 0.002f;
    data["Size"] = sizeMs;
    data["Sizesample"] = sizeMs * 500.0f;
    data["SFreq"] = 80.0f;
    data["EFreq"] = 40.0f;
    for (int i = 1; i < sizeMs * 10; ++i) {
        data["Freq" + std::to_string(i)] = 80.0f - 40.0f * (static_cast<float>(i) / (sizeMs * 10));
    }
    return CallMeasurements(data, 0);
}

std::vector<CallMeasurements> filtered(std::vector<CallMeasurements> calls,
                                       const SettingsStore& settings) {
    const CallFinderParameters parameters = callFinderParameters(settings);
    filterCalls(calls, parameters.filters, parameters.mincalldist);
    return calls;
}

std::vector<float> sizesOf(const std::vector<CallMeasurements>& calls) {
    std::vector<float> sizes;
    for (const CallMeasurements& call : calls) sizes.push_back(call.callData.at("Size"));
    return sizes;
}

TEST(BatCallFinderFilter, Length) {
    const std::vector<CallMeasurements> calls = {record(0, 0.7f), record(100000, 0.75f),
                                                 record(200000, 3.0f), record(300000, 6.0f)};
    MemorySettingsStore settings;
    EXPECT_EQ(sizesOf(filtered(calls, settings)), (std::vector<float>{0.75f, 3.0f, 6.0f}));

    settings.setValue(keys::kFilterCallsByLength, true);
    settings.setValue(keys::kFilterCallsByLengthMinimum, 0.75);
    settings.setValue(keys::kFilterCallsByLengthMaximum, 6.0);
    EXPECT_EQ(sizesOf(filtered(calls, settings)), (std::vector<float>{3.0f}));

    MemorySettingsStore noMaximum;
    noMaximum.setValue(keys::kFilterCallsByLength, true);
    EXPECT_TRUE(filtered(calls, noMaximum).empty());
}

TEST(BatCallFinderFilter, FixedInterval) {
    // Default: 25000 samples from the end of the last kept call.
    const std::vector<CallMeasurements> calls = {record(10000, 2.0f), record(30000, 2.0f),
                                                 record(36000, 2.0f), record(61000, 2.0f)};
    MemorySettingsStore settings;
    const auto kept = filtered(calls, settings);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[0].callData.at("Startsample"), 10000.0f);
    EXPECT_EQ(kept[1].callData.at("Startsample"), 36000.0f);  // 36000 − 11000 = 25000, kept
    EXPECT_EQ(kept[1].callNumber, 2);
}

TEST(BatCallFinderFilter, AdaptiveInterval) {
    // A call of 1000 samples ending at 10000: 5 × 1000 must lie between it and the next start.
    MemorySettingsStore settings;
    settings.setValue(keys::kCallFinderUsesAdaptiveIntervalls, true);
    const std::vector<CallMeasurements> calls = {record(9000, 2.0f), record(14000, 2.0f),
                                                 record(15001, 2.0f), record(21000, 2.0f),
                                                 record(26001, 2.0f)};
    auto kept = filtered(calls, settings);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[1].callData.at("Startsample"), 15001.0f);
    // 21000 is 4999 after the end at 16001 (removed); 26001 is 10000 after it (kept).
    EXPECT_EQ(kept[2].callData.at("Startsample"), 26001.0f);

    settings.setValue(keys::kCallFinderUsesAdaptiveIntervallsFactor, 7.0);
    kept = filtered(calls, settings);
    ASSERT_EQ(kept.size(), 2u);
    EXPECT_EQ(kept[1].callData.at("Startsample"), 21000.0f);  // 11000 ≥ 7000
}

TEST(BatCallFinderFilter, NumberingAndIntervals) {
    MemorySettingsStore settings;
    std::vector<CallMeasurements> calls = {record(0, 2.0f, 10.0f), record(100000, 2.0f, 210.0f),
                                           record(200000, 2.0f, 420.5f)};
    auto kept = filtered(calls, settings);
    ASSERT_EQ(kept.size(), 3u);
    for (std::size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].callNumber, int(i + 1));
    EXPECT_EQ(kept[0].callData.at("IPI"), 0.0f);
    EXPECT_EQ(kept[1].callData.at("IPI"), 200.0f);
    EXPECT_EQ(kept[2].callData.at("IPI"), 210.5f);

    // A single survivor is numbered 1 and gets no interval.
    kept = filtered({record(5000, 2.0f)}, settings);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].callNumber, 1);
    EXPECT_FALSE(kept[0].callData.contains("IPI"));
}

TEST(BatCallFinderFilter, Quality) {
    // Sizes with mean 4 and median 4.
    const std::vector<float> sizes = {2.0f, 8.0f, 1.5f, 4.5f, 4.0f};
    std::vector<CallMeasurements> calls;
    for (std::size_t i = 0; i < sizes.size(); ++i) calls.push_back(record(100000.0f * i, sizes[i]));

    struct Case {
        bool enabled;
        std::int64_t selector;
        std::int64_t bandwidth;
        std::vector<float> kept;
        std::vector<int> numbers;
    };
    const std::vector<Case> cases = {
        {false, 0, 2, {2.0f, 8.0f, 1.5f, 4.5f, 4.0f}, {1, 2, 3, 4, 5}},
        {true, 0, 2, {2.0f, 8.0f, 4.5f, 4.0f}, {1, 2, 3, 4}},  // 2 to 8 ms inclusive
        {true, 0, 1, {4.5f, 4.0f}, {1, 2}},                    // 2.5 to 5.5 ms
        {true, 1, 0, {4.5f, 4.0f}, {1, 2}},                    // median, 3 to 5 ms
    };
    for (const Case& c : cases) {
        MemorySettingsStore settings;
        settings.setValue(keys::kCallFilterQualityCriterium, c.enabled);
        settings.setValue(keys::kCallFilterQualityCriteriumSelector, c.selector);
        settings.setValue(keys::kCallFilterQualityCriteriumBandwidth, c.bandwidth);
        const auto kept = filtered(calls, settings);
        EXPECT_EQ(sizesOf(kept), c.kept) << c.bandwidth;
        std::vector<int> numbers;
        for (const auto& call : kept) numbers.push_back(call.callNumber);
        EXPECT_EQ(numbers, c.numbers) << c.bandwidth;
    }

    // Two calls are never judged against each other.
    MemorySettingsStore settings;
    settings.setValue(keys::kCallFilterQualityCriterium, true);
    EXPECT_EQ(filtered({record(0, 1.0f), record(100000, 9.0f)}, settings).size(), 2u);
}

}  // namespace
}  // namespace noctivox
