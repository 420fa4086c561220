#include "callfinder/BandSearch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

#include "audio/BatSoundContainer.h"
#include "callfinder/AutoBandSearch.h"
#include "callfinder/BatCallFinder.h"
#include "callfinder/BatCallFinderManager.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/MemorySettingsStore.h"
#include "tests/callfinder/TestSignals.h"

namespace noctivox {
namespace {

constexpr double kRate = 500000.0;
constexpr double kSamplesPerMs = 500.0;

double rms(std::span<const float> samples) {
    double sum = 0.0;
    for (const float x : samples) sum += static_cast<double>(x) * x;
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

// Gain of the band-pass (dB) for a steady tone, measured away from the ends.
double toneGainDb(double frequencyKHz, SearchBand band, std::size_t length = 20000) {
    std::vector<float> tone(length, 0.0f);
    test::addTone(tone, kRate, frequencyKHz * 1000.0, 0.5, 0, static_cast<std::int64_t>(length));
    std::vector<float> out(length);
    bandPass(tone, band, kSamplesPerMs, out);
    const std::span<const float> middle(out.data() + length / 4, length / 2);
    const std::span<const float> input(tone.data() + length / 4, length / 2);
    return 20.0 * std::log10(rms(middle) / rms(input));
}

TEST(BandPass, PassesTheBandAndCutsWhatLiesOutside) {
    const SearchBand band{12.0, 60.0};
    struct Case {
        double kHz;
        double lowestDb;
        double highestDb;
    };
    // Forward and backward: the Butterworth corners lie at -6 dB, an octave beyond them at
    // -25 to -30 dB (the bilinear transform steepens the upper side).
    const Case cases[] = {
        {27.0, -1.0, 0.0},   {40.0, -2.0, -1.0},    {12.0, -6.5, -5.5},     {60.0, -6.5, -5.5},
        {6.0, -26.0, -23.0}, {120.0, -32.0, -28.0}, {200.0, -200.0, -60.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kHz);
        const double gain = toneGainDb(c.kHz, band);
        EXPECT_GE(gain, c.lowestDb);
        EXPECT_LE(gain, c.highestDb);
    }
}

TEST(BandPass, LeavesACallWhereItIs) {
    // A 3 ms burst at 40 kHz: forward and backward together shift nothing, so the energy's
    // centre stays at the burst's centre.
    std::vector<float> samples(50000, 0.0f);
    test::addSweep(samples, kRate, 40000.0, 40000.0, 3.0, 0.5, 20000);
    std::vector<float> out(samples.size());
    bandPass(samples, {35.0, 90.0}, kSamplesPerMs, out);
    double weighted = 0.0;
    double total = 0.0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double energy = static_cast<double>(out[i]) * out[i];
        weighted += energy * static_cast<double>(i);
        total += energy;
    }
    EXPECT_NEAR(weighted / total, 20000.0 + 750.0, 2.0);
}

// The textbook filter in 64-bit, run once over the whole signal forward and once backward.
std::vector<double> referenceBandPass(const std::vector<float>& input, SearchBand band) {
    struct Coefficients {
        double b0, b1, b2, a1, a2;
    };
    auto design = [](double cornerKHz, bool highPass) {
        const double k = std::tan(std::numbers::pi * cornerKHz / kSamplesPerMs);
        const double norm = 1.0 / (1.0 + std::numbers::sqrt2 * k + k * k);
        const double b0 = highPass ? norm : k * k * norm;
        return Coefficients{b0, highPass ? -2.0 * b0 : 2.0 * b0, b0, 2.0 * (k * k - 1.0) * norm,
                            (1.0 - std::numbers::sqrt2 * k + k * k) * norm};
    };
    const Coefficients sections[] = {design(band.lowKHz, true), design(band.highKHz, false)};
    std::vector<double> x(input.begin(), input.end());
    for (int direction = 0; direction < 2; ++direction) {
        for (const Coefficients& c : sections) {
            double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
            for (std::size_t n = 0; n < x.size(); ++n) {
                const std::size_t i = direction == 0 ? n : x.size() - 1 - n;
                const double y = c.b0 * x[i] + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
                x2 = x1;
                x1 = x[i];
                y2 = y1;
                y1 = y;
                x[i] = y;
            }
        }
    }
    return x;
}

TEST(BandPass, AgreesWithOneLongRunOfTheTextbookFilter) {
    // Short signals take the one-run path, long ones the four-stretch path: both must give
    // the textbook result up to 32-bit rounding, also at the joints of the stretches.
    for (const std::size_t length : {std::size_t{3000}, std::size_t{200003}}) {
        SCOPED_TRACE(length);
        std::vector<float> noise(length, 0.0f);
        test::addNoise(noise, 0.1, 7);
        const SearchBand band{12.0, 60.0};
        std::vector<float> out(length);
        bandPass(noise, band, kSamplesPerMs, out);
        const std::vector<double> reference = referenceBandPass(noise, band);
        double worst = 0.0;
        for (std::size_t i = 0; i < length; ++i)
            worst = std::max(worst, std::abs(out[i] - reference[i]));
        EXPECT_LT(worst, 1e-5 * 0.1 * 20.0);
    }
}

// Bursts of noise 2048 samples long every 10000 samples, digital silence between: in the
// 12–60 kHz band the filter comes to rest in each silent stretch. At 400000 samples each of the eight stretches that the
// filter runs side by side begins on a burst, so that all of them fall silent together.
std::vector<float> noiseBursts(std::size_t length) {
    std::vector<float> samples(length, 0.0f);
    test::addNoise(samples, 0.1, 11);
    for (std::size_t i = 0; i < length; ++i) {
        if (i % 10000 >= 2048)
            samples[i] = 0.0f;
    }
    return samples;
}

TEST(BandPass, KeepsTheRingingIntoDigitalSilence) {
    const std::size_t length = 400000;
    const std::vector<float> samples = noiseBursts(length);
    const SearchBand band{12.0, 60.0};
    std::vector<float> out(length);
    bandPass(samples, band, kSamplesPerMs, out);
    const std::vector<double> reference = referenceBandPass(samples, band);
    double worst = 0.0;
    for (std::size_t i = 0; i < length; ++i)
        worst = std::max(worst, std::abs(out[i] - reference[i]));
    EXPECT_LT(worst, 1e-5 * 0.1 * 20.0);
    // Ringing on both sides of a burst, none left in the middle of the silence.
    EXPECT_GT(std::abs(out[52048 + 5]), 1e-4);
    EXPECT_GT(std::abs(out[50000 - 5]), 1e-4);
    EXPECT_LT(std::abs(out[56000]), 1e-30);
}

TEST(BandPass, FiltersSeveralBandsAtOnceAsOneAtATime) {
    // Short recordings take the one-run path, long ones the eight-stretch path; one, two and
    // three bands side by side, and more than three (taken three at a time).
    const std::vector<SearchBand> bands = {
        {12.0, 60.0}, {35.0, 90.0}, {70.0, 130.0}, {20.0, 45.0}, {15.0, 200.0}};
    for (const std::size_t length : {std::size_t{3001}, std::size_t{300007}}) {
        const std::vector<float> samples = noiseBursts(length);
        for (std::size_t count = 1; count <= bands.size(); ++count) {
            SCOPED_TRACE(testing::Message() << length << " samples, " << count << " bands");
            std::vector<std::vector<float>> together(count, std::vector<float>(length, 7.0f));
            std::vector<std::span<float>> outputs(together.begin(), together.end());
            bandPassEach(samples, std::span<const SearchBand>(bands).first(count), kSamplesPerMs,
                         outputs);
            for (std::size_t b = 0; b < count; ++b) {
                std::vector<float> alone(length);
                bandPass(samples, bands[b], kSamplesPerMs, alone);
                EXPECT_EQ(std::memcmp(together[b].data(), alone.data(), length * sizeof(float)), 0)
                    << "band " << b;
            }
        }
    }
}

TEST(BandThresholds, AreEachBandsOwnLevel) {
    // Bands of one recording (equal lengths) are read side by side; a channel of another length
    // on its own. Digital silence, a part window at the end, a channel shorter than a window.
    std::vector<std::vector<float>> channels;
    for (const std::size_t length : {std::size_t{30017}, std::size_t{30017}, std::size_t{30017},
                                     std::size_t{30017}, std::size_t{30017}, std::size_t{311}}) {
        std::vector<float> channel(length, 0.0f);
        test::addNoise(channel, 0.001 * static_cast<double>(channels.size() + 1),
                       channels.size() + 21);
        if (channels.size() == 1)
            std::fill(channel.begin(), channel.end(), 0.0f);
        if (channels.size() == 2)
            std::fill(channel.begin(), channel.begin() + 20000, 0.25f);
        channels.push_back(std::move(channel));
    }
    std::vector<std::span<float>> spans(channels.begin(), channels.end());
    for (const AutoThresholdRule& rule : {kBandThresholdRule, kAutoThresholdRule}) {
        const std::vector<double> levels = autoThresholdEach(spans, 500, rule);
        ASSERT_EQ(levels.size(), channels.size());
        for (std::size_t c = 0; c < channels.size(); ++c)
            EXPECT_EQ(levels[c], autoThreshold(channels[c], 500, rule)) << "channel " << c;
    }
}

TEST(BandThresholds, TakenAsTheFilterWritesAreEachBandsOwnLevel) {
    // The windows are read block by block behind the filter: at the joints of its stretches,
    // in silent blocks, after the last block; short recordings take the one-run filter. Bands
    // with a cap on their level's spread read the windows in time order: a loud sound lasting
    // longer than a call across the joint of two stretches keeps the cap off.
    const std::vector<SearchBand> bands = {{12.0, 60.0},         {35.0, 90.0, 0.0, 1.5},
                                           {70.0, 130.0, 2.0, 1.5}, {20.0, 45.0},
                                           {15.0, 200.0}};
    const auto lasting = [](std::size_t length) {
        std::vector<float> samples(length, 0.0f);
        test::addNoise(samples, 0.01, 12);
        for (std::size_t i = 100000; i < std::min(length, std::size_t{175000}); ++i)
            samples[i] *= 10.0f;
        return samples;
    };
    for (const std::size_t length :
         {std::size_t{3001}, std::size_t{300007}, std::size_t{400000}}) {
        for (const std::vector<float>& samples : {noiseBursts(length), lasting(length)}) {
            for (const std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{5}}) {
                SCOPED_TRACE(testing::Message() << length << " samples, " << count << " bands");
                // Levels kept well below the highest, at many ranks of the windows: a window read
                // before the filter has written it moves some of them.
                for (double percentile = 0.0; percentile <= 1.0; percentile += 0.125) {
                    const AutoThresholdRule rule{1.0, percentile, 0.01, 0.0};
                    std::vector<std::vector<float>> filtered(count, std::vector<float>(length));
                    std::vector<std::span<float>> outputs(filtered.begin(), filtered.end());
                    const std::vector<double> levels = bandPassEachWithLevels(
                        samples, std::span<const SearchBand>(bands).first(count), kSamplesPerMs,
                        outputs, 500, rule);
                    ASSERT_EQ(levels.size(), count);
                    for (std::size_t b = 0; b < count; ++b) {
                        std::vector<float> alone(length);
                        bandPass(samples, bands[b], kSamplesPerMs, alone);
                        EXPECT_EQ(filtered[b], alone) << "band " << b;
                        AutoThresholdRule bandRule = rule;
                        bandRule.quartileSpread = bands[b].quartileSpread;
                        EXPECT_EQ(levels[b], autoThreshold(filtered[b], 500, bandRule))
                            << "band " << b << ", percentile " << percentile;
                    }
                }
            }
        }
    }
}

TEST(ChunkPeaks, AmplifiedInOnePassAsAfterTheGain) {
    // A last chunk that is shorter, a chunk of digital silence (with a −0 in it), and a gain
    // of 1 that leaves the samples as they are.
    constexpr std::size_t chunk = BatSoundContainer::kPeakChunk;
    const std::size_t length = 5 * chunk + 37;
    std::vector<float> samples(length, 0.0f);
    test::addNoise(samples, 0.01, 3);
    std::fill(samples.begin() + chunk, samples.begin() + 2 * chunk, 0.0f);
    samples[chunk + 3] = -0.0f;
    for (const float gain : {1.0f, 3.7f}) {
        SCOPED_TRACE(gain);
        std::vector<float> expected = samples;
        for (float& x : expected) x *= gain;
        std::vector<float> expectedPeaks;
        chunkPeaksInto(expected, expectedPeaks);
        std::vector<float> amplified = samples;
        std::vector<float> peaks;
        amplifyWithPeaks(amplified, gain, peaks);
        EXPECT_EQ(std::memcmp(amplified.data(), expected.data(), length * sizeof(float)), 0);
        ASSERT_EQ(peaks.size(), expectedPeaks.size());
        EXPECT_EQ(std::memcmp(peaks.data(), expectedPeaks.data(), peaks.size() * sizeof(float)), 0);
        ASSERT_EQ(peaks.size(), 6u);
        EXPECT_EQ(peaks.back(), *std::max_element(expected.end() - 37, expected.end()));
    }
}

TEST(SearchBands, FollowTheRecordingsRate) {
    struct Case {
        std::int64_t samplesPerMs;
        std::vector<SearchBand> bands;
    };
    const Case cases[] = {
        {500, {{12, 60}, {35, 90}, {70, 130}}},
        {384, {{12, 60}, {35, 90}, {70, 130}}},
        {250, {{12, 60}, {35, 90}, {70, 112.5}}},
        // A tenfold time-expanded file at 9 600 Hz holds 48 kHz of real frequency.
        {96, {{12, 43.2}}},
        {20, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samplesPerMs);
        const std::vector<SearchBand> bands = searchBandsFor(c.samplesPerMs);
        ASSERT_EQ(bands.size(), c.bands.size());
        for (std::size_t i = 0; i < bands.size(); ++i) {
            EXPECT_DOUBLE_EQ(bands[i].lowKHz, c.bands[i].lowKHz);
            EXPECT_DOUBLE_EQ(bands[i].highKHz, c.bands[i].highKHz);
        }
    }
}

TEST(BandContrast, TellsACallFromTheNoiseAroundIt) {
    std::vector<float> channel(static_cast<std::size_t>(0.4 * kRate), 0.0f);
    test::addNoise(channel, 0.001, 5);
    test::addTone(channel, kRate, 45000.0, 0.004, 100000, 1500);
    // The tone: its RMS (0.0028 over 0.001 of noise) stands out; plain noise does not.
    EXPECT_GT(bandContrast(channel, 100000, 1500, 500), 2.5);
    EXPECT_LT(bandContrast(channel, 150000, 1500, 500), 1.3);
    // Nothing to compare with, or a stretch outside the channel.
    EXPECT_EQ(bandContrast(std::span<const float>(channel).first(1500), 0, 1500, 500), 0.0);
    EXPECT_EQ(bandContrast(channel, 199000, 2000, 500), 0.0);
}

CallMeasurements call(float startMs, float sizeMs, float startKHz, float endKHz) {
    FloatMap data;
    data.insert_or_assign("Start", startMs);
    data.insert_or_assign("Size", sizeMs);
    data.insert_or_assign("Startsample", startMs * 500.0f);
    data.insert_or_assign("Sizesample", sizeMs * 500.0f);
    data.insert_or_assign("SFreq", startKHz);
    data.insert_or_assign("EFreq", endKHz);
    data.insert_or_assign("Freq1", 0.5f * (startKHz + endKHz));
    data.insert_or_assign("IPI", 99.0f);
    return CallMeasurements(data, 7);
}

TEST(MergeBandCalls, KeepsEachCallOnceAsItWasMeasuredLongest) {
    std::vector<BandSearchReport> reports(3);
    const CallSpacing spacing{false, 5.0f, 25000.0f};
    std::vector<std::vector<CallMeasurements>> searches = {
        // The whole recording: the pipistrelle call's loud middle only.
        {call(100.0f, 1.5f, 50.0f, 46.0f)},
        // 12–60 kHz: the same call longer, and a noctule call at the same time.
        {call(99.0f, 4.0f, 58.0f, 44.0f), call(99.5f, 8.0f, 24.0f, 20.0f)},
        // 35–90 kHz: a piece of the pipistrelle call just after the rest (no overlap), its
        // octave (a harmonic found on its own), and a horseshoe bat's CF call.
        {call(103.5f, 1.0f, 45.0f, 44.0f), call(99.2f, 3.8f, 112.0f, 90.0f),
         call(98.0f, 30.0f, 105.0f, 104.0f)},
    };
    const std::vector<CallMeasurements> merged = mergeBandCalls(searches, spacing, reports);
    ASSERT_EQ(merged.size(), 3u);
    // In time order: horseshoe, pipistrelle (as 12–60 kHz measured it), noctule.
    EXPECT_FLOAT_EQ(merged[0].callData.at("SFreq"), 105.0f);
    EXPECT_FLOAT_EQ(merged[1].callData.at("Size"), 4.0f);
    EXPECT_FLOAT_EQ(merged[1].callData.at("SFreq"), 58.0f);
    EXPECT_FLOAT_EQ(merged[2].callData.at("SFreq"), 24.0f);
    for (std::size_t i = 0; i < merged.size(); ++i) EXPECT_EQ(merged[i].callNumber, int(i + 1));
    EXPECT_FLOAT_EQ(merged[0].callData.at("IPI"), 0.0f);
    EXPECT_FLOAT_EQ(merged[1].callData.at("IPI"), 1.0f);
    EXPECT_FLOAT_EQ(merged[2].callData.at("IPI"), 0.5f);
    EXPECT_EQ(reports[0].callsKept, 0u);
    EXPECT_EQ(reports[1].callsKept, 2u);
    EXPECT_EQ(reports[2].callsKept, 1u);
}

TEST(MergeBandCalls, SpacesOneBatsCallsAsOneSearchWould) {
    std::vector<BandSearchReport> reports(2);
    // 50 ms at 500 kHz between one call's end and the next one's start.
    const CallSpacing spacing{false, 5.0f, 25000.0f};
    std::vector<std::vector<CallMeasurements>> searches = {
        {call(100.0f, 4.0f, 50.0f, 45.0f)},
        // 20 ms later at the same frequency (an echo or a fragment): dropped; 20 ms later at
        // 105 kHz (another bat): kept; 80 ms later at the same frequency: kept.
        {call(124.0f, 3.0f, 49.0f, 45.0f), call(124.0f, 20.0f, 105.0f, 104.0f),
         call(184.0f, 4.0f, 50.0f, 45.0f)},
    };
    const std::vector<CallMeasurements> merged = mergeBandCalls(searches, spacing, reports);
    ASSERT_EQ(merged.size(), 3u);
    EXPECT_FLOAT_EQ(merged[0].callData.at("Start"), 100.0f);
    EXPECT_FLOAT_EQ(merged[1].callData.at("SFreq"), 105.0f);
    EXPECT_FLOAT_EQ(merged[2].callData.at("Start"), 184.0f);

    // A single call left has no interval, as a single call of one search has none.
    std::vector<std::vector<CallMeasurements>> single = {{call(10.0f, 2.0f, 50.0f, 45.0f)}, {}};
    const std::vector<CallMeasurements> one = mergeBandCalls(single, spacing, reports);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].callNumber, 1);
    EXPECT_FALSE(one[0].callData.contains("IPI"));
}

// Calls of two bats in a recording: one every 100 ms from 55 to 45 kHz, one every 120 ms from
// 112 to 108 kHz (a horseshoe bat's band), at `amplitude`, in white noise of RMS `noise`.
std::vector<float> twoBats(double amplitude, double noise) {
    std::vector<float> samples(static_cast<std::size_t>(kRate), 0.0f);
    for (int i = 0; i < 9; ++i) {
        test::addSweep(samples, kRate, 55000.0, 45000.0, 5.0, amplitude,
                       static_cast<std::int64_t>((20.0 + 100.0 * i) * kSamplesPerMs));
    }
    for (int i = 0; i < 7; ++i) {
        test::addSweep(samples, kRate, 112000.0, 108000.0, 12.0, amplitude,
                       static_cast<std::int64_t>((50.0 + 120.0 * i) * kSamplesPerMs));
    }
    test::addNoise(samples, noise, 3);
    return test::quantised(samples);
}

int countIn(const std::vector<CallMeasurements>& calls, double lowKHz, double highKHz) {
    int count = 0;
    for (const CallMeasurements& c : calls) {
        const float f = c.callData.at("EFreq");
        if (f >= lowKHz && f <= highKHz)
            ++count;
    }
    return count;
}

TEST(AutoSensitivity, FindsFaintCallsOfTwoBatsInBroadbandNoise) {
    test::TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "500000-1-16-two-bats-faint.raw";
    // Calls peaking 6 dB above the noise's RMS across the whole band (-40 dBFS): lost to the
    // noise for a search of the whole band, clear in their own bands.
    test::writeRaw(file, twoBats(0.02, 0.01));
    MemorySettingsStore settings;

    BatCallFinderManager whole(settings);
    const double wholeLevel =
        autoThreshold(twoBats(0.02, 0.01), static_cast<std::int64_t>(kSamplesPerMs));
    const std::size_t foundByWhole =
        whole.findCalls(file, DetectionLevel::fixed(wholeLevel), kCallFinderSmooth).calls.size();

    BatCallFinderManager manager(settings);
    const CallSearchResult result =
        manager.findCalls(file, DetectionLevel::derived(), kCallFinderSmooth);
    const std::vector<CallMeasurements>& calls = result.calls;
    ASSERT_FALSE(calls.empty());
    EXPECT_GE(countIn(calls, 40.0, 56.0), 8);
    EXPECT_GE(countIn(calls, 100.0, 113.0), 6);
    EXPECT_LE(calls.size(), 16u + 1u);
    EXPECT_LT(foundByWhole, calls.size() / 2);

    // What was searched is reported: the whole channel at its own level first, then the bands.
    const std::vector<BandSearchReport>& bands = result.bands;
    ASSERT_EQ(bands.size(), 4u);
    EXPECT_TRUE(bands[0].wholeRecording);
    EXPECT_EQ(result.level, bands[0].level);
    std::size_t kept = 0;
    for (const BandSearchReport& band : bands) {
        kept += band.callsKept;
        EXPECT_GE(band.level, kBandThresholdRule.lowestLevel);
    }
    EXPECT_EQ(kept, calls.size());
    const std::string described = describeSearchBands(bands);
    EXPECT_EQ(described.substr(0, 6), "12-60:");
    EXPECT_NE(described.find(" 35-90:"), std::string::npos);
    EXPECT_NE(described.find(" 70-130:"), std::string::npos);

    // A fixed level searches the whole channel only.
    BatCallFinderManager fixed(settings);
    EXPECT_TRUE(
        fixed.findCalls(file, detectionLevelFor(CallFinderSensitivity::High), kCallFinderSmooth)
            .bands.empty());
}

TEST(AutoSensitivity, BandsOneAfterTheOtherFindWhatBandsSideBySideFind) {
    // Long recordings take their bands one at a time to keep one copy in memory: the calls,
    // their measurements and the levels must not depend on it.
    const std::vector<float> samples = twoBats(0.02, 0.01);
    CallFinderParameters parameters = callFinderParameters(MemorySettingsStore());
    parameters.setSampleRate(static_cast<std::int64_t>(kRate));
    parameters.smooth = kCallFinderSmooth;
    BandSearchSetup setup;
    setup.count = static_cast<std::int64_t>(samples.size());
    std::vector<BandSearchReport> togetherReports;
    setup.bandsTogetherSamples = samples.size();
    const auto together = searchEachBand(parameters, samples, setup, togetherReports);
    std::vector<BandSearchReport> aloneReports;
    setup.bandsTogetherSamples = samples.size() - 1;
    const auto alone = searchEachBand(parameters, samples, setup, aloneReports);

    ASSERT_EQ(together.size(), 3u);
    ASSERT_EQ(alone.size(), together.size());
    std::size_t calls = 0;
    for (std::size_t b = 0; b < together.size(); ++b) {
        EXPECT_EQ(aloneReports[b].level, togetherReports[b].level) << b;
        ASSERT_EQ(alone[b].size(), together[b].size()) << b;
        for (std::size_t c = 0; c < together[b].size(); ++c)
            EXPECT_EQ(alone[b][c].callData, together[b][c].callData) << b << " " << c;
        calls += together[b].size();
    }
    EXPECT_GE(calls, 14u) << "both bats' calls are found in their bands";
}

TEST(AutoSensitivity, FindsTheLongCallsOfAHorseshoeBat) {
    // 50 ms at 105 kHz every 120 ms over white noise: the calls fill two windows in five, so
    // the upper quartile of the windows, in the whole channel and in the top band, lies on them.
    std::vector<float> samples(static_cast<std::size_t>(kRate), 0.0f);
    for (int i = 0; i < 8; ++i) {
        test::addSweep(samples, kRate, 106000.0, 104000.0, 50.0, 0.01,
                       static_cast<std::int64_t>((20.0 + 120.0 * i) * kSamplesPerMs));
    }
    test::addNoise(samples, 0.002, 11);
    test::TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "500000-1-16-horseshoe.raw";
    test::writeRaw(file, test::quantised(samples));
    MemorySettingsStore settings;
    BatCallFinderManager manager(settings);
    const CallSearchResult found =
        manager.findCalls(file, DetectionLevel::derived(), kCallFinderSmooth);
    ASSERT_FALSE(found.loadFailed);
    int whole = 0;
    for (const CallMeasurements& c : found.calls) {
        if (c.callData.at("Size") > 40.0f && c.callData.at("SFreq") > 100.0f)
            ++whole;
    }
    EXPECT_GE(whole, 7);
    EXPECT_LE(found.calls.size(), 8u);
}

TEST(AutoSensitivity, KeepsTwoBatsCallingCloseTogetherInDifferentBands) {
    // The high bat calls 20 ms after each call of the low one, well inside the least gap
    // between calls; each low call has a faint echo of itself 12 ms after its end.
    std::vector<test::TrueCall> calls = test::callTrain(8, 20.0, 110.0, 5.0, 55.0, 45.0);
    for (const test::TrueCall& c : test::callTrain(8, 40.0, 110.0, 5.0, 110.0, 100.0))
        calls.push_back(c);
    std::vector<float> samples = test::renderCalls(kRate, 940.0, calls, 0.001, 3);
    for (int i = 0; i < 8; ++i) {
        test::addSweep(samples, kRate, 55000.0, 45000.0, 5.0, 0.1,
                       static_cast<std::int64_t>((37.0 + 110.0 * i) * kSamplesPerMs));
    }
    test::TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "500000-1-16-close-bats.raw";
    test::writeRaw(file, test::quantised(samples));
    MemorySettingsStore settings;

    BatCallFinderManager manager(settings);
    const std::vector<CallMeasurements> found =
        manager.findCalls(file, DetectionLevel::derived(), kCallFinderSmooth).calls;
    EXPECT_GE(countIn(found, 95.0, 112.0), 7) << "the high bat is not an echo of the low one";
    EXPECT_GE(countIn(found, 40.0, 56.0), 7);
    EXPECT_LE(countIn(found, 40.0, 56.0), 8) << "an echo in the same band is still dropped";
    EXPECT_LE(found.size(), 16u + 1u);

    // A fixed level keeps its one interval for all frequencies.
    BatCallFinderManager fixed(settings);
    const std::vector<CallMeasurements> atHigh =
        fixed.findCalls(file, detectionLevelFor(CallFinderSensitivity::High), kCallFinderSmooth)
            .calls;
    EXPECT_LE(countIn(atHigh, 95.0, 112.0), 1);
}

TEST(BandNoise, ABandHeldToItsNoiseDropsWhatLeaksInFromBelow) {
    // A loud insect at 30 kHz passes the top band's filter 30 dB down, above that band's noise.
    std::vector<float> channel(static_cast<std::size_t>(0.4 * kRate), 0.0f);
    test::addNoise(channel, 0.0002, 5);
    test::addTone(channel, kRate, 30000.0, 0.004, 100000, 1500);
    const CallMeasurements leaked = call(200.0f, 3.0f, 31.0f, 29.0f);
    const CallMeasurements inBand = call(200.0f, 3.0f, 101.0f, 99.0f);
    const SearchBand held{70.0, 130.0, 2.0, 1.5};
    const SearchBand plain{70.0, 130.0, 2.0};
    EXPECT_TRUE(isBandNoise(leaked, held, channel, 500));
    EXPECT_FALSE(isBandNoise(leaked, plain, channel, 500));
    EXPECT_FALSE(isBandNoise(inBand, held, channel, 500));
}

// The calls each band of an "Auto" run finds in `samples` after the whole-recording search,
// whose calls go to `whole`, as the driver runs them.
std::vector<std::vector<CallMeasurements>> bandsAfterWhole(const std::vector<float>& samples,
                                                           std::vector<CallMeasurements>& whole) {
    CallFinderParameters parameters = callFinderParameters(MemorySettingsStore());
    parameters.setSampleRate(static_cast<std::int64_t>(kRate));
    parameters.smooth = kCallFinderSmooth;
    parameters.zfthreshold = autoThreshold(samples, static_cast<std::int64_t>(kSamplesPerMs));
    parameters.filters.intervalsByFrequency = true;
    const test::VectorDelegate delegate(samples, true);
    BatCallFinder finder(parameters, &delegate);
    const auto count = static_cast<std::int64_t>(samples.size());
    whole = finder.detectCalls(0, count);
    BandSearchSetup setup;
    setup.count = count;
    setup.wholeChannel = whole;
    std::vector<BandSearchReport> reports;
    return searchEachBand(parameters, samples, setup, reports);
}

TEST(AutoSensitivity, LeavesALoudCallToTheBandThatHoldsIt) {
    // Sweeps from 80 to 40 kHz every 100 ms. Loud ones (40 dB above the noise) come through
    // every band's slopes whole: only 35-90 kHz, which holds them, measures them again, the
    // other bands only where the whole search measured a piece of one. Faint ones (17 dB) are
    // searched in every band. A horseshoe bat calling at 110 kHz from within each loud sweep
    // keeps its regions in 70-130 kHz (and, heard through the slope, in 12-60 kHz).
    struct Case {
        const char* what;
        double sweep;
        double horseshoe;
    };
    for (const Case& c : {Case{"loud", 0.3, 0.0}, Case{"faint", 0.02, 0.0},
                          Case{"with a horseshoe bat", 0.3, 0.1}}) {
        SCOPED_TRACE(c.what);
        std::vector<float> samples(static_cast<std::size_t>(0.9 * kRate), 0.0f);
        for (int i = 0; i < 8; ++i) {
            const auto at = static_cast<std::int64_t>((20.0 + 100.0 * i) * kSamplesPerMs);
            test::addSweep(samples, kRate, 80000.0, 40000.0, 5.0, c.sweep, at);
            if (c.horseshoe > 0.0)
                test::addSweep(samples, kRate, 110500.0, 109500.0, 10.0, c.horseshoe,
                               at + static_cast<std::int64_t>(3.0 * kSamplesPerMs));
        }
        test::addNoise(samples, 0.002, 9);
        std::vector<CallMeasurements> whole;
        const std::vector<std::vector<CallMeasurements>> bands =
            bandsAfterWhole(test::quantised(samples), whole);
        ASSERT_EQ(bands.size(), 3u);
        EXPECT_GE(countIn(whole, 38.0, 45.0), 6);
        EXPECT_GE(countIn(bands[1], 38.0, 45.0), 7) << "35-90 kHz measures every sweep";
        // A sweep of the band's that the whole search measured whole.
        const auto measuredWhole = [&](const CallMeasurements& call) {
            return call.callData.at("EFreq") < 50.0f &&
                   std::any_of(whole.begin(), whole.end(), [&](const CallMeasurements& w) {
                       return std::abs(w.callData.at("Start") - call.callData.at("Start")) < 1.0f &&
                              w.callData.at("Size") > 4.5f;
                   });
        };
        if (c.horseshoe > 0.0) {
            // Measured from where they start, inside the sweeps.
            const auto measuredFromStart =
                std::count_if(bands[2].begin(), bands[2].end(), [](const auto& call) {
                    return call.callData.at("EFreq") > 105.0f && call.callData.at("Size") >= 8.0f;
                });
            EXPECT_GE(measuredFromStart, 7);
            continue;
        }
        for (const std::size_t b : {std::size_t{0}, std::size_t{2}}) {
            if (c.sweep > 0.1) {
                EXPECT_EQ(std::count_if(bands[b].begin(), bands[b].end(), measuredWhole), 0)
                    << "band " << b;
            } else {
                EXPECT_GE(countIn(bands[b], 38.0, 50.0), 6) << "band " << b;
            }
        }
    }
}

TEST(AutoSensitivity, FindsNothingInNoiseAlone) {
    test::TemporaryFolder folder;
    const std::filesystem::path file = folder.path() / "500000-1-16-noise.raw";
    test::writeRaw(file, twoBats(0.0, 0.01));
    MemorySettingsStore settings;
    BatCallFinderManager manager(settings);
    EXPECT_LE(manager.findCalls(file, DetectionLevel::derived(), kCallFinderSmooth).calls.size(),
              1u);
}

}  // namespace
}  // namespace noctivox
