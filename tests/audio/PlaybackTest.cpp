#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <vector>

#include "AudioTestFiles.h"
#include "audio/FDSoundFileSpecs.h"
#include "audio/Playback.h"

namespace noctivox {
namespace {

/// A recording as its file holds it: `fileRate` samples per second, slowed by `timeExpansion`,
/// holding `realSeconds` of sound at `realKHz` (real-time kHz), from `fromSeconds` on.
struct TonePart {
    double fromSeconds;
    double realKHz;
};
std::vector<float> recording(double fileRate, std::int64_t timeExpansion, double realSeconds,
                             std::vector<TonePart> parts, double amplitude = 0.3) {
    const double realRate = fileRate * static_cast<double>(timeExpansion);
    std::vector<float> samples(static_cast<std::size_t>(realSeconds * realRate));
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double t = static_cast<double>(i) / realRate;
        double kHz = 0.0;
        for (const TonePart& part : parts)
            if (t >= part.fromSeconds)
                kHz = part.realKHz;
        samples[i] =
            static_cast<float>(amplitude * std::sin(2.0 * std::numbers::pi * kHz * 1000.0 * t));
    }
    return samples;
}

/// The amplitude of the component at `hz` (a Hann-windowed discrete Fourier transform at that
/// one frequency): a sine of amplitude A gives A, anything more than a few bins away almost 0.
double amplitudeAt(const std::vector<float>& samples, double rate, double hz) {
    std::complex<double> sum = 0.0;
    const double n = static_cast<double>(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const double k = static_cast<double>(i);
        const double window = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n);
        sum += static_cast<double>(samples[i]) * window *
               std::polar(1.0, -2.0 * std::numbers::pi * hz * k / rate);
    }
    return 4.0 * std::abs(sum) / n;
}

/// The frequency of a tonal buffer from its rising zero crossings, away from the fades.
double zeroCrossingHz(const std::vector<float>& samples, double rate) {
    const std::size_t from = samples.size() / 10;
    const std::size_t to = samples.size() - samples.size() / 10;
    double first = -1.0;
    double last = -1.0;
    int crossings = 0;
    for (std::size_t k = from; k + 1 < to; ++k) {
        const double x0 = samples[k];
        const double x1 = samples[k + 1];
        if (x0 <= 0.0 && x1 > 0.0) {
            const double at = static_cast<double>(k) + x0 / (x0 - x1);
            if (first < 0.0)
                first = at;
            last = at;
            ++crossings;
        }
    }
    return crossings < 2 ? 0.0 : (crossings - 1) * rate / (last - first);
}

float peakOf(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float v : samples) peak = std::max(peak, std::abs(v));
    return peak;
}

struct ToneCase {
    const char* name;
    double fileRate;
    std::int64_t timeExpansion;
    ListeningMode mode;
    double oscillatorKHz;
    double deviceRate;
    double heardKHz;
    /// What must not be heard: the tone itself, the oscillator, the sum of the two.
    std::vector<double> absentKHz;
};

// A 40 kHz call slowed tenfold is heard at 4 kHz; heterodyned it is heard at its distance from
// the oscillator and the sum frequency (78 kHz, audible to a 192 kHz device) is filtered out.
// The time-expanded file (38.4 kHz, factor 10) holds the same real sound at a tenth of the rate.
TEST(PlaybackTest, ToneIsHeardWhereTheModeMovesIt) {
    // clang-format off
    const std::vector<ToneCase> cases = {
        {"slowed 384 kHz",            384000, 1,  ListeningMode::TimeExpansion, 0,  48000,  4.0, {3, 5}},
        {"slowed 500 kHz to 44.1",    500000, 1,  ListeningMode::TimeExpansion, 0,  44100,  4.0, {3, 5}},
        {"slowed time-expanded file", 38400,  10, ListeningMode::TimeExpansion, 0,  48000,  4.0, {0.4, 3}},
        {"heterodyne 38",             384000, 1,  ListeningMode::Heterodyne,    38, 48000,  2.0, {4, 20}},
        {"heterodyne 38 to 192 kHz",  384000, 1,  ListeningMode::Heterodyne,    38, 192000, 2.0, {78, 40, 38}},
        {"heterodyne 43 time-expanded file",
                                      38400,  10, ListeningMode::Heterodyne,    43, 192000, 3.0, {83, 40, 43}},
    };
    // clang-format on
    for (const ToneCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> samples =
            recording(c.fileRate, c.timeExpansion, 0.2, {{0.0, 40.0}});
        const ListeningSource source{samples, c.fileRate, c.timeExpansion, 0.0};
        ListeningRequest request;
        request.mode = c.mode;
        request.heterodyneKHz = c.oscillatorKHz;
        request.startMs = 0.0;
        request.endMs = 200.0;
        const ListeningBuffer buffer = listeningBuffer(source, request, c.deviceRate);
        const double slowdown = c.mode == ListeningMode::TimeExpansion ? 10.0 : 1.0;
        EXPECT_NEAR(buffer.durationSeconds(), 0.2 * slowdown, 0.002);
        EXPECT_NEAR(buffer.endMs - buffer.startMs, 200.0, 0.01);
        EXPECT_FALSE(buffer.shortened);
        EXPECT_NEAR(zeroCrossingHz(buffer.samples, c.deviceRate), c.heardKHz * 1000.0,
                    c.heardKHz * 5.0);
        EXPECT_FLOAT_EQ(peakOf(buffer.samples), kListeningPeak);
        const double heard = amplitudeAt(buffer.samples, c.deviceRate, c.heardKHz * 1000.0);
        EXPECT_GT(heard, 0.7);
        for (const double kHz : c.absentKHz) {
            ASSERT_LT(kHz * 1000.0, c.deviceRate / 2.0);
            EXPECT_LT(amplitudeAt(buffer.samples, c.deviceRate, kHz * 1000.0), heard / 100.0)
                << kHz << " kHz";
        }
    }
}

// The range is in real-time ms whatever the file's rate: 100 ms of 30 kHz, then 100 ms of
// 40 kHz. A range inside the second part plays only its 40 kHz for ten times its length; a
// range running past the end stops at the end; one before the start or empty plays nothing.
TEST(PlaybackTest, RangeIsTakenInRealTime) {
    struct File {
        double rate;
        std::int64_t timeExpansion;
    };
    for (const File file : {File{384000, 1}, File{38400, 10}, File{25000, 10}}) {
        SCOPED_TRACE(file.rate);
        const std::vector<float> samples =
            recording(file.rate, file.timeExpansion, 0.2, {{0.0, 30.0}, {0.1, 40.0}});
        const ListeningSource source{samples, file.rate, file.timeExpansion, 0.0};
        ListeningRequest request;
        request.startMs = 120.0;
        request.endMs = 180.0;
        ListeningBuffer buffer = listeningBuffer(source, request, 48000);
        EXPECT_NEAR(buffer.durationSeconds(), 0.6, 0.002);
        EXPECT_NEAR(buffer.startMs, 120.0, 0.01);
        EXPECT_NEAR(zeroCrossingHz(buffer.samples, 48000), 4000.0, 20.0);
        EXPECT_LT(amplitudeAt(buffer.samples, 48000, 3000.0), 0.01);

        request.startMs = 150.0;
        request.endMs = 900.0;
        buffer = listeningBuffer(source, request, 48000);
        EXPECT_NEAR(buffer.endMs, 200.0, 0.01);
        EXPECT_NEAR(buffer.durationSeconds(), 0.5, 0.002);

        for (const auto& [start, end] : {std::pair{250.0, 300.0}, std::pair{50.0, 50.0}}) {
            request.startMs = start;
            request.endMs = end;
            EXPECT_TRUE(listeningBuffer(source, request, 48000).samples.empty()) << start;
        }
    }
}

// A caller holding only part of a long recording (read from the file with the range the
// request needs) gets the very buffer of one holding it all.
TEST(PlaybackTest, PartOfTheRecordingPlaysAsTheWhole) {
    for (const ListeningMode mode : {ListeningMode::TimeExpansion, ListeningMode::Heterodyne}) {
        const std::vector<float> samples =
            recording(38400, 10, 0.3, {{0.0, 30.0}, {0.1, 40.0}, {0.2, 50.0}});
        ListeningRequest request;
        request.mode = mode;
        request.heterodyneKHz = 45.0;
        request.startMs = 90.0;
        request.endMs = 210.0;
        const SampleRange range = listeningSampleRange(38400, 10, request);
        EXPECT_EQ(range.first, 34560);  // 90 ms at 384 kHz real
        EXPECT_EQ(range.count, 46080);
        const std::vector<float> part(samples.begin() + range.first,
                                      samples.begin() + range.first + range.count);
        const ListeningBuffer whole = listeningBuffer({samples, 38400, 10, 0.0}, request, 48000);
        const ListeningBuffer fromPart = listeningBuffer(
            {part, 38400, 10, static_cast<double>(range.first) / 384.0}, request, 48000);
        EXPECT_NEAR(fromPart.startMs, whole.startMs, 1e-9);
        EXPECT_NEAR(fromPart.endMs, whole.endMs, 1e-9);
        EXPECT_EQ(fromPart.samples, whole.samples);
    }
}

// More than a minute of sound is cut to a minute (and said so); silence is not made loud.
TEST(PlaybackTest, LongRangesAreShortenedAndSilenceStaysSilent) {
    const std::vector<float> samples = recording(20000, 1, 10.0, {{0.0, 3.0}});
    ListeningRequest request;
    request.endMs = 10000.0;
    const ListeningBuffer slowed = listeningBuffer({samples, 20000, 1, 0.0}, request, 8000);
    EXPECT_TRUE(slowed.shortened);
    EXPECT_NEAR(slowed.endMs, 6000.0, 0.01);
    EXPECT_NEAR(slowed.durationSeconds(), kMaxListeningSeconds, 0.01);
    EXPECT_EQ(listeningSampleRange(20000, 1, request).count, 120000);

    request.mode = ListeningMode::Heterodyne;
    request.heterodyneKHz = 2.0;
    const ListeningBuffer realTime = listeningBuffer({samples, 20000, 1, 0.0}, request, 8000);
    EXPECT_FALSE(realTime.shortened);
    EXPECT_NEAR(realTime.durationSeconds(), 10.0, 0.01);

    const std::vector<float> silence(38400, 0.0f);
    const ListeningBuffer quiet =
        listeningBuffer({silence, 38400, 10, 0.0}, {.endMs = 100.0}, 48000);
    ASSERT_FALSE(quiet.samples.empty());
    EXPECT_EQ(peakOf(quiet.samples), 0.0f);
}

// The first channel from the asked sample on, fewer at the end, from a stereo WAV through
// libsndfile and from a recorder's raw file and a WAV libsndfile refuses by the header's
// position of the samples; a file that is gone gives none.
TEST(PlaybackTest, ReadsTheFirstChannelOfARange) {
    test::TempDir dir;
    std::vector<float> interleaved;
    std::vector<std::int16_t> words;
    for (int i = 0; i < 1000; ++i) {
        interleaved.push_back(static_cast<float>(i) / 2000.0f);
        interleaved.push_back(-0.5f);
        words.push_back(static_cast<std::int16_t>(16 * i));
        words.push_back(-16384);
    }
    const auto wav = dir / "38400-2-float-ramp.wav";
    test::writeSndfileFloat(wav, SF_FORMAT_WAV | SF_FORMAT_FLOAT, 38400, 2, interleaved);
    const auto raw = dir / "500000-1-16-ramp.raw";
    std::vector<std::int16_t> mono;
    for (std::size_t i = 0; i < words.size(); i += 2) mono.push_back(words[i]);
    test::writeBytes(raw, test::samples16(mono));
    const auto refused = dir / "384000-2-16-ramp-nope.wav";
    test::writeBytes(refused, test::refusedWav(2, 384000, 16, test::samples16(words)));
    for (const auto& [file, scale] :
         {std::pair{wav, 1.0f / 2000.0f}, std::pair{raw, 16.0f / 32768.0f},
          std::pair{refused, 16.0f / 32768.0f}}) {
        SCOPED_TRACE(file.filename().string());
        const std::optional<audioHeader> header = FDSoundFileSpecs::readHeader(file);
        ASSERT_TRUE(header);
        const std::optional<std::vector<float>> part = readChannelSamples(file, *header, {990, 50});
        ASSERT_TRUE(part);
        ASSERT_EQ(part->size(), 10u);
        EXPECT_FLOAT_EQ(part->front(), 990.0f * scale);
        EXPECT_FLOAT_EQ(part->back(), 999.0f * scale);
        std::filesystem::remove(file);
        EXPECT_FALSE(readChannelSamples(file, *header, {0, 10}));
    }
}

}  // namespace
}  // namespace noctivox
