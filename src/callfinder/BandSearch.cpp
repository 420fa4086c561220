#include "callfinder/BandSearch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "audio/BatSoundContainer.h"

namespace noctivox {

namespace {

// Half-octave: a band narrower than this after cutting at the rate's limit is not worth a
// search of its own.
constexpr double kNarrowestBandRatio = 1.41421356237;

// Samples each stretch of the four-way filter runs before its own part begins. The slowest
// filter (a 12 kHz high-pass at 2 MHz) decays by e^-100 over them.
constexpr std::int64_t kSettlingSamples = 4096;
// Below this length the recording is filtered in one run.
constexpr std::int64_t kShortestSplitLength = 32 * kSettlingSamples;

// Two detections of different searches are pieces of one call when they lie at most this far
// apart in time (ms) and in frequency (kHz).
constexpr double kPieceGapMs = 3.0;
constexpr double kPieceGapKHz = 5.0;

// A call whose frequency moves less than this from start to end (kHz) is of constant frequency.
constexpr double kConstantDriftKHz = 3.0;

struct Biquad {
    float b0, b1, b2, a1, a2;
};

// Second-order Butterworth sections by the bilinear transform with pre-warping; designed in
// 64-bit, run in 32-bit.
Biquad butterworth(double cornerKHz, double samplesPerMs, bool highPass) {
    const double k = std::tan(std::numbers::pi * cornerKHz / samplesPerMs);
    const double q = std::numbers::sqrt2 / 2.0;
    const double norm = 1.0 / (1.0 + k / q + k * k);
    const double a1 = 2.0 * (k * k - 1.0) * norm;
    const double a2 = (1.0 - k / q + k * k) * norm;
    if (highPass) {
        return {static_cast<float>(norm), static_cast<float>(-2.0 * norm), static_cast<float>(norm),
                static_cast<float>(a1), static_cast<float>(a2)};
    }
    const double b0 = k * k * norm;
    return {static_cast<float>(b0), static_cast<float>(2.0 * b0), static_cast<float>(b0),
            static_cast<float>(a1), static_cast<float>(a2)};
}

// Four floats in one register.
using Quad = float __attribute__((vector_size(16)));
// Eight stretches of the recording side by side, in two registers: the filter's recursion
// waits on its own last result, and eight independent ones keep the arithmetic units busy.
constexpr std::int64_t kStretches = 8;
struct Lanes {
    Quad low{};
    Quad high{};
};

// One section in transposed direct form II; `T` is a float or four lanes of them, so the
// one-run and the four-way filter do the same operations in the same order.
template <typename T>
struct Section {
    T z1{};
    T z2{};

    T step(T x, const Biquad& c) {
        const T y = c.b0 * x + z1;
        z1 = c.b1 * x - c.a1 * y + z2;
        z2 = c.b2 * x - c.a2 * y;
        return y;
    }
};

template <>
struct Section<Lanes> {
    Section<Quad> low;
    Section<Quad> high;

    Lanes step(const Lanes& x, const Biquad& c) {
        return {low.step(x.low, c), high.step(x.high, c)};
    }
};

// The eight lanes to and from plain arrays (one copy each way; the compiler keeps them in
// registers).
Lanes fromArray(const float (&values)[kStretches]) {
    Lanes lanes;
    std::memcpy(&lanes.low, values, sizeof(Quad));
    std::memcpy(&lanes.high, values + 4, sizeof(Quad));
    return lanes;
}

void toArray(const Lanes& lanes, float (&values)[kStretches]) {
    std::memcpy(values, &lanes.low, sizeof(Quad));
    std::memcpy(values + 4, &lanes.high, sizeof(Quad));
}

// One pass of both sections over `length` samples, forward (`reverse` false) or from the end
// (true), from `in` into `out` (they may be the same).
void runOnce(const float* in, float* out, std::int64_t length, const Biquad& high,
             const Biquad& low, bool reverse) {
    Section<float> first;
    Section<float> second;
    for (std::int64_t i = 0; i < length; ++i) {
        const std::int64_t at = reverse ? length - 1 - i : i;
        out[at] = second.step(first.step(in[at], high), low);
    }
}

// The same pass in kStretches stretches of `part` samples each, lane k covering
// [k·part, (k+1)·part) (the last one shorter) and starting kSettlingSamples before it (lane 0
// on zeros, as one run from the start would). In place is safe: a lane reads the settling
// samples of its neighbour's part before the neighbour, `part` > kSettlingSamples iterations
// later, writes them. `Reverse` runs from the end: position p stands for sample
// length − 1 − p.
template <bool Reverse>
void runSplit(const float* in, float* out, std::int64_t length, const Biquad& high,
              const Biquad& low) {
    constexpr std::int64_t n = kStretches;
    const std::int64_t part = (length + n - 1) / n;
    const std::int64_t lastPart = length - (n - 1) * part;
    const auto at = [length](std::int64_t position) {
        return Reverse ? length - 1 - position : position;
    };
    Section<Lanes> first;
    Section<Lanes> second;
    float x[kStretches];
    float y[kStretches];
    for (std::int64_t i = 0; i < kSettlingSamples; ++i) {
        x[0] = 0.0f;
        for (std::int64_t lane = 1; lane < n; ++lane)
            x[lane] = in[at(lane * part + i - kSettlingSamples)];
        second.step(first.step(fromArray(x), high), low);
    }
    std::int64_t j = 0;
    for (; j < lastPart; ++j) {
        for (std::int64_t lane = 0; lane < n; ++lane) x[lane] = in[at(lane * part + j)];
        toArray(second.step(first.step(fromArray(x), high), low), y);
        for (std::int64_t lane = 0; lane < n; ++lane) out[at(lane * part + j)] = y[lane];
    }
    x[n - 1] = 0.0f;
    for (; j < part; ++j) {
        for (std::int64_t lane = 0; lane < n - 1; ++lane) x[lane] = in[at(lane * part + j)];
        toArray(second.step(first.step(fromArray(x), high), low), y);
        for (std::int64_t lane = 0; lane < n - 1; ++lane) out[at(lane * part + j)] = y[lane];
    }
}

float valueOr(const CallMeasurements& call, const char* key, float fallback) {
    const auto found = call.callData.find(key);
    return found != call.callData.end() ? found->second : fallback;
}

struct Span {
    double startMs = 0.0;
    double endMs = 0.0;
    double lowKHz = 0.0;
    double highKHz = 0.0;
};

Span spanOf(const CallMeasurements& call) {
    Span span;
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

bool sameCall(const Span& a, const Span& b) {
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
    const auto length = static_cast<std::int64_t>(std::min(input.size(), output.size()));
    if (length == 0)
        return;
    const Biquad high = butterworth(band.lowKHz, samplesPerMs, true);
    const Biquad low = butterworth(band.highKHz, samplesPerMs, false);
    if (length < kShortestSplitLength) {
        runOnce(input.data(), output.data(), length, high, low, false);
        runOnce(output.data(), output.data(), length, high, low, true);
    } else {
        runSplit<false>(input.data(), output.data(), length, high, low);
        runSplit<true>(output.data(), output.data(), length, high, low);
    }
}

double bandContrast(std::span<const float> channel, std::int64_t first, std::int64_t length,
                    std::int64_t samplesPerMs) {
    const auto total = static_cast<std::int64_t>(channel.size());
    if (length <= 0 || first < 0 || first + length > total)
        return 0.0;
    const auto rmsOf = [&](std::int64_t from) {
        double sum = 0.0;
        for (std::int64_t i = from; i < from + length; ++i)
            sum += static_cast<double>(channel[static_cast<std::size_t>(i)]) *
                   channel[static_cast<std::size_t>(i)];
        return std::sqrt(sum / static_cast<double>(length));
    };
    const std::int64_t gap = 5 * samplesPerMs;
    const std::int64_t reach = 100 * samplesPerMs;
    // The nearest stretches on either side, ten at most: enough for a median that a neighbouring
    // call of the same bat does not move, few enough to cost little against the search.
    constexpr int kStretchesASide = 10;
    std::vector<double> around;
    int taken = 0;
    for (std::int64_t from = first - gap - length;
         from >= 0 && from > first - reach && taken < kStretchesASide; from -= length, ++taken)
        around.push_back(rmsOf(from));
    taken = 0;
    for (std::int64_t from = first + length + gap;
         from + length <= total && from + length < first + length + reach &&
         taken < kStretchesASide;
         from += length, ++taken)
        around.push_back(rmsOf(from));
    if (around.empty())
        return 0.0;
    const auto middle = around.begin() + static_cast<std::ptrdiff_t>(around.size() / 2);
    std::nth_element(around.begin(), middle, around.end());
    return *middle > 0.0 ? rmsOf(first) / *middle : std::numeric_limits<double>::infinity();
}

bool isBandNoise(const CallMeasurements& call, const SearchBand& band,
                 std::span<const float> channel, std::int64_t samplesPerMs) {
    const float size = valueOr(call, "Size", 0.0f);
    const float drift = std::abs(valueOr(call, "SFreq", 0.0f) - valueOr(call, "EFreq", 0.0f));
    if (size < band.shortestSweepMs && !(drift <= kConstantDriftKHz))
        return true;
    // A band whose level is held down to its noise (SearchBand::quartileSpread) hears the loud
    // sounds of other bands through its filter's slopes; the band that holds them measures them.
    const Span span = spanOf(call);
    if (band.quartileSpread > 0.0 && (span.highKHz < band.lowKHz || span.lowKHz > band.highKHz))
        return true;
    const auto first = static_cast<std::int64_t>(valueOr(call, "Startsample", 0.0f));
    const auto length = static_cast<std::int64_t>(valueOr(call, "Sizesample", 0.0f));
    return bandContrast(channel, first, length, samplesPerMs) < kLeastBandContrast;
}

void chunkPeaksInto(std::span<const float> samples, std::vector<float>& peaks) {
    constexpr std::size_t chunk = BatSoundContainer::kPeakChunk;
    static_assert(chunk % 16 == 0, "whole chunks are read sixteen samples at a time");
    peaks.resize((samples.size() + chunk - 1) / chunk);
    std::size_t c = 0;
    // Whole chunks sixteen lanes at a time; the ternary is what the vector maximum does, so
    // the result is the same as a plain loop's (the samples hold no NaN).
    for (; (c + 1) * chunk <= samples.size(); ++c) {
        Quad top[4];
        std::memcpy(top, samples.data() + c * chunk, sizeof(top));
        for (std::size_t i = 16; i < chunk; i += 16) {
            Quad next[4];
            std::memcpy(next, samples.data() + c * chunk + i, sizeof(next));
            for (int k = 0; k < 4; ++k) top[k] = top[k] > next[k] ? top[k] : next[k];
        }
        float largest = top[0][0];
        for (int k = 0; k < 4; ++k) {
            for (int lane = 0; lane < 4; ++lane) largest = std::max(largest, top[k][lane]);
        }
        peaks[c] = largest;
    }
    if (c < peaks.size()) {
        const auto rest = samples.subspan(c * chunk);
        peaks[c] = *std::max_element(rest.begin(), rest.end());
    }
}

std::vector<CallMeasurements> mergeBandCalls(std::vector<std::vector<CallMeasurements>> searches,
                                             const CallSpacing& spacing,
                                             std::vector<BandSearchReport>& reports) {
    struct Candidate {
        std::size_t search;
        CallMeasurements* call;
        Span span;
        float size;
    };
    std::vector<Candidate> candidates;
    for (std::size_t s = 0; s < searches.size(); ++s) {
        for (CallMeasurements& call : searches[s])
            candidates.push_back({s, &call, spanOf(call), valueOr(call, "Size", 0.0f)});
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
