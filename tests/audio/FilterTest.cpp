/*
 * Checks how a BatSoundContainer filters its samples while loading. Each test puts corner, quality
 * factor and switch into a settings store, writes a small recording to a temporary folder, loads
 * it and compares the resulting samples and alerts with known values. The settings are read at
 * load time, so they must be in place before the container is built. The store and the recorded
 * alerts last for a whole test, so a later load sees whatever earlier steps left switched on.
 */
#include <gtest/gtest.h>

#include <sndfile.h>

#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <utility>

#include "AudioTestFiles.h"
#include "audio/BatSoundContainer.h"
#include "settings/Diagnostics.h"
#include "settings/MemorySettingsStore.h"

namespace noctivox {
namespace {

using test::Bytes;
using test::writeBytes;
using test::writeSparse;

// Keeps a copy of each alert as a string pair, because the views passed to show need not outlive
// the call. An empty list means that no filter was reported.
struct RecordingAlert : FilterAlert {
    void show(std::string_view message, std::string_view informative) override {
        shown.emplace_back(message, informative);
    }
    std::vector<std::pair<std::string, std::string>> shown;
};

const std::pair<std::string, std::string> kTooHigh{
    "Filter frequency too high",
    "The filter must be setup with a frequency below half the samplerate."};
const std::pair<std::string, std::string> kIncomplete{
    "Filter settings incomplete",
    "The filter needs a corner frequency and a quality factor above 0."};

// At 500 kHz a corner of 125 kHz puts ω at π/2; with Q = 0.5 the second-order sections become
// the three-tap filters [¼ ½ ¼] (low-pass) and [¼ −½ ¼] (high-pass), up to residues far below
// the flush-to-zero bound.
const std::vector<float> kImpulse{-1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
const std::vector<float> kLowPassed{-0.25f, -0.5f, -0.25f, 0.0f, 0.0f};
const std::vector<float> kHighPassed{-0.25f, 0.5f, -0.25f, 0.0f, 0.0f};
// The two three-tap filters convolved: 1/16, then -1/8 + 1/8 = 0, then 1/16 - 1/4 + 1/16 = -1/8,
// then 0 and 1/16, all times the impulse of -1. Both filters are linear, so the result is the same
// whichever runs first.
const std::vector<float> kBandPassed{-0.0625f, 0.0f, 0.125f, 0.0f, -0.0625f};

class FilterTest : public ::testing::Test {
  protected:
    /// A 500 kHz raw recording of the given 16-bit samples, loaded with the current settings.
    std::shared_ptr<BatSoundContainer> loadRaw(const std::vector<std::int16_t>& values) {
        // The counter is raised first, giving r1.raw, r2.raw and so on, so repeated loads in one
        // test never share a file.
        const auto file = dir / ("r" + std::to_string(++files) + ".raw");
        writeBytes(file, test::samples16(values));
        return std::make_shared<BatSoundContainer>(file, settings, &alert);
    }
    // -32768 / 32768 is exactly -1.0, while the largest positive sample, 32767, would miss 1.0 and
    // spoil the exact comparisons.
    std::shared_ptr<BatSoundContainer> loadImpulse() { return loadRaw({-32768, 0, 0, 0, 0}); }

    // Leaves the filter type alone. Without a q the stored quality factor stays as it was, which
    // is unset only if nothing wrote it earlier in the test.
    void lowPass(double cutoffKHz, std::optional<double> q) {
        settings.setValue(BatSoundContainer::kFilterLowpass, true);
        settings.setValue(BatSoundContainer::kFilterLowpassCutoff, cutoffKHz);
        if (q)
            settings.setValue(BatSoundContainer::kFilterLowpassQ, *q);
    }
    void highPass(double cutoffKHz, std::optional<double> q) {
        settings.setValue(BatSoundContainer::kFilterHipass, true);
        settings.setValue(BatSoundContainer::kFilterHipassCutoff, cutoffKHz);
        if (q)
            settings.setValue(BatSoundContainer::kFilterHipassQ, *q);
    }

    test::TempDir dir;
    MemorySettingsStore settings;
    RecordingAlert alert;
    int files = 0;
};

TEST_F(FilterTest, BiquadMatchesAHandComputedImpulseResponse) {
    const auto container = loadImpulse();
    // The arguments are the three feed-forward factors, then the two feedback factors, which are
    // subtracted: y1 = 0.25 · (-1) - (-0.5) · (-0.5) = -0.5. All values are exact in binary, so
    // the test can ask for equality.
    container->applyBiquad(0.5, 0.25, 0.125, -0.5, 0.25);
    // y0 = −0.5; y1 = −0.25 − 0.25 = −0.5; y2 = −0.125 − 0.25 + 0.125 = −0.25;
    // y3 = −0.125 + 0.125 = 0; y4 = 0.0625.
    EXPECT_EQ(container->soundData(), (std::vector<float>{-0.5f, -0.5f, -0.25f, 0.0f, 0.0625f}));
}

TEST_F(FilterTest, OutputsBelowTheDenormalBoundAreExactlyZero) {
    // Input 1/32768: × 0.02 is 6.1e-7 (flushed), × 0.04 is 1.22e-6 (kept).
    const auto flushed = loadRaw({1, 1});
    flushed->applyBiquad(0.02, 0, 0, 0, 0);
    EXPECT_EQ(flushed->soundData(), (std::vector<float>{0.0f, 0.0f}));
    const auto kept = loadRaw({1});
    kept->applyBiquad(0.04, 0, 0, 0, 0);
    // The product is formed in double and narrowed once; a float product could round differently.
    EXPECT_EQ(kept->soundData(), (std::vector<float>{static_cast<float>(0.04 / 32768.0)}));
}

TEST_F(FilterTest, ConfiguredFiltersRunOnlyWhenSwitchedOn) {
    EXPECT_EQ(loadImpulse()->soundData(), kImpulse);

    highPass(125, 0.5);
    EXPECT_EQ(loadImpulse()->soundData(), kHighPassed);

    // The high-pass from the step above is still on, so this load runs both filters.
    lowPass(125, 0.5);
    EXPECT_EQ(loadImpulse()->soundData(), kBandPassed);

    // Only the switch is cleared. Corner and quality factor stay stored and must have no effect.
    settings.setValue(BatSoundContainer::kFilterHipass, false);
    EXPECT_EQ(loadImpulse()->soundData(), kLowPassed);
    EXPECT_TRUE(alert.shown.empty());
}

TEST_F(FilterTest, CornerAtOrAboveHalfTheRateSkipsThatFilterWithAnAlert) {
    // 250 kHz is exactly half of 500 kHz, so this pins that equality is already refused.
    lowPass(250, 0.5);
    EXPECT_EQ(loadImpulse()->soundData(), kImpulse);
    ASSERT_EQ(alert.shown.size(), 1u);
    EXPECT_EQ(alert.shown[0], kTooHigh);

    // The high-pass still runs after the skipped low-pass.
    highPass(125, 0.5);
    EXPECT_EQ(loadImpulse()->soundData(), kHighPassed);

    // The 12-pole low-pass gets the same check.
    alert.shown.clear();
    settings.setValue(BatSoundContainer::kFilterHipass, false);
    // Type 1 selects the 12-pole low-pass. The value is stored as a 64-bit integer, hence the
    // explicit type.
    settings.setValue(BatSoundContainer::kFilterLowpassType, std::int64_t{1});
    lowPass(300, std::nullopt);
    EXPECT_EQ(loadImpulse()->soundData(), kImpulse);
    EXPECT_EQ(alert.shown, (std::vector{kTooHigh}));

    alert.shown.clear();
    highPass(250.0, 0.5);
    // The 300 kHz low-pass corner is still stored, but a filter that is off must not raise an
    // alert. The single one expected comes from the high-pass.
    settings.setValue(BatSoundContainer::kFilterLowpass, false);
    EXPECT_EQ(loadImpulse()->soundData(), kImpulse);
    EXPECT_EQ(alert.shown, (std::vector{kTooHigh}));
}

TEST_F(FilterTest, MissingQualityFactorOrCornerSkipsTheFilterWithAnAlert) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        bool low;
        std::int64_t type;
        double cutoff;
        // nullopt leaves the key out of the store, which is a different case from storing 0.
        std::optional<double> q;
    };
    // NaN compares false with everything, so a check written as q <= 0 would let it through. The
    // 12-pole row fails on its corner alone, as that type needs no quality factor.
    const Case cases[] = {
        {"low-pass Q unset", true, 0, 100, std::nullopt},
        {"low-pass Q 0", true, 0, 100, 0.0},
        {"low-pass Q negative", true, 0, 100, -0.7},
        {"low-pass Q nan", true, 0, 100, nan},
        {"low-pass corner 0", true, 0, 0, 0.7},
        {"low-pass corner nan", true, 0, nan, 0.7},
        {"high-pass Q unset", false, 0, 20, std::nullopt},
        {"high-pass corner negative", false, 0, -5, 0.7},
        {"12-pole corner unset", true, 1, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        // Without a fresh store the low-pass rows would leave their filter switched on, and the
        // high-pass rows would then collect a second alert.
        settings = MemorySettingsStore();
        alert.shown.clear();
        settings.setValue(BatSoundContainer::kFilterLowpassType, c.type);
        if (c.low) {
            lowPass(c.cutoff, c.q);
        } else {
            highPass(c.cutoff, c.q);
        }
        EXPECT_EQ(loadRaw({1000, -2000, 3000})->soundData(),
                  (std::vector<float>{1000 / 32768.0f, -2000 / 32768.0f, 3000 / 32768.0f}))
            << c.what;
        EXPECT_EQ(alert.shown, (std::vector{kIncomplete})) << c.what;
    }
}

TEST_F(FilterTest, TimeExpandedRecordingsCompareTheCornerWithTheStoredRate) {
    const auto file = dir / "te.wav";
    test::writeSndfileRaw(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 44100, 1,
                          test::samples16({-32768, 0, 0, 0}));
    // Half of the stored 44.1 kHz is 22.05 kHz, so this corner is just refused. Measured against
    // the tenfold real rate of 441 kHz it would be far below the limit.
    lowPass(22.05, 0.7);
    EXPECT_EQ(BatSoundContainer(file, settings, &alert).soundData()[1], 0.0f);
    EXPECT_EQ(alert.shown, (std::vector{kTooHigh}));

    alert.shown.clear();
    lowPass(22.0, 0.7);
    // The sample after the impulse is 0 in the file, so any other value shows that the filter ran.
    EXPECT_NE(BatSoundContainer(file, settings, &alert).soundData()[1], 0.0f);
    EXPECT_TRUE(alert.shown.empty());
}

TEST_F(FilterTest, EveryChannelIsFilteredWithFreshState) {
    // Channel 0 ends on the impulse; carried-over state would leak it into channel 1.
    const auto file = dir / "stereo.wav";
    test::writeSndfileRaw(file, SF_FORMAT_WAV | SF_FORMAT_PCM_16, 500000, 2,
                          test::samples16({0, -32768, 0, 0, 0, 0, 0, 0, -32768, 0}));
    lowPass(125, 0.5);
    // The file interleaves the channels, the container stores them one after the other: five
    // samples of channel 0, then five of channel 1. Leaked state would turn the sixth value from
    // -0.25 into -0.75.
    const BatSoundContainer container(file, settings, &alert);
    EXPECT_EQ(container.soundData(), (std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, -0.25f, -0.25f,
                                                         -0.5f, -0.25f, 0.0f, 0.0f}));

    // Scanned WAVs are filtered as well: they carry their sample count.
    writeBytes(dir / "scan.wav",
               test::refusedWav(1, 500000, 16, test::samples16({-32768, 0, 0, 0, 0})));
    EXPECT_EQ(BatSoundContainer(dir / "scan.wav", settings, &alert).soundData(), kLowPassed);
}

TEST_F(FilterTest, TwelvePoleLowPassKeepsThePassBandAndRemovesTheStopBand) {
    constexpr int kCount = 20000;
    auto tone = [](double frequency) {
        std::vector<std::int16_t> values(kCount);
        for (int i = 0; i < kCount; ++i) {
            values[i] = static_cast<std::int16_t>(
                std::lround(16000.0 * std::sin(2 * std::numbers::pi * frequency * i / 500000.0)));
        }
        return values;
    };
    // Skips the first half, where the filter is still settling from its zero state.
    auto rmsOfSecondHalf = [](const std::vector<float>& samples) {
        double sum = 0;
        for (std::size_t i = samples.size() / 2; i < samples.size(); ++i) {
            sum += double{samples[i]} * samples[i];
        }
        return std::sqrt(sum / static_cast<double>(samples.size() / 2));
    };
    settings.setValue(BatSoundContainer::kFilterLowpassType, std::int64_t{1});
    lowPass(50, std::nullopt);

    // A sine's RMS is its amplitude over √2, here about 0.345.
    const double input = 16000.0 / 32768.0 / std::sqrt(2.0);
    const double pass = rmsOfSecondHalf(loadRaw(tone(10000))->soundData());
    const double stop = rmsOfSecondHalf(loadRaw(tone(100000))->soundData());
    EXPECT_NEAR(pass / input, 1.0, 0.01);
    // Twelve poles: about 72 dB down one octave above the corner.
    EXPECT_LT(stop / input, 5e-4);
    // A constant -16384 is -0.5. Only the last sample is compared, once the step response has
    // settled, which shows a gain of 1 at 0 Hz.
    const std::vector<float> dc = loadRaw(std::vector<std::int16_t>(kCount, -16384))->soundData();
    EXPECT_NEAR(dc.back(), -0.5f, 1e-5f);
    EXPECT_TRUE(alert.shown.empty());
}

// The classifiers downstream see these samples unchanged, so the cascade's arithmetic is pinned
// here sample for sample: six sections in the order of the pole angles, 64-bit state.
TEST_F(FilterTest, TwelvePoleLowPassIsTheSixSectionCascade) {
    const std::vector<std::int16_t> values{-32768, 12000, 500, -7, 32767, 0, 0, 0, 0, 0, 0, 0};
    settings.setValue(BatSoundContainer::kFilterLowpassType, std::int64_t{1});
    lowPass(40, std::nullopt);
    const std::vector<float> filtered = loadRaw(values)->soundData();

    const double k = std::tan(40 * 1000.0 * std::numbers::pi / 500000);
    // Twelve poles form six conjugate pairs spaced 15° apart, starting at half that step.
    const double angles[6] = {7.5, 22.5, 37.5, 52.5, 67.5, 82.5};
    double w1[6] = {};
    double w2[6] = {};
    for (std::size_t i = 0; i < values.size(); ++i) {
        double x = values[i] / 32768.0;
        for (int s = 0; s < 6; ++s) {
            // Equals k / Q with Q = 1 / (2 sin angle): about 3.83 for the first section and 0.50
            // for the last.
            const double c = 2.0 * k * std::sin(angles[s] * std::numbers::pi / 180.0);
            const double d = k * k + c + 1.0;
            const double w = x + 2.0 * (1.0 - k * k) / d * w1[s] + -(k * k - c + 1.0) / d * w2[s];
            x = k * k / d * (w + 2.0 * w1[s] + w2[s]);
            // w2 must take the old w1 before w1 is overwritten.
            w2[s] = w1[s];
            w1[s] = w;
        }
        // Narrowed to float only after the sixth section. The comparison is exact, so even
        // regrouping the terms above may fail it through rounding.
        EXPECT_EQ(filtered[i], static_cast<float>(x)) << i;
    }
}

TEST_F(FilterTest, WithoutAnAlertTheTextsBecomeDiagnosticLines) {
    std::vector<std::string> lines;
    setDiagnosticSink([&](std::string_view line) { lines.emplace_back(line); });
    lowPass(300, 0.7);
    writeBytes(dir / "a.raw", test::samples16({1, 2}));
    BatSoundContainer container(dir / "a.raw", settings);
    // The sink refers to the local lines, so it has to be removed before they go out of scope.
    setDiagnosticSink({});
    EXPECT_EQ(lines, (std::vector<std::string>{kTooHigh.first, kTooHigh.second}));
}

TEST_F(FilterTest, ARefusedRecordingStillReportsAMisconfiguredFilter) {
    test::writeSndfileFloat(dir / "float.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 384000, 1,
                            {0.5f, -0.5f});
    lowPass(300, 0.7);
    // 300 kHz is above half of 384 kHz. The alert has to be raised before the exception leaves the
    // constructor, since no container exists afterwards.
    EXPECT_THROW(BatSoundContainer(dir / "float.wav", settings, &alert), AudioError);
    EXPECT_EQ(alert.shown, (std::vector{kTooHigh}));
}

}  // namespace
}  // namespace noctivox
