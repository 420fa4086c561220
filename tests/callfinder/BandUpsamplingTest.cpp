#include "callfinder/BandUpsampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "callfinder/BatCallFinderManager.h"
#include "callfinder/CallFinderSensitivity.h"
#include "settings/MemorySettingsStore.h"
#include "settings/SettingsKeys.h"
#include "synthesis/RecordingSynthesizer.h"
#include "tests/callfinder/TestSignals.h"

namespace noctivox {
namespace {

namespace fs = std::filesystem;

TEST(UpsampleTwiceInPlace, InterpolatesTonesUpToTheBandEdge) {
    // Several blocks of the interpolator and a part block; tones from far below the band to
    // its edge at 0.45 of the rate (a horseshoe bat at 250 kHz).
    constexpr double kRate = 250000.0;
    constexpr std::size_t kLength = 9001;
    for (const double kHz : {5.0, 60.0, 105.0, 112.5}) {
        SCOPED_TRACE(kHz);
        std::vector<float> samples(2 * kLength, 0.0f);
        for (std::size_t i = 0; i < kLength; ++i) {
            samples[i] = static_cast<float>(0.5 * std::sin(2.0 * std::numbers::pi * kHz * 1000.0 *
                                                               static_cast<double>(i) / kRate +
                                                           0.3));
        }
        const std::vector<float> input(samples.begin(), samples.begin() + kLength);
        upsampleTwiceInPlace(samples, kLength);
        double worst = 0.0;
        for (std::size_t j = 0; j < 2 * kLength; ++j) {
            if (j % 2 == 0) {
                ASSERT_EQ(samples[j], input[j / 2]) << j;
            }
            // Away from the ends, where the recording is taken to be 0 beyond them.
            if (j < 200 || j + 200 > 2 * kLength)
                continue;
            const double truth = 0.5 * std::sin(2.0 * std::numbers::pi * kHz * 1000.0 *
                                                    static_cast<double>(j) / (2.0 * kRate) +
                                                0.3);
            worst = std::max(worst, std::abs(samples[j] - truth));
        }
        EXPECT_LT(worst, 5e-4);
    }
}

CallMeasurements callAt(float startMs, float sizeMs, float kHz, float samplesPerMs) {
    FloatMap data;
    data.insert_or_assign("Start", startMs);
    data.insert_or_assign("Size", sizeMs);
    data.insert_or_assign("Startsample", startMs * samplesPerMs);
    data.insert_or_assign("Sizesample", sizeMs * samplesPerMs);
    data.insert_or_assign("SFreq", kHz);
    data.insert_or_assign("EFreq", kHz - 1.0f);
    data.insert_or_assign("Freq1", kHz);
    return CallMeasurements(data, 1);
}

TEST(MergeBandCalls, SpacesCallsOfASearchAtTwiceTheRateAsEveryOther) {
    // A 250 kHz recording: the least gap of 12500 samples is 50 ms there, and the band searched
    // at 500 kHz keeps the same 50 ms. Horseshoe calls 40 ms long, the first found by the whole
    // recording's search or by the band's: 40 ms apart, the second is held back and the third
    // (120 ms after the first) kept.
    const struct {
        const char* name;
        bool twice;
        bool firstInWholeSearch;
        float gapMs;
        std::size_t kept;
    } table[] = {{"band at the recording's rate, 65 ms apart", false, false, 65.0f, 3},
                 {"band at twice the rate, 65 ms apart", true, false, 65.0f, 3},
                 {"band at twice the rate, 40 ms apart", true, false, 40.0f, 2},
                 {"first call at the recording's rate, 40 ms apart", true, true, 40.0f, 2}};
    for (const auto& row : table) {
        SCOPED_TRACE(row.name);
        std::vector<BandSearchReport> reports(2);
        reports[1].twiceTheRate = row.twice;
        std::vector<std::vector<CallMeasurements>> searches(2);
        const float step = 40.0f + row.gapMs;
        searches[row.firstInWholeSearch ? 0 : 1].push_back(callAt(10.0f, 40.0f, 105.0f, 250.0f));
        searches[1].push_back(callAt(10.0f + step, 40.0f, 105.0f, 250.0f));
        searches[1].push_back(callAt(10.0f + 2.0f * step, 40.0f, 105.0f, 250.0f));
        const std::vector<CallMeasurements> merged =
            mergeBandCalls(searches, CallSpacing{false, 5.0f, 12500.0f}, reports);
        EXPECT_EQ(merged.size(), row.kept);
    }
}

class AutoAtTwiceTheRate : public testing::Test {
  protected:
    test::TemporaryFolder folder;
    MemorySettingsStore settings;
};

TEST_F(AutoAtTwiceTheRate, FindsLesserHorseshoeCallsWholeAt250kHz) {
    // A lesser horseshoe bat at 250 kHz: 100–110 kHz for 40–55 ms, 2.3 to 2.5 samples a period.
    synthesis::SynthesisOptions options;
    options.label = "Rhinolophus";
    options.format = synthesis::RecordingFormat::Wav;
    options.sampleRate = 250000;
    options.durationSeconds = 4.0;
    options.snrDb = 30.0;
    options.seed = 1;
    std::string error;
    const auto recording = synthesis::synthesizeRecording(options, error);
    ASSERT_TRUE(recording) << error;
    ASSERT_EQ(recording->sources, std::vector<std::string>{"Rhinolophus hipposideros"});
    std::vector<float> pass(recording->samples.size());
    std::transform(recording->samples.begin(), recording->samples.end(), pass.begin(),
                   [](std::int16_t s) { return static_cast<float>(s) / 32768.0f; });
    std::vector<float> other(pass.size(), 0.0f);
    test::addNoise(other, 0.002, 3);

    // The pass alone, and as the second channel of a stereo recording (the band copy then
    // holds the first channel before it).
    struct Case {
        const char* name;
        std::vector<std::vector<float>> channels;
        std::int64_t preferred;
    };
    const Case cases[] = {{"mono.wav", {pass}, 0}, {"stereo.wav", {other, pass}, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = folder.path() / c.name;
        test::writeWav16(file, 250000, c.channels);
        settings.setValue(keys::kCallFinderPreferredChannel, c.preferred);
        const CallSearchResult result = BatCallFinderManager(settings).findCalls(
            file, detectionLevelFor(CallFinderSensitivity::Auto), kCallFinderSmooth);

        const auto top =
            std::find_if(result.bands.begin(), result.bands.end(),
                         [](const BandSearchReport& r) { return r.band.lowKHz == 70.0; });
        ASSERT_NE(top, result.bands.end());
        EXPECT_TRUE(top->twiceTheRate);

        // Nearly every call found, each about as long as it is.
        std::size_t whole = 0;
        for (const synthesis::TrueCall& truth : recording->calls) {
            const auto found = std::find_if(
                result.calls.begin(), result.calls.end(), [&](const CallMeasurements& call) {
                    const float start = call.callData.at("Start");
                    return start < truth.startMs + truth.durationMs &&
                           start + call.callData.at("Size") > truth.startMs;
                });
            if (found != result.calls.end() &&
                std::abs(found->callData.at("Size") - truth.durationMs) < 4.0)
                ++whole;
        }
        EXPECT_GE(whole, recording->calls.size() * 9 / 10) << "of " << recording->calls.size();

        // The sample positions are the recording's, as the times are.
        for (const CallMeasurements& call : result.calls) {
            const FloatMap& data = call.callData;
            EXPECT_NEAR(data.at("Startsample"), data.at("Start") * 250.0f, 1.0f);
            EXPECT_NEAR(data.at("Sizesample"), data.at("Size") * 250.0f, 1.0f);
        }
    }
}

TEST_F(AutoAtTwiceTheRate, LeavesShortTonalPulsesOut) {
    // Tonal pulses of 1.4 ms at 78 kHz (a non-bat sound of the generator's kind) over white noise
    // at 250 kHz: followed whole at twice the rate they would pass for constant-frequency calls.
    constexpr double kRate = 250000.0;
    std::vector<float> samples(static_cast<std::size_t>(2.0 * kRate), 0.0f);
    test::addNoise(samples, 0.001, 2);
    std::vector<double> pulsesMs;
    for (int i = 0; i < 8; ++i) {
        pulsesMs.push_back(100.0 + 230.0 * i);
        const auto first = static_cast<std::size_t>(pulsesMs.back() * kRate / 1000.0);
        const auto length = static_cast<std::size_t>(1.4 * kRate / 1000.0);
        for (std::size_t k = 0; k < length; ++k) {
            const double t = static_cast<double>(k);
            samples[first + k] +=
                static_cast<float>(0.02 * std::sin(2.0 * std::numbers::pi * 78000.0 * t / kRate) *
                                   std::sin(std::numbers::pi * t / static_cast<double>(length)));
        }
    }
    const fs::path file = folder.path() / "pulses.wav";
    test::writeWav16(file, 250000, {samples});
    const CallSearchResult result = BatCallFinderManager(settings).findCalls(
        file, detectionLevelFor(CallFinderSensitivity::Auto), kCallFinderSmooth);
    for (const CallMeasurements& call : result.calls) {
        const float start = call.callData.at("Start");
        const float end = start + call.callData.at("Size");
        for (const double pulse : pulsesMs)
            EXPECT_FALSE(start < pulse + 1.4 && end > pulse) << "a call at " << start << " ms";
    }
}

}  // namespace
}  // namespace noctivox
