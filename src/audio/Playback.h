#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "audio/AudioHeader.h"

namespace noctivox {

/// How ultrasound is made audible.
enum class ListeningMode {
    /// Played ten times slower: every frequency a tenth, every call ten times longer.
    TimeExpansion,
    /// Mixed with an oscillator and low-passed: a call sounds at its distance from the
    /// oscillator's frequency, in real time.
    Heterodyne,
};

/// What to play, in the recording's real time (time expansion of the file undone).
struct ListeningRequest {
    ListeningMode mode = ListeningMode::TimeExpansion;
    /// The oscillator of the heterodyne, in real-time kHz.
    double heterodyneKHz = 40.0;
    /// The range, in real-time ms from the recording's start; cut to the recording.
    double startMs = 0.0;
    double endMs = 0.0;
};

/// The recording a request is played from.
struct ListeningSource {
    /// One channel, as stored in the file.
    std::span<const float> samples;
    /// Samples per second as stored in the file.
    double fileRateHz = 0.0;
    /// The factor the file was slowed down by when it was written (1: real time).
    std::int64_t timeExpansion = 1;
    /// The samples' first one lies this far into the recording (real-time ms): a part read
    /// from the file rather than the whole.
    double offsetMs = 0.0;

    /// Samples per second of the sound as it was in the air.
    double realRateHz() const {
        return fileRateHz * static_cast<double>(timeExpansion < 1 ? 1 : timeExpansion);
    }
};

/// A buffer ready for an audio device.
struct ListeningBuffer {
    /// Mono samples at `deviceRateHz`, the loudest at kListeningPeak.
    std::vector<float> samples;
    double deviceRateHz = 0.0;
    /// The real-time range that was played (the request cut to the recording and to
    /// kMaxListeningSeconds of sound).
    double startMs = 0.0;
    double endMs = 0.0;
    /// True when the request was longer than kMaxListeningSeconds of sound.
    bool shortened = false;

    double durationSeconds() const {
        return deviceRateHz > 0.0 ? static_cast<double>(samples.size()) / deviceRateHz : 0.0;
    }
};

/// The slowing of ListeningMode::TimeExpansion.
constexpr double kListeningSlowdown = 10.0;
/// The loudest sample of a buffer: just under full scale, so that a device's own conversion
/// cannot clip.
constexpr float kListeningPeak = 0.89f;
/// Sound made for one request at most; a longer range is shortened.
constexpr double kMaxListeningSeconds = 60.0;
/// The heterodyne's low-pass after mixing: what a heterodyne detector lets through.
constexpr double kHeterodyneBandKHz = 10.0;

/// The audible buffer of `request` for a device playing `deviceRateHz` samples per second:
/// slowed tenfold or heterodyned, resampled to the device rate (libsoxr, high quality), faded
/// in and out over a few ms, and scaled so that its loudest sample is kListeningPeak (silence
/// stays silence). Empty when the range holds no sample. Thread-safe.
ListeningBuffer listeningBuffer(const ListeningSource& source, const ListeningRequest& request,
                                double deviceRateHz);

/// Samples of the sound `request` asks for, counted in the file's samples from the recording's
/// start: what a caller must read into a ListeningSource (with offsetMs at the first one) when
/// it does not hold the whole recording. Already shortened to kMaxListeningSeconds of sound.
struct SampleRange {
    std::int64_t first = 0;
    std::int64_t count = 0;
};
SampleRange listeningSampleRange(double fileRateHz, std::int64_t timeExpansion,
                                 const ListeningRequest& request);

/// The first channel's samples `range.first` … of the recording at `location`, whose header
/// the probe read, as full-scale fractions (v ÷ 32768 for a 16-bit value v); fewer when the
/// file ends before. Absent when it cannot be read.
std::optional<std::vector<float>> readChannelSamples(const std::filesystem::path& location,
                                                     const audioHeader& header, SampleRange range);

}  // namespace noctivox
