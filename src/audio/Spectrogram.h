#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace noctivox {

/// A short-time Fourier transform of one channel: `frames` columns of `bins` levels, each in
/// dB relative to full scale (a full-scale sine reads about 0 dB), frame after frame.
struct Spectrogram {
    int frames = 0;
    /// fftSize / 2 + 1: from 0 Hz to half the sample rate.
    int bins = 0;
    int fftSize = 0;
    /// Samples from one frame's start to the next.
    std::int64_t hop = 0;
    /// The rate the frames and bins are measured in (the real-time rate of a time-expanded
    /// recording when the caller passes that).
    double sampleRate = 0.0;
    std::vector<float> levelDb;

    float level(int frame, int bin) const {
        return levelDb[static_cast<std::size_t>(frame) * static_cast<std::size_t>(bins) +
                       static_cast<std::size_t>(bin)];
    }
    /// Milliseconds from the recording's start to the centre of `frame`.
    double frameCentreMs(int frame) const {
        return (static_cast<double>(frame) * static_cast<double>(hop) + fftSize / 2.0) * 1000.0 /
               sampleRate;
    }
    /// The frequency of `bin` in kHz.
    double binKHz(int bin) const {
        return static_cast<double>(bin) * sampleRate / fftSize / 1000.0;
    }
    /// The recording's length the frames cover, in ms.
    double durationMs = 0.0;
};

/// The window length for a rate: the power of two nearest to one millisecond of samples,
/// 128 to 2048 (512 at 500 kHz, 256 at 250 kHz).
int spectrogramFftSize(double sampleRate);

/// Hann-windowed frames of `fftSize` samples (a power of two), one every `hop` samples but never
/// more than `maxFrames` of them: a longer recording is seen through frames spread over its
/// whole length (an overview; the frames then leave samples out between them). Fewer than
/// `fftSize` samples give no frames. `sampleRate` only labels the result.
/// Thread-safe: the transform's planner, which is not, is used under a lock.
/// `minimumHop` (0: half the window) is the closest the frames may lie: a zoomed-in view asks
/// for frames closer than half a window apart.
Spectrogram computeSpectrogram(std::span<const float> samples, double sampleRate, int fftSize,
                               int maxFrames = 4000, int minimumHop = 0);

/// Gives samples `first` … `first + out.size() − 1` of a recording into `out` (zeros outside
/// it); false on a read error.
using SampleRangeSource = std::function<bool(std::int64_t first, std::span<float> out)>;

/// `frames` Hann-windowed frames of `fftSize` samples, frame k starting at sample
/// `firstSample + k · hop`, read from `source`: a stretch of a recording that is not held in
/// memory. The levels are exactly those computeSpectrogram gives for the same frames of the
/// whole recording, so that pieces made this way join into the picture of the whole. Its times
/// count from `firstSample`. Empty (no frames) when a read fails. Thread-safe as
/// computeSpectrogram is, given a source of the calling thread's own.
Spectrogram computeSpectrogramFrames(const SampleRangeSource& source, std::int64_t firstSample,
                                     std::int64_t hop, int frames, int fftSize,
                                     double sampleRate);

}  // namespace noctivox
