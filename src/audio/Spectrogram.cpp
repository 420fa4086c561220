#include "audio/Spectrogram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

namespace noctivox {

namespace {

/// FFTW's planner keeps global state: plans are made and destroyed one at a time.
std::mutex& plannerMutex() {
    static std::mutex mutex;
    return mutex;
}

struct FloatBuffer {
    void operator()(void* data) const { fftwf_free(data); }
};

}  // namespace

int spectrogramFftSize(double sampleRate) {
    const double samplesPerMs = sampleRate / 1000.0;
    int size = 128;
    while (size < 2048 && std::abs(size * 2 - samplesPerMs) <= std::abs(size - samplesPerMs))
        size *= 2;
    return size;
}

namespace {

/// The Hann window, the transform's plan and its buffers for one size: one frame's levels at a
/// time, the same arithmetic for every caller.
class FrameTransform {
  public:
    explicit FrameTransform(int fftSize)
        : fftSize_(fftSize),
          bins_(fftSize / 2 + 1),
          window_(static_cast<std::size_t>(fftSize)),
          in_(static_cast<float*>(
              fftwf_malloc(sizeof(float) * static_cast<std::size_t>(fftSize)))),
          out_(static_cast<fftwf_complex*>(
              fftwf_malloc(sizeof(fftwf_complex) * static_cast<std::size_t>(bins_)))) {
        double windowSum = 0.0;
        for (int k = 0; k < fftSize; ++k) {
            window_[static_cast<std::size_t>(k)] = static_cast<float>(
                0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / static_cast<double>(fftSize)));
            windowSum += window_[static_cast<std::size_t>(k)];
        }
        // A sine of amplitude A gives a peak of A · Σw / 2: scaled so that full scale reads 0 dB.
        scale_ = 2.0 / windowSum;
        const std::lock_guard lock(plannerMutex());
        plan_ = fftwf_plan_dft_r2c_1d(fftSize, in_.get(), out_.get(), FFTW_ESTIMATE);
    }
    ~FrameTransform() {
        const std::lock_guard lock(plannerMutex());
        fftwf_destroy_plan(plan_);
    }
    FrameTransform(const FrameTransform&) = delete;
    FrameTransform& operator=(const FrameTransform&) = delete;

    /// The levels of the frame `samples` (fftSize of them) into `column` (bins of them).
    void levels(const float* samples, float* column) {
        for (int k = 0; k < fftSize_; ++k)
            in_.get()[k] = samples[k] * window_[static_cast<std::size_t>(k)];
        fftwf_execute(plan_);
        for (int bin = 0; bin < bins_; ++bin) {
            const double re = out_.get()[bin][0];
            const double im = out_.get()[bin][1];
            const double magnitude = std::sqrt(re * re + im * im) * scale_;
            // -200 dB stands for silence, which has no logarithm.
            column[bin] =
                magnitude > 1e-10 ? static_cast<float>(20.0 * std::log10(magnitude)) : -200.0f;
        }
    }

  private:
    int fftSize_;
    int bins_;
    std::vector<float> window_;
    double scale_ = 1.0;
    std::unique_ptr<float, FloatBuffer> in_;
    std::unique_ptr<fftwf_complex, FloatBuffer> out_;
    fftwf_plan plan_;
};

}  // namespace

Spectrogram computeSpectrogram(std::span<const float> samples, double sampleRate, int fftSize,
                               int maxFrames, int minimumHop) {
    Spectrogram result;
    result.fftSize = fftSize;
    result.bins = fftSize / 2 + 1;
    result.sampleRate = sampleRate;
    result.durationMs =
        sampleRate > 0.0 ? static_cast<double>(samples.size()) * 1000.0 / sampleRate : 0.0;
    const auto total = static_cast<std::int64_t>(samples.size());
    if (fftSize < 2 || total < fftSize || maxFrames < 1)
        return result;
    const std::int64_t span = total - fftSize;
    // Half-overlapping frames where they fit; wider steps for a long recording.
    const std::int64_t closest = minimumHop > 0 ? minimumHop : fftSize / 2;
    result.hop = std::max<std::int64_t>(closest, (span + maxFrames - 1) / maxFrames);
    result.frames = static_cast<int>(span / result.hop + 1);

    FrameTransform transform(fftSize);
    result.levelDb.resize(static_cast<std::size_t>(result.frames) *
                          static_cast<std::size_t>(result.bins));
    for (int frame = 0; frame < result.frames; ++frame) {
        const std::int64_t start = static_cast<std::int64_t>(frame) * result.hop;
        transform.levels(samples.data() + start,
                         result.levelDb.data() + static_cast<std::size_t>(frame) *
                                                     static_cast<std::size_t>(result.bins));
    }
    return result;
}

Spectrogram computeSpectrogramFrames(const SampleRangeSource& source, std::int64_t firstSample,
                                     std::int64_t hop, int frames, int fftSize,
                                     double sampleRate) {
    Spectrogram result;
    result.fftSize = fftSize;
    result.bins = fftSize / 2 + 1;
    result.sampleRate = sampleRate;
    result.hop = hop;
    if (fftSize < 2 || hop < 1 || frames < 1)
        return result;
    const std::int64_t covered = static_cast<std::int64_t>(frames - 1) * hop + fftSize;
    result.durationMs = sampleRate > 0.0 ? static_cast<double>(covered) * 1000.0 / sampleRate : 0.0;
    std::vector<float> levels(static_cast<std::size_t>(frames) *
                              static_cast<std::size_t>(result.bins));
    FrameTransform transform(fftSize);
    const auto column = [&](int frame) {
        return levels.data() + static_cast<std::size_t>(frame) * static_cast<std::size_t>(result.bins);
    };
    if (hop <= fftSize) {
        // Frames that touch or overlap: one read of the whole stretch.
        std::vector<float> samples(static_cast<std::size_t>(covered));
        if (!source(firstSample, samples))
            return result;
        for (int frame = 0; frame < frames; ++frame)
            transform.levels(samples.data() + static_cast<std::size_t>(frame) * static_cast<std::size_t>(hop),
                             column(frame));
    } else {
        // Frames far apart: only their own samples are read, not the stretches between them.
        std::vector<float> samples(static_cast<std::size_t>(fftSize));
        for (int frame = 0; frame < frames; ++frame) {
            if (!source(firstSample + static_cast<std::int64_t>(frame) * hop, samples))
                return result;
            transform.levels(samples.data(), column(frame));
        }
    }
    result.frames = frames;
    result.levelDb = std::move(levels);
    return result;
}

}  // namespace noctivox
