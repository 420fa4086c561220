#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "audio/Spectrogram.h"

namespace noctivox {
namespace {

/// `seconds` of a sine of `amplitude` at `frequencyHz`, silent before `startSeconds`.
std::vector<float> tone(double rate, double seconds, double frequencyHz, double amplitude,
                        double startSeconds = 0.0) {
    std::vector<float> samples(static_cast<std::size_t>(rate * seconds), 0.0f);
    for (std::size_t i = static_cast<std::size_t>(rate * startSeconds); i < samples.size(); ++i)
        samples[i] = static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz *
                                                             static_cast<double>(i) / rate));
    return samples;
}

TEST(SpectrogramTest, WindowFitsTheRate) {
    EXPECT_EQ(spectrogramFftSize(500000.0), 512);
    EXPECT_EQ(spectrogramFftSize(384000.0), 512);
    EXPECT_EQ(spectrogramFftSize(250000.0), 256);
    EXPECT_EQ(spectrogramFftSize(44100.0), 128);
    EXPECT_EQ(spectrogramFftSize(4000000.0), 2048);
}

// A 40 kHz tone at half scale, from 50 ms on: its level (-6 dB) at 40 kHz in the frames after
// its start, nothing before, and well below it away from 40 kHz.
TEST(SpectrogramTest, AToneLiesAtItsFrequencyAndTime) {
    const double rate = 500000.0;
    const std::vector<float> samples = tone(rate, 0.1, 40000.0, 0.5, 0.05);
    const Spectrogram s = computeSpectrogram(samples, rate, 512);
    ASSERT_EQ(s.bins, 257);
    EXPECT_EQ(s.hop, 256);
    EXPECT_EQ(s.frames, static_cast<int>((samples.size() - 512) / 256 + 1));
    EXPECT_NEAR(s.durationMs, 100.0, 1e-9);
    const int bin = static_cast<int>(std::lround(40.0 / s.binKHz(1)));
    EXPECT_NEAR(s.binKHz(bin), 40.0, s.binKHz(1) / 2.0);
    for (int frame = 0; frame < s.frames; ++frame) {
        const double centre = s.frameCentreMs(frame);
        if (centre > 52.0) {
            int loudest = 0;
            for (int b = 1; b < s.bins; ++b)
                if (s.level(frame, b) > s.level(frame, loudest))
                    loudest = b;
            EXPECT_NEAR(loudest, bin, 1) << frame;
            // Hann's scalloping loses at most 1.5 dB between bins.
            EXPECT_NEAR(s.level(frame, loudest), -6.02, 1.6) << frame;
            EXPECT_LT(s.level(frame, bin + 20), s.level(frame, loudest) - 40.0f);
        } else if (centre < 49.0) {
            EXPECT_EQ(s.level(frame, bin), -200.0f) << frame;
        }
    }
}

// A long recording is seen through at most maxFrames frames spread over all of it.
TEST(SpectrogramTest, LongRecordingsAreAnOverviewOfBoundedSize) {
    const std::vector<float> samples = tone(500000.0, 2.0, 30000.0, 0.25);
    const Spectrogram s = computeSpectrogram(samples, 500000.0, 512, 100);
    EXPECT_LE(s.frames, 101);
    EXPECT_GE(s.frames, 100);
    EXPECT_GT(s.frameCentreMs(s.frames - 1), 1970.0);  // within one step of the end
    EXPECT_EQ(s.levelDb.size(), static_cast<std::size_t>(s.frames) * 257u);
    // A zoomed view may ask for frames closer than half a window.
    const Spectrogram fine =
        computeSpectrogram(std::span<const float>(samples.data(), 5000), 500000.0, 512, 1000, 64);
    EXPECT_EQ(fine.hop, 64);
    EXPECT_EQ(fine.frames, (5000 - 512) / 64 + 1);
    // Too short for one window: no frames.
    EXPECT_EQ(computeSpectrogram(std::span<const float>(samples.data(), 100), 500000.0, 512).frames,
              0);
}

}  // namespace
}  // namespace noctivox
