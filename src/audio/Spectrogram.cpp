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

    std::vector<float> window(static_cast<std::size_t>(fftSize));
    double windowSum = 0.0;
    for (int k = 0; k < fftSize; ++k) {
        window[static_cast<std::size_t>(k)] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / static_cast<double>(fftSize)));
        windowSum += window[static_cast<std::size_t>(k)];
    }
    // A sine of amplitude A gives a peak of A · Σw / 2: scaled so that full scale reads 0 dB.
    const double scale = 2.0 / windowSum;

    std::unique_ptr<float, FloatBuffer> in(
        static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<std::size_t>(fftSize))));
    std::unique_ptr<fftwf_complex, FloatBuffer> out(static_cast<fftwf_complex*>(
        fftwf_malloc(sizeof(fftwf_complex) * static_cast<std::size_t>(result.bins))));
    fftwf_plan plan;
    {
        const std::lock_guard lock(plannerMutex());
        plan = fftwf_plan_dft_r2c_1d(fftSize, in.get(), out.get(), FFTW_ESTIMATE);
    }
    result.levelDb.resize(static_cast<std::size_t>(result.frames) *
                          static_cast<std::size_t>(result.bins));
    for (int frame = 0; frame < result.frames; ++frame) {
        const std::int64_t start = static_cast<std::int64_t>(frame) * result.hop;
        for (int k = 0; k < fftSize; ++k)
            in.get()[k] =
                samples[static_cast<std::size_t>(start + k)] * window[static_cast<std::size_t>(k)];
        fftwf_execute(plan);
        float* column = result.levelDb.data() +
                        static_cast<std::size_t>(frame) * static_cast<std::size_t>(result.bins);
        for (int bin = 0; bin < result.bins; ++bin) {
            const double re = out.get()[bin][0];
            const double im = out.get()[bin][1];
            const double magnitude = std::sqrt(re * re + im * im) * scale;
            // -200 dB stands for silence, which has no logarithm.
            column[bin] =
                magnitude > 1e-10 ? static_cast<float>(20.0 * std::log10(magnitude)) : -200.0f;
        }
    }
    {
        const std::lock_guard lock(plannerMutex());
        fftwf_destroy_plan(plan);
    }
    return result;
}

}  // namespace noctivox
