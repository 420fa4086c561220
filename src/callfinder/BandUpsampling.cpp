#include "callfinder/BandUpsampling.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace noctivox {

namespace {

constexpr std::size_t kTaps = kInterpolationTaps;

// Kaiser window shape: about 70 dB of stopband for the filter's length.
constexpr double kKaiserBeta = 6.76;

// Inputs interpolated in one go: the block's part of the recording, with the taps on both
// sides, stays in the first-level cache.
constexpr std::size_t kBlock = 2048;

// The modified Bessel function of the first kind, order 0, by its power series.
double besselI0(double x) {
    double sum = 1.0;
    double term = 1.0;
    for (int k = 1; k < 200; ++k) {
        const double half = x / (2.0 * k);
        term *= half * half;
        sum += term;
        if (term < 1e-17 * sum)
            break;
    }
    return sum;
}

// The taps at ±0.5, ±1.5 … input samples from the interpolated point, nearest first: the sinc
// of a low-pass at the input's Nyquist frequency under a Kaiser window, scaled so that a
// constant stays the same constant. Designed in 64-bit, run in 32-bit.
std::array<float, kTaps> interpolationTaps() {
    std::array<double, kTaps> taps{};
    double sum = 0.0;
    for (std::size_t k = 0; k < kTaps; ++k) {
        const double t = static_cast<double>(k) + 0.5;
        const double ratio = t / static_cast<double>(kTaps);
        const double window =
            besselI0(kKaiserBeta * std::sqrt(1.0 - ratio * ratio)) / besselI0(kKaiserBeta);
        taps[k] = std::sin(std::numbers::pi * t) / (std::numbers::pi * t) * window;
        sum += 2.0 * taps[k];
    }
    std::array<float, kTaps> scaled{};
    for (std::size_t k = 0; k < kTaps; ++k) scaled[k] = static_cast<float>(taps[k] / sum);
    return scaled;
}

}  // namespace

bool needsTwiceTheRate(const SearchBand& band, std::int64_t samplesPerMs) {
    return band.shortestSweepMs > 0.0 &&
           static_cast<double>(samplesPerMs) < kLeastSamplesPerPeriod * band.highKHz;
}

bool isShortPieceAtTwiceTheRate(const CallMeasurements& call, const SearchBand& band) {
    const auto size = call.callData.find("Size");
    return size == call.callData.end() || size->second < band.shortestSweepMs;
}

void upsampleTwiceInPlace(std::span<float> samples, std::size_t length) {
    static const std::array<float, kTaps> taps = interpolationTaps();
    length = std::min(length, samples.size() / 2);
    if (length == 0)
        return;
    float* const data = samples.data();
    const auto total = static_cast<std::ptrdiff_t>(length);
    // From the last block to the first, each block's inputs taken into `window` before it
    // writes: the block of inputs i … i + kBlock − 1 reads up to input i + kBlock + kTaps,
    // below 2 (i + kBlock) where the block above it began to write, and writes from 2i on,
    // above input i + kTaps, the last that the blocks below it read.
    std::array<float, kBlock + 2 * kTaps + 1> window;
    std::array<float, kBlock> between;
    const std::size_t blocks = (length + kBlock - 1) / kBlock;
    for (std::size_t b = blocks; b-- > 0;) {
        const auto first = static_cast<std::ptrdiff_t>(b * kBlock);
        const std::size_t count = std::min(kBlock, length - b * kBlock);
        // window[m] holds input first − kTaps + m, 0 outside the recording.
        const std::ptrdiff_t from = first - static_cast<std::ptrdiff_t>(kTaps);
        const std::ptrdiff_t low = std::max<std::ptrdiff_t>(from, 0);
        const std::ptrdiff_t high =
            std::min<std::ptrdiff_t>(from + static_cast<std::ptrdiff_t>(window.size()), total);
        if (low > from || high < from + static_cast<std::ptrdiff_t>(window.size()))
            window.fill(0.0f);
        std::copy(data + low, data + high, window.begin() + (low - from));
        // The point half-way between inputs i and i + 1: the taps on the pairs around it, the
        // nearest first, each output's sum in the same order. Always a whole block (a part
        // block's window is padded with 0): the loops then run a fixed number of times, and
        // the compiler takes them four or eight at a time.
        between.fill(0.0f);
        for (std::size_t k = 0; k < kTaps; ++k) {
            const float tap = taps[k];
            const float* before = window.data() + kTaps - k;
            const float* after = window.data() + kTaps + 1 + k;
            for (std::size_t i = 0; i < kBlock; ++i) between[i] += tap * (before[i] + after[i]);
        }
        float* out = data + 2 * first;
        for (std::size_t i = 0; i < count; ++i) {
            out[2 * i] = window[kTaps + i];
            out[2 * i + 1] = between[i];
        }
    }
}

CallFinderParameters atTwiceTheRate(const CallFinderParameters& parameters) {
    CallFinderParameters finer = parameters;
    finer.samplerate = 2 * parameters.samplerate;
    finer.sampleFactor = 2 * parameters.sampleFactor;
    finer.time_correct = 1.0 / static_cast<double>(finer.sampleFactor);
    finer.rescaleTimeLengths(parameters.sampleFactor, finer.sampleFactor);
    return finer;
}

void toRecordingRate(CallMeasurements& call) {
    for (const char* key : {"Startsample", "Sizesample"}) {
        const auto found = call.callData.find(key);
        if (found != call.callData.end())
            found->second *= 0.5f;
    }
}

}  // namespace noctivox
