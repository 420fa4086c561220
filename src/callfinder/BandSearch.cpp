#include "callfinder/BandSearch.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "audio/BatSoundContainer.h"
#include "callfinder/BandFilterKernel.h"

namespace noctivox {

namespace {

// Half-octave: a band narrower than this after cutting at the rate's limit is not worth a
// search of its own.
constexpr double kNarrowestBandRatio = 1.41421356237;

// Below this length the recording is filtered in one run.
constexpr std::int64_t kShortestSplitLength = 32 * kBandSettlingSamples;

// Two detections of different searches are pieces of one call when they lie at most this far
// apart in time (ms) and in frequency (kHz).
constexpr double kPieceGapMs = 3.0;
constexpr double kPieceGapKHz = 5.0;

// A call whose frequency moves less than this from start to end (kHz) is of constant frequency.
constexpr double kConstantDriftKHz = 3.0;

// Second-order Butterworth sections by the bilinear transform with pre-warping; designed in
// 64-bit, run in 32-bit.
BandBiquad butterworth(double cornerKHz, double samplesPerMs, bool highPass) {
    const double k = std::tan(std::numbers::pi * cornerKHz / samplesPerMs);
    const double q = std::numbers::sqrt2 / 2.0;
    const double norm = 1.0 / (1.0 + k / q + k * k);
    const double a1 = 2.0 * (k * k - 1.0) * norm;
    const double a2 = (1.0 - k / q + k * k) * norm;
    if (highPass) {
        return {static_cast<float>(norm), static_cast<float>(-2.0 * norm), static_cast<float>(a1),
                static_cast<float>(a2)};
    }
    const double b0 = k * k * norm;
    return {static_cast<float>(b0), static_cast<float>(2.0 * b0), static_cast<float>(a1),
            static_cast<float>(a2)};
}

// Four floats in one register.
using Quad = float __attribute__((vector_size(16)));
// Eight lanes in two of them, for processors without wider registers.
struct Lanes {
    Quad low;
    Quad high;
};

Lanes operator+(Lanes a, Lanes b) { return {a.low + b.low, a.high + b.high}; }
Lanes operator-(Lanes a, Lanes b) { return {a.low - b.low, a.high - b.high}; }
Lanes operator*(Lanes a, Lanes b) { return {a.low * b.low, a.high * b.high}; }

// One section in transposed direct form II, one sample at a time, as each lane of the
// eight-way filter runs it.
struct Section {
    float z1 = 0.0f;
    float z2 = 0.0f;

    float step(float x, const BandBiquad& c) {
        const float b0x = c.b0 * x;
        const float y = b0x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = b0x - c.a2 * y;
        return y;
    }
};

// One pass of both sections over `length` samples, forward (`reverse` false) or from the end
// (true), from `in` into `out` (they may be the same).
void runOnce(const float* in, float* out, std::int64_t length, const BandBiquad& high,
             const BandBiquad& low, bool reverse) {
    Section first;
    Section second;
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t at = reverse ? length - 1 - i : i;
        out[at] = second.step(first.step(in[at], high), low);
    }
}

// The RMS of `length` samples of `channel` from each of `starts`. Each sum runs through its
// stretch in order, one sample after another; several stretches are summed side by side, so
// that one sum's additions do not wait on each other while the result stays that of one
// plain loop a stretch.
std::vector<double> stretchRms(std::span<const float> channel,
                               const std::vector<std::int64_t>& starts, std::int64_t length) {
    constexpr std::size_t kSideBySide = 8;
    std::vector<double> rms(starts.size());
    for (std::size_t group = 0; group < starts.size(); group += kSideBySide) {
        const float* from[kSideBySide];
        for (std::size_t k = 0; k < kSideBySide; ++k) {
            // A short last group repeats its first stretch; the repeats are not kept.
            const std::size_t which = group + k < starts.size() ? group + k : group;
            from[k] = channel.data() + starts[which];
        }
        double sum[kSideBySide] = {};
        for (std::int64_t i = 0; i < length; ++i) {
            for (std::size_t k = 0; k < kSideBySide; ++k) {
                const double x = from[k][i];
                sum[k] += x * x;
            }
        }
        for (std::size_t k = 0; k < kSideBySide && group + k < starts.size(); ++k)
            rms[group + k] = std::sqrt(sum[k] / static_cast<double>(length));
    }
    return rms;
}

// The deviation of autoThreshold's window (CallFinderSensitivity.cpp) from `from[c]`, `size`
// samples, for each of C channels at once: the same sums in the same order for each, four
// interleaved parts of 64-bit sums added at the end, the channels' sums side by side so that
// their additions do not wait on each other.
template <std::size_t C>
void windowDeviations(const float* const (&from)[C], std::size_t size, double (&deviation)[C]) {
    double sum[C][4] = {};
    double sumOfSquares[C][4] = {};
    std::size_t i = 0;
#ifdef NOCTIVOX_WIDE_BAND_FILTER
    if (wideBandFilterAvailable()) {
        windowSumsWide(from, C, size, &sum[0][0], &sumOfSquares[0][0]);
        i = size - size % 4;
    }
#endif
    for (; i + 4 <= size; i += 4) {
        for (std::size_t c = 0; c < C; ++c) {
            for (std::size_t k = 0; k < 4; ++k) {
                const double x = from[c][i + k];
                sum[c][k] += x;
                sumOfSquares[c][k] += x * x;
            }
        }
    }
    for (; i < size; ++i) {
        for (std::size_t c = 0; c < C; ++c) {
            const double x = from[c][i];
            sum[c][0] += x;
            sumOfSquares[c][0] += x * x;
        }
    }
    const double n = static_cast<double>(size);
    for (std::size_t c = 0; c < C; ++c) {
        const double mean = ((sum[c][0] + sum[c][1]) + (sum[c][2] + sum[c][3])) / n;
        const double meanSquare =
            ((sumOfSquares[c][0] + sumOfSquares[c][1]) + (sumOfSquares[c][2] + sumOfSquares[c][3])) /
            n;
        deviation[c] = std::sqrt(std::max(0.0, meanSquare - mean * mean));
    }
}

// autoThreshold's window (samples) for a channel of `length` samples.
std::int64_t thresholdWindow(std::int64_t length, std::int64_t samplesPerMs,
                             const AutoThresholdRule& rule) {
    const std::int64_t window =
        std::max<std::int64_t>(1, std::llround(rule.windowMs * static_cast<double>(samplesPerMs)));
    return std::min(window, length);
}

// The deviations of window `w` (`window` samples) of C channels into `deviation`.
template <std::size_t C>
void windowOf(const float* const* channels, std::int64_t w, std::int64_t window,
              double* deviation) {
    const float* from[C];
    for (std::size_t c = 0; c < C; ++c) from[c] = channels[c] + w * window;
    double values[C];
    windowDeviations(from, static_cast<std::size_t>(window), values);
    for (std::size_t c = 0; c < C; ++c) deviation[c] = values[c];
}

// windowOf for `count` (1 to 3) channels.
void windowOfEach(std::size_t count, const float* const* channels, std::int64_t w,
                  std::int64_t window, double* deviation) {
    if (count == 3)
        windowOf<3>(channels, w, window, deviation);
    else if (count == 2)
        windowOf<2>(channels, w, window, deviation);
    else
        windowOf<1>(channels, w, window, deviation);
}

// autoThreshold for C channels of `length` samples each, their windows read side by side.
template <std::size_t C>
void autoThresholdsTogether(const float* const (&channels)[C], std::int64_t length,
                            std::int64_t samplesPerMs, const AutoThresholdRule& rule,
                            double* levels) {
    const std::int64_t window = thresholdWindow(length, samplesPerMs, rule);
    std::vector<double> deviations[C];
    if (window > 0) {
        for (std::vector<double>& d : deviations) d.reserve(static_cast<std::size_t>(length / window));
        for (std::int64_t w = 0; w < length / window; ++w) {
            double deviation[C];
            windowOf<C>(channels, w, window, deviation);
            for (std::size_t c = 0; c < C; ++c) {
                if (deviation[c] > 0.0)
                    deviations[c].push_back(deviation[c]);
            }
        }
    }
    for (std::size_t c = 0; c < C; ++c)
        levels[c] = autoThresholdOfWindows(std::move(deviations[c]), rule);
}

// Takes the window deviations of the backward pass's output (bandPassTogetherWide, runBoth)
// while it is still in the cache: after each block, the windows that a lane has written whole
// since the last. Windows that straddle two lanes, or that lie in the few steps after the
// last block, are left for finish(). Each window's value is kept in its place, so that a rule
// that reads them in time order (AutoThresholdRule::quartileSpread) needs no second pass.
class WindowCollector {
  public:
    WindowCollector(std::span<const std::span<float>> outputs, std::int64_t length,
                    std::int64_t window)
        : length_(length),
          part_((length + kBandStretches - 1) / kBandStretches),
          window_(window),
          windows_(length / window),
          outputs_(outputs.size()),
          deviations_(outputs.size(), std::vector<double>(static_cast<std::size_t>(windows_))),
          done_(outputs.size(), std::vector<char>(static_cast<std::size_t>(windows_), 0)),
          top_(outputs.size()) {
        for (std::size_t b = 0; b < outputs.size(); ++b) {
            outputs_[b] = outputs[b].data();
            for (std::int64_t lane = 0; lane < kBandStretches; ++lane) {
                // Lane `lane` of the backward pass writes from sample length − 1 − lane·part
                // downwards.
                const std::int64_t end = std::max<std::int64_t>(0, length - lane * part_);
                top_[b][static_cast<std::size_t>(lane)] = std::min(windows_, end / window_);
            }
        }
    }

    BandBlockObserver observer() { return {&WindowCollector::blockDone, this}; }

    /// The level of each output, as autoThreshold gives it with `rules[b]`.
    std::vector<double> finish(std::span<const AutoThresholdRule> rules) {
        const std::size_t count = outputs_.size();
        for (std::size_t first = 0; first < count; first += 3) {
            const std::size_t group = std::min<std::size_t>(3, count - first);
            for (std::int64_t w = 0; w < windows_; ++w) {
                if (!done_[first][static_cast<std::size_t>(w)])
                    add(first, group, w);
            }
        }
        std::vector<double> levels(count);
        for (std::size_t b = 0; b < count; ++b) {
            std::vector<double>& deviations = deviations_[b];
            std::erase_if(deviations, [](double deviation) { return !(deviation > 0.0); });
            levels[b] = autoThresholdOfWindows(std::move(deviations), rules[b]);
        }
        return levels;
    }

  private:
    static void blockDone(void* context, std::size_t firstBand, std::size_t bands,
                          std::int64_t steps) {
        static_cast<WindowCollector*>(context)->taken(firstBand, bands, steps);
    }

    void taken(std::size_t firstBand, std::size_t bands, std::int64_t steps) {
        for (std::int64_t lane = 0; lane < kBandStretches; ++lane) {
            // Lane `lane` has written samples length − lane·part − steps … length − 1 − lane·part.
            const std::int64_t lowest = std::max<std::int64_t>(0, length_ - lane * part_ - steps);
            const std::int64_t bottom = (lowest + window_ - 1) / window_;
            std::int64_t& top = top_[firstBand][static_cast<std::size_t>(lane)];
            for (std::int64_t w = bottom; w < top; ++w) add(firstBand, bands, w);
            top = std::min(top, bottom);
        }
    }

    void add(std::size_t firstBand, std::size_t bands, std::int64_t w) {
        double deviation[3];
        windowOfEach(bands, outputs_.data() + firstBand, w, window_, deviation);
        const auto at = static_cast<std::size_t>(w);
        for (std::size_t b = 0; b < bands; ++b) {
            deviations_[firstBand + b][at] = deviation[b];
            done_[firstBand + b][at] = 1;
        }
    }

    std::int64_t length_;
    std::int64_t part_;
    std::int64_t window_;
    std::int64_t windows_;
    std::vector<const float*> outputs_;
    // Each output's window values in time order (0 for a constant window).
    std::vector<std::vector<double>> deviations_;
    std::vector<std::vector<char>> done_;
    std::vector<std::array<std::int64_t, kBandStretches>> top_;
};

float valueOr(const CallMeasurements& call, const char* key, float fallback) {
    const auto found = call.callData.find(key);
    return found != call.callData.end() ? found->second : fallback;
}

}  // namespace

CallSpan callSpanOf(const CallMeasurements& call) {
    CallSpan span;
    span.startMs = valueOr(call, "Start", 0.0f);
    span.endMs = span.startMs + valueOr(call, "Size", 0.0f);
    span.lowKHz = std::numeric_limits<double>::infinity();
    span.highKHz = -std::numeric_limits<double>::infinity();
    for (const auto& [key, value] : call.callData) {
        const bool frequency =
            key == "SFreq" || key == "EFreq" || (key.size() > 4 && key.compare(0, 4, "Freq") == 0);
        if (frequency && std::isfinite(value)) {
            span.lowKHz = std::min(span.lowKHz, static_cast<double>(value));
            span.highKHz = std::max(span.highKHz, static_cast<double>(value));
        }
    }
    return span;
}

namespace {

bool sameCall(const CallSpan& a, const CallSpan& b) {
    const double gap = std::max(a.startMs, b.startMs) - std::min(a.endMs, b.endMs);
    // Pieces of one sweep: a faint call breaks up differently in each band, so its pieces may
    // follow one another rather than overlap; they stay close in frequency. A call of another
    // bat at the same time lies in a band of its own, further away.
    if (gap <= kPieceGapMs && a.lowKHz <= b.highKHz + kPieceGapKHz &&
        b.lowKHz <= a.highKHz + kPieceGapKHz)
        return true;
    // A harmonic lasts as long as its fundamental: both start together and cover each other.
    const double overlap = -gap;
    const double longer = std::max(a.endMs - a.startMs, b.endMs - b.startMs);
    if (!(longer > 0.0) || std::abs(a.startMs - b.startMs) > 1.0 || overlap < 0.7 * longer)
        return false;
    const double middleA = 0.5 * (a.lowKHz + a.highKHz);
    const double middleB = 0.5 * (b.lowKHz + b.highKHz);
    const double ratio = std::max(middleA, middleB) / std::min(middleA, middleB);
    return std::abs(ratio - 2.0) < 0.15 || std::abs(ratio - 3.0) < 0.2;
}

}  // namespace

bool wideBandFilterAvailable() {
#ifdef NOCTIVOX_WIDE_BAND_FILTER
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
#else
    return false;
#endif
}

std::vector<SearchBand> searchBandsFor(std::int64_t samplesPerMs) {
    std::vector<SearchBand> bands;
    const double limitKHz = kHighestBandShareOfRate * static_cast<double>(samplesPerMs);
    for (const SearchBand& band : kAutoSearchBands) {
        SearchBand cut = band;
        cut.highKHz = std::min(band.highKHz, limitKHz);
        if (cut.highKHz >= cut.lowKHz * kNarrowestBandRatio)
            bands.push_back(cut);
    }
    return bands;
}

void bandPass(std::span<const float> input, SearchBand band, double samplesPerMs,
              std::span<float> output) {
    bandPassEach(input, std::span<const SearchBand>(&band, 1), samplesPerMs,
                 std::span<const std::span<float>>(&output, 1));
}

namespace {

// bandPassEach over `length` samples of each of `count` bands; `observer` follows the backward
// pass of the eight-way filter (not the one-run filter of short recordings).
void filterBands(const float* input, std::int64_t length, std::span<const SearchBand> bands,
                 std::size_t count, double samplesPerMs, std::span<const std::span<float>> outputs,
                 const BandBlockObserver& observer) {
    std::vector<BandBiquad> highs(count);
    std::vector<BandBiquad> lows(count);
    std::vector<float*> out(count);
    for (std::size_t b = 0; b < count; ++b) {
        highs[b] = butterworth(bands[b].lowKHz, samplesPerMs, true);
        lows[b] = butterworth(bands[b].highKHz, samplesPerMs, false);
        out[b] = outputs[b].data();
    }
    if (length < kShortestSplitLength) {
        for (std::size_t b = 0; b < count; ++b) {
            runOnce(input, out[b], length, highs[b], lows[b], false);
            runOnce(out[b], out[b], length, highs[b], lows[b], true);
        }
        return;
    }
#ifdef NOCTIVOX_WIDE_BAND_FILTER
    if (wideBandFilterAvailable()) {
        bandPassTogetherWide(input, length, count, highs.data(), lows.data(), out.data(),
                             observer);
        return;
    }
#endif
    // In 128-bit registers the state of one band fills half of them: one band at a time.
    for (std::size_t b = 0; b < count; ++b)
        runBoth<Lanes, 1>(input, length, &highs[b], &lows[b], &out[b], observer, b);
}

// The length bandPassEach filters.
std::int64_t filteredLength(std::span<const float> input, std::size_t count,
                            std::span<const std::span<float>> outputs) {
    auto length = static_cast<std::int64_t>(input.size());
    for (std::size_t b = 0; b < count; ++b)
        length = std::min(length, static_cast<std::int64_t>(outputs[b].size()));
    return length;
}

}  // namespace

void bandPassEach(std::span<const float> input, std::span<const SearchBand> bands,
                  double samplesPerMs, std::span<const std::span<float>> outputs) {
    const std::size_t count = std::min(bands.size(), outputs.size());
    const std::int64_t length = filteredLength(input, count, outputs);
    if (length > 0)
        filterBands(input.data(), length, bands, count, samplesPerMs, outputs, {});
}

std::vector<double> bandPassEachWithLevels(std::span<const float> input,
                                           std::span<const SearchBand> bands, double samplesPerMs,
                                           std::span<const std::span<float>> outputs,
                                           std::int64_t samplesPerMsOfRule,
                                           const AutoThresholdRule& rule) {
    const std::size_t count = std::min(bands.size(), outputs.size());
    const std::int64_t length = filteredLength(input, count, outputs);
    const std::span<const std::span<float>> filtered = outputs.first(count);
    bool whole = length >= kShortestSplitLength;
    for (const std::span<float>& output : filtered)
        whole = whole && static_cast<std::int64_t>(output.size()) == length;
    std::vector<AutoThresholdRule> rules(count, rule);
    for (std::size_t b = 0; b < count; ++b) {
        if (bands[b].quartileSpread > 0.0)
            rules[b].quartileSpread = bands[b].quartileSpread;
    }
    const std::int64_t window = thresholdWindow(length, samplesPerMsOfRule, rule);
    if (!whole || window <= 0) {
        if (length > 0)
            filterBands(input.data(), length, bands, count, samplesPerMs, outputs, {});
        std::vector<double> levels = autoThresholdEach(filtered, samplesPerMsOfRule, rule);
        for (std::size_t b = 0; b < count; ++b) {
            if (rules[b].quartileSpread != rule.quartileSpread)
                levels[b] = autoThreshold(filtered[b], samplesPerMsOfRule, rules[b]);
        }
        return levels;
    }
    WindowCollector collector(filtered, length, window);
    filterBands(input.data(), length, bands, count, samplesPerMs, outputs, collector.observer());
    return collector.finish(rules);
}

std::vector<double> autoThresholdEach(std::span<const std::span<float>> channels,
                                      std::int64_t samplesPerMs, const AutoThresholdRule& rule) {
    std::vector<double> levels(channels.size());
    constexpr std::size_t kTogether = 3;
    std::size_t c = 0;
    while (c < channels.size()) {
        std::size_t group = 1;
        while (group < kTogether && c + group < channels.size() &&
               channels[c + group].size() == channels[c].size())
            ++group;
        const auto length = static_cast<std::int64_t>(channels[c].size());
        if (group == 3) {
            const float* const from[3] = {channels[c].data(), channels[c + 1].data(),
                                          channels[c + 2].data()};
            autoThresholdsTogether(from, length, samplesPerMs, rule, &levels[c]);
        } else if (group == 2) {
            const float* const from[2] = {channels[c].data(), channels[c + 1].data()};
            autoThresholdsTogether(from, length, samplesPerMs, rule, &levels[c]);
        } else {
            levels[c] = autoThreshold(channels[c], samplesPerMs, rule);
        }
        c += group;
    }
    return levels;
}

double bandContrast(std::span<const float> channel, std::int64_t first, std::int64_t length,
                    std::int64_t samplesPerMs) {
    const auto total = static_cast<std::int64_t>(channel.size());
    if (length <= 0 || first < 0 || first + length > total)
        return 0.0;
    const std::int64_t gap = 5 * samplesPerMs;
    const std::int64_t reach = 100 * samplesPerMs;
    // The nearest stretches on either side, ten at most: enough for a median that a neighbouring
    // call of the same bat does not move, few enough to cost little against the search.
    constexpr int kStretchesASide = 10;
    std::vector<std::int64_t> starts;
    int taken = 0;
    for (std::int64_t from = first - gap - length;
         from >= 0 && from > first - reach && taken < kStretchesASide; from -= length, ++taken)
        starts.push_back(from);
    taken = 0;
    for (std::int64_t from = first + length + gap;
         from + length <= total && from + length < first + length + reach &&
         taken < kStretchesASide;
         from += length, ++taken)
        starts.push_back(from);
    if (starts.empty())
        return 0.0;
    const std::size_t around = starts.size();
    starts.push_back(first);
    const std::vector<double> rms = stretchRms(channel, starts, length);
    std::vector<double> others(rms.begin(), rms.begin() + static_cast<std::ptrdiff_t>(around));
    const auto middle = others.begin() + static_cast<std::ptrdiff_t>(others.size() / 2);
    std::nth_element(others.begin(), middle, others.end());
    return *middle > 0.0 ? rms[around] / *middle : std::numeric_limits<double>::infinity();
}

bool isBandNoise(const CallMeasurements& call, const SearchBand& band,
                 std::span<const float> channel, std::int64_t samplesPerMs) {
    const float size = valueOr(call, "Size", 0.0f);
    const float drift = std::abs(valueOr(call, "SFreq", 0.0f) - valueOr(call, "EFreq", 0.0f));
    if (size < band.shortestSweepMs && !(drift <= kConstantDriftKHz))
        return true;
    // A band whose level is held down to its noise (SearchBand::quartileSpread) hears the loud
    // sounds of other bands through its filter's slopes; the band that holds them measures them.
    const CallSpan span = callSpanOf(call);
    if (band.quartileSpread > 0.0 && (span.highKHz < band.lowKHz || span.lowKHz > band.highKHz))
        return true;
    const auto first = static_cast<std::int64_t>(valueOr(call, "Startsample", 0.0f));
    const auto length = static_cast<std::int64_t>(valueOr(call, "Sizesample", 0.0f));
    return bandContrast(channel, first, length, samplesPerMs) < kLeastBandContrast;
}

namespace {

constexpr std::size_t kChunk = BatSoundContainer::kPeakChunk;
static_assert(kChunk % 16 == 0, "whole chunks are read sixteen samples at a time");

// The largest of the kChunk samples from `from`, sixteen lanes at a time; the ternary is what
// the vector maximum does, so the result is the same as a plain loop's (the samples hold no
// NaN).
float wholeChunkPeak(const float* from) {
    Quad top[4];
    std::memcpy(top, from, sizeof(top));
    for (std::size_t i = 16; i < kChunk; i += 16) {
        Quad next[4];
        std::memcpy(next, from + i, sizeof(next));
        for (int k = 0; k < 4; ++k) top[k] = top[k] > next[k] ? top[k] : next[k];
    }
    float largest = top[0][0];
    for (int k = 0; k < 4; ++k) {
        for (int lane = 0; lane < 4; ++lane) largest = std::max(largest, top[k][lane]);
    }
    return largest;
}

// True when every sample of `samples` is +0 or −0.
bool allSignedZero(std::span<const float> samples) {
    std::uint32_t any = 0;
    for (const float sample : samples) {
        std::uint32_t word;
        std::memcpy(&word, &sample, sizeof(word));
        any |= word << 1;
    }
    return any == 0;
}

}  // namespace

void chunkPeaksInto(std::span<const float> samples, std::vector<float>& peaks) {
    peaks.resize((samples.size() + kChunk - 1) / kChunk);
    std::size_t c = 0;
    for (; (c + 1) * kChunk <= samples.size(); ++c) peaks[c] = wholeChunkPeak(samples.data() + c * kChunk);
    if (c < peaks.size()) {
        const auto rest = samples.subspan(c * kChunk);
        peaks[c] = *std::max_element(rest.begin(), rest.end());
    }
}

void amplifyWithPeaks(std::span<float> samples, float gain, std::vector<float>& peaks) {
    peaks.resize((samples.size() + kChunk - 1) / kChunk);
    for (std::size_t c = 0; c < peaks.size(); ++c) {
        const std::span<float> chunk =
            samples.subspan(c * kChunk, std::min(kChunk, samples.size() - c * kChunk));
        // A chunk of ±0 (digital silence) stays as it is under any gain: it is not written.
        if (gain != 1.0f && !allSignedZero(chunk)) {
            for (float& sample : chunk) sample *= gain;
        }
        // Read again while the chunk is still in the cache.
        peaks[c] = chunk.size() == kChunk ? wholeChunkPeak(chunk.data())
                                          : *std::max_element(chunk.begin(), chunk.end());
    }
}

std::vector<CallMeasurements> mergeBandCalls(std::vector<std::vector<CallMeasurements>> searches,
                                             const CallSpacing& spacing,
                                             std::vector<BandSearchReport>& reports) {
    struct Candidate {
        std::size_t search;
        CallMeasurements* call;
        CallSpan span;
        float size;
    };
    std::vector<Candidate> candidates;
    for (std::size_t s = 0; s < searches.size(); ++s) {
        for (CallMeasurements& call : searches[s])
            candidates.push_back({s, &call, callSpanOf(call), valueOr(call, "Size", 0.0f)});
    }
    // Longest first; among equals the earlier search (the whole recording comes first).
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const Candidate& a, const Candidate& b) { return a.size > b.size; });
    std::vector<const Candidate*> kept;
    for (const Candidate& candidate : candidates) {
        const bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const Candidate* other) {
            return sameCall(candidate.span, other->span);
        });
        if (!duplicate)
            kept.push_back(&candidate);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Candidate* a, const Candidate* b) {
        if (a->span.startMs != b->span.startMs)
            return a->span.startMs < b->span.startMs;
        return a->search < b->search;
    });

    // The interval filter across searches, in time order as the finder applies it.
    std::vector<const Candidate*> spaced;
    for (const Candidate* candidate : kept) {
        const float start = valueOr(*candidate->call, "Startsample", 0.0f);
        const auto neighbour =
            std::find_if(spaced.rbegin(), spaced.rend(), [&](const Candidate* c) {
                return candidate->span.lowKHz <= c->span.highKHz + kPieceGapKHz &&
                       c->span.lowKHz <= candidate->span.highKHz + kPieceGapKHz;
            });
        if (neighbour != spaced.rend()) {
            const float earlierStart = valueOr(*(*neighbour)->call, "Startsample", 0.0f);
            const float earlierLength = valueOr(*(*neighbour)->call, "Sizesample", 0.0f);
            const float required =
                spacing.adaptive ? spacing.factor * earlierLength : spacing.fixedSamples;
            if (required > start - (earlierStart + earlierLength))
                continue;
        }
        spaced.push_back(candidate);
    }
    kept = std::move(spaced);

    for (BandSearchReport& report : reports) report.callsKept = 0;
    std::vector<CallMeasurements> merged;
    merged.reserve(kept.size());
    for (const Candidate* candidate : kept) {
        if (candidate->search < reports.size())
            ++reports[candidate->search].callsKept;
        merged.push_back(std::move(*candidate->call));
    }
    // Numbered as one search numbers its calls: a single call has no interval.
    for (std::size_t i = 0; i < merged.size(); ++i) {
        CallMeasurements& call = merged[i];
        call.callNumber = static_cast<int>(i + 1);
        if (merged.size() == 1) {
            call.callData.erase("IPI");
        } else {
            float interval = 0.0f;
            if (i > 0) {
                const float previousStart = valueOr(merged[i - 1], "Start", 0.0f);
                if (!(previousStart < 0.0f))
                    interval = valueOr(call, "Start", 0.0f) - previousStart;
            }
            call.callData.insert_or_assign("IPI", interval);
        }
        call.calculateCallShape();
    }
    return merged;
}

std::string describeSearchBands(const std::vector<BandSearchReport>& reports) {
    std::string text;
    for (const BandSearchReport& report : reports) {
        if (report.wholeRecording)
            continue;
        if (!text.empty())
            text += ' ';
        text +=
            fmt::format("{:g}-{:g}:{:.3g}", report.band.lowKHz, report.band.highKHz, report.level);
    }
    return text;
}

}  // namespace noctivox
